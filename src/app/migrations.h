#pragma once

// Brings a workspace database (a local SQLite file or an organisation's
// PostgreSQL schema) to the current schema: numbered migrations applied once
// each and recorded in "schema_migrations", then the organisation grants.

#include "storage/engine.h"

#include <QList>
#include <QString>
#include <functional>
#include <utility>

namespace vy {

namespace db {
class Session;
}

// One migration: runs on the session the runner gives it, inside the nested
// transaction that also records it; it never commits or rolls back itself.
// Throws to fail (and be undone).
using Migration = std::function<void(db::Session &)>;
using MigrationList = QList<std::pair<QString, Migration>>;

// The program's fifteen migrations, in order.
extern const MigrationList PROJECT_MIGRATIONS;

inline const QString SCHEMA_MIGRATIONS_TABLE = QStringLiteral("schema_migrations");
// Where the grants statements live among the program's resources.
inline const QString ORG_GRANTS_RESOURCE = QStringLiteral(":/db_migrations/003_grant_org_schema_privileges.sql");

class MigrationRunner {
public:
    explicit MigrationRunner(db::EnginePtr engine);

    // Applies every migration of the list not yet recorded, in list order,
    // each in a nested transaction of its own that also records it. The
    // first failure is undone (not recorded) and thrown; later migrations do
    // not run, earlier ones stay applied. Gives the identifiers applied in
    // this run.
    QStringList run(const MigrationList &migrations);
    // The same in `session`, whose transaction may already hold work of its
    // own (the declared tables of a new file): all of it is committed once,
    // at the end.
    QStringList run(db::Session &session, const MigrationList &migrations);

private:
    db::EnginePtr m_engine;
};

// PROJECT_MIGRATIONS through a MigrationRunner, then apply_org_schema_grants.
// Throws on the first failure.
QStringList run_all_migrations(const db::EnginePtr &engine);
// The same with the migrations in `session`'s transaction (see
// MigrationRunner::run).
QStringList run_all_migrations(db::Session &session);

// Runs the grants file in a transaction of its own (PostgreSQL only; nothing
// on SQLite), whether or not migration 12 is recorded.
void apply_org_schema_grants(const db::EnginePtr &engine);
// The grants file at `path`, run in the session's transaction. A missing file
// is a warning only.
void run_org_schema_grants_file(db::Session &session, const QString &path = ORG_GRANTS_RESOURCE);

// The role the grants are given to: the role the session's connection is
// configured with (the organisation storage user), else the current user.
QString org_app_role_name(db::Session &session);

// Adds `column` with the SQL `definition` to `table` when the table lacks it
// (a missing table counts as having no columns); logs and gives true when it
// added the column.
bool add_column_if_missing(
    db::Session &session, const QString &table, const QString &column, const QString &definition);

// The organisation schema of a PostgreSQL connection: the first entry of its
// search path, else its current schema, else get_org_schema_name().
QString connection_org_schema(db::Session &session);

// Creates the organisation schema when it does not exist (PostgreSQL only),
// in the session's transaction. Run before the first table is created, so
// that no table lands in public. The name enters SQL only as a quoted
// identifier; an existing schema is left alone, so a role without CREATE on
// the database may call it too.
void ensure_org_schema(db::Session &session, const QString &schema);
void ensure_org_schema(const db::EnginePtr &engine, const QString &schema);

} // namespace vy
