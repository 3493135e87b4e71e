/*
 * Reads and writes a small key-value table by two routes. The session functions run inside the
 * caller's transaction and make sure of the table first, so even a plain read can create it and
 * leave a change to commit. load_meta_from_path() instead opens a SQLite file on a private
 * read-only connection, looks for the table without creating it, and turns a failure into a logged
 * warning and an empty map. read_db_guid() opens and commits a session of its own.
 */
#include "storage/meta.h"

#include "storage/db_error.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "log/log.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <atomic>

namespace vy {

namespace {

const QString &meta_table_sql()
{
    // Built on the first call and reused. The three-argument arg() fills %1 to %3 in one pass, so
    // a percent sign in a name is not taken for a placeholder.
    static const QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2 TEXT PRIMARY KEY, %3 TEXT NOT NULL)")
                                   .arg(db::quote_identifier(META_TABLE), db::quote_identifier(QStringLiteral("key")),
                                       db::quote_identifier(QStringLiteral("value")));
    return sql;
}

QString table_sql()
{
    return db::quote_identifier(META_TABLE);
}

} // namespace

void ensure_meta_table_exists(db::Session &conn)
{
    // Looked up first: on PostgreSQL even CREATE TABLE IF NOT EXISTS needs the
    // CREATE right, which the application role does not have.
    if (conn.has_table(META_TABLE))
        return;
    conn.exec(meta_table_sql());
}

// A missing row and a NULL value both give nullopt; an empty stored text is returned as an empty
// string, so callers can tell the two apart.
std::optional<QString> get_meta(db::Session &conn, const QString &key)
{
    ensure_meta_table_exists(conn);
    const std::optional<QVariantMap> row
        = conn.fetch_one(QStringLiteral("SELECT \"value\" FROM %1 WHERE \"key\" = ?").arg(table_sql()), { key });
    if (!row)
        return std::nullopt;
    const QVariant value = row->value(QStringLiteral("value"));
    if (value.isNull())
        return std::nullopt;
    return value.toString();
}

void set_meta(db::Session &conn, const QString &key, const QString &value)
{
    ensure_meta_table_exists(conn);
    // The column is NOT NULL: a null text is stored as an empty one.
    const QString stored = value.isNull() ? QStringLiteral("") : value;
    // With "key" as the key column, a second write of the same key replaces its value instead of
    // failing on the primary key.
    conn.upsert(
        META_TABLE, { { QStringLiteral("key"), key }, { QStringLiteral("value"), stored } }, { QStringLiteral("key") });
}

MetaMap dump_meta(db::Session &conn)
{
    ensure_meta_table_exists(conn);
    MetaMap out;
    for (const QVariantMap &row :
        conn.fetch_all(QStringLiteral("SELECT \"key\", \"value\" FROM %1").arg(table_sql()))) {
        const QVariant key = row.value(QStringLiteral("key"));
        // SQLite accepts NULL in a TEXT primary key, so such a row can exist; as a string it would
        // collide with an empty key.
        if (key.isNull())
            continue;
        out.insert(key.toString(), row.value(QStringLiteral("value")).toString());
    }
    return out;
}

void reset_binding(db::Session &conn)
{
    ensure_meta_table_exists(conn);
    // The four placeholders must match the four values in number; a further bound key needs both.
    conn.exec(QStringLiteral("DELETE FROM %1 WHERE \"key\" IN (?, ?, ?, ?)").arg(table_sql()),
        { META_BOUND_ORG_ID, META_BOUND_USER_ID, META_BOUND_SERVER, META_BOUND_AT });
}

QString new_db_guid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

namespace {

// A read-only SQLite connection of its own, removed when the scope ends.
class ReadOnlySqlite {
public:
    // Qt keeps connections in a process-wide registry by name. The atomic counter gives each probe
    // its own name, the first being vy_meta_probe_1, so probes on several threads do not replace
    // one another. A failed open is recorded, not thrown, so the destructor still runs and removes
    // the name.
    explicit ReadOnlySqlite(const QString &path)
        : m_name(QStringLiteral("vy_meta_probe_%1").arg(s_next.fetch_add(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        // Read-only never creates the file and never takes a write lock.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        m_open = db.open();
        if (!m_open)
            m_error = db.lastError().text();
    }
    ~ReadOnlySqlite()
    {
        {
            // The inner scope ends this handle before removeDatabase(), which expects no
            // QSqlDatabase copy or query of the connection to be left.
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    ReadOnlySqlite(const ReadOnlySqlite &) = delete;
    ReadOnlySqlite &operator=(const ReadOnlySqlite &) = delete;

    bool is_open() const { return m_open; }
    const QString &error() const { return m_error; }
    QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

private:
    static inline std::atomic<quint64> s_next { 1 };
    QString m_name;
    bool m_open = false;
    QString m_error;
};

MetaMap read_meta(const QString &db_path)
{
    const ReadOnlySqlite connection(db_path);
    if (!connection.is_open()) {
        VY_LOG_WARNING("Cannot read meta of {}: {}", db_path, connection.error());
        return {};
    }
    // Declared after the connection, so it is destroyed first, before the connection is removed.
    QSqlQuery q(connection.database());
    q.setForwardOnly(true);
    // SQLite reads the file's content on first use, not on opening, so a file that is no database
    // can pass is_open() and fail here.
    if (!q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"))) {
        VY_LOG_WARNING("Cannot read meta of {}: {}", db_path, q.lastError().text());
        return {};
    }
    q.addBindValue(META_TABLE);
    if (!q.exec()) {
        VY_LOG_WARNING("Cannot read meta of {}: {}", db_path, q.lastError().text());
        return {};
    }
    // No row means the file has no such table, an ordinary case that is not logged.
    if (!q.next())
        return {};
    q.finish();
    if (!q.exec(QStringLiteral("SELECT \"key\", \"value\" FROM %1").arg(table_sql()))) {
        VY_LOG_WARNING("Cannot read meta of {}: {}", db_path, q.lastError().text());
        return {};
    }
    MetaMap out;
    while (q.next()) {
        if (q.value(0).isNull())
            continue;
        out.insert(q.value(0).toString(), q.value(1).toString());
    }
    return out;
}

} // namespace

std::optional<QString> read_db_guid(const db::SessionFactory &factory)
{
    try {
        db::Session session = factory.open();
        // A missing key, a NULL and a blank text all end up empty here and are reported as no
        // guid.
        const QString guid = get_meta(session, META_DB_GUID).value_or(QString()).trimmed();
        session.commit(); // the table may just have been made
        if (!guid.isEmpty())
            return guid;
        VY_LOG_WARNING("Workspace database has no {}", META_DB_GUID);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Could not read {} of the workspace database: {}", META_DB_GUID, e.what());
    }
    return std::nullopt;
}

MetaMap load_meta_from_path(const QString &db_path)
{
    // Keeps an empty path, a missing file and a directory from reaching SQLite, and so from being
    // logged as failures.
    if (db_path.isEmpty() || !QFileInfo(db_path).isFile())
        return {};
    try {
        return read_meta(db_path);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Cannot read meta of {}: {}", db_path, e.what());
        return {};
    }
}

} // namespace vy
