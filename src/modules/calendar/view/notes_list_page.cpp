#include "modules/calendar/view/notes_list_page.h"

#include "log/log.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/view/note_host.h"
#include "modules/calendar/view/notes_table_model.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"
#include "modules/ui/table_helpers.h"
#include "modules/ui/host_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vy {

namespace {

QString iso_day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

std::vector<ColumnSpec> column_specs()
{
    return {
        { QStringLiteral("date"), 110, 170, false },
        { QStringLiteral("text"), 260, 640, true },
    };
}

// The page as the note flows see it when no month view is there to delete
// through: the page's own store, nothing to repaint but the page.
class PageNoteHost final : public NoteFlowHost {
public:
    PageNoteHost(std::shared_ptr<NoteStore> store, WorkspaceToken workspace, QWidget *page)
        : m_store(std::move(store))
        , m_workspace(std::move(workspace))
        , m_page(page)
    {
    }
    QWidget *note_host_widget() override { return m_page; }
    std::shared_ptr<NoteStore> model() override { return m_store; }
    WorkspaceToken note_workspace() override { return m_workspace; }
    void hide_tooltip() override { }

private:
    std::shared_ptr<NoteStore> m_store;
    WorkspaceToken m_workspace;
    QWidget *m_page;
};

// The month view of an object: through the window's calendar page, or the
// object's own when it is the calendar page.
MonthView *month_view_of(QObject *object)
{
    if (auto *host = dynamic_cast<HostWindow *>(object)) {
        if (auto *calendar = dynamic_cast<CalendarPageView *>(host->calendar_widget())) {
            if (MonthView *view = calendar->month_view())
                return view;
        }
    }
    if (auto *calendar = dynamic_cast<CalendarPageView *>(object))
        return calendar->month_view();
    return nullptr;
}

// The first month view on the way up from the page, then the page's window's.
MonthView *find_month_view(QWidget *page)
{
    for (QObject *object = page; object; object = object->parent()) {
        if (MonthView *view = month_view_of(object))
            return view;
    }
    return month_view_of(page->window());
}

// The month view repaints its cells now, not at the next paint it would get.
void repaint_month_view(NoteFlowHost &host)
{
    if (QWidget *widget = host.note_host_widget())
        widget->update();
}

QString delete_failed_text(int failed, int total)
{
    if (total == 1)
        return kNoteDeleteFailedText;
    if (failed == total)
        return QStringLiteral("Не удалось удалить заметки. Попробуйте ещё раз.");
    return QStringLiteral("Не удалось удалить заметки: %1 из %2, остальные удалены. Попробуйте ещё раз.")
        .arg(failed)
        .arg(total);
}

} // namespace

NotesListPage::NotesListPage(std::shared_ptr<NoteModel> model, QWidget *parent, bool defer_initial_load)
    : QWidget(parent)
    , m_model(std::move(model))
{
    setObjectName(QString::fromLatin1(kNotesPageName));

    m_table_model = new NotesTableModel(this);
    m_proxy = new NotesSortProxy(this);
    m_proxy->setSourceModel(m_table_model);
    m_proxy->setSortRole(Qt::UserRole);
    m_proxy->setSortCaseSensitivity(Qt::CaseInsensitive);

    m_table = new QTableView(this);
    m_table->setObjectName(QString::fromLatin1(kNotesTableName));
    configure_list_page_table(m_table, m_proxy);
    connect(m_table, &QTableView::customContextMenuRequested, this,
        [this](const QPoint &pos) { VY_UI_GUARD(NotesListPage, [&] { _open_context_menu(pos); }); });
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex &index) { edit_note(index); });

    m_back_button = new QPushButton(QStringLiteral("Назад"), this);
    m_back_button->setObjectName(QString::fromLatin1(kNotesBackName));
    m_back_button->setToolTip(QStringLiteral("Вернуться в календарь"));
    m_refresh_button = new QPushButton(QStringLiteral("Обновить"), this);
    m_refresh_button->setObjectName(QString::fromLatin1(kNotesRefreshName));
    m_delete_button = new QPushButton(QStringLiteral("Удалить"), this);
    m_delete_button->setObjectName(QString::fromLatin1(kNotesDeleteName));
    m_close_button = new QPushButton(QStringLiteral("×"), this);
    m_close_button->setObjectName(QString::fromLatin1(kNotesCloseName));
    m_close_button->setToolTip(QStringLiteral("Закрыть список и вернуться в календарь"));
    m_close_button->setMaximumWidth(36);

    connect(m_back_button, &QPushButton::clicked, this, [this] { go_back(); });
    connect(m_close_button, &QPushButton::clicked, this, [this] { go_back(); });
    connect(m_refresh_button, &QPushButton::clicked, this, [this] { reload(); });
    connect(m_delete_button, &QPushButton::clicked, this, [this] { delete_selected_notes(); });

    m_columns = new AdaptiveColumnController(m_table, column_specs());

    auto *toolbar = new QHBoxLayout;
    toolbar->addWidget(m_back_button);
    toolbar->addWidget(m_refresh_button);
    toolbar->addWidget(m_delete_button);
    toolbar->addStretch(1);
    toolbar->addWidget(m_close_button);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(toolbar);
    layout->addWidget(m_table, 1);

    if (!defer_initial_load)
        reload();
}

NotesListPage::~NotesListPage() = default;

void NotesListPage::reload()
{
    VY_UI_GUARD(NotesListPage, [&] {
        VY_LOG_INFO("NotesListPage.reload — наполнение таблицы всеми заметками");
        // The window keeps its workspace shut while it may not be read (the
        // server edition's before a sign-in): the page then shows nothing.
        if (!workspace_readable(this, QStringLiteral("notes_page_reload"))) {
            clear();
            return;
        }
        std::optional<QList<Note>> notes = m_model ? m_model->get_all_notes() : QList<Note>();
        if (!notes) {
            // The database did not answer: an empty table would look as if
            // every note were gone, so the rows read last stay.
            show_workspace_unreachable_note(this);
            return;
        }
        clear_workspace_unreachable_note(this);
        QList<Note> ordered = std::move(*notes);
        std::stable_sort(ordered.begin(), ordered.end(), [](const Note &a, const Note &b) { return a.date < b.date; });
        _show_notes(std::move(ordered));
    });
}

void NotesListPage::apply_notes(const QList<DatedNote> &notes)
{
    QList<Note> rows;
    rows.reserve(notes.size());
    for (const DatedNote &note : notes)
        rows.append({ note.first, note.second });
    _show_notes(std::move(rows));
}

void NotesListPage::_show_notes(QList<Note> notes)
{
    // Every fill goes back to date order, whatever column was sorted last.
    // The proxy's stable sort starts from the order it holds, so it first
    // returns to the table's own: notes of one date then keep the order
    // handed in, not the one of the last text sort.
    m_proxy->sort(-1);
    m_table_model->update_notes(std::move(notes));
    _apply_column_sizes();
    m_table->horizontalHeader()->setSortIndicator(NotesTableModel::COL_DATE, Qt::AscendingOrder);
    m_proxy->sort(NotesTableModel::COL_DATE, Qt::AscendingOrder);
    VY_LOG_INFO("Таблица всех заметок обновлена");
}

void NotesListPage::clear()
{
    m_table_model->update_notes({});
    _apply_column_sizes();
}

void NotesListPage::set_model(std::shared_ptr<NoteModel> model)
{
    m_model = std::move(model);
    reload();
}

void NotesListPage::set_on_notes_back(std::function<void()> handler)
{
    m_on_notes_back = std::move(handler);
}

void NotesListPage::go_back()
{
    VY_UI_GUARD(NotesListPage, [&] {
        if (m_on_notes_back) {
            m_on_notes_back();
            return;
        }
        if (const auto *provider = dynamic_cast<const NotesBackProvider *>(parent())) {
            if (const std::function<void()> back = provider->on_notes_back())
                back();
        }
    });
}

void NotesListPage::edit_note(const QModelIndex &proxy_index)
{
    VY_UI_GUARD(NotesListPage, [&] {
        const std::optional<Note> note = _note_at(proxy_index);
        if (!note)
            return;
        VY_LOG_INFO("NotesListPage._edit_note — редактирование заметки по двойному клику");
        if (!m_model)
            throw std::runtime_error("the notes page has no note store");
        if (!workspace_writable(this, NOTES_ACTION))
            return;
        // Held for the dialog's run: a workspace switch meanwhile hands the
        // page another store, and the edit is written only while the page
        // still shows the workspace the note was read from.
        const std::shared_ptr<NoteModel> store = m_model;
        if (!edit_note_by_dialog(store, _workspace(), note->date, note->text, this))
            return;
        reload();
        _tell_month_view();
        VY_LOG_INFO("Заметка обновлена");
    });
}

void NotesListPage::delete_selected_notes()
{
    VY_UI_GUARD(NotesListPage, [&] {
        const QList<Note> notes = _selected_notes();
        if (notes.isEmpty() || !workspace_writable(this, NOTES_ACTION))
            return;
        QStringList lines;
        QList<std::pair<QVariant, QString>> pairs;
        for (const Note &note : notes) {
            lines << QStringLiteral("Удалить заметку на ") + iso_day(note.date) + QStringLiteral("?");
            pairs.append({ QVariant(note.date), note.text });
        }
        const WorkspaceToken asked_on = _workspace();
        if (!ask_yes_no(this, QStringLiteral("Удалить заметки"), lines.join(QLatin1Char('\n')))) {
            VY_LOG_DEBUG("Удаление заметки отменено");
            return;
        }
        // The notes asked about belong to the workspace the question was asked on.
        if (!still_on_workspace_or_warn(this, asked_on,
                QStringLiteral("Пока был открыт вопрос, сменилась рабочая база данных. Ничего не удалено."))) {
            reload();
            return;
        }

        // Through the month view when there is one, so that it forgets the
        // badges of exactly the dates concerned.
        int failed = 0;
        auto *month = dynamic_cast<NoteFlowHost *>(find_month_view(this));
        if (month) {
            failed = delete_notes_and_refresh(*month, pairs);
            repaint_month_view(*month);
        } else {
            PageNoteHost own(m_model, asked_on, this);
            failed = delete_notes_and_refresh(own, pairs);
        }
        reload();
        _tell_month_view();
        VY_LOG_INFO("Заметки удалены");
        if (failed > 0)
            show_note_message(
                this, QMessageBox::Warning, kNoteErrorTitle, delete_failed_text(failed, int(notes.size())));
    });
}

WorkspaceToken NotesListPage::_workspace() const
{
    return note_store_workspace(this, m_model.get(), [this] { return m_model.get(); });
}

void NotesListPage::_tell_month_view()
{
    MonthView *view = find_month_view(this);
    if (!view)
        return;
    if (auto *host = dynamic_cast<NoteFlowHost *>(view)) {
        // No dates: the month view reads all notes again.
        _emit_notes_changed(*host);
        repaint_month_view(*host);
        return;
    }
    view->refresh_highlights();
    view->update_more_buttons();
}

void NotesListPage::_open_context_menu(const QPoint &pos)
{
    const QModelIndex index = m_table->indexAt(pos);
    if (!index.isValid())
        return;
    m_table->selectRow(index.row());
    m_table->setCurrentIndex(index);
    if (!_note_at(index))
        return;

    QMenu menu(this);
    menu.setObjectName(QString::fromLatin1(kNotesMenuName));
    QAction *edit = menu.addAction(QStringLiteral("Редактировать"));
    QAction *remove = menu.addAction(QStringLiteral("Удалить"));
    const QPersistentModelIndex target(index);
    QAction *chosen = menu.exec(m_table->viewport()->mapToGlobal(pos));
    if (chosen == edit && target.isValid())
        edit_note(target);
    else if (chosen == remove)
        delete_selected_notes();
}

std::optional<Note> NotesListPage::_note_at(const QModelIndex &proxy_index) const
{
    if (!proxy_index.isValid() || proxy_index.model() != m_proxy)
        return std::nullopt;
    return m_table_model->note_at(m_proxy->mapToSource(proxy_index).row());
}

QList<Note> NotesListPage::_selected_notes() const
{
    QList<Note> out;
    QModelIndexList rows = m_table->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const QModelIndex &index : rows) {
        if (std::optional<Note> note = _note_at(index))
            out << *note;
    }
    if (out.isEmpty()) {
        if (std::optional<Note> note = _note_at(m_table->currentIndex()))
            out << *note;
    }
    return out;
}

void NotesListPage::_apply_column_sizes()
{
    m_columns->apply();
}

void NotesListPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _apply_column_sizes();
}

void NotesListPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _apply_column_sizes();
}

} // namespace vy
