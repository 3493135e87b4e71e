/*
 * Holds the online/offline state and passes each change, as the same text, to the log and to
 * connected slots.
 */
#include "modules/core/connectivity.h"

#include "log/log.h"

namespace vy {

QString connectivity_state_value(ConnectivityState state)
{
    return state == ConnectivityState::ONLINE ? QStringLiteral("online") : QStringLiteral("offline");
}

ConnectivityManager::ConnectivityManager(QObject *parent)
    : QObject(parent)
{
}

void ConnectivityManager::set_state(ConnectivityState state)
{
    // The state starts as ONLINE, so a first mark_online() emits nothing.
    if (state == m_state)
        return;
    // Stored before the signal, so a directly connected slot calling state() reads the new value.
    m_state = state;
    const QString value = connectivity_state_value(state);
    VY_LOG_INFO("Connectivity state changed: {}", value);
    Q_EMIT state_changed(value);
}

ConnectivityManager &get_connectivity_manager()
{
    static ConnectivityManager manager;
    return manager;
}

} // namespace vy
