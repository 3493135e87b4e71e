#pragma once

// Where the backend is and under which rules an address may be used. The address
// comes only from "config.json" in the application data folder or from the
// built-in default; local and private-network addresses need the dev build mode
// or an explicit allowance.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace vy {

// The maker's production backend (scheme and host only).
inline const QString DEFAULT_BACKEND_BASE_URL = QStringLiteral("https://api.vornaly.ru");

struct BackendBaseUrl {
    QString url;
    QString source; // "config:" and the file's path, or "default"
};

// The process-wide base URL, resolved from "config.json" on first use and never
// changed afterwards. Never fails.
QString get_backend_base_url();
QString get_backend_base_url_source();

// One resolution from the given "config.json" (created with the default address
// when missing), without the process-wide memory.
BackendBaseUrl resolve_backend_base_url(const QString &config_path);

// Scheme "://" network location; raises BackendConfigurationError. User
// information in the location is kept (stored binding addresses are compared
// with it); the resolution and the clients drop it.
QString normalize_backend_base_url(const QString &raw);

// The address without the "user:password@" part of its network location.
QString strip_url_user_info(const QString &url);
// The address for a log line: user information replaced by "***".
QString redact_url_user_info(const QString &url);

// The host of a base URL, lower-cased, without user information and port.
QString backend_url_host(const QString &base_url);

// "localhost", "0.0.0.0", "127.0.0.1" or a name ending in ".local".
bool is_local_backend_host(const QString &host);
// A dotted IPv4 address in 10/8, 172.16/12 or 192.168/16.
bool is_private_network_host(const QString &host);

// The dev build mode, VY_ALLOW_LOCAL_BACKEND, or a true `dev_mode` in config.
bool local_backends_allowed(const nlohmann::ordered_json *config = nullptr);

// The PEM file named by VY_CA_BUNDLE while local backends are allowed: a
// developer's throwaway CA for a local backend over HTTPS, trusted by the
// program's own backend and update clients. Empty otherwise (a bundle named
// without the allowance is logged once and ignored); verification stays on.
QString developer_ca_bundle_path();

// "dev" when VY_ENV, trimmed and lower-cased, is "dev"; else "release".
QString get_build_mode();

// Always true: every HTTPS connection verifies the server's certificate.
bool get_tls_verify_setting();

// The developer database token: the session value when set, else VY_DEV_DB_TOKEN,
// else VY_ADMIN_API_TOKEN (both read once). Empty when there is none.
QString get_dev_db_token();
// Sets the session value (memory only); an empty or absent value clears it.
void set_dev_db_token(const std::optional<QString> &token);

// VY_DEV_MODE_PASSWORD, read once; nothing when unset or empty.
std::optional<QString> get_dev_mode_password();

} // namespace vy
