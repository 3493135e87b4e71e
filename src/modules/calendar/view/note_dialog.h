#pragma once

// The dialog that edits the text of one note, and the note flows that the
// month view and the notes page run: add a note or list a date's notes,
// delete the note of a date, delete given notes.

#include "modules/calendar/view/note_host.h"

#include <QDate>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QSet>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>
#include <utility>

class QPlainTextEdit;
class QPushButton;

namespace vy {

class NoteModel;

// Object names, for tests and styling.
inline constexpr const char *kNoteTextName = "noteText";
inline constexpr const char *kNoteSaveName = "noteSave";
inline constexpr const char *kNoteCancelName = "noteCancel";
inline constexpr const char *kNoteMessageBoxName = "noteMessageBox";

// Shown when the store could not write a note; what the user typed stays.
inline const QString kNoteErrorTitle = QStringLiteral("Ошибка");
inline const QString kNoteSaveFailedText
    = QStringLiteral("Не удалось сохранить заметку. Введённый текст не потерян — попробуйте ещё раз.");
inline const QString kNoteDeleteFailedText = QStringLiteral("Не удалось удалить заметку. Попробуйте ещё раз.");

// A modal message box with one OK button, named kNoteMessageBoxName.
void show_note_message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);

// Modal editor of one note's text. Return or Enter saves; Ctrl+Return or
// Ctrl+Enter breaks the line.
class NoteDialog : public QDialog {
    Q_OBJECT

public:
    explicit NoteDialog(const QDate &date, const QString &initial_text = {}, QWidget *parent = nullptr);

    // The editor's text without leading and trailing white space.
    QString get_text() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _handle_editor_key(QEvent *event);

    QPlainTextEdit *m_editor = nullptr;
    QPushButton *m_save = nullptr;
};

// Edits the note (date, text) in the note editor: the edited text takes the
// note's place in one store transaction, an empty text deletes the note
// without a question. A write the store refuses is told to the user and the
// note stays as it was; the editor opens again with the typed text. Once
// `workspace` is no longer current nothing is written and the user is told.
// True when the store changed, or when the note was no longer there.
bool edit_note_by_dialog(const std::shared_ptr<NoteModel> &store, const WorkspaceToken &workspace, const QDate &date,
    const QString &text, QWidget *parent);

// Adds a note on the date (editing a date that has notes lists them instead)
// and tells the host when notes changed. A save the store refuses is told to
// the user and the editor opens again with the typed text.
void open_note_dialog(NoteFlowHost &host, const QDate &date, bool is_edit);

// Deletes the note of the date: one note after a question, several in the
// list dialog.
void delete_note_at(NoteFlowHost &host, const QDate &date);

// Deletes each (date, text) note through the host's store, the date a QDate
// or a date-time; a pair with any other date is skipped. Tells the host the
// dates it touched. Gives the number of notes the store failed to delete.
int delete_notes_and_refresh(NoteFlowHost &host, const QList<std::pair<QVariant, QString>> &notes);

// Tells the host that notes changed (nothing: any date may have).
void _emit_notes_changed(NoteFlowHost &host, const std::optional<QSet<QDate>> &affected_dates = std::nullopt);

} // namespace vy
