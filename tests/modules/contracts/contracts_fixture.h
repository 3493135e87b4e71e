/*
 * Builds a test database and offers short helpers to fill and query it. The tables have to be
 * registered with register_fixture_tables() before a workspace is constructed with table creation
 * on, since the constructor creates tables but registers none. Each helper opens its own session
 * from one shared factory, and those that write commit before returning, so later sessions see the
 * rows.
 */
#pragma once

// A database of either dialect with only the contract tables, for the
// contract store tests. The projects table here is a minimal one of the
// tests' own: the contract tables only refer to its id.

#include "storage/base.h"
#include "storage/session.h"
#include "modules/contracts/contracts_model.h"
#include "pg_test_support.h"

#include <QTest>

namespace vy::test {

// Only the number is written by add_project, so the database itself has to assign the integer key.
inline db::Table minimal_projects_table()
{
    return { .name = QStringLiteral("projects"),
        .columns = { db::Column { .name = QStringLiteral("id"), .type = db::ColumnType::Integer, .primary_key = true },
            db::Column { .name = QStringLiteral("number"), .type = db::ColumnType::String } } };
}

inline void register_fixture_tables()
{
    db::Base::register_table(minimal_projects_table());
    register_contract_tables();
}


// QSKIP returns from the function it stands in, so this belongs directly in a test function's
// body. The dialect is compared first, so other dialects never ask for the server.
#define VY_SKIP_WITHOUT_PG(dialect)                                                                                    \
    if ((dialect) == QLatin1String("postgres") && !::vy::test::pg_server())                                            \
    QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)")

class ContractTablesWorkspace {
public:
    // With `create_tables` false the database starts empty.
    ContractTablesWorkspace(const QString &dialect, const QString &folder, bool create_tables = true)
        : m_db(dialect, folder)
        , m_factory(m_db.engine())
    {
        // The role is set on the factory before any session is opened from it.
        m_factory.set_vy_db_role(QStringLiteral("local"));
        if (create_tables)
            db::Base::create_all(m_db.engine());
    }

    const db::SessionFactory &factory() const { return m_factory; }
    const db::EnginePtr &engine() const { return m_db.engine(); }
    bool is_postgres() const { return m_db.is_postgres(); }
    PgSchema *schema() const { return m_db.schema(); }

    // Runs statements in one committed session.
    void exec(const QStringList &statements, const QVariantList &params = {}) const
    {
        // The same params go to every statement in the list, so with several statements each must
        // fit the same placeholders.
        db::Session s = m_factory.open();
        for (const QString &sql : statements)
            s.exec(sql, params);
        s.commit();
    }

    qint64 insert(const QString &sql, const QVariantList &params) const
    {
        db::Session s = m_factory.open();
        // The new id is taken inside the session, and the commit comes before the return, so the
        // caller can use the id from another session.
        const qint64 id = s.insert_returning_id(sql, params);
        s.commit();
        return id;
    }

    qint64 add_project(const QString &number) const
    {
        return insert(QStringLiteral("INSERT INTO projects (number) VALUES (?)"), { number });
    }

    // The table and the condition become part of the SQL text, and only params are bound. With
    // "projects" and "number = ?" the query is SELECT COUNT(*) FROM projects WHERE number = ?. It
    // only reads, so there is no commit.
    qint64 count(const QString &table, const QString &where = {}, const QVariantList &params = {}) const
    {
        db::Session s = m_factory.open();
        return s
            .fetch_value(QStringLiteral("SELECT COUNT(*) FROM ") + table
                    + (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where),
                params)
            .toLongLong();
    }

private:
    // The order matters: the factory is built from this database's engine, so the database must be
    // constructed first and destroyed last.
    TestDatabase m_db;
    db::SessionFactory m_factory;
};

} // namespace vy::test
