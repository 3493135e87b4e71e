/*
 * Starts the probe and the real executables as child processes and judges them from outside, by
 * exit status, standard output and application log. A test builds a StartupEnv, sets the variables
 * it needs, and has its run method start the program and collect the results in a Run; the
 * logging-failure test drives QProcess itself, because it needs standard error. The environment
 * variables VY_STARTUP_PROBE and VY_BIN_DIR must point to the programs before the tests start.
 * Runs made from one StartupEnv share its folders and log, so a fresh object means a fresh home.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// One start of a program in a private home; its application log is read back.
struct Run {
    // These defaults are what a program that could not be started leaves behind, so a check for
    // exit code 0 or for NormalExit fails in that case too.
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    QString out;
    QString log;
};

// Owns a temporary folder and the child environment that points into it. The folder is deleted
// with the object, so logs and data must be read while it is alive.
class StartupEnv {
public:
    StartupEnv()
    {
        // Starting from the caller's environment keeps things such as the library search path. The
        // variables removed next could otherwise leak from the developer's shell and change the
        // result of a test.
        m_env = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "VY_EDITION", "VY_DEBUG", "VY_LOG_DIR", "APPDATA", "VY_PROBE_MODE" })
            m_env.remove(QString::fromLatin1(name));
        m_env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        // log_text reads below this same folder; a test that points LOCALAPPDATA elsewhere gets no
        // log text back.
        m_env.insert(QStringLiteral("LOCALAPPDATA"), m_dir.filePath(QStringLiteral("appdata")));
        // The offscreen platform lets the child create and show windows on a machine without a
        // display.
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    // Takes effect at the next start, since run hands the environment to a new process each time.
    void set(const QString &name, const QString &value) { m_env.insert(name, value); }
    const QProcessEnvironment &environment() const { return m_env; }
    void unset(const QString &name) { m_env.remove(name); }

    // Joins the log files in name order. A missing folder gives an empty string, which run relies
    // on when it counts messages before the first start.
    QString log_text() const
    {
        QString all;
        const QDir logs(m_dir.filePath(QStringLiteral("appdata/Vornaly/logs")));
        for (const QString &name : logs.entryList({ QStringLiteral("app_*.log") }, QDir::Files, QDir::Name)) {
            QFile f(logs.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

    // Every file and folder below one folder of the environment, as paths
    // relative to the environment, sorted.
    QStringList entries_under(const QString &relative) const
    {
        const QDir root(m_dir.path());
        QStringList out;
        // Hidden entries are listed too, so a stray dot file also shows up in the comparison.
        QDirIterator it(root.filePath(relative), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << root.relativeFilePath(it.next());
        // QDirIterator promises no order; sorting makes the list comparable with a fixed one.
        out.sort();
        return out;
    }

    // Starts the program; when `terminate_when_running` is set, sends SIGTERM
    // once the log says the event loop runs (a desktop log-out does the same).
    Run run(const QString &program, bool terminate_when_running = false) const
    {
        // A second run in the same environment appends to the same log.
        const QString running = QStringLiteral("Запуск главного цикла программы");
        // After one finished run the count is 1, and the loop below waits until it becomes 2.
        // Merely looking for the message would find the old one at once and send the signal before
        // the new process is ready.
        const qsizetype runs_before = log_text().count(running);
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(program, {});
        Run r;
        if (!p.waitForStarted(10000))
            return r;
        if (terminate_when_running) {
            QElapsedTimer t;
            t.start();
            while (log_text().count(running) == runs_before && t.elapsed() < 30000
                   && p.state() == QProcess::Running)
                QTest::qWait(50);
            ::kill(pid_t(p.processId()), SIGTERM);
        }
        p.waitForFinished(60000);
        r.exit_code = p.exitCode();
        r.exit_status = p.exitStatus();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        // This is the text of all runs so far in this home, not just of the last one.
        r.log = log_text();
        return r;
    }

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};

// Gives an empty path when the variable is not set; the start then fails and run returns its
// defaults.
QString probe()
{
    return qEnvironmentVariable("VY_STARTUP_PROBE");
}

QString bin(const char *name)
{
    return QDir(qEnvironmentVariable("VY_BIN_DIR")).filePath(QString::fromLatin1(name));
}

// Messages must appear in this order in the log of a normal run.
const QStringList kStartupOrder {
    QStringLiteral("Запуск программы (main entrypoint)"),
    QStringLiteral("Vornaly edition: "),
    QStringLiteral("Инициализация базы данных"),
    QStringLiteral("База данных успешно инициализирована"),
    QStringLiteral("Создание контекста приложения"),
    QStringLiteral("Создание объекта приложения"),
    QStringLiteral("Создание главного окна"),
    QStringLiteral("Главное окно отображено на экране"),
    QStringLiteral("Запуск главного цикла программы"),
    QStringLiteral("Главный цикл завершён, код выхода=0"),
};

// Other messages may stand between the expected ones. A failed check leaves this helper alone, and
// the calling test goes on to its next line although it is already recorded as failed.
void verify_in_order(const QString &log, const QStringList &messages)
{
    qsizetype from = 0;
    for (const QString &m : messages) {
        const qsizetype at = log.indexOf(m, from);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing or out of order: ") + m));
        // Searching on from the end of the match enforces the order: a message of 5 characters
        // found at 10 makes the next search begin at 15.
        from = at + m.size();
    }
}

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the table of rows
// for the slot with the same name without that ending.
class TstStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void edition_is_normalised_once_data()
    {
        QTest::addColumn<QString>("raw"); // "<unset>" for an absent variable
        QTest::addColumn<QString>("edition");
        QTest::newRow("unset") << "<unset>" << "multi";
        QTest::newRow("single") << "single" << "single";
        // Surrounding blanks and letter case must not matter, while a word that is not known falls
        // back to multi, as the "server" row shows.
        QTest::newRow("blanks and case") << " Single " << "single";
        QTest::newRow("upper case") << "SINGLE" << "single";
        QTest::newRow("multi") << "multi" << "multi";
        QTest::newRow("unknown word") << "server" << "multi";
        QTest::newRow("empty") << "" << "multi";
    }
    void edition_is_normalised_once()
    {
        QFETCH(QString, raw);
        QFETCH(QString, edition);
        StartupEnv env;
        env.set(QStringLiteral("VY_PROBE_MODE"), QStringLiteral("info"));
        // StartupEnv has already removed VY_EDITION, so skipping the call leaves it truly absent.
        if (raw != QLatin1String("<unset>"))
            env.set(QStringLiteral("VY_EDITION"), raw);
        const Run r = env.run(probe());
        QCOMPARE(r.exit_code, 0);
        const QString label = edition == QLatin1String("single") ? QStringLiteral("Локальный режим")
                                                                 : QStringLiteral("Серверный режим");
        // For "single" this expects edition=single, the local label both within the title and
        // alone, and org_storage_ui=0; for "multi" the last value is 1.
        const QString block = QStringLiteral("edition=%1\ntitle=Vornaly \u2014 %2\nlabel=%2\norg_storage_ui=%3\n")
                                  .arg(edition, label, edition == QLatin1String("multi") ? "1" : "0");
        // Printed twice, with VY_EDITION changed in between: the edition never moves.
        QCOMPARE(r.out, block + block);
    }

    void window_is_titled_and_closing_ends_with_zero_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::addColumn<QString>("title");
        QTest::newRow("local") << "single" << QStringLiteral("Vornaly \u2014 Локальный режим");
        QTest::newRow("server") << "multi" << QStringLiteral("Vornaly \u2014 Серверный режим");
    }
    void window_is_titled_and_closing_ends_with_zero()
    {
        QFETCH(QString, edition);
        QFETCH(QString, title);
        StartupEnv env;
        env.set(QStringLiteral("VY_PROBE_MODE"), QStringLiteral("close-shown"));
        env.set(QStringLiteral("VY_EDITION"), edition);
        // No signal is needed here, because the probe closes its own window and the event loop
        // then ends.
        const Run r = env.run(probe());
        QCOMPARE(r.exit_status, QProcess::NormalExit);
        QCOMPARE(r.exit_code, 0);
        QVERIFY(r.out.contains(QStringLiteral("shown-title=") + title));
        verify_in_order(r.log, kStartupOrder);
        // The ordered list holds just the prefix of this message, so the edition itself is checked
        // here.
        QVERIFY(r.log.contains(QStringLiteral("Vornaly edition: ") + edition));
    }

    void executables_pick_their_edition_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("edition");
        QTest::newRow("launcher, unset") << "vornaly-multi" << "<unset>" << "multi";
        QTest::newRow("launcher keeps a set value") << "vornaly-multi" << "single" << "single";
        QTest::newRow("entry point, single") << "vornaly" << "single" << "single";
    }
    void executables_pick_their_edition()
    {
        QFETCH(QString, program);
        QFETCH(QString, raw);
        QFETCH(QString, edition);
        StartupEnv env;
        if (raw != QLatin1String("<unset>"))
            env.set(QStringLiteral("VY_EDITION"), raw);
        // The executables do not close themselves, hence the SIGTERM. An unhandled SIGTERM would
        // be reported as CrashExit, so the checks below require the program to turn it into an
        // orderly exit with code 0.
        const Run r = env.run(bin(program.toLatin1().constData()), true);
        QCOMPARE(r.exit_status, QProcess::NormalExit);
        QCOMPARE(r.exit_code, 0);
        verify_in_order(r.log, kStartupOrder);
        QVERIFY(r.log.contains(QStringLiteral("Vornaly edition: ") + edition));
    }

    // The server-edition launcher and the entry point, one after the other in
    // one home, keep the guest database, the device id and the per-user folder
    // in one folder: Qt's data location for "Vornaly", whatever the
    // executable is called and before or after the application object exists.
    void both_executables_share_one_data_folder()
    {
        // Both runs must use this one object; a second one would bring its own home and the
        // sharing could not be seen.
        StartupEnv env;
        const Run server = env.run(bin("vornaly-multi"), true);
        QCOMPARE(server.exit_code, 0);
        QVERIFY(server.log.contains(QStringLiteral("Vornaly edition: multi")));
        env.set(QStringLiteral("VY_EDITION"), QStringLiteral("single"));
        const Run local = env.run(bin("vornaly"), true);
        QCOMPARE(local.exit_code, 0);
        // The log still holds the first run's "multi" line, but "single" can come from the second
        // run alone.
        QVERIFY(local.log.contains(QStringLiteral("Vornaly edition: single")));

        const QStringList expected {
            QStringLiteral("data/Vornaly"),
            QStringLiteral("data/Vornaly/Vornaly"),
            QStringLiteral("data/Vornaly/Vornaly/device_id.txt"),
            QStringLiteral("data/Vornaly/Vornaly/vornaly_guest.db"),
        };
        // The comparison is exact, so an extra file or folder fails as well as a missing one. The
        // search below leaves out the first letter to match both "Vornaly" and "vornaly".
        QCOMPARE(env.entries_under(QStringLiteral("data")), expected);
        // Nothing of ours lands in the home folder itself.
        for (const QString &entry : env.entries_under(QStringLiteral("home")))
            QVERIFY2(!entry.contains(QStringLiteral("ornaly")), qPrintable(entry));
    }

    void failed_window_logs_critical_and_exits_non_zero()
    {
        StartupEnv env;
        env.set(QStringLiteral("VY_PROBE_MODE"), QStringLiteral("throw-window"));
        env.set(QStringLiteral("VY_EDITION"), QStringLiteral("single"));
        env.set(QStringLiteral("VY_DEBUG"), QStringLiteral("1"));
        const Run r = env.run(probe());
        // Checked before the code, since a process killed by a signal may also give a non-zero
        // code.
        QCOMPARE(r.exit_status, QProcess::NormalExit);
        QVERIFY(r.exit_code != 0);
        // The record's line gives the failure's text alone; its type belongs to the trace below it.
        static const QRegularExpression critical(
            QStringLiteral("\\| CRITICAL \\| [^\\n]* - Фатальная ошибка при запуске программы: "
                           "window construction failed on purpose\\n"
                           "\\s+std::runtime_error: window construction failed on purpose\\n"));
        // In the pattern, [^\n]* keeps the match within the CRITICAL line, and the line break
        // right after the failure's text rejects anything appended to it. The whole log is printed
        // on failure.
        QVERIFY2(critical.match(r.log).hasMatch(), qPrintable(r.log));
        QVERIFY(!r.log.contains(QStringLiteral("Главное окно отображено на экране")));
        QVERIFY(!r.log.contains(QStringLiteral("Запуск главного цикла программы")));
        // The shutdown message must be logged even though the event loop was never reached.
        QVERIFY(r.log.contains(QStringLiteral("main : Завершение работы")));
    }

    void unwritable_log_folder_ends_with_an_error()
    {
        StartupEnv env;
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("not-a-folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // If start-up carried on without a log, this mode would print shown-title, which the last
        // check rules out.
        env.set(QStringLiteral("VY_PROBE_MODE"), QStringLiteral("close-shown"));
        env.set(QStringLiteral("VY_EDITION"), QStringLiteral("single"));
        // A folder below a regular file cannot be made, also for root.
        env.set(QStringLiteral("LOCALAPPDATA"), blocker + QStringLiteral("/appdata"));
        QProcess p;
        p.setProcessEnvironment(env.environment());
        p.start(probe(), {});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY(p.exitCode() != 0);
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("cannot set up logging")));
        QVERIFY(!QString::fromUtf8(p.readAllStandardOutput()).contains(QStringLiteral("shown-title=")));
    }

    void only_one_switches_debug_on_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("debug");
        QTest::newRow("1") << "1" << true;
        // Just the exact value "1" counts; other words that look like yes do not.
        QTest::newRow("true") << "true" << false;
        QTest::newRow("0") << "0" << false;
    }
    void only_one_switches_debug_on()
    {
        QFETCH(QString, value);
        QFETCH(bool, debug);
        StartupEnv env;
        env.set(QStringLiteral("VY_PROBE_MODE"), QStringLiteral("close-shown"));
        env.set(QStringLiteral("VY_EDITION"), QStringLiteral("single"));
        env.set(QStringLiteral("VY_DEBUG"), value);
        const Run r = env.run(probe());
        QCOMPARE(r.exit_code, 0);
        // The level is padded to the eight characters of CRITICAL, so DEBUG is followed by three
        // blanks and the separator. Comparing with the flag checks both presence and absence.
        QCOMPARE(r.log.contains(QStringLiteral("| DEBUG    |")), debug);
        QCOMPARE(r.log.contains(QStringLiteral("Аргументы командной строки: ")), debug);
    }
};

// The test process needs no GUI application of its own, as the windows live in the child
// processes. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
