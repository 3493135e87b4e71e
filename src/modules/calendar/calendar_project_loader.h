#pragma once

// The calendar page's own read of its projects: the active projects and the
// active contracts from the workspace stores, the contract marks put on a copy
// of the store's snapshot (the snapshot is shared with the reload worker,
// which may read it at the same moment), the saved sort, and the five day
// maps of the sorted list. No widget here; the list and the month view take
// the result on the GUI thread.

#include "modules/calendar/calendar_projects.h"
#include "modules/contracts/contract_records.h"
#include "modules/project/project_records.h"

#include <QList>
#include <QString>
#include <exception>
#include <memory>

namespace vy {

class ContractsModel;
class ProjectModel;

enum class CalendarLoadOutcome {
    Loaded,
    DatabaseUnavailable, // logged once per loader; nothing for the user to do
    Failed, // the user is told ("Не удалось загрузить список проектов.")
};

struct CalendarLoad {
    CalendarLoadOutcome outcome = CalendarLoadOutcome::Failed;
    QList<Project> projects; // marked and sorted; empty unless loaded
    CalendarProjectMaps maps; // built from `projects`
    QString error; // the failure's text, empty when loaded

    bool loaded() const { return outcome == CalendarLoadOutcome::Loaded; }
};

// True for a failure that means the database cannot be reached or the
// connection broke, as opposed to a fault in the data or the query.
bool is_database_unavailable(const std::exception &error);

// Marks a copy of the projects with their contract state and sorts it the
// way the user saved. A failing annotation loses only the marks (logged).
QList<Project> prepare_calendar_projects(const QList<Project> &projects, const QList<Contract> &contracts);

class CalendarProjectLoader {
public:
    CalendarProjectLoader() = default;
    CalendarProjectLoader(std::shared_ptr<ProjectModel> projects, std::shared_ptr<ContractsModel> contracts);

    // After a database switch. The unreachable-database log stays spent.
    void set_stores(std::shared_ptr<ProjectModel> projects, std::shared_ptr<ContractsModel> contracts);
    ProjectModel *project_store() const { return m_projects.get(); }

    // The whole load; never throws. A failed load hands back nothing, so
    // the caller keeps what it shows.
    CalendarLoad load(bool include_archived = false);

    // Whether an unreachable database has been logged already.
    bool db_error_logged() const { return m_db_error_logged; }

private:
    QList<Contract> fetch_contracts() const;

    std::shared_ptr<ProjectModel> m_projects;
    std::shared_ptr<ContractsModel> m_contracts;
    bool m_db_error_logged = false;
};

} // namespace vy
