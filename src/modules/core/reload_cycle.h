#pragma once

// The reload cycle: a per-thread cycle id that lets the models serve one read
// of a list to every consumer of the same reload, plus the timings of the
// reads made during that cycle. State set in one thread is invisible to others.

#include <QMap>
#include <QString>
#include <optional>

namespace vy {

struct ReloadTimingSummary {
    int count = 0; // number of recorded durations
    double total_s = 0.; // their sum, in seconds

    friend bool operator==(const ReloadTimingSummary &, const ReloadTimingSummary &) = default;
};

// Takes the next process-wide cycle id (from 1), makes it the calling thread's
// cycle and starts its timings empty. Returns the id.
qint64 start_reload_cycle();

// The calling thread's cycle id, or nothing outside a cycle.
std::optional<qint64> get_reload_cycle_id();

// Adds a duration to the name's timings; ignored outside a cycle.
void record_reload_timing(const QString &name, double duration_s);

// The timings by name (count and sum); ends the calling thread's cycle.
// Empty when no cycle was started.
QMap<QString, ReloadTimingSummary> finish_reload_cycle();

} // namespace vy
