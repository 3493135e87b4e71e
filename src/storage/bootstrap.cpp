/*
 * Keeps one process-wide list of named repair functions and runs a copy of it against a session;
 * the first exception ends the run and leads to a rollback.
 */
#include "storage/bootstrap.h"

#include "storage/session.h"
#include "log/log.h"

#include <QList>
#include <QPair>
#include <mutex>

namespace vy {

namespace {

struct Repairs {
    std::mutex mutex;
    QList<QPair<QString, BootstrapRepair>> list;
};

Repairs &repairs()
{
    static Repairs r;
    return r;
}

// Copies the functions under the lock and returns them, so repairs run with the mutex free: one
// that registered another repair would otherwise deadlock on this non-recursive mutex.
QList<BootstrapRepair> registered_repairs()
{
    Repairs &r = repairs();
    const std::lock_guard lock(r.mutex);
    QList<BootstrapRepair> out;
    for (const auto &entry : r.list)
        out << entry.second;
    return out;
}

} // namespace

void register_bootstrap_repair(const QString &name, BootstrapRepair repair)
{
    Repairs &r = repairs();
    const std::lock_guard lock(r.mutex);
    for (const auto &entry : r.list) {
        if (entry.first == name)
            return;
    }
    r.list.append({ name, repair });
}

void bootstrap_after_create(db::Session &session)
{
    try {
        for (const BootstrapRepair repair : registered_repairs())
            repair(session);
        return;
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("bootstrap_after_create failed: {}", log::describe_exception(e));
    } catch (...) {
        VY_LOG_CRITICAL("bootstrap_after_create failed: unknown error");
    }
    // Reached only after a failure, since a full run returns inside the try above.
    try {
        session.rollback();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("bootstrap_after_create: rollback failed: {}", e.what());
    }
}

} // namespace vy
