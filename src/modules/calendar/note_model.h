#pragma once

// The note store: free texts attached to calendar dates, kept in the
// workspace table `notes`.
//
// A note is told apart by its date and its exact text; the row id never leaves
// the store, and two rows with the same date and text are two notes that look
// alike. The store logs its failures and never raises: writes report what they
// did, reads give nothing on failure.

#include "storage/base.h"
#include "storage/session.h"
#include "modules/core/cycle_cache.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vy {

// One note as callers see it.
struct Note {
    QDate date;
    QString text;

    bool operator==(const Note &) const = default;
};

// What a write did. The dialogs tell the user about Failed; the other
// outcomes are already logged by the store.
enum class NoteWriteStatus {
    Done, // written and committed
    BlankText, // refused: the text is empty or white space only
    NotFound, // delete only: no note has that date and exactly that text
    Failed, // the database refused the write or could not be reached
};

// A change of notes as the window's gate names it in its log; the pages ask
// the gate before each one and change nothing while it is shut.
inline const QString NOTES_ACTION = QStringLiteral("Заметки");

// The part of a note store that the note dialogs use.
class NoteStore {
public:
    virtual ~NoteStore() = default;

    // Stores the text unchanged (white space included) on the date.
    virtual NoteWriteStatus add_note(const QDate &date, const QString &text) = 0;
    // The texts of one date in the order the database gives them; nothing
    // when the read failed.
    virtual std::optional<QStringList> get_notes(const QDate &date) = 0;
    // Deletes one note with exactly this date and text (same case, same
    // white space); of several alike, the first the database gives.
    virtual NoteWriteStatus delete_note(const QDate &date, const QString &text) = 0;
};

// The declaration of the table `notes`.
const db::Table &notes_table();

// Declares the note tables on the shared Base. Safe to call repeatedly.
void register_note_tables();

class NoteModel : public NoteStore {
public:
    using Clock = CycleCache<QList<Note>>::Clock;

    // Reads nothing and cannot fail; logs the factory's role.
    explicit NoteModel(db::SessionFactory factory);
    // With a monotonic clock of the caller's (milliseconds), for the cache's age.
    NoteModel(db::SessionFactory factory, Clock clock);

    NoteModel(const NoteModel &) = delete;
    NoteModel &operator=(const NoteModel &) = delete;

    NoteWriteStatus add_note(const QDate &date, const QString &text) override;
    std::optional<QStringList> get_notes(const QDate &date) override;
    NoteWriteStatus delete_note(const QDate &date, const QString &text) override;

    // Puts new_text in place of the note (date, old_text) in one transaction:
    // the old row goes and, unless new_text is blank, a new row with
    // new_text is added, so the note comes after the other notes of its date.
    // A failed write changes nothing. Done when something was written;
    // NotFound when no note has exactly old_text and new_text is blank (with
    // a text, the text is stored even though the old note is gone); BlankText
    // for a blank old_text.
    NoteWriteStatus replace_note(const QDate &date, const QString &old_text, const QString &new_text);

    // Every note, by date, then by creation; an empty list when there are
    // none, nothing when the read failed. The list read in the calling
    // thread's reload cycle, or less than 0.5 s ago, is served again. With a
    // session the read runs on it and leaves it open and uncommitted.
    std::optional<QList<Note>> get_all_notes(db::Session *session = nullptr);

    // Empties the cache, so the next full read goes to the database.
    void _invalidate_notes_cache();

    const db::SessionFactory &session_factory() const { return m_session_factory; }

private:
    QList<Note> _read_all_notes(db::Session *session);
    // The workspace database as the log names it; never with a password.
    QString _describe_db() const;

    db::SessionFactory m_session_factory;
    CycleCache<QList<Note>> m_notes_cache;
};

} // namespace vy
