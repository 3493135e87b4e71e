#include "modules/core/secure_store.h"

#include "log/log.h"
#include "modules/core/task_pool.h"

#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>
#include <QThread>
#include <QUuid>
#include <future>
#include <qt6keychain/keychain.h>
#include <utility>

namespace vy {

SecureStoreUnavailable::SecureStoreUnavailable()
    : std::runtime_error("OS secure storage unavailable; auth kept in-memory for this session.")
{
}

namespace {

enum class Operation { Read, Write, Remove };

QString error_kind(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return QStringLiteral("NoError");
    case QKeychain::EntryNotFound:
        return QStringLiteral("EntryNotFound");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("CouldNotDeleteEntry");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("AccessDeniedByUser");
    case QKeychain::AccessDenied:
        return QStringLiteral("AccessDenied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("NoBackendAvailable");
    case QKeychain::NotImplemented:
        return QStringLiteral("NotImplemented");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("OtherError");
}

SecretResult to_result(Operation op, const QKeychain::Job &job)
{
    const QString failure = error_kind(job.error()) + QStringLiteral(": ") + job.errorString();
    switch (job.error()) {
    case QKeychain::NoError:
        if (op == Operation::Read)
            return SecretResult::done(static_cast<const QKeychain::ReadPasswordJob &>(job).textData());
        return SecretResult::done();
    case QKeychain::EntryNotFound:
        // Deleting what is not there leaves the store as the caller wants it.
        if (op == Operation::Remove)
            return SecretResult::done();
        if (op == Operation::Read)
            return SecretResult::not_found();
        return SecretResult::refused(failure);
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return SecretResult::unavailable(failure);
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
    case QKeychain::OtherError:
        break;
    }
    return SecretResult::refused(failure);
}

struct Request {
    Operation op;
    QString service;
    QString key;
    QString value;
};

// Settled once on the keychain thread; dropping it unsettled wakes the waiter
// with a broken promise.
struct Pending {
    std::promise<SecretResult> promise;
    bool settled = false;

    void settle(SecretResult result)
    {
        if (settled)
            return;
        settled = true;
        promise.set_value(std::move(result));
    }
};

void start_job(QObject *anchor, const Request &request, const std::shared_ptr<Pending> &pending)
{
    QKeychain::Job *job = nullptr;
    switch (request.op) {
    case Operation::Read:
        job = new QKeychain::ReadPasswordJob(request.service, anchor);
        break;
    case Operation::Write: {
        auto *write = new QKeychain::WritePasswordJob(request.service, anchor);
        write->setTextData(request.value);
        job = write;
        break;
    }
    case Operation::Remove:
        job = new QKeychain::DeletePasswordJob(request.service, anchor);
        break;
    }
    // QtKeychain's plaintext fallback would put secrets into a settings file.
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->setKey(request.key);
    const Operation op = request.op;
    QObject::connect(job, &QKeychain::Job::finished, job,
        [pending, op](QKeychain::Job *done) { pending->settle(to_result(op, *done)); });
    job->start();
}

void stop_keychain_thread();

// The one thread that runs every QtKeychain job of the process. QtKeychain
// hands jobs to a process-wide queue object that lives on the thread of the
// first job and finishes each job through that thread's event loop: a first job
// on a pool worker that later ends, or two threads queueing at once, would
// stall every later job. Callers block on the answer instead of spinning a
// nested event loop, so no GUI handler runs in the middle of a secret call.
class KeychainThread {
public:
    static KeychainThread &instance()
    {
        static KeychainThread thread;
        return thread;
    }

    ~KeychainThread() { stop(); }

    SecretResult run(Request request)
    {
        auto pending = std::make_shared<Pending>();
        std::future<SecretResult> answer = pending->promise.get_future();
        {
            std::lock_guard lock(m_mutex);
            if (!QCoreApplication::instance())
                return SecretResult::unavailable(
                    QStringLiteral("NoApplication: the credential store needs a running application"));
            ensure_started();
            QObject *anchor = m_anchor.get();
            // Only the posted call holds the promise: when it is dropped unrun,
            // the waiter below wakes with a broken promise instead of hanging.
            QMetaObject::invokeMethod(
                anchor,
                [anchor, request = std::move(request), pending = std::move(pending)] {
                    start_job(anchor, request, pending);
                },
                Qt::QueuedConnection);
        }
        try {
            return answer.get();
        } catch (const std::future_error &) {
            return SecretResult::unavailable(QStringLiteral("Stopped: the credential store thread has ended"));
        }
    }

    // Ends the thread; jobs still waiting are answered as unavailable. Runs
    // when the application object goes away, while Qt is still whole.
    void stop()
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread)
            return;
        m_thread->quit();
        m_thread->wait();
        m_anchor.reset();
        m_thread.reset();
    }

private:
    KeychainThread() = default;

    void ensure_started()
    {
        if (m_thread)
            return;
        m_thread = std::make_unique<QThread>();
        m_thread->setObjectName(QStringLiteral("vy-keychain"));
        m_anchor = std::make_unique<QObject>();
        m_anchor->moveToThread(m_thread.get());
        m_thread->start();
        qAddPostRoutine(&stop_keychain_thread);
    }

    std::mutex m_mutex;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_anchor; // lives on m_thread; parent of the jobs
};

void stop_keychain_thread()
{
    KeychainThread::instance().stop();
}

QString new_uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// ---- KeychainSecretStore ----

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service))
{
}

SecretResult KeychainSecretStore::read(const QString &key)
{
    return KeychainThread::instance().run({ Operation::Read, m_service, key, {} });
}

SecretResult KeychainSecretStore::write(const QString &key, const QString &value)
{
    return KeychainThread::instance().run({ Operation::Write, m_service, key, value });
}

SecretResult KeychainSecretStore::remove(const QString &key)
{
    return KeychainThread::instance().run({ Operation::Remove, m_service, key, {} });
}

// ---- MemorySecretStore ----

SecretResult MemorySecretStore::read(const QString &key)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return SecretResult::not_found();
    return SecretResult::done(*it);
}

SecretResult MemorySecretStore::write(const QString &key, const QString &value)
{
    std::lock_guard lock(m_mutex);
    m_values.insert(key, value);
    return SecretResult::done();
}

SecretResult MemorySecretStore::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_values.remove(key);
    return SecretResult::done();
}

// ---- SecureStore ----

SecureStore::SecureStore(std::shared_ptr<SecretStore> backend)
    : m_backend(std::move(backend))
{
}

bool SecureStore::is_available()
{
    std::lock_guard lock(m_probeMutex);
    if (m_available)
        return *m_available;

    const QString key = QStringLiteral("__vy_secure_store_probe__:") + new_uuid();
    const QString value = QStringLiteral("probe:") + new_uuid();
    std::optional<QString> failure;
    const SecretResult written = m_backend->write(key, value);
    if (!written.ok()) {
        failure = written.error;
    } else {
        const SecretResult read = m_backend->read(key);
        if (read.status == SecretResult::Status::Unavailable || read.status == SecretResult::Status::Refused)
            failure = read.error;
        else if (read.value != value)
            failure = QStringLiteral("ProbeMismatch: probe read mismatch");
    }
    // Nothing was written when no store could be reached at all.
    if (written.status != SecretResult::Status::Unavailable)
        m_backend->remove(key);

    m_available = !failure.has_value();
    m_reason = failure;
    return *m_available;
}

std::optional<QString> SecureStore::unavailable_reason() const
{
    std::lock_guard lock(m_probeMutex);
    return m_reason;
}

void SecureStore::set_secret(const QString &key, const QString &value)
{
    const SecretResult result = m_backend->write(key, value);
    if (result.ok()) {
        // An older copy kept in memory must not outlive the stored one.
        m_memory.remove(key);
        return;
    }
    if (result.status != SecretResult::Status::Unavailable)
        VY_LOG_WARNING("Secure store set failed for key {}: {}", key, result.error);
    m_memory.write(key, value);
    throw SecureStoreUnavailable();
}

std::optional<QString> SecureStore::get_secret(const QString &key)
{
    const SecretResult result = m_backend->read(key);
    if (result.ok() && !result.value.isEmpty())
        return result.value;
    if (result.status == SecretResult::Status::Refused)
        VY_LOG_WARNING("Secure store get failed for key {}: {}", key, result.error);
    // The memory store holds only what the credential store refused in this run.
    const SecretResult kept = m_memory.read(key);
    if (kept.ok() && !kept.value.isEmpty())
        return kept.value;
    return std::nullopt;
}

void SecureStore::delete_secret(const QString &key)
{
    const SecretResult result = m_backend->remove(key);
    if (result.status == SecretResult::Status::Refused)
        VY_LOG_DEBUG("Secure store delete failed for key {}: {}", key, result.error);
    m_memory.remove(key);
}

// ---- process-wide store ----

namespace {

std::mutex g_storeMutex;

std::shared_ptr<SecureStore> &current_store()
{
    static std::shared_ptr<SecureStore> store;
    return store;
}

} // namespace

std::shared_ptr<SecureStore> secure_store()
{
    std::lock_guard lock(g_storeMutex);
    std::shared_ptr<SecureStore> &store = current_store();
    if (!store)
        store = std::make_shared<SecureStore>(std::make_shared<KeychainSecretStore>());
    return store;
}

ScopedSecretStore::ScopedSecretStore(std::shared_ptr<SecretStore> backend)
{
    auto replacement = std::make_shared<SecureStore>(std::move(backend));
    std::lock_guard lock(g_storeMutex);
    m_previous = std::exchange(current_store(), std::move(replacement));
}

ScopedSecretStore::~ScopedSecretStore()
{
    std::lock_guard lock(g_storeMutex);
    current_store() = std::move(m_previous);
}

bool is_secure_store_available()
{
    return secure_store()->is_available();
}

void probe_secure_store_ahead()
{
    // The store is held by the task, so a replaced one probes to its end.
    thread_pool()->start([store = secure_store()] { store->is_available(); });
}

std::optional<QString> get_secure_store_unavailable_reason()
{
    return secure_store()->unavailable_reason();
}

void set_secret(const QString &key, const QString &value)
{
    secure_store()->set_secret(key, value);
}

std::optional<QString> get_secret(const QString &key)
{
    return secure_store()->get_secret(key);
}

void delete_secret(const QString &key)
{
    secure_store()->delete_secret(key);
}

} // namespace vy
