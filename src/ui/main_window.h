#pragma once

// The server edition's main window.

#include "ui/main_window_base.h"

#include <QDateTime>
#include <optional>

class QTimer;

namespace vy {

class ConnectivityManager;
struct OrgDbBindError;
struct AboutInfo;

// Whether the once-a-day silent registry check is due: never run before, or
// at least 24 hours ago (a stored time in the future is not due).
bool is_daily_project_sync_due(const std::optional<QDateTime> &last_check_utc, const QDateTime &now_utc);

class MainWindow : public MainWindowBase {
    Q_OBJECT

public:
    explicit MainWindow(AppContextBase &app_context, QWidget *parent = nullptr);
    ~MainWindow() override;

    ConnectivityManager &connectivity_manager() const { return *m_connectivity_manager; }
    const std::optional<QDateTime> &installed_at() const { return m_installed_at; }
    QTimer *project_sync_timer() const { return m_project_sync_timer; }

    // A full reload unless the workspace is not ready for it; the warning for
    // a blocked reload shows only with `show_warning`.
    void reload_all_data(const QString &reason = QString(), bool show_warning = true);
    void refresh_projects_from_local_db() { reload_all_data(QString(), false); }
    void update_backend_status_indicator(bool online);

    void _show_about_dialog() override;
    void _check_for_updates(bool show_no_update_message, bool initial_check, bool allow_mandatory) override;
    void _open_org_storage_dialog();
    bool _can_use_org_storage() const;
    std::optional<QString> _current_user_id() const;
    void _switch_local_database_for_user(const std::optional<QString> &user_id);

    void _on_connectivity_changed(const QString &state);
    void _update_server_dependent_actions(bool online);
    void _show_offline_notice_once();
    void _maybe_run_startup_project_sync();
    void _run_periodic_project_sync_check();

protected:
    void showEvent(QShowEvent *event) override;

    void check_nav_button_for(int index) override;
    bool about_menu_lists_version_first() const override { return false; }
    void on_refresh_menu_triggered() override { reload_all_data(); }
    bool logs_thread_pool_state() const override { return true; }
    void on_settings_dialog_finished() override;
    void on_settings_dialog_accepted(const LocalDatabaseSettings &before, QDialog &dialog) override;

private:
    void connect_org_context_signals();
    void _on_org_db_error(const OrgDbBindError &error);
    void _on_org_storage_bound(const QVariantMap &info);
    void _on_workspace_data_ready(const QVariantMap &payload);
    void connect_session_manager();
    void _on_logged_in();
    void _on_logged_out();
    void _on_account_info_changed();
    void _apply_initial_database_binding();
    void _cleanup_old_installers();
    bool project_sync_allowed() const;
    void start_project_sync(const QString &trigger);

    ConnectivityManager *m_connectivity_manager = nullptr;
    std::optional<QDateTime> m_installed_at;
    bool m_project_sync_startup_checked = false;
    QTimer *m_project_sync_timer = nullptr;
    // Whether the "storage missing" message was shown since it was last re-armed.
    bool m_org_storage_missing_message_shown = false;
};

} // namespace vy
