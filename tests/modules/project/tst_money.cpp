// Exact decimal amounts: arithmetic at 28 significant digits, the two-place
// rounding of doubles, the lenient reader of typed amounts and the rules that
// read stored and handed-over values.
#include "modules/project/money.h"

#include <QTest>
#include <clocale>
#include <cmath>
#include <limits>

using vy::Decimal;
using vy::MoneyReading;

namespace {

// Turns a literal into a Decimal through Decimal::parse. A literal that does not parse ends the
// whole run in qFatal with the offending text, so the tests can use the result without checking an
// optional. The text goes through fromLatin1, so literals must stay within Latin-1.
Decimal dec(const char *text)
{
    const std::optional<Decimal> d = Decimal::parse(QString::fromLatin1(text));
    if (!d)
        qFatal("bad decimal literal %s", text);
    return *d;
}

} // namespace

// QtTest calls the private slots as tests. A slot whose name ends in _data fills a table first,
// and the slot of the same name without the suffix then runs once per row, fetching columns by
// name. Column names and types must therefore match between each pair. The plain slots without a
// table, compare and moneyRoundingIgnoresCLocale, run once.
class TestMoney : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void arithmetic_data();
    void arithmetic();
    void compare();
    void fromDouble_data();
    void fromDouble();
    void moneyRounding_data();
    void moneyRounding();
    void moneyRoundingIgnoresCLocale();
    void generalNumber_data();
    void generalNumber();
    void reader_data();
    void reader();
    void storedReaders_data();
    void storedReaders();
    void roubleWords_data();
    void roubleWords();
};

// Operands and results are kept as text and parsed as Decimal, so no row passes through a double
// on the way. Each text must be parsable, because the test dereferences the parsed values
// directly.
void TestMoney::arithmetic_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("result");
    QTest::newRow("sum exact") << "0.1"
                               << "+"
                               << "0.2"
                               << "0.3";
    QTest::newRow("sum carries") << "999.99"
                                 << "+"
                                 << "0.01"
                                 << "1000.00";
    QTest::newRow("mixed signs") << "5"
                                 << "+"
                                 << "-7.25"
                                 << "-2.25";
    // The operands have different numbers of decimals, so they must be aligned before they cancel.
    // The result is compared by value, so the zero may carry any number of decimals.
    QTest::newRow("to zero") << "-1.50"
                             << "+"
                             << "1.5"
                             << "0";
    QTest::newRow("difference") << "10"
                                << "-"
                                << "2.5"
                                << "7.5";
    QTest::newRow("product") << "2.5"
                             << "*"
                             << "5"
                             << "12.5";
    QTest::newRow("product of cents") << "333.33"
                                      << "*"
                                      << "3"
                                      << "999.99";
    QTest::newRow("product sign") << "-0.5"
                                  << "*"
                                  << "0.5"
                                  << "-0.25";
    // 28 significant digits kept, the next one rounded half to even.
    QTest::newRow("sum at precision") << "1234567890123456789012345678"
                                      << "+"
                                      << "0.5"
                                      << "1234567890123456789012345678";
    // The exact sum ends in 677.5, a tie at the 29th digit. The last kept digit 7 is odd, so it
    // goes up to 678; in the row above, 678.5 stays at 678 because 8 is already even.
    QTest::newRow("sum rounds up") << "1234567890123456789012345677"
                                   << "+"
                                   << "0.5"
                                   << "1234567890123456789012345678";
    // With u as one unit in the last place, the exact square is 1 + 2u + u². The u² term lies far
    // beyond the 28th digit and is rounded away, leaving 1 + 2u.
    QTest::newRow("product at precision") << "1.000000000000000000000000001"
                                          << "*"
                                          << "1.000000000000000000000000001"
                                          << "1.000000000000000000000000002";
    // The carry runs through all 28 nines and gives a 29-digit number. Its last digit is zero, so
    // cutting back to 28 significant digits loses nothing and the result is still exact.
    QTest::newRow("many nines") << "9999999999999999999999999999"
                                << "+"
                                << "1"
                                << "10000000000000000000000000000";
}

void TestMoney::arithmetic()
{
    QFETCH(QString, a);
    QFETCH(QString, op);
    QFETCH(QString, b);
    QFETCH(QString, result);
    const Decimal x = *Decimal::parse(a);
    const Decimal y = *Decimal::parse(b);
    // An operator text other than "+" or "-" is taken as multiplication, so a new operator in the
    // table needs its own branch here.
    const Decimal got = op == QLatin1String("+") ? x + y : (op == QLatin1String("-") ? x - y : x * y);
    // Equality is by value, not by text: a sum written 1000.00 or 1000 passes alike. The message
    // shows the computed number, which a bare QVERIFY would not.
    QVERIFY2(got == *Decimal::parse(result), qPrintable(got.to_plain_text()));
}

// Equality must ignore how a number is written: trailing zeros, an exponent and the sign of zero
// make no difference.
void TestMoney::compare()
{
    QVERIFY(dec("1.50") == dec("1.5"));
    QVERIFY(dec("-2") < dec("1"));
    // With two negative numbers the larger magnitude is the smaller value, so the order of
    // magnitudes has to be reversed.
    QVERIFY(dec("-2") < dec("-1.5"));
    QVERIFY(dec("0.001") > dec("0"));
    QVERIFY(dec("1e3") == dec("1000"));
    QVERIFY(dec("-0") == dec("0"));
    // The operands have different scales. Comparing their bare digits, 125 against 1249, would
    // give the wrong order; aligned to 1250 against 1249 the first is greater, and compare reports
    // that as 1.
    QCOMPARE(dec("12.5").compare(dec("12.49")), 1);
}

// The expected texts are the shortest decimals that read back as the same double, written without
// an exponent. So 0.1 gives 0.1 and not its long binary expansion, while 0.1 + 0.2 is a different
// double from 0.3 and needs 17 digits.
void TestMoney::fromDouble_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("plain");
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("sum of tenths") << (0.1 + 0.2) << "0.30000000000000004";
    QTest::newRow("big") << 1e16 << "10000000000000000";
    QTest::newRow("tiny") << 1.5e-5 << "0.000015";
    QTest::newRow("negative") << -2.675 << "-2.675";
    // 5e-324 is the smallest positive double. Its digit 5 stands in the 324th decimal place, hence
    // the 323 zeros after the point.
    QTest::newRow("smallest") << 5e-324 << QStringLiteral("0.") + QString(323, QLatin1Char('0')) + QStringLiteral("5");
}

// Here the text itself is compared, so the number of decimals counts, unlike in the arithmetic
// test. The NaN and infinity checks do not depend on the row: neither has a decimal value, so
// from_double must return nothing.
void TestMoney::fromDouble()
{
    QFETCH(double, value);
    QFETCH(QString, plain);
    const std::optional<Decimal> d = Decimal::from_double(value);
    QVERIFY(d);
    QCOMPARE(d->to_plain_text(), plain);
    QVERIFY(!Decimal::from_double(std::numeric_limits<double>::quiet_NaN()));
    QVERIFY(!Decimal::from_double(std::numeric_limits<double>::infinity()));
}

// Rounding is half to even on the decimal form of the double. The binary value of 2.675 lies
// slightly below the tie and would round to 2.67; taken as the decimal 2.675 it is a true tie, and
// the odd 7 goes up to 2.68. In 2.665 the 6 is even and stays.
void TestMoney::moneyRounding_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("half up to even") << 2.675 << "2.68";
    QTest::newRow("half down to even") << 2.665 << "2.66";
    QTest::newRow("float sum") << (0.1 + 0.2) << "0.30";
    QTest::newRow("third") << (1000.0 / 3.0) << "333.33";
    QTest::newRow("whole") << 5.0 << "5.00";
    QTest::newRow("million") << 1234567.8 << "1234567.80";
    QTest::newRow("negative half") << -0.125 << "-0.12";
    // An amount that rounds to zero must lose its minus sign, so the text is 0.00 and not -0.00.
    QTest::newRow("negative to zero") << -0.001 << "0.00";
    QTest::newRow("exponent") << 1e16 << "10000000000000000.00";
    QTest::newRow("tiny") << 1e-300 << "0.00";
}

void TestMoney::moneyRounding()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(vy::money_plain_text(value), text);
    // QCOMPARE allows a small relative difference between doubles, so the text comparison above is
    // the strict check of the digits. This one ties the numeric result to the same rounding.
    QCOMPARE(*vy::round_money_value(value), text.toDouble());
    // Values that are not finite have no amount: the text form answers with an empty string and
    // the numeric form with an empty optional.
    QCOMPARE(vy::money_plain_text(std::numeric_limits<double>::quiet_NaN()), QString());
    QVERIFY(!vy::round_money_value(std::numeric_limits<double>::infinity()));
}

void TestMoney::moneyRoundingIgnoresCLocale()
{
    // A process whose C locale writes decimal commas must round the same.
    const char *was = std::setlocale(LC_NUMERIC, nullptr);
    // The pointer from setlocale may be overwritten by the next setlocale call, so the name is
    // copied before the locale is changed.
    const std::string saved = was ? was : "C";
    // The second locale is tried only if the first is not available. A failed setlocale leaves the
    // locale as it was, so the skip can return without restoring anything.
    if (!std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        QSKIP("no locale with a decimal comma is installed");
    const QString money = vy::money_plain_text(2.675);
    const QString general = vy::general_number_text(12345.678);
    const auto reading = vy::read_money_text(u"1 234,56");
    // The locale belongs to the whole process, and a failing QCOMPARE returns from the function at
    // once. All results are therefore collected first and compared only after the old locale is
    // back, or a failure would leave decimal commas switched on for the tests that follow.
    std::setlocale(LC_NUMERIC, saved.c_str());
    QCOMPARE(money, QStringLiteral("2.68"));
    QCOMPARE(general, QStringLiteral("12345.7"));
    QCOMPARE(reading.value, 1234.56);
}

// The expected form is that of printf's %g: six significant digits, no trailing zeros, and an
// exponent once the decimal exponent falls below -4 or reaches 6. So 0.0001 and 999999 stay plain,
// while 0.00005 becomes 5e-05 and 1500000 becomes 1.5e+06.
void TestMoney::generalNumber_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("ten") << 10.0 << "10";
    QTest::newRow("half") << 0.5 << "0.5";
    QTest::newRow("million and a half") << 1.5e6 << "1.5e+06";
    QTest::newRow("rounded") << 12345.678 << "12345.7";
    QTest::newRow("small") << 0.00005 << "5e-05";
    QTest::newRow("limit") << 0.0001 << "0.0001";
    QTest::newRow("below million") << 999999.0 << "999999";
    QTest::newRow("negative") << -2.5 << "-2.5";
    QTest::newRow("zero") << 0.0 << "0";
}

void TestMoney::generalNumber()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(vy::general_number_text(value), text);
}

// The value column matters only in rows of kind Value; the 0.0 in the blank and invalid rows is a
// filler that the test does not compare.
void TestMoney::reader_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind"); // MoneyReading::Kind
    QTest::addColumn<double>("value");
    const int blank = int(MoneyReading::Kind::Blank);
    const int ok = int(MoneyReading::Kind::Value);
    const int bad = int(MoneyReading::Kind::Invalid);
    QTest::newRow("empty") << "" << blank << 0.0;
    QTest::newRow("blanks") << " \u00a0 " << blank << 0.0;
    QTest::newRow("spaces and comma") << "1 234,56" << ok << 1234.56;
    // When both separators occur, the later one marks the fraction and the earlier one groups
    // digits. The next row swaps their roles and must give the same 1234.56.
    QTest::newRow("points and comma") << "1.234,56" << ok << 1234.56;
    QTest::newRow("commas and point") << "1,234.56" << ok << 1234.56;
    QTest::newRow("grouped with comma") << "1.234.567,89" << ok << 1234567.89;
    QTest::newRow("no-break spaces") << "1\u00a0234\u202f567,80" << ok << 1234567.8;
    QTest::newRow("rouble abbreviation") << "12 руб." << ok << 12.0;
    QTest::newRow("rouble sign") << "1 234,50 ₽" << ok << 1234.5;
    QTest::newRow("rouble word") << "100 рублей" << ok << 100.0;
    // The adjective is accepted in the form "российский" of the next row but not in this plural
    // form, so the text is refused although the noun alone would pass, as "100 рублей" does.
    QTest::newRow("russian roubles") << "5 Российских рублей" << bad << 0.0;
    QTest::newRow("russian rouble") << "5 российский рубль" << ok << 5.0;
    QTest::newRow("glued rouble") << "15руб" << ok << 15.0;
    QTest::newRow("negative") << "-5" << ok << -5.0;
    // The comma comes last and so is the decimal separator, even with no digits after it; the
    // point before it groups, giving 1234 rather than 1.234.
    QTest::newRow("empty fraction") << "1.234," << ok << 1234.0;
    QTest::newRow("point only") << "5." << ok << 5.0;
    QTest::newRow("leading point") << ".5" << ok << 0.5;
    // Refused rather than read as something else.
    QTest::newRow("exponent") << "1e5" << bad << 0.0;
    QTest::newRow("several points") << "1.234.567" << bad << 0.0;
    QTest::newRow("several commas") << "1,234,567" << bad << 0.0;
    QTest::newRow("letters") << "abc" << bad << 0.0;
    QTest::newRow("other currency") << "$100" << bad << 0.0;
    QTest::newRow("other word") << "12 USD" << bad << 0.0;
    QTest::newRow("inner minus") << "5-3" << bad << 0.0;
    QTest::newRow("double minus") << "--5" << bad << 0.0;
    QTest::newRow("lone comma") << "," << bad << 0.0;
    QTest::newRow("lone minus") << "-" << bad << 0.0;
    QTest::newRow("minus point") << "-." << bad << 0.0;
    // A currency word without a number is invalid, not blank: blank is kept for text that is empty
    // or holds nothing but spaces.
    QTest::newRow("rouble only") << "руб." << bad << 0.0;
    QTest::newRow("NaN") << "NaN" << bad << 0.0;
    QTest::newRow("arabic digits") << "\u0661\u0662" << bad << 0.0;
    // 400 nines exceed the largest double, about 1.8e308, so there is no finite value to hand
    // back.
    QTest::newRow("400 digits") << QString(400, QLatin1Char('9')) << bad << 0.0;
}

// value_or_none must hold a number exactly when the kind is Value. Blank and invalid both yield
// nothing there, so a caller that has to tell them apart must look at kind.
void TestMoney::reader()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(double, value);
    const MoneyReading reading = vy::read_money_text(text);
    QCOMPARE(int(reading.kind), kind);
    if (reading.is_value()) {
        QCOMPARE(reading.value, value);
        QCOMPARE(*reading.value_or_none(), value);
    } else {
        QVERIFY(!reading.value_or_none());
    }
}

namespace {

// Lets a missing value stand in a list of texts. A null QString equals "", which is how the tables
// write "nothing read".
QString plain_or_empty(const std::optional<Decimal> &d)
{
    return d ? d->to_plain_text() : QString();
}

} // namespace

// The three expected texts stand in the order Plain, Grouped, Labelled. In these rows a wider rule
// reads whatever a narrower one reads, with the same result, and the decimals of the source
// survive: "1 234 567,80" gives 1234567.80 with its last zero.
void TestMoney::storedReaders_data()
{
    // What the plain, grouped and labelled rules read; "" for nothing.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QStringList>("read");
    QTest::newRow("decimal text") << QVariant("1234.50") << QStringList { "1234.50", "1234.50", "1234.50" };
    QTest::newRow("trimmed") << QVariant("  -0.25 ") << QStringList { "-0.25", "-0.25", "-0.25" };
    QTest::newRow("exponent") << QVariant("1e3") << QStringList { "1000", "1000", "1000" };
    QTest::newRow("groups and comma") << QVariant("1 234 567,80") << QStringList { "", "1234567.80", "1234567.80" };
    QTest::newRow("no-break spaces") << QVariant("1\u00a0234,5") << QStringList { "", "1234.5", "1234.5" };
    // Grouped takes an ordinary space or U+00A0 between digits, but not this narrow space or the
    // tab in the next row; Labelled takes them all.
    QTest::newRow("narrow no-break space") << QVariant("1\u202f234") << QStringList { "", "", "1234" };
    QTest::newRow("tab inside") << QVariant("1\t234") << QStringList { "", "", "1234" };
    QTest::newRow("rouble abbreviation") << QVariant("1 234,50 руб.") << QStringList { "", "", "1234.50" };
    QTest::newRow("Российский рубль") << QVariant("100 Российский рубль") << QStringList { "", "", "100" };
    QTest::newRow("rouble sign") << QVariant("250₽") << QStringList { "", "", "250" };
    // Points as group marks are refused by all three rules, although read_money_text accepts the
    // same style, as its row "1.234,56" shows.
    QTest::newRow("points and comma") << QVariant("1.234,5") << QStringList { "", "", "" };
    QTest::newRow("dash") << QVariant("-") << QStringList { "", "", "" };
    QTest::newRow("words") << QVariant("по запросу") << QStringList { "", "", "" };
    QTest::newRow("empty text") << QVariant("") << QStringList { "", "", "" };
    QTest::newRow("null") << QVariant() << QStringList { "", "", "" };
    // Values of other types read the same under every rule.
    QTest::newRow("decimal") << QVariant::fromValue(dec("12.340")) << QStringList { "12.340", "12.340", "12.340" };
    // The double is read by its shortest decimal form and is not rounded to two places here.
    QTest::newRow("double") << QVariant(2.675) << QStringList { "2.675", "2.675", "2.675" };
    QTest::newRow("float") << QVariant(0.5f) << QStringList { "0.5", "0.5", "0.5" };
    QTest::newRow("integer") << QVariant(-5) << QStringList { "-5", "-5", "-5" };
    // This is 2^53 + 1, which a double cannot hold. A detour through double would give
    // 9007199254740992, so integers have to be converted directly.
    const QString beyond_double = QStringLiteral("9007199254740993");
    QTest::newRow("beyond a double") << QVariant(qint64(9007199254740993))
                                     << QStringList { beyond_double, beyond_double, beyond_double };
    // The largest 64-bit unsigned value, 2^64 - 1. Read as a signed number it would come out as
    // -1.
    const QString beyond_signed = QStringLiteral("18446744073709551615");
    QTest::newRow("unsigned beyond the signed range")
        << QVariant(std::numeric_limits<quint64>::max()) << QStringList { beyond_signed, beyond_signed, beyond_signed };
    // A boolean is not an amount, so true must not be read as 1.
    QTest::newRow("flag") << QVariant(true) << QStringList { "", "", "" };
    QTest::newRow("NaN") << QVariant(std::nan("")) << QStringList { "", "", "" };
}

void TestMoney::storedReaders()
{
    QFETCH(QVariant, value);
    QFETCH(QStringList, read);
    const QStringList got { plain_or_empty(vy::read_money(value, vy::MoneyText::Plain)),
        plain_or_empty(vy::read_money(value, vy::MoneyText::Grouped)),
        plain_or_empty(vy::read_money(value, vy::MoneyText::Labelled)) };
    // Texts are compared, not values, so a lost or added trailing zero such as 12.34 for 12.340
    // fails.
    QCOMPARE(got, read);
}

// In each pair the first text is from read_money with the Labelled rule, the second from
// read_money_text.
void TestMoney::roubleWords_data()
{
    // Where the labelled rule and the typed reader part ways: what each
    // reads, "" for nothing.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("read");
    QTest::newRow("abbreviation") << "100 руб." << QStringList { "100", "100" };
    QTest::newRow("word in capitals") << "1000 РУБЛЕЙ" << QStringList { "1000", "1000" };
    QTest::newRow("glued abbreviation") << "100руб" << QStringList { "100", "100" };
    QTest::newRow("plural nominative") << "100 рубли" << QStringList { "", "100" };
    // Labelled knows the glued form in lower case, as in "100руб", and capitals when a space
    // precedes the word, as in "1000 РУБЛЕЙ", but not both at once. The typed reader takes all
    // three.
    QTest::newRow("glued capitals") << "100РУБ" << QStringList { "", "100" };
    QTest::newRow("glued adjective") << "5 российскийрубль" << QStringList { "", "5" };
    // One of the two rows in which Labelled is the more lenient side: it gets 5 out of the
    // repeated adjective and abbreviation, while the typed reader refuses them.
    QTest::newRow("adjective before a word already dropped")
        << "5 российский российский руб руб" << QStringList { "5", "" };
    // Without its label the text is 1e3, which Labelled reads as 1000. The typed reader refuses
    // exponents with or without a label.
    QTest::newRow("exponent") << "1e3 руб." << QStringList { "1000", "" };
}

void TestMoney::roubleWords()
{
    QFETCH(QString, text);
    QFETCH(QStringList, read);
    const MoneyReading typed = vy::read_money_text(text);
    // The typed result is taken from its decimal member, not from the double in value, so both
    // sides are compared as exact decimal text. It is used only when the reading is a value.
    const QStringList got { plain_or_empty(vy::read_money(text, vy::MoneyText::Labelled)),
        typed.is_value() ? typed.decimal.to_plain_text() : QString() };
    QCOMPARE(got, read);
}

// The tests need no windows, so the main function creates a QCoreApplication and runs without a
// display. The moc include after it is required because a class with Q_OBJECT is defined in this
// source file rather than in a header.
QTEST_GUILESS_MAIN(TestMoney)
#include "tst_money.moc"
