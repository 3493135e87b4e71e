/*
 * Crashes a child process on purpose and checks the crash log it leaves behind, because a fatal
 * signal or an uncaught exception ends the process it happens in. A case starts the log probe with
 * a "crash-in=" step first, so that the handlers are in place before the step under test, and
 * reads the file after the child has ended. The helpers split that text in two: timestamped
 * messages, and untimestamped stack blocks under a header line. All paths lie in a temporary
 * folder that init() makes anew, so no case sees another's log.
 */
#include "probe_runner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using vy::test::probe_environment;
using vy::test::run_probe;

namespace {

// Capture 1 is the stamp, 23 characters with the date in the first 10 and the time from index 11;
// capture 2 is the message, including any leading spaces of its own.
const QRegularExpression STAMPED(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}) \\| (.*)$"));
// A frame is known by its end alone, an address such as "[0x7f12ab]" in lower-case hex, so symbol
// and module names may vary.
const QRegularExpression FRAME(QStringLiteral("\\[0x[0-9a-f]+\\]$"));

// A file that cannot be opened reads as empty text. A check that something is absent would then
// pass by itself, so pair it with one that something is present.
QString read_text(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Dropping empty parts keeps the final newline from counting as a line; blank lines between blocks
// vanish too.
QStringList lines_of(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The messages of the timestamped lines, in order.
QStringList messages_of(const QString &text)
{
    QStringList out;
    for (const QString &line : lines_of(text)) {
        const QRegularExpressionMatch m = STAMPED.match(line);
        if (m.hasMatch())
            out << m.captured(2);
    }
    return out;
}

// The frame lines of the block under the first line matching `header`.
QStringList block_under(const QString &text, const QRegularExpression &header)
{
    // The header is not part of the result, and no match gives an empty list. The block ends at
    // the first line that is neither a frame nor indented by two spaces; a blank line does not end
    // it, as lines_of() has already dropped it.
    const QStringList lines = lines_of(text);
    QStringList block;
    bool inside = false;
    for (const QString &line : lines) {
        if (inside) {
            if (!FRAME.match(line).hasMatch() && !line.startsWith(QLatin1String("  ")))
                break;
            block << line;
        } else if (header.match(line).hasMatch()) {
            inside = true;
        }
    }
    return block;
}

// Indented lines without an address do not count, so a block holding nothing but remarks fails
// this check.
bool has_frames(const QStringList &block)
{
    for (const QString &line : block)
        if (FRAME.match(line).hasMatch())
            return true;
    return false;
}

} // namespace

class TestCrashLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row. Resetting m_dir
    // deletes the previous folder with its logs. The "logs" folder is only named here, not made:
    // creating it is left to the probe.
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_home = m_dir->filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(m_home));
        m_logs = m_dir->filePath(QStringLiteral("logs"));
        m_crash = m_logs + QStringLiteral("/crash_faulthandler.log");
    }

    void qt_messages_become_crash_log_lines()
    {
        const auto run
            = run_probe({ QStringLiteral("crash-in=") + m_logs, QStringLiteral("qt") }, probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        const QString text = read_text(m_crash);
        // Every line of this file is a timestamped one.
        QCOMPARE(messages_of(text).size(), lines_of(text).size());
        // Comparing the whole list also fixes the order and rules out extra lines. The location
        // stands between two spaces, so a message without one shows both spaces in a row.
        QCOMPARE(messages_of(text),
            (QStringList {
                QStringLiteral("Crash diagnostics initialized"),
                QStringLiteral("QT[DEBUG]  a debug"),
                QStringLiteral("QT[INFO]  an info"),
                QStringLiteral("QT[WARN]  plain warning"),
                QStringLiteral("QT[CRITICAL] probe_file.cpp:42 with a file"),
            }));
        // Qt's own output stays silent.
        QVERIFY2(!run.err.contains("plain warning"), run.err.constData());
    }

    void crash_log_is_emptied_at_each_start()
    {
        const auto first = run_probe({ QStringLiteral("crash-in=") + m_logs, QStringLiteral("qt-warning=first-run") },
            probe_environment(m_home));
        QCOMPARE(first.exit_code, 0);
        QVERIFY(read_text(m_crash).contains(QStringLiteral("first-run")));
        const auto second = run_probe({ QStringLiteral("crash-in=") + m_logs, QStringLiteral("qt-warning=second-run") },
            probe_environment(m_home));
        QCOMPARE(second.exit_code, 0);
        // Equality, not contains(), is what proves that nothing of the first run is left.
        QCOMPARE(messages_of(read_text(m_crash)),
            (QStringList { QStringLiteral("Crash diagnostics initialized"), QStringLiteral("QT[WARN]  second-run") }));
    }

    void later_calls_return_the_first_path()
    {
        const QString other = m_dir->filePath(QStringLiteral("other"));
        const auto run = run_probe(
            { QStringLiteral("crash-in=") + m_logs, QStringLiteral("crash-in=") + other }, probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        const QByteArray line = "crash-path=" + QFile::encodeName(m_crash) + '\n';
        // Both calls print the path of the first one, and the second folder is not even created.
        // The single "initialized" message below shows that the second call did not set up the log
        // again.
        QCOMPARE(run.out, line + line);
        QVERIFY(!QFileInfo::exists(other));
        QCOMPARE(messages_of(read_text(m_crash)), QStringList { QStringLiteral("Crash diagnostics initialized") });
    }

    void unopenable_crash_log_installs_nothing()
    {
        // A folder in the file's place makes the open fail whatever rights the test runs with,
        // which a read-only mode would not do for root.
        QVERIFY(QDir().mkpath(m_crash)); // a folder where the file should be
        const auto run
            = run_probe({ QStringLiteral("crash-in=") + m_logs, QStringLiteral("qt-warning=still-on-stderr") },
                probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        QVERIFY(run.out.contains("crash-path=none"));
        QVERIFY2(run.err.contains("still-on-stderr"), run.err.constData());
    }

    void fatal_signal_dumps_the_stacks_of_all_threads()
    {
        // A zone far from the machine's shows that signal-time stamps are local time.
        const QTimeZone zone("Asia/Vladivostok");
        QVERIFY(zone.isValid());
        // The process is driven by hand here because the test needs its pid, which ProbeRun does
        // not carry.
        QProcess probe;
        probe.setProcessEnvironment(
            probe_environment(m_home, { { QStringLiteral("TZ"), QStringLiteral("Asia/Vladivostok") } }));
        probe.start(vy::test::probe_path(), { QStringLiteral("crash-in=") + m_logs, QStringLiteral("segv") });
        QVERIFY(probe.waitForStarted(30000));
        // To be read while the child runs: QProcess reports 0 once it has finished.
        const qint64 pid = probe.processId();
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);

        const QString text = read_text(m_crash);
        const QStringList messages = messages_of(text);
        QVERIFY2(messages.contains(QStringLiteral("Fatal signal SIGSEGV (Segmentation fault)")), qPrintable(text));
        for (const QString &line : lines_of(text)) {
            const QRegularExpressionMatch m = STAMPED.match(line);
            if (!m.hasMatch())
                continue;
            // The stamp is read in the child's zone. Had the child written UTC, it would be ten
            // hours off, 36000 s, far over the 300 s allowed.
            const QDateTime stamp(QDate::fromString(m.captured(1).left(10), QStringLiteral("yyyy-MM-dd")),
                QTime::fromString(m.captured(1).mid(11), QStringLiteral("HH:mm:ss.zzz")), zone);
            QVERIFY2(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 300, qPrintable(line));
        }

        // The probe raises the signal on its main thread, whose thread id on Linux equals the pid.
        const QStringList current
            = block_under(text, QRegularExpression(QStringLiteral("^Current thread %1 \\(vy_log_probe\\):$").arg(pid)));
        QVERIFY2(has_frames(current), qPrintable(text));
        QVERIFY(current.join(QLatin1Char('\n')).contains(QStringLiteral("vy_log_probe")));
        // The worker's id is unknown here, so it is found by name. The probe waits until the name
        // is set before it raises the signal.
        const QStringList worker
            = block_under(text, QRegularExpression(QStringLiteral("^Thread \\d+ \\(probe-worker\\):$")));
        QVERIFY2(has_frames(worker), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("(no answer)")));
    }

    void uncaught_exceptions_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("line");
        // The second column is a regular expression, because the thread case holds an id that
        // changes from run to run.
        QTest::newRow("main thread") << QStringLiteral("throw=boom-main")
                                     << QStringLiteral("^Unhandled exception: std::runtime_error: boom-main$");
        QTest::newRow("other thread")
            << QStringLiteral("thread-throw=boom-thread")
            << QStringLiteral("^Thread exception in probe-thrower \\(tid \\d+\\): std::runtime_error: boom-thread$");
    }

    void uncaught_exceptions()
    {
        QFETCH(QString, step);
        QFETCH(QString, line);
        const auto run = run_probe({ QStringLiteral("crash-in=") + m_logs, step }, probe_environment(m_home));
        QCOMPARE(run.status, QProcess::CrashExit);
        const QString text = read_text(m_crash);
        const QRegularExpression expected(line);
        const QStringList messages = messages_of(text);
        // The exception line is searched among the stamped messages, while the stack header below
        // is matched against raw lines, as it carries no stamp.
        QVERIFY2(std::any_of(
                     messages.begin(), messages.end(), [&](const QString &m) { return expected.match(m).hasMatch(); }),
            qPrintable(text));
        QVERIFY(has_frames(block_under(text, QRegularExpression(QStringLiteral("^Stack of the failing thread:$")))));
        // Then the handler installed before ran: the C++ runtime's report, and its abort.
        QVERIFY2(run.err.contains("terminate called after throwing an instance of 'std::runtime_error'"),
            run.err.constData());
        // The abort that ends the process raises a signal of its own, so one exception leaves two
        // records: the exception and then SIGABRT.
        QVERIFY(messages.contains(QStringLiteral("Fatal signal SIGABRT (Aborted)")));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_home;
    QString m_logs;
    QString m_crash;
};

QTEST_GUILESS_MAIN(TestCrashLog)
#include "tst_crash_log.moc"
