#include "modules/project/money.h"

#include <QRegularExpression>
#include <QVariant>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace vy {

namespace {

int digit_value(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    return c.isDigit() ? c.digitValue() : -1;
}

QByteArray strip_leading_zeros(QByteArray digits)
{
    qsizetype first = 0;
    while (first + 1 < digits.size() && digits.at(first) == '0')
        ++first;
    return first == 0 ? digits : digits.mid(first);
}

// Adds one to a run of ASCII digits.
QByteArray increment(QByteArray digits)
{
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return '1' + digits;
}

// Keeps all but the last `cut` digits of a coefficient (cut > 0), rounding
// half to even on what is dropped.
QByteArray round_off(const QByteArray &digits, qsizetype cut)
{
    QByteArray padded = digits;
    if (padded.size() < cut + 1)
        padded.prepend(QByteArray(cut + 1 - padded.size(), '0'));
    QByteArray kept = padded.left(padded.size() - cut);
    const QByteArray dropped = padded.right(cut);
    bool up = false;
    if (dropped.at(0) > '5') {
        up = true;
    } else if (dropped.at(0) == '5') {
        const bool rest_zero = std::all_of(dropped.begin() + 1, dropped.end(), [](char c) { return c == '0'; });
        up = !rest_zero || ((kept.back() - '0') % 2 == 1);
    }
    return up ? increment(kept) : kept;
}

// Magnitudes as ASCII digit runs of equal length.
int compare_same_length(const QByteArray &a, const QByteArray &b)
{
    const int c = std::memcmp(a.constData(), b.constData(), size_t(a.size()));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

QByteArray add_digits(const QByteArray &a, const QByteArray &b)
{
    QByteArray out(a.size() + 1, '0');
    int carry = 0;
    for (qsizetype i = a.size() - 1; i >= 0; --i) {
        const int sum = (a[i] - '0') + (b[i] - '0') + carry;
        out[i + 1] = char('0' + sum % 10);
        carry = sum / 10;
    }
    out[0] = char('0' + carry);
    return out;
}

// a - b for a >= b, equal lengths.
QByteArray subtract_digits(const QByteArray &a, const QByteArray &b)
{
    QByteArray out(a.size(), '0');
    int borrow = 0;
    for (qsizetype i = a.size() - 1; i >= 0; --i) {
        int d = (a[i] - '0') - (b[i] - '0') - borrow;
        borrow = d < 0 ? 1 : 0;
        if (d < 0)
            d += 10;
        out[i] = char('0' + d);
    }
    return out;
}

QByteArray multiply_digits(const QByteArray &a, const QByteArray &b)
{
    std::vector<int> acc(size_t(a.size() + b.size()), 0);
    for (qsizetype i = a.size() - 1; i >= 0; --i)
        for (qsizetype j = b.size() - 1; j >= 0; --j)
            acc[size_t(i + j + 1)] += (a[i] - '0') * (b[j] - '0');
    for (size_t k = acc.size() - 1; k > 0; --k) {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    QByteArray out(qsizetype(acc.size()), '0');
    for (size_t k = 0; k < acc.size(); ++k)
        out[qsizetype(k)] = char('0' + acc[k]);
    return out;
}

} // namespace

Decimal::Decimal(bool negative, QByteArray digits, int exponent)
    : m_negative(negative)
    , m_digits(std::move(digits))
    , m_exponent(exponent)
{
    normalise_zero();
}

void Decimal::normalise_zero()
{
    m_digits = strip_leading_zeros(m_digits);
    if (m_digits.isEmpty())
        m_digits = "0";
    if (m_digits == "0")
        m_negative = false;
}

std::optional<Decimal> Decimal::parse(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    QByteArray digits;
    digits.reserve(n);
    int fraction_digits = 0;
    bool point = false;
    bool any_digit = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('.')) {
            if (point)
                return std::nullopt;
            point = true;
            continue;
        }
        const int d = digit_value(c);
        if (d < 0)
            break;
        any_digit = true;
        // Leading zeros are not kept; zeros after the point still count.
        if (d != 0 || !digits.isEmpty())
            digits += char('0' + d);
        if (point)
            ++fraction_digits;
    }
    if (!any_digit)
        return std::nullopt;

    long long exponent = 0;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
            exp_negative = text[i] == QLatin1Char('-');
            ++i;
        }
        int exp_digits = 0;
        for (; i < n; ++i) {
            const int d = digit_value(text[i]);
            if (d < 0)
                break;
            if (++exp_digits > 6)
                return std::nullopt; // far beyond MAX_DIGITS either way
            exponent = exponent * 10 + d;
        }
        if (exp_digits == 0)
            return std::nullopt;
        if (exp_negative)
            exponent = -exponent;
    }
    if (i != n)
        return std::nullopt;

    exponent -= fraction_digits;
    if (digits.isEmpty())
        digits = "0";
    const long long plain_digits
        = exponent >= 0 ? digits.size() + exponent : std::max<long long>(digits.size(), -exponent + 1);
    if (plain_digits > MAX_DIGITS)
        return std::nullopt;
    return Decimal(negative, digits, int(exponent));
}

Decimal Decimal::from_integer(qint64 value)
{
    const bool negative = value < 0;
    // The magnitude as unsigned, so the lowest qint64 does not overflow.
    const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    return Decimal(negative, QByteArray::number(magnitude), 0);
}

std::optional<Decimal> Decimal::from_double(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // Built from the exponent form directly: MAX_DIGITS guards text a person
    // typed, while any finite double (5e-324, 1e300) has a decimal value.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const QByteArray text(buffer, qsizetype(written.ptr - buffer));
    const qsizetype e_at = text.indexOf('e');
    QByteArray mantissa = text.left(e_at);
    const bool negative = mantissa.startsWith('-');
    if (negative)
        mantissa.remove(0, 1);
    const qsizetype point = mantissa.indexOf('.');
    const int fraction = point < 0 ? 0 : int(mantissa.size() - point - 1);
    mantissa.replace(".", "");
    return Decimal(negative, mantissa, text.mid(e_at + 1).toInt() - fraction);
}

QString Decimal::to_plain_text() const
{
    const qsizetype digits = m_digits.size();
    QString out;
    if (m_exponent >= 0) {
        out.reserve(digits + m_exponent + 1);
        if (m_negative)
            out += QLatin1Char('-');
        out += QLatin1String(m_digits);
        if (!is_zero()) {
            for (int i = 0; i < m_exponent; ++i)
                out += QLatin1Char('0');
        }
        return out;
    }
    const qsizetype fraction = -qsizetype(m_exponent);
    const qsizetype whole = digits - fraction; // digits before the point, may be <= 0
    out.reserve(std::max(digits, fraction + 1) + 2);
    if (m_negative)
        out += QLatin1Char('-');
    if (whole > 0)
        out += QLatin1String(m_digits.constData(), whole);
    else
        out += QLatin1Char('0');
    out += QLatin1Char('.');
    for (qsizetype i = whole; i < 0; ++i)
        out += QLatin1Char('0');
    const qsizetype from = std::max<qsizetype>(whole, 0);
    out += QLatin1String(m_digits.constData() + from, digits - from);
    return out;
}

Decimal Decimal::rounded(int places) const
{
    places = std::max(places, 0);
    if (m_exponent >= -places) {
        if (is_zero())
            return Decimal(false, "0", -places);
        return Decimal(m_negative, m_digits + QByteArray(m_exponent + places, '0'), -places);
    }
    const qsizetype cut = -qsizetype(m_exponent) - places; // digits to drop, > 0
    return Decimal(m_negative, round_off(m_digits, cut), -places);
}

QString Decimal::to_grouped_text() const
{
    QString plain = rounded(2).to_plain_text();
    const bool negative = plain.startsWith(QLatin1Char('-'));
    if (negative)
        plain.remove(0, 1);
    const qsizetype point = plain.indexOf(QLatin1Char('.'));
    const QString whole = point < 0 ? plain : plain.left(point);
    QString grouped;
    grouped.reserve(plain.size() + plain.size() / 3 + 1);
    for (qsizetype i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += QLatin1Char(' ');
        grouped += whole[i];
    }
    if (point >= 0)
        grouped += plain.mid(point);
    return negative ? QLatin1Char('-') + grouped : grouped;
}

double Decimal::to_double() const
{
    return to_plain_text().toDouble();
}

bool Decimal::operator==(const Decimal &other) const
{
    return compare(other) == 0;
}

Decimal Decimal::rounded_significant(int digits) const
{
    digits = std::max(digits, 1);
    const qsizetype cut = m_digits.size() - digits;
    if (cut <= 0)
        return *this;
    QByteArray kept = round_off(m_digits, cut);
    long long exponent = (long long)m_exponent + cut;
    if (kept.size() > digits) { // 999… rounded up to 1000…
        kept.chop(1);
        ++exponent;
    }
    return Decimal(m_negative, kept, int(exponent));
}

namespace {

// Both coefficients written at the smaller exponent, padded to one length.
std::pair<QByteArray, QByteArray> aligned(const QByteArray &a, int ea, const QByteArray &b, int eb)
{
    const int common = std::min(ea, eb);
    QByteArray x = a + QByteArray(ea - common, '0');
    QByteArray y = b + QByteArray(eb - common, '0');
    const qsizetype width = std::max(x.size(), y.size());
    x.prepend(QByteArray(width - x.size(), '0'));
    y.prepend(QByteArray(width - y.size(), '0'));
    return { x, y };
}

} // namespace

int Decimal::compare(const Decimal &other) const
{
    if (is_zero() && other.is_zero())
        return 0;
    if (m_negative != other.m_negative)
        return m_negative ? -1 : 1;
    const auto [x, y] = aligned(m_digits, m_exponent, other.m_digits, other.m_exponent);
    const int magnitude = compare_same_length(x, y);
    return m_negative ? -magnitude : magnitude;
}

Decimal Decimal::operator-() const
{
    return Decimal(!m_negative, m_digits, m_exponent);
}

Decimal Decimal::operator+(const Decimal &other) const
{
    const int exponent = std::min(m_exponent, other.m_exponent);
    const auto [x, y] = aligned(m_digits, m_exponent, other.m_digits, other.m_exponent);
    if (m_negative == other.m_negative)
        return Decimal(m_negative, add_digits(x, y), exponent).rounded_significant(PRECISION);
    const int magnitude = compare_same_length(x, y);
    if (magnitude == 0)
        return Decimal();
    return magnitude > 0 ? Decimal(m_negative, subtract_digits(x, y), exponent).rounded_significant(PRECISION)
                         : Decimal(other.m_negative, subtract_digits(y, x), exponent).rounded_significant(PRECISION);
}

Decimal Decimal::operator-(const Decimal &other) const
{
    return *this + (-other);
}

Decimal Decimal::operator*(const Decimal &other) const
{
    return Decimal(m_negative != other.m_negative, multiply_digits(m_digits, other.m_digits),
        m_exponent + other.m_exponent)
        .rounded_significant(PRECISION);
}

std::optional<Decimal> round_money(double value)
{
    const std::optional<Decimal> exact = Decimal::from_double(value);
    if (!exact)
        return std::nullopt;
    return exact->rounded(2);
}

std::optional<double> round_money_value(double value)
{
    const std::optional<Decimal> cents = round_money(value);
    return cents ? std::optional<double>(cents->to_double()) : std::nullopt;
}

QString money_plain_text(double value)
{
    const std::optional<Decimal> cents = round_money(value);
    return cents ? cents->to_plain_text() : QString();
}

QString general_number_text(double value)
{
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return QString::fromLatin1(buffer, qsizetype(written.ptr - buffer));
}

namespace {

constexpr QChar ROUBLE_SIGN { 0x20BD };

bool is_blank_char(QChar c)
{
    return c.isSpace() || c == QChar(0x00A0) || c == QChar(0x202F) || c == QChar(0x2007);
}

// Word characters as text patterns count them: letters, digits, "_".
bool is_word_char(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Whether the code point at i (a surrogate pair read as one) is a letter.
bool letter_at(QStringView text, qsizetype i)
{
    if (i >= text.size())
        return false;
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return QChar::isLetter(QChar::surrogateToUcs4(text[i], text[i + 1]));
    return text[i].isLetter();
}

// Whether the text is the word in any letter case. Every word compared here
// starts with "р", which rules most texts out before any case folding.
bool same_word(QStringView text, QStringView word)
{
    return text.size() == word.size() && (text[0] == QChar(0x0440) || text[0] == QChar(0x0420))
        && text.compare(word, Qt::CaseInsensitive) == 0;
}

// Where the rouble designations of a sum may stand. The typed rule reads what
// a person writes into a field; the stored rule reads imported values and
// keeps what those have always been read as.
struct RoubleWordRule {
    bool plural_nominative; // "рубли" counts as well
    // Only a whole run of word characters is a designation ("100руб" keeps
    // its "руб" until the leftovers go); else one may follow anything and
    // ends before the next letter.
    bool whole_words;
    bool (*blank)(QChar); // what counts as a blank after "российский"
    // "российский" is looked for in all that is kept so far, even where a
    // designation was dropped after it; else only in the text since the last.
    bool adjective_across_dropped;
    // Every "₽" and what is left of "руб." and "руб" (as written) go after the
    // words; else "₽" goes as a designation of its own.
    bool leftovers_after;
};

// White space as text patterns count it: also U+180E, which Unicode no
// longer calls a space.
bool is_pattern_space(QChar c)
{
    return c.isSpace() || c == QChar(0x180E);
}

bool is_space(QChar c)
{
    return c.isSpace();
}

constexpr RoubleWordRule TYPED_ROUBLES { true, false, is_pattern_space, false, false };
constexpr RoubleWordRule STORED_ROUBLES { false, true, is_space, true, true };

// The last one only with plural_nominative.
constexpr QStringView ROUBLE_WORDS[] = { u"руб", u"рубль", u"рублей", u"рубля", u"рубли" };
constexpr QStringView ROUBLE_ADJECTIVES[] = { u"российский", u"российская", u"российские" };

// The end of the rouble word that starts at i, or -1.
qsizetype rouble_word_end(QStringView text, qsizetype i, const RoubleWordRule &rule)
{
    if (rule.whole_words && i > 0 && is_word_char(text[i - 1]))
        return -1;
    const auto words = std::span(ROUBLE_WORDS).first(rule.plural_nominative ? 5 : 4);
    for (const QStringView word : words) {
        const qsizetype end = i + word.size();
        if (end > text.size() || !same_word(text.mid(i, word.size()), word))
            continue;
        // At most one word fits: each ends where the letters do.
        if (rule.whole_words ? end == text.size() || !is_word_char(text[end]) : !letter_at(text, end))
            return end;
    }
    return -1;
}

// The text without its rouble designations: "руб", "рубль", "рублей",
// "рубля" (and "рубли" where the rule says so) in any letter case, each with
// a period right after it and with "российский", "российская" or "российские"
// and the blanks between right before it; and "₽".
QString without_rouble_words(QStringView text, const RoubleWordRule &rule)
{
    constexpr qsizetype ADJECTIVE = 10; // "российский" and its forms
    QString out;
    out.reserve(text.size());
    qsizetype floor = 0; // where in `out` the adjective may begin
    qsizetype i = 0;
    while (i < text.size()) {
        if (!rule.leftovers_after && text[i] == ROUBLE_SIGN) {
            ++i;
            floor = out.size();
            continue;
        }
        const qsizetype end = rouble_word_end(text, i, rule);
        if (end < 0) {
            out += text[i++];
            continue;
        }
        i = end < text.size() && text[end] == QLatin1Char('.') ? end + 1 : end;
        qsizetype before = out.size();
        while (before > floor && rule.blank(out[before - 1]))
            --before;
        if (before - floor >= ADJECTIVE
            && std::any_of(std::begin(ROUBLE_ADJECTIVES), std::end(ROUBLE_ADJECTIVES), [&](QStringView adjective) {
                   return same_word(QStringView(out).mid(before - ADJECTIVE, ADJECTIVE), adjective);
               }))
            out.truncate(before - ADJECTIVE);
        if (!rule.adjective_across_dropped)
            floor = out.size();
    }
    if (rule.leftovers_after) {
        out.remove(QStringLiteral("руб."));
        out.remove(QStringLiteral("руб"));
        out.remove(ROUBLE_SIGN);
    }
    return out;
}

bool has_letter_or_sign(QStringView text)
{
    for (const QChar c : text) {
        if (c.isLetter() || c == ROUBLE_SIGN)
            return true;
    }
    return false;
}

// The text without white space and with a comma read as the point.
QString without_blanks_comma_as_point(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace())
            out += c == QLatin1Char(',') ? QLatin1Char('.') : c;
    }
    return out;
}

std::optional<Decimal> read_text_by_rule(const QString &text, MoneyText rule)
{
    switch (rule) {
    case MoneyText::Plain:
        return Decimal::parse(text.trimmed());
    case MoneyText::Grouped: {
        QString number = text.trimmed();
        number.remove(QChar(0x00A0));
        number.remove(QLatin1Char(' '));
        number.replace(QLatin1Char(','), QLatin1Char('.'));
        return Decimal::parse(number);
    }
    case MoneyText::Labelled:
        // The usual amount has no letter and is read in one pass.
        if (!has_letter_or_sign(text))
            return Decimal::parse(without_blanks_comma_as_point(text));
        QString number = text;
        number.replace(QLatin1Char(','), QLatin1Char('.'));
        return Decimal::parse(without_blanks_comma_as_point(without_rouble_words(number, STORED_ROUBLES)));
    }
    return std::nullopt;
}

MoneyReading invalid_reading()
{
    MoneyReading reading;
    reading.kind = MoneyReading::Kind::Invalid;
    return reading;
}

} // namespace

MoneyReading read_money_text(QStringView input)
{
    QString text = input.toString();
    for (QChar &c : text)
        if (is_blank_char(c))
            c = QLatin1Char(' ');
    text = text.trimmed();
    if (text.isEmpty())
        return {};

    // The rouble designations are the only words a sum may carry.
    text = without_rouble_words(text, TYPED_ROUBLES);

    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            kept += c;
        } else if (c == QLatin1Char(',') || c == QLatin1Char('.') || c == QLatin1Char('-')) {
            kept += c;
        } else if (c.isLetter() || c.isDigit() || c.category() == QChar::Symbol_Currency) {
            // Another word, digits of another script or another currency: a
            // reading without them would be a different amount.
            return invalid_reading();
        }
        // Blanks, apostrophes and other group marks are dropped.
    }
    static const QStringList bare = { QStringLiteral(","), QStringLiteral("-"), QStringLiteral("."),
        QStringLiteral("-,"), QStringLiteral("-.") };
    if (kept.isEmpty() || bare.contains(kept))
        return invalid_reading();
    if (kept.lastIndexOf(QLatin1Char('-')) > 0)
        return invalid_reading();

    const qsizetype commas = kept.count(QLatin1Char(','));
    const qsizetype points = kept.count(QLatin1Char('.'));
    QString number;
    if (commas > 0 && points > 0) {
        const qsizetype separator = std::max(kept.lastIndexOf(QLatin1Char(',')), kept.lastIndexOf(QLatin1Char('.')));
        number = kept.left(separator);
        number.remove(QLatin1Char(','));
        number.remove(QLatin1Char('.'));
        const QString fraction = kept.mid(separator + 1);
        if (!fraction.isEmpty())
            number += QLatin1Char('.') + fraction;
    } else if (commas > 1 || points > 1) {
        // "1.234.567" and "1,234,567" may be thousands or a mistyped decimal.
        return invalid_reading();
    } else {
        number = kept;
        number.replace(QLatin1Char(','), QLatin1Char('.'));
    }
    static const QRegularExpression plain(QStringLiteral("^-?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)$"));
    if (!plain.match(number).hasMatch())
        return invalid_reading();
    const std::optional<Decimal> decimal = Decimal::parse(number);
    if (!decimal)
        return invalid_reading(); // more digits than any amount has
    MoneyReading reading;
    reading.kind = MoneyReading::Kind::Value;
    reading.decimal = *decimal;
    reading.value = decimal->to_double();
    return reading;
}

std::optional<Decimal> read_money(const QVariant &value, MoneyText rule)
{
    if (value.isNull() || !value.isValid())
        return std::nullopt;
    if (value.metaType() == QMetaType::fromType<Decimal>())
        return value.value<Decimal>();
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return Decimal::from_double(value.toDouble());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return Decimal::from_integer(value.toLongLong());
    case QMetaType::ULongLong:
        // By its digits: above the signed range it would turn negative.
        return Decimal::parse(QString::number(value.toULongLong()));
    case QMetaType::Bool:
        return std::nullopt; // a flag is no amount
    default:
        return read_text_by_rule(value.toString(), rule);
    }
}

} // namespace vy
