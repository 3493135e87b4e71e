/*
 * Builds the table page of projects and its archive variant, and decides when the shown rows must
 * be read again. A reload asks whether the workspace may be read, fetches a list through the
 * function project_reader() gives, and hands it to apply_projects(), which fills the model, sorts,
 * measures the columns and notes the stores' write generations. That note, with a flag cleared by
 * the context's change signal, lets reload_if_changed() skip needless reads. The reading functions
 * are static and work from a ProjectSource alone, so the registry check can run them on a worker
 * thread without the widget. The archive page swaps the reading, the failure text and the menu,
 * and adds the restore.
 */
#include "modules/project/view/project_list_widget.h"

#include "app/app_context_base.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/contracts/contract_rules.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/auth_manager.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_model.h"
#include "modules/project/view/project_table_model.h"
#include "modules/project/view/tzooz_viewer_dialog.h"
#include "modules/ui/sorting_proxy.h"
#include "modules/ui/table_helpers.h"
#include "modules/ui/host_window.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

namespace vy {

namespace {

// Prefers the store it is handed; otherwise makes one over the factory that lives only as long as
// the returned pointer. With neither it throws, which reload() turns into the note that the
// workspace cannot be reached.
std::shared_ptr<ProjectModel> store_of(const ProjectSource &source)
{
    if (source.projects)
        return source.projects;
    if (!source.factory)
        throw std::runtime_error("нет подключения к базе проектов");
    return std::make_shared<ProjectModel>(*source.factory);
}

// The active contracts for the row marks; none when they cannot be had.
QList<Contract> contracts_for_marks(const ProjectSource &source, db::Session *session)
{
    std::shared_ptr<ContractsModel> model = source.contracts;
    if (!model && source.factory) {
        // The marks are an extra: neither a store that cannot be made nor a failed query may cost
        // the page its projects, so both are logged here and not passed on to reload().
        try {
            model = std::make_shared<ContractsModel>(*source.factory);
        } catch (const std::exception &e) {
            VY_LOG_WARNING("Не удалось инициализировать ContractsModel: {}", e.what());
        }
    }
    if (!model)
        return {};
    try {
        return model->get_active_contracts(session);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось загрузить контракты для подсветки проектов: {}", e.what());
        return {};
    }
}

} // namespace

// One entry for each table column, in the column order of the model: the constructor indexes the
// list by COL_NUMBER and takes its last entry to be the created_at column. A column added or moved
// in the model must be added or moved here too.
const std::vector<ColumnSpec> &ProjectListWidget::column_specs()
{
    // Built once, on the first call, and shared afterwards; whoever wants other widths changes a
    // copy, as the constructor does.
    static const std::vector<ColumnSpec> specs {
        { QStringLiteral("hot"), 28, 34, false },
        { QStringLiteral("status"), 120, 200, false },
        { QStringLiteral("number"), 140, 220, false },
        { QStringLiteral("tender_type"), 120, 200, false },
        { QStringLiteral("customer_name"), 200, 360, true },
        { QStringLiteral("inn"), 90, 130, false },
        { QStringLiteral("name"), 240, 460, true },
        { QStringLiteral("submission_end"), 170, 240, false },
        { QStringLiteral("tender_date"), 170, 240, false },
        { QStringLiteral("platform"), 170, 260, true },
        { QStringLiteral("nmck"), 140, 220, false },
        { QStringLiteral("created_at"), 120, 200, false },
    };
    return specs;
}

ProjectListWidget::ProjectListWidget(std::optional<db::SessionFactory> session_factory, AppContextBase *app_context,
    QWidget *parent, bool defer_initial_load)
    : QWidget(parent)
    , m_factory(std::move(session_factory))
{
    setObjectName(QStringLiteral("projectListPage"));
    // Comes before the first reload, since current_source() hands out the stores that are set
    // here.
    take_context(app_context);

    m_model = new ProjectTableModel({}, this);
    m_proxy = new ProjectSortProxy(this);
    // From here on the table's indexes are the proxy's. A row must go through mapToSource() before
    // project_at() is asked for it, or a sorted table would give another project.
    m_proxy->setSourceModel(m_model);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("projectTable"));
    configure_list_page_table(m_table, m_proxy);
    // Sorted in the default order from the start: a table that sorts on
    // enabling sorts by its first column, the indicator, and would sort the
    // first list by it before its default sort.
    _apply_default_sort();
    connect(m_table, &QTableView::customContextMenuRequested, this, &ProjectListWidget::on_context_menu_requested);
    // The clicked index is not used: the press has already made that cell the current one, and
    // open_current_project() starts from there.
    connect(m_table, &QTableView::doubleClicked, this,
        [this] { VY_UI_GUARD(ProjectListWidget, [&] { open_current_project(); }); });

    m_back_button = new QPushButton(QStringLiteral("Назад"), this);
    m_back_button->setObjectName(QStringLiteral("backButton"));
    m_back_button->setToolTip(QStringLiteral("Вернуться в календарь"));
    m_refresh_button = new QPushButton(QStringLiteral("Обновить"), this);
    m_refresh_button->setObjectName(QStringLiteral("refreshButton"));
    m_sync_button = new QPushButton(QStringLiteral("Актуализировать ЕИС"), this);
    m_sync_button->setObjectName(QStringLiteral("syncButton"));
    m_sync_button->setToolTip(QStringLiteral("Обновить проекты до подписания контракта"));
    m_close_button = new QPushButton(QStringLiteral("×"), this);
    m_close_button->setObjectName(QStringLiteral("closeButton"));
    m_close_button->setToolTip(QStringLiteral("Закрыть список и вернуться в календарь"));
    m_close_button->setMaximumWidth(36);

    connect(m_refresh_button, &QPushButton::clicked, this, [this] { reload(); });
    connect(m_sync_button, &QPushButton::clicked, this, [this] {
        VY_UI_GUARD(
            ProjectListWidget, [&] { run_project_sync(QStringLiteral("sync"), false, QStringLiteral("manual")); });
    });
    // Both buttons only emit the signal; leaving the page is up to the receiver connected to it.
    connect(m_back_button, &QPushButton::clicked, this, &ProjectListWidget::back_requested);
    connect(m_close_button, &QPushButton::clicked, this, &ProjectListWidget::back_requested);

    // The check is given the button so that it can disable it while a job runs.
    m_registry_check = new ProjectRegistryCheck(this, m_sync_button);
    // Asked anew at each start of a check, so the store is the one the page has then. A pointer
    // captured here would stay that of the first context.
    m_registry_check->set_store_provider([this] { return m_project_model; });
    connect(m_registry_check, &ProjectRegistryCheck::finished, this, &ProjectListWidget::project_sync_finished);
    connect(m_registry_check, &ProjectRegistryCheck::reload_requested, this, [this] { reload(); });

    // The hidden "Добавлен" column is left out of the fitting: counted with
    // the others, its width would stay empty at the right of the table while
    // the visible columns are cut.
    std::vector<ColumnSpec> fitted = column_specs();
    // Relies on created_at being the last entry of column_specs().
    fitted.pop_back();
    // A registry number is read whole or not at all: its column never gets
    // narrower than a 19-digit number in the table's font.
    constexpr int kColumnPadding = 16;
    constexpr int kRegistryNumberDigits = 19;
    ColumnSpec &number = fitted[ProjectTableModel::COL_NUMBER];
    const int number_width
        = QFontMetrics(m_table->font()).horizontalAdvance(QString(kRegistryNumberDigits, QLatin1Char('0')))
        + kColumnPadding;
    // With zeros 8 pixels wide the number needs 19 * 8 + 16 = 168, which replaces the listed
    // minimum of 140. With zeros 12 pixels wide it would be 244, and the cap holds it at 220, so
    // that the minimum never passes the maximum.
    number.min_width = std::min(std::max(number.min_width, number_width), number.max_width);
    m_columns = new AdaptiveColumnController(m_table, std::move(fitted), kColumnPadding);

    auto *toolbar = new QHBoxLayout;
    toolbar->addWidget(m_back_button);
    toolbar->addWidget(m_refresh_button);
    toolbar->addWidget(m_sync_button);
    toolbar->addStretch(1);
    toolbar->addWidget(m_close_button);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(toolbar);
    layout->addWidget(m_table, 1);

    // Hidden, yet still the column of the default order: the proxy sorts by it whether or not it
    // is seen.
    m_table->setColumnHidden(ProjectTableModel::COL_CREATED_AT, true);
    if (!defer_initial_load)
        reload();
}

ProjectListWidget::~ProjectListWidget() = default;

// Points the page at a context and copies its stores. The signal is connected again only for a
// different context, so a repeated call adds no second connection, while the stores are fetched on
// each call because the same context may hold new ones by then. Null leaves the page with its own
// factory alone.
void ProjectListWidget::take_context(AppContextBase *app_context)
{
    if (app_context != m_context) {
        // On the first call the connection is still empty, and disconnecting that does nothing.
        disconnect(m_change_connection);
        // Rows read under the former context no longer count as current. The handler connected
        // below does no more than this either: it clears the flag, and the reading waits for the
        // next reload_if_changed().
        m_shows_current = false;
        if (app_context) {
            // The program's writes and the changes the database reports are
            // all announced here.
            m_change_connection = connect(app_context, &AppContextBase::workspace_data_changed, this,
                [this](const QVariantMap &) { m_shows_current = false; });
        }
    }
    m_context = app_context;
    m_project_model = app_context ? app_context->projects : nullptr;
    m_contracts_model = app_context ? app_context->contracts : nullptr;
}

bool ProjectListWidget::_sync_in_flight() const
{
    return m_registry_check->in_flight();
}

// A copy whose shared pointers keep the stores alive through a read, even if the page is given
// another context meanwhile.
ProjectSource ProjectListWidget::current_source() const
{
    return { m_factory, m_project_model, m_contracts_model };
}

const char *ProjectListWidget::read_failure_message() const
{
    // A string literal, so the pointer stays valid when project_sync_reader() carries it to
    // another thread.
    return "Не удалось загрузить список проектов";
}

QList<Project> ProjectListWidget::read_active_projects(const ProjectSource &source, db::Session *session)
{
    // The list is copied out within this statement, as a store that store_of() has just made may
    // be gone at its end.
    QList<Project> projects = *store_of(source)->get_active_projects(session);
    // Leaves before the contracts are looked up, which saves the registry check a query.
    if (!source.contract_marks)
        return projects;
    return mark_projects_with_expiring_contracts(std::move(projects), contracts_for_marks(source, session));
}

void ProjectListWidget::load_projects()
{
    reload();
}

// Ends in one of three ways: new rows after a read, an empty table while the workspace is shut, or
// the old rows plus a note after a failure. The failure leaves m_shows_current as it was, so rows
// already out of date are tried again by the next reload_if_changed().
void ProjectListWidget::reload()
{
    // The window keeps its workspace shut while it may not be read (in the
    // server edition, before a user is signed in): the page then shows nothing.
    if (!workspace_readable(this, QStringLiteral("page_reload"))) {
        clear_projects();
        return;
    }
    QList<Project> projects;
    try {
        // project_reader() is virtual and gives a plain function, so this one method serves the
        // archive page too. The null session makes the reading use one of its own.
        projects = project_reader()(current_source(), nullptr);
    } catch (const std::exception &e) {
        // The database did not answer: an empty table would look like a
        // workspace without projects, so the rows read last stay.
        VY_LOG_ERROR("{}: {}", read_failure_message(), e.what());
        show_workspace_unreachable_note(this);
        return;
    }
    // Only a read that succeeded takes the note away.
    clear_workspace_unreachable_note(this);
    apply_projects(projects);
}

// The write counters of both stores, with 0 for a store the page does not have. Without a context
// the pair is therefore always 0 and 0, and the flag alone decides.
std::pair<quint64, quint64> ProjectListWidget::store_generations() const
{
    return { m_project_model ? m_project_model->write_generation() : 0,
        m_contracts_model ? m_contracts_model->write_generation() : 0 };
}

// The flag covers announced changes, the counters those that only the stores know of. If the rows
// were applied at 4 and 2 and a project write has moved the pair to 5 and 2, they are out of date
// although the flag is still true.
bool ProjectListWidget::shows_current_rows() const
{
    return m_shows_current && m_store_generations == store_generations();
}

void ProjectListWidget::reload_if_changed()
{
    if (!shows_current_rows())
        reload();
}

void ProjectListWidget::apply_projects(const ProjectList &projects)
{
    // At most one sort per list: unsorted while the model is reset (which
    // would sort in whatever order the user last chose), then in the default
    // order. The page's own reads come in that order and need no sort; a
    // reload hands the calendar's order, which is sorted.
    m_proxy->sort(-1);
    m_model->update_projects(projects);
    show_ascending(m_table, m_proxy, ProjectTableModel::COL_CREATED_AT);
    // Measured in the reload's step, shown or not, on the rows in the order
    // they show in: the page's showing only fits the columns to the view.
    m_columns->measure();
    _apply_column_sizes();
    // Both are set together, because shows_current_rows() tests both: a true flag beside an old
    // pair would cause one more read for nothing.
    m_shows_current = true;
    m_store_generations = store_generations();
}

void ProjectListWidget::clear_projects()
{
    // An emptied table must not pass for a current one, or reload_if_changed() would leave it
    // empty.
    m_shows_current = false;
    m_model->update_projects({});
    _apply_column_sizes();
}

void ProjectListWidget::set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context)
{
    // Rows of another database never stay, even when the new one cannot be read.
    if (m_factory != factory)
        clear_projects();
    // Needed for the same database as well: if the reload below fails, the next
    // reload_if_changed() has to try again.
    m_shows_current = false;
    m_factory = factory;
    // Null means that no other context is given; passing it on would drop the present one and its
    // stores.
    if (app_context)
        take_context(app_context);
    reload();
}

void ProjectListWidget::run_project_sync(const QString &mode, bool silent, const QString &trigger)
{
    // The reader is made here, on the GUI thread, because it copies members of the page; the
    // worker only calls it.
    m_registry_check->run(mode, silent, trigger, project_sync_reader());
}

ProjectRegistryCheck::ProjectReader ProjectListWidget::project_sync_reader() const
{
    // Copies only: the worker keeps reading the database the page showed when
    // the check started, whatever the page does meanwhile.
    ProjectSource source;
    // Only the factory is passed on, not the page's stores, so the worker's reading makes a store
    // of its own. A page without a factory borrows that of its store.
    source.factory = m_factory;
    if (!source.factory && m_project_model)
        source.factory = m_project_model->session_factory();
    source.contract_marks = false;
    // Both virtual calls are made now and their results captured. The lambda holds no pointer to
    // the page, which may be destroyed while the worker still reads.
    const ProjectReaderFn read = project_reader();
    const char *failure = read_failure_message();
    return [source, read, failure]() -> QList<Project> {
        try {
            return read(source, nullptr);
        } catch (const std::exception &e) {
            // With an empty list the job pushes no states but still starts the server's check.
            VY_LOG_ERROR("{}: {}", failure, e.what());
            return {};
        }
    };
}

// The connection ends by itself with the page or the receiver; the returned handle lets the caller
// end it sooner.
QMetaObject::Connection ProjectListWidget::connect_back_requested(QObject *receiver, std::function<void()> slot)
{
    return connect(this, &ProjectListWidget::back_requested, receiver, std::move(slot));
}

void ProjectListWidget::_apply_column_sizes()
{
    m_columns->apply();
    // Hidden again after each fitting, so that the sort column stays out of sight whatever the
    // fitting did to the header.
    m_table->setColumnHidden(ProjectTableModel::COL_CREATED_AT, true);
}

void ProjectListWidget::_apply_default_sort()
{
    m_table->horizontalHeader()->setSortIndicator(ProjectTableModel::COL_CREATED_AT, Qt::AscendingOrder);
    // The indicator is the header's mark; the explicit sort makes the order hold even if setting
    // the mark triggers none.
    m_proxy->sort(ProjectTableModel::COL_CREATED_AT, Qt::AscendingOrder);
}

void ProjectListWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Widths fitted while the page was hidden may have been meant for another viewport size. No
    // rows are read or measured here.
    _apply_column_sizes();
}

void ProjectListWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _apply_column_sizes();
}

QList<Project> ProjectListWidget::_selected_projects() const
{
    QList<Project> out;
    QModelIndexList rows = m_table->selectionModel()->selectedRows();
    // The selection model need not give rows from top to bottom: after a click on row 5 and a
    // Ctrl-click on row 2 the result must still be 2, 5.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const QModelIndex &index : rows) {
        if (std::optional<Project> p = m_model->project_at(m_proxy->mapToSource(index).row()))
            out << *p;
    }
    if (out.isEmpty()) {
        // A row can be current without being selected, for instance after a Ctrl-click has
        // deselected it.
        const QModelIndex current = m_table->currentIndex();
        if (current.isValid()) {
            if (std::optional<Project> p = m_model->project_at(m_proxy->mapToSource(current).row()))
                out << *p;
        }
    }
    return out;
}

std::unique_ptr<QMenu> ProjectListWidget::context_menu_at(const QPoint &pos)
{
    const QModelIndex index = m_table->indexAt(pos);
    if (index.isValid()) {
        // A click on a row always narrows the selection to that row. A click on the empty area
        // changes nothing, so the menu then serves all the rows selected before.
        m_table->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    const QList<Project> projects = _selected_projects();
    if (projects.isEmpty())
        return nullptr;
    return build_context_menu(projects);
}

std::unique_ptr<QMenu> ProjectListWidget::build_context_menu(const QList<Project> &projects)
{
    return build_project_context_menu(
        this, projects, true, [this](const Project &p) { open_tz(p); },
        [this](const Project &) {
            show_navigation_info(QStringLiteral("Навигация к дате проекта будет подключена позже."));
        },
        [this](const Project &p) {
            show_navigation_info(p.contract_deadline
                    ? QStringLiteral("Навигация к окончанию контракта будет подключена позже.")
                    : QStringLiteral("У проекта не указана дата окончания контракта."));
        });
}

void ProjectListWidget::on_context_menu_requested(const QPoint &pos)
{
    VY_UI_GUARD(ProjectListWidget, [&] {
        // exec() returns when the menu closes, and the menu is destroyed right after. The position
        // is relative to the viewport, so the viewport must map it; the table itself would be off
        // by the height of its header.
        if (std::unique_ptr<QMenu> menu = context_menu_at(pos))
            menu->exec(m_table->viewport()->mapToGlobal(pos));
    });
}

void ProjectListWidget::show_navigation_info(const QString &text)
{
    show_message_box(this, QMessageBox::Information, QStringLiteral("Навигация"), text);
}

void ProjectListWidget::open_tz(const std::optional<Project> &project)
{
    std::optional<Project> subject = project;
    if (!subject) {
        const QModelIndex current = m_table->currentIndex();
        if (current.isValid())
            subject = m_model->project_at(m_proxy->mapToSource(current).row());
    }
    if (!subject) {
        show_message_box(
            this, QMessageBox::Information, QStringLiteral("ТЗ"), QStringLiteral("Выберите проект, чтобы открыть ТЗ"));
        return;
    }
    try {
        open_tzooz_dialog(this, *subject);
    } catch (const std::exception &e) {
        // Stops here, since an exception must not travel on into Qt's event handling.
        VY_LOG_ERROR("Не удалось открыть окно ТЗ: {}", e.what());
    }
}

// Goes by the current row and not by the selection: with several rows selected only one project
// opens.
void ProjectListWidget::open_current_project()
{
    const QModelIndex current = m_table->currentIndex();
    if (!current.isValid())
        return;
    if (std::optional<Project> p = m_model->project_at(m_proxy->mapToSource(current).row()))
        project_actions::info(this, *p);
}

// --- archive ----------------------------------------------------------------

ArchiveListWidget::ArchiveListWidget(std::optional<db::SessionFactory> session_factory, AppContextBase *app_context,
    QWidget *parent, bool defer_initial_load)
    // The base constructor cannot reach this page's reading yet: load here.
    : ProjectListWidget(std::move(session_factory), app_context, parent, true)
{
    setObjectName(QStringLiteral("archiveListPage"));
    if (!defer_initial_load)
        reload();
}

const char *ArchiveListWidget::read_failure_message() const
{
    return "Не удалось загрузить архивные проекты";
}

QList<Project> ArchiveListWidget::read_archived_projects(const ProjectSource &source, db::Session *session)
{
    // Contract marks are not applied here, whatever the source asks for.
    return store_of(source)->get_archived_projects(session);
}

std::unique_ptr<QMenu> ArchiveListWidget::build_context_menu(const QList<Project> &projects)
{
    if (projects.isEmpty())
        return nullptr;
    // Owned by the returned pointer; the page is also its parent, and deleting the menu first
    // takes it off the parent's list.
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName(QStringLiteral("archiveContextMenu"));
    QAction *open = menu->addAction(QStringLiteral("Открыть проект"));
    open->setObjectName(QStringLiteral("archiveOpenAction"));
    menu->addSeparator();
    QAction *restore = menu->addAction(QStringLiteral("Восстановить из архива"));
    restore->setObjectName(QStringLiteral("archiveRestoreAction"));
    connect(
        open, &QAction::triggered, this, [this] { VY_UI_GUARD(ArchiveListWidget, [&] { open_current_project(); }); });
    // The list is captured by value: the one passed in belongs to context_menu_at() and is gone by
    // the time the user clicks.
    connect(restore, &QAction::triggered, this,
        [this, projects] { VY_UI_GUARD(ArchiveListWidget, [&] { restore_projects(projects); }); });
    return menu;
}

// Works only through the context's store, so a page that has just a session factory restores
// nothing and gives 0.
int ArchiveListWidget::restore_projects(const QList<Project> &projects)
{
    AppContextBase *ctx = context();
    if (!ctx || !ctx->projects || !workspace_writable(this, project_actions::STATUS_ACTION))
        return 0;
    std::optional<QString> actor;
    try {
        // If this throws, the actor stays empty and the restore goes on without a name.
        actor = get_auth_manager().email();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось определить пользователя для восстановления из архива: {}", e.what());
    }
    int restored = 0;
    for (const Project &p : projects) {
        // Judged by the status in the list handed in, not by a fresh read; other projects are
        // passed over without a message.
        if (p.status != statuses::ARCHIVED)
            continue;
        // Caught for each project, so that one failure does not stop the rest: of three archived
        // projects with the second failing, two come back and the result is 2.
        try {
            if (ctx->projects->restore_from_archive(p.id, actor))
                ++restored;
            else
                VY_LOG_ERROR("Не удалось восстановить проект из архива: id={}", p.id);
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Не удалось восстановить проект из архива: id={} {}", p.id, e.what());
        }
    }
    // Nothing has changed, so there is neither a message nor a refresh.
    if (restored == 0)
        return 0;
    // A message that fails to show must not keep the pages from being refreshed below.
    try {
        show_message_box(
            this, QMessageBox::Information, QStringLiteral("Архив"), QStringLiteral("Проекты восстановлены из архива"));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось показать сообщение о восстановлении: {}", e.what());
    }
    project_actions::_refresh_ui(this);
    return restored;
}

} // namespace vy
