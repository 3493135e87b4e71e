#pragma once

// The installation record "about.json": which client version runs here and
// since when. Each version records itself on its first start; the about box
// shows the time.

#include <QDateTime>
#include <QString>
#include <optional>

namespace vy {

struct AboutInfo {
    std::optional<QString> version;
    std::optional<QDateTime> installed_at; // local time, no offset

    bool operator==(const AboutInfo &) const = default;
};

// LOCALAPPDATA when set and not empty, else the system's temporary folder,
// joined with "Vornaly". Not created here.
QString get_installation_dir();

// "about.json" in the installation folder.
QString get_about_file_path();

// The stored record, or nothing when the file is missing or unreadable (an
// unreadable file is logged). An installed_at that does not parse is logged
// and read as absent.
std::optional<AboutInfo> load_about_info();

// Makes sure the running version is recorded: a missing or unreadable record,
// one of another version or one without a time is rewritten with `version`
// and `now` (default: the current local time), to the second. When the write
// fails the stored record is returned if there is one, else the version
// without a time. Never throws.
AboutInfo ensure_installation_info(const QString &version, std::optional<QDateTime> now = std::nullopt);

} // namespace vy
