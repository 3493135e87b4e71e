#pragma once

// Backend answers as Qt values: objects as QVariantMap, lists as QVariantList,
// integers kept whole (qint64/quint64), null as an invalid QVariant.

#include <QVariant>
#include <nlohmann/json.hpp>

namespace vy {

QVariant json_to_variant(const nlohmann::ordered_json &value);

} // namespace vy
