// The main windows' one orderly shut-down, from each of its sources.

#include "log_capture.h"
#include "modules/core/stop_signal.h"
#include "modules/core/task_pool.h"
#include "window_test_support.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <thread>

using vy::MainWindowBase;
using vy::test::LogCapture;
using vy::test::WindowKind;

// QFETCH and addColumn carry values in a QVariant, which needs the type declared to Qt's meta-type
// system. The macro specialises a template and so must stand at global scope, outside the
// anonymous namespace below.
Q_DECLARE_METATYPE(WindowKind)

namespace {

// Keeps the log's order, so callers may rely on first() and last() as the earliest and latest
// match. An empty list means that nothing matched; first() may not be called on it.
QStringList messages_starting(const LogCapture &log, const QString &prefix, spdlog::level::level_enum level)
{
    QStringList out;
    for (const auto &r : log.records(level)) {
        if (r.message.startsWith(prefix))
            out << r.message;
    }
    return out;
}

// Reduces the log to the order of its shut-down steps by cutting each line at its first colon.
// "Shutdown state start: ..." becomes "Shutdown state start", while "Shutdown started
// (source=update)" has no colon and stays whole.
QStringList shutdown_lines(const LogCapture &log)
{
    QStringList out;
    for (const auto &r : log.records()) {
        // The level matters: the "Shutdown already in progress" lines share the prefix but are
        // logged at debug, and would otherwise turn up after the expected steps.
        if (r.level >= spdlog::level::info
            && (r.message.startsWith(QStringLiteral("Shutdown"))
                || r.message.startsWith(QStringLiteral("Thread pool:"))))
            out << r.message.section(QLatin1Char(':'), 0, 0);
    }
    return out;
}

// Starts a shut-down the way the named source does. A name without a branch of its own, such as
// "update", goes straight to _shutdown() and is logged under that name.
void trigger(MainWindowBase &window, const QString &source)
{
    if (source == QStringLiteral("closeEvent")) {
        window.close();
    } else if (source == QStringLiteral("menuExit")) {
        // The item is found by its visible texts, so renaming the menu or the entry triggers
        // nothing and the caller's is_shutting_down() check fails. Each top-level entry must own a
        // submenu, since menu() is used at once.
        for (QAction *top : window.menuBar()->actions()) {
            for (QAction *action : top->menu()->actions()) {
                if (top->text() == QStringLiteral("Файл") && action->text() == QStringLiteral("Выход"))
                    action->trigger();
            }
        }
    } else if (source == QStringLiteral("aboutToQuit")) {
        // The signal itself, as the application emits it when its loop ends.
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    } else {
        window._shutdown(source);
    }
}

} // namespace

class TestWindowShutdown : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

private Q_SLOTS:
    void runsOnceInOrder_data();
    void runsOnceInOrder();
    void stopsTimersAndDisconnects_data();
    void stopsTimersAndDisconnects();
    void closingDuringARunningPoolJob_data();
    void closingDuringARunningPoolJob();
    void closingWakesWaitingBackgroundLoops_data();
    void closingWakesWaitingBackgroundLoops();
    // Runs after every data row. The stop belongs to the process and a shut-down leaves it
    // requested, so without the reset the next row would begin already stopped.
    void cleanup() { vy::process_stop().reset(); }
};

// Two window kinds times four sources give eight rows. Only the menu rows log another source than
// they trigger: the exit entry is expected to end in the window's closeEvent.
void TestWindowShutdown::runsOnceInOrder_data()
{
    QTest::addColumn<WindowKind>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("loggedSource");
    for (const auto &[kind, name] :
        { std::pair { WindowKind::Server, "server" }, std::pair { WindowKind::Local, "local" } }) {
        QTest::addRow("%s closeEvent", name) << kind << "closeEvent"
                                             << "closeEvent";
        QTest::addRow("%s menu exit", name) << kind << "menuExit"
                                            << "closeEvent";
        QTest::addRow("%s aboutToQuit", name) << kind << "aboutToQuit"
                                              << "aboutToQuit";
        QTest::addRow("%s update", name) << kind << "update"
                                         << "update";
    }
}

void TestWindowShutdown::runsOnceInOrder()
{
    QFETCH(WindowKind, kind);
    QFETCH(QString, source);
    QFETCH(QString, loggedSource);
    auto window = m_env.window(kind);
    window->show();

    // Capturing starts after the window is built and shown, so the exact counts below cover the
    // shut-down alone.
    LogCapture log;
    trigger(*window, source);
    QVERIFY(window->is_shutting_down());
    // Every later request, from any source, finds the flag set.
    trigger(*window, QStringLiteral("aboutToQuit"));
    window->_shutdown(QStringLiteral("update"));

    QCOMPARE(messages_starting(log, QStringLiteral("Shutdown started"), spdlog::level::info),
        QStringList { QStringLiteral("Shutdown started (source=%1)").arg(loggedSource) });
    QCOMPARE(messages_starting(log, QStringLiteral("Shutdown completed"), spdlog::level::info).size(), 1);
    const QStringList again
        = messages_starting(log, QStringLiteral("Shutdown already in progress"), spdlog::level::debug);
    // One line for each of the two repeated requests above, in the order they were made; the first
    // request must not log one.
    QCOMPARE(again.size(), 2);
    QCOMPARE(again.first(), QStringLiteral("Shutdown already in progress (source=aboutToQuit)"));
    QCOMPARE(again.last(), QStringLiteral("Shutdown already in progress (source=update)"));

    // Both kinds share four steps. The server window adds a "Thread pool" line before and another
    // after "Shutdown state end", six in all, so moving the pool's wait or the state dump breaks
    // the comparison.
    QStringList expected { "Shutdown started (source=" + loggedSource + ")", "Shutdown state start" };
    if (kind == WindowKind::Server)
        expected << "Thread pool";
    expected << "Shutdown state end";
    if (kind == WindowKind::Server)
        expected << "Thread pool";
    expected << "Shutdown completed";
    QCOMPARE(shutdown_lines(log), expected);
    QVERIFY(log.records(spdlog::level::err).empty());
}

// One row per window kind; the two pool tests below call this function to fill their own tables.
void TestWindowShutdown::stopsTimersAndDisconnects_data()
{
    QTest::addColumn<WindowKind>("kind");
    QTest::newRow("server") << WindowKind::Server;
    QTest::newRow("local") << WindowKind::Local;
}

void TestWindowShutdown::stopsTimersAndDisconnects()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.window(kind);
    // One timer hangs on the calendar widget and the other on the window itself, so the shut-down
    // has to find both. The second has no object name, which the log shows as "<unnamed>".
    auto *page_timer = new QTimer(window->calendar_widget());
    page_timer->setObjectName(QStringLiteral("page_refresh_timer"));
    // A minute is far longer than the test, so an inactive timer afterwards was stopped by the
    // shut-down.
    page_timer->start(60000);
    auto *anonymous = new QTimer(window.get());
    anonymous->start(60000);

    LogCapture log;
    window->_shutdown(QStringLiteral("closeEvent"));
    QVERIFY(!page_timer->isActive());
    QVERIFY(!anonymous->isActive());
    const QStringList start = messages_starting(log, QStringLiteral("Shutdown state start"), spdlog::level::info);
    QCOMPARE(start.size(), 1);
    QVERIFY2(start.first().contains(QStringLiteral("page_refresh_timer")), qPrintable(start.first()));
    QVERIFY2(start.first().contains(QStringLiteral("<unnamed>")), qPrintable(start.first()));
    QVERIFY(messages_starting(log, QStringLiteral("Shutdown state end"), spdlog::level::info)
                .first()
                .contains(QStringLiteral("active_timers=<none>")));

    // The context's signals no longer reach the window.
    log.clear();
    // The context comes from the environment, not from the window, so its signals can still be
    // emitted after the shut-down. A handler that was still connected would leave one of the two
    // debug lines looked for below.
    vy::AppContextBase &context = m_env.context(kind);
    Q_EMIT context.workspace_data_changed(QVariantMap { { QStringLiteral("source"), QStringLiteral("test") } });
    Q_EMIT context.on_workspace_db_changed(*context.workspace_session_factory);
    QVERIFY(messages_starting(log, QStringLiteral("Workspace data changed"), spdlog::level::debug).isEmpty());
    QVERIFY(
        messages_starting(log, QStringLiteral("Workspace session factory changed"), spdlog::level::debug).isEmpty());
}

void TestWindowShutdown::closingDuringARunningPoolJob_data()
{
    stopsTimersAndDisconnects_data();
}

void TestWindowShutdown::closingDuringARunningPoolJob()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.window(kind);
    vy::AppContextBase &context = m_env.context(kind);
    // Copied out of the context before the window closes, so that the job and the last check can
    // open sessions without asking the context again.
    const vy::db::SessionFactory factory = *context.workspace_session_factory;

    // A worker in the middle of its work on its own connection while the
    // window closes: the engines are disposed under it, and the pool waits.
    std::atomic<bool> started { false };
    std::atomic<bool> release { false };
    QVariant answer;
    // The factory is captured by value, the flags by reference. The flags are locals of this
    // function, so the job has to end before it returns; closing the window waits for that.
    auto handle = vy::submit(
        [&, factory]() -> QVariant {
            vy::db::Session session = factory.open();
            session.fetch_value(QStringLiteral("SELECT 1"));
            started = true;
            // Holds the job between its two queries with the session open. The second query
            // therefore runs after the shut-down has begun.
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return session.fetch_value(QStringLiteral("SELECT 2"));
        },
        QStringLiteral("test-pending-job"));
    connect(handle.get(), &vy::TaskHandle::result, this, [&](const QVariant &, const QVariant &v) { answer = v; });
    // Without this wait the window could close before the job had started, and nothing would be
    // running to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(started.load(), 10000);

    LogCapture log;
    // The release has to come from a second thread: close() blocks this one until the job ends, so
    // setting the flag after it would be too late.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release = true;
    });
    window->close();
    releaser.join();

    // Checked without a retry: the job must be gone by the time close() returns. The answer below
    // is awaited instead, as its delivery may still need the event loop.
    QVERIFY(vy::active_task_snapshot().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(answer.toInt(), 2, 5000);
    const QStringList start = messages_starting(log, QStringLiteral("Shutdown state start"), spdlog::level::info);
    QVERIFY2(start.first().contains(QStringLiteral("test-pending-job")), qPrintable(start.first()));
    QCOMPARE(messages_starting(log, QStringLiteral("Shutdown completed"), spdlog::level::info).size(), 1);

    // The engine stays usable for whoever still needs it.
    vy::db::Session after = factory.open();
    QCOMPARE(after.fetch_value(QStringLiteral("SELECT 3")).toInt(), 3);
}

void TestWindowShutdown::closingWakesWaitingBackgroundLoops_data()
{
    stopsTimersAndDisconnects_data();
}

// A background loop that pauses through the process stop (the registry
// check's polling) is woken by the shut-down and has ended before the pool's
// wait is over, instead of outliving the window.
void TestWindowShutdown::closingWakesWaitingBackgroundLoops()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.window(kind);
    // Both flags are shared with the job and not borrowed from the stack, so a job that outlived a
    // failed test would still write to valid memory.
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    // The job waits up to 20 seconds on the process stop and stores what wait_for() returns. It
    // must be true, which tells a requested stop from a time that simply ran out.
    auto handle = vy::submit(
        [waiting, woken]() -> QVariant {
            *waiting = true;
            *woken = vy::process_stop().wait_for(std::chrono::seconds(20));
            return {};
        },
        QStringLiteral("test-polling-loop"));
    QTRY_VERIFY_WITH_TIMEOUT(waiting->load(), 10000);

    LogCapture log;
    window->close();
    // Read straight after close(), with no retry, so the loop must have been woken and finished
    // inside that call.
    QVERIFY(woken->load());
    QVERIFY(vy::active_task_snapshot().isEmpty());
    QVERIFY(vy::process_stop().requested());
    QCOMPARE(messages_starting(log, QStringLiteral("Shutdown completed"), spdlog::level::info).size(), 1);
}

// The test class is declared in this source and uses Q_OBJECT, so its generated meta-object code
// is included at the end.
QTEST_MAIN(TestWindowShutdown)
#include "tst_window_shutdown.moc"
