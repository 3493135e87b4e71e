#pragma once

// The server edition's main window.

#include "ui/main_window_base.h"

#include <QDateTime>
#include <memory>
#include <optional>

class QTimer;

namespace vy {

class ConnectivityManager;
class OrgStorageBinding;
class WorkspaceBinding;
struct AboutInfo;

// Whether the once-a-day silent registry check is due: never run before, or
// at least 24 hours ago (a stored time in the future is not due).
bool is_daily_project_sync_due(const std::optional<QDateTime> &last_check_utc, const QDateTime &now_utc);

class MainWindow : public MainWindowBase {
    Q_OBJECT

public:
    // `pages` builds the window's pages; the program's own pages without one.
    explicit MainWindow(AppContextBase &app_context, QWidget *parent = nullptr,
        std::shared_ptr<const PageFactory> pages = nullptr);
    ~MainWindow() override;

    ConnectivityManager &connectivity_manager() const { return *m_connectivity_manager; }
    // Sign-in, readiness and the local file (the window's gate), and the
    // organisation database binding.
    WorkspaceBinding &binding() const { return *m_binding; }
    OrgStorageBinding &org_binding() const { return *m_org_binding; }
    using MainWindowBase::show_message;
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
    bool _can_load_workspace(const QString &reason);
    bool _ensure_org_storage_ready(const QString &action, bool show_dialog = true);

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
    void connect_session_manager();
    void _cleanup_old_installers();
    bool project_sync_allowed() const;
    void start_project_sync(const QString &trigger);

    WorkspaceBinding *m_binding = nullptr; // the gate the base owns
    std::unique_ptr<OrgStorageBinding> m_org_binding;
    ConnectivityManager *m_connectivity_manager = nullptr;
    std::optional<QDateTime> m_installed_at;
    bool m_project_sync_startup_checked = false;
    QTimer *m_project_sync_timer = nullptr;
};

} // namespace vy
