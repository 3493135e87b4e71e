#pragma once

// The organisation's shared PostgreSQL workspace: connection settings taken
// from a storage configuration, the check that the organisation schema holds
// the workspace tables and that the role may use them, the schema set-up, and
// the classification of every failure into a record with a Russian message.
//
// The stand-alone operations (test_org_db_connection, initialize_org_db_schema)
// never throw: every failure is in their result. The building blocks throw;
// open_org_workspace_db wraps them the same way for the application context.

#include "storage/engine.h"
#include "modules/core/local_settings.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vy {

namespace db {
class Session;
}

// The tables a bound organisation schema must hold, in the order checks and
// messages list them.
inline const QStringList _ORG_SCHEMA_REQUIRED_TABLES = {
    QStringLiteral("notes"),
    QStringLiteral("projects"),
    QStringLiteral("project_events"),
    QStringLiteral("contracts"),
    QStringLiteral("contract_spec_items"),
    QStringLiteral("contract_spec_audit"),
    QStringLiteral("contract_shipment_facts"),
    QStringLiteral("procurements"),
};

// The required tables as "schema.table" (unquoted, as messages show them); a
// name that already holds a dot stays as it is. The schema defaults to
// get_org_schema_name().
QStringList get_required_org_tables(const std::optional<QString> &schema = std::nullopt);

// A failure this module detects itself (no password, missing rights), with
// its own classification.
class OrgDbConfigError : public std::runtime_error {
public:
    OrgDbConfigError(const QString &message, const QString &error_type, const QString &hint_code);

    const QString &message() const { return m_message; }
    const QString &error_type() const { return m_error_type; }
    const QString &hint_code() const { return m_hint_code; }

private:
    QString m_message;
    QString m_error_type;
    QString m_hint_code;
};

// The PostgreSQL driver of the SQL layer cannot be used in this build.
class OrgDbDriverError : public std::runtime_error {
public:
    enum class Kind {
        PluginMissing, // no driver plug-in file found
        PluginLoadFailed, // the plug-in file or a library it needs does not load
        DriverUnavailable, // the plug-in loads but the SQL layer does not offer the driver
    };
    OrgDbDriverError(Kind kind, const QString &details);

    Kind kind() const { return m_kind; }
    const QString &details() const { return m_details; }

private:
    Kind m_kind;
    QString m_details;
};

// Asked for an organisation session while no organisation database is bound.
class OrgWorkspaceNotConnectedError : public std::runtime_error {
public:
    OrgWorkspaceNotConnectedError();
};

// One classified failure.
struct OrgDbBindError {
    QString error_type; // "auth", "role_missing", "no_login", "pg_hba", "missing_password",
                        // "insufficient_privilege", "db_missing", "network", "driver_missing",
                        // "schema_missing" or "unknown"
    QString short_user_message;
    QString technical_details; // "[SQLSTATE] message", or the message alone
    QString hint_code;
    QString host = QStringLiteral("<unknown>");
    std::optional<int> port;
    QString dbname = QStringLiteral("<unknown>");
    QString user = QStringLiteral("<unknown>");
    QString exception_type;

    bool operator==(const OrgDbBindError &) const = default;
};

// The result of binding, testing or setting up the organisation database.
struct OrgDbBindResult {
    bool ok = false;
    QString error_type = QStringLiteral("unknown"); // "ok", "schema_missing", "auth_failed", "timeout",
                                                    // "connection_refused", "insufficient_privilege",
                                                    // "driver_missing" or "unknown"
    QString message;
    std::optional<QStringList> missing_tables;
    std::optional<OrgDbBindError> error;

    bool success() const { return ok; }
};

// Where and as whom to connect, read from a storage configuration. Holds the
// password in memory only: nothing here is ever logged whole, and the log
// lines take password_present alone.
struct OrgDbDsn {
    QString host;
    std::optional<int> port; // libpq's default when absent
    QString dbname;
    QString user;
    QString password;
    bool password_present = false;
    std::optional<int> connect_timeout_s; // as the configured address named it

    // Engine settings: each value a separate connection parameter, the search
    // path `schema`, then public.
    db::PostgresOptions engine_options(const QString &schema) const;
};

// Reads host, port, dbname, user and password from the configuration (plain
// keys, else the storage_pg_* keys, else the parts of a full address under
// "dsn"); user falls back to VY_ORG_DB_USER, then "vy_app"; a configuration
// without any password key uses VY_ORG_DB_PASSWORD. Throws
// std::invalid_argument without host and dbname, for an address that cannot
// be parsed or a port that is not a valid port number.
OrgDbDsn _build_org_dsn(const OrgStorageConfig &config);

// A connect timeout of 3 s unless the configured address named one.
void _add_connect_timeout(OrgDbDsn &dsn);

// 5 kept connections, up to 10 more, 30 s wait, a ping before reuse.
db::PoolPolicy _org_pool_policy();

// An engine on the organisation schema (get_org_schema_name()); opens no
// connection yet. Throws OrgDbDriverError when the PostgreSQL driver cannot
// be used. Logs the pool line under `context`.
db::EnginePtr _create_org_engine(const OrgDbDsn &dsn, const QString &context);
void _log_org_pool(const db::EnginePtr &engine, const QString &context);

// Required tables (qualified) that the schema lacks, asked on the session's
// connection in one query.
QStringList _missing_org_tables(db::Session &session, const QString &schema);
// The same on a new connection of the engine, for get_org_schema_name().
QStringList check_org_schema(const db::EnginePtr &engine);

// Whether the connecting role may use the schema: USAGE, reading and
// inserting projects, reading its id sequence. Throws OrgDbConfigError of
// type and hint "insufficient_privilege". Nothing on SQLite.
void _check_org_db_privileges(db::Session &session, const QString &schema);

// True when requested, or when VY_ORG_DB_INIT is "1", "on", "yes" or "true" in any case.
bool _should_initialize_org_schema(bool requested);

// Sets the organisation schema up on the engine: the schema itself, missing
// tables, migrations, privilege check, data repairs. Throws on failure.
void _initialize_org_database(const db::EnginePtr &engine);

// Classifies any failure. Host, dbname and user default to "<unknown>".
OrgDbBindError build_org_db_error(const std::exception &failure, const QString &host = {},
    std::optional<int> port = std::nullopt, const QString &dbname = {}, const QString &user = {});
OrgDbBindError build_org_db_error(const std::exception_ptr &failure, const QString &host = {},
    std::optional<int> port = std::nullopt, const QString &dbname = {}, const QString &user = {});
OrgDbBindError build_org_db_error(const std::exception_ptr &failure, const OrgDbDsn &target);

// The result's error_type for a record ("unknown" for none).
QString _map_org_db_error_type(const std::optional<OrgDbBindError> &error);
// The record's short message when it is Russian, else `fallback`.
QString _format_org_db_message(const std::optional<OrgDbBindError> &error, const QString &fallback);

inline const QString ORG_DB_CONNECT_FALLBACK = QStringLiteral("Не удалось подключиться к PostgreSQL");
inline const QString ORG_DB_INIT_FALLBACK = QStringLiteral("Не удалось инициализировать базу данных");

// "Подключение к PostgreSQL успешно, но база не инициализирована. Отсутствуют таблицы: …."
QString _schema_missing_message(const QStringList &missing);
OrgDbBindError _schema_missing_error(const QStringList &missing, const OrgDbDsn &target);
OrgDbBindResult _schema_missing_result(const QStringList &missing, const std::optional<OrgDbBindError> &error);

// The failed result that carries `error`: its mapped type, and its message
// when Russian, else `fallback`.
OrgDbBindResult _org_db_failure_result(const OrgDbBindError &error, const QString &fallback);

// Connects with an engine of its own, checks the tables and, when all are
// there, the privileges. Never throws.
OrgDbBindResult test_org_db_connection(const OrgStorageConfig &config);
// Sets the schema up with an engine of its own and checks the tables again;
// binds nothing. Never throws.
OrgDbBindResult initialize_org_db_schema(const OrgStorageConfig &config);

// What binding the workspace needs before it switches: the engine, connected
// and checked (and set up first when asked or when VY_ORG_DB_INIT says so),
// or the classified failure with the engine already disposed.
struct OrgDbOpenResult {
    OrgDbBindResult result; // ok with "OK", or the failure
    db::EnginePtr engine; // only when ok; the caller owns it and disposes it
    OrgDbDsn target; // host, port, dbname and user as far as known (password too: never log it)
};
// Never throws; may block for the connect timeout. Logs under "OrgWorkspaceDB bind".
OrgDbOpenResult open_org_workspace_db(const OrgStorageConfig &config, bool initialize_schema = false);
// The failure result of a binding step (classified, logged as a bind failure).
OrgDbBindResult _org_db_bind_failure(const std::exception_ptr &failure, const OrgDbDsn &target);

// The address of a local database file: "sqlite:///" and the path.
QString _build_dsn(const QString &path);

} // namespace vy

Q_DECLARE_METATYPE(vy::OrgDbBindError)
Q_DECLARE_METATYPE(vy::OrgDbBindResult)
