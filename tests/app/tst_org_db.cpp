#include "storage/db_error.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "app/org_db.h"
#include "app/workspace_notify.h"
#include "log_capture.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>

using namespace vy;
using vy::test::EnvGuard;

namespace {

OrgStorageConfig config_for(
    const test::PgServer &pg, const QString &user, const QString &password, const QString &dbname = {})
{
    return OrgStorageConfig {
        { QStringLiteral("host"), pg.host },
        { QStringLiteral("port"), pg.port },
        { QStringLiteral("dbname"), dbname.isEmpty() ? pg.database : dbname },
        { QStringLiteral("user"), user },
        { QStringLiteral("password"), password },
    };
}

OrgStorageConfig owner_config(const test::PgServer &pg, const QString &dbname = {})
{
    return config_for(pg, pg.owner_user, pg.owner_password, dbname);
}

OrgStorageConfig app_config(const test::PgServer &pg, const QString &dbname = {})
{
    return config_for(pg, pg.app_user, pg.app_password, dbname);
}

// Statements that may not run in a transaction (CREATE/DROP DATABASE), as the superuser.
void admin_exec(const test::PgServer &pg, const QString &sql, const QString &dbname = {})
{
    const QString name = QStringLiteral("tst_org_db_admin_") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(pg.host);
        db.setPort(pg.port);
        db.setDatabaseName(dbname.isEmpty() ? pg.database : dbname);
        db.setUserName(pg.admin_user);
        db.setPassword(pg.admin_password);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        QSqlQuery query(db);
        if (!query.exec(sql))
            throw std::runtime_error(query.lastError().text().toStdString());
    }
    QSqlDatabase::removeDatabase(name);
}

QVariant owner_value(
    const test::PgServer &pg, const QString &sql, const QVariantList &params = {}, const QString &dbname = {})
{
    db::PostgresOptions o = pg.options(pg.owner_user, pg.owner_password);
    if (!dbname.isEmpty())
        o.database = dbname;
    const db::EnginePtr engine = db::Engine::postgres(o);
    QVariant value;
    {
        db::Session session(engine);
        value = session.fetch_value(sql, params);
    }
    engine->dispose();
    return value;
}

// The set-up grants to the role it connects as; another application role gets
// its rights from the schema's administrator, as here.
void grant_app_role(const test::PgServer &pg, const QString &schema, const QString &dbname = {})
{
    db::PostgresOptions o = pg.options(pg.owner_user, pg.owner_password);
    if (!dbname.isEmpty())
        o.database = dbname;
    const db::EnginePtr engine = db::Engine::postgres(o);
    {
        db::Session session(engine);
        const QString q = db::quote_identifier(schema);
        const QString role = db::quote_identifier(pg.app_user);
        session.exec(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(q, role));
        session.exec(
            QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA %1 TO %2").arg(q, role));
        session.exec(QStringLiteral("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA %1 TO %2").arg(q, role));
        session.commit();
    }
    engine->dispose();
}

// A database of its own for a test that changes database-wide rights.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const test::PgServer &pg)
        : m_pg(pg)
        , m_name(QStringLiteral("vy_orgdb_") + QUuid::createUuid().toString(QUuid::Id128).left(12))
    {
        admin_exec(pg, QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(m_name, pg.owner_user));
        admin_exec(pg, QStringLiteral("REVOKE CREATE ON DATABASE %1 FROM PUBLIC").arg(m_name));
    }
    ~ScratchDatabase()
    {
        try {
            admin_exec(m_pg, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_name));
        } catch (...) {
            // Dies with the throwaway cluster.
        }
    }
    ScratchDatabase(const ScratchDatabase &) = delete;
    ScratchDatabase &operator=(const ScratchDatabase &) = delete;

    const QString &name() const { return m_name; }

private:
    test::PgServer m_pg;
    QString m_name;
};

// Drops a schema the code under test created, whatever its name.
struct SchemaDropper {
    const test::PgServer &pg;
    QString name;
    ~SchemaDropper()
    {
        try {
            const db::EnginePtr engine = db::Engine::postgres(pg.options(pg.owner_user, pg.owner_password));
            {
                db::Session s(engine);
                s.exec(
                    QStringLiteral("DROP SCHEMA IF EXISTS ") + db::quote_identifier(name) + QStringLiteral(" CASCADE"));
                s.commit();
            }
            engine->dispose();
        } catch (...) {
        }
    }
};

int count_tables(const test::PgServer &pg, const QString &schema, const QString &dbname = {})
{
    return owner_value(pg, QStringLiteral("SELECT COUNT(*) FROM pg_tables WHERE schemaname = ?"), { schema }, dbname)
        .toInt();
}

} // namespace

class TstOrgDb : public QObject {
    Q_OBJECT

    // The process environment must not leak into what is tested.
    EnvGuard m_password { "VY_ORG_DB_PASSWORD", std::nullopt };
    EnvGuard m_user { "VY_ORG_DB_USER", std::nullopt };
    EnvGuard m_init { "VY_ORG_DB_INIT", std::nullopt };
    EnvGuard m_schema { "VY_ORG_SCHEMA", std::nullopt };

private Q_SLOTS:
    void reads_connection_settings_data();
    void reads_connection_settings();
    void rejects_incomplete_configuration_data();
    void rejects_incomplete_configuration();
    void no_password_means_no_connection();
    void classifies_driver_failures_data();
    void classifies_driver_failures();
    void classifies_other_failures();
    void repairs_messages_in_another_code_page_data();
    void repairs_messages_in_another_code_page();
    void schema_set_up_flag_data();
    void schema_set_up_flag();
    void required_tables_are_the_workspace_tables();

    void connection_failures_data();
    void connection_failures();
    void empty_or_unusable_schema();
    void initialised_schema_and_missing_rights();
    void set_up_creates_everything_in_the_schema();
    void set_up_takes_a_hostile_schema_name_literally();
    void set_up_never_falls_back_to_public();
    void set_up_as_the_schema_owner_without_the_default_role();
    void open_for_binding();
};

// ---- connection settings ---------------------------------------------------------

void TstOrgDb::reads_connection_settings_data()
{
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QString>("env_user");
    QTest::addColumn<QString>("env_password");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // 0: none
    QTest::addColumn<QString>("dbname");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("timeout"); // after _add_connect_timeout

    QTest::newRow("plain keys, trimmed") << QVariantMap { { "host", " db.local " }, { "port", "6432" },
        { "dbname", "org" }, { "user", " alice " }, { "password", "secret" } }
                                         << ""
                                         << ""
                                         << "db.local" << 6432 << "org"
                                         << "alice"
                                         << "secret" << 3;
    QTest::newRow("older keys fill blanks") << QVariantMap { { "host", "" }, { "storage_pg_host", "old.host" },
        { "storage_pg_port", 5433 }, { "dbname", QVariant() }, { "storage_pg_dbname", "olddb" },
        { "storage_pg_user", "bob" }, { "storage_pg_password", "pw" } }
                                            << ""
                                            << ""
                                            << "old.host" << 5433 << "olddb"
                                            << "bob"
                                            << "pw" << 3;
    QTest::newRow("user from the environment")
        << QVariantMap { { "host", "h" }, { "dbname", "d" }, { "password", "p" } } << "envrole"
        << ""
        << "h" << 0 << "d"
        << "envrole"
        << "p" << 3;
    QTest::newRow("user defaults to vy_app")
        << QVariantMap { { "host", "h" }, { "dbname", "d" }, { "user", "  " }, { "password", "p" } } << ""
        << ""
        << "h" << 0 << "d"
        << "vy_app"
        << "p" << 3;
    QTest::newRow("typed line break and no-break space dropped")
        << QVariantMap { { "host", "h" }, { "dbname", "d" }, { "password", QString::fromUtf8("pa\u00a0ss\r\n") } } << ""
        << ""
        << "h" << 0 << "d"
        << "vy_app"
        << "pass" << 3;
    QTest::newRow("no password key: environment") << QVariantMap { { "host", "h" }, { "dbname", "d" } } << ""
                                                  << " envpw\n"
                                                  << "h" << 0 << "d"
                                                  << "vy_app"
                                                  << "envpw" << 3;
    QTest::newRow("null password: environment")
        << QVariantMap { { "host", "h" }, { "dbname", "d" }, { "password", QVariant() } } << ""
        << "envpw"
        << "h" << 0 << "d"
        << "vy_app"
        << "envpw" << 3;
    QTest::newRow("empty password is no password, environment unused")
        << QVariantMap { { "host", "h" }, { "dbname", "d" }, { "password", " \t" } } << ""
        << "envpw"
        << "h" << 0 << "d"
        << "vy_app"
        << "" << 3;
    QTest::newRow("full address, separate keys override")
        << QVariantMap { { "dsn", "postgresql://carol:p%40ss@dsn.host:6543/dsndb?connect_timeout=7" },
               { "host", "override.host" } }
        << ""
        << ""
        << "override.host" << 6543 << "dsndb"
        << "carol"
        << "p@ss" << 7;
}

void TstOrgDb::reads_connection_settings()
{
    QFETCH(QVariantMap, config);
    QFETCH(QString, env_user);
    QFETCH(QString, env_password);
    const EnvGuard user_env(
        "VY_ORG_DB_USER", env_user.isEmpty() ? std::nullopt : std::optional<QByteArray>(env_user.toUtf8()));
    const EnvGuard password_env(
        "VY_ORG_DB_PASSWORD", env_password.isEmpty() ? std::nullopt : std::optional<QByteArray>(env_password.toUtf8()));

    OrgDbDsn dsn = _build_org_dsn(config);
    _add_connect_timeout(dsn);
    QTEST(dsn.host, "host");
    QFETCH(int, port);
    QCOMPARE(dsn.port, port ? std::optional<int>(port) : std::nullopt);
    QTEST(dsn.dbname, "dbname");
    QTEST(dsn.user, "user");
    QTEST(dsn.password, "password");
    QCOMPARE(dsn.password_present, !dsn.password.isEmpty());
    QTEST(*dsn.connect_timeout_s, "timeout");

    const db::PostgresOptions o = dsn.engine_options(QStringLiteral("s"));
    QCOMPARE(o.host, dsn.host);
    QCOMPARE(o.schema, QStringLiteral("s"));
    QCOMPARE(o.connect_timeout_s, *dsn.connect_timeout_s);
}

void TstOrgDb::rejects_incomplete_configuration_data()
{
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QString>("details");
    QTest::newRow("no host") << QVariantMap { { "dbname", "d" }, { "password", "p" } }
                             << "Org DB config must include host and dbname (or a full DSN)";
    QTest::newRow("no dbname") << QVariantMap { { "host", "h" }, { "password", "p" } }
                               << "Org DB config must include host and dbname (or a full DSN)";
    QTest::newRow("unparsable address") << QVariantMap { { "dsn", "mysql://h/d" }, { "password", "p" } }
                                        << "Failed to parse org DSN for connection";
    QTest::newRow("port not a number") << QVariantMap { { "host", "h" }, { "dbname", "d" }, { "port", "54x" },
        { "password", "p" } } << "Invalid port in org DB config: 54x";
}

void TstOrgDb::rejects_incomplete_configuration()
{
    QFETCH(QVariantMap, config);
    QFETCH(QString, details);
    for (const OrgDbBindResult &r :
        { test_org_db_connection(config), initialize_org_db_schema(config), open_org_workspace_db(config).result }) {
        QVERIFY(!r.ok);
        QCOMPARE(r.error_type, QStringLiteral("unknown"));
        QCOMPARE(r.message, QStringLiteral("Не удалось подключиться к базе данных организации."));
        QVERIFY(r.error);
        QCOMPARE(r.error->technical_details, details);
    }
}

void TstOrgDb::no_password_means_no_connection()
{
    const test::SilentServer server;
    const OrgStorageConfig config { { "host", "127.0.0.1" }, { "port", server.port() }, { "dbname", "d" },
        { "user", "vy_app" } };
    const OrgDbOpenResult opened = open_org_workspace_db(config, true);
    QVERIFY(!opened.engine);
    for (const OrgDbBindResult &r :
        { test_org_db_connection(config), initialize_org_db_schema(config), opened.result }) {
        QVERIFY(!r.ok);
        QCOMPARE(r.error_type, QStringLiteral("auth_failed"));
        QCOMPARE(r.message, QStringLiteral("Не указан пароль для подключения."));
        QCOMPARE(r.error->hint_code, QStringLiteral("missing_password"));
        QCOMPARE(r.error->error_type, QStringLiteral("missing_password"));
        QCOMPARE(r.error->host, QStringLiteral("127.0.0.1"));
        QCOMPARE(r.error->port, server.port());
    }
    QVERIFY(!server.has_connection(200));
}

// ---- classification ----------------------------------------------------------------

void TstOrgDb::classifies_driver_failures_data()
{
    QTest::addColumn<QString>("sqlstate");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("result_type");

    QTest::newRow("28P01") << "28P01"
                           << "password authentication failed for user \"vy_app\""
                           << "vy_app"
                           << "auth"
                           << "password"
                           << "Неверный пароль для пользователя 'vy_app'."
                           << "auth_failed";
    QTest::newRow("28000 role missing") << "28000"
                                        << "role \"ghost\" does not exist"
                                        << "ghost"
                                        << "role_missing"
                                        << "role_missing"
                                        << "Роль 'ghost' не существует."
                                        << "auth_failed";
    QTest::newRow("28000 no login") << "28000"
                                    << "role \"nl\" is not permitted to log in"
                                    << "nl"
                                    << "no_login"
                                    << "no_login"
                                    << "Роль 'nl' не имеет права входа."
                                    << "auth_failed";
    QTest::newRow("28000 other") << "28000"
                                 << "invalid authorization specification"
                                 << ""
                                 << "auth"
                                 << "auth"
                                 << "Ошибка аутентификации для пользователя '<unknown>'."
                                 << "auth_failed";
    QTest::newRow("pg_hba") << ""
                            << "no pg_hba.conf entry for host \"10.1.1.1\", user \"vy_app\", no encryption"
                            << "vy_app"
                            << "pg_hba"
                            << "pg_hba.conf"
                            << "Сервер отклонил подключение (pg_hba.conf / SSL). Разрешите IP/подсеть клиента и "
                               "проверьте режим SSL."
                            << "auth_failed";
    QTest::newRow("no password supplied") << ""
                                          << "fe_sendauth: no password supplied"
                                          << "vy_app"
                                          << "missing_password"
                                          << "missing_password"
                                          << "Не указан пароль для подключения."
                                          << "auth_failed";
    QTest::newRow("42501") << "42501"
                           << "ERROR:  permission denied for schema vy\n(42501)"
                           << "vy_app"
                           << "insufficient_privilege"
                           << "insufficient_privilege"
                           << "Недостаточно прав для создания или миграции таблиц в схеме базы."
                           << "insufficient_privilege";
    QTest::newRow("not owner") << ""
                               << "must be owner of table projects"
                               << "vy_app"
                               << "insufficient_privilege"
                               << "insufficient_privilege"
                               << "Недостаточно прав для изменения существующих таблиц в базе."
                               << "insufficient_privilege";
    // A statement naming a missing role (a GRANT) is no refused login.
    QTest::newRow("42704 grant to a missing role") << "42704"
                                                   << "role \"vy_app\" does not exist"
                                                   << "vornaly"
                                                   << "unknown"
                                                   << "unknown"
                                                   << "Не удалось подключиться к базе данных организации."
                                                   << "unknown";
    QTest::newRow("role text without SQLSTATE") << ""
                                                << "FATAL:  role \"ghost\" does not exist"
                                                << "ghost"
                                                << "role_missing"
                                                << "role_missing"
                                                << "Роль 'ghost' не существует."
                                                << "auth_failed";
    QTest::newRow("database missing") << ""
                                      << "FATAL:  database \"nope\" does not exist"
                                      << "vy_app"
                                      << "db_missing"
                                      << "db_missing"
                                      << "База данных не найдена. Проверьте имя базы."
                                      << "unknown";
    QTest::newRow("refused") << ""
                             << "connection to server at \"db.example\", port 5432 failed: Connection refused"
                             << "vy_app"
                             << "network"
                             << "connection_refused"
                             << "Соединение с db.example:5432 отклонено."
                             << "connection_refused";
    QTest::newRow("timeout") << ""
                             << "connection to server at \"db.example\", port 5432 failed: timeout expired"
                             << "vy_app"
                             << "network"
                             << "timeout"
                             << "Истекло время ожидания подключения к db.example:5432."
                             << "timeout";
    QTest::newRow("unknown host") << ""
                                  << "could not translate host name \"db.example\" to address: Name or service "
                                     "not known"
                                  << "vy_app"
                                  << "network"
                                  << "host_unreachable"
                                  << "Хост db.example:5432 недоступен."
                                  << "unknown";
    QTest::newRow("anything else") << "XX000"
                                   << "internal error"
                                   << "vy_app"
                                   << "unknown"
                                   << "unknown"
                                   << "Не удалось подключиться к базе данных организации."
                                   << "unknown";
}

void TstOrgDb::classifies_driver_failures()
{
    QFETCH(QString, sqlstate);
    QFETCH(QString, text);
    QFETCH(QString, user);
    const db::DbError failure(
        QSqlError(QStringLiteral("QPSQL: Unable to connect"), text, QSqlError::ConnectionError, sqlstate));
    const OrgDbBindError e
        = build_org_db_error(failure, QStringLiteral("db.example"), 5432, QStringLiteral("org"), user);
    QTEST(e.error_type, "type");
    QTEST(e.hint_code, "hint");
    QTEST(e.short_user_message, "message");
    QCOMPARE(e.exception_type, QStringLiteral("DbError"));
    QCOMPARE(e.host, QStringLiteral("db.example"));
    QCOMPARE(e.dbname, QStringLiteral("org"));
    QTEST(_map_org_db_error_type(e), "result_type");
    QTEST(_format_org_db_message(e, ORG_DB_CONNECT_FALLBACK), "message");
    // The driver's severity and the SQLSTATE suffix it appends are not repeated.
    QVERIFY(!e.technical_details.contains(QLatin1String("ERROR:")));
    QVERIFY(!e.technical_details.endsWith(QLatin1String("(42501)")));
    if (!sqlstate.isEmpty())
        QVERIFY(e.technical_details.startsWith(QLatin1Char('[') + sqlstate + QStringLiteral("] ")));
}

void TstOrgDb::classifies_other_failures()
{
    // Our own findings keep their classification; English texts give the fallback.
    const OrgDbBindError config = build_org_db_error(OrgDbConfigError(QStringLiteral("Insufficient privileges on "
                                                                                     "schema vy."),
        QStringLiteral("insufficient_privilege"), QStringLiteral("insufficient_privilege")));
    QCOMPARE(config.error_type, QStringLiteral("insufficient_privilege"));
    QCOMPARE(config.technical_details, QStringLiteral("Insufficient privileges on schema vy."));
    QCOMPARE(config.exception_type, QStringLiteral("OrgDbConfigError"));
    QCOMPARE(config.host, QStringLiteral("<unknown>"));
    QCOMPARE(config.user, QStringLiteral("<unknown>"));
    QCOMPARE(_format_org_db_message(config, ORG_DB_INIT_FALLBACK), ORG_DB_INIT_FALLBACK);

    // A driver error inside another failure decides; the outer kind is named.
    std::exception_ptr nested;
    try {
        try {
            throw db::DbError(
                QSqlError(QString(), QStringLiteral("x"), QSqlError::ConnectionError, QStringLiteral("28P01")));
        } catch (...) {
            std::throw_with_nested(std::runtime_error("bind step failed"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    const OrgDbBindError wrapped
        = build_org_db_error(nested, QStringLiteral("h"), std::nullopt, {}, QStringLiteral("u"));
    QCOMPARE(wrapped.hint_code, QStringLiteral("password"));
    QCOMPARE(wrapped.exception_type, QStringLiteral("runtime_error"));
    QCOMPARE(wrapped.technical_details, QStringLiteral("[28P01] x"));

    // Without a port the target is the host alone; without a host it is "<unknown>".
    const db::DbError refused(QSqlError(QString(), QStringLiteral("Connection refused"), QSqlError::ConnectionError));
    QCOMPARE(build_org_db_error(refused, QStringLiteral("h")).short_user_message,
        QStringLiteral("Соединение с h отклонено."));
    QCOMPARE(build_org_db_error(refused).short_user_message, QStringLiteral("Соединение с <unknown> отклонено."));

    const OrgDbBindError empty = build_org_db_error(std::runtime_error(""));
    QCOMPARE(empty.technical_details, QStringLiteral("Org DB connection failed."));
    QCOMPARE(empty.error_type, QStringLiteral("unknown"));
    QCOMPARE(_map_org_db_error_type(std::nullopt), QStringLiteral("unknown"));
    QCOMPARE(_format_org_db_message(std::nullopt, ORG_DB_CONNECT_FALLBACK), ORG_DB_CONNECT_FALLBACK);

    using Kind = OrgDbDriverError::Kind;
    const auto driver
        = [](Kind kind, const QString &details) { return build_org_db_error(OrgDbDriverError(kind, details)); };
    QCOMPARE(driver(Kind::PluginMissing, {}).hint_code, QStringLiteral("module_missing"));
    QCOMPARE(driver(Kind::PluginLoadFailed, QStringLiteral("DLL load failed while importing")).hint_code,
        QStringLiteral("driver_dll_load_failed"));
    QCOMPARE(driver(Kind::PluginLoadFailed, QStringLiteral("Не найден указанный модуль.")).hint_code,
        QStringLiteral("driver_dll_load_failed"));
    QCOMPARE(driver(Kind::PluginLoadFailed, QStringLiteral("bad plugin metadata")).short_user_message,
        QStringLiteral("Отсутствует драйвер PostgreSQL в сборке приложения. Переустановите Multi-версию."));
    const OrgDbBindError unavailable = driver(Kind::DriverUnavailable, {});
    QCOMPARE(unavailable.short_user_message, QStringLiteral("Драйвер PostgreSQL недоступен в этой сборке приложения."));
    QCOMPARE(_map_org_db_error_type(unavailable), QStringLiteral("driver_missing"));
}

void TstOrgDb::repairs_messages_in_another_code_page_data()
{
    QTest::addColumn<QString>("garbled");
    QTest::addColumn<QString>("repaired");
    const QString russian = QStringLiteral("ВАЖНО: неверный пароль для \"vy_app\"");
    QTest::newRow("UTF-8 read as Latin-1") << QString::fromLatin1(russian.toUtf8()) << russian;
    QTest::newRow("Windows-1251 read as Latin-1") << QString::fromLatin1(
        "\xc2\xc0\xc6\xcd\xce: \xed\xe5\xe2\xe5\xf0\xed\xfb\xe9 \xef\xe0\xf0\xee\xeb\xfc "
        "\xe4\xeb\xff \"vy_app\"") << russian;
}

void TstOrgDb::repairs_messages_in_another_code_page()
{
    QFETCH(QString, garbled);
    QFETCH(QString, repaired);
    const OrgDbBindError e = build_org_db_error(db::DbError(QSqlError(QString(), garbled, QSqlError::ConnectionError)),
        QStringLiteral("h"), 5432, QStringLiteral("d"), QStringLiteral("vy_app"));
    QCOMPARE(e.technical_details, repaired);
    QCOMPARE(e.hint_code, QStringLiteral("password"));
    QCOMPARE(e.short_user_message, QStringLiteral("Неверный пароль для пользователя 'vy_app'."));
}

void TstOrgDb::schema_set_up_flag_data()
{
    QTest::addColumn<QString>("value"); // "<unset>" leaves it unset
    QTest::addColumn<bool>("requested");
    QTest::addColumn<bool>("expected");
    QTest::newRow("unset") << "<unset>" << false << false;
    QTest::newRow("requested") << "<unset>" << true << true;
    QTest::newRow("1") << "1" << false << true;
    QTest::newRow("Yes") << "Yes" << false << true;
    QTest::newRow(" ON ") << " ON " << false << true;
    QTest::newRow("True") << "True" << false << true;
    QTest::newRow("0") << "0" << false << false;
    QTest::newRow("no") << "no" << false << false;
}

void TstOrgDb::schema_set_up_flag()
{
    QFETCH(QString, value);
    QFETCH(bool, requested);
    const EnvGuard env(
        "VY_ORG_DB_INIT", value == QLatin1String("<unset>") ? std::nullopt : std::optional<QByteArray>(value.toUtf8()));
    QTEST(_should_initialize_org_schema(requested), "expected");
}

void TstOrgDb::required_tables_are_the_workspace_tables()
{
    const QStringList tables = get_required_org_tables(QStringLiteral("acme"));
    QCOMPARE(tables,
        QStringList(
            { "acme.notes", "acme.projects", "acme.project_events", "acme.contracts", "acme.contract_spec_items",
                "acme.contract_spec_audit", "acme.contract_shipment_facts", "acme.procurements" }));
    QCOMPARE(QSet<QString>(_ORG_SCHEMA_REQUIRED_TABLES.begin(), _ORG_SCHEMA_REQUIRED_TABLES.end()),
        QSet<QString>(ORG_WORKSPACE_NOTIFY_TABLES.begin(), ORG_WORKSPACE_NOTIFY_TABLES.end()));
    const EnvGuard schema("VY_ORG_SCHEMA", QByteArray("  "));
    QCOMPARE(get_required_org_tables().first(), QStringLiteral("vy.notes"));
    QCOMPARE(_build_dsn(QStringLiteral("/data/vornaly_guest.db")), QStringLiteral("sqlite:////data/vornaly_guest.db"));
}

// ---- against the server ---------------------------------------------------------------

void TstOrgDb::connection_failures_data()
{
    QTest::addColumn<QString>("user"); // "app", "owner", "nologin" or a literal role
    QTest::addColumn<bool>("right_password");
    QTest::addColumn<QString>("dbname"); // "test", "locked" or a literal name
    QTest::addColumn<QString>("endpoint"); // "server", "refused", "silent", "unknown_host"
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("message"); // {target}: host:port as configured, {user}: the role

    QTest::newRow("wrong password") << "app" << false << "test"
                                    << "server"
                                    << "auth_failed"
                                    << "password"
                                    << "Неверный пароль для пользователя '{user}'.";
    // The server does not tell a missing role from a wrong password.
    QTest::newRow("unknown role") << "vy_ghost_role" << false << "test"
                                  << "server"
                                  << "auth_failed"
                                  << "password"
                                  << "Неверный пароль для пользователя '{user}'.";
    QTest::newRow("role without login") << "nologin" << true << "test"
                                        << "server"
                                        << "auth_failed"
                                        << "no_login"
                                        << "Роль '{user}' не имеет права входа.";
    QTest::newRow("database missing") << "app" << true << "vy_no_such_db"
                                      << "server"
                                      << "unknown"
                                      << "db_missing"
                                      << "База данных не найдена. Проверьте имя базы.";
    QTest::newRow("database not permitted") << "app" << true << "locked"
                                            << "server"
                                            << "insufficient_privilege"
                                            << "insufficient_privilege"
                                            << "Недостаточно прав для создания или миграции таблиц в схеме базы.";
    QTest::newRow("refused port") << "app" << true << "test"
                                  << "refused"
                                  << "connection_refused"
                                  << "connection_refused"
                                  << "Соединение с {target} отклонено.";
    QTest::newRow("silent socket") << "app" << true << "test"
                                   << "silent"
                                   << "timeout"
                                   << "timeout"
                                   << "Истекло время ожидания подключения к {target}.";
    QTest::newRow("unknown host") << "app" << true << "test"
                                  << "unknown_host"
                                  << "unknown"
                                  << "host_unreachable"
                                  << "Хост {target} недоступен.";
}

void TstOrgDb::connection_failures()
{
    VY_REQUIRE_PG(pg);
    QFETCH(QString, user);
    QFETCH(bool, right_password);
    QFETCH(QString, dbname);
    QFETCH(QString, endpoint);
    QFETCH(QString, message);

    const QString role = user == QLatin1String("app") ? pg.app_user
        : user == QLatin1String("owner")              ? pg.owner_user
        : user == QLatin1String("nologin")            ? pg.nologin_user
                                                      : user;
    // The role without login shares the application role's password.
    const QString password
        = right_password ? pg.app_password : QStringLiteral("wrong-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString database = dbname == QLatin1String("test") ? pg.database
        : dbname == QLatin1String("locked")                  ? pg.locked_database
                                                             : dbname;
    std::optional<test::SilentServer> silent;
    QString host = pg.host;
    int port = pg.port;
    if (endpoint == QLatin1String("refused")) {
        port = test::refused_local_port();
    } else if (endpoint == QLatin1String("silent")) {
        silent.emplace();
        port = silent->port();
    } else if (endpoint == QLatin1String("unknown_host")) {
        host = QStringLiteral("vy-no-such-host.invalid");
        port = 5432;
    }
    OrgStorageConfig config = config_for(pg, role, password, database);
    config[QStringLiteral("host")] = host;
    config[QStringLiteral("port")] = port;

    const test::LogCapture logs;
    QElapsedTimer clock;
    clock.start();
    const OrgDbBindResult r = test_org_db_connection(config);
    const qint64 elapsed = clock.elapsed();

    QVERIFY(!r.ok);
    QVERIFY(!r.success());
    QTEST(r.error_type, "type");
    QVERIFY(r.error);
    QTEST(r.error->hint_code, "hint");
    const QString expected = QString(message)
                                 .replace(QLatin1String("{target}"), host + QLatin1Char(':') + QString::number(port))
                                 .replace(QLatin1String("{user}"), role);
    QCOMPARE(r.message, expected);
    QCOMPARE(r.error->short_user_message, expected);
    QCOMPARE(r.error->host, host);
    QCOMPARE(r.error->port, port);
    QCOMPARE(r.error->dbname, database);
    QCOMPARE(r.error->user, role);
    QVERIFY(!r.missing_tables);
    // The connect timeout, not the pool's 30 s wait, ends a silent server.
    if (silent) {
        QVERIFY2(elapsed < 15000, qPrintable(QString::number(elapsed)));
        QVERIFY(silent->has_connection());
    }
    bool saw_params = false;
    for (const test::LogRecord &record : logs.records()) {
        QVERIFY2(!record.message.contains(password), qPrintable(record.message));
        if (record.message.startsWith(QLatin1String("OrgWorkspaceDB test params "))) {
            saw_params = true;
            QVERIFY(record.message.endsWith(QLatin1String("password_present=true")));
        }
    }
    QVERIFY(saw_params);
}

void TstOrgDb::empty_or_unusable_schema()
{
    VY_REQUIRE_PG(pg);
    const test::PgSchema schema(pg, QStringLiteral("orgdb_empty"));
    const EnvGuard env("VY_ORG_SCHEMA", schema.name().toUtf8());

    // Without USAGE the server refuses even to look (SQLSTATE 42501).
    const OrgDbBindResult refused = test_org_db_connection(app_config(pg));
    QCOMPARE(refused.error_type, QStringLiteral("insufficient_privilege"));
    QCOMPARE(refused.message, QStringLiteral("Недостаточно прав для создания или миграции таблиц в схеме базы."));
    QVERIFY(refused.error->technical_details.startsWith(QLatin1String("[42501] ")));

    schema.exec_as_owner(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2")
                             .arg(db::quote_identifier(schema.name()), db::quote_identifier(pg.app_user)));
    const OrgDbBindResult empty = test_org_db_connection(app_config(pg));
    QVERIFY(!empty.ok);
    QCOMPARE(empty.error_type, QStringLiteral("schema_missing"));
    const QStringList all = get_required_org_tables(schema.name());
    QCOMPARE(empty.missing_tables, std::optional<QStringList>(all));
    QCOMPARE(empty.message,
        QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована. Отсутствуют таблицы: ")
            + all.join(u", ") + QLatin1Char('.'));
    QVERIFY(!empty.error);

    // Two tables present: only the others are missing, in the required order.
    schema.exec_as_owner(QStringLiteral("CREATE TABLE %1.notes (id integer)").arg(db::quote_identifier(schema.name())));
    schema.exec_as_owner(
        QStringLiteral("CREATE TABLE %1.procurements (id integer)").arg(db::quote_identifier(schema.name())));
    const OrgDbBindResult partial = test_org_db_connection(app_config(pg));
    QCOMPARE(partial.missing_tables, std::optional<QStringList>(all.mid(1, 6)));
}

void TstOrgDb::initialised_schema_and_missing_rights()
{
    VY_REQUIRE_PG(pg);
    const test::PgSchema schema(pg, QStringLiteral("orgdb_ready"));
    const EnvGuard env("VY_ORG_SCHEMA", schema.name().toUtf8());
    const OrgDbBindResult init = initialize_org_db_schema(owner_config(pg));
    QVERIFY2(init.ok, qPrintable(init.message));
    grant_app_role(pg, schema.name());

    const OrgDbBindResult ready = test_org_db_connection(app_config(pg));
    QVERIFY2(ready.ok, qPrintable(ready.message));
    QCOMPARE(ready.error_type, QStringLiteral("ok"));
    QCOMPARE(ready.message, QStringLiteral("Подключение к PostgreSQL успешно. Таблиц: 8/8."));
    QVERIFY(!ready.error);

    schema.exec_as_owner(QStringLiteral("REVOKE INSERT ON %1.projects FROM %2")
                             .arg(db::quote_identifier(schema.name()), db::quote_identifier(pg.app_user)));
    const OrgDbBindResult no_insert = test_org_db_connection(app_config(pg));
    QVERIFY(!no_insert.ok);
    QCOMPARE(no_insert.error_type, QStringLiteral("insufficient_privilege"));
    QCOMPARE(no_insert.message,
        QStringLiteral("Подключение выполнено, но недостаточно прав: Недостаточно прав для работы с базой данных."));
    QCOMPARE(no_insert.error->hint_code, QStringLiteral("insufficient_privilege"));
    QCOMPARE(no_insert.error->technical_details,
        QStringLiteral("Insufficient INSERT privileges on table ") + schema.name() + QStringLiteral(".projects."));

    schema.exec_as_owner(QStringLiteral("GRANT INSERT ON %1.projects TO %2")
                             .arg(db::quote_identifier(schema.name()), db::quote_identifier(pg.app_user)));
    schema.exec_as_owner(QStringLiteral("REVOKE SELECT, USAGE ON SEQUENCE %1.projects_id_seq FROM %2")
                             .arg(db::quote_identifier(schema.name()), db::quote_identifier(pg.app_user)));
    const OrgDbBindResult no_sequence = test_org_db_connection(app_config(pg));
    QCOMPARE(no_sequence.error_type, QStringLiteral("insufficient_privilege"));
    QCOMPARE(no_sequence.error->technical_details,
        QStringLiteral("Insufficient privileges on sequence ") + schema.name() + QStringLiteral(".projects_id_seq."));
}

// The storage user owns its schema, may not create schemas, and the role that
// VY_ORG_DB_USER names does not exist: the set-up grants to the storage user,
// and neither fails nor reports a refused login.
void TstOrgDb::set_up_as_the_schema_owner_without_the_default_role()
{
    VY_REQUIRE_PG(pg);
    const test::PgSchemaOwner owner(pg, QStringLiteral("storage"));
    const EnvGuard schema("VY_ORG_SCHEMA", owner.schema().toUtf8());
    const EnvGuard absent("VY_ORG_DB_USER", QByteArray("vy_absent_") + owner.role().right(12).toUtf8());
    const OrgStorageConfig config = config_for(pg, owner.role(), owner.password());

    const OrgDbBindResult init = initialize_org_db_schema(config);
    QVERIFY2(init.ok,
        qPrintable(init.message + QLatin1Char(' ') + (init.error ? init.error->technical_details : QString())));
    QCOMPARE(init.error_type, QStringLiteral("ok"));
    const OrgDbBindResult test = test_org_db_connection(config);
    QVERIFY2(test.ok, qPrintable(test.message));
    QCOMPARE(test.message, QStringLiteral("Подключение к PostgreSQL успешно. Таблиц: 8/8."));
}

void TstOrgDb::set_up_creates_everything_in_the_schema()
{
    VY_REQUIRE_PG(pg);
    const ScratchDatabase scratch(pg);
    const QString schema = QStringLiteral("vy");
    const test::LogCapture logs;

    // VY_ORG_SCHEMA unset: the default schema, which does not exist yet.
    const OrgDbBindResult init = initialize_org_db_schema(owner_config(pg, scratch.name()));
    QVERIFY2(init.ok, qPrintable(init.message));
    QCOMPARE(init.error_type, QStringLiteral("ok"));
    QCOMPARE(init.message, QStringLiteral("OK"));

    QCOMPARE(count_tables(pg, QStringLiteral("public"), scratch.name()), 0);
    for (const QString &table : _ORG_SCHEMA_REQUIRED_TABLES) {
        const QString name = schema + QLatin1Char('.') + table;
        QVERIFY2(!owner_value(pg, QStringLiteral("SELECT to_regclass(?)"), { name }, scratch.name()).isNull(),
            qPrintable(name));
    }
    QCOMPARE(
        owner_value(pg, QStringLiteral("SELECT COUNT(*) FROM vy.schema_migrations"), {}, scratch.name()).toInt(), 16);
    QCOMPARE(owner_value(pg,
                 QStringLiteral("SELECT COUNT(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                                "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                "WHERE n.nspname = ? AND t.tgname LIKE 'notify_workspace_change_%'"),
                 { schema }, scratch.name())
                 .toInt(),
        8);

    // The set-up's grants went to the role it connected as, not to another
    // application role; once its administrator grants that role its rights,
    // it may read and write every table of the schema.
    const QVariant before_grant = owner_value(
        pg, QStringLiteral("SELECT has_schema_privilege(?, ?, 'USAGE')"), { pg.app_user, schema }, scratch.name());
    QVERIFY(!before_grant.toBool());
    grant_app_role(pg, schema, scratch.name());
    const QVariant lacking = owner_value(pg,
        QStringLiteral("SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = ? AND NOT ("
                       "has_table_privilege(?, quote_ident(schemaname) || '.' || quote_ident(tablename), 'SELECT') AND "
                       "has_table_privilege(?, quote_ident(schemaname) || '.' || quote_ident(tablename), 'INSERT') AND "
                       "has_table_privilege(?, quote_ident(schemaname) || '.' || quote_ident(tablename), 'UPDATE') AND "
                       "has_table_privilege(?, quote_ident(schemaname) || '.' || quote_ident(tablename), 'DELETE'))"),
        { schema, pg.app_user, pg.app_user, pg.app_user, pg.app_user }, scratch.name());
    QVERIFY2(lacking.isNull(), qPrintable(lacking.toString()));
    const OrgDbBindResult app = test_org_db_connection(app_config(pg, scratch.name()));
    QCOMPARE(app.message, QStringLiteral("Подключение к PostgreSQL успешно. Таблиц: 8/8."));
    {
        db::PostgresOptions o = pg.options(pg.app_user, pg.app_password, schema);
        o.database = scratch.name();
        const db::EnginePtr engine = db::Engine::postgres(o);
        {
            db::Session s(engine);
            s.exec(QStringLiteral("INSERT INTO notes (date, text) VALUES (CURRENT_DATE, 'x')"));
            QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM notes")).toInt(), 1);
            s.rollback();
        }
        engine->dispose();
    }

    // A second set-up changes nothing and still succeeds.
    QVERIFY(initialize_org_db_schema(owner_config(pg, scratch.name())).ok);
    QCOMPARE(
        owner_value(pg, QStringLiteral("SELECT COUNT(*) FROM vy.schema_migrations"), {}, scratch.name()).toInt(), 16);

    QStringList order;
    for (const test::LogRecord &r : logs.records()) {
        QVERIFY(!r.message.contains(pg.owner_password));
        for (const char *line : { "Initializing OrgWorkspaceDB schema", "OrgWorkspaceDB init pool=",
                 "OrgWorkspaceDB schema initialization started", "OrgWorkspaceDB schema ensured" }) {
            if (r.message.startsWith(QLatin1String(line)) && !order.contains(QLatin1String(line)))
                order << QLatin1String(line);
        }
    }
    QCOMPARE(order,
        QStringList({ "Initializing OrgWorkspaceDB schema", "OrgWorkspaceDB init pool=",
            "OrgWorkspaceDB schema initialization started", "OrgWorkspaceDB schema ensured" }));
}

void TstOrgDb::set_up_takes_a_hostile_schema_name_literally()
{
    VY_REQUIRE_PG(pg);
    const test::PgSchema canary(pg, QStringLiteral("orgdb_canary"));
    canary.exec_as_owner(QStringLiteral("CREATE TABLE %1.t (id integer)").arg(db::quote_identifier(canary.name())));
    const QString hostile = QStringLiteral("x\"; DROP TABLE %1.t; --").arg(canary.name());
    const SchemaDropper dropper { pg, hostile };
    const EnvGuard env("VY_ORG_SCHEMA", hostile.toUtf8());

    const OrgDbBindResult init = initialize_org_db_schema(owner_config(pg));
    QVERIFY2(init.ok, qPrintable(init.message));
    QCOMPARE(
        owner_value(pg, QStringLiteral("SELECT COUNT(*) FROM pg_namespace WHERE nspname = ?"), { hostile }).toInt(), 1);
    QVERIFY(!owner_value(pg, QStringLiteral("SELECT to_regclass(?)"),
        { QString(db::quote_identifier(canary.name()) + QStringLiteral(".t")) })
                 .isNull());
    QVERIFY(count_tables(pg, hostile) >= 8);
    const OrgDbBindResult check = test_org_db_connection(owner_config(pg));
    QCOMPARE(check.message, QStringLiteral("Подключение к PostgreSQL успешно. Таблиц: 8/8."));
}

void TstOrgDb::set_up_never_falls_back_to_public()
{
    VY_REQUIRE_PG(pg);
    const ScratchDatabase scratch(pg);
    // Here public accepts the application role's tables, so nothing but the
    // set-up itself keeps them out of it.
    admin_exec(pg, QStringLiteral("GRANT CREATE ON SCHEMA public TO %1").arg(pg.app_user), scratch.name());

    // A schema the role may not create.
    {
        const EnvGuard env("VY_ORG_SCHEMA", QByteArray("orgdb_new"));
        const OrgDbBindResult r = initialize_org_db_schema(app_config(pg, scratch.name()));
        QVERIFY(!r.ok);
        QCOMPARE(r.error_type, QStringLiteral("insufficient_privilege"));
        QCOMPARE(r.message, QStringLiteral("Недостаточно прав для создания или миграции таблиц в схеме базы."));
    }
    // A schema that exists but that the role may not use.
    {
        const db::EnginePtr owner = [&] {
            db::PostgresOptions o = pg.options(pg.owner_user, pg.owner_password);
            o.database = scratch.name();
            return db::Engine::postgres(o);
        }();
        {
            db::Session s(owner);
            s.exec(QStringLiteral("CREATE SCHEMA orgdb_closed"));
            s.commit();
        }
        owner->dispose();
        const EnvGuard env("VY_ORG_SCHEMA", QByteArray("orgdb_closed"));
        const OrgDbBindResult r = initialize_org_db_schema(app_config(pg, scratch.name()));
        QVERIFY(!r.ok);
        QCOMPARE(r.error_type, QStringLiteral("insufficient_privilege"));
        QCOMPARE(r.message, ORG_DB_INIT_FALLBACK);
        QCOMPARE(r.error->technical_details, QStringLiteral("Insufficient privileges on schema orgdb_closed."));
    }
    QCOMPARE(count_tables(pg, QStringLiteral("public"), scratch.name()), 0);
}

void TstOrgDb::open_for_binding()
{
    VY_REQUIRE_PG(pg);
    const test::PgSchema schema(pg, QStringLiteral("orgdb_bind"));
    const EnvGuard env("VY_ORG_SCHEMA", schema.name().toUtf8());

    const test::LogCapture logs;
    OrgDbOpenResult missing = open_org_workspace_db(owner_config(pg));
    QVERIFY(!missing.engine);
    QCOMPARE(missing.result.error_type, QStringLiteral("schema_missing"));
    QCOMPARE(missing.result.missing_tables, std::optional<QStringList>(get_required_org_tables(schema.name())));
    QVERIFY(missing.result.error);
    QCOMPARE(missing.result.error->hint_code, QStringLiteral("schema_missing"));
    QCOMPARE(missing.result.error->exception_type, QStringLiteral("SchemaMissing"));
    QCOMPARE(missing.result.error->short_user_message,
        QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована."));
    QCOMPARE(missing.result.error->technical_details,
        QStringLiteral("Missing tables: ") + get_required_org_tables(schema.name()).join(u", "));

    const OrgDbOpenResult wrong = open_org_workspace_db(config_for(pg, pg.app_user, QStringLiteral("nope")));
    QVERIFY(!wrong.engine);
    QCOMPARE(wrong.result.error_type, QStringLiteral("auth_failed"));
    QCOMPARE(wrong.target.user, pg.app_user);

    // VY_ORG_DB_INIT sets the schema up even when the caller did not ask.
    {
        const EnvGuard init("VY_ORG_DB_INIT", QByteArray("Yes"));
        const OrgDbOpenResult opened = open_org_workspace_db(owner_config(pg));
        QVERIFY2(opened.result.ok, qPrintable(opened.result.message));
        QCOMPARE(opened.result.message, QStringLiteral("OK"));
        QVERIFY(opened.engine);
        opened.engine->dispose();
    }
    grant_app_role(pg, schema.name());

    const OrgDbOpenResult app = open_org_workspace_db(app_config(pg));
    QVERIFY2(app.result.ok, qPrintable(app.result.message));
    const db::PoolPolicy &pool = app.engine->pool_policy();
    QCOMPARE(pool.pool_size, 5);
    QCOMPARE(pool.max_overflow, 10);
    QCOMPARE(pool.timeout, std::chrono::milliseconds(30000));
    QVERIFY(pool.pre_ping);
    QVERIFY(!app.engine->url().contains(pg.app_password));
    {
        db::Session s(app.engine);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT current_schema()")).toString(), schema.name());
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM projects")).toInt(), 0);
    }
    app.engine->dispose();

    bool saw_bind_line = false;
    for (const test::LogRecord &r : logs.records()) {
        QVERIFY(!r.message.contains(pg.app_password));
        QVERIFY(!r.message.contains(pg.owner_password));
        if (r.message.startsWith(QLatin1String("Binding OrgWorkspaceDB to host=")))
            saw_bind_line = true;
    }
    QVERIFY(saw_bind_line);
}

QTEST_GUILESS_MAIN(TstOrgDb)
#include "tst_org_db.moc"
