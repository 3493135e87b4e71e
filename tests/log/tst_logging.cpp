/*
 * Checks the application log from two sides. Settings that hold once per process, such as level,
 * folder, categories and the Qt bridge, are tested by running the log probe as a child and reading
 * its files, stdout and stderr. Rotation, restart and retention are tested in this process on a
 * DatedFileSink of its own, where a small size limit and files with a set age bring about the case
 * quickly. Either way the files lie in a temporary folder made anew by init().
 */
#include "log/dated_file_sink.h"
#include "log/log.h"
#include "probe_runner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <spdlog/logger.h>
#include <stdexcept>
#include <utime.h>
#include <zlib.h>

using vy::test::probe_environment;
using vy::test::run_probe;

namespace {

// Only the plain dated name counts as active; a rotated one such as "app_20200102.1.log" has a
// number before the suffix and does not match.
const QRegularExpression ACTIVE_NAME(QStringLiteral("^app_\\d{8}\\.log$"));

// Sorted by name, which the tests that compare whole lists rely on. A folder that does not exist
// gives an empty list.
QStringList files_in(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

// The one active log file in `dir`, or an empty string.
QString active_log(const QString &dir)
{
    // Two matches count as none: a test that finds a second dated log fails instead of reading one
    // of them by chance.
    const QStringList names = files_in(dir).filter(ACTIVE_NAME);
    return names.size() == 1 ? QDir(dir).filePath(names.first()) : QString();
}

// An empty path, as active_log() returns when it finds no single log, also ends here as empty
// text, so read_text(active_log(dir)) can be chained and fails at the check of the content.
QString read_text(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Empty parts are dropped, so the newline after the last record does not add to the line counts
// compared below.
QStringList lines_of(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool contains_line_with(const QString &text, const QString &part)
{
    for (const QString &line : lines_of(text))
        if (line.contains(part))
            return true;
    return false;
}

// Unpacks one gzip stream in memory. A file that cannot be opened gives an empty result, a damaged
// or cut-off one the marker text at the end; neither ends in a newline, so the rotation test
// rejects both.
QByteArray gunzip(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray in = f.readAll();
    z_stream zs {};
    // 15 is the largest window zlib knows, and adding 16 makes it expect a gzip header and check
    // the gzip trailer, which a plain zlib stream would not satisfy.
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return {};
    zs.next_in = reinterpret_cast<Bytef *>(in.data());
    zs.avail_in = uInt(in.size());
    QByteArray out;
    char buf[4096];
    int rc = Z_OK;
    // Each pass fills at most 4096 bytes. Input that stops too early brings an error code instead
    // of Z_OK, so the loop ends there as well.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // What inflate() left free is subtracted: for 920 bytes of content, 3176 of the 4096 stay
        // free and 920 are appended.
        out.append(buf, int(sizeof buf - zs.avail_out));
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : QByteArray("<corrupt gzip>");
}

// Whether anyone but the owner may read, write or enter `path`.
bool open_to_others(const QString &path)
{
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return (QFileInfo(path).permissions() & others) != 0;
}

// Moves access and modification time back, for example by 2678400 s for 31 days, so that retention
// can be tested without waiting. A failed check here leaves only this helper; the calling test
// runs on but is recorded as failed.
void set_age_days(const QString &path, int days)
{
    const auto when = std::time(nullptr) - std::time_t(days) * 86400;
    utimbuf times { when, when };
    QVERIFY(::utime(QFile::encodeName(path).constData(), &times) == 0);
}

} // namespace

class TestLogging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row, but after the _data function. That is why
    // the data tables cannot contain paths below m_dir and use prefixes or placeholders instead.
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_home = m_dir->filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(m_home));
    }

    void file_lines_have_the_documented_layout()
    {
        const QString logs = m_dir->filePath(QStringLiteral("logs"));
        // Letters outside ASCII show that a record reaches the file as UTF-8.
        const QString tag = QStringLiteral("проверка «ё»");
        // The order of the steps fixes the order of the lines: four from the main thread, then the
        // one from the named thread, read as lines[4].
        const auto run = run_probe(
            { QStringLiteral("init-in=") + logs, QStringLiteral("log=") + tag, QStringLiteral("thread-log=side") },
            probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);

        const QString path = active_log(logs);
        QVERIFY2(!path.isEmpty(), qPrintable(files_in(logs).join(QLatin1Char(' '))));
        const QStringList lines = lines_of(read_text(path));
        QCOMPARE(lines.size(), 5); // INFO to CRITICAL, and the thread's record

        // Captures: 1 stamp, 2 level padded to eight characters, 3 thread, 4 function, 5 line
        // number, 6 message. The line number only has to be digits, so edits in the probe do not
        // break the test, whereas renaming log_each_level would.
        static const QRegularExpression layout(QStringLiteral(
            "^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}) \\| ([A-Z ]{8}) \\| vy_log_probe:([^ ]+) \\| "
            "log_probe:([^:]+):(\\d+) - (.*)$"));
        // In the order in which log_each_level writes them; DEBUG is missing because "init-in="
        // starts without debug mode.
        const QStringList levels { QStringLiteral("INFO    "), QStringLiteral("WARNING "), QStringLiteral("ERROR   "),
            QStringLiteral("CRITICAL") };
        for (int i = 0; i < 4; ++i) {
            const QRegularExpressionMatch m = layout.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            const QDateTime stamp = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 300);
            QCOMPARE(m.captured(2), levels[i]);
            QCOMPARE(m.captured(3), QStringLiteral("MainThread"));
            QCOMPARE(m.captured(4), QStringLiteral("log_each_level"));
            QCOMPARE(m.captured(6), tag + QStringLiteral(" at ") + levels[i].trimmed());
        }
        // The function name is not compared here, since the record is written inside a lambda.
        const QRegularExpressionMatch side = layout.match(lines[4]);
        QVERIFY2(side.hasMatch(), qPrintable(lines[4]));
        QCOMPARE(side.captured(3), QStringLiteral("probe-logger"));
        QCOMPARE(side.captured(6), QStringLiteral("side from a thread"));
    }

    void level_follows_the_debug_switch_data()
    {
        // The step ends in "=" because the folder is appended in the test, once init() has made
        // it.
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("debug_lines");
        QTest::newRow("normal") << QStringLiteral("init-in=") << false;
        QTest::newRow("debug") << QStringLiteral("init-debug-in=") << true;
    }

    void level_follows_the_debug_switch()
    {
        QFETCH(QString, step);
        QFETCH(bool, debug_lines);
        const QString logs = m_dir->filePath(QStringLiteral("logs"));
        const auto run = run_probe({ step + logs, QStringLiteral("log=t") }, probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        const QString text = read_text(active_log(logs));
        // An INFO record is there in both rows, so a missing DEBUG line means it was filtered, not
        // that the log is empty.
        QVERIFY(contains_line_with(text, QStringLiteral("| INFO     |")));
        QCOMPARE(contains_line_with(text, QStringLiteral("| DEBUG    | ")), debug_lines);
        QCOMPARE(contains_line_with(text, QStringLiteral("t at DEBUG")), debug_lines);
        // The console gets the same records, without process and thread.
        const QString console = QString::fromUtf8(run.out);
        QCOMPARE(console.contains(QStringLiteral("t at DEBUG")), debug_lines);
        // In the file, process and thread stand between level and location; here the location
        // follows the level directly.
        QVERIFY(console.contains(QStringLiteral("| INFO     | log_probe:log_each_level:")));
        QVERIFY(!console.contains(QStringLiteral("MainThread")));
    }

    void second_init_changes_nothing()
    {
        const QString first = m_dir->filePath(QStringLiteral("first"));
        const QString second = m_dir->filePath(QStringLiteral("second"));
        // The second call differs in both folder and level, so either one taking effect would
        // show: as a new folder or as a DEBUG line.
        const auto run = run_probe(
            { QStringLiteral("init-in=") + first, QStringLiteral("init-debug-in=") + second, QStringLiteral("log=t") },
            probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        QVERIFY(!QFileInfo::exists(second));
        const QString text = read_text(active_log(first));
        QVERIFY(text.contains(QStringLiteral("t at INFO")));
        QVERIFY(!text.contains(QStringLiteral("t at DEBUG")));
    }

    void notes_category_data()
    {
        // An empty optional reaches probe_environment() as "unset", which differs from a variable
        // set to an empty text.
        QTest::addColumn<std::optional<QString>>("env");
        QTest::addColumn<bool>("on_at_start");
        QTest::newRow("unset") << std::optional<QString>() << false;
        QTest::newRow("1") << std::optional<QString>(QStringLiteral("1")) << true;
        QTest::newRow("true is not 1") << std::optional<QString>(QStringLiteral("true")) << false;
    }

    void notes_category()
    {
        QFETCH(std::optional<QString>, env);
        QFETCH(bool, on_at_start);
        const QString logs = m_dir->filePath(QStringLiteral("logs"));
        // Each phase has a tag of its own, so the text of a record tells under which switch
        // position it was written. The variable decides about "start" alone; the later steps
        // override it.
        const auto run
            = run_probe({ QStringLiteral("init-in=") + logs, QStringLiteral("notes=start"), QStringLiteral("notes-on"),
                            QStringLiteral("notes=switched-on"), QStringLiteral("notes-off"),
                            QStringLiteral("notes=switched-off"), QStringLiteral("log=plain") },
                probe_environment(m_home, { { QStringLiteral("VY_NOTES_LOG"), env } }));
        QCOMPARE(run.exit_code, 0);
        const QString file = read_text(active_log(logs));
        const QString console = QString::fromUtf8(run.out);
        for (const QString &sink : { file, console }) {
            QCOMPARE(sink.contains(QStringLiteral("start notes info")), on_at_start);
            QVERIFY(sink.contains(QStringLiteral("switched-on notes info")));
            QVERIFY(!sink.contains(QStringLiteral("switched-off notes info")));
            // The category follows the level too: no DEBUG outside debug mode.
            QVERIFY(!sink.contains(QStringLiteral("notes debug")));
            // The last record shows that switching the category off leaves the main logger
            // running, so the missing "switched-off" line is not due to logging having stopped.
            QVERIFY(sink.contains(QStringLiteral("plain at INFO")));
        }
    }

    void log_folder_choice_data()
    {
        // "{arg}" and "{env}" are replaced in the test, because the folders are not known while
        // this table is built.
        QTest::addColumn<QString>("init_step");
        QTest::addColumn<std::optional<QString>>("env_dir"); // "{env}" stands for a folder of its own
        QTest::addColumn<QString>("expected"); // "arg", "env" or "default"
        QTest::newRow("argument wins") << QStringLiteral("init-in={arg}")
                                       << std::optional<QString>(QStringLiteral("{env}")) << QStringLiteral("arg");
        QTest::newRow("VY_LOG_DIR") << QStringLiteral("init") << std::optional<QString>(QStringLiteral("{env}"))
                                    << QStringLiteral("env");
        // An empty variable counts as not set and does not mean the current folder.
        QTest::newRow("empty VY_LOG_DIR")
            << QStringLiteral("init") << std::optional<QString>(QString()) << QStringLiteral("default");
        QTest::newRow("nothing set") << QStringLiteral("init") << std::optional<QString>() << QStringLiteral("default");
    }

    // The application log moves; the crash log stays in the data folder's "logs".
    void log_folder_choice()
    {
        QFETCH(QString, init_step);
        QFETCH(std::optional<QString>, env_dir);
        QFETCH(QString, expected);
        // The "nested" folders lack their parent as well, so the program has to create the whole
        // path.
        const QMap<QString, QString> dirs {
            { QStringLiteral("arg"), m_dir->filePath(QStringLiteral("arg/nested")) },
            { QStringLiteral("env"), m_dir->filePath(QStringLiteral("env/nested")) },
            { QStringLiteral("default"), QDir(m_home).filePath(QStringLiteral(".vornaly/logs")) },
        };
        // Steps without the placeholder, such as plain "init", pass through unchanged.
        init_step.replace(QStringLiteral("{arg}"), dirs[QStringLiteral("arg")]);
        if (env_dir)
            env_dir->replace(QStringLiteral("{env}"), dirs[QStringLiteral("env")]);
        const auto run = run_probe({ init_step, QStringLiteral("crash"), QStringLiteral("log=t") },
            probe_environment(m_home, { { QStringLiteral("VY_LOG_DIR"), env_dir } }));
        QCOMPARE(run.exit_code, 0);
        // Each of the three folders is checked, not just the expected one: a log must be there
        // exactly when the key matches, so a second copy elsewhere fails too.
        for (auto it = dirs.begin(); it != dirs.end(); ++it)
            QCOMPARE(!active_log(it.value()).isEmpty(), it.key() == expected);
        QVERIFY(QFileInfo::exists(dirs[QStringLiteral("default")] + QStringLiteral("/crash_faulthandler.log")));
        // Without the file name this is only the beginning of the printed path, hence contains().
        const QByteArray expected_path = "crash-path=" + QFile::encodeName(dirs[QStringLiteral("default")]);
        QVERIFY(run.out.contains(expected_path));
    }

    // The logs name accounts, hosts and answers: other users of the machine
    // read none of them, whatever an earlier run left behind.
    void log_files_are_readable_by_their_owner_only()
    {
        const QString logs = QDir(m_home).filePath(QStringLiteral(".vornaly/logs"));
        QVERIFY(QDir().mkpath(logs));
        // Mode 0755: others may enter and list the folder. With the files below at 0644, the
        // program has to tighten what it finds, not merely create new files with the right mode.
        const QFileDevice::Permissions shared = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(logs, shared));
        // The name the probe will use today, so that "init" meets an existing file instead of
        // making a new one.
        const QString today = QStringLiteral("app_") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))
            + QStringLiteral(".log");
        for (const QString &name : { today, QStringLiteral("crash_faulthandler.log") }) {
            vy::test::write_file(QDir(logs).filePath(name), "earlier run\n");
            QVERIFY(QFile::setPermissions(QDir(logs).filePath(name),
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        const QString chosen = m_dir->filePath(QStringLiteral("chosen/nested"));
        const auto run = run_probe(
            { QStringLiteral("crash"), QStringLiteral("init"), QStringLiteral("log=t") }, probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        QVERIFY(!open_to_others(logs));
        for (const QString &name : files_in(logs))
            QVERIFY2(!open_to_others(QDir(logs).filePath(name)), qPrintable(name));
        // Exactly these two files also proves that the loop above had both to look at and that no
        // further file was left in the folder.
        QCOMPARE(files_in(logs), (QStringList { today, QStringLiteral("crash_faulthandler.log") }));

        // A folder the program makes for VY_LOG_DIR is its own; one that was
        // there keeps its mode.
        const QString existing = m_dir->filePath(QStringLiteral("existing"));
        QVERIFY(QDir().mkpath(existing));
        QVERIFY(QFile::setPermissions(existing, shared));
        // The first folder does not exist yet, the second does, with mode 0755. In both the log
        // file itself must be closed to others.
        for (const QString &dir : { chosen, existing }) {
            const auto again = run_probe({ QStringLiteral("init"), QStringLiteral("log=t") },
                probe_environment(m_home, { { QStringLiteral("VY_LOG_DIR"), dir } }));
            QCOMPARE(again.exit_code, 0);
            QVERIFY(!open_to_others(active_log(dir)));
        }
        QVERIFY(!open_to_others(chosen));
        // On Unix, Qt also reports the current user's rights in the User flags. They are not in
        // `shared`, so they are masked out before the comparison.
        QCOMPARE(QFileInfo(existing).permissions()
                & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
            shared);
    }

    void log_folder_that_cannot_be_created_escapes_as_path_error()
    {
        // No folder can be made below a regular file, whatever rights the test runs with, so the
        // failure is certain.
        const QString blocker = m_dir->filePath(QStringLiteral("a-file"));
        vy::test::write_file(blocker, "x");
        const auto run
            = run_probe({ QStringLiteral("init-in=") + blocker + QStringLiteral("/logs") }, probe_environment(m_home));
        // The probe does not catch the exception, so the process ends abnormally. The type name
        // then comes from the C++ runtime's report on stderr.
        QVERIFY(run.status == QProcess::CrashExit || run.exit_code != 0);
        QVERIFY2(run.err.contains("vy::PathError"), run.err.constData());
    }

    void logger_writes_to_stderr_before_init()
    {
        // With no init step at all, records from INFO upwards go to stderr in the console's
        // layout, and no log file appears in the default folder.
        const auto run = run_probe({ QStringLiteral("log=early") }, probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        const QString err = QString::fromUtf8(run.err);
        QVERIFY2(err.contains(QStringLiteral("| INFO     | log_probe:log_each_level:")), qPrintable(err));
        QVERIFY(err.contains(QStringLiteral("early at CRITICAL")));
        QVERIFY(!err.contains(QStringLiteral("early at DEBUG")));
        QVERIFY(files_in(QDir(m_home).filePath(QStringLiteral(".vornaly/logs"))).isEmpty());
    }

    void qt_bridge_routes_warnings_and_above()
    {
        const QString logs = m_dir->filePath(QStringLiteral("logs"));
        // The order matters: the crash handler takes Qt's messages first, and the bridge,
        // installed after it, has to pass them on for the checks of the crash log below to hold.
        const auto run = run_probe({ QStringLiteral("crash-in=") + logs, QStringLiteral("init-in=") + logs,
                                       QStringLiteral("bridge"), QStringLiteral("qt") },
            probe_environment(m_home));
        QCOMPARE(run.exit_code, 0);
        const QString text = read_text(active_log(logs));
        QVERIFY2(contains_line_with(text, QStringLiteral("| WARNING  | ")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("- plain warning")));
        // Qt's critical becomes ERROR, not CRITICAL, and the file is shown without its extension.
        QVERIFY(contains_line_with(text,
            QStringLiteral("| ERROR    | vy_log_probe:MainThread | "
                           "probe_file:probe_function:42 - with a file")));
        QVERIFY(!text.contains(QStringLiteral("a debug")));
        QVERIFY(!text.contains(QStringLiteral("an info")));
        // The crash log's handler, installed before, still gets every message.
        const QString crash = read_text(logs + QStringLiteral("/crash_faulthandler.log"));
        QVERIFY(crash.contains(QStringLiteral("QT[WARN]  plain warning")));
        QVERIFY(crash.contains(QStringLiteral("QT[DEBUG]  a debug")));
    }

    void rotation_compresses_closed_files()
    {
        const QString dir = m_dir->path();
        QStringList expected;
        {
            // The inner scope destroys logger and sink before the files are read, so that nothing
            // is still buffered. With the pattern "%v" a line is the bare message, which makes its
            // length predictable.
            auto sink = std::make_shared<vy::log::DatedFileSink>(dir, 1000);
            sink->set_pattern("%v");
            spdlog::logger lg("rotation", sink);
            for (int i = 0; i < 50; ++i) {
                // The number is padded to three digits ("007"), so all lines are equally long: 11
                // characters, 80 times "x" and a newline make 92 bytes. Ten give 920; an eleventh
                // would make 1012 and pass the limit of 1000.
                const QString line
                    = QStringLiteral("record %1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(80, QLatin1Char('x'));
                expected << line;
                lg.info("{}", line);
            }
        }
        // 92 bytes a line: ten lines a file, four files closed, the fifth active.
        const QString active = active_log(dir);
        QVERIFY(!active.isEmpty());
        const QString stem = QFileInfo(active).completeBaseName();
        QStringList rotated = files_in(dir);
        rotated.removeAll(QFileInfo(active).fileName());
        // Lower numbers are older: the first closed file gets 1, and existing archives are not
        // renamed.
        QCOMPARE(rotated,
            (QStringList { stem + QStringLiteral(".1.log.gz"), stem + QStringLiteral(".2.log.gz"),
                stem + QStringLiteral(".3.log.gz"), stem + QStringLiteral(".4.log.gz") }));

        QVERIFY(!open_to_others(active));
        QString all;
        // With numbers from 1 to 4, order by name is order by age, so joining the archives and
        // then the active file gives the records as written. From ten archives on, ".10" would
        // sort before ".2".
        for (const QString &name : rotated) {
            QVERIFY2(!open_to_others(QDir(dir).filePath(name)), qPrintable(name));
            const QByteArray content = gunzip(QDir(dir).filePath(name));
            QVERIFY2(content.size() <= 1000 && content.endsWith('\n'), qPrintable(name));
            all += QString::fromUtf8(content);
        }
        all += read_text(active);
        // Equality of the whole list shows that no record was lost, doubled or split at a file
        // change.
        QCOMPARE(lines_of(all), expected);

        // A second opinion from a separate program, as gunzip() above uses the same library the
        // test links. Where the tool is missing, the test ends as skipped.
        const QString gzip = QStandardPaths::findExecutable(QStringLiteral("gzip"));
        if (gzip.isEmpty())
            QSKIP("gzip is not installed; the zlib check above passed");
        for (const QString &name : rotated)
            QCOMPARE(QProcess::execute(gzip, { QStringLiteral("-t"), QDir(dir).filePath(name) }), 0);
    }

    void restart_appends_and_rotation_numbers_continue()
    {
        const QString dir = m_dir->path();
        // Each call opens a sink of its own and closes it on return, which is what a restart of
        // the program looks like to the files.
        const auto write = [&](int count, const char *tag) {
            auto sink = std::make_shared<vy::log::DatedFileSink>(dir, 1000);
            sink->set_pattern("%v");
            spdlog::logger lg("restart", sink);
            for (int i = 0; i < count; ++i)
                lg.info("{} {} {}", tag, i, std::string(80, 'y'));
        };
        write(3, "first");
        write(3, "second");
        const QString active = active_log(dir);
        // Three lines of 89 bytes and three of 90 make 537, below the limit, so both runs share
        // one file.
        QCOMPARE(lines_of(read_text(active)).size(), 6);

        // An archive numbered 7 already exists: the next one gets 8, never a clash.
        const QString stem = QFileInfo(active).completeBaseName();
        vy::test::write_file(QDir(dir).filePath(stem + QStringLiteral(".7.log.gz")), "older");
        // The file holds 537 bytes; five more lines of 89 bring it to 982, and the sixth would
        // reach 1071. So the old file is closed with records of all three runs, and the new one
        // starts with "third 5".
        write(6, "third");
        const QString archived = QString::fromUtf8(gunzip(QDir(dir).filePath(stem + QStringLiteral(".8.log.gz"))));
        QVERIFY2(archived.startsWith(QStringLiteral("first 0 ")), qPrintable(archived));
        QVERIFY(archived.contains(QStringLiteral("second 2 ")));
        // The older archive keeps its content, so its number was not reused.
        QCOMPARE(vy::test::read_file(QDir(dir).filePath(stem + QStringLiteral(".7.log.gz"))), QByteArray("older"));
        const QStringList now_active = lines_of(read_text(active_log(dir)));
        QVERIFY(!now_active.isEmpty());
        for (const QString &line : now_active)
            QVERIFY2(line.startsWith(QStringLiteral("third ")), qPrintable(line));
    }

    void retention_deletes_only_old_log_files()
    {
        const QString dir = m_dir->path();
        // The forms that retention must recognise: plain or numbered, compressed or not.
        const QStringList old_logs { QStringLiteral("app_20200101.log"), QStringLiteral("app_20200101.2.log.gz"),
            QStringLiteral("app_20200102.1.log"), QStringLiteral("app_20200103.log.gz") };
        // Equally old, but each name misses the pattern in one way: too few digits, another
        // prefix, another suffix, or text before "app_". The crash log must stay as well.
        const QStringList kept_old { QStringLiteral("app_2020.log"), QStringLiteral("other.log"),
            QStringLiteral("app_20200101.txt"), QStringLiteral("myapp_20200101.log"),
            QStringLiteral("crash_faulthandler.log") };
        // These names carry dates long past but the files are only 29 days old, so keeping them
        // shows that the modification time decides, not the date in the name. With 31 days above,
        // the limit lies between the two.
        const QStringList recent { QStringLiteral("app_20200104.1.log.gz"), QStringLiteral("app_20200105.log") };
        for (const QString &name : old_logs + kept_old) {
            vy::test::write_file(QDir(dir).filePath(name), "x");
            set_age_days(QDir(dir).filePath(name), 31);
        }
        for (const QString &name : recent) {
            vy::test::write_file(QDir(dir).filePath(name), "x");
            set_age_days(QDir(dir).filePath(name), 29);
        }

        // Constructing the sink is enough to delete the old files; nothing is logged here.
        vy::log::DatedFileSink sink(dir);
        for (const QString &name : old_logs)
            QVERIFY2(!QFileInfo::exists(QDir(dir).filePath(name)), qPrintable(name));
        for (const QString &name : kept_old + recent)
            QVERIFY2(QFileInfo::exists(QDir(dir).filePath(name)), qPrintable(name));
    }

    void describe_exception_names_type_and_cause()
    {
        try {
            try {
                throw std::invalid_argument("inner text");
            } catch (...) {
                // Called inside the catch block, this attaches the exception being handled to the
                // new one. The description then names the outer one first and the cause on an
                // indented line of its own.
                std::throw_with_nested(std::runtime_error("outer text"));
            }
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromStdString(vy::log::describe_exception(e)),
                QStringLiteral("std::runtime_error: outer text\n  caused by std::invalid_argument: inner text"));
        }
    }

private:
    // Held by pointer so that init() can replace it; the folder is deleted together with the
    // object.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_home;
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
