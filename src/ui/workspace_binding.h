#pragma once

// The server window's side of sign-in: which local file belongs to whom, the
// workspace state ("active" / "guest"), the gates every load of the workspace
// passes, the readiness the window publishes to the context, the post-login
// refresh that joins the load requests of one event-loop turn, the deferral
// of the first load while the organisation database is expected, and the
// tear-down on sign-out.
//
// Everything runs on the GUI thread. The window owns one binding (it is the
// window's WorkspaceGate) and forwards its session and database signals here.

#include "modules/core/local_settings.h"
#include "modules/ui/workspace_gate.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>

class QLabel;

namespace vy {

class AppContext;
class AppContextBase;
class AuthManager;
class MainWindow;
struct UserInfo;

inline const QString WORKSPACE_STATE_ACTIVE = QStringLiteral("active");
inline const QString WORKSPACE_STATE_GUEST = QStringLiteral("guest");

inline const QString ORG_STORAGE_TITLE = QStringLiteral("Хранилище организации");
inline const QString ORG_STORAGE_BLOCKED_TEXT
    = QStringLiteral("Подключитесь к серверу организации, иначе данные не сохранятся.");
// The status bar's note when the signed-in user's own local file did not open.
inline const QString OWN_FILE_FAILED_NOTICE = QStringLiteral("Не удалось открыть локальную базу данных: %1");

// (host, port, database) of the last successful organisation binding.
struct OrgStorageFingerprint {
    QString host;
    std::optional<int> port;
    QString dbname;

    bool operator==(const OrgStorageFingerprint &) const = default;
};

// A log line's value: the text, "-" when there is none.
QString log_text_or_dash(const std::optional<QString> &value);

class WorkspaceBinding final : public WorkspaceGate {
public:
    // Milliseconds of a clock that never goes back.
    using MonotonicClock = std::function<std::chrono::milliseconds()>;

    // Only stores its arguments' addresses and reads the session manager and
    // the context: the window may still be under construction.
    WorkspaceBinding(MainWindow &window, AppContextBase &context, AuthManager &auth);
    ~WorkspaceBinding() override;
    WorkspaceBinding(const WorkspaceBinding &) = delete;
    WorkspaceBinding &operator=(const WorkspaceBinding &) = delete;

    // WorkspaceGate.
    bool can_load_workspace(const QString &reason) override { return _can_load_workspace(reason); }
    bool ensure_org_storage_ready(const QString &action, bool show_dialog) override
    {
        return _ensure_org_storage_ready(action, show_dialog);
    }
    bool is_org_storage_required() override { return _is_org_storage_required(); }
    bool is_org_storage_ready() override { return _is_org_storage_ready(); }
    // The pages' own first load also waits while a restored session has no
    // profile yet: the file open then is not that user's.
    bool should_defer_initial_workspace_load() override;
    void publish_workspace_data_ready(const QString &reason) override { _publish_workspace_data_ready(reason); }
    void schedule_post_login_refresh(const QString &reason) override { _schedule_post_login_refresh(reason); }
    bool should_defer_workspace_load(const QString &reason) override { return _should_defer_workspace_load(reason); }
    void on_local_database_changed(const QString &path) override;
    void on_workspace_factory_changed() override;

    // Gates and readiness.
    bool _is_org_storage_required() const;
    bool _is_org_storage_ready() const;
    bool _ensure_org_storage_ready(const QString &action, bool show_dialog = true);
    bool _can_load_workspace(const QString &reason);
    void _set_workspace_state(const QString &state, const QString &reason);
    void _publish_workspace_data_ready(const QString &reason);
    void _on_workspace_data_ready(const QVariantMap &payload);

    // The deferred first load.
    bool _should_defer_initial_workspace_load() const;
    bool _should_defer_workspace_load(const QString &reason) const;
    void _resume_deferred_workspace_load(const QString &reason);

    // The post-login refresh.
    void _schedule_post_login_refresh(const QString &reason);
    void _run_post_login_refresh(const QString &reason);

    // Session events and the local file.
    void _apply_initial_database_binding();
    void _on_logged_in();
    void _on_logged_out();
    void _on_account_info_changed(const std::optional<UserInfo> &user_info);
    void _switch_local_database_for_user(const std::optional<QString> &user_id);
    void _clear_workspace_ui(const QString &reason);
    void _validate_logged_out_invariant();
    void _wipe_user_db(const std::optional<QString> &path);

    // The signed-in user's id from the profile; nothing without a session or profile.
    std::optional<QString> signed_in_user_id() const;
    static bool _is_local_org_storage_configured(const std::optional<OrgStorageConfig> &config);

    // State, for the window, the organisation storage binding and tests.
    const QString &_workspace_state() const { return m_workspace_state; }
    bool _workspace_load_deferred() const { return m_workspace_load_deferred; }
    bool _post_login_refresh_pending() const { return m_post_login_refresh_pending; }
    bool _post_login_refresh_scheduled() const { return m_post_login_refresh_scheduled; }
    const std::optional<QString> &_active_db_user_id() const { return m_active_db_user_id; }
    const std::optional<QString> &_pending_db_user_id() const { return m_pending_db_user_id; }
    const std::optional<QString> &_active_db_path() const { return m_active_db_path; }
    int _org_db_error_interval_s() const { return m_org_db_error_interval_s; }
    const std::optional<OrgStorageFingerprint> &_org_storage_fingerprint() const { return m_org_storage_fingerprint; }
    void remember_org_storage_fingerprint(const OrgStorageFingerprint &fingerprint)
    {
        m_org_storage_fingerprint = fingerprint;
    }
    // Moves on at every sign-in and sign-out: work begun under an older
    // value belongs to a session that is gone.
    quint64 session_epoch() const { return m_session_epoch; }

    AppContext *org_context() const { return m_org_context; }
    AuthManager &auth() const { return m_auth; }

    std::chrono::milliseconds now() const { return m_clock(); }
    void _set_monotonic_clock(MonotonicClock clock);

private:
    struct Readiness {
        bool authenticated = false;
        bool org_storage_resolved = false;
        bool db_ready = false;
    };
    Readiness compute_readiness() const;
    bool own_file_open() const;
    // The workspace is the local file (not the bound organisation database).
    bool workspace_is_local_file() const;
    // The workspace is the local file and that file is not the signed-in user's.
    bool own_file_needed_and_missing() const;
    // The per-user switch of the local file; false when the file stayed as it was.
    bool switch_local_file(const std::optional<QString> &user_id);
    // Says in the status bar that the user's own file at `path` did not open;
    // without a path, takes that back.
    void show_own_file_failure(const std::optional<QString> &path);
    bool storage_missing_on_server() const;
    bool has_local_storage() const;
    void end_deferral() { m_workspace_load_deferred = false; }

    MainWindow &m_window;
    AppContextBase &m_context;
    AppContext *m_org_context = nullptr; // the same context when it is the server edition's
    AuthManager &m_auth;
    MonotonicClock m_clock;
    // Receiver of the post-login refresh's single shot; goes with the binding.
    QObject m_timer_context;

    QString m_workspace_state;
    bool m_workspace_load_deferred = false;
    bool m_post_login_refresh_pending = false;
    bool m_post_login_refresh_scheduled = false;
    std::optional<QString> m_active_db_user_id;
    std::optional<QString> m_pending_db_user_id;
    bool m_switch_pending = false; // a switch of this binding is emitting db_changed
    std::optional<QString> m_active_db_path;
    std::optional<std::chrono::milliseconds> m_org_storage_warning_last_at;
    int m_org_db_error_interval_s = 30;
    std::optional<OrgStorageFingerprint> m_org_storage_fingerprint;
    quint64 m_session_epoch = 0;
    QPointer<QLabel> m_own_file_label; // in the window's status bar, made on first use
};

} // namespace vy
