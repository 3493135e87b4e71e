#include "modules/core/task_pool.h"

#include "log/log.h"
#include "modules/core/thread_hand_over.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRunnable>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace vy {

namespace {

constexpr int kMaxWorkers = 8;

// Set once thread_pool() has configured the pool; shut-down is a no-op before.
std::atomic<bool> g_poolCreated { false };

double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString type_name_of(const std::type_info &type)
{
    return QString::fromStdString(log::demangled_type_name(type));
}

// Must be called inside a catch block.
TaskError capture_current_exception()
{
    TaskError err;
    err.exception = std::current_exception();
#if defined(__GNUG__)
    if (const std::type_info *type = abi::__cxa_current_exception_type())
        err.type_name = type_name_of(*type);
#endif
    try {
        throw;
    } catch (const std::exception &e) {
        if (err.type_name.isEmpty())
            err.type_name = type_name_of(typeid(e));
        err.message = QString::fromUtf8(e.what());
    } catch (...) {
        if (err.type_name.isEmpty())
            err.type_name = QStringLiteral("unknown");
        err.message = QStringLiteral("unknown exception of type ") + err.type_name;
    }
    return err;
}

// The printed form of a task id in log lines: text as is, lists as tuples.
QString task_id_text(const QVariant &id, bool nested = false)
{
    if (!id.isValid() || id.isNull())
        return QStringLiteral("None");
    const int type = id.typeId();
    if (type == QMetaType::QString)
        return nested ? QLatin1Char('\'') + id.toString() + QLatin1Char('\'') : id.toString();
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        QStringList parts;
        for (const QVariant &item : id.toList())
            parts << task_id_text(item, true);
        return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    if (id.canConvert<QString>())
        return id.toString();
    return QString::fromLatin1(id.typeName());
}

} // namespace

void TaskError::rethrow() const
{
    if (exception)
        std::rethrow_exception(exception);
    throw std::runtime_error(message.toStdString());
}

TaskHandle::TaskHandle(qint64 handleId, QVariant taskId)
    : m_handleId(handleId)
    , m_taskId(std::move(taskId))
    , m_startTime(monotonic_seconds())
{
}

// The process-wide map of active jobs. Its lock is held only to add, remove or
// list entries, never while a signal is emitted or a callable runs.
class TaskRegistry {
public:
    TaskHandlePtr add(QVariant taskId)
    {
        QMutexLocker lock(&m_mutex);
        const qint64 id = m_nextHandleId++;
        // Released through deleteLater: the last reference may go on a worker.
        TaskHandlePtr handle(new TaskHandle(id, std::move(taskId)), [](TaskHandle *h) { h->deleteLater(); });
        handle->m_active.store(true);
        m_active.emplace(id, handle);
        const auto count = m_active.size();
        lock.unlock();

        VY_LOG_DEBUG("Task submitted: task_id={} handle_id={} active={}", task_id_text(handle->task_id()), id, count);
        if (count > size_t(kMaxWorkers))
            VY_LOG_DEBUG("Active task threshold {} exceeded: active={}", kMaxWorkers, count);
        return handle;
    }

    void remove(TaskHandle &handle)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_active.find(handle.handle_id());
        if (it == m_active.end())
            return;
        // Keep the handle alive past the unlock; the runnable holds it too.
        const TaskHandlePtr keep = it->second;
        m_active.erase(it);
        handle.m_active.store(false);
        const auto count = m_active.size();
        lock.unlock();

        VY_LOG_DEBUG("Task finished: task_id={} handle_id={} active={}", task_id_text(handle.task_id()),
            handle.handle_id(), count);
    }

    QVariantList task_ids() const
    {
        QMutexLocker lock(&m_mutex);
        QVariantList ids;
        ids.reserve(qsizetype(m_active.size()));
        for (const auto &[id, handle] : m_active)
            ids << handle->task_id();
        return ids;
    }

private:
    mutable QMutex m_mutex;
    qint64 m_nextHandleId = 1;
    std::map<qint64, TaskHandlePtr> m_active; // ordered by handle id = submission order
};

namespace {

TaskRegistry &registry()
{
    // Deliberately never destroyed: a worker that outlives main() may still
    // report its end to the registry while static objects are torn down.
    static TaskRegistry *const instance = new TaskRegistry();
    return *instance;
}

class Runnable final : public QRunnable {
public:
    Runnable(std::function<QVariant(TaskHandle &)> fn, TaskHandlePtr handle)
        : m_fn(std::move(fn))
        , m_handle(std::move(handle))
    {
        setAutoDelete(true);
    }

    void run() override
    {
        take_hand_over(this);
        TaskHandle &h = *m_handle;
        const QVariant &taskId = h.task_id();
        Q_EMIT h.started(taskId);

        std::optional<QVariant> value;
        std::optional<TaskError> failure;
        try {
            value = m_fn(h);
        } catch (...) {
            failure = capture_current_exception();
        }

        if (failure) {
            VY_LOG_ERROR("Async task {} failed: {}", task_id_text(taskId), failure->message);
            Q_EMIT h.error(taskId, *failure);
        } else {
            Q_EMIT h.result(taskId, *value);
        }
        // Leave the registry before announcing the end, so a receiver of
        // finished never sees its own job as active.
        registry().remove(h);
        Q_EMIT h.finished(taskId);
    }

private:
    std::function<QVariant(TaskHandle &)> m_fn;
    TaskHandlePtr m_handle;
};

} // namespace

QThreadPool *thread_pool()
{
    static QThreadPool *const pool = [] {
        qRegisterMetaType<vy::TaskError>();
        QThreadPool *p = QThreadPool::globalInstance();
        p->setMaxThreadCount(kMaxWorkers);
        g_poolCreated.store(true);
        return p;
    }();
    return pool;
}

TaskHandlePtr submit(std::function<QVariant(TaskHandle &)> fn, QVariant task_id)
{
    TaskHandlePtr handle = registry().add(std::move(task_id));
    // The handle as context ties the start to this thread's event loop.
    QTimer::singleShot(0, handle.get(), [fn = std::move(fn), handle]() mutable {
        auto *runnable = new Runnable(std::move(fn), std::move(handle));
        // The pool's queue passes it to a worker under Qt's own lock.
        announce_hand_over(runnable);
        thread_pool()->start(runnable);
    });
    return handle;
}

TaskHandlePtr submit(std::function<QVariant()> fn, QVariant task_id)
{
    return submit(
        std::function<QVariant(TaskHandle &)>([fn = std::move(fn)](TaskHandle &) { return fn(); }), std::move(task_id));
}

QVariantList active_task_snapshot()
{
    return registry().task_ids();
}

void shutdown_thread_pool(int timeout_ms)
{
    if (!g_poolCreated.load())
        return;
    QThreadPool *pool = thread_pool();
    const int active = pool->activeThreadCount();
    if (active > 0)
        VY_LOG_INFO("Waiting for thread pool to finish: active_threads={} timeout_ms={}", active, timeout_ms);
    pool->waitForDone(timeout_ms);
    const int still = pool->activeThreadCount();
    if (still > 0)
        VY_LOG_WARNING("Thread pool still active after shutdown: active_threads={}", still);
}

} // namespace vy
