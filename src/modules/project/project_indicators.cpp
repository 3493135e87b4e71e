/*
 * Turns a subject's status, dates and shipment state into a flag with a reason, or into an empty
 * indicator when no rule applies. The map overloads copy the keys into IndicatorFields, settle
 * which day counts as today and end in the one overload that holds the rules. There the status
 * picks the branch: contract execution looks at the contract end and the shipment, earlier stages
 * at the day subject_deadline finds.
 */
#include "modules/project/project_indicators.h"

#include "modules/common/date_utils.h"
#include "modules/project/project_statuses.h"
#include "modules/project/project_utils.h"

#include <optional>

namespace vy {

namespace {

const QString kStatus = QStringLiteral("status");
const QString kApplicationSubmitted = QStringLiteral("application_submitted");
const QString kSubmissionEnd = QStringLiteral("submission_end");
const QString kProjectDeadline = QStringLiteral("project_deadline");
const QString kApplicationDeadline = QStringLiteral("application_deadline");
const QString kContractDeadline = QStringLiteral("contract_deadline");

// Statuses before the application is in: the only ones with a submission rule.
bool is_pre_application(const QString &status)
{
    return status == statuses::NEW || status == statuses::QUOTATION_NEW || status == statuses::PREPARING_AUCTION
        || status == statuses::QUOTATION_SUBMITTED || status == statuses::APPLICATION_SUBMITTED
        || status == statuses::WAITING_RESULTS;
}

bool warns_on_eve(const QString &status)
{
    // Consulted only after is_pre_application has let the status through, so a status added here
    // must be listed there too or it has no effect.
    return status == statuses::NEW || status == statuses::QUOTATION_NEW || status == statuses::PREPARING_AUCTION;
}

ProjectIndicator flagged(const QString &reason)
{
    return ProjectIndicator { true, true, reason };
}

ProjectIndicator contract_rule(const IndicatorFields &subject, const ShipmentCompletion &shipment, const QDate &today)
{
    const std::optional<QDate> end = ensure_qdate(subject.contract_deadline);
    // An unknown shipment state raises nothing: the rule needs to know that goods are still
    // outstanding.
    if (!end || !shipment.known || shipment.complete)
        return {};
    // The window is closed at both ends. With today the 10th, an end on the 10th (0 days) or the
    // 17th (7) is flagged and one on the 18th (8) is not; a past end gives a negative count and no
    // flag.
    const qint64 days = today.daysTo(*end);
    if (days < 0 || days > CONTRACT_DEADLINE_WARNING_DAYS)
        return {};
    return flagged(indicator_reasons::CONTRACT_DEADLINE_SOON);
}

} // namespace

IndicatorFields IndicatorFields::of(const QVariantMap &subject)
{
    IndicatorFields f;
    f.status = subject.value(kStatus);
    f.application_submitted = subject.value(kApplicationSubmitted);
    f.submission_end = subject.value(kSubmissionEnd);
    f.project_deadline = subject.value(kProjectDeadline);
    f.application_deadline = subject.value(kApplicationDeadline);
    f.contract_deadline = subject.value(kContractDeadline);
    return f;
}

std::optional<QDate> subject_deadline(const IndicatorFields &subject)
{
    if (!record::is_blank(subject.submission_end)) {
        // A submission_end that is filled in but yields no day does not end the search; the other
        // two dates still get their turn.
        if (const auto day = compute_deadline_1_workday_before(subject.submission_end))
            return day;
    }
    if (const auto day = ensure_qdate(subject.project_deadline))
        return day;
    return ensure_qdate(subject.application_deadline);
}

std::optional<QDate> subject_deadline(const QVariantMap &subject)
{
    return subject_deadline(IndicatorFields::of(subject));
}

ShipmentCompletion shipment_completion_of(const QVariantMap &subject)
{
    // The keys mirror the field list of detail::indicator_shipment. A field added to only one of
    // the two would make the map and record forms judge the same project differently.
    ShipmentInputs in;
    in.fully_shipped = record::flag(subject.value(QStringLiteral("fully_shipped")));
    in.is_fully_shipped = record::flag(subject.value(QStringLiteral("is_fully_shipped")));
    in.is_shipped = record::flag(subject.value(QStringLiteral("is_shipped")));
    in.shipped = record::flag(subject.value(QStringLiteral("shipped")));
    in.shipped_percent = subject.value(QStringLiteral("shipped_percent"));
    in.shipment_percent = subject.value(QStringLiteral("shipment_percent"));
    in.progress_percent = subject.value(QStringLiteral("progress_percent"));
    in.shipped_qty = subject.value(QStringLiteral("shipped_qty"));
    in.planned_qty = subject.value(QStringLiteral("planned_qty"));
    in.plan_qty = subject.value(QStringLiteral("plan_qty"));
    in.qty = subject.value(QStringLiteral("qty"));
    in.quantity = subject.value(QStringLiteral("quantity"));
    in.required_qty = subject.value(QStringLiteral("required_qty"));
    in.shipped_sum = subject.value(QStringLiteral("shipped_sum"));
    in.contract_sum = subject.value(QStringLiteral("contract_sum"));
    in.contract_price = subject.value(QStringLiteral("contract_price"));
    in.plan_sum = subject.value(QStringLiteral("plan_sum"));
    in.planned_sum = subject.value(QStringLiteral("planned_sum"));
    in.total_sum = subject.value(QStringLiteral("total_sum"));
    in.total_price = subject.value(QStringLiteral("total_price"));
    return evaluate_shipment_completion(in);
}

ProjectIndicator compute_project_indicator(
    const IndicatorFields &subject, const ShipmentCompletion &shipment, const QDate &today)
{
    const QString status = record::is_blank(subject.status) ? QString() : subject.status.toString().trimmed();

    if (status == statuses::EXECUTING)
        return contract_rule(subject, shipment, today);
    if (!is_pre_application(status))
        return {};
    // A flag without a readable value counts as not submitted, so the deadline rules keep running.
    if (record::flag(subject.application_submitted).value_or(false))
        return {};
    const std::optional<QDate> deadline = subject_deadline(subject);
    if (!deadline)
        return {};

    if (status == statuses::NEW) {
        // The submission day is tested on its own because the deadline may have come from another
        // field. Both comparisons are strict: the day itself is not yet overdue.
        const std::optional<QDate> submission_day = ensure_qdate(subject.submission_end);
        if ((submission_day && today > *submission_day) || today > *deadline)
            return flagged(indicator_reasons::SUBMISSION_OVERDUE);
    }
    // For a submission on Friday in a week without holidays the deadline is Thursday, so this
    // matches on Wednesday alone.
    if (warns_on_eve(status) && minus_1_working_day(*deadline) == today)
        return flagged(indicator_reasons::SUBMISSION_WARNING);
    return {};
}

ProjectIndicator compute_project_indicator(
    const QVariantMap &subject, const ShipmentCompletion &shipment, std::optional<QDate> today_date)
{
    return compute_project_indicator(IndicatorFields::of(subject), shipment, detail::indicator_day(today_date));
}

ProjectIndicator compute_project_indicator(const QVariantMap &subject, std::optional<QDate> today_date)
{
    return compute_project_indicator(subject, shipment_completion_of(subject), today_date);
}

namespace detail {

QDate indicator_day(std::optional<QDate> today_date)
{
    // An invalid day must not reach the rules: QDate::daysTo returns 0 for it, which contract_rule
    // would take for a contract ending today.
    return (today_date && today_date->isValid()) ? *today_date : QDate::currentDate();
}

} // namespace detail

} // namespace vy
