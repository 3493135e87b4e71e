/*
 * Qt Test cases for the calendar's project logic: sorting by a chosen field, the maps from a day
 * to its projects, the list row texts, and the check that tells a lost database connection from
 * other failures. Projects are built in memory by small helpers, passed to the functions under
 * test, and mostly compared by their number, which stands for the whole record. The sort is
 * exercised both with an explicit field and direction and through the saved setting, which has to
 * be written before the call that reads it.
 */
#include "storage/db_error.h"
#include "modules/core/local_settings.h"
#include "modules/calendar/calendar_project_loader.h"
#include "modules/calendar/calendar_projects.h"
#include "test_support.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QTest>
#include <memory>

using namespace vy;

namespace {

// Fields other than number and name stay at their defaults, so a test sets just the dates or price
// it is about.
Project named(const QString &number)
{
    Project p;
    p.number = number;
    p.name = QStringLiteral("Поставка ") + number;
    return p;
}

// Templated on the container, so sort results and map entries go through the same helper. For a
// day that is not in a map, value() yields an empty list, and the comparison then fails with a
// readable difference.
template <typename List> QStringList numbers(const List &projects)
{
    QStringList out;
    for (const Project &p : projects)
        out << p.number;
    return out;
}

// A fixed +03:00 offset keeps the expected days independent of the time zone of the machine
// running the tests.
QDateTime msk(int y, int m, int d, int h = 10)
{
    return QDateTime(QDate(y, m, d), QTime(h, 0), Qt::OffsetFromUTC, 3 * 3600);
}

// Five projects in store order; D ties with A, B and E have no value.
QList<Project> sample(const QString &field)
{
    QList<Project> out;
    for (const char *n : { "A", "B", "C", "D", "E" })
        out << named(QString::fromLatin1(n));
    if (field == u"created_at") {
        out[0].created_at = QDateTime(QDate(2026, 1, 10), QTime(9, 0), Qt::UTC);
        out[2].created_at = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
        out[3].created_at = out[0].created_at;
    } else if (field == u"nmck") {
        // A and D hold the same amount, 1234567.89, written with no-break spaces and a comma here
        // and with a point for D. They tie only if both spellings are parsed to one value.
        out[0].nmck = QStringLiteral("1\u00a0234\u00a0567,89");
        out[1].nmck = QStringLiteral("нет цены");
        // Compared as text, "999 999,99" would come after "1234567.89"; by value it is the
        // smallest, so C must come first ascending.
        out[2].nmck = QStringLiteral("999 999,99");
        out[3].nmck = QStringLiteral("1234567.89");
        out[4].nmck = QStringLiteral("1.234.567,89"); // points between thousands: no value
    } else {
        // A and D tie on 10 March, while C has no stored deadline and gets 5 March from its
        // submission end, which puts it first ascending.
        out[0].application_deadline = QDate(2026, 3, 10);
        out[2].submission_end = msk(2026, 3, 6); // a Friday: deadline Thursday 5th
        out[3].application_deadline = QDate(2026, 3, 10);
    }
    return out;
}

} // namespace

// The calendar's sort and day maps over project records.
class TestCalendarProjects : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

private Q_SLOTS:
    // Qt Test runs the slot with the _data suffix first, then calls the matching slot once per
    // row, so the two names must stay in step.
    void sortsEachFieldBothWays_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("descending");
        QTest::addColumn<QStringList>("expected");
        // Valueless last ascending, first descending; ties (A, D) and the
        // valueless (B, E) keep the store's order both ways.
        for (const char *field : { "nearest_deadline", "created_at", "nmck", "unknown_field" }) {
            QTest::addRow("%s asc", field)
                << QString::fromLatin1(field) << false << QStringList { "C", "A", "D", "B", "E" };
            // Not the ascending list reversed, which would be E, B, D, A, C: reversing the result
            // would break the order of ties.
            QTest::addRow("%s desc", field)
                << QString::fromLatin1(field) << true << QStringList { "B", "E", "A", "D", "C" };
        }
    }
    void sortsEachFieldBothWays()
    {
        QFETCH(QString, field);
        QFETCH(bool, descending);
        QFETCH(QStringList, expected);
        // An unknown field is expected to sort as nearest_deadline, so the records get deadline
        // data while the sort still receives the unknown name.
        const QString data_field = field == u"unknown_field" ? QStringLiteral("nearest_deadline") : field;
        const QList<Project> given = sample(data_field);
        QCOMPARE(numbers(sort_calendar_projects(given, { field, descending })), expected);
        // The input list must keep its order; sorting works on a copy.
        QCOMPARE(numbers(given), QStringList({ "A", "B", "C", "D", "E" }));

        // The saved sort, as the reload worker reads it.
        set_calendar_project_sort(field, descending);
        QCOMPARE(numbers(_sort_projects(given)), expected);
    }

    void priceWithNoBreakSpacesReadsByValue()
    {
        QCOMPARE(_parse_nmck(QStringLiteral("1\u00a0234\u00a0567,89"))->to_plain_text(), QStringLiteral("1234567.89"));
        // Points between thousands make the price unreadable instead of being guessed at, as do
        // blank and purely verbal prices below.
        QVERIFY(!_parse_nmck(QStringLiteral("1.234.567,89")));
        QVERIFY(!_parse_nmck(QStringLiteral("  ")));
        QVERIFY(!_parse_nmck(QStringLiteral("около миллиона")));
    }

    // A Monday end of submission puts the deadline sticker on the Friday
    // before, while the list sorts by the stored deadline.
    void mondaySubmissionEndGivesFridaySticker()
    {
        Project monday = named(QStringLiteral("MON"));
        monday.submission_end = msk(2026, 3, 9); // Monday
        monday.application_deadline = QDate(2026, 3, 4);
        Project other = named(QStringLiteral("OTHER"));
        other.application_deadline = QDate(2026, 3, 5);

        // MON is passed second, so its first place in the sorted list below cannot come from input
        // order.
        const CalendarProjectMaps maps = build_proj_caches({ other, monday });
        QCOMPARE(numbers(maps.by_deadline.value(QDate(2026, 3, 6))), QStringList({ "MON" }));
        QVERIFY(!maps.by_deadline.contains(QDate(2026, 3, 4)));
        QCOMPARE(numbers(maps.by_submission_end.value(QDate(2026, 3, 9))), QStringList({ "MON" }));
        QCOMPARE(*_nearest_deadline(monday), QDate(2026, 3, 4));
        // By stored deadlines MON (4 March) precedes OTHER (5 March). Sorting by the sticker day,
        // 6 March, would swap them.
        QCOMPARE(numbers(sort_calendar_projects({ other, monday }, { QStringLiteral("nearest_deadline"), false })),
            QStringList({ "MON", "OTHER" }));
    }

    void mapsTakeEachDateFromItsField()
    {
        Project p = named(QStringLiteral("P"));
        p.start_date = QDate(2026, 3, 2);
        // In UTC this moment is 22:00 on 11 March, so a conversion would file the project one day
        // early.
        p.tender_date = msk(2026, 3, 12, 1); // 1:00 at +03: the day as stored, not in UTC
        p.result_date = QDate(2026, 3, 20);
        p.results_datetime = msk(2026, 3, 21);
        Project q = named(QStringLiteral("Q"));
        q.results_datetime = msk(2026, 3, 21);
        q.application_deadline = QDate(2026, 3, 3);

        const CalendarProjectMaps maps = build_proj_caches({ p, q });
        QCOMPARE(numbers(maps.by_start.value(QDate(2026, 3, 2))), QStringList({ "P" }));
        QCOMPARE(numbers(maps.by_auction.value(QDate(2026, 3, 12))), QStringList({ "P" }));
        QCOMPARE(numbers(maps.by_result.value(QDate(2026, 3, 20))), QStringList({ "P" }));
        // P has both result fields and is filed under result_date, the 20th, only. Q has just
        // results_datetime, so the 21st lists Q alone.
        QCOMPARE(numbers(maps.by_result.value(QDate(2026, 3, 21))), QStringList({ "Q" }));
        QCOMPARE(numbers(maps.by_deadline.value(QDate(2026, 3, 3))), QStringList({ "Q" }));
        // Q has no start date and must not add an entry under an invalid day.
        QCOMPARE(maps.by_start.size(), 1);
    }

    // Unreadable dates and prices, projects without number or name: no
    // crash, no date, no value, and a row text of what there is.
    void badInputIsSkipped()
    {
        Project broken;
        broken.submission_end = QStringLiteral("скоро");
        broken.tender_date = QStringLiteral("31.02.2026");
        broken.results_datetime = QStringLiteral("");
        broken.nmck = QStringLiteral("1,2,3");
        Project bare;
        bare.city = QStringLiteral("Тверь");

        const CalendarProjectMaps maps = build_proj_caches({ broken, bare });
        QVERIFY(maps.by_deadline.isEmpty() && maps.by_submission_end.isEmpty() && maps.by_auction.isEmpty()
            && maps.by_result.isEmpty() && maps.by_start.isEmpty());
        // Checks that unreadable values do not drop a project from the sorted list; the order is
        // left open.
        for (const char *field : { "nearest_deadline", "created_at", "nmck" })
            QCOMPARE(sort_calendar_projects({ broken, bare }, { QString::fromLatin1(field), true }).size(), 2);
        const QStringList texts = build_calendar_list_texts({ broken, bare }, LabelOverrides());
        // One text per project, even an empty one, so that row indexes keep matching the project
        // list.
        QCOMPARE(texts.size(), 2);
        QCOMPARE(texts.at(0), QString());
        QCOMPARE(texts.at(1), QStringLiteral("Тверь"));
    }

    // Lost connections by driver error kind and SQLSTATE; faults in the
    // query or the data are not.
    void tellsUnavailableFromOtherFailures_data()
    {
        QTest::addColumn<std::shared_ptr<std::exception>>("error");
        QTest::addColumn<bool>("unavailable");
        using Error = std::shared_ptr<std::exception>;
        // Wraps the exception in the column's exact type, as Qt Test requires. The pointer to the
        // base class keeps the dynamic type, which the check can inspect through its reference
        // parameter.
        const auto db_error = [](QSqlError::ErrorType type, const QString &code, const QString &text) {
            return Error(std::make_shared<db::DbError>(QSqlError(text, text, type, code)));
        };
        QTest::newRow("connection kind") << db_error(QSqlError::ConnectionError, {}, "could not open") << true;
        // The driver reports a mere statement error here, so the SQLSTATE has to mark the
        // connection as lost; the same goes for 57P01.
        QTest::newRow("sqlstate 08006") << db_error(QSqlError::StatementError, "08006", "link broke") << true;
        QTest::newRow("admin shutdown") << db_error(QSqlError::StatementError, "57P01", "terminating") << true;
        QTest::newRow("pool wait") << Error(std::make_shared<db::DbTimeoutError>("pool")) << true;
        // A plain runtime_error carries neither error kind nor code, leaving the message as the
        // only clue.
        QTest::newRow("refused, text only")
            << Error(std::make_shared<std::runtime_error>("could not connect to server: Connection refused")) << true;
        QTest::newRow("missing table") << db_error(QSqlError::StatementError, "1", "no such table: projects") << false;
        QTest::newRow("syntax") << db_error(QSqlError::StatementError, "42601", "syntax error") << false;
        QTest::newRow("other") << Error(std::make_shared<std::runtime_error>("bad value")) << false;
    }
    void tellsUnavailableFromOtherFailures()
    {
        QFETCH(std::shared_ptr<std::exception>, error);
        QFETCH(bool, unavailable);
        QCOMPARE(is_database_unavailable(*error), unavailable);
    }

    void tenThousandProjects()
    {
        QList<Project> many;
        for (int i = 0; i < 10000; ++i) {
            Project p = named(QString::number(i));
            p.start_date = QDate(2026, 1, 1).addDays(i % 300);
            // Every seventh price, starting with project 0, is unreadable; the others fall from
            // 9999 to 1 as i grows.
            p.nmck = i % 7 ? QString::number(10000 - i) : QStringLiteral("?");
            many << p;
        }
        const QList<Project> sorted = sort_calendar_projects(many, { QStringLiteral("nmck"), false });
        QCOMPARE(sorted.size(), 10000);
        // Project 9999 costs 10000 - 9999 = 1, the lowest readable price. Were "?" read as zero,
        // project 0 would come first.
        QCOMPARE(sorted.first().number, QStringLiteral("9999"));
        // Start dates repeat every 300 days, so 10000 projects share 300 keys, 33 or 34 to a day.
        QCOMPARE(build_proj_caches(sorted).by_start.size(), 300);
        QCOMPARE(build_calendar_list_texts(sorted, LabelOverrides()).size(), 10000);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCalendarProjects)
#include "tst_calendar_projects.moc"
