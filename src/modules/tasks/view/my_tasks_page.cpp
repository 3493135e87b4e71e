/*
 * Builds the tasks page and moves task lists into its table, either from the shared provider or
 * from a read of the page's own. Both ways end in show_tasks, which swaps the model's rows, sets
 * the error label and refits the columns. In the other direction a double click or Enter is mapped
 * from the sorted proxy row to the model's task and leaves as taskActivated. A right click needs
 * more than the task holds, so it reads the project from the database before the menu is built.
 */
#include "modules/tasks/view/my_tasks_page.h"

#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/view/tzooz_viewer_dialog.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/tasks/view/tasks_table_model.h"
#include "modules/ui/sorting_proxy.h"
#include "modules/ui/table_helpers.h"
#include "modules/ui/host_window.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

namespace vy {

namespace {

// The keys repeat TasksTableModel::column_keys() in the same order; keep the two lists in step
// when a column is added or moved.
std::vector<ColumnSpec> column_specs()
{
    return {
        { QStringLiteral("hot"), 28, 34, false },
        { QStringLiteral("due_date"), 120, 160, false },
        { QStringLiteral("task_type"), 160, 220, false },
        { QStringLiteral("status_label"), 160, 220, false },
        { QStringLiteral("project_number"), 140, 200, false },
        { QStringLiteral("title"), 200, 360, true },
        { QStringLiteral("law_regime"), 120, 180, false },
        { QStringLiteral("customer_name"), 200, 320, true },
    };
}

// Only a direct parent that is a HostWindow counts. The cast of a null parent gives null, so a
// page without a parent simply has no context.
AppContextBase *context_of(QWidget *parent)
{
    auto *host = dynamic_cast<HostWindow *>(parent);
    return host ? host->context() : nullptr;
}

} // namespace

MyTasksPage::MyTasksPage(QWidget *parent)
    : QWidget(parent)
    , m_context(context_of(parent))
{
    setObjectName(QStringLiteral("myTasksPage"));
    // Makes the list type known to Qt at run time, which a queued delivery of a signal carrying it
    // depends on.
    qRegisterMetaType<QList<ProjectTask>>();

    m_model = new TasksTableModel(this);
    m_proxy = new TasksSortProxy(this);
    m_proxy->setSourceModel(m_model);
    // The user role holds real dates where the display role holds text. Sorted as text,
    // "01.04.2026" would come before "05.03.2026", although it is the later day.
    m_proxy->setSortRole(Qt::UserRole);
    m_proxy->setSortCaseSensitivity(Qt::CaseInsensitive);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("tasksTable"));
    m_table->setModel(m_proxy);
    m_table->setAlternatingRowColors(true);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSortingEnabled(true);
    configure_standard_table_view(m_table);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter sits on the table itself, not its viewport, because the table is what receives
    // the key presses.
    m_table->installEventFilter(this);
    m_columns = new AdaptiveColumnController(m_table, column_specs());

    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex &index) { activate(index); });
    connect(m_table, &QTableView::customContextMenuRequested, this,
        [this](const QPoint &pos) { VY_UI_GUARD(MyTasksPage, [&] { open_context_menu(pos); }); });

    m_back = new QPushButton(QStringLiteral("Назад"), this);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setToolTip(QStringLiteral("Вернуться в календарь"));
    m_refresh = new QPushButton(QStringLiteral("Обновить"), this);
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("closeButton"));
    m_close->setText(QStringLiteral("×"));
    m_close->setToolTip(QStringLiteral("Закрыть список задач"));
    m_close->setAutoRaise(true);
    m_close->setMaximumWidth(28);

    // Both buttons only emit backRequested; the page does not hide itself, so leaving it is up to
    // whoever is connected.
    connect(m_back, &QPushButton::clicked, this, &MyTasksPage::backRequested);
    connect(m_close, &QToolButton::clicked, this, &MyTasksPage::backRequested);
    connect(m_refresh, &QPushButton::clicked, this, [this] { VY_UI_GUARD(MyTasksPage, [&] { refresh_tasks(); }); });

    m_error = new QLabel(TASKS_LOAD_FAILED_TEXT, this);
    m_error->setObjectName(QStringLiteral("tasksLoadError"));
    m_error->setStyleSheet(QStringLiteral("color: #b01717;"));
    m_error->setVisible(false);

    auto *controls = new QHBoxLayout;
    controls->addWidget(m_back);
    controls->addWidget(m_refresh);
    controls->addStretch(1);
    controls->addWidget(m_close);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(m_error);
    layout->addWidget(m_table, 1);

    // Sorting is already enabled, so moving the indicator also sorts the proxy, and the page
    // starts with the nearest due date on top.
    m_table->horizontalHeader()->setSortIndicator(TasksTableModel::COL_DUE_DATE, Qt::AscendingOrder);
}

MyTasksPage::~MyTasksPage()
{
    // Cut before the members go: QObject would drop the connection only in its own destructor,
    // when the page's part of the object no longer exists.
    disconnect(m_provider_connection);
}

void MyTasksPage::set_session_factory(std::optional<db::SessionFactory> factory)
{
    // Equal means both absent or both present with equal values. Once has_value() agrees, testing
    // one side is enough to allow both dereferences. This has to be worked out before the move
    // below empties the argument.
    const bool same = factory.has_value() == m_factory.has_value() && (!factory || *factory == *m_factory);
    m_factory = std::move(factory);
    if (!same && m_open_menu)
        m_open_menu->close();
}

// The context argument is ignored; context() keeps the value found at construction.
void MyTasksPage::set_session_factory(const db::SessionFactory &factory, AppContextBase *)
{
    set_session_factory(std::optional<db::SessionFactory>(factory));
}

TasksDataProvider *MyTasksPage::tasks_provider() const
{
    return m_provider.data();
}

void MyTasksPage::set_tasks_provider(QObject *provider)
{
    auto *next = qobject_cast<TasksDataProvider *>(provider);
    // Null also equals a provider that was never set or is already destroyed, so with null the
    // shortcut is taken only when no connection is left to cut.
    if (next == m_provider.data() && (next || !m_provider_connection))
        return;
    disconnect(m_provider_connection);
    m_provider_connection = {};
    m_provider = next;
    if (!next)
        return;
    m_provider_connection = connect(next, &TasksDataProvider::tasksChanged, this, &MyTasksPage::on_provider_tasks);
    // The provider may have announced its list before this page was connected, so the stored one
    // is shown now instead of waiting for the next signal.
    show_tasks(next->tasks(), next->last_read_failed());
}

void MyTasksPage::on_provider_tasks(const QList<ProjectTask> &tasks)
{
    // The signal carries only the list, so the failure flag is asked from the provider.
    show_tasks(tasks, m_provider && m_provider->last_read_failed());
}

void MyTasksPage::refresh_tasks()
{
    if (!workspace_readable(this, QStringLiteral("tasks_page_refresh"))) {
        // Rows listed earlier are removed too, not just left without a refresh.
        clear_tasks();
        return;
    }
    if (m_provider) {
        // Nothing is shown from here: the list comes back through on_provider_tasks. While the
        // provider awaits a published list it emits nothing and the table stays as it is.
        m_provider->refresh_tasks();
        return;
    }
    TasksReadResult result = read_tasks(m_factory);
    show_tasks(std::move(result.tasks), result.failed);
}

// Empties this page only; the provider keeps its list and can show it here again with its next
// announcement.
void MyTasksPage::clear_tasks()
{
    show_tasks({}, false);
}

void MyTasksPage::show_tasks(QList<ProjectTask> tasks, bool read_failed)
{
    // The provider also serves the home page's preview, which reads the open
    // file before a sign-in; this page shows nothing while the window keeps
    // its workspace shut.
    if (!tasks.isEmpty() && !workspace_readable(this, QStringLiteral("tasks_page_show"))) {
        tasks.clear();
        read_failed = false;
    }
    // The provider announces its current list again on every refresh; the
    // same list shown already needs no new model.
    if (tasks.isEmpty() || !tasks.isSharedWith(m_model->tasks())) {
        // Unsorted while the model is reset; the provider's tasks come in
        // the page's order, which then needs no sort.
        m_proxy->sort(-1);
        // isSharedWith compares the storage, not the contents: a list read anew resets the model
        // even when all its tasks are equal to the old ones.
        m_model->update_tasks(std::move(tasks));
    }
    m_error->setVisible(read_failed);
    // Runs for a kept list as well, so a sort the user chose in the header lasts only until the
    // next announcement.
    show_ascending(m_table, m_proxy, TasksTableModel::COL_DUE_DATE);
    // Measured on the announcement, shown or not, on the rows in the order
    // they show in: the page's showing only fits the columns to the view.
    m_columns->measure();
    m_columns->apply();
}

// The receiver is the connection's context, so Qt drops the connection when the receiver is
// destroyed and the slot cannot run after that.
QMetaObject::Connection MyTasksPage::connect_task_activated(
    QObject *receiver, std::function<void(qint64 project_id)> slot)
{
    return connect(this, &MyTasksPage::taskActivated, receiver, std::move(slot));
}

QMetaObject::Connection MyTasksPage::connect_back_requested(QObject *receiver, std::function<void()> slot)
{
    return connect(this, &MyTasksPage::backRequested, receiver, std::move(slot));
}

void MyTasksPage::activate(const QModelIndex &proxy_index)
{
    if (!proxy_index.isValid())
        return;
    // The index must belong to the proxy. After sorting, the first visible row may be, say, row 4
    // of the model, and task_at counts model rows.
    const std::optional<ProjectTask> task = m_model->task_at(m_proxy->mapToSource(proxy_index).row());
    if (task && task->project_id > 0)
        Q_EMIT taskActivated(task->project_id);
}

bool MyTasksPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Return and the keypad's Enter are separate key codes. The press is swallowed even when
        // no row is current.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Handled here, so that the view's own activation on Enter does
            // not open the card a second time.
            activate(m_table->currentIndex());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Gives nothing without a factory, for an id of 0 or less, for a shut workspace and after a logged
// read error. The session ends with the try block, so none is held open while the menu is up.
std::optional<Project> MyTasksPage::load_project(qint64 project_id) const
{
    if (!m_factory || project_id <= 0 || !workspace_readable(this, QStringLiteral("tasks_page_project")))
        return std::nullopt;
    try {
        db::Session session = m_factory->open();
        return find_project(session, project_id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить проект для изменения статуса: {}", log::describe_exception(e));
    }
    return std::nullopt;
}

// Offers the project menu for the row under the pointer, built on a project read just now rather
// than on the listed task. Once the menu closes the list is refreshed whether or not an entry was
// chosen.
void MyTasksPage::open_context_menu(const QPoint &pos)
{
    const QModelIndex index = m_table->indexAt(pos);
    if (!index.isValid())
        return;
    const std::optional<ProjectTask> task = m_model->task_at(m_proxy->mapToSource(index).row());
    if (!task)
        return;
    const std::optional<Project> project = load_project(task->project_id);
    if (!project)
        return;

    QWidget *menu_parent = parentWidget() ? parentWidget() : this;
    // exec() below runs its own event loop, in which the page can be deleted. The callbacks
    // therefore hold this guarded pointer and test it instead of capturing this.
    QPointer<MyTasksPage> self(this);
    auto info = [self](const QString &text) {
        if (self)
            show_message_box(self, QMessageBox::Information, QStringLiteral("Навигация"), text);
    };
    std::unique_ptr<QMenu> menu = build_project_context_menu(
        menu_parent, { *project }, true,
        [self](const Project &p) {
            if (!self)
                return;
            // Called from a menu action, so an exception must stop here: Qt does not support
            // exceptions passing through its event loop.
            try {
                open_tzooz_dialog(self, p);
            } catch (const std::exception &e) {
                VY_LOG_ERROR("Не удалось открыть окно ТЗ/ООЗ: {}", log::describe_exception(e));
            }
        },
        [info](const Project &) { info(QStringLiteral("Навигация к дате проекта будет подключена позже.")); },
        [info](const Project &) { info(QStringLiteral("Навигация к окончанию контракта будет подключена позже.")); });
    if (!menu)
        return;
    // Lets set_session_factory close the menu while exec() is running, which makes exec() return.
    // The pointer clears itself when the menu is deleted.
    m_open_menu = menu.get();
    // The position is in viewport coordinates, below the header, so the viewport has to translate
    // it.
    menu->exec(m_table->viewport()->mapToGlobal(pos));
    menu.reset();
    // The page may be gone when the menu's action closed its window.
    if (self)
        refresh_tasks();
}

void MyTasksPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // measure() is left to show_tasks, so a run of resize events does not repeat it.
    m_columns->apply();
}

void MyTasksPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_columns->apply();
}

} // namespace vy
