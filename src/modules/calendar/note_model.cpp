/*
 * Stores, reads and deletes calendar notes in the `notes` table, turning exceptions into a logged
 * line plus a status or an empty optional. Writes and the per-date read open their own session on
 * each call, while the full list is served through a cache and needs a session only when that
 * cache has to load. A write first commits and then empties the cache, so the next full read sees
 * the change. Dates are checked on the way in and parsed tolerantly on the way out, because the
 * table may hold several stored forms.
 */
#include "modules/calendar/note_model.h"

#include "log/log.h"

#include <QUrl>
#include <QVariant>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vy {

namespace {

// The id as second sort key fixes the order within one date; without it the database could return
// those rows in any order.
const QString kSelectAll = QStringLiteral(R"(SELECT "date", "text" FROM notes ORDER BY "date", id)");

// The text of the failure being handled; call only inside a catch block.
std::string current_error()
{
    // Rethrowing recovers the type of the active exception, so one helper serves every catch (...)
    // here. With no active exception, `throw;` ends the program.
    try {
        throw;
    } catch (const std::exception &e) {
        // The return type copies the message, so it stays usable after the exception object is
        // gone.
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_blank(const QString &text)
{
    // trimmed() works on a copy: null, "" and " \n" are blank, while " a " passes and keeps its
    // spaces when stored.
    return text.trimmed().isEmpty();
}

// A date refused before it reaches the driver: SQLite would store an invalid
// QDate as an empty text instead of failing.
const QDate &checked(const QDate &date)
{
    // The callers evaluate this inside their try block, so an invalid date ends as Failed or as an
    // empty optional, not as an exception.
    if (!date.isValid())
        throw std::invalid_argument("invalid note date");
    return date;
}

// A stored date: a DATE on PostgreSQL, ISO text on SQLite (an older file may
// hold a date-time text, whose day counts).
std::optional<QDate> stored_date(const QVariant &value)
{
    // The variant's type depends on the driver, so the two typed forms are handled first and
    // anything else is read as text.
    switch (value.typeId()) {
    case QMetaType::QDate:
        if (value.toDate().isValid())
            return value.toDate();
        return std::nullopt;
    case QMetaType::QDateTime:
        if (value.toDateTime().isValid())
            return value.toDateTime().date();
        return std::nullopt;
    default:
        break;
    }
    // Ten characters are the length of an ISO day: "2024-03-05 10:00:00" is cut to "2024-03-05"
    // and parses. Null or malformed text gives an invalid date and thus no value.
    const QDate date = QDate::fromString(value.toString().left(10), Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

const db::Table &notes_table()
{
    using db::Column;
    using db::ColumnType;
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid. The index on date serves the lookups by day below.
    static const db::Table table {
        .name = QStringLiteral("notes"),
        .columns
        = { Column {
                .name = QStringLiteral("id"), .type = ColumnType::Integer, .nullable = false, .primary_key = true },
            Column { .name = QStringLiteral("date"), .type = ColumnType::Date, .nullable = false },
            Column { .name = QStringLiteral("text"), .type = ColumnType::Text, .nullable = false } },
        .indexes = { db::Index { .columns = { QStringLiteral("date") } } },
    };
    return table;
}

void register_note_tables()
{
    db::Base::register_table(notes_table());
}

NoteModel::NoteModel(db::SessionFactory factory)
    : NoteModel(std::move(factory), &steady_clock_ms)
{
}

NoteModel::NoteModel(db::SessionFactory factory, Clock clock)
    : m_session_factory(std::move(factory))
    , m_notes_cache(std::move(clock))
{
    // If the role cannot be read, only this log line is lost; the model is still constructed.
    try {
        VY_LOG_INFO("[notes] Active workspace DB = {}", m_session_factory.vy_db_role());
    } catch (...) {
        VY_LOG_CRITICAL("Фатальная ошибка при создании NoteModel: {}", current_error());
    }
}

NoteWriteStatus NoteModel::add_note(const QDate &date, const QString &text)
{
    // Tested before the session opens, so blank text costs no database access and wins over an
    // invalid date.
    if (is_blank(text)) {
        VY_LOG_WARNING("Пустой текст заметки — запись не будет создана");
        return NoteWriteStatus::BlankText;
    }
    try {
        db::Session session = m_session_factory.open();
        session.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES (?, ?))"), { checked(date), text });
        session.commit();
        // Must follow the commit: cleared earlier, the cache could be refilled with the old list
        // by a read in between.
        _invalidate_notes_cache();
        VY_LOG_INFO("Заметка успешно сохранена в БД");
        return NoteWriteStatus::Done;
    } catch (...) {
        VY_LOG_CRITICAL("Ошибка при добавлении заметки: {}", current_error());
        return NoteWriteStatus::Failed;
    }
}

std::optional<QStringList> NoteModel::get_notes(const QDate &date)
{
    try {
        // Reads past the cache, so the answer comes from the database on each call. A day without
        // notes gives an empty list, which callers must keep apart from the empty optional of a
        // failure.
        db::Session session = m_session_factory.open();
        QStringList texts;
        for (const QVariantMap &row :
            session.fetch_all(QStringLiteral(R"(SELECT "text" FROM notes WHERE "date" = ?)"), { checked(date) }))
            texts << row.value(QStringLiteral("text")).toString();
        return texts;
    } catch (...) {
        VY_LOG_CRITICAL("Ошибка при получении заметок: {}", current_error());
        return std::nullopt;
    }
}

NoteWriteStatus NoteModel::delete_note(const QDate &date, const QString &text)
{
    if (is_blank(text)) {
        VY_LOG_WARNING("Пустой текст в запросе на удаление — операция отменена");
        return NoteWriteStatus::BlankText;
    }
    try {
        db::Session session = m_session_factory.open();
        // The id is looked up first so that exactly one row goes. With two notes "Call" on one
        // day, deleting by date and text would remove both.
        const QVariant id = session.fetch_value(
            QStringLiteral(R"(SELECT id FROM notes WHERE "date" = ? AND "text" = ? LIMIT 1)"), { checked(date), text });
        if (id.isNull()) {
            VY_LOG_WARNING("Заметка для удаления не найдена (ничего не сделано)");
            return NoteWriteStatus::NotFound;
        }
        session.exec(QStringLiteral("DELETE FROM notes WHERE id = ?"), { id });
        session.commit();
        _invalidate_notes_cache();
        VY_LOG_INFO("Заметка удалена из БД");
        return NoteWriteStatus::Done;
    } catch (...) {
        VY_LOG_CRITICAL("Ошибка при удалении заметки: {}", current_error());
        return NoteWriteStatus::Failed;
    }
}

NoteWriteStatus NoteModel::replace_note(const QDate &date, const QString &old_text, const QString &new_text)
{
    if (is_blank(old_text)) {
        VY_LOG_WARNING("Пустой текст в запросе на удаление — операция отменена");
        return NoteWriteStatus::BlankText;
    }
    try {
        // Delete and insert commit together: a write that fails half-way
        // must not leave the user without the old note and without the new.
        db::Session session = m_session_factory.open();
        const QVariant id
            = session.fetch_value(QStringLiteral(R"(SELECT id FROM notes WHERE "date" = ? AND "text" = ? LIMIT 1)"),
                { checked(date), old_text });
        // A missing old note does not end the operation, since the new text must still be stored.
        if (id.isNull())
            VY_LOG_WARNING("Заметка для удаления не найдена (ничего не сделано)");
        else
            session.exec(QStringLiteral("DELETE FROM notes WHERE id = ?"), { id });
        const bool adds = !is_blank(new_text);
        if (adds)
            session.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES (?, ?))"), { date, new_text });
        // Old note found and new text blank: only the delete is committed. Not found but with a
        // text: only the insert. Neither: nothing was written, so it returns without a commit and
        // the cache stays.
        if (id.isNull() && !adds)
            return NoteWriteStatus::NotFound;
        session.commit();
        _invalidate_notes_cache();
        VY_LOG_INFO("Заметка заменена в БД");
        return NoteWriteStatus::Done;
    } catch (...) {
        VY_LOG_CRITICAL("Ошибка при изменении заметки: {}", current_error());
        return NoteWriteStatus::Failed;
    }
}

std::optional<QList<Note>> NoteModel::get_all_notes(db::Session *session)
{
    try {
        // The loader runs only when the cache has no usable list, so a session passed by the
        // caller may go unused. An exception from the loader lands in the catch below.
        const auto notes
            = m_notes_cache.get_or_load(QStringLiteral("get_all_notes"), [&] { return _read_all_notes(session); });
        return *notes;
    } catch (...) {
        VY_LOG_CRITICAL("Ошибка при получении всех заметок: {}", current_error());
        return std::nullopt;
    }
}

QList<Note> NoteModel::_read_all_notes(db::Session *session)
{
    VY_LOG_INFO("Получение всех заметок (полный список)");
    VY_LOG_INFO("[notes] Active DB: {}", _describe_db());

    // Declared outside the if so that a session opened here lives until the rows are read. With a
    // caller's session it stays empty.
    std::optional<db::Session> own;
    if (!session)
        session = &own.emplace(m_session_factory.open());
    const QList<QVariantMap> rows = session->fetch_all(kSelectAll);

    const QString date_key = QStringLiteral("date");
    const QString text_key = QStringLiteral("text");
    // Asked once before the loop, so no preview strings are built for each note while debug
    // logging is off.
    const bool trace = vy::log::logger().should_log(spdlog::level::debug);
    QList<Note> notes;
    notes.reserve(rows.size());
    for (const QVariantMap &row : rows) {
        const std::optional<QDate> date = stored_date(row.value(date_key));
        if (!date) {
            // One unreadable old row must not hide every other note.
            VY_LOG_WARNING("Skipping a note with an unreadable date '{}'", row.value(date_key).toString());
            continue;
        }
        Note note { *date, row.value(text_key).toString() };
        if (trace) {
            // A text of 60 characters is shown whole; one of 61 is cut to 60 plus "...". Only the
            // log is shortened, not the note.
            const QString shown = note.text.size() > 60 ? note.text.left(60) + QStringLiteral("...") : note.text;
            VY_LOG_DEBUG("Note {}: {}", note.date.toString(Qt::ISODate), shown);
        }
        notes.push_back(std::move(note));
    }
    VY_LOG_INFO("Всего заметок: {}", notes.size());
    return notes;
}

void NoteModel::_invalidate_notes_cache()
{
    m_notes_cache.clear();
}

QString NoteModel::_describe_db() const
{
    const QString role = m_session_factory.vy_db_role();
    const db::EnginePtr &engine = m_session_factory.engine();
    if (!engine)
        return role + QStringLiteral(" <unknown>");
    const QString url = engine->url();
    const QString sqlite_prefix = QStringLiteral("sqlite:///");
    if (url.startsWith(sqlite_prefix))
        return role + QStringLiteral(" sqlite=") + url.mid(sqlite_prefix.size());

    // The engine's address never holds the password; QUrl drops one anyway.
    const QUrl parsed(url);
    const auto or_unknown = [](const QString &value) { return value.isEmpty() ? QStringLiteral("<unknown>") : value; };
    // QUrl reports a missing port as -1, which becomes an empty string here and "<unknown>" in the
    // log.
    const QString port = parsed.port() < 0 ? QString() : QString::number(parsed.port());
    return role + QStringLiteral(" host=") + or_unknown(parsed.host()) + QStringLiteral(" port=") + or_unknown(port)
        + QStringLiteral(" db=") + or_unknown(parsed.path().mid(1)) + QStringLiteral(" user=")
        + or_unknown(parsed.userName());
}

} // namespace vy
