#pragma once

// A request to stop that long-running background work checks and sleeps on.
// A worker that polls or waits in a loop calls wait_for() in place of a plain
// sleep: the wait ends at once when a stop is requested, so a shut-down never
// has to wait out a pause, and the worker sends nothing more after it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vy {

class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    // Sets the request and wakes every waiter; any thread.
    void request();
    bool requested() const;
    // Sleeps up to `timeout`; true when a stop was requested before or during
    // the wait (the wait then ends at once).
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Clears the request, for a new run in the same process (a test that
    // shuts down several windows).
    void reset();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    bool m_requested = false;
};

// The process-wide stop: requested once by the main window's shut-down,
// before it waits for the task pool.
StopSignal &process_stop();

} // namespace vy
