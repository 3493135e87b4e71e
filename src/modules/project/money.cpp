#include "modules/project/money.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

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
    return parse(QString::number(value, 'g', QLocale::FloatingPointShortest));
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
    QByteArray padded = m_digits;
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
    if (up)
        kept = increment(kept);
    return Decimal(m_negative, kept, -places);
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
    const int common = std::max(places(), other.places());
    const Decimal a = rounded(common);
    const Decimal b = other.rounded(common);
    return a.m_negative == b.m_negative && a.m_digits == b.m_digits;
}

} // namespace vy

namespace vy {

Decimal Decimal::operator-() const { return *this; }
Decimal Decimal::operator+(const Decimal &) const { return *this; }
Decimal Decimal::operator-(const Decimal &) const { return *this; }
Decimal Decimal::operator*(const Decimal &) const { return *this; }
Decimal Decimal::rounded_significant(int) const { return *this; }
int Decimal::compare(const Decimal &) const { return 0; }
std::optional<Decimal> round_money(double) { return std::nullopt; }
std::optional<double> round_money_value(double) { return std::nullopt; }
QString money_plain_text(double) { return {}; }
QString general_number_text(double) { return {}; }
MoneyReading read_money_text(QStringView) { return {}; }

} // namespace vy
