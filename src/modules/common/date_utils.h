#pragma once

// Working-day rules and date conversions shared by every subsystem.
//
// A "date-like" value is a QDate, an optional QDate, a QDateTime, or a
// QVariant holding one of them. A date-time counts as a date: the rules look
// at its calendar day and move it by whole days, keeping its time of day.
// An invalid QDate or QDateTime counts as absent; a QVariant holding anything
// else (a string included: text is never parsed here) counts as absent.
//
// Weekends are Saturday and Sunday; there is no built-in holiday calendar.
// All functions are pure and thread-safe.

#include <QDate>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QVariant>
#include <optional>

namespace vy {

using HolidaySet = QSet<QDate>;

// The calendar day of a date-like value, or absent.
std::optional<QDate> ensure_qdate(const std::optional<QDate> &value);
std::optional<QDate> ensure_qdate(const QDate &value);
std::optional<QDate> ensure_qdate(const QDateTime &value);
std::optional<QDate> ensure_qdate(const QVariant &value);

// A date or date-time as it is (a date-time keeps its time); absent otherwise.
std::optional<QDate> ensure_date(const std::optional<QDate> &value);
std::optional<QDate> ensure_date(const QDate &value);
std::optional<QDateTime> ensure_date(const QDateTime &value);
QVariant ensure_date(const QVariant &value); // QDate or QDateTime kept; else null

std::optional<QDate> to_qdate(const std::optional<QDate> &value);
std::optional<QDate> to_qdate(const QDateTime &value);
// Only a QVariant that holds a QDate gives a date.
std::optional<QDate> from_qdate(const QVariant &value);

// True for Saturday and Sunday; false for any other day and for absent.
bool is_weekend(const std::optional<QDate> &value);
bool is_weekend(const QDate &value);
bool is_weekend(const QDateTime &value);
bool is_weekend(const QVariant &value);

// The nearest earlier day that is neither a weekend day nor a holiday; never
// the day itself.
QDate workday_before(const QDate &date, const HolidaySet &holidays = {});
QDateTime workday_before(const QDateTime &dateTime, const HolidaySet &holidays = {});

// The application deadline: one working day before; absent stays absent.
std::optional<QDate> minus_1_working_day(const std::optional<QDate> &value, const HolidaySet &holidays = {});
std::optional<QDate> minus_1_working_day(const QDate &value, const HolidaySet &holidays = {});
std::optional<QDateTime> minus_1_working_day(const QDateTime &value, const HolidaySet &holidays = {});

// Monday to Friday unchanged; Saturday and Sunday moved forward to Monday.
// The QVariant form keeps the kind it was given (QDate or QDateTime) and
// gives a null QVariant for anything else.
std::optional<QDate> next_workday(const std::optional<QDate> &value);
std::optional<QDate> next_workday(const QDate &value);
std::optional<QDateTime> next_workday(const QDateTime &value);
QVariant next_workday(const QVariant &value);

// The same rule as next_workday, under the name the trading-date code uses.
std::optional<QDate> ensure_workday(const std::optional<QDate> &value);
std::optional<QDate> ensure_workday(const QDate &value);
std::optional<QDateTime> ensure_workday(const QDateTime &value);
QVariant ensure_workday(const QVariant &value);

// A date as "dd.MM.yyyy" ("05.03.2026"), as QDate::toString with that
// format gives it, without parsing the format for every date of a list;
// empty for an invalid date.
QString day_month_year_text(const QDate &date);

} // namespace vy
