#pragma once

#include <QString>

namespace vy {

// The installation's identifier, sent with every backend request: the text of
// "device_id.txt" in the data directory, trimmed; when the file is missing or
// blank, a new random UUID (canonical lower-case form) is written there first.
// Read from the file at every call.
QString get_or_create_device_id();

// The same for "device_id.txt" in the given folder.
QString get_or_create_device_id_in(const QString &directory);

} // namespace vy
