#include "pg_test_support.h"

#include "app/db/dialect.h"
#include "app/db/session.h"

#include <QDir>
#include <QUuid>

#include <stdexcept>

namespace vy::test {

db::PostgresOptions PgServer::options(const QString &user, const QString &password, const QString &schema) const
{
    db::PostgresOptions o;
    o.host = host;
    o.port = port;
    o.database = database;
    o.user = user;
    o.password = password;
    o.schema = schema;
    return o;
}

std::optional<PgServer> pg_server()
{
    if (qEnvironmentVariable("VY_TEST_PG_PORT").isEmpty())
        return std::nullopt;
    PgServer s;
    s.host = qEnvironmentVariable("VY_TEST_PG_HOST", QStringLiteral("127.0.0.1"));
    s.port = qEnvironmentVariable("VY_TEST_PG_PORT").toInt();
    s.database = qEnvironmentVariable("VY_TEST_PG_DB");
    s.locked_database = qEnvironmentVariable("VY_TEST_PG_LOCKED_DB");
    s.admin_user = qEnvironmentVariable("VY_TEST_PG_ADMIN_USER");
    s.admin_password = qEnvironmentVariable("VY_TEST_PG_ADMIN_PASSWORD");
    s.owner_user = qEnvironmentVariable("VY_TEST_PG_OWNER_USER");
    s.owner_password = qEnvironmentVariable("VY_TEST_PG_OWNER_PASSWORD");
    s.app_user = qEnvironmentVariable("VY_TEST_PG_APP_USER");
    s.app_password = qEnvironmentVariable("VY_TEST_PG_APP_PASSWORD");
    s.nologin_user = qEnvironmentVariable("VY_TEST_PG_NOLOGIN_USER");
    return s;
}

PgSchema::PgSchema(const PgServer &server, const QString &prefix)
    : m_server(server)
    , m_name(prefix + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128).left(12))
{
    exec_as_owner(QStringLiteral("CREATE SCHEMA ") + db::quote_identifier(m_name));
}

PgSchema::~PgSchema()
{
    try {
        exec_as_owner(QStringLiteral("DROP SCHEMA IF EXISTS ") + db::quote_identifier(m_name) + QStringLiteral(" CASCADE"));
    } catch (...) {
        // A leftover schema dies with the throwaway cluster.
    }
}

db::EnginePtr PgSchema::owner_engine() const
{
    return db::Engine::postgres(m_server.options(m_server.owner_user, m_server.owner_password, m_name));
}

db::EnginePtr PgSchema::app_engine() const
{
    return db::Engine::postgres(m_server.options(m_server.app_user, m_server.app_password, m_name));
}

void PgSchema::exec_as_owner(const QString &sql) const
{
    const db::EnginePtr engine = db::Engine::postgres(m_server.options(m_server.owner_user, m_server.owner_password));
    {
        db::Session session(engine);
        session.exec(sql);
        session.commit();
    }
    engine->dispose();
}

TestDatabase::TestDatabase(const QString &dialect, const QString &folder)
{
    if (dialect == QLatin1String("postgres")) {
        const auto server = pg_server();
        if (!server)
            throw std::runtime_error("no PostgreSQL test cluster");
        m_schema = std::make_unique<PgSchema>(*server);
        m_engine = m_schema->owner_engine();
    } else {
        const QString file = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".db"));
        m_engine = db::Engine::sqlite(file);
    }
}

TestDatabase::~TestDatabase()
{
    if (m_engine)
        m_engine->dispose();
}

} // namespace vy::test
