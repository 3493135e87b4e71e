/*
 * Turns a raw QVariant into a typed field value, or into nothing when it is empty or cannot be
 * read. Values that already hold a Qt date or time type are taken directly; the rest becomes text
 * and is matched against fixed notations, either by a Scanner that must reach the end of the text
 * or, as a last resort, by a search for a date inside it. Numbers and flags go through text as
 * well, after blanks and case are evened out. Date-times are built at a fixed offset from UTC, and
 * the default offset, computed once per process, is used where the text names none.
 */
#include "modules/project/field_values.h"

#include "storage/aware_datetime.h"

#include <cmath>

namespace vy {

namespace {

// A type that QVariant cannot convert gives an empty string here, which the date, number and flag
// readers refuse like other unreadable text.
QString text_of(const QVariant &value)
{
    return value.toString();
}

// A fixed offset has no daylight-saving gaps, so a valid date and a valid time combine into a
// valid moment without a look at the system's time zone.
QDateTime at_offset(const QDate &date, const QTime &time, int offset_seconds)
{
    return QDateTime(date, time, Qt::OffsetFromUTC, offset_seconds);
}

// Seconds east of UTC of procurement times that carry no offset.
int default_offset()
{
    // Evaluated on the first call and then kept; C++ makes the initialisation of a local static
    // safe when several threads arrive at once.
    static const int seconds = db::DEFAULT_TZ.offsetFromUtc(QDateTime::currentDateTimeUtc());
    return seconds;
}

int other_digit(QChar c)
{
    return c.isDigit() ? c.digitValue() : -1;
}

// The value of a decimal digit of any script, or -1.
inline int digit_of(QChar c)
{
    // ASCII digits are answered by plain arithmetic, and other ASCII characters get -1 below, so
    // the Unicode tables are consulted just for characters from 0x80 up.
    if (c.unicode() >= u'0' && c.unicode() <= u'9')
        return c.unicode() - u'0';
    return c.unicode() < 0x80 ? -1 : other_digit(c);
}

// A cursor over a text for the fixed date and time notations: each step
// either consumes what it expects and says true, or leaves the position
// where it was and says false.
class Scanner {
public:
    // The text is viewed, not copied, so the string behind it must outlive the scanner. A chain of
    // steps that fails halfway leaves the position in the middle; the readers therefore give up or
    // start again with a new Scanner instead of going on with the old one.
    explicit Scanner(QStringView text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos == m_text.size(); }

    // Between min and max decimal digits (any script); their value in `out`.
    // Unless `fixed`, a longer run of digits does not count as this field
    // ("123.01.2024" is no day); a fixed-width field ("+0500") may be
    // followed by more digits.
    bool number(int min, int max, int &out, bool fixed = false)
    {
        // Works on a local position, so that m_pos and `out` change only after both checks below
        // have passed. With the widths used here, four digits at most, the sum cannot overflow an
        // int.
        qsizetype i = m_pos;
        int value = 0;
        int count = 0;
        while (i < m_text.size() && count < max && digit_of(m_text[i]) >= 0) {
            value = value * 10 + digit_of(m_text[i]);
            ++i;
            ++count;
        }
        if (count < min)
            return false;
        // For number(1, 2) on "123" the loop stops after "12" and sees the "3", so the field is
        // refused instead of being split into "12" and a leftover.
        if (!fixed && i < m_text.size() && digit_of(m_text[i]) >= 0)
            return false;
        out = value;
        m_pos = i;
        return true;
    }

    bool literal(QChar c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool one_of(QStringView chars, QChar *which = nullptr)
    {
        if (m_pos < m_text.size() && chars.contains(m_text[m_pos])) {
            if (which != nullptr)
                *which = m_text[m_pos];
            ++m_pos;
            return true;
        }
        return false;
    }

    // One or more white-space characters.
    bool blanks()
    {
        qsizetype i = m_pos;
        while (i < m_text.size() && m_text[i].isSpace())
            ++i;
        if (i == m_pos)
            return false;
        m_pos = i;
        return true;
    }

    // The digits of a fraction of a second, as milliseconds (cut, not
    // rounded); at least one digit.
    bool fraction_ms(int &ms)
    {
        // Digits after the third are consumed but not counted in: ".123987" gives 123. Shorter
        // fractions are filled up with zeros: ".5" reads 5, then becomes 50 and 500 ms.
        qsizetype i = m_pos;
        int value = 0;
        int count = 0;
        while (i < m_text.size() && digit_of(m_text[i]) >= 0) {
            if (count < 3)
                value = value * 10 + digit_of(m_text[i]);
            ++count;
            ++i;
        }
        if (count == 0)
            return false;
        for (int k = count; k < 3; ++k)
            value *= 10;
        ms = value;
        m_pos = i;
        return true;
    }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

// QDate does the calendar check, so 31.02.2024 or month 13 gives nothing instead of rolling over
// into the next month or year.
std::optional<QDate> make_date(int year, int month, int day)
{
    const QDate date(year, month, day);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

// "d.m.yyyy", "yyyy-m-d" or "d/m/yyyy" as the whole text.
std::optional<QDate> date_form(QStringView text, QChar separator, bool year_first)
{
    // The three numbers are read in the order written, and their meaning depends on year_first:
    // "2024-1-5" gives a = 2024, b = 1, c = 5, while "5.1.2024" gives a = 5, b = 1, c = 2024,
    // hence the swapped arguments of the second make_date.
    Scanner s(text);
    int a = 0, b = 0, c = 0;
    if (year_first) {
        if (!(s.number(4, 4, a) && s.literal(separator) && s.number(1, 2, b) && s.literal(separator)
                && s.number(1, 2, c) && s.at_end()))
            return std::nullopt;
        return make_date(a, b, c);
    }
    if (!(s.number(1, 2, a) && s.literal(separator) && s.number(1, 2, b) && s.literal(separator) && s.number(4, 4, c)
            && s.at_end()))
        return std::nullopt;
    return make_date(c, b, a);
}

// "+hh:mm" or "+hhmm" (or "-"); seconds east of UTC.
bool offset(Scanner &s, int &seconds)
{
    QChar sign;
    int hours = 0, minutes = 0;
    // The hours are read as fixed width because minutes may follow without a colon: in "+0500" a
    // plain number(2, 2) would see four digits in a row and refuse.
    if (!s.one_of(u"+-", &sign) || !s.number(2, 2, hours, true))
        return false;
    s.literal(QLatin1Char(':'));
    if (!s.number(2, 2, minutes) || hours > 23 || minutes > 59)
        return false;
    // The sign applies to hours and minutes together: "-05:30" is -(5 * 3600 + 30 * 60) = -19800.
    seconds = (hours * 3600 + minutes * 60) * (sign == QLatin1Char('-') ? -1 : 1);
    return true;
}

// A date with an offset and nothing else: midnight at that offset.
std::optional<QDateTime> date_with_offset(QStringView text)
{
    // iso_datetime wants "T" or a blank after the date, so "2024-01-15+03:00" is readable as a
    // date-time through this form alone.
    Scanner s(text);
    int y = 0, m = 0, d = 0, off = 0;
    if (!(s.number(4, 4, y) && s.literal(QLatin1Char('-')) && s.number(2, 2, m) && s.literal(QLatin1Char('-'))
            && s.number(2, 2, d) && offset(s, off) && s.at_end()))
        return std::nullopt;
    const auto date = make_date(y, m, d);
    if (!date)
        return std::nullopt;
    const QDateTime dt = at_offset(*date, QTime(0, 0), off);
    return dt.isValid() ? std::optional(dt) : std::nullopt;
}

// ISO 8601: yyyy-mm-dd, then optionally "T" or a blank and hh[:mm[:ss[.f]]]
// with an optional offset. Without an offset the value is at UTC+3.
std::optional<QDateTime> iso_datetime(QStringView text)
{
    Scanner s(text);
    int y = 0, mo = 0, d = 0;
    if (!(s.number(4, 4, y) && s.literal(QLatin1Char('-')) && s.number(2, 2, mo) && s.literal(QLatin1Char('-'))
            && s.number(2, 2, d)))
        return std::nullopt;
    const auto date = make_date(y, mo, d);
    if (!date)
        return std::nullopt;
    int h = 0, mi = 0, sec = 0, ms = 0;
    // Stays in force unless an offset is read further down; a bare date thus becomes midnight at
    // the default offset.
    int off = default_offset();
    if (!s.at_end()) {
        if (!s.one_of(u"T ") || !s.number(2, 2, h))
            return std::nullopt;
        if (s.literal(QLatin1Char(':'))) {
            if (!s.number(2, 2, mi))
                return std::nullopt;
            if (s.literal(QLatin1Char(':'))) {
                if (!s.number(2, 2, sec))
                    return std::nullopt;
                // Once a point or comma has been consumed, a digit must follow, so "10:30:15." is
                // refused.
                if (s.one_of(u".,") && !s.fraction_ms(ms))
                    return std::nullopt;
            }
        }
        // Whatever is left after the time must be one complete offset and nothing more.
        // "2024-01-15T10:30+05:00" arrives here with "+05:00" left and gets 18000 seconds.
        if (!s.at_end() && (!offset(s, off) || !s.at_end()))
            return std::nullopt;
    }
    // QTime sets the ranges: hour 24, minute 60 or second 60 make it invalid, and the text is
    // refused.
    const QTime time(h, mi, sec, ms);
    if (!time.isValid())
        return std::nullopt;
    const QDateTime dt = at_offset(*date, time, off);
    return dt.isValid() ? std::optional(dt) : std::nullopt;
}

// "d.m.yyyy H:M[:S]" or "yyyy-m-d H:M[:S]" as the whole text, at UTC+3.
std::optional<QDateTime> datetime_form(QStringView text, bool year_first, bool with_seconds)
{
    Scanner s(text);
    int a = 0, b = 0, c = 0, h = 0, mi = 0, sec = 0;
    const QChar sep = year_first ? QLatin1Char('-') : QLatin1Char('.');
    const bool date_ok = year_first
        ? s.number(4, 4, a) && s.literal(sep) && s.number(1, 2, b) && s.literal(sep) && s.number(1, 2, c)
        : s.number(1, 2, a) && s.literal(sep) && s.number(1, 2, b) && s.literal(sep) && s.number(4, 4, c);
    // Unlike the ISO form, this one takes one-digit hours and minutes and several blanks before
    // the time, as in "5.3.2024  9:05".
    if (!date_ok || !s.blanks() || !s.number(1, 2, h) || !s.literal(QLatin1Char(':')) || !s.number(1, 2, mi))
        return std::nullopt;
    if (with_seconds && (!s.literal(QLatin1Char(':')) || !s.number(1, 2, sec)))
        return std::nullopt;
    // Without with_seconds, "9:05:30" still has ":30" left here and fails; that text belongs to
    // the variant with seconds.
    if (!s.at_end())
        return std::nullopt;
    const auto date = year_first ? make_date(a, b, c) : make_date(c, b, a);
    const QTime time(h, mi, sec);
    if (!date || !time.isValid())
        return std::nullopt;
    return at_offset(*date, time, default_offset());
}

// Exactly `count` decimal digits at `at` (more may follow); their value.
bool digits_at(QStringView text, qsizetype at, int count, int &value)
{
    // The length is checked first, so callers may pass a position near or past the end of the
    // text. On a failure at a non-digit, `value` keeps the digits read so far, unlike
    // Scanner::number, which leaves its output alone.
    if (at + count > text.size())
        return false;
    value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const int d = digit_of(text[i]);
        if (d < 0)
            return false;
        value = value * 10 + d;
    }
    return true;
}

// The first "dd.mm.yyyy" anywhere in the text, with "HH:MM" and optionally
// ":SS" after white space when they follow.
std::optional<QDateTime> embedded_datetime(QStringView text)
{
    // The bound keeps ten characters available from i on, which makes the direct reads at i + 2
    // and i + 5 valid.
    for (qsizetype i = 0; i + 10 <= text.size(); ++i) {
        int day = 0, month = 0, year = 0;
        if (!(digits_at(text, i, 2, day) && text[i + 2] == QLatin1Char('.') && digits_at(text, i + 3, 2, month)
                && text[i + 5] == QLatin1Char('.') && digits_at(text, i + 6, 4, year)))
            continue;
        QTime time(0, 0);
        qsizetype j = i + 10;
        while (j < text.size() && text[j].isSpace())
            ++j;
        int hour = 0, minute = 0, second = 0;
        // At least one blank must separate date and time. If the hour and minute do not match,
        // `time` stays at midnight and the date still counts.
        if (j > i + 10 && digits_at(text, j, 2, hour) && j + 2 < text.size() && text[j + 2] == QLatin1Char(':')
            && digits_at(text, j + 3, 2, minute)) {
            // digits_at may have left a single digit in `second` before it failed, so the value is
            // put back to 0.
            if (!(j + 5 < text.size() && text[j + 5] == QLatin1Char(':') && digits_at(text, j + 6, 2, second)))
                second = 0;
            time = QTime(hour, minute, second);
        }
        const auto date = make_date(year, month, day);
        // The first text of the right shape decides: if it is no real date or time, the search
        // ends with nothing and later dates are not tried.
        if (!date || !time.isValid())
            return std::nullopt;
        return at_offset(*date, time, default_offset());
    }
    return std::nullopt;
}

// isSpace also covers the no-break space, a common thousands separator, which a comparison with '
// ' would miss.
QString without_blanks(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace())
            out += c;
    }
    return out;
}

} // namespace

// Empty means no value, an empty text, a lone "-" or an invalid date. The number 0 and the flag
// false are values and not empty. Text is compared as it stands, so " - " passes here, and callers
// that care must trim.
bool is_empty_value(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return true;
    case QMetaType::QString: {
        // Reads the string inside the variant in place; the cast is valid because the case label
        // has just established the stored type.
        const QString &s = *static_cast<const QString *>(value.constData());
        return s.isEmpty() || s == QLatin1String("-");
    }
    case QMetaType::QByteArray: {
        const QByteArray b = value.toByteArray();
        return b.isEmpty() || b == "-";
    }
    case QMetaType::QDate:
        return !value.toDate().isValid();
    case QMetaType::QDateTime:
        return !value.toDateTime().isValid();
    default:
        return value.isNull();
    }
}

std::optional<QString> normalize_str(const QVariant &value)
{
    if (is_empty_value(value))
        return std::nullopt;
    const QString text = text_of(value).trimmed();
    // Checked again after trimming, since blanks alone or " - " get past is_empty_value.
    if (text.isEmpty() || text == QLatin1String("-"))
        return std::nullopt;
    return text;
}

std::optional<Decimal> _to_money(const QVariant &value)
{
    if (is_empty_value(value))
        return std::nullopt;
    return read_money(value, MoneyText::Labelled);
}

QString money_to_text(const Decimal &value)
{
    QString text = value.to_plain_text();
    // Zeros are cut only behind a decimal point; without this test "5000" would shrink to "5".
    // "1234567.80" becomes "1234567.8", and "5000.00" loses its zeros and then the point.
    if (text.contains(QLatin1Char('.'))) {
        qsizetype end = text.size();
        while (end > 0 && text[end - 1] == QLatin1Char('0'))
            --end;
        if (end > 0 && text[end - 1] == QLatin1Char('.'))
            --end;
        text.truncate(end);
    }
    if (text.isEmpty() || text == QLatin1String("-"))
        return QStringLiteral("0");
    return text;
}

std::optional<bool> normalize_bool(const QVariant &value)
{
    // Tested by type first, so a real flag is returned without passing through text.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (is_empty_value(value))
        return std::nullopt;
    const QString text = text_of(value).trimmed().toLower();
    static const QStringList yes { QStringLiteral("1"), QStringLiteral("true"), QStringLiteral("yes"),
        QStringLiteral("да"), QStringLiteral("y"), QStringLiteral("t") };
    static const QStringList no { QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("no"),
        QStringLiteral("нет"), QStringLiteral("n"), QStringLiteral("f") };
    if (yes.contains(text))
        return true;
    if (no.contains(text))
        return false;
    // Unknown words and numbers such as "2" give nothing rather than false, so the caller can tell
    // "no" from "unreadable".
    return std::nullopt;
}

std::optional<QDate> normalize_date(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::QDate: {
        const QDate d = value.toDate();
        return d.isValid() ? std::optional(d) : std::nullopt;
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        // The date as written at the value's own offset; there is no conversion, so 23:30 at
        // -05:00 stays on the same day.
        return dt.isValid() ? std::optional(dt.date()) : std::nullopt;
    }
    default:
        return read_date_text(text_of(value));
    }
}

std::optional<QDateTime> normalize_datetime(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return std::nullopt;
        // Local wall-clock time is a time without offset: it is taken at
        // UTC+3 as written (and without asking the system's zone database).
        if (dt.timeSpec() == Qt::LocalTime)
            return at_offset(dt.date(), dt.time(), default_offset());
        return db::AwareDateTime::with_offset(dt);
    }
    case QMetaType::QDate: {
        const QDate d = value.toDate();
        if (!d.isValid())
            return std::nullopt;
        return at_offset(d, QTime(0, 0), default_offset());
    }
    default:
        break;
    }
    const QString text = text_of(value);
    // The date-time reading comes first, because read_date_text cuts the text at "T" and would
    // lose the time. The fallback serves dates the first reader does not take, such as "5.3.2024"
    // or "15/01/2024", and sets them to midnight.
    if (auto dt = read_datetime_text(text))
        return dt;
    if (const auto d = read_date_text(text))
        return at_offset(*d, QTime(0, 0), default_offset());
    return std::nullopt;
}

std::optional<QDate> read_date_text(const QString &raw)
{
    QString text = raw.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Drops an ISO time part, so "2024-01-15T23:30:00Z" gives 15 January whatever the offset says.
    // A text that starts with "T" becomes empty, hence the second check below.
    if (const qsizetype t = text.indexOf(QLatin1Char('T')); t >= 0)
        text.truncate(t);
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (auto d = date_form(text, QLatin1Char('.'), false))
        return d;
    if (auto d = date_form(text, QLatin1Char('-'), true))
        return d;
    if (auto d = date_form(text, QLatin1Char('/'), false))
        return d;
    // Reached by texts such as "2024-01-15 10:30", whose time follows a blank and not "T". The
    // replaced string is a temporary, but it lives until the call has returned, and the result
    // holds no view of it.
    if (const auto dt = iso_datetime(QString(text).replace(QLatin1Char('Z'), QStringLiteral("+00:00"))))
        return dt->date();
    return std::nullopt;
}

std::optional<QDateTime> read_datetime_text(const QString &raw)
{
    QString text = raw.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // The scanner knows numeric offsets only, so the ISO mark for UTC is rewritten as one before
    // the forms are tried.
    if (text.contains(QLatin1Char('Z')))
        text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    if (auto dt = date_with_offset(text))
        return dt;
    if (auto dt = iso_datetime(text))
        return dt;
    // These forms must match the whole text and differ in separator or number of parts, so no more
    // than one can fit. "5.3.2024 9:05" fails with seconds and then reads as 5 March, 09:05.
    for (const bool year_first : { false, true }) {
        for (const bool seconds : { true, false }) {
            if (auto dt = datetime_form(text, year_first, seconds))
                return dt;
        }
    }
    // Must stay last, as it ignores the text around the date and wants two-digit hours: run
    // earlier, it would turn "15.01.2024 9:05" into midnight.
    return embedded_datetime(text);
}

std::optional<qint64> normalize_int(const QVariant &value)
{
    // A flag would become the text "true" or "false", which is no number, so it is mapped to 1 or
    // 0 beforehand.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    if (is_empty_value(value))
        return std::nullopt;
    bool ok = false;
    // "1 234" reads as 1234. Fractions and numbers beyond 64 bits make toLongLong report failure
    // and give nothing; they are not rounded or clipped.
    const qint64 n = without_blanks(text_of(value)).toLongLong(&ok);
    return ok ? std::optional(n) : std::nullopt;
}

std::optional<double> normalize_float(const QVariant &value)
{
    if (is_empty_value(value))
        return std::nullopt;
    bool ok = false;
    // "1 234,5" becomes "1234.5". A text with both a comma and a point, such as "1,234.5", ends up
    // with two points and is refused.
    const double n = without_blanks(text_of(value)).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    return ok && std::isfinite(n) ? std::optional(n) : std::nullopt;
}

std::optional<QTime> normalize_time(const QVariant &value)
{
    if (value.typeId() == QMetaType::QTime) {
        const QTime t = value.toTime();
        return t.isValid() ? std::optional(t) : std::nullopt;
    }
    if (is_empty_value(value))
        return std::nullopt;
    const QString text = text_of(value).trimmed();
    for (const bool seconds : { true, false }) {
        // A new scanner for each round, since the failed attempt with seconds has already moved
        // through the text: "10:30" fails there for want of a second colon and is read from the
        // start in the next round.
        Scanner s(text);
        int h = 0, m = 0, sec = 0;
        if (!s.number(1, 2, h) || !s.literal(QLatin1Char(':')) || !s.number(1, 2, m))
            continue;
        if (seconds && (!s.literal(QLatin1Char(':')) || !s.number(1, 2, sec)))
            continue;
        const QTime t(h, m, sec);
        if (s.at_end() && t.isValid())
            return t;
    }
    return std::nullopt;
}

} // namespace vy
