/*
 * Exercises the database session layer against real SQLite files: transactions, bound values, row
 * reading, typed errors and the pool of connections behind an engine. Most tests take an engine
 * from fresh_engine, with an empty items table in a new file, work through one or more sessions,
 * then check the outcome through another session or the engine's counters. The helper's own
 * session leaves one idle connection on the test thread, so pool counts start from one, not zero.
 * The tests of ending threads and of dispose also collect Qt warnings through static state, and
 * take them last so that the whole test is covered.
 */
#include "storage/aware_datetime.h"
#include "storage/db_error.h"
#include "storage/engine.h"
#include "storage/session.h"
#include "test_support.h"

#include <QFile>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <mutex>
#include <sqlite3.h>

using namespace vy;
using namespace std::chrono_literals;

namespace {

// Qt warnings seen while a test runs: a connection touched off its thread or
// removed while still referenced shows up here.
class QtWarnings {
public:
    // Only one instance may live at a time. The previous handler sits in a static, so a nested
    // instance would save handle itself there and each message would be forwarded to itself
    // without end.
    QtWarnings() { s_previous = qInstallMessageHandler(&QtWarnings::handle); }
    ~QtWarnings() { qInstallMessageHandler(s_previous); }
    QStringList take()
    {
        const std::lock_guard lock(s_mutex);
        return std::exchange(s_seen, {});
    }

private:
    // Static because Qt takes a plain function pointer. It runs on whichever thread logs the
    // message, hence the mutex around the shared list.
    static void handle(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        if (type >= QtWarningMsg) {
            // The lock covers only the append; it is gone before the message goes on to the
            // previous handler.
            const std::lock_guard lock(s_mutex);
            s_seen << msg;
        }
        if (s_previous)
            s_previous(type, ctx, msg);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline QStringList s_seen;
};

// Covers the whole process, whichever engine or thread opened the connection. The filter leaves
// out connections under other names, such as the one called "plain" below.
QStringList vy_connection_names()
{
    return QSqlDatabase::connectionNames().filter(QStringLiteral("vy_db_"));
}

// Reads through a session of its own, so rows another session has written but not committed are
// not counted.
int count_rows(const db::EnginePtr &engine)
{
    db::Session s(engine);
    return s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM items")).toInt();
}

// Runs `job` on a thread of its own and waits for the thread to end.
template <class F> void run_on_thread(F job)
{
    // The wait must come before the unique_ptr goes out of scope, since destroying a QThread that
    // still runs is fatal. It also lets the job capture the caller's locals by reference.
    std::unique_ptr<QThread> t(QThread::create(std::move(job)));
    t->start();
    QVERIFY(t->wait(30000));
}

} // namespace

class TestDbSession : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    // Number in the last file name given out. It is raised before use, so the first file is s1.db,
    // and no test opens a file that an earlier one filled.
    int m_file = 0;

    // On return the calling thread holds one idle connection to the new file, and
    // connection_count() is already 1. Tests that expect exact counts build on this.
    db::EnginePtr fresh_engine(const db::PoolPolicy &pool = {})
    {
        auto engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("s%1.db").arg(++m_file)), pool);
        db::Session s(engine);
        s.exec(QStringLiteral(
            "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, flag INTEGER)"));
        // CREATE TABLE is transactional in SQLite, so it is committed like any other write before
        // the session ends.
        s.commit();
        return engine;
    }

private Q_SLOTS:
    void sessionEndCommitsOnlyWhenCommitted_data()
    {
        // The second column is the number of rows another session must find afterwards. For
        // "commit then more writes" it is 1: the first row was committed, the second was not.
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("rows");
        QTest::newRow("commit") << "commit" << 1;
        QTest::newRow("scope exit without commit") << "none" << 0;
        QTest::newRow("explicit rollback") << "rollback" << 0;
        QTest::newRow("exception leaves the scope") << "throw" << 0;
        QTest::newRow("commit then more writes") << "commit-then-write" << 1;
    }
    void sessionEndCommitsOnlyWhenCommitted()
    {
        QFETCH(QString, ending);
        QFETCH(int, rows);
        const auto engine = fresh_engine();
        // The session lives inside the try block, so in the "throw" case unwinding destroys it
        // before the handler is entered. In each case it has ended by the time the rows are
        // counted.
        try {
            db::Session s(engine);
            s.exec(QStringLiteral("INSERT INTO items (name) VALUES (?)"), { QStringLiteral("a") });
            // Nothing here begins a transaction explicitly; the INSERT alone must have opened it.
            QVERIFY(s.in_transaction());
            if (ending == QLatin1String("commit"))
                s.commit();
            else if (ending == QLatin1String("rollback"))
                s.rollback();
            else if (ending == QLatin1String("throw"))
                throw std::runtime_error("job failed");
            else if (ending == QLatin1String("commit-then-write")) {
                s.commit();
                // This write falls in a new transaction that the commit above does not cover, so
                // it is dropped when the session ends.
                s.exec(QStringLiteral("INSERT INTO items (name) VALUES (?)"), { QStringLiteral("b") });
            }
        } catch (const std::runtime_error &) {
        }
        QCOMPARE(count_rows(engine), rows);
    }

    // The data folder may be a network share whose files are copied whole:
    // rollback journal, full sync, no side files left behind.
    void sqliteConnectionSettings()
    {
        const QString file = m_sandbox.file(QStringLiteral("settings.db"));
        const auto engine = db::Engine::sqlite(file);
        QCOMPARE(engine->url(), QStringLiteral("sqlite:///") + file);
        db::Session s(engine);
        QCOMPARE(s.fetch_value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("delete"));
        QCOMPARE(s.fetch_value(QStringLiteral("PRAGMA synchronous")).toInt(), 2); // FULL
        // With 0, SQLite does not enforce REFERENCES clauses on this connection.
        QCOMPARE(s.fetch_value(QStringLiteral("PRAGMA foreign_keys")).toInt(), 0);
        // Above zero, a statement that meets a lock held by another connection retries for a while
        // instead of failing at once.
        QVERIFY(s.fetch_value(QStringLiteral("PRAGMA busy_timeout")).toInt() > 0);
        // A write is needed to make the checks below mean something, since reading alone creates
        // no journal. The session is still open at that point, so the journal must go at the
        // commit, not when the connection closes.
        s.exec(QStringLiteral("CREATE TABLE t (x INTEGER)"));
        s.commit();
        QVERIFY(!QFile::exists(file + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(file + QStringLiteral("-journal")));
    }

    // A thread's idle connection holds no page cache: every pool thread that
    // ever read would otherwise keep one.
    void idleConnectionGivesItsPageCacheBack()
    {
        const auto engine = fresh_engine();
        {
            db::Session s(engine);
            // The number added to each name keeps it unique, as the column demands. At 601
            // characters or more, 4000 names come to at least 2.4 MB, well above the 1,000,000
            // bytes the check asks for.
            const QString name(600, QLatin1Char('n'));
            for (int i = 0; i < 4000; ++i)
                s.exec(QStringLiteral("INSERT INTO items (name) VALUES (?)"), { QString(name + QString::number(i)) });
            s.commit();
        }
        sqlite3_int64 while_reading = 0;
        {
            db::Session s(engine);
            QCOMPARE(s.fetch_all(QStringLiteral("SELECT name FROM items")).size(), 4000);
            // Must be read while the session is still open. The figure covers SQLite's allocations
            // in the whole process, so only the difference between two readings says something
            // about this connection.
            while_reading = sqlite3_memory_used();
        }
        const sqlite3_int64 idle = sqlite3_memory_used();
        QCOMPARE(engine->pool_status().open, 1); // the connection stays for the next session
        // The connection is still open, as just checked, so the drop comes from memory it gave
        // back and not from closing it.
        QVERIFY2(while_reading - idle > 1'000'000,
            qPrintable(QStringLiteral("SQLite held %1 bytes while reading, %2 idle").arg(while_reading).arg(idle)));

        // A connection that gave up its cache must still serve the next session, reading its pages
        // from the file again.
        db::Session again(engine);
        QCOMPARE(again.fetch_value(QStringLiteral("SELECT COUNT(*) FROM items")).toInt(), 4000);
    }

    void twoSessionsOnOneThreadUseTwoConnections()
    {
        const auto engine = fresh_engine();
        db::Session outer(engine);
        outer.exec(QStringLiteral("CREATE TEMP TABLE scratch (x INTEGER)")); // lives with its connection
        outer.commit();
        QCOMPARE(outer.fetch_value(QStringLiteral("SELECT COUNT(*) FROM items")).toInt(), 0);
        {
            // A reading session open beside must not block a writer on the same thread.
            db::Session inner(engine);
            QVERIFY(!inner.has_table(QStringLiteral("scratch")));
            inner.exec(QStringLiteral("INSERT INTO items (name) VALUES (?)"), { QStringLiteral("x") });
            // With a rollback journal, a commit needs an exclusive lock, which a read lock still
            // held by the outer session would deny. Both sessions share this thread, so the outer
            // one could not let go during the wait: its finished SELECT must hold no lock by now.
            inner.commit();
            QCOMPARE(engine->pool_status().in_use, 2);
        }
        // The temporary table marks the connection: finding it again proves the outer session kept
        // its own while the inner one came and went.
        QVERIFY(outer.has_table(QStringLiteral("scratch")));
        QCOMPARE(engine->pool_status().in_use, 1);
    }

    void boundValuesAndGeneratedKeys()
    {
        const auto engine = fresh_engine();
        db::Session s(engine);
        const QString insert = QStringLiteral("INSERT INTO items (name, flag) VALUES (?, ?)");
        // The quote and the semicolons would break the statement if the text were pasted into it.
        // Bound, they are plain data and come back unchanged below.
        const qint64 first = s.insert_returning_id(insert, { QStringLiteral("o'hara; DROP TABLE items; --"), true });
        const qint64 second = s.insert_returning_id(insert, { QStringLiteral("b"), false });
        QCOMPARE(second, first + 1);
        const auto row = s.fetch_one(QStringLiteral("SELECT name, flag FROM items WHERE id = ?"), { first });
        QVERIFY(row);
        QCOMPARE(row->value(QStringLiteral("name")).toString(), QStringLiteral("o'hara; DROP TABLE items; --"));
        QCOMPARE(row->value(QStringLiteral("flag")).toInt(), 1); // booleans are stored as 0/1
        QCOMPARE(s.fetch_all(QStringLiteral("SELECT id FROM items WHERE flag = ?"), { false }).size(), 1);
        // An id without a row is no error: fetch_one gives an empty result and fetch_value a null
        // value.
        QVERIFY(!s.fetch_one(QStringLiteral("SELECT id FROM items WHERE id = ?"), { 999 }));
        QVERIFY(s.fetch_value(QStringLiteral("SELECT id FROM items WHERE id = ?"), { 999 }).isNull());
    }

    void rowsReadByColumnIndex()
    {
        const auto engine = fresh_engine();
        db::Session s(engine);
        const QString insert = QStringLiteral("INSERT INTO items (name, flag) VALUES (?, ?)");
        s.insert_returning_id(insert, { QStringLiteral("a"), true });
        // A null QString is stored as NULL, not as empty text; the last check on the maps relies
        // on this.
        s.insert_returning_id(insert, { QString(), false });
        // The quoted alias keeps its capital letter, so the column is named "Id" and a lookup of
        // "id" finds nothing.
        const QString select = QStringLiteral("SELECT name, flag, id AS \"Id\" FROM items ORDER BY id");

        QList<QVariantMap> maps;
        s.for_each_row(select, {}, [&](const db::IndexedRow &row) {
            const db::RowColumns &columns = row.columns();
            QCOMPARE(columns.names(), QStringList({ "name", "flag", "Id" }));
            QCOMPARE(columns.index_of(QStringLiteral("flag")), 1);
            // Names match exactly, as the keys of a fetch_all row do.
            QCOMPARE(columns.index_of(QStringLiteral("id")), -1);
            // The -1 that index_of gives for an unknown column is a valid argument here and reads
            // as null, so a caller need not test for it first.
            QVERIFY(row.value(-1).isNull());
            QVERIFY(row.text(-1).isNull());
            QCOMPARE(row.value(1), row.to_map().value(QStringLiteral("flag")));
            QCOMPARE(row.text(0).isNull(), row.value(0).isNull());
            QCOMPARE(row.text(0), row.value(0).toString());
            maps << row.to_map();
        });
        QCOMPARE(maps, s.fetch_all(select));
        QCOMPARE(maps.size(), 2);
        QVERIFY(maps.at(1).value(QStringLiteral("name")).isNull());

        // A visitor's failure ends the read and reaches the caller.
        int seen = 0;
        // The select has two rows and the counter rises before the throw, so a count of 1 shows
        // that the second row was never visited.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, s.for_each_row(select, {}, [&](const db::IndexedRow &) {
            ++seen;
            throw std::runtime_error("stop");
        }));
        QCOMPARE(seen, 1);
    }

    // Rows past the first are read from SQLite's statement directly; every
    // value must be the one Qt's driver gives, malformed text included.
    void sqliteRowsReadAsTheDriverReadsThem_data()
    {
        // SQLite keeps text in the encoding of the file, so the UTF-16 file takes each value
        // through a conversion on its way to UTF-8 that the UTF-8 file does not need.
        QTest::addColumn<QString>("encoding");
        QTest::newRow("UTF-8 file") << QStringLiteral("UTF-8");
        QTest::newRow("UTF-16 file") << QStringLiteral("UTF-16le");
    }
    void sqliteRowsReadAsTheDriverReadsThem()
    {
        QFETCH(QString, encoding);
        const QString file = m_sandbox.file(QStringLiteral("values%1.db").arg(++m_file));
        // The engine is made directly because fresh_engine creates a table, and an encoding can no
        // longer be chosen once the database has content.
        const auto engine = db::Engine::sqlite(file);
        // Each entry is an SQL expression pasted into an INSERT, so SQLite itself decides the
        // stored type. The first is filler, as the direct reading starts at the second row. A cast
        // from a blob keeps the bytes and takes them in the encoding of the file: X'4180' is
        // malformed in the UTF-8 file, but the single character U+8041 in the UTF-16 one.
        const QStringList values { QStringLiteral("'first row, read by Qt'"), QStringLiteral("NULL"),
            QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("9223372036854775807"), QStringLiteral("1.5"),
            QStringLiteral("-1e300"), QStringLiteral("''"), QStringLiteral("'plain ascii'"),
            QStringLiteral("'Кириллица и ё'"), QStringLiteral("'😀 и 中文'"), QStringLiteral("'a''\"b'"),
            QStringLiteral("CAST(X'EFBBBF41' AS TEXT)"), // a byte-order mark first
            QStringLiteral("CAST(X'610062' AS TEXT)"), // an embedded NUL
            QStringLiteral("CAST(X'C328' AS TEXT)"), // a lead byte without its continuation
            QStringLiteral("CAST(X'4180' AS TEXT)"), // a lone continuation byte
            QStringLiteral("CAST(X'EDA080' AS TEXT)"), // an encoded surrogate
            QStringLiteral("CAST(X'C0AF' AS TEXT)"), // an overlong form
            QStringLiteral("CAST(X'F4908080' AS TEXT)"), // past U+10FFFF
            QStringLiteral("CAST(X'E282' AS TEXT)"), // cut short
            QStringLiteral("CAST(X'EFBFBE' AS TEXT)"), // U+FFFE
            QStringLiteral("CAST(X'EFBFBF' AS TEXT)"), // U+FFFF
            QStringLiteral("CAST(X'EFBFBD' AS TEXT)"), // U+FFFD itself
            QStringLiteral("CAST(X'D09FEFBFBE' AS TEXT)"), QStringLiteral("X'00FF10'"), QStringLiteral("X''") };
        {
            db::Session s(engine);
            // Has to come before the first table, which fixes the encoding for good.
            s.exec(QStringLiteral("PRAGMA encoding = '%1'").arg(encoding));
            // Column v has no declared type, so integers, reals, text and blobs are stored as
            // given, without conversion.
            s.exec(QStringLiteral("CREATE TABLE vals (id INTEGER PRIMARY KEY, v)"));
            // The id equals the index in the list, which ties each row back to its expression. The
            // value is substituted last, so a percent sign in it could not be taken for a
            // placeholder.
            for (qsizetype i = 0; i < values.size(); ++i)
                s.exec(QStringLiteral("INSERT INTO vals (id, v) VALUES (%1, %2)").arg(i).arg(values.at(i)));
            s.commit();
        }
        const QString select = QStringLiteral("SELECT v, id FROM vals ORDER BY id");
        QVariantList expected;
        {
            // The inner scope ends the query and the handle before removeDatabase, which would
            // otherwise warn that the connection is still in use.
            QSqlDatabase plain = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plain"));
            plain.setDatabaseName(file);
            QVERIFY(plain.open());
            QSqlQuery q(plain);
            q.setForwardOnly(true);
            QVERIFY(q.exec(select));
            while (q.next())
                expected << q.value(0);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("plain"));
        // Guards the comparison below, where an index past the end of the expected list would
        // quietly give a null value.
        QCOMPARE(expected.size(), values.size());

        db::Session s(engine);
        QCOMPARE(s.fetch_value(QStringLiteral("PRAGMA encoding")).toString(), encoding);
        qsizetype at = 0;
        s.for_each_row(select, {}, [&](const db::IndexedRow &row) {
            const qsizetype i = at++;
            const QVariant got = row.value(0);
            const QVariant want = expected.value(i);
            // Equality alone is too weak, because QVariant compares numbers across types: an int 1
            // equals a qint64 1. Type and null state are therefore compared as well.
            QVERIFY2(got.typeId() == want.typeId() && got.isNull() == want.isNull() && got == want,
                qPrintable(QStringLiteral("%1: %2 (%3) against %4 (%5)")
                               .arg(values.at(i), got.toString(), QString::fromLatin1(got.typeName()),
                                   want.toString(), QString::fromLatin1(want.typeName()))));
            QCOMPARE(row.value(1), QVariant(qint64(i)));
            // Text read without the QVariant is the value's text, null for NULL.
            const QString text = row.text(0);
            QCOMPARE(text.isNull(), db::text_from_db(got).isNull());
            QCOMPARE(text, want.isNull() ? QString() : want.toString());
            // Required in one direction only: NULL must give a null text, while a null text for
            // another value is judged by the comparison with text_from_db.
            QVERIFY(!want.isNull() || text.isNull());
        });
        // Checks inside the visitor prove nothing if it is not called, so the number of visits is
        // compared too.
        QCOMPARE(at, values.size());
    }

    void failuresAreTypedWithoutValues_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QVariantList>("params");
        // The third column holds a piece of SQLite's own message, matched without regard to case.
        QTest::addColumn<QString>("driverText");
        QTest::newRow("syntax") << "SELEC name FROM items" << QVariantList {} << "syntax error";
        QTest::newRow("missing table") << "SELECT * FROM nowhere WHERE name = ?" << QVariantList { "secret-value" }
                                       << "no such table";
        QTest::newRow("unique violation")
            << "INSERT INTO items (name) VALUES (?)" << QVariantList { "secret-value" } << "UNIQUE";
    }
    void failuresAreTypedWithoutValues()
    {
        QFETCH(QString, sql);
        QFETCH(QVariantList, params);
        QFETCH(QString, driverText);
        const auto engine = fresh_engine();
        {
            db::Session seed(engine);
            // Gives the "unique violation" case its conflict; the other two cases fail before any
            // row matters.
            seed.exec(QStringLiteral("INSERT INTO items (name) VALUES ('secret-value')"));
            seed.commit();
        }
        db::Session s(engine);
        try {
            s.exec(sql, params);
            QFAIL("no DbError");
        } catch (const db::DbError &e) {
            // The statement is kept with its placeholder: an error shows "name = ?", not the value
            // bound to it.
            QCOMPARE(e.sql(), sql);
            QVERIFY2(e.message().contains(driverText, Qt::CaseInsensitive), qPrintable(e.message()));
            const QString what = QString::fromStdString(e.what());
            QVERIFY(what.contains(sql));
            QVERIFY(!what.contains(QStringLiteral("secret-value"))); // bound values stay out of errors
        }
    }

    void poolCapTimesOut()
    {
        // The cap is pool_size plus max_overflow, here 2, so the third session waits 100 ms and
        // then throws.
        const auto engine = fresh_engine({ .pool_size = 1, .max_overflow = 1, .timeout = 100ms });
        db::Session a(engine);
        db::Session b(engine);
        // The braces matter: as a statement, db::Session(engine); would declare a variable named
        // engine instead of opening a session.
        QVERIFY_THROWS_EXCEPTION(db::DbTimeoutError, db::Session { engine });
        // The failed attempt must not stay counted as a connection in use.
        QCOMPARE(engine->pool_status().in_use, 2);
    }

    void freedConnectionEndsTheWait()
    {
        // Both allowed connections are taken below. The long timeout means the worker can succeed
        // only through the release, not by outlasting a short limit.
        const auto engine = fresh_engine({ .pool_size = 1, .max_overflow = 1, .timeout = 30000ms });
        auto a = std::make_unique<db::Session>(engine);
        db::Session b(engine);
        QSemaphore started;
        std::atomic<bool> served { false };
        std::unique_ptr<QThread> t(QThread::create([&] {
            // Signals that the worker runs, not that it already waits. Either order passes: if the
            // connection is given back first, the session simply opens without waiting.
            started.release();
            db::Session s(engine); // waits until `a` is given back
            served = s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM items")).isValid();
        }));
        t->start();
        QVERIFY(started.tryAcquire(1, 30000));
        a.reset();
        QVERIFY(t->wait(30000));
        QVERIFY(served);
    }

    void overflowConnectionsCloseWhenReleased()
    {
        const auto engine = fresh_engine({ .pool_size = 1, .max_overflow = 3, .timeout = 1000ms });
        {
            // Three at once stay under the cap of 4: one regular connection and two of the three
            // overflow ones.
            db::Session a(engine), b(engine), c(engine);
            QCOMPARE(engine->pool_status().open, 3);
        }
        QCOMPARE(engine->pool_status().open, 1); // one kept for reuse
        // This counter rises with each connection opened and does not fall when one closes, so an
        // unchanged value proves reuse.
        const int opened = engine->connection_count();
        {
            db::Session again(engine);
        }
        QCOMPARE(engine->connection_count(), opened); // reused, not reopened
    }

    void endingThreadClosesItsConnections()
    {
        QtWarnings warnings;
        const auto engine = fresh_engine();
        // Closes the idle connection fresh_engine left on this thread; otherwise the open count
        // could not reach 0 below.
        engine->dispose();
        QCOMPARE(vy_connection_names(), QStringList());

        // A plain thread and an expiring pool thread.
        run_on_thread([&] {
            db::Session s(engine);
            s.exec(QStringLiteral("INSERT INTO items (name) VALUES ('t')"));
            s.commit();
        });
        // QThread::wait may return just before the thread's thread_local cleanup ran.
        QTRY_COMPARE_WITH_TIMEOUT(engine->pool_status().open, 0, 30000);

        QThreadPool pool;
        // The connection lasts as long as the pool thread, not just the task. A thread's default
        // expiry is 30 seconds, as long as the wait below; 20 ms ends it well before.
        pool.setExpiryTimeout(20);
        pool.start([&] {
            db::Session s(engine);
            s.exec(QStringLiteral("INSERT INTO items (name) VALUES ('p')"));
            s.commit();
        });
        QVERIFY(pool.waitForDone(30000));
        QTRY_COMPARE_WITH_TIMEOUT(engine->pool_status().open, 0, 30000);
        QVERIFY(vy_connection_names().isEmpty());
        // Has to be checked before count_rows, which opens a fourth connection on this thread.
        QCOMPARE(engine->connection_count(), 3); // this thread's, the plain thread's, the pool thread's
        QCOMPARE(count_rows(engine), 2);
        QCOMPARE(warnings.take(), QStringList());
    }

    void disposeSparesSessionsInUse()
    {
        QtWarnings warnings;
        const auto engine = fresh_engine();
        QCOMPARE(engine->pool_status().open, 1); // this thread's idle connection

        // The two semaphores fix the order: the worker is inside an open transaction before
        // dispose() runs, and writes again only after it returned.
        QSemaphore opened, disposed;
        // A plain bool is enough, as it is read only after the wait for the thread has succeeded.
        bool worker_ok = false;
        std::unique_ptr<QThread> t(QThread::create([&] {
            try {
                db::Session s(engine);
                s.exec(QStringLiteral("INSERT INTO items (name) VALUES ('before')"));
                opened.release();
                disposed.acquire();
                // Continues the transaction begun before dispose(), so the one commit keeps both
                // rows and the count below is 2.
                s.exec(QStringLiteral("INSERT INTO items (name) VALUES ('after')"));
                s.commit();
                worker_ok = true;
            } catch (const std::exception &e) {
                qWarning("worker failed: %s", e.what());
            }
        }));
        t->start();
        QVERIFY(opened.tryAcquire(1, 30000));
        engine->dispose();
        QCOMPARE(engine->pool_status().open, 1); // only the worker's, still in use
        disposed.release();
        QVERIFY(t->wait(30000));
        QVERIFY(worker_ok);
        // Compared once, with no retry as in endingThreadClosesItsConnections: here the connection
        // has to close with its session, not in the thread's later clean-up.
        QCOMPARE(engine->pool_status().open, 0);

        const int opened_before = engine->connection_count();
        QCOMPARE(count_rows(engine), 2); // reopens lazily
        QCOMPARE(engine->connection_count(), opened_before + 1);
        QCOMPARE(warnings.take(), QStringList());
    }

    void factoryCopiesShareTheRole()
    {
        const auto engine = fresh_engine();
        db::SessionFactory factory(engine);
        QCOMPARE(factory.vy_db_role(), QStringLiteral("unknown"));
        // Copied before the role is set, so finding the new role in the copy shows that both share
        // one state.
        const db::SessionFactory copy = factory;
        factory.set_vy_db_role(QStringLiteral("local"));
        QCOMPARE(copy.vy_db_role(), QStringLiteral("local"));
        QVERIFY(copy == factory);
        // Equality follows that shared state: a factory built separately on the same engine is not
        // equal.
        QVERIFY(!(db::SessionFactory(engine) == factory));
        QCOMPARE(copy.open().fetch_value(QStringLiteral("SELECT COUNT(*) FROM items")).toInt(), 0);
    }
};

// Supplies a QCoreApplication, which Qt needs to load its SQL driver plugins, and requires no
// display.
QTEST_GUILESS_MAIN(TestDbSession)
#include "tst_db_session.moc"
