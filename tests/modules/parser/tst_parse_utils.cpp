/*
 * Pins down which values to_date reads as a date, which it rejects with a log line and which it
 * passes over in silence. The data slot lists a value, the expected date and whether a debug
 * record is due, and the test slot checks result and log together for each row. The rows come in
 * three groups: readable, unrecognised and absent.
 */
#include "log_capture.h"
#include "modules/parser/parse_utils.h"

#include <QTest>

using namespace vy;

class TestParseUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void toDate_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QDate>("expected"); // invalid: absent
        QTest::addColumn<bool>("logsUnrecognised");

        const QDate march5(2024, 3, 5);
        // Takes UTF-16 literals, so the no-break spaces and full-width digits in the rows reach
        // the function as written.
        const auto text = [](const char16_t *s) { return QVariant(QString::fromUtf16(s)); };

        QTest::newRow("date and time") << text(u"05.03.2024 14:30") << march5 << false;
        QTest::newRow("date") << text(u"05.03.2024") << march5 << false;
        QTest::newRow("iso date") << text(u"2024-03-05") << march5 << false;
        QTest::newRow("one-digit day and month") << text(u"5.3.2024") << march5 << false;
        QTest::newRow("one-digit hour and minute") << text(u"5.3.2024 9:5") << march5 << false;
        QTest::newRow("iso, one-digit parts") << text(u"2024-3-5") << march5 << false;
        QTest::newRow("midnight and last minute") << text(u"05.03.2024 23:59") << march5 << false;
        QTest::newRow("two blanks before time") << text(u"05.03.2024  14:30") << march5 << false;
        QTest::newRow("no-break space before time") << text(u"05.03.2024\u00a014:30") << march5 << false;
        QTest::newRow("narrow no-break space") << text(u"05.03.2024\u202f14:30") << march5 << false;
        QTest::newRow("tab and newline") << text(u"05.03.2024\t\n14:30") << march5 << false;
        QTest::newRow("blanks around") << text(u" \u00a005.03.2024\n") << march5 << false;
        QTest::newRow("leap day") << text(u"29.02.2024") << QDate(2024, 2, 29) << false;
        // The code points are the full-width forms of 05.03.2024, so digits outside ASCII count as
        // digits.
        QTest::newRow("full-width digits")
            << text(u"\uff10\uff15.\uff10\uff13.\uff12\uff10\uff12\uff14") << march5 << false;
        // The variant holds a date, not text; its string form is 2024-03-05, which the ISO pattern
        // accepts.
        QTest::newRow("a QDate reads as its ISO text") << QVariant(march5) << march5 << false;

        // This row and the six after it have the right shape but a value out of range, so matching
        // the pattern is not enough.
        QTest::newRow("no 31 February") << text(u"31.02.2024") << QDate() << true;
        QTest::newRow("no 29 February 2023") << text(u"29.02.2023") << QDate() << true;
        QTest::newRow("day zero") << text(u"00.03.2024") << QDate() << true;
        QTest::newRow("month 13") << text(u"05.13.2024") << QDate() << true;
        QTest::newRow("year zero") << text(u"05.03.0000") << QDate() << true;
        QTest::newRow("hour 24") << text(u"05.03.2024 24:00") << QDate() << true;
        QTest::newRow("minute 60") << text(u"05.03.2024 14:60") << QDate() << true;
        // An ISO date is accepted without a time only; both a T and a blank before the time are
        // refused.
        QTest::newRow("T between date and time") << text(u"2024-03-05T10:00") << QDate() << true;
        QTest::newRow("iso date with time") << text(u"2024-03-05 10:00") << QDate() << true;
        QTest::newRow("two-digit year") << text(u"05.03.24") << QDate() << true;
        QTest::newRow("five-digit year") << text(u"05.03.20245") << QDate() << true;
        QTest::newRow("three-digit day") << text(u"005.03.2024") << QDate() << true;
        QTest::newRow("trailing abbreviation") << text(u"05.03.2024 г.") << QDate() << true;
        QTest::newRow("leading words") << text(u"до 05.03.2024") << QDate() << true;
        QTest::newRow("seconds") << text(u"05.03.2024 14:30:00") << QDate() << true;
        // Blanks are text that can't be read, so they are logged, unlike the null and empty values
        // below, which count as absent.
        QTest::newRow("blanks only") << text(u" \u00a0 ") << QDate() << true;

        QTest::newRow("null") << QVariant() << QDate() << false;
        QTest::newRow("empty text") << text(u"") << QDate() << false;
    }

    void toDate()
    {
        QFETCH(QVariant, value);
        QFETCH(QDate, expected);
        QFETCH(bool, logsUnrecognised);
        // Must exist before the call, or the record would be missed.
        test::LogCapture log;

        const std::optional<QDate> got = to_date(value);
        // An invalid QDate in the row stands for no result, so it is turned into nullopt before
        // comparing.
        QCOMPARE(got, expected.isValid() ? std::optional(expected) : std::nullopt);

        const auto records = log.records();
        if (logsUnrecognised) {
            // QCOMPARE leaves the slot on failure, so the index below is not reached with an empty
            // list.
            QCOMPARE(records.size(), size_t(1));
            QCOMPARE(records[0].level, spdlog::level::debug);
            // The message quotes the value as passed in, with its surrounding blanks.
            QCOMPARE(records[0].message, QStringLiteral("to_date: не распознано '%1'").arg(value.toString()));
        } else {
            QVERIFY(records.empty());
        }
    }
};

QTEST_GUILESS_MAIN(TestParseUtils)
#include "tst_parse_utils.moc"
