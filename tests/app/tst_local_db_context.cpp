/*
 * Checks the object that holds the open per-user SQLite workspace: which file a user gets, how
 * opening and switching are announced, and what remains when an opening fails. The slots share one
 * sandbox with a data and a log folder, set up once before the first of them, and developer
 * settings are reset before each run. Files stay in the sandbox between slots, so a test that
 * needs a new database must use a name of its own. Expected log lines are counted by reading the
 * log files back from a recorded offset. The process-wide context is left to the last slot,
 * because it starts out unopened only once.
 */
#include "app/local_db_context.h"
#include "storage/base.h"
#include "storage/bootstrap.h"
#include "app/workspace_tables.h"
#include "modules/core/local_settings.h"
#include "app/migrations.h"
#include "log/log.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <memory>

using namespace vy;

namespace {

// What the program logged since the capture began, read back from the log
// files of the test's sandbox (logging is set up once, at debug level).
class LogCapture {
public:
    // Remembers how many bytes the logs hold now, so a capture must be created before the action
    // it observes. m_dir has to stay declared ahead of m_start, since all() reads it while m_start
    // is being initialised.
    explicit LogCapture(QString dir)
        : m_dir(std::move(dir))
        , m_start(all().size())
    {
    }

    // Reads the files again on each call, so one capture can be queried before and after a step.
    // The level is matched together with the "| " in front of it, which keeps the same word inside
    // a message from counting.
    int count(const QString &level, const QString &fragment) const
    {
        int n = 0;
        // Skipping m_start bytes works as long as new lines land at the end of the joined text,
        // that is, in the last file by name.
        for (const QString &line : QString::fromUtf8(all().mid(m_start)).split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("| ") + level) && line.contains(fragment))
                ++n;
        }
        return n;
    }

private:
    QByteArray all() const
    {
        // Lines still buffered in the logger would be missing from the files, making both the
        // start offset and later counts too low.
        log::flush_logs();
        QByteArray bytes;
        const QDir dir(m_dir);
        for (const QString &name : dir.entryList({ QStringLiteral("*.log") }, QDir::Files, QDir::Name))
            bytes += test::read_file(dir.filePath(name));
        return bytes;
    }

    QString m_dir;
    qsizetype m_start;
};

// What a workspace file holds besides its rows of data: every schema object
// with its SQL, the migrations recorded in order, and the keys of vy_meta.
QStringList schema_dump(const QString &file)
{
    const auto engine = db::Engine::sqlite(file);
    QStringList dump;
    {
        // The inner block ends the session before the engine is disposed.
        db::Session s(engine);
        // Sorting by type and name makes the dump independent of creation order. SQLite's own
        // objects, such as automatic indexes, are filtered out by their sqlite_ prefix.
        for (const QVariantMap &row : s.fetch_all(QStringLiteral(
                 "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name")))
            dump << QStringLiteral("%1 %2 on %3: %4")
                        .arg(row.value(QStringLiteral("type")).toString(), row.value(QStringLiteral("name")).toString(),
                            row.value(QStringLiteral("tbl_name")).toString(), row.value(QStringLiteral("sql")).toString());
        // Sorted by id and not by name, so a different order of recording counts as a difference.
        for (const QVariantMap &row : s.fetch_all(QStringLiteral("SELECT name FROM schema_migrations ORDER BY id")))
            dump << QStringLiteral("migration ") + row.value(QStringLiteral("name")).toString();
        // Only keys are dumped, because values such as db_guid may differ between two otherwise
        // equal files.
        for (const QVariantMap &row : s.fetch_all(QStringLiteral("SELECT key FROM vy_meta ORDER BY key")))
            dump << QStringLiteral("meta ") + row.value(QStringLiteral("key")).toString();
    }
    engine->dispose();
    return dump;
}

// Returns -1 when table t does not exist, which keeps "no table" apart from an empty table's 0. It
// opens the file with an engine of its own, independent of any context.
int count_rows(const QString &file)
{
    const auto engine = db::Engine::sqlite(file);
    db::Session s(engine);
    if (!s.has_table(QStringLiteral("t")))
        return -1;
    return s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM t")).toInt();
}

} // namespace

class TestLocalDbContext : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

    // Builds paths in the folder given to set_data_directory, so they can be compared directly
    // with those the code under test computes.
    QString data_file(const QString &name) const { return QDir(m_sandbox.file(QStringLiteral("data"))).filePath(name); }
    LogCapture capture() const { return LogCapture(m_sandbox.file(QStringLiteral("logs"))); }

private Q_SLOTS:
    void initTestCase()
    {
        // Debug level is needed because the messages about opening and closing sessions are logged
        // as DEBUG. This also has to happen before the first capture reads the folder.
        log::init_logging(true, m_sandbox.file(QStringLiteral("logs")));
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
    }

    // Qt runs this before every data row too, so developer mode or a path set by one pathForUser
    // row does not leak into the next.
    void init()
    {
        set_developer_mode(false);
        set_developer_db_path(std::nullopt);
    }

    void pathForUser_data()
    {
        QTest::addColumn<QVariant>("userId"); // null: none; qlonglong: a number
        QTest::addColumn<bool>("developer");
        QTest::addColumn<bool>("developerPath");
        QTest::addColumn<QString>("expected"); // "DEV" for the developer path
        QTest::addColumn<bool>("warns");
        const QVariant none;
        QTest::newRow("none") << none << false << false << "vornaly_guest.db" << false;
        // In Qt 6 a variant holding a null QString is not itself null, so this row takes the text
        // branch below and reaches the guest file from there, unlike the row before it.
        QTest::newRow("empty") << QVariant(QString()) << false << false << "vornaly_guest.db" << false;
        QTest::newRow("guest") << QVariant("guest") << false << false << "vornaly_guest.db" << false;
        QTest::newRow("number") << QVariant(qlonglong(42)) << false << false << "vornaly_42.db" << false;
        // Both kinds of slash become underscores, so a/b\c gives vornaly_a_b_c.db in the data
        // folder and not a nested path.
        QTest::newRow("slashes") << QVariant("a/b\\c") << false << false << "vornaly_a_b_c.db" << false;
        // Developer mode redirects real users only; this row and the next stay on the guest file
        // although an override path is set.
        QTest::newRow("dev: none stays guest") << none << true << true << "vornaly_guest.db" << false;
        QTest::newRow("dev: guest stays guest") << QVariant("guest") << true << true << "vornaly_guest.db" << false;
        QTest::newRow("dev: user gets dev path") << QVariant("7") << true << true << "DEV" << false;
        // Without an override path the user keeps the ordinary file, and a warning reports the
        // incomplete setting.
        QTest::newRow("dev: no path set") << QVariant(qlonglong(7)) << true << false << "vornaly_7.db" << true;
    }
    void pathForUser()
    {
        QFETCH(QVariant, userId);
        QFETCH(bool, developer);
        QFETCH(bool, developerPath);
        QFETCH(QString, expected);
        QFETCH(bool, warns);
        const QString dev = m_sandbox.file(QStringLiteral("dev/dev.db"));
        set_developer_mode(developer);
        if (developerPath)
            set_developer_db_path(dev);
        const LogCapture log = capture();
        QString path;
        // Picks the call by the type in the variant: no id, a number or text. Null must be tested
        // first, as converting it would turn "no user" into 0 or an empty string.
        if (userId.isNull())
            path = get_db_path_for_user(std::nullopt);
        else if (userId.typeId() == QMetaType::LongLong)
            path = get_db_path_for_user(userId.toLongLong());
        else
            path = get_db_path_for_user(userId.toString());
        QCOMPARE(path, expected == QLatin1String("DEV") ? dev : data_file(expected));
        QCOMPARE(log.count(QStringLiteral("WARNING"),
                     QStringLiteral("Developer mode is enabled but DB override path is not set")),
            warns ? 1 : 0);
    }

    void firstFactoryReadOpensGuestFile()
    {
        LocalDbContext ctx;
        QSignalSpy changed(&ctx, &LocalDbContext::db_changed);
        QVERIFY(!ctx.current_path());
        QVERIFY(!ctx.engine());

        // Creating the context opens nothing. This first request for a factory opens the guest
        // file and announces it with the reason "initial".
        const db::SessionFactory factory = ctx.session_factory();
        const QString guest = data_file(QStringLiteral("vornaly_guest.db"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0), (QVariantList { guest, QStringLiteral("initial") }));
        QCOMPARE(ctx.current_path(), std::optional<QString>(guest));
        QCOMPARE(ctx.engine()->url(), QStringLiteral("sqlite:///") + guest);
        QVERIFY(QFileInfo::exists(guest));
        QCOMPARE(factory.vy_db_role(), QStringLiteral("unknown")); // the contexts set the role

        QVERIFY(ctx.session_factory() == factory); // open now: no second opening
        QCOMPARE(changed.count(), 1);
    }

    void scopedSessionLogsOpenAndClose()
    {
        LocalDbContext ctx;
        const QString file = data_file(QStringLiteral("scoped.db"));
        ctx.switch_to(file);
        const QString url = QStringLiteral("sqlite:///") + file;
        const LogCapture log = capture();
        {
            ScopedSession s = ctx.get_session();
            QCOMPARE(s->fetch_value(QStringLiteral("SELECT 1")).toInt(), 1);
            // Including the URL ties the line to this file. The closing line must still be absent
            // while the session is alive.
            QCOMPARE(log.count(QStringLiteral("DEBUG"), QStringLiteral("Opening DB session for ") + url), 1);
            QCOMPARE(log.count(QStringLiteral("DEBUG"), QStringLiteral("Closed DB session for ")), 0);
            QCOMPARE(ctx.engine()->pool_status().in_use, 1);
        }
        // Leaving the block destroyed the session, which logs the closing and hands the connection
        // back: in_use goes from 1 to 0.
        QCOMPARE(log.count(QStringLiteral("DEBUG"), QStringLiteral("Closed DB session for ") + url), 1);
        QCOMPARE(ctx.engine()->pool_status().in_use, 0);
    }

    void switchAnnouncesEveryOpening()
    {
        LocalDbContext ctx;
        QSignalSpy changed(&ctx, &LocalDbContext::db_changed);
        const QString a = data_file(QStringLiteral("nested/dir/a.db"));
        ctx.switch_to(a);
        // Holding this pointer keeps the old engine alive after the switch, so its pool can be
        // inspected. It also stops the new engine from getting the same address, which would
        // defeat the comparison below.
        const db::EnginePtr first = ctx.engine();
        QVERIFY(QFileInfo::exists(a)); // the folder was created
        ctx.switch_to(a, QStringLiteral("user-switch")); // the same file again: a new engine
        QCOMPARE(changed.count(), 2);
        // "manual" is the reason announced when the caller gives none.
        QCOMPARE(changed.at(0), (QVariantList { a, QStringLiteral("manual") }));
        QCOMPARE(changed.at(1), (QVariantList { a, QStringLiteral("user-switch") }));
        QVERIFY(ctx.engine() != first);
        QCOMPARE(first->pool_status().open, 0); // the old engine was disposed
    }

    // Background work may outlast a switch. A factory taken earlier must go on writing to its own
    // file, even though switching disposes the engine behind it.
    void workerKeepsTheFactoryItTook()
    {
        LocalDbContext ctx;
        const QString a = data_file(QStringLiteral("worker_a.db"));
        const QString b = data_file(QStringLiteral("worker_b.db"));
        const db::SessionFactory old_factory = ctx.switch_to(a);
        {
            db::Session s = old_factory.open();
            s.exec(QStringLiteral("CREATE TABLE t (x INTEGER)"));
            s.commit();
        }
        // Starts at zero, so the worker blocks until the main thread releases it after the switch.
        // Without it the insert could run first and the test would prove nothing.
        QSemaphore switched;
        bool worker_ok = false;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            // An exception escaping the thread function would end the process. Caught here, it
            // leaves worker_ok false and the test fails normally.
            try {
                switched.acquire();
                db::Session s = old_factory.open();
                s.exec(QStringLiteral("INSERT INTO t (x) VALUES (?)"), { 1 });
                s.commit();
                worker_ok = s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM t")).toInt() == 1;
            } catch (const std::exception &e) {
                qWarning("worker failed: %s", e.what());
            }
        }));
        worker->start();
        ctx.switch_to(b);
        switched.release();
        // Waiting for the thread comes before reading worker_ok, a plain bool that the worker
        // writes, and before the locals it captured by reference go away.
        QVERIFY(worker->wait(30000));
        QVERIFY(worker_ok);
        // The row landed in a; b gives -1 because table t was never created there.
        QCOMPARE(count_rows(a), 1);
        QCOMPARE(count_rows(b), -1);
        QCOMPARE(ctx.current_path(), std::optional<QString>(b));
    }

    // A user's first file is created in one transaction; it ends exactly as
    // one made step by step (tables, then every migration, then the
    // bootstrap), with the same migrations recorded.
    void newFileEndsWithTheStepByStepSchema()
    {
        const QString stepwise = data_file(QStringLiteral("stepwise.db"));
        {
            // Builds the reference file by hand, without LocalDbContext. The tables are registered
            // before create_all so that it has them to create, and the session closes before the
            // engine is disposed.
            const db::EnginePtr engine = db::Engine::sqlite(stepwise);
            register_workspace_tables();
            db::Base::create_all(engine);
            run_all_migrations(engine);
            {
                db::Session session(engine);
                bootstrap_after_create(session);
            }
            engine->dispose();
        }
        const QString fresh = data_file(QStringLiteral("vornaly_first.db"));
        // If the file already existed, the switch would not go through creation and the comparison
        // would cover the wrong case.
        QVERIFY(!QFileInfo::exists(fresh));
        {
            LocalDbContext ctx;
            ctx.switch_to(fresh, QStringLiteral("user-switch"));
        }
        const QStringList expected = schema_dump(stepwise);
        QCOMPARE(schema_dump(fresh), expected);
        QStringList migrations;
        // Checks the reference itself against the full migration list, in order. Otherwise two
        // files lacking the same migration would still compare equal.
        for (const auto &[name, migration] : PROJECT_MIGRATIONS)
            migrations << QStringLiteral("migration ") + name;
        QCOMPARE(expected.filter(QRegularExpression(QStringLiteral("^migration "))), migrations);
        QVERIFY(expected.contains(QStringLiteral("meta db_guid")));
        // Opened again, nothing changes.
        {
            LocalDbContext ctx;
            ctx.switch_to(fresh, QStringLiteral("user-switch"));
        }
        QCOMPARE(schema_dump(fresh), expected);
    }

    void failedSwitchKeepsTheOpenFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("parent is a regular file") << "parent-file";
        QTest::newRow("file is not a database") << "garbage";
        QTest::newRow("path is a folder") << "folder";
    }
    void failedSwitchKeepsTheOpenFile()
    {
        QFETCH(QString, kind);
        LocalDbContext ctx;
        const QString good = data_file(QStringLiteral("good.db"));
        ctx.switch_to(good);
        // The engine and factory are kept to show later that the context still holds these very
        // objects and not rebuilt equivalents.
        const db::EnginePtr engine = ctx.engine();
        const db::SessionFactory factory = ctx.session_factory();

        QString bad;
        // The parent folders cannot be created, because one component of the path is a regular
        // file.
        if (kind == QLatin1String("parent-file")) {
            test::write_file(data_file(QStringLiteral("plain_file")), "x");
            bad = data_file(QStringLiteral("plain_file/sub/bad.db"));
        } else if (kind == QLatin1String("garbage")) {
            // 4096 bytes of x lack the header a SQLite file starts with, so the path can be opened
            // but not used as a database.
            bad = data_file(QStringLiteral("garbage.db"));
            test::write_file(bad, QByteArray(4096, 'x'));
        } else {
            // A folder takes the place of the file, so the parent exists and only opening the
            // database itself can fail.
            bad = data_file(QStringLiteral("a_folder.db"));
            QVERIFY(QDir().mkpath(bad));
        }

        // Attached after the good file was opened, so the expected count of 0 concerns the failed
        // switch alone.
        QSignalSpy changed(&ctx, &LocalDbContext::db_changed);
        QVERIFY_THROWS_EXCEPTION(std::exception, ctx.switch_to(bad, QStringLiteral("settings-switch")));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(ctx.current_path(), std::optional<QString>(good));
        QVERIFY(ctx.engine() == engine);
        QVERIFY(ctx.session_factory() == factory);
        // Running a query shows that the old engine still works, not just that the pointer is
        // unchanged: a failed switch must not dispose it.
        QCOMPARE(ctx.get_session()->fetch_value(QStringLiteral("SELECT 1")).toInt(), 1);
        if (kind == QLatin1String("garbage"))
            QCOMPARE(test::read_file(bad), QByteArray(4096, 'x')); // left as it was
    }

    void dsnVariableIsIgnoredWithWarning()
    {
        // The variable is set to a PostgreSQL address, yet the engine's URL must still name the
        // SQLite file. The warning comes with each opening, so two switches give two lines.
        test::EnvGuard dsn("VY_DB_DSN", QByteArray("postgresql://someone@elsewhere/db"));
        LocalDbContext ctx;
        const LogCapture log = capture();
        const QString file = data_file(QStringLiteral("dsn.db"));
        ctx.switch_to(file);
        ctx.switch_to(file);
        QCOMPARE(log.count(QStringLiteral("WARNING"),
                     QStringLiteral("VY_DB_DSN is set and will be ignored for per-user SQLite databases")),
            2);
        QCOMPARE(ctx.engine()->url(), QStringLiteral("sqlite:///") + file);
        QVERIFY(QFileInfo::exists(file));
    }

    // The process-wide context: runs last, it keeps its file open.
    void initDbNeverThrows()
    {
        // The spy is attached before the first attempt, so the total of 2 at the end also shows
        // that the failed init_db announced nothing.
        QSignalSpy changed(&local_db_context(), &LocalDbContext::db_changed);
        const LogCapture log = capture();
        test::write_file(data_file(QStringLiteral("blocker")), "x");
        // The parent is a regular file, so opening fails. init_db reports this by returning false
        // and logging one CRITICAL line, and the context still has no current path.
        QVERIFY(!init_db(data_file(QStringLiteral("blocker/x.db"))));
        QCOMPARE(log.count(QStringLiteral("CRITICAL"), QStringLiteral("init_db failed: ")), 1);
        QVERIFY(!get_current_db_path());

        // Without an argument the guest file is opened, and the earlier failure does not stop a
        // second attempt. The announced reason is "init_db", not the "initial" of a lazy opening.
        QVERIFY(init_db());
        const QString guest = data_file(QStringLiteral("vornaly_guest.db"));
        QCOMPARE(get_current_db_path(), std::optional<QString>(guest));
        const QString other = data_file(QStringLiteral("other.db"));
        switch_local_db(other);
        QCOMPARE(get_current_db_path(), std::optional<QString>(other));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(0), (QVariantList { guest, QStringLiteral("init_db") }));
        QCOMPARE(changed.at(1), (QVariantList { other, QStringLiteral("manual") }));
    }
};

QTEST_GUILESS_MAIN(TestLocalDbContext)
#include "tst_local_db_context.moc"
