/*
 * Fetches a purchase's parsed specification by number and turns its loosely shaped JSON into text,
 * numbers and requirement rows. A requirements value enters through normalize_requirements, which
 * sends each entry down to one of three outcomes: a recognised requirement object, a map of names
 * to values, or plain text. Values met on the way become text through normalize_requirement_value,
 * value_text and compact_json_text, which share float_text so a fraction looks the same alone or
 * inside a list. Indented output takes a separate path: it is written from the raw body during
 * parsing, because a parsed tree no longer holds the original number spelling.
 */
#include "modules/project/tz_data.h"

#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/core/http_transport.h"

#include <QRegularExpression>
#include <QStringList>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace vy {

using Json = nlohmann::ordered_json;

namespace {

// Passing the length keeps text after an embedded zero byte, which a conversion from a bare C
// string would cut off.
QString from_std(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A JSON string literal with non-ASCII letters kept as they are.
std::string quoted_json(const std::string &text)
{
    // The replace handler turns malformed UTF-8 into the replacement character; the library's
    // default handler would throw instead.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Recurses through objects and arrays only to reach the floating-point numbers, which must go
// through float_text rather than the library's own number format. Everything else falls to dump(),
// so nothing here calls back into value_text and the two cannot loop.
void append_compact(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            out += quoted_json(it.key());
            out += ':';
            append_compact(out, it.value());
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json &item : value) {
            if (!first)
                out += ',';
            first = false;
            append_compact(out, item);
        }
        out += ']';
        break;
    }
    case Json::value_t::number_float:
        out += float_text(value.get<double>()).toStdString();
        break;
    default:
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
    }
}

// Re-prints a JSON text while it is being parsed, so that every number comes
// out with the characters it was written with.
class IndentingWriter final : public nlohmann::json_sax<Json> {
public:
    std::string out;

    bool null() override { return scalar("null"); }
    bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
    // The literal is the source spelling, so 1.50 stays 1.50 although its double is 1.5. Integers
    // too large for 64 bits also arrive here and keep all their digits.
    bool number_float(number_float_t, const string_t &literal) override { return scalar(literal); }
    bool string(string_t &value) override { return scalar(quoted_json(value)); }
    // Required by the interface; JSON text has no binary values, so parsing a text body does not
    // reach it.
    bool binary(binary_t &) override { return scalar("null"); }

    bool start_object(std::size_t) override { return open('{'); }
    bool end_object() override { return close('}'); }
    bool start_array(std::size_t) override { return open('['); }
    bool end_array() override { return close(']'); }

    // The comma and line break are written here, before the name. The flag then tells
    // before_value() to leave the value on the same line, after the colon.
    bool key(string_t &name) override
    {
        next_member();
        out += quoted_json(name);
        out += ": ";
        m_after_key = true;
        return true;
    }

    // Rethrows under the concrete type, so callers can catch parse_error; throwing the base
    // reference would lose that type. Other library errors, such as a number out of range like
    // 1e999, leave as runtime_error with the same message.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
    {
        if (const auto *parse = dynamic_cast<const Json::parse_error *>(&error))
            throw *parse;
        throw std::runtime_error(error.what());
    }

private:
    // Indents by the number of containers open at this moment, two spaces each, so callers must
    // push or pop m_empty first to get the right depth.
    void newline()
    {
        out += '\n';
        out.append(2 * m_empty.size(), ' ');
    }

    // Starts a member or list item in the innermost container, with a comma unless it is the
    // first. Needs an open container, since it reads m_empty.back().
    void next_member()
    {
        if (!m_empty.back())
            out += ',';
        m_empty.back() = false;
        newline();
    }

    // Three cases: a value after a key adds nothing, a list item starts its own line, and the
    // top-level value, with no container open, is written straight away.
    void before_value()
    {
        if (m_after_key)
            m_after_key = false;
        else if (!m_empty.empty())
            next_member();
    }

    bool scalar(const std::string &text)
    {
        before_value();
        out += text;
        return true;
    }

    // The separator belongs to the enclosing container, so it is written before the new one is
    // pushed. For {"a":[1]} the 1 therefore lands four spaces in, and the closing ] two.
    bool open(char bracket)
    {
        before_value();
        out += bracket;
        m_empty.push_back(true);
        return true;
    }

    // Pops before the line break so the bracket aligns with the line that opened it. An empty
    // container gets no break and prints as {} or [].
    bool close(char bracket)
    {
        const bool empty = m_empty.back();
        m_empty.pop_back();
        if (!empty)
            newline();
        out += bracket;
        return true;
    }

    std::vector<bool> m_empty; // per open container: nothing written in it yet
    // True only between a key and the start of its value.
    bool m_after_key = false;
};

// Only a string of length zero counts; blanks such as " " do not, and are left to the callers'
// trimming.
bool is_empty_text(const Json &value)
{
    return value.is_string() && value.get_ref<const std::string &>().empty();
}

// The value under key, or nothing when the key is missing or null.
const Json *present(const Json &object, const char *key)
{
    // The returned pointer refers into the object, so it is valid only while that object lives
    // unchanged.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// The trimmed text form of the first key whose value is present and not blank.
QString first_non_blank(const Json &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (const Json *value = present(object, key)) {
            const QString text = value_text(*value).trimmed();
            if (!text.isEmpty())
                return text;
        }
    }
    return QString();
}

// Key order is priority: the first usable spelling wins and later ones are ignored. The
// characteristic may come back empty, and the caller must then drop the row.
RequirementRow requirement_row(const Json &object)
{
    RequirementRow row;
    row.characteristic
        = first_non_blank(object, { "characteristic", "requirement", "requirement_name", "name", "title" });
    for (const char *key :
        { "value", "values", "value_name", "valueText", "value_text", "selected_values", "allowed_values" }) {
        const Json *value = present(object, key);
        // An empty string does not end the search, so {"value": "", "values": ["A"]} yields "A".
        // False and 0 do count as values.
        if (value && !is_empty_text(*value)) {
            row.value = normalize_requirement_value(*value);
            break;
        }
    }
    row.instruction = first_non_blank(
        object, { "instruction", "filling_instruction_name", "filling_instruction", "editable_reason" });
    const QString description = first_non_blank(object, { "description" });
    // With instruction "X" and description "Y" this gives "X (Описание: Y)"; without an
    // instruction, trimming removes the leading space and leaves "(Описание: Y)".
    if (!description.isEmpty())
        row.instruction
            = QString(row.instruction + QStringLiteral(" (Описание: ") + description + QLatin1Char(')')).trimmed();
    return row;
}

// One recognised key makes the whole object a single requirement. Otherwise each member is a row
// of its own in the order written: {"Цвет": "белый", "Длина": 10} gives two rows. Members with a
// blank name are skipped.
void append_object_rows(std::vector<RequirementRow> &rows, const Json &object)
{
    if (looks_like_requirement(object)) {
        RequirementRow row = requirement_row(object);
        if (!row.characteristic.isEmpty())
            rows.push_back(std::move(row));
        return;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString name = from_std(it.key()).trimmed();
        if (!name.isEmpty())
            rows.push_back({ name, normalize_requirement_value(it.value()), QString() });
    }
}

// Free text has no separate value, so the whole of it becomes the characteristic.
void append_text_row(std::vector<RequirementRow> &rows, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty())
        rows.push_back({ trimmed, QString(), QString() });
}

// A list nested inside the requirements list is not unfolded: it goes through value_text and
// becomes one row holding its compact JSON. Numbers and booleans likewise become text rows.
void append_entry_rows(std::vector<RequirementRow> &rows, const Json &entry)
{
    if (entry.is_null() || is_empty_text(entry))
        return;
    if (entry.is_object())
        append_object_rows(rows, entry);
    else
        append_text_row(rows, value_text(entry));
}

// Unicode properties are needed for the Cyrillic unit words: without them \b does not see "мм" as
// a word, and the unit pattern in clean_requirement_value would miss it.
QRegularExpression pattern(const QString &source)
{
    return QRegularExpression(
        source, QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

// Since pattern() makes \s Unicode-aware, no-break spaces are collapsed too.
QString collapse_blanks(QString text)
{
    static const QRegularExpression blanks = pattern(QStringLiteral("\\s+"));
    return text.replace(blanks, QStringLiteral(" ")).trimmed();
}

BackendClient &session_client()
{
    std::shared_ptr<BackendClient> client = get_auth_manager().backend_client();
    // The session manager owns its client for the whole run.
    return *client;
}

} // namespace

QString extract_purchase_number(const Project &project)
{
    for (const QString &field : { QStringLiteral("purchase_number"), QStringLiteral("number") }) {
        // A purchase number made only of blanks counts as unset, so the search moves on to the
        // registry number.
        const QString value = project.get(field).toString().trimmed();
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

TzoozAnswer fetch_project_tzooz_answer(const Project &project, BackendClient *client)
{
    const QString number = extract_purchase_number(project);
    if (number.isEmpty())
        throw BackendValueError(QStringLiteral("Purchase number is required"));
    // The session manager is consulted only when no client was passed, and only after the number
    // has been checked.
    return (client ? *client : session_client()).fetch_tzooz_answer_by_purchase_number(number);
}

Json fetch_project_tzooz_payload(const Project &project, BackendClient *client)
{
    return fetch_project_tzooz_answer(project, client).payload;
}

Json get_project_tz_items(const Project &project)
{
    const Json payload = fetch_project_tzooz_payload(project, &session_client());
    const auto it = payload.find("positions");
    if (it == payload.end() || !it->is_array())
        return Json::array();
    return *it;
}

std::optional<double> coerce_number(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return std::nullopt;
    // A comma is a decimal point here, not a thousands separator: "2,5" is 2.5, while "1,234.5"
    // becomes "1.234.5" and is rejected by the pattern below.
    const QString text = from_std(value.get<std::string>()).replace(QLatin1Char(','), QLatin1Char('.')).trimmed();
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"));
    // strtod alone would accept "12 мм" as 12, and also "inf" or "0x10", so the whole text must
    // match a plain decimal before it is converted.
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    const QByteArray latin = text.toLatin1();
    const double number = std::strtod(latin.constData(), nullptr);
    // An overflowing exponent reads as infinity: no quantity or price.
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

// Takes the shortest round-trip digits from to_chars in scientific form, splits them into sign,
// digits and exponent, then places the decimal point itself.
QString float_text(double value)
{
    // NaN and the infinities must leave early: their text has no exponent part, and the parsing
    // below would fail on it.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (value == 0.0)
        return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");

    // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot
    // run out and the error code is not checked.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, written.ptr);
    const std::size_t e_at = scientific.find('e');
    std::string mantissa = scientific.substr(0, e_at);
    const int exponent = std::stoi(scientific.substr(e_at + 1));
    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;

    std::string text;
    const int point = exponent + 1; // digits before the decimal point
    // Three placements: 0.0025 has digits 25 and point -2, giving "0." + "00" + "25"; 150 has
    // digits 15 and point 3, giving "150.0"; 2.5 has point 1 and splits after the 2. 0.00001 has
    // point -4 and takes the exponent form below.
    if (point > -4 && point <= 16) {
        const int count = int(digits.size());
        if (point <= 0)
            text = "0." + std::string(std::size_t(-point), '0') + digits;
        else if (point >= count)
            text = digits + std::string(std::size_t(point - count), '0') + ".0";
        else
            text = digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
    } else {
        text = digits.substr(0, 1);
        if (digits.size() > 1)
            text += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        text += exponent < 0 ? "e-" : "e+";
        // Exponents have at least two digits, so 1e-5 is written "1e-05".
        if (magnitude < 10)
            text += '0';
        text += std::to_string(magnitude);
    }
    return QString::fromLatin1(sign + text);
}

QString value_text(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return QString();
    case Json::value_t::string:
        return from_std(value.get_ref<const std::string &>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    // Unsigned values have their own case so that integers above the signed 64-bit maximum keep
    // their value. The parser also stores ordinary non-negative integers this way.
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return float_text(value.get<double>());
    default:
        return compact_json_text(value);
    }
}

QString compact_json_text(const Json &value)
{
    std::string out;
    append_compact(out, value);
    return from_std(out);
}

QString indented_json_text(const QByteArray &body)
{
    IndentingWriter writer;
    // The result is not checked because the writer's callbacks return true or throw. Text left
    // over after the first complete value is also a parse error.
    Json::sax_parse(body.constData(), body.constData() + body.size(), &writer);
    return from_std(writer.out);
}

// Nested lists are flattened by recursion with the same separator: [1, null, " ", ["a", "b"]]
// becomes "1; a; b".
QString normalize_requirement_value(const Json &value)
{
    if (value.is_null() || is_empty_text(value))
        return QString();
    if (value.is_array()) {
        QStringList items;
        for (const Json &item : value) {
            if (item.is_null())
                continue;
            const QString text
                = (item.is_structured() ? normalize_requirement_value(item) : value_text(item)).trimmed();
            if (!text.isEmpty())
                items << text;
        }
        return items.join(QStringLiteral("; "));
    }
    if (value.is_object()) {
        const QString named = first_non_blank(value, { "text", "name", "value", "title" });
        return named.isEmpty() ? compact_json_text(value) : named;
    }
    return value_text(value);
}

bool looks_like_requirement(const Json &object)
{
    // Entries must be lower case, because keys are lowered before the comparison: "valueText"
    // matches "valuetext".
    static const QStringList keys { QStringLiteral("name"), QStringLiteral("title"), QStringLiteral("value"),
        QStringLiteral("values"), QStringLiteral("valuetext"), QStringLiteral("value_name"),
        QStringLiteral("value_text"), QStringLiteral("description"), QStringLiteral("instruction"),
        QStringLiteral("requirement"), QStringLiteral("characteristic"), QStringLiteral("editable_reason"),
        QStringLiteral("selected_values"), QStringLiteral("requirement_name"), QStringLiteral("filling_instruction"),
        QStringLiteral("filling_instruction_name") };
    if (!object.is_object())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (keys.contains(from_std(it.key()).toLower()))
            return true;
    return false;
}

std::vector<RequirementRow> normalize_requirements(const Json &requirements)
{
    std::vector<RequirementRow> rows;
    if (requirements.is_array()) {
        for (const Json &entry : requirements)
            append_entry_rows(rows, entry);
        std::erase_if(rows, [](const RequirementRow &row) { return row.characteristic.isEmpty(); });
    } else {
        append_entry_rows(rows, requirements);
    }
    return rows;
}

// For example, "ch-123456: 1234567 greaterOrEqual 5" loses "ch-123456: ", then "1234567 ", and
// ends as "не менее 5".
QString clean_requirement_value(const QString &value)
{
    // Applied in this order, and each is anchored at the start, so removing one code can expose
    // the next to a later pattern but not to an earlier one. The lookahead in the last pattern
    // only tests for the unit word, which stays in the text.
    static const QRegularExpression leading_codes[] = {
        pattern(QStringLiteral("^(?:enum|ch)-[0-9]{6,}[:;\\s]+")),
        pattern(QStringLiteral("^[0-9]{6,}[:;\\s]+")),
        pattern(QStringLiteral("^[0-9a-f]{8,}[0-9a-f-]{8,}[:;\\s]+")),
        pattern(QStringLiteral("^[0-9]{3}[:;\\s]+(?=(?:мм|мкм|см|м|шт|кг|г|л|n)\\b)")),
    };
    struct Operator {
        QRegularExpression word;
        QString russian;
    };
    // The order does not matter: word boundaries keep "equal" from matching inside "notEqual" or
    // "lessOrEqual", and the Russian replacements contain none of the searched words.
    static const Operator operators[] = {
        { pattern(QStringLiteral("\\bgreaterOrEqual\\b")), QStringLiteral("не менее") },
        { pattern(QStringLiteral("\\blessOrEqual\\b")), QStringLiteral("не более") },
        { pattern(QStringLiteral("\\bgreaterThan\\b")), QStringLiteral("более") },
        { pattern(QStringLiteral("\\blessThan\\b")), QStringLiteral("менее") },
        { pattern(QStringLiteral("\\bequal\\b")), QStringLiteral("равно") },
        { pattern(QStringLiteral("\\bnotEqual\\b")), QStringLiteral("не равно") },
    };

    QString text = value.trimmed();
    for (const QRegularExpression &code : leading_codes)
        text.remove(code);
    text = collapse_blanks(text);
    for (const Operator &op : operators)
        text.replace(op.word, op.russian);
    return collapse_blanks(text);
}

} // namespace vy
