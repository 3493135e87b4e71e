#pragma once

// The key-value table every workspace database carries: its identity
// (db_guid) and, in a local file, the organisation, user and server the file
// is bound to.

#include <QMap>
#include <QString>
#include <optional>

namespace vy {

namespace db {
class Session;
class SessionFactory;
} // namespace db

inline const QString META_TABLE = QStringLiteral("vy_meta");
inline const QString META_DB_GUID = QStringLiteral("db_guid");
inline const QString META_BOUND_ORG_ID = QStringLiteral("bound_org_id");
inline const QString META_BOUND_USER_ID = QStringLiteral("bound_user_id");
inline const QString META_BOUND_SERVER = QStringLiteral("bound_server");
inline const QString META_BOUND_AT = QStringLiteral("bound_at");

using MetaMap = QMap<QString, QString>;

// Each works inside the session's transaction (the caller commits) and
// first creates the table when it does not exist. Database failures throw
// db::DbError.
void ensure_meta_table_exists(db::Session &conn);
std::optional<QString> get_meta(db::Session &conn, const QString &key);
void set_meta(db::Session &conn, const QString &key, const QString &value);
MetaMap dump_meta(db::Session &conn); // rows with a null key left out
// Deletes the four bound_* keys; db_guid stays.
void reset_binding(db::Session &conn);

// The workspace's db_guid, read in a session of its own; nothing when the
// database has none or cannot be read (logged, never throws).
std::optional<QString> read_db_guid(const db::SessionFactory &factory);

// A fresh random version-4 UUID in its 36-character form.
QString new_db_guid();

// The pairs of a SQLite file's meta table, read without opening the file as a
// workspace (no tables created, no migrations) and without creating it. A
// missing file, a file SQLite cannot read, or one without the table gives an
// empty map; never throws.
MetaMap load_meta_from_path(const QString &db_path);

} // namespace vy
