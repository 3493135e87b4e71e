#include "platform/edition.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_errors.h"
#include "modules/project/project_autofill.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace vy;
using Json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

QDateTime moscow(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::OffsetFromUTC, 3 * 3600);
}

// "yyyy-MM-dd HH:mm:ss +offset" so that a wrong offset shows.
QString render(const std::optional<QDateTime> &dt)
{
    if (!dt)
        return QStringLiteral("none");
    return dt->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +")
        + QString::number(dt->offsetFromUtc());
}

} // namespace

class TestProjectAutofill : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lawByNumberLength_data();
    void lawByNumberLength();
    void answerDates_data();
    void answerDates();
    void money_data();
    void money();
    void answerReading();
    void projectMapping();
    void failureMessages_data();
    void failureMessages();
    void debugFileName_data();
    void debugFileName();
    void debugCopyOnDisk();
    void debugCopyFailureIsNotFatal();
};

void TestProjectAutofill::lawByNumberLength_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("law");
    QTest::newRow("19 chars") << QStringLiteral("0373200000125000001") << QStringLiteral("44");
    QTest::newRow("18 chars") << QStringLiteral("037320000012500000") << QStringLiteral("44");
    QTest::newRow("17 chars") << QStringLiteral("03732000001250000") << QStringLiteral("223");
    QTest::newRow("11 chars") << QStringLiteral("32514567890") << QStringLiteral("223");
    QTest::newRow("blanks do not count") << QStringLiteral("  03732000001250000  ") << QStringLiteral("223");
}

void TestProjectAutofill::lawByNumberLength()
{
    QFETCH(QString, number);
    QFETCH(QString, law);
    QCOMPARE(parser_law_for(number), law);
}

void TestProjectAutofill::answerDates_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    const QString none = QStringLiteral("none");
    QTest::newRow("ISO Z to UTC+3") << QByteArray(Json("2025-02-10T09:00:00Z").dump().c_str())
                                    << render(moscow(2025, 2, 10, 12, 0));
    QTest::newRow("ISO other offset") << QByteArray(Json("2025-02-10T09:00:00+05:00").dump().c_str())
                                      << render(moscow(2025, 2, 10, 7, 0));
    QTest::newRow("ISO offset crosses midnight")
        << QByteArray(Json("2025-02-10T22:30:00-02:00").dump().c_str()) << render(moscow(2025, 2, 11, 3, 30));
    QTest::newRow("ISO without offset as written")
        << QByteArray(Json("2025-02-10T09:00").dump().c_str()) << render(moscow(2025, 2, 10, 9, 0));
    QTest::newRow("ISO fraction") << QByteArray(Json("2025-02-10T09:00:05.123456").dump().c_str())
                                  << render(moscow(2025, 2, 10, 9, 0, 5));
    QTest::newRow("ISO date alone") << QByteArray(Json("2025-02-10").dump().c_str())
                                    << render(moscow(2025, 2, 10, 0, 0));
    QTest::newRow("day.month.year with time")
        << QByteArray(Json("10.02.2025 09:30").dump().c_str()) << render(moscow(2025, 2, 10, 9, 30));
    QTest::newRow("hours only") << QByteArray(Json("10.02.2025 9").dump().c_str()) << render(moscow(2025, 2, 10, 9, 0));
    QTest::newRow("slashes") << QByteArray(Json("2025/02/10").dump().c_str()) << render(moscow(2025, 2, 10, 0, 0));
    QTest::newRow("slashes with T time") << QByteArray(Json("2025/2/1T7:05:09").dump().c_str())
                                         << render(moscow(2025, 2, 1, 7, 5, 9));
    QTest::newRow("bare day.month.year") << QByteArray(Json(" 10.02.2025 ").dump().c_str())
                                         << render(moscow(2025, 2, 10, 0, 0));
    QTest::newRow("a word") << QByteArray(Json("завтра").dump().c_str()) << none;
    QTest::newRow("impossible day") << QByteArray(Json("31.02.2025 10:00").dump().c_str()) << none;
    QTest::newRow("impossible hour") << QByteArray(Json("2025-02-10 25:00").dump().c_str()) << none;
    QTest::newRow("trailing words") << QByteArray(Json("10.02.2025 09:30 МСК").dump().c_str()) << none;
    QTest::newRow("empty") << QByteArray(Json("  ").dump().c_str()) << none;
    QTest::newRow("null") << QByteArray("null") << none;
    QTest::newRow("a number") << QByteArray(Json(20250210).dump().c_str()) << none;
}

void TestProjectAutofill::answerDates()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    QCOMPARE(render(parse_autofill_datetime(Json::parse(value.toStdString()))), expected);
}

void TestProjectAutofill::money_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("thousands and comma") << QByteArray(Json("1 234,5").dump().c_str()) << QStringLiteral("1234.50");
    QTest::newRow("no-break space") << QByteArray(Json("1\u00a0234,50").dump().c_str()) << QStringLiteral("1234.50");
    QTest::newRow("integer") << QByteArray(Json(1500).dump().c_str()) << QStringLiteral("1500.00");
    QTest::newRow("float") << QByteArray(Json(1234.5).dump().c_str()) << QStringLiteral("1234.50");
    QTest::newRow("numeric text") << QByteArray(Json("1500").dump().c_str()) << QStringLiteral("1500.00");
    QTest::newRow("half to even") << QByteArray(Json("0.125").dump().c_str()) << QStringLiteral("0.12");
    QTest::newRow("rouble words stay text")
        << QByteArray(Json("1 234,50 руб.").dump().c_str()) << QStringLiteral("1 234,50 руб.");
    QTest::newRow("a word stays") << QByteArray(Json("по запросу").dump().c_str()) << QStringLiteral("по запросу");
    QTest::newRow("dash") << QByteArray(Json("-").dump().c_str()) << QString();
    QTest::newRow("empty") << QByteArray(Json("").dump().c_str()) << QString();
    QTest::newRow("null") << QByteArray("null") << QString();
}

void TestProjectAutofill::money()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, shown);
    QCOMPARE(format_autofill_money(Json::parse(value.toStdString())), shown);
}

void TestProjectAutofill::answerReading()
{
    const AutofillAnswer soap = read_autofill_answer(Json::parse(R"({
        "parser_used": "SOAP", "project": {"number": "1"}, "debug": {"ms": 12},
        "provider_errors": ["eis: timeout", {"code": 5}], "warnings": "one"})"));
    QCOMPARE(soap.parser_used, QStringLiteral("soap"));
    QCOMPARE(source_for_parser_used(soap.parser_used), SOURCE_EIS_SOAP);
    QVERIFY(soap.has_project());
    QCOMPARE(soap.provider_errors, (QStringList { QStringLiteral("eis: timeout"), QStringLiteral(R"({"code":5})") }));
    QCOMPARE(soap.warnings, QStringList { QStringLiteral("one") });
    const QVariantMap payload = soap.last_payload();
    QCOMPARE(payload.keys(), (QStringList { "debug", "parser_used", "project" }));
    QCOMPARE(payload.value("project").toMap().value("number").toString(), QStringLiteral("1"));
    QCOMPARE(payload.value("debug").toMap().value("ms").toInt(), 12);

    QCOMPARE(source_for_parser_used(read_autofill_answer(Json::parse(R"({"project": {"a": 1}})")).parser_used),
        SOURCE_LEGACY_PARSER);
    QCOMPARE(source_for_parser_used(QStringLiteral("html")), SOURCE_LEGACY_PARSER);
    QVERIFY(!read_autofill_answer(Json::parse(R"({"project": {}})")).has_project());
    QVERIFY(!read_autofill_answer(Json::parse(R"({"project": "text"})")).has_project());
    QVERIFY(!read_autofill_answer(Json::parse(R"({"parser_used": "soap"})")).has_project());

    QCOMPARE(data_source_text(SOURCE_EIS_SOAP), QStringLiteral("Источник данных: ЕИС (машиночитаемые данные, SOAP)"));
    QCOMPARE(data_source_text(SOURCE_LEGACY_PARSER), QStringLiteral("Источник данных: ЕИС (HTML, резервный парсер)"));
    QCOMPARE(data_source_text(SOURCE_MANUAL), QStringLiteral("Источник данных: ввод вручную"));
    QCOMPARE(data_source_text(SOURCE_ERROR), QStringLiteral("Источник данных: нет данных (ошибка)"));
    QCOMPARE(data_source_text(std::nullopt), QStringLiteral("Источник данных: —"));
}

void TestProjectAutofill::projectMapping()
{
    const AutofillFill fill = map_autofill_project(Json::parse(R"({
        "name": "Поставка  медико-биологических   изделий",
        "tender_type": "ЗАПРОС КОТИРОВОК в электронной форме",
        "auction_date": "2025-02-12T10:00:00+03:00",
        "result_date": "14.02.2025",
        "number": 373200000125000001,
        "inn": "7701234567",
        "publication_date": "2025-02-01T06:00:00Z",
        "application_deadline": "2025-02-11 09:00",
        "customer_name": "  ГБУЗ   «Больница №1» ",
        "customer_address": "",
        "organizer_post_address": "г. Москва ,  ул. Мира",
        "platform": null,
        "platform_name": "",
        "platform_url": "https://rts-tender.ru",
        "city": "Москва",
        "nmck": "1 234 567,8",
        "bid_security": 1500,
        "contract_security": "-"
    })"));
    QCOMPARE(fill.name, QStringLiteral("Поставка медико — биологических изделий"));
    QCOMPARE(fill.tender_type, std::optional(QStringLiteral("ЗАПРОС КОТИРОВОК в электронной форме")));
    QVERIFY(fill.quotation_request);
    QCOMPARE(render(fill.tender_date), render(moscow(2025, 2, 12, 10, 0)));
    QCOMPARE(render(fill.results_datetime), render(moscow(2025, 2, 14, 0, 0)));
    QCOMPARE(fill.number, QStringLiteral("373200000125000001"));
    QCOMPARE(render(fill.publication_date), render(moscow(2025, 2, 1, 9, 0)));
    QCOMPARE(render(fill.submission_end), render(moscow(2025, 2, 11, 9, 0)));
    QCOMPARE(fill.customer_name, QStringLiteral("ГБУЗ «Больница №1»"));
    QCOMPARE(fill.customer_address, QString());
    QCOMPARE(fill.organizer_postal_address, QStringLiteral("г. Москва, ул. Мира"));
    QCOMPARE(fill.platform, QStringLiteral("https://rts-tender.ru"));
    QCOMPARE(fill.nmck, QStringLiteral("1234567.80"));
    QCOMPARE(fill.bid_security, QStringLiteral("1500.00"));
    QCOMPARE(fill.contract_security, QString());

    // The remembered values are as received (money as shown), empty ones left out.
    QMap<QString, QString> extras;
    extras.insert("customer_name", QStringLiteral("  ГБУЗ   «Больница №1» "));
    extras.insert("organizer_postal_address", QStringLiteral("г. Москва ,  ул. Мира"));
    extras.insert("platform", QStringLiteral("https://rts-tender.ru"));
    extras.insert("city", QStringLiteral("Москва"));
    extras.insert("nmck", QStringLiteral("1234567.80"));
    extras.insert("bid_security", QStringLiteral("1500.00"));
    QCOMPARE(fill.extras, extras);
    QVERIFY(missing_autofill_fields(fill).isEmpty());
    QCOMPARE(fill.source_keys.first(), QStringLiteral("application_deadline"));
    QCOMPARE(fill.source_keys.last(), QStringLiteral("tender_type"));

    const AutofillFill sparse = map_autofill_project(Json::parse(R"({"name": "Работы", "tender_type": "Аукцион"})"));
    QVERIFY(!sparse.quotation_request);
    QVERIFY(!sparse.tender_date && !sparse.submission_end);
    QCOMPARE(missing_autofill_fields(sparse), (QStringList { "number", "inn", "nmck", "city" }));
    QVERIFY(!map_autofill_project(Json::parse(R"({"tender_type": "  "})")).tender_type);
}

void TestProjectAutofill::failureMessages_data()
{
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    using K = AutofillFailure::Kind;
    const QString error = QStringLiteral("Ошибка");
    QTest::newRow("401") << std::make_exception_ptr(BackendAuthError(QStringLiteral("Не авторизован."), 401))
                         << int(K::Auth) << true << error << QStringLiteral("Нужно войти заново");
    QTest::newRow("429 with wait") << std::make_exception_ptr(BackendRateLimitError(30)) << int(K::RateLimit) << true
                                   << QStringLiteral("Слишком часто")
                                   << QStringLiteral("Слишком часто. Повторите через 30 сек.");
    QTest::newRow("429 without wait") << std::make_exception_ptr(BackendRateLimitError()) << int(K::RateLimit) << true
                                      << QStringLiteral("Слишком часто") << QStringLiteral("Слишком часто. Повторите.");
    QTest::newRow("no client") << std::make_exception_ptr(BackendClientMissing()) << int(K::NoClient) << false
                               << QStringLiteral("Недоступно") << QStringLiteral("Функция недоступна в Single версии");
    QTest::newRow("local edition") << std::make_exception_ptr(
        FeatureUnavailableInSingle(QStringLiteral("auth_manager")))
                                   << int(K::NoClient) << false << QStringLiteral("Недоступно")
                                   << QStringLiteral("Функция недоступна в Single версии");
    QTest::newRow("5xx") << std::make_exception_ptr(
        BackendError(QStringLiteral("Ошибка сервера. Попробуйте позже."), 502))
                         << int(K::Other) << true << error << QStringLiteral("Ошибка сервера. Попробуйте позже.");
    QTest::newRow("no text") << std::make_exception_ptr(BackendError(QString(), 500)) << int(K::Other) << true << error
                             << QStringLiteral("Не удалось заполнить данные: ошибка парсера.");
    QTest::newRow("other") << std::make_exception_ptr(std::runtime_error("boom")) << int(K::Other) << true << error
                           << QStringLiteral("Не удалось заполнить данные: ошибка парсера.");
    QTest::newRow("decoder text") << std::make_exception_ptr(vy::BackendFormatError(QStringLiteral(
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value")))
                                  << int(K::Other) << true << error
                                  << QStringLiteral("Не удалось заполнить данные: ошибка парсера.");
    QTest::newRow("out of memory") << std::make_exception_ptr(std::bad_alloc()) << int(K::Other) << true << error
                                   << QStringLiteral("Не удалось заполнить данные: ошибка парсера.");
    QTest::newRow("Russian server text") << std::make_exception_ptr(
        BackendError(QStringLiteral("Закупка 0123 не найдена в ЕИС"), 404))
                                         << int(K::Other) << true << error
                                         << QStringLiteral("Закупка 0123 не найдена в ЕИС");
}

void TestProjectAutofill::failureMessages()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(int, kind);
    QFETCH(bool, warning);
    QFETCH(QString, title);
    QFETCH(QString, text);
    const AutofillFailure f = describe_autofill_failure(error);
    QCOMPARE(int(f.kind), kind);
    QCOMPARE(f.warning, warning);
    QCOMPARE(f.title, title);
    QCOMPARE(f.text, text);
}

void TestProjectAutofill::debugFileName_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("0373200000125000001")
                           << QStringLiteral("payload_0373200000125000001_20250210_090005.json");
    QTest::newRow("slashes and blanks") << QStringLiteral(" 12/34 56 ")
                                        << QStringLiteral("payload_12_34_56_20250210_090005.json");
    QTest::newRow("climbing out") << QStringLiteral("..\\..\\etc:passwd")
                                  << QStringLiteral("payload_______etc_passwd_20250210_090005.json");
    QTest::newRow("non-ASCII") << QStringLiteral("№ 32-1") << QStringLiteral("payload___32-1_20250210_090005.json");
    QTest::newRow("empty") << QStringLiteral("  ") << QStringLiteral("payload_no_number_20250210_090005.json");
    QTest::newRow("long") << QString(100, QLatin1Char('7'))
                          << QStringLiteral("payload_") + QString(64, QLatin1Char('7'))
            + QStringLiteral("_20250210_090005.json");
}

void TestProjectAutofill::debugFileName()
{
    QFETCH(QString, number);
    QFETCH(QString, name);
    // The local time of the clock is turned into UTC.
    const QDateTime now = QDateTime(QDate(2025, 2, 10), QTime(12, 0, 5), Qt::OffsetFromUTC, 3 * 3600);
    QCOMPARE(parser_debug_file_name(number, now), name);
}

void TestProjectAutofill::debugCopyOnDisk()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("work/parser_debug"));
    const Json answer = Json::parse(R"({"parser_used": "soap", "project": {"number": "../../x", "name": "Поставка"}})");
    const QDateTime now = QDateTime(QDate(2025, 2, 10), QTime(9, 0, 5), Qt::UTC);

    const auto first = write_parser_debug_copy(answer, QStringLiteral("0373"), dir, now);
    const auto second = write_parser_debug_copy(answer, QStringLiteral("0373"), dir, now);
    QVERIFY(first && second);
    QCOMPARE(QFileInfo(*first).fileName(), QStringLiteral("payload_0373_20250210_090005.json"));
    QCOMPARE(QFileInfo(*second).fileName(), QStringLiteral("payload_0373_20250210_090005_2.json"));
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
        (QStringList { QFileInfo(*first).fileName(), QFileInfo(*second).fileName() }));

    const QByteArray content = test::read_file(*first);
    QVERIFY(content.contains(QStringLiteral("\"name\": \"Поставка\"").toUtf8())); // non-ASCII kept
    QVERIFY(content.contains("\n  \"project\": {\n    \"number\"")); // indent of 2
    QVERIFY(Json::parse(content.toStdString()) == answer);
}

void TestProjectAutofill::debugCopyFailureIsNotFatal()
{
    QTemporaryDir tmp;
    const QString blocker = tmp.filePath(QStringLiteral("file"));
    test::write_file(blocker, "x");
    QVERIFY(!write_parser_debug_copy(Json::object(), QStringLiteral("1"), blocker + QStringLiteral("/parser_debug")));
}

QTEST_GUILESS_MAIN(TestProjectAutofill)
#include "tst_project_autofill.moc"
