/*
 * Answers working-day questions for several date types with one set of rules. The ensure_qdate
 * overloads reduce a value to a valid calendar day or nothing, and the weekend test and the
 * optional-date forms build on them. The date-time forms work out a shift in whole days and apply
 * it to the original value, which keeps the time of day. Two walks do the real work:
 * workday_before() goes back past weekends and holidays, days_to_workday() goes forward past
 * weekends and knows no holidays.
 */
#include "modules/common/date_utils.h"

#include <iterator>

namespace vy {

namespace {

bool weekend_day(const QDate &date)
{
    // Qt numbers Monday 1 to Sunday 7, so this holds for 6 and 7. An invalid date has day 0 and
    // counts as no weekend, which also ends the loops that call this.
    return date.dayOfWeek() >= Qt::Saturday;
}

// Days to add to reach Monday from a weekend day; zero on a working day.
int days_to_workday(const QDate &date)
{
    // Saturday gives 2, Sunday 1.
    int days = 0;
    while (weekend_day(date.addDays(days)))
        ++days;
    return days;
}

std::optional<QDateTime> valid_date_time(const QDateTime &value)
{
    if (!value.isValid())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<QDate> ensure_qdate(const std::optional<QDate> &value)
{
    if (!value || !value->isValid())
        return std::nullopt;
    return value;
}

std::optional<QDate> ensure_qdate(const QDate &value)
{
    return ensure_qdate(std::optional<QDate>(value));
}

std::optional<QDate> ensure_qdate(const QDateTime &value)
{
    if (!value.isValid())
        return std::nullopt;
    return ensure_qdate(value.date());
}

std::optional<QDate> ensure_qdate(const QVariant &value)
{
    // The stored type decides, not what QVariant could convert: a string would otherwise be parsed
    // by toDate().
    switch (value.typeId()) {
    case QMetaType::QDate:
        return ensure_qdate(value.toDate());
    case QMetaType::QDateTime:
        return ensure_qdate(value.toDateTime());
    default:
        return std::nullopt;
    }
}

std::optional<QDate> ensure_date(const std::optional<QDate> &value)
{
    return ensure_qdate(value);
}

std::optional<QDate> ensure_date(const QDate &value)
{
    return ensure_qdate(value);
}

std::optional<QDateTime> ensure_date(const QDateTime &value)
{
    return valid_date_time(value);
}

QVariant ensure_date(const QVariant &value)
{
    // ensure_qdate() serves as the test alone; the original value is returned, so a date-time
    // keeps its time.
    if (!ensure_qdate(value))
        return {};
    return value;
}

std::optional<QDate> to_qdate(const std::optional<QDate> &value)
{
    return ensure_qdate(value);
}

std::optional<QDate> to_qdate(const QDateTime &value)
{
    return ensure_qdate(value);
}

std::optional<QDate> from_qdate(const QVariant &value)
{
    // Stricter than ensure_qdate(): a QVariant with a date-time gives nothing here.
    if (value.typeId() != QMetaType::QDate)
        return std::nullopt;
    return ensure_qdate(value.toDate());
}

bool is_weekend(const std::optional<QDate> &value)
{
    const auto date = ensure_qdate(value);
    return date && weekend_day(*date);
}

bool is_weekend(const QDate &value)
{
    return is_weekend(std::optional<QDate>(value));
}

bool is_weekend(const QDateTime &value)
{
    return is_weekend(ensure_qdate(value));
}

bool is_weekend(const QVariant &value)
{
    return is_weekend(ensure_qdate(value));
}

QDate workday_before(const QDate &date, const HolidaySet &holidays)
{
    if (!date.isValid())
        return {};
    // Starting one day back keeps the day itself out of the answer. Monday 9 March 2026 gives
    // Friday 6 March, or Thursday 5 March when the 6th is in holidays.
    QDate day = date.addDays(-1);
    while (weekend_day(day) || holidays.contains(day))
        day = day.addDays(-1);
    return day;
}

QDateTime workday_before(const QDateTime &dateTime, const HolidaySet &holidays)
{
    if (!dateTime.isValid())
        return {};
    // daysTo() is negative here: from Monday back to Friday it is -3, and addDays() moves the
    // date-time by that much.
    return dateTime.addDays(dateTime.date().daysTo(workday_before(dateTime.date(), holidays)));
}

std::optional<QDate> minus_1_working_day(const std::optional<QDate> &value, const HolidaySet &holidays)
{
    const auto date = ensure_qdate(value);
    if (!date)
        return std::nullopt;
    return workday_before(*date, holidays);
}

std::optional<QDate> minus_1_working_day(const QDate &value, const HolidaySet &holidays)
{
    return minus_1_working_day(std::optional<QDate>(value), holidays);
}

std::optional<QDateTime> minus_1_working_day(const QDateTime &value, const HolidaySet &holidays)
{
    if (!value.isValid())
        return std::nullopt;
    return workday_before(value, holidays);
}

std::optional<QDate> next_workday(const std::optional<QDate> &value)
{
    const auto date = ensure_qdate(value);
    if (!date)
        return std::nullopt;
    return date->addDays(days_to_workday(*date));
}

std::optional<QDate> next_workday(const QDate &value)
{
    return next_workday(std::optional<QDate>(value));
}

std::optional<QDateTime> next_workday(const QDateTime &value)
{
    if (!value.isValid())
        return std::nullopt;
    return value.addDays(days_to_workday(value.date()));
}

QVariant next_workday(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QDate:
        // The optional is unwrapped so that the QVariant holds a plain QDate; an invalid date ends
        // as a null QVariant.
        if (const auto date = next_workday(value.toDate()))
            return *date;
        return {};
    case QMetaType::QDateTime:
        if (const auto dateTime = next_workday(value.toDateTime()))
            return *dateTime;
        return {};
    default:
        return {};
    }
}

std::optional<QDate> ensure_workday(const std::optional<QDate> &value)
{
    return next_workday(value);
}

std::optional<QDate> ensure_workday(const QDate &value)
{
    return next_workday(value);
}

std::optional<QDateTime> ensure_workday(const QDateTime &value)
{
    return next_workday(value);
}

QVariant ensure_workday(const QVariant &value)
{
    return next_workday(value);
}

QString day_month_year_text(const QDate &date)
{
    const int year = date.year();
    // The hand-written layout has exactly four year digits, so other years go to toString(), as
    // does an invalid date, which gives empty text.
    if (!date.isValid() || year < 1 || year > 9999)
        return date.toString(QStringLiteral("dd.MM.yyyy"));
    // Gives the last decimal digit: for 2026, dividing by 1000, 100, 10 and 1 leaves 2, 0, 2, 6.
    const auto digit = [](int value) { return QChar(u'0' + value % 10); };
    const int day = date.day();
    const int month = date.month();
    const QChar text[] { digit(day / 10), digit(day), u'.', digit(month / 10), digit(month), u'.', digit(year / 1000),
        digit(year / 100), digit(year / 10), digit(year) };
    // The array has no closing zero, so its length must be passed.
    return QString(text, std::size(text));
}

} // namespace vy
