#pragma once

// One piece of a read, started at once on another thread of the task pool so
// that it overlaps the caller's own work; taken where the caller needs it,
// its failure rethrown there as it was thrown. The destructor waits for it,
// so none outlives its caller (an early failure included). A piece the pool
// has not started yet when it is waited for runs on the waiting thread.

#include "modules/core/task_pool.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace vy {

template <typename T> class ConcurrentStep {
public:
    explicit ConcurrentStep(std::function<T()> work)
        : m_future(QtConcurrent::run(thread_pool(), [work = std::move(work)]() -> Outcome {
            try {
                QElapsedTimer timer;
                timer.start();
                T value = work();
                return Outcome { std::move(value), double(timer.nsecsElapsed()) / 1e6, nullptr };
            } catch (...) {
                return Outcome { std::nullopt, 0, std::current_exception() };
            }
        }))
    {
    }
    ConcurrentStep(const ConcurrentStep &) = delete;
    ConcurrentStep &operator=(const ConcurrentStep &) = delete;
    ~ConcurrentStep()
    {
        // A taken future is no longer valid, and waiting on it never ends.
        if (m_future.isValid())
            m_future.waitForFinished();
    }

    // Waits for the piece; gives its value and its time in milliseconds.
    std::pair<T, double> take()
    {
        Outcome outcome = m_future.takeResult();
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        return { std::move(*outcome.value), outcome.ms };
    }

private:
    struct Outcome {
        std::optional<T> value;
        double ms = 0;
        std::exception_ptr error;
    };
    QFuture<Outcome> m_future;
};

} // namespace vy
