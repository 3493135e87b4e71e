#pragma once

// Opening a test database the way the program opens every workspace: the
// organisation schema first (PostgreSQL), then every declared table, the
// migrations and the bootstrap.

#include "storage/base.h"
#include "storage/bootstrap.h"
#include "storage/session.h"
#include "app/migrations.h"
#include "app/workspace_tables.h"

#include <QStringList>

namespace vy::test {

inline QStringList open_workspace(const db::EnginePtr &engine)
{
    register_workspace_tables();
    {
        db::Session s(engine);
        if (s.dialect().kind() == db::Dialect::Kind::Postgres)
            ensure_org_schema(s, connection_org_schema(s));
        s.commit();
    }
    db::Base::create_all(engine);
    const QStringList ran = run_all_migrations(engine);
    db::Session s(engine);
    bootstrap_after_create(s);
    return ran;
}

// The names of PROJECT_MIGRATIONS, in order.
inline QStringList migration_names()
{
    QStringList names;
    for (const auto &m : PROJECT_MIGRATIONS)
        names << m.first;
    return names;
}

} // namespace vy::test
