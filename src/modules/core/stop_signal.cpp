/*
 * Keeps a flag under a mutex and pairs it with a condition variable, so one thread can cut short
 * another's timed sleep; the flag stays set until reset(), so later waits return true at once.
 */
#include "modules/core/stop_signal.h"

namespace vy {

void StopSignal::request()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_requested = true;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex straight away.
    m_wake.notify_all();
}

bool StopSignal::requested() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requested;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeout.count() <= 0)
        return m_requested;
    return m_wake.wait_for(lock, timeout, [this] { return m_requested; });
}

void StopSignal::reset()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_requested = false;
}

StopSignal &process_stop()
{
    static StopSignal stop;
    return stop;
}

} // namespace vy
