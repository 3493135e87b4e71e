/*
 * Runs the registry check from start to end against a stub HTTP server and real SQLite files. The
 * check reads projects on a pool thread, pushes them, starts a server job, polls its progress,
 * fetches the result, writes payloads back through a store and tells the user. A case queues the
 * server's answers with script() or script_job(), calls run(), waits with wait_idle() and then
 * compares boxes, status texts, recorded requests and stored rows. init() gives each case a new
 * database and an empty stub; cleanup() waits for the pool before it drops the store.
 */
#include "app/app_context_local.h"
#include "storage/engine.h"
#include "storage/session.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "fake_secret_store.h"
#include "modules/core/auth_manager.h"
#include "modules/core/secure_store.h"
#include "modules/core/stop_signal.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/project_list_widget.h"
#include "modules/project/project_model.h"
#include "modules/project/view/project_registry_check.h"
#include "modules/project/project_status_service.h"
#include "modules/project/view/project_table_model.h"
#include "session_test_support.h"
#include "test_support.h"
#include "modules/ui/host_window.h"
#include "workspace_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;

namespace {

// Used both to register the account with the stub and to sign in, so the two always match.
const QString USER = QStringLiteral("olga@example.ru");
const QString PASSWORD = QStringLiteral("Sync-Pass-2025");
const std::string kPush = "/api/v1/sync/push";
const std::string kRun = "/api/v1/projects/sync/run";
// The last part is the job id that the run answer gives. If the two differed, the check would poll
// an address with no scripted answer.
const std::string kProgress = "/api/v1/projects/sync/progress/job-7";
const std::string kResult = "/api/v1/projects/sync/result/job-7";

// Kept as text: as a number it would lose its leading zero and no longer match the stored one.
const QString NUM_A = QStringLiteral("0373200000126000001");
const QString NUM_B = QStringLiteral("0373200000126000002");
const QString NUM_ARCHIVED = QStringLiteral("0373200000126000009");

using Boxes = vy::test::BoxAnswerer;

// A page inside a main window: the window gives the status bar.
class CheckWindow : public QMainWindow {
public:
    // The spy is attached while the window is built, before any check can run, so it misses no
    // status text.
    CheckWindow()
    {
        auto *page = new QWidget(this);
        button = new QPushButton(QStringLiteral("Актуализировать ЕИС"), page);
        check = new ProjectRegistryCheck(page, button);
        setCentralWidget(page);
        messages = std::make_unique<QSignalSpy>(statusBar(), &QStatusBar::messageChanged);
    }
    QPushButton *button;
    ProjectRegistryCheck *check;
    std::unique_ptr<QSignalSpy> messages;

    // Gives the texts in the order they appeared. A cleared bar also reports a change, with an
    // empty text, and those are left out.
    QStringList status_texts() const
    {
        QStringList out;
        for (const QList<QVariant> &args : *messages)
            if (!args.at(0).toString().isEmpty())
                out << args.at(0).toString();
        return out;
    }
};

// The same page in the program's main window, which gives the page's
// application context.
class HostCheckWindow : public CheckWindow, public HostWindow {
public:
    // The context is kept as a plain pointer and not owned, so the window must be destroyed before
    // the context.
    explicit HostCheckWindow(AppContextBase *context)
        : m_context(context)
    {
    }
    AppContextBase *context() const override { return m_context; }
    QWidget *calendar_widget() const override { return nullptr; }
    QWidget *project_list_widget() const override { return nullptr; }
    QWidget *archive_list_widget() const override { return nullptr; }
    QWidget *contracts_widget() const override { return nullptr; }
    QWidget *_tasks_page() const override { return nullptr; }
    void show_notes_page() override { }
    // Both bases offer a statusBar(). Forwarding to the main window's makes the host's view of the
    // bar the same one the spy listens to.
    QStatusBar *statusBar() const override { return QMainWindow::statusBar(); }

private:
    AppContextBase *m_context;
};

// The JSON type keeps insertion order, so comparing the keys also checks the order in which they
// are sent.
Json state_keys(const Json &item)
{
    Json keys = Json::array();
    for (auto it = item.begin(); it != item.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

Json progress(const char *state, int processed, int total)
{
    return { { "state", state }, { "processed", processed }, { "total", total } };
}

} // namespace

// Holds the stub, the signed-in account and the environment for the whole run, and one small
// workspace per case: two active projects with numbers, one with a blank number and one archived.
class TestProjectRegistryCheck : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    // Declared before the guard below, whose initialiser already needs this directory's path;
    // members are initialised in declaration order.
    QTemporaryDir m_runtime;
    EnvGuard m_runtimeDir { "XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()) };
    vy::test::LocalBackendEnv m_localBackend;
    QTemporaryDir m_workdir;
    BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    // Part of each database's file name and never set back, so no case opens a file that an
    // earlier one has filled.
    int m_db_counter = 0;

    QString m_db_path;
    db::EnginePtr m_engine;
    std::unique_ptr<db::SessionFactory> m_factory;
    // Shared, because the check's store provider hands it out and a case may replace it while a
    // check is running.
    std::shared_ptr<ProjectModel> m_store;
    qint64 m_a = 0;
    qint64 m_b = 0;
    qint64 m_no_number = 0;
    qint64 m_archived = 0;

    // The page's reader: a store and session of its own, on the worker's
    // thread. It closes its connection before it returns: a pool thread's
    // connections otherwise close as the thread ends, which at process exit
    // races the SQL library's own teardown.
    std::atomic<bool> m_read_on_gui_thread { false };
    // Atomic, like the flag above: the worker writes it and the test's thread reads it.
    std::atomic<int> m_reads { 0 };
    ProjectRegistryCheck::ProjectReader reader(bool archived = false)
    {
        // The path is copied when the reader is made, so a reader keeps its file whatever the
        // fixture's path becomes later.
        return [this, path = m_db_path, archived] {
            m_read_on_gui_thread = QThread::currentThread() == qApp->thread();
            ++m_reads;
            const db::EnginePtr engine = db::Engine::sqlite(path);
            QList<Project> projects;
            {
                // The inner scope ends the store before the engine is disposed of. The projects
                // are copied out first and so outlive both.
                ProjectModel own { db::SessionFactory(engine) };
                projects = archived ? own.get_archived_projects() : *own.get_active_projects();
            }
            engine->dispose();
            return projects;
        };
    }

    std::unique_ptr<CheckWindow> make_window()
    {
        auto w = std::make_unique<CheckWindow>();
        // The provider looks up m_store at each call instead of holding the store of the moment.
        // The workspace case depends on this to swap the store during a check.
        w->check->set_store_provider([this] { return m_store; });
        w->show();
        return w;
    }

    // The check has ended, its job has left the pool and every box is answered.
    static bool wait_idle(CheckWindow &w)
    {
        // All three conditions are needed: the page may be done while its job is still in the
        // pool, or while a box is still open. The wait ends after 30 s and then gives false.
        const bool done = QTest::qWaitFor(
            [&] {
                return !w.check->in_flight() && active_task_snapshot().isEmpty()
                    && QApplication::activeModalWidget() == nullptr;
            },
            30000);
        // Delivers what the finished job has still queued, so the caller compares a settled
        // window.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return done;
    }

    // Queues one answer with status 200. Answers for the same path are served in the order queued;
    // "times" of 0 repeats the answer without end, and the delay holds it back to give a case time
    // to look at the state in between.
    void script(const std::string &method, const std::string &path, const Json &body, int delay_ms = 0, int times = 1)
    {
        CannedAnswer a = CannedAnswer::json(200, body);
        a.delay_ms = delay_ms;
        a.times = times;
        m_stub.script(method, path, std::move(a));
    }

    // Queues a whole job. Each progress entry answers one poll, so the length of the list is also
    // the number of polls to expect when its last entry is an end state.
    void script_job(const std::vector<Json> &progress_answers, const Json &result, int result_delay_ms = 0)
    {
        script("POST", kPush, Json::object());
        script("POST", kRun, { { "job_id", "job-7" }, { "state", "queued" } });
        for (const Json &p : progress_answers)
            script("GET", kProgress, p);
        script("GET", kResult, result, result_delay_ms);
    }

    // value() throws when the project is missing, so a wrong id shows up at once and not as an
    // empty project.
    Project stored(qint64 id) const { return m_store->get_project(id).value(); }

    // Reads the events in a new session, so it sees what has been committed to the database.
    QStringList event_types(qint64 id) const
    {
        db::Session s = m_factory->open();
        QStringList types;
        for (const ProjectEvent &e : project_events(s, id))
            types << e.event_type;
        return types;
    }

    bool sign_in() { return vy::test::sign_in(USER, PASSWORD); }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fullCheck();
    void jobFailedAndEmptyCounts();
    void neverEndingJobHitsThePollCap();
    void errorFormatting_data();
    void errorFormatting();
    void writeBackThroughTheStore();
    void archivePageNeverWrites();
    void failures_data();
    void failures();
    void throughTheListPage();
    void secondStartAndSignedOut();
    void workspaceSwitchDuringTheCheck_data();
    void workspaceSwitchDuringTheCheck();
    void shutdownEndsANeverEndingCheck();
};

void TestProjectRegistryCheck::initTestCase()
{
    QVERIFY(m_workdir.isValid());
    set_data_directory(m_sandbox.file(QStringLiteral("data")));
    // The stub must run before the configuration is written, since its address is known only then,
    // and the configuration must be in place before the sign-in that uses it.
    m_stub.start();
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    // Kept in a member, so it stays in place for all cases and not only for this function.
    m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user(USER.toStdString(), PASSWORD.toStdString(), "Ольга", "ООО Василёк", "admin");
    QVERIFY(sign_in());
}

void TestProjectRegistryCheck::init()
{
    // Needed each time, because one case signs out. It comes before the stub is cleared, so the
    // sign-in's own requests do not mix with those of the check.
    QVERIFY(sign_in());
    m_stub.clear_scripts();
    m_stub.clear_requests();
    m_read_on_gui_thread = false;
    m_reads = 0;

    // Gives w1.db, w2.db and so on.
    m_db_path = m_workdir.filePath(QStringLiteral("w%1.db").arg(++m_db_counter));
    m_engine = db::Engine::sqlite(m_db_path);
    vy::test::open_workspace(m_engine);
    m_factory = std::make_unique<db::SessionFactory>(m_engine);
    // Set before the store takes its copy of the factory.
    m_factory->set_vy_db_role(QStringLiteral("local"));
    m_store = std::make_shared<ProjectModel>(*m_factory);
    // Gives 0 when the project was not created. SQLite numbers rows from 1, so the check of the
    // ids below catches a failure.
    const auto create = [this](const QString &number, const QString &type) {
        const auto p = m_store->create_project(QVariantMap { { QStringLiteral("number"), number },
            { QStringLiteral("name"), QString(QStringLiteral("Поставка ") + number) },
            { QStringLiteral("tender_type"), type } });
        return p ? p->id : 0;
    };
    m_a = create(NUM_A, QStringLiteral("Электронный аукцион"));
    m_b = create(NUM_B, QStringLiteral("Запрос котировок"));
    {
        // Only blanks: the store would refuse it, an older database may hold it.
        db::Session s = m_factory->open();
        Project p;
        // Active but without a usable number: fullCheck() expects two pushed items out of the
        // three active rows.
        p.number = QStringLiteral("   ");
        m_no_number = insert_project(s, p);
        s.commit();
    }
    m_archived = create(NUM_ARCHIVED, QStringLiteral("Аукцион"));
    QVERIFY(m_a && m_b && m_no_number && m_archived);
    QVERIFY(m_store->set_status(m_archived, statuses::ARCHIVED));
}

void TestProjectRegistryCheck::cleanup()
{
    // The shut-down case leaves the stop requested, and a check does not start while it is.
    // Without the reset the cases after it would do nothing.
    process_stop().reset();
    // A job still running could use the store, so the pool has to be empty before the store goes.
    QVERIFY(QTest::qWaitFor([] { return active_task_snapshot().isEmpty(); }, 30000));
    QCoreApplication::processEvents();
    // Dropped in the order of use: the store works through the factory, and the factory through
    // the engine.
    m_store.reset();
    m_factory.reset();
    m_engine.reset();
}

// The whole road with the real pause: push, run, three "running" answers,
// "completed", the result, the dialog and the status bar along the way.
void TestProjectRegistryCheck::fullCheck()
{
    // The result is held back by 1.5 s. In that time the label for the end of the job can be seen;
    // otherwise the dialog might close before the case looks.
    script_job({ progress("running", 1, 3), progress("running", 2, 3), progress("completed", 3, 3) },
        { { "processed", 3 }, { "total", 3 }, { "updated", 1 }, { "skipped", 2 }, { "errors", 0 },
            { "results", Json::array() } },
        1500);
    Boxes boxes;
    auto w = make_window();
    QSignalSpy done(w->check, &ProjectRegistryCheck::finished);
    QCOMPARE(w->check->poll_policy().interval_ms, 400);
    // With a pause of 400 ms, 600 polls bound the waiting between them to 240 s.
    QCOMPARE(w->check->poll_policy().max_polls, 600);

    QElapsedTimer clock;
    clock.start();
    w->check->run(QStringLiteral("sync"), false, QStringLiteral("manual"), reader());

    QVERIFY(w->check->in_flight());
    QVERIFY(!w->button->isEnabled());
    // The task name is built from the trigger and the mode, here "manual" and "sync".
    QCOMPARE(active_task_snapshot(), QVariantList { QStringLiteral("projects-sync-manual-sync") });
    // A QPointer, because the check deletes the dialog itself; the case later tests that it has
    // turned null.
    QPointer<QProgressDialog> dialog = w->check->progress_dialog();
    // Not modal, so the user can go on working while the check runs.
    QVERIFY(dialog && dialog->isVisible() && !dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Актуализация проектов"));
    QCOMPARE(dialog->labelText(), QStringLiteral("Проверка проектов…"));
    QCOMPARE(
        dialog->findChild<QPushButton *>(QStringLiteral("projectSyncHideButton"))->text(), QStringLiteral("Скрыть"));
    QCOMPARE(dialog->minimum(), 0);
    QCOMPARE(dialog->maximum(), 100);
    QCOMPARE(dialog->value(), 0);
    // Listens to the bar inside the dialog, which goes on changing while the dialog is hidden. The
    // starting 0 came before the spy and is not recorded.
    QSignalSpy values(dialog->findChild<QProgressBar *>(), &QProgressBar::valueChanged);
    // "Скрыть" only hides: the job goes on and later progress keeps it hidden.
    dialog->findChild<QPushButton *>(QStringLiteral("projectSyncHideButton"))->click();
    QVERIFY(dialog && !dialog->isVisible());
    QVERIFY(w->check->in_flight());

    // While the result is on its way the dialog shows the end of the job.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->labelText(), QStringLiteral("Завершение синхронизации…"), 20000);
    // The range has gone from the initial 100 to the server's total of 3.
    QCOMPARE(dialog->maximum(), 3);
    QCOMPARE(dialog->value(), 3);
    // Later progress must not bring back a dialog the user has hidden.
    QVERIFY(!dialog->isVisible());
    QVERIFY(wait_idle(*w));
    // Three pauses of 0.4 s, none after the end state.
    QVERIFY2(clock.elapsed() >= 1200, qPrintable(QString::number(clock.elapsed())));

    QVERIFY(!dialog);
    QVERIFY(w->button->isEnabled());
    QList<int> shown;
    for (const auto &args : values)
        shown << args.at(0).toInt();
    // One value per answer, in order, so no poll was skipped or shown twice.
    QCOMPARE(shown, (QList<int> { 1, 2, 3 }));
    QCOMPARE(w->status_texts(),
        (QStringList { QStringLiteral("Проверка проектов… 1/3"), QStringLiteral("Проверка проектов… 2/3"),
            QStringLiteral("Проверка проектов… 3/3"), QStringLiteral("Актуализация проектов завершена") }));
    // Each entry is the box's title, a bar and its text.
    QCOMPARE(boxes.seen,
        QStringList {
            QStringLiteral("Актуализация проектов|Готово: обработано 3/3, обновлено 1, пропущено 2, ошибок 0.") });
    QCOMPARE(done.size(), 1);

    // The reading ran on the worker; only projects with a number and an id went up.
    QCOMPARE(m_reads.load(), 1);
    QVERIFY(!m_read_on_gui_thread);
    const auto pushes = m_stub.requests_to(kPush);
    QCOMPARE(pushes.size(), size_t(1));
    const Json push = pushes[0].json();
    QCOMPARE(state_keys(push).dump(), Json({ "project_state", "user_settings", "project_events" }).dump());
    QCOMPARE(push["user_settings"].dump(), std::string("[]"));
    QCOMPARE(push["project_events"].dump(), std::string("[]"));
    // The project with the blank number is left out, and the archived one is not read by this
    // page's reader.
    const Json &items = push["project_state"];
    QCOMPARE(items.size(), size_t(2));
    const Project a = stored(m_a);
    // The text comparison further down covers the names, values and order of the fields, so a
    // field added or moved in the request fails here.
    const Json expected_a = { { "id", QString::number(m_a).toStdString() }, { "reg_number", NUM_A.toStdString() },
        { "title", nullptr }, { "stage_status", a.status.toStdString() }, { "is_submitted", false },
        { "user_flags", nullptr }, { "last_sync_at", nullptr }, { "last_sync_result", nullptr },
        { "last_remote_fingerprint", nullptr }, { "next_sync_at", nullptr },
        { "updated_at", a.created_at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString() },
        { "deleted_at", nullptr } };
    // created_at may carry a fraction: compare the rest, then the time's start.
    Json sent_a = items[0];
    QVERIFY(QString::fromStdString(sent_a["updated_at"].get<std::string>())
                .startsWith(QString::fromStdString(expected_a["updated_at"].get<std::string>())));
    // The time goes out without an offset; a "+" would mean that a zone had been added.
    QVERIFY(!QString::fromStdString(sent_a["updated_at"].get<std::string>()).contains(QLatin1Char('+')));
    // The time has been checked by its start, so it is set equal here and the rest can be compared
    // as a whole.
    sent_a["updated_at"] = expected_a["updated_at"];
    QCOMPARE(sent_a.dump(), expected_a.dump());
    QCOMPARE(items[1]["reg_number"].get<std::string>(), NUM_B.toStdString());
    // The starting status depends on the tender type: B was created as a request for quotations
    // and not as an auction.
    QCOMPARE(items[1]["stage_status"].get<std::string>(), statuses::QUOTATION_NEW.toStdString());

    const auto runs = m_stub.requests_to(kRun);
    QCOMPARE(runs.size(), size_t(1));
    // The mode is the first argument of run(); the scope stays the same for both modes.
    QCOMPARE(runs[0].json().dump(), Json({ { "scope", "pre_signing" }, { "mode", "sync" } }).dump());
    // Three polls for three answers: the check stops at "completed" and does not ask once more.
    QCOMPARE(m_stub.requests_to(kProgress).size(), size_t(3));
    QCOMPARE(m_stub.requests_to(kResult).size(), size_t(1));
}

// A failed job is no error: its result is fetched and shown. Counts of 0
// leave the dialog alone and the status bar without numbers.
void TestProjectRegistryCheck::jobFailedAndEmptyCounts()
{
    // The second answer has a state and no counts, and the result has no "processed", so this
    // covers absent numbers as well as zeros.
    script_job({ progress("running", 0, 0), Json { { "state", "failed" } } },
        { { "total", 0 }, { "results", Json::array({ { { "status", "error" }, { "reg_number", "1" } } }) } }, 1500);
    Boxes boxes;
    auto w = make_window();
    // No pause between polls, which keeps the case short; the cap stays at 600.
    w->check->set_poll_policy({ 0, 600 });
    QSignalSpy done(w->check, &ProjectRegistryCheck::finished);
    w->check->run(QStringLiteral("sync"), false, QStringLiteral("calendar_toolbar"), reader());
    QPointer<QProgressDialog> dialog = w->check->progress_dialog();
    QVERIFY(dialog);

    QTRY_COMPARE_WITH_TIMEOUT(dialog->labelText(), QStringLiteral("Завершение синхронизации…"), 20000);
    // With a total of 0 the dialog keeps its range of 0 to 100, since a range ending at 0 would
    // make Qt show a busy bar.
    QCOMPARE(dialog->maximum(), 100);
    QCOMPARE(dialog->value(), 0);
    QVERIFY(wait_idle(*w));
    // The bar announces a repeated text once.
    QCOMPARE(w->status_texts(),
        (QStringList { QStringLiteral("Проверка проектов…"), QStringLiteral("Актуализация проектов завершена") }));
    QCOMPARE(done.size(), 1);
    // The result does hold an error item, but with a total of 0 the hint about missing projects
    // takes the place of the counts and the error lines.
    QCOMPARE(boxes.seen,
        QStringList { QStringLiteral("Актуализация проектов|Готово: обработано 0/0. На сервере не найдено проектов "
                                     "для scope 'до подписания'. Проверьте, что проекты выгружены на backend и "
                                     "имеют актуальный статус.") });
    // "failed" ends the polling just as "completed" does, after the second answer.
    QCOMPARE(m_stub.requests_to(kProgress).size(), size_t(2));
}

// Without an end state the job is asked up to the cap (600 by default, see
// fullCheck), then its result is shown with the first three of its errors.
void TestProjectRegistryCheck::neverEndingJobHitsThePollCap()
{
    script("POST", kPush, Json::object());
    script("POST", kRun, { { "job_id", "job-7" } });
    // Repeats without end and never reports an end state, so only the cap can stop the polling.
    script("GET", kProgress, progress("running", 1, 9), 0, 0);
    Json results = Json::array();
    for (int i = 1; i <= 5; ++i)
        results.push_back({ { "reg_number", "N" + std::to_string(i) }, { "status", "error" },
            { "error", "ошибка " + std::to_string(i) } });
    // The list becomes N1, an "ok" item, N2 to N5. The first three errors are therefore not the
    // first three items, and N3 must still be shown.
    results.insert(results.begin() + 1, { { "reg_number", NUM_A.toStdString() }, { "status", "ok" } });
    script("GET", kResult,
        { { "processed", 1 }, { "total", 9 }, { "updated", 0 }, { "skipped", 3 }, { "errors", 5 },
            { "results", results } });

    Boxes boxes;
    auto w = make_window();
    // A pause of 1 ms and at most 25 polls.
    w->check->set_poll_policy({ 1, 25 });
    w->check->run(QStringLiteral("sync"), false, QStringLiteral("manual"), reader());
    QVERIFY(wait_idle(*w));

    // Exactly the cap, and the result is still asked for once afterwards.
    QCOMPARE(m_stub.requests_to(kProgress).size(), size_t(25));
    QCOMPARE(m_stub.requests_to(kResult).size(), size_t(1));
    QCOMPARE(boxes.seen,
        QStringList { QStringLiteral("Актуализация проектов|Готово: обработано 1/9, обновлено 0, пропущено 3, ошибок 5."
                                     "\n\nПервые ошибки:\n- N1: ошибка 1\n- N2: ошибка 2\n- N3: ошибка 3") });
}

void TestProjectRegistryCheck::errorFormatting_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("details");
    // Without a list of results the details are empty, and this is no error.
    QTest::newRow("no results") << QByteArray(R"({"total": 2})") << QString();
    QTest::newRow("results not a list") << QByteArray(R"({"total": 2, "results": {"status": "error"}})") << QString();
    // An empty value and an absent one are treated alike: the number becomes "?" and the text
    // "unknown error".
    QTest::newRow("empty number and error")
        << QByteArray(R"({"results": [{"status": "error", "reg_number": "", "error": ""}, {"status": "error"}]})")
        << QStringLiteral("- ?: unknown error\n- ?: unknown error");
    // Items that are not objects are skipped, and the status is compared with case: "ERROR" does
    // not count, so of the six items just 2 and 4 remain.
    QTest::newRow("only error items, in order") << QByteArray(R"({"results": ["x", {"status": "ok", "reg_number": "1"},
                         {"status": "error", "reg_number": "2", "error": "e2"}, null,
                         {"status": "ERROR", "reg_number": "3"}, {"status": "error", "reg_number": "4", "error": "e4"}]})")
                                                << QStringLiteral("- 2: e2\n- 4: e4");
}

void TestProjectRegistryCheck::errorFormatting()
{
    QFETCH(QByteArray, result);
    QFETCH(QString, details);
    // A result that is not an object would become an empty map here, so the functions under test
    // take a map in every row.
    const QVariantMap map = QJsonDocument::fromJson(result).toVariant().toMap();
    QCOMPARE(format_sync_error_details(map), details);
    // Summary numbers: absent counts are 0; error lines only with total above 0.
    const QString summary = sync_summary_text(map);
    // The heading needs both details and a total. The last two rows have details but no total, so
    // their summaries stay without it.
    QCOMPARE(summary.contains(QStringLiteral("Первые ошибки:")), !details.isEmpty() && map.contains("total"));
}

// "ok" items with a payload are written through the page's store: normalised,
// one project_updated event each; everything else changes nothing.
void TestProjectRegistryCheck::writeBackThroughTheStore()
{
    // A second active project with A's number (as an older database may hold
    // it, with blanks): the newer one is found.
    qint64 twin = 0;
    {
        db::Session s = m_factory->open();
        Project p;
        // The blanks around the number show that numbers are compared after trimming.
        p.number = QStringLiteral("  ") + NUM_B + QStringLiteral(" ");
        p.name = QStringLiteral("Близнец");
        // A minute ahead of now, so the twin is certainly newer than B, which init() created
        // moments ago.
        p.created_at = QDateTime::currentDateTimeUtc().addSecs(60);
        twin = insert_project(s, p);
        s.commit();
    }
    // Taken before the run, to show afterwards that the older project with the same number and the
    // archived one were not touched.
    const Project b_before = stored(m_b);
    const Project archived_before = stored(m_archived);
    const QStringList b_events = event_types(m_b);

    // Seven items, of which the first two may write. The others are an archived project, an "ok"
    // without a payload, an error with one, an unknown number and an empty number.
    const Json results = Json::array({
        { { "reg_number", " " + NUM_A.toStdString() + " " }, { "status", "ok" },
            { "project_payload",
                { { "НМЦК", "1 234 567,80 руб." }, { "submission_end", "16.01.2026 10:30" },
                    { "application_submitted", "да" }, { "platform", "" }, { "unknown_key", "x" } } } },
        { { "reg_number", NUM_B.toStdString() }, { "status", "ok" },
            { "project_payload", { { "customer_name", "ГБУЗ Больница" } } } },
        { { "reg_number", NUM_ARCHIVED.toStdString() }, { "status", "ok" },
            { "project_payload", { { "customer_name", "Чужой" } } } },
        { { "reg_number", NUM_A.toStdString() }, { "status", "ok" } },
        { { "reg_number", NUM_A.toStdString() }, { "status", "error" },
            { "project_payload", { { "customer_name", "Ошибка" } } } },
        { { "reg_number", "0000000000000000000" }, { "status", "ok" },
            { "project_payload", { { "customer_name", "Нет такого" } } } },
        { { "reg_number", "" }, { "status", "ok" }, { "project_payload", { { "customer_name", "Пусто" } } } },
    });
    const Json result = { { "processed", 7 }, { "total", 7 }, { "updated", 2 }, { "results", results } };
    script_job({ progress("completed", 7, 7) }, result);

    Boxes boxes;
    auto w = make_window();
    QSignalSpy done(w->check, &ProjectRegistryCheck::finished);
    QSignalSpy reloads(w->check, &ProjectRegistryCheck::reload_requested);
    // A silent run in the mode "check": it shows no dialog and no box, but it still writes back
    // and reports in the status bar.
    w->check->run(QStringLiteral("check"), true, QStringLiteral("startup_daily"), reader());
    QVERIFY(!w->check->progress_dialog());
    QCOMPARE(active_task_snapshot(), QVariantList { QStringLiteral("projects-sync-startup_daily-check") });
    QVERIFY(wait_idle(*w));

    QVERIFY(boxes.seen.isEmpty());
    QCOMPARE(w->status_texts(),
        (QStringList { QStringLiteral("Проверка проектов… 7/7"), QStringLiteral("Актуализация проектов завершена") }));
    // One reload for the whole result, not one for each project written.
    QCOMPARE(reloads.size(), 1);
    QCOMPARE(done.size(), 1);
    const QVariantMap carried = done.at(0).at(0).toMap();
    // A QVariantMap sorts its keys, so the original text is passed through Qt's JSON as well
    // before the two are compared.
    QCOMPARE(QJsonDocument::fromVariant(carried).toJson(QJsonDocument::Compact),
        QJsonDocument::fromJson(QByteArray::fromStdString(result.dump())).toJson(QJsonDocument::Compact));
    QCOMPARE(
        m_stub.requests_to(kRun).at(0).json().dump(), Json({ { "scope", "pre_signing" }, { "mode", "check" } }).dump());

    const Project a = stored(m_a);
    // From "1 234 567,80 руб.": the spaces and the currency go, the comma becomes a point and the
    // closing zero is dropped.
    QCOMPARE(a.nmck, QStringLiteral("1234567.8"));
    // The text "16.01.2026 10:30" names no zone and is read as a time three hours ahead of UTC.
    QCOMPARE(a.submission_end.toDateTime(), QDateTime(QDate(2026, 1, 16), QTime(10, 30), Qt::OffsetFromUTC, 3 * 3600));
    // The payload has no such field. It follows from the end of submission on 16 January and is
    // the day before.
    QCOMPARE(a.application_deadline.value_or(QDate()), QDate(2026, 1, 15));
    QVERIFY(a.application_submitted);
    // No status was sent either, so the new one follows from the project's other data.
    QCOMPARE(a.status, statuses::PREPARING_AUCTION);
    // Several fields changed, but the payload is written in one update and leaves one event.
    QCOMPARE(event_types(m_a).count(event_types::PROJECT_UPDATED), 1);

    // Two active projects match the number; the newer takes the payload, and the older keeps its
    // name and its events.
    QCOMPARE(stored(twin).customer_name, QStringLiteral("ГБУЗ Больница"));
    QCOMPARE(stored(m_b).customer_name, b_before.customer_name);
    QCOMPARE(event_types(m_b), b_events);

    const Project archived = stored(m_archived);
    QCOMPARE(archived.customer_name, archived_before.customer_name);
    QCOMPARE(archived.status, statuses::ARCHIVED);
}

// The archive page sends its archived projects, yet nothing archived is written.
void TestProjectRegistryCheck::archivePageNeverWrites()
{
    const QStringList events_before = event_types(m_archived);
    script_job({ progress("completed", 1, 1) },
        { { "total", 1 },
            { "results",
                Json::array({ { { "reg_number", NUM_ARCHIVED.toStdString() }, { "status", "ok" },
                    { "project_payload", { { "customer_name", "Новый заказчик" } } } } }) } });
    auto w = make_window();
    // The reader gives the archived projects, as the archive page's does.
    w->check->run(QStringLiteral("sync"), true, QStringLiteral("manual"), reader(true));
    QVERIFY(wait_idle(*w));

    const Json items = m_stub.requests_to(kPush).at(0).json()["project_state"];
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(items[0]["reg_number"].get<std::string>(), NUM_ARCHIVED.toStdString());
    QCOMPARE(items[0]["stage_status"].get<std::string>(), statuses::ARCHIVED.toStdString());
    // The answer was "ok" and carried a payload, so the name stays empty only because the project
    // is archived.
    QCOMPARE(stored(m_archived).customer_name, QString());
    QCOMPARE(event_types(m_archived), events_before);
}

void TestProjectRegistryCheck::failures_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("message"); // the box's text; English and internal texts stay out of it
    // How many run requests the stub should have seen: 0 when the push already failed, otherwise
    // 1.
    QTest::addColumn<int>("runs");

    // A status of 200 is not enough: without a job id there is nothing to poll, so this too ends
    // as a failure.
    QTest::newRow("run without job id") << "run" << 200 << QByteArray(R"({"state": "queued"})") << false
                                        << QStringLiteral("Не удалось актуализировать проекты. Попробуйте позже.") << 1;
    QTest::newRow("run with empty job id, silent")
        << "run" << 200 << QByteArray(R"({"job_id": ""})") << true << QString() << 1;
    // An expired session gets a text of its own that asks for a new sign-in, unlike the general
    // one for a failed start.
    QTest::newRow("push 401") << "push" << 401 << QByteArray(R"({"detail": "invalid token"})") << false
                              << QStringLiteral("Ошибка: Сессия истекла. Войдите снова.") << 0;
    QTest::newRow("run 429") << "run" << 429 << QByteArray(R"({"detail": "slow down"})") << false
                             << QStringLiteral("Не удалось актуализировать проекты. Попробуйте позже.") << 1;
    QTest::newRow("run answer not an object")
        << "run" << 200 << QByteArray("[1, 2]") << false
        << QStringLiteral("Не удалось актуализировать проекты. Попробуйте позже.") << 1;
    QTest::newRow("progress 500") << "progress" << 500 << QByteArray("oops") << false
                                  << QStringLiteral("Ошибка: Ошибка сервера. Попробуйте позже.") << 1;
    QTest::newRow("result 502, silent") << "result" << 502 << QByteArray("{}") << true << QString() << 1;
}

// Every failure on the way ends the check through the error path, without
// retry; a silent check leaves only the status-bar message.
void TestProjectRegistryCheck::failures()
{
    QFETCH(QString, failing);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    QFETCH(QString, message);
    QFETCH(int, runs);

    const std::string path = failing == "push" ? kPush
        : failing == "run"                     ? kRun
        : failing == "progress"                ? kProgress
                                               : kResult;
    // Queued before the good answers for the same path, so the first request fails. A retry would
    // then meet a good answer, and the case would notice the second request.
    m_stub.script(failing == "push" || failing == "run" ? "POST" : "GET", path,
        CannedAnswer::text(status, body.toStdString(), "application/json"));
    script_job({ progress("completed", 1, 1) }, { { "total", 1 } });

    Boxes boxes;
    auto w = make_window();
    QSignalSpy done(w->check, &ProjectRegistryCheck::finished);
    QSignalSpy reloads(w->check, &ProjectRegistryCheck::reload_requested);
    w->check->run(QStringLiteral("sync"), silent, QStringLiteral("manual"), reader());
    QVERIFY(wait_idle(*w));

    QVERIFY(w->button->isEnabled());
    QVERIFY(!w->check->progress_dialog());
    // Looks among the window's children as well, so a dialog that was merely hidden and forgotten
    // would be found.
    QVERIFY(w->findChildren<QProgressDialog *>().isEmpty());
    QCOMPARE(w->status_texts().last(), QStringLiteral("Ошибка актуализации проектов"));
    QCOMPARE(boxes.seen, silent ? QStringList() : QStringList { QStringLiteral("Синхронизация|") + message });
    // Neither signal is sent on a failure, so a listener may take "finished" to mean that a result
    // has arrived.
    QCOMPARE(done.size(), 0);
    QCOMPARE(reloads.size(), 0);
    QCOMPARE(int(m_stub.requests_to(kRun).size()), runs);
    QCOMPARE(m_stub.requests_to(path).size(), size_t(1)); // no retry
}

// The list page's own check: its button, its reader (active projects of the
// page's database), its context's store for the write-back, then its reload.
void TestProjectRegistryCheck::throughTheListPage()
{
    auto context = std::make_unique<AppContextLocal>();
    QVERIFY(context->projects && context->workspace_session_factory);
    // Keeps the engine alive beyond the context, so its open connections can be counted at the
    // end.
    const db::EnginePtr engine = context->workspace_session_factory->engine();
    ProjectModel &store = *context->projects;
    const auto active = store.create_project(
        QVariantMap { { QStringLiteral("number"), NUM_A }, { QStringLiteral("name"), QStringLiteral("Поставка") },
            { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
    const auto archived = store.create_project(
        QVariantMap { { QStringLiteral("number"), NUM_ARCHIVED }, { QStringLiteral("name"), QStringLiteral("Старая") },
            { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
    QVERIFY(active && archived && store.set_status(archived->id, statuses::ARCHIVED));

    const Json payload = { { "customer_name", "ГБУЗ Городская больница" } };
    // Both projects get an "ok" with a payload, though the page pushed just the active one. The
    // archived one must stay unchanged all the same.
    script_job({ progress("completed", 2, 2) },
        { { "processed", 2 }, { "total", 2 }, { "updated", 1 },
            { "results",
                Json::array(
                    { { { "reg_number", NUM_A.toStdString() }, { "status", "ok" }, { "project_payload", payload } },
                        { { "reg_number", NUM_ARCHIVED.toStdString() }, { "status", "ok" },
                            { "project_payload", payload } } }) } });

    Boxes boxes;
    {
        // The inner scope destroys the window and its page before the context they use is shut
        // down.
        QMainWindow window;
        auto *page = new ProjectListWidget(*context->workspace_session_factory, context.get(), &window);
        window.setCentralWidget(page);
        window.show();
        QSignalSpy finished(page, &ProjectListWidget::project_sync_finished);
        QSignalSpy messages(window.statusBar(), &QStatusBar::messageChanged);
        auto *button = page->findChild<QPushButton *>(QStringLiteral("syncButton"));
        QVERIFY(button);
        button->click();
        QVERIFY(page->_sync_in_flight() && !button->isEnabled());
        // The box is part of the condition because the page may already be idle before the box has
        // been recorded.
        QVERIFY(QTest::qWaitFor(
            [&] { return !page->_sync_in_flight() && active_task_snapshot().isEmpty() && boxes.seen.size() == 1; },
            30000));

        QCOMPARE(boxes.seen.at(0),
            QStringLiteral("Актуализация проектов|Готово: обработано 2/2, обновлено 1, пропущено 0, ошибок 0."));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Актуализация проектов завершена"));
        const Json items = m_stub.requests_to(kPush).at(0).json()["project_state"];
        QCOMPARE(items.size(), size_t(1));
        // The id goes out as text, although the database holds a number.
        QCOMPARE(items[0]["id"].get<std::string>(), QString::number(active->id).toStdString());
        // Written through the context's store and shown by the page's reload.
        QCOMPARE(page->table_model()->project_at(0).value().customer_name, QStringLiteral("ГБУЗ Городская больница"));
        QCOMPARE(store.get_project(archived->id)->customer_name, QString());
    }

    // The worker's connections close with its thread, before the next case.
    context->shutdown();
    context.reset();
    // The jobs have to be finished before the connections are counted.
    thread_pool()->waitForDone();
    // A connection closes when its thread ends, which happens some time after the job is done, so
    // the count is awaited and not read once.
    QTRY_COMPARE_WITH_TIMEOUT(engine->pool_status().open, 0, 10000);
}

// One check per page at a time; none without a signed-in user.
void TestProjectRegistryCheck::secondStartAndSignedOut()
{
    // The delay of 1.5 s keeps the first check running while the next two starts are tried.
    script_job({ progress("completed", 1, 1) }, { { "total", 1 } }, 1500);
    Boxes boxes;
    auto w = make_window();
    w->check->run(QStringLiteral("sync"), false, QStringLiteral("manual"), reader());
    w->check->run(QStringLiteral("check"), true, QStringLiteral("periodic"), reader());
    // A silent start that finds a check running is dropped without a word; the next one, which is
    // not silent, gets the message.
    QVERIFY(boxes.seen.isEmpty());
    w->check->run(QStringLiteral("sync"), false, QStringLiteral("manual"), reader());
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Синхронизация|Актуализация уже выполняется.") });
    QVERIFY(w->check->in_flight());
    QVERIFY(wait_idle(*w));
    // One run request and one reading for three starts: the refused ones did not even read the
    // projects.
    QCOMPARE(m_stub.requests_to(kRun).size(), size_t(1));
    QCOMPARE(m_reads.load(), 1);

    // Another page's check is independent of this one's guard.
    script_job({ progress("completed", 1, 1) }, { { "total", 1 } }, 500);
    auto other = make_window();
    w->check->run(QStringLiteral("sync"), true, QStringLiteral("manual"), reader());
    other->check->run(QStringLiteral("sync"), true, QStringLiteral("manual"), reader(true));
    // The guard belongs to each check object and not to the program, so both may run at once.
    QVERIFY(w->check->in_flight() && other->check->in_flight());
    QVERIFY(wait_idle(*w) && wait_idle(*other));

    boxes.seen.clear();
    m_stub.clear_requests();
    get_auth_manager().logout();
    QVERIFY(!get_auth_manager().is_authenticated());
    w->check->run(QStringLiteral("sync"), true, QStringLiteral("periodic"), reader());
    w->check->run(QStringLiteral("sync"), false, QStringLiteral("manual"), reader());
    // Two starts, one box: the silent one says nothing when nobody is signed in.
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Синхронизация|Войдите в аккаунт для актуализации проектов.") });
    QVERIFY(!w->check->in_flight());
    QVERIFY(w->button->isEnabled());
    QVERIFY(active_task_snapshot().isEmpty());
    QVERIFY(m_stub.requests_to(kPush).empty() && m_stub.requests_to(kRun).empty());
}

// The answers belong to the workspace the check started on: when another one
// has taken its place meanwhile (a sign-out, a switch of user, a binding),
// its projects with the same numbers stay as they are, and so do the first
// workspace's; the user is told.
void TestProjectRegistryCheck::workspaceSwitchDuringTheCheck_data()
{
    QTest::addColumn<bool>("through_context");
    QTest::addColumn<bool>("silent");
    QTest::newRow("page handed the new workspace") << false << false;
    QTest::newRow("context switched its file, silent") << true << true;
}

void TestProjectRegistryCheck::workspaceSwitchDuringTheCheck()
{
    QFETCH(bool, through_context);
    QFETCH(bool, silent);

    // The other workspace: a file of its own with a project of the same number.
    const QString other_path = m_workdir.filePath(QStringLiteral("other%1.db").arg(++m_db_counter));
    // A separate file with the same registry number. If the check looked for the project by number
    // in whatever store is current, it would find this one.
    const db::EnginePtr other_engine = db::Engine::sqlite(other_path);
    vy::test::open_workspace(other_engine);
    auto other_store = std::make_shared<ProjectModel>(db::SessionFactory(other_engine));
    const auto other_a = other_store->create_project(
        QVariantMap { { QStringLiteral("number"), NUM_A }, { QStringLiteral("name"), QStringLiteral("Чужой проект") },
            { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
    QVERIFY(other_a);

    // The file that is read again at the end; it changes below when the context brings its own
    // workspace.
    QString first_path = m_db_path;
    std::unique_ptr<AppContextLocal> context;
    if (through_context) {
        context = std::make_unique<AppContextLocal>();
        // Has to be read before the switch, since afterwards the current path names the other
        // file.
        first_path = local_db_context().current_path().value();
        // The page's store is the context's, as the window hands it over.
        m_store = context->projects;
        // The context's workspace lies in the data directory all cases share, so an earlier case
        // may have left this number there.
        std::optional<Project> own = m_store->get_project_by_number(NUM_A);
        if (!own)
            own = m_store->create_project(QVariantMap { { QStringLiteral("number"), NUM_A },
                { QStringLiteral("name"), QStringLiteral("Свой проект") },
                { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
        QVERIFY(own);
        m_a = own->id;
    }
    // Read after m_a and m_store have been settled for either variant.
    const Project a_before = stored(m_a);

    script_job({ progress("completed", 1, 1) },
        { { "processed", 1 }, { "total", 1 }, { "updated", 1 },
            { "results",
                Json::array({ { { "reg_number", NUM_A.toStdString() }, { "status", "ok" },
                    { "project_payload", { { "customer_name", "ГБУЗ Больница" } } } } }) } },
        1000);
    Boxes boxes;
    std::unique_ptr<CheckWindow> w;
    // Only a host window can give the check a context to watch. Without one, a change shows itself
    // through the store provider.
    if (through_context)
        w = std::make_unique<HostCheckWindow>(context.get());
    else
        w = std::make_unique<CheckWindow>();
    w->check->set_store_provider([this] { return m_store; });
    w->show();
    QSignalSpy done(w->check, &ProjectRegistryCheck::finished);
    // The reader still reads the case's own file in both variants; what matters here is which
    // workspace would take the answer.
    w->check->run(QStringLiteral("sync"), silent, QStringLiteral("manual"), reader());
    // Once progress has been asked for, the push and the run are over. The result is held back by
    // 1 s, so the change falls in the middle of the check.
    QTRY_VERIFY_WITH_TIMEOUT(!m_stub.requests_to(kProgress).empty(), 20000);

    // While the result is on its way the workspace changes.
    if (through_context)
        local_db_context().switch_to(other_path, QStringLiteral("test"));
    else
        m_store = other_store;
    QVERIFY(wait_idle(*w));

    // Neither workspace took the answer.
    ProjectModel other_reader { db::SessionFactory(other_engine) };
    QCOMPARE(other_reader.get_project(other_a->id)->customer_name, QString());
    // Opened directly from its path, because after the switch the context no longer gives access
    // to this file.
    const db::EnginePtr first_engine = db::Engine::sqlite(first_path);
    {
        ProjectModel first_reader { db::SessionFactory(first_engine) };
        QCOMPARE(first_reader.get_project(m_a)->customer_name, a_before.customer_name);
    }
    first_engine->dispose();

    // The check went on to fetch the result and noticed the change after that, so the answer was
    // dropped and not left unasked.
    QCOMPARE(m_stub.requests_to(kResult).size(), size_t(1));
    QCOMPARE(done.size(), 0);
    // The status bar tells of the break in both variants; a box appears only when the run is not
    // silent.
    QVERIFY2(w->status_texts().contains(QStringLiteral("Актуализация прервана: сменилась рабочая база данных")),
        qPrintable(w->status_texts().join(QLatin1Char('|'))));
    const QStringList expected_boxes = silent
        ? QStringList()
        : QStringList { QStringLiteral("Актуализация проектов|Во время актуализации сменилась рабочая база "
                                       "данных. Результаты проверки не записаны; запустите актуализацию "
                                       "ещё раз.") };
    QCOMPARE(boxes.seen, expected_boxes);

    // The window goes first, since it holds a plain pointer to the context.
    w.reset();
    if (context) {
        context->shutdown();
        context.reset();
    }
    // Waits for the last job before the other engine is disposed of.
    thread_pool()->waitForDone();
    other_engine->dispose();
}

// Closing the window while the job never ends: the shut-down's stop wakes
// the worker from its pause, it asks for nothing more (not even the result)
// and has left the pool by the time the pool's wait returns; nothing is
// shown or written.
void TestProjectRegistryCheck::shutdownEndsANeverEndingCheck()
{
    script("POST", kPush, Json::object());
    script("POST", kRun, { { "job_id", "job-7" } });
    // Without an end state and with the normal policy, this job would keep the worker busy for
    // minutes.
    script("GET", kProgress, progress("running", 1, 9), 0, 0);
    // Scripted although it must not be asked for: the check below then fails because of a request
    // and not because of a missing answer.
    script("GET", kResult, { { "total", 9 } });

    Boxes boxes;
    auto w = make_window();
    QCOMPARE(w->check->poll_policy().interval_ms, 400);
    w->check->run(QStringLiteral("check"), false, QStringLiteral("periodic"), reader());
    // Two polls show that the worker has been through its pause at least once and is inside the
    // polling loop.
    QTRY_VERIFY_WITH_TIMEOUT(m_stub.requests_to(kProgress).size() >= 2, 20000);

    // The window's shut-down: the stop, then the pool's wait of 3,000 ms.
    process_stop().request();
    shutdown_thread_pool(3000);
    QVERIFY(active_task_snapshot().isEmpty());
    const size_t polls = m_stub.requests_to(kProgress).size();
    // One second is longer than two pauses of 400 ms, so a worker that was still polling would
    // have been seen.
    QTest::qWait(1000);
    QCOMPARE(m_stub.requests_to(kProgress).size(), polls);
    QVERIFY(m_stub.requests_to(kResult).empty());

    // The page learns of the end through the event loop, after the pool is already empty, so this
    // is awaited.
    QTRY_VERIFY(!w->check->in_flight());
    QCoreApplication::processEvents();
    QVERIFY(boxes.seen.isEmpty());
    QVERIFY(!w->check->progress_dialog());
    // A stop is no failure: the error path stays unused and leaves no message.
    QVERIFY(!w->status_texts().contains(QStringLiteral("Ошибка актуализации проектов")));
    QCOMPARE(stored(m_a).customer_name, QString());

    // A start during the shut-down sends nothing.
    m_stub.clear_requests();
    // The stop is still requested at this point, so run() returns without taking the page's guard
    // or adding a job; cleanup() lifts it afterwards.
    w->check->run(QStringLiteral("check"), true, QStringLiteral("periodic"), reader());
    QVERIFY(!w->check->in_flight());
    QVERIFY(active_task_snapshot().isEmpty());
    QVERIFY(m_stub.requests_to(kPush).empty());
}

QTEST_MAIN(TestProjectRegistryCheck)
#include "tst_project_registry_check.moc"
