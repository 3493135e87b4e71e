#pragma once

// Connecting a handler exactly once and disconnecting it without fuss.
//
// Member-function slots are identified by (receiver, slot) and can be removed
// by name. Lambdas cannot be compared, so for them the caller keeps the
// QMetaObject::Connection and passes it back each time.

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <type_traits>
#include <utility>

namespace vy {

namespace detail {
void log_already_disconnected(const QString &name);
}

// Removes the connection of slot (a member function of receiver) from signal.
// A slot that was not connected is no failure and gives no warning; with a name,
// a debug line says the named signal was already disconnected.
// Returns whether a connection was removed.
template <typename Sender, typename Signal, typename Receiver, typename Slot>
bool disconnect_safe(const Sender *sender, Signal signal, const Receiver *receiver, Slot slot, const QString &name = {})
{
    static_assert(std::is_member_function_pointer_v<Slot>,
        "disconnect_safe: pass a member function, or keep the QMetaObject::Connection");
    const bool removed = sender && receiver && QObject::disconnect(sender, signal, receiver, slot);
    if (!removed && !name.isEmpty())
        detail::log_already_disconnected(name);
    return removed;
}

// Breaks a kept connection and resets it; an empty or stale one is no failure.
bool disconnect_safe(QMetaObject::Connection &connection, const QString &name = {});

// Disconnects slot from signal, then connects it (queued when asked); any number
// of calls leaves exactly one connection.
template <typename Sender, typename Signal, typename Receiver, typename Slot>
QMetaObject::Connection connect_once(
    const Sender *sender, Signal signal, const Receiver *receiver, Slot slot, bool queued = false)
{
    disconnect_safe(sender, signal, receiver, slot);
    return QObject::connect(sender, signal, receiver, slot, queued ? Qt::QueuedConnection : Qt::AutoConnection);
}

// The same for a functor run in context's thread: the previous connection held
// in `connection` is broken and replaced by the new one.
template <typename Sender, typename Signal, typename Functor>
QMetaObject::Connection &connect_once(QMetaObject::Connection &connection, const Sender *sender, Signal signal,
    const QObject *context, Functor &&functor, bool queued = false)
{
    disconnect_safe(connection);
    connection = QObject::connect(
        sender, signal, context, std::forward<Functor>(functor), queued ? Qt::QueuedConnection : Qt::AutoConnection);
    return connection;
}

} // namespace vy
