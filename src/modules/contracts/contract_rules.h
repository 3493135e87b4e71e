#pragma once

// How a contract, and a project with a contract, is highlighted: the row
// colours, the reading of an end date, the days left, the two expiry rules
// (30 days for contract rows, overdue included; 0 to 7 days for projects) and
// the shipped tests. Pure functions of the records and of today's date: no
// database, no state, callable from any thread.
//
// "Today" is a parameter everywhere; without one the local current date is
// used, so tests and the reload worker can fix the day.

#include "modules/contracts/contract_records.h"
#include "modules/project/project_records.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

namespace vy {

// Row colours as "#rrggbb" names; QColor, style sheets and QString all take
// them as they are, so this header needs no GUI module.
inline constexpr char EXPIRING_ROW_BG[] = "#ffe5e5";
inline constexpr char EXPIRING_ROW_TEXT[] = "#b91c1c";
inline constexpr char SHIPPED_ROW_BG[] = "#e3f9e5";
inline constexpr char SHIPPED_ROW_TEXT[] = "#0f5132";

struct RowColors {
    const char *background;
    const char *text;

    bool operator==(const RowColors &other) const;
};

// The colours of a row that may be expiring and may be fully shipped: the
// shipped colours win, nothing when neither applies.
std::optional<RowColors> contract_row_colors(bool expiring, bool fully_shipped);

// A date from a date, a date-time (its own date part, no zone conversion) or
// a text in one of the forms 2024-12-31, 31.12.2024, 2024-12-31T10:00:00 or
// any ISO 8601 date or date-time ("Z" allowed). Nothing for anything else.
std::optional<QDate> parse_end_date(const QVariant &value);

// End date minus today in whole days; nothing without a readable end date.
std::optional<int> days_until(const QVariant &end_date, std::optional<QDate> today = std::nullopt);
std::optional<int> days_until(const std::optional<QDate> &end_date, std::optional<QDate> today = std::nullopt);
std::optional<int> days_until(const QDate &end_date, std::optional<QDate> today = std::nullopt);

struct ContractExpiry {
    bool expiring = false;
    std::optional<int> days_left;

    bool operator==(const ContractExpiry &) const = default;
};

// The contract rule: expiring when fewer than threshold_days are left,
// overdue included; without an end date not expiring, no days.
ContractExpiry evaluate_contract_expiry(
    const QVariant &end_date, int threshold_days = 30, std::optional<QDate> today = std::nullopt);
ContractExpiry evaluate_contract_expiry(
    const std::optional<QDate> &end_date, int threshold_days = 30, std::optional<QDate> today = std::nullopt);
ContractExpiry evaluate_contract_expiry(
    const QDate &end_date, int threshold_days = 30, std::optional<QDate> today = std::nullopt);

// What a record says about its shipment, field by field. A field the record
// does not carry stays empty and counts as absent. The numeric fields take a
// number or a text; one that does not read as a number counts as absent.
struct ShipmentInputs {
    // Flags, consulted in this order.
    std::optional<bool> fully_shipped;
    std::optional<bool> is_fully_shipped;
    std::optional<bool> is_shipped;
    std::optional<bool> shipped;
    // Percentages, in this order.
    QVariant shipped_percent;
    QVariant shipment_percent;
    QVariant progress_percent;
    // Shipped quantity against the first required quantity set and not zero.
    QVariant shipped_qty;
    QVariant planned_qty;
    QVariant plan_qty;
    QVariant qty;
    QVariant quantity;
    QVariant required_qty;
    // Shipped sum against the first required sum set and not zero.
    QVariant shipped_sum;
    QVariant contract_sum;
    QVariant contract_price;
    QVariant plan_sum;
    QVariant planned_sum;
    QVariant total_sum;
    QVariant total_price;
    // Read by the contract test only.
    std::optional<QString> status;
};

// A stored contract gives its price and status; a project its status. Neither
// carries shipped amounts, so their completion stays undetermined.
ShipmentInputs shipment_inputs(const Contract &contract);
ShipmentInputs shipment_inputs(const Project &project);

struct ShipmentCompletion {
    bool complete = false;
    bool known = false; // false: the record gives no usable shipment data

    bool operator==(const ShipmentCompletion &) const = default;
};

// The contract shipped test: a flag, a closing status word, a percentage of
// at least 100, then quantity, then sum; missing data means not shipped.
bool is_contract_fully_shipped(const ShipmentInputs &inputs);
bool is_contract_fully_shipped(const Contract &contract);

// Complete and known from a flag, else a percentage, else the quantity and
// the sum (both must be met when both are known).
ShipmentCompletion evaluate_shipment_completion(const ShipmentInputs &inputs);
ShipmentCompletion evaluate_shipment_completion(const Contract &contract);
ShipmentCompletion evaluate_shipment_completion(const Project &project);

struct ContractUiFlags {
    bool is_urgent = false;
    std::optional<int> days_left; // negative when past, nothing without an end date
    bool fully_shipped = false;

    bool operator==(const ContractUiFlags &) const = default;
};

// The flags of one contract row: the contract rule on date_end, else
// deadline, and the contract shipped test.
ContractUiFlags evaluate_contract_ui_flags(
    const Contract &contract, int threshold_days = 30, std::optional<QDate> today = std::nullopt);

// What the project annotation needs of one contract.
struct ContractFacts {
    std::optional<qint64> project_id;
    std::optional<QDate> end_date; // date_end, else deadline
    ShipmentInputs shipment;

    static ContractFacts of(const Contract &contract);
};

// Gives each project its expiring_soon, contract_days_left and
// fully_shipped_contract from the active contracts (window 0 to
// threshold_days days, shipment known incomplete) and returns the annotated
// projects. The list is taken by value: the caller's list, such as the
// project store's shared snapshot, is never changed.
QList<Project> mark_projects_with_expiring_contracts(QList<Project> projects, const QList<Contract> &contracts,
    int threshold_days = 7, std::optional<QDate> today = std::nullopt);
QList<Project> mark_projects_with_expiring_contracts(QList<Project> projects, const QList<ContractFacts> &contracts,
    int threshold_days = 7, std::optional<QDate> today = std::nullopt);

} // namespace vy
