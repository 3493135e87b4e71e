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
    return status == statuses::NEW || status == statuses::QUOTATION_NEW || status == statuses::PREPARING_AUCTION;
}

ProjectIndicator flagged(const QString &reason)
{
    return ProjectIndicator { true, true, reason };
}

std::optional<bool> read_flag(const QVariant &v)
{
    if (record::is_blank(v))
        return std::nullopt;
    return v.toBool();
}

ProjectIndicator contract_rule(const QVariantMap &subject, const ShipmentCompletion &shipment, const QDate &today)
{
    const std::optional<QDate> end = ensure_qdate(subject.value(kContractDeadline));
    if (!end || !shipment.known || shipment.complete)
        return {};
    const qint64 days = today.daysTo(*end);
    if (days < 0 || days > CONTRACT_DEADLINE_WARNING_DAYS)
        return {};
    return flagged(indicator_reasons::CONTRACT_DEADLINE_SOON);
}

} // namespace

std::optional<QDate> subject_deadline(const QVariantMap &subject)
{
    const QVariant submission_end = subject.value(kSubmissionEnd);
    if (!record::is_blank(submission_end)) {
        if (const auto day = compute_deadline_1_workday_before(submission_end))
            return day;
    }
    if (const auto day = ensure_qdate(subject.value(kProjectDeadline)))
        return day;
    return ensure_qdate(subject.value(kApplicationDeadline));
}

ShipmentCompletion shipment_completion_of(const QVariantMap &subject)
{
    ShipmentInputs in;
    in.fully_shipped = read_flag(subject.value(QStringLiteral("fully_shipped")));
    in.is_fully_shipped = read_flag(subject.value(QStringLiteral("is_fully_shipped")));
    in.is_shipped = read_flag(subject.value(QStringLiteral("is_shipped")));
    in.shipped = read_flag(subject.value(QStringLiteral("shipped")));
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
    const QVariantMap &subject, const ShipmentCompletion &shipment, std::optional<QDate> today_date)
{
    const QDate today = (today_date && today_date->isValid()) ? *today_date : QDate::currentDate();
    const QVariant raw_status = subject.value(kStatus);
    const QString status = record::is_blank(raw_status) ? QString() : raw_status.toString().trimmed();

    if (status == statuses::EXECUTING)
        return contract_rule(subject, shipment, today);
    if (!is_pre_application(status))
        return {};
    if (read_flag(subject.value(kApplicationSubmitted)).value_or(false))
        return {};
    const std::optional<QDate> deadline = subject_deadline(subject);
    if (!deadline)
        return {};

    if (status == statuses::NEW) {
        const std::optional<QDate> submission_day = ensure_qdate(subject.value(kSubmissionEnd));
        if ((submission_day && today > *submission_day) || today > *deadline)
            return flagged(indicator_reasons::SUBMISSION_OVERDUE);
    }
    if (warns_on_eve(status) && minus_1_working_day(*deadline) == today)
        return flagged(indicator_reasons::SUBMISSION_WARNING);
    return {};
}

ProjectIndicator compute_project_indicator(const QVariantMap &subject, std::optional<QDate> today_date)
{
    return compute_project_indicator(subject, shipment_completion_of(subject), today_date);
}

} // namespace vy
