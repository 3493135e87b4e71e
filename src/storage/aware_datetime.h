#pragma once

// Value codecs of the date, date-time and nullable text columns: what a
// record field is bound as, and what a driver's value reads back as. SQLite
// hands dates and date-times back as text, PostgreSQL as QDate/QDateTime; a
// record sees the same value on both.

#include "storage/dialect.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QVariant>

#include <optional>

namespace vy::db {

// The offset given to procurement date-times that carry none: UTC+3, all year.
inline const QTimeZone DEFAULT_TZ{3 * 3600};

// A date-time kept with its UTC offset, stored as ISO 8601 text such as
// "2025-03-14T10:00:00+03:00" (a fraction of a second, six digits, only when
// not zero). A QDateTime in Qt::LocalTime counts as one without offset, as do
// ISO texts without one: both are taken at DEFAULT_TZ. Values that read as a
// date-time are handed out as QDateTime with Qt::OffsetFromUTC; text that does
// not is kept and handed back unchanged.
class AwareDateTime {
public:
    // Variable-length text on both dialects.
    static constexpr ColumnType column_type = ColumnType::String;

    // The value to bind: null, the stored text, or unparseable text unchanged.
    // A QDateTime is used as it is; a QDate, a text or any other value is read
    // as ISO 8601 text ("Z" is +00:00, a date alone is its midnight).
    static QVariant to_db(const QVariant &value);
    // What a reader gets for a stored value: null, a QDateTime with its
    // offset (a native date-time of an older timestamp column included), or
    // the stored text unchanged when it does not read as a date-time.
    static QVariant from_db(const QVariant &value);

    // ISO 8601 text, to the second, with the offset as +HH:MM.
    static QString format(const QDateTime &value);
    // Reads ISO 8601 text ("T" or a blank between date and time); nothing
    // when it does not parse.
    static std::optional<QDateTime> parse(const QString &text);
    // The same instant with Qt::OffsetFromUTC; a LocalTime value gets DEFAULT_TZ
    // on its wall-clock time. An invalid value stays invalid.
    static QDateTime with_offset(const QDateTime &value);
    // The date-time a reader's value holds, or nothing (null or unparsed text).
    static std::optional<QDateTime> value_of(const QVariant &value);
};

// Date columns: bound as QDate; read from a QDate, a QDateTime (its date) or
// ISO text ("2025-03-07", or a date-time text, whose date part counts).
QVariant date_to_db(const std::optional<QDate> &value);
std::optional<QDate> date_from_db(const QVariant &value);

// Date-time columns without zone that hold UTC ("created_at", "timestamp"):
// bound as "yyyy-MM-dd HH:mm:ss[.ffffff]" of the value in UTC; read back as a
// QDateTime in Qt::UTC (a driver's zone-less value is taken as UTC).
QVariant utc_to_db(const std::optional<QDateTime> &value);
std::optional<QDateTime> utc_from_db(const QVariant &value);

// Nullable text: a null QString is bound as NULL and NULL reads as one.
QVariant text_to_db(const QString &value);
QString text_from_db(const QVariant &value);

// The current UTC time, to the millisecond, as the UTC columns store it.
QDateTime utc_now();

} // namespace vy::db
