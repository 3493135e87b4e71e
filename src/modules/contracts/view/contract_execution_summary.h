#pragma once

// The execution block of the contracts page as text: the shipped roubles and
// the shipped quantity of a contract against its planned amounts, summed over
// its specification lines and their shipment statistics. Amounts of money are
// added and multiplied as exact decimals, never as doubles.

#include "modules/contracts/contract_spec_service.h"
#include "modules/project/money.h"

#include <QString>
#include <optional>

namespace vy {

struct ExecutionTotals {
    double planned_qty = 0.0;
    double shipped_qty = 0.0;
    std::optional<Decimal> planned_sum; // none while no line has a unit price
    Decimal shipped_sum;
    std::optional<QString> unit_label; // none without lines

    bool operator==(const ExecutionTotals &) const = default;
};

struct ExecutionSummaryTexts {
    QString shipped_sum; // "Отгружено (₽): …"
    QString shipped_qty; // "Отгружено (кол-во): …"

    bool operator==(const ExecutionSummaryTexts &) const = default;
};

// A line without statistics counts as nothing shipped.
ExecutionTotals execution_totals(const ContractSpecLines &lines, const SpecShipmentStatsMap &stats);
ExecutionSummaryTexts execution_summary_texts(const ExecutionTotals &totals);
// The texts shown while there is no contract to sum up.
ExecutionSummaryTexts execution_summary_dashes();

} // namespace vy
