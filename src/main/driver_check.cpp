/*
 * Probes the PostgreSQL client stack from the outside in: the plugin's registration, the libpq
 * library, then a real driver object. Each probe throws through require, and the loop turns the
 * exception into a log line so that the next probe still runs.
 */
#include "main/driver_check.h"

#include "log/log.h"

#include <QSqlDatabase>
#include <QUuid>

#include <libpq-fe.h>

#include <functional>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vy {

namespace {

void require(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

void check_driver_instance()
{
    // A throwaway connection object proves the plugin instantiates; it never connects.
    const QString name = QStringLiteral("vy_driver_check_") + QUuid::createUuid().toString(QUuid::Id128);
    bool valid = false;
    {
        // The handle must go out of scope before removeDatabase, which expects no live copies of
        // the connection. The result is kept in valid so that a failure is thrown only after the
        // clean-up.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        valid = db.isValid();
    }
    QSqlDatabase::removeDatabase(name);
    require(valid, "the QPSQL driver could not be instantiated");
}

} // namespace

void check_multi_runtime_dependencies()
{
    const std::vector<std::pair<const char *, std::function<void()>>> parts {
        { "QPSQL driver plugin",
          [] { require(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")), "QPSQL is not among the SQL drivers"); } },
        { "libpq", [] { require(PQlibVersion() > 0, "libpq reports no version"); } },
        { "QPSQL driver instance", check_driver_instance },
    };
    for (const auto &[name, load] : parts) {
        try {
            load();
            VY_LOG_DEBUG("Multi runtime dependency OK: {}", name);
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Multi runtime dependency failed: {} (runtime_error: {})", name, e.what());
        }
    }
}

} // namespace vy
