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
    // The shortest text that reads back as the same double; nothing for NaN
    // and infinities.
    static std::optional<Decimal> from_double(double value);

    static constexpr int MAX_DIGITS = 64;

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

    bool operator==(const Decimal &other) const;

private:
    Decimal(bool negative, QByteArray digits, int exponent);
    void normalise_zero();

    bool m_negative = false;
    QByteArray m_digits = "0"; // the coefficient in ASCII digits, no leading zeros
    int m_exponent = 0; // value = coefficient * 10^exponent
};

} // namespace vy

Q_DECLARE_METATYPE(vy::Decimal)
