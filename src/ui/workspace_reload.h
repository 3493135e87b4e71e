#pragma once

// The workspace reload cycle of a main window: keeps every page filled with
// the data of the current workspace database.
//
// Change masks and reload requests are joined for 200 ms (counted from the
// first one of a burst), their tables are mapped to groups, and one pool task
// reads the groups inside a reload cycle (the active projects itself, the
// other groups at the same time on other pool threads, each in a session of
// its own), marks the projects with their contract state, orders them the way
// the calendar is sorted and builds the calendar's day maps and the task list.
// The GUI thread then hands the prepared lists to the pages, page by page,
// each failing on its own and each an event of its own, so that the window
// paints between them; a step that finds the run cancelled, overtaken or on
// another database stops the apply. After the pages the freed memory goes
// back to the system, then the run ends. A request that arrives during a run
// makes one follow-up run due, 200 ms after the run ends. A result that a
// newer request overtook is dropped by its request id.
//
// A database notification for one project row takes a shorter road once the
// workspace has loaded: a delete drops the project from the cached lists, an
// insert or update fetches that one project; the calendar and the two project
// lists are refreshed from the cached lists. Every such event for a project
// takes a sequence number, and a single-project result older than the latest
// event for its project is dropped, so a slow fetch never brings back a row
// that a later delete or update replaced.
//
// Everything here runs on the GUI thread except the two fetches, which get
// copies of what they need and give back records the GUI thread then owns.

#include "storage/session.h"
#include "modules/calendar/calendar_projects.h"
#include "modules/contracts/contract_records.h"
#include "modules/core/reload_cycle.h"
#include "modules/project/project_records.h"
#include "modules/tasks/project_tasks.h"
#include "modules/ui/page_interfaces.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QTimer;
class QWidget;

namespace vy {

class AppContextBase;
class ContractsModel;
class NoteModel;
class ProjectModel;
class WorkspaceGate;
struct TaskError;

// Group name -> the tables whose changes it reloads.
const QMap<QString, QStringList> &_workspace_table_groups();

struct ReloadPlan {
    bool projects = false;
    bool notes = false;
    bool contracts = false;
    bool procurements = false;

    bool reads_database() const { return projects || notes || contracts; }
    // The planned groups joined by "," (projects, notes, contracts,
    // procurements), or "<none>".
    QString describe() const;
    bool operator==(const ReloadPlan &) const = default;
};

// All groups for a full reload; otherwise each group one of whose tables is
// dirty. Procurements are planned like the others; the cycle switches them
// off itself, since no window has the page they feed.
ReloadPlan _build_reload_plan(bool full_reload, const QSet<QString> &tables);

// A failed read of the fetch that its store reported without throwing.
class WorkspaceFetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProjectsPayload {
    ProjectList active; // status not "Архив", marked, in the saved calendar order
    ProjectList archived; // status "Архив", oldest first
    CalendarProjectMaps calendar; // built from `active`
    QList<ProjectTask> tasks; // the open projects' tasks, derived from the rows read
};

struct NotesPayload {
    QList<DatedNote> notes; // by date, then by note id
    NoteDateMap notes_by_date;
};

// What one full or partial fetch gives back; only planned groups are set.
struct WorkspaceReloadPayload {
    qint64 request_id = 0;
    QString reason;
    ReloadPlan plan;
    qint64 cycle_id = 0;
    QMap<QString, ReloadTimingSummary> summary; // per model timing name
    QList<QPair<QString, double>> timings; // milliseconds per step, in the order taken
    std::optional<ProjectsPayload> projects;
    std::optional<QList<Contract>> contracts;
    std::optional<NotesPayload> notes;
};

// What a fetch reads with; taken on the GUI thread, owned by the worker.
struct WorkspaceFetchInputs {
    db::SessionFactory factory;
    ReloadPlan plan;
    QList<Contract> cached_contracts; // marks the projects when contracts are not planned
    qint64 request_id = 0;
    QString reason;
    std::shared_ptr<ProjectModel> projects;
    std::shared_ptr<ContractsModel> contracts;
    std::shared_ptr<NoteModel> notes;
};

// Reads the planned groups inside a reload cycle: the active projects on the
// calling thread, the archived projects, the contracts and the notes at the
// same time on other pool threads, each read in a session of its own. Throws
// on a failed read (a notes read that the store reports as failed included).
WorkspaceReloadPayload _fetch_workspace_payload(const WorkspaceFetchInputs &inputs);

struct IncrementalProjectPayload {
    std::optional<Project> project; // nothing when the project is gone
    qint64 project_id = 0;
    QString op;
    quint64 sequence = 0; // the event's number in the window's order of events
};

// One project by id in a session of its own; throws on a failed read.
IncrementalProjectPayload _fetch_incremental_project(
    const db::SessionFactory &factory, qint64 project_id, const QString &op);

// How the cycle reaches the window's pages; asked at each use, so pages made
// later (the tasks page) are found. Any getter may be empty or give null.
struct WorkspacePages {
    std::function<QWidget *()> calendar;
    std::function<QWidget *()> home;
    std::function<QWidget *()> project_list;
    std::function<QWidget *()> archive_list;
    std::function<QWidget *()> notes;
    std::function<QWidget *()> contracts;
    std::function<QWidget *()> tasks_page;
    std::function<QObject *()> tasks_provider;
};

class WorkspaceReloadController : public QObject {
    Q_OBJECT

public:
    static constexpr int kDebounceMs = 200;

    // The debounce timer is made as a child of `timer_parent` (the window),
    // whose shut-down stops it with its other timers. `is_shutting_down` is
    // the window's flag; once it reads true nothing is queued, started or
    // applied. `show_loading` shows or hides the window's loading state.
    WorkspaceReloadController(AppContextBase &context, WorkspaceGate &gate, WorkspacePages pages, QObject *timer_parent,
        std::function<bool()> is_shutting_down, std::function<void(bool)> show_loading);
    ~WorkspaceReloadController() override;

    // A full reload with the reason.
    void reload_all_data(const QString &reason = QString());
    // The same, started now instead of after the debounce (the window's first
    // load, which nothing else is about to join); while a run is under way the
    // follow-up is queued as usual.
    void reload_at_once(const QString &reason);
    // Slot of the context's workspace_data_changed.
    void _on_workspace_data_changed(const QVariantMap &mask);
    // True when the mask was a project row notification applied directly.
    bool _apply_incremental_workspace_change(const QVariantMap &mask);
    // `mask` may hold a change mask (QVariantMap); anything else carries no tables.
    void _queue_workspace_reload(const QVariant &mask, const QString &reason, bool full_reload = false);
    // The debounce timer's timeout.
    void _run_reload_all_data();
    // Drops queued and running work; a running fetch's result is dropped later.
    void _cancel_workspace_reload(const QString &reason);

    // Database switches: hand the new factory to the pages, empty them, and
    // reset the calendar around the switch. `after` ends the calendar's
    // failure lines ("DB switch", "workspace DB switch").
    void _update_session_consumers(const db::SessionFactory &factory);
    void _reset_ui_state_for_db_change();
    void reset_calendar_around_db_change(const std::optional<db::SessionFactory> &factory, const QString &after);
    // The workspace is another database now: not loaded, and single-project
    // results fetched before are dropped.
    void forget_loaded_workspace();

    void _set_workspace_loading(bool loading);
    // Empties the cached project and contract lists.
    void clear_caches();

    // State, for the window and for tests.
    QTimer *reload_timer() const { return m_reload_timer; }
    bool reload_in_progress() const { return m_reload_in_progress; }
    bool reload_pending() const { return m_reload_pending; }
    bool workspace_loaded_once() const { return m_workspace_loaded_once; }
    bool workspace_loading() const { return m_workspace_loading; }
    qint64 last_request_id() const { return m_reload_request_id; }
    std::optional<qint64> active_request_id() const { return m_active_reload_request_id; }
    const ReloadPlan &last_run_plan() const { return m_last_run_plan; }
    const ProjectList &cached_active_projects() const { return m_cached_active_projects; }
    const ProjectList &cached_archived_projects() const { return m_cached_archived_projects; }
    const QList<Contract> &cached_contracts() const { return m_cached_contracts; }

Q_SIGNALS:
    // A run submitted its fetch (or ended at once without a session factory).
    void run_started(qint64 request_id);
    // A run ended: applied, failed, refused or cancelled.
    void run_finished(qint64 request_id);
    // A single-project change reached the cached lists and the pages.
    void incremental_applied(qint64 project_id);
    // The lists a run's pages replaced are freed and their memory is back
    // with the system; comes after that run's run_finished.
    void replaced_lists_released(qint64 request_id);

private:
    void _on_reload_payload(qint64 task_id, const QVariant &value);
    void _on_reload_error(qint64 task_id, const TaskError &error);
    void _finalize_reload(qint64 request_id, std::optional<double> started_at = std::nullopt);
    void log_org_connections(qint64 request_id, std::optional<int> before);
    // Runs the first step now and each next one as an event of its own, while
    // the run is still the awaited one on the same workspace.
    struct ApplyStep {
        const char *name; // for the step's timing in the log
        std::function<void()> run;
    };
    void run_apply_steps(qint64 request_id, quint64 epoch, QList<ApplyStep> steps);
    // Ends an apply: the run ends, then the payloads whose lists the pages
    // replaced are let go and the freed memory goes back to the system on a
    // pool thread.
    void finish_apply(const std::shared_ptr<const WorkspaceReloadPayload> &payload, double apply_start);
    // Lets go of payloads on a pool thread (the last holder frees their
    // lists there), then, with `trim`, gives the freed memory back; `done`
    // runs on this thread afterwards unless the window shuts down meanwhile.
    void retire_payloads(QList<std::shared_ptr<const WorkspaceReloadPayload>> retired, bool trim,
        std::function<void(double ms)> done = {});
    // With `notes`, the month view takes the same reload's notes at once;
    // true when it did.
    bool apply_projects_to_calendar(const ProjectsPayload &projects, const NotesPayload *notes);
    // `to_month_view` false: the month view has these notes already.
    void apply_notes_payload(const NotesPayload &notes, bool to_month_view);
    void apply_contracts_payload(const QList<Contract> &contracts);
    void refresh_task_lists();
    // A change of the projects makes the task provider's list stale.
    void note_tasks_change(const QVariantMap &mask);

    void _on_incremental_project_payload(const QVariant &value, double submitted_at);
    bool incremental_result_is_current(qint64 project_id, quint64 sequence) const;
    quint64 note_project_event(qint64 project_id);
    void _apply_project_upsert(const Project &project);
    void _apply_project_delete(qint64 project_id);
    void apply_cached_project_lists(ProjectList active, ProjectList archived);

    void start_debounce();
    bool shutting_down() const;
    QWidget *page(const std::function<QWidget *()> &getter) const;
    QObject *tasks_provider() const;

    AppContextBase &m_context;
    WorkspaceGate &m_gate;
    WorkspacePages m_pages;
    std::function<bool()> m_is_shutting_down;
    std::function<void(bool)> m_show_loading;

    QTimer *m_reload_timer = nullptr; // owned by the timer parent
    bool m_reload_in_progress = false;
    bool m_reload_pending = false;
    QString m_reload_reason;
    QSet<QString> m_reload_tables;
    bool m_reload_full = false;
    qint64 m_reload_request_id = 0;
    std::optional<qint64> m_active_reload_request_id;
    std::optional<double> m_reload_started_at;
    std::optional<double> m_reload_queue_started_at;
    bool m_workspace_loaded_once = false;
    quint64 m_workspace_epoch = 0; // moves on with every database switch
    bool m_workspace_loading = false;
    ReloadPlan m_last_run_plan;
    // The payloads that brought what the pages show, per group: held until
    // that group's next apply, so that the lists the pages drop then are
    // freed on a pool thread with the payload, not on this one.
    struct ShownPayloads {
        std::shared_ptr<const WorkspaceReloadPayload> projects;
        std::shared_ptr<const WorkspaceReloadPayload> notes;
        std::shared_ptr<const WorkspaceReloadPayload> contracts;
    } m_shown;
    ProjectList m_cached_active_projects;
    ProjectList m_cached_archived_projects;
    QList<Contract> m_cached_contracts;

    // Single-project events: the last number given, the latest number per
    // project, and the number below which every result is stale (a database
    // switch moves it up).
    quint64 m_project_event_seq = 0;
    QHash<qint64, quint64> m_latest_project_event;
    quint64 m_project_event_floor = 0;
};

} // namespace vy

Q_DECLARE_METATYPE(vy::WorkspaceReloadPayload)
Q_DECLARE_METATYPE(vy::IncrementalProjectPayload)
