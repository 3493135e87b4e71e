/*
 * Draws cycle ids from one atomic counter shared by the threads, but keeps the current id and its
 * durations thread_local, so start, record and finish must run on the same thread to work on one
 * cycle.
 */
#include "modules/core/reload_cycle.h"

#include <QList>
#include <atomic>

namespace vy {

namespace {

std::atomic<qint64> g_nextCycleId { 1 };

thread_local std::optional<qint64> vy_reload_cycle_id;
thread_local std::optional<QMap<QString, QList<double>>> vy_reload_cycle_timings;

} // namespace

qint64 start_reload_cycle()
{
    const qint64 id = g_nextCycleId.fetch_add(1);
    vy_reload_cycle_id = id;
    // Emplacing again drops the timings of a cycle that was started but not finished, so two
    // reloads do not mix.
    vy_reload_cycle_timings.emplace();
    return id;
}

std::optional<qint64> get_reload_cycle_id()
{
    return vy_reload_cycle_id;
}

void record_reload_timing(const QString &name, double duration_s)
{
    if (!vy_reload_cycle_timings)
        return;
    (*vy_reload_cycle_timings)[name].append(duration_s);
}

QMap<QString, ReloadTimingSummary> finish_reload_cycle()
{
    QMap<QString, ReloadTimingSummary> summary;
    if (vy_reload_cycle_timings) {
        for (auto it = vy_reload_cycle_timings->cbegin(); it != vy_reload_cycle_timings->cend(); ++it) {
            ReloadTimingSummary &s = summary[it.key()];
            s.count = int(it.value().size());
            for (double d : it.value())
                s.total_s += d;
        }
    }
    vy_reload_cycle_id.reset();
    vy_reload_cycle_timings.reset();
    return summary;
}

} // namespace vy
