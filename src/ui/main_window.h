/*
 * Declares a window that puts accounts, organisation storage, connectivity, the registry check and
 * client updates on top of MainWindowBase. The base calls into it through the virtual overrides,
 * for the menu, the settings dialog, navigation and shut-down, while the slots react to the
 * managers' signals. Both bindings act on behalf of this window, and the update flow keeps its
 * progress in the members at the end. Everything here belongs to the GUI thread.
 */
#pragma once

// The server edition's main window.

#include "modules/core/client_update.h"
#include "modules/core/task_pool.h"
#include "ui/main_window_base.h"
#include "ui/update_notification.h"

#include <QDateTime>
#include <QPointer>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace vy {

class ConnectivityManager;
class OrgStorageBinding;
class UpdateService;
class WorkspaceBinding;
struct AboutInfo;

// Whether the once-a-day silent registry check is due: never run before, or
// at least 24 hours ago (a stored time in the future is not due).
bool is_daily_project_sync_due(const std::optional<QDateTime> &last_check_utc, const QDateTime &now_utc);

// The base owns the gate this class created, so the window and its workspace binding share one
// lifetime.
class MainWindow : public MainWindowBase {
    Q_OBJECT

public:
    // `pages` builds the window's pages, `updates` checks for and fetches
    // client updates; the program's own without them.
    explicit MainWindow(AppContextBase &app_context, QWidget *parent = nullptr,
        std::shared_ptr<const PageFactory> pages = nullptr, std::shared_ptr<UpdateService> updates = nullptr);
    // Defined in the source file, where OrgStorageBinding is a complete type, as the unique_ptr
    // member needs for its deletion.
    ~MainWindow() override;

    // The pointer is set early in the constructor. Nothing that runs before that step may call
    // this.
    ConnectivityManager &connectivity_manager() const { return *m_connectivity_manager; }
    // Sign-in, readiness and the local file (the window's gate), and the
    // organisation database binding.
    WorkspaceBinding &binding() const { return *m_binding; }
    OrgStorageBinding &org_binding() const { return *m_org_binding; }
    using MainWindowBase::show_message;
    // Filled near the end of construction and read again when the about box opens.
    const std::optional<QDateTime> &installed_at() const { return m_installed_at; }
    // Null until the first showing has passed its conditions with a positive interval.
    QTimer *project_sync_timer() const { return m_project_sync_timer; }

    // A full reload unless the workspace is not ready for it; the warning for
    // a blocked reload shows only with `show_warning`.
    void reload_all_data(const QString &reason = QString(), bool show_warning = true);
    // For reloads the user did not ask for: a blocked one stays quiet instead of opening a
    // warning.
    void refresh_projects_from_local_db() { reload_all_data(QString(), false); }
    void update_backend_status_indicator(bool online);

    void _show_about_dialog() override;
    // The menu passes true, false, false and the constructor false, true, true.
    void _check_for_updates(bool show_no_update_message, bool initial_check, bool allow_mandatory) override;
    void _open_org_storage_dialog();
    bool _can_use_org_storage() const;
    // Empty when nobody is signed in, or when the profile or its id is not known.
    std::optional<QString> _current_user_id() const;
    void _switch_local_database_for_user(const std::optional<QString> &user_id);
    bool _can_load_workspace(const QString &reason);
    // Forwards to the workspace binding, which also shows the explanation when show_dialog is set.
    bool _ensure_org_storage_ready(const QString &action, bool show_dialog = true);

    // --- client updates ---
    static std::vector<qlonglong> _parse_ver(const QString &text);
    static int _compare_versions(const QString &left, const QString &right);
    bool _is_valid_download_url(const QString &url) const;
    void _on_version_info_received(const QVariant &task_id, const std::optional<ClientVersionInfo> &info);
    void _on_update_check_error(const QVariant &task_id, const QString &error);
    void _handle_update_check_failure();
    void _show_updates_unavailable_message();
    void _prompt_update_dialog(const ClientVersionInfo &info);
    void _start_update_download(const ClientVersionInfo &info);
    void _on_update_download_progress(const QVariant &value);
    void _on_update_downloaded(const QVariant &task_id, const QVariant &path);
    void _on_update_download_error(const QVariant &task_id, const TaskError &error);
    void _cancel_update_download();
    UpdateNotification *_ensure_update_notification();
    void _show_downloading_notification();
    void _show_update_ready_notification(const QString &path, const ClientVersionInfo &info);
    void _hide_update_notification();
    void _position_notification();
    void _install_downloaded_update();
    void _show_mandatory_update_dialog(const std::optional<ClientVersionInfo> &info);
    void _start_mandatory_download(const ClientVersionInfo &info);
    void _show_mandatory_retry_dialog();
    UpdateNotification *update_notification() const { return m_update_notification; }
    bool mandatory_update_active() const { return _mandatory_update_active; }
    // Read from the cancel flag instead of a separate bool, so whatever ends a download must also
    // clear that flag.
    bool update_download_running() const { return bool(_update_download_cancel_event); }

    void _on_connectivity_changed(const QString &state);
    void _update_server_dependent_actions(bool online);
    void _show_offline_notice_once();
    void _maybe_run_startup_project_sync();
    void _run_periodic_project_sync_check();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // Called by the base at the start of its shut-down, before signals are disconnected, timers
    // stopped and the context closed.
    void on_shutdown_started() override;

    void check_nav_button_for(int index) override;
    // Puts the updates entry above the version entry in the menu.
    bool about_menu_lists_version_first() const override { return false; }
    void on_refresh_menu_triggered() override { reload_all_data(); }
    bool logs_thread_pool_state() const override { return true; }
    // Runs when the dialog ends in any way, and before on_settings_dialog_accepted, which follows
    // for an accepted dialog alone.
    void on_settings_dialog_finished() override;
    void on_settings_dialog_accepted(const LocalDatabaseSettings &before, QDialog &dialog) override;

private:
    void connect_org_context_signals();
    void connect_session_manager();
    void _cleanup_old_installers();
    bool project_sync_allowed() const;
    void start_project_sync(const QString &trigger);

    WorkspaceBinding *m_binding = nullptr; // the gate the base owns
    // Built from the gate that the base owns. Members of this class are destroyed before the base,
    // so it goes before the gate does.
    std::unique_ptr<OrgStorageBinding> m_org_binding;
    // Not owned: the address of the manager that get_connectivity_manager returns.
    ConnectivityManager *m_connectivity_manager = nullptr;
    std::optional<QDateTime> m_installed_at;
    // Set by the first showing, even when the conditions for a check are not met.
    bool m_project_sync_startup_checked = false;
    // A child of the window, so Qt deletes it and the base's shut-down finds and stops it.
    QTimer *m_project_sync_timer = nullptr;

    // The update flow's state, on the GUI thread only.
    std::shared_ptr<UpdateService> m_updates;
    bool _show_no_update_message = false;
    bool _current_check_is_initial = false;
    bool _allow_mandatory_update = true;
    // The last check failed because the server's certificate was refused.
    bool m_server_certificate_refused = false;
    std::optional<ClientVersionInfo> _mandatory_update_info;
    bool _mandatory_update_active = false;
    std::optional<ClientVersionInfo> _pending_update_info;
    CancelFlag _update_download_cancel_event;
    TaskHandlePtr m_update_download;
    QList<TaskHandlePtr> m_update_checks;
    // These four are the values launch_installer_and_quit takes (path, expected SHA-256, installer
    // URL, manifest URL), so they have to describe one and the same download.
    std::optional<QString> _downloaded_installer_path;
    std::optional<QString> _downloaded_installer_sha256;
    std::optional<QString> _downloaded_installer_url;
    std::optional<QString> _downloaded_manifest_url;
    // Becomes null by itself if Qt deletes the widget, so test it before use.
    QPointer<UpdateNotification> m_update_notification;
};

} // namespace vy
