#pragma once

// What the main windows call on their pages. A page offers an operation by
// implementing its interface; the windows test for it with dynamic_cast and
// skip a page that does not offer it. Signals the windows listen to are
// offered as connect_* operations, so that the page keeps its own Qt signal.

#include "storage/session.h"
#include "modules/contracts/contract_records.h"
#include "modules/project/project_records.h"
#include "modules/project/shared_project.h"

#include <QDate>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QObject;
class QWidget;

namespace vy {

class AppContextBase;
class NoteModel;

using ProjectList = QList<Project>;
// The calendar's per-day project lists and note texts, keyed by the day.
using ProjectDateMap = QMap<QDate, QList<SharedProject>>;
using NoteDateMap = QMap<QDate, QStringList>;
// One note as the notes page lists it: its date and its text.
using DatedNote = QPair<QDate, QString>;

// Takes the workspace session factory after a database switch. Pages that do
// not keep the context ignore `app_context`.
class SessionFactoryAware {
public:
    virtual ~SessionFactoryAware() = default;
    virtual void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) = 0;
};

// Re-reads its data from the workspace database (on the GUI thread).
class Reloadable {
public:
    virtual ~Reloadable() = default;
    virtual void reload() = 0;
};

// A page that knows whether what it shows may be out of date: showing it
// re-reads only then (the window calls this in place of reload()).
class ShowingRefreshable {
public:
    virtual ~ShowingRefreshable() = default;
    virtual void reload_if_changed() = 0;
};

// Reloads its projects; project actions call it after a change.
class ProjectsLoader {
public:
    virtual ~ProjectsLoader() = default;
    virtual void load_projects() = 0;
};

// Shows project lists fetched elsewhere.
class ProjectsSink {
public:
    virtual ~ProjectsSink() = default;
    virtual void apply_projects(const ProjectList &projects) = 0;
    virtual void clear_projects() = 0;
};

// Empties itself without reading the database.
class Clearable {
public:
    virtual ~Clearable() = default;
    virtual void clear() = 0;
};

class NotesSink {
public:
    virtual ~NotesSink() = default;
    // The notes ordered by date; notes of one date keep the given order.
    virtual void apply_notes(const QList<DatedNote> &notes) = 0;
};

class NoteModelAware {
public:
    virtual ~NoteModelAware() = default;
    virtual void set_model(std::shared_ptr<NoteModel> model) = 0;
};

class ContractsSink {
public:
    virtual ~ContractsSink() = default;
    virtual void apply_contracts(const QList<Contract> &contracts) = 0;
};

// A task list: refreshed from its provider, or emptied.
class TasksRefreshable {
public:
    virtual ~TasksRefreshable() = default;
    virtual void refresh_tasks() = 0;
};

class TasksClearable {
public:
    virtual ~TasksClearable() = default;
    virtual void clear_tasks() = 0;
};

// Takes the window's one task provider (shared by the home and tasks pages).
class TasksProviderAware {
public:
    virtual ~TasksProviderAware() = default;
    virtual void set_tasks_provider(QObject *provider) = 0;
};

// The project list's check of the projects against the registry.
class ProjectSyncRunner {
public:
    virtual ~ProjectSyncRunner() = default;
    virtual void run_project_sync(const QString &mode, bool silent, const QString &trigger) = 0;
};

// A sub-page with a way back ("Назад").
class BackNavigable {
public:
    virtual ~BackNavigable() = default;
    virtual QMetaObject::Connection connect_back_requested(QObject *receiver, std::function<void()> slot) = 0;
};

// The notes page's back action, which is a callback rather than a signal.
class NotesBackHandler {
public:
    virtual ~NotesBackHandler() = default;
    virtual void set_on_notes_back(std::function<void()> handler) = 0;
};

// A page that asks to show a project (the contracts page: go to the project's date).
class ProjectRequestSource {
public:
    virtual ~ProjectRequestSource() = default;
    virtual QMetaObject::Connection connect_go_to_project_requested(
        QObject *receiver, std::function<void(qint64 project_id)> slot)
        = 0;
};

// A task list whose activated row names a project.
class TaskActivationSource {
public:
    virtual ~TaskActivationSource() = default;
    virtual QMetaObject::Connection connect_task_activated(
        QObject *receiver, std::function<void(qint64 project_id)> slot)
        = 0;
};

// The home page's links to the calendar.
class HomePageLinks {
public:
    virtual ~HomePageLinks() = default;
    virtual void set_calendar_widget(QWidget *calendar_page) = 0;
    // The callback opens the calendar, at the given day when there is one.
    virtual void set_open_calendar_callback(std::function<void(std::optional<QDate>)> callback) = 0;
    virtual void refresh_calendar_events() = 0;
};

// The calendar page's painted month view.
class MonthView {
public:
    virtual ~MonthView() = default;
    virtual void set_projects(
        const ProjectDateMap &by_start, const ProjectDateMap &by_deadline, const ProjectDateMap &by_submission_end)
        = 0;
    virtual void set_tender_dates(
        const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result)
        = 0;
    virtual void set_notes(const NoteDateMap &notes_by_date) = 0;
    // The five maps built together from one list of projects (the reload's
    // worker builds them so), whose submission-end map is therefore whole:
    // set_projects, then set_tender_dates, which a view may do in one step.
    virtual void set_project_maps(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result)
    {
        set_projects(by_start, by_deadline, by_submission_end);
        set_tender_dates(by_submission_end, by_auction, by_result);
    }
    // A reload that brings the projects and the notes: both as one change
    // (a view may refresh once, reading neither half from its stores).
    virtual void set_project_maps_and_notes(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result,
        const NoteDateMap &notes_by_date)
    {
        set_project_maps(by_start, by_deadline, by_submission_end, by_auction, by_result);
        set_notes(notes_by_date);
    }
    virtual void update_more_buttons() = 0;
    virtual void refresh_highlights() = 0;
};

// The calendar page as the windows and the reload cycle drive it.
class CalendarPageView {
public:
    virtual ~CalendarPageView() = default;
    // The month view (the page's `calendar`), or null while it has none.
    virtual MonthView *month_view() = 0;
    // Fills the page's project list with projects already in their order.
    virtual void populate_project_list(const ProjectList &ordered_projects) = 0;
    virtual void clear_cached_data() = 0;
    virtual void set_auto_reload_suspended(bool suspended) = 0;
    virtual void on_database_changed(const db::SessionFactory &factory) = 0;
};

// Optional jumps into the calendar.
class CalendarNavigation {
public:
    virtual ~CalendarNavigation() = default;
    virtual void open_at_date(const QDate &date) = 0;
    virtual void go_to_project_date(qint64 project_id) = 0;
};

// The calendar page's toolbar buttons that lead to the sub-pages; null for a
// button the page does not have.
enum class CalendarToolbarButton { ProjectList, Archive, Notes, Tasks };

class CalendarToolbar {
public:
    virtual ~CalendarToolbar() = default;
    virtual QAbstractButton *toolbar_button(CalendarToolbarButton which) = 0;
};

} // namespace vy
