#include "modules/core/org_storage_rules.h"

#include "modules/core/local_settings.h"

namespace vy {

namespace {

constexpr int kDefaultPort = 5432;

bool all_digits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

bool in_port_range(qlonglong port)
{
    return port >= 1 && port <= 65535;
}

QString trimmed_text(const QVariantMap &config, const char *key, const char *older_key = nullptr)
{
    return normalize_org_storage_text(org_storage_value(config, key, older_key)).value_or(QString());
}

} // namespace

std::optional<int> normalize_port(const std::optional<QString> &port_text)
{
    const QString text = port_text.value_or(QString()).trimmed();
    if (text.isEmpty())
        return kDefaultPort;
    if (!all_digits(text))
        return std::nullopt;
    // Long digit runs overflow toLongLong; they are out of range either way.
    if (text.size() > 5)
        return std::nullopt;
    const qlonglong port = text.toLongLong();
    if (!in_port_range(port))
        return std::nullopt;
    return static_cast<int>(port);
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
    qlonglong port = kDefaultPort;
    if (const std::optional<QString> text = normalize_org_storage_text(value)) {
        bool ok = false;
        port = text->toLongLong(&ok);
        if (!ok)
            return false;
        if (port == 0)
            port = kDefaultPort;
    }
    return in_port_range(port);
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
