/*
 * Adds up a contract's specification lines and their shipment statistics into planned and shipped
 * totals, then words them as the two texts of the execution block. execution_totals does the
 * arithmetic and execution_summary_texts only formats its result, so a missing planned sum or unit
 * stays optional until the text is built. Neither step keeps state; with no contract,
 * execution_summary_dashes stands in for both.
 */
#include "modules/contracts/view/contract_execution_summary.h"

#include "modules/contracts/view/contract_spec_models.h"

#include <QSet>

namespace vy {

namespace {

// A double as the exact decimal of its shortest text; zero for NaN or infinity.
Decimal exact(double value)
{
    return Decimal::from_double(value).value_or(Decimal());
}

// Units are compared trimmed, and a null line or a missing unit counts as an empty one. "шт" and
// "шт " give "шт", while "шт" beside a line without a unit gives the mixed label, as do lines that
// all lack a unit.
std::optional<QString> unit_label_of(const ContractSpecLines &lines)
{
    if (lines.isEmpty())
        return std::nullopt;
    QSet<QString> units;
    for (const ContractSpecItemPtr &line : lines)
        units.insert(line && line->unit ? line->unit->trimmed() : QString());
    if (units.size() == 1 && !units.begin()->isEmpty())
        return *units.begin();
    return QStringLiteral("(разные ед.)");
}

} // namespace

ExecutionTotals execution_totals(const ContractSpecLines &lines, const SpecShipmentStatsMap &stats)
{
    ExecutionTotals totals;
    for (const ContractSpecItemPtr &line : lines) {
        if (!line)
            continue;
        const SpecShipmentStats shipped = line->id != 0 ? stats.value(line->id) : SpecShipmentStats();
        if (line->qty)
            totals.planned_qty += *line->qty;
        // A unit price alone makes the planned sum present: if the line total is none it adds
        // zero, so the text shows an amount instead of a dash.
        if (line->unit_price)
            totals.planned_sum = totals.planned_sum.value_or(Decimal()) + spec_line_total(*line).value_or(Decimal());
        totals.shipped_qty += shipped.shipped_qty;
        // A recorded sum wins over the computed one. Without it, 3 shipped at 10.50 adds 31.50;
        // with no price either, the line adds only its quantity.
        if (shipped.shipped_sum_present)
            totals.shipped_sum = totals.shipped_sum + exact(shipped.shipped_sum);
        else if (line->unit_price)
            totals.shipped_sum = totals.shipped_sum + exact(shipped.shipped_qty) * exact(*line->unit_price);
    }
    totals.unit_label = unit_label_of(lines);
    return totals;
}

ExecutionSummaryTexts execution_summary_texts(const ExecutionTotals &totals)
{
    ExecutionSummaryTexts texts;
    texts.shipped_sum = QStringLiteral("Отгружено (₽): ") + spec_money_text(totals.shipped_sum)
        + QStringLiteral(" из ") + (totals.planned_sum ? spec_money_text(*totals.planned_sum) : QStringLiteral("—"));
    texts.shipped_qty = QStringLiteral("Отгружено (кол-во): ") + spec_number_text(totals.shipped_qty)
        + QStringLiteral(" из ") + spec_number_text(totals.planned_qty);
    if (totals.unit_label)
        texts.shipped_qty += QLatin1Char(' ') + *totals.unit_label;
    return texts;
}

ExecutionSummaryTexts execution_summary_dashes()
{
    return { QStringLiteral("Отгружено (₽): —"), QStringLiteral("Отгружено (кол-во): —") };
}

} // namespace vy
