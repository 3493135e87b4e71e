/*
 * Lets two probe processes sleep side by side, one with VY_DEBUG set and one without, and checks
 * that only the first writes periodic stack dumps to its crash log. Each process has a home of its
 * own, since the "crash" step names no folder and the log then lands below HOME.
 */
#include "probe_runner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using vy::test::probe_environment;

// The periodic dump runs every 10 s, so this case lasts that long.
class TestCrashLogPeriodic : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void debug_mode_dumps_all_stacks_every_ten_seconds()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString debug_home = dir.filePath(QStringLiteral("debug"));
        const QString plain_home = dir.filePath(QStringLiteral("plain"));
        QVERIFY(QDir().mkpath(debug_home) && QDir().mkpath(plain_home));

        // Both runs last equally long; only VY_DEBUG tells them apart.
        const QStringList steps { QStringLiteral("crash"), QStringLiteral("sleep=12500") };
        // A sleep of 12.5 s spans the dump due at 10 s with 2.5 s to spare, and ends well before a
        // second one at 20 s.
        QProcess debug_run;
        debug_run.setProcessEnvironment(
            probe_environment(debug_home, { { QStringLiteral("VY_DEBUG"), QStringLiteral("1") } }));
        QProcess plain_run;
        plain_run.setProcessEnvironment(probe_environment(plain_home));
        // Both are started before either is waited for, so the sleeps overlap and the test takes
        // about 12.5 s, not 25.
        debug_run.start(vy::test::probe_path(), steps);
        plain_run.start(vy::test::probe_path(), steps);
        QVERIFY(debug_run.waitForStarted(30000) && plain_run.waitForStarted(30000));
        const qint64 pid = debug_run.processId();
        // The dump thread stops at exit: the process ends normally, without waiting.
        QVERIFY(debug_run.waitForFinished(60000) && plain_run.waitForFinished(60000));
        QCOMPARE(debug_run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(debug_run.exitCode(), 0);
        QCOMPARE(plain_run.exitCode(), 0);

        const auto crash_log = [](const QString &home) {
            return QString::fromUtf8(
                vy::test::read_file(home + QStringLiteral("/.vornaly/logs/crash_faulthandler.log")));
        };
        const QString debug_text = crash_log(debug_home);
        QVERIFY2(debug_text.contains(QStringLiteral(" | Periodic stack dump of all threads (debug mode)\n")),
            qPrintable(debug_text));
        // The current thread is the one that writes the dump; the main thread appears below as a
        // plain "Thread" with the pid as its id.
        QVERIFY(debug_text.contains(QStringLiteral("Current thread ")));
        // The main thread, asleep, answered with its frames.
        const QRegularExpression main_block(
            QStringLiteral("\nThread %1 \\(vy_log_probe\\):\n[^\n]*\\[0x[0-9a-f]+\\]\n").arg(pid));
        QVERIFY2(main_block.match(debug_text).hasMatch(), qPrintable(debug_text));

        const QString plain_text = crash_log(plain_home);
        // This proves that the log was written and read; without it, the missing dump below would
        // also hold for an empty text.
        QVERIFY(plain_text.contains(QStringLiteral("Crash diagnostics initialized")));
        QVERIFY(!plain_text.contains(QStringLiteral("Periodic stack dump")));
    }
};

QTEST_GUILESS_MAIN(TestCrashLogPeriodic)
#include "tst_crash_log_periodic.moc"
