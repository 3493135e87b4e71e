/*
 * Runs a modal list of one date's notes, with a delete button in each row and an input for a new
 * note. The constructor builds the widgets and then loads the rows. Both delete and create check
 * the workspace, write through the shared store and then reload the table from it, so the rows
 * show what the store holds and not local edits. A write that fails leaves the table and m_changed
 * as they were. Callers learn of changes through changed(), not through the dialog's result code.
 */
#include "modules/calendar/view/date_events_dialog.h"

#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/view/note_host.h"
#include "modules/calendar/note_model.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <stdexcept>

namespace vy {

namespace {

// Gives 5 March 2024 as 2024-03-05; an invalid date gives an empty string.
QString iso_day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

// The item has no owner until setItem hands it to a table. Only the editable flag is cleared, so
// the cell can still be selected.
QTableWidgetItem *read_only_item(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

DateEventsDialog::DateEventsDialog(
    const QDate &date, std::shared_ptr<NoteStore> model, WorkspaceToken workspace, QWidget *parent)
    : QDialog(parent)
    , m_date(date)
    , m_model(std::move(model))
    , m_workspace(std::move(workspace))
{
    setWindowTitle(QStringLiteral("События на ") + iso_day(date));
    setModal(true);
    resize(620, 420);
    setMinimumSize(560, 380);
    VY_UI_GUARD(DateEventsDialog, [&] {
        // _fill_table writes into m_table, so the widgets must exist first.
        _build();
        _fill_table();
    });
}

void DateEventsDialog::_build()
{
    m_table = new QTableWidget(0, 3, this);
    m_table->setObjectName(QString::fromLatin1(kDateEventsTableName));
    m_table->setHorizontalHeaderLabels(
        { QStringLiteral("№"), QStringLiteral("Текст заметки"), QStringLiteral("Действие") });
    m_table->verticalHeader()->setVisible(false);
    QHeaderView *header = m_table->horizontalHeader();
    // The number and button columns keep 40 and 120 pixels; the text column takes whatever width
    // is left when the dialog is resized.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->resizeSection(0, 40);
    header->resizeSection(2, 120);

    m_input = new QPlainTextEdit(this);
    m_input->setObjectName(QString::fromLatin1(kNewNoteTextName));
    m_input->setPlaceholderText(QStringLiteral("Введите текст новой заметки…"));
    m_input->setFixedHeight(80);

    auto *create = new QPushButton(QStringLiteral("Создать заметку"), this);
    create->setObjectName(QString::fromLatin1(kCreateNoteName));
    auto *back = new QPushButton(QStringLiteral("Назад"), this);
    back->setObjectName(QString::fromLatin1(kDateEventsBackName));
    connect(create, &QPushButton::clicked, this, [this] { VY_UI_GUARD(DateEventsDialog, [&] { _on_create(); }); });
    // Notes are written at once, so leaving by this button takes nothing back.
    connect(back, &QPushButton::clicked, this, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(create);
    buttons->addStretch(1);
    buttons->addWidget(back);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addWidget(m_input);
    layout->addLayout(buttons);
}

void DateEventsDialog::_fill_table()
{
    if (!m_model)
        throw std::runtime_error("the dialog has no note store");
    // When the store gives no list, the table is empty, just as for a date without notes.
    const QStringList texts = m_model->get_notes(m_date).value_or(QStringList());
    // Going through zero rows drops the old items and buttons, so no button bound to an earlier
    // list stays in the table.
    m_table->setRowCount(0);
    m_table->setRowCount(int(texts.size()));
    for (int row = 0; row < texts.size(); ++row) {
        const QString &text = texts.at(row);
        QTableWidgetItem *number = read_only_item(QString::number(row + 1));
        number->setTextAlignment(Qt::AlignCenter);
        m_table->setItem(row, 0, number);
        m_table->setItem(row, 1, read_only_item(text));

        auto *remove = new QPushButton(QStringLiteral("Удалить"), m_table);
        remove->setObjectName(QString::fromLatin1(kDeleteNoteName));
        // The row's text, not its index: the table is refilled after each change.
        connect(remove, &QPushButton::clicked, this,
            [this, text] { VY_UI_GUARD(DateEventsDialog, [&] { _on_delete(text); }); });
        m_table->setCellWidget(row, 2, remove);
    }
}

void DateEventsDialog::_on_delete(const QString &text)
{
    if (!ask_yes_no(this, QStringLiteral("Подтвердить удаление"),
            QStringLiteral("Удалить заметку на ") + iso_day(m_date) + QStringLiteral("?")))
        return;
    // Checked after the question, because the workspace may switch while that box is open.
    if (!_still_on_workspace(QStringLiteral("Заметка не удалена.")))
        return;
    // Any status but Failed goes on to the reload, which also clears away a row whose note is
    // already gone.
    if (m_model->delete_note(m_date, text) == NoteWriteStatus::Failed) {
        show_note_message(this, QMessageBox::Warning, kNoteErrorTitle, kNoteDeleteFailedText);
        return;
    }
    m_changed = true;
    _fill_table();
    _refresh_month_view();
}

void DateEventsDialog::_on_create()
{
    // The store gets the trimmed text; input of only spaces and line breaks counts as empty and is
    // turned down here.
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty()) {
        show_note_message(
            this, QMessageBox::Information, QStringLiteral("Заметки"), QStringLiteral("Введите текст заметки."));
        return;
    }
    // The warning gets the text untrimmed, as typed, because the dialog closes and its input goes
    // with it.
    if (!_still_on_workspace(
            QStringLiteral("Заметка не сохранена. Введённый текст — в подробностях."), m_input->toPlainText()))
        return;
    if (m_model->add_note(m_date, text) == NoteWriteStatus::Failed) {
        // The typed text stays in the input for another try.
        show_note_message(this, QMessageBox::Warning, kNoteErrorTitle, kNoteSaveFailedText);
        return;
    }
    m_changed = true;
    // Cleared only after the write went through, so the input is ready for the next note.
    m_input->clear();
    _fill_table();
}

bool DateEventsDialog::_still_on_workspace(const QString &not_saved, const QString &typed)
{
    if (still_on_workspace_or_warn(this, m_workspace,
            QStringLiteral("Пока список был открыт, сменилась рабочая база данных. ") + not_saved, typed))
        return true;
    // Closes the dialog, so a caller that gets false must return without touching the store.
    reject();
    return false;
}

void DateEventsDialog::_refresh_month_view()
{
    // The parent may be null or no note host; the cast then gives null and there is nothing to
    // refresh.
    auto *host = dynamic_cast<NoteFlowHost *>(parentWidget());
    if (!host)
        return;
    host->forget_note_badges(m_date);
    host->refresh_highlights();
    host->update_more_buttons();
    parentWidget()->update();
}

} // namespace vy
