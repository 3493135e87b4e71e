#pragma once

// Waiting for the shared task pool, and signing the program's session manager
// in and out, in tests that talk to the backend stand-in.

#include "modules/core/auth_manager.h"
#include "modules/core/task_pool.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

namespace vy::test {

// Every pool task done and the results it queued delivered.
inline bool pool_idle(int timeout_ms = 30000)
{
    // A task's result may start the next task (a confirmed session loads its
    // organisation): idle means no task left once every result was delivered.
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        if (!QTest::qWaitFor([] { return active_task_snapshot().isEmpty(); }, int(deadline.remainingTime())))
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (active_task_snapshot().isEmpty())
            return true;
    }
}

// Signs in unless someone is signed in already, then waits for the profile
// and for the tasks that follow it.
inline bool sign_in(const QString &email, const QString &password)
{
    AuthManager &auth = get_auth_manager();
    if (auth.is_authenticated())
        return true;
    QSignalSpy info(&auth, &AuthManager::account_info_changed);
    auth.async_login(email, password);
    return info.wait(20000) && pool_idle() && auth.is_authenticated();
}

inline void sign_out()
{
    AuthManager &auth = get_auth_manager();
    if (auth.is_authenticated())
        auth.logout();
    (void)pool_idle();
}

} // namespace vy::test
