/*
 * Exercises NoteModel against a real notes table, on SQLite and, where a cluster is running, on
 * PostgreSQL. A test builds a Workspace, which creates the tables and a session factory, hands
 * that factory to a model, and uses the workspace's raw SQL to act as a second client. Results are
 * checked from two sides: by what the model returns, and by a row count the workspace takes in a
 * session of its own. Captured log lines show what return values cannot, such as how often the
 * model really read the database. A test that uses WORKSPACE needs a matching _data slot, because
 * the macro fetches the dialect column.
 */
#include "storage/base.h"
#include "storage/session.h"
#include "database_outage.h"
#include "log_capture.h"
#include "modules/calendar/note_model.h"
#include "modules/core/reload_cycle.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace vy;

namespace {

// A notes table on either dialect, a store over it, and raw access beside
// the store for what other clients would do.
class Workspace {
public:
    Workspace(const QString &dialect, const QString &folder)
        : m_db(dialect, folder)
        , m_factory(m_db.engine())
    {
        // Qt Test runs initTestCase before the tests, so the note tables are already registered
        // when this line creates them.
        db::Base::create_all(m_db.engine());
        m_factory.set_vy_db_role(m_db.is_postgres() ? QStringLiteral("org") : QStringLiteral("local"));
    }

    const db::SessionFactory &factory() const { return m_factory; }
    const test::TestDatabase &database() const { return m_db; }

    // Runs the statement in a session of its own and commits it, so sessions opened later see the
    // effect. The model is not told, and its cached list stays as it was.
    void exec(const QString &sql, const QVariantList &params = {}) const
    {
        db::Session session = m_factory.open();
        session.exec(sql, params);
        session.commit();
    }

    // Goes round the model's checks and its cache. The cache tests need a write the model does not
    // know of, and the blank text test needs a row that add_note would refuse.
    void insert_behind(const QDate &date, const QString &text) const
    {
        exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES (?, ?))"), { date, text });
    }

    // Makes the database refuse every insert of exactly this text, as a
    // full disk or a lost connection would refuse a write half-way.
    void refuse_inserts_of(const QString &text) const
    {
        // PostgreSQL triggers call a separate function, while SQLite takes the body inside the
        // trigger. Both compare the whole text, so other inserts still pass. The text is pasted
        // between single quotes and not bound, so callers must pass one without a quote.
        if (m_db.is_postgres()) {
            exec(QStringLiteral("CREATE FUNCTION refuse_note() RETURNS trigger LANGUAGE plpgsql AS "
                                "'BEGIN RAISE EXCEPTION ''insert refused''; END'"));
            exec(QStringLiteral(R"(CREATE TRIGGER refuse_text BEFORE INSERT ON notes FOR EACH ROW )"
                                R"(WHEN (NEW."text" = '%1') EXECUTE FUNCTION refuse_note())")
                     .arg(text));
        } else {
            // RAISE(ABORT) undoes the failing statement but leaves the transaction open. Earlier
            // statements of an edit, such as its delete, vanish only if the model rolls back.
            exec(QStringLiteral(R"(CREATE TRIGGER refuse_text BEFORE INSERT ON notes WHEN NEW."text" = '%1' )"
                                R"(BEGIN SELECT RAISE(ABORT, 'insert refused'); END)")
                     .arg(text));
        }
    }

    // Counts in a new session, so it sees committed rows only and never the model's cached list.
    int row_count() const
    {
        db::Session session = m_factory.open();
        return session.fetch_value(QStringLiteral("SELECT COUNT(*) FROM notes")).toInt();
    }

private:
    // Must stay declared before m_factory: members are initialised in this order, and the factory
    // is built from this database's engine. It is also destroyed after the factory.
    test::TestDatabase m_db;
    db::SessionFactory m_factory;
};

// Matches the start of a line at one exact level. The error lines end in text from the database,
// which differs by dialect, so the tests compare only the fixed beginning.
bool logged(const test::LogCapture &log, spdlog::level::level_enum level, const QString &start)
{
    const auto records = log.records(level);
    return std::any_of(
        records.begin(), records.end(), [&](const test::LogRecord &r) { return r.message.startsWith(start); });
}

// Compares the whole line, at any level, and returns how often it came. Use it where a repeated
// line would be a failure.
int count_logged(const test::LogCapture &log, const QString &line)
{
    const auto records = log.records();
    return int(
        std::count_if(records.begin(), records.end(), [&](const test::LogRecord &r) { return r.message == line; }));
}

// Works on its own copy. The get_notes checks pass both sides through it, so they compare contents
// with duplicates but not order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

const QDate kMarch5(2024, 3, 5);
const QDate kMarch6(2024, 3, 6);
// Logged when the model really reads the table. Its count tells a served cache from a new read,
// even where both would give the same list.
const QString kFullRead = QStringLiteral("Получение всех заметок (полный список)");

} // namespace

// Rows "sqlite" and "postgres"; the postgres row skips without a cluster.
#define WORKSPACE(ws)                                                                                                  \
    QFETCH(QString, dialect);                                                                                          \
    if (dialect == QLatin1String("postgres") && !test::pg_server())                                                    \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");                    \
    Workspace ws(dialect, m_dir.path())

// Qt Test calls a slot with a _data companion once per dialect row, so its body builds a new
// workspace and model each time. The temporary folder outlives them all and is removed with this
// object.
class TestNoteModel : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;


private Q_SLOTS:
    void initTestCase()
    {
        // A failure here stops the run before the tests, which all pass this folder to their
        // workspaces.
        QVERIFY(m_dir.isValid());
        register_note_tables();
        register_note_tables(); // a second registration changes nothing
        QCOMPARE(db::Base::table(QStringLiteral("notes")), notes_table());
    }

    void addReadDelete_data() { test::add_dialect_rows(); }
    void addReadDelete()
    {
        WORKSPACE(ws);
        NoteModel model(ws.factory());
        // Leading and trailing blanks, a line break and a tab show that add_note stores the text
        // untrimmed.
        const QString padded = QStringLiteral("  Позвонить заказчику\n\tпо «ТЗ» ");
        // The later date goes in first, so the order expected below can come only from sorting by
        // date, not from the order of insertion.
        QCOMPARE(model.add_note(kMarch6, QStringLiteral("b")), NoteWriteStatus::Done);
        QCOMPARE(model.add_note(kMarch5, padded), NoteWriteStatus::Done);
        QCOMPARE(model.add_note(kMarch5, QStringLiteral("Дубль")), NoteWriteStatus::Done);
        QCOMPARE(model.add_note(kMarch5, QStringLiteral("Дубль")), NoteWriteStatus::Done);

        QCOMPARE(sorted(model.get_notes(kMarch5).value()),
            sorted({ padded, QStringLiteral("Дубль"), QStringLiteral("Дубль") }));
        // A day without notes gives a present but empty list. A missing value is kept for a failed
        // read, as failuresAreLoggedNotRaised checks.
        QCOMPARE(model.get_notes(QDate(2024, 3, 7)), std::optional<QStringList>(QStringList()));
        // By date, then in the order of creation; the text exactly as given.
        const QList<Note> all { { kMarch5, padded }, { kMarch5, QStringLiteral("Дубль") },
            { kMarch5, QStringLiteral("Дубль") }, { kMarch6, QStringLiteral("b") } };
        QCOMPARE(model.get_all_notes(), std::optional<QList<Note>>(all));

        // Only the exact text of that date identifies a note.
        {
            test::LogCapture log;
            // The four requests miss by letter case, by a trailing space, by trimmed blanks and by
            // date, in that order. A looser match in the delete would turn one of them into Done.
            QCOMPARE(model.delete_note(kMarch5, QStringLiteral("дубль")), NoteWriteStatus::NotFound);
            QCOMPARE(model.delete_note(kMarch5, QStringLiteral("Дубль ")), NoteWriteStatus::NotFound);
            QCOMPARE(model.delete_note(kMarch5, padded.trimmed()), NoteWriteStatus::NotFound);
            QCOMPARE(model.delete_note(kMarch6, QStringLiteral("Дубль")), NoteWriteStatus::NotFound);
            QVERIFY(logged(
                log, spdlog::level::warn, QStringLiteral("Заметка для удаления не найдена (ничего не сделано)")));
        }
        QCOMPARE(ws.row_count(), 4);

        // Of two alike, one goes and the other stays.
        QCOMPARE(model.delete_note(kMarch5, QStringLiteral("Дубль")), NoteWriteStatus::Done);
        QCOMPARE(sorted(model.get_notes(kMarch5).value()), sorted({ padded, QStringLiteral("Дубль") }));
        // The very string that was added finds the note again, blanks included.
        QCOMPARE(model.delete_note(kMarch5, padded), NoteWriteStatus::Done);
        QCOMPARE(model.get_all_notes(),
            std::optional<QList<Note>>({ { kMarch5, QStringLiteral("Дубль") }, { kMarch6, QStringLiteral("b") } }));
    }

    void blankTextIsRefused_data() { test::add_dialect_rows(); }
    void blankTextIsRefused()
    {
        WORKSPACE(ws);
        NoteModel model(ws.factory());
        // Written raw, because add_note would not create such a row. The delete below then has an
        // exact match in the table and must still refuse.
        ws.insert_behind(kMarch5, QStringLiteral(" \n "));
        test::LogCapture log;
        QCOMPARE(model.add_note(kMarch5, QStringLiteral("  \n\t \n")), NoteWriteStatus::BlankText);
        // A null string counts as blank too.
        QCOMPARE(model.add_note(kMarch5, QString()), NoteWriteStatus::BlankText);
        QVERIFY(logged(log, spdlog::level::warn, QStringLiteral("Пустой текст заметки — запись не будет создана")));
        QCOMPARE(model.delete_note(kMarch5, QStringLiteral(" \n ")), NoteWriteStatus::BlankText);
        QVERIFY(
            logged(log, spdlog::level::warn, QStringLiteral("Пустой текст в запросе на удаление — операция отменена")));
        // The one row is the raw insert: neither add wrote anything, and the refused delete left
        // it in place.
        QCOMPARE(ws.row_count(), 1);
    }

    void emptyDatabaseGivesEmptyList_data() { test::add_dialect_rows(); }
    void emptyDatabaseGivesEmptyList()
    {
        WORKSPACE(ws);
        NoteModel model(ws.factory());
        const auto notes = model.get_all_notes();
        // Checked first, since reading the list of an empty optional is undefined.
        QVERIFY(notes.has_value());
        QVERIFY(notes->isEmpty());
    }

    // Outside a reload cycle only the age counts; the store's own writes are
    // seen at once.
    void cacheLastsHalfASecondAndDropsOnWrite_data() { test::add_dialect_rows(); }
    void cacheLastsHalfASecondAndDropsOnWrite()
    {
        WORKSPACE(ws);
        test::ManualClock clock(1'000'000);
        // The model asks this clock for the time, so the test sets the age of the cache without
        // waiting. The lambda holds a reference, so the clock is declared before the model and
        // outlives it.
        NoteModel model(ws.factory(), [&clock] { return clock.nowMs(); });
        QCOMPARE(model.add_note(kMarch5, QStringLiteral("a")), NoteWriteStatus::Done);

        test::LogCapture log;
        QCOMPARE(model.get_all_notes()->size(), 1);
        ws.insert_behind(kMarch5, QStringLiteral("another client"));
        // The list is now 499 ms old and is still served: one note, although the table holds two,
        // and still one full read.
        clock.advanceMs(499);
        QCOMPARE(model.get_all_notes()->size(), 1);
        QCOMPARE(count_logged(log, kFullRead), 1);
        // At exactly 500 ms the list is too old. The second read finds the other client's note.
        clock.advanceMs(1);
        QCOMPARE(model.get_all_notes()->size(), 2);
        QCOMPARE(count_logged(log, kFullRead), 2);

        // The clock stands still from here on, so the new sizes show that the write itself dropped
        // the cache. Each of the two writes costs one more read, which takes the count from 2 to
        // 4.
        QCOMPARE(model.add_note(kMarch6, QStringLiteral("c")), NoteWriteStatus::Done);
        QCOMPARE(model.get_all_notes()->size(), 3);
        QCOMPARE(model.delete_note(kMarch5, QStringLiteral("a")), NoteWriteStatus::Done);
        QCOMPARE(model.get_all_notes()->size(), 2);
        QCOMPARE(count_logged(log, kFullRead), 4);

        // Without this call the list read a moment ago would still be served, with 2 notes instead
        // of 3.
        model._invalidate_notes_cache();
        ws.insert_behind(kMarch6, QStringLiteral("d"));
        QCOMPARE(model.get_all_notes()->size(), 3);
    }

    // Inside a reload cycle the cycle's read is served however old it is,
    // and its duration is recorded once.
    void reloadCycleServesOneRead_data() { test::add_dialect_rows(); }
    void reloadCycleServesOneRead()
    {
        WORKSPACE(ws);
        test::ManualClock clock(1'000'000);
        NoteModel model(ws.factory(), [&clock] { return clock.nowMs(); });
        ws.insert_behind(kMarch5, QStringLiteral("a"));

        start_reload_cycle();
        QCOMPARE(model.get_all_notes()->size(), 1);
        ws.insert_behind(kMarch5, QStringLiteral("b"));
        // A minute is 120 times the normal limit of 500 ms, yet the list read in this cycle still
        // holds one note.
        clock.advanceMs(60'000);
        QCOMPARE(model.get_all_notes()->size(), 1);
        const auto timings = finish_reload_cycle();
        // The model was asked twice but read once, and only the real read is timed.
        QCOMPARE(timings.value(QStringLiteral("get_all_notes")).count, 1);

        start_reload_cycle(); // a new cycle reads again
        QCOMPARE(model.get_all_notes()->size(), 2);
        // The cycle belongs to no model, so it is closed here and not left running for the next
        // test.
        finish_reload_cycle();
    }

    // The reload hands in its own session: the read joins it and leaves it
    // open and uncommitted.
    void handedInSessionStaysTheCallers_data() { test::add_dialect_rows(); }
    void handedInSessionStaysTheCallers()
    {
        WORKSPACE(ws);
        {
            db::Session session = ws.factory().open();
            session.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES (?, ?))"),
                { kMarch5, QStringLiteral("uncommitted") });
            NoteModel model(ws.factory());
            // The row is not committed, so only this session can see it. Finding it proves that
            // the read ran on the session passed in.
            QCOMPARE(model.get_all_notes(&session),
                std::optional<QList<Note>>({ { kMarch5, QStringLiteral("uncommitted") } }));
            // A commit or rollback inside the model would have ended the transaction. The count
            // after it shows that the session can still be used.
            QVERIFY(session.in_transaction());
            QCOMPARE(session.fetch_value(QStringLiteral("SELECT COUNT(*) FROM notes")).toInt(), 1);
            session.rollback();
        }
        // Zero rows after the rollback confirm that the read did not commit the caller's insert.
        QCOMPARE(ws.row_count(), 0);
        NoteModel fresh(ws.factory());
        QCOMPARE(fresh.get_all_notes()->size(), 0);
    }

    void failuresAreLoggedNotRaised_data() { test::add_dialect_rows(); }
    void failuresAreLoggedNotRaised()
    {
        WORKSPACE(ws);
        NoteModel model(ws.factory());
        test::LogCapture log;
        // The text is not blank, so the failure comes from the invalid date. It is reported as
        // Failed and not thrown.
        QCOMPARE(model.add_note(QDate(), QStringLiteral("без даты")), NoteWriteStatus::Failed);
        QVERIFY(logged(log, spdlog::level::critical, QStringLiteral("Ошибка при добавлении заметки: ")));
        QCOMPARE(ws.row_count(), 0);

        ws.exec(QStringLiteral("DROP TABLE notes"));
        // The next add logs a line with the same beginning. Without clearing, the record from the
        // invalid date would satisfy that check.
        log.clear();
        QCOMPARE(model.add_note(kMarch5, QStringLiteral("a")), NoteWriteStatus::Failed);
        QVERIFY(logged(log, spdlog::level::critical, QStringLiteral("Ошибка при добавлении заметки: ")));
        QCOMPARE(model.get_notes(kMarch5), std::nullopt);
        QVERIFY(logged(log, spdlog::level::critical, QStringLiteral("Ошибка при получении заметок: ")));
        QCOMPARE(model.delete_note(kMarch5, QStringLiteral("a")), NoteWriteStatus::Failed);
        QVERIFY(logged(log, spdlog::level::critical, QStringLiteral("Ошибка при удалении заметки: ")));
        QCOMPARE(model.get_all_notes(), std::nullopt);
        QVERIFY(logged(log, spdlog::level::critical, QStringLiteral("Ошибка при получении всех заметок: ")));

        // The store works again once the table is back; a failed read cached nothing.
        db::Base::create_all(ws.database().engine());
        ws.insert_behind(kMarch5, QStringLiteral("back"));
        // One note means the table was really read. Had the failed read left an empty list in the
        // cache, this would give 0.
        QCOMPARE(model.get_all_notes()->size(), 1);
    }

    void logsNameTheDatabase_data() { test::add_dialect_rows(); }
    void logsNameTheDatabase()
    {
        WORKSPACE(ws);
        // Starts before the model is built, because the constructor itself logs the active
        // database.
        test::LogCapture log;
        NoteModel model(ws.factory());
        const QString role = ws.factory().vy_db_role();
        QVERIFY(logged(log, spdlog::level::info, QStringLiteral("[notes] Active workspace DB = ") + role));
        QCOMPARE(log.records().size(), size_t(1)); // built without touching the database

        ws.insert_behind(kMarch5, QStringLiteral("a"));
        // Longer than the 60 characters the log shows of a note, so the cut can be checked below.
        ws.insert_behind(kMarch6, QString(70, QLatin1Char('x')));
        log.clear();
        QVERIFY(model.get_all_notes());
        QString expected = QStringLiteral("[notes] Active DB: ") + role;
        if (ws.database().is_postgres()) {
            const test::PgServer pg = *test::pg_server();
            expected += QStringLiteral(" host=%1 port=%2 db=%3 user=%4")
                            .arg(pg.host)
                            .arg(pg.port)
                            .arg(pg.database, pg.owner_user);
        } else {
            expected
                += QStringLiteral(" sqlite=") + ws.database().engine()->url().mid(QStringLiteral("sqlite:///").size());
        }
        QCOMPARE(count_logged(log, expected), 1);
        QCOMPARE(count_logged(log, QStringLiteral("Всего заметок: 2")), 1);
        // Of the 70 characters, 60 are logged, followed by three dots.
        QCOMPARE(count_logged(
                     log, QStringLiteral("Note 2024-03-06: ") + QString(60, QLatin1Char('x')) + QStringLiteral("...")),
            1);
        if (ws.database().is_postgres()) {
            const QString password = test::pg_server()->owner_password;
            for (const auto &r : log.records())
                QVERIFY2(!r.message.contains(password), qPrintable(r.message));
        }
    }

    // An edit puts the new text in the old note's place: after the other
    // notes of its date, and of two alike notes only one.
    void replaceNote_data() { test::add_dialect_rows(); }
    void replaceNote()
    {
        WORKSPACE(ws);
        NoteModel model(ws.factory());
        ws.insert_behind(kMarch5, QStringLiteral("Дубль"));
        ws.insert_behind(kMarch5, QStringLiteral("Дубль"));
        ws.insert_behind(kMarch5, QStringLiteral("Последняя"));
        ws.insert_behind(kMarch6, QStringLiteral("b"));

        QCOMPARE(model.replace_note(kMarch5, QStringLiteral("Дубль"), QStringLiteral("Изменена")),
            NoteWriteStatus::Done);
        // One of the two alike is gone and its replacement comes last among the notes of 5 March,
        // still before 6 March.
        QCOMPARE(model.get_all_notes(),
            std::optional<QList<Note>>({ { kMarch5, QStringLiteral("Дубль") }, { kMarch5, QStringLiteral("Последняя") },
                { kMarch5, QStringLiteral("Изменена") }, { kMarch6, QStringLiteral("b") } }));

        // Unchanged text: the note moves after the others of its date.
        QCOMPARE(model.replace_note(kMarch5, QStringLiteral("Дубль"), QStringLiteral("Дубль")), NoteWriteStatus::Done);
        // Index 2 is the last place of 5 March, after "Последняя" and "Изменена". Index 3 belongs
        // to 6 March.
        QCOMPARE(model.get_all_notes()->at(2), (Note { kMarch5, QStringLiteral("Дубль") }));

        // A blank new text deletes the note.
        QCOMPARE(model.replace_note(kMarch6, QStringLiteral("b"), QStringLiteral(" \n ")), NoteWriteStatus::Done);
        QCOMPARE(model.get_notes(kMarch6), std::optional<QStringList>(QStringList()));
        QCOMPARE(ws.row_count(), 3);

        // The old note deleted elsewhere: the typed text is kept all the same;
        // with nothing typed nothing happens.
        {
            test::LogCapture log;
            // "b" went with the blank edit above, so the delete half finds nothing and warns. The
            // insert half still runs, and it decides the result.
            QCOMPARE(model.replace_note(kMarch6, QStringLiteral("b"), QStringLiteral("новая")), NoteWriteStatus::Done);
            QVERIFY(logged(
                log, spdlog::level::warn, QStringLiteral("Заметка для удаления не найдена (ничего не сделано)")));
        }
        QCOMPARE(model.get_notes(kMarch6), std::optional<QStringList>(QStringList { QStringLiteral("новая") }));
        // Nothing to delete and nothing to insert, so this is NotFound and not Done.
        QCOMPARE(model.replace_note(kMarch6, QStringLiteral("b"), QString()), NoteWriteStatus::NotFound);
        QCOMPARE(model.replace_note(kMarch6, QStringLiteral("  "), QStringLiteral("x")), NoteWriteStatus::BlankText);
        // Three rows were left after the blank edit, and "новая" made the fourth. The last two
        // calls added none.
        QCOMPARE(ws.row_count(), 4);

        // A 10,000-character text goes in and comes back whole.
        const QString long_text = QString(10'000, QChar(0x0436));
        QCOMPARE(model.replace_note(kMarch6, QStringLiteral("новая"), long_text), NoteWriteStatus::Done);
        // The letter takes two bytes in UTF-8, so 20,000 bytes must survive, and a limit counted
        // in bytes would show as well.
        QCOMPARE(model.get_notes(kMarch6), std::optional<QStringList>(QStringList { long_text }));
    }

    // The delete and the insert of an edit commit together: when the insert
    // fails, or the database is gone, the old note stays.
    void failedReplaceKeepsTheNote_data() { test::add_dialect_rows(); }
    void failedReplaceKeepsTheNote()
    {
        WORKSPACE(ws);
        NoteModel model(ws.factory());
        ws.insert_behind(kMarch5, QStringLiteral("Старый текст"));
        // From here on this one text fails on insert, while the old note can still be deleted.
        // That splits the edit exactly between its two halves.
        ws.refuse_inserts_of(QStringLiteral("отказ"));

        test::LogCapture log;
        QCOMPARE(
            model.replace_note(kMarch5, QStringLiteral("Старый текст"), QStringLiteral("отказ")), NoteWriteStatus::Failed);
        QVERIFY(logged(log, spdlog::level::critical, QStringLiteral("Ошибка при изменении заметки: ")));
        QCOMPARE(model.get_notes(kMarch5), std::optional<QStringList>(QStringList { QStringLiteral("Старый текст") }));

        test::DatabaseOutage outage(ws.database().engine());
        outage.go_down();
        QCOMPARE(
            model.replace_note(kMarch5, QStringLiteral("Старый текст"), QStringLiteral("новый")), NoteWriteStatus::Failed);
        // An edit to nothing needs only the delete, and it too must report the outage as Failed.
        QCOMPARE(model.replace_note(kMarch5, QStringLiteral("Старый текст"), QString()), NoteWriteStatus::Failed);
        // Must come before the checks below, which need the database to answer.
        outage.come_back();
        QCOMPARE(model.get_notes(kMarch5), std::optional<QStringList>(QStringList { QStringLiteral("Старый текст") }));
        QCOMPARE(ws.row_count(), 1);
    }

    // An old file may hold a date-time text, or something unreadable, in the
    // date column: the readable notes still come through.
    void unreadableOldDateIsSkipped()
    {
        // SQLite only, with no _data slot: it keeps whatever text is put into a date column, which
        // is what this case needs.
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        ws.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES ('2024-03-05 00:00:00.000000', 'old'))"));
        ws.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES ('not a date', 'broken'))"));
        NoteModel model(ws.factory());
        test::LogCapture log;
        // The time part is dropped and the first note lands on 5 March. The unreadable one is left
        // out without failing the whole read.
        QCOMPARE(model.get_all_notes(), std::optional<QList<Note>>({ { kMarch5, QStringLiteral("old") } }));
        QVERIFY(
            logged(log, spdlog::level::warn, QStringLiteral("Skipping a note with an unreadable date 'not a date'")));
        // Skipping happens on reading only; the unreadable row stays in the table.
        QCOMPARE(ws.row_count(), 2);
    }
};

// Starts a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestNoteModel)
#include "tst_note_model.moc"
