#include "platform/paths.h"
#include "backend_stub.h"
#include "log_capture.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "test_support.h"

#include "backend_test_support.h"

#include <QtTest>

using Json = nlohmann::ordered_json;
using vy::BackendClient;
using vy::http::TimeoutSet;
using vy::http::TransportError;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;
using vy::test::cause_kind;

namespace {

const QString DEVICE = QStringLiteral("dev-1234");

std::string header_of(const vy::stub::ReceivedRequest &r, const char *name)
{
    return r.has_header(name) ? r.header(name) : std::string("<none>");
}


CannedAnswer always(CannedAnswer answer)
{
    answer.times = 0;
    return answer;
}


} // namespace

class TestBackendClient : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    std::vector<double> m_sleeps;
    std::unique_ptr<BackendClient> m_client;

    std::unique_ptr<BackendClient> makeClient(
        std::optional<QString> base = std::nullopt, std::optional<TimeoutSet> timeout = std::nullopt)
    {
        auto client = std::make_unique<BackendClient>(base, timeout, DEVICE);
        client->set_retry_sleep([this](double seconds) { m_sleeps.push_back(seconds); });
        return client;
    }

    std::string base() const { return m_stub.base_url(); }

private Q_SLOTS:
    void initTestCase();
    void init();

    void addressesAndHeaders();
    void loginKeepsTheAnswersToken();
    void registrationBodies();
    void retries_data();
    void retries();
    void refusedConnection();
    void readTimeoutIsAConnectionError();
    void unresolvableHostIsNotRetried();
    void selfSignedCertificateIsRefused();
    void storageSettings();
    void storageRoundTripWithTheStub();
    void parserStrategy_data();
    void parserStrategy();
    void purchaseDetailsFallback_data();
    void purchaseDetailsFallback();
    void archives();
    void formatAndValueErrors();
    void queriesPathsAndBodies();
    void pathPiecesAreOneSegment_data();
    void pathPiecesAreOneSegment();
    void profileWithATokenOfItsOwn();
    void badExplicitBaseUrl();
    void credentialsInTheAddressNeverTravel();
    void requestBodies_data();
    void requestBodies();
    void onlySuccessStatusesSucceed_data();
    void onlySuccessStatusesSucceed();
};

void TestBackendClient::initTestCase()
{
    m_stub.start();
    vy::test::write_file(vy::get_config_path(), Json { { "base_url", base() + "/" } }.dump().c_str());
    QCOMPARE(vy::get_backend_base_url(), QString::fromStdString(base()));
}

void TestBackendClient::init()
{
    m_stub.reset();
    m_sleeps.clear();
    m_client = makeClient();
}

void TestBackendClient::addressesAndHeaders()
{
    QCOMPARE(m_client->base_url(), QString::fromStdString(base()));
    QCOMPARE(m_client->api_base(), QString::fromStdString(base() + "/api"));
    QCOMPARE(m_client->api_v1_base(), QString::fromStdString(base() + "/api/v1"));

    m_stub.script("GET", "/api/v1/org/me", always(CannedAnswer::json(200, Json::object())));
    m_stub.script("POST", "/api/v1/auth/refresh", CannedAnswer::json(200, { { "access_token", "" } }));

    m_client->get_org_me();
    m_client->set_token(QStringLiteral("tok-1"));
    m_client->get_org_me();
    m_client->refresh_session(QStringLiteral("r-1"));
    m_client->set_token(std::nullopt);
    m_client->get_org_me();

    const auto me = m_stub.requests_to("/api/v1/org/me");
    QCOMPARE(me.size(), size_t(3));
    QCOMPARE(header_of(me[0], "Authorization"), std::string("<none>"));
    QCOMPARE(header_of(me[0], "X-Device-ID"), DEVICE.toStdString());
    QCOMPARE(header_of(me[1], "Authorization"), std::string("Bearer tok-1"));
    QCOMPARE(header_of(me[2], "Authorization"), std::string("<none>"));

    const auto refresh = m_stub.requests_to("/api/v1/auth/refresh");
    QCOMPARE(refresh.size(), size_t(1));
    QCOMPARE(header_of(refresh[0], "Authorization"), std::string("<none>"));
    QCOMPARE(header_of(refresh[0], "X-Device-ID"), DEVICE.toStdString());
    QCOMPARE(refresh[0].body, std::string(R"({"refresh_token":"r-1"})"));
    QCOMPARE(header_of(refresh[0], "Content-Type"), std::string("application/json"));

    // A bare pool (the update check's road) adds no header of its own.
    auto bare = vy::create_http_client(QString::fromStdString(base() + "/api/v1"), vy::UPDATE_MANIFEST_TIMEOUT);
    vy::http::RequestOptions query;
    query.query = { { QStringLiteral("edition"), QStringLiteral("multi") } };
    QCOMPARE(bare->send("GET", QStringLiteral("client/version"), query).status, 200);
    const auto version = m_stub.requests_to("/api/v1/client/version");
    QCOMPARE(version.size(), size_t(1));
    QVERIFY(!version[0].has_header("Authorization"));
    QVERIFY(!version[0].has_header("X-Device-ID"));
    QCOMPARE(version[0].param("edition"), std::optional<std::string>("multi"));
}

void TestBackendClient::loginKeepsTheAnswersToken()
{
    m_stub.add_user("anna@example.ru", "пароль-1", "Анна", "ООО Ромашка", "owner");
    const Json answer = m_client->login(QStringLiteral("anna@example.ru"), QStringLiteral("пароль-1"));
    const auto sent = m_stub.requests_to("/api/v1/auth/login");
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0].json().dump(),
        Json::parse(R"({"email":"anna@example.ru","password":"пароль-1","device_id":"dev-1234","fingerprint":null})")
            .dump());
    QCOMPARE(
        m_client->token(), std::optional<QString>(QString::fromStdString(answer["access_token"].get<std::string>())));

    // Later requests carry it; the stub knows the session.
    QCOMPARE(QString::fromStdString(m_client->get_org_me()["organization"]["name"].get<std::string>()),
        QStringLiteral("ООО Ромашка"));

    // Answers without a usable token leave the held one alone.
    const auto held = m_client->token();
    m_stub.script("POST", "/api/v1/auth/login", CannedAnswer::json(200, { { "refresh_token", "r" } }));
    m_stub.script("POST", "/api/v1/auth/login", CannedAnswer::json(200, { { "access_token", "" } }));
    m_client->login(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("other-device"));
    m_client->login(QStringLiteral("a"), QStringLiteral("b"));
    QCOMPARE(m_client->token(), held);
    QCOMPARE(m_stub.requests_to("/api/v1/auth/login")[1].json()["device_id"].get<std::string>(),
        std::string("other-device"));

    // A refused sign-in is typed with the server's text.
    try {
        m_client->login(QStringLiteral("anna@example.ru"), QStringLiteral("wrong"));
        QFAIL("wrong password accepted");
    } catch (const vy::BackendAuthError &e) {
        QCOMPARE(e.message(), QStringLiteral("Неправильный логин или пароль"));
        QCOMPARE(e.status_code(), std::optional<int>(401));
    }
}

void TestBackendClient::registrationBodies()
{
    m_client->register_user(QStringLiteral("b@example.ru"), QStringLiteral("pw"));
    m_client->register_with_org(QStringLiteral("ООО Ландыш"), QStringLiteral("c@example.ru"), QStringLiteral("pw"),
        std::nullopt, std::nullopt, std::nullopt, QStringLiteral("Вера"));
    QCOMPARE(m_stub.requests_to("/api/v1/auth/register")[0].body,
        std::string(R"({"email":"b@example.ru","password":"pw","full_name":null})"));
    QCOMPARE(m_stub.requests_to("/api/v1/auth/register_with_org")[0].body,
        Json::parse(R"({"org_name":"ООО Ландыш","admin_email":"c@example.ru","password":"pw","inn":null,)"
                    R"("device_id":"dev-1234","fingerprint":null,"full_name":"Вера"})")
            .dump());

    try {
        m_client->register_user(QStringLiteral("b@example.ru"), QStringLiteral("pw"), QStringLiteral("Б"));
        QFAIL("duplicate registration accepted");
    } catch (const vy::BackendError &e) {
        QCOMPARE(e.status_code(), std::optional<int>(400));
        QVERIFY(!e.message().isEmpty());
    }
}

void TestBackendClient::retries_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("answers"); // status, "cut" (broken off) or status:detail
    QTest::addColumn<int>("requests");
    QTest::addColumn<QList<double>>("sleeps");
    QTest::addColumn<QString>("failure"); // empty: success; "connection": BackendConnectionError

    const QString server = QStringLiteral("Ошибка сервера. Попробуйте позже.");
    QTest::newRow("GET 503 503 200") << "GET" << QStringList { "503", "503", "200" } << 3 << QList<double> { 0.5, 1.0 }
                                     << "";
    QTest::newRow("GET 503 three times") << "GET" << QStringList { "503", "503", "503" } << 3
                                         << QList<double> { 0.5, 1.0 } << server;
    QTest::newRow("GET last 502 with detail") << "GET" << QStringList { "500", "504", "502:шлюз недоступен" } << 3
                                              << QList<double> { 0.5, 1.0 } << "шлюз недоступен";
    QTest::newRow("GET 408 then 200") << "GET" << QStringList { "408", "200" } << 2 << QList<double> { 0.5 } << "";
    QTest::newRow("GET 404 not retried") << "GET" << QStringList { "404" } << 1 << QList<double> {}
                                         << "Ошибка запроса. Попробуйте позже.";
    QTest::newRow("GET broken off then 200")
        << "GET" << QStringList { "cut", "200" } << 2 << QList<double> { 0.5 } << "";
    QTest::newRow("GET broken off three times")
        << "GET" << QStringList { "cut", "cut", "cut" } << 3 << QList<double> { 0.5, 1.0 } << "connection";
    QTest::newRow("POST 503 once") << "POST" << QStringList { "503", "200" } << 1 << QList<double> {} << server;
    QTest::newRow("POST broken off once")
        << "POST" << QStringList { "cut", "200" } << 1 << QList<double> {} << "connection";
}

void TestBackendClient::retries()
{
    QFETCH(QString, method);
    QFETCH(QStringList, answers);
    QFETCH(int, requests);
    QFETCH(QList<double>, sleeps);
    QFETCH(QString, failure);

    const std::string path = method == QLatin1String("GET") ? "/api/v1/org/me" : "/api/v1/sync/push";
    for (const QString &a : answers) {
        CannedAnswer canned = CannedAnswer::json(200, { { "ok", true } });
        if (a == QLatin1String("cut")) {
            canned.cut_after_bytes = 3;
        } else {
            const QStringList parts = a.split(QLatin1Char(':'));
            canned = parts.size() > 1 ? CannedAnswer::json(parts[0].toInt(), { { "detail", parts[1].toStdString() } })
                                      : CannedAnswer::json(parts[0].toInt(), { { "ok", parts[0] == "200" } });
        }
        m_stub.script(method.toStdString(), path, canned);
    }

    QString got;
    try {
        const Json answer = method == QLatin1String("GET") ? m_client->get_org_me() : m_client->push_sync_state();
        QVERIFY(answer["ok"].get<bool>());
    } catch (const vy::BackendConnectionError &e) {
        got = QStringLiteral("connection");
        QCOMPARE(e.message(), vy::CONNECTION_ERROR_MESSAGE);
        QVERIFY(!e.status_code());
    } catch (const vy::BackendError &e) {
        got = e.message();
        QCOMPARE(e.status_code(), std::optional<int>(answers.at(requests - 1).split(':').first().toInt()));
    }
    QCOMPARE(got, failure);
    QCOMPARE(int(m_stub.requests_to(path).size()), requests);
    QCOMPARE(QList<double>(m_sleeps.begin(), m_sleeps.end()), sleeps);
}

void TestBackendClient::refusedConnection()
{
    BackendStub gone;
    gone.start();
    const QString url = QString::fromStdString(gone.base_url());
    gone.stop();
    auto client = makeClient(url);
    vy::test::LogCapture capture;
    try {
        client->get_org_users();
        QFAIL("nothing listens there");
    } catch (const vy::BackendConnectionError &e) {
        QCOMPARE(e.message(), vy::CONNECTION_ERROR_MESSAGE);
        QVERIFY(!e.status_code());
        QCOMPARE(cause_kind(e), std::optional<TransportError::Kind>(TransportError::Kind::ConnectionRefused));
    }
    QCOMPARE(QList<double>(m_sleeps.begin(), m_sleeps.end()), (QList<double> { 0.5, 1.0 }));
    QVERIFY(capture.contains(spdlog::level::warn,
        QStringLiteral("Backend request failed: GET ") + url
            + QStringLiteral("/api/v1/org/users. Detail=Соединение с 127.0.0.1 отклонено.")));
}

void TestBackendClient::readTimeoutIsAConnectionError()
{
    CannedAnswer stalled = CannedAnswer::json(200, Json::object());
    stalled.delay_ms = 10000;
    m_stub.script("POST", "/api/v1/sync/push", stalled);
    auto client = makeClient(QString::fromStdString(base()), TimeoutSet { 5, 0.4, 5, 5 });
    vy::test::LogCapture capture;
    try {
        client->push_sync_state();
        QFAIL("a stalled answer must time out");
    } catch (const vy::BackendConnectionError &e) {
        QCOMPARE(cause_kind(e), std::optional<TransportError::Kind>(TransportError::Kind::ReadTimeout));
    }
    QVERIFY(m_sleeps.empty());
    QVERIFY(capture.contains(spdlog::level::warn, QStringLiteral("Сервер не ответил вовремя для ")));
}

void TestBackendClient::unresolvableHostIsNotRetried()
{
    auto client = makeClient(QStringLiteral("http://vornaly-backend.invalid"), TimeoutSet { 3, 3, 3, 3 });
    try {
        client->get_org_me();
        QFAIL("a host under .invalid cannot resolve");
    } catch (const vy::BackendConnectionError &e) {
        if (cause_kind(e) != TransportError::Kind::NameResolution)
            QSKIP("the resolver on this machine did not answer in time");
    }
    QVERIFY(m_sleeps.empty());
}

void TestBackendClient::selfSignedCertificateIsRefused()
{
    vy::stub::StubOptions options;
    options.tls = true;
    BackendStub tls(options);
    tls.start();
    auto client = makeClient(QString::fromStdString(tls.base_url()));
    try {
        client->get_org_me();
        QFAIL("a self-signed certificate must be refused");
    } catch (const vy::BackendConnectionError &e) {
        QCOMPARE(cause_kind(e), std::optional<TransportError::Kind>(TransportError::Kind::Certificate));
    }
    QVERIFY(m_sleeps.empty()); // a certificate failure is final
    QVERIFY(tls.requests().empty());
}

void TestBackendClient::storageSettings()
{
    const std::string path = "/api/v1/org/storage-config";
    m_stub.script("GET", path, CannedAnswer::json(404, { { "detail", "Not configured" } }));
    m_stub.script("GET", path, CannedAnswer::text(204, ""));
    m_stub.script("GET", path, CannedAnswer::json(200, { { "host", "db" }, { "password", nullptr } }));
    QVERIFY(!m_client->get_org_storage());
    QVERIFY(!m_client->get_org_storage());
    const auto withPassword = m_client->get_org_storage();
    QVERIFY(withPassword);
    QVERIFY(withPassword->has_password);
    QVERIFY(!withPassword->storage_pg_password);

    m_stub.script("GET", path, CannedAnswer::json(401, { { "detail", "Not authenticated" } }));
    QVERIFY_THROWS_EXCEPTION(vy::BackendAuthError, m_client->get_org_storage());

    vy::OrgStorageSettings sent;
    sent.storage_pg_host = QStringLiteral("db.local");
    sent.storage_pg_password = QStringLiteral("typed");
    sent.tender_share_path = QStringLiteral("\\\\srv\\t");
    m_stub.script("PUT", path, CannedAnswer::text(204, ""));
    m_stub.script("PUT", path, CannedAnswer::text(200, "saved", "text/plain"));
    m_stub.script("PUT", path, CannedAnswer::json(200, { { "host", "db.local" }, { "has_password", true } }));
    QCOMPARE(m_client->save_org_storage(sent), sent);
    QCOMPARE(m_client->save_org_storage(sent), sent);
    const auto answered = m_client->save_org_storage(sent);
    QVERIFY(answered.has_password);
    QVERIFY(!answered.storage_pg_password);
    const auto puts = m_stub.requests_to(path);
    QCOMPARE(puts.back().method, std::string("PUT"));
    QCOMPARE(QString::fromStdString(puts.back().body), QString::fromStdString(sent.to_payload().dump()));
}

void TestBackendClient::storageRoundTripWithTheStub()
{
    m_stub.add_user("owner@example.ru", "pw", "Owner", "ООО Ромашка", "owner");
    m_client->login(QStringLiteral("owner@example.ru"), QStringLiteral("pw"));
    QVERIFY(!m_client->get_org_storage());

    vy::OrgStorageSettings s;
    s.storage_pg_host = QStringLiteral("pg.corp");
    s.storage_pg_port = 6432;
    s.storage_pg_dbname = QStringLiteral("tenders");
    s.storage_pg_password = QStringLiteral("db-secret");
    s.tender_share_path = QStringLiteral("\\\\srv\\tenders");
    const auto saved = m_client->save_org_storage(s);
    const auto loaded = m_client->get_org_storage();
    QVERIFY(loaded);
    QCOMPARE(*loaded, saved);
    QVERIFY(loaded->has_password);
    QVERIFY(!loaded->storage_pg_password);
    QVERIFY(loaded->is_complete());
    QCOMPARE(loaded->storage_pg_port, std::optional<int>(6432));
}

void TestBackendClient::parserStrategy_data()
{
    QTest::addColumn<QString>("priority"); // "<setting>": from the settings store
    QTest::addColumn<QString>("tail"); // the body after law and purchase_number

    QTest::newRow("html-first, lower case with dash") << "html-first"
                                                      << R"("strategy":"html_first","parserPriority":"html_first")";
    QTest::newRow("HTML") << "HTML"
                          << R"("strategy":"html_first","parserPriority":"html_first")";
    QTest::newRow("enum spelling") << " ParserStrategy.SOAP "
                                   << R"("strategy":"soap_first","parserPriority":"soap_first")";
    QTest::newRow("enum spelling in other case is kept") << "parserstrategy.soap"
                                                         << R"("strategy":"soap_first")";
    QTest::newRow("SOAP_ONLY") << "SOAP_ONLY"
                               << R"("strategy":"soap_only")";
    QTest::newRow("html only") << "html_only"
                               << R"("strategy":"html_only")";
    QTest::newRow("AUTO") << "AUTO"
                          << R"("strategy":"soap_first")";
    QTest::newRow("empty") << ""
                           << R"("strategy":"soap_first")";
    QTest::newRow("setting default") << "<setting>"
                                     << R"("strategy":"soap_first")";
}

void TestBackendClient::parserStrategy()
{
    QFETCH(QString, priority);
    QFETCH(QString, tail);
    m_stub.script("POST", "/api/v1/parser/parse_purchase", CannedAnswer::json(200, { { "project", Json::object() } }));
    const std::optional<QString> given
        = priority == QLatin1String("<setting>") ? std::nullopt : std::optional<QString>(priority);
    m_client->parse_purchase(QStringLiteral("44"), QStringLiteral("0373100000124000001"), given);
    QCOMPARE(QString::fromStdString(m_stub.requests_to("/api/v1/parser/parse_purchase").at(0).body),
        QStringLiteral(R"({"law":"44","purchase_number":"0373100000124000001",)") + tail + QLatin1Char('}'));
}

void TestBackendClient::purchaseDetailsFallback_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second"); // 0: never asked
    QTest::addColumn<QString>("failure");

    QTest::newRow("new path answers") << 200 << 0 << "";
    QTest::newRow("old path answers") << 404 << 200 << "";
    QTest::newRow("neither") << 404 << 404 << "Карточка закупки не найдена или недоступна на текущей версии сервера.";
    QTest::newRow("server error is not a fallback") << 500 << 0 << "Ошибка сервера. Попробуйте позже.";
}

void TestBackendClient::purchaseDetailsFallback()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QString, failure);
    m_stub.script("GET", "/api/v1/purchase-search/details",
        CannedAnswer::json(first,
            first == 200       ? Json { { "id", "new" } }
                : first == 404 ? Json { { "detail", "Not Found" } }
                               : Json::object()));
    m_stub.script("GET", "/api/v1/purchase-search/P-1",
        CannedAnswer::json(
            second == 0 ? 200 : second, second == 200 ? Json { { "id", "old" } } : Json { { "detail", "not found" } }));
    try {
        const Json card = m_client->get_purchase_details(QStringLiteral(" P-1 "));
        QVERIFY(failure.isEmpty());
        QCOMPARE(card["id"].get<std::string>(), std::string(second == 200 ? "old" : "new"));
    } catch (const vy::BackendError &e) {
        QCOMPARE(e.message(), failure);
        QCOMPARE(e.status_code(), std::optional<int>(first == 500 ? 500 : 404));
    }
    const auto asked = m_stub.requests_to("/api/v1/purchase-search/details");
    QCOMPARE(asked.size(), size_t(1));
    QCOMPARE(asked[0].param("purchase_id"), std::optional<std::string>("P-1"));
    QCOMPARE(m_stub.requests_to("/api/v1/purchase-search/P-1").size(), size_t(second == 0 ? 0 : 1));
}

void TestBackendClient::archives()
{
    const std::string xml = "/api/eis/purchase/0123/xml/archive";
    const std::string attachments = "/api/eis/public/purchase/0123/attachments/archive";
    m_stub.script("GET", xml, CannedAnswer::json(409, { { "detail", "Архив формируется" } }));
    m_stub.script("GET", attachments, CannedAnswer::text(409, ""));
    m_stub.script("GET", xml, CannedAnswer::json(401, { { "detail", "Invalid token" } }));
    CannedAnswer zip = CannedAnswer::text(200, std::string("PK\x03\x04zip", 7), "application/zip");
    zip.headers.emplace_back("Content-Disposition", "attachment; filename=\"0123.zip\"");
    m_stub.script("GET", attachments, zip);

    try {
        m_client->fetch_purchase_xml_archive(QStringLiteral("0123"));
        QFAIL("409 means not ready");
    } catch (const vy::BackendArchiveNotReady &e) {
        QCOMPARE(e.message(), QStringLiteral("Архив формируется"));
        QVERIFY(!e.status_code());
    }
    try {
        m_client->fetch_public_purchase_attachments_archive(QStringLiteral("0123"));
        QFAIL("409 means not ready");
    } catch (const vy::BackendArchiveNotReady &e) {
        QCOMPARE(e.message(), vy::BackendArchiveNotReady::DEFAULT_MESSAGE);
    }
    QVERIFY_THROWS_EXCEPTION(vy::BackendAuthError, m_client->fetch_purchase_xml_archive(QStringLiteral("0123")));
    const auto raw = m_client->fetch_public_purchase_attachments_archive(QStringLiteral("0123"));
    QCOMPARE(raw.body, QByteArray("PK\x03\x04zip", 7));
    QCOMPARE(raw.header("content-disposition"), std::optional<QByteArray>("attachment; filename=\"0123.zip\""));
}

void TestBackendClient::formatAndValueErrors()
{
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::json(200, Json::array()));
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::text(200, "not json"));
    try {
        m_client->get_org_me();
        QFAIL("an array is no object");
    } catch (const vy::BackendFormatError &e) {
        QCOMPARE(e.message(), QStringLiteral("Unexpected org/me response format"));
    }
    try {
        m_client->get_org_me();
        QFAIL("text is no JSON");
    } catch (const vy::BackendFormatError &e) {
        QVERIFY(e.message() != QStringLiteral("Unexpected org/me response format"));
    }

    m_stub.script("GET", "/api/v1/tzooz/by-number/0123", CannedAnswer::text(200, "<xml/>"));
    m_stub.script("GET", "/api/v1/tzooz/by-number/0123", CannedAnswer::json(200, Json::array()));
    try {
        m_client->fetch_tzooz_by_purchase_number(QStringLiteral(" 0123 "));
        QFAIL("xml is no JSON");
    } catch (const vy::BackendFormatError &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Unexpected TZ/OOZ response: ")), qPrintable(e.message()));
    }
    try {
        m_client->fetch_tzooz_by_purchase_number(QStringLiteral("0123"));
        QFAIL("an array is no object");
    } catch (const vy::BackendFormatError &e) {
        QCOMPARE(e.message(), QStringLiteral("Unexpected TZ/OOZ response format"));
    }

    m_stub.clear_requests();
    const auto value_error = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const vy::BackendValueError &e) {
            return e.message();
        }
        return QString();
    };
    QCOMPARE(value_error([this] { m_client->fetch_tzooz_by_purchase_number(QStringLiteral("  ")); }),
        QStringLiteral("Purchase number is required"));
    QCOMPARE(value_error([this] { m_client->resolve_contract_reestr_number(QString()); }),
        QStringLiteral("Purchase number is required to resolve registry number"));
    QCOMPARE(value_error([this] { m_client->get_purchase_details(QStringLiteral(" ")); }),
        QStringLiteral("purchase_id is required"));
    QCOMPARE(value_error([] { vy::fetch_user_info(QString()); }),
        QStringLiteral("Token is required for authorized requests"));
    QVERIFY(m_stub.requests().empty());
}

void TestBackendClient::pathPiecesAreOneSegment_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("piece");
    QTest::addColumn<QString>("sent"); // the raw path the stand-in receives; empty: nothing may be sent

    struct Endpoint {
        const char *name;
        const char *before;
        const char *after;
        bool trims;
    };
    const Endpoint endpoints[] = {
        { "tzooz", "/api/v1/tzooz/by-number/", "", true },
        { "purchase card", "/api/v1/purchase-search/", "", true },
        { "sync progress", "/api/v1/projects/sync/progress/", "", false },
        { "sync result", "/api/v1/projects/sync/result/", "", false },
        { "xml archive", "/api/eis/purchase/", "/xml/archive", false },
        { "attachments archive", "/api/eis/public/purchase/", "/attachments/archive", false },
        { "execution docs", "/api/v1/contracts/", "/execution/docs", false },
    };
    const std::pair<const char *, const char *> sent_pieces[] = {
        { "0373100000123000001", "0373100000123000001" },
        { "x/../../../v1/user/me?a=", "x%2F..%2F..%2F..%2Fv1%2Fuser%2Fme%3Fa%3D" },
        { "../../org/users", "..%2F..%2Forg%2Fusers" },
        { "12/34", "12%2F34" },
        { "1#2 3%", "1%232%203%25" },
    };
    for (const Endpoint &e : endpoints) {
        for (const auto &[piece, encoded] : sent_pieces)
            QTest::addRow("%s: %s", e.name, piece)
                << e.name << piece << QString::fromLatin1(e.before) + QLatin1String(encoded) + QLatin1String(e.after);
        for (const char *refused : { "", ".", ".." })
            QTest::addRow("%s: '%s' refused", e.name, refused) << e.name << refused << QString();
        // Trimmed pieces are judged after trimming; the others as they are.
        QTest::addRow("%s: ' .. '", e.name)
            << e.name << " .. "
            << (e.trims ? QString()
                        : QString::fromLatin1(e.before) + QLatin1String("%20..%20") + QLatin1String(e.after));
    }
}

// Every piece an argument puts into a path reaches the server as one segment:
// it can neither climb out of its route nor split into more segments.
void TestBackendClient::pathPiecesAreOneSegment()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, piece);
    QFETCH(QString, sent);

    const std::map<QString, std::function<void(BackendClient &)>> calls {
        { "tzooz", [&piece](BackendClient &c) { c.fetch_tzooz_by_purchase_number(piece); } },
        { "purchase card", [&piece](BackendClient &c) { c.get_purchase_details(piece); } },
        { "sync progress", [&piece](BackendClient &c) { c.get_projects_sync_progress(piece); } },
        { "sync result", [&piece](BackendClient &c) { c.get_projects_sync_result(piece); } },
        { "xml archive", [&piece](BackendClient &c) { c.fetch_purchase_xml_archive(piece); } },
        { "attachments archive", [&piece](BackendClient &c) { c.fetch_public_purchase_attachments_archive(piece); } },
        { "execution docs", [&piece](BackendClient &c) { c.list_execution_documents(piece); } },
    };
    m_stub.add_user("anna@example.ru", "pw");
    m_client->set_token(QString::fromStdString(m_stub.issue_access_token("anna@example.ru")));

    std::optional<QString> refusal;
    try {
        calls.at(endpoint)(*m_client);
    } catch (const vy::BackendValueError &e) {
        refusal = e.message();
    } catch (const std::exception &) {
        // Whatever the stand-in answers: only the path that went out counts here.
    }

    const auto received = m_stub.requests();
    if (sent.isEmpty()) {
        QVERIFY2(refusal && !refusal->isEmpty(), "an unusable piece fails as invalid input");
        QVERIFY(received.empty());
        return;
    }
    QVERIFY2(!refusal, qPrintable(refusal.value_or(QString())));
    QCOMPARE(m_stub.requests_to_raw(sent.toStdString()).size(), size_t(1));
    for (const auto &r : received) {
        // The card's first request asks by query; the path of the other is the piece's.
        QVERIFY2(
            r.raw_path() == sent.toStdString() || r.raw_path() == "/api/v1/purchase-search/details", r.target.c_str());
    }
}

void TestBackendClient::queriesPathsAndBodies()
{
    const QString doc = QStringLiteral("https://zakupki.example/file?uid=A1&x=1 2");
    m_stub.script("GET", "/api/eis/purchase/docs/download", CannedAnswer::text(200, "%PDF", "application/pdf"));
    QCOMPARE(m_client->download_purchase_doc(doc).body, QByteArray("%PDF"));
    QCOMPARE(m_stub.requests_to("/api/eis/purchase/docs/download")[0].param("url"),
        std::optional<std::string>(doc.toStdString()));

    const std::string docs = "/api/v1/contracts/0123/execution/docs";
    m_stub.script("GET", docs, always(CannedAnswer::json(200, { { "documents", Json::array() } })));
    m_client->list_execution_documents(QStringLiteral("0123"), QStringLiteral("R-77"));
    m_client->list_execution_documents(QStringLiteral("0123"));
    QCOMPARE(m_stub.requests_to(docs)[0].param("reestrNumber"), std::optional<std::string>("R-77"));
    QVERIFY(!m_stub.requests_to(docs)[1].param("reestrNumber"));

    m_stub.script("POST", "/api/v1/projects/sync/run", always(CannedAnswer::json(200, { { "job_id", "j1" } })));
    m_client->run_projects_sync(QStringLiteral("pre_signing"), QStringLiteral("check"));
    m_client->run_projects_sync(QStringLiteral("pre_signing"), QStringLiteral("sync"), Json::array({ 3, 5 }));
    m_client->run_projects_sync(QStringLiteral("pre_signing"), QStringLiteral("sync"), Json::array());
    const auto runs = m_stub.requests_to("/api/v1/projects/sync/run");
    QCOMPARE(runs[0].body, std::string(R"({"scope":"pre_signing","mode":"check"})"));
    QCOMPARE(runs[1].body, std::string(R"({"scope":"pre_signing","mode":"sync","project_ids":[3,5]})"));
    QCOMPARE(runs[2].body, std::string(R"({"scope":"pre_signing","mode":"sync"})"));

    m_stub.script("POST", "/api/v1/sync/push", CannedAnswer::json(200, Json::object()));
    m_client->push_sync_state(Json::array({ { { "id", 1 } } }));
    QCOMPARE(m_stub.requests_to("/api/v1/sync/push")[0].body,
        std::string(R"({"project_state":[{"id":1}],"user_settings":[],"project_events":[]})"));

    m_stub.script("GET", "/api/v1/projects/sync/progress/j1", CannedAnswer::json(200, { { "state", "running" } }));
    m_stub.script("GET", "/api/v1/projects/sync/result/j1", CannedAnswer::json(200, { { "processed", 2 } }));
    QCOMPARE(
        m_client->get_projects_sync_progress(QStringLiteral("j1"))["state"].get<std::string>(), std::string("running"));
    QCOMPARE(m_client->get_projects_sync_result(QStringLiteral("j1"))["processed"].get<int>(), 2);

    m_stub.script("GET", "/api/v1/tzooz/by-number/0123", CannedAnswer::json(200, { { "positions", Json::array() } }));
    m_client->fetch_tzooz_by_purchase_number(QStringLiteral("0123"), true);
    QCOMPARE(m_stub.requests_to("/api/v1/tzooz/by-number/0123")[0].param("raw"), std::optional<std::string>("1"));

    m_stub.script(
        "POST", "/api/v1/contracts/resolve-reestr-number", CannedAnswer::json(200, { { "reestr_number", "R" } }));
    m_client->resolve_contract_reestr_number(QStringLiteral(" 0123 "));
    QCOMPARE(m_stub.requests_to("/api/v1/contracts/resolve-reestr-number")[0].body,
        std::string(R"({"purchase_number":"0123"})"));

    m_stub.script("POST", "/api/v1/purchase-search/search", CannedAnswer::json(200, { { "items", Json::array() } }));
    m_client->search_purchases(Json { { "PageNumber", 2 }, { "Text", "бумага" } });
    QCOMPARE(m_stub.requests_to("/api/v1/purchase-search/search")[0].body,
        std::string(R"({"PageNumber":2,"Text":"бумага"})"));
}

void TestBackendClient::profileWithATokenOfItsOwn()
{
    m_stub.add_user("anna@example.ru", "pw", "Анна", "ООО Ромашка", "admin");
    const QString token = QString::fromStdString(m_stub.issue_access_token("anna@example.ru"));
    m_client->set_token(QStringLiteral("the-shared-clients-token"));

    const vy::UserInfo me = vy::fetch_user_info(token, DEVICE);
    QCOMPARE(me.email, QStringLiteral("anna@example.ru"));
    QCOMPARE(me.full_name, std::optional<QString>(QStringLiteral("Анна")));
    QCOMPARE(me.role, std::optional<QString>(QStringLiteral("admin")));
    QVERIFY(me.org_id);
    const auto asked = m_stub.requests_to("/api/v1/user/me");
    QCOMPARE(header_of(asked[0], "Authorization"), "Bearer " + token.toStdString());
    QCOMPARE(header_of(asked[0], "X-Device-ID"), DEVICE.toStdString());

    vy::fetch_user_info(token);
    QVERIFY(!m_stub.requests_to("/api/v1/user/me")[1].has_header("X-Device-ID"));

    try {
        vy::fetch_user_info(QStringLiteral("revoked"));
        QFAIL("an unknown token is refused");
    } catch (const vy::BackendAuthError &e) {
        QCOMPARE(e.message(), QStringLiteral("Сессия истекла. Войдите снова."));
    }
}

void TestBackendClient::badExplicitBaseUrl()
{
    vy::test::LogCapture capture;
    QVERIFY_THROWS_EXCEPTION(
        vy::BackendConfigurationError, BackendClient(QStringLiteral("https:///x"), std::nullopt, DEVICE));
    QVERIFY(capture.contains(spdlog::level::err,
        QStringLiteral("Backend base URL is not configured: invalid backend URL: 'https:///x'")));
    QCOMPARE(BackendClient(QStringLiteral(" 203.0.113.7:9000/api/v1/ "), std::nullopt, DEVICE).api_v1_base(),
        QStringLiteral("https://203.0.113.7:9000/api/v1"));
}

void TestBackendClient::credentialsInTheAddressNeverTravel()
{
    BackendStub gone;
    gone.start();
    const std::string port = std::to_string(gone.port());
    gone.stop();
    vy::test::LogCapture capture;

    // libcurl would turn them into a Basic Authorization header.
    auto client = makeClient(QString::fromStdString("http://u:s3cret@127.0.0.1:" + std::to_string(m_stub.port())));
    QCOMPARE(client->base_url(), QString::fromStdString(base()));
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::json(500, { { "detail", "down" } }));
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::json(500, { { "detail", "down" } }));
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::json(403, Json::object()));
    QVERIFY_THROWS_EXCEPTION(vy::BackendError, client->get_org_me());
    for (const auto &r : m_stub.requests_to("/api/v1/org/me"))
        QCOMPARE(header_of(r, "Authorization"), std::string("<none>"));

    auto unreachable = makeClient(QString::fromStdString("http://u:s3cret@127.0.0.1:" + port));
    QVERIFY_THROWS_EXCEPTION(vy::BackendConnectionError, unreachable->get_org_me());
    QVERIFY_THROWS_EXCEPTION(
        vy::BackendConfigurationError, BackendClient(QStringLiteral("https://u:s3cret@/x"), std::nullopt, DEVICE));
    QVERIFY_THROWS_EXCEPTION(
        vy::BackendConfigurationError, BackendClient(QStringLiteral("://u:s3cret@x"), std::nullopt, DEVICE));

    QVERIFY(capture.contains(spdlog::level::warn, QStringLiteral("Backend request failed: GET http://127.0.0.1:")));
    QVERIFY(capture.contains(spdlog::level::err, QStringLiteral("invalid backend URL: 'https://***@/x'")));
    for (const auto &r : capture.records())
        QVERIFY2(!r.message.contains(QLatin1String("s3cret")), qPrintable(r.message));
}

void TestBackendClient::requestBodies_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body"); // exactly as it goes over the wire

    QTest::newRow("register_user with a full name")
        << "register_user"
        << "/api/v1/auth/register"
        << QByteArray(R"({"email":"b@example.ru","password":"pw","full_name":"Вера Ёлкина"})");
    QTest::newRow("register_with_org with inn, without full name")
        << "register_with_org"
        << "/api/v1/auth/register_with_org"
        << QByteArray(R"({"org_name":"ООО «Ёж»","admin_email":"c@example.ru","password":"pw","inn":"7701234567",)"
                      R"("device_id":"dev-given","fingerprint":null})");
    QTest::newRow("login with a fingerprint")
        << "login"
        << "/api/v1/auth/login"
        << QByteArray(R"({"email":"a@example.ru","password":"pw","device_id":"dev-1234","fingerprint":"fp-1"})");
    QTest::newRow("storage: port absent, empty password sent")
        << "storage_sparse"
        << "/api/v1/org/storage-config"
        << QByteArray(R"({"host":"db","user":"vy_app","password":"","tender_share_path":"\\\\srv\\t"})");
    QTest::newRow("storage: every key, in order")
        << "storage_full"
        << "/api/v1/org/storage-config"
        << QByteArray(R"({"host":"pg","port":6432,"dbname":"t","user":"app","password":"p",)"
                      R"("tender_share_path":"s","ssl_mode":"require"})");
    QTest::newRow("storage: no password typed, none sent")
        << "storage_no_password"
        << "/api/v1/org/storage-config" << QByteArray(R"({"host":"pg","port":5432,"user":"vy_app"})");
    QTest::newRow("search filter: numbers keep their form, null kept")
        << "search"
        << "/api/v1/purchase-search/search"
        << QByteArray(R"({"MaxPriceFrom":1000000.5,"PageNumber":1,"RegionIds":[77,50],"Big":12345678901234567890,)"
                      R"("Tiny":1e-07,"Whole":3.0,"Neg":-0.25,"MaxPriceNone":null,"Text":"ёлка"})");
    QTest::newRow("sync push: lists as given, nulls and numbers inside")
        << "push"
        << "/api/v1/sync/push"
        << QByteArray(R"({"project_state":[{"id":9007199254740993,"price":"1000.50","sum":1000.5,"note":null}],)"
                      R"("user_settings":[],"project_events":[{"z":1,"a":2}]})");
}

void TestBackendClient::requestBodies()
{
    QFETCH(QString, call);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    m_stub.script("*", path.toStdString(), CannedAnswer::json(200, Json::object()));

    vy::OrgStorageSettings storage;
    if (call == QLatin1String("register_user")) {
        m_client->register_user(QStringLiteral("b@example.ru"), QStringLiteral("pw"), QStringLiteral("Вера Ёлкина"));
    } else if (call == QLatin1String("register_with_org")) {
        m_client->register_with_org(QStringLiteral("ООО «Ёж»"), QStringLiteral("c@example.ru"), QStringLiteral("pw"),
            QStringLiteral("7701234567"), QStringLiteral("dev-given"));
    } else if (call == QLatin1String("login")) {
        m_client->login(QStringLiteral("a@example.ru"), QStringLiteral("pw"), std::nullopt, QStringLiteral("fp-1"));
    } else if (call.startsWith(QLatin1String("storage"))) {
        if (call == QLatin1String("storage_sparse")) {
            storage.storage_pg_host = QStringLiteral("db");
            storage.storage_pg_password = QString();
            storage.tender_share_path = QStringLiteral("\\\\srv\\t");
        } else if (call == QLatin1String("storage_full")) {
            storage = vy::OrgStorageSettings { QStringLiteral("pg"), 6432, QStringLiteral("t"), QStringLiteral("app"),
                QStringLiteral("p"), true, QStringLiteral("s"), QStringLiteral("require") };
        } else {
            storage.storage_pg_host = QStringLiteral("pg");
            storage.storage_pg_port = 5432;
        }
        m_client->save_org_storage(storage);
    } else if (call == QLatin1String("search")) {
        m_client->search_purchases(Json::parse(R"({"MaxPriceFrom": 1000000.50, "PageNumber": 1, "RegionIds": [77, 50],
            "Big": 12345678901234567890, "Tiny": 1e-7, "Whole": 3.0, "Neg": -0.25, "MaxPriceNone": null,
            "Text": "ёлка"})"));
    } else if (call == QLatin1String("push")) {
        m_client->push_sync_state(
            Json::parse(R"([{"id": 9007199254740993, "price": "1000.50", "sum": 1000.50, "note": null}])"), nullptr,
            Json::parse(R"([{"z": 1, "a": 2}])"));
    } else {
        QFAIL("unknown call");
    }
    const auto sent = m_stub.requests_to(path.toStdString());
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(QByteArray::fromStdString(sent[0].body), body);
    QCOMPARE(header_of(sent[0], "Content-Type"), std::string("application/json"));
}

namespace {

struct Route {
    const char *method;
    const char *path;
    std::function<void(BackendClient &)> call;
};

const std::map<QString, Route> &routes()
{
    const QString n = QStringLiteral("0123");
    static const std::map<QString, Route> all {
        { "parse_purchase",
            { "POST", "/api/v1/parser/parse_purchase",
                [n](BackendClient &c) { c.parse_purchase(QStringLiteral("44"), n); } } },
        { "search", { "POST", "/api/v1/purchase-search/search", [](BackendClient &c) { c.search_purchases(); } } },
        { "purchase card",
            { "GET", "/api/v1/purchase-search/details", [n](BackendClient &c) { c.get_purchase_details(n); } } },
        { "tzooz",
            { "GET", "/api/v1/tzooz/by-number/0123", [n](BackendClient &c) { c.fetch_tzooz_by_purchase_number(n); } } },
        { "sync run", { "POST", "/api/v1/projects/sync/run", [](BackendClient &c) { c.run_projects_sync(); } } },
        { "sync push", { "POST", "/api/v1/sync/push", [](BackendClient &c) { c.push_sync_state(); } } },
        { "sync progress",
            { "GET", "/api/v1/projects/sync/progress/j1",
                [](BackendClient &c) { c.get_projects_sync_progress(QStringLiteral("j1")); } } },
        { "sync result",
            { "GET", "/api/v1/projects/sync/result/j1",
                [](BackendClient &c) { c.get_projects_sync_result(QStringLiteral("j1")); } } },
        { "xml archive",
            { "GET", "/api/eis/purchase/0123/xml/archive",
                [n](BackendClient &c) { c.fetch_purchase_xml_archive(n); } } },
        { "attachments archive",
            { "GET", "/api/eis/public/purchase/0123/attachments/archive",
                [n](BackendClient &c) { c.fetch_public_purchase_attachments_archive(n); } } },
        { "document",
            { "GET", "/api/eis/purchase/docs/download",
                [](BackendClient &c) { c.download_purchase_doc(QStringLiteral("https://x.example/d")); } } },
        { "execution docs",
            { "GET", "/api/v1/contracts/0123/execution/docs",
                [n](BackendClient &c) { c.list_execution_documents(n); } } },
        { "registry number",
            { "POST", "/api/v1/contracts/resolve-reestr-number",
                [n](BackendClient &c) { c.resolve_contract_reestr_number(n); } } },
        { "register",
            { "POST", "/api/v1/auth/register",
                [](BackendClient &c) { c.register_user(QStringLiteral("a@b.c"), QStringLiteral("pw")); } } },
        { "register with org",
            { "POST", "/api/v1/auth/register_with_org",
                [](BackendClient &c) {
                    c.register_with_org(QStringLiteral("ООО"), QStringLiteral("a@b.c"), QStringLiteral("pw"));
                } } },
        { "login",
            { "POST", "/api/v1/auth/login",
                [](BackendClient &c) { c.login(QStringLiteral("a@b.c"), QStringLiteral("pw")); } } },
        { "refresh",
            { "POST", "/api/v1/auth/refresh", [](BackendClient &c) { c.refresh_session(QStringLiteral("r")); } } },
        { "org me", { "GET", "/api/v1/org/me", [](BackendClient &c) { c.get_org_me(); } } },
        { "org users", { "GET", "/api/v1/org/users", [](BackendClient &c) { c.get_org_users(); } } },
        { "org metrics", { "GET", "/api/v1/org/metrics", [](BackendClient &c) { c.get_org_metrics(); } } },
        { "storage load", { "GET", "/api/v1/org/storage-config", [](BackendClient &c) { c.get_org_storage(); } } },
        { "storage save",
            { "PUT", "/api/v1/org/storage-config",
                [](BackendClient &c) { c.save_org_storage(vy::OrgStorageSettings()); } } },
        { "org create",
            { "POST", "/api/v1/org/create", [](BackendClient &c) { c.create_org(QStringLiteral("ООО")); } } },
        { "profile",
            { "GET", "/api/v1/user/me", [](BackendClient &) { vy::fetch_user_info(QStringLiteral("tok"), DEVICE); } } },
    };
    return all;
}

} // namespace

void TestBackendClient::onlySuccessStatusesSucceed_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("succeeds");

    for (const auto &[name, route] : routes())
        QTest::addRow("%s: 299", qPrintable(name)) << name << 299 << false;
    for (const int status : { 200, 201, 202, 203 })
        QTest::addRow("org me: %d", status) << "org me" << status << true;
    for (const int status : { 205, 206, 226, 250, 300, 302, 304, 307, 308, 399 })
        QTest::addRow("org me: %d", status) << "org me" << status << false;
    for (const int status : { 206, 302 }) {
        QTest::addRow("xml archive: %d", status) << "xml archive" << status << false;
        QTest::addRow("storage save: %d", status) << "storage save" << status << false;
    }
}

// An answer counts only with a status that says the request was done; any
// other status below 400 is a typed failure too, whatever the body holds.
void TestBackendClient::onlySuccessStatusesSucceed()
{
    QFETCH(QString, route);
    QFETCH(int, status);
    QFETCH(bool, succeeds);
    const Route &r = routes().at(route);
    CannedAnswer answer = CannedAnswer::json(status, { { "ok", true }, { "detail", "fine" }, { "job_id", "j1" } });
    if (status >= 300 && status < 400)
        answer.headers.emplace_back("Location", base() + r.path);
    m_stub.script(r.method, r.path, always(answer));

    vy::test::LogCapture capture;
    try {
        r.call(*m_client);
        QVERIFY2(succeeds, "the answer was taken as a success");
    } catch (const vy::BackendConnectionError &) {
        QFAIL("an answer came");
    } catch (const vy::BackendError &e) {
        QVERIFY2(!succeeds, qPrintable(e.message()));
        QCOMPARE(e.status_code(), std::optional<int>(status));
        QCOMPARE(e.message(), QStringLiteral("Неожиданный ответ сервера (HTTP %1). Попробуйте позже.").arg(status));
        QVERIFY(capture.contains(spdlog::level::warn, QStringLiteral("-> HTTP %1.").arg(status)));
    }
    // Asked once: such an answer is not asked again.
    QCOMPARE(m_stub.requests_to(r.path).size(), size_t(1));
}

QTEST_GUILESS_MAIN(TestBackendClient)
#include "tst_backend_client.moc"
