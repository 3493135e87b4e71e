// What the procurement search reads from its fields and from the server's
// answers, and how it writes money, dates and file names.
#include "modules/purchase_search/view/purchase_result_card.h"
#include "modules/purchase_search/purchase_search_values.h"

#include <QtTest>

using namespace vy;
using namespace vy::purchase_search;

// Table-driven checks of the functions that turn typed filter text, server JSON, a download header
// or an address into values and display text. Qt Test runs the slot with the _data suffix first to
// fill a table, then calls the slot of the same name once per row, where QFETCH reads the row by
// column name. A column's name and type must therefore agree in both halves, or the fetch fails at
// run time. The rows share no state and need no server, so a new case is normally just a new row.
class TestPurchaseSearchValues : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void terms_data();
    void terms();
    void values_data();
    void values();
    void prices_data();
    void prices();
    void money_data();
    void money();
    void dates_data();
    void dates();
    void contentDisposition_data();
    void contentDisposition();
    void nameFromAddress_data();
    void nameFromAddress();
    void webAddress_data();
    void webAddress();
    void cardFromOddAnswers_data();
    void cardFromOddAnswers();
};

// Blanks separate terms, and a pair of double quotes holds several words together as one term and
// is itself dropped. The first row mixes both: one bare word and one two-word phrase give two
// terms.
void TestPurchaseSearchValues::terms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("placeholder") << QStringLiteral("микротом \"расходные материалы\"")
                                 << QStringList { QStringLiteral("микротом"), QStringLiteral("расходные материалы") };
    QTest::newRow("blanks") << QStringLiteral("  бумага \t  А4  ") << QStringList { "бумага", "А4" };
    // Without a closing quote the opening one is an ordinary character: it stays on its word and
    // the text still splits at the blank.
    QTest::newRow("unclosed quote") << QStringLiteral("\"бумага офисная")
                                    << QStringList { QStringLiteral("\"бумага"), QStringLiteral("офисная") };
    // A quote that does not start a term opens no phrase, so the blank after cd still separates.
    QTest::newRow("quote inside a word") << QStringLiteral("ab\"cd ef") << QStringList { "ab\"cd", "ef" };
    // A phrase is trimmed, and one holding nothing but blanks gives no term at all instead of an
    // empty one.
    QTest::newRow("empty phrase") << QStringLiteral("\"  \" x") << QStringList { "x" };
    QTest::newRow("nothing") << QStringLiteral("   ") << QStringList();
}

void TestPurchaseSearchValues::terms()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(parse_terms(text), expected);
}

void TestPurchaseSearchValues::values_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // Comma and semicolon are equal separators here, and blanks around a value are trimmed.
    QTest::newRow("mixed") << QStringLiteral("7707083893; 7810755503 ,x")
                           << QStringList { "7707083893", "7810755503", "x" };
    // Neighbouring separators give no empty values, and a line break next to a value is trimmed
    // like a blank.
    QTest::newRow("runs") << QStringLiteral(",,a;;\n b ,") << QStringList { "a", "b" };
    QTest::newRow("empty") << QString() << QStringList();
}

void TestPurchaseSearchValues::values()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(parse_values(text), expected);
}

// A price text has three outcomes: a number, no price for blank text, or a FilterValueError. The
// readable column tells the last from the other two.
void TestPurchaseSearchValues::prices_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qint64>("expected"); // -1: no price
    QTest::newRow("empty") << QStringLiteral("  ") << true << qint64(-1);
    QTest::newRow("plain spaces") << QStringLiteral("1 500 000") << true << qint64(1500000);
    // Text pasted from formatted pages may group digits with U+00A0 or U+202F, so both must be
    // dropped just like the plain space.
    QTest::newRow("no-break spaces") << QStringLiteral("1\u00A0500\u00A0000") << true << qint64(1500000);
    QTest::newRow("narrow spaces") << QStringLiteral("1\u202F500\u202F000") << true << qint64(1500000);
    // The fraction is cut and not rounded: 12,99 gives 12, not 13.
    QTest::newRow("comma cut") << QStringLiteral("12,99") << true << qint64(12);
    // 5000000000 does not fit in 32 bits, so a narrower type anywhere on the way would change the
    // value.
    QTest::newRow("past 2^31") << QStringLiteral("5000000000") << true << qint64(5000000000);
    // In the rows that throw, the expected column is just a filler, since prices() returns before
    // comparing it.
    QTest::newRow("exponent without digits") << QStringLiteral("1e") << false << qint64(0);
    QTest::newRow("words") << QStringLiteral("много") << false << qint64(0);
    QTest::newRow("negative") << QStringLiteral("-5") << false << qint64(0);
}

void TestPurchaseSearchValues::prices()
{
    QFETCH(QString, text);
    QFETCH(bool, readable);
    QFETCH(qint64, expected);
    if (!readable) {
        QVERIFY_THROWS_EXCEPTION(FilterValueError, parse_price(text, QStringLiteral("от")));
        return;
    }
    const std::optional<qint64> price = parse_price(text, QStringLiteral("от"));
    // The -1 stands for an empty optional. It cannot be mistaken for a parsed price, because a
    // negative text throws, as the row with -5 shows.
    QCOMPARE(price.value_or(-1), expected);
}

// The json column holds raw JSON, so a value in escaped quotes is a JSON string and a bare one is
// a number, null, list or bool. Each value is formatted twice, because the card and the dialog
// treat the fraction differently.
void TestPurchaseSearchValues::money_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("whole") << "1500" << QStringLiteral("1 500 ₽") << QStringLiteral("1 500 ₽");
    // The card drops the fraction and the dialog pads it to two digits: 1234.5 gives 1 234 and 1
    // 234.50. A whole sum such as 1500 gets no .00 in either.
    QTest::newRow("fraction") << "1234.5" << QStringLiteral("1 234 ₽") << QStringLiteral("1 234.50 ₽");
    // Rounding would give 1 234 568 on the card; the expected 1 234 567 pins down the cut.
    QTest::newRow("card cut") << "1234567.89" << QStringLiteral("1 234 567 ₽") << QStringLiteral("1 234 567.89 ₽");
    QTest::newRow("text with comma") << "\"1 234 567,89\"" << QStringLiteral("1 234 567 ₽")
                                     << QStringLiteral("1 234 567.89 ₽");
    QTest::newRow("text with no-break") << "\"1\u00A0500\"" << QStringLiteral("1 500 ₽")
                                        << QStringLiteral("1 500 ₽");
    QTest::newRow("small") << "999" << QStringLiteral("999 ₽") << QStringLiteral("999 ₽");
    QTest::newRow("null") << "null" << QStringLiteral("-") << QStringLiteral("-");
    QTest::newRow("words") << "\"договорная\"" << QStringLiteral("-") << QStringLiteral("-");
    QTest::newRow("list") << "[1]" << QStringLiteral("-") << QStringLiteral("-");
    // A bool must not slip through as the number 1; it ends in the dash like the other values that
    // are not sums.
    QTest::newRow("bool") << "true" << QStringLiteral("-") << QStringLiteral("-");
    QTest::newRow("exponent text") << "\"1e\"" << QStringLiteral("-") << QStringLiteral("-");
}

void TestPurchaseSearchValues::money()
{
    QFETCH(QString, json);
    QFETCH(QString, card);
    QFETCH(QString, dialog);
    const Json value = Json::parse(json.toStdString());
    QCOMPARE(format_card_price(value), card);
    QCOMPARE(format_money(value), dialog);
}

// Dates keep the wall clock they were written with. The offset is neither applied nor converted to
// the zone of the machine, so the results do not depend on where the test runs.
void TestPurchaseSearchValues::dates_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("with_time");
    QTest::newRow("utc") << "2026-03-05T06:30:00Z"
                         << "05.03.2026"
                         << "05.03.2026 06:30";
    // Converted to UTC this would read 20:30; the expected text keeps 23:30.
    QTest::newRow("own offset") << "2026-03-05T23:30:00+03:00"
                                << "05.03.2026"
                                << "05.03.2026 23:30";
    // 01:15 at -05:00 is 06:15 in UTC, but the hour stays as written here too.
    QTest::newRow("minus offset") << "2026-03-05T01:15:00-05:00"
                                  << "05.03.2026"
                                  << "05.03.2026 01:15";
    QTest::newRow("micro fraction") << "2026-03-05T10:00:00.123456+03:00"
                                    << "05.03.2026"
                                    << "05.03.2026 10:00";
    // Without a time of day the longer form falls back to the date alone and does not invent
    // 00:00.
    QTest::newRow("date only") << "2026-12-31"
                               << "31.12.2026"
                               << "31.12.2026";
    QTest::newRow("blank") << "   "
                           << "-"
                           << "-";
    // Text that is no date passes through unchanged, so the user still sees what the server sent,
    // while blank text becomes a dash.
    QTest::newRow("unreadable") << "завтра"
                                << "завтра"
                                << "завтра";
}

void TestPurchaseSearchValues::dates()
{
    QFETCH(QString, value);
    QFETCH(QString, date);
    QFETCH(QString, with_time);
    QCOMPARE(format_date(Json(value.toStdString()), false), date);
    QCOMPARE(format_date(Json(value.toStdString()), true), with_time);
}

// An empty result means the header offers no usable name; a text result is already fit to be one
// file name.
void TestPurchaseSearchValues::contentDisposition_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("expected");
    QTest::newRow("quoted colon") << QByteArray("attachment; filename=\"a:b.pdf\"") << "a_b.pdf";
    QTest::newRow("bare") << QByteArray("attachment;filename=report.pdf") << "report.pdf";
    // The extended form filename*= is not read, so a header with nothing else counts as having no
    // name.
    QTest::newRow("extended only") << QByteArray("attachment; filename*=UTF-8''x.pdf") << "";
    // An empty value does not end the search: the later filename=b.txt is taken.
    QTest::newRow("empty first") << QByteArray("attachment; filename=\"\"; filename=b.txt") << "b.txt";
    // Each slash becomes an underscore, so ../../x.sh turns into the single name .._.._x.sh and
    // cannot climb out of the folder.
    QTest::newRow("escaping") << QByteArray("attachment; filename=\"../../x.sh\"") << ".._.._x.sh";
    // A name made only of dots could mean the folder itself or its parent, so it is replaced by a
    // fixed word and not reported as empty.
    QTest::newRow("dots only") << QByteArray("attachment; filename=\"...\"") << "document";
    QTest::newRow("utf-8") << QStringLiteral("attachment; filename=\"Извещение.pdf\"").toUtf8() << "Извещение.pdf";
    QTest::newRow("none") << QByteArray("inline") << "";
}

void TestPurchaseSearchValues::contentDisposition()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, expected);
    QCOMPARE(name_from_content_disposition(header), expected);
}

// A name in the query wins over the last path segment, and either is then made fit for one file
// name.
void TestPurchaseSearchValues::nameFromAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("segment") << "https://h/docs/report.pdf"
                             << "report.pdf";
    // The path segment keeps its percent escapes: decoding %2F would bring back a slash and change
    // which part is the last one. The query plays no part in the segment.
    QTest::newRow("escaped slash kept") << "https://h/docs/a%2Fb.pdf?x=1"
                                        << "a%2Fb.pdf";
    // Query values, unlike the path segment, are decoded: %D0%A2%D0%97 is the UTF-8 form of ТЗ.
    QTest::newRow("query before path") << "https://h/get/doc?id=5&name=%D0%A2%D0%97.docx"
                                       << "ТЗ.docx";
    // The parameter's name decides, not its place: filename outranks title although title comes
    // first in the address.
    QTest::newRow("query order") << "https://h/x?title=t.txt&filename=f.txt"
                                 << "f.txt";
    // An empty parameter is passed over for the next one that has a value, before the path is
    // considered.
    QTest::newRow("empty value skipped") << "https://h/x.pdf?filename=&file=g.doc"
                                         << "g.doc";
    QTest::newRow("hostile query") << "https://h/x?name=..%2F..%2Fevil.sh"
                                   << ".._.._evil.sh";
    // No path at all gives an empty name, whereas a lone slash in the next row gives the fixed
    // word.
    QTest::newRow("empty path") << "https://h"
                                << "";
    QTest::newRow("slash only") << "https://h/"
                                << "document";
}

void TestPurchaseSearchValues::nameFromAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QCOMPARE(name_from_address(address), expected);
}

// Only the http and https schemes count, and blanks around the address are tolerated. A path
// without a scheme is refused as well.
void TestPurchaseSearchValues::webAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("web");
    QTest::newRow("https") << " https://zakupki.gov.ru/x " << true;
    QTest::newRow("http") << "http://127.0.0.1:8080/a" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("ftp") << "ftp://host/a" << false;
    QTest::newRow("bare path") << "/home/user/a.pdf" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("empty") << "" << false;
}

void TestPurchaseSearchValues::webAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, web);
    QCOMPARE(is_web_address(address), web);
}

void TestPurchaseSearchValues::cardFromOddAnswers_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QStringList>("expected"); // title, law, price, date, participants, winner
    QTest::newRow("full") << R"({"id":"1","title":"Бумага","law":"44-ФЗ","price":1234567.89,)"
                             R"("publish_date":"2026-03-05T23:30:00+03:00","participants":3,"winner":"ООО Ромашка"})"
                          << QStringList { "Бумага", "44-ФЗ", "1 234 567 ₽", "05.03.2026", "3", "ООО Ромашка" };
    QTest::newRow("empty") << "{}" << QStringList { "Без названия закупки", "-", "-", "-", "0", "Победитель: -" };
    // Fields of an unexpected type are converted where that makes sense: the number 5 becomes text
    // and the text "7" a count. A null title and an empty winner read as absent, and a price in
    // words becomes a dash.
    QTest::newRow("texts and nulls") << R"({"title":null,"law":5,"price":"abc","participants":"7","winner":""})"
                                     << QStringList { "Без названия закупки", "5", "-", "-", "7", "Победитель: -" };
    QTest::newRow("participants as words")
        << R"({"participants":"много"})" << QStringList { "Без названия закупки", "-", "-", "-", "0", "Победитель: -" };
    // An answer that is not an object reads like an empty one and does not throw, so one odd item
    // cannot break a list of results.
    QTest::newRow("not an object") << "\"x\""
                                   << QStringList { "Без названия закупки", "-", "-", "-", "0", "Победитель: -" };
}

void TestPurchaseSearchValues::cardFromOddAnswers()
{
    QFETCH(QString, json);
    QFETCH(QStringList, expected);
    const PurchaseCardData d = PurchaseCardData::from_json(Json::parse(json.toStdString()));
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    QCOMPARE(
        (QStringList { d.title, d.law, d.price, d.publish_date, QString::number(d.participants), d.winner }), expected);
}

QTEST_MAIN(TestPurchaseSearchValues)
#include "tst_purchase_search_values.moc"
