#pragma once

// Readers that turn one raw project value, as the form, the backend's
// purchase parser or the registry check hands it over, into a typed value.
// Each takes any QVariant and gives the typed value or nothing; none throws.
// "Empty" is a null or invalid QVariant, "" or "-".

#include "modules/project/money.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>
#include <optional>

namespace vy {

// Null/invalid, an invalid date or date-time, "" or "-".
bool is_empty_value(const QVariant &value);

// The value as text, trimmed; nothing when that is empty.
std::optional<QString> normalize_str(const QVariant &value);

// Money: no-break spaces count as spaces and commas as decimal points; rouble
// words ("руб", "рубль", "рублей", "рубля", optionally after "российский",
// "российская" or "российские", any letter case, with a following period),
// then any "руб.", "руб" and "₽" left, then every blank are removed, and the
// rest is read as a decimal. Numbers come in exactly. Nothing for empty or
// unreadable values (a text of two numbers, "1.234,50", "NaN" ...).
std::optional<Decimal> _to_money(const QVariant &value);

// A decimal as stored: plain notation, a point as separator, and when there
// is a point, trailing zeros and then the point dropped ("1234567.8", "5000").
QString money_to_text(const Decimal &value);

// A boolean as it is; else the trimmed lower-case text: "1", "true", "yes",
// "да", "y", "t" or "0", "false", "no", "нет", "n", "f".
std::optional<bool> normalize_bool(const QVariant &value);

// A date as it is, a date-time's own date, else the text read as a date.
std::optional<QDate> normalize_date(const QVariant &value);
// A date-time with its offset (one without gets UTC+3), a date's midnight at
// UTC+3, else the text read as a date-time, else as a date at midnight UTC+3.
// The result always has Qt::OffsetFromUTC.
std::optional<QDateTime> normalize_datetime(const QVariant &value);

// Reading text. A date: text from a "T" on is dropped, then "d.m.yyyy",
// "yyyy-m-d" and "d/m/yyyy" (one or two digits for day and month), then ISO
// 8601. A date-time: a date with an offset alone ("2024-01-15+0500") is its
// midnight at that offset; ISO 8601 ("T" or a blank, "Z", "+hh:mm", "+hhmm";
// no offset means UTC+3); "d.m.yyyy H:M[:S]" and "yyyy-m-d H:M[:S]" at UTC+3;
// else the first "dd.mm.yyyy[ HH:MM[:SS]]" anywhere in the text at UTC+3.
std::optional<QDate> read_date_text(const QString &text);
std::optional<QDateTime> read_datetime_text(const QString &text);

// Kinds no registry field uses, read as the same rules describe them.
std::optional<qint64> normalize_int(const QVariant &value);
std::optional<double> normalize_float(const QVariant &value);
std::optional<QTime> normalize_time(const QVariant &value);

} // namespace vy
