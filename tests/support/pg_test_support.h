#pragma once

#include "storage/base.h"
#include "storage/engine.h"

#include <QString>

#include <optional>

namespace vy::test {

// The throwaway PostgreSQL cluster that scripts/test starts; its address
// comes in through VY_TEST_PG_* variables.
struct PgServer {
    QString host;
    int port = 0;
    QString database;        // owned by the owner role
    QString locked_database; // the application role may not connect
    QString admin_user, admin_password;
    QString owner_user, owner_password;
    QString app_user, app_password; // no CREATE rights anywhere
    QString nologin_user;           // exists, cannot log in

    db::PostgresOptions options(const QString &user, const QString &password, const QString &schema = {}) const;
};

// The cluster of this test run, or nothing when none was started.
std::optional<PgServer> pg_server();

// Skips the current test function when no cluster runs.
#define VY_REQUIRE_PG(var)                                                                                        \
    const auto var##_opt = ::vy::test::pg_server();                                                               \
    if (!var##_opt)                                                                                               \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");               \
    const ::vy::test::PgServer &var = *var##_opt

// A schema of its own for one test, created by the owner role and dropped with
// everything in it at the end of the scope. The application role gets no rights
// on it unless a test grants them.
class PgSchema {
public:
    explicit PgSchema(const PgServer &server, const QString &prefix = QStringLiteral("t"));
    ~PgSchema();
    PgSchema(const PgSchema &) = delete;
    PgSchema &operator=(const PgSchema &) = delete;

    const QString &name() const { return m_name; }
    // Engines whose search path is this schema, then public.
    db::EnginePtr owner_engine() const;
    db::EnginePtr app_engine() const;
    // Runs one statement as the owner role (for fixtures and grants).
    void exec_as_owner(const QString &sql) const;

private:
    PgServer m_server;
    QString m_name;
};

// A login role of its own that owns a fresh schema and has no CREATE right on
// the database: the organisation storage user as an administrator sets one
// up. Role and schema (with everything in it) are dropped at the end of the
// scope; the engines made from options() must be disposed before.
class PgSchemaOwner {
public:
    explicit PgSchemaOwner(const PgServer &server, const QString &prefix = QStringLiteral("own"));
    ~PgSchemaOwner();
    PgSchemaOwner(const PgSchemaOwner &) = delete;
    PgSchemaOwner &operator=(const PgSchemaOwner &) = delete;

    const QString &role() const { return m_role; }
    const QString &password() const { return m_password; }
    const QString &schema() const { return m_schema; }
    // Connecting as the role, search path its schema.
    db::PostgresOptions options() const;

private:
    void exec_as_admin(const QString &sql) const;

    PgServer m_server;
    QString m_role;
    QString m_password;
    QString m_schema;
};

// A workspace database of either dialect for tests that run on both:
// "sqlite" gives a new file in `folder`, "postgres" a fresh schema (skipping
// the test when no cluster runs is the caller's job: check pg_server()).
class TestDatabase {
public:
    TestDatabase(const QString &dialect, const QString &folder);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    const db::EnginePtr &engine() const { return m_engine; }
    bool is_postgres() const { return m_schema != nullptr; }
    PgSchema *schema() const { return m_schema.get(); }

private:
    std::unique_ptr<PgSchema> m_schema;
    db::EnginePtr m_engine;
};

// A loopback TCP port that listens and never answers: the kernel completes
// every handshake, nothing reads or writes, so a client waits for its own
// timeout. Closed when destroyed.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    int port() const { return m_port; }
    // Whether a client has connected (waits up to `wait_ms` for one).
    bool has_connection(int wait_ms = 0) const;

private:
    int m_fd = -1;
    int m_port = 0;
};

// A loopback port on which nothing listens (connections are refused).
int refused_local_port();

// The two rows (column "dialect": "sqlite", "postgres") of a test that runs
// on both dialects.
void add_dialect_rows();

} // namespace vy::test

// Fetches the "dialect" column, skips the postgres row when no cluster runs,
// opens a TestDatabase named `var` in `folder` and creates the registered tables.
#define VY_OPEN_TEST_DATABASE(var, folder)                                                                        \
    QFETCH(QString, dialect);                                                                                     \
    if (dialect == QLatin1String("postgres") && !::vy::test::pg_server())                                         \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");               \
    ::vy::test::TestDatabase var(dialect, folder);                                                                \
    ::vy::db::Base::create_all(var.engine())
