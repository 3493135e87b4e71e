#include "modules/core/signal_utils.h"

#include "log/log.h"

namespace vy {

namespace detail {

void log_already_disconnected(const QString &name)
{
    VY_LOG_DEBUG("Signal {} already disconnected", name);
}

} // namespace detail

bool disconnect_safe(QMetaObject::Connection &connection, const QString &name)
{
    // Disconnecting an invalid connection is silent in Qt and simply returns false.
    const bool removed = connection && QObject::disconnect(connection);
    connection = QMetaObject::Connection();
    if (!removed && !name.isEmpty())
        detail::log_already_disconnected(name);
    return removed;
}

} // namespace vy
