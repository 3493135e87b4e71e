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
//
// Every form copies the fields into IndicatorFields and runs the same rules
// on that copy; a record's fields are copied straight into it, without a map.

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

// The fields the rules read, copied once from the subject; an empty slot
// counts as absent.
struct IndicatorFields {
    QVariant status;
    QVariant application_submitted;
    QVariant submission_end;
    QVariant project_deadline;
    QVariant application_deadline;
    QVariant contract_deadline;

    static IndicatorFields of(const QVariantMap &subject);
};

// The subject's deadline: the working day before the date of
// `submission_end` (a date or date-time; text counts as none), else the date
// of `project_deadline`, else of `application_deadline`.
std::optional<QDate> subject_deadline(const IndicatorFields &subject);
std::optional<QDate> subject_deadline(const QVariantMap &subject);

// The shipment state the contract rule reads from a map: the same fields, by
// the same names, as evaluate_shipment_completion reads on a record.
ShipmentCompletion shipment_completion_of(const QVariantMap &subject);

// The rules on the copied fields, for the given day.
ProjectIndicator compute_project_indicator(
    const IndicatorFields &subject, const ShipmentCompletion &shipment, const QDate &today);

// The map form, with the shipment state given separately (records that have
// their own evaluate_shipment_completion use it).
ProjectIndicator compute_project_indicator(
    const QVariantMap &subject, const ShipmentCompletion &shipment, std::optional<QDate> today_date = std::nullopt);
ProjectIndicator compute_project_indicator(const QVariantMap &subject, std::optional<QDate> today_date = std::nullopt);

namespace detail {

// The given day when valid, else the local calendar date.
QDate indicator_day(std::optional<QDate> today_date);

template <class T> IndicatorFields indicator_fields(const T &subject)
{
    IndicatorFields f;
    VY_RECORD_TAKE(f, subject, status);
    VY_RECORD_TAKE(f, subject, application_submitted);
    VY_RECORD_TAKE(f, subject, submission_end);
    VY_RECORD_TAKE(f, subject, project_deadline);
    VY_RECORD_TAKE(f, subject, application_deadline);
    VY_RECORD_TAKE(f, subject, contract_deadline);
    return f;
}

template <class T> ShipmentCompletion indicator_shipment(const T &subject)
{
    if constexpr (requires { evaluate_shipment_completion(subject); }) {
        return evaluate_shipment_completion(subject);
    } else {
        ShipmentInputs in;
        VY_RECORD_TAKE(in, subject, fully_shipped);
        VY_RECORD_TAKE(in, subject, is_fully_shipped);
        VY_RECORD_TAKE(in, subject, is_shipped);
        VY_RECORD_TAKE(in, subject, shipped);
        VY_RECORD_TAKE(in, subject, shipped_percent);
        VY_RECORD_TAKE(in, subject, shipment_percent);
        VY_RECORD_TAKE(in, subject, progress_percent);
        VY_RECORD_TAKE(in, subject, shipped_qty);
        VY_RECORD_TAKE(in, subject, planned_qty);
        VY_RECORD_TAKE(in, subject, plan_qty);
        VY_RECORD_TAKE(in, subject, qty);
        VY_RECORD_TAKE(in, subject, quantity);
        VY_RECORD_TAKE(in, subject, required_qty);
        VY_RECORD_TAKE(in, subject, shipped_sum);
        VY_RECORD_TAKE(in, subject, contract_sum);
        VY_RECORD_TAKE(in, subject, contract_price);
        VY_RECORD_TAKE(in, subject, plan_sum);
        VY_RECORD_TAKE(in, subject, planned_sum);
        VY_RECORD_TAKE(in, subject, total_sum);
        VY_RECORD_TAKE(in, subject, total_price);
        return evaluate_shipment_completion(in);
    }
}

} // namespace detail

// The record form: a Project, a task record or any record with those fields.
// A caller that evaluates many subjects passes one day for the whole pass: the
// local date costs a look at the time-zone data each time it is asked.
template <class T>
requires(!std::is_same_v<T, QVariantMap>) ProjectIndicator
    compute_project_indicator(const T &subject, std::optional<QDate> today_date = std::nullopt)
{
    return compute_project_indicator(
        detail::indicator_fields(subject), detail::indicator_shipment(subject), detail::indicator_day(today_date));
}

} // namespace vy
