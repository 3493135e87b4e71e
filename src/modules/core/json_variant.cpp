/*
 * Converts parsed JSON into Qt values, either a whole tree as nested QVariants or a single scalar
 * as text.
 */
#include "modules/core/json_variant.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vy {

// Recurses once per nesting level. QVariantMap sorts by key, so the member order that ordered_json
// keeps is lost.
QVariant json_to_variant(const nlohmann::ordered_json &value)
{
    using Json = nlohmann::ordered_json;
    switch (value.type()) {
    case Json::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), json_to_variant(it.value()));
        return map;
    }
    case Json::value_t::array: {
        QVariantList list;
        list.reserve(qsizetype(value.size()));
        for (const Json &item : value)
            list.push_back(json_to_variant(item));
        return list;
    }
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue(value.get<qint64>());
    // Unsigned numbers keep their own type because values above the qint64 maximum, such as
    // 18446744073709551615, would not fit the signed one.
    case Json::value_t::number_unsigned:
        return QVariant::fromValue(value.get<quint64>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    // A JSON null ends here and becomes an invalid QVariant.
    default:
        return {};
    }
}

std::optional<QString> json_scalar_text(const nlohmann::ordered_json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // dump() gives the number as JSON text, so 42 becomes "42"; booleans, null, arrays and objects
    // give nothing.
    if (value.is_number())
        return QString::fromStdString(value.dump());
    return std::nullopt;
}

} // namespace vy
