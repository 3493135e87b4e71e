#pragma once

// The registry of files found on disk (table "files") with every move of
// each (table "file_moves"), and the store that keeps it.

#include "storage/base.h"
#include "storage/session.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace vy {

enum class FileCategoryEnum { Images, Documents, Music, Videos, Archives, Code, Other };

// "images", "documents", "music", "videos", "archives", "code", "other".
QString file_category_text(FileCategoryEnum category);
// The category of a stored text; "other" for a text outside the list.
FileCategoryEnum file_category_from_text(const QString &text);

struct FileEntry {
    qint64 id = 0;
    QString name; // file name with extension
    QString ext;  // lower-cased, with its dot; empty when none
    FileCategoryEnum category = FileCategoryEnum::Other;
    qint64 size_bytes = 0;
    QString hash_short; // null when none was given
    std::optional<QDateTime> created_at_fs;
    QDateTime registered_at; // UTC
    QString original_path;   // absolute path at first registration
    QString current_path;    // absolute path now
    bool is_sorted = false;  // moved by a sort
    std::optional<QDateTime> last_moved_at; // UTC
};

struct FileMove {
    qint64 id = 0;
    qint64 file_id = 0;
    QString action; // "register", "move", or the caller's word
    QString from_path; // null for a first registration
    QString to_path;
    QDateTime happened_at; // UTC
};

struct FileMoveWithEntry {
    FileMove move;
    FileEntry file;
};

db::Table files_table();
db::Table file_moves_table();
// Declares "files" and "file_moves" on the shared Base; repeatable.
void register_file_registry_tables();

FileEntry file_entry_from_row(const QVariantMap &row);
FileMove file_move_from_row(const QVariantMap &row);

// The file name's extension as the registry keeps it: from the last dot,
// lower-cased; empty for none, for a leading dot alone (".bashrc") and for a
// trailing dot.
QString file_extension(const QString &file_name);

// One session per call; database failures escape as db::DbError.
class FileRegistryModel {
public:
    explicit FileRegistryModel(db::SessionFactory factory);

    QList<FileEntry> get_files();                     // newest registered_at first
    QList<FileMoveWithEntry> get_moves_with_files(); // newest happened_at first

    // Registers the file, or updates the entry found by hash (when one is
    // given), else by path; a known file at a new path keeps its identity and
    // gains a "register" move. Gives the stored entry.
    FileEntry register_file(const QString &path, FileCategoryEnum category, qint64 size_bytes,
        const QString &hash_short = {}, const std::optional<QDateTime> &created_at_fs = std::nullopt);

    // Records a move and makes to_path the entry's current path; "move" marks
    // the file sorted. An unknown id changes nothing (a warning is logged).
    void log_move(qint64 file_id, const QString &from_path, const QString &to_path,
        const QString &action = QStringLiteral("move"));

    // Deletes the entry and its moves; false when there was no such entry.
    bool delete_file(qint64 file_id);

private:
    db::SessionFactory m_factory;
};

} // namespace vy
