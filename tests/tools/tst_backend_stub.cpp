#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "modules/core/backend_client.h"
#include "modules/core/http_transport.h"
#include "test_support.h"

#include <QProcess>
#include <QtTest>

#include <stdexcept>

using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::StubOptions;

namespace {

StubOptions on_port(int port)
{
    StubOptions options;
    options.port = port;
    return options;
}

} // namespace

// The stand-in as a newcomer meets it: its program explains itself, and the
// server edition's requests find an answer.
class TestBackendStub : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;

private Q_SLOTS:
    void initTestCase();
    void helpListsOptionsAndControlRoutes();
    void parsePurchaseAnswersWithASample_data();
    void parsePurchaseAnswersWithASample();
    void purchaseCatalogueFollowsPutAndDelete();
    void busyPortIsRefused();
    void stoppedStandInsPortCanBeTakenAgain();
};

void TestBackendStub::initTestCase()
{
    m_stub.start();
}

void TestBackendStub::helpListsOptionsAndControlRoutes()
{
    for (const char *flag : { "--help", "-h" }) {
        QProcess program;
        program.start(QStringLiteral(VY_BACKEND_STUB_PROGRAM), { QString::fromLatin1(flag) });
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        for (const char *expected : { "--host", "--port", "--admin-token", "--user", "--tls", "/__stub/script",
                 "/__stub/requests", "/__stub/archives/", "/__stub/tzooz/", "/__stub/reset" })
            QVERIFY2(out.contains(QLatin1String(expected)), expected);
    }

    // An unknown option still ends in the usage line and a failure.
    QProcess wrong;
    wrong.start(QStringLiteral(VY_BACKEND_STUB_PROGRAM), { QStringLiteral("--no-such-option") });
    QVERIFY(wrong.waitForFinished(10000));
    QCOMPARE(wrong.exitCode(), 2);
    QVERIFY(wrong.readAllStandardError().startsWith("usage: "));
}

void TestBackendStub::parsePurchaseAnswersWithASample_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("law");
    QTest::newRow("44-FZ") << "0373100000123000001"
                           << "44";
    QTest::newRow("223-FZ") << "32312345678"
                            << "223";
}

void TestBackendStub::parsePurchaseAnswersWithASample()
{
    QFETCH(QString, number);
    QFETCH(QString, law);
    m_stub.reset();
    m_stub.add_user("anna@example.ru", "pw");
    vy::BackendClient client(QString::fromStdString(m_stub.base_url()), std::nullopt, QStringLiteral("dev-stub"));
    client.login(QStringLiteral("anna@example.ru"), QStringLiteral("pw"));

    const Json answer = client.parse_purchase(law, number);
    QCOMPARE(answer.value("parser_used", std::string()), std::string("soap"));
    QVERIFY(answer.value("provider_errors", Json()).is_array());
    QVERIFY(answer.value("warnings", Json()).is_array());
    QVERIFY(answer.contains("debug"));
    const Json project = answer.value("project", Json());
    QVERIFY(project.is_object());
    QCOMPARE(project.value("number", std::string()), number.toStdString());
    // What the form lays out: every field of the fill, money as decimal text,
    // dates as ISO date-times.
    for (const char *key :
        { "name", "tender_type", "auction_date", "results_datetime", "inn", "publication_date", "submission_end",
            "customer_name", "customer_address", "customer_postal_address", "organizer_name", "organizer_address",
            "organizer_postal_address", "platform", "city", "nmck", "bid_security", "contract_security" })
        QVERIFY2(project.value(key, Json()).is_string() && !project[key].get<std::string>().empty(), key);
    QVERIFY(QDateTime::fromString(QString::fromStdString(project["submission_end"].get<std::string>()), Qt::ISODate)
                .isValid());
    QCOMPARE(project["nmck"].get<std::string>(), std::string("350500.00"));
    QCOMPARE(QString::fromStdString(project["tender_type"].get<std::string>()).contains(QStringLiteral("котиров")),
        law == QLatin1String("223"));

    // The parser wants a session and a number, as the real one does.
    vy::BackendClient anonymous(QString::fromStdString(m_stub.base_url()), std::nullopt, QStringLiteral("dev-stub"));
    QVERIFY_THROWS_EXCEPTION(vy::BackendAuthError, anonymous.parse_purchase(law, number));
    try {
        client.parse_purchase(law, QString());
        QFAIL("an empty number is refused");
    } catch (const vy::BackendError &e) {
        QCOMPARE(e.status_code(), std::optional<int>(422));
    }
}

// The sample catalogue is made once and kept between requests; a list put in
// its place and taken back again must still reach the next search.
void TestBackendStub::purchaseCatalogueFollowsPutAndDelete()
{
    m_stub.reset();
    m_stub.add_user("anna@example.ru", "pw");
    const QString base = QString::fromStdString(m_stub.base_url());
    vy::BackendClient client(base, std::nullopt, QStringLiteral("dev-stub"));
    client.login(QStringLiteral("anna@example.ru"), QStringLiteral("pw"));
    const auto total = [&] { return client.search_purchases().value("total_count", -1); };
    const auto first_link = [&] {
        return client.get_purchase_details(QStringLiteral("00000000-0000-4000-8000-000000000001"))
            .value("link", std::string());
    };

    QCOMPARE(total(), 120);
    QCOMPARE(first_link(), m_stub.base_url() + "/purchase-card/0373200000126000001");

    vy::http::HttpClient http(base, vy::http::ClientOptions { vy::http::TimeoutSet::all(10), vy::http::Protocols::HttpAndHttps });
    vy::http::RequestOptions put;
    put.body = QByteArray(R"([{"id": "only", "title": "Поставка мела", "link": "{stub}/only"}])");
    put.content_type = "application/json";
    QCOMPARE(http.send("PUT", QStringLiteral("/__stub/purchases"), put).status, 204);
    QCOMPARE(total(), 1);
    QCOMPARE(client.get_purchase_details(QStringLiteral("only")).value("link", std::string()),
        m_stub.base_url() + "/only");

    QCOMPARE(http.send("DELETE", QStringLiteral("/__stub/purchases")).status, 204);
    QCOMPARE(total(), 120);
    QCOMPARE(first_link(), m_stub.base_url() + "/purchase-card/0373200000126000001");
}

// Two stand-ins on one port would split the requests between them, and a
// test would see the other one's tokens; the second must refuse to start.
void TestBackendStub::busyPortIsRefused()
{
    BackendStub first;
    const int port = first.start();
    QVERIFY(port > 0);

    BackendStub second(on_port(port));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, second.start());

    // The program on a busy port leaves the authority file that the running
    // stand-in's clients trust as it was, and writes none where there was none.
    const QString kept = m_sandbox.file(QStringLiteral("kept-ca.pem"));
    const QString absent = m_sandbox.file(QStringLiteral("absent-ca.pem"));
    vy::test::write_file(kept, QByteArrayLiteral("the running stand-in's authority"));
    for (const QString &ca_out : { kept, absent }) {
        QProcess program;
        program.start(QStringLiteral(VY_BACKEND_STUB_PROGRAM),
            { QStringLiteral("--port"), QString::number(port), QStringLiteral("--tls"), QStringLiteral("--ca-out"),
                ca_out });
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 1);
    }
    QCOMPARE(vy::test::read_file(kept), QByteArrayLiteral("the running stand-in's authority"));
    QVERIFY(!QFileInfo::exists(absent));
    first.stop();
}

// A stand-in started again on the port of one that served a request and
// stopped takes the port over, although the old connection still lingers.
void TestBackendStub::stoppedStandInsPortCanBeTakenAgain()
{
    int port = 0;
    {
        BackendStub first;
        port = first.start();
        vy::http::HttpClient client(QString::fromStdString(first.base_url()),
            vy::http::ClientOptions { vy::http::TimeoutSet { 5, 5, 5, 5 }, vy::http::Protocols::HttpAndHttps, 1, {} });
        QVERIFY(client.send("GET", QStringLiteral("/api/v1/health")).status > 0);
        first.stop();
    }
    BackendStub again(on_port(port));
    QCOMPARE(again.start(), port);
    again.stop();
}

QTEST_GUILESS_MAIN(TestBackendStub)
#include "tst_backend_stub.moc"
