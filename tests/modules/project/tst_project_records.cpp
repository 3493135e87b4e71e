/*
 * Checks how project and event records travel between structs and the database: inserting, reading
 * back, updating, deleting and filling in missing deadlines. Procedure times are kept as text with
 * their UTC offset, and text that can't be read as a time passes through unchanged both ways, so
 * many cases compare the raw column as well as the record. Most store cases run per dialect: they
 * open a database, write through a Session, commit and read again. The tables must be registered
 * in initTestCase() before any of that. A few cases build older table shapes by hand to show that
 * the same functions still work on them.
 */
#include "storage/aware_datetime.h"
#include "storage/base.h"
#include "storage/db_error.h"
#include "storage/session.h"
#include "log_capture.h"
#include "modules/project/project_records.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vy;
using db::AwareDateTime;

namespace {

// The hour and minute are clock time at the given offset, not UTC: (10, 0, 5) means 10:00+05:00,
// which is 05:00 UTC. Offsets are whole hours here.
QDateTime at_offset(int y, int mo, int d, int h, int mi, int offset_hours, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, 0, ms), Qt::OffsetFromUTC, offset_hours * 3600);
}

// Reads the column without the record conversion, so a test sees the exact text that was stored. A
// column name can't be a bound parameter and is therefore quoted into the statement; the id is
// bound.
QString raw_text(db::Session &s, const QString &column, qint64 id)
{
    return s.fetch_value(QStringLiteral("SELECT %1 FROM projects WHERE id = ?").arg(db::quote_identifier(column)), { id })
        .toString();
}

} // namespace

// Each store case runs on a new SQLite file and on a fresh PostgreSQL schema.
#define OPEN_DATABASE(var) VY_OPEN_TEST_DATABASE(var, m_dir.path())

// The temporary directory belongs to the test object and is removed with it, so the database files
// must not be needed after the run.
class TestProjectRecords : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;


private Q_SLOTS:
    // Runs once before all other cases. A failure here stops the whole run, so no case works
    // without a directory or without registered tables.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        register_project_tables();
    }

    void awareDateTimeWrites_data()
    {
        // Both columns hold QVariant because the rows mix nulls, date-times, dates and text, and
        // to_db() chooses its path by the type it is given.
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("stored");

        const QDate day(2025, 3, 14);
        QTest::newRow("null") << QVariant() << QVariant();
        // A time without an offset is labelled UTC+3, not converted: 10:00 stays 10:00 whatever
        // the machine's zone is.
        QTest::newRow("naive date-time") << QVariant(QDateTime(day, QTime(10, 0))) << QVariant("2025-03-14T10:00:00+03:00");
        QTest::newRow("own offset kept") << QVariant(at_offset(2025, 3, 14, 10, 0, 5)) << QVariant("2025-03-14T10:00:00+05:00");
        QTest::newRow("UTC") << QVariant(QDateTime(day, QTime(10, 0), Qt::UTC)) << QVariant("2025-03-14T10:00:00+00:00");
        // The offset is -(14400 + 1800) = -16200 seconds, written as -04:30. It covers both the
        // sign and an offset that isn't a whole hour.
        QTest::newRow("negative offset")
            << QVariant(QDateTime(day, QTime(10, 0), Qt::OffsetFromUTC, -(4 * 3600 + 1800)))
            << QVariant("2025-03-14T10:00:00-04:30");
        // 123 milliseconds are written with six digits, as .123000. The rows with a zero fraction
        // have no fraction part at all.
        QTest::newRow("fraction") << QVariant(at_offset(2025, 3, 14, 10, 0, 3, 123)) << QVariant("2025-03-14T10:00:00.123000+03:00");
        QTest::newRow("a date") << QVariant(day) << QVariant("2025-03-14T00:00:00+03:00");
        QTest::newRow("text Z") << QVariant("2025-03-14T10:00:00Z") << QVariant("2025-03-14T10:00:00+00:00");
        // The blank becomes T, the missing seconds become :00 and the offset is added, so equal
        // times get equal text.
        QTest::newRow("text naive, blank") << QVariant("2025-03-14 10:00") << QVariant("2025-03-14T10:00:00+03:00");
        QTest::newRow("text with offset") << QVariant("2025-03-14T10:00:00+05:00") << QVariant("2025-03-14T10:00:00+05:00");
        QTest::newRow("text date alone") << QVariant("2025-03-14") << QVariant("2025-03-14T00:00:00+03:00");
        QTest::newRow("text that is no date") << QVariant("после аукциона") << QVariant("после аукциона");
        // The text has the shape of a date-time but names a day that doesn't exist. It is kept as
        // it is, with no offset added and no shift to March.
        QTest::newRow("impossible day") << QVariant("2025-02-30T10:00:00") << QVariant("2025-02-30T10:00:00");
    }

    void awareDateTimeWrites()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, stored);
        const QVariant got = AwareDateTime::to_db(value);
        // Nullness is compared on its own because toString() turns a null into an empty string,
        // which would hide the difference between NULL and empty text.
        QCOMPARE(got.isNull(), stored.isNull());
        if (!stored.isNull())
            QCOMPARE(got.toString(), stored.toString());
    }

    void awareDateTimeReads()
    {
        QVERIFY(AwareDateTime::from_db(QVariant()).isNull());

        // The stored offset survives reading: the value stays 10:00 at UTC+5 and isn't moved to
        // UTC or to local time.
        const QVariant aware = AwareDateTime::from_db(QStringLiteral("2025-03-14T10:00:00+05:00"));
        QCOMPARE(aware.typeId(), QMetaType::QDateTime);
        QCOMPARE(aware.toDateTime().offsetFromUtc(), 5 * 3600);
        QCOMPARE(aware.toDateTime().time(), QTime(10, 0));

        // An older timestamp column hands back a zone-less native value.
        const QVariant native = AwareDateTime::from_db(QDateTime(QDate(2025, 3, 14), QTime(10, 0)));
        // The clock time is kept and UTC+3 is attached, the same rule that to_db() follows for
        // values without an offset.
        QCOMPARE(native.toDateTime().offsetFromUtc(), 3 * 3600);
        QCOMPARE(native.toDateTime().time(), QTime(10, 0));

        // Unreadable text comes back as a string, not as a null, so it can be shown and written
        // again. value_of() gives no time for it, which lets a caller tell the two apart.
        const QVariant text = AwareDateTime::from_db(QStringLiteral("не дата"));
        QCOMPARE(text.typeId(), QMetaType::QString);
        QCOMPARE(text.toString(), QStringLiteral("не дата"));
        QVERIFY(!AwareDateTime::value_of(text));
    }

    void projectRoundTrip_data() { test::add_dialect_rows(); }

    void projectRoundTrip()
    {
        OPEN_DATABASE(database);
        Project p;
        p.number = QStringLiteral("0373200000125000001");
        p.name = QStringLiteral("Поставка медико-биологического оборудования «Ёлка»");
        p.inn = QStringLiteral("7701234567");
        p.tender_type = QStringLiteral("Электронный аукцион");
        p.submission_end = QDateTime(QDate(2025, 3, 14), QTime(10, 0)); // no offset: UTC+3
        p.publication_date = at_offset(2025, 3, 3, 10, 0, 5);
        // The member tender_date is stored in the column auction_date and is also reached through
        // auction_date() and set_auction_date(). The raw check below therefore asks for the column
        // name.
        p.tender_date = QStringLiteral("2025-03-17T09:30:00Z");
        p.start_date = QDate(2025, 3, 3);
        p.application_deadline = QDate(2025, 3, 13);
        p.nmck = QStringLiteral("1250000.50");
        p.application_submitted = true;

        // One second of slack on both sides keeps rounding of the stored creation time from
        // failing the comparison below.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        db::Session s(database.engine());
        // The new id is returned and also set in the record; later cases rely on that when they
        // use p.id or a.id straight after inserting.
        const qint64 id = insert_project(s, p);
        QVERIFY(id > 0);
        s.commit();

        // The three raw values show that each offset is stored as given: none becomes +03:00, five
        // hours stays +05:00 and Z becomes +00:00. Nothing is normalised to UTC.
        QCOMPARE(raw_text(s, QStringLiteral("submission_end"), id), QStringLiteral("2025-03-14T10:00:00+03:00"));
        QCOMPARE(raw_text(s, QStringLiteral("publication_date"), id), QStringLiteral("2025-03-03T10:00:00+05:00"));
        QCOMPARE(raw_text(s, QStringLiteral("auction_date"), id), QStringLiteral("2025-03-17T09:30:00+00:00"));

        const auto back = find_project(s, id);
        QVERIFY(back);
        QCOMPARE(back->number, p.number);
        QCOMPARE(back->name, p.name);
        // The test never sets a status, so this is the value a new record starts with.
        QCOMPARE(back->status, statuses::NEW);
        const QDateTime end = back->submission_end.toDateTime();
        QCOMPARE(end.time(), QTime(10, 0));
        // QDateTime's == compares moments and ignores how they are expressed, so the offsets need
        // checks of their own.
        QCOMPARE(end.offsetFromUtc(), 3 * 3600);
        QCOMPARE(back->publication_date.toDateTime().offsetFromUtc(), 5 * 3600);
        QCOMPARE(back->auction_date().toDateTime(), QDateTime(QDate(2025, 3, 17), QTime(9, 30), Qt::UTC));
        QVERIFY(back->results_datetime.isNull());
        QCOMPARE(back->start_date, std::optional(QDate(2025, 3, 3)));
        QCOMPARE(back->application_deadline, std::optional(QDate(2025, 3, 13)));
        QCOMPARE(back->result_date, std::nullopt);
        // A field that was never set reads back as null, not as an empty string.
        QVERIFY(back->city.isNull());
        QCOMPARE(back->tender_type, p.tender_type);
        QVERIFY(back->application_submitted);
        QVERIFY(!back->archived);
        QCOMPARE(back->created_at.timeSpec(), Qt::UTC);
        QVERIFY(back->created_at >= before && back->created_at <= QDateTime::currentDateTimeUtc().addSecs(1));

        // An update writes every column back, a changed procedure time included.
        Project changed = *back;
        changed.status = statuses::PREPARING_AUCTION;
        // The new time has no offset and gets UTC+3 as on insert, which the raw value
        // 2025-03-18T11:00:00+03:00 confirms.
        changed.set_auction_date(QDateTime(QDate(2025, 3, 18), QTime(11, 0)));
        changed.city = QStringLiteral("Пермь");
        // The record passed in starts as a copy of the loaded one. A fresh Project with a few
        // fields set would overwrite the other columns with its defaults.
        update_project_record(s, changed);
        s.commit();
        const auto again = find_project(s, id);
        QCOMPARE(again->status, statuses::PREPARING_AUCTION);
        QCOMPARE(again->city, QStringLiteral("Пермь"));
        QCOMPARE(raw_text(s, QStringLiteral("auction_date"), id), QStringLiteral("2025-03-18T11:00:00+03:00"));
        QCOMPARE(again->created_at, back->created_at);
    }

    void unreadableStoredValues_data() { test::add_dialect_rows(); }

    void unreadableStoredValues()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        // What another program or an older version may have left behind.
        s.exec(QStringLiteral("INSERT INTO projects (number, status, created_at, archived, application_submitted, "
                              "submission_end) VALUES (?, ?, CURRENT_TIMESTAMP, FALSE, FALSE, ?)"),
            { QStringLiteral("N-1"), QStringLiteral("Статус другой программы"), QStringLiteral("до пятницы") });
        s.commit();
        const auto rows = s.fetch_all(QStringLiteral("SELECT * FROM projects"));
        QCOMPARE(rows.size(), 1);
        const Project p = project_from_row(rows.front());
        // The field is a QVariant, so it can carry text that isn't a time. Turning it into a null
        // here would lose the stored text on the next update.
        QCOMPARE(p.submission_end.typeId(), QMetaType::QString);
        QCOMPARE(p.submission_end.toString(), QStringLiteral("до пятницы"));
        QCOMPARE(p.status, QStringLiteral("Статус другой программы"));
        QVERIFY(p.created_at.isValid());

        // Writing the record back keeps the text as it was.
        update_project_record(s, p);
        s.commit();
        QCOMPARE(raw_text(s, QStringLiteral("submission_end"), p.id), QStringLiteral("до пятницы"));
    }

    void unreadableDateOnSqlite()
    {
        // Only SQLite lets a date column hold text.
        test::TestDatabase database(QStringLiteral("sqlite"), m_dir.path());
        db::Base::create_all(database.engine());
        db::Session s(database.engine());
        s.exec(QStringLiteral("INSERT INTO projects (number, start_date) VALUES ('N-2', 'вчера')"));
        s.commit();
        // The capture has to exist before the row is converted, because the warning is logged
        // during the conversion.
        test::LogCapture log;
        const Project p = project_from_row(*s.fetch_one(QStringLiteral("SELECT * FROM projects")));
        // A date field is an optional QDate and has no room for text, so the unreadable value
        // becomes empty. The warning names table and column, since the record no longer shows that
        // something was there.
        QCOMPARE(p.start_date, std::nullopt);
        const auto warnings = log.records(spdlog::level::warn);
        QCOMPARE(warnings.size(), size_t(1));
        QVERIFY(warnings[0].message.contains(QStringLiteral("projects.start_date")));
    }

    void indexedReadMatchesNamedRead_data() { test::add_dialect_rows(); }

    // Two ways of reading the same rows must agree. The three projects cover a filled record, one
    // with little more than its number, and one with an unknown status and an unreadable time.
    void indexedReadMatchesNamedRead()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        Project full;
        full.number = QStringLiteral("N-full");
        full.name = QStringLiteral("Поставка «Ёлка»");
        full.submission_end = at_offset(2025, 3, 14, 10, 0, 3);
        full.tender_date = QStringLiteral("2025-03-17T09:30:00Z");
        full.start_date = QDate(2025, 3, 3);
        full.contract_deadline = QDate(2025, 12, 31);
        full.archived = true;
        insert_project(s, full);
        Project bare;
        bare.number = QStringLiteral("N-bare");
        insert_project(s, bare);
        s.exec(QStringLiteral("INSERT INTO projects (number, status, created_at, archived, application_submitted, "
                              "submission_end) VALUES (?, ?, CURRENT_TIMESTAMP, FALSE, FALSE, ?)"),
            { QStringLiteral("N-odd"), QStringLiteral("Статус другой программы"), QStringLiteral("до пятницы") });
        s.commit();

        // Every column, and a few (the others keep the record's defaults).
        for (const QString &select : { QStringLiteral("SELECT * FROM projects ORDER BY id"),
                 QStringLiteral("SELECT number, id, archived FROM projects ORDER BY id") }) {
            // The second SELECT puts number before id and leaves most columns out, so a reader
            // that took the table's own column order for granted would fill the wrong fields.
            const QList<Project> indexed = fetch_projects(s, select);
            const QList<QVariantMap> rows = s.fetch_all(select);
            QCOMPARE(indexed.size(), 3);
            QCOMPARE(rows.size(), indexed.size());
            for (qsizetype i = 0; i < rows.size(); ++i) {
                const Project named = project_from_row(rows.at(i));
                for (const QString &attribute : Project::attributes()) {
                    const QVariant a = indexed.at(i).get(attribute);
                    const QVariant b = named.get(attribute);
                    // The types are compared too, because QVariant's == can hold between values of
                    // different numeric types.
                    QVERIFY2(a == b && a.typeId() == b.typeId(), qPrintable(select + u' ' + attribute));
                }
            }
        }
        // value(0) returns a default Project when the list is empty, so a query that finds nothing
        // fails the comparison instead of reading out of range.
        QCOMPARE(fetch_projects(s, QStringLiteral("SELECT * FROM projects WHERE number = ?"), { QStringLiteral("N-full") })
                     .value(0)
                     .submission_end.toDateTime(),
            full.submission_end.toDateTime());
    }

    // Text without an offset counts as UTC here, while AwareDateTime takes it as UTC+3. The two
    // are not interchangeable.
    void utcTextReadsInAnyLocalZone()
    {
        // A stored UTC time in the hour a local clock skips reads as stored.
        const test::EnvGuard zone("TZ", QByteArray("Europe/Berlin"));
        // On this day Berlin clocks jump from 02:00 to 03:00, so 02:30 doesn't exist locally.
        // Reading the text as local time first would move it.
        QCOMPARE(db::utc_from_db(QStringLiteral("2025-03-30 02:30:00")),
            std::optional(QDateTime(QDate(2025, 3, 30), QTime(2, 30), Qt::UTC)));
        QCOMPARE(db::utc_from_db(QStringLiteral(" 2025-03-03T10:00:00.250 ")),
            std::optional(QDateTime(QDate(2025, 3, 3), QTime(10, 0, 0, 250), Qt::UTC)));
        // An offset in the text is applied: 10:00 at +03:00 becomes 07:00 UTC.
        QCOMPARE(db::utc_from_db(QStringLiteral("2025-03-03T10:00:00+03:00")),
            std::optional(QDateTime(QDate(2025, 3, 3), QTime(7, 0), Qt::UTC)));
        QCOMPARE(db::utc_from_db(QStringLiteral("2025-03-03")),
            std::optional(QDateTime(QDate(2025, 3, 3), QTime(0, 0), Qt::UTC)));
        // Trailing words make the whole value unreadable; the valid part in front isn't used.
        QCOMPARE(db::utc_from_db(QStringLiteral("2025-03-03 10:00:00 вчера")), std::nullopt);
    }

    void numberIsUnique_data() { test::add_dialect_rows(); }

    void numberIsUnique()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        Project a;
        a.number = QStringLiteral("0373200000125000002");
        insert_project(s, a);
        s.commit();
        Project b;
        b.number = a.number;
        // The duplicate is refused by the insert itself, before any commit, so the caller must be
        // ready for the exception at this point.
        QVERIFY_THROWS_EXCEPTION(db::DbError, insert_project(s, b));
        // PostgreSQL rejects further statements in a failed transaction until it is rolled back,
        // so the count below would fail without this. The first project survives because it was
        // committed earlier.
        s.rollback();
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM projects")).toInt(), 1);
    }

    void deletingAProjectDeletesItsEvents_data() { test::add_dialect_rows(); }

    void deletingAProjectDeletesItsEvents()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        Project a;
        a.number = QStringLiteral("A");
        Project b;
        b.number = QStringLiteral("B");
        insert_project(s, a);
        insert_project(s, b);
        const QDateTime t0(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
        // The events go in as minutes 2, 0, 1, so the ascending result below must come from
        // sorting by timestamp and not from the order of insertion.
        for (int i : { 2, 0, 1 }) {
            ProjectEvent e;
            e.project_id = a.id;
            e.timestamp = t0.addSecs(60 * i);
            e.event_type = QStringLiteral("status_changed");
            e.new_status = QStringLiteral("шаг %1").arg(i);
            e.meta = QStringLiteral("{\"actor\": \"local\"}");
            insert_project_event(s, e);
        }
        ProjectEvent other;
        // This event belongs to the other project and has to remain when the first one is deleted.
        other.project_id = b.id;
        other.event_type = QStringLiteral("project_created");
        insert_project_event(s, other);
        s.commit();

        const QList<ProjectEvent> events = project_events(s, a.id);
        QCOMPARE(events.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(events[i].new_status, QStringLiteral("шаг %1").arg(i));
            QCOMPARE(events[i].created_at(), t0.addSecs(60 * i));
        }
        QVERIFY(events[0].old_status.isNull());
        QCOMPARE(events[0].meta, QStringLiteral("{\"actor\": \"local\"}"));

        // The result tells whether a project was found: true here, false for the unknown id below,
        // which is no error.
        QVERIFY(delete_project_record(s, a.id));
        s.commit();
        QVERIFY(!find_project(s, a.id));
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM project_events WHERE project_id = ?"), { a.id }).toInt(), 0);
        QCOMPARE(project_events(s, b.id).size(), 1);
        QVERIFY(!delete_project_record(s, 999999));

        if (database.is_postgres()) {
            // The database itself keeps the rule too, for deletes made elsewhere.
            s.exec(QStringLiteral("DELETE FROM projects WHERE id = ?"), { b.id });
            s.commit();
            // The events of the first project are gone already, so a count of zero over the whole
            // table shows that the plain DELETE took the second project's event with it.
            QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM project_events")).toInt(), 0);
        }
    }

    void fillMissingApplicationDeadlines_data() { test::add_dialect_rows(); }

    // The expected deadline is the last weekday before the submission day. Monday 10 March and
    // Sunday 9 March both give Friday 7 March, and Tuesday 11 March gives Monday 10 March.
    void fillMissingApplicationDeadlines()
    {
        OPEN_DATABASE(database);
        // deadline is what the row holds before the fill and expected what it holds afterwards; an
        // empty expected means that the row has to stay without a date.
        struct Row {
            const char *number;
            QVariant submission_end;
            std::optional<QDate> deadline;
            std::optional<QDate> expected;
        };
        // In the own offset row, 01:00+03:00 on the 11th is 22:00 UTC on the 10th. Counting from
        // the UTC day would give Friday the 7th instead of Monday the 10th.
        const QList<Row> rows {
            { "monday", QStringLiteral("2025-03-10T10:00:00+03:00"), {}, QDate(2025, 3, 7) },
            { "sunday", QStringLiteral("2025-03-09T18:00:00+03:00"), {}, QDate(2025, 3, 7) },
            // Tuesday at UTC+3 is still Monday in UTC: the stored offset decides.
            { "own offset", QStringLiteral("2025-03-11T01:00:00+03:00"), {}, QDate(2025, 3, 10) },
            { "bare date", QStringLiteral("2025-03-11"), {}, QDate(2025, 3, 10) },
            { "kept", QStringLiteral("2025-03-10T10:00:00+03:00"), QDate(2025, 3, 1), QDate(2025, 3, 1) },
            { "not a date", QStringLiteral("скоро"), {}, {} },
            { "no submission end", QVariant(), {}, {} },
        };
        {
            db::Session s(database.engine());
            for (const Row &r : rows) {
                // A missing submission end is bound as a null of type QString, so the parameter
                // still has the column's text type.
                s.exec(QStringLiteral("INSERT INTO projects (number, submission_end, application_deadline) VALUES (?, ?, ?)"),
                    { QString::fromLatin1(r.number), r.submission_end.isNull() ? QVariant(QMetaType::fromType<QString>()) : r.submission_end,
                        db::date_to_db(r.deadline) });
            }
            // An older SQLite file may hold a blank text where a date is missing.
            if (!database.is_postgres())
                s.exec(QStringLiteral("INSERT INTO projects (number, submission_end, application_deadline) "
                                      "VALUES ('blank', '2025-03-10T10:00:00+03:00', ' ')"));
            s.commit();
        }
        {
            // The test doesn't commit after this call, yet the sessions opened later must see the
            // dates. The fill therefore has to make its changes lasting by itself.
            db::Session s(database.engine());
            // Four rows are filled: monday, sunday, own offset and bare date. SQLite adds the row
            // with the blank deadline. The kept row and the two without a usable submission end
            // aren't counted.
            QCOMPARE(fill_missing_application_deadlines(s), database.is_postgres() ? 4 : 5);
        }
        if (!database.is_postgres()) {
            // The blank row isn't in the list that the loop below walks, so it is checked here.
            db::Session s(database.engine());
            QCOMPARE(db::date_from_db(s.fetch_value(
                         QStringLiteral("SELECT application_deadline FROM projects WHERE number = 'blank'"))),
                std::optional<QDate>(QDate(2025, 3, 7)));
        }
        db::Session check(database.engine());
        for (const Row &r : rows) {
            const auto got = db::date_from_db(check.fetch_value(
                QStringLiteral("SELECT application_deadline FROM projects WHERE number = ?"), { QString::fromLatin1(r.number) }));
            QVERIFY2(got == r.expected, r.number);
        }
        // A second run finds nothing to do, so the fill can be repeated. The rows without a usable
        // submission end stay empty and still don't count.
        QCOMPARE(fill_missing_application_deadlines(check), 0);
    }

    void olderTimestampColumns_data() { test::add_dialect_rows(); }

    void olderTimestampColumns()
    {
        QFETCH(QString, dialect);
        // The table is created by hand below, so this case opens the database itself and makes its
        // own check for a PostgreSQL server.
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
        test::TestDatabase database(dialect, m_dir.path());
        db::Session s(database.engine());
        // The shape the column migrations give an old database: real timestamp columns.
        s.exec(QStringLiteral("CREATE TABLE projects (id INTEGER PRIMARY KEY, number TEXT NOT NULL, "
                              "submission_end TIMESTAMP, application_deadline DATE)"));
        s.exec(QStringLiteral("INSERT INTO projects (id, number, submission_end) VALUES (1, 'old', '2025-03-10 10:00:00')"));
        s.commit();

        // The table has just four columns, so the conversion must cope with a row that lacks most
        // fields of the record.
        const Project p = project_from_row(*s.fetch_one(QStringLiteral("SELECT * FROM projects")));
        const QDateTime end = p.submission_end.toDateTime();
        QCOMPARE(end.date(), QDate(2025, 3, 10));
        QCOMPARE(end.time(), QTime(10, 0));
        QCOMPARE(end.offsetFromUtc(), 3 * 3600);

        // 10 March is a Monday, so the deadline is Friday the 7th. The fill may use no column
        // beyond the four created above.
        QCOMPARE(fill_missing_application_deadlines(s), 1);
        QCOMPARE(db::date_from_db(s.fetch_value(QStringLiteral("SELECT application_deadline FROM projects"))),
            std::optional(QDate(2025, 3, 7)));
    }

    void procedureTypeFitsAnOlderNarrowColumn()
    {
        // Only PostgreSQL enforces a column's length.
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg);
        // An organisation schema created by an earlier version: the procedure
        // type limited to 50 characters, and the application role without the
        // right to alter the table.
        db::Table old = projects_table();
        // The procedure type is the one column that is narrowed; the rest of the definition stays
        // current, so the inserts below can fail on nothing but its length.
        for (db::Column &c : old.columns) {
            if (c.name == QLatin1String("tender_type")) {
                c.type = db::ColumnType::String;
                c.length = 50;
            }
        }
        // The statements name the table without a schema, so the search path is set in the same
        // call to make them land in the test schema.
        for (const QString &sql : db::create_table_statements(old, db::postgres_dialect()))
            schema.exec_as_owner(QStringLiteral("SET search_path TO %1; %2").arg(db::quote_identifier(schema.name()), sql));
        const QString q = db::quote_identifier(schema.name());
        // The grants come after the tables are created because ON ALL TABLES and ON ALL SEQUENCES
        // cover what exists at that moment. The sequence right is needed for generated ids.
        schema.exec_as_owner(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(q, db::quote_identifier(pg.app_user)));
        schema.exec_as_owner(QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA %1 TO %2")
                                 .arg(q, db::quote_identifier(pg.app_user)));
        schema.exec_as_owner(QStringLiteral("GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA %1 TO %2")
                                 .arg(q, db::quote_identifier(pg.app_user)));

        const db::EnginePtr engine = schema.app_engine();
        db::Session s(engine);
        // The limit is read from the live database, not from the registered definition. A column
        // without a limit gives an empty result and not zero.
        QCOMPARE(column_max_length(s, QStringLiteral("projects"), QStringLiteral("tender_type")), std::optional(50));
        QCOMPARE(column_max_length(s, QStringLiteral("projects"), QStringLiteral("name")), std::nullopt);

        const QString wording = QStringLiteral("Запрос котировок в электронной форме, участниками которого могут быть "
                                               "только субъекты малого предпринимательства");
        // Guards the premise: with a wording of 50 characters or fewer, the case would pass
        // without anything being cut.
        QVERIFY(wording.size() > 50);
        test::LogCapture log;
        Project p;
        p.number = QStringLiteral("0373200000125000003");
        p.tender_type = wording;
        insert_project(s, p);
        s.commit();
        // left(50) counts UTF-16 units, which matches 50 characters here because each Cyrillic
        // letter takes one unit.
        QCOMPARE(find_project(s, p.id)->tender_type, wording.left(50));
        const auto warnings = log.records(spdlog::level::warn);
        QCOMPARE(warnings.size(), size_t(1));
        QVERIFY(warnings[0].message.contains(QStringLiteral("projects.tender_type")));

        // An update must shorten the value as well, or PostgreSQL would refuse it. The added words
        // lie beyond the 50th character, so the stored text stays the same.
        Project changed = *find_project(s, p.id);
        changed.tender_type = wording + QStringLiteral(" (изменено)");
        update_project_record(s, changed);
        s.commit();
        QCOMPARE(find_project(s, p.id)->tender_type, wording.left(50));
        engine->dispose();
    }

    void newTablesTakeAnyProcedureType_data() { test::add_dialect_rows(); }

    void newTablesTakeAnyProcedureType()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        QCOMPARE(column_max_length(s, QStringLiteral("projects"), QStringLiteral("tender_type")), std::nullopt);
        Project p;
        p.number = QStringLiteral("long");
        // 300 characters are far above the old limit of 50. With no limit on the column the text
        // is stored whole and no warning is logged.
        p.tender_type = QString(300, QChar(u'ж'));
        test::LogCapture log;
        insert_project(s, p);
        s.commit();
        QCOMPARE(find_project(s, p.id)->tender_type, p.tender_type);
        QVERIFY(log.records(spdlog::level::warn).empty());
    }

    void cutCountsCharacters()
    {
        const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x84"); // one character, two UTF-16 units
        // Four characters are five UTF-16 units here. Cutting at four units would split the
        // surrogate pair and leave half a character. PostgreSQL counts a column's length in
        // characters too.
        QCOMPARE(cut_to_characters(QStringLiteral("абв") + emoji + QStringLiteral("где"), 4),
            QStringLiteral("абв") + emoji);
        // A limit beyond the end returns the whole text, and a limit of zero returns an empty one.
        QCOMPARE(cut_to_characters(QStringLiteral("абв"), 10), QStringLiteral("абв"));
        QCOMPARE(cut_to_characters(QStringLiteral("абв"), 0), QString());
    }

    void attributesByName()
    {
        Project p;
        // "auction_date" is accepted as a second name for tender_date, and a time without an
        // offset gets UTC+3 as soon as it is set, not first when it is stored.
        QVERIFY(p.set(QStringLiteral("auction_date"), QDateTime(QDate(2025, 3, 17), QTime(9, 30))));
        QCOMPARE(p.get(QStringLiteral("tender_date")).toDateTime().offsetFromUtc(), 3 * 3600);
        QCOMPARE(p.get(QStringLiteral("auction_date")), p.get(QStringLiteral("tender_date")));
        QVERIFY(p.set(QStringLiteral("application_deadline"), QStringLiteral("2025-03-07")));
        QCOMPARE(p.application_deadline, std::optional(QDate(2025, 3, 7)));
        // A value that can't be read as a date is refused with false, and the previous date stays.
        // A null in the next step is valid and clears the field.
        QVERIFY(!p.set(QStringLiteral("application_deadline"), QStringLiteral("завтра")));
        QCOMPARE(p.application_deadline, std::optional(QDate(2025, 3, 7)));
        QVERIFY(p.set(QStringLiteral("application_deadline"), QVariant()));
        QCOMPARE(p.application_deadline, std::nullopt);
        // An unknown name returns false and doesn't throw, so a caller has to look at the result
        // to notice a misspelt one.
        QVERIFY(!p.set(QStringLiteral("regime"), QStringLiteral("x")));
        QVERIFY(p.get(QStringLiteral("city")).isNull());
        QVERIFY(p.set(QStringLiteral("archived"), true));
        QCOMPARE(p.get(QStringLiteral("archived")), QVariant(true));
        // The second name isn't listed, so code that walks attributes() meets the procedure time
        // once. The count must equal the number of table columns, which means a new column needs
        // an attribute as well.
        QVERIFY(!Project::attributes().contains(QStringLiteral("auction_date")));
        QCOMPARE(Project::attributes().size(), projects_table().columns.size());
    }
};

QTEST_GUILESS_MAIN(TestProjectRecords)
#include "tst_project_records.moc"
