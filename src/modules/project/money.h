#pragma once

// An exact decimal number for amounts of money. Prices, securities and
// specification sums are read from text and stored as text again, so they go
// through this type rather than a binary double: "1234567.80" keeps every
// digit it was written with, and rounding is done on the digits.

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringView>
#include <optional>

class QVariant;

namespace vy {

class Decimal {
public:
    // Zero.
    Decimal() = default;

    // An optional sign, digits with at most one decimal point (at least one
    // digit in all), and an optional exponent ("e" or "E", optional sign,
    // digits). Decimal digits of any script count. Nothing else is accepted:
    // no blanks, no separators, no "NaN" or "Infinity". Numbers whose plain
    // notation would need more than MAX_DIGITS digits are refused too, so a
    // text such as "1e999999999" cannot blow up into a giant string.
    static std::optional<Decimal> parse(QStringView text);
    static Decimal from_integer(qint64 value);
    // The shortest text that reads back as the same double (std::to_chars,
    // so no locale is involved); nothing for NaN and infinities.
    static std::optional<Decimal> from_double(double value);

    static constexpr int MAX_DIGITS = 64;
    // Significant digits kept by the arithmetic below: sums and products are
    // exact up to this many digits and rounded half to even beyond it.
    static constexpr int PRECISION = 28;

    bool is_negative() const { return m_negative; }
    bool is_zero() const { return m_digits == "0"; }
    // Number of digits after the decimal point as held ("1.50" has 2).
    int places() const { return m_exponent < 0 ? -m_exponent : 0; }

    // Positional notation, no exponent, every held digit kept ("1234567.80",
    // "0.001", "1000" for 1e3). Zero has no sign.
    QString to_plain_text() const;
    // Rounded to `places` digits after the point (0 or more), half to even;
    // a value with fewer digits is padded with zeros ("5" -> "5.00").
    Decimal rounded(int places) const;
    // The plain text rounded to two places, thousands set apart by a space
    // ("1 234 567.80").
    QString to_grouped_text() const;
    double to_double() const;

    Decimal operator-() const;
    Decimal operator+(const Decimal &other) const;
    Decimal operator-(const Decimal &other) const;
    Decimal operator*(const Decimal &other) const;
    // Rounded to `digits` significant digits, half to even (digits >= 1).
    Decimal rounded_significant(int digits) const;

    // -1, 0 or 1 as this value is below, equal to or above the other.
    int compare(const Decimal &other) const;
    bool operator==(const Decimal &other) const;
    bool operator<(const Decimal &other) const { return compare(other) < 0; }
    bool operator>(const Decimal &other) const { return compare(other) > 0; }
    bool operator<=(const Decimal &other) const { return compare(other) <= 0; }
    bool operator>=(const Decimal &other) const { return compare(other) >= 0; }

private:
    Decimal(bool negative, QByteArray digits, int exponent);
    void normalise_zero();

    bool m_negative = false;
    QByteArray m_digits = "0"; // the coefficient in ASCII digits, no leading zeros
    int m_exponent = 0; // value = coefficient * 10^exponent
};

// A double rounded to two places the way amounts are everywhere: its shortest
// decimal text read exactly, then half to even (2.675 -> 2.68, 2.665 -> 2.66,
// 0.1 + 0.2 -> 0.30). Nothing for NaN and infinities.
std::optional<Decimal> round_money(double value);
// The same as a double (1234.5 for 1234.499999 read as 1234.50).
std::optional<double> round_money_value(double value);
// The rounded value as text with two places and a point, no grouping
// ("1234567.80"); empty for NaN and infinities.
QString money_plain_text(double value);
// printf's %g (six significant digits, no trailing zeros, exponent form from
// 1e6 and below 1e-4: "10", "0.5", "1.5e+06", "12345.7"), written by
// std::to_chars and so independent of the C locale.
QString general_number_text(double value);

// What a person typed into a money or quantity field, read leniently:
// blanks, no-break spaces, the rouble words ("руб.", "рублей", …) and "₽" are
// ignored, a comma or a point may be the decimal separator and the other one
// groups thousands ("1 234,56", "1.234,56", "1,234.56"). Text that could only
// be read by dropping something meaningful is refused rather than changed:
// other letters ("1e5", "12 USD"), several points and no comma ("1.234.567"),
// several commas and no point ("1,234,567"), a minus sign not in front.
struct MoneyReading {
    enum class Kind { Blank, Value, Invalid };
    Kind kind = Kind::Blank;
    Decimal decimal; // the value read (Kind::Value only)
    double value = 0.0; // the same as a double

    bool is_blank() const { return kind == Kind::Blank; }
    bool is_value() const { return kind == Kind::Value; }
    bool is_invalid() const { return kind == Kind::Invalid; }
    // The value, nothing for blank or refused text.
    std::optional<double> value_or_none() const
    {
        return kind == Kind::Value ? std::optional<double>(value) : std::nullopt;
    }
};
MoneyReading read_money_text(QStringView text);

// How the text of a stored or handed-over value is read by read_money.
enum class MoneyText {
    // Decimal text as the program writes it: the trimmed text read by
    // Decimal::parse ("1234.5", "-0.25", "1e3") and nothing else.
    Plain,
    // An amount as a form keeps it: also spaces and no-break spaces dropped
    // and a comma read as the point ("1 234 567,80"); no other blank, no word.
    Grouped,
    // A value as the purchase parser or the registry hands it over: every
    // blank dropped, a comma read as the point, the rouble words removed
    // ("руб", "рубль", "рублей", "рубля" as whole words in any letter case,
    // each with a period right after it and "российский", "российская" or
    // "российские" and blanks before it; then any "руб.", "руб" and "₽" left):
    // "1 234 567,80 руб.", "100 Российский рубль", "250₽". Unlike the typed
    // reader it keeps an exponent ("1e3") and knows no "рубли".
    Labelled,
};

// One amount of a value: a Decimal as it is, a double or float exactly as its
// shortest text, an integer exactly, text by the rule; nothing for null, a
// flag, NaN and infinities, and for text the rule does not read.
std::optional<Decimal> read_money(const QVariant &value, MoneyText rule);

} // namespace vy

Q_DECLARE_METATYPE(vy::Decimal)
