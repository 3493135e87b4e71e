/*
 * Keeps an organisation workspace up to date from one of two sources: a listener thread that
 * receives database notifications, or a poll that runs while the listener is not up. apply() sets
 * the binding, and the listener's status reports then switch polling off and on. A single-shot
 * timer covers a listener that does not report in time. Both sources end in
 * workspace_data_changed. Each listener start gets a generation number, so queued signals of a
 * listener that was let go of are dropped on arrival.
 */
#include "app/workspace_realtime.h"

#include "app/workspace_change_mask.h"
#include "app/workspace_notify.h"
#include "log/log.h"

#include <QDeadlineTimer>

namespace vy {

WorkspaceRealtime::WorkspaceRealtime(QObject *parent, WorkspaceRealtimeTiming timing)
    : QObject(parent)
    , m_timing(timing)
    , m_poll(timing.poll_interval)
{
    m_fallback.setSingleShot(true);
    m_fallback.setInterval(timing.fallback_delay);
    connect(&m_fallback, &QTimer::timeout, this, &WorkspaceRealtime::on_fallback_timeout);
    // The poll only tells that something changed, not what, so the mask asks for a full reload.
    connect(&m_poll, &WorkspacePoll::changed, this, [this] {
        Q_EMIT workspace_data_changed(
            build_workspace_change_mask({ .source = QStringLiteral("poll"), .full_reload = true }));
    });
}

// Looks through the child objects and not just at m_listener, because release_listener may have
// let go of a listener whose thread still runs. Such a listener stays a child of this object until
// it ends.
WorkspaceRealtime::~WorkspaceRealtime()
{
    // Children are destroyed after this body; a listener's own destructor
    // waits for its thread, so none is destroyed while it runs.
    for (OrgDBNotifyListener *listener : findChildren<OrgDBNotifyListener *>(Qt::FindDirectChildrenOnly))
        listener->stop();
}

bool WorkspaceRealtime::is_org_workspace() const
{
    return m_workspace && m_workspace->vy_db_role() == QLatin1String("org");
}

// Both arguments are stored first, since the helpers called below read the members.
void WorkspaceRealtime::apply(
    const std::optional<db::SessionFactory> &workspace, const std::optional<db::PostgresOptions> &listener_address)
{
    m_workspace = workspace;
    m_address = listener_address;
    if (is_org_workspace()) {
        m_poll.set_factory(m_workspace);
        start_listener();
        // When start_listener has already begun polling for want of an address, schedule_fallback
        // sees the running poll and does nothing. A kept listener that is already active needs no
        // fallback.
        if (!m_listener_active)
            schedule_fallback(QStringLiteral("startup_timeout"));
        return;
    }
    m_listener_active = false;
    m_fallback.stop();
    m_fallback_reason.reset();
    stop_polling();
    // The factory is taken away only after polling has been stopped.
    m_poll.set_factory(std::nullopt);
    stop_listener();
}

// Keeps the current listener when it still runs and serves the same address, so applying the same
// binding again does not interrupt it.
void WorkspaceRealtime::start_listener()
{
    if (m_listener) {
        if (m_listener->isRunning() && m_address && m_listener->serves(*m_address))
            return;
        // A listener of an earlier binding, or one that has ended: replace it.
        stop_listener();
    }
    if (!is_org_workspace())
        return;
    // Without an address no listener can come up, so polling starts at once and does not wait for
    // the fallback delay.
    if (!m_address) {
        VY_LOG_WARNING("Skipping org DB notify listener start: missing DSN");
        start_polling(QStringLiteral("missing_dsn"));
        return;
    }

    VY_LOG_INFO("Starting org DB notify listener channel={}", VY_NOTIFY_CHANNEL);
    auto *listener = new OrgDBNotifyListener(*m_address, this, m_timing.listener);
    // The lambdas hold this number by value and compare it on delivery, not on emission. For
    // example, a listener started as 1 is released, the member becomes 2, and a status report of
    // it that is still in the event queue no longer matches.
    const quint64 generation = ++m_listener_generation;
    connect(
        listener, &OrgDBNotifyListener::notify_received, this,
        [this, generation](const QVariantMap &message) {
            if (generation == m_listener_generation)
                _on_workspace_notify_received(message);
        },
        Qt::QueuedConnection);
    connect(
        listener, &OrgDBNotifyListener::status_changed, this,
        [this, generation](bool active) {
            if (generation == m_listener_generation)
                _on_workspace_notify_status_changed(active);
        },
        Qt::QueuedConnection);
    m_listener = listener;
    // A new listener starts with no loss on record, so its first connection does not cause a full
    // reload.
    m_listener_was_down = false;
    listener->start();
}

// Blocks the calling thread for at most one stop_wait. The result of the wait is not needed,
// because release_listener handles both an ended and a running thread.
void WorkspaceRealtime::stop_listener()
{
    if (!m_listener)
        return;
    m_listener->stop();
    m_listener->wait(QDeadlineTimer(m_timing.stop_wait));
    release_listener();
    m_listener_active = false;
}

// Forgets the current listener: its late signals are ignored from now on, and
// the object goes when its thread has ended, never before.
void WorkspaceRealtime::release_listener()
{
    OrgDBNotifyListener *listener = m_listener;
    m_listener = nullptr;
    ++m_listener_generation;
    if (!listener)
        return;
    // Connected first, so an end that comes while we look is not missed; a
    // queued deletion still pending when the object is deleted here is dropped.
    connect(listener, &QThread::finished, listener, &QObject::deleteLater);
    // A thread that ended before the connection was made does not emit finished again, so its
    // object has to be deleted here.
    if (listener->isFinished() || !listener->isRunning())
        delete listener;
}

// With the default stop_wait of 2000 ms the two waits for the listener can hold the calling thread
// for about 4 seconds. The stored workspace and address stay, so is_org_workspace() answers as
// before.
void WorkspaceRealtime::stop_and_wait()
{
    m_fallback.stop();
    m_fallback_reason.reset();
    stop_polling();
    if (m_listener) {
        m_listener->stop();
        if (!m_listener->wait(QDeadlineTimer(m_timing.stop_wait))) {
            VY_LOG_WARNING("Org DB notify listener still running after stop; waiting up to {} ms more",
                m_timing.stop_wait.count());
            m_listener->wait(QDeadlineTimer(m_timing.stop_wait));
        }
        release_listener();
    }
    m_listener_active = false;
}

// A fallback that is already waiting is left alone: its first reason is kept and its delay does
// not start again.
void WorkspaceRealtime::schedule_fallback(const QString &reason)
{
    if (!is_org_workspace() || m_fallback.isActive() || m_poll.is_running() || m_listener_active)
        return;
    m_fallback_reason = reason;
    VY_LOG_INFO("Realtime disabled: fallback to polling (scheduled) reason={} delay_ms={}", reason,
        m_timing.fallback_delay.count());
    m_fallback.start();
}

void WorkspaceRealtime::on_fallback_timeout()
{
    if (!is_org_workspace())
        return;
    const QString reason = m_fallback_reason.value_or(QStringLiteral("startup_timeout"));
    m_fallback_reason.reset();
    // Polling can have started while the timer ran. For example, a second apply() without an
    // address starts it at once and leaves the timer to expire here.
    if (m_listener_active || m_poll.is_running())
        return;
    start_polling(reason);
    VY_LOG_INFO("Realtime disabled: fallback to polling");
}

void WorkspaceRealtime::start_polling(const QString &reason)
{
    if (!m_poll.start())
        return;
    log_state(reason);
}

void WorkspaceRealtime::stop_polling()
{
    m_poll.stop();
}

void WorkspaceRealtime::log_state(const QString &reason) const
{
    VY_LOG_INFO("Realtime state: {} ; polling: {} ; reason={}",
        m_listener_active ? QStringLiteral("enabled") : QStringLiteral("disabled"),
        m_poll.is_running() ? QStringLiteral("running") : QStringLiteral("stopped"), reason);
}

void WorkspaceRealtime::_on_workspace_notify_received(const QVariantMap &message)
{
    Q_EMIT workspace_data_changed(build_notify_change_mask(message));
}

// Reports of true, false, true from one listener give one full reload, at the second true. A
// listener that reports false before its first true gives a reload too, since a loss is on record
// by then.
void WorkspaceRealtime::_on_workspace_notify_status_changed(bool active)
{
    // Read before the branch below clears m_listener_was_down.
    const bool back_after_loss = active && m_listener_was_down;
    if (active) {
        m_listener_active = true;
        m_listener_was_down = false;
        m_fallback.stop();
        m_fallback_reason.reset();
        stop_polling();
        VY_LOG_INFO("Realtime enabled: LISTEN {}", VY_NOTIFY_CHANNEL);
        VY_LOG_INFO("Realtime enabled; polling stopped/cancelled");
        log_state(QStringLiteral("listener_connected"));
    } else {
        m_listener_active = false;
        m_listener_was_down = true;
        // After a reported loss polling starts at once. A pending fallback is cancelled first, as
        // it would have nothing left to do.
        if (is_org_workspace()) {
            m_fallback.stop();
            m_fallback_reason.reset();
            start_polling(QStringLiteral("listener_disconnected"));
        }
    }
    // Signals go out after the state is settled, so a slot that asks is_polling() or
    // is_listener_active() sees the new values.
    Q_EMIT workspace_notify_status_changed(active);
    if (back_after_loss)
        Q_EMIT workspace_data_changed(
            build_workspace_change_mask({ .source = QStringLiteral("notify"), .full_reload = true }));
}

} // namespace vy
