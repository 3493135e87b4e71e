#pragma once

// Every secret of the program (session tokens, organisation database
// passwords) lives in the operating system's credential store under one
// service name; when that store cannot be used, in memory for this run only.
// Secrets never reach a file, the settings store or a log line.

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vy {

inline const QString SERVICE_NAME = QStringLiteral("Vornaly");

// The secret was kept, but only in memory for this session. Callers treat it
// as a notice: the secret stays usable until the process ends.
class SecureStoreUnavailable : public std::runtime_error {
public:
    SecureStoreUnavailable();
};

// Outcome of one operation on a secret store.
struct SecretResult {
    enum class Status {
        Ok, // done; for a read, value holds the secret
        NotFound, // the store answered and holds no such entry
        Unavailable, // no store could be reached at all
        Refused, // the store answered with a failure
    };

    Status status = Status::Ok;
    QString value; // the secret of a successful read
    QString error; // failure kind, ": " and its text; never contains a secret

    bool ok() const { return status == Status::Ok; }

    static SecretResult done(QString value = {}) { return { Status::Ok, std::move(value), {} }; }
    static SecretResult not_found() { return { Status::NotFound, {}, {} }; }
    static SecretResult unavailable(QString error) { return { Status::Unavailable, {}, std::move(error) }; }
    static SecretResult refused(QString error) { return { Status::Refused, {}, std::move(error) }; }
};

// One place secrets can be kept, addressed by key. Implementations accept
// calls from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual SecretResult read(const QString &key) = 0;
    virtual SecretResult write(const QString &key, const QString &value) = 0;
    // Removing a missing entry succeeds.
    virtual SecretResult remove(const QString &key) = 0;
};

// The operating system's credential store through QtKeychain, entries under
// one service name. Calls block until the store answers; every job runs on one
// private thread of the process, because QtKeychain queues all jobs of the
// process in one object that must keep living on a thread with an event loop.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service = SERVICE_NAME);

    SecretResult read(const QString &key) override;
    SecretResult write(const QString &key, const QString &value) override;
    SecretResult remove(const QString &key) override;

private:
    QString m_service;
};

// Secrets in a process-local map, never written anywhere.
class MemorySecretStore final : public SecretStore {
public:
    SecretResult read(const QString &key) override;
    SecretResult write(const QString &key, const QString &value) override;
    SecretResult remove(const QString &key) override;

private:
    std::mutex m_mutex;
    QHash<QString, QString> m_values;
};

// The program's secret store: the credential store first, the memory store
// for what the credential store could not keep, and the once-decided answer
// whether the credential store works at all.
class SecureStore {
public:
    explicit SecureStore(std::shared_ptr<SecretStore> backend);

    // Probes the backend once (write, read back, delete a throwaway entry).
    bool is_available();
    // Absent while no failure is recorded, else the failure's kind and text.
    std::optional<QString> unavailable_reason() const;

    // Throws SecureStoreUnavailable when the secret went to memory only.
    void set_secret(const QString &key, const QString &value);
    // Absent for a missing or empty secret.
    std::optional<QString> get_secret(const QString &key);
    // Removes the secret from both places; never fails.
    void delete_secret(const QString &key);

private:
    std::shared_ptr<SecretStore> m_backend;
    MemorySecretStore m_memory;
    mutable std::mutex m_probeMutex;
    std::optional<bool> m_available;
    std::optional<QString> m_reason;
};

// The process-wide store, on the credential store unless replaced.
std::shared_ptr<SecureStore> secure_store();

// Replaces the process-wide store by a fresh one (empty memory, no probe yet)
// on the given backend for the guard's lifetime; the previous store returns
// afterwards. For tests and for code that must not touch the real store.
class ScopedSecretStore {
public:
    explicit ScopedSecretStore(std::shared_ptr<SecretStore> backend);
    ~ScopedSecretStore();
    ScopedSecretStore(const ScopedSecretStore &) = delete;
    ScopedSecretStore &operator=(const ScopedSecretStore &) = delete;

private:
    std::shared_ptr<SecureStore> m_previous;
};

// The process-wide store's operations.
bool is_secure_store_available();
// Starts the process-wide store's probe on a pool thread, so that it runs
// while the caller goes on; the next is_secure_store_available() waits for
// that probe instead of making its own.
void probe_secure_store_ahead();
std::optional<QString> get_secure_store_unavailable_reason();
void set_secret(const QString &key, const QString &value);
std::optional<QString> get_secret(const QString &key);
void delete_secret(const QString &key);

} // namespace vy
