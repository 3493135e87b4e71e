/*
 * Turns a database notification into a change mask, a QVariantMap with a fixed set of keys. The
 * message is split into channel and payload, the payload text is parsed as JSON and converted to
 * Qt values, and the table, operation and row id found there fill the fields from which the mask
 * is built. Input that cannot be understood is not dropped: it yields a mask asking for a full
 * reload. A separate check tells whether a payload names another schema; it parses the text on its
 * own and shares no state with the rest.
 */
#include "app/workspace_change_mask.h"

#include "app/workspace_notify.h"
#include "log/log.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace vy {

namespace {

// An absent value becomes an invalid QVariant, so the mask still holds the key.
QVariant optional_text(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

QVariant json_to_variant(const nlohmann::json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), json_to_variant(it.value()));
        return map;
    }
    case nlohmann::json::value_t::array: {
        QVariantList list;
        for (const auto &item : value)
            list << json_to_variant(item);
        return list;
    }
    case nlohmann::json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return qlonglong(value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned, so an ordinary id such as 42 arrives
    // here and must leave as qlonglong for is_integer to accept it. A number above
    // 9223372036854775807 becomes a double, which row_id_of rejects.
    case nlohmann::json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<qlonglong>::max()))
            return qlonglong(number);
        return double(number);
    }
    case nlohmann::json::value_t::number_float:
        return value.get<double>();
    // JSON null ends here as an invalid QVariant, which is_blank treats as missing.
    default:
        return {};
    }
}

bool is_integer(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return true;
    default:
        return false;
    }
}

// A missing id, or one that says nothing (null, "", 0, false, [] or {}).
bool is_blank(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return true;
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().isEmpty();
    case QMetaType::Bool:
        return !value.toBool();
    case QMetaType::Double:
        return value.toDouble() == 0.0;
    case QMetaType::QVariantList:
        return value.toList().isEmpty();
    case QMetaType::QVariantMap:
        return value.toMap().isEmpty();
    default:
        return is_integer(value) && value.toLongLong() == 0;
    }
}

// A whole number, or a text of ASCII digits that fits one; nothing otherwise.
std::optional<qint64> row_id_of(const QVariant &value)
{
    if (is_integer(value))
        return value.toLongLong();
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString();
    // Signs and spaces are refused before conversion: "007" gives 7, while "-5" gives nothing,
    // although the JSON number -5 is accepted.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

} // namespace

QVariantMap build_workspace_change_mask(const WorkspaceChangeMaskFields &fields)
{
    QStringList tables = fields.tables;
    // Sorting makes the list the same for the same set of tables, whatever order they came in.
    tables.sort();
    tables.removeDuplicates();

    std::optional<QString> op;
    // An empty operation counts as absent; "update" becomes "UPDATE".
    if (fields.op && !fields.op->isEmpty())
        op = fields.op->toUpper();

    QVariantMap mask;
    mask.insert(QStringLiteral("tables"), tables);
    mask.insert(QStringLiteral("table"), optional_text(fields.table));
    mask.insert(QStringLiteral("op"), optional_text(op));
    mask.insert(QStringLiteral("row_id"), fields.row_id ? QVariant(qlonglong(*fields.row_id)) : QVariant());
    mask.insert(QStringLiteral("source"), fields.source);
    mask.insert(QStringLiteral("full_reload"), fields.full_reload);
    mask.insert(QStringLiteral("raw_payload"), optional_text(fields.raw_payload));
    return mask;
}

std::optional<QVariantMap> parse_workspace_notify_payload(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const QByteArray utf8 = text->toUtf8();
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested next.
    const nlohmann::json parsed = nlohmann::json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (parsed.is_discarded()) {
        VY_LOG_WARNING("Failed to parse workspace notify payload: {}", *text);
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        VY_LOG_WARNING("Unexpected workspace notify payload type: {}", parsed.type_name());
        return std::nullopt;
    }
    return json_to_variant(parsed).toMap();
}

QVariantMap build_notify_change_mask(const QVariant &message)
{
    QVariant channel;
    QVariant payload = message;
    // A message that is not a map is taken as the payload itself, and its channel is logged as
    // "-".
    if (message.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = message.toMap();
        channel = map.value(QStringLiteral("channel"));
        payload = map.value(QStringLiteral("payload"));
    }
    const auto shown = [](const QVariant &v) { return v.isNull() ? QStringLiteral("-") : v.toString(); };
    VY_LOG_INFO("Realtime notify received channel={} payload={}", shown(channel), shown(payload));

    const bool payload_is_text = payload.typeId() == QMetaType::QString;
    std::optional<QVariantMap> parsed;
    if (payload_is_text)
        parsed = parse_workspace_notify_payload(payload.toString());

    WorkspaceChangeMaskFields fields;
    fields.source = QStringLiteral("notify");
    if (payload_is_text)
        fields.raw_payload = payload.toString();

    if (parsed) {
        const QVariant table = parsed->value(QStringLiteral("table"));
        const QVariant op = parsed->value(QStringLiteral("op"));
        QVariant id = parsed->value(QStringLiteral("id"));
        // The fallback depends on blankness, not validity: id 0 with row_id "42" gives 42, but id
        // "abc" with row_id 5 gives no row id.
        if (is_blank(id))
            id = parsed->value(QStringLiteral("row_id"));
        fields.row_id = row_id_of(id);
        if (op.typeId() == QMetaType::QString)
            fields.op = op.toString();
        if (table.typeId() == QMetaType::QString) {
            const QString name = table.toString().trimmed();
            fields.table = name;
            // An unrecognised name stays in the mask's "table" but is kept out of "tables", which
            // leads to a full reload below.
            if (ORG_WORKSPACE_NOTIFY_TABLES.contains(name))
                fields.tables = { name };
            else
                VY_LOG_WARNING("Workspace notify table not recognized: {}", name);
        }
    }
    // No recognised table means the scope of the change is unknown, whether the payload was not
    // text, failed to parse or named no usable table.
    fields.full_reload = fields.tables.isEmpty();
    return build_workspace_change_mask(fields);
}

bool is_notify_of_other_schema(const QString &payload, const QString &schema)
{
    const QByteArray utf8 = payload.toUtf8();
    const nlohmann::json parsed = nlohmann::json::parse(utf8.begin(), utf8.end(), nullptr, false);
    // Malformed text is also not an object, so it gives false. Only a "schema" string that
    // differs, case included, gives true; a payload without one is not treated as foreign.
    if (!parsed.is_object())
        return false;
    const auto named = parsed.find("schema");
    return named != parsed.end() && named->is_string()
        && QString::fromStdString(named->get<std::string>()) != schema;
}

} // namespace vy
