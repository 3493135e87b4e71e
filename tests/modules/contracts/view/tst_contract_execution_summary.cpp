// The execution summary's sums: exact decimal money, half-to-even rounding,
// shipped sums against quantity times price, the unit label.

#include "modules/contracts/view/contract_execution_summary.h"

#include <QTest>

using namespace vy;

namespace {

// Builds a stored-looking record whose id also serves as its line number. The unit defaults to
// "шт", so a line without a unit has to pass std::nullopt explicitly.
ContractSpecItemPtr line(qint64 id, std::optional<double> qty, std::optional<double> price,
    std::optional<QString> unit = QStringLiteral("шт"))
{
    auto item = std::make_shared<ContractSpecItem>();
    item->id = id;
    item->contract_id = 1;
    item->line_no = int(id);
    item->name_original = QStringLiteral("Позиция %1").arg(id);
    item->qty = qty;
    item->unit_price = price;
    item->unit = unit;
    return item;
}

// Leaving out the sum clears shipped_sum_present and stores 0.0, which keeps "no sum recorded"
// apart from a recorded sum of zero.
SpecShipmentStats shipped(double qty, std::optional<double> sum = std::nullopt)
{
    SpecShipmentStats s;
    s.shipped_qty = qty;
    s.shipped_sum = sum.value_or(0.0);
    s.shipped_sum_present = sum.has_value();
    return s;
}

} // namespace

class TestContractExecutionSummary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<ContractSpecLines>("lines");
        QTest::addColumn<SpecShipmentStatsMap>("stats");
        QTest::addColumn<QString>("sum");
        QTest::addColumn<QString>("qty");
        // With nothing priced the money total is a dash rather than 0.00, and the quantity text
        // ends without a unit.
        QTest::newRow("no lines") << ContractSpecLines() << SpecShipmentStatsMap()
                                  << "Отгружено (₽): 0.00 из —"
                                  << "Отгружено (кол-во): 0 из 0";
        // 3 × 10.555 is exactly 31.665, a tie that goes to the even digit: 31.66, where half-up
        // would give 31.67.
        QTest::newRow("half to even") << ContractSpecLines { line(1, 3, 10.555) } << SpecShipmentStatsMap()
                                      << "Отгружено (₽): 0.00 из 31.66"
                                      << "Отгружено (кол-во): 0 из 3 шт";
        // The shipment of 1 has neither a sum nor a price to fall back on, so it adds nothing to
        // the money but still counts in the quantity.
        QTest::newRow("no prices") << ContractSpecLines { line(1, 2, std::nullopt), line(2, 5, std::nullopt) }
                                   << SpecShipmentStatsMap { { 1, shipped(1) } }
                                   << "Отгружено (₽): 0.00 из —"
                                   << "Отгружено (кол-во): 1 из 7 шт";
        // The line without a price is left out of the money total (4 × 2.5 = 10.00) but stays in
        // the quantity (2 + 4 = 6).
        QTest::newRow("one priced line is enough")
            << ContractSpecLines { line(1, 2, std::nullopt), line(2, 4, 2.5) } << SpecShipmentStatsMap()
            << "Отгружено (₽): 0.00 из 10.00"
            << "Отгружено (кол-во): 0 из 6 шт";
        // Sums where the records carry them, quantity × current price elsewhere.
        QTest::newRow("sums and prices") << ContractSpecLines { line(1, 10, 100.0), line(2, 4, 0.1) }
                                         << SpecShipmentStatsMap { { 1, shipped(2, 190.0) }, { 2, shipped(3) } }
                                         << "Отгружено (₽): 190.30 из 1000.40"
                                         << "Отгружено (кол-во): 5 из 14 шт";
        // Exact decimals: 0.1 + 0.2 is 0.30, a million keeps every digit.
        QTest::newRow("exact") << ContractSpecLines { line(1, 1, 0.1), line(2, 1, 0.2), line(3, 1, 1234567.8) }
                               << SpecShipmentStatsMap() << "Отгружено (₽): 0.00 из 1234568.10"
                               << "Отгружено (кол-во): 0 из 3 шт";
        // Quantities in different units are still added up; only the unit label gives way to the
        // remark.
        QTest::newRow("two units") << ContractSpecLines { line(1, 1, 1.0), line(2, 1, 1.0, QStringLiteral("кг")) }
                                   << SpecShipmentStatsMap() << "Отгружено (₽): 0.00 из 2.00"
                                   << "Отгружено (кол-во): 0 из 2 (разные ед.)";
        // A line without a unit counts as a different unit, so "шт" must not be shown for the
        // whole sum.
        QTest::newRow("a line without unit") << ContractSpecLines { line(1, 1, 1.0), line(2, 1, 1.0, std::nullopt) }
                                             << SpecShipmentStatsMap() << "Отгружено (₽): 0.00 из 2.00"
                                             << "Отгружено (кол-во): 0 из 2 (разные ед.)";
        // Units are compared after trimming, so both lines are in "м". The quantity 1500001 is
        // printed with six significant digits, hence 1.5e+06.
        QTest::newRow("units trimmed") << ContractSpecLines { line(1, 1, 1.0, QStringLiteral(" м ")),
            line(2, 1500000, std::nullopt, QStringLiteral("м")) }
                                       << SpecShipmentStatsMap() << "Отгружено (₽): 0.00 из 1.00"
                                       << "Отгружено (кол-во): 0 из 1.5e+06 м";
    }
    void texts()
    {
        QFETCH(ContractSpecLines, lines);
        QFETCH(SpecShipmentStatsMap, stats);
        QFETCH(QString, sum);
        QFETCH(QString, qty);
        // Totals and wording are two separate calls; each row checks them together through the
        // final texts.
        const ExecutionSummaryTexts texts = execution_summary_texts(execution_totals(lines, stats));
        QCOMPARE(texts.shipped_sum, sum);
        QCOMPARE(texts.shipped_qty, qty);
    }

    // The dashes are fixed texts made without any totals, and differ from the result for an empty
    // specification, which reads "0.00 из —" and "0 из 0".
    void dashes()
    {
        QCOMPARE(execution_summary_dashes().shipped_sum, QStringLiteral("Отгружено (₽): —"));
        QCOMPARE(execution_summary_dashes().shipped_qty, QStringLiteral("Отгружено (кол-во): —"));
    }
};

QTEST_GUILESS_MAIN(TestContractExecutionSummary)
#include "tst_contract_execution_summary.moc"
