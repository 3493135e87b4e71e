#pragma once

#include "storage/engine.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QSqlQuery;

namespace vy::db {

class Session;

namespace detail {
class SqliteRows;
}

// The column names of one result, matched to their indexes once per query,
// so that a reader of many rows takes each value by index instead of looking
// it up by name in every row.
class RowColumns {
public:
    RowColumns() = default;
    explicit RowColumns(QStringList names);

    // The index of the column with exactly this name (the last one when a
    // name repeats, as in a fetch_all row), or -1.
    int index_of(const QString &name) const { return m_index.value(name, -1); }
    const QStringList &names() const { return m_names; }
    int size() const { return int(m_names.size()); }

private:
    QStringList m_names;
    QHash<QString, int> m_index;
};

// The row a for_each_row visitor is handed; valid only during that call.
class IndexedRow {
public:
    const RowColumns &columns() const { return *m_columns; }
    // The value of a column by index; a null QVariant for -1.
    QVariant value(int column) const;
    // The value as text (text_from_db of value(column)) without the QVariant
    // in between; a null string for NULL and for -1.
    QString text(int column) const;
    // The row as fetch_all gives it: column name -> value.
    QVariantMap to_map() const;

private:
    friend class Session;
    IndexedRow(const QSqlQuery &query, const RowColumns &columns);

    const QSqlQuery *m_query;
    const RowColumns *m_columns;
    const detail::SqliteRows *m_sqlite = nullptr; // set: the rows past the first come from here
};

// A savepoint in a session's transaction, for a step that may fail alone
// without failing the work around it (on PostgreSQL a failed statement
// otherwise aborts the whole transaction). release() keeps the step's
// changes; a guard that ends without release() rolls back to the savepoint,
// so the session stays usable. The guard must not outlive its session.
class Savepoint {
public:
    Savepoint(Savepoint &&other) noexcept;
    Savepoint &operator=(Savepoint &&) = delete;
    Savepoint(const Savepoint &) = delete;
    Savepoint &operator=(const Savepoint &) = delete;
    ~Savepoint();

    void release();
    // Undoes the step now; never throws (a failure is logged).
    void rollback() noexcept;
    const QString &name() const { return m_name; }

private:
    friend class Session;
    Savepoint(Session &session, QString name);

    Session *m_session = nullptr; // null once released or rolled back
    QString m_name;
};

// One unit of database work on one connection of an engine, used on the
// thread that opened it. A transaction starts with the first statement that
// needs one and is rolled back when the session ends uncommitted. Values are
// always bound ("?" placeholders, in order); every failure throws DbError.
class Session {
public:
    // Takes a connection, waiting for a free one up to the pool's time-out.
    explicit Session(EnginePtr engine);
    ~Session();
    Session(Session &&other) noexcept;
    Session &operator=(Session &&) = delete;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs a statement; gives the number of rows it changed (-1 when unknown).
    int exec(const QString &sql, const QVariantList &params = {});
    // Rows as column name -> value.
    QList<QVariantMap> fetch_all(const QString &sql, const QVariantList &params = {});
    // Hands each row to `visit` as it is read, values taken by column index;
    // no map is built per row. An exception from `visit` ends the read.
    void for_each_row(
        const QString &sql, const QVariantList &params, const std::function<void(const IndexedRow &)> &visit);
    std::optional<QVariantMap> fetch_one(const QString &sql, const QVariantList &params = {});
    // First column of the first row; a null QVariant when there is no row.
    QVariant fetch_value(const QString &sql, const QVariantList &params = {});
    // Runs an INSERT and gives the key the database generated for the row.
    qint64 insert_returning_id(
        const QString &sql, const QVariantList &params = {}, const QString &key_column = QStringLiteral("id"));
    // Inserts the row, or updates the existing row with the same key columns.
    void upsert(const QString &table, const QVariantMap &row, const QStringList &key_columns);

    // Schema inspection of the connection's default schema.
    QStringList table_names();
    bool has_table(const QString &table);
    QStringList column_names(const QString &table); // empty for a missing table

    // Boolean columns ("archived", "is_active", ...). The stored kind is the
    // column's real type: always INTEGER on SQLite; on PostgreSQL read from
    // the schema once per engine and kept (read again for a column not known
    // yet and after this client changes a schema); the dialect's declared
    // kind for a column that does not exist. flag_value is what to bind for
    // the column, flag_literal what to write into SQL text, as in
    // "WHERE is_active = " + flag_literal("contracts", "is_active", true).
    FlagKind flag_kind(const QString &table, const QString &column);
    QVariant flag_value(const QString &table, const QString &column, bool value);
    QString flag_literal(const QString &table, const QString &column, bool value);

    void commit();
    void rollback();
    bool in_transaction() const { return m_in_transaction; }

    // Sets a savepoint (starting the transaction when none runs yet); each
    // gets a name of its own, so savepoints nest.
    Savepoint savepoint();

    const Dialect &dialect() const;
    const EnginePtr &engine() const { return m_engine; }

private:
    void begin_if_needed(const QString &sql);
    void read_column_types();

    EnginePtr m_engine;
    detail::Lease m_lease;
    bool m_in_transaction = false;
    int m_savepoints = 0; // savepoints set so far, for their names
};

// Opens sessions on one engine. Copies share the engine and the role.
class SessionFactory {
public:
    explicit SessionFactory(EnginePtr engine);

    Session open() const;
    const EnginePtr &engine() const;

    // The factory's `vy_db_role`: "local" or "org" as the contexts set it;
    // "unknown" while unset.
    QString vy_db_role() const;
    void set_vy_db_role(const QString &role);

    // Same factory (copies of one another), not merely the same database.
    bool operator==(const SessionFactory &other) const { return m_shared == other.m_shared; }

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace vy::db
