#pragma once

// The thread that hears other clients' writes: it holds a PostgreSQL
// connection of its own, makes sure the notification triggers are in place,
// listens on the change channel and hands every notification, and whether it
// is listening, to the GUI thread through queued signals. Connection failures
// are retried with a growing pause; stop() ends any wait at once, so the
// thread is never terminated by force.

#include "storage/engine.h"

#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vy {

struct NotifyListenerTiming {
    std::chrono::milliseconds wake { 1000 }; // longest wait before the stop flag is looked at again
    std::chrono::milliseconds backoff_initial { 1000 };
    std::chrono::milliseconds backoff_max { 15000 };
};

class OrgDBNotifyListener : public QThread {
    Q_OBJECT

public:
    // `address`: where and as whom to connect, password included; its schema
    // (get_org_schema_name() when empty) is where the triggers must be.
    explicit OrgDBNotifyListener(
        db::PostgresOptions address, QObject *parent = nullptr, NotifyListenerTiming timing = {});
    // Stops the thread and waits for it: the object never dies while it runs.
    ~OrgDBNotifyListener() override;

    // Asks the thread to end and wakes any wait it is in; returns at once.
    void stop();
    bool stop_requested() const { return m_stop.load(); }

    const db::PostgresOptions &address() const { return m_address; }
    // True when `address` names the same server, database, role and schema.
    bool serves(const db::PostgresOptions &address) const;

    // The server process of the listening connection; 0 while not connected.
    int backend_pid() const { return m_backend_pid.load(); }

    // The pause after `current`: doubled, at most `max`.
    static std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds max);

Q_SIGNALS:
    // {channel, payload, pid}: the channel, the payload text and the notifying server process.
    void notify_received(const QVariantMap &message);
    // True once listening; false after every failure and when realtime is given up.
    void status_changed(bool active);

protected:
    void run() override;

private:
    class Connection;
    enum class Check { Passed, Failed };

    Check check_triggers(Connection &connection);
    bool triggers_installed(Connection &connection);
    bool repair_triggers(Connection &connection);
    void listen(Connection &connection);
    // After a failure: reports false and waits out `pause`, then grows it;
    // false when the thread is to end instead.
    bool back_off(const QString &failure, std::chrono::milliseconds &pause);
    void wait_backoff(std::chrono::milliseconds pause);
    QString schema() const;

    const db::PostgresOptions m_address;
    const NotifyListenerTiming m_timing;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_backend_pid { 0 };
    bool m_repair_attempted = false; // listener thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

} // namespace vy
