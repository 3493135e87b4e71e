#pragma once

// The shared background task pool. Every background job of the program runs
// here; callers hear of a job through its TaskHandle on their own (GUI) thread.
//
//   auto h = vy::submit([](vy::TaskHandle &) { return QVariant(fetch()); }, "client-version-check");
//   connect(h.get(), &vy::TaskHandle::result, this, &Page::on_result);
//
// submit() starts the job on the next turn of the calling thread's event loop,
// so handlers connected right after it returns see every signal.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

class QThreadPool;

namespace vy {

// A failure of a job's callable, as delivered by TaskSignals::error.
struct TaskError {
    QString type_name; // demangled type of the exception
    QString message; // its what(), or a placeholder for non-standard exceptions
    std::exception_ptr exception; // the original exception, for typed handling

    // Rethrows the original exception (std::runtime_error(message) when none is held).
    [[noreturn]] void rethrow() const;
};

class TaskSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // On the worker, before the callable runs.
    void started(const QVariant &taskId);
    // Never emitted by the pool; a callable reports progress through its handle.
    void progress(const QVariant &value);
    // On the worker, when the callable returned.
    void result(const QVariant &taskId, const QVariant &value);
    // On the worker, when the callable threw.
    void error(const QVariant &taskId, const vy::TaskError &error);
    // On the worker, after result or error, always; the job has left the registry by then.
    void finished(const QVariant &taskId);
};

// One submitted job. Lives on the submitting thread; the registry keeps it
// alive until its job has finished, even when the caller dropped it.
class TaskHandle : public TaskSignals {
    Q_OBJECT
public:
    TaskHandle(qint64 handleId, QVariant taskId);

    qint64 handle_id() const { return m_handleId; }
    const QVariant &task_id() const { return m_taskId; }
    // Monotonic clock at submission, in seconds.
    double start_time() const { return m_startTime; }

    // The pool never reads these flags; callers and callables do.
    bool is_stale() const { return m_stale.load(); }
    bool is_cancelled() const { return m_cancelled.load(); }
    void mark_stale() { m_stale.store(true); }
    void mark_cancelled() { m_cancelled.store(true); }

    // True from submission until the job has finished.
    bool is_active() const { return m_active.load(); }

private:
    friend class TaskRegistry;

    const qint64 m_handleId;
    const QVariant m_taskId;
    const double m_startTime;
    std::atomic<bool> m_stale { false };
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_active { false };
};

// A handle from submit() is destroyed through deleteLater, so one released
// last by a worker is still destroyed on its own thread.
using TaskHandlePtr = std::shared_ptr<TaskHandle>;

// Submits a job; call on a thread with a running event loop (the GUI thread).
// The callable gets its own handle (to emit progress or read the flags).
TaskHandlePtr submit(std::function<QVariant(TaskHandle &)> fn, QVariant task_id = {});
TaskHandlePtr submit(std::function<QVariant()> fn, QVariant task_id = {});

// Qt's global pool, limited to 8 workers on first use.
QThreadPool *thread_pool();

// Task ids of all active jobs, in submission order.
QVariantList active_task_snapshot();

// Waits up to timeout_ms for the pool's jobs; jobs still running are left alone.
// Does nothing when the pool was never used.
void shutdown_thread_pool(int timeout_ms = 2000);

} // namespace vy

Q_DECLARE_METATYPE(vy::TaskError)
