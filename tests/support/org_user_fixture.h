#pragma once

// An organisation on the backend stand-in whose storage settings point at a
// schema of the test PostgreSQL cluster: the schema set up as the program
// sets one up, and the settings saved the way the organisation's
// administrator saves them (PUT org/storage-config), without a password.
// Header-only: tests that use it link vy_backend_stub.

#include "storage/session.h"
#include "backend_stub.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_records.h"
#include "modules/project/project_model.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QString>
#include <QVariantMap>
#include <optional>
#include <stdexcept>

namespace vy::test {

// Where an organisation's storage settings send its clients.
struct StorageTarget {
    QString host;
    int port = 0;
    QString dbname;
    QString user;
    QString tender_share_path = QStringLiteral("/srv/tenders");
};

// Saves the organisation's storage settings as `admin_email` (an
// organisation administrator of the stand-in) would; no password goes out.
inline OrgStorageSettings put_org_storage(
    stub::BackendStub &stub, const QString &admin_email, const StorageTarget &target)
{
    BackendClient client(QString::fromStdString(stub.base_url()), std::nullopt, QStringLiteral("fixture-device"));
    client.set_token(QString::fromStdString(stub.issue_access_token(admin_email.toStdString())));
    OrgStorageSettings settings;
    settings.storage_pg_host = target.host;
    settings.storage_pg_port = target.port;
    settings.storage_pg_dbname = target.dbname;
    settings.storage_pg_user = target.user;
    settings.tender_share_path = target.tender_share_path;
    return client.save_org_storage(settings);
}

// An organisation workspace in a schema of its own on the test cluster, with
// its tables, migrations and change triggers; VY_ORG_SCHEMA names it while
// the object lives. Clients reach it as the schema's owner role.
class OrgWorkspaceSchema {
public:
    explicit OrgWorkspaceSchema(const PgServer &server)
        : m_server(server)
        , m_schema(server, QStringLiteral("road"))
        , m_schema_env("VY_ORG_SCHEMA", m_schema.name().toUtf8())
    {
        with_model([](ProjectModel &) {});
    }
    ~OrgWorkspaceSchema()
    {
        if (m_engine)
            m_engine->dispose();
    }
    OrgWorkspaceSchema(const OrgWorkspaceSchema &) = delete;
    OrgWorkspaceSchema &operator=(const OrgWorkspaceSchema &) = delete;

    const QString &name() const { return m_schema.name(); }
    const PgServer &server() const { return m_server; }
    StorageTarget target() const { return { m_server.host, m_server.port, m_server.database, m_server.owner_user }; }
    const QString &password() const { return m_server.owner_password; }

    // Writes a project straight into the schema, as another client would.
    Project seed_project(const QVariantMap &fields)
    {
        std::optional<Project> made;
        with_model([&](ProjectModel &model) { made = model.create_project(fields); });
        if (!made)
            throw std::runtime_error("seeding a project into the organisation schema failed");
        return *made;
    }

    std::optional<Project> find_project(const QString &number)
    {
        std::optional<Project> found;
        with_model([&](ProjectModel &model) { found = model.get_project_by_number(number); });
        return found;
    }

private:
    template <typename Work> void with_model(Work &&work)
    {
        if (!m_engine) {
            m_engine = m_schema.owner_engine();
            open_workspace(m_engine);
        }
        ProjectModel model { db::SessionFactory(m_engine) };
        work(model);
    }

    PgServer m_server;
    PgSchema m_schema;
    EnvGuard m_schema_env;
    db::EnginePtr m_engine;
};

} // namespace vy::test
