/*
 * Detects changes by comparing small readings of the workspace: a timer tick opens a session,
 * reads the marker in one query and emits changed() when it differs from the stored one. start()
 * and a change of factory during polling take a new baseline without a signal, and stop() drops
 * it. A failed reading in a tick leaves the baseline as it was.
 */
#include "app/workspace_poll.h"

#include "log/log.h"

#include <QDate>
#include <QDateTime>

namespace vy {

namespace {

// Keeps milliseconds, so two writes within one second still give different texts. Values that are
// not date types pass through as their own text.
std::optional<QString> iso_text(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::QDateTime:
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    default:
        return value.toString();
    }
}

std::optional<qint64> whole(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

} // namespace

std::optional<WorkspaceChangeMarker> read_workspace_change_marker(db::Session &session)
{
    // MAX over an empty table is null and stays empty in the marker, while counts are 0. Count and
    // highest id complement each other: with notes 1, 2, 3, deleting 2 and adding 4 leaves the
    // count at 3 but moves the highest id to 4.
    const auto row = session.fetch_one(
        QStringLiteral("SELECT (SELECT MAX(\"timestamp\") FROM project_events) AS project_event_at, "
                       "(SELECT COUNT(*) FROM projects) AS project_count, "
                       "(SELECT COUNT(*) FROM notes) AS note_count, "
                       "(SELECT MAX(id) FROM notes) AS note_max_id, "
                       "(SELECT COUNT(*) FROM contracts) AS contract_count, "
                       "(SELECT MAX(updated_at) FROM contracts) AS contract_updated_at"));
    if (!row)
        return std::nullopt;
    WorkspaceChangeMarker marker;
    marker.project_event_at = iso_text(row->value(QStringLiteral("project_event_at")));
    marker.project_count = whole(row->value(QStringLiteral("project_count"))).value_or(0);
    marker.note_count = whole(row->value(QStringLiteral("note_count"))).value_or(0);
    marker.note_max_id = whole(row->value(QStringLiteral("note_max_id")));
    marker.contract_count = whole(row->value(QStringLiteral("contract_count"))).value_or(0);
    marker.contract_updated_at = iso_text(row->value(QStringLiteral("contract_updated_at")));
    return marker;
}

WorkspacePoll::WorkspacePoll(std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent)
    , m_interval(interval)
{
    m_timer.setSingleShot(false);
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &WorkspacePoll::tick);
}

void WorkspacePoll::set_factory(const std::optional<db::SessionFactory> &factory)
{
    // The stored factory is dereferenced only when both are set, as the first test has then found
    // them alike.
    const bool other = factory.has_value() != m_factory.has_value() || (factory && !(*factory == *m_factory));
    m_factory = factory;
    // A reading of another database says nothing about this one.
    if (other && is_running())
        m_marker = read_marker();
}

bool WorkspacePoll::start()
{
    if (is_running())
        return false;
    m_marker = read_marker();
    m_timer.start();
    VY_LOG_INFO("Workspace polling started interval_ms={}", m_interval.count());
    return true;
}

bool WorkspacePoll::stop()
{
    if (!is_running())
        return false;
    m_timer.stop();
    m_marker.reset();
    VY_LOG_INFO("Workspace polling stopped");
    return true;
}

void WorkspacePoll::tick()
{
    const std::optional<WorkspaceChangeMarker> current = read_marker();
    // The old marker stays, so a change made during an outage is still reported by the next good
    // reading.
    if (!current)
        return;
    // The baseline could not be read earlier; with nothing to compare, this reading becomes it.
    if (!m_marker) {
        m_marker = current;
        return;
    }
    if (*current == *m_marker)
        return;
    // Stored before the signal, so a slot that calls marker() or tick() already works with the new
    // reading.
    m_marker = current;
    Q_EMIT changed();
}

std::optional<WorkspaceChangeMarker> WorkspacePoll::read_marker() const
{
    if (!m_factory)
        return std::nullopt;
    try {
        db::Session session = m_factory->open();
        return read_workspace_change_marker(session);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Workspace polling failed to fetch change marker\n{}", log::describe_exception(e));
        return std::nullopt;
    }
}

} // namespace vy
