/*
 * Loads the calendar's projects in one pass: read the project snapshot, fetch the contracts, mark
 * and sort a copy, then build the day maps from the sorted list. Failures differ in weight:
 * without contracts or marks the load goes on, while a failed project read or map build ends it
 * with an error text. Exceptions from the project read are sorted into an unreachable database and
 * other faults, which decides the outcome and how often it is logged.
 */
#include "modules/calendar/calendar_project_loader.h"

#include "storage/db_error.h"
#include "log/log.h"
#include "modules/contracts/contract_rules.h"
#include "modules/contracts/contracts_model.h"
#include "modules/project/project_model.h"

#include <QSqlError>
#include <utility>

namespace vy {

namespace {

// Texts of the drivers (libpq, SQLite) and of the pool for a server that is
// gone or a file that cannot be opened. A connect hook or a driver that is
// not ours may throw a plain runtime error carrying only such a text.
bool names_lost_connection(const QString &text)
{
    static const char *const markers[] = {
        "could not connect",
        "connection refused",
        "connection timed out",
        "timeout expired",
        "server closed the connection",
        "no connection to the server",
        "terminating connection",
        "could not translate host name",
        "unable to open database file",
        "connection pool",
    };
    // Matches anywhere in the text and in either case, so "FATAL: Connection refused by host"
    // counts through "connection refused".
    for (const char *marker : markers) {
        if (text.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

bool is_database_unavailable(const std::exception &error)
{
    // The checks run from the surest sign to the weakest: exception type, driver error type,
    // SQLSTATE, and the wording last.
    if (dynamic_cast<const db::DbTimeoutError *>(&error))
        return true;
    if (const auto *db_error = dynamic_cast<const db::DbError *>(&error)) {
        if (db_error->sql_error().type() == QSqlError::ConnectionError)
            return true;
        // SQLSTATE class 08 (connection exception) and the shut-down codes 57P01 to 57P03.
        const QString code = db_error->native_code();
        // Prefix tests: 08006 and 57P01 match here, while 57014 goes on to the text check.
        if (code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P0")))
            return true;
        return names_lost_connection(db_error->message());
    }
    return names_lost_connection(QString::fromUtf8(error.what()));
}

QList<Project> prepare_calendar_projects(const QList<Project> &projects, const QList<Contract> &contracts)
{
    QList<Project> marked;
    try {
        marked = mark_projects_with_expiring_contracts(projects, contracts);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось проставить статусы срочности по контрактам: {}", e.what());
        marked = projects;
    }
    // Outside the try block, so an exception from sorting reaches the caller; load() catches it
    // there.
    return _sort_projects(std::move(marked));
}

CalendarProjectLoader::CalendarProjectLoader(
    std::shared_ptr<ProjectModel> projects, std::shared_ptr<ContractsModel> contracts)
    : m_projects(std::move(projects))
    , m_contracts(std::move(contracts))
{
}

void CalendarProjectLoader::set_stores(
    std::shared_ptr<ProjectModel> projects, std::shared_ptr<ContractsModel> contracts)
{
    m_projects = std::move(projects);
    m_contracts = std::move(contracts);
}

QList<Contract> CalendarProjectLoader::fetch_contracts() const
{
    // A missing store and a failed read both give an empty list, so trouble with the contracts
    // does not stop the projects from loading.
    if (!m_contracts)
        return {};
    try {
        return m_contracts->get_active_contracts();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить контракты для календаря: {}", e.what());
        return {};
    }
}

CalendarLoad CalendarProjectLoader::load(bool include_archived)
{
    // The outcome starts as Failed, so the early returns need to set only the error text, and the
    // outcome where it differs.
    CalendarLoad out;
    if (!m_projects) {
        VY_LOG_WARNING("Calendar load_projects: the page has no project store");
        out.error = QStringLiteral("no project store");
        return out;
    }
    ProjectsSnapshot snapshot;
    try {
        snapshot = include_archived ? m_projects->get_all_projects(true) : m_projects->get_active_projects();
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
        if (is_database_unavailable(e)) {
            out.outcome = CalendarLoadOutcome::DatabaseUnavailable;
            // The flag is not reset by a later success or by set_stores(), so repeated loads
            // against an unreachable database log one warning. Other failures are logged every
            // time.
            if (!m_db_error_logged) {
                VY_LOG_WARNING("Calendar load_projects skipped; DB unavailable: {}", e.what());
                m_db_error_logged = true;
            }
        } else {
            VY_LOG_ERROR("Не удалось загрузить проекты: {}", e.what());
        }
        return out;
    }
    // A null snapshot is a failure; an empty project list is not, and loads with empty maps.
    if (!snapshot) {
        VY_LOG_ERROR("Не удалось загрузить проекты: the project store returned nothing");
        out.error = QStringLiteral("the project store returned nothing");
        return out;
    }
    try {
        // The marks go on a copy: the snapshot is shared with every other reader.
        out.projects = prepare_calendar_projects(*snapshot, fetch_contracts());
        // Must follow the sort: the lists inside the maps keep the order of out.projects.
        out.maps = build_proj_caches(out.projects);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить проекты: {}", e.what());
        // The projects may be set already when building the maps throws, and a failed load must
        // hand back none.
        out.projects.clear();
        out.maps = {};
        out.error = QString::fromUtf8(e.what());
        return out;
    }
    out.outcome = CalendarLoadOutcome::Loaded;
    return out;
}

} // namespace vy
