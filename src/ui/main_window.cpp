#include "ui/main_window.h"

#include "app/app_context.h"
#include "app/app_context_base.h"
#include "app/edition.h"
#include "app/local_db_context.h"
#include "app/local_settings.h"
#include "log/log.h"
#include "modules/core/auth_manager.h"
#include "modules/core/connectivity.h"
#include "modules/core/installation_info.h"
#include "ui/account_header.h"
#include "ui/modal_dialog.h"
#include "ui/navigation_panel.h"
#include "ui/page_interfaces.h"
#include "ui/placeholder_dialog.h"
#include "ui/window_dialogs.h"
#include "ui/workspace_gate.h"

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

bool is_daily_project_sync_due(const std::optional<QDateTime> &last_check_utc, const QDateTime &now_utc)
{
    if (!last_check_utc || !last_check_utc->isValid())
        return true;
    return last_check_utc->secsTo(now_utc) >= kDailyCheckSeconds;
}

MainWindow::MainWindow(AppContextBase &app_context, QWidget *parent)
    : MainWindowBase(app_context, "MainWindow",
        std::make_unique<SignedInWorkspaceGate>([] { return get_auth_manager().is_authenticated(); }), parent)
{
    init_window_basics();
    m_connectivity_manager = &get_connectivity_manager();
    const bool defer_initial_load = gate().should_defer_initial_workspace_load();

    connect_context_signals();
    connect_org_context_signals();
    connect_about_to_quit();

    build_navigation();
    build_pages(defer_initial_load);
    connect_calendar_toolbar();
    build_header_and_layout();
    _set_active_module(0);

    connect_session_manager();
    _update_account_label();
    m_org_storage_missing_message_shown = false;
    set_unread_notifications(0);

    _apply_initial_database_binding();
    gate().publish_workspace_data_ready(QStringLiteral("startup"));

    m_installed_at = ensure_installation_info(CLIENT_VERSION).installed_at;

    connect(m_connectivity_manager, &ConnectivityManager::state_changed, this, &MainWindow::_on_connectivity_changed);
    const bool online = m_connectivity_manager->is_online();
    update_backend_status_indicator(online);

    build_status_bar();
    _build_menu();
    _update_server_dependent_actions(online);
    _update_account_label();

    _cleanup_old_installers();
    _check_for_updates(false, true, true);
}

MainWindow::~MainWindow() = default;

void MainWindow::connect_org_context_signals()
{
    auto *org_context = dynamic_cast<AppContext *>(m_context);
    if (!org_context)
        return;
    connect(org_context, &AppContext::org_db_error, this, &MainWindow::_on_org_db_error);
    connect(org_context, &AppContext::org_storage_bound, this, &MainWindow::_on_org_storage_bound);
    remember_connection("workspace_data_ready",
        connect(org_context, &AppContext::workspace_data_ready, this, &MainWindow::_on_workspace_data_ready));
    // An announcement made before the window existed reaches it again.
    org_context->replay_workspace_data_ready();
}

void MainWindow::_on_org_db_error(const OrgDbBindError &error)
{
    // Shown to the user by the organisation storage binding once it is part of the window.
    VY_LOG_DEBUG("Org DB error received type={} hint={}", error.error_type, error.hint_code);
}

void MainWindow::_on_org_storage_bound(const QVariantMap &info)
{
    VY_LOG_DEBUG("Org storage bound host={} dbname={}", info.value(QStringLiteral("host")).toString(),
        info.value(QStringLiteral("dbname")).toString());
}

void MainWindow::_on_workspace_data_ready(const QVariantMap &payload)
{
    const QString reason = payload.value(QStringLiteral("reason")).toString();
    const QString gate_reason = QStringLiteral("workspace_data_ready:") + reason;
    if (!gate().can_load_workspace(gate_reason))
        return;
    VY_LOG_INFO("Workspace data-ready received; forcing initial reload reason={}", reason);
    reload_all_data(gate_reason, false);
}

void MainWindow::connect_session_manager()
{
    AuthManager &auth = auth_manager();
    connect(&auth, &AuthManager::logged_in, this, [this](const QString &) { _on_logged_in(); });
    connect(&auth, &AuthManager::logged_out, this, [this] { _on_logged_out(); });
    connect(&auth, &AuthManager::account_info_changed, this, [this](const auto &) { _on_account_info_changed(); });
    connect(&auth, &AuthManager::account_info_changed, this, [this](const auto &) { _update_account_label(); });
    // org_storage_changed and org_storage_error reach the organisation storage
    // binding once it is part of the window.
}

void MainWindow::_on_logged_in()
{
    _update_account_label();
    gate().publish_workspace_data_ready(QStringLiteral("login"));
    gate().schedule_post_login_refresh(QStringLiteral("login"));
}

void MainWindow::_on_logged_out()
{
    _update_account_label();
    gate().publish_workspace_data_ready(QStringLiteral("logout"));
}

void MainWindow::_on_account_info_changed()
{
    if (!auth_manager().is_authenticated())
        return;
    gate().publish_workspace_data_ready(QStringLiteral("account_info_changed"));
    gate().schedule_post_login_refresh(QStringLiteral("account_info_changed"));
}

void MainWindow::_apply_initial_database_binding()
{
    // Start-up stays on the file the context opened (the guest file): a
    // restored session has no profile yet to name the user's file.
    VY_LOG_DEBUG("Initial database: {}",
        m_context->db_context ? m_context->db_context->current_path().value_or(QStringLiteral("<not set>"))
                              : QStringLiteral("<not set>"));
}

void MainWindow::_cleanup_old_installers()
{
    VY_LOG_DEBUG("Old installer clean-up skipped: client updates are not part of this build");
}

void MainWindow::reload_all_data(const QString &reason, bool show_warning)
{
    if (!gate().ensure_org_storage_ready(QStringLiteral("Обновление данных"), show_warning))
        return;
    request_reload(reason);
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

void MainWindow::_check_for_updates(bool show_no_update_message, bool initial_check, bool)
{
    if (initial_check || !show_no_update_message) {
        VY_LOG_DEBUG("Client update check skipped: client updates are not part of this build");
        return;
    }
    ModalDialog<> dialog(new PlaceholderDialog(QStringLiteral("Обновления"), this));
    dialog.exec();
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
    QString target;
    try {
        target = get_db_path_for_user(user_id);
        if (!m_context->db_context)
            throw std::runtime_error("no local database context");
        if (m_context->db_context->current_path() == target)
            return;
        m_context->db_context->switch_to(target, QStringLiteral("user-switch"));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to switch local database to {}: {}", target, e.what());
    }
}

void MainWindow::on_settings_dialog_finished()
{
    if (gate().is_org_storage_required() && !gate().is_org_storage_ready())
        m_org_storage_missing_message_shown = false;
}

void MainWindow::on_settings_dialog_accepted(const LocalDatabaseSettings &before, QDialog &dialog)
{
    const auto *outcome = dynamic_cast<const SettingsDialogOutcome *>(&dialog);
    if (!outcome)
        return;
    const LocalDatabaseSettings after { outcome->data_directory(), outcome->developer_mode_enabled(),
        outcome->developer_db_path() };
    if (after == before)
        return;
    _switch_local_database_for_user(_current_user_id());
}

// --- connectivity ---------------------------------------------------------

void MainWindow::_on_connectivity_changed(const QString &state)
{
    const bool online = state == connectivity_state_value(ConnectivityState::ONLINE);
    update_backend_status_indicator(online);
    _update_server_dependent_actions(online);
    if (online)
        return;
    refresh_projects_from_local_db();
    _show_offline_notice_once();
}

void MainWindow::_update_server_dependent_actions(bool online)
{
    if (support_action())
        support_action()->setEnabled(online);
    if (updates_menu_action())
        updates_menu_action()->setEnabled(online);
    if (header())
        header()->auth_action_button()->setEnabled(online || auth_manager().is_authenticated());
}

void MainWindow::_show_offline_notice_once()
{
    if (m_connectivity_manager->offline_notice_was_shown())
        return;
    m_connectivity_manager->mark_offline_notice_shown();
    show_message(QMessageBox::Information, QStringLiteral("Офлайн-режим"),
        QStringLiteral("Нет соединения с сервером Vornaly.\n"
                       "Доступны только офлайн-функции (просмотр и редактирование уже созданных проектов).\n"
                       "Функции парсинга и другие онлайн-сервисы временно недоступны."),
        QStringLiteral("offlineNoticeBox"));
}

// --- first showing and the registry check -----------------------------------

void MainWindow::showEvent(QShowEvent *event)
{
    MainWindowBase::showEvent(event);
    if (is_shutting_down())
        return;
    gate().publish_workspace_data_ready(QStringLiteral("window_show"));
    if (gate().can_load_workspace(QStringLiteral("window_show")))
        gate().schedule_post_login_refresh(QStringLiteral("window_show"));
    _maybe_run_startup_project_sync();
}

bool MainWindow::project_sync_allowed() const
{
    return get_project_sync_enabled() && auth_manager().is_authenticated() && m_connectivity_manager->is_online();
}

void MainWindow::start_project_sync(const QString &trigger)
{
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
        set_project_sync_last_daily_check_at(now);
    }

    const int minutes = get_project_sync_interval_minutes();
    if (minutes <= 0)
        return;
    if (!m_project_sync_timer) {
        m_project_sync_timer = new QTimer(this);
        m_project_sync_timer->setObjectName(QStringLiteral("_project_sync_timer"));
        connect(m_project_sync_timer, &QTimer::timeout, this, &MainWindow::_run_periodic_project_sync_check);
    }
    // QTimer counts in int milliseconds; longer intervals are cut to its maximum.
    const qint64 interval_ms = std::min<qint64>(qint64(minutes) * 60 * 1000, std::numeric_limits<int>::max());
    m_project_sync_timer->start(int(interval_ms));
}

void MainWindow::_run_periodic_project_sync_check()
{
    if (!project_sync_allowed())
        return;
    VY_LOG_INFO("Periodic project sync check triggered");
    start_project_sync(QStringLiteral("periodic"));
}

} // namespace vy
