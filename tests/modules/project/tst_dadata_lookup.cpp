/*
 * Drives the city lookup by taxpayer number, directly and through build_db_payload(), mostly
 * against a local HTTP stub. A typical case scripts an answer for the party path, sets token and
 * address through environment guards, asks for a number, then checks both the city found and the
 * number of requests the stub saw. The count matters as much as the city, because results,
 * failures included, are kept in one process-wide memory of 256 numbers. For that reason the cases
 * must not reuse each other's numbers, and the stub is reset before each of them. The remaining
 * cases check the log, TLS, plain HTTP and the settings read from the environment.
 */
#include "backend_stub.h"
#include "log_capture.h"
#include "modules/project/dadata_client.h"
#include "modules/project/field_registry.h"
#include "test_support.h"

#include <QTest>
#include <atomic>
#include <thread>
#include <vector>

using namespace vy;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;
using vy::test::LogCapture;
using json = nlohmann::ordered_json;

namespace {

// Used to script the stub, to build the address given to the lookup and to count requests, so the
// three cannot drift apart. defaultAddress() spells the path out again on purpose of comparison
// with the built-in address.
const std::string PARTY_PATH = "/suggestions/api/4_1/rs/findById/party";
// The failure test searches the log messages for this text, so it must be something no message
// would contain by chance.
const QByteArray TOKEN = "stand-in-secret-7f3a";

// The literal must end in a null character, as u"" literals do, because no length is passed.
QString t(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// One suggestion of a findById/party answer with the address fields the
// lookup reads (null where not given).
json suggestion(const json &city, const json &settlement = nullptr, const json &value = nullptr,
    const json &city_with_type = nullptr, const json &settlement_with_type = nullptr)
{
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string; any other shape becomes an array. Keep the pairs intact when adding fields here.
    return json { { "value", "ООО Ромашка" },
        { "data",
            { { "inn", "7701234567" },
                { "address",
                    { { "value", value },
                        { "data",
                            { { "city", city }, { "settlement", settlement }, { "city_with_type", city_with_type },
                                { "settlement_with_type", settlement_with_type } } } } } } } };
}

json answer(const std::vector<json> &suggestions)
{
    // Starting from an explicit array makes an empty vector give "suggestions": []; a default json
    // would stay null if nothing were pushed.
    json list = json::array();
    for (const json &item : suggestions)
        list.push_back(item);
    return json { { "suggestions", list } };
}


} // namespace

// The check macros return from the test function when they fail, so later lines may rely on
// earlier checks, as requests.front() relies on a size of 1.
class TestDadataLookup : public QObject {
    Q_OBJECT

    BackendStub m_stub;
    // Every number asked in this process is remembered, so each case takes
    // numbers of its own.
    qint64 m_next_number = 7700000000;

    // Counts up from a ten-digit start, so the results stay ten digits long, a length the lookup
    // accepts. The counter is 64 bits wide because 7700000000 does not fit in 32.
    QString fresh_number() { return QString::number(m_next_number++); }
    QByteArray party_url() const { return QByteArray::fromStdString(m_stub.base_url() + PARTY_PATH); }
    size_t party_requests() const { return m_stub.requests_to(PARTY_PATH).size(); }

private Q_SLOTS:
    void initTestCase() { m_stub.start(); }
    // Runs before each test function and before each data row, so party_requests() counts from
    // zero every time.
    void init() { m_stub.reset(); }
    void cleanupTestCase() { m_stub.stop(); }

    // A good answer is scripted although none should be fetched: if a request went out, a city
    // would come back and the checks would fail. The token is tried as missing, empty and blank.
    void noTokenNoRequest()
    {
        m_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        EnvGuard url("DADATA_URL", party_url());
        for (const std::optional<QByteArray> &token :
            { std::optional<QByteArray>(), std::optional<QByteArray>(""), std::optional<QByteArray>("   ") }) {
            EnvGuard guard("DADATA_TOKEN", token);
            const QString inn = fresh_number();
            QVERIFY(!_lookup_city_by_inn(inn));
            // The address names only a street, so the payload would have to turn to the lookup for
            // a city.
            QVERIFY(!build_db_payload({ { "inn", inn }, { "customer_address", t(u"ул. Мира, 1") } }).contains("city"));
        }
        QCOMPARE(party_requests(), size_t(0));
    }

    // Follows one lookup from the raw record to the request on the wire. The number comes under a
    // notice label and padded with blanks, yet must be both stored and sent trimmed.
    void requestAndCityFromStandIn()
    {
        m_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());
        const QString inn = fresh_number();

        // No address names a city, so the taxpayer number does.
        const QVariantMap out = build_db_payload(
            { { t(u"ИНН заказчика"), QString("  " + inn + " ") }, { "customer_address", t(u"ул. Баумана, д. 1") } });
        QCOMPARE(out.value("city"), QVariant(t(u"Казань")));
        QCOMPARE(out.value("inn"), QVariant(inn));

        const auto requests = m_stub.requests_to(PARTY_PATH);
        // Must come before front(), which is undefined on an empty list.
        QCOMPARE(requests.size(), size_t(1));
        const auto &r = requests.front();
        const auto header = [&r](const char *name) { return QString::fromStdString(r.header(name)); };
        QCOMPARE(QString::fromStdString(r.method), QStringLiteral("POST"));
        QCOMPARE(header("Authorization"), QString::fromLatin1("Token " + TOKEN));
        QCOMPARE(header("Accept"), QStringLiteral("application/json"));
        QCOMPARE(header("Content-Type"), QStringLiteral("application/json"));
        // Compares parsed JSON, so spacing in the body does not count, but a second key beside
        // "query" would fail. The raw body is printed on a mismatch.
        QVERIFY2(r.json() == (json { { "query", inn.toStdString() } }), r.body.c_str());

        // Asked once: the next record with the same number is answered from memory.
        QCOMPARE(build_db_payload({ { "inn", inn } }).value("city"), QVariant(t(u"Казань")));
        QCOMPARE(party_requests(), size_t(1));
    }

    // The token is set and the number is valid, so the zero count shows that a city in the address
    // alone is enough to skip the lookup.
    void addressCityNeedsNoRequest()
    {
        m_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());
        const QVariantMap out
            = build_db_payload({ { "inn", fresh_number() }, { "customer_address", t(u"г. Тверь, ул. Советская") } });
        QCOMPARE(out.value("city"), QVariant(t(u"Тверь")));
        QCOMPARE(party_requests(), size_t(0));
    }

    // The rows walk through the fallbacks within one suggestion: city, settlement, address text,
    // then the city with its type. The last rows are answers of an unexpected shape, which must
    // give nothing.
    void cityFromAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("city"); // empty: nothing

        const auto row = [](const char *name, const json &body, const QString &city) {
            QTest::newRow(name) << QByteArray::fromStdString(body.dump()) << city;
        };
        row("city", answer({ suggestion("Волгоград", "Ерзовка") }), t(u"Волгоград"));
        row("settlement when no city", answer({ suggestion(nullptr, "Кузьмоловский") }), t(u"Кузьмоловский"));
        // An empty city counts as missing, just like null, and the address text goes through the
        // address rules: "г Самара, ул Мира, д 1" gives "Самара".
        row("address text when neither", answer({ suggestion("", nullptr, "г Самара, ул Мира, д 1") }), t(u"Самара"));
        row("city with type last", answer({ suggestion(nullptr, nullptr, nullptr, "г Омск") }), t(u"Омск"));
        // "Пермь" does not read as a city by the address rules; the next
        // suggestion is taken.
        row("next suggestion when the first gives none", answer({ suggestion("Пермь"), suggestion("Тверь") }),
            t(u"Тверь"));
        row("suggestion without address", answer({ json { { "value", "x" }, { "data", { { "inn", "1" } } } } }),
            QString());
        row("no suggestions", answer({}), QString());
        row("suggestions not a list", json { { "suggestions", "none" } }, QString());
        row("no suggestions key", json::object(), QString());
    }

    void cityFromAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, city);
        m_stub.script("POST", PARTY_PATH, CannedAnswer::text(200, body.toStdString(), "application/json"));
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());
        QCOMPARE(_lookup_city_by_inn(fresh_number()).value_or(QString()), city);
        // One request shows that an empty city came from reading the answer and not from skipping
        // the lookup.
        QCOMPARE(party_requests(), size_t(1));
    }

    // Covers two error statuses and two bodies sent with status 200 that cannot be used: one is
    // not JSON, the other is an array at the top level, even though an object with "suggestions"
    // lies inside it.
    void failuresGiveNothingOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("server error") << 500 << QByteArray(R"({"detail":"boom"})");
        QTest::newRow("refused key") << 403 << QByteArray(R"({"family":"CLIENT_ERROR"})");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>");
        QTest::newRow("JSON but no object") << 200 << QByteArray(R"([{"suggestions":[]}])");
    }

    void failuresGiveNothingOnce()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        m_stub.script("POST", PARTY_PATH, CannedAnswer::text(status, body.toStdString(), "application/json"));
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());
        const QString inn = fresh_number();

        // Has to exist before the lookup runs, or the warning would not be captured.
        LogCapture log;
        QVERIFY(!_lookup_city_by_inn(inn));
        QVERIFY(log.contains(QStringLiteral("INN lookup failed for %1: ").arg(inn)));
        for (const auto &r : log.records())
            QVERIFY2(!r.message.contains(QString::fromLatin1(TOKEN)), qPrintable(r.message));

        // A failure is remembered too: the number is not asked again.
        m_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        // The answer scripted just above holds a city, so a second request would make this check
        // fail.
        QVERIFY(!_lookup_city_by_inn(inn));
        QCOMPARE(party_requests(), size_t(1));
    }

    // The rejected texts cover too few digits, other characters and blanks. The ten-digit number
    // with "/770101001" or a leading word is not cut down to its digits; the whole text has to be
    // a number.
    void onlyTaxpayerNumbersAreAsked()
    {
        m_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());
        for (const QString &bad :
            { QStringLiteral("12-34"), QStringLiteral("770123456"), QStringLiteral("7701234567/770101001"),
                t(u"ИНН 7701234567"), QStringLiteral("-"), QStringLiteral("   ") }) {
            QVERIFY2(!_lookup_city_by_inn(bad), qPrintable(bad));
            // The number itself is stored as given; only the lookup is skipped.
            const QVariantMap out = build_db_payload({ { "inn", bad } });
            QVERIFY(!out.contains("city"));
        }
        QCOMPARE(party_requests(), size_t(0));
        // Twelve digits (a person's number) are asked.
        QCOMPARE(_lookup_city_by_inn(QStringLiteral("770100000012")), std::optional(t(u"Казань")));
        // The count moving from 0 to 1 shows that the stub and the settings were working while the
        // other texts were turned away.
        QCOMPARE(party_requests(), size_t(1));
    }

    // Eight threads ask for the same number at once. They must share one request, and each must
    // still receive its city.
    void oneRequestForManyThreads()
    {
        CannedAnswer slow = CannedAnswer::json(200, answer({ suggestion("Казань") }));
        // Keeps the first request open long enough for the other threads to arrive before there is
        // a result to remember.
        slow.delay_ms = 300;
        slow.times = 0;
        m_stub.script("POST", PARTY_PATH, slow);
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());
        const QString inn = fresh_number();

        std::atomic<int> found { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (_lookup_city_by_inn(inn) == t(u"Казань"))
                    ++found;
            });
        }
        // Joining comes before any check: a failing check returns from the function, and
        // destroying a joinable std::thread ends the process.
        for (auto &th : threads)
            th.join();
        QCOMPARE(found.load(), 8);
        QCOMPARE(party_requests(), size_t(1));
    }

    // Pins both the limit of 256 and the order of forgetting. The first 256 numbers fill the
    // memory and push out what earlier cases left. Reading number 0 again makes number 1 the
    // oldest, so number 256 displaces number 1: number 0 then costs no request, while number 1
    // costs the 258th.
    void leastRecentlyUsedForgottenFirst()
    {
        CannedAnswer any = CannedAnswer::json(200, answer({ suggestion("Казань") }));
        any.times = 0;
        m_stub.script("POST", PARTY_PATH, any);
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", party_url());

        QStringList numbers;
        for (int i = 0; i < 257; ++i)
            numbers << fresh_number();
        for (int i = 0; i < 256; ++i)
            QVERIFY(_lookup_city_by_inn(numbers.at(i)));
        QCOMPARE(party_requests(), size_t(256));

        QVERIFY(_lookup_city_by_inn(numbers.at(0))); // remembered, and now the most recent
        QCOMPARE(party_requests(), size_t(256));
        QVERIFY(_lookup_city_by_inn(numbers.at(256))); // a 257th number pushes out the oldest use
        QCOMPARE(party_requests(), size_t(257));
        QVERIFY(_lookup_city_by_inn(numbers.at(0)));
        QCOMPARE(party_requests(), size_t(257));
        QVERIFY(_lookup_city_by_inn(numbers.at(1))); // forgotten: asked again
        QCOMPARE(party_requests(), size_t(258));
    }

    // The stub speaks TLS with a certificate the lookup must not accept. The answer is scripted,
    // so if the certificate were not checked a city would come back.
    void certificatesAreVerified()
    {
        BackendStub tls_stub(vy::stub::StubOptions { "127.0.0.1", 0, true, "x" });
        tls_stub.start();
        tls_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", QByteArray::fromStdString(tls_stub.base_url() + PARTY_PATH));
        // Without this, a stub on plain HTTP would leave the certificate untested.
        QVERIFY(tls_stub.base_url().rfind("https://", 0) == 0);
        const QString inn = fresh_number();

        LogCapture log;
        QVERIFY(!_lookup_city_by_inn(inn));
        QVERIFY(log.contains(QStringLiteral("INN lookup failed for %1: ").arg(inn)));
        // Nothing was recorded, so the connection ended before the request, and with it the token,
        // was delivered.
        QVERIFY(tls_stub.requests_to(PARTY_PATH).empty());
        tls_stub.stop();
    }

    void plainHttpOnlyToThisMachine()
    {
        // 192.0.2.0/24 is reserved for documentation; the request must be
        // refused before any connection is tried.
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", QByteArray("http://192.0.2.1/suggestions/api/4_1/rs/findById/party"));
        const QString inn = fresh_number();
        LogCapture log;
        QVERIFY(!_lookup_city_by_inn(inn));
        // A timeout or an unreachable host would log the same prefix, so only the reason in the
        // message tells a refusal from a failed attempt. Either wording of the reason is accepted.
        bool refused = false;
        for (const auto &r : log.records()) {
            if (r.message.startsWith(QStringLiteral("INN lookup failed for %1: ").arg(inn)))
                refused = r.message.contains(QLatin1String("not supported"))
                    || r.message.contains(QLatin1String("disabled"));
        }
        QVERIFY(refused);
    }

    void tokenThatCannotBeAHeaderIsRefused()
    {
        m_stub.script("POST", PARTY_PATH, CannedAnswer::json(200, answer({ suggestion("Казань") })));
        // The line break would end the Authorization header and start another one. The lookup must
        // send nothing, warn once and keep the token's text out of its first log record.
        EnvGuard token("DADATA_TOKEN", QByteArray("abc\r\nX-Injected: 1"));
        EnvGuard url("DADATA_URL", party_url());
        LogCapture log;
        QVERIFY(!_lookup_city_by_inn(fresh_number()));
        QCOMPARE(party_requests(), size_t(0));
        QCOMPARE(log.records(spdlog::level::warn).size(), size_t(1));
        QVERIFY(!log.records().front().message.contains(QLatin1String("abc")));
    }

    // Only reads the settings and asks for no number, so the public address is never contacted.
    void defaultAddress()
    {
        EnvGuard token("DADATA_TOKEN", TOKEN);
        EnvGuard url("DADATA_URL", std::nullopt);
        const auto settings = DadataSettings::from_environment();
        QVERIFY(settings);
        QCOMPARE(settings->url, QStringLiteral("https://suggestions.dadata.ru/suggestions/api/4_1/rs/findById/party"));
        QCOMPARE(settings->token, TOKEN);
    }
};

// Runs without a GUI application, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestDadataLookup)
#include "tst_dadata_lookup.moc"
