#pragma once

// The deadline indicator: whether a project, or a task record built from one,
// needs the user's attention today. The project list marks such rows with "!"
// and colours them; the tasks and home pages do the same for their tasks.
//
// The subject is a Project, any record with the same field names (a task
// record carries `status` and `project_deadline`, no submission dates), or a
// QVariantMap with the same keys. Fields read: "status",
// "application_submitted", "submission_end", "project_deadline",
// "application_deadline", "contract_deadline", and for the contract rule the
// shipment fields that evaluate_shipment_completion reads. A missing field
// counts as absent; nothing here throws for missing or odd values.
//
// "Today" is a parameter, the local calendar date when absent, so tests and
// pages with a settable clock can fix the day.

#include "modules/contracts/contract_rules.h"
#include "modules/project/record_fields.h"

#include <QDate>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace vy {

namespace indicator_reasons {
inline const QString SUBMISSION_OVERDUE = QStringLiteral("submission_overdue");
inline const QString SUBMISSION_WARNING = QStringLiteral("submission_warning");
inline const QString CONTRACT_DEADLINE_SOON = QStringLiteral("contract_deadline_soon");
} // namespace indicator_reasons

// The rules always set both flags together: the list shows "!" for the
// warning and colours the row for the critical flag.
struct ProjectIndicator {
    bool is_warning = false;
    bool is_critical = false;
    std::optional<QString> reason; // one of indicator_reasons, or nothing

    bool operator==(const ProjectIndicator &) const = default;
};

// Days before the contract end (inclusive, today counting as 0) in which a
// project in contract execution whose shipment is known to be incomplete is
// flagged.
inline constexpr int CONTRACT_DEADLINE_WARNING_DAYS = 7;

// The subject's deadline: the working day before the date of
// `submission_end` (a date or date-time; text counts as none), else the date
// of `project_deadline`, else of `application_deadline`.
std::optional<QDate> subject_deadline(const QVariantMap &subject);

// The shipment state the contract rule reads from a map: the same fields, by
// the same names, as evaluate_shipment_completion reads on a record.
ShipmentCompletion shipment_completion_of(const QVariantMap &subject);

// The map form, with the shipment state given separately (records that have
// their own evaluate_shipment_completion use it).
ProjectIndicator compute_project_indicator(
    const QVariantMap &subject, const ShipmentCompletion &shipment, std::optional<QDate> today_date = std::nullopt);
ProjectIndicator compute_project_indicator(const QVariantMap &subject, std::optional<QDate> today_date = std::nullopt);

namespace detail {

template <class T> QVariantMap indicator_fields(const T &subject)
{
    QVariantMap m;
    VY_RECORD_PUT(m, subject, status);
    VY_RECORD_PUT(m, subject, application_submitted);
    VY_RECORD_PUT(m, subject, submission_end);
    VY_RECORD_PUT(m, subject, project_deadline);
    VY_RECORD_PUT(m, subject, application_deadline);
    VY_RECORD_PUT(m, subject, contract_deadline);
    return m;
}

template <class T> ShipmentCompletion indicator_shipment(const T &subject)
{
    if constexpr (requires { evaluate_shipment_completion(subject); }) {
        return evaluate_shipment_completion(subject);
    } else {
        QVariantMap m;
        VY_RECORD_PUT(m, subject, fully_shipped);
        VY_RECORD_PUT(m, subject, is_fully_shipped);
        VY_RECORD_PUT(m, subject, is_shipped);
        VY_RECORD_PUT(m, subject, shipped);
        VY_RECORD_PUT(m, subject, shipped_percent);
        VY_RECORD_PUT(m, subject, shipment_percent);
        VY_RECORD_PUT(m, subject, progress_percent);
        VY_RECORD_PUT(m, subject, shipped_qty);
        VY_RECORD_PUT(m, subject, planned_qty);
        VY_RECORD_PUT(m, subject, plan_qty);
        VY_RECORD_PUT(m, subject, qty);
        VY_RECORD_PUT(m, subject, quantity);
        VY_RECORD_PUT(m, subject, required_qty);
        VY_RECORD_PUT(m, subject, shipped_sum);
        VY_RECORD_PUT(m, subject, contract_sum);
        VY_RECORD_PUT(m, subject, contract_price);
        VY_RECORD_PUT(m, subject, plan_sum);
        VY_RECORD_PUT(m, subject, planned_sum);
        VY_RECORD_PUT(m, subject, total_sum);
        VY_RECORD_PUT(m, subject, total_price);
        return shipment_completion_of(m);
    }
}

} // namespace detail

// The record form: a Project, a task record or any record with those fields.
template <class T>
requires(!std::is_same_v<T, QVariantMap>) ProjectIndicator
    compute_project_indicator(const T &subject, std::optional<QDate> today_date = std::nullopt)
{
    return compute_project_indicator(
        detail::indicator_fields(subject), detail::indicator_shipment(subject), today_date);
}

} // namespace vy
