/*
 * Stores known files and the history of their moves in two tables, and turns the rows back into
 * structs. Callers go through FileRegistryModel, whose methods each open a session from the shared
 * factory, look up entries with find_entry and write history through add_move. A method that
 * writes commits once, after its last statement, so an entry and its move belong to the same
 * commit. The two table builders and the two row readers have to agree on the column names, as the
 * readers fetch values by name.
 */
#include "modules/sorter/file_registry.h"

#include "storage/aware_datetime.h"
#include "log/log.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <array>
#include <utility>

namespace vy {

using db::Column;
using db::ColumnType;

namespace {

// These texts are what the "category" column holds, and both conversion functions search this one
// table. Changing a text makes rows stored under the old one read back as Other; a new enum value
// needs a row here, or it is stored as "other".
constexpr std::array<std::pair<FileCategoryEnum, const char *>, 7> kCategories { {
    { FileCategoryEnum::Images, "images" },
    { FileCategoryEnum::Documents, "documents" },
    { FileCategoryEnum::Music, "music" },
    { FileCategoryEnum::Videos, "videos" },
    { FileCategoryEnum::Archives, "archives" },
    { FileCategoryEnum::Code, "code" },
    { FileCategoryEnum::Other, "other" },
} };

// Absolute, with the links of the part that exists resolved; the rest of the
// path is kept as written.
QString resolved_path(const QString &path)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so the loop moves
    // names from the end of head to the front of tail until head exists. If /data/link points to
    // /srv/x and has no "new" in it, /data/link/new/a.txt ends with head /data/link and tail
    // new/a.txt, giving /srv/x/new/a.txt.
    QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString head = absolute;
    QString tail;
    while (!head.isEmpty()) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        // cleanPath also folds the double slash that arises when the existing part is the root
        // "/".
        if (!canonical.isEmpty())
            return tail.isEmpty() ? canonical : QDir::cleanPath(canonical + QLatin1Char('/') + tail);
        const QFileInfo info(head);
        const QString parent = info.path();
        // A root is its own parent; without this stop the loop would never end when not even the
        // root exists, such as a drive that is not there.
        if (parent == head)
            break;
        tail = tail.isEmpty() ? info.fileName() : info.fileName() + QLatin1Char('/') + tail;
        head = parent;
    }
    // Reached when no part of the path exists: the cleaned absolute path is used with no link
    // resolved.
    return absolute;
}

// A column name cannot be a bound parameter, so it is quoted into the SQL text, while the value is
// bound. Ordering by id makes the choice repeatable when several rows match.
std::optional<FileEntry> find_entry(db::Session &session, const QString &column, const QVariant &value)
{
    const auto row = session.fetch_one(
        QStringLiteral("SELECT * FROM \"files\" WHERE %1 = ? ORDER BY \"id\"").arg(db::quote_identifier(column)),
        { value });
    if (!row)
        return std::nullopt;
    return file_entry_from_row(*row);
}

// Runs inside the caller's session and does not commit, so the caller must commit after it. The
// caller also passes the time, which lets the move carry the same instant as the entry's own
// change.
void add_move(db::Session &session, qint64 file_id, const QString &action, const QString &from_path,
    const QString &to_path, const QDateTime &at)
{
    session.exec(QStringLiteral("INSERT INTO \"file_moves\" (\"file_id\", \"action\", \"from_path\", \"to_path\", "
                                "\"happened_at\") VALUES (?, ?, ?, ?, ?)"),
        { file_id, action, db::text_to_db(from_path), db::text_to_db(to_path), db::utc_to_db(at) });
}

// An optional that holds an invalid QDateTime is written the same way as an empty one.
QVariant optional_utc(const std::optional<QDateTime> &value)
{
    return db::utc_to_db(value && value->isValid() ? value : std::nullopt);
}

} // namespace

QString file_category_text(FileCategoryEnum category)
{
    for (const auto &[value, text] : kCategories) {
        if (value == category)
            return QString::fromLatin1(text);
    }
    return QStringLiteral("other");
}

// The comparison is exact and case-sensitive: "images" gives Images, but "Images" falls through to
// Other.
FileCategoryEnum file_category_from_text(const QString &text)
{
    for (const auto &[value, name] : kCategories) {
        if (text == QLatin1String(name))
            return value;
    }
    return FileCategoryEnum::Other;
}

QString file_extension(const QString &file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 or at the end does not count, and -1 means there is no dot.
    // "Archive.tar.GZ" gives ".gz", since only the last dot matters. The result for no extension
    // is empty but not null, because Qt treats a null QString as SQL NULL and "ext" is not
    // nullable.
    if (dot <= 0 || dot == file_name.size() - 1)
        return QStringLiteral("");
    return file_name.mid(dot).toLower();
}

db::Table files_table()
{
    // Sizes use a big integer because a file can exceed the 32-bit range. The hash is nullable and
    // its index is not declared unique; the index serves the lookup that register_file makes
    // first.
    return db::Table {
        .name = QStringLiteral("files"),
        .columns = {
            Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            Column { .name = QStringLiteral("name"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("ext"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("category"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("size_bytes"), .type = ColumnType::BigInteger, .nullable = false },
            Column { .name = QStringLiteral("hash_short"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("created_at_fs"), .type = ColumnType::DateTime },
            Column { .name = QStringLiteral("registered_at"),
                .type = ColumnType::DateTime,
                .nullable = false,
                .default_sql = QStringLiteral("CURRENT_TIMESTAMP") },
            Column { .name = QStringLiteral("original_path"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("current_path"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("is_sorted"),
                .type = ColumnType::Boolean,
                .nullable = false,
                .default_sql = QStringLiteral("0") },
            Column { .name = QStringLiteral("last_moved_at"), .type = ColumnType::DateTime },
        },
        .indexes = { db::Index { .columns = { QStringLiteral("hash_short") } } },
    };
}

db::Table file_moves_table()
{
    // The index on "file_id" serves the delete by file in delete_file. Only the paths may be null,
    // as a first registration has no path to come from.
    return db::Table {
        .name = QStringLiteral("file_moves"),
        .columns = {
            Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            // The cascade serves PostgreSQL; SQLite files run without foreign
            // keys, so delete_file removes the moves itself.
            Column { .name = QStringLiteral("file_id"),
                .type = ColumnType::Integer,
                .nullable = false,
                .references = QStringLiteral("files(id) ON DELETE CASCADE") },
            Column { .name = QStringLiteral("action"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("from_path"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("to_path"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("happened_at"),
                .type = ColumnType::DateTime,
                .nullable = false,
                .default_sql = QStringLiteral("CURRENT_TIMESTAMP") },
        },
        .indexes = { db::Index { .columns = { QStringLiteral("file_id") } } },
    };
}

void register_file_registry_tables()
{
    db::Base::register_table(files_table());
    db::Base::register_table(file_moves_table());
}

FileEntry file_entry_from_row(const QVariantMap &row)
{
    // Expects a row with all columns of "files", as SELECT * gives; an absent column would quietly
    // read as zero, false or empty. A missing registered_at becomes an invalid QDateTime, while
    // the other two times stay empty optionals.
    FileEntry e;
    e.id = row.value(QStringLiteral("id")).toLongLong();
    e.name = db::text_from_db(row.value(QStringLiteral("name")));
    e.ext = db::text_from_db(row.value(QStringLiteral("ext")));
    e.category = file_category_from_text(row.value(QStringLiteral("category")).toString());
    e.size_bytes = row.value(QStringLiteral("size_bytes")).toLongLong();
    e.hash_short = db::text_from_db(row.value(QStringLiteral("hash_short")));
    e.created_at_fs = db::utc_from_db(row.value(QStringLiteral("created_at_fs")));
    e.registered_at = db::utc_from_db(row.value(QStringLiteral("registered_at"))).value_or(QDateTime());
    e.original_path = db::text_from_db(row.value(QStringLiteral("original_path")));
    e.current_path = db::text_from_db(row.value(QStringLiteral("current_path")));
    e.is_sorted = row.value(QStringLiteral("is_sorted")).toBool();
    e.last_moved_at = db::utc_from_db(row.value(QStringLiteral("last_moved_at")));
    return e;
}

FileMove file_move_from_row(const QVariantMap &row)
{
    FileMove m;
    m.id = row.value(QStringLiteral("id")).toLongLong();
    m.file_id = row.value(QStringLiteral("file_id")).toLongLong();
    m.action = db::text_from_db(row.value(QStringLiteral("action")));
    m.from_path = db::text_from_db(row.value(QStringLiteral("from_path")));
    m.to_path = db::text_from_db(row.value(QStringLiteral("to_path")));
    m.happened_at = db::utc_from_db(row.value(QStringLiteral("happened_at"))).value_or(QDateTime());
    return m;
}

FileRegistryModel::FileRegistryModel(db::SessionFactory factory)
    : m_factory(std::move(factory))
{
    // Asks the member for the role because the parameter has already been moved from.
    VY_LOG_INFO("[sorter] Active workspace DB = {}", m_factory.vy_db_role());
}

QList<FileEntry> FileRegistryModel::get_files()
{
    // The id breaks ties, so entries registered at the same instant still come in a fixed order.
    db::Session session = m_factory.open();
    QList<FileEntry> entries;
    for (const QVariantMap &row :
        session.fetch_all(QStringLiteral("SELECT * FROM \"files\" ORDER BY \"registered_at\" DESC, \"id\" DESC")))
        entries << file_entry_from_row(row);
    return entries;
}

QList<FileMoveWithEntry> FileRegistryModel::get_moves_with_files()
{
    // Joins in memory: the entries are first put in a hash by id, then the moves are read in their
    // final order and each gets its own copy of its entry.
    db::Session session = m_factory.open();
    QHash<qint64, FileEntry> files;
    for (const QVariantMap &row : session.fetch_all(QStringLiteral("SELECT * FROM \"files\""))) {
        FileEntry e = file_entry_from_row(row);
        files.insert(e.id, std::move(e));
    }
    QList<FileMoveWithEntry> moves;
    for (const QVariantMap &row : session.fetch_all(
             QStringLiteral("SELECT * FROM \"file_moves\" ORDER BY \"happened_at\" DESC, \"id\" DESC"))) {
        FileMove m = file_move_from_row(row);
        const auto it = files.constFind(m.file_id);
        // A move whose entry is gone is left out, so the result can be shorter than the table.
        if (it != files.constEnd())
            moves << FileMoveWithEntry { std::move(m), *it };
    }
    return moves;
}

FileEntry FileRegistryModel::register_file(const QString &path, FileCategoryEnum category, qint64 size_bytes,
    const QString &hash_short, const std::optional<QDateTime> &created_at_fs)
{
    // The stored current_path is compared with this text, so a file reached through a link must
    // resolve to the same path or it would look moved.
    const QString resolved = resolved_path(path);
    const QString name = QFileInfo(resolved).fileName();
    const QString ext = file_extension(name);
    const bool has_created = created_at_fs && created_at_fs->isValid();

    db::Session session = m_factory.open();
    std::optional<FileEntry> entry;
    // The hash is tried first because it still finds a file whose path has changed; the path is
    // the fallback for no hash or no match. An empty hash must not be searched for.
    if (!hash_short.isEmpty())
        entry = find_entry(session, QStringLiteral("hash_short"), hash_short);
    if (!entry)
        entry = find_entry(session, QStringLiteral("current_path"), resolved);

    if (!entry) {
        // One instant serves both the entry and its first move, so registered_at equals that
        // move's happened_at.
        const QDateTime now = db::utc_now();
        // The values follow the column list by position. The path is bound twice because the
        // original and current paths start out equal, and an empty hash becomes a null string so
        // that "none given" has one form.
        const qint64 id = session.insert_returning_id(
            QStringLiteral("INSERT INTO \"files\" (\"name\", \"ext\", \"category\", \"size_bytes\", \"hash_short\", "
                           "\"created_at_fs\", \"registered_at\", \"original_path\", \"current_path\", \"is_sorted\", "
                           "\"last_moved_at\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            { name, ext, file_category_text(category), size_bytes,
                db::text_to_db(hash_short.isEmpty() ? QString() : hash_short), optional_utc(created_at_fs),
                db::utc_to_db(now), resolved, resolved,
                session.flag_value(QStringLiteral("files"), QStringLiteral("is_sorted"), false),
                db::utc_to_db(std::nullopt) });
        add_move(session, id, QStringLiteral("register"), QString(), resolved, now);
        session.commit();
        VY_LOG_INFO("Registered: {}", resolved);
        return find_entry(session, QStringLiteral("id"), id).value();
    }

    // The entry is a snapshot read before the UPDATE, so its current_path is still the old path
    // here and in the move added below. A file known at /in/a.txt and now given at /out/a.txt gets
    // the move /in/a.txt to /out/a.txt.
    const bool moved = entry->current_path != resolved;
    // A call without a hash or a valid creation time keeps the stored one instead of erasing it.
    const QString hash = hash_short.isEmpty() ? entry->hash_short : hash_short;
    const std::optional<QDateTime> created = has_created ? created_at_fs : entry->created_at_fs;
    // original_path, registered_at, is_sorted and last_moved_at are left out on purpose of
    // identity: registering again does not alter where the file was first seen or whether it was
    // sorted.
    session.exec(QStringLiteral("UPDATE \"files\" SET \"name\" = ?, \"ext\" = ?, \"category\" = ?, \"size_bytes\" = ?, "
                                "\"hash_short\" = ?, \"created_at_fs\" = ?, \"current_path\" = ? WHERE \"id\" = ?"),
        { name, ext, file_category_text(category), size_bytes, db::text_to_db(hash), optional_utc(created), resolved,
            entry->id });
    if (moved)
        add_move(session, entry->id, QStringLiteral("register"), entry->current_path, resolved, db::utc_now());
    session.commit();
    if (moved)
        VY_LOG_INFO("Re-registered path: {}", resolved);
    return find_entry(session, QStringLiteral("id"), entry->id).value();
}

void FileRegistryModel::log_move(qint64 file_id, const QString &from_path, const QString &to_path,
    const QString &action)
{
    db::Session session = m_factory.open();
    // The entry is needed for its is_sorted flag as well as to prove that the id exists before a
    // move refers to it.
    const auto entry = find_entry(session, QStringLiteral("id"), file_id);
    if (!entry) {
        VY_LOG_WARNING("log_move: file_id={} not found", file_id);
        return;
    }
    const QDateTime now = db::utc_now();
    // An action other than "move" keeps the flag as it was, and no method of this class sets it
    // back to false.
    const bool sorted = action == QLatin1String("move") ? true : entry->is_sorted;
    // to_path is stored as passed, without resolved_path. Callers should give an absolute,
    // link-free path, since register_file compares against a resolved one.
    session.exec(QStringLiteral("UPDATE \"files\" SET \"current_path\" = ?, \"last_moved_at\" = ?, \"is_sorted\" = ? "
                                "WHERE \"id\" = ?"),
        { to_path, db::utc_to_db(now), session.flag_value(QStringLiteral("files"), QStringLiteral("is_sorted"), sorted),
            file_id });
    add_move(session, file_id, action, from_path, to_path, now);
    session.commit();
}

bool FileRegistryModel::delete_file(qint64 file_id)
{
    // Touches the registry only; the file on disk stays. An unknown id returns before anything is
    // written.
    db::Session session = m_factory.open();
    if (!find_entry(session, QStringLiteral("id"), file_id))
        return false;
    // Moves go before the entry they refer to, and the single commit covers both deletes.
    session.exec(QStringLiteral("DELETE FROM \"file_moves\" WHERE \"file_id\" = ?"), { file_id });
    session.exec(QStringLiteral("DELETE FROM \"files\" WHERE \"id\" = ?"), { file_id });
    session.commit();
    return true;
}

} // namespace vy
