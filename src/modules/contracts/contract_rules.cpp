/*
 * Turns contract and project records into highlight decisions by chaining small pure steps.
 * Loosely typed values are first reduced to an optional date or number, and an empty optional then
 * travels up as "unknown" instead of an error. End dates become day counts and shipment fields
 * become a yes, a no or an undetermined result. The project annotation runs last: it gathers days
 * and completed shipments per project id from the contracts, then writes the outcome into each
 * project. Nothing outlasts a call except constant patterns and the status word set.
 */
#include "modules/contracts/contract_rules.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTime>
#include <algorithm>
#include <initializer_list>

namespace vy {

namespace {

// An invalid date counts as no date at all, so a default-constructed QDate falls back to the local
// day rather than spoiling the day arithmetic.
QDate resolve_today(std::optional<QDate> today)
{
    if (today && today->isValid())
        return *today;
    return QDate::currentDate();
}

std::optional<QDate> valid_date(int year, int month, int day)
{
    if (!QDate::isValid(year, month, day))
        return std::nullopt;
    return QDate(year, month, day);
}

bool valid_time(int hour, int minute, int second)
{
    // Hour 24 and second 60 are refused, although ISO 8601 has notations that use them; a text
    // carrying either yields no date.
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

// The three fixed forms; day and month may have one or two digits.
std::optional<QDate> parse_fixed_forms(const QString &text)
{
    static const QRegularExpression ymd(QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$"));
    static const QRegularExpression dmy(QStringLiteral("^([0-9]{1,2})\\.([0-9]{1,2})\\.([0-9]{4})$"));
    static const QRegularExpression ymd_hms(
        QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})T([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})$"));

    if (const auto m = ymd.match(text); m.hasMatch()) {
        // A match with an impossible date, such as 2024-02-30, falls through to the remaining
        // patterns and ends as nothing. It is not rolled over into March.
        if (auto d = valid_date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()))
            return d;
    }
    if (const auto m = dmy.match(text); m.hasMatch()) {
        if (auto d = valid_date(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt()))
            return d;
    }
    if (const auto m = ymd_hms.match(text); m.hasMatch()) {
        if (valid_time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt())) {
            if (auto d = valid_date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()))
                return d;
        }
    }
    return std::nullopt;
}

// ISO 8601 calendar dates and date-times, extended or basic, with an optional
// fraction and offset; the date is taken as written, whatever the offset.
std::optional<QDate> parse_iso(const QString &text)
{
    // Groups 1-3 hold the extended date, 4-6 the basic one, 7-9 the time, 10 the whole offset and
    // 11-13 its parts. The offset sits inside the optional time part, so a date followed directly
    // by an offset does not match. Adding a group shifts the numbers used below.
    static const QRegularExpression iso(
        QStringLiteral("^(?:([0-9]{4})-([0-9]{2})-([0-9]{2})|([0-9]{4})([0-9]{2})([0-9]{2}))"
                       "(?:[T ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,][0-9]{1,9})?)?)?"
                       "(Z|[+-]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:\\.[0-9]{1,6})?)?)?)?)?$"));
    const auto m = iso.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const bool extended = m.capturedLength(1) > 0;
    const int year = m.captured(extended ? 1 : 4).toInt();
    const int month = m.captured(extended ? 2 : 5).toInt();
    const int day = m.captured(extended ? 3 : 6).toInt();
    // Missing minutes or seconds capture as empty text, which toInt turns into 0. So
    // "20241231T10+03" is checked as 10:00:00 with offset 03:00:00 and gives 31 December 2024.
    if (m.capturedLength(7) > 0 && !valid_time(m.captured(7).toInt(), m.captured(8).toInt(), m.captured(9).toInt()))
        return std::nullopt;
    if (m.capturedLength(11) > 0 && !valid_time(m.captured(11).toInt(), m.captured(12).toInt(), m.captured(13).toInt()))
        return std::nullopt;
    return valid_date(year, month, day);
}

// Empty texts are how our records say "no value", so they count as unset.
bool is_set(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return false;
    if (value.typeId() == QMetaType::QString)
        return !value.toString().trimmed().isEmpty();
    return true;
}

std::optional<double> read_number(const QVariant &value)
{
    if (!is_set(value))
        return std::nullopt;
    bool ok = false;
    // Text is converted by the C locale rules: " 12.5 " reads as 12.5, while "12,5" does not read
    // and counts as absent.
    const double number
        = value.typeId() == QMetaType::QString ? value.toString().trimmed().toDouble(&ok) : value.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

// The first value that is set and not zero; a set value that is not a number
// still ends the search (and then counts as absent).
QVariant first_required(std::initializer_list<const QVariant *> candidates)
{
    // With 0, "abc" and 10 in that order, 0 is skipped and "abc" is returned; met() then cannot
    // read it and reports nothing, so the 10 is never used.
    for (const QVariant *value : candidates) {
        if (!is_set(*value))
            continue;
        const auto number = read_number(*value);
        if (number && *number == 0.0)
            continue;
        return *value;
    }
    return {};
}

QVariant required_qty(const ShipmentInputs &in)
{
    // The order is the precedence: a later field is consulted only while the earlier ones are
    // unset or zero.
    return first_required({ &in.planned_qty, &in.plan_qty, &in.qty, &in.quantity, &in.required_qty });
}

QVariant required_sum(const ShipmentInputs &in)
{
    return first_required(
        { &in.contract_sum, &in.contract_price, &in.plan_sum, &in.planned_sum, &in.total_sum, &in.total_price });
}

std::optional<bool> first_flag(const ShipmentInputs &in)
{
    // A flag that is present but false also ends the search: fully_shipped false with shipped true
    // gives false.
    for (const auto *flag : { &in.fully_shipped, &in.is_fully_shipped, &in.is_shipped, &in.shipped }) {
        if (flag->has_value())
            return **flag;
    }
    return std::nullopt;
}

// Shipped against required, when both read as numbers and required is not zero.
std::optional<bool> met(const QVariant &shipped, const QVariant &required)
{
    const auto s = read_number(shipped);
    const auto r = read_number(required);
    // Nothing is different from false here: it lets callers move on to other data, whereas false
    // means a real shortfall, such as 95 shipped of 100.
    if (!s || !r || *r == 0.0)
        return std::nullopt;
    return *s >= *r;
}

bool is_closing_status(const std::optional<QString> &status)
{
    static const QSet<QString> words = { QStringLiteral("closed"), QStringLiteral("shipped"),
        QStringLiteral("complete"), QStringLiteral("completed"), QStringLiteral("fulfilled"), QStringLiteral("закрыт"),
        QStringLiteral("закрыто"), QStringLiteral("исполнен"), QStringLiteral("отгружен"), QStringLiteral("исполнено"),
        QStringLiteral("отгружено") };
    // The whole trimmed text must equal one of the words, ignoring case, so " Closed " matches but
    // "not shipped" does not.
    return status && words.contains(status->trimmed().toLower());
}

std::optional<QDate> contract_end_date(const Contract &contract)
{
    if (contract.date_end && contract.date_end->isValid())
        return contract.date_end;
    if (contract.deadline && contract.deadline->isValid())
        return contract.deadline;
    return std::nullopt;
}

} // namespace

bool RowColors::operator==(const RowColors &other) const
{
    // Compares the characters, not the addresses, so equal colour names held in different arrays
    // are equal.
    return qstrcmp(background, other.background) == 0 && qstrcmp(text, other.text) == 0;
}

std::optional<RowColors> contract_row_colors(bool expiring, bool fully_shipped)
{
    if (fully_shipped)
        return RowColors { SHIPPED_ROW_BG, SHIPPED_ROW_TEXT };
    if (expiring)
        return RowColors { EXPIRING_ROW_BG, EXPIRING_ROW_TEXT };
    return std::nullopt;
}

std::optional<QDate> parse_end_date(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::QDate: {
        const QDate date = value.toDate();
        return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
    }
    case QMetaType::QDateTime: {
        const QDateTime at = value.toDateTime();
        return at.isValid() ? std::optional<QDate>(at.date()) : std::nullopt;
    }
    default:
        break;
    }
    // Other types go through their text form, so the integer 20241231 reads as the basic ISO date
    // 2024-12-31.
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // The fixed forms accept one-digit days and months, as in 2024-1-5, which the ISO pattern
    // refuses.
    if (auto date = parse_fixed_forms(text))
        return date;
    return parse_iso(text);
}

std::optional<int> days_until(const std::optional<QDate> &end_date, std::optional<QDate> today)
{
    if (!end_date || !end_date->isValid())
        return std::nullopt;
    // With today at 31 December 2024, an end date of 7 January 2025 gives 7 and one of 30 December
    // gives -1.
    return static_cast<int>(resolve_today(today).daysTo(*end_date));
}

std::optional<int> days_until(const QVariant &end_date, std::optional<QDate> today)
{
    return days_until(parse_end_date(end_date), today);
}

// A plain QDate converts equally well to QVariant and to std::optional, so without this overload
// such a call would be ambiguous.
std::optional<int> days_until(const QDate &end_date, std::optional<QDate> today)
{
    return days_until(std::optional<QDate>(end_date), today);
}

ContractExpiry evaluate_contract_expiry(
    const std::optional<QDate> &end_date, int threshold_days, std::optional<QDate> today)
{
    const auto days = days_until(end_date, today);
    if (!days)
        return {};
    // The limit itself is excluded: with a threshold of 30, 29 days left or -5 is expiring and 30
    // is not. The project window further down includes its limit.
    return { *days < threshold_days, days };
}

ContractExpiry evaluate_contract_expiry(const QVariant &end_date, int threshold_days, std::optional<QDate> today)
{
    return evaluate_contract_expiry(parse_end_date(end_date), threshold_days, today);
}

ContractExpiry evaluate_contract_expiry(const QDate &end_date, int threshold_days, std::optional<QDate> today)
{
    return evaluate_contract_expiry(std::optional<QDate>(end_date), threshold_days, today);
}

ShipmentInputs shipment_inputs(const Contract &contract)
{
    ShipmentInputs in;
    // The price serves only as a required sum. With no shipped sum beside it, met() gives nothing,
    // so the contract test on these inputs rests on the status alone.
    if (contract.contract_price)
        in.contract_price = *contract.contract_price;
    in.status = contract.status;
    return in;
}

ShipmentInputs shipment_inputs(const Project &project)
{
    ShipmentInputs in;
    if (!project.status.isNull())
        in.status = project.status;
    return in;
}

bool is_contract_fully_shipped(const ShipmentInputs &in)
{
    // The condition tests whether a flag is present, not its value, so an explicit false ends the
    // test before the status is looked at.
    if (const auto flag = first_flag(in))
        return *flag;
    if (is_closing_status(in.status))
        return true;
    // A percentage below 100 does not settle the matter here: 80 percent with 10 of 10 units
    // shipped still counts as shipped through the quantity.
    for (const QVariant *percent : { &in.shipped_percent, &in.shipment_percent, &in.progress_percent }) {
        if (const auto value = read_number(*percent); value && *value >= 100.0)
            return true;
    }
    // A known quantity decides alone: 10 of 10 units is shipped even when the sum stands at 90 of
    // 100.
    if (const auto by_qty = met(in.shipped_qty, required_qty(in)))
        return *by_qty;
    if (const auto by_sum = met(in.shipped_sum, required_sum(in)))
        return *by_sum;
    return false;
}

bool is_contract_fully_shipped(const Contract &contract)
{
    return is_contract_fully_shipped(shipment_inputs(contract));
}

ShipmentCompletion evaluate_shipment_completion(const ShipmentInputs &in)
{
    if (const auto flag = first_flag(in))
        return { *flag, true };
    // Unlike the contract test, the first readable percentage is final: 80 gives known and
    // incomplete, and quantities are not consulted. The status is not used either.
    for (const QVariant *percent : { &in.shipped_percent, &in.shipment_percent, &in.progress_percent }) {
        if (const auto value = read_number(*percent))
            return { *value >= 100.0, true };
    }
    const auto by_qty = met(in.shipped_qty, required_qty(in));
    const auto by_sum = met(in.shipped_sum, required_sum(in));
    // With 10 of 10 units but a sum of 90 of 100 the result is known and incomplete.
    if (by_qty && by_sum)
        return { *by_qty && *by_sum, true };
    if (by_qty)
        return { *by_qty, true };
    if (by_sum)
        return { *by_sum, true };
    return { false, false };
}

ShipmentCompletion evaluate_shipment_completion(const Contract &contract)
{
    return evaluate_shipment_completion(shipment_inputs(contract));
}

ShipmentCompletion evaluate_shipment_completion(const Project &project)
{
    return evaluate_shipment_completion(shipment_inputs(project));
}

ContractUiFlags evaluate_contract_ui_flags(const Contract &contract, int threshold_days, std::optional<QDate> today)
{
    const ContractExpiry expiry = evaluate_contract_expiry(contract_end_date(contract), threshold_days, today);
    // A shipped contract can still be urgent here; contract_row_colors settles which of the two
    // shows.
    return { expiry.expiring, expiry.days_left, is_contract_fully_shipped(contract) };
}

ContractFacts ContractFacts::of(const Contract &contract)
{
    return { contract.project_id, contract_end_date(contract), shipment_inputs(contract) };
}

QList<Project> mark_projects_with_expiring_contracts(
    QList<Project> projects, const QList<Contract> &contracts, int threshold_days, std::optional<QDate> today)
{
    QList<ContractFacts> facts;
    facts.reserve(contracts.size());
    for (const Contract &contract : contracts)
        facts.append(ContractFacts::of(contract));
    return mark_projects_with_expiring_contracts(std::move(projects), facts, threshold_days, today);
}

QList<Project> mark_projects_with_expiring_contracts(
    QList<Project> projects, const QList<ContractFacts> &contracts, int threshold_days, std::optional<QDate> today)
{
    // One day for the whole list, even when the run crosses midnight.
    const QDate day = resolve_today(today);
    const auto in_window = [threshold_days](int days) { return days >= 0 && days <= threshold_days; };

    QHash<qint64, int> expiring_days;
    QSet<qint64> shipped;
    for (const ContractFacts &contract : contracts) {
        if (!contract.project_id)
            continue;
        const qint64 project_id = *contract.project_id;
        const auto days = days_until(contract.end_date, day);
        const ShipmentCompletion completion = evaluate_shipment_completion(contract.shipment);
        // Must come before the filter below, so that a completed contract counts even without an
        // end date or outside the window. One such contract marks the whole project as shipped,
        // whatever its others say.
        if (completion.known && completion.complete)
            shipped.insert(project_id);
        // An undetermined shipment is not taken as incomplete: such a contract adds nothing to
        // either collection.
        if (!days || !completion.known || completion.complete || !in_window(*days))
            continue;
        auto it = expiring_days.find(project_id);
        if (it == expiring_days.end())
            expiring_days.insert(project_id, *days);
        else
            *it = std::min(*it, *days);
    }

    // Writing through the non-const list detaches it from the caller's copy.
    for (Project &project : projects) {
        const bool executing = project.status == statuses::EXECUTING;
        const ShipmentCompletion own = evaluate_shipment_completion(project);
        bool expiring = false;
        std::optional<int> days;
        // A contract in the window takes precedence over the project's own deadline, which is read
        // only for executing projects.
        if (const auto it = expiring_days.constFind(project.id); it != expiring_days.constEnd()) {
            expiring = true;
            days = *it;
        } else if (executing) {
            days = days_until(project.contract_deadline, day);
            // The deadline's days are kept for display even outside the window, for instance 40 or
            // -3; only the flag depends on it.
            expiring = own.known && !own.complete && days && in_window(*days);
        }
        const bool fully_shipped = shipped.contains(project.id) || (own.known && own.complete);

        // All three fields are overwritten for every project, so marks from an earlier run do not
        // linger. Days may remain set while the flag is false, as for a shipped project.
        project.expiring_soon = expiring && !fully_shipped && executing;
        project.contract_days_left = days;
        project.fully_shipped_contract = fully_shipped;
    }
    return projects;
}

} // namespace vy
