/*
 * Decides what a port text, a saved configuration and the user's state allow in the storage
 * settings. read_port classifies a port text once, and normalize_port, message and port_to_test
 * take their answers from its result, so the port and its fault agree. is_non_secret_configured
 * reads the stored map without read_port: there a port of 0 counts as the default, while read_port
 * turns "0" down. The functions keep no state and can be called in any order.
 */
#include "modules/core/org_storage_rules.h"

#include "modules/core/local_settings.h"
#include "modules/core/backend_records.h"

namespace vy {

namespace {

constexpr int kDefaultPort = OrgStorageSettings::DEFAULT_PORT;

bool all_digits(const QString &text)
{
    // The loop below would accept an empty text, so it is turned down first.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

QString trimmed_text(const QVariantMap &config, const char *key, const char *older_key = nullptr)
{
    // A value normalised to nothing becomes an empty string, so callers need just one isEmpty()
    // test.
    return normalize_org_storage_text(org_storage_value(config, key, older_key)).value_or(QString());
}

} // namespace

bool is_port_in_range(qlonglong port)
{
    return port >= 1 && port <= 65535;
}

QString PortReading::message() const
{
    switch (fault) {
    case Fault::None:
        return {};
    case Fault::NotDigits:
        return QStringLiteral("Порт должен быть числом");
    case Fault::OutOfRange:
        return QStringLiteral("Порт должен быть в диапазоне 1..65535");
    }
    return {};
}

std::optional<int> PortReading::port_to_test() const
{
    if (fault == Fault::OutOfRange)
        return std::nullopt;
    // NotDigits leaves port unset, so "abc" falls back to 5432 here, while "70000" has already
    // returned nothing above.
    return port.value_or(kDefaultPort);
}

PortReading read_port(const std::optional<QString> &port_text)
{
    const QString text = port_text.value_or(QString()).trimmed();
    if (text.isEmpty())
        return { kDefaultPort, PortReading::Fault::None };
    if (!all_digits(text))
        return { std::nullopt, PortReading::Fault::NotDigits };
    // Long digit runs overflow toLongLong; they are out of range either way.
    const qlonglong port = text.size() > 5 ? 0 : text.toLongLong();
    if (!is_port_in_range(port))
        return { std::nullopt, PortReading::Fault::OutOfRange };
    return { static_cast<int>(port), PortReading::Fault::None };
}

std::optional<int> normalize_port(const std::optional<QString> &port_text)
{
    return read_port(port_text).port;
}

bool is_non_secret_configured(const std::optional<QVariantMap> &config)
{
    if (!config || config->isEmpty())
        return false;
    if (trimmed_text(*config, "host", "storage_pg_host").isEmpty()
        || trimmed_text(*config, "dbname", "storage_pg_dbname").isEmpty()
        || trimmed_text(*config, "user", "storage_pg_user").isEmpty()
        || trimmed_text(*config, "tender_share_path").isEmpty())
        return false;
    const QVariant value = org_storage_value(*config, "port", "storage_pg_port");
    // Stays 5432 when no port is stored; a text that does not parse makes the whole configuration
    // count as not set up.
    qlonglong port = kDefaultPort;
    if (const std::optional<QString> text = normalize_org_storage_text(value)) {
        bool ok = false;
        port = text->toLongLong(&ok);
        if (!ok)
            return false;
        if (port == 0)
            port = kDefaultPort;
    }
    return is_port_in_range(port);
}

OrgStorageButtonState compute_button_state(const OrgStorageButtonInputs &in)
{
    if (!in.is_authenticated)
        return {};
    const bool can_test = !in.is_busy && in.is_admin && in.is_valid;
    return OrgStorageButtonState {
        .can_test_connection = can_test,
        .can_initialize = can_test && in.schema_missing,
        .can_save = !in.is_busy && in.is_valid && (in.has_changes || !in.server_configured),
    };
}

} // namespace vy
