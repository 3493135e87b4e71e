#include "storage/aware_datetime.h"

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

// Qt reads ISO 8601 with a "T" or a blank between date and time, with or
// without seconds, a fraction and an offset ("Z", "+03:00", "+0300").
QDateTime parse_iso(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 10)
        return {};
    return QDateTime::fromString(trimmed, Qt::ISODate);
}

// As parse_iso, but a text with no offset after its date reads as UTC
// straight away. Read as local time first, every value would cost a look-up
// of the system's time zone, and a time in the hour a local clock skips
// would not read at all.
QDateTime parse_iso_zoneless_as_utc(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 10)
        return {};
    const QStringView after_date = QStringView(trimmed).mid(10);
    const bool zoned = after_date.isEmpty() || after_date.contains(u'Z') || after_date.contains(u'z')
        || after_date.contains(u'+') || after_date.contains(u'-');
    if (zoned)
        return QDateTime::fromString(trimmed, Qt::ISODate);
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
    const QDate d = QDate::fromString(text, Qt::ISODate);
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
