#pragma once

// While the notify listener is down, a client learns of other users' writes
// by reading a small change marker of the workspace now and then: when it
// differs from the last one read, something changed and the pages reload.

#include "storage/session.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

namespace vy {

// What a write to the watched data moves. Date-times are kept as their
// ISO 8601 text, so both dialects compare alike.
struct WorkspaceChangeMarker {
    std::optional<QString> project_event_at; // latest project_events.timestamp
    qint64 project_count = 0;
    qint64 note_count = 0;
    std::optional<qint64> note_max_id;
    qint64 contract_count = 0;
    std::optional<QString> contract_updated_at; // latest contracts.updated_at

    bool operator==(const WorkspaceChangeMarker &) const = default;
};

// Reads the marker in one query through the session's search path; nothing
// when the query gives no row. Throws DbError.
std::optional<WorkspaceChangeMarker> read_workspace_change_marker(db::Session &session);

// The repeating poll: reads the marker on the GUI thread at every tick and
// reports a change against the previous reading. Read failures are logged
// and skipped; the next tick tries again.
class WorkspacePoll : public QObject {
    Q_OBJECT

public:
    explicit WorkspacePoll(std::chrono::milliseconds interval, QObject *parent = nullptr);

    // Where the marker is read; with none, nothing is read.
    void set_factory(const std::optional<db::SessionFactory> &factory);

    // Reads the baseline and starts the timer; false when it already runs.
    bool start();
    // Stops the timer and forgets the marker; false when it was idle.
    bool stop();
    bool is_running() const { return m_timer.isActive(); }
    std::chrono::milliseconds interval() const { return m_interval; }
    const std::optional<WorkspaceChangeMarker> &marker() const { return m_marker; }

    // One reading, as the timer runs it.
    void tick();

Q_SIGNALS:
    void changed();

private:
    std::optional<WorkspaceChangeMarker> read_marker() const;

    std::chrono::milliseconds m_interval;
    QTimer m_timer;
    std::optional<db::SessionFactory> m_factory;
    std::optional<WorkspaceChangeMarker> m_marker;
};

} // namespace vy
