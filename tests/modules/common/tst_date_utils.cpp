/*
 * Checks date formatting, working-day steps, weekend tests and the conversions between QDate,
 * QDateTime, QVariant and std::optional. Most tests come in pairs: a slot ending in _data fills a
 * table, and the slot of the same name runs once for each row. The tables hold plain dates or
 * variants, and opt() turns an invalid QDate into an empty optional just before comparing. The
 * tests share no state, so their order does not matter.
 */
#include "modules/common/date_utils.h"

#include <QTest>

using namespace vy;

namespace {

// March 2024: Mon 4, Tue 5, Wed 6, Thu 7, Fri 8, Sat 9, Sun 10, Mon 11.
QDate march(int day)
{
    return QDate(2024, 3, day);
}

// No time zone is given, so the value is in local time. Inputs and expected values are both built
// here and so compare on the same terms.
QDateTime at(const QDate &date, int hour, int minute)
{
    return QDateTime(date, QTime(hour, minute));
}

// Test tables use an invalid QDate for "absent".
std::optional<QDate> opt(const QDate &date)
{
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

} // namespace

class TestDateUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The list texts are those of Qt's own format, padding included.
    void dayMonthYearText_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("text");
        QTest::newRow("one-digit day and month") << QDate(2026, 3, 5) << "05.03.2026";
        QTest::newRow("two-digit day and month") << QDate(1999, 12, 31) << "31.12.1999";
        // For years without exactly four digits the expected text is computed by Qt during the
        // run, so the row demands agreement with QDate::toString and not one fixed spelling.
        QTest::newRow("three-digit year") << QDate(999, 1, 1) << QDate(999, 1, 1).toString("dd.MM.yyyy");
        QTest::newRow("five-digit year") << QDate(10000, 6, 1) << QDate(10000, 6, 1).toString("dd.MM.yyyy");
        // QDate accepts negative years, so this is a valid date and must give a text, unlike the
        // invalid one in the next row.
        QTest::newRow("before year one") << QDate(-5, 6, 1) << QDate(-5, 6, 1).toString("dd.MM.yyyy");
        QTest::newRow("invalid") << QDate() << "";
    }

    void dayMonthYearText()
    {
        QFETCH(QDate, date);
        QFETCH(QString, text);
        QCOMPARE(day_month_year_text(date), text);
    }

    // The search starts on the day before the given date and goes back over weekends and holidays.
    // From Monday 11 it passes Sunday 10 and Saturday 9 and stops at Friday 8.
    void minusOneWorkingDay_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<HolidaySet>("holidays");
        QTest::addColumn<QDate>("expected");

        QTest::newRow("absent") << QDate() << HolidaySet {} << QDate();
        QTest::newRow("monday -> friday") << march(11) << HolidaySet {} << march(8);
        QTest::newRow("saturday -> friday") << march(9) << HolidaySet {} << march(8);
        QTest::newRow("sunday -> friday") << march(10) << HolidaySet {} << march(8);
        QTest::newRow("wednesday -> tuesday") << march(6) << HolidaySet {} << march(5);
        QTest::newRow("tuesday -> monday") << march(5) << HolidaySet {} << march(4);
        // Friday 8 is now a holiday, so the walk from Monday 11 goes one day further, to Thursday
        // 7. The next row blocks Thursday too and ends at Wednesday 6.
        QTest::newRow("friday holiday skipped") << march(11) << HolidaySet { march(8) } << march(7);
        QTest::newRow("two holidays in a row") << march(11) << HolidaySet { march(8), march(7) } << march(6);
        // The set also holds the start date itself, 6 March. Neither that nor the later day
        // changes the result, because only earlier days are examined.
        QTest::newRow("holiday after the date ignored") << march(6) << HolidaySet { march(6), march(7) } << march(5);
        // 1 January 2024 is a Monday. The two days before it are a weekend, so the result is
        // Friday 29 December of the previous year.
        QTest::newRow("across the new year") << QDate(2024, 1, 1) << HolidaySet {} << QDate(2023, 12, 29);
    }

    void minusOneWorkingDay()
    {
        QFETCH(QDate, date);
        QFETCH(HolidaySet, holidays);
        QFETCH(QDate, expected);

        // This form takes and returns an optional, so the absent row runs through it as well: an
        // empty input must give an empty result.
        QCOMPARE(minus_1_working_day(opt(date), holidays), opt(expected));
        // workday_before takes and returns a plain QDate and cannot express "absent", so it is
        // asked only about valid dates. In the other branch an invalid QDateTime must give an
        // empty optional.
        if (date.isValid()) {
            QCOMPARE(workday_before(date, holidays), expected);
            // A date-time moves by whole days and keeps its time of day.
            QCOMPARE(minus_1_working_day(at(date, 17, 45), holidays), std::optional(at(expected, 17, 45)));
        } else {
            QCOMPARE(minus_1_working_day(QDateTime(), holidays), std::nullopt);
        }
    }

    // Weekend days move forward to Monday and working days stay as they are. A date gives a date,
    // and a date-time gives a date-time with its time kept. Anything else gives an empty QVariant,
    // even a string or number that reads like a date.
    void nextWorkday_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("saturday -> monday") << QVariant(march(9)) << QVariant(march(11));
        QTest::newRow("sunday -> monday") << QVariant(march(10)) << QVariant(march(11));
        QTest::newRow("friday unchanged") << QVariant(march(8)) << QVariant(march(8));
        QTest::newRow("monday unchanged") << QVariant(march(4)) << QVariant(march(4));
        QTest::newRow("date-time sunday 10:00") << QVariant(at(march(10), 10, 0)) << QVariant(at(march(11), 10, 0));
        // One minute before midnight the day still counts as Saturday, and it moves two whole days
        // with 23:59 kept.
        QTest::newRow("date-time saturday 23:59") << QVariant(at(march(9), 23, 59)) << QVariant(at(march(11), 23, 59));
        QTest::newRow("date-time wednesday unchanged") << QVariant(at(march(6), 8, 0)) << QVariant(at(march(6), 8, 0));
        QTest::newRow("string is not parsed") << QVariant(QStringLiteral("2024-03-09")) << QVariant();
        QTest::newRow("null") << QVariant() << QVariant();
        QTest::newRow("invalid date") << QVariant(QDate()) << QVariant();
        QTest::newRow("number") << QVariant(20240309) << QVariant();
    }

    void nextWorkday()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, expected);

        // Both functions must give the same answer for every row.
        for (const QVariant &got : { next_workday(value), ensure_workday(value) }) {
            // The type is checked separately from the value. An empty QVariant differs from one
            // that holds an invalid QDate, and the "invalid date" row expects the empty one.
            QCOMPARE(got.typeId(), expected.typeId());
            QCOMPARE(got, expected);
        }
        // The typed forms agree with the variant form.
        if (value.typeId() == QMetaType::QDate) {
            // The invalid date comes through here too: toDate() on the empty expected variant
            // gives an invalid QDate, which opt() turns into an empty optional.
            QCOMPARE(ensure_workday(value.toDate()), opt(expected.toDate()));
            QCOMPARE(next_workday(opt(value.toDate())), opt(expected.toDate()));
        } else if (value.typeId() == QMetaType::QDateTime) {
            QCOMPARE(ensure_workday(value.toDateTime()), std::optional(expected.toDateTime()));
        }
    }

    void isWeekend_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("expected");

        QTest::newRow("saturday") << QVariant(march(9)) << true;
        QTest::newRow("sunday") << QVariant(march(10)) << true;
        QTest::newRow("friday") << QVariant(march(8)) << false;
        QTest::newRow("monday") << QVariant(march(11)) << false;
        // The two date-time rows sit at the edges of the weekend: Sunday at 00:00 counts, Friday
        // at 23:59 does not.
        QTest::newRow("date-time sunday") << QVariant(at(march(10), 0, 0)) << true;
        QTest::newRow("date-time friday late") << QVariant(at(march(8), 23, 59)) << false;
        QTest::newRow("null") << QVariant() << false;
        // 9 March 2024 is a Saturday, so false here shows that the string is not parsed.
        QTest::newRow("string") << QVariant(QStringLiteral("2024-03-09")) << false;
    }

    void isWeekend()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, expected);

        QCOMPARE(is_weekend(value), expected);
        if (value.typeId() == QMetaType::QDate)
            QCOMPARE(is_weekend(opt(value.toDate())), expected);
    }

    // An absent value counts as "not a weekend" in each typed form, so callers get a plain bool
    // and no third state.
    void isWeekendOfAbsent()
    {
        QVERIFY(!is_weekend(std::nullopt));
        QVERIFY(!is_weekend(QDate()));
        QVERIFY(!is_weekend(QDateTime()));
    }

    // Each row gives one input and what three conversions must make of it. In the QDate columns an
    // invalid date means "no result".
    void conversions_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QDate>("qdate"); // ensure_qdate
        QTest::addColumn<QVariant>("date"); // ensure_date
        QTest::addColumn<QDate>("fromQDate"); // from_qdate

        const QDateTime sundayMorning = at(march(10), 10, 0);
        QTest::newRow("date") << QVariant(march(5)) << march(5) << QVariant(march(5)) << march(5);
        // This row separates the three: ensure_qdate drops the time and gives 10 March,
        // ensure_date keeps the whole date-time, and from_qdate accepts only a QDate and gives
        // nothing.
        QTest::newRow("date-time") << QVariant(sundayMorning) << march(10) << QVariant(sundayMorning) << QDate();
        QTest::newRow("null") << QVariant() << QDate() << QVariant() << QDate();
        QTest::newRow("string") << QVariant(QStringLiteral("2024-03-05")) << QDate() << QVariant() << QDate();
        QTest::newRow("invalid date") << QVariant(QDate()) << QDate() << QVariant() << QDate();
        QTest::newRow("invalid date-time") << QVariant(QDateTime()) << QDate() << QVariant() << QDate();
    }

    void conversions()
    {
        QFETCH(QVariant, value);
        QFETCH(QDate, qdate);
        QFETCH(QVariant, date);
        QFETCH(QDate, fromQDate);

        QCOMPARE(ensure_qdate(value), opt(qdate));
        const QVariant kept = ensure_date(value);
        // The type check makes sure that a date-time was not reduced to a date on the way, or a
        // date widened to a date-time.
        QCOMPARE(kept.typeId(), date.typeId());
        QCOMPARE(kept, date);
        QCOMPARE(from_qdate(value), opt(fromQDate));
    }

    // The same rules for arguments whose type is known at compile time. Here the results are
    // optionals, and an empty input stays empty.
    void typedConversions()
    {
        const QDateTime sundayMorning = at(march(10), 10, 0);
        QCOMPARE(ensure_date(sundayMorning), std::optional(sundayMorning));
        QCOMPARE(ensure_qdate(sundayMorning), std::optional(march(10)));
        QCOMPARE(to_qdate(sundayMorning), std::optional(march(10)));
        QCOMPARE(ensure_qdate(march(5)), std::optional(march(5)));
        QCOMPARE(to_qdate(std::nullopt), std::nullopt);
        QCOMPARE(ensure_date(std::nullopt), std::nullopt);
    }
};

// Only QtCore value types are used, so a QCoreApplication is enough and the test runs without a
// display.
QTEST_GUILESS_MAIN(TestDateUtils)
#include "tst_date_utils.moc"
