#pragma once

// A model's cached list that is valid for one reload cycle of the calling
// thread, or for 0.5 s by the monotonic clock.
//
// The GUI thread and pool workers read and fill the same cache, so values are
// immutable snapshots swapped under a mutex: a reader holds either the old or
// the new list, never a half-replaced one. Each key carries its own stamp
// (cycle id and time): storing one key leaves the age of the others alone.
//
//   CycleCache<QList<Note>> m_notes;
//   auto notes = m_notes.get_or_load("get_all_notes", [&] { return read_notes(); });

#include "modules/core/reload_cycle.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace vy {

// Monotonic time in milliseconds.
inline qint64 steady_clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

template <typename T, typename Key = std::monostate> class CycleCache {
public:
    using Clock = std::function<qint64()>; // monotonic milliseconds
    static constexpr qint64 kMaxAgeMs = 500;

    explicit CycleCache(Clock clock = &steady_clock_ms)
        : m_clock(std::move(clock))
    {
    }
    CycleCache(const CycleCache &) = delete;
    CycleCache &operator=(const CycleCache &) = delete;

    // The entry for key when it was stored in the calling thread's current
    // cycle or less than 0.5 s ago; null otherwise.
    std::shared_ptr<const T> get(const Key &key = {}) const
    {
        const std::shared_ptr<const Snapshot> snap = snapshot();
        if (!snap)
            return {};
        const auto it = snap->entries.find(key);
        if (it == snap->entries.end() || !is_fresh(it->second))
            return {};
        return it->second.value;
    }

    // Stores value under key, stamped with the calling thread's cycle id
    // (possibly none) and the current time.
    std::shared_ptr<const T> store(T value, const Key &key = {})
    {
        auto entry = std::make_shared<const T>(std::move(value));
        QMutexLocker lock(&m_mutex);
        put_locked(key, entry);
        return entry;
    }

    // Drops every entry; a load already under way will not store its result.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_snapshot.reset();
        ++m_generation;
    }

    // How many times clear() ran: a reader that kept what it read can tell
    // whether a write has come since.
    quint64 generation() const { return current_generation(); }

    // The valid entry for key, else load() (its duration recorded under
    // timing_name in the reload cycle) stored and returned. An exception from
    // load() propagates and leaves the cache as it was.
    template <typename Load>
    std::shared_ptr<const T> get_or_load(const QString &timing_name, Load &&load, const Key &key = {})
    {
        if (auto cached = get(key))
            return cached;
        const quint64 generation = current_generation();
        QElapsedTimer timer;
        timer.start();
        auto entry = std::make_shared<const T>(std::forward<Load>(load)());
        record_reload_timing(timing_name, double(timer.nsecsElapsed()) / 1e9);
        QMutexLocker lock(&m_mutex);
        // A clear() during the read means the read may predate a write: keep it out.
        if (generation == m_generation)
            put_locked(key, entry);
        return entry;
    }

private:
    struct Entry {
        std::shared_ptr<const T> value;
        std::optional<qint64> cycle_id;
        qint64 stamp_ms = 0;
    };
    struct Snapshot {
        std::map<Key, Entry> entries;
    };

    std::shared_ptr<const Snapshot> snapshot() const
    {
        QMutexLocker lock(&m_mutex);
        return m_snapshot;
    }

    quint64 current_generation() const
    {
        QMutexLocker lock(&m_mutex);
        return m_generation;
    }

    bool is_fresh(const Entry &entry) const
    {
        const std::optional<qint64> cycle = get_reload_cycle_id();
        if (cycle && entry.cycle_id == cycle)
            return true;
        return m_clock() - entry.stamp_ms < kMaxAgeMs;
    }

    void put_locked(const Key &key, std::shared_ptr<const T> entry)
    {
        auto next = std::make_shared<Snapshot>();
        if (m_snapshot)
            next->entries = m_snapshot->entries;
        next->entries[key] = Entry { std::move(entry), get_reload_cycle_id(), m_clock() };
        m_snapshot = std::move(next);
    }

    Clock m_clock;
    mutable QMutex m_mutex;
    std::shared_ptr<const Snapshot> m_snapshot; // null when empty
    quint64 m_generation = 0;
};

} // namespace vy
