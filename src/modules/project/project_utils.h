#pragma once

// Small project rules beside the store: the dates a project derives from
// others, text normalisation of names and titles, the calendar focus date,
// and the compact label built from a project's parts. All pure.

#include <QDate>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace vy {

struct Project;

// The working day (Monday to Friday) before the day of a QDate or QDateTime
// (its date in its own offset); nothing for null or any other value.
std::optional<QDate> compute_deadline_1_workday_before(const QVariant &submission_end);

// A copy of a normalised payload with the derived dates applied:
// start_date from publication_date; application_deadline from submission_end
// (on update, require_submission_key, only when that key is present);
// result_date from results_datetime when absent or null.
QVariantMap _apply_derived_dates(const QVariantMap &payload, bool require_submission_key = false);

// The first set value of start_date, submission_end, publication_date,
// tender_date (else auction_date), as stored; null when none is set.
QVariant pick_project_focus_date(const Project &project);
QVariant pick_project_focus_date(const QVariantMap &project);

// Runs of white space become one space, white space before , . ; : ! ? is
// dropped, the ends are trimmed; "" for null.
QString norm_text(const QString &s);
// norm_text, then dashes with their blanks become " — ", "<digit> г." gets
// one space before "г.", and blanks and em dashes are trimmed from the ends.
QString norm_title(const QString &s);

// The parts of the compact mask.
QString suggest_customer_short(const QString &customer_name);
QString suggest_project_subject_short(const QString &project_name);
// "<city>_<customer>_<subject>_<last four digits of the number>", each part
// upper-cased abbreviations of its words joined by "-".
QString build_project_compact_mask(const QString &number, const QString &city_or_alias, const QString &customer_name,
    const QString &project_name, const QString &custom_subject = {});

// A copy in which a tender_date or results_datetime falling on a Saturday or
// Sunday is moved to the following Monday.
QVariantMap normalize_project_dates_in_payload(const QVariantMap &payload);

} // namespace vy
