/*
 * Adds sign-in, organisation storage, connectivity and the project registry check to the shared
 * base window. The constructor runs the base's build steps in a fixed order, and from then on
 * signals of the session manager, the connectivity manager and the organisation context drive the
 * window. Many handlers just forward: the workspace binding answers whether data may be loaded and
 * which local file is used, and the organisation binding takes storage events and errors. Going
 * offline reloads from the local database and shows a notice, and the first showing starts the
 * registry check and its timer.
 */
#include "ui/main_window.h"

#include "app/app_context.h"
#include "app/app_context_base.h"
#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "log/log.h"
#include "modules/core/auth_manager.h"
#include "modules/core/connectivity.h"
#include "modules/core/installation_info.h"
#include "ui/account_header.h"
#include "ui/navigation_panel.h"
#include "ui/org_storage_binding.h"
#include "modules/ui/page_interfaces.h"
#include "ui/update_service.h"
#include "ui/window_dialogs.h"
#include "ui/workspace_binding.h"

#include <QAction>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vy {

namespace {

constexpr qint64 kDailyCheckSeconds = 24 * 60 * 60;

} // namespace

// An absent or invalid stored time counts as never checked. A check 23 h 59 min ago gives 86,340 s
// against 86,400 and is not due, one exactly 24 h ago is due, and a time in the future gives a
// negative difference.
bool is_daily_project_sync_due(const std::optional<QDateTime> &last_check_utc, const QDateTime &now_utc)
{
    if (!last_check_utc || !last_check_utc->isValid())
        return true;
    return last_check_utc->secsTo(now_utc) >= kDailyCheckSeconds;
}

// The binding is created as an argument of the base constructor, so it receives *this before any
// part of the window exists. Its constructor may keep the reference but must not call into the
// window.
MainWindow::MainWindow(AppContextBase &app_context, QWidget *parent, std::shared_ptr<const PageFactory> pages,
    std::shared_ptr<UpdateService> updates)
    : MainWindowBase(
        app_context, "MainWindow", std::make_unique<WorkspaceBinding>(*this, app_context, get_auth_manager()),
        std::move(pages), parent)
    , m_updates(updates ? std::move(updates) : std::make_shared<SystemUpdateService>())
{
    // The gate is the WorkspaceBinding passed to the base above, which is what makes this
    // unchecked cast valid. The base keeps ownership.
    m_binding = static_cast<WorkspaceBinding *>(&gate());
    m_org_binding = std::make_unique<OrgStorageBinding>(*this, *m_binding);
    init_window_basics();
    take_session_manager();
    m_connectivity_manager = &get_connectivity_manager();
    connect_context_signals();
    // This replays an earlier announcement at once, while no page exists yet, so whatever handles
    // it has to cope with null pages.
    connect_org_context_signals();
    connect_about_to_quit();

    // The order matters: the layout step places the navigation panel and the page stack made by
    // the two steps before it, and opening page 0 needs all three.
    build_navigation();
    build_pages();
    build_header_and_layout();
    _set_active_module(0);

    connect_session_manager();
    _update_account_label();
    m_org_binding->rearm_storage_missing_message();
    set_unread_notifications(0);

    m_binding->_apply_initial_database_binding();
    m_binding->_publish_workspace_data_ready(QStringLiteral("startup"));

    m_installed_at = ensure_installation_info(CLIENT_VERSION).installed_at;

    connect(m_connectivity_manager, &ConnectivityManager::state_changed, this, &MainWindow::_on_connectivity_changed);
    // The signal connected above reports changes, so the present state has to be read once by
    // hand.
    const bool online = m_connectivity_manager->is_online();
    update_backend_status_indicator(online);

    build_status_bar();
    _build_menu();
    // Has to follow _build_menu: before it the support and update actions are null and would be
    // skipped without a trace.
    _update_server_dependent_actions(online);
    _update_account_label();

    _cleanup_old_installers();
    // The startup check takes the opposite flags of the menu's: no message when there is no
    // update, marked as initial, mandatory updates allowed.
    _check_for_updates(false, true, true);
}

MainWindow::~MainWindow() = default;

void MainWindow::connect_org_context_signals()
{
    // Without an organisation context there is nothing to listen to, and the window works with the
    // base's context signals alone.
    AppContext *org_context = m_binding->org_context();
    if (!org_context)
        return;
    connect(org_context, &AppContext::org_db_error, this,
        [this](const OrgDbBindError &error) { m_org_binding->_on_org_db_error_reported(error); });
    connect(org_context, &AppContext::org_storage_bound, this,
        [this](const QVariantMap &details) { m_org_binding->_on_org_storage_bound(details); });
    // Remembered by name because _shutdown disconnects it. The two connections above are not in
    // that list and last as long as the window and the context.
    remember_connection("workspace_data_ready",
        connect(org_context, &AppContext::workspace_data_ready, this,
            [this](const QVariantMap &payload) { m_binding->_on_workspace_data_ready(payload); }));
    // An announcement made before the window existed reaches it again.
    org_context->replay_workspace_data_ready();
}

void MainWindow::connect_session_manager()
{
    AuthManager &auth = auth_manager();
    connect(&auth, &AuthManager::logged_in, this, [this](const QString &) { m_binding->_on_logged_in(); });
    connect(&auth, &AuthManager::logged_out, this, [this] { m_binding->_on_logged_out(); });
    connect(&auth, &AuthManager::account_info_changed, this,
        [this](const std::optional<UserInfo> &info) { m_binding->_on_account_info_changed(info); });
    // A second slot on the same signal. Qt calls slots in the order of connection, so the binding
    // has handled the new account before the label is redrawn.
    connect(&auth, &AuthManager::account_info_changed, this, [this](const auto &) { _update_account_label(); });
    connect(&auth, &AuthManager::org_storage_changed, this,
        [this](const std::optional<OrgStorageSettings> &storage) { m_org_binding->_on_org_storage_changed(storage); });
    connect(&auth, &AuthManager::org_storage_error, this,
        [this](const QString &message) { m_org_binding->_on_org_storage_error(message); });
}

void MainWindow::_cleanup_old_installers()
{
    m_updates->cleanup_old_installers(Edition::MULTI);
}

void MainWindow::reload_all_data(const QString &reason, bool show_warning)
{
    // The gate is asked before the reload is requested, and request_reload in turn ignores the
    // call once the window is shutting down.
    if (!m_binding->_ensure_org_storage_ready(QStringLiteral("Обновление данных"), show_warning))
        return;
    request_reload(reason);
}

bool MainWindow::_can_load_workspace(const QString &reason)
{
    return m_binding->_can_load_workspace(reason);
}

bool MainWindow::_ensure_org_storage_ready(const QString &action, bool show_dialog)
{
    return m_binding->_ensure_org_storage_ready(action, show_dialog);
}

void MainWindow::update_backend_status_indicator(bool online)
{
    if (header())
        header()->set_offline(!online);
}

void MainWindow::check_nav_button_for(int index)
{
    // The sub-pages (project list, archive, notes, tasks) belong to the calendar.
    nav()->check_button(index <= _reports_index() ? index : _calendar_index());
}

// --- dialogs --------------------------------------------------------------

void MainWindow::_show_about_dialog()
{
    const AboutInfo info = ensure_installation_info(CLIENT_VERSION);
    m_installed_at = info.installed_at;
    show_message(QMessageBox::Information, QStringLiteral("О программе"), about_box_text(info.installed_at),
        QStringLiteral("aboutBox"));
}

void MainWindow::_open_org_storage_dialog()
{
    if (!ENABLE_ORG_STORAGE_UI()) {
        VY_LOG_INFO("Org storage UI disabled; dialog suppressed");
        return;
    }
    _open_settings_dialog(QStringLiteral("db"));
}

bool MainWindow::_can_use_org_storage() const
{
    if (!auth_manager().is_authenticated())
        return false;
    const std::optional<UserInfo> info = auth_manager().current_user_info();
    return info && info->org_id && !info->org_id->isEmpty();
}

// Empty for three cases alike: signed out, signed in without a loaded profile, and a profile whose
// id is empty. The result is passed on as it is when the local database is switched after a
// settings change.
std::optional<QString> MainWindow::_current_user_id() const
{
    if (!auth_manager().is_authenticated())
        return std::nullopt;
    const std::optional<UserInfo> info = auth_manager().current_user_info();
    if (!info || info->id_text().isEmpty())
        return std::nullopt;
    return info->id_text();
}

void MainWindow::_switch_local_database_for_user(const std::optional<QString> &user_id)
{
    m_binding->_switch_local_database_for_user(user_id);
}

void MainWindow::on_settings_dialog_finished()
{
    if (m_binding->_is_org_storage_required() && !m_binding->_is_org_storage_ready())
        m_org_binding->rearm_storage_missing_message();
}

void MainWindow::on_settings_dialog_accepted(const LocalDatabaseSettings &before, QDialog &dialog)
{
    // A dialog that does not report an outcome, such as one from another WindowDialogs, leaves the
    // database alone.
    const auto *outcome = dynamic_cast<const SettingsDialogOutcome *>(&dialog);
    if (!outcome)
        return;
    const LocalDatabaseSettings after { outcome->data_directory(), outcome->developer_mode_enabled(),
        outcome->developer_db_path() };
    // All three values are compared, so accepting the dialog without a change does not reopen the
    // database.
    if (after == before)
        return;
    _switch_local_database_for_user(_current_user_id());
}

// --- connectivity ---------------------------------------------------------

void MainWindow::_on_connectivity_changed(const QString &state)
{
    // Any state other than ONLINE counts as offline.
    const bool online = state == connectivity_state_value(ConnectivityState::ONLINE);
    update_backend_status_indicator(online);
    _update_server_dependent_actions(online);
    if (online)
        return;
    // Requested before the notice, because the notice is modal and holds this function until the
    // user closes it.
    refresh_projects_from_local_db();
    _show_offline_notice_once();
}

void MainWindow::_update_server_dependent_actions(bool online)
{
    if (support_action())
        support_action()->setEnabled(online);
    if (updates_menu_action())
        updates_menu_action()->setEnabled(online);
    // Signing in needs the server but signing out stays possible offline, so the button is
    // disabled just for a signed-out user without a connection.
    if (header())
        header()->auth_action_button()->setEnabled(online || auth_manager().is_authenticated());
}

void MainWindow::_show_offline_notice_once()
{
    if (m_connectivity_manager->offline_notice_was_shown())
        return;
    // Marked before the box opens: its event loop can deliver another offline signal, which would
    // otherwise open a second notice.
    m_connectivity_manager->mark_offline_notice_shown();
    // A refused certificate is not a network failure: the user (or the
    // administrator) has to act on it, so the notice names it.
    const QString cause = m_server_certificate_refused
        ? QStringLiteral("Нет соединения с сервером Vornaly: сертификат сервера не принят.")
        : QStringLiteral("Нет соединения с сервером Vornaly.");
    show_message(QMessageBox::Information, QStringLiteral("Офлайн-режим"),
        cause
            + QStringLiteral("\nДоступны только офлайн-функции (просмотр и редактирование уже созданных проектов).\n"
                             "Функции парсинга и другие онлайн-сервисы временно недоступны."),
        QStringLiteral("offlineNoticeBox"));
}

// --- first showing and the registry check -----------------------------------

void MainWindow::showEvent(QShowEvent *event)
{
    MainWindowBase::showEvent(event);
    if (is_shutting_down())
        return;
    // This part runs at every showing of the window. The registry check below guards itself and
    // runs for the first one.
    m_binding->_publish_workspace_data_ready(QStringLiteral("window_show"));
    if (m_binding->_can_load_workspace(QStringLiteral("window_show")))
        m_binding->_schedule_post_login_refresh(QStringLiteral("window_show"));
    _maybe_run_startup_project_sync();
}

bool MainWindow::project_sync_allowed() const
{
    return get_project_sync_enabled() && auth_manager().is_authenticated() && m_connectivity_manager->is_online();
}

void MainWindow::start_project_sync(const QString &trigger)
{
    // A project list page that is null or offers no sync makes this a silent no-op.
    if (auto *runner = dynamic_cast<ProjectSyncRunner *>(project_list_widget()))
        runner->run_project_sync(QStringLiteral("check"), true, trigger);
}

void MainWindow::_maybe_run_startup_project_sync()
{
    if (m_project_sync_startup_checked)
        return;
    // Marked before any condition: a first showing that fails one means no
    // check and no timer until the next start.
    m_project_sync_startup_checked = true;
    if (!project_sync_allowed())
        return;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (is_daily_project_sync_due(get_project_sync_last_daily_check_at(), now)) {
        VY_LOG_INFO("Startup daily project sync check triggered");
        start_project_sync(QStringLiteral("startup_daily"));
        // Stored as soon as the check is started, whatever its result, so a failed check is not
        // repeated at the next start on the same day.
        set_project_sync_last_daily_check_at(now);
    }

    const int minutes = get_project_sync_interval_minutes();
    // Zero or a negative interval turns the periodic check off. The daily one above has already
    // been handled.
    if (minutes <= 0)
        return;
    if (!m_project_sync_timer) {
        m_project_sync_timer = new QTimer(this);
        m_project_sync_timer->setObjectName(QStringLiteral("_project_sync_timer"));
        connect(m_project_sync_timer, &QTimer::timeout, this, &MainWindow::_run_periodic_project_sync_check);
    }
    // QTimer counts in int milliseconds; longer intervals are cut to its maximum.
    const qint64 interval_ms = std::min<qint64>(qint64(minutes) * 60 * 1000, std::numeric_limits<int>::max());
    // 60 minutes become 3,600,000 ms. The cap of 2,147,483,647 ms takes effect from 35,792 minutes
    // on.
    m_project_sync_timer->start(int(interval_ms));
}

void MainWindow::_run_periodic_project_sync_check()
{
    // The conditions are tested again at each tick, since the user may have signed out or gone
    // offline. A refused tick is skipped and the timer keeps running. The stored daily time is not
    // touched here.
    if (!project_sync_allowed())
        return;
    VY_LOG_INFO("Periodic project sync check triggered");
    start_project_sync(QStringLiteral("periodic"));
}

} // namespace vy
