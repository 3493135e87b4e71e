/*
 * Keeps a process-wide list of table declarations and turns it into CREATE TABLE and CREATE INDEX
 * statements in the session's dialect. Tables are registered first; create_all then copies the
 * list, puts referenced tables ahead of those that reference them, and runs the statements for
 * tables the session lacks. A table that already exists is passed over together with its indexes,
 * so a changed declaration does not reach it.
 */
#include "storage/base.h"

#include "storage/db_error.h"
#include "storage/session.h"

#include <QRegularExpression>
#include <functional>
#include <mutex>

namespace vy::db {

namespace {

struct Registry {
    std::mutex mutex;
    QList<Table> tables;
};

Registry &registry()
{
    // Built on the first call, so a registration made during another source file's static
    // initialisation finds it ready.
    static Registry r;
    return r;
}

// A boolean column's default as declared ("0", "1", "false", "true") in the
// dialect's own spelling: PostgreSQL refuses an integer default for BOOLEAN.
QString default_sql(const Column &c, const Dialect &dialect)
{
    // Defaults of other types enter the statement verbatim, so a text default must bring its own
    // quotes.
    if (c.type != ColumnType::Boolean)
        return c.default_sql;
    const QString v = c.default_sql.trimmed().toLower();
    if (v == QLatin1String("0") || v == QLatin1String("false"))
        return dialect.flag_literal(false, dialect.declared_flag_kind());
    if (v == QLatin1String("1") || v == QLatin1String("true"))
        return dialect.flag_literal(true, dialect.declared_flag_kind());
    return c.default_sql;
}

QString column_sql(const Column &c, bool generated_key, bool inline_key, const Dialect &dialect)
{
    QString sql = quote_identifier(c.name) + QLatin1Char(' ');
    // This branch adds neither NOT NULL nor PRIMARY KEY, so generated_key_sql has to supply the
    // whole key definition after the name.
    if (generated_key) {
        sql += dialect.generated_key_sql(c.type);
    } else {
        sql += dialect.type_sql(c.type, c.length);
        // A key column is NOT NULL even when declared nullable, since SQLite otherwise accepts
        // NULL in non-integer keys.
        if (!c.nullable || c.primary_key)
            sql += QStringLiteral(" NOT NULL");
        if (inline_key)
            sql += QStringLiteral(" PRIMARY KEY");
    }
    if (!c.default_sql.isEmpty())
        sql += QStringLiteral(" DEFAULT ") + default_sql(c, dialect);
    if (c.unique && !c.primary_key)
        sql += QStringLiteral(" UNIQUE");
    if (!c.references.isEmpty())
        sql += QStringLiteral(" REFERENCES ") + c.references;
    return sql;
}

// The table named at the start of a REFERENCES text ("projects(id) ...").
QString referenced_table(const QString &references)
{
    static const QRegularExpression head(QStringLiteral("^\\s*\"?([^\"(\\s]+)"));
    const QRegularExpressionMatch m = head.match(references);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Registration order, moved only as far as needed to put a referenced table
// before the tables that reference it.
QList<Table> dependency_order(const QList<Table> &tables)
{
    QList<Table> ordered;
    QStringList placed;
    QStringList visiting;
    std::function<void(const Table &)> place = [&](const Table &t) {
        // A cycle ends here: with A and B referencing each other, placing A goes to B, B finds A
        // in visiting and is appended, then A follows. Without visiting the recursion would not
        // end.
        if (placed.contains(t.name) || visiting.contains(t.name))
            return;
        visiting << t.name;
        for (const Column &c : t.columns) {
            const QString ref = referenced_table(c.references);
            if (ref.isEmpty() || ref == t.name)
                continue;
            // A referenced name that is not registered matches nothing and leaves the order
            // unchanged.
            for (const Table &other : tables) {
                if (other.name == ref)
                    place(other);
            }
        }
        visiting.removeAll(t.name);
        placed << t.name;
        ordered << t;
    };
    for (const Table &t : tables)
        place(t);
    return ordered;
}

} // namespace

QStringList create_table_statements(const Table &table, const Dialect &dialect)
{
    if (table.columns.isEmpty())
        throw DbError(QStringLiteral("table %1 declares no columns").arg(table.name));
    QList<const Column *> keys;
    for (const Column &c : table.columns) {
        if (c.primary_key)
            keys << &c;
    }
    const bool single_key = keys.size() == 1;
    // A single integer key is generated, a single key of another type gets PRIMARY KEY inline, and
    // several keys share the table-level clause below.
    const bool generated
        = single_key && (keys.front()->type == ColumnType::Integer || keys.front()->type == ColumnType::BigInteger);

    QStringList parts;
    for (const Column &c : table.columns)
        parts << column_sql(c, generated && c.primary_key, single_key && !generated && c.primary_key, dialect);
    if (keys.size() > 1) {
        QStringList names;
        for (const Column *c : keys)
            names << quote_identifier(c->name);
        parts << QStringLiteral("PRIMARY KEY (%1)").arg(names.join(QStringLiteral(", ")));
    }

    QStringList statements;
    statements << QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
                      .arg(quote_identifier(table.name), parts.join(QStringLiteral(", ")));
    for (const Index &ix : table.indexes) {
        // An unnamed index on project_id and status of tasks becomes ix_tasks_project_id_status.
        // IF NOT EXISTS skips a name already taken, so a second index over the same columns needs
        // its own name.
        const QString name = ix.name.isEmpty()
            ? QStringLiteral("ix_") + table.name + QLatin1Char('_') + ix.columns.join(QLatin1Char('_'))
            : ix.name;
        QStringList cols;
        for (const QString &c : ix.columns)
            cols << quote_identifier(c);
        statements << QStringLiteral("CREATE %1INDEX IF NOT EXISTS %2 ON %3 (%4)")
                          .arg(ix.unique ? QStringLiteral("UNIQUE ") : QString(), quote_identifier(name),
                              quote_identifier(table.name), cols.join(QStringLiteral(", ")));
    }
    return statements;
}

void Base::register_table(const Table &table)
{
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    for (const Table &t : r.tables) {
        if (t.name != table.name)
            continue;
        // Repeating an identical declaration changes nothing, so registration may run twice.
        if (t == table)
            return;
        throw DbError(QStringLiteral("table %1 is already declared differently").arg(table.name));
    }
    r.tables << table;
}

QList<Table> Base::tables()
{
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    // Returned by value, so create_all runs its SQL without holding the lock.
    return r.tables;
}

std::optional<Table> Base::table(const QString &name)
{
    for (const Table &t : tables()) {
        if (t.name == name)
            return t;
    }
    return std::nullopt;
}

QStringList Base::create_all(Session &session)
{
    QStringList created;
    for (const Table &t : dependency_order(tables())) {
        if (session.has_table(t.name))
            continue;
        for (const QString &sql : create_table_statements(t, session.dialect()))
            session.exec(sql);
        created << t.name;
    }
    return created;
}

QStringList Base::create_all(const EnginePtr &engine)
{
    Session session(engine);
    QStringList created = create_all(session);
    // Only this overload commits; callers passing their own session commit themselves. A statement
    // that throws skips this line.
    session.commit();
    return created;
}

} // namespace vy::db
