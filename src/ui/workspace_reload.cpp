/*
 * Turns change masks and explicit requests into reloads of the workspace pages. Requests merge on
 * the GUI thread into a table set and a full flag, a debounce timer starts the run, a pool task
 * reads the planned groups, and the result reaches the pages in steps spread over several events.
 * The request id names the run still awaited and the epoch the database it was meant for; both are
 * checked before a step runs. A notification about one project skips all this and patches the
 * cached lists, with sequence numbers ordering such patches.
 */
#include "ui/workspace_reload.h"

#include "app/app_context.h"
#include "app/app_context_base.h"
#include "log/log.h"
#include "modules/calendar/note_model.h"
#include "modules/contracts/contract_rules.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/concurrent_step.h"
#include "modules/core/memory_release.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/ui/host_window.h"
#include "modules/ui/workspace_gate.h"

#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace vy {

namespace {

const QString kProjects = QStringLiteral("projects");
const QString kNotes = QStringLiteral("notes");
const QString kContracts = QStringLiteral("contracts");
const QString kProcurements = QStringLiteral("procurements");

// Monotonic milliseconds, for the durations in the log.
double now_ms()
{
    using namespace std::chrono;
    // The origin of this clock is arbitrary, so a single value means nothing; subtract two of
    // them. The double keeps fractions of a millisecond, which the log prints to one decimal.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// An empty set prints as <all> because a request without tables is a full reload. The names are
// sorted since QSet has no fixed order, and the same set should give the same log text.
QString sorted_or_all(const QSet<QString> &tables)
{
    if (tables.isEmpty())
        return QStringLiteral("<all>");
    QStringList names(tables.begin(), tables.end());
    names.sort();
    return names.join(QLatin1Char(','));
}

// Keeps the order in which the timings were appended, for example "contracts_fetch_ms=8.0,
// projects_fetch_ms=12.3".
QString describe_timings(const QList<QPair<QString, double>> &timings)
{
    QStringList items;
    for (const auto &[name, ms] : timings)
        items << QStringLiteral("%1=%2").arg(name).arg(ms, 0, 'f', 1);
    return items.join(QStringLiteral(", "));
}

// The totals arrive in seconds and are logged in milliseconds: a total_s of 0.0125 prints as
// total_ms=12.5. The entries come out sorted by key, the order of the QMap.
QString describe_summary(const QMap<QString, ReloadTimingSummary> &summary)
{
    QStringList items;
    for (auto it = summary.cbegin(); it != summary.cend(); ++it) {
        items << QStringLiteral("%1 count=%2 total_ms=%3")
                     .arg(it.key())
                     .arg(it.value().count)
                     .arg(it.value().total_s * 1000.0, 0, 'f', 1);
    }
    return items.join(QStringLiteral(", "));
}

QString pool_kind(const db::Engine &engine)
{
    const db::PoolPolicy &policy = engine.pool_policy();
    return QStringLiteral("per-thread(driver=%1 size=%2 overflow=%3)")
        .arg(engine.driver())
        .arg(policy.pool_size)
        .arg(policy.max_overflow);
}

// Runs one page's step; a failure is logged with the step's own message and
// the caller goes on with the next page.
template <typename Step> void guarded(const char *failure, Step &&step)
{
    // Nothing is rethrown, so the code after a guarded call runs with whatever the step had done
    // before it failed. A result the step hands out through a captured variable therefore needs a
    // sensible value beforehand.
    try {
        std::forward<Step>(step)();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("{}: {}", failure, e.what());
    } catch (...) {
        VY_LOG_ERROR("{}: {}", failure, "unknown exception");
    }
}

// The reload cycle of the calling worker thread ends however the fetch ends.
class ReloadCycleScope {
public:
    ReloadCycleScope()
        : m_id(start_reload_cycle())
    {
    }
    // Matters when a read throws: the cycle would otherwise stay open on a pool thread that goes
    // on to serve other tasks. After finish() the flag keeps it from being closed twice.
    ~ReloadCycleScope()
    {
        if (!m_finished)
            finish_reload_cycle();
    }
    ReloadCycleScope(const ReloadCycleScope &) = delete;
    ReloadCycleScope &operator=(const ReloadCycleScope &) = delete;

    qint64 id() const { return m_id; }
    QMap<QString, ReloadTimingSummary> finish()
    {
        // Set before the call, so that a throw from finish_reload_cycle does not make the
        // destructor call it again.
        m_finished = true;
        return finish_reload_cycle();
    }

private:
    qint64 m_id;
    bool m_finished = false;
};

// A read of a fetch in a session of its own, on another pool thread.
template <typename T> class ConcurrentRead : public ConcurrentStep<T> {
public:
    // The step keeps its own copy of the factory and opens the session inside its body, so the
    // session is created and closed on the thread that does the read. What the read returns must
    // not refer to the session, which is gone by then.
    ConcurrentRead(const db::SessionFactory &factory, std::function<T(db::Session &)> read)
        : ConcurrentStep<T>([factory, read = std::move(read)] {
            db::Session session = factory.open();
            return read(session);
        })
    {
    }
};

// Builds both forms the pages take: a list sorted by date and a map from date to texts. The sort
// is stable, so notes of one day keep the store's order. From (2 May, b), (1 May, a), (2 May, c)
// come the list a, b, c and the map 1 May: [a], 2 May: [b, c].
NotesPayload notes_payload(const QList<Note> &notes)
{
    NotesPayload out;
    out.notes.reserve(notes.size());
    for (const Note &note : notes)
        out.notes.append({ note.date, note.text });
    std::stable_sort(out.notes.begin(), out.notes.end(),
        [](const DatedNote &a, const DatedNote &b) { return a.first < b.first; });
    for (const DatedNote &note : std::as_const(out.notes))
        out.notes_by_date[note.first].append(note.second);
    return out;
}

// Looks at the stored type, not at whether a conversion would work: a QVariant holding the text
// "42" or the double 42.0 is refused although toLongLong() would accept it.
bool is_integer(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

// The month view takes the five maps of one build at once.
void push_calendar_maps(MonthView *month, const CalendarProjectMaps &maps, const NotesPayload *notes = nullptr)
{
    if (!month)
        return;
    // With the notes of the same reload at hand the view takes both at once;
    // else, before the first notes push, it would read every note from the
    // database here, on this thread, for the next step to replace.
    if (notes) {
        month->set_project_maps_and_notes(maps.by_start, maps.by_deadline, maps.by_submission_end, maps.by_auction,
            maps.by_result, notes->notes_by_date);
    } else {
        month->set_project_maps(
            maps.by_start, maps.by_deadline, maps.by_submission_end, maps.by_auction, maps.by_result);
    }
    month->update_more_buttons();
}

bool counts_as_archived(const Project &project)
{
    // Either mark is enough. The answer decides which of the two cached lists a changed project
    // goes to.
    return project.status == statuses::ARCHIVED || project.archived;
}

// The tables and the full-reload flag a change mask carries.
std::pair<QSet<QString>, bool> _extract_change_mask(const QVariant &mask)
{
    // A QVariant that is no map, such as the empty one reload_all_data passes, gives no tables and
    // no flag; the queue then reads "no tables" as a full reload. Missing keys behave the same
    // way, and empty names are dropped: ["notes", ""] becomes {notes}.
    if (mask.typeId() != QMetaType::QVariantMap)
        return { {}, false };
    const QVariantMap map = mask.toMap();
    QSet<QString> tables;
    for (const QString &table : map.value(QStringLiteral("tables")).toStringList()) {
        if (!table.isEmpty())
            tables.insert(table);
    }
    return { tables, map.value(QStringLiteral("full_reload")).toBool() };
}

} // namespace

// --- plan -----------------------------------------------------------------

const QMap<QString, QStringList> &_workspace_table_groups()
{
    // A change in a listed table reloads its whole group, so "project_events" rereads the
    // projects. A table that is left out is still served, at the price of a full reload. The
    // lookup stops at the first group holding the name, so a table should stand in one group.
    static const QMap<QString, QStringList> groups {
        { kProjects, { QStringLiteral("projects"), QStringLiteral("project_events") } },
        { kNotes, { QStringLiteral("notes") } },
        { kContracts,
            { QStringLiteral("contracts"), QStringLiteral("contract_spec_audit"), QStringLiteral("contract_spec_items"),
                QStringLiteral("contract_shipment_facts") } },
        { kProcurements, { QStringLiteral("procurements") } },
    };
    return groups;
}

namespace {

// The comparison is exact and case-sensitive. An empty answer means the table is unknown; callers
// have to handle it, since it matches no group.
std::optional<QString> group_of(const QString &table)
{
    const QMap<QString, QStringList> &groups = _workspace_table_groups();
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        if (it.value().contains(table))
            return it.key();
    }
    return std::nullopt;
}

} // namespace

QString ReloadPlan::describe() const
{
    QStringList groups;
    if (projects)
        groups << kProjects;
    if (notes)
        groups << kNotes;
    if (contracts)
        groups << kContracts;
    if (procurements)
        groups << kProcurements;
    return groups.isEmpty() ? QStringLiteral("<none>") : groups.join(QLatin1Char(','));
}

// Maps the dirty tables to groups: {project_events, notes} plans projects and notes. A table
// without a group adds nothing here, so the caller must have turned it into a full reload first,
// as _queue_workspace_reload does.
ReloadPlan _build_reload_plan(bool full_reload, const QSet<QString> &tables)
{
    if (full_reload)
        return { true, true, true, true };
    ReloadPlan plan;
    for (const QString &table : tables) {
        const std::optional<QString> group = group_of(table);
        if (group == kProjects)
            plan.projects = true;
        else if (group == kNotes)
            plan.notes = true;
        else if (group == kContracts)
            plan.contracts = true;
        else if (group == kProcurements)
            plan.procurements = true;
    }
    return plan;
}

// --- fetches (pool workers) -----------------------------------------------

WorkspaceReloadPayload _fetch_workspace_payload(const WorkspaceFetchInputs &in)
{
    // Runs on a pool worker and works from the inputs alone, without touching the controller. An
    // exception leaves through the task's error signal and ends in _on_reload_error, so a
    // half-read payload does not reach the pages.
    const double fetch_start = now_ms();
    WorkspaceReloadPayload payload;
    payload.request_id = in.request_id;
    payload.reason = in.reason;
    payload.plan = in.plan;

    if (const db::EnginePtr &engine = in.factory.engine()) {
        VY_LOG_INFO("UI reload cycle {} db_role={} pool={} status={}", in.request_id, in.factory.vy_db_role(),
            pool_kind(*engine), engine->pool_status_text());
    }

    ReloadCycleScope cycle;
    payload.cycle_id = cycle.id();
    const ReloadPlan &plan = in.plan;
    if (plan.reads_database()) {
        // The stores are checked before the first read is started. A planned group without its
        // store fails the whole fetch; skipping it would look like a successful reload while the
        // page kept old rows.
        if (plan.projects && !in.projects)
            throw WorkspaceFetchError("no project store");
        if (plan.contracts && !in.contracts)
            throw WorkspaceFetchError("no contract store");
        if (plan.notes && !in.notes)
            throw WorkspaceFetchError("no note store");
        // The archived projects, the contracts and the notes are read on
        // other pool threads while this one reads the active projects.
        std::optional<ConcurrentRead<QList<Project>>> archived_read;
        if (plan.projects) {
            archived_read.emplace(in.factory,
                [projects = in.projects](db::Session &session) { return projects->get_archived_projects(&session); });
        }
        std::optional<ConcurrentRead<QList<Contract>>> contracts_read;
        if (plan.contracts) {
            contracts_read.emplace(in.factory, [contracts = in.contracts](db::Session &session) {
                return contracts->get_active_contracts(&session);
            });
        }
        std::optional<ConcurrentRead<NotesPayload>> notes_read;
        if (plan.notes) {
            notes_read.emplace(in.factory, [notes = in.notes](db::Session &session) {
                const std::optional<QList<Note>> read = notes->get_all_notes(&session);
                // The note store answers a failed read with nothing; taken as
                // an empty list it would wipe the notes the pages show.
                if (!read)
                    throw WorkspaceFetchError("notes read failed");
                return notes_payload(*read);
            });
        }
        // Shared by the two places that may need the contracts. It fills payload.contracts, which
        // later tells that the step has already been taken.
        const auto take_contracts = [&] {
            auto [contracts, ms] = contracts_read->take();
            payload.contracts = std::move(contracts);
            payload.timings.append({ QStringLiteral("contracts_fetch_ms"), ms });
        };

        if (plan.projects) {
            double t = now_ms();
            db::Session session = in.factory.open();
            const ProjectsSnapshot active_snapshot = in.projects->get_active_projects(&session);
            // Both project reads run side by side and the logged time spans the wait for the two:
            // 80 ms for the active and 100 ms for the archived projects show as about 100, not
            // 180. That is why the archived read's own duration is dropped.
            QList<Project> archived = archived_read->take().first;
            payload.timings.append({ QStringLiteral("projects_fetch_ms"), now_ms() - t });
            // The expiry marks below depend on the contracts, so with contracts in the plan the
            // fresh list has to be in before the projects are marked. Otherwise the controller's
            // cached list from an earlier run is used.
            if (contracts_read)
                take_contracts();
            t = now_ms();
            // From the store's order (creation, id), the order of the rows;
            // they read the rows only, so they are derived meanwhile.
            ConcurrentStep<QList<ProjectTask>> tasks_build(
                [active_snapshot] { return build_open_tasks(*active_snapshot); });
            // The store's snapshot is shared with every other reader; the
            // marks go on this fetch's own copies.
            QList<Project> active = mark_projects_with_expiring_contracts(
                *active_snapshot, payload.contracts ? *payload.contracts : in.cached_contracts);
            active = _sort_projects(std::move(active));
            // Built from the marked and sorted copy, and before that copy is moved into the
            // payload below.
            CalendarProjectMaps maps = build_proj_caches(active);
            QList<ProjectTask> tasks = tasks_build.take().first;
            payload.timings.append({ QStringLiteral("projects_prepare_ms"), now_ms() - t });
            payload.projects
                = ProjectsPayload { std::move(active), std::move(archived), std::move(maps), std::move(tasks) };
        }
        // Reached with work to do when the plan has contracts but no projects; with projects the
        // contracts were taken above, and the same step must not be taken twice.
        if (contracts_read && !payload.contracts)
            take_contracts();
        // Joined last because nothing else in the fetch depends on the notes. A failed notes read
        // surfaces here and fails the whole run, including the groups already read.
        if (notes_read) {
            auto [notes, ms] = notes_read->take();
            payload.notes = std::move(notes);
            payload.timings.append({ QStringLiteral("notes_fetch_ms"), ms });
        }
    }
    payload.summary = cycle.finish();
    payload.timings.append({ QStringLiteral("total_fetch_ms"), now_ms() - fetch_start });
    return payload;
}

IncrementalProjectPayload _fetch_incremental_project(
    const db::SessionFactory &factory, qint64 project_id, const QString &op)
{
    // A session of its own, past the store's shared cache. A failed read
    // throws, so it is never mistaken for a deleted project.
    db::Session session = factory.open();
    IncrementalProjectPayload payload;
    // Empty when no row has this id. The GUI side then removes the project from its lists, even if
    // the notification spoke of an insert or an update.
    payload.project = find_project(session, project_id);
    payload.project_id = project_id;
    payload.op = op;
    return payload;
}

// --- controller -----------------------------------------------------------

WorkspaceReloadController::WorkspaceReloadController(AppContextBase &context, WorkspaceGate &gate, WorkspacePages pages,
    QObject *timer_parent, std::function<bool()> is_shutting_down, std::function<void(bool)> show_loading)
    : m_context(context)
    , m_gate(gate)
    , m_pages(std::move(pages))
    , m_is_shutting_down(std::move(is_shutting_down))
    , m_show_loading(std::move(show_loading))
{
    // The lists a reload builds on the pool are mapped apart and given back
    // whole when the next reload replaces them.
    keep_large_blocks_mapped();
    // The parent owns the timer and is also what the unreachable-note functions get through
    // m_reload_timer->parent(), so it has to stay alive for as long as the controller is in use.
    m_reload_timer = new QTimer(timer_parent);
    m_reload_timer->setObjectName(QStringLiteral("_reload_timer"));
    m_reload_timer->setSingleShot(true);
    m_reload_timer->setInterval(kDebounceMs);
    connect(m_reload_timer, &QTimer::timeout, this, &WorkspaceReloadController::_run_reload_all_data);
}

WorkspaceReloadController::~WorkspaceReloadController() = default;

// Without a callback the controller counts as running.
bool WorkspaceReloadController::shutting_down() const
{
    return m_is_shutting_down && m_is_shutting_down();
}

// The getter is asked at every use, so a page created or replaced later is picked up. A null page
// is fine for callers: dynamic_cast turns it into a null interface pointer and the step is
// skipped.
QWidget *WorkspaceReloadController::page(const std::function<QWidget *()> &getter) const
{
    return getter ? getter() : nullptr;
}

QObject *WorkspaceReloadController::tasks_provider() const
{
    return m_pages.tasks_provider ? m_pages.tasks_provider() : nullptr;
}

void WorkspaceReloadController::reload_all_data(const QString &reason)
{
    _queue_workspace_reload(QVariant(), reason, true);
}

// Goes through the queue first, so the gate, the merging and the check for a running reload apply
// as usual, and then skips the debounce. Tables collected by an earlier request whose timer was
// still ticking are covered by the same run.
void WorkspaceReloadController::reload_at_once(const QString &reason)
{
    reload_all_data(reason);
    // Not queued: refused by the gate, or a run is under way.
    if (!m_reload_timer->isActive())
        return;
    // Stopped before the direct call, otherwise the timeout would start a second run for the same
    // request.
    m_reload_timer->stop();
    _run_reload_all_data();
}

// Tries the cheap path first: a notification about a single project is patched into the lists, and
// whatever that path declines becomes a debounced reload of the mask's tables.
void WorkspaceReloadController::_on_workspace_data_changed(const QVariantMap &mask)
{
    if (shutting_down())
        return;
    // Done before the gate is asked, so that a change refused there still leaves the tasks
    // provider knowing that its list is out of date.
    note_tasks_change(mask);
    if (!m_gate.can_load_workspace(QStringLiteral("workspace_changed")))
        return;
    if (_apply_incremental_workspace_change(mask))
        return;
    VY_LOG_INFO("Workspace data changed; scheduling UI reload");
    _queue_workspace_reload(mask, QStringLiteral("workspace_changed"));
}

// Remembers when the wait began, which the run subtracts to log how long the request was queued.
void WorkspaceReloadController::start_debounce()
{
    m_reload_queue_started_at = now_ms();
    m_reload_timer->start(kDebounceMs);
}

// Merges a request into the next run. Tables accumulate and the full flag sticks until a run takes
// both, so {notes} followed by {contracts} gives one partial run of two groups, while a full
// request in between makes that run full.
void WorkspaceReloadController::_queue_workspace_reload(const QVariant &mask, const QString &reason, bool full_reload)
{
    if (shutting_down())
        return;
    if (!m_gate.can_load_workspace(reason.isEmpty() ? QStringLiteral("workspace_reload") : reason))
        return;
    // The latest reason that is not empty wins. It goes into the log and the payload and does not
    // influence what is read.
    if (!reason.isEmpty())
        m_reload_reason = reason;

    const auto [tables, mask_full] = _extract_change_mask(mask);
    if (!tables.isEmpty()) {
        m_reload_tables.unite(tables);
        // An unknown table belongs to no group, so a partial plan would pass over it without a
        // trace. One such name makes the run full: {notes, foo} rereads everything.
        QSet<QString> unknown;
        for (const QString &table : tables) {
            if (!group_of(table))
                unknown.insert(table);
        }
        if (!unknown.isEmpty()) {
            VY_LOG_INFO("Workspace reload fallback to full: unknown tables={}", sorted_or_all(unknown));
            m_reload_full = true;
        }
    }
    // A request that names no table cannot be narrowed down and is taken as full, whatever flags
    // it carries.
    if (full_reload || mask_full || tables.isEmpty())
        m_reload_full = true;

    // The running fetch may have read its rows before this change, so the change is not folded
    // into it. The tables stay collected and _finalize_reload starts another debounce for them.
    if (m_reload_in_progress) {
        m_reload_pending = true;
        VY_LOG_INFO("Workspace reload already running; queued follow-up full_reload={} dirty_tables={}", m_reload_full,
            sorted_or_all(m_reload_tables));
        return;
    }
    // A ticking timer is left alone instead of being restarted, so a steady stream of changes
    // cannot push the run back; they join the run that is already due.
    if (m_reload_timer->isActive())
        return;
    VY_LOG_INFO("UI reload scheduled: debounce_ms={} full_reload={} dirty_tables={}", kDebounceMs, m_reload_full,
        sorted_or_all(m_reload_tables));
    start_debounce();
}

void WorkspaceReloadController::_run_reload_all_data()
{
    if (shutting_down())
        return;
    // The gate is asked again because the user may have signed out during the debounce. The
    // collected tables and the full flag are kept, so the next accepted request covers them,
    // unless a cancel clears them first.
    if (!m_gate.can_load_workspace(QStringLiteral("workspace_reload_run"))) {
        m_reload_in_progress = false;
        return;
    }
    // A run is awaited already; the mark makes _finalize_reload schedule another one when it ends.
    if (m_reload_in_progress) {
        m_reload_pending = true;
        return;
    }

    m_reload_in_progress = true;
    const double started_at = now_ms();
    m_reload_started_at = started_at;
    VY_LOG_INFO(
        "UI reload queue delay_ms={:.1f}", m_reload_queue_started_at ? started_at - *m_reload_queue_started_at : 0.0);

    // Taken and emptied in one move, so that changes arriving while this run is under way collect
    // for the follow-up instead of being cleared with it. An empty set means a full run even
    // without the flag.
    const QSet<QString> tables = std::exchange(m_reload_tables, {});
    const bool full = std::exchange(m_reload_full, false) || tables.isEmpty();
    const QString reason = m_reload_reason.isEmpty() ? QStringLiteral("unspecified") : m_reload_reason;
    m_reload_reason.clear();

    ReloadPlan plan = _build_reload_plan(full, tables);
    // The procurements group feeds a file-registry page that no window has.
    plan.procurements = false;
    // A fresh id for this run. A result of an earlier, cancelled run carries a smaller id and is
    // recognised as stale when it arrives.
    const qint64 request_id = ++m_reload_request_id;
    m_active_reload_request_id = request_id;
    m_last_run_plan = plan;
    VY_LOG_INFO("UI reload cycle {} started reason={} mode={} tables={} plan={}", request_id, reason,
        full ? "full" : "partial", sorted_or_all(tables), plan.describe());

    // The loading state covers the first full load, when the pages have nothing to show. Later
    // runs leave the current lists visible until the new ones are applied.
    if (full && !m_workspace_loaded_once)
        _set_workspace_loading(true);

    const std::optional<db::SessionFactory> factory = m_context.workspace_session_factory;
    if (!factory) {
        VY_LOG_WARNING("Workspace reload skipped: no session factory");
        // Emitted although nothing was submitted, so that the run_finished sent by
        // _finalize_reload has its counterpart and listeners can pair the two.
        Q_EMIT run_started(request_id);
        _finalize_reload(request_id);
        return;
    }

    // Whatever the worker needs is gathered here on the GUI thread, including the cached contracts
    // for the expiry marks. The fetch has its own factory, so assigning another one to the context
    // does not redirect a running fetch.
    WorkspaceFetchInputs inputs { *factory, plan, m_cached_contracts, request_id, reason, m_context.projects,
        m_context.contracts, m_context.calendar };
    // Stays empty unless the factory serves the organisation database and the context is an
    // AppContext; log_org_connections then does nothing.
    std::optional<int> org_before;
    if (factory->vy_db_role() == u"org") {
        if (const auto *org_context = dynamic_cast<const AppContext *>(&m_context))
            org_before = org_context->get_org_connection_count();
    }
    TaskHandlePtr handle = submit(
        [inputs = std::move(inputs)]() -> QVariant { return QVariant::fromValue(_fetch_workspace_payload(inputs)); },
        QVariant(request_id));
    // With this as the receiver, both outcomes are delivered on the controller's own thread, and
    // the connections end if the controller is destroyed before the task does.
    connect(handle.get(), &TaskHandle::result, this,
        [this, request_id, org_before](const QVariant &, const QVariant &value) {
            log_org_connections(request_id, org_before);
            _on_reload_payload(request_id, value);
        });
    connect(handle.get(), &TaskHandle::error, this,
        [this, request_id, org_before](const QVariant &, const TaskError &error) {
            log_org_connections(request_id, org_before);
            _on_reload_error(request_id, error);
        });
    Q_EMIT run_started(request_id);
}

void WorkspaceReloadController::log_org_connections(qint64 request_id, std::optional<int> before)
{
    // Counted on the GUI thread, where the binding that owns the counter lives.
    if (!before)
        return;
    const auto *org_context = dynamic_cast<const AppContext *>(&m_context);
    if (!org_context)
        return;
    // The difference is clamped when logged: a counter that stood at 5 before the run and reads 3
    // now gives 0 created, not -2.
    const int total = org_context->get_org_connection_count();
    const QString pool_status
        = org_context->org_engine ? org_context->org_engine->pool_status_text() : QStringLiteral("<unbound>");
    VY_LOG_INFO("UI reload cycle {} org connections created={} total={} pool_status={}", request_id,
        std::max(0, total - *before), total, pool_status);
}

// Vets the result and turns it into a list of apply steps, one after another in later events. Of
// the early exits, those for a bad type and a closed gate end the run, since a run left open would
// hold back later reloads.
void WorkspaceReloadController::_on_reload_payload(qint64 task_id, const QVariant &value)
{
    if (shutting_down()) {
        VY_LOG_DEBUG("Reload payload request_id={} dropped during shutdown", task_id);
        return;
    }
    // Without a payload there is no request id to read from it, so the id the task was submitted
    // with is used to end the run.
    if (value.metaType() != QMetaType::fromType<WorkspaceReloadPayload>()) {
        VY_LOG_ERROR("Workspace reload returned invalid payload: {}", value.typeName() ? value.typeName() : "<none>");
        _finalize_reload(task_id);
        return;
    }
    if (!m_gate.can_load_workspace(QStringLiteral("workspace_reload_payload"))) {
        _cancel_workspace_reload(QStringLiteral("workspace_inactive"));
        return;
    }
    auto payload = std::make_shared<const WorkspaceReloadPayload>(value.value<WorkspaceReloadPayload>());
    // After a cancel nothing is awaited, which also fails this comparison. The run is not
    // finalised here, because the state belongs to another run or has been reset already.
    if (payload->request_id != m_active_reload_request_id) {
        VY_LOG_INFO("Ignoring stale reload payload request_id={}", payload->request_id);
        return;
    }

    const double apply_start = now_ms();
    VY_LOG_INFO("UI reload cycle {} async fetch timings={}", payload->request_id, describe_timings(payload->timings));
    if (!payload->summary.isEmpty()) {
        VY_LOG_INFO(
            "UI reload cycle {} async model timings={}", payload->request_id, describe_summary(payload->summary));
    }

    // Each step holds the payload alive; none reads a member a later switch
    // replaces without the checks of run_apply_steps first.
    const ReloadPlan &plan = payload->plan;
    QList<ApplyStep> steps;
    // Set when the calendar's step gave the month view this reload's notes
    // too, which the notes' step then does not push again.
    const auto month_has_notes = std::make_shared<bool>(false);
    if (plan.projects && payload->projects) {
        // References into the shared payload. The lambdas below outlive this call, so a step that
        // captures one of these must capture payload as well, or it would read freed memory.
        const ProjectsPayload &projects = *payload->projects;
        const NotesPayload *notes = plan.notes && payload->notes ? &*payload->notes : nullptr;
        steps << ApplyStep { "calendar",
            [this, payload, &projects, notes, month_has_notes] {
                *month_has_notes = apply_projects_to_calendar(projects, notes);
            } }
              << ApplyStep { "project_list",
                     [this, payload, &projects] {
                         guarded("Failed to apply projects to project list", [&] {
                             if (auto *list = dynamic_cast<ProjectsSink *>(page(m_pages.project_list)))
                                 list->apply_projects(projects.active);
                         });
                     } }
              << ApplyStep { "archive_list", [this, payload, &projects] {
                                guarded("Failed to apply projects to archive list", [&] {
                                    if (auto *list = dynamic_cast<ProjectsSink *>(page(m_pages.archive_list)))
                                        list->apply_projects(projects.archived);
                                });
                                VY_LOG_INFO("UI apply projects active_count={} archived_count={} source=reload",
                                    projects.active.size(), projects.archived.size());
                            } };
    }
    // The flag is dereferenced when the step runs, after the calendar step has had its chance to
    // set it. Reading it while the list is being built would yield false and push the notes twice.
    if (plan.notes && payload->notes)
        steps << ApplyStep { "notes",
            [this, payload, month_has_notes] { apply_notes_payload(*payload->notes, !*month_has_notes); } };
    if (plan.contracts && payload->contracts)
        steps << ApplyStep { "contracts", [this, payload] { apply_contracts_payload(*payload->contracts); } };
    steps << ApplyStep { "tasks", [this, payload] {
        const ReloadPlan &applied = payload->plan;
        // Set once the steps for the pages have run. It opens the incremental path, which needs
        // the cached lists, and switches off the loading state for later full runs. A run with
        // none of these groups does not count as a load.
        if (applied.projects || applied.notes || applied.contracts)
            m_workspace_loaded_once = true;
        auto *provider = qobject_cast<TasksDataProvider *>(tasks_provider());
        const auto publish_and_refresh = [&] {
            // The list is published before the task pages are refreshed, because the refresh calls
            // carry no data of their own.
            if (provider && applied.projects && payload->projects) {
                guarded("Failed to hand the reload's tasks to the provider",
                    [&] { provider->publish_tasks(payload->projects->tasks); });
            }
            refresh_task_lists();
        };
        // The pages the provider feeds hear of the reload's list once, not
        // again for each page's refresh.
        if (provider)
            provider->announce_once(publish_and_refresh);
        else
            publish_and_refresh();
    } };
    // Has to stay last: it ends the run and resets the awaited id, so run_apply_steps would stop
    // before a step placed after it.
    steps << ApplyStep { "finish", [this, payload, apply_start] { finish_apply(payload, apply_start); } };
    // The epoch is passed by value as it stands now. A database switch between two steps raises
    // the member, and the difference stops the rest.
    run_apply_steps(payload->request_id, m_workspace_epoch, std::move(steps));
}

void WorkspaceReloadController::finish_apply(
    const std::shared_ptr<const WorkspaceReloadPayload> &payload, double apply_start)
{
    const ReloadPlan &plan = payload->plan;
    // Keeps, for each group, the payload whose lists are on screen. A run of the notes alone
    // replaces m_shown.notes and leaves the older payload in place for projects and contracts. One
    // payload can thus stand in several slots, and it is freed when the last of them lets go.
    QList<std::shared_ptr<const WorkspaceReloadPayload>> retired;
    const auto replace = [&](std::shared_ptr<const WorkspaceReloadPayload> &shown, bool applied) {
        if (applied)
            retired << std::exchange(shown, payload);
    };
    replace(m_shown.projects, plan.projects && payload->projects);
    replace(m_shown.notes, plan.notes && payload->notes.has_value());
    replace(m_shown.contracts, plan.contracts && payload->contracts.has_value());
    const qint64 request_id = payload->request_id;
    VY_LOG_INFO("UI apply total duration_ms={:.1f}", now_ms() - apply_start);
    // A run that planned no read says nothing about whether the database can be reached, so it
    // leaves the note standing.
    if (plan.reads_database())
        clear_workspace_unreachable_note(m_reload_timer->parent());
    _finalize_reload(request_id);
    // The pages dropped the lists they showed before: their pages go back to
    // the system, else every pool thread's arena would keep a reload's worth
    // of them. The run needs none of that and has ended.
    retire_payloads(std::move(retired), plan.projects, [this, request_id](double ms) {
        VY_LOG_INFO("UI reload memory released duration_ms={:.1f}", ms);
        Q_EMIT replaced_lists_released(request_id);
    });
}

// Drops the given payloads on a pool thread, so the GUI thread does not pay for freeing long
// lists. The callback gets the duration in milliseconds; with nothing to free and no trim it is
// called at once with 0.
void WorkspaceReloadController::retire_payloads(
    QList<std::shared_ptr<const WorkspaceReloadPayload>> retired, bool trim, std::function<void(double ms)> done)
{
    // A slot that was not filled before, as on the first reload, hands over a null pointer.
    // Without this an array of nulls would start a task for nothing.
    retired.removeAll(nullptr);
    if (retired.isEmpty() && !trim) {
        if (done)
            done(0);
        return;
    }
    // Shared, so that the pool thread's release is the last whatever copies
    // of the job the pool keeps.
    auto held = std::make_shared<QList<std::shared_ptr<const WorkspaceReloadPayload>>>(std::move(retired));
    TaskHandlePtr handle = submit(
        [held, trim]() -> QVariant {
            const double start = now_ms();
            // Gives up these references here; lists still shared with a page or a cache live on.
            // The trim comes after it, since memory still held could not be returned.
            held->clear();
            if (trim)
                release_free_memory();
            return now_ms() - start;
        },
        QStringLiteral("reload-retire"));
    if (!done)
        return;
    const auto finish = [this, done](double ms) {
        // During shutdown the callback is skipped, so listeners must not count on being told about
        // every release.
        if (!shutting_down())
            done(ms);
    };
    connect(handle.get(), &TaskHandle::result, this,
        [finish](const QVariant &, const QVariant &ms) { finish(ms.toDouble()); });
    connect(handle.get(), &TaskHandle::error, this, [finish](const QVariant &, const TaskError &error) {
        VY_LOG_ERROR("Releasing the previous reload's lists failed: {}", error.message);
        // The callback runs after a failure as well, with 0, so whoever waits for the release is
        // not left hanging.
        finish(0);
    });
}

// Runs one step and posts the rest as a new event. Since a cancel, a sign-out or a database switch
// can happen between two events, the checks are repeated before each step.
void WorkspaceReloadController::run_apply_steps(qint64 request_id, quint64 epoch, QList<ApplyStep> steps)
{
    if (steps.isEmpty() || shutting_down())
        return;
    // Whoever cancelled or ended the run has reset its state already, so there is nothing to
    // finalise.
    if (m_active_reload_request_id != request_id) {
        VY_LOG_INFO("Reload apply request_id={} stopped: the run was cancelled or overtaken", request_id);
        return;
    }
    // Here the run is still the awaited one. Unless it is finalised, m_reload_in_progress would
    // stay true and later requests would be queued behind a run that does not end.
    if (epoch != m_workspace_epoch || !m_gate.can_load_workspace(QStringLiteral("workspace_reload_apply"))) {
        VY_LOG_INFO("Reload apply request_id={} stopped: the workspace changed meanwhile", request_id);
        _finalize_reload(request_id);
        return;
    }
    const ApplyStep step = steps.takeFirst();
    const double start = now_ms();
    step.run();
    VY_LOG_INFO("UI apply step {} duration_ms={:.1f}", step.name, now_ms() - start);
    if (steps.isEmpty())
        return;
    // The next step is an event of its own: the window paints and answers
    // between two pages' applies, so no stall lasts the whole apply.
    QTimer::singleShot(0, this, [this, request_id, epoch, steps = std::move(steps)]() mutable {
        run_apply_steps(request_id, epoch, std::move(steps));
    });
}

// Returns whether the month view took the notes along, which decides if the notes step pushes
// them. The caches are filled first, so incremental changes have their base lists even when there
// is no calendar page.
bool WorkspaceReloadController::apply_projects_to_calendar(const ProjectsPayload &projects, const NotesPayload *notes)
{
    const double start = now_ms();
    bool month_took_notes = false;
    m_cached_active_projects = projects.active;
    m_cached_archived_projects = projects.archived;

    guarded("Failed to apply project payload", [&] {
        auto *calendar = dynamic_cast<CalendarPageView *>(page(m_pages.calendar));
        if (!calendar)
            return;
        calendar->populate_project_list(projects.active);
        MonthView *month = calendar->month_view();
        push_calendar_maps(month, projects.calendar, notes);
        // Set after the push: if that throws, the flag stays false and the notes step gives the
        // month view its notes.
        month_took_notes = month && notes;
    });
    guarded("Failed to refresh home calendar after project reload", [&] {
        if (auto *home = dynamic_cast<HomePageLinks *>(page(m_pages.home)))
            home->refresh_calendar_events();
    });
    VY_LOG_INFO("UI apply projects to calendar duration_ms={:.1f}", now_ms() - start);
    return month_took_notes;
}

void WorkspaceReloadController::apply_notes_payload(const NotesPayload &notes, bool to_month_view)
{
    const double start = now_ms();
    // Leaves out just the month view when it already has these notes; the home calendar and the
    // notes page are still served below.
    guarded("Failed to apply notes to calendar", [&] {
        if (!to_month_view)
            return;
        if (auto *calendar = dynamic_cast<CalendarPageView *>(page(m_pages.calendar))) {
            if (MonthView *month = calendar->month_view())
                month->set_notes(notes.notes_by_date);
        }
    });
    guarded("Failed to refresh home calendar after notes reload", [&] {
        if (auto *home = dynamic_cast<HomePageLinks *>(page(m_pages.home)))
            home->refresh_calendar_events();
    });
    guarded("Failed to apply notes to notes page", [&] {
        if (auto *sink = dynamic_cast<NotesSink *>(page(m_pages.notes)))
            sink->apply_notes(notes.notes);
    });
    VY_LOG_INFO("UI apply notes duration_ms={:.1f} notes_count={}", now_ms() - start, notes.notes.size());
}

void WorkspaceReloadController::apply_contracts_payload(const QList<Contract> &contracts)
{
    const double start = now_ms();
    // Kept for the expiry marks: a later run without contracts and each incremental project change
    // mark the projects from this list.
    m_cached_contracts = contracts;
    guarded("Failed to apply contracts payload", [&] {
        if (auto *sink = dynamic_cast<ContractsSink *>(page(m_pages.contracts)))
            sink->apply_contracts(contracts);
    });
    VY_LOG_INFO("UI apply contracts duration_ms={:.1f} contracts_count={}", now_ms() - start, contracts.size());
}

void WorkspaceReloadController::refresh_task_lists()
{
    // Guarded apart from the tasks page, so a failure on one does not keep the other from
    // refreshing.
    guarded("Failed to refresh home tasks after reload", [&] {
        if (auto *home = dynamic_cast<TasksRefreshable *>(page(m_pages.home)))
            home->refresh_tasks();
    });
    guarded("Failed to reload tasks page", [&] {
        if (auto *tasks = dynamic_cast<TasksRefreshable *>(page(m_pages.tasks_page)))
            tasks->refresh_tasks();
    });
}

// Tasks are derived from projects, so the provider goes stale when projects may have changed: a
// full mask, one without tables, one touching the projects group, or one with an unknown table,
// which leads to a full reload. {notes} leaves the provider alone, {notes, foo} does not.
void WorkspaceReloadController::note_tasks_change(const QVariantMap &mask)
{
    const auto [tables, full] = _extract_change_mask(mask);
    const bool projects_may_change = full || tables.isEmpty() || _build_reload_plan(false, tables).projects
        || std::any_of(tables.cbegin(), tables.cend(), [](const QString &table) { return !group_of(table); });
    if (!projects_may_change)
        return;
    if (auto *provider = qobject_cast<TasksDataProvider *>(tasks_provider()))
        provider->mark_stale();
}

void WorkspaceReloadController::_on_reload_error(qint64 task_id, const TaskError &error)
{
    VY_LOG_ERROR("Workspace reload async fetch failed: {}", error.message);
    VY_LOG_DEBUG("Workspace reload async fetch failure type={} request_id={}", error.type_name, task_id);
    // Read before _finalize_reload, which resets the id. A failure of a cancelled run compares
    // unequal, changes no state and shows no note.
    const bool awaited = m_active_reload_request_id == task_id;
    _finalize_reload(task_id);
    // After the loading state is gone, which clears the status bar: the pages
    // keep what they showed, and the note says why.
    if (awaited)
        show_workspace_unreachable_note(m_reload_timer->parent());
}

// Ends the awaited run; for another id, or when called a second time, it does nothing. That keeps
// run_finished to one emission per run even if several paths try to end it.
void WorkspaceReloadController::_finalize_reload(qint64 request_id, std::optional<double> started_at)
{
    if (m_active_reload_request_id != request_id)
        return;
    const std::optional<double> start = started_at ? started_at : m_reload_started_at;
    VY_LOG_INFO("UI reload cycle {} finished duration_ms={:.1f}", request_id, start ? now_ms() - *start : 0.0);
    // The state is reset before run_finished is emitted, so a directly connected slot that asks
    // for another reload gets a normal debounce and is not parked behind the run that has just
    // ended.
    m_reload_in_progress = false;
    m_active_reload_request_id.reset();
    m_reload_started_at.reset();
    _set_workspace_loading(false);
    Q_EMIT run_finished(request_id);
    // The tables for the follow-up were collected while the run was busy; starting the timer is
    // enough. During shutdown the mark is left and nothing is started.
    if (m_reload_pending && !shutting_down()) {
        m_reload_pending = false;
        VY_LOG_INFO("UI reload follow-up scheduled after cancellation");
        start_debounce();
    }
}

// Drops queued requests and stops waiting for the running fetch. The pool task itself is not
// interrupted; its result finds no awaited id and is ignored, and apply steps still posted stop at
// their next check.
void WorkspaceReloadController::_cancel_workspace_reload(const QString &reason)
{
    VY_LOG_INFO("Workspace reload canceled (reason={})", reason);
    m_reload_timer->stop();
    m_reload_tables.clear();
    m_reload_full = false;
    m_reload_pending = false;
    m_reload_in_progress = false;
    // Taken out before the signal, so listeners hear of the end just when a run was awaited and
    // see the controller already idle.
    const std::optional<qint64> awaited = std::exchange(m_active_reload_request_id, std::nullopt);
    m_reload_started_at.reset();
    m_reload_queue_started_at.reset();
    _set_workspace_loading(false);
    if (awaited)
        Q_EMIT run_finished(*awaited);
}

// --- incremental path -----------------------------------------------------

bool WorkspaceReloadController::_apply_incremental_workspace_change(const QVariantMap &mask)
{
    // Returning true means the change has been taken care of; false sends the same mask on to the
    // ordinary reload. The conditions below therefore fall back rather than fail.
    if (shutting_down())
        return false;
    if (!m_gate.can_load_workspace(QStringLiteral("workspace_incremental")))
        return false;
    // The patch is applied to the cached lists. Before a first load they do not hold the
    // workspace, and the pages would end up showing the one changed project.
    if (!m_workspace_loaded_once)
        return false;
    if (mask.value(QStringLiteral("source")).toString() != u"notify")
        return false;
    if (mask.value(QStringLiteral("table")).toString() != kProjects)
        return false;
    const QVariant row_id = mask.value(QStringLiteral("row_id"));
    // Accepts a positive integer such as 42; the text "42", zero and a negative number go to the
    // ordinary reload instead.
    if (!is_integer(row_id) || row_id.toLongLong() <= 0)
        return false;
    const qint64 project_id = row_id.toLongLong();
    // Upper-cased first, so "update" and "UPDATE" are the same operation.
    const QString op = mask.value(QStringLiteral("op")).toString().toUpper();
    if (op != u"DELETE" && op != u"INSERT" && op != u"UPDATE")
        return false;
    VY_LOG_INFO("Workspace incremental update requested table=projects op={} id={}", op, project_id);

    if (op == u"DELETE") {
        // A delete needs no read and is applied at once. Its event is noted first, so that a fetch
        // still running for an earlier update of this project is outdated and cannot bring the row
        // back.
        note_project_event(project_id);
        _apply_project_delete(project_id);
        return true;
    }
    const std::optional<db::SessionFactory> factory = m_context.workspace_session_factory;
    if (!factory) {
        VY_LOG_WARNING("Incremental project update skipped: no session factory");
        return false;
    }
    // Numbered before the task is submitted, so the number reflects the order of the notifications
    // and not the order in which the fetches happen to finish.
    const quint64 sequence = note_project_event(project_id);
    const double submitted_at = now_ms();
    TaskHandlePtr handle = submit(
        [factory = *factory, project_id, op, sequence]() -> QVariant {
            IncrementalProjectPayload payload = _fetch_incremental_project(factory, project_id, op);
            payload.sequence = sequence;
            return QVariant::fromValue(payload);
        },
        QStringLiteral("incremental-project:%1:%2").arg(project_id).arg(op));
    connect(handle.get(), &TaskHandle::result, this, [this, submitted_at](const QVariant &, const QVariant &value) {
        _on_incremental_project_payload(value, submitted_at);
    });
    connect(handle.get(), &TaskHandle::error, this, [](const QVariant &, const TaskError &error) {
        VY_LOG_ERROR("Incremental project update failed: {}", error.message);
    });
    return true;
}

// One counter serves all projects, while the map remembers the newest number of each. That lets a
// single floor value separate everything noted before a database switch from everything after it.
quint64 WorkspaceReloadController::note_project_event(qint64 project_id)
{
    const quint64 sequence = ++m_project_event_seq;
    m_latest_project_event.insert(project_id, sequence);
    return sequence;
}

// If project 7 is changed twice and gets the numbers 3 and 4, the result carrying 3 is dropped
// even when it arrives last, and 4 is applied. The floor is needed too: after a database switch
// the map is empty and answers 0, which would let an old result pass.
bool WorkspaceReloadController::incremental_result_is_current(qint64 project_id, quint64 sequence) const
{
    if (sequence <= m_project_event_floor)
        return false;
    return sequence >= m_latest_project_event.value(project_id, 0);
}

void WorkspaceReloadController::_on_incremental_project_payload(const QVariant &value, double submitted_at)
{
    if (shutting_down())
        return;
    // The user may have signed out while the row was being read.
    if (!m_gate.can_load_workspace(QStringLiteral("workspace_incremental_payload")))
        return;
    if (value.metaType() != QMetaType::fromType<IncrementalProjectPayload>()) {
        VY_LOG_ERROR("Incremental project payload invalid: {}", value.typeName() ? value.typeName() : "<none>");
        return;
    }
    const IncrementalProjectPayload payload = value.value<IncrementalProjectPayload>();
    if (payload.project_id <= 0) {
        VY_LOG_WARNING("Incremental project payload missing id");
        return;
    }
    if (!incremental_result_is_current(payload.project_id, payload.sequence)) {
        VY_LOG_INFO("Incremental project payload superseded id={} op={} (a later change of it came first)",
            payload.project_id, payload.op);
        return;
    }
    // The row was gone when the fetch read it, so the project leaves the lists whatever the
    // operation was.
    if (!payload.project) {
        VY_LOG_INFO("Incremental project payload empty id={} op={}", payload.project_id, payload.op);
        _apply_project_delete(payload.project_id);
        return;
    }
    _apply_project_upsert(*payload.project);
    VY_LOG_INFO("Incremental project applied id={} op={} duration_ms={:.1f}", payload.project_id, payload.op,
        now_ms() - submitted_at);
}

void WorkspaceReloadController::_apply_project_upsert(const Project &project)
{
    if (project.id <= 0) {
        VY_LOG_WARNING("Incremental project payload missing id");
        return;
    }
    // Copies a list without the changed project, with room for one more. The project is taken out
    // of both lists and added to one, so archiving moves it from active to archived and an insert
    // notified twice leaves no duplicate.
    const auto others = [&project](const ProjectList &list) {
        ProjectList kept;
        kept.reserve(list.size() + 1);
        for (const Project &p : list) {
            if (p.id != project.id)
                kept.append(p);
        }
        return kept;
    };
    ProjectList active = others(m_cached_active_projects);
    ProjectList archived = others(m_cached_archived_projects);
    if (counts_as_archived(project))
        archived.append(project);
    else
        active.append(project);
    apply_cached_project_lists(std::move(active), std::move(archived));
    Q_EMIT incremental_applied(project.id);
}

void WorkspaceReloadController::_apply_project_delete(qint64 project_id)
{
    // An id that is in neither list leaves them unchanged; the pages are refreshed and the signal
    // is emitted all the same.
    const auto without = [project_id](const ProjectList &list) {
        ProjectList kept;
        kept.reserve(list.size());
        for (const Project &p : list) {
            if (p.id != project_id)
                kept.append(p);
        }
        return kept;
    };
    apply_cached_project_lists(without(m_cached_active_projects), without(m_cached_archived_projects));
    VY_LOG_INFO("Incremental project delete applied id={}", project_id);
    Q_EMIT incremental_applied(project_id);
}

// Common end of upsert and delete. Marks, order and calendar maps are recomputed for the whole
// active list from the cached contracts, while the archived list is passed on as given. The caches
// are updated before the pages, so the next patch builds on this one even if a page fails.
void WorkspaceReloadController::apply_cached_project_lists(ProjectList active, ProjectList archived)
{
    active = _sort_projects(mark_projects_with_expiring_contracts(std::move(active), m_cached_contracts));
    const CalendarProjectMaps maps = build_proj_caches(active);
    m_cached_active_projects = active;
    m_cached_archived_projects = archived;

    guarded("Failed to apply incremental project payload to calendar", [&] {
        auto *calendar = dynamic_cast<CalendarPageView *>(page(m_pages.calendar));
        if (!calendar)
            return;
        calendar->populate_project_list(active);
        // No notes are handed over, since a project change does not touch them.
        push_calendar_maps(calendar->month_view(), maps);
    });
    guarded("Failed to apply incremental project payload to project list", [&] {
        if (auto *list = dynamic_cast<ProjectsSink *>(page(m_pages.project_list)))
            list->apply_projects(active);
    });
    guarded("Failed to apply incremental project payload to archive list", [&] {
        if (auto *list = dynamic_cast<ProjectsSink *>(page(m_pages.archive_list)))
            list->apply_projects(archived);
    });
    // The pages hold the new lists now; the reload's own go with its payload.
    retire_payloads({ std::exchange(m_shown.projects, nullptr) }, false);
    m_workspace_loaded_once = true;
}

// --- database switches ----------------------------------------------------

void WorkspaceReloadController::forget_loaded_workspace()
{
    // Until a reload of the new database has been applied, project notifications turn into
    // ordinary reloads, and the next full run shows the loading state again.
    m_workspace_loaded_once = false;
    // A result being applied step by step belongs to the old database.
    ++m_workspace_epoch;
    // Single-project fetches still running belong to the old database.
    m_project_event_floor = m_project_event_seq;
    // The counter itself is not reset: new events are numbered above the floor, so they pass while
    // older results do not.
    m_latest_project_event.clear();
}

// Hands the factory to the pages that implement the interface and skips the others. The notes page
// gets the note model in place of a factory, read from the context at this moment, so the context
// must already hold the new database's model.
void WorkspaceReloadController::_update_session_consumers(const db::SessionFactory &factory)
{
    guarded("Failed to hand the session factory to the contracts page", [&] {
        if (auto *aware = dynamic_cast<SessionFactoryAware *>(page(m_pages.contracts)))
            aware->set_session_factory(factory, &m_context);
    });
    guarded("Failed to hand the session factory to the project list", [&] {
        if (auto *aware = dynamic_cast<SessionFactoryAware *>(page(m_pages.project_list)))
            aware->set_session_factory(factory, &m_context);
    });
    guarded("Failed to hand the session factory to the archive list", [&] {
        if (auto *aware = dynamic_cast<SessionFactoryAware *>(page(m_pages.archive_list)))
            aware->set_session_factory(factory, &m_context);
    });
    guarded("Failed to hand the session factory to the tasks page", [&] {
        if (auto *aware = dynamic_cast<SessionFactoryAware *>(page(m_pages.tasks_page)))
            aware->set_session_factory(factory, &m_context);
    });
    guarded("Failed to hand the session factory to the tasks provider", [&] {
        QObject *provider = tasks_provider();
        if (auto *aware = dynamic_cast<SessionFactoryAware *>(provider))
            aware->set_session_factory(factory, &m_context);
    });
    guarded("Failed to hand the note model to the notes page", [&] {
        if (auto *aware = dynamic_cast<NoteModelAware *>(page(m_pages.notes)))
            aware->set_model(m_context.calendar);
    });
}

// Invalidates running work first and clears the pages afterwards, so results of the old database
// that arrive later are turned away and do not refill them.
void WorkspaceReloadController::_reset_ui_state_for_db_change()
{
    forget_loaded_workspace();
    guarded("Failed to clear project list", [&] {
        if (auto *list = dynamic_cast<ProjectsSink *>(page(m_pages.project_list)))
            list->clear_projects();
    });
    guarded("Failed to clear archive list", [&] {
        if (auto *list = dynamic_cast<ProjectsSink *>(page(m_pages.archive_list)))
            list->clear_projects();
    });
    guarded("Failed to clear calendar cache", [&] {
        if (auto *calendar = dynamic_cast<CalendarPageView *>(page(m_pages.calendar)))
            calendar->clear_cached_data();
    });
    guarded("Failed to clear notes page", [&] {
        if (auto *notes = dynamic_cast<Clearable *>(page(m_pages.notes)))
            notes->clear();
    });
    guarded("Failed to clear contracts page", [&] {
        if (auto *contracts = dynamic_cast<Clearable *>(page(m_pages.contracts)))
            contracts->clear();
    });
    // The slots are emptied after the pages were cleared, so the pages have had their chance to
    // let go of these lists before the pool thread frees them.
    retire_payloads({ std::exchange(m_shown.projects, nullptr), std::exchange(m_shown.notes, nullptr),
                        std::exchange(m_shown.contracts, nullptr) },
        false);
    // Nothing of the last read is on screen any more.
    clear_workspace_unreachable_note(m_reload_timer->parent());
}

// Holds back the calendar's own reloads while it is given the new database. The text in after
// completes the two log messages, for instance "Failed to refresh calendar after " plus that text.
void WorkspaceReloadController::reset_calendar_around_db_change(
    const std::optional<db::SessionFactory> &factory, const QString &after)
{
    if (!factory)
        return;
    auto *calendar = dynamic_cast<CalendarPageView *>(page(m_pages.calendar));
    if (!calendar)
        return;
    const QByteArray refresh_failed = ("Failed to refresh calendar after " + after).toUtf8();
    const QByteArray resume_failed = ("Failed to resume calendar reloads after " + after).toUtf8();
    guarded(refresh_failed.constData(), [&] {
        calendar->set_auto_reload_suspended(true);
        calendar->on_database_changed(*factory);
    });
    // In a guard of its own, so it runs even if the refresh above threw; otherwise the calendar
    // would stay suspended.
    guarded(resume_failed.constData(), [&] { calendar->set_auto_reload_suspended(false); });
}

// Repeated calls with the same value do nothing, which lets the finalise and cancel paths both
// switch loading off without asking whether it was on.
void WorkspaceReloadController::_set_workspace_loading(bool loading)
{
    if (loading == m_workspace_loading)
        return;
    m_workspace_loading = loading;
    if (m_show_loading)
        guarded("Failed to switch the loading state", [&] { m_show_loading(loading); });
}

// Empties the lists that incremental patches and expiry marks build on.
// _reset_ui_state_for_db_change clears the pages but not these, so the two are separate calls.
void WorkspaceReloadController::clear_caches()
{
    m_cached_active_projects.clear();
    m_cached_archived_projects.clear();
    m_cached_contracts.clear();
}

} // namespace vy
