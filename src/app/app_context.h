#pragma once

#include "app/app_context_base.h"
#include "storage/engine.h"
#include "storage/session.h"
#include "modules/core/local_settings.h"
#include "app/org_db.h"
#include "app/workspace_realtime.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vy {

// The server edition's context: the local file, plus the organisation's
// PostgreSQL database that becomes the workspace once bound. It also keeps
// the workspace up to date with other users' writes (listener and polling),
// caches organisation database passwords and rate-limits database error
// events. Lives on the GUI thread; bind_org_db may be called from a pool
// worker, the switch of the workspace then runs on the GUI thread.
class AppContext final : public AppContextBase {
    Q_OBJECT

public:
    // Milliseconds of a clock that never goes back.
    using MonotonicClock = std::function<std::chrono::milliseconds()>;

    explicit AppContext(QObject *parent = nullptr, WorkspaceRealtimeTiming realtime_timing = {});
    ~AppContext() override;

    db::EnginePtr org_engine; // none while unbound
    std::optional<db::SessionFactory> org_session_factory; // role "org"; none while unbound

    // Asked on the GUI thread just before the switch: false when the binding
    // is no longer wanted (its session ended while it connected, say).
    using BindStillWanted = std::function<bool()>;

    // Connects, checks (or, when asked or VY_ORG_DB_INIT says so, sets up) the
    // organisation schema and makes it the workspace, unless `still_wanted`
    // says no by then. Never throws; a failure leaves an earlier binding, the
    // workspace and the models as they were.
    OrgDbBindResult bind_org_db(
        const OrgStorageConfig &config, bool initialize_schema = false, BindStillWanted still_wanted = {});
    // bind_org_db with the schema set up first.
    OrgDbBindResult initialize_org_db_schema(const OrgStorageConfig &config);
    // Back to the local file as the workspace; only logs while unbound.
    void unbind_org_db();

    // Throws OrgWorkspaceNotConnectedError while unbound.
    db::Session get_org_session();
    bool is_org_connected() const;
    // Connections the bound engine opened since binding; 0 while unbound.
    int get_org_connection_count() const;

    // In memory and in the credential store under "org-db-password:" + id;
    // nothing for no id or an empty password. Store failures are logged only.
    void cache_org_password(const std::optional<QString> &org_id, const QString &password);
    std::optional<QString> get_cached_org_password(const std::optional<QString> &org_id);
    // Without an id: every organisation cached or restored in this run.
    void clear_org_password_cache(const std::optional<QString> &org_id = std::nullopt);

    // Classifies a failure of the bound database and emits org_db_error, at
    // most once per 5 s; nothing while unbound.
    void notify_org_db_error(const std::exception &exc, const QString &source = QStringLiteral("unknown"));
    void notify_org_db_error(const std::exception_ptr &exc, const QString &source = QStringLiteral("unknown"));

    // Emits workspace_data_ready one event-loop turn later when all three hold
    // and the workspace differs from the last one announced.
    void announce_workspace_data_ready(
        bool authenticated, bool org_storage_resolved, bool db_ready, const QString &reason);
    void replay_workspace_data_ready();

    // Timers, listener (waited for, never terminated), organisation engine,
    // local engine; each step's failure is logged and the next one runs.
    void shutdown() override;

    WorkspaceRealtime *realtime() const { return m_realtime; }

    // For tests: the clock of the error-event rate limit.
    void _set_monotonic_clock(MonotonicClock clock);

Q_SIGNALS:
    void org_db_error(const vy::OrgDbBindError &error);
    // {host, port, dbname, user} of the database just bound.
    void org_storage_bound(const QVariantMap &info);
    void workspace_notify_status_changed(bool active);
    // {reason, db_role, org_connected}.
    void workspace_data_ready(const QVariantMap &payload);

private:
    struct ReadySignature {
        std::optional<db::SessionFactory> factory; // held for its identity
        QString role;
        bool org_connected = false;
        bool operator==(const ReadySignature &) const = default;
    };

    void _on_database_changed(const QString &path, const QString &reason) override;

    // The steps after the connection check, on the GUI thread.
    OrgDbBindResult _switch_to_org_db(const OrgDbOpenResult &opened, const BindStillWanted &still_wanted = {});
    OrgDbBindResult _switch_to_org_db_on_gui_thread(const OrgDbOpenResult &opened, BindStillWanted still_wanted);
    void _set_workspace_session_factory(const db::SessionFactory &factory);
    void _update_workspace_polling();
    // Forgets the binding and returns to the local file.
    void _drop_org_binding();
    void _emit_ready_later(const QVariantMap &payload);
    bool _accept_org_db_error_event();
    void _emit_org_db_error(const OrgDbBindError &error, const QString &source);

    WorkspaceRealtime *m_realtime = nullptr;
    std::optional<db::PostgresOptions> m_org_address; // the listener's address (password included)
    std::shared_ptr<std::atomic<int>> m_org_connections; // of the current binding; none while unbound
    // Set by shutdown and the destructor; a binding handed to the GUI thread
    // gives up when it is set, so no worker waits on a loop that has ended.
    std::shared_ptr<std::atomic<bool>> m_closed = std::make_shared<std::atomic<bool>>(false);

    MonotonicClock m_clock;
    std::optional<std::chrono::milliseconds> m_last_error_at;

    QHash<QString, QString> m_password_cache;
    QSet<QString> m_stored_password_ids;

    std::optional<ReadySignature> m_ready_signature;
    std::optional<QVariantMap> m_ready_payload;
};

} // namespace vy
