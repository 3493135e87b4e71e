// The workspace reload cycle of the main windows on a real SQLite workspace:
// debounce and coalescing, the plan per table group, follow-up runs, the
// one-row path for project notifications and its ordering, failing pages and
// reads, and closing during a fetch.

#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "app/workspace_change_mask.h"
#include "log_capture.h"
#include "modules/calendar/note_model.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/tasks/view/my_tasks_page.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/tasks/view/tasks_table_model.h"
#include "ui/home_page/home_page_widget.h"
#include "ui/home_page/task_preview_model.h"
#include "ui/home_page/todo_preview_widget.h"
#include "ui/main_window.h"
#include "ui/main_window_single.h"
#include "ui/navigation_panel.h"
#include "modules/ui/workspace_gate.h"
#include "ui/workspace_reload.h"
#include "window_test_support.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThreadPool>
#include <QtTest>
#include <stdexcept>

using vy::MainWindowBase;
using vy::PlaceholderPage;
using vy::Project;
using vy::ReloadPlan;
using vy::WorkspaceReloadController;
using vy::test::placeholder;
using vy::test::WindowKind;

namespace {

// Upper bound in milliseconds for each wait. The QTRY macros poll and go on as soon as the
// condition holds, so the ten seconds are spent only when a test is about to fail.
constexpr int kWaitMs = 10000;

// A log capture that lets every pool job end before it leaves, since the
// logger's sink list is not guarded against workers logging meanwhile.
class LogCapture : public vy::test::LogCapture {
public:
    // A derived destructor body runs before the base destructor, so the pool drains while the base
    // capture is still in place. A test that also holds an ExclusiveLock declares it after the
    // capture: on an early return the lock then goes first, and the fetch blocked by it can end
    // within this wait.
    ~LogCapture() { vy::thread_pool()->waitForDone(kWaitMs); }
};

struct Pages {
    PlaceholderPage *home = nullptr;
    PlaceholderPage *calendar = nullptr;
    PlaceholderPage *projects = nullptr;
    PlaceholderPage *archive = nullptr;
    PlaceholderPage *notes = nullptr;
    PlaceholderPage *contracts = nullptr;
    PlaceholderPage *tasks = nullptr; // once shown

    // Leaves the tasks page out while it is null, so callers can dereference each entry without a
    // test of their own.
    QList<PlaceholderPage *> all() const
    {
        QList<PlaceholderPage *> out { home, calendar, projects, archive, notes, contracts };
        if (tasks)
            out << tasks;
        return out;
    }
    // The const covers only the pointers held here; the recorded calls of the pages themselves are
    // erased. Tests call it just before the action they measure, so that later counts start from
    // zero.
    void clear_calls() const
    {
        for (PlaceholderPage *p : all())
            p->clear_calls();
    }
};

Pages pages_of(const MainWindowBase &w)
{
    // The fields are filled by position and share one type, so the compiler would accept two
    // swapped entries. Keep this order equal to the order of the fields in Pages.
    return { placeholder(w.home_widget()), placeholder(w.calendar_widget()), placeholder(w.project_list_widget()),
        placeholder(w.archive_list_widget()), placeholder(w.notes_list_widget()), placeholder(w.contracts_widget()),
        placeholder(w._tasks_page()) };
}

bool logged(const LogCapture &log, const QString &prefix)
{
    for (const auto &r : log.records()) {
        if (r.message.startsWith(prefix))
            return true;
    }
    return false;
}

// Keeps the order of the records and returns whole messages. Comparing the result with a
// one-element list therefore proves two things: the text of the line, and that no other line with
// the same prefix was logged.
QStringList logged_lines(const LogCapture &log, const QString &prefix)
{
    QStringList out;
    for (const auto &r : log.records()) {
        if (r.message.startsWith(prefix))
            out << r.message;
    }
    return out;
}

// The default row of these tests: start on 3 March 2025, submission end on Monday 10 March at
// 10:00 with an offset of 3 * 3600 = 10800 seconds from UTC. The archived flag is derived from the
// status, so the two cannot disagree in a test row.
Project project(const QString &number, const QString &status = vy::statuses::NEW)
{
    Project p;
    p.number = number;
    p.name = QStringLiteral("Поставка ") + number;
    p.status = status;
    p.archived = status == vy::statuses::ARCHIVED;
    p.start_date = QDate(2025, 3, 3);
    p.submission_end = QDateTime(QDate(2025, 3, 10), QTime(10, 0), QTimeZone(3 * 3600));
    return p;
}

// Writes the row as another client would: no change mask on this side.
qint64 insert_row(const vy::db::SessionFactory &factory, Project p)
{
    vy::db::Session s = factory.open();
    const qint64 id = vy::insert_project(s, p);
    // Other connections see the row only once this commit has run, so a reload or a fetch started
    // after the function returns can rely on finding it.
    s.commit();
    return id;
}

// Mimics the announcement of a change made elsewhere to one project. The row id is passed on as
// the variant it came in, so a test can send 0 or a text and check how the controller treats an id
// it cannot use.
QVariantMap notify_mask(const QString &op, const QVariant &row_id)
{
    QVariantMap mask = vy::build_workspace_change_mask({ .tables = { QStringLiteral("projects") },
        .table = QStringLiteral("projects"),
        .op = op,
        .source = QStringLiteral("notify") });
    mask.insert(QStringLiteral("row_id"), row_id);
    return mask;
}

// A mask that names tables but neither an operation nor a row id. Such a change goes through the
// debounced reload, never the one-row path.
QVariantMap tables_mask(const QStringList &tables, bool full_reload = false)
{
    return vy::build_workspace_change_mask(
        { .tables = tables, .source = QStringLiteral("local.create_project"), .full_reload = full_reload });
}

// Keeps the order of the list, so it serves checks of order as well as of content. A caller that
// does not care about order has to sort the result.
template <typename List> QList<qint64> ids(const List &projects)
{
    QList<qint64> out;
    for (const Project &p : projects)
        out << p.id;
    return out;
}

// Holds SQLite's exclusive lock on a file through a connection of its own,
// so that every reader of the file waits until it is released.
class ExclusiveLock {
public:
    // Qt keeps connections in one registry by name, so the counter gives each lock a name of its
    // own: test-lock-1, test-lock-2 and so on. When the file cannot be opened or the transaction
    // is refused, the object still exists but m_locked stays false; callers check locked() before
    // they rely on it.
    explicit ExclusiveLock(const QString &path)
        : m_name(QStringLiteral("test-lock-%1").arg(++s_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            m_locked = q.exec(QStringLiteral("BEGIN EXCLUSIVE"));
        }
    }
    ~ExclusiveLock() { release(); }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;

    bool locked() const { return m_locked; }
    // An empty name marks the lock as already released. That makes a second call do nothing, so a
    // test may release early and leave the destructor to run as usual.
    void release()
    {
        if (m_name.isEmpty())
            return;
        {
            // The inner block ends the life of this handle before removeDatabase(). Qt warns that
            // a connection is still in use if a QSqlDatabase copy of it is alive at that point.
            // The transaction wrote nothing, so the rollback only gives up the lock.
            QSqlDatabase db = QSqlDatabase::database(m_name);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
    }

private:
    static inline int s_count = 0;
    QString m_name;
    bool m_locked = false;
};

// A stand-in page whose one named operation fails.
class FailingPage : public PlaceholderPage {
public:
    FailingPage(const QString &title, QString failing)
        : PlaceholderPage(title)
        , m_failing(std::move(failing))
    {
    }
    void apply_projects(const vy::ProjectList &projects) override
    {
        fail_if(QStringLiteral("apply_projects"));
        PlaceholderPage::apply_projects(projects);
    }
    void populate_project_list(const vy::ProjectList &projects) override
    {
        fail_if(QStringLiteral("populate_project_list"));
        PlaceholderPage::populate_project_list(projects);
    }
    void refresh_tasks() override
    {
        fail_if(QStringLiteral("refresh_tasks"));
        PlaceholderPage::refresh_tasks();
    }
    void apply_notes(const QList<vy::DatedNote> &notes) override
    {
        fail_if(QStringLiteral("apply_notes"));
        PlaceholderPage::apply_notes(notes);
    }

private:
    // The exception text ends up at the end of the log lines that failingPageDoesNotStopTheOthers
    // expects, so changing it here means changing that test's data too.
    void fail_if(const QString &operation) const
    {
        if (operation == m_failing)
            throw std::runtime_error("page broke");
    }
    QString m_failing;
};

// The reload's way to stand-in pages by name: home, calendar, projects,
// archive, notes, contracts, tasks.
vy::WorkspacePages access_to(const QMap<QString, PlaceholderPage *> &pages)
{
    // The lambdas hold a reference to the map, not a copy, and look the page up on each call. The
    // map must therefore outlive the returned access object and the controller that uses it. A
    // name without an entry gives a null pointer.
    const auto named = [&pages](const char *name) {
        return [&pages, name]() -> QWidget * { return pages.value(QString::fromLatin1(name)); };
    };
    vy::WorkspacePages access;
    access.home = named("home");
    access.calendar = named("calendar");
    access.project_list = named("projects");
    access.archive_list = named("archive");
    access.notes = named("notes");
    access.contracts = named("contracts");
    access.tasks_page = named("tasks");
    return access;
}

// A stand-in page that tells a hook of the project operations it serves.
class HookedPage : public PlaceholderPage {
public:
    // The hook runs after the base class has recorded the call and still inside the controller's
    // own apply step. A hook can thus act on the controller in the middle of a run, with the call
    // already counted.
    HookedPage(const QString &title, std::function<void(const QString &)> hook)
        : PlaceholderPage(title)
        , m_hook(std::move(hook))
    {
    }
    void populate_project_list(const vy::ProjectList &projects) override
    {
        PlaceholderPage::populate_project_list(projects);
        m_hook(QStringLiteral("populate_project_list"));
    }
    void apply_projects(const vy::ProjectList &projects) override
    {
        PlaceholderPage::apply_projects(projects);
        m_hook(QStringLiteral("apply_projects"));
    }

private:
    std::function<void(const QString &)> m_hook;
};

} // namespace

class TestWorkspaceReload : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    // Qt Test runs all slots and data rows on one object, so this counter keeps growing and each
    // request for a database gets a file of its own: reload_1.db, reload_2.db and so on. Rows left
    // by one test do not reach the next.
    int m_databases = 0;

    vy::AppContextBase &context() { return m_env.context(WindowKind::Local); }
    // Reads the context anew on each call, so after use_fresh_database() the rows go into the new
    // file. The context must hold a factory at that moment.
    vy::db::SessionFactory factory() { return *context().workspace_session_factory; }

    // A new empty file as the workspace, before the window is built.
    QString use_fresh_database()
    {
        const QString path = m_env.sandbox().file(QStringLiteral("dbs/reload_%1.db").arg(++m_databases));
        context().db_context->switch_to(path, QStringLiteral("test"));
        return path;
    }

    // Calls recorded while the window was being built are dropped, so counts start from zero. A
    // test that shows the tasks page afterwards has to clear once more, since that page did not
    // exist here.
    std::unique_ptr<MainWindowBase> local_window()
    {
        auto window = m_env.placeholder_window(WindowKind::Local);
        pages_of(*window).clear_calls();
        return window;
    }

    // Starts a full run directly, without a change mask. The cast is to a reference, so a window
    // of another kind throws std::bad_cast instead of passing on a null pointer.
    static void reload(MainWindowBase &window, const QString &reason = QStringLiteral("menu"))
    {
        dynamic_cast<vy::MainWindowSingle &>(window).reload_all_data(reason);
    }

    // Once no job is left, one more pass through the event loop delivers results that were queued
    // for this thread. On a timeout the macro returns from this helper only; the failure is
    // recorded, but the calling test goes on to its next statement.
    static void wait_for_pool()
    {
        QTRY_VERIFY_WITH_TIMEOUT(vy::active_task_snapshot().isEmpty(), kWaitMs);
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    // Qt Test calls this after each test and data row, failed ones included. The jobs have to end
    // first, so that none runs into the next test's database. The sort setting lies outside the
    // window, so calendarOrder's choice would otherwise affect later tests.
    void cleanup()
    {
        wait_for_pool();
        vy::set_calendar_project_sort(QStringLiteral("nearest_deadline"), false);
    }

    void createdProjectReloadsTheProjectsGroup();
    void fullReloadReachesEveryPage_data();
    void fullReloadReachesEveryPage();
    void procurementsAloneReadNothing();
    void tasksReachTheirPagesInOneAnnouncement();
    void burstOfChangesGivesOneFetch();
    void changeDuringARunGivesOneFollowUp();
    void projectNotificationPath_data();
    void projectNotificationPath();
    void singleProjectFetchesAreOrdered_data();
    void singleProjectFetchesAreOrdered();
    void calendarOrder_data();
    void calendarOrder();
    void calendarDayMaps();
    void failingPageDoesNotStopTheOthers_data();
    void failingPageDoesNotStopTheOthers();
    void applyGoesPageByPage_data();
    void applyGoesPageByPage();
    void failedFetchKeepsThePages_data();
    void failedFetchKeepsThePages();
    void databaseSwitchEmptiesAndReloads();
    void signedOutServerWindowLoadsNothing();
    void closingDuringAFetch();
};

void TestWorkspaceReload::createdProjectReloadsTheProjectsGroup()
{
    use_fresh_database();
    auto window = local_window();
    const Pages pages = pages_of(*window);
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy started(&cycle, &WorkspaceReloadController::run_started);
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    LogCapture log;

    QElapsedTimer clock;
    qint64 started_after = -1;
    connect(&cycle, &WorkspaceReloadController::run_started, this, [&] { started_after = clock.elapsed(); });
    // The clock starts before the project is created, so the measured time is the creation plus
    // the debounce and can only exceed the debounce alone. That is why there is just a lower
    // bound. A timer of 200 ms firing 5 % early gives 190 ms, and the limit of 180 leaves a little
    // room below that.
    clock.start();
    const std::optional<Project> created
        = context().projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373100000125000001") },
            { QStringLiteral("name"), QStringLiteral("Поставка бумаги") } });
    QVERIFY(created);

    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    QCOMPARE(started.count(), 1);
    // The debounce holds the run back (a coarse timer may fire 5 % early).
    QVERIFY2(started_after >= 180, qPrintable(QString::number(started_after)));
    // Creating a project touches two tables, projects and project_events. Both belong to the
    // projects group, so only the first flag is set. The next two flags stand for notes and
    // contracts, in the order the log prints them.
    QCOMPARE(cycle.last_run_plan(), (ReloadPlan { true, false, false, false }));
    QCOMPARE(logged_lines(log, QStringLiteral("UI reload scheduled")),
        QStringList { QStringLiteral(
            "UI reload scheduled: debounce_ms=200 full_reload=false dirty_tables=project_events,projects") });
    QVERIFY(logged(log,
        QStringLiteral("UI reload cycle %1 started reason=workspace_changed mode=partial "
                       "tables=project_events,projects plan=projects")
            .arg(cycle.last_request_id())));

    // Each page the projects group feeds, once; the others not at all.
    for (const char *op : { "populate_project_list", "set_projects", "set_tender_dates", "update_more_buttons" })
        QCOMPARE(pages.calendar->call_count(QString::fromLatin1(op)), 1);
    // call_count tells how often an operation was served, last_count how many items the latest
    // call carried. Both are needed, since a call with an empty list is also a call.
    QCOMPARE(pages.calendar->last_count(QStringLiteral("populate_project_list")), 1);
    QCOMPARE(pages.calendar->call_count(QStringLiteral("set_notes")), 0);
    QCOMPARE(pages.home->call_count(QStringLiteral("refresh_calendar_events")), 1);
    QCOMPARE(pages.home->call_count(QStringLiteral("refresh_tasks")), 1);
    QCOMPARE(pages.projects->call_count(QStringLiteral("apply_projects")), 1);
    QCOMPARE(pages.projects->last_count(QStringLiteral("apply_projects")), 1);
    // Active and archived projects belong to the same group, so the archive list is served as
    // well, with an empty list. One call with zero items is a different result from no call, which
    // would leave old rows standing.
    QCOMPARE(pages.archive->call_count(QStringLiteral("apply_projects")), 1);
    QCOMPARE(pages.archive->last_count(QStringLiteral("apply_projects")), 0);
    QVERIFY(pages.notes->calls().isEmpty());
    QVERIFY(pages.contracts->calls().isEmpty());

    QCOMPARE(ids(cycle.cached_active_projects()), QList<qint64> { created->id });
    // A partial run is enough to count as the first load when it reads the projects. A run with an
    // empty plan does not count, as procurementsAloneReadNothing checks.
    QVERIFY(cycle.workspace_loaded_once());
    QVERIFY(!cycle.reload_in_progress());
}

void TestWorkspaceReload::fullReloadReachesEveryPage_data()
{
    QTest::addColumn<QVariant>("request"); // a mask, or a reason for reload_all_data
    QTest::newRow("menu") << QVariant(QStringLiteral("menu"));
    // Notes alone would give a plan for the notes group only. A single table that the controller
    // cannot assign widens the whole mask to a full reload, so a change is never dropped for lack
    // of a matching group.
    QTest::newRow("unknown table") << QVariant(tables_mask({ QStringLiteral("vy_meta"), QStringLiteral("notes") }));
    // The flag overrides the table list: although only notes are named, all three groups are read.
    QTest::newRow("full_reload flag") << QVariant(tables_mask({ QStringLiteral("notes") }, true));
    QTest::newRow("no tables") << QVariant(tables_mask({}));
}

void TestWorkspaceReload::fullReloadReachesEveryPage()
{
    QFETCH(QVariant, request);
    use_fresh_database();
    // One active project, one archived project, one note and one contract, so that each page that
    // takes a list has exactly one item to show. They are written before the window exists, so no
    // announcement of theirs can start a run that the spies would count.
    const qint64 active = insert_row(factory(), project(QStringLiteral("0373100000125000010")));
    insert_row(factory(), project(QStringLiteral("0373100000125000011"), vy::statuses::ARCHIVED));
    QVERIFY(context().calendar->add_note(QDate(2025, 3, 5), QStringLiteral("Позвонить заказчику"))
        == vy::NoteWriteStatus::Done);
    QVERIFY(context().contracts->create_contract(
        { { QStringLiteral("contract_number"), QStringLiteral("K-1") }, { QStringLiteral("project_id"), active } }));

    auto window = local_window();
    window->show_my_tasks();
    const Pages pages = pages_of(*window);
    QVERIFY(pages.tasks);
    // Showing the tasks page happened after local_window() had cleared the calls, so whatever that
    // recorded is dropped here. Without this the exact comparison of the tasks page's calls below
    // would depend on how the page is opened.
    pages.clear_calls();
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    // The lists the pages replaced are freed after the run's end, not
    // before it.
    QSignalSpy released(&cycle, &WorkspaceReloadController::replaced_lists_released);
    // Slots run in the order they were connected, so the released spy has already counted the
    // signal when this lambda compares. At the first release both counts must be 1; a release
    // ahead of the run's end would give 0 against 1.
    connect(&cycle, &WorkspaceReloadController::replaced_lists_released, this,
        [&] { QCOMPARE(finished.count(), released.count()); });

    // The first full run after a database change shows the loading state.
    bool nav_enabled_during = true;
    // The flags start with the opposite of what is expected. If run_started never came, the checks
    // below would fail instead of passing on untouched values.
    bool stack_enabled_during = true;
    QString status_during;
    connect(&cycle, &WorkspaceReloadController::run_started, this, [&] {
        // The loading state is over by the time run_finished is seen, so it has to be sampled
        // inside this signal. The controls must already be disabled and the message shown when the
        // signal is emitted.
        nav_enabled_during = window->nav()->buttons().first()->isEnabled();
        stack_enabled_during = window->stack()->isEnabled();
        status_during = window->statusBar()->currentMessage();
    });

    // The type of the value chooses the route. A string is a reason for a direct full reload; a
    // map goes through the context's signal and the debounce, as a real change would.
    if (request.typeId() == QMetaType::QString)
        reload(*window, request.toString());
    else
        Q_EMIT context().workspace_data_changed(request.toMap());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);

    QCOMPARE(cycle.last_run_plan(), (ReloadPlan { true, true, true, false }));
    QVERIFY(!nav_enabled_during);
    QVERIFY(!stack_enabled_during);
    QCOMPARE(status_during, QStringLiteral("Загрузка рабочей области…"));
    QVERIFY(window->nav()->buttons().first()->isEnabled());
    QVERIFY(window->stack()->isEnabled());
    QVERIFY(window->statusBar()->currentMessage().isEmpty());

    for (const char *op :
        { "populate_project_list", "set_projects", "set_tender_dates", "update_more_buttons", "set_notes" })
        QCOMPARE(pages.calendar->call_count(QString::fromLatin1(op)), 1);
    QCOMPARE(pages.calendar->last_count(QStringLiteral("set_projects")), 1); // one start day
    // Once for the projects and once for the notes.
    QCOMPARE(pages.home->call_count(QStringLiteral("refresh_calendar_events")), 2);
    // The home page refreshes its calendar events once per group that feeds them, but its tasks
    // only once per run, however many groups the plan holds.
    QCOMPARE(pages.home->call_count(QStringLiteral("refresh_tasks")), 1);
    QCOMPARE(pages.projects->last_count(QStringLiteral("apply_projects")), 1);
    QCOMPARE(pages.archive->last_count(QStringLiteral("apply_projects")), 1);
    QCOMPARE(pages.notes->call_count(QStringLiteral("apply_notes")), 1);
    QCOMPARE(pages.notes->last_count(QStringLiteral("apply_notes")), 1);
    QCOMPARE(pages.contracts->call_count(QStringLiteral("apply_contracts")), 1);
    QCOMPARE(pages.contracts->last_count(QStringLiteral("apply_contracts")), 1);
    QCOMPARE(pages.tasks->calls(), QStringList { QStringLiteral("refresh_tasks") });

    QTRY_COMPARE_WITH_TIMEOUT(released.count(), 1, kWaitMs);
    // The first argument of both signals has to match, which ties the release to the run that
    // replaced the lists.
    QCOMPARE(released.first().first(), finished.first().first());
    QCOMPARE(cycle.cached_contracts().size(), 1);
    QCOMPARE(cycle.cached_archived_projects().size(), 1);
    QCOMPARE(ids(cycle.cached_active_projects()), QList<qint64> { active });
    // The marks of the contract rules travel with the projects.
    QVERIFY(cycle.cached_active_projects().first().expiring_soon.has_value());

    // A later full run leaves the window usable.
    nav_enabled_during = false;
    // The workspace has been loaded by now, so this run must not disable anything. The flag was
    // set to false just before, so only the handler, seeing an enabled button, can turn it back to
    // true.
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
    QVERIFY(nav_enabled_during);
}

void TestWorkspaceReload::procurementsAloneReadNothing()
{
    use_fresh_database();
    auto window = local_window();
    window->show_my_tasks();
    const Pages pages = pages_of(*window);
    pages.clear_calls();
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    LogCapture log;

    // The controller knows this table, unlike vy_meta in the full reload test, but no group reads
    // it. The result is a run with an empty plan: nothing is fetched, yet both task lists are
    // refreshed.
    Q_EMIT context().workspace_data_changed(tables_mask({ QStringLiteral("procurements") }));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);

    QCOMPARE(cycle.last_run_plan(), ReloadPlan {});
    QVERIFY(!cycle.workspace_loaded_once());
    QVERIFY(logged(log,
        QStringLiteral("UI reload cycle %1 started reason=workspace_changed mode=partial "
                       "tables=procurements plan=<none>")
            .arg(cycle.last_request_id())));
    QCOMPARE(pages.home->calls(), QStringList { QStringLiteral("refresh_tasks") });
    QCOMPARE(pages.tasks->calls(), QStringList { QStringLiteral("refresh_tasks") });
    for (PlaceholderPage *p : { pages.calendar, pages.projects, pages.archive, pages.notes, pages.contracts })
        QVERIFY2(p->calls().isEmpty(), qPrintable(p->title()));
}

// The home page's preview and the tasks page take the reload's task list
// from the window's provider: one announcement serves them both, their own
// refreshes after the reload included.
void TestWorkspaceReload::tasksReachTheirPagesInOneAnnouncement()
{
    use_fresh_database();
    insert_row(factory(), project(QStringLiteral("0373100000125000030")));
    insert_row(factory(), project(QStringLiteral("0373100000125000031")));
    auto window = m_env.window(WindowKind::Local);
    window->show_my_tasks();
    auto *home = qobject_cast<vy::HomePageWidget *>(window->home_widget());
    auto *tasks_page = qobject_cast<vy::MyTasksPage *>(window->_tasks_page());
    auto *provider = qobject_cast<vy::TasksDataProvider *>(window->tasks_provider());
    QVERIFY2(home && tasks_page && provider, "the real factory builds the pages");
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);

    // The spy is attached only after the first load has finished, so announcements made while the
    // pages were first filled are not counted. The second reload is the one measured.
    QSignalSpy told(provider, &vy::TasksDataProvider::tasksChanged);
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
    QCOMPARE(told.count(), 1);
    // The two projects inserted above give one task each. The announcement carries 2 tasks, and
    // both models must then show 2 rows, which proves that each page took the same list.
    QCOMPARE(told.first().first().value<QList<vy::ProjectTask>>().size(), 2);
    QCOMPARE(home->todo_preview()->model()->rowCount(), 2);
    QCOMPARE(tasks_page->model()->rowCount(), 2);

    // A reload of the notes alone hands over no list; the pages' refreshes
    // still tell the current one once.
    Q_EMIT context().workspace_data_changed(tables_mask({ QStringLiteral("notes") }));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, kWaitMs);
    QCOMPARE(cycle.last_run_plan(), (ReloadPlan { false, true, false, false }));
    // The count goes from 1 to 2: both pages refresh after the run, but the provider tells its
    // list only once for the two of them. The rows stay, since a plan without projects does not
    // empty the task list.
    QCOMPARE(told.count(), 2);
    QCOMPARE(tasks_page->model()->rowCount(), 2);
}

void TestWorkspaceReload::burstOfChangesGivesOneFetch()
{
    use_fresh_database();
    auto window = local_window();
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy started(&cycle, &WorkspaceReloadController::run_started);
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    LogCapture log;

    const QStringList tables { QStringLiteral("projects"), QStringLiteral("notes"), QStringLiteral("contracts") };
    // Ten signals in turn: projects four times (i = 0, 3, 6, 9), notes and contracts three times
    // each. The loop never returns to the event loop, so the debounce timer cannot fire between
    // two of them and all ten must merge into one run.
    for (int i = 0; i < 10; ++i)
        Q_EMIT context().workspace_data_changed(tables_mask({ tables.at(i % 3) }));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    // Nothing else is due: no second run follows.
    QTest::qWait(3 * WorkspaceReloadController::kDebounceMs);

    // Counted only after a quiet period of 3 * 200 = 600 ms, long enough for a wrongly scheduled
    // second run to have started.
    QCOMPARE(started.count(), 1);
    QCOMPARE(cycle.last_run_plan(), (ReloadPlan { true, true, true, false }));
    QCOMPARE(logged_lines(log, QStringLiteral("UI reload scheduled")).size(), 1);
    // The tables appear once each and in alphabetical order, although they were announced as
    // projects, notes, contracts and repeatedly. The plan keeps its own fixed order.
    QVERIFY(logged(log,
        QStringLiteral("UI reload cycle %1 started reason=workspace_changed mode=partial "
                       "tables=contracts,notes,projects plan=projects,notes,contracts")
            .arg(cycle.last_request_id())));
}

void TestWorkspaceReload::changeDuringARunGivesOneFollowUp()
{
    const QString path = use_fresh_database();
    insert_row(factory(), project(QStringLiteral("0373100000125000020")));
    auto window = local_window();
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy started(&cycle, &WorkspaceReloadController::run_started);
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    LogCapture log;

    // The first run's fetch waits for the lock, so it is still running when
    // the next changes arrive.
    ExclusiveLock lock(path);
    // Without the lock the fetch could finish before the next changes are sent. The test would
    // then see ordinary consecutive runs and prove nothing about changes during a run.
    QVERIFY(lock.locked());
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, kWaitMs);
    for (const QString &table : { QStringLiteral("notes"), QStringLiteral("contracts"), QStringLiteral("notes") })
        Q_EMIT context().workspace_data_changed(tables_mask({ table }));
    QVERIFY(cycle.reload_in_progress());
    QVERIFY(cycle.reload_pending());
    // Changes that arrive during a run are only gathered. The timer stays idle until the run has
    // ended, so no second fetch can start beside the first.
    QVERIFY(!cycle.reload_timer()->isActive());
    // Each new change extends the waiting set, so the last line shows the total. Notes were
    // announced twice and appear once.
    QCOMPARE(logged_lines(log, QStringLiteral("Workspace reload already running; queued follow-up")).last(),
        QStringLiteral("Workspace reload already running; queued follow-up full_reload=false "
                       "dirty_tables=contracts,notes"));

    QElapsedTimer since_first_end;
    // The clock is invalid until it is first started, so only the end of the first run starts it.
    // The end of the follow-up leaves it alone.
    connect(&cycle, &WorkspaceReloadController::run_finished, this, [&] {
        if (!since_first_end.isValid())
            since_first_end.start();
    });
    qint64 follow_up_delay = -1;
    // Connected after the first run has started, so it hears only the follow-up. If that began
    // before the first run ended, the clock would still be invalid and the value -1 would fail the
    // lower limit of 180 below.
    connect(&cycle, &WorkspaceReloadController::run_started, this,
        [&] { follow_up_delay = since_first_end.isValid() ? since_first_end.elapsed() : -1; });
    lock.release();

    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
    QTest::qWait(3 * WorkspaceReloadController::kDebounceMs);
    QCOMPARE(started.count(), 2);
    QVERIFY2(follow_up_delay >= 180, qPrintable(QString::number(follow_up_delay)));
    QVERIFY(logged(log, QStringLiteral("UI reload follow-up scheduled after cancellation")));
    // The follow-up covers only what arrived during the first run.
    QCOMPARE(cycle.last_run_plan(), (ReloadPlan { false, true, true, false }));
    // The follow-up did not read projects, so this entry comes from the first run. Groups outside
    // the plan keep their cached lists.
    QCOMPARE(cycle.cached_active_projects().size(), 1);
}

void TestWorkspaceReload::projectNotificationPath_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<bool>("loadedFirst");
    QTest::addColumn<QVariant>("rowId"); // "target": the project's id
    QTest::addColumn<bool>("oneRowPath");

    // The data rows are built before the project exists, so its id is not known yet. The test
    // swaps this marker for the real id when it builds the mask.
    const QVariant target(QStringLiteral("target"));
    QTest::newRow("update") << "UPDATE" << true << target << true;
    // Lower case on purpose: the operation name must be recognised regardless of case.
    QTest::newRow("insert") << "insert" << true << target << true;
    QTest::newRow("delete") << "DELETE" << true << target << true;
    QTest::newRow("before the first load") << "UPDATE" << false << target << false;
    QTest::newRow("row id 0") << "UPDATE" << true << QVariant(qlonglong(0)) << false;
    // A text is refused as a row id even when it reads as a number, and the change falls back to a
    // reload of the projects group, as it does for id 0.
    QTest::newRow("row id as text") << "UPDATE" << true << QVariant(QStringLiteral("7")) << false;
    QTest::newRow("other operation") << "TRUNCATE" << true << target << false;
}

void TestWorkspaceReload::projectNotificationPath()
{
    QFETCH(QString, op);
    QFETCH(bool, loadedFirst);
    QFETCH(QVariant, rowId);
    QFETCH(bool, oneRowPath);
    use_fresh_database();
    const qint64 kept = insert_row(factory(), project(QStringLiteral("0373100000125000030")));
    qint64 target = 0;
    // For an insert the second project must not exist during the first load; it is written later,
    // between that load and the notification. For the other operations it is there from the start.
    if (op.toUpper() != u"INSERT")
        target = insert_row(factory(), project(QStringLiteral("0373100000125000031")));

    auto window = local_window();
    const Pages pages = pages_of(*window);
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy started(&cycle, &WorkspaceReloadController::run_started);
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    QSignalSpy applied(&cycle, &WorkspaceReloadController::incremental_applied);
    if (loadedFirst) {
        reload(*window);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    }
    // Either 0 or 1, depending on whether the test loaded the workspace first. Later checks
    // compare with this base, so the same code serves both cases.
    const int runs_before = int(started.count());

    // What another client changed in the database.
    if (op.toUpper() == u"INSERT") {
        target = insert_row(factory(), project(QStringLiteral("0373100000125000032")));
    } else if (op == u"UPDATE") {
        QVERIFY(context().projects->update_project(target, { { QStringLiteral("name"), QStringLiteral("Новое") } }));
    } else if (op == u"DELETE") {
        QVERIFY(context().projects->delete_project(target).value_or(false));
    }
    pages.clear_calls();
    const QVariant row_id = rowId == QVariant(QStringLiteral("target")) ? QVariant(target) : rowId;
    Q_EMIT context().workspace_data_changed(notify_mask(op, row_id));

    // The fallback is a normal debounced run for the projects group. No incremental result may be
    // reported besides it, or the same change would be handled twice.
    if (!oneRowPath) {
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), runs_before + 1, kWaitMs);
        QCOMPARE(applied.count(), 0);
        QCOMPARE(cycle.last_run_plan(), (ReloadPlan { true, false, false, false }));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(applied.count(), 1, kWaitMs);
    // The change has been applied by now; a further 2 * 200 = 400 ms shows that no full run was
    // scheduled behind it.
    QTest::qWait(2 * WorkspaceReloadController::kDebounceMs);
    QCOMPARE(started.count(), runs_before);

    const QList<qint64> expected = op == u"DELETE" ? QList<qint64> { kept } : QList<qint64> { kept, target };
    QList<qint64> cached = ids(cycle.cached_active_projects());
    // The cache follows the calendar's sort order, not the ids, so it is sorted before the
    // comparison. The expected list is ascending already, because the kept project was inserted
    // first.
    std::sort(cached.begin(), cached.end());
    QCOMPARE(cached, expected);
    // The notification carries only the id. The new name in the cache therefore shows that the row
    // was read again from the database.
    if (op == u"UPDATE") {
        for (const Project &p : cycle.cached_active_projects()) {
            if (p.id == target)
                QCOMPARE(p.name, QStringLiteral("Новое"));
        }
    }
    // The calendar and both lists are refreshed; the task lists are not.
    QCOMPARE(pages.calendar->last_count(QStringLiteral("populate_project_list")), int(expected.size()));
    QCOMPARE(pages.calendar->call_count(QStringLiteral("set_projects")), 1);
    QCOMPARE(pages.projects->last_count(QStringLiteral("apply_projects")), int(expected.size()));
    QCOMPARE(pages.archive->call_count(QStringLiteral("apply_projects")), 1);
    QCOMPARE(pages.home->calls(), QStringList {});
}

void TestWorkspaceReload::singleProjectFetchesAreOrdered_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("update, then delete") << "UPDATE";
    QTest::newRow("insert, then delete") << "INSERT";
}

void TestWorkspaceReload::singleProjectFetchesAreOrdered()
{
    QFETCH(QString, first);
    use_fresh_database();
    const qint64 id = insert_row(factory(), project(QStringLiteral("0373100000125000040")));
    auto window = local_window();
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    QSignalSpy applied(&cycle, &WorkspaceReloadController::incremental_applied);
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    LogCapture log;

    // The row still exists when the fetch reads it, so its result carries
    // the project; the delete that came after it must still win.
    Q_EMIT context().workspace_data_changed(notify_mask(first, id));
    // Only the announcement is sent; the row stays in the file. The earlier fetch is thus sure to
    // find the project, whenever it runs, and the later update event has something to bring back.
    Q_EMIT context().workspace_data_changed(notify_mask(QStringLiteral("DELETE"), id));
    // No event loop has run since the signal, so the deletion was applied inside it. It needs no
    // fetch, because the id alone is enough to drop the entry from the cache.
    QCOMPARE(applied.count(), 1);
    QVERIFY(cycle.cached_active_projects().isEmpty());
    wait_for_pool();
    // The overtaken fetch has ended and its result has been delivered by now. The count stays at
    // 1, because the controller discards a payload when a newer event for the same project has
    // come in since.
    QCOMPARE(applied.count(), 1);
    QVERIFY(cycle.cached_active_projects().isEmpty());
    QVERIFY(logged(log, QStringLiteral("Incremental project payload superseded id=%1").arg(id)));

    // A later event of the same project is applied as usual.
    Q_EMIT context().workspace_data_changed(notify_mask(QStringLiteral("UPDATE"), id));
    // The deletion outdates only fetches that began before it; it does not block the id for good.
    // A fresh event reads the row again and the project returns.
    QTRY_COMPARE_WITH_TIMEOUT(applied.count(), 2, kWaitMs);
    QCOMPARE(ids(cycle.cached_active_projects()), QList<qint64> { id });
}

void TestWorkspaceReload::calendarOrder_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QStringList>("expected"); // numbers, in list order

    // a: deadline 10.03, price "1 000,50"; b: no deadline, no price; c: deadline 05.03, price "200"
    QTest::newRow("nearest deadline") << "nearest_deadline" << false << QStringList { "c", "a", "b" };
    // Descending is the exact reverse of ascending. Ascending puts the project without a deadline
    // last, so here it comes first: b, then a with 10 March, then c with 5 March.
    QTest::newRow("nearest deadline, descending") << "nearest_deadline" << true << QStringList { "b", "a", "c" };
    // The prices are compared as numbers: "1 000,50" is read as 1000.50 and follows 200. Compared
    // as text it would come before "200", since 1 sorts before 2. The empty price of b goes last.
    QTest::newRow("price") << "nmck" << false << QStringList { "c", "a", "b" };
    QTest::newRow("price, descending") << "nmck" << true << QStringList { "b", "a", "c" };
    QTest::newRow("created, descending") << "created_at" << true << QStringList { "c", "b", "a" };
}

void TestWorkspaceReload::calendarOrder()
{
    QFETCH(QString, field);
    QFETCH(bool, descending);
    QFETCH(QStringList, expected);
    use_fresh_database();
    const auto add = [&](const QString &number, std::optional<QDate> deadline, const QString &price, int minute) {
        Project p = project(number);
        // project() sets a submission end, and a deadline derived from it would win over the
        // stored one. It is cleared so that application_deadline alone decides the order.
        p.submission_end = QVariant();
        p.application_deadline = deadline;
        p.nmck = price;
        // The minutes 1, 2 and 3 give each row a different creation time, so the order by
        // created_at does not depend on how fast the rows are inserted.
        p.created_at = QDateTime(QDate(2025, 1, 1), QTime(10, minute), Qt::UTC);
        insert_row(factory(), p);
    };
    add(QStringLiteral("a"), QDate(2025, 3, 10), QStringLiteral("1 000,50"), 1);
    add(QStringLiteral("b"), std::nullopt, QString(), 2);
    add(QStringLiteral("c"), QDate(2025, 3, 5), QStringLiteral("200"), 3);
    // The setting has to be in place before the reload, whose result is compared in list order.
    // cleanup() puts the default back afterwards.
    vy::set_calendar_project_sort(field, descending);

    auto window = local_window();
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);

    QStringList numbers;
    for (const Project &p : cycle.cached_active_projects())
        numbers << p.number;
    QCOMPARE(numbers, expected);
}

void TestWorkspaceReload::calendarDayMaps()
{
    const QTimeZone msk(3 * 3600);
    Project a = project(QStringLiteral("a"));
    a.id = 1;
    a.submission_end = QDateTime(QDate(2025, 3, 10), QTime(10, 0), msk); // a Monday
    // Deliberately not the day before the submission end: a stored Wednesday 5 March against a
    // derived Friday 7 March, so that the map shows which of the two was used.
    a.application_deadline = QDate(2025, 3, 5);
    a.tender_date = QDateTime(QDate(2025, 3, 12), QTime(9, 0), msk);
    a.result_date = QDate(2025, 3, 14);
    a.results_datetime = QDateTime(QDate(2025, 3, 17), QTime(9, 0), msk);
    Project b = project(QStringLiteral("b"));
    b.id = 2;
    b.start_date = std::nullopt;
    b.submission_end = QVariant();
    b.application_deadline = QDate(2025, 3, 5);
    b.results_datetime = QDateTime(QDate(2025, 3, 17), QTime(23, 30), msk); // its own day, not UTC's

    // The day maps are built straight from two projects in memory, without a window or a database.
    // The ids are set by hand because no insert has given them any.
    const vy::CalendarProjectMaps maps = vy::build_proj_caches({ a, b });
    QCOMPARE(maps.by_start.keys(), QList<QDate> { QDate(2025, 3, 3) });
    // The working day before the submission end wins over the stored deadline.
    QCOMPARE(ids(maps.by_deadline.value(QDate(2025, 3, 7))), QList<qint64> { 1 });
    // Project b has no submission end, so its stored deadline counts. Project a stored the same
    // date but must not appear on it, since it was already placed on 7 March.
    QCOMPARE(ids(maps.by_deadline.value(QDate(2025, 3, 5))), QList<qint64> { 2 });
    QCOMPARE(maps.by_submission_end.keys(), QList<QDate> { QDate(2025, 3, 10) });
    QCOMPARE(maps.by_auction.keys(), QList<QDate> { QDate(2025, 3, 12) });
    // Project a has both result fields: the date of 14 March wins over the date and time of 17
    // March, so it is listed only on the 14th. Project b has just the date and time, and is filed
    // under the 17th.
    QCOMPARE(ids(maps.by_result.value(QDate(2025, 3, 14))), QList<qint64> { 1 });
    QCOMPARE(ids(maps.by_result.value(QDate(2025, 3, 17))), QList<qint64> { 2 });
}

void TestWorkspaceReload::failingPageDoesNotStopTheOthers_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("project list") << "projects"
                                  << "apply_projects"
                                  << "Failed to apply projects to project list: page broke";
    QTest::newRow("calendar") << "calendar"
                              << "populate_project_list"
                              << "Failed to apply project payload: page broke";
    QTest::newRow("notes page") << "notes"
                                << "apply_notes"
                                << "Failed to apply notes to notes page: page broke";
    QTest::newRow("home tasks") << "home"
                                << "refresh_tasks"
                                << "Failed to refresh home tasks after reload: page broke";
}

void TestWorkspaceReload::failingPageDoesNotStopTheOthers()
{
    QFETCH(QString, page);
    QFETCH(QString, operation);
    QFETCH(QString, logLine);
    use_fresh_database();
    const qint64 id = insert_row(factory(), project(QStringLiteral("0373100000125000050")));
    QVERIFY(context().calendar->add_note(QDate(2025, 3, 5), QStringLiteral("Заметка")) == vy::NoteWriteStatus::Done);
    QVERIFY(context().contracts->create_contract(
        { { QStringLiteral("contract_number"), QStringLiteral("K-50") }, { QStringLiteral("project_id"), id } }));

    // A window-like host with one failing page among the stand-ins.
    QWidget host;
    // The order of these locals matters. They are destroyed in reverse, so the controller goes
    // first, then the access object and the map it refers to, and last the host, which deletes the
    // pages.
    QMap<QString, PlaceholderPage *> pages;
    for (const QString name : { "home", "calendar", "projects", "archive", "notes", "contracts", "tasks" }) {
        // The names must equal those in access_to(). A misspelt one would give the controller a
        // null page, and no call would be recorded for it.
        PlaceholderPage *p = name == page ? new FailingPage(name, operation) : new PlaceholderPage(name);
        p->setParent(&host);
        pages.insert(name, p);
    }
    const vy::WorkspacePages access = access_to(pages);
    vy::OpenWorkspaceGate gate;
    WorkspaceReloadController cycle(context(), gate, access, &host, [] { return false; }, {});
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    LogCapture log;

    cycle.reload_all_data(QStringLiteral("test"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);

    // The whole list is compared: one failing page gives exactly one failure line, and none of the
    // other steps may complain.
    QCOMPARE(logged_lines(log, QStringLiteral("Failed to")), QStringList { logLine });
    // The failing call throws before it is recorded, so it counts 0 for that page and operation.
    // Each other pair must have been served once.
    const auto served = [&](const QString &name, const QString &op) { return name == page && op == operation ? 0 : 1; };
    QCOMPARE(pages["calendar"]->call_count("populate_project_list"), served("calendar", "populate_project_list"));
    // The rest of the failed step is skipped; the steps after it run.
    QCOMPARE(pages["calendar"]->call_count("set_projects"), page == u"calendar" ? 0 : 1);
    // Notes reach the calendar in a step of their own, so they arrive even when the projects step
    // of the same page has failed.
    QCOMPARE(pages["calendar"]->call_count("set_notes"), 1);
    QCOMPARE(pages["projects"]->call_count("apply_projects"), served("projects", "apply_projects"));
    QCOMPARE(pages["archive"]->call_count("apply_projects"), 1);
    QCOMPARE(pages["notes"]->call_count("apply_notes"), served("notes", "apply_notes"));
    QCOMPARE(pages["contracts"]->call_count("apply_contracts"), 1);
    // Two refreshes in every data row, the one with the failing calendar included: the home page's
    // events do not depend on the calendar page having taken the projects.
    QCOMPARE(pages["home"]->call_count("refresh_calendar_events"), 2);
    QCOMPARE(pages["home"]->call_count("refresh_tasks"), served("home", "refresh_tasks"));
    QCOMPARE(pages["tasks"]->call_count("refresh_tasks"), 1);
    // A page that throws does not make the run a failed one. The data were read, so the workspace
    // counts as loaded and the caches hold the new lists.
    QVERIFY(cycle.workspace_loaded_once());
    QCOMPARE(cycle.cached_contracts().size(), 1);
}

void TestWorkspaceReload::applyGoesPageByPage_data()
{
    QTest::addColumn<bool>("switchDatabase");
    QTest::newRow("through") << false;
    QTest::newRow("database switched after the calendar") << true;
}

// The pages take a result one event at a time; a database switch between two
// of them ends the run there, and the rest of the old result reaches no page.
void TestWorkspaceReload::applyGoesPageByPage()
{
    QFETCH(bool, switchDatabase);
    use_fresh_database();
    insert_row(factory(), project(QStringLiteral("0373100000125000060")));

    QWidget host;
    // The hooks are built before the controller, so they reach it through this pointer. It is set
    // before the first reload, which is the earliest moment a hook can run.
    WorkspaceReloadController *cycle_ptr = nullptr;
    bool event_between = false;
    bool between_when_listed = false;
    auto *calendar = new HookedPage(QStringLiteral("calendar"), [&](const QString &) {
        // A zero timer fires only when control returns to the event loop. If the flag is set by
        // the time the project list is served, the calendar and the list were handled in separate
        // events; had they shared one, it would still be false.
        QTimer::singleShot(0, &host, [&] { event_between = true; });
        // Called from inside the calendar's own apply step, this is the worst moment for a switch:
        // part of the old result is already on a page and the rest is still waiting.
        if (switchDatabase)
            cycle_ptr->forget_loaded_workspace();
    });
    auto *list = new HookedPage(QStringLiteral("projects"), [&](const QString &) {
        between_when_listed = event_between;
    });
    QMap<QString, PlaceholderPage *> pages { { "calendar", calendar }, { "projects", list } };
    for (const QString name : { "home", "archive", "notes", "contracts", "tasks" })
        pages.insert(name, new PlaceholderPage(name));
    for (PlaceholderPage *p : std::as_const(pages))
        p->setParent(&host);
    const vy::WorkspacePages access = access_to(pages);
    vy::OpenWorkspaceGate gate;
    WorkspaceReloadController cycle(context(), gate, access, &host, [] { return false; }, {});
    cycle_ptr = &cycle;
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);

    cycle.reload_all_data(QStringLiteral("test"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    // An abandoned run must still report its end, and only once. Further events are processed here
    // so that a leftover apply step or a second end would show up in the checks below.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!cycle.reload_in_progress());
    QCOMPARE(calendar->call_count("populate_project_list"), 1);
    // The calendar is served in both cases, because the switch comes from its own hook. Each page
    // after it gets everything or, after the switch, nothing.
    const int rest = switchDatabase ? 0 : 1;
    QCOMPARE(pages["projects"]->call_count("apply_projects"), rest);
    QCOMPARE(pages["archive"]->call_count("apply_projects"), rest);
    QCOMPARE(pages["notes"]->call_count("apply_notes"), rest);
    QCOMPARE(pages["contracts"]->call_count("apply_contracts"), rest);
    QCOMPARE(pages["home"]->call_count("refresh_tasks"), rest);
    // An abandoned run does not count as a load of the workspace, even though one page did take
    // its part.
    QCOMPARE(cycle.workspace_loaded_once(), !switchDatabase);
    if (!switchDatabase)
        QVERIFY2(between_when_listed, "the project list's apply came in the calendar's event");
}

void TestWorkspaceReload::failedFetchKeepsThePages_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("error"); // start of the logged failure
    // The projects case leaves the rest of the message open, since only the start is common to any
    // read error. The notes case also names what could not be read.
    QTest::newRow("projects unreadable") << "projects"
                                         << "Workspace reload async fetch failed: ";
    QTest::newRow("notes unreadable") << "notes"
                                      << "Workspace reload async fetch failed: notes read failed";
}

void TestWorkspaceReload::failedFetchKeepsThePages()
{
    QFETCH(QString, table);
    QFETCH(QString, error);
    use_fresh_database();
    insert_row(factory(), project(QStringLiteral("0373100000125000060")));
    QVERIFY(context().calendar->add_note(QDate(2025, 3, 5), QStringLiteral("Заметка")) == vy::NoteWriteStatus::Done);
    auto window = local_window();
    const Pages pages = pages_of(*window);
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    // The first run has to succeed, so that there is something on the pages and in the cache for
    // the failed run to preserve.
    QCOMPARE(cycle.cached_active_projects().size(), 1);

    {
        // The session lives in its own block, so it is closed before the next reload reads the
        // file.
        vy::db::Session s = factory().open();
        s.exec(QStringLiteral("DROP TABLE \"%1\"").arg(table));
        s.commit();
    }
    // Past the stores' half-second caches, so the next run reads the file.
    QTest::qWait(600);
    pages.clear_calls();
    cycle.forget_loaded_workspace(); // the failed run is a first one: it shows the loading state
    LogCapture log;
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);

    QVERIFY2(logged(log, error), qPrintable(logged_lines(log, QStringLiteral("Workspace")).join('\n')));
    // The result is applied as a whole or not at all. When only the notes are unreadable, the
    // projects that could be read are held back too, so the pages never mix two states of the
    // workspace.
    for (PlaceholderPage *p : pages.all())
        QVERIFY2(p->calls().isEmpty(), qPrintable(p->title() + ": " + p->calls().join(',')));
    // forget_loaded_workspace() resets the mark of the first load but keeps the cached lists, and
    // the failed run does not replace them.
    QCOMPARE(cycle.cached_active_projects().size(), 1);
    QVERIFY(!cycle.workspace_loading());
    QVERIFY(window->nav()->buttons().first()->isEnabled());
    QVERIFY(!cycle.reload_in_progress());
    // The loading state went away, and the status bar says why the pages did not change.
    QCOMPARE(window->statusBar()->currentMessage(),
        QStringLiteral("Нет связи с базой данных. Показаны последние загруженные данные."));
}

void TestWorkspaceReload::databaseSwitchEmptiesAndReloads()
{
    use_fresh_database();
    const qint64 id = insert_row(factory(), project(QStringLiteral("0373100000125000070")));
    auto window = local_window();
    const Pages pages = pages_of(*window);
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy started(&cycle, &WorkspaceReloadController::run_started);
    QSignalSpy finished(&cycle, &WorkspaceReloadController::run_finished);
    QSignalSpy applied(&cycle, &WorkspaceReloadController::incremental_applied);
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    LogCapture log;

    // A single-project fetch of the old file is still under way when the
    // workspace moves to another file.
    Q_EMIT context().workspace_data_changed(notify_mask(QStringLiteral("UPDATE"), id));
    // Cleared after the notification and right before the switch, so the calls checked below come
    // from the switch itself. No event loop runs in between, so the result of the old fetch cannot
    // have been applied yet.
    pages.clear_calls();
    const QString path = use_fresh_database();

    QCOMPARE(window->_active_db_path(), path);
    QVERIFY(!cycle.workspace_loaded_once());
    // The new session factory has to reach these lists before anything else, so that whatever they
    // do next works on the new file and not on the old one.
    for (PlaceholderPage *p : { pages.projects, pages.archive })
        QCOMPARE(p->calls().first(), QStringLiteral("set_session_factory"));
    QVERIFY(pages.projects->calls().contains(QStringLiteral("clear_projects")));
    QVERIFY(pages.notes->calls().contains(QStringLiteral("set_model")));
    QVERIFY(pages.notes->calls().contains(QStringLiteral("clear")));
    QVERIFY(pages.contracts->calls().contains(QStringLiteral("clear")));
    QVERIFY(pages.calendar->calls().contains(QStringLiteral("clear_cached_data")));
    QCOMPARE(pages.calendar->calls().filter(QStringLiteral("set_auto_reload_suspended:true")).size(), 2);
    // The calendar's own reloading is suspended while the window changes over. The last call must
    // lift that again, or the calendar would stay silent afterwards.
    QVERIFY(pages.calendar->calls().last().startsWith(QStringLiteral("set_auto_reload_suspended:false")));

    // The file switch and the workspace switch ask twice; one run serves both.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
    QTest::qWait(2 * WorkspaceReloadController::kDebounceMs);
    wait_for_pool();
    QCOMPARE(started.count(), 2);
    QCOMPARE(cycle.last_run_plan(), (ReloadPlan { true, true, true, false }));
    // The fetch begun on the old file ended after the switch, and its payload was dropped.
    // Applied, it would have put a project of the old file into the list of the new, empty one.
    QCOMPARE(applied.count(), 0);
    QVERIFY(logged(log, QStringLiteral("Incremental project payload superseded")));
    QVERIFY(cycle.cached_active_projects().isEmpty());
}

void TestWorkspaceReload::signedOutServerWindowLoadsNothing()
{
    auto window = m_env.placeholder_window(WindowKind::Server);
    WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy started(&cycle, &WorkspaceReloadController::run_started);
    vy::AppContextBase &server = m_env.context(WindowKind::Server);

    dynamic_cast<vy::MainWindow &>(*window).reload_all_data(QStringLiteral("menu"));
    Q_EMIT server.workspace_data_changed(tables_mask({ QStringLiteral("projects") }));
    // Both the direct request and the change signal are turned away before the debounce timer is
    // armed. The wait that follows confirms that no run starts by another way either.
    QVERIFY(!cycle.reload_timer()->isActive());
    QTest::qWait(2 * WorkspaceReloadController::kDebounceMs);
    QCOMPARE(started.count(), 0);
}

void TestWorkspaceReload::closingDuringAFetch()
{
    const QString path = use_fresh_database();
    insert_row(factory(), project(QStringLiteral("0373100000125000080")));
    auto window = local_window();
    QSignalSpy started(&window->reload_controller(), &WorkspaceReloadController::run_started);
    LogCapture log;

    // Held by pointer so that the test chooses when the lock ends: only after the window has been
    // destroyed.
    auto lock = std::make_unique<ExclusiveLock>(path);
    QVERIFY(lock->locked());
    reload(*window);
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, kWaitMs);
    // A job in the pool proves that the fetch is really under way. Without it the window would
    // close idle and the test would not reach the case it is for.
    QVERIFY(!vy::active_task_snapshot().isEmpty());

    // The shut-down waits its 3 s for the pool; the fetch still waits for
    // the lock after that, and its result comes after the window is gone.
    window->close();
    QVERIFY(logged(log, QStringLiteral("Shutdown completed")));
    // The shutdown has finished while the job is still active, so closing gives up its wait
    // instead of hanging until the database is free.
    QVERIFY(!vy::active_task_snapshot().isEmpty());
    // The order is the point of the test: the window and its controller go first, then the lock,
    // and only then can the fetch finish. Its result has to find no receiver and do no harm.
    window.reset();
    lock.reset();
    wait_for_pool();
    // A last turn of the event loop for anything the late result has queued. There is nothing to
    // compare; the test passes when this ends without a crash.
    QTest::qWait(50);
}

// QTEST_MAIN supplies the main function with the application object that the widgets need. The
// generated moc file is included below because the Q_OBJECT class is declared in this source file
// and not in a header.
QTEST_MAIN(TestWorkspaceReload)
#include "tst_workspace_reload.moc"
