#pragma once

// How the server edition's context keeps up with other users' writes: on an
// organisation workspace a notify listener runs, and while it is not
// listening the workspace is polled for a change marker instead; on any other
// workspace neither runs. Everything here lives on the GUI thread; the
// listener reaches it only through queued signals.

#include "storage/engine.h"
#include "storage/session.h"
#include "app/workspace_notify_listener.h"
#include "app/workspace_poll.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <optional>

namespace vy {

struct WorkspaceRealtimeTiming {
    std::chrono::milliseconds poll_interval { 15000 };
    std::chrono::milliseconds fallback_delay { 2500 }; // polling starts when the listener is not up by then
    std::chrono::milliseconds stop_wait { 2000 }; // per wait for an ending listener
    NotifyListenerTiming listener;
};

class WorkspaceRealtime : public QObject {
    Q_OBJECT

public:
    explicit WorkspaceRealtime(QObject *parent = nullptr, WorkspaceRealtimeTiming timing = {});
    // Ends a listener that still runs and waits for it; never destroys one running.
    ~WorkspaceRealtime() override;

    // The realtime rule, applied at construction and after every workspace
    // swap. `workspace`: the workspace session factory; an organisation one
    // (vy_db_role "org") starts the listener and schedules the polling
    // fallback, any other (or none) stops the listener, the fallback and
    // polling. `listener_address`: the organisation database, password
    // included, that the listener connects to; none means polling only.
    void apply(
        const std::optional<db::SessionFactory> &workspace, const std::optional<db::PostgresOptions> &listener_address);

    // Shut-down: stops both timers, asks the listener to stop and waits up to
    // stop_wait for it, then, when it still runs, logs a warning and waits as
    // long again. A listener that outlives both waits is kept until it ends.
    void stop_and_wait();

    bool is_listener_active() const { return m_listener_active; }
    bool is_polling() const { return m_poll.is_running(); }
    bool is_fallback_scheduled() const { return m_fallback.isActive(); }
    const std::optional<QString> &fallback_reason() const { return m_fallback_reason; }
    // The current listener, or none while not started.
    OrgDBNotifyListener *listener() const { return m_listener; }
    const WorkspacePoll &poll() const { return m_poll; }

Q_SIGNALS:
    // A change mask from a notification (source "notify") or from a changed
    // poll marker (source "poll", full reload); also a full reload (source
    // "notify") when the listener is back after having been down, since the
    // server does not replay what it sent meanwhile.
    void workspace_data_changed(const QVariantMap &mask);
    // The listener reported on or off.
    void workspace_notify_status_changed(bool active);

private:
    bool is_org_workspace() const;
    void start_listener();
    void stop_listener();
    void release_listener();
    void schedule_fallback(const QString &reason);
    void on_fallback_timeout();
    void start_polling(const QString &reason);
    void stop_polling();
    void log_state(const QString &reason) const;

    void _on_workspace_notify_received(const QVariantMap &message);
    void _on_workspace_notify_status_changed(bool active);

    const WorkspaceRealtimeTiming m_timing;
    WorkspacePoll m_poll;
    QTimer m_fallback;
    std::optional<QString> m_fallback_reason;
    std::optional<db::SessionFactory> m_workspace;
    std::optional<db::PostgresOptions> m_address;
    QPointer<OrgDBNotifyListener> m_listener;
    quint64 m_listener_generation = 0; // signals of a listener let go of are ignored
    bool m_listener_active = false;
    bool m_listener_was_down = false; // the current listener reported false since it started
};

} // namespace vy
