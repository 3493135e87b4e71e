// Runs twice: in the server edition (everything), and with VY_EDITION=single
// (only sessionClientInBothEditions).
#include "platform/edition.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/core/secure_store.h"
#include "modules/project/tz_data.h"
#include "test_support.h"

#include <QtTest>
#include <cmath>
#include <functional>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;

namespace {

// The stub is scripted under the same path the client has to request, so both are built from this
// one number. It must stay above kPath: namespace-scope objects in a file are initialised in the
// order they are defined.
const std::string kNumber = "0373200000125000777";
const std::string kPath = "/api/v1/tzooz/by-number/" + kNumber;

// Throws on malformed text, so a typo in a table row fails loudly. The ordered JSON type keeps the
// keys as written, which the rows about key order depend on.
Json parse(const QByteArray &literal)
{
    return Json::parse(literal.toStdString());
}

// "characteristic|value|instruction", one line per row.
QString render(const std::vector<RequirementRow> &rows)
{
    QStringList lines;
    for (const RequirementRow &row : rows)
        lines << row.characteristic + QLatin1Char('|') + row.value + QLatin1Char('|') + row.instruction;
    // An empty field still leaves its bar, so a lone characteristic reads "5||". No rows at all
    // give an empty string, which is what the tables expect for null input.
    return lines.join(QLatin1Char('\n'));
}

// Everything but the number keeps its default, so a test passing such a project shows that the
// number alone is enough.
Project project_numbered(const QString &number)
{
    Project p;
    p.number = number;
    return p;
}

} // namespace

// Checks the conversions of TZ data first, then the calls that fetch it. The conversion tests are
// tables of input and expected text and need no server. The fetching tests script an answer on
// m_stub for kPath, make the call, and then look at the result and at the requests the stub
// recorded. Most of them skip themselves in the single edition, while sessionClientInBothEditions
// runs in both.
class TestTzData : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    // Members are destroyed in reverse order, so the client goes first, then the secret store, and
    // the stub it talks to last of the three.
    BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    std::unique_ptr<BackendClient> m_client;

private Q_SLOTS:
    void initTestCase();
    // Qt Test runs this before each test function, and before each row of a table-driven one.
    void init();

    // Qt Test pairs a slot ending in _data with the slot of the same name without the ending,
    // which then runs once per row. Renaming one of them alone breaks the pair.
    void floatText_data();
    void floatText();
    void valueText_data();
    void valueText();
    void coerceNumber_data();
    void coerceNumber();
    void requirements_data();
    void requirements();
    void cleanValue_data();
    void cleanValue();
    void indentedJsonKeepsLiterals();

    void purchaseNumber();
    void fetchKeepsAnswerAndBody();
    void positionsOnlyFromAList_data();
    void positionsOnlyFromAList();
    void failures_data();
    void failures();
    void sessionClientInBothEditions();
};

void TestTzData::initTestCase()
{
    // The stub has to run first, because its base URL goes into both the configuration file and
    // the client below.
    m_stub.start();
    // get_project_tz_items is called without a client, so the stub's address has to be found in
    // the configuration as well.
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    // Held by a member rather than a local, so the fake store stays in place for all tests and not
    // just for this function.
    m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    // The device name given here is the one fetchKeepsAnswerAndBody expects back in the
    // X-Device-ID header.
    m_client = std::make_unique<BackendClient>(QString::fromStdString(m_stub.base_url()), std::nullopt, "dev-tz");
    // Replaces the pause between retries with nothing. The 500 row in failures makes three
    // requests and would otherwise wait between them.
    m_client->set_retry_sleep([](double) {});
}

void TestTzData::init()
{
    // Request counts are compared with exact numbers, so requests and scripted answers of the
    // previous row must not remain.
    m_stub.reset();
}

// The rows fix one notation: the fewest digits that still read back, ".0" on whole numbers,
// positional form from 0.0001 up to below 1e16, and an exponent outside that range.
void TestTzData::floatText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // 2.5 * 100 is exactly 250, yet the text must keep ".0" so that a float stays distinguishable
    // from the integer 250.
    QTest::newRow("product of 2.5 and 100") << 2.5 * 100 << QStringLiteral("250.0");
    QTest::newRow("tenth") << 0.1 << QStringLiteral("0.1");
    // Sixteen threes already identify this double, so a seventeenth digit would be noise.
    QTest::newRow("third") << 1.0 / 3 << QStringLiteral("0.3333333333333333");
    QTest::newRow("negative") << -2.5 << QStringLiteral("-2.5");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0.0");
    // This row and the next stand on both sides of the switch: 1e15 is written out with its
    // sixteen digits, while 1e16 goes to exponent form.
    QTest::newRow("1e15 still positional") << 1e15 << QStringLiteral("1000000000000000.0");
    QTest::newRow("1e16 exponent") << 1e16 << QStringLiteral("1e+16");
    // Here all seventeen significant digits are needed, and the exponent carries an explicit plus
    // sign.
    QTest::newRow("large with digits") << 1.2345678901234568e17 << QStringLiteral("1.2345678901234568e+17");
    QTest::newRow("0.0001 positional") << 0.0001 << QStringLiteral("0.0001");
    // The exponent has at least two digits, hence "1e-05" and not "1e-5". The 1e-100 row shows
    // that three digits are left alone.
    QTest::newRow("1e-05 exponent") << 1e-5 << QStringLiteral("1e-05");
    QTest::newRow("1.5e-05") << 1.5e-5 << QStringLiteral("1.5e-05");
    QTest::newRow("three-digit exponent") << 1e-100 << QStringLiteral("1e-100");
}

void TestTzData::floatText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(float_text(value), text);
    // Reads the expected text, not the result, so a row with a wrong sign or exponent fails even
    // if float_text agrees with it.
    QCOMPARE(std::strtod(text.toLatin1().constData(), nullptr), value); // reads back the same
}

void TestTzData::valueText_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text");
    // Blanks around a text are kept at this level. Trimming happens in normalize_requirements, as
    // its own rows show.
    QTest::newRow("text") << QByteArray(R"(" Белый ")") << QStringLiteral(" Белый ");
    QTest::newRow("integer") << QByteArray("12") << QStringLiteral("12");
    // The parser keeps 12 and 12.0 apart as integer and float, and the text has to show the
    // difference.
    QTest::newRow("whole float") << QByteArray("12.0") << QStringLiteral("12.0");
    // The literal becomes a double on parsing, so its trailing zero is gone. Only
    // indented_json_text preserves the spelling.
    QTest::newRow("float written long") << QByteArray("1.50") << QStringLiteral("1.5");
    // This is 2^64 - 1. It does not fit a signed 64-bit integer, and a double would lose its last
    // digits.
    QTest::newRow("largest unsigned") << QByteArray("18446744073709551615") << QStringLiteral("18446744073709551615");
    // A boolean on its own is capitalised, but inside a list or object it stays a JSON literal, as
    // the "c":true of the last row shows.
    QTest::newRow("true") << QByteArray("true") << QStringLiteral("True");
    QTest::newRow("false") << QByteArray("false") << QStringLiteral("False");
    // Null on its own gives no text, whereas a null inside a list is written as null.
    QTest::newRow("null") << QByteArray("null") << QString();
    QTest::newRow("list as compact JSON")
        << QByteArray(R"([1, "ё", 2.50, null])") << QStringLiteral(R"([1,"ё",2.5,null])");
    QTest::newRow("object keeps key order")
        << QByteArray(R"({"b": 1, "a": {"c": true}})") << QStringLiteral(R"({"b":1,"a":{"c":true}})");
}

void TestTzData::valueText()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, text);
    QCOMPARE(value_text(parse(json)), text);
}

void TestTzData::coerceNumber_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QVariant>("number"); // invalid: absent
    // A default-built QVariant is invalid and stands for "no number". Zero could not serve for
    // that, since false legitimately gives 0.0.
    const QVariant none;
    QTest::newRow("decimal comma") << QByteArray(R"("2,5")") << QVariant(2.5);
    QTest::newRow("blanks around") << QByteArray(R"("  3 ")") << QVariant(3.0);
    QTest::newRow("negative comma") << QByteArray(R"("-0,5")") << QVariant(-0.5);
    QTest::newRow("leading point") << QByteArray(R"(".5")") << QVariant(0.5);
    QTest::newRow("exponent") << QByteArray(R"("1e3")") << QVariant(1000.0);
    QTest::newRow("integer") << QByteArray("7") << QVariant(7.0);
    QTest::newRow("float") << QByteArray("2.25") << QVariant(2.25);
    QTest::newRow("true") << QByteArray("true") << QVariant(1.0);
    QTest::newRow("false") << QByteArray("false") << QVariant(0.0);
    // Blanks are dropped only at the ends. One inside the text makes it unreadable instead of
    // giving 1 or 1000.
    QTest::newRow("grouped thousand") << QByteArray(R"("1 000")") << none;
    // With each comma taken as a decimal point this would be "1.234.5", which is not a number.
    QTest::newRow("two commas") << QByteArray(R"("1,234,5")") << none;
    QTest::newRow("word") << QByteArray(R"("много")") << none;
    // 1e999 is beyond the range of a double, so the result must be absent and not infinity.
    QTest::newRow("infinite") << QByteArray(R"("1e999")") << none;
    // The C conversion functions accept this word, so a parser built on them has to refuse it
    // separately.
    QTest::newRow("not a number word") << QByteArray(R"("nan")") << none;
    QTest::newRow("empty text") << QByteArray(R"("")") << none;
    QTest::newRow("null") << QByteArray("null") << none;
    QTest::newRow("list") << QByteArray("[1]") << none;
}

void TestTzData::coerceNumber()
{
    QFETCH(QByteArray, json);
    QFETCH(QVariant, number);
    const std::optional<double> read = coerce_number(parse(json));
    // Presence is compared first. The value is then read only when there is one, and two absent
    // results count as equal.
    QCOMPARE(read.has_value(), number.isValid());
    if (read)
        QCOMPARE(*read, number.toDouble());
}

// A text or number becomes a row with only a characteristic. An object is either one requirement
// with known keys or a map of names to values, and a list contributes the rows of its elements in
// turn.
void TestTzData::requirements_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("rows");
    QTest::newRow("null") << QByteArray("null") << QString();
    QTest::newRow("empty text") << QByteArray(R"("")") << QString();
    QTest::newRow("text") << QByteArray(R"("  Цвет корпуса  ")") << QStringLiteral("Цвет корпуса||");
    QTest::newRow("number") << QByteArray("5") << QStringLiteral("5||");
    // Four rows come out of five entries. The blank key is dropped, the list loses its null and
    // its blank and becomes "S; M", and the null value still leaves a row with an empty value.
    QTest::newRow("names to values, in key order")
        << QByteArray(R"({"Цвет": "белый", "Вес": 12.5, "  ": "x", "Размер": ["S", null, " ", "M"], "Пусто": null})")
        << QStringLiteral("Цвет|белый|\nВес|12.5|\nРазмер|S; M|\nПусто||");
    // All parts are trimmed, the value is taken from the "text" inside its object, and the
    // description is added to the instruction in brackets.
    QTest::newRow("requirement object") << QByteArray(
        R"({"name": " Длина ", "value": {"text": " 10 "}, "instruction": " Не менее ", "description": "мм"})")
                                        << QStringLiteral("Длина|10|Не менее (Описание: мм)");
    QTest::newRow("description alone") << QByteArray(R"({"characteristic": "A", "description": "d"})")
                                       << QStringLiteral("A||(Описание: d)");
    // The order of preference is fixed and does not follow the JSON: "title" stands first here,
    // the blank "characteristic" is passed over, and "requirement" wins over "name".
    QTest::newRow("characteristic key order")
        << QByteArray(R"({"title": "T", "name": "N", "requirement": "R", "characteristic": "  "})")
        << QStringLiteral("R||");
    QTest::newRow("blank name gives way to title")
        << QByteArray(R"({"name": "  ", "title": "T"})") << QStringLiteral("T||");
    QTest::newRow("empty value text gives way")
        << QByteArray(R"({"name": "X", "value": "", "values": ["a", " b "]})") << QStringLiteral("X|a; b|");
    QTest::newRow("null value gives way")
        << QByteArray(R"({"name": "X", "value": null, "value_name": "v"})") << QStringLiteral("X|v|");
    // Each element is turned into text by its own kind: 1 stays "1", 2.0 keeps its ".0", true
    // becomes "True", and an object gives its name.
    QTest::newRow("allowed values of several kinds")
        << QByteArray(R"({"name": "X", "allowed_values": [1, 2.0, true, {"name": "Д"}]})")
        << QStringLiteral("X|1; 2.0; True; Д|");
    // When no known key is found inside the value, the whole object is shown as compact JSON so
    // that nothing is lost.
    QTest::newRow("value object without a readable key")
        << QByteArray(R"({"name": "X", "value": {"min": 1, "max": "два"}})")
        << QStringLiteral(R"(X|{"min":1,"max":"два"}|)");
    QTest::newRow("instruction key order")
        << QByteArray(R"({"name": "X", "editable_reason": "E", "filling_instruction": "F"})") << QStringLiteral("X||F");
    // The key "value" marks this as a requirement without a name, so it is dropped. Read as a map
    // of names it would give "value|1|".
    QTest::newRow("requirement without a characteristic") << QByteArray(R"({"value": "1"})") << QString();
    // Eight elements give five rows: null, the empty text and the nameless object vanish. The
    // nested list is not unfolded but becomes a characteristic in compact JSON.
    QTest::newRow("list of every kind") << QByteArray(
        R"([null, "", " Текст ", {"name": "A", "value": 1}, {"value": "no name"}, {"Цвет": "синий"}, 7, ["x"]])")
                                        << QStringLiteral("Текст||\nA|1|\nЦвет|синий|\n7||\n[\"x\"]||");
}

void TestTzData::requirements()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, rows);
    // One string compares the number, order and content of the rows at once, and a failure prints
    // both sides.
    QCOMPARE(render(normalize_requirements(parse(json))), rows);
}

// Three things are cleaned: codes at the front, English comparison words, and white space.
void TestTzData::cleanValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("enum code") << QStringLiteral("enum-123456: Белый") << QStringLiteral("Белый");
    QTest::newRow("ch code, capitals, mixed separators") << QStringLiteral("CH-1234567 ;: Да") << QStringLiteral("Да");
    // Eight digits before a separator are taken for a code, while the five of the next row are
    // part of the value.
    QTest::newRow("long digit code") << QStringLiteral("12345678; 5") << QStringLiteral("5");
    QTest::newRow("five digits stay") << QStringLiteral("12345: x") << QStringLiteral("12345: x");
    QTest::newRow("hexadecimal identifier")
        << QStringLiteral("0a1b2c3d-4e5f-6789-abcd: Значение") << QStringLiteral("Значение");
    // A three-digit code goes only when a known unit follows as a whole word, so "796 штука" and
    // "796 ящик" below keep theirs.
    QTest::newRow("unit code before шт") << QStringLiteral("796 шт") << QStringLiteral("шт");
    QTest::newRow("unit code before мм") << QStringLiteral("006: мм") << QStringLiteral("мм");
    QTest::newRow("unit code before a longer word stays") << QStringLiteral("796 штука") << QStringLiteral("796 штука");
    QTest::newRow("unit code before another word stays") << QStringLiteral("796 ящик") << QStringLiteral("796 ящик");
    // Stripping has to repeat: "796" reaches the front only after "enum-123456:" has been removed.
    QTest::newRow("codes one after another") << QStringLiteral("enum-123456: 796 шт") << QStringLiteral("шт");
    QTest::newRow("greaterOrEqual") << QStringLiteral("greaterOrEqual 10") << QStringLiteral("не менее 10");
    QTest::newRow("lessOrEqual, any case") << QStringLiteral("LESSorEqual 5") << QStringLiteral("не более 5");
    QTest::newRow("greaterThan") << QStringLiteral("greaterThan 1") << QStringLiteral("более 1");
    QTest::newRow("lessThan") << QStringLiteral("lessThan 2") << QStringLiteral("менее 2");
    // "notEqual" ends in "Equal", so replacing parts of words would spoil it.
    QTest::newRow("notEqual is not touched by equal") << QStringLiteral("notEqual 3") << QStringLiteral("не равно 3");
    QTest::newRow("equal") << QStringLiteral("equal 4") << QStringLiteral("равно 4");
    // Cyrillic letters must count as word characters. A boundary that knows only ASCII letters
    // would see "equal" as a word of its own here.
    QTest::newRow("part of a Cyrillic word stays")
        << QStringLiteral("значениеequal") << QStringLiteral("значениеequal");
    // The no-break space U+00A0 is collapsed like a blank, tab or line break.
    QTest::newRow("white space") << QStringLiteral("  a \n\t b\u00a0 c ") << QStringLiteral("a b c");
}

void TestTzData::cleanValue()
{
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QCOMPARE(clean_requirement_value(value), shown);
}

void TestTzData::indentedJsonKeepsLiterals()
{
    // 1.50, 1e3 and the thirty-digit integer would all come out changed if they passed through a
    // double, so they show whether the original spelling is copied.
    const QByteArray body
        = R"({"b":1.50,"a":[1e3,-0.0,{},[]],"c":{"d":"Ё\n\"q\""},"n":null,"t":true,"big":123456789012345678901234567890})";
    QCOMPARE(indented_json_text(body),
        QStringLiteral(
            "{\n  \"b\": 1.50,\n  \"a\": [\n    1e3,\n    -0.0,\n    {},\n    []\n  ],\n  \"c\": {\n    \"d\": "
            "\"Ё\\n\\\"q\\\"\"\n  },\n  \"n\": null,\n  \"t\": true,\n  \"big\": 123456789012345678901234567890\n}"));
    // Without floating-point numbers it is the library's own indented form.
    const QByteArray plain = R"({"z":[1,{"k":"ш"}],"e":{},"x":-3})";
    // A body with integers only has nothing to lose in parsing, so the library's two-space output
    // can serve as the expected text.
    QCOMPARE(indented_json_text(plain), QString::fromStdString(Json::parse(plain.toStdString()).dump(2)));
    QCOMPARE(indented_json_text("{}"), QStringLiteral("{}"));
    // A body cut off in the middle must throw and not return the part laid out so far.
    QVERIFY_THROWS_EXCEPTION(Json::parse_error, indented_json_text("{\"a\":"));
}

void TestTzData::purchaseNumber()
{
    // Line breaks are trimmed as well as blanks. A blank or missing number gives an empty string
    // here without an exception; the refusal comes when something is fetched.
    QCOMPARE(extract_purchase_number(project_numbered(QStringLiteral("  0373200000125000777 \n"))),
        QStringLiteral("0373200000125000777"));
    QCOMPARE(extract_purchase_number(project_numbered(QStringLiteral("   "))), QString());
    QCOMPARE(extract_purchase_number(Project()), QString());
}

void TestTzData::fetchKeepsAnswerAndBody()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    // The price is written 1.50 so that the raw body and the parsed value can be told apart.
    const std::string body
        = R"({"source_file":"ТЗ.docx","positions":[{"name":"Бумага","quantity":"2,5","price":1.50}]})";
    m_stub.script("GET", kPath, CannedAnswer::text(200, body, "application/json"));
    // The number is passed with blanks around it, while the scripted path has none, so the answer
    // is found only if the number is trimmed first.
    const TzoozAnswer answer
        = fetch_project_tzooz_answer(project_numbered(QString::fromStdString("  " + kNumber + " ")), m_client.get());
    QCOMPARE(answer.body, QByteArray::fromStdString(body));
    // "source_file" is first in the body, so this fails if the payload type sorts its keys.
    QCOMPARE(QString::fromStdString(answer.payload.begin().key()), QStringLiteral("source_file"));
    QCOMPARE(answer.payload["positions"][0]["price"].get<double>(), 1.5);
    const auto requests = m_stub.requests_to(kPath);
    QCOMPARE(int(requests.size()), 1);
    QCOMPARE(requests[0].method, std::string("GET"));
    QCOMPARE(requests[0].header("X-Device-ID"), std::string("dev-tz"));
}

void TestTzData::positionsOnlyFromAList_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("count");
    QTest::newRow("list") << QByteArray(R"({"positions":[{"name":"a"},{"name":"b"}]})") << 2;
    QTest::newRow("absent") << QByteArray(R"({"source_file":"x"})") << 0;
    QTest::newRow("null") << QByteArray(R"({"positions":null})") << 0;
    QTest::newRow("object") << QByteArray(R"({"positions":{"name":"a"}})") << 0;
    QTest::newRow("text") << QByteArray(R"({"positions":"none"})") << 0;
}

void TestTzData::positionsOnlyFromAList()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    QFETCH(QByteArray, answer);
    QFETCH(int, count);
    m_stub.script("GET", kPath, CannedAnswer::text(200, answer.toStdString(), "application/json"));
    const Json items = get_project_tz_items(project_numbered(QString::fromStdString(kNumber)));
    // The size alone would not do: a JSON null also has size 0, and an object with one key has
    // size 1.
    QVERIFY(items.is_array());
    QCOMPARE(int(items.size()), count);
}

void TestTzData::failures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // a prefix
    QTest::newRow("404 with detail") << 404 << QByteArray(R"({"detail":"ТЗ не найдено"})") << false
                                     << QStringLiteral("backend 404") << QStringLiteral("ТЗ не найдено");
    QTest::newRow("401") << 401 << QByteArray(R"({"detail":"Not authenticated"})") << false << QStringLiteral("auth")
                         << QStringLiteral("Сессия истекла. Войдите снова.");
    QTest::newRow("429") << 429 << QByteArray(R"({"detail":"slow down","retry_after":7})") << false
                         << QStringLiteral("rate 7") << QStringLiteral("rate limited");
    // The body carries no detail, so the general text is expected, and only after the third
    // attempt.
    QTest::newRow("500 after retries") << 500 << QByteArray("oops") << false << QStringLiteral("backend 500")
                                       << QStringLiteral("Ошибка сервера. Попробуйте позже.");
    // The connection is dropped before an answer, so the status 200 in this row plays no part.
    QTest::newRow("no answer") << 200 << QByteArray() << true << QStringLiteral("connection")
                               << QStringLiteral("Не удалось подключиться к серверу.");
    // The text after the colon depends on the JSON parser, which is why messages are compared by
    // prefix.
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << false << QStringLiteral("format")
                              << QStringLiteral("Unexpected TZ/OOZ response: ");
    // Valid JSON, but the payload has to be an object.
    QTest::newRow("JSON list") << 200 << QByteArray("[1,2]") << false << QStringLiteral("format")
                               << QStringLiteral("Unexpected TZ/OOZ response format");
}

void TestTzData::failures()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), "application/json");
    answer.drop_connection = drop;
    // The 500 row is requested three times, so the first request must not use the answer up.
    answer.times = 0;
    m_stub.script("GET", kPath, answer);

    QString seen_kind;
    QString seen_message;
    // The first handler that fits is taken, so the general BackendError has to stay below the
    // kinds that have their own label. If nothing is thrown, seen_kind stays empty and the
    // comparison after the block fails.
    try {
        fetch_project_tzooz_payload(project_numbered(QString::fromStdString(kNumber)), m_client.get());
    } catch (const BackendAuthError &e) {
        seen_kind = QStringLiteral("auth");
        seen_message = e.message();
    } catch (const BackendRateLimitError &e) {
        // A missing wait would show as "rate -1" instead of throwing here.
        seen_kind = QStringLiteral("rate ") + QString::number(e.retry_after().value_or(-1));
        seen_message = e.message();
    } catch (const BackendConnectionError &e) {
        seen_kind = QStringLiteral("connection");
        seen_message = e.message();
    } catch (const BackendError &e) {
        seen_kind = QStringLiteral("backend ") + QString::number(e.status_code().value_or(-1));
        seen_message = e.message();
    } catch (const BackendFormatError &e) {
        seen_kind = QStringLiteral("format");
        seen_message = e.message();
    }
    QCOMPARE(seen_kind, kind);
    QVERIFY2(seen_message.startsWith(message), qPrintable(seen_message));
    // Only answers that may pass on a second try are asked for again.
    if (!drop)
        QCOMPARE(int(m_stub.requests_to(kPath).size()), status >= 500 ? 3 : 1);
}

void TestTzData::sessionClientInBothEditions()
{
    // The contract specification reads positions in either edition, through the
    // session manager's own client.
    get_auth_manager().backend_client()->set_retry_sleep([](double) {});
    // Only one answer is needed, as the second call below must end before any request.
    m_stub.script(
        "GET", kPath, CannedAnswer::json(200, Json { { "positions", Json::array({ { { "name", "a" } } }) } }));
    const Json items = get_project_tz_items(project_numbered(QString::fromStdString(kNumber)));
    QCOMPARE(int(items.size()), 1);
    QCOMPARE(int(m_stub.requests_to(kPath).size()), 1);

    // An empty number is refused before anything is sent.
    try {
        // If this returns normally, QFAIL reports it. The expected way out is the
        // BackendValueError.
        get_project_tz_items(project_numbered(QStringLiteral("  ")));
        QFAIL("an empty purchase number must be refused");
    } catch (const BackendValueError &e) {
        QCOMPARE(e.message(), QStringLiteral("Purchase number is required"));
    }
    // Counts requests to every path, so a request with an empty number, which would go to a
    // different address than kPath, is noticed too.
    QCOMPARE(int(m_stub.requests().size()), 1);
}

// Nothing here uses widgets, so the program runs with a core application and needs no display. The
// moc output is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestTzData)
#include "tst_tz_data.moc"
