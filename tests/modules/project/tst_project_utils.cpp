/*
 * Checks the project helpers for dates, text and masks against fixed calendar days and Cyrillic
 * samples, using Qt Test. Three of the tests are table-driven: a data slot fills named columns and
 * the test slot of the same name fetches them once per row. The other tests build a project or a
 * payload map in place and compare the result key by key. The expected dates rest on March 2025,
 * where the 8th and 9th are a weekend and the 10th is a Monday.
 */
#include "modules/project/project_records.h"
#include "modules/project/project_utils.h"

#include <QTest>

using namespace vy;

namespace {

// A fixed UTC offset keeps results independent of the machine's time zone. Qt takes the offset in
// seconds, hence the factor 3600.
QDateTime at(int y, int mo, int d, int h, int offset_hours = 3)
{
    return QDateTime(QDate(y, mo, d), QTime(h, 0), Qt::OffsetFromUTC, offset_hours * 3600);
}

} // namespace

// Qt Test finds the private slots through the meta-object, so a new test needs only a slot here. A
// data slot must keep its test's name plus "_data", or the rows are not found.
class TestProjectUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // In the offset row, 01:00 on Tuesday the 11th at +05:00 is 20:00 UTC on Monday the 10th.
    // Counting from the UTC day would give Friday the 7th instead of the 10th.
    void deadline_data()
    {
        QTest::addColumn<QVariant>("submission_end");
        QTest::addColumn<QDate>("expected"); // invalid: nothing
        // One day back from Monday is a Sunday, so the step goes on to Friday.
        QTest::newRow("monday date") << QVariant(QDate(2025, 3, 10)) << QDate(2025, 3, 7);
        QTest::newRow("tuesday date-time") << QVariant(at(2025, 3, 11, 9)) << QDate(2025, 3, 10);
        QTest::newRow("sunday") << QVariant(QDate(2025, 3, 9)) << QDate(2025, 3, 7);
        // The day in the value's own offset, not in UTC.
        QTest::newRow("own offset") << QVariant(at(2025, 3, 11, 1, 5)) << QDate(2025, 3, 10);
        // A date held as text is not parsed: it gives no deadline, just like a null value.
        QTest::newRow("text") << QVariant(QStringLiteral("2025-03-10")) << QDate();
        QTest::newRow("null") << QVariant() << QDate();
    }

    void deadline()
    {
        QFETCH(QVariant, submission_end);
        QFETCH(QDate, expected);
        const std::optional<QDate> got = compute_deadline_1_workday_before(submission_end);
        // QCOMPARE returns from the slot on a mismatch, so the value below is read only when a
        // date was both expected and returned.
        QCOMPARE(got.has_value(), expected.isValid());
        if (got)
            QCOMPARE(*got, expected);
    }

    void derivedDates()
    {
        const QVariantMap create = _apply_derived_dates({
            { QStringLiteral("publication_date"), at(2025, 3, 4, 1, 5) },
            { QStringLiteral("start_date"), QDate(2025, 3, 9) },
            { QStringLiteral("submission_end"), at(2025, 3, 10, 9) },
            { QStringLiteral("application_deadline"), QDate(2025, 3, 1) },
            { QStringLiteral("results_datetime"), at(2025, 3, 12, 12) },
        });
        // The publication day replaces the start date that was sent. It is again the day in the
        // value's own offset, since 01:00 at +05:00 on the 4th is still the 3rd in UTC.
        QCOMPARE(create.value(QStringLiteral("start_date")).toDate(), QDate(2025, 3, 4));
        // The sent deadline of 1 March is overwritten by the workday before Monday the 10th.
        QCOMPARE(create.value(QStringLiteral("application_deadline")).toDate(), QDate(2025, 3, 7));
        QCOMPARE(create.value(QStringLiteral("result_date")).toDate(), QDate(2025, 3, 12));

        // On update the deadline follows only a submission end that is sent;
        // a result date that is given is kept.
        const QVariantMap update = _apply_derived_dates({ { QStringLiteral("application_deadline"), QDate(2025, 3, 1) },
                                                            { QStringLiteral("results_datetime"), at(2025, 3, 12, 12) },
                                                            { QStringLiteral("result_date"), QDate(2025, 3, 20) } },
            true);
        QCOMPARE(update.value(QStringLiteral("application_deadline")).toDate(), QDate(2025, 3, 1));
        QCOMPARE(update.value(QStringLiteral("result_date")).toDate(), QDate(2025, 3, 20));
        // Without a publication date in the payload, no start date is added.
        QVERIFY(!update.contains(QStringLiteral("start_date")));
    }

    void focusDate()
    {
        Project p;
        QVERIFY(pick_project_focus_date(p).isNull());
        p.tender_date = at(2025, 3, 14, 10);
        QCOMPARE(pick_project_focus_date(p), QVariant(at(2025, 3, 14, 10)));
        // A start date takes precedence over the tender date already set.
        p.start_date = QDate(2025, 3, 3);
        QCOMPARE(pick_project_focus_date(p), QVariant(QDate(2025, 3, 3)));
        // The map overload passes over an empty start date and goes on to the auction date.
        QCOMPARE(pick_project_focus_date(QVariantMap { { QStringLiteral("start_date"), QString() },
                     { QStringLiteral("auction_date"), QDate(2025, 4, 1) } }),
            QVariant(QDate(2025, 4, 1)));
    }

    void texts_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        // Qt treats null and empty strings as equal, so this row accepts either as the result.
        QTest::newRow("null") << QString() << QString("") << QString("");
        QTest::newRow("blanks and punctuation")
            << QStringLiteral("  Поставка \t\n бинтов ,  марли !") << QStringLiteral("Поставка бинтов, марли!")
            << QStringLiteral("Поставка бинтов, марли!");
        // The text form keeps hyphen and en dash as typed and only collapses blanks. The title
        // form turns both into a spaced em dash and parts the year from "г.".
        QTest::newRow("dashes and year") << QStringLiteral("медико-биологический  –  набор на 2025г.")
                                         << QStringLiteral("медико-биологический – набор на 2025г.")
                                         << QStringLiteral("медико — биологический — набор на 2025 г.");
        // Only the title form strips dashes at the ends.
        QTest::newRow("dashes at the ends")
            << QStringLiteral("— Поставка -") << QStringLiteral("— Поставка -") << QStringLiteral("Поставка");
    }

    void texts()
    {
        QFETCH(QString, input);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(norm_text(input), text);
        QCOMPARE(norm_title(input), title);
    }

    void compactMask_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("custom");
        QTest::addColumn<QString>("mask");
        // Long words are cut: the customer's to 8 letters (ПОЛИКЛИНИКА to ПОЛИКЛИН), the subject's
        // here to 10 (МЕДИЦИНСКИХ to МЕДИЦИНСКИ). The legal form and the procurement phrases drop
        // out, and the number keeps its last four digits.
        QTest::newRow("full") << QStringLiteral("0373200000125000001") << QStringLiteral("Москва")
                              << QStringLiteral("ГБУЗ «Городская поликлиника № 1»")
                              << QStringLiteral("Электронный аукцион на поставку медицинских изделий для нужд ГБУЗ")
                              << QString() << QStringLiteral("МОСКВА_ГОРОДСКА-ПОЛИКЛИН-1_МЕДИЦИНСКИ-ИЗДЕЛИЙ_0001");
        // The custom subject wins over the name, and a two-digit number is not padded.
        QTest::newRow("custom subject, lower-case forms")
            << QStringLiteral("№ 12") << QStringLiteral("санкт-петербург") << QStringLiteral("ооо ромашка")
            << QStringLiteral("Запрос котировок на оказание услуг") << QStringLiteral("уборка помещений")
            << QStringLiteral("САНКТ_РОМАШКА_УБОРКА-ПОМЕЩЕНИЙ_12");
        // Each empty part gets a placeholder, so the mask still has four fields.
        QTest::newRow("empty") << QString() << QString() << QString() << QString() << QString()
                               << QStringLiteral("ГОРОД_ЗАКАЗЧИК_ЗАКУПКА_0000");
    }

    void compactMask()
    {
        QFETCH(QString, number);
        QFETCH(QString, city);
        QFETCH(QString, customer);
        QFETCH(QString, name);
        QFETCH(QString, custom);
        QFETCH(QString, mask);
        QCOMPARE(build_project_compact_mask(number, city, customer, name, custom), mask);
    }

    void weekendTradingDates()
    {
        const QVariantMap out
            = normalize_project_dates_in_payload({ { QStringLiteral("tender_date"), at(2025, 3, 8, 10) },
                { QStringLiteral("results_datetime"), QDate(2025, 3, 12) },
                { QStringLiteral("submission_end"), QDate(2025, 3, 9) } });
        // Saturday the 8th moves to Monday with its time of day kept.
        QCOMPARE(out.value(QStringLiteral("tender_date")).toDateTime(), at(2025, 3, 10, 10));
        QCOMPARE(out.value(QStringLiteral("results_datetime")).toDate(), QDate(2025, 3, 12));
        // The submission end stays on its Sunday: the weekend shift does not apply to this key.
        QCOMPARE(out.value(QStringLiteral("submission_end")).toDate(), QDate(2025, 3, 9));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestProjectUtils)
#include "tst_project_utils.moc"
