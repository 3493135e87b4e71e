/*
 * Carries the adding, editing and deleting of calendar notes from the user's request to the store
 * and back to the host view. An entry point takes the host's store and workspace token, shows an
 * editor, a question or the list dialog, checks that the workspace is still the same, and then
 * writes. Afterwards the host is told through _emit_notes_changed, which refreshes the view
 * directly if the notification does not go out. The token has to be taken before a dialog opens,
 * because the workspace can switch while it is on screen.
 */
#include "modules/calendar/view/note_dialog.h"

#include "log/log.h"
#include "modules/calendar/view/date_events_dialog.h"
#include "modules/calendar/note_model.h"
#include "modules/common/date_utils.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>

namespace vy {

namespace {

QString iso_day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

// Turns a missing store into an exception, so the callers can use the result without a null check.
std::shared_ptr<NoteStore> store_of(NoteFlowHost &host)
{
    std::shared_ptr<NoteStore> store = host.model();
    if (!store)
        throw std::runtime_error("the note host has no note store");
    return store;
}

// The note editor until a write succeeds or the user gives up. A write the
// store refuses is told to the user, and the editor comes back with the text
// so that nothing typed is lost. Nothing is written once the workspace has
// switched: the user is told, with the text in the details. `write` gets the
// trimmed text; gives true when the store changed or no longer holds what
// the caller showed (the edited note was deleted elsewhere).
bool write_note_by_dialog(const QDate &date, const QString &initial_text, QWidget *parent,
    const WorkspaceToken &workspace, const QString &not_saved,
    const std::function<NoteWriteStatus(const QString &)> &write, bool writes_empty)
{
    // Carries the text from one round to the next: each round opens a new dialog, filled with what
    // was typed before the failed write.
    QString typed = initial_text;
    for (;;) {
        NoteDialog dialog(date, typed, parent);
        // Cancelling gives false even after failed attempts, since none of them changed the store.
        if (dialog.exec() != QDialog::Accepted)
            return false;
        const QString text = dialog.get_text();
        // For a new note, accepting an empty editor is the same as cancelling. For an edit the
        // empty text goes on to the write.
        if (text.isEmpty() && !writes_empty)
            return false;
        if (!still_on_workspace_or_warn(parent, workspace,
                QStringLiteral("Пока заметка была открыта, сменилась рабочая база данных. ") + not_saved
                    + QStringLiteral(" Введённый текст — в подробностях."),
                text))
            return false;
        const NoteWriteStatus status = write(text);
        // Only a failed write loops again. Done and NotFound give true, so the caller refreshes;
        // any other status ends the dialog with nothing to refresh.
        if (status != NoteWriteStatus::Failed)
            return status == NoteWriteStatus::Done || status == NoteWriteStatus::NotFound;
        // Reached only with writes_empty set, when the user emptied an existing note and the store
        // failed; hence the message about deleting.
        if (text.isEmpty()) {
            // Nothing typed to keep: the note stays and the user may try again.
            show_note_message(parent, QMessageBox::Warning, kNoteErrorTitle, kNoteDeleteFailedText);
            return false;
        }
        show_note_message(parent, QMessageBox::Warning, kNoteErrorTitle, kNoteSaveFailedText);
        typed = text;
    }
}

bool add_note_by_dialog(NoteStore &store, const WorkspaceToken &workspace, const QDate &date, QWidget *parent)
{
    // The callback holds references to store and date, which is fine because it runs only before
    // this call returns. The caller must keep the store alive until then.
    return write_note_by_dialog(
        date, QString(), parent, workspace, QStringLiteral("Заметка не сохранена."),
        [&](const QString &text) { return store.add_note(date, text); }, false);
}

// Text for the log: a string "abc" becomes "abc (QString)", and an invalid value becomes " (null)"
// with nothing before the bracket.
QString describe_value(const QVariant &value)
{
    return QStringLiteral("%1 (%2)").arg(
        value.toString(), QString::fromLatin1(value.isValid() ? value.typeName() : "null"));
}

} // namespace

void show_note_message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    show_message_box(parent, icon, title, text, QString(), QString::fromLatin1(kNoteMessageBoxName));
}

NoteDialog::NoteDialog(const QDate &date, const QString &initial_text, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Заметка — ") + date.toString(QStringLiteral("dd.MM.yyyy")));
    setModal(true);

    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QString::fromLatin1(kNoteTextName));
    m_editor->setPlainText(initial_text);
    // Puts the cursor after the existing text, so typing continues the note.
    m_editor->moveCursor(QTextCursor::End);
    // The editor would otherwise take Enter as a line break; the filter sees the key first.
    m_editor->installEventFilter(this);

    auto *buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(QStringLiteral("Сохранить"), QDialogButtonBox::AcceptRole);
    QPushButton *cancel = buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    m_save->setObjectName(QString::fromLatin1(kNoteSaveName));
    cancel->setObjectName(QString::fromLatin1(kNoteCancelName));
    // A focused auto-default button becomes the dialog's default. Turning this off for the cancel
    // button keeps Enter from triggering it in place of saving.
    cancel->setAutoDefault(false);
    m_save->setAutoDefault(true);
    m_save->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_editor);
    layout->addWidget(buttons);
    resize(420, 220);
    m_editor->setFocus();
}

QString NoteDialog::get_text() const
{
    return m_editor->toPlainText().trimmed();
}

bool NoteDialog::eventFilter(QObject *watched, QEvent *event)
{
    // True from the handler means the key is used up and does not reach the editor; other keys are
    // typed as usual.
    if (watched == m_editor && event->type() == QEvent::KeyPress)
        return VY_UI_GUARD_BOOL(NoteDialog, [&] { return _handle_editor_key(event); });
    return QDialog::eventFilter(watched, event);
}

bool NoteDialog::_handle_editor_key(QEvent *event)
{
    // The cast relies on eventFilter passing key presses only.
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    // Ctrl with Enter breaks the line; Enter alone, or with another modifier such as Shift,
    // accepts the dialog. Key_Enter is the one on the keypad.
    if (key->modifiers() & Qt::ControlModifier)
        m_editor->insertPlainText(QStringLiteral("\n"));
    else
        accept();
    return true;
}

// The store must not be null. The original text says which note to replace, and stays the same
// through retries even though the editor's text changes. Emptied text is passed on to replace_note
// as well.
bool edit_note_by_dialog(const std::shared_ptr<NoteModel> &store, const WorkspaceToken &workspace, const QDate &date,
    const QString &text, QWidget *parent)
{
    return write_note_by_dialog(
        date, text, parent, workspace, QStringLiteral("Изменения заметки не сохранены."),
        [&](const QString &edited) { return store->replace_note(date, text, edited); }, true);
}

WorkspaceToken note_store_workspace(
    const QObject *holder, const NoteModel *store, std::function<const NoteModel *()> store_now)
{
    if (!store)
        return {};
    // Pairs the session factory of this moment with a function that looks up the current one each
    // time it is called.
    return WorkspaceToken(store->session_factory(),
        [guard = QPointer<const QObject>(holder),
            store_now = std::move(store_now)]() -> std::optional<db::SessionFactory> {
            // The QPointer turns null when the holder is destroyed, so store_now is not called on
            // behalf of an object that is gone. No holder or no store gives nullopt.
            const NoteModel *now = guard ? store_now() : nullptr;
            if (!now)
                return std::nullopt;
            return now->session_factory();
        });
}

void open_note_dialog(NoteFlowHost &host, const QDate &date, bool is_edit)
{
    ui_guard("open_note_dialog", [&] {
        host.hide_tooltip();
        // This shared pointer keeps the store alive while the dialog runs its own event loop, even
        // if the host changes stores meanwhile.
        const std::shared_ptr<NoteStore> store = store_of(host);
        const WorkspaceToken workspace = host.note_workspace();
        QWidget *parent = host.note_host_widget();
        const std::optional<QStringList> notes = is_edit ? store->get_notes(date) : std::nullopt;

        bool changed = false;
        // Editing a date that has no notes falls through to adding one.
        if (is_edit && notes && !notes->isEmpty()) {
            DateEventsDialog dialog(date, store, workspace, parent);
            dialog.exec();
            changed = dialog.changed();
        } else {
            changed = add_note_by_dialog(*store, workspace, date, parent);
        }
        if (changed)
            _emit_notes_changed(host);
    });
}

void delete_note_at(NoteFlowHost &host, const QDate &date)
{
    ui_guard("delete_note_at", [&] {
        host.hide_tooltip();
        const std::shared_ptr<NoteStore> store = store_of(host);
        const WorkspaceToken workspace = host.note_workspace();
        const std::optional<QStringList> notes = store->get_notes(date);
        if (!notes || notes->isEmpty())
            return;
        QWidget *parent = host.note_host_widget();

        // With two or more notes the user picks in the list; a single note needs only the question
        // below.
        if (notes->size() > 1) {
            DateEventsDialog dialog(date, store, workspace, parent);
            dialog.exec();
            _emit_notes_changed(host);
            return;
        }
        const QString text = notes->first();
        if (!ask_yes_no(parent, QStringLiteral("Подтвердить удаление"),
                QStringLiteral("Удалить заметку на ") + iso_day(date) + QStringLiteral("?")))
            return;
        // Asked again here because delete_notes_and_refresh takes the host's store at that time
        // and makes no workspace check itself.
        if (!still_on_workspace_or_warn(parent, workspace,
                QStringLiteral("Пока был открыт вопрос, сменилась рабочая база данных. Ничего не удалено.")))
            return;
        if (delete_notes_and_refresh(host, { { QVariant(date), text } }) > 0)
            show_note_message(parent, QMessageBox::Warning, kNoteErrorTitle, kNoteDeleteFailedText);
    });
}

// Deletes each note on its own, so one failure does not stop the rest, and returns how many
// failed. Entries without a usable date are logged and skipped, not counted. With four entries,
// one without a date, one refused by the store and two deleted on the same day, the result is 1
// and one date is affected. An empty list returns 0 without telling the host.
int delete_notes_and_refresh(NoteFlowHost &host, const QList<std::pair<QVariant, QString>> &notes)
{
    if (notes.isEmpty())
        return 0;
    try {
        host.hide_tooltip();
    } catch (...) {
        // A tooltip that will not hide must not keep the notes from going.
    }

    const std::shared_ptr<NoteStore> store = host.model();
    QSet<QDate> affected;
    int failed = 0;
    for (const auto &[value, text] : notes) {
        const std::optional<QDate> date = ensure_qdate(value);
        if (!date) {
            VY_LOG_WARNING(
                "delete_notes_and_refresh: skipping a note whose date is not a date: {}", describe_value(value));
            continue;
        }
        // Starts as Failed, so a missing store or an exception ends up in the failure branch with
        // its own reason in the log.
        NoteWriteStatus status = NoteWriteStatus::Failed;
        std::string error = store ? "the store could not delete it" : "no note store";
        try {
            if (store)
                status = store->delete_note(*date, text);
        } catch (const std::exception &e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception";
        }
        if (status == NoteWriteStatus::Failed) {
            VY_LOG_WARNING("delete_notes_and_refresh: deleting a note of {} failed: {}", iso_day(*date), error);
            ++failed;
            continue;
        }
        // Any status but Failed marks the date, so a note that was already gone still gets its day
        // refreshed.
        affected.insert(*date);
    }

    QList<QDate> sorted(affected.begin(), affected.end());
    // QSet has no fixed order; sorting lists the days in the log by date.
    std::sort(sorted.begin(), sorted.end());
    QStringList days;
    for (const QDate &d : sorted)
        days << iso_day(d);
    VY_NOTES_INFO("Notes deleted; affected dates: [{}]", days.join(QStringLiteral(", ")));

    // Runs even when every delete failed; the set is then empty, which differs from passing no set
    // at all.
    _emit_notes_changed(host, affected);
    return failed;
}

// Tells the host, and falls back to a direct refresh when the host reports that nothing was
// emitted or throws. The fallback does not use the dates. Exceptions stop here, so a failed
// refresh does not make a finished write look failed to the caller.
void _emit_notes_changed(NoteFlowHost &host, const std::optional<QSet<QDate>> &affected_dates)
{
    bool emitted = false;
    try {
        emitted = host.emit_notes_changed(affected_dates);
    } catch (...) {
        emitted = false;
    }
    if (emitted)
        return;
    try {
        host.refresh_highlights();
        host.update_more_buttons();
        // The host may have no widget, in which case there is nothing to repaint.
        if (QWidget *widget = host.note_host_widget())
            widget->update();
    } catch (...) {
        VY_LOG_DEBUG("notes_changed fallback refresh failed");
    }
}

} // namespace vy
