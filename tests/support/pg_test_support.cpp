/*
 * Provides the databases and loopback ports that tests run against. The cluster's address and
 * roles come from environment variables into a PgServer, which combines them with a role and a
 * schema into connection options. PgSchema and PgSchemaOwner create uniquely named schemas in
 * their constructors and drop them in their destructors, and TestDatabase puts either such a
 * schema or a SQLite file behind one engine. Setup and cleanup statements go through short-lived
 * engines of their own, separate from the ones tests use.
 */
#include "pg_test_support.h"

#include "storage/dialect.h"
#include "storage/session.h"

#include <QDir>
#include <QTest>
#include <QUuid>

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // The port alone decides whether a cluster is there. Any other variable left unset gives an
    // empty string, except the host, which falls back to 127.0.0.1.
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

// Id128 is 32 hex digits without braces or hyphens, and 12 are kept: prefix "t" gives a
// 14-character name, well within PostgreSQL's 63-byte limit for identifiers.
PgSchema::PgSchema(const PgServer &server, const QString &prefix)
    : m_server(server)
    , m_name(prefix + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128).left(12))
{
    exec_as_owner(QStringLiteral("CREATE SCHEMA ") + db::quote_identifier(m_name));
}

PgSchema::~PgSchema()
{
    // An exception that left the destructor would end the whole test program, so a failed drop is
    // swallowed.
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
    // No schema is passed, because this also runs the statements that create and drop it.
    const db::EnginePtr engine = db::Engine::postgres(m_server.options(m_server.owner_user, m_server.owner_password));
    {
        // The inner block ends the session before its engine is disposed.
        db::Session session(engine);
        session.exec(sql);
        session.commit();
    }
    engine->dispose();
}

PgSchemaOwner::PgSchemaOwner(const PgServer &server, const QString &prefix)
    : m_server(server)
{
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(12);
    m_role = prefix + QStringLiteral("_role_") + tag;
    m_password = QUuid::createUuid().toString(QUuid::Id128);
    m_schema = prefix + QStringLiteral("_schema_") + tag;
    // The role comes first because AUTHORIZATION names it. The password is hex digits only, so no
    // quote in it can end the SQL literal.
    exec_as_admin(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(db::quote_identifier(m_role), m_password));
    exec_as_admin(QStringLiteral("CREATE SCHEMA %1 AUTHORIZATION %2")
                      .arg(db::quote_identifier(m_schema), db::quote_identifier(m_role)));
}

PgSchemaOwner::~PgSchemaOwner()
{
    try {
        // PostgreSQL refuses to drop a role that still owns objects or holds privileges, so the
        // schema goes first, then whatever else the role has in this database, and the role last.
        exec_as_admin(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(db::quote_identifier(m_schema)));
        exec_as_admin(QStringLiteral("DROP OWNED BY %1").arg(db::quote_identifier(m_role)));
        exec_as_admin(QStringLiteral("DROP ROLE IF EXISTS %1").arg(db::quote_identifier(m_role)));
    } catch (...) {
        // A leftover role dies with the throwaway cluster.
    }
}

db::PostgresOptions PgSchemaOwner::options() const
{
    return m_server.options(m_role, m_password, m_schema);
}

void PgSchemaOwner::exec_as_admin(const QString &sql) const
{
    db::PostgresOptions o = m_server.options(m_server.admin_user, m_server.admin_password);
    const db::EnginePtr engine = db::Engine::postgres(o);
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
        // A non-null m_schema is also what is_postgres() reports; any dialect other than
        // "postgres" takes the SQLite branch.
        m_schema = std::make_unique<PgSchema>(*server);
        m_engine = m_schema->owner_engine();
    } else {
        const QString file = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".db"));
        m_engine = db::Engine::sqlite(file);
    }
}

TestDatabase::~TestDatabase()
{
    // This body runs before m_schema is destroyed, so the engine is disposed before the schema is
    // dropped.
    if (m_engine)
        m_engine->dispose();
}

namespace {

// A loopback socket bound to a free port; `listening` starts listening.
int bound_loopback_socket(int &port, bool listening)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() then reads the choice back into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0
        || (listening && ::listen(fd, 16) != 0)) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback socket");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

SilentServer::SilentServer()
{
    m_fd = bound_loopback_socket(m_port, true);
}

SilentServer::~SilentServer()
{
    ::close(m_fd);
}

// A listening socket polls readable while a connection waits to be accepted. Nothing accepts here,
// so asking does not use the connection up. With a wait of 0 the answer comes at once.
bool SilentServer::has_connection(int wait_ms) const
{
    pollfd p { m_fd, POLLIN, 0 };
    return ::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN);
}

int refused_local_port()
{
    // Bound but never listening: the port stays ours, and connecting to it is refused.
    static int port = 0;
    // Initialised once, so each later call returns the same port; the descriptor is kept open
    // until the process ends.
    static const int fd = bound_loopback_socket(port, false);
    Q_UNUSED(fd);
    return port;
}

void add_dialect_rows()
{
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgres") << QStringLiteral("postgres");
}

} // namespace vy::test
