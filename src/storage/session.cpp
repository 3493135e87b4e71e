/*
 * Runs SQL on one leased connection per session. A statement first passes begin_if_needed(), which
 * starts a transaction when the dialect asks for one, then run(), which binds the values and turns
 * a failure into DbError. commit() and rollback() end the transaction, and a later statement can
 * start another; the destructor rolls back what is still open. Savepoint guards send their
 * statements through the same session. Column types read for flag values are cached on the engine,
 * and exec() drops them before a schema change.
 */
#include "storage/session.h"

#include "storage/db_error.h"
#include "storage/sqlite_rows.h"
#include "log/log.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <mutex>
#include <utility>

namespace vy::db {

namespace {

// Runs one statement. A statement without values goes to the server as it
// stands (PostgreSQL cannot prepare DDL); one with values is prepared and
// bound, never spliced into the text.
void run(QSqlQuery &q, const Dialect &dialect, const QString &sql, const QVariantList &params)
{
    // Has to be set before the statement runs; it lets the driver skip caching rows, which are
    // then read once, front to back.
    q.setForwardOnly(true);
    if (params.isEmpty()) {
        if (!q.exec(sql))
            throw DbError(q.lastError(), sql);
        return;
    }
    if (!q.prepare(sql))
        throw DbError(q.lastError(), sql);
    // Values fill the placeholders in list order, each first converted by the dialect to the form
    // its driver expects.
    for (const QVariant &v : params)
        q.addBindValue(dialect.bind_value(v));
    if (!q.exec())
        throw DbError(q.lastError(), sql);
}

// Statements after which the cached column types may be out of date.
bool changes_schema(const QString &sql)
{
    // Only the leading word counts, in any case: "  create index i on t" is trimmed, the letters
    // stop at the blank, and "CREATE" matches; "SELECT 1" does not.
    const QString trimmed = sql.trimmed();
    qsizetype end = 0;
    while (end < trimmed.size() && trimmed.at(end).isLetter())
        ++end;
    const QString word = trimmed.left(end).toUpper();
    return word == QLatin1String("ALTER") || word == QLatin1String("CREATE") || word == QLatin1String("DROP");
}

QStringList field_names(const QSqlQuery &q)
{
    const QSqlRecord rec = q.record();
    QStringList names;
    names.reserve(rec.count());
    for (int i = 0; i < rec.count(); ++i)
        names << rec.fieldName(i);
    return names;
}

} // namespace

RowColumns::RowColumns(QStringList names)
    : m_names(std::move(names))
{
    m_index.reserve(m_names.size());
    // insert() overwrites, so for the names id, name, id the index of "id" ends as 2, the same
    // column to_map() keeps.
    for (int i = 0; i < int(m_names.size()); ++i)
        m_index.insert(m_names.at(i), i);
}

IndexedRow::IndexedRow(const QSqlQuery &query, const RowColumns &columns)
    : m_query(&query)
    , m_columns(&columns)
{
}

QVariant IndexedRow::value(int column) const
{
    // Lets a caller pass the -1 of index_of() straight on: an absent column reads as null.
    if (column < 0)
        return {};
    return m_sqlite ? m_sqlite->value(column) : m_query->value(column);
}

QString IndexedRow::text(int column) const
{
    if (column < 0)
        return {};
    if (m_sqlite)
        return m_sqlite->text(column);
    const QVariant v = m_query->value(column);
    return v.isNull() ? QString() : v.toString();
}

QVariantMap IndexedRow::to_map() const
{
    QVariantMap row;
    const QStringList &names = m_columns->names();
    for (int i = 0; i < int(names.size()); ++i)
        row.insert(names.at(i), value(i));
    return row;
}

namespace {
// Checked before the engine is used, so a null pointer becomes a DbError instead of a crash in
// acquire().
EnginePtr required(EnginePtr engine)
{
    if (!engine)
        throw DbError(QStringLiteral("a session needs an engine"));
    return engine;
}
} // namespace

// Members are initialised in the order they are declared, so m_engine must stay declared before
// m_lease, which is acquired from it.
Session::Session(EnginePtr engine)
    : m_engine(required(std::move(engine)))
    , m_lease(m_engine->acquire())
{
}

// The source is left with no engine and no transaction, so its destructor does nothing. The
// savepoint count is carried on to keep later names distinct. Move a session only while no
// Savepoint is alive, since a guard keeps pointing at the old object.
Session::Session(Session &&other) noexcept
    : m_engine(std::move(other.m_engine))
    , m_lease(std::move(other.m_lease))
    , m_in_transaction(std::exchange(other.m_in_transaction, false))
    , m_savepoints(other.m_savepoints)
{
}

Session::~Session()
{
    if (!m_engine || !m_in_transaction)
        return;
    // A connection may be used only on the thread that opened it, so even a rollback cannot be
    // sent from here.
    if (!m_lease.on_owner_thread()) {
        VY_LOG_ERROR("DB session of {} ended on another thread; its transaction is left to the connection's close",
            m_engine->url());
        return;
    }
    if (!m_lease.database().rollback())
        VY_LOG_WARNING("DB session rollback failed for {}: {}", m_engine->url(), m_lease.database().lastError().text());
}

const Dialect &Session::dialect() const
{
    return m_engine->dialect();
}

void Session::begin_if_needed(const QString &sql)
{
    if (m_in_transaction || !dialect().needs_transaction(sql))
        return;
    QSqlDatabase &db = m_lease.database();
    if (!db.transaction())
        throw DbError(db.lastError(), QStringLiteral("BEGIN"));
    // Set only after the driver has accepted the start, so a failed one leaves nothing for the
    // destructor to roll back.
    m_in_transaction = true;
}

int Session::exec(const QString &sql, const QVariantList &params)
{
    begin_if_needed(sql);
    QSqlQuery q(m_lease.database());
    // Dropped before the statement runs, so the cache is emptied even when the statement then
    // fails.
    if (changes_schema(sql))
        m_engine->forget_column_types();
    run(q, dialect(), sql, params);
    return q.numRowsAffected();
}

QList<QVariantMap> Session::fetch_all(const QString &sql, const QVariantList &params)
{
    QList<QVariantMap> rows;
    for_each_row(sql, params, [&rows](const IndexedRow &row) { rows.push_back(row.to_map()); });
    return rows;
}

void Session::for_each_row(
    const QString &sql, const QVariantList &params, const std::function<void(const IndexedRow &)> &visit)
{
    begin_if_needed(sql);
    QSqlQuery q(m_lease.database());
    q.setForwardOnly(true);
    run(q, dialect(), sql, params);
    // The names are read once per query: QSqlQuery::record() copies every field.
    const RowColumns columns(field_names(q));
    IndexedRow row(q, columns);
    if (!q.next())
        return;
    // q.next() has already stepped onto the first row, so it is visited through the query before
    // the faster reader takes over from the second.
    visit(row);
    // Past the first row, a SQLite file's rows are read from the statement
    // itself, saving SQLite's conversion of every text to UTF-16.
    if (std::optional<detail::SqliteRows> sqlite = detail::SqliteRows::after_first_row(q)) {
        // The pointer refers to the local optional, one reason why a row must not be kept after
        // the visit.
        row.m_sqlite = &*sqlite;
        while (sqlite->next(sql))
            visit(row);
        return;
    }
    while (q.next())
        visit(row);
}

std::optional<QVariantMap> Session::fetch_one(const QString &sql, const QVariantList &params)
{
    begin_if_needed(sql);
    QSqlQuery q(m_lease.database());
    run(q, dialect(), sql, params);
    if (!q.next())
        return std::nullopt;
    const RowColumns columns(field_names(q));
    return IndexedRow(q, columns).to_map();
}

// A null result can mean either no row or a NULL in the first column; use fetch_one() where the
// difference matters.
QVariant Session::fetch_value(const QString &sql, const QVariantList &params)
{
    begin_if_needed(sql);
    QSqlQuery q(m_lease.database());
    run(q, dialect(), sql, params);
    if (!q.next())
        return {};
    return q.value(0);
}

qint64 Session::insert_returning_id(const QString &sql, const QVariantList &params, const QString &key_column)
{
    const QString statement = dialect().insert_returning_sql(sql, key_column);
    begin_if_needed(statement);
    QSqlQuery q(m_lease.database());
    run(q, dialect(), statement, params);
    QVariant key;
    // The dialect decides where the key comes from: a row returned by the statement itself, or the
    // driver's last insert id.
    if (dialect().key_from_returning()) {
        if (q.next())
            key = q.value(0);
    } else {
        key = q.lastInsertId();
    }
    // The key must convert to a 64-bit integer. No returned row leaves a null QVariant, which
    // fails the conversion, so the caller gets an exception rather than an id of 0.
    bool ok = false;
    const qint64 id = key.toLongLong(&ok);
    if (!ok)
        throw DbError(QStringLiteral("the database gave no generated key"), sql);
    return id;
}

void Session::upsert(const QString &table, const QVariantMap &row, const QStringList &key_columns)
{
    // QVariantMap gives keys() and values() in the same sorted order, so the values line up with
    // the columns. For the row {value: x, key: k} both lists start with "key" and k.
    exec(dialect().upsert_sql(table, row.keys(), key_columns), row.values());
}

QStringList Session::table_names()
{
    QStringList names;
    // first() is the entry with the smallest column name, not the first one selected, so the query
    // should select a single column.
    for (const QVariantMap &r : fetch_all(dialect().table_names_sql()))
        names << r.first().toString();
    return names;
}

bool Session::has_table(const QString &table)
{
    // A table is taken as present when at least one column is listed for it, which saves a
    // separate lookup query.
    return !column_names(table).isEmpty();
}

QStringList Session::column_names(const QString &table)
{
    QStringList names;
    for (const QVariantMap &r : fetch_all(dialect().column_names_sql(), { table }))
        names << r.first().toString();
    return names;
}

void Session::read_column_types()
{
    QHash<QString, QString> types;
    const auto read = [&] {
        for_each_row(dialect().column_types_sql(), {}, [&types](const IndexedRow &row) {
            types.insert(
                Engine::column_type_key(row.value(0).toString(), row.value(1).toString()), row.value(2).toString());
        });
    };
    if (m_in_transaction) {
        // A failed read must not abort the caller's transaction.
        Savepoint step = savepoint();
        read();
        step.release();
    } else {
        read();
    }
    // Reached only after a complete read; if reading throws, the engine's cache is left as it was.
    m_engine->store_column_types(std::move(types));
}

FlagKind Session::flag_kind(const QString &table, const QString &column)
{
    const Dialect &d = dialect();
    // A dialect without a query for column types has one fixed kind, so neither the cache nor the
    // database is consulted.
    if (d.column_types_sql().isEmpty())
        return d.declared_flag_kind();
    std::optional<QString> type = m_engine->cached_column_type(table, column);
    if (!type) {
        // One read covers all columns the query lists, so flags of other columns are then answered
        // from the cache. A column still unknown afterwards falls back to the declared kind and is
        // looked up again on the next call.
        read_column_types();
        type = m_engine->cached_column_type(table, column);
    }
    return type ? d.flag_kind_of_type(*type) : d.declared_flag_kind();
}

QVariant Session::flag_value(const QString &table, const QString &column, bool value)
{
    return dialect().flag_value(value, flag_kind(table, column));
}

QString Session::flag_literal(const QString &table, const QString &column, bool value)
{
    return dialect().flag_literal(value, flag_kind(table, column));
}

void Session::commit()
{
    if (!m_in_transaction)
        return;
    QSqlDatabase &db = m_lease.database();
    // Cleared before the attempt: whether it succeeds or fails, the transaction is over for this
    // session, and the destructor must not roll back again.
    m_in_transaction = false;
    if (!db.commit()) {
        // Copied before rollback(), which could replace the driver's last error and hide why the
        // commit failed.
        const QSqlError error = db.lastError();
        db.rollback();
        throw DbError(error, QStringLiteral("COMMIT"));
    }
}

void Session::rollback()
{
    if (!m_in_transaction)
        return;
    QSqlDatabase &db = m_lease.database();
    m_in_transaction = false;
    if (!db.rollback())
        throw DbError(db.lastError(), QStringLiteral("ROLLBACK"));
}

Savepoint Session::savepoint()
{
    // The counter only grows, giving vy_sp_1, then vy_sp_2, so an inner savepoint never takes the
    // name of an outer one.
    QString name = QStringLiteral("vy_sp_%1").arg(++m_savepoints);
    // The guard is made only once this has succeeded; if it throws, there is no savepoint to undo.
    exec(QStringLiteral("SAVEPOINT ") + name);
    return Savepoint(*this, std::move(name));
}

Savepoint::Savepoint(Session &session, QString name)
    : m_session(&session)
    , m_name(std::move(name))
{
}

// Clearing the source's session leaves one guard responsible, so the savepoint is ended once.
Savepoint::Savepoint(Savepoint &&other) noexcept
    : m_session(std::exchange(other.m_session, nullptr))
    , m_name(std::move(other.m_name))
{
}

Savepoint::~Savepoint()
{
    rollback();
}

void Savepoint::release()
{
    if (!m_session)
        return;
    // Cleared first, so the destructor sends nothing more, even when the statement below throws.
    Session *session = std::exchange(m_session, nullptr);
    session->exec(QStringLiteral("RELEASE SAVEPOINT ") + m_name);
}

void Savepoint::rollback() noexcept
{
    if (!m_session)
        return;
    Session *session = std::exchange(m_session, nullptr);
    try {
        session->exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_name);
        // Rolling back to a savepoint undoes its changes but leaves it set; releasing it removes
        // it from the transaction.
        session->exec(QStringLiteral("RELEASE SAVEPOINT ") + m_name);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("DB savepoint {} rollback failed: {}", m_name, e.what());
    }
}

// State common to all copies of a factory. The mutex guards the role, which may change at any
// time; the engine is set once in the constructor and read without the lock.
struct SessionFactory::Shared {
    EnginePtr engine;
    mutable std::mutex mutex;
    QString role;
};

SessionFactory::SessionFactory(EnginePtr engine)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->engine = std::move(engine);
}

Session SessionFactory::open() const
{
    // A factory accepts a null engine; the DbError comes from here, when a session is opened.
    return Session(m_shared->engine);
}

const EnginePtr &SessionFactory::engine() const
{
    return m_shared->engine;
}

QString SessionFactory::vy_db_role() const
{
    const std::lock_guard lock(m_shared->mutex);
    // Returns a copy made under the lock. Setting an empty role brings back "unknown".
    return m_shared->role.isEmpty() ? QStringLiteral("unknown") : m_shared->role;
}

void SessionFactory::set_vy_db_role(const QString &role)
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->role = role;
}

} // namespace vy::db
