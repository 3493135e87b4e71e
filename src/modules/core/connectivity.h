#pragma once

// Whether the application currently counts as online. Only the server-edition
// window's update check changes it; the manager never probes the network.

#include <QObject>
#include <QString>

namespace vy {

enum class ConnectivityState { ONLINE, OFFLINE };

// "online" or "offline".
QString connectivity_state_value(ConnectivityState state);

class ConnectivityManager : public QObject {
    Q_OBJECT
public:
    explicit ConnectivityManager(QObject *parent = nullptr);

    ConnectivityState state() const { return m_state; }
    bool is_online() const { return m_state == ConnectivityState::ONLINE; }

    // Stores, logs and announces a changed state; an equal state does nothing.
    void set_state(ConnectivityState state);
    void mark_offline() { set_state(ConnectivityState::OFFLINE); }
    void mark_online() { set_state(ConnectivityState::ONLINE); }

    bool offline_notice_was_shown() const { return m_offline_notice_shown; }
    void mark_offline_notice_shown() { m_offline_notice_shown = true; }

Q_SIGNALS:
    void state_changed(const QString &state);

private:
    ConnectivityState m_state = ConnectivityState::ONLINE;
    bool m_offline_notice_shown = false;
};

// The process's manager, created on the first call (on the GUI thread) and kept
// until the process ends.
ConnectivityManager &get_connectivity_manager();

} // namespace vy
