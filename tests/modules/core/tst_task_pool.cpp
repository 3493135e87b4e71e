/*
 * Runs jobs through vy::submit() and checks how their handles report back. A job goes to the pool
 * on the next turn of the event loop; a worker then runs the callable, and the handle's signals
 * travel to the GUI thread, where Recorder notes them. Gate holds workers in place, so a test can
 * look at a job midway. The pool, the list of active tasks and the captured log are common to all
 * tests, so init() lets the list drain and clears the log before each one.
 */
#include "log_capture.h"
#include "modules/core/task_pool.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

// Upper limit for the polling waits. They end as soon as their condition holds, so only a failing
// test takes this long.
constexpr int kWaitMs = 20000;

// A type of its own, so the tests can tell whether the exact exception type survives the trip from
// the worker and not just std::runtime_error.
struct JobFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Holds jobs until opened. Opens for good when it goes out of scope, so a
// failed check never leaves a worker blocked (the pool waits for it at exit).
class Gate {
public:
    Gate() = default;
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    // 1000 permits are far more than the ten waiters the largest test creates, so each one still
    // blocked gets its own.
    ~Gate() { m_sem->release(1000); }

    void open(int n = 1) { m_sem->release(n); }
    // The returned callable shares ownership of the semaphore, so a job that outlives the Gate
    // still waits on a live object.
    std::function<void()> waiter() const
    {
        return [sem = m_sem] { sem->acquire(); };
    }

private:
    std::shared_ptr<QSemaphore> m_sem = std::make_shared<QSemaphore>();
};

// Records a handle's signals as they reach the GUI thread.
class Recorder : public QObject {
public:
    QStringList events;
    QVariantList ids; // task ids carried by started, result, error and finished
    QVariant value;
    std::optional<vy::TaskError> failure;
    bool allOnGuiThread = true;
    // This flag and the next start as true while the test expects false, so its checks pass only
    // if the finished handler really ran.
    bool activeAtFinished = true;
    bool listedAtFinished = true;

    // Call it before control returns to the event loop. submit() starts nothing until then, so
    // even an instant job can't emit before these connections exist.
    void attach(vy::TaskHandle *h)
    {
        connect(h, &vy::TaskSignals::started, this, [this](const QVariant &id) { note("started", id); });
        connect(h, &vy::TaskSignals::progress, this, [this](const QVariant &v) { note("progress:" + v.toString()); });
        connect(h, &vy::TaskSignals::result, this, [this](const QVariant &id, const QVariant &v) {
            value = v;
            note("result", id);
        });
        connect(h, &vy::TaskSignals::error, this, [this](const QVariant &id, const vy::TaskError &e) {
            failure = e;
            note("error", id);
        });
        // Captures the bare pointer, so recording doesn't prolong the handle's life. The state is
        // read inside the handler because it has to be right at the moment finished arrives, not
        // some time later.
        connect(h, &vy::TaskSignals::finished, this, [this, h](const QVariant &id) {
            activeAtFinished = h->is_active();
            listedAtFinished = vy::active_task_snapshot().contains(id);
            note("finished", id);
        });
    }

    bool done() const { return events.contains("finished"); }

private:
    void note(const QString &what, const QVariant &id = {})
    {
        // Progress passes no id, and the default QVariant is invalid, so ids holds only those of
        // the other four signals.
        if (id.isValid())
            ids << id;
        // Once false it stays false, so a single signal on the wrong thread is enough to fail the
        // check.
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == qApp->thread();
        events << what;
    }
};

int logged(const vy::test::LogCapture &log, spdlog::level::level_enum level, const QString &fragment)
{
    int n = 0;
    for (const auto &r : log.records(level))
        n += r.message.contains(fragment) ? 1 : 0;
    return n;
}

} // namespace

class TestTaskPool : public QObject {
    Q_OBJECT

    vy::test::LogCapture m_log;

private Q_SLOTS:
    void init()
    {
        // Every test waits for its own jobs; none may leak into the next.
        QTRY_VERIFY_WITH_TIMEOUT(vy::active_task_snapshot().isEmpty(), kWaitMs);
        m_log.clear();
    }

    // Must run first: nothing in this process has used the pool yet.
    void shutdown_before_first_use_creates_nothing()
    {
        // Any number but 8 will do: if the shutdown set up the pool, the limit would change from 3
        // to 8, as it does on the first thread_pool() call below.
        QThreadPool::globalInstance()->setMaxThreadCount(3);
        vy::shutdown_thread_pool();
        QCOMPARE(QThreadPool::globalInstance()->maxThreadCount(), 3);
        QVERIFY(m_log.records().empty());

        QCOMPARE(vy::thread_pool(), QThreadPool::globalInstance());
        QCOMPARE(vy::thread_pool()->maxThreadCount(), 8);
    }

    void start_waits_for_next_event_loop_turn()
    {
        // Shared with the job instead of captured by reference, because a failed check would leave
        // this function while the job is still to run.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto first = vy::submit(
            [ran] {
                ran->store(true);
                return QVariant();
            },
            QStringLiteral("a"));
        // A task id can be any QVariant, here a list and a number next to the string above. The
        // snapshot returns them unchanged in the order of submission.
        auto second = vy::submit([] { return QVariant(); }, QVariantList { QStringLiteral("b"), 1 });
        auto third = vy::submit([] { return QVariant(); }, 3);

        // Nothing is on the pool before control returns to the event loop.
        QVERIFY(vy::thread_pool()->waitForDone(kWaitMs));
        // waitForDone() blocks without running the event loop, so the deferred start can't happen
        // meanwhile. The tasks count as active all the same, from submit() on.
        QVERIFY(!ran->load());
        QVERIFY(first->is_active());
        QCOMPARE(vy::active_task_snapshot(),
            (QVariantList { QStringLiteral("a"), QVariantList { QStringLiteral("b"), 1 }, 3 }));
        QCOMPARE(second->handle_id(), first->handle_id() + 1);
        QCOMPARE(third->handle_id(), first->handle_id() + 2);

        // This wait runs the event loop, which is what lets the three jobs start.
        QTRY_VERIFY_WITH_TIMEOUT(ran->load(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!first->is_active() && !second->is_active() && !third->is_active(), kWaitMs);
        QVERIFY(vy::active_task_snapshot().isEmpty());
    }

    void signals_arrive_in_order_on_gui_thread_data()
    {
        QTest::addColumn<bool>("withProgress");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("instant") << false << QStringList { "started", "result", "finished" };
        QTest::newRow("progress") << true
                                  << QStringList { "started", "progress:1", "progress:2", "result", "finished" };
    }

    void signals_arrive_in_order_on_gui_thread()
    {
        QFETCH(bool, withProgress);
        QFETCH(QStringList, expected);

        // A callable may take its own handle and emit progress from the worker thread. These
        // signals are queued to the GUI thread and keep their order between started and result.
        auto h = vy::submit(
            [withProgress](vy::TaskHandle &self) {
                if (withProgress) {
                    Q_EMIT self.progress(1);
                    Q_EMIT self.progress(2);
                }
                return QVariant(QStringLiteral("done"));
            },
            QStringLiteral("ordered"));
        Recorder rec;
        rec.attach(h.get());

        QTRY_VERIFY_WITH_TIMEOUT(rec.done(), kWaitMs);
        QCOMPARE(rec.events, expected);
        QCOMPARE(rec.value, QVariant(QStringLiteral("done")));
        QVERIFY(rec.allOnGuiThread);
        // The task has to be off the active list before finished is delivered, so a slot may rely
        // on that.
        QVERIFY(!rec.activeAtFinished);
        QVERIFY(!rec.listedAtFinished);
        // Three ids in both rows, from started, result and finished; the progress signals add
        // none.
        QCOMPARE(rec.ids, QVariantList(3, QStringLiteral("ordered")));
    }

    void failing_callable_gives_error_then_finished()
    {
        // The return type is spelled out because the lambda has no return statement and would
        // otherwise be taken as returning void.
        auto h = vy::submit([]() -> QVariant { throw JobFailure("boom"); }, QStringLiteral("job-fail"));
        Recorder rec;
        rec.attach(h.get());

        QTRY_VERIFY_WITH_TIMEOUT(rec.done(), kWaitMs);
        QCOMPARE(rec.events, (QStringList { "started", "error", "finished" }));
        QCOMPARE(rec.ids, QVariantList(3, QStringLiteral("job-fail")));
        QVERIFY(rec.failure);
        // Compares only the end, since the full type name may carry the enclosing namespace.
        QVERIFY2(rec.failure->type_name.endsWith("JobFailure"), qPrintable(rec.failure->type_name));
        QCOMPARE(rec.failure->message, QStringLiteral("boom"));
        // The failure keeps the exception itself, so the caller can catch it by its original type.
        QVERIFY_THROWS_EXCEPTION(JobFailure, rec.failure->rethrow());
        QTRY_COMPARE_WITH_TIMEOUT(logged(m_log, spdlog::level::err, "Async task job-fail failed: boom"), 1, kWaitMs);
    }

    void non_standard_exception_is_reported()
    {
        // An int has no what() and isn't caught as std::exception, so the pool has to handle it
        // apart and still report started, error and finished.
        auto h = vy::submit([]() -> QVariant { throw 42; }, QStringLiteral("odd"));
        Recorder rec;
        rec.attach(h.get());

        QTRY_VERIFY_WITH_TIMEOUT(rec.done(), kWaitMs);
        QCOMPARE(rec.events, (QStringList { "started", "error", "finished" }));
        QVERIFY(rec.failure);
        QCOMPARE(rec.failure->type_name, QStringLiteral("int"));
        int thrown = 0;
        try {
            rec.failure->rethrow();
        } catch (int v) {
            thrown = v;
        }
        QCOMPARE(thrown, 42);
    }

    void at_most_eight_jobs_run_together()
    {
        struct Load {
            std::atomic<int> running { 0 };
            std::atomic<int> peak { 0 };
            std::atomic<int> started { 0 };
        };
        // Shared with the jobs, which may still be running if a failed check leaves this function
        // early.
        auto load = std::make_shared<Load>();
        Gate gate;
        std::vector<vy::TaskHandlePtr> handles;
        // Held by pointer because a QObject can't be copied or moved when the vector grows.
        std::vector<std::unique_ptr<Recorder>> recs;
        for (int i = 0; i < 10; ++i) {
            handles.push_back(vy::submit(
                [load, wait = gate.waiter()] {
                    const int now = ++load->running;
                    int peak = load->peak.load();
                    // Raises peak to now unless it is already as high. When another worker gets in
                    // between, compare_exchange_weak() reloads peak: with now at 5 and 3 stored, 5
                    // goes in, but if 6 was stored meanwhile the loop ends.
                    while (now > peak && !load->peak.compare_exchange_weak(peak, now)) { }
                    // Counted after peak is updated and before the wait, so once started reads 8,
                    // eight jobs have reached the gate.
                    ++load->started;
                    wait();
                    --load->running;
                    return QVariant();
                },
                i));
            recs.push_back(std::make_unique<Recorder>());
            recs.back()->attach(handles.back().get());
        }
        // The count is of submitted tasks, not running ones: the first eight stay within the
        // threshold, the ninth and tenth each log one line.
        QTRY_COMPARE_WITH_TIMEOUT(logged(m_log, spdlog::level::debug, "threshold 8 exceeded"), 2, kWaitMs);
        QCOMPARE(logged(m_log, spdlog::level::debug, "threshold 8 exceeded: active=9"), 1);
        QCOMPARE(logged(m_log, spdlog::level::debug, "threshold 8 exceeded: active=10"), 1);

        // Eight workers, all held at the gate: the other two must wait in the queue.
        QTRY_COMPARE_WITH_TIMEOUT(load->started.load(), 8, kWaitMs);
        QCOMPARE(vy::thread_pool()->activeThreadCount(), 8);
        QCOMPARE(vy::active_task_snapshot().size(), 10);

        // One permit per job, including the two still queued, which reach the gate once workers
        // come free.
        gate.open(10);
        for (const auto &rec : recs)
            QTRY_VERIFY_WITH_TIMEOUT(rec->done(), kWaitMs);
        QCOMPARE(load->started.load(), 10);
        // Ten jobs ran, yet never more than eight at once, even while the queued ones took over.
        QCOMPARE(load->peak.load(), 8);
    }

    void stale_handle_still_delivers_result()
    {
        Gate gate;
        auto h = vy::submit(
            [wait = gate.waiter()](vy::TaskHandle &self) {
                wait();
                return QVariant(self.is_stale());
            },
            QStringLiteral("stale"));
        Recorder rec;
        rec.attach(h.get());
        QTRY_VERIFY_WITH_TIMEOUT(rec.events.contains("started"), kWaitMs);

        // Marking has to wait until the job is held at the gate, so the flag is sure to be set
        // before the callable reads it. Stale is a flag apart from cancelled and stops neither the
        // job nor its result.
        h->mark_stale();
        QVERIFY(h->is_stale());
        QVERIFY(!h->is_cancelled());
        gate.open();

        QTRY_VERIFY_WITH_TIMEOUT(rec.done(), kWaitMs);
        QCOMPARE(rec.events, (QStringList { "started", "result", "finished" }));
        QCOMPARE(rec.value, QVariant(true)); // the callable saw the flag
    }

    void dropped_handle_lives_until_job_finished()
    {
        Gate gate;
        auto h = vy::submit(
            [wait = gate.waiter()] {
                wait();
                return QVariant(7);
            },
            QStringLiteral("dropped"));
        Recorder rec;
        rec.attach(h.get());
        auto destroyedOn = std::make_shared<std::atomic<QThread *>>(nullptr);
        // Without a context object the lambda runs directly in the thread that destroys the
        // handle, which is the thread to be recorded.
        QObject::connect(h.get(), &QObject::destroyed, [destroyedOn] { destroyedOn->store(QThread::currentThread()); });
        // The weak pointer tells when the last owner let go, the QPointer when the object is
        // really deleted. The two moments can differ, because deletion is handed over to the GUI
        // thread.
        const std::weak_ptr<vy::TaskHandle> weak = h;
        const QPointer<vy::TaskHandle> alive = h.get();

        QTRY_VERIFY_WITH_TIMEOUT(rec.events.contains("started"), kWaitMs);
        h.reset();
        // The test's own reference is gone, so the running job must hold another one.
        QVERIFY(!weak.expired());
        gate.open();

        QTRY_VERIFY_WITH_TIMEOUT(rec.done(), kWaitMs);
        QCOMPARE(rec.events, (QStringList { "started", "result", "finished" }));
        QCOMPARE(rec.value, QVariant(7));
        // Released by the worker, destroyed later on the GUI thread.
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), kWaitMs);
        QVERIFY(weak.expired());
        QCOMPARE(destroyedOn->load(), qApp->thread());
    }

    void shutdown_waits_at_most_the_timeout()
    {
        Gate gate;
        auto h = vy::submit(
            [wait = gate.waiter()] {
                wait();
                return QVariant();
            },
            QStringLiteral("endless"));
        Recorder rec;
        rec.attach(h.get());
        // The job has to be on a worker before the shutdown, or the log lines below couldn't
        // report active_threads=1.
        QTRY_VERIFY_WITH_TIMEOUT(rec.events.contains("started"), kWaitMs);

        QElapsedTimer timer;
        timer.start();
        vy::shutdown_thread_pool(300);
        // The limit is kWaitMs and not 300, so a slow machine doesn't fail the check. The gate is
        // still shut, so returning at all proves that the call gave up waiting.
        QVERIFY2(timer.elapsed() < kWaitMs, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(h->is_active());
        QTRY_COMPARE_WITH_TIMEOUT(
            logged(m_log, spdlog::level::info, "Waiting for thread pool to finish: active_threads=1 timeout_ms=300"), 1,
            kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(
            logged(m_log, spdlog::level::warn, "Thread pool still active after shutdown: active_threads=1"), 1,
            kWaitMs);

        // The pool stays usable after a shut-down wait.
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(rec.done(), kWaitMs);
        // Removes the warning of the first shutdown, so the count of 0 below speaks for the second
        // call alone.
        m_log.clear();
        vy::shutdown_thread_pool(kWaitMs);
        QCOMPARE(logged(m_log, spdlog::level::warn, "still active"), 0);
    }
};

QTEST_GUILESS_MAIN(TestTaskPool)
#include "tst_task_pool.moc"
