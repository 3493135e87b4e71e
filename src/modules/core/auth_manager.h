#pragma once

// The one sign-in session of the process: sign-in, registration, restore at
// start with a background check, renewal with the refresh token, sign-out,
// and the organisation's information and storage settings. Network work runs
// on the shared task pool; results come back queued to the GUI thread, which
// owns the manager, and are announced by the signals below.
//
// The session's fields are guarded by one lock, because ensure_valid_session
// checks and renews the session on the calling pool thread. Every change of
// the session, together with writing it to the credential store and the state
// file, happens under that lock; signals go out after it is released, on the
// GUI thread only and in the order the changes were made. Each
// task carries the session generation it was started for, and a result that
// arrives after a sign-out or a newer sign-in is dropped.

#include "modules/core/auth_session.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_records.h"

#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vy {

struct TaskError;

enum class AuthState { UNAUTHORIZED, RESTORING, REFRESHING, AUTHORIZED };

// The state's value, equal to its name ("AUTHORIZED").
QString auth_state_value(AuthState state);

// A sign-in road that failed for a reason of its own (an answer without a
// token, say); its text reaches the user as it stands.
class AuthFlowError : public std::runtime_error {
public:
    explicit AuthFlowError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The manager works without a backend client (it could not be built).
class BackendClientMissing : public std::runtime_error {
public:
    BackendClientMissing();
};

// What a sign-in, restore or renewal road hands back to the GUI thread.
struct AuthRoadResult {
    QString access_token;
    std::optional<QString> email; // the profile's, else the one the road started with
    UserInfo user;
    std::optional<QString> refresh_token; // only a non-empty one the road obtained
};

// The organisation as cached: info and metrics are null until loaded.
struct OrgState {
    std::optional<QVariantMap> info;
    QVariantList users; // of QVariantMap
    std::optional<QVariantMap> metrics;
};

class AuthManager : public QObject {
    Q_OBJECT
public:
    // Builds the client, restores the saved session and, when one was saved,
    // submits its background check (which starts on a later event-loop turn).
    explicit AuthManager(QObject *parent = nullptr);
    ~AuthManager() override;

    // Throws BackendClientMissing when none could be built.
    std::shared_ptr<BackendClient> backend_client() const;

    AuthState auth_state() const;
    bool is_authenticated() const;
    QString device_id() const { return m_device_id; }
    std::optional<QString> email() const;
    std::optional<UserInfo> current_user_info() const;
    // The profile's organisation id, trimmed; none without a profile or with a
    // blank one. The organisation database and its settings are keyed by it.
    std::optional<QString> current_org_id() const;
    QVariant last_user_id() const;
    bool is_admin() const;
    bool is_setup_required() const;

    void async_login(const QString &email, const QString &password);
    void async_register(const QString &email, const QString &password,
                        const std::optional<QString> &full_name = std::nullopt);
    void async_register_with_org(const QString &org_name, const std::optional<QString> &inn,
                                 const QString &admin_email, const QString &password,
                                 const std::optional<QString> &full_name = std::nullopt,
                                 const std::optional<QString> &fingerprint = std::nullopt);
    void refresh_account_info();
    // Checks (and renews) the session on the calling thread; false when the
    // session is not usable afterwards.
    bool ensure_valid_session();
    void logout();

    // Organisation information and storage settings.
    OrgState org_state() const;
    std::optional<OrgStorageSettings> org_storage_settings() const;
    bool org_storage_loaded() const;
    void refresh_org_info();
    void async_refresh_org_info() { refresh_org_info(); }
    void async_refresh_org_storage();
    // Gives the save's number; org_storage_saved or org_storage_save_failed
    // carries it once the save itself has answered, always on a later turn of
    // the event loop. The settings it announces carry the password it sent
    // (the backend's record never does), so that whoever binds on them need
    // not ask for it again.
    quint64 async_save_org_storage(const OrgStorageSettings &settings);
    // A save of this session has not answered yet: a storage change announced
    // meanwhile is what the backend held before it.
    bool org_storage_save_pending() const;
    void create_org(const QString &name, const std::optional<QString> &inn = std::nullopt);

    // The Russian text of a failure for the user.
    static QString _format_error(const std::exception_ptr &error);
    // The same for a failed sign-in or registration.
    static QString _login_failure_message(const std::exception_ptr &error);

Q_SIGNALS:
    void logged_in(const QString &email);
    void logged_out();
    void auth_error(const QString &message);
    void account_info_changed(const std::optional<vy::UserInfo> &info);
    void auth_state_changed(const QString &state);
    void org_info_changed(const QVariantMap &info, const QVariantList &users, const QVariantMap &metrics);
    void org_error(const QString &message);
    void org_storage_changed(const std::optional<vy::OrgStorageSettings> &settings);
    void org_storage_error(const QString &message);
    // The answer of one save, after the org_storage_changed or
    // org_storage_error it brought (if any): a load's answer says nothing of
    // a save, so whoever waits for a save waits for these.
    void org_storage_saved(quint64 save);
    void org_storage_save_failed(quint64 save, const QString &message);

private:
    class Outbox;

    // Each needs m_mutex held.
    bool is_current(quint64 generation) const { return generation == m_generation; }
    AuthState computed_state() const;
    void announce(AuthState state, Outbox &out);
    void apply_client_token();
    void sign_out_locked(Outbox &out);
    void clear_org_cache_locked();

    // Sends what the outboxes queued, on the manager's thread (on its next
    // turn when called on another); never with m_mutex held.
    void send_unsent();

    void start_restore_check();
    void start_sign_in(const QString &task_id, std::function<AuthRoadResult()> road);
    void apply_road_result_locked(const AuthRoadResult &result);
    void on_sign_in_result(const AuthRoadResult &result);
    void on_sign_in_failure(const TaskError &error);
    void on_restore_result(quint64 generation, const AuthRoadResult &result);
    void on_restore_failure(quint64 generation, const TaskError &error);
    void on_refresh_result(quint64 generation, const AuthRoadResult &result);
    void on_refresh_failure(quint64 generation, const TaskError &error);
    void start_org_refresh(quint64 generation);
    void load_org_storage_after_sign_in();
    void on_org_failure(quint64 generation, const TaskError &error);
    enum class StorageRequest { Load, Save };
    // Gives the request's number.
    quint64 start_storage_task(const QString &task_id, quint64 generation, StorageRequest kind,
                               std::function<std::optional<OrgStorageSettings>()> call);

    const std::shared_ptr<BackendClient> m_client;
    const QString m_device_id;
    std::unique_ptr<AuthSessionStore> m_store;

    mutable std::mutex m_mutex;
    AuthSession m_session;
    // Signals not yet sent, oldest first; m_announced is the last state
    // among them or, when none is waiting, the one listeners were given.
    std::deque<std::function<void()>> m_unsent;
    AuthState m_announced = AuthState::UNAUTHORIZED;
    bool m_refreshing = false;
    bool m_restoring = false;
    quint64 m_generation = 0;
    OrgState m_org;
    std::optional<OrgStorageSettings> m_storage;
    bool m_storage_loaded = false;
    // Storage requests numbered as they start; the newest that has answered,
    // and the newest save that has. A load's answer older than the newest
    // answer is stale (a load overtaken by a save); a save's answer only when
    // a later save has answered, since it tells what the backend holds after
    // the save, later than any load that ran meanwhile.
    quint64 m_storage_requests = 0;
    quint64 m_storage_answered = 0;
    quint64 m_storage_saves_answered = 0;
    // The saves of this session still running, by number.
    QSet<quint64> m_storage_saves_running;
};

// The process's session manager, created on the first call, which must come
// from the GUI thread; it lives until the process ends.
AuthManager &get_auth_manager();

} // namespace vy

Q_DECLARE_METATYPE(std::optional<vy::UserInfo>)
Q_DECLARE_METATYPE(std::optional<vy::OrgStorageSettings>)
