/*
 * Builds the common window, its pages, menu and header, and moves it through showing, workspace
 * switches and shut-down. A derived constructor calls the build steps in order, with navigation
 * and pages before the layout. Page contents come from the reload controller, which is started
 * after the first painted frame and again when the context announces another database. The gate is
 * asked before loading or writing, and its refusal leaves pages empty rather than failing. Once
 * the shut-down flag is set, reload requests and database announcements are ignored.
 */
#include "ui/main_window_base.h"

#include "app/app_context_base.h"
#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/core/secure_store.h"
#include "modules/core/stop_signal.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_records.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "ui/account_header.h"
#include "ui/deferred_page_stack.h"
#include "modules/ui/modal_dialog.h"
#include "ui/navigation_panel.h"
#include "ui/notifications_dialog.h"
#include "ui/page_factory.h"
#include "modules/ui/page_interfaces.h"
#include "ui/program_window_dialogs.h"
#include "modules/ui/workspace_gate.h"
#include "ui/workspace_reload.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

namespace vy {

namespace {

// The pages are built empty: the first reload, after the first frame, fills
// them (see event()).
constexpr bool kDeferInitialLoad = true;

// Gives an empty list a visible mark in the shut-down log, where a blank after the equals sign
// could be read as a lost value.
QString list_or_none(const QStringList &items)
{
    return items.isEmpty() ? QStringLiteral("<none>") : items.join(QStringLiteral(", "));
}

} // namespace

// Two lines, or three when the installation time is known. The time is printed as stored, without
// conversion to another time zone.
QString about_box_text(const std::optional<QDateTime> &installed_at)
{
    QStringList lines { QStringLiteral("Vornaly"),
        QStringLiteral("Версия: %1 (%2)").arg(CLIENT_VERSION, BUILD_LABEL_RU()) };
    if (installed_at)
        lines << QStringLiteral("Дата установки: ") + installed_at->toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return lines.join(QLatin1Char('\n'));
}

// Missing pages are replaced by the default factory, but the gate has no such fallback: it is
// dereferenced below and must not be null.
MainWindowBase::MainWindowBase(AppContextBase &app_context, const char *class_name,
    std::unique_ptr<WorkspaceGate> gate, std::shared_ptr<const PageFactory> pages, QWidget *parent)
    : QMainWindow(parent)
    , m_class_name(class_name)
    , m_context(&app_context)
    , m_pages(pages ? std::move(pages) : std::make_shared<const PageFactory>())
    , m_gate(std::move(gate))
    , m_dialogs(std::make_unique<ProgramWindowDialogs>())
{
    // The controller gets callbacks instead of pointers because the pages do not exist yet and
    // several are built much later. Each callback looks its page up at the moment of use and may
    // return null.
    WorkspacePages shown;
    shown.calendar = [this] { return calendar_widget(); };
    shown.home = [this] { return m_home_widget; };
    shown.project_list = [this] { return project_list_widget(); };
    shown.archive_list = [this] { return archive_list_widget(); };
    shown.notes = [this] { return notes_list_widget(); };
    shown.contracts = [this] { return contracts_widget(); };
    shown.tasks_page = [this] { return m_tasks_page; };
    shown.tasks_provider = [this] { return m_tasks_provider; };
    m_reload = std::make_unique<WorkspaceReloadController>(
        app_context, *m_gate, std::move(shown), this, [this] { return m_is_shutting_down; },
        [this](bool loading) { _set_workspace_loading(loading); });
}

MainWindowBase::~MainWindowBase()
{
    // The pages go with the window; none is built on its way out.
    if (m_page_stack)
        m_page_stack->stop_building();
}

void MainWindowBase::set_dialogs(std::unique_ptr<WindowDialogs> dialogs)
{
    // Null is ignored and the present dialogs stay, so the code that opens a dialog can use
    // m_dialogs without a check.
    if (dialogs)
        m_dialogs = std::move(dialogs);
}

// --- construction steps ---------------------------------------------------

void MainWindowBase::init_window_basics()
{
    VY_LOG_INFO("{}: init", m_class_name);
    setWindowTitle(BUILD_TITLE());
    setMinimumSize(1100, 760);
    // The session manager's first use probes the credential store, which
    // may take a while (a round trip to the system's keyring); the probe
    // starts now and runs while the window is built.
    probe_secure_store_ahead();
}

void MainWindowBase::take_session_manager()
{
    // Has to run before the header and menu can be used: the account, login and settings handlers
    // dereference this pointer unchecked.
    m_auth_manager = &get_auth_manager();
}

void MainWindowBase::remember_connection(const char *name, QMetaObject::Connection connection)
{
    // The name has to be one of those listed in _shutdown, or the connection will not be cut
    // before the context is closed.
    m_context_connections.insert(QString::fromLatin1(name), connection);
}

void MainWindowBase::connect_context_signals()
{
    // A context without a local database sends no db_changed, and the indicator then shows no
    // path.
    if (m_context->db_context) {
        remember_connection("db_changed",
            connect(m_context->db_context, &LocalDbContext::db_changed, this,
                [this](const QString &path, const QString &reason) { _on_database_changed(path, reason); }));
    }
    remember_connection("on_workspace_db_changed",
        connect(m_context, &AppContextBase::on_workspace_db_changed, this,
            [this](const db::SessionFactory &factory) { _on_workspace_db_changed(factory); }));
    remember_connection("workspace_data_changed",
        connect(m_context, &AppContextBase::workspace_data_changed, this,
            [this](const QVariantMap &mask) { _on_workspace_data_changed(mask); }));
}

void MainWindowBase::connect_about_to_quit()
{
    m_is_shutting_down = false;
    // Covers an exit that does not close this window first.
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &MainWindowBase::_on_about_to_quit);
}

void MainWindowBase::build_navigation()
{
    m_nav = new NavigationPanel(this);
    connect(m_nav, &NavigationPanel::module_requested, this, &MainWindowBase::_set_active_module);
}

void MainWindowBase::build_pages()
{
    // The stack is a frame, which manages its own contents margins; its top
    // margin, level with the first navigation button, sits on a holder.
    m_stack_holder = new QWidget(this);
    m_stack_holder->setObjectName(QStringLiteral("stackHolder"));
    auto *holder_layout = new QVBoxLayout(m_stack_holder);
    holder_layout->setContentsMargins(0, NavigationPanel::kTopMargin, 0, 0);
    holder_layout->setSpacing(0);
    m_stack = new QStackedWidget(m_stack_holder);
    m_stack->setObjectName(QStringLiteral("stack"));
    holder_layout->addWidget(m_stack);
    build_pages_and_wire();
}

// Builds the home page and the tasks provider at once and registers the other pages as functions
// to be run later. The order of the add calls fixes the page indexes, and MainWindow relies on the
// reports page coming before the project list, archive and notes when it picks the navigation
// button.
void MainWindowBase::build_pages_and_wire()
{
    m_page_stack = std::make_unique<DeferredPageStack>(m_stack);
    // Refers to the context's own optional, which may be empty now. Pages that exist when the
    // workspace changes get the new factory through _update_session_consumers.
    const std::optional<db::SessionFactory> &factory = m_context->workspace_session_factory;

    m_home_widget = m_pages->build_home_page(this);
    m_tasks_provider = m_pages->build_tasks_provider(factory, this);
    // A run that ends without publishing the tasks (failed, refused) ends
    // any wait for them (see setVisible()).
    if (TasksDataProvider *provider = published_tasks_provider())
        connect(m_reload.get(), &WorkspaceReloadController::run_finished, provider, &TasksDataProvider::stop_awaiting);
    // Pages are wired through optional interfaces: one that does not implement an interface is
    // left unwired, and that is not an error.
    if (auto *home = dynamic_cast<HomePageLinks *>(m_home_widget))
        home->set_open_calendar_callback([this](std::optional<QDate> date) { _open_calendar_at(date); });
    if (auto *aware = dynamic_cast<SessionFactoryAware *>(m_home_widget); aware && factory)
        aware->set_session_factory(*factory, m_context);
    // The home page and the tasks page share this one provider, so both show the same list.
    if (auto *tasks = dynamic_cast<TasksProviderAware *>(m_home_widget))
        tasks->set_tasks_provider(m_tasks_provider);
    // Added first because the derived constructor opens index 0 as the start page.
    m_page_stack->add_built(m_home_widget);

    // Each page is built with the workspace of its moment.
    const auto session_factory = [this] { return m_context->workspace_session_factory; };
    m_search_index = m_page_stack->add_deferred([this] { return m_pages->build_search_page(this); });
    m_calendar_index = m_page_stack->add_deferred([this] { return build_calendar_page(); });
    m_contracts_index = m_page_stack->add_deferred([this, session_factory] {
        QWidget *page = m_pages->build_contracts_page(session_factory(), *m_context, kDeferInitialLoad, this);
        if (auto *source = dynamic_cast<ProjectRequestSource *>(page))
            source->connect_go_to_project_requested(this, [this](qint64 id) { _open_project_from_contract(id); });
        return page;
    });
    // The placeholder pages take up an index like real ones, which keeps the order of modules and
    // sub-pages intact.
    m_analytics_index = m_page_stack->add_deferred(
        [this] { return m_pages->build_placeholder_page(QStringLiteral("Аналитика"), this); });
    m_reports_index = m_page_stack->add_deferred(
        [this] { return m_pages->build_placeholder_page(QStringLiteral("Отчеты"), this); });
    m_project_list_index = m_page_stack->add_deferred([this, session_factory] {
        return with_back_to_calendar(
            m_pages->build_project_list_page(session_factory(), *m_context, kDeferInitialLoad, this));
    });
    m_archive_list_index = m_page_stack->add_deferred([this, session_factory] {
        return with_back_to_calendar(
            m_pages->build_archive_page(session_factory(), *m_context, kDeferInitialLoad, this));
    });
    m_notes_list_index = m_page_stack->add_deferred([this] {
        // Unlike the other lists, this page gets the calendar object of the context and no session
        // factory.
        QWidget *page = m_pages->build_notes_page(m_context->calendar, kDeferInitialLoad, this);
        if (auto *back = dynamic_cast<NotesBackHandler *>(page))
            back->set_on_notes_back([this] { show_calendar_page(); });
        return page;
    });
}

QWidget *MainWindowBase::page_at(int index) const
{
    // Null before build_pages has run. Context signals are connected earlier than that, so
    // handlers may ask for a page this soon.
    return m_page_stack ? m_page_stack->page(index) : nullptr;
}

QWidget *MainWindowBase::build_calendar_page()
{
    QWidget *calendar = m_pages->build_calendar_page(*m_context, kDeferInitialLoad, this);
    // The home page is older than the calendar, so the link between them is made here, when the
    // calendar is built, and not where the home page is wired.
    if (auto *home = dynamic_cast<HomePageLinks *>(m_home_widget))
        home->set_calendar_widget(calendar);
    connect_calendar_toolbar(calendar);
    return calendar;
}

// Returns the same pointer it was given, so it can wrap a build call directly. A page without a
// back signal, or a null one, passes through unchanged.
QWidget *MainWindowBase::with_back_to_calendar(QWidget *page)
{
    if (auto *back = dynamic_cast<BackNavigable *>(page))
        back->connect_back_requested(this, [this] { show_calendar_page(); });
    return page;
}

void MainWindowBase::connect_calendar_toolbar(QWidget *calendar)
{
    // A calendar without this interface gets no connections, and a button it reports as null is
    // skipped while the others still work.
    auto *toolbar = dynamic_cast<CalendarToolbar *>(calendar);
    if (!toolbar)
        return;
    if (QAbstractButton *b = toolbar->toolbar_button(CalendarToolbarButton::ProjectList))
        connect(b, &QAbstractButton::clicked, this, [this] { _set_active_module(m_project_list_index); });
    if (QAbstractButton *b = toolbar->toolbar_button(CalendarToolbarButton::Archive))
        connect(b, &QAbstractButton::clicked, this, [this] { _set_active_module(m_archive_list_index); });
    // One connection, so one click shows the notes page once.
    if (QAbstractButton *b = toolbar->toolbar_button(CalendarToolbarButton::Notes))
        connect(b, &QAbstractButton::clicked, this, [this] { show_notes_page(); });
    if (QAbstractButton *b = toolbar->toolbar_button(CalendarToolbarButton::Tasks))
        connect(b, &QAbstractButton::clicked, this, [this] { show_my_tasks(); });
}

// Needs m_nav and m_stack_holder from the earlier steps. It creates m_header, which the account
// label and the notification count use.
void MainWindowBase::build_header_and_layout()
{
    m_header = new AccountHeader(this);
    connect(m_header, &AccountHeader::notifications_clicked, this, &MainWindowBase::_open_notifications_dialog);
    connect(m_header, &AccountHeader::account_clicked, this, &MainWindowBase::_on_account_clicked);
    connect(m_header, &AccountHeader::register_clicked, this, &MainWindowBase::_open_onboarding_wizard);
    connect(m_header, &AccountHeader::auth_action_clicked, this, &MainWindowBase::_on_auth_action_clicked);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto *outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 8, 8, 8);
    outer->setSpacing(8);
    outer->addWidget(m_header);

    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(m_nav);
    // The stretch of 1 gives the pages all spare width, while the navigation panel keeps the width
    // it asks for.
    row->addWidget(m_stack_holder, 1);
    outer->addLayout(row, 1);
    setCentralWidget(central);
}

void MainWindowBase::build_status_bar()
{
    m_version_label = new QLabel(QStringLiteral("Версия: %1 (%2)").arg(CLIENT_VERSION, BUILD_LABEL_RU()), this);
    m_version_label->setObjectName(QStringLiteral("versionLabel"));
    statusBar()->addPermanentWidget(m_version_label);

    m_db_path_label = new QLabel(this);
    m_db_path_label->setObjectName(QStringLiteral("_db_path_label"));
    // Starts hidden: the path is meant for developer mode, and _update_db_indicator decides about
    // that at the end of this step.
    m_db_path_label->hide();
    statusBar()->addPermanentWidget(m_db_path_label);
    _update_db_indicator();
}

// Must be called from a derived constructor, not from the base one: the order of the last menu
// comes from a virtual method, which would still resolve to the base class there.
void MainWindowBase::_build_menu()
{
    QMenuBar *bar = menuBar();

    QMenu *file = bar->addMenu(QStringLiteral("Файл"));
    connect(file->addAction(QStringLiteral("Обновить")), &QAction::triggered, this,
        [this] { on_refresh_menu_triggered(); });
    connect(
        file->addAction(QStringLiteral("Настройки")), &QAction::triggered, this, [this] { _open_settings_dialog(); });
    file->addSeparator();
    connect(file->addAction(QStringLiteral("Выход")), &QAction::triggered, this, [this] { close(); });

    QMenu *account = bar->addMenu(QStringLiteral("Аккаунт"));
    connect(
        account->addAction(QStringLiteral("Аккаунт")), &QAction::triggered, this, &MainWindowBase::_on_account_clicked);
    QMenu *organization = account->addMenu(QStringLiteral("Организация"));
    connect(organization->addAction(QStringLiteral("Аккаунт организации")), &QAction::triggered, this,
        &MainWindowBase::_open_organization_dialog);
    connect(account->addAction(QStringLiteral("Мастер настройки…")), &QAction::triggered, this,
        &MainWindowBase::_open_onboarding_wizard);

    QMenu *support = bar->addMenu(QStringLiteral("Техническая поддержка"));
    // Kept in a member so that a derived window can disable it, as the server edition does while
    // offline.
    m_support_action = support->addAction(QStringLiteral("Техническая поддержка"));
    connect(m_support_action, &QAction::triggered, this, &MainWindowBase::_open_support_dialog);

    QMenu *about = bar->addMenu(QStringLiteral("О программе"));
    // The two entries are wrapped in lambdas so that one virtual answer can swap their order
    // without repeating the wiring.
    auto add_version = [&] {
        connect(
            about->addAction(QStringLiteral("Версия")), &QAction::triggered, this, [this] { _show_about_dialog(); });
    };
    auto add_updates = [&] {
        m_updates_menu_action = about->addAction(QStringLiteral("Обновления"));
        // A check asked for by the user: it reports when there is no update, is not the initial
        // one and does not allow a mandatory update.
        connect(m_updates_menu_action, &QAction::triggered, this, [this] { _check_for_updates(true, false, false); });
    };
    if (about_menu_lists_version_first()) {
        add_version();
        add_updates();
    } else {
        add_updates();
        add_version();
    }
}

// --- navigation -----------------------------------------------------------

void MainWindowBase::_set_active_module(int index)
{
    try {
        // Prefers a refresh that does nothing when the data is unchanged and falls back to a full
        // reload for pages without it. When the gate refuses, the user is told why and the page
        // keeps what it has.
        const auto reload = [this](QWidget *page, const char *action) {
            if (!page || !m_gate->ensure_org_storage_ready(QString::fromUtf8(action), true))
                return;
            if (auto *s = dynamic_cast<ShowingRefreshable *>(page))
                s->reload_if_changed();
            else if (auto *r = dynamic_cast<Reloadable *>(page))
                r->reload();
        };
        // A page not built yet is built before it is shown.
        page_at(index);
        // The three list pages are refreshed on each visit. Their names go to the gate as the
        // action it mentions to the user.
        if (index == m_project_list_index) {
            reload(project_list_widget(), "Проекты");
        } else if (index == m_archive_list_index) {
            reload(archive_list_widget(), "Архив проектов");
        } else if (index == m_notes_list_index) {
            reload(notes_list_widget(), "Заметки");
        } else if (m_tasks_page && index == m_tasks_page_index
            && m_gate->ensure_org_storage_ready(QStringLiteral("Мои задачи"), true)) {
            // The pointer is tested before the index above, because the index means nothing until
            // show_my_tasks has built the page. A refusal of the gate skips this refresh but not
            // the switch to the page.
            if (auto *t = dynamic_cast<TasksRefreshable *>(m_tasks_page))
                t->refresh_tasks();
        } else if (index == m_calendar_index || index == m_contracts_index) {
            // The reload cycle fills these two; while it cannot, a user of an
            // organisation hears why they stay empty.
            m_gate->ensure_org_storage_ready(
                index == m_calendar_index ? QStringLiteral("Календарь") : QStringLiteral("Контракты"), true);
        }
        // Reached even when the gate refused to load: the page opens with whatever it holds.
        m_stack->setCurrentIndex(index);
    } catch (...) {
        // Navigation never fails: the page switch is best effort, the column below always follows.
    }
    m_nav->reset_top_margin();
    // Virtual, because a sub-page has no navigation button of its own and the derived window maps
    // it to its parent module.
    check_nav_button_for(index);
}

bool MainWindowBase::can_load_workspace(const QString &reason)
{
    return m_gate->can_load_workspace(reason);
}

// Returns true when the workspace may be changed now, and callers must drop their change on false.
// The gate is asked with a prefixed reason, so an action "X" appears there as "write:X", apart
// from the load reasons.
bool MainWindowBase::ensure_workspace_writable(const QString &action, bool show_warning)
{
    if (m_gate->can_load_workspace(QStringLiteral("write:") + action))
        return true;
    // The change would land in a workspace that is not the user's to use now
    // (the guest file, or the own file in place of the organisation's
    // database), so nothing is written. A user of an organisation hears why,
    // as when opening a page.
    m_gate->ensure_org_storage_ready(action, show_warning);
    VY_LOG_INFO("Workspace change refused action={}", action);
    return false;
}

void MainWindowBase::show_notes_page()
{
    try {
        _set_active_module(m_notes_list_index);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to open page {}: {}", "Список заметок", e.what());
    }
}

// The tasks page is built at the first call and kept, so later calls go straight to showing it. It
// is not registered with the other pages because it has no index until then.
void MainWindowBase::show_my_tasks()
{
    try {
        if (!m_tasks_page) {
            QWidget *page = m_pages->build_tasks_page(this);
            const std::optional<db::SessionFactory> &factory = m_context->workspace_session_factory;
            if (auto *aware = dynamic_cast<SessionFactoryAware *>(page); aware && factory)
                aware->set_session_factory(*factory, m_context);
            if (auto *tasks = dynamic_cast<TasksProviderAware *>(page))
                tasks->set_tasks_provider(m_tasks_provider);
            if (auto *source = dynamic_cast<TaskActivationSource *>(page))
                source->connect_task_activated(this, [this](qint64 id) { _open_project_from_task(id); });
            // Assigned after the wiring: if building or wiring throws, the member stays null and
            // the next click tries again.
            m_tasks_page = with_back_to_calendar(page);
            m_tasks_page_index = m_page_stack->add_built(page);
        }
        // Showing it refreshes its list when the workspace is ready.
        _set_active_module(m_tasks_page_index);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to open page {}: {}", "Мои задачи", e.what());
    }
}

void MainWindowBase::set_unread_notifications(int count)
{
    m_header->set_unread_notifications(count);
}

void MainWindowBase::_open_calendar_at(std::optional<QDate> date)
{
    show_calendar_page();
    // Without a date the calendar opens where it stands.
    if (!date)
        return;
    if (auto *calendar = dynamic_cast<CalendarNavigation *>(calendar_widget()))
        calendar->open_at_date(*date);
}

void MainWindowBase::_open_project_from_contract(qint64 project_id)
{
    show_calendar_page();
    if (auto *calendar = dynamic_cast<CalendarNavigation *>(calendar_widget()))
        calendar->go_to_project_date(project_id);
}

// Opening a project counts as a change of the workspace, so the write check comes first and warns
// the user if it refuses. Exceptions end in the log and do not leave the slot.
void MainWindowBase::_open_project_by_id(qint64 project_id)
{
    try {
        if (!ensure_workspace_writable(project_actions::OPEN_ACTION, true))
            return;
        const std::optional<db::SessionFactory> factory = m_context->workspace_session_factory;
        if (!factory)
            return;
        // Declared outside the inner block so that the session is closed before the dialog opens.
        // Otherwise the database session would stay open for as long as the user keeps the project
        // on screen.
        std::optional<Project> project;
        {
            db::Session session = factory->open();
            project = find_project(session, project_id);
        }
        // The project may have been removed since its id was handed out, and the click then does
        // nothing.
        if (!project)
            return;
        m_dialogs->open_project_info(this, *project);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось открыть проект: {}", e.what());
    }
}

// --- header and status bar ------------------------------------------------

void MainWindowBase::_update_account_label()
{
    // May be called before the header or the session manager is set, and does nothing then.
    if (!m_header || !m_auth_manager)
        return;
    const bool signed_in = m_auth_manager->is_authenticated();
    QString email;
    if (signed_in) {
        // Prefers the loaded profile. While it is not there yet, the address the session manager
        // holds is shown, or an empty one if it has none.
        if (const std::optional<UserInfo> info = m_auth_manager->current_user_info())
            email = info->email;
        else
            email = m_auth_manager->email().value_or(QString());
    }
    m_header->show_account(signed_in, email);
}

void MainWindowBase::_update_db_indicator()
{
    // The database can change before the status bar is built. build_status_bar calls this again,
    // so nothing is lost by returning.
    if (!m_db_path_label)
        return;
    // Read anew at each call, so a changed developer mode shows up at the next update without a
    // restart.
    if (!get_developer_mode()) {
        m_db_path_label->hide();
        return;
    }
    std::optional<QString> path;
    if (m_context->db_context)
        path = m_context->db_context->current_path();
    m_db_path_label->setText(QStringLiteral("DB: ") + path.value_or(QStringLiteral("<not set>")));
    m_db_path_label->show();
}

// --- dialogs --------------------------------------------------------------

void MainWindowBase::run_dialog(QDialog *dialog)
{
    // Returns after the dialog has closed. Its event loop keeps delivering signals and timers
    // meanwhile, so the window's state may have changed by the time the caller goes on.
    ModalDialog<> modal(dialog);
    modal.exec();
}

void MainWindowBase::show_message(
    QMessageBox::Icon icon, const QString &title, const QString &text, const QString &object_name)
{
    run_dialog(make_message_box(this, icon, title, text, QString(), object_name));
}

void MainWindowBase::_on_account_clicked()
{
    run_dialog(m_dialogs->create_account_dialog(*m_auth_manager, this));
}

void MainWindowBase::_open_organization_dialog()
{
    run_dialog(m_dialogs->create_organization_dialog(*m_auth_manager, this));
}

void MainWindowBase::_on_auth_action_clicked()
{
    // One button serves both directions: signed in, it logs out at once without a question,
    // otherwise it opens the login dialog.
    if (m_auth_manager->is_authenticated()) {
        m_auth_manager->logout();
        return;
    }
    run_dialog(m_dialogs->create_login_dialog(*m_auth_manager, this));
}

void MainWindowBase::_open_notifications_dialog()
{
    run_dialog(new NotificationsDialog(this));
}

void MainWindowBase::_open_onboarding_wizard()
{
    run_dialog(m_dialogs->create_onboarding_wizard(*m_auth_manager, this));
}

void MainWindowBase::_open_support_dialog()
{
    show_message(QMessageBox::Information, QStringLiteral("Техническая поддержка"),
        QStringLiteral("Функционал пока не реализован"), QStringLiteral("supportBox"));
}

LocalDatabaseSettings MainWindowBase::current_local_database_settings() const
{
    LocalDatabaseSettings s;
    // A directory that cannot be determined is left at its default and logged, so the settings
    // dialog still opens.
    try {
        s.data_directory = get_data_directory();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Data directory unavailable: {}", e.what());
    }
    s.developer_mode = get_developer_mode();
    s.developer_db_path = get_developer_db_path();
    return s;
}

void MainWindowBase::_open_settings_dialog(const QString &section)
{
    // A second request while the dialog is open, possible because its event loop is running,
    // switches the section and brings it forward instead of opening another one.
    if (m_settings_dialog && m_settings_dialog->isVisible()) {
        if (auto *sections = dynamic_cast<SettingsSectionSelectable *>(m_settings_dialog.data()))
            sections->select_section(section);
        m_settings_dialog->raise();
        m_settings_dialog->activateWindow();
        return;
    }

    // Taken before the dialog is created, since the comparison after acceptance needs the values
    // as they were before the user touched them.
    const LocalDatabaseSettings before = current_local_database_settings();
    SettingsDialogRequest request;
    if (m_auth_manager->is_authenticated()) {
        if (const std::optional<UserInfo> info = m_auth_manager->current_user_info())
            request.email = info->email;
    }
    request.is_authenticated = m_auth_manager->is_authenticated();
    request.app_context = m_context;
    request.section = section;

    // Without a dialog there is nothing to run, and m_settings_dialog stays as it was.
    ModalDialog<> dialog(m_dialogs->create_settings_dialog(request, this));
    if (!dialog)
        return;
    m_settings_dialog = dialog.get();
    // Qt emits finished before exec returns, so on_settings_dialog_finished runs first and
    // on_settings_dialog_accepted second. The member is cleared here, so a request made from that
    // hook can open a new dialog.
    connect(dialog.get(), &QDialog::finished, this, [this](int) {
        m_settings_dialog = nullptr;
        on_settings_dialog_finished();
    });
    const std::optional<int> result = dialog.exec();
    // A dialog Qt deleted while it ran has nothing left to read.
    if (!result || *result != QDialog::Accepted || !dialog)
        return;
    on_settings_dialog_accepted(before, *dialog.get());
}

// --- workspace reload entries ---------------------------------------------

bool MainWindowBase::event(QEvent *event)
{
    // The base class handles the event first, so by the time of the test below this paint event
    // has been processed.
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Paint && !m_first_frame_painted) {
        // Set before the timer is queued: a second paint event arriving before the timer fires
        // would otherwise start a second first load.
        m_first_frame_painted = true;
        // Queued, so the frame reaches the screen first; the fetch runs on the
        // pool and the pages fill when it ends. The gate decides as for any
        // reload: a workspace that may not load yet stays empty.
        QTimer::singleShot(0, this, [this] {
            // The window may have been closed between the paint and this call.
            if (m_is_shutting_down)
                return;
            m_reload->reload_at_once(QStringLiteral("first_frame"));
            // Refused by the gate: nothing will publish the tasks.
            TasksDataProvider *provider = published_tasks_provider();
            if (provider && !m_reload->active_request_id())
                provider->stop_awaiting();
            // While the fetch runs on the pool, the other pages are built.
            m_page_stack->build_rest_in_turn();
        });
    }
    return handled;
}

void MainWindowBase::setVisible(bool visible)
{
    // Shown for the first time: the reload after the first frame publishes
    // the tasks, so the pages shown now wait for that list instead of reading
    // it before the frame. A workspace the gate keeps shut gets no reload.
    TasksDataProvider *provider = published_tasks_provider();
    // Applies to the first showing alone: a window hidden and shown again has already painted and
    // has its list.
    if (provider && visible && !m_first_frame_painted && !isVisible()
        && m_gate->can_load_workspace(QStringLiteral("first_showing")))
        provider->await_published_tasks();
    // Comes after await_published_tasks because showing the window shows its pages too, and they
    // would start reading at once.
    QMainWindow::setVisible(visible);
}

TasksDataProvider *MainWindowBase::published_tasks_provider() const
{
    // A page factory may give another provider (a test's), which never waits.
    return qobject_cast<TasksDataProvider *>(m_tasks_provider);
}

void MainWindowBase::request_reload(const QString &reason)
{
    // The common guard for reloads requested through this method: during shut-down no new work may
    // be put on the pool that is about to be waited for.
    if (m_is_shutting_down)
        return;
    m_reload->reload_all_data(reason);
}

void MainWindowBase::reload_after_database_change(const QString &reason)
{
    // Asks without a warning, because a database change is not a user action and should not open a
    // box by itself.
    if (m_gate->ensure_org_storage_ready(QStringLiteral("Обновление данных"), false))
        request_reload(reason);
}

void MainWindowBase::_on_workspace_data_changed(const QVariantMap &mask)
{
    m_reload->_on_workspace_data_changed(mask);
}

// Moves the window to another workspace. The steps run in order: forget what was loaded, give the
// pages the new factory, reset the calendar, then ask the gate whether to load now or later.
void MainWindowBase::_on_workspace_db_changed(const db::SessionFactory &factory)
{
    if (m_is_shutting_down)
        return;
    VY_LOG_INFO("Workspace session factory changed role={}", factory.vy_db_role());
    // Comes first so that data of the former workspace is not taken for the content of the new
    // one.
    m_reload->forget_loaded_workspace();
    m_reload->_update_session_consumers(factory);
    m_reload->reset_calendar_around_db_change(factory, QStringLiteral("workspace DB switch"));
    const QString reason = QStringLiteral("workspace_db_changed");
    m_gate->on_workspace_factory_changed();
    // A deferred load ends here without scheduling anything, and the pages stay reset until
    // something else triggers the load.
    if (m_gate->should_defer_workspace_load(reason))
        return;
    if (m_gate->can_load_workspace(reason))
        reload_after_database_change(reason);
    // Runs whether or not the reload above took place.
    m_gate->schedule_post_login_refresh(reason);
}

void MainWindowBase::_on_database_changed(const QString &path, const QString &reason)
{
    if (m_is_shutting_down)
        return;
    VY_LOG_INFO("Local database changed path={} reason={}", path, reason);
    // Recorded before the gate and the pages are told, so code they call already finds the new
    // path.
    m_active_db_path = path;
    m_gate->on_local_database_changed(path);
    const std::optional<db::SessionFactory> factory = m_context->workspace_session_factory;
    // With no workspace open the pages keep their former factory, while the reset below still
    // clears the interface and the calendar.
    if (factory)
        m_reload->_update_session_consumers(*factory);
    m_reload->_reset_ui_state_for_db_change();
    m_reload->reset_calendar_around_db_change(factory, QStringLiteral("DB switch"));
    const QString load_reason = QStringLiteral("database_changed");
    if (m_gate->should_defer_workspace_load(load_reason)) {
        // The indicator has to be updated on this early exit too, as the file has changed even
        // though its data is not loaded yet.
        _update_db_indicator();
        return;
    }
    if (m_gate->can_load_workspace(load_reason))
        reload_after_database_change(load_reason);
    m_gate->schedule_post_login_refresh(load_reason);
    _update_db_indicator();
}

void MainWindowBase::_cancel_workspace_reload(const QString &reason)
{
    m_reload->_cancel_workspace_reload(reason);
}

void MainWindowBase::_reset_ui_state_for_db_change()
{
    m_reload->_reset_ui_state_for_db_change();
}

void MainWindowBase::_update_session_consumers(const db::SessionFactory &factory)
{
    m_reload->_update_session_consumers(factory);
}

// Locks the navigation panel and the pages while a load runs, so that nobody edits data about to
// be replaced. The header and the menu stay usable. A call with false has to follow each one with
// true, or the window stays locked.
void MainWindowBase::_set_workspace_loading(bool loading)
{
    if (m_nav)
        m_nav->set_buttons_enabled(!loading);
    if (m_stack)
        m_stack->setEnabled(!loading);
    if (loading)
        statusBar()->showMessage(QStringLiteral("Загрузка рабочей области…"));
    else
        statusBar()->clearMessage();
}

// --- shut-down ------------------------------------------------------------

void MainWindowBase::closeEvent(QCloseEvent *event)
{
    // Shut-down finishes before the event is accepted, so the window does not close until the
    // waits in it have ended.
    _shutdown(QStringLiteral("closeEvent"));
    event->accept();
}

void MainWindowBase::_shutdown(const QString &source)
{
    // Both the close event and the end of the application may arrive here, and the second call has
    // to do nothing.
    if (m_is_shutting_down) {
        VY_LOG_DEBUG("Shutdown already in progress (source={})", source);
        return;
    }
    // Set before any other step, because the steps below can trigger handlers that check this flag
    // to stay idle.
    m_is_shutting_down = true;
    if (m_page_stack)
        m_page_stack->stop_building();
    VY_LOG_INFO("Shutdown started (source={})", source);
    // Lets the derived window end its own work while the context, the timers and the pool are
    // still running.
    on_shutdown_started();
    _log_shutdown_state(QStringLiteral("start"));

    try {
        // Cut before the context is closed, so that its last signals cannot start a reload in a
        // closing window. A name that was not remembered is skipped, since editions connect
        // different sets.
        for (const char *name :
            { "workspace_data_changed", "workspace_data_ready", "db_changed", "on_workspace_db_changed" }) {
            const auto it = m_context_connections.constFind(QString::fromLatin1(name));
            if (it != m_context_connections.constEnd())
                QObject::disconnect(*it);
        }
        m_context_connections.clear();
    } catch (...) {
        VY_LOG_DEBUG("Shutdown: signal disconnect skipped or failed");
    }

    // Stopped before the waits below, so no timer can start new work in the meantime.
    _stop_window_timers();
    // Background loops (the registry check's polling) end now, before the
    // waits below, and send nothing more.
    process_stop().request();

    // Each of the remaining steps has its own handler, so an error while closing the context does
    // not prevent the wait for the thread pool.
    try {
        m_context->shutdown();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to shutdown AppContext: {}", e.what());
    } catch (...) {
        VY_LOG_ERROR("Failed to shutdown AppContext: {}", "unknown exception");
    }

    try {
        // Running tasks are waited for, never interrupted: a worker keeps its
        // own database connection until its task ends.
        shutdown_thread_pool(3000);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to shutdown async thread pool: {}", e.what());
    } catch (...) {
        VY_LOG_ERROR("Failed to shutdown async thread pool: {}", "unknown exception");
    }

    // The same report as at the start. Whatever is still listed here has outlived the steps above.
    _log_shutdown_state(QStringLiteral("end"));
    VY_LOG_INFO("Shutdown completed");
}

void MainWindowBase::_stop_window_timers()
{
    // The search covers all descendants, so timers of the pages and the project sync timer are
    // found without being registered anywhere. Timers that belong to other owners, such as the
    // context, are not touched.
    for (QTimer *timer : findChildren<QTimer *>()) {
        if (timer->isActive())
            timer->stop();
    }
}

// Reports what is still running, for finding out why a shut-down hangs. It reads state and changes
// nothing, and its errors are logged as warnings so that they cannot stop the shut-down.
void MainWindowBase::_log_shutdown_state(const QString &stage)
{
    try {
        QStringList timers;
        for (const QTimer *timer : findChildren<QTimer *>()) {
            if (timer->isActive())
                timers << (timer->objectName().isEmpty() ? QStringLiteral("<unnamed>") : timer->objectName());
        }
        // The main thread is added by hand because the search below finds just threads that are
        // children of the context. With one running unnamed thread the log shows
        // "main(background=false), <unnamed>(background=true)".
        QStringList threads { QStringLiteral("main(background=false)") };
        for (const QThread *thread : m_context->findChildren<QThread *>()) {
            if (thread->isRunning()) {
                const QString name
                    = thread->objectName().isEmpty() ? QStringLiteral("<unnamed>") : thread->objectName();
                threads << name + QStringLiteral("(background=true)");
            }
        }
        QStringList tasks;
        for (const QVariant &id : active_task_snapshot())
            tasks << id.toString();
        VY_LOG_INFO("Shutdown state {}: active_timers={} active_threads={} active_tasks={}", stage,
            list_or_none(timers), list_or_none(threads), list_or_none(tasks));
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Failed to report shutdown state: {}", e.what());
    }
    // The edition decides whether the pool's counts are logged as well. The task list above is
    // written in either case.
    if (!logs_thread_pool_state())
        return;
    try {
        const QThreadPool *pool = thread_pool();
        VY_LOG_INFO("Thread pool: active={} max={}", pool->activeThreadCount(), pool->maxThreadCount());
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Failed to report thread pool state: {}", e.what());
    }
}

} // namespace vy
