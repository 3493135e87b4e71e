/*
 * Turns decoded JSON answers into UserInfo and OrgStorageSettings, and writes the settings back as
 * JSON. Both from_payload methods read their text fields through shared helpers that turn missing,
 * null and wrongly typed values into empty optionals, while ids pass a strict check that throws
 * BackendFormatError. A payload that is not an object gives a default record, not an error.
 * Storage settings are read under two sets of key names, the short one first, and written under
 * the short one.
 */
#include "modules/core/backend_records.h"

#include "log/log.h"
#include "modules/core/backend_errors.h"
#include "modules/core/json_variant.h"
#include "modules/core/org_storage_rules.h"

#include <algorithm>
#include <limits>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

// The value of key as text; nothing when it is missing, null or no text at
// all (a list or an object is left out, with a log line).
std::optional<QString> optional_text(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    std::optional<QString> text = json_scalar_text(*it);
    if (!text)
        VY_LOG_WARNING("Answer field {} is not text but {}; ignored", key, it->type_name());
    return text;
}

// Null and "" are blank, but 0, false and empty lists are not, which is why from_payload tests for
// port 0 separately.
bool is_blank(const Json &value)
{
    if (value.is_null())
        return true;
    if (value.is_string())
        return value.get_ref<const std::string &>().empty();
    return false;
}

// `primary`, or `fallback` when primary is missing, null, empty or no text.
std::optional<QString> text_with_fallback(const Json &obj, const char *primary, const char *fallback)
{
    const auto it = obj.find(primary);
    if (it != obj.end() && !is_blank(*it)) {
        // A primary that is present but unusable, such as a list, gives no text here, so the
        // fallback key still gets its turn.
        if (std::optional<QString> text = optional_text(obj, primary))
            return text;
    }
    return optional_text(obj, fallback);
}

// Goes by JSON type: a non-zero number, a non-empty text and a non-empty list or object are true,
// null is false. The text "false" is therefore true.
bool truthy(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>() != 0;
    if (value.is_number_float())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get_ref<const std::string &>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

// Keeps a whole number that fits an int without testing the port range; is_complete() does that
// later.
std::optional<int> port_value(const Json &value)
{
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
            return int(n);
        return std::nullopt;
    }
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        if (text.isEmpty())
            return std::nullopt;
        for (const QChar c : text) {
            // toInt() would also accept a sign, so "+80" and "-1" are refused here before the
            // conversion.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        bool ok = false;
        const int n = text.toInt(&ok);
        // Digits too large for an int, such as "99999999999", clear ok and give nothing.
        return ok ? std::optional<int>(n) : std::nullopt;
    }
    return std::nullopt;
}

// Ids of users and organisations end up in file names and credential-store
// keys, so only a whole number, or its digits as text, is taken as one.
constexpr qsizetype MAX_ID_DIGITS = 64;

bool is_digit_text(const std::string &text)
{
    // all_of is true for an empty range, so emptiness needs its own test.
    return !text.empty() && qsizetype(text.size()) <= MAX_ID_DIGITS
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Being [[noreturn]], it lets checked_id end on this call without a return value.
[[noreturn]] void refuse_profile()
{
    throw BackendFormatError(UserInfo::FORMAT_ERROR_MESSAGE);
}

// A present, non-null id: a non-negative whole number or its digits, or the
// empty text, which stands for none.
QVariant checked_id(const Json &value)
{
    // is_number_integer() is true for unsigned values as well, so they have to be taken out first,
    // while their full range can still be read.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // An id above 9223372036854775807 does not fit qlonglong and is kept as its digits in
        // text, so it does not wrap to a negative number.
        if (n > std::uint64_t(std::numeric_limits<qlonglong>::max()))
            return QString::number(n);
        return qlonglong(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0)
            refuse_profile();
        return qlonglong(n);
    }
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        if (text.empty() || is_digit_text(text))
            return QString::fromStdString(text);
    }
    // Fractions, booleans, lists, objects and texts such as "12a" or "-3" end here.
    refuse_profile();
}

bool filled(const std::optional<QString> &value)
{
    return value.has_value() && !value->trimmed().isEmpty();
}

} // namespace

QString UserInfo::id_text() const
{
    if (!id.isValid())
        return QString();
    return id.toString();
}

UserInfo UserInfo::from_payload(const Json &payload)
{
    UserInfo info;
    if (!payload.is_object())
        return info;
    const auto id = payload.find("id");
    // A missing id becomes an empty text, while a null id leaves the QVariant invalid; id_text()
    // gives "" for both.
    if (id == payload.end())
        info.id = QString();
    else if (!id->is_null())
        info.id = checked_id(*id);
    info.email = optional_text(payload, "email").value_or(QString());
    info.full_name = optional_text(payload, "full_name");
    const auto active = payload.find("is_active");
    if (active != payload.end() && !active->is_null())
        info.is_active = truthy(*active);
    // The number 42 is stored as "42". An empty text from the server gives an org_id that is
    // present but empty, unlike a missing or null one.
    if (const auto org = payload.find("org_id"); org != payload.end() && !org->is_null())
        info.org_id = checked_id(*org).toString();
    info.role = optional_text(payload, "role");
    return info;
}

bool OrgStorageSettings::is_complete() const
{
    // A missing port counts as 5432 and does not make the settings incomplete. Neither the
    // password nor has_password is asked for.
    const int port = storage_pg_port.value_or(DEFAULT_PORT);
    return filled(storage_pg_host) && filled(storage_pg_dbname) && filled(storage_pg_user) && filled(tender_share_path)
        && is_port_in_range(port);
}

OrgStorageSettings OrgStorageSettings::from_payload(const Json &payload)
{
    OrgStorageSettings s;
    if (!payload.is_object())
        return s;

    const auto port = payload.find("port");
    // Missing, null, "" and 0 all let storage_pg_port be used. An unusable value such as "abc" is
    // not blank, so the port then stays unset and the other key is not read.
    const bool port_blank
        = port == payload.end() || is_blank(*port) || (port->is_number_integer() && port->get<std::int64_t>() == 0);
    if (!port_blank) {
        s.storage_pg_port = port_value(*port);
    } else if (const auto legacy = payload.find("storage_pg_port"); legacy != payload.end()) {
        s.storage_pg_port = port_value(*legacy);
    }

    if (const auto flag = payload.find("has_password"); flag != payload.end())
        s.has_password = truthy(*flag);
    // Runs after has_password is read, so a password key in the answer wins over a false flag.
    if (payload.contains("password") || payload.contains("storage_pg_password")) {
        VY_LOG_WARNING("ignored password field from server");
        s.has_password = true;
    }

    s.storage_pg_host = text_with_fallback(payload, "host", "storage_pg_host");
    s.storage_pg_dbname = text_with_fallback(payload, "dbname", "storage_pg_dbname");
    const QString user = text_with_fallback(payload, "user", "storage_pg_user").value_or(QString()).trimmed();
    // The user name is trimmed and falls back to "vy_app" when nothing is left; host and dbname
    // are kept as they came.
    s.storage_pg_user = user.isEmpty() ? QStringLiteral("vy_app") : user;
    s.storage_pg_password.reset();
    s.tender_share_path = optional_text(payload, "tender_share_path");
    s.ssl_mode = optional_text(payload, "ssl_mode");
    return s;
}

Json OrgStorageSettings::to_payload() const
{
    Json out = Json::object();
    // Absent and empty texts are left out of the object, not sent as null or "".
    const auto put_text = [&out](const char *key, const std::optional<QString> &value) {
        if (value && !value->isEmpty())
            out[key] = value->toStdString();
    };
    put_text("host", storage_pg_host);
    if (storage_pg_port)
        out["port"] = *storage_pg_port;
    put_text("dbname", storage_pg_dbname);
    put_text("user", storage_pg_user);
    // Unlike the other texts, a password that is set but empty is still written, as "".
    if (storage_pg_password)
        out["password"] = storage_pg_password->toStdString();
    put_text("tender_share_path", tender_share_path);
    put_text("ssl_mode", ssl_mode);
    return out;
}

} // namespace vy
