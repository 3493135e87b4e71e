#include "storage/aware_datetime.h"

#include <cmath>

namespace vy::db {

namespace {

QVariant null_text()
{
    return QVariant(QMetaType::fromType<QString>());
}

QString fraction(const QTime &time)
{
    const int ms = time.msec();
    return ms == 0 ? QString() : QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
}

QString offset_text(int seconds)
{
    const QChar sign = seconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int minutes = qAbs(seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(sign)
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// The two digits at `at` of an ASCII digit run, or -1.
int two_digits(QStringView text, qsizetype at)
{
    const char16_t a = text[at].unicode();
    const char16_t b = text[at + 1].unicode();
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9')
        return -1;
    return (a - u'0') * 10 + (b - u'0');
}

// "yyyy-MM-dd" at the start of `text`, as Qt::ISODate reads it; nothing for
// any other form (Qt's parser then decides) and for year 0.
std::optional<QDate> read_stored_date(QStringView text)
{
    if (text.size() < 10 || text[4] != u'-' || text[7] != u'-')
        return std::nullopt;
    const int century = two_digits(text, 0);
    const int year_of_century = two_digits(text, 2);
    const int month = two_digits(text, 5);
    const int day = two_digits(text, 8);
    if (century < 0 || year_of_century < 0 || month < 0 || day < 0)
        return std::nullopt;
    const int year = century * 100 + year_of_century;
    if (year == 0)
        return std::nullopt;
    return QDate(year, month, day);
}

// The forms this program stores, read without QDateTime::fromString, which
// costs a locale-aware number parse per field: "yyyy-MM-dd", "T" or a blank,
// "HH:mm:ss", a fraction of one to nine digits, then "Z", "+HH:MM" or
// "-HH:MM" (or nothing: `zoneless` says what that means). Gives nothing for
// any other text, and for the few texts whose reading needs Qt's own rules
// (a date alone, 24:00, a fraction that rounds up to the next second, an
// invalid date); the caller then asks Qt. What it gives is the value that
// QDateTime::fromString(text, Qt::ISODate) gives, built the same way.
std::optional<QDateTime> read_stored_date_time(QStringView text, Qt::TimeSpec zoneless)
{
    if (text.size() < 19)
        return std::nullopt;
    const char16_t separator = text[10].unicode();
    if (separator != u'T' && separator != u't' && separator != u' ')
        return std::nullopt;
    const std::optional<QDate> date = read_stored_date(text);
    if (!date || !date->isValid())
        return std::nullopt;
    if (text[13] != u':' || text[16] != u':')
        return std::nullopt;
    const int hour = two_digits(text, 11);
    const int minute = two_digits(text, 14);
    const int second = two_digits(text, 17);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;

    qsizetype at = 19;
    int msec = 0;
    if (at < text.size() && text[at] == u'.') {
        qulonglong digits_value = 0;
        qsizetype digits = 0;
        for (++at; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at, ++digits)
            digits_value = digits_value * 10 + (text[at].unicode() - u'0');
        if (digits < 1 || digits > 9)
            return std::nullopt;
        // The same arithmetic as Qt's, so that every fraction rounds alike.
        const double fraction = double(digits_value) * std::pow(0.1, double(digits));
        msec = qRound(1000 * fraction);
        if (msec >= 1000)
            return std::nullopt;
    }

    const QStringView zone = text.sliced(at);
    if (zone.isEmpty())
        return QDateTime(*date, QTime(hour, minute, second, msec), zoneless);
    if (zone.size() == 1 && (zone[0] == u'Z' || zone[0] == u'z'))
        return QDateTime(*date, QTime(hour, minute, second, msec), Qt::UTC);
    if (zone.size() != 6 || (zone[0] != u'+' && zone[0] != u'-') || zone[3] != u':')
        return std::nullopt;
    const int offset_hours = two_digits(zone, 1);
    const int offset_minutes = two_digits(zone, 4);
    if (offset_hours < 0 || offset_hours > 23 || offset_minutes < 0 || offset_minutes > 59)
        return std::nullopt;
    const int offset = (zone[0] == u'-' ? -1 : 1) * (offset_hours * 60 + offset_minutes) * 60;
    return QDateTime(*date, QTime(hour, minute, second, msec), Qt::OffsetFromUTC, offset);
}

// Qt reads ISO 8601 with a "T" or a blank between date and time, with or
// without seconds, a fraction and an offset ("Z", "+03:00", "+0300").
QDateTime parse_iso(const QString &text)
{
    const QStringView trimmed = QStringView(text).trimmed();
    if (trimmed.size() < 10)
        return {};
    if (std::optional<QDateTime> stored = read_stored_date_time(trimmed, Qt::LocalTime))
        return *std::move(stored);
    return QDateTime::fromString(trimmed.toString(), Qt::ISODate);
}

// As parse_iso, but a text with no offset after its date reads as UTC
// straight away. Read as local time first, every value would cost a look-up
// of the system's time zone, and a time in the hour a local clock skips
// would not read at all.
QDateTime parse_iso_zoneless_as_utc(const QString &text)
{
    const QStringView trimmed = QStringView(text).trimmed();
    if (trimmed.size() < 10)
        return {};
    if (std::optional<QDateTime> stored = read_stored_date_time(trimmed, Qt::UTC))
        return *std::move(stored);
    const QStringView after_date = trimmed.mid(10);
    const bool zoned = after_date.isEmpty() || after_date.contains(u'Z') || after_date.contains(u'z')
        || after_date.contains(u'+') || after_date.contains(u'-');
    if (zoned)
        return QDateTime::fromString(trimmed.toString(), Qt::ISODate);
    return QDateTime::fromString(trimmed + QLatin1Char('Z'), Qt::ISODate);
}

} // namespace

QDateTime AwareDateTime::with_offset(const QDateTime &value)
{
    if (!value.isValid())
        return {};
    switch (value.timeSpec()) {
    case Qt::LocalTime:
        return QDateTime(value.date(), value.time(), Qt::OffsetFromUTC, DEFAULT_TZ.offsetFromUtc(value));
    case Qt::OffsetFromUTC:
        return value;
    case Qt::UTC:
    case Qt::TimeZone:
        break;
    }
    return QDateTime(value.date(), value.time(), Qt::OffsetFromUTC, value.offsetFromUtc());
}

QString AwareDateTime::format(const QDateTime &value)
{
    const QDateTime v = with_offset(value);
    if (!v.isValid())
        return {};
    return v.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T')
        + v.time().toString(QStringLiteral("HH:mm:ss")) + fraction(v.time()) + offset_text(v.offsetFromUtc());
}

std::optional<QDateTime> AwareDateTime::parse(const QString &text)
{
    const QDateTime dt = parse_iso(text);
    if (!dt.isValid())
        return std::nullopt;
    return with_offset(dt);
}

QVariant AwareDateTime::to_db(const QVariant &value)
{
    if (value.isNull())
        return null_text();
    if (value.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        return dt.isValid() ? QVariant(format(dt)) : null_text();
    }
    QString text = value.typeId() == QMetaType::QDate ? value.toDate().toString(Qt::ISODate) : value.toString();
    if (const auto dt = parse(text))
        return format(*dt);
    return text;
}

QVariant AwareDateTime::from_db(const QVariant &value)
{
    if (value.isNull())
        return {};
    if (value.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = with_offset(value.toDateTime());
        return dt.isValid() ? QVariant(dt) : QVariant();
    }
    if (value.typeId() == QMetaType::QDate) {
        const QDate d = value.toDate();
        return d.isValid() ? QVariant(with_offset(QDateTime(d, QTime(0, 0)))) : QVariant();
    }
    const QString text = value.toString();
    if (const auto dt = parse(text))
        return *dt;
    return text;
}

std::optional<QDateTime> AwareDateTime::value_of(const QVariant &value)
{
    if (value.typeId() != QMetaType::QDateTime)
        return std::nullopt;
    const QDateTime dt = value.toDateTime();
    if (!dt.isValid())
        return std::nullopt;
    return with_offset(dt);
}

QVariant date_to_db(const std::optional<QDate> &value)
{
    if (!value || !value->isValid())
        return QVariant(QMetaType::fromType<QDate>());
    return *value;
}

std::optional<QDate> date_from_db(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    if (value.typeId() == QMetaType::QDate) {
        const QDate d = value.toDate();
        return d.isValid() ? std::optional(d) : std::nullopt;
    }
    if (value.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        return dt.isValid() ? std::optional(dt.date()) : std::nullopt;
    }
    const QString text = value.toString().trimmed();
    if (text.size() < 10)
        return std::nullopt;
    if (text.size() > 10) {
        // A date-time text counts by its own date part.
        const QDateTime dt = parse_iso(text);
        return dt.isValid() ? std::optional(dt.date()) : std::nullopt;
    }
    const std::optional<QDate> stored = read_stored_date(text);
    const QDate d = stored ? *stored : QDate::fromString(text, Qt::ISODate);
    return d.isValid() ? std::optional(d) : std::nullopt;
}

QVariant utc_to_db(const std::optional<QDateTime> &value)
{
    if (!value || !value->isValid())
        return null_text();
    const QDateTime utc = value->toUTC();
    return QString(utc.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
        + utc.time().toString(QStringLiteral("HH:mm:ss")) + fraction(utc.time()));
}

std::optional<QDateTime> utc_from_db(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    QDateTime dt;
    if (value.typeId() == QMetaType::QDateTime)
        dt = value.toDateTime();
    else if (value.typeId() == QMetaType::QDate)
        dt = QDateTime(value.toDate(), QTime(0, 0));
    else
        dt = parse_iso_zoneless_as_utc(value.toString());
    if (!dt.isValid())
        return std::nullopt;
    // A zone-less value is UTC by the column's convention.
    if (dt.timeSpec() == Qt::LocalTime)
        return QDateTime(dt.date(), dt.time(), Qt::UTC);
    return dt.toUTC();
}

QVariant text_to_db(const QString &value)
{
    return value.isNull() ? null_text() : QVariant(value);
}

QString text_from_db(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

QDateTime utc_now()
{
    return QDateTime::currentDateTimeUtc();
}

} // namespace vy::db
