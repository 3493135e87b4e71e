#pragma once

// What the PostgreSQL benchmarks share: an organisation workspace on the
// throwaway test cluster, set up and opened by the code the program binds an
// organisation database with, in a schema of its own that is dropped at the
// end. The cluster comes from scripts/test-postgres (VY_TEST_PG_* variables).

#include "storage/engine.h"
#include "storage/session.h"
#include "modules/core/local_settings.h"
#include "app/org_db.h"
#include "pg_test_support.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <memory>
#include <optional>

namespace vy::bench {

// The cluster of this run, or nothing (after saying how to start one).
inline std::optional<test::PgServer> pg_server_or_explain(const char *program)
{
    auto server = test::pg_server();
    if (!server) {
        std::printf("%s: no PostgreSQL test cluster (VY_TEST_PG_* not set), nothing measured.\n"
                    "  d=$(mktemp -d); bash scripts/test-postgres start $d; source $d/env; build/bench/%s; "
                    "bash scripts/test-postgres stop $d\n",
            program, program);
    }
    return server;
}

// The organisation schema of one benchmark run, as the owner role sees it.
class OrgBenchWorkspace {
public:
    explicit OrgBenchWorkspace(const test::PgServer &server)
        : m_server(server)
        , m_schema(server, QStringLiteral("bench"))
    {
        if (qEnvironmentVariableIsSet("VY_ORG_SCHEMA"))
            m_previous_schema = qgetenv("VY_ORG_SCHEMA");
        // The organisation code takes its schema from here.
        qputenv("VY_ORG_SCHEMA", m_schema.name().toUtf8());
    }
    ~OrgBenchWorkspace()
    {
        if (m_engine)
            m_engine->dispose();
        if (m_previous_schema)
            qputenv("VY_ORG_SCHEMA", *m_previous_schema);
        else
            qunsetenv("VY_ORG_SCHEMA");
    }
    OrgBenchWorkspace(const OrgBenchWorkspace &) = delete;
    OrgBenchWorkspace &operator=(const OrgBenchWorkspace &) = delete;

    // Sets the schema up and opens the pooled engine the way binding does;
    // false after printing the classified failure.
    bool open()
    {
        const OrgDbBindResult init = initialize_org_db_schema(config());
        if (!init.ok) {
            std::fprintf(stderr, "schema set-up failed: %s (%s)\n", qPrintable(init.message), qPrintable(init.error_type));
            return false;
        }
        OrgDbOpenResult opened = open_org_workspace_db(config());
        if (!opened.result.ok) {
            std::fprintf(stderr, "opening the workspace failed: %s (%s)\n", qPrintable(opened.result.message),
                qPrintable(opened.result.error_type));
            return false;
        }
        m_engine = opened.engine;
        return true;
    }

    const test::PgServer &server() const { return m_server; }
    const QString &schema() const { return m_schema.name(); }
    const db::EnginePtr &engine() const { return m_engine; }
    // The organisation workspace as the server context hands it to the stores.
    db::SessionFactory factory() const
    {
        db::SessionFactory f(m_engine);
        f.set_vy_db_role(QStringLiteral("org"));
        return f;
    }
    // Where the owner role reaches the schema (password included: never print it).
    db::PostgresOptions address() const
    {
        return m_server.options(m_server.owner_user, m_server.owner_password, m_schema.name());
    }

private:
    OrgStorageConfig config() const
    {
        return OrgStorageConfig {
            { QStringLiteral("host"), m_server.host },
            { QStringLiteral("port"), m_server.port },
            { QStringLiteral("dbname"), m_server.database },
            { QStringLiteral("user"), m_server.owner_user },
            { QStringLiteral("password"), m_server.owner_password },
        };
    }

    test::PgServer m_server;
    test::PgSchema m_schema;
    std::optional<QByteArray> m_previous_schema;
    db::EnginePtr m_engine;
};

} // namespace vy::bench
