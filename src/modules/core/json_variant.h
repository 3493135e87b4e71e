#pragma once

// Backend answers as Qt values: objects as QVariantMap, lists as QVariantList,
// integers kept whole (qint64/quint64), null as an invalid QVariant.

#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>

namespace vy {

QVariant json_to_variant(const nlohmann::ordered_json &value);

// A field of an answer that the records read as text: a string as it stands,
// a number as written; nothing for null, booleans, lists and objects, which
// are no text (a list is never taken as the text "[1]").
std::optional<QString> json_scalar_text(const nlohmann::ordered_json &value);

} // namespace vy
