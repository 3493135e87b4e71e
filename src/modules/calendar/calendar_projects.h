#pragma once

// The calendar's view of the projects: the saved sort order of its project
// list and the five per-day maps its month view paints. Pure functions over
// project records, with no widget and no database, so the workspace reload
// runs them on its worker thread and the calendar page on the GUI thread.

#include "modules/core/local_settings.h"
#include "modules/project/money.h"
#include "modules/project/project_labels.h"
#include "modules/project/project_records.h"
#include "modules/project/shared_project.h"

#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace vy {

// One list of projects per calendar day, in the order of the list they came
// from; a project appears at most once per map. The maps of one build refer
// into one shared copy of that list instead of copying each project per day.
using CalendarProjectMap = QMap<QDate, QList<SharedProject>>;

struct CalendarProjectMaps {
    CalendarProjectMap by_start; // start_date
    CalendarProjectMap by_deadline; // working day before submission_end, else application_deadline
    CalendarProjectMap by_submission_end; // the day of submission_end
    CalendarProjectMap by_auction; // tender_date (the procedure day)
    CalendarProjectMap by_result; // result_date, else the day of results_datetime
};

// The five maps, built from the projects in the order given (never sorted here).
CalendarProjectMaps build_proj_caches(const QList<Project> &projects);

// A copy of the projects in the given order: by nearest deadline (any field
// other than "created_at" and "nmck" too), creation time or price; ascending
// puts projects without a value last, descending first. Stable both ways.
QList<Project> sort_calendar_projects(QList<Project> projects, const CalendarProjectSort &sort);
// The same in the order the user saved (get_calendar_project_sort); any thread.
// Pass a list the caller no longer needs by std::move to spare a copy.
QList<Project> _sort_projects(QList<Project> projects);

// The stored application deadline, else the working day before the day of
// submission_end; nothing when neither gives a date.
std::optional<QDate> _nearest_deadline(const Project &project);

// The price as a decimal: blanks and no-break spaces dropped, a comma read as
// the decimal point. Nothing for empty or unreadable text ("1.234,5" included).
std::optional<Decimal> _parse_nmck(const QString &text);

// The calendar list's row texts of the projects, in their order, all with
// the same label overrides; for the reload worker, which hands them to the
// list with the projects so that the GUI thread builds none.
QStringList build_calendar_list_texts(const QList<Project> &projects, const LabelOverrides &overrides);

} // namespace vy
