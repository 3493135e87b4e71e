#include "platform/paths.h"
#include "backend_stub.h"
#include "log_capture.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "modules/core/client_update.h"
#include "test_support.h"

#include <QElapsedTimer>
#include "backend_test_support.h"

#include <QtTest>
#include <future>

using Json = nlohmann::ordered_json;
using vy::BackendClient;
using vy::http::TimeoutSet;
using vy::http::TransportError;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;
using vy::test::cause_kind;

namespace {

const QString DEVICE = QStringLiteral("dev-hostile");


// Zero in times means that the answer is served without end, so a client that retries meets the
// same answer again.
CannedAnswer always(CannedAnswer answer)
{
    answer.times = 0;
    return answer;
}

CannedAnswer dropped()
{
    CannedAnswer a;
    a.drop_connection = true;
    return a;
}

} // namespace

// Servers that misbehave: connections dropped without an answer, servers that
// accept and never answer, and answers that are broken, huge or of the wrong
// shape. Each ends in a typed failure, and no log line carries a secret.
class TestBackendHostile : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    // The update check speaks HTTPS only: a stand-in of its own, whose
    // certificate a test CA made for this run signs.
    std::shared_ptr<vy::stub::TestCertificateAuthority> m_ca;
    QString m_caPath;
    std::unique_ptr<BackendStub> m_tlsStub;
    // Written by the retry hook of each client. It is declared before m_client and therefore
    // destroyed after it, so the hook does not outlive the list.
    std::vector<double> m_sleeps;
    std::unique_ptr<BackendClient> m_client;

    // Replaces the retry pause with a recorder, so tests can compare exact pauses without waiting
    // for them. The hook captures this, so a client must not outlive the test object.
    std::unique_ptr<BackendClient> makeClient(const QString &base, std::optional<TimeoutSet> timeout = std::nullopt)
    {
        auto client = std::make_unique<BackendClient>(base, timeout, DEVICE);
        client->set_retry_sleep([this](double seconds) { m_sleeps.push_back(seconds); });
        return client;
    }

    // The size bound keeps whole bodies out of the log as well. A failed QVERIFY2 returns from
    // this helper alone: the test is marked as failed, but its caller runs on, so callers use it
    // as their last step.
    static void verifyNoSecretLogged(const vy::test::LogCapture &capture)
    {
        for (const auto &r : capture.records()) {
            QVERIFY2(!r.message.contains(QLatin1String("s3cr3t")), qPrintable(r.message.left(300)));
            QVERIFY2(r.message.size() < 5000, qPrintable(QString::number(r.message.size())));
        }
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void droppedConnection_data();
    void droppedConnection();
    void dropScriptedOverHttp();
    void silentServer_data();
    void silentServer();
    void hostileAnswers_data();
    void hostileAnswers();
    void wrongTypesInAnswers();
    void oversizedAnswers_data();
    void oversizedAnswers();
    void tricklingAnswersEndAtTheTotalLimit_data();
    void tricklingAnswersEndAtTheTotalLimit();
    void unusableTokensStayOutOfHeaders();
};

void TestBackendHostile::initTestCase()
{
    m_stub.start();
    // fetch_user_info() is given no address, so it has to find the stub through the configuration.
    // The comparison after this write proves that the file is the one being read.
    vy::test::write_file(vy::get_config_path(), Json { { "base_url", m_stub.base_url() } }.dump().c_str());
    QCOMPARE(vy::get_backend_base_url(), QString::fromStdString(m_stub.base_url()));

    // The authority must exist before the TLS stub, which gets it through its options. Its
    // certificate goes to a file because the update check takes a path.
    m_ca = std::make_shared<vy::stub::TestCertificateAuthority>();
    m_caPath = m_sandbox.file(QStringLiteral("ca.pem"));
    m_ca->write_certificate(m_caPath.toStdString());
    vy::stub::StubOptions tls;
    tls.tls = true;
    tls.ca = m_ca;
    m_tlsStub = std::make_unique<BackendStub>(tls);
    m_tlsStub->start();
}

// QtTest calls this before each data row, not just before each slot, so request counts and pauses
// start from zero in every row.
void TestBackendHostile::init()
{
    m_stub.reset();
    m_sleeps.clear();
    // A client of its own per case: its first request opens a fresh connection
    // (libcurl sends a request again by itself only on a reused one).
    m_client = makeClient(QString::fromStdString(m_stub.base_url()));
}

void TestBackendHostile::droppedConnection_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("drops"); // 0: every time
    QTest::addColumn<int>("requests");
    QTest::addColumn<QList<double>>("sleeps");
    QTest::addColumn<bool>("fails");

    QTest::newRow("POST dropped: one attempt") << "POST" << 0 << 1 << QList<double> {} << true;
    // Three attempts have two pauses between them, 0.5 s and then 1.0 s. A POST is not repeated,
    // since the server may have acted on it before the connection broke.
    QTest::newRow("GET dropped every time") << "GET" << 0 << 3 << QList<double> { 0.5, 1.0 } << true;
    QTest::newRow("GET dropped once, then answered") << "GET" << 1 << 2 << QList<double> { 0.5 } << false;
}

void TestBackendHostile::droppedConnection()
{
    QFETCH(QString, method);
    QFETCH(int, drops);
    QFETCH(int, requests);
    QFETCH(QList<double>, sleeps);
    QFETCH(bool, fails);

    const bool get = method == QLatin1String("GET");
    const std::string path = get ? "/api/v1/org/me" : "/api/v1/auth/login";
    CannedAnswer drop = dropped();
    // With 0 the drop is served without end and the answer scripted after it is not reached. With
    // 1 the first request is dropped and the second gets the 200.
    drop.times = drops;
    m_stub.script(method.toStdString(), path, drop);
    m_stub.script(method.toStdString(), path, CannedAnswer::json(200, { { "ok", true } }));

    vy::test::LogCapture capture;
    try {
        const Json answer
            = get ? m_client->get_org_me() : m_client->login(QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t"));
        // Reached when the call returned, so a row that expects failure ends here. The handler
        // below holds the opposite check.
        QVERIFY(!fails);
        QVERIFY(answer["ok"].get<bool>());
    } catch (const vy::BackendConnectionError &e) {
        QVERIFY(fails);
        QCOMPARE(e.message(), vy::CONNECTION_ERROR_MESSAGE);
        QVERIFY(!e.status_code());
        const auto kind = cause_kind(e);
        // A connection closed before any answer can surface as a broken protocol or as a failed
        // read, so either kind is accepted.
        QVERIFY(kind == TransportError::Kind::Protocol || kind == TransportError::Kind::Receive);
    }
    // Counted at the server, so a repeat made below the client's own retry logic would show up
    // too.
    QCOMPARE(int(m_stub.requests_to(path).size()), requests);
    QCOMPARE(QList<double>(m_sleeps.begin(), m_sleeps.end()), sleeps);
    verifyNoSecretLogged(capture);
}

// Another process (the program run by hand) asks for a dropped connection so.
void TestBackendHostile::dropScriptedOverHttp()
{
    const auto control = vy::create_http_client(QString::fromStdString(m_stub.base_url()));
    vy::http::RequestOptions script;
    script.body = R"({"method": "POST", "path": "/api/v1/sync/push", "drop_connection": true})";
    script.content_type = "application/json";
    // The 204 confirms that the script is in place before the push is sent; otherwise the push
    // could meet the stub's ordinary answer.
    QCOMPARE(control->send("POST", QStringLiteral("__stub/script"), script).status, 204);
    QVERIFY_THROWS_EXCEPTION(vy::BackendConnectionError, m_client->push_sync_state());
    // The push is a POST, so the dropped connection must not lead to a second request.
    QCOMPARE(m_stub.requests_to("/api/v1/sync/push").size(), size_t(1));
}

void TestBackendHostile::silentServer_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("attempts");

    using K = TransportError::Kind;
    QTest::newRow("http GET: read time-out, retried") << "http"
                                                      << "GET" << int(K::ReadTimeout) << 3;
    QTest::newRow("http POST: read time-out, once") << "http"
                                                    << "POST" << int(K::ReadTimeout) << 1;
    // The TCP connection opens, but the TLS handshake gets no reply. That still belongs to
    // connecting, so the failure is a connect time-out and not a read time-out.
    QTest::newRow("https GET: no handshake, connect time-out") << "https"
                                                               << "GET" << int(K::ConnectTimeout) << 3;
}

void TestBackendHostile::silentServer()
{
    QFETCH(QString, scheme);
    QFETCH(QString, method);
    QFETCH(int, kind);
    QFETCH(int, attempts);

    vy::stub::SilentServer silent;
    const int port = silent.start();
    // Short, because it is waited out on each attempt: three attempts take about 1.5 s, and the
    // elapsed time must reach at least 90 % of that, 1350 ms. One attempt must reach 450 ms.
    constexpr double limit = 0.5;
    auto client = makeClient(scheme + QStringLiteral("://127.0.0.1:") + QString::number(port), TimeoutSet::all(limit));
    vy::test::LogCapture capture;
    QElapsedTimer timer;
    timer.start();
    try {
        if (method == QLatin1String("GET"))
            client->get_org_me();
        else
            client->push_sync_state();
        QFAIL("a server that never answers cannot succeed");
    } catch (const vy::BackendConnectionError &e) {
        QCOMPARE(e.message(), vy::CONNECTION_ERROR_MESSAGE);
        // The shown message is the same for each kind of failure here, so the cause is what tells
        // a read time-out from a connect time-out.
        QCOMPARE(cause_kind(e), std::optional<TransportError::Kind>(TransportError::Kind(kind)));
    }
    // Each attempt waited out its limit (the retry pauses are not slept here).
    QVERIFY2(timer.elapsed() >= qint64(attempts * limit * 1000 * 0.9), qPrintable(QString::number(timer.elapsed())));
    // One pause lies between two attempts: three attempts give two, and a single POST gives none.
    QCOMPARE(int(m_sleeps.size()), attempts - 1);
    // Polled for up to 10 s instead of read once, since the server may count a connection a little
    // after the client has given up on it.
    QTRY_COMPARE_WITH_TIMEOUT(silent.connections(), attempts, 10000);
    // The log has to keep the distinction that the shown message drops, so the expected text
    // depends on the kind.
    const QString description = kind == int(TransportError::Kind::ReadTimeout)
        ? QStringLiteral("Сервер не ответил вовремя для ")
        : QStringLiteral("Время ожидания подключения истекло для ");
    bool described = false;
    for (const auto &r : capture.records(spdlog::level::warn))
        described = described || r.message.contains(description);
    QVERIFY(described);
}

void TestBackendHostile::hostileAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kind"); // format, auth, rate, error
    QTest::addColumn<QString>("message"); // empty: any message of at most 600 characters

    const QString format = QStringLiteral("Unexpected org/me response format");
    // 3 MiB is under the limit for this call, so the 200 rows are read whole and fail as a wrong
    // format. The 5 MB organisation answer in oversizedAnswers_data() is stopped instead.
    const QByteArray huge(3 * 1024 * 1024, 'a');
    QTest::newRow("200 html") << 200 << QByteArray("<html><body>Bad Gateway</body></html>") << "format"
                              << "";
    QTest::newRow("200 empty body") << 200 << QByteArray() << "format"
                                    << "";
    // This row and the next two are valid JSON but not an object. They get the fixed format text,
    // whereas a body that cannot be parsed gives a message whose wording is left open.
    QTest::newRow("200 list") << 200 << QByteArray("[1, 2]") << "format" << format;
    QTest::newRow("200 text") << 200 << QByteArray(R"("ok")") << "format" << format;
    QTest::newRow("200 null") << 200 << QByteArray("null") << "format" << format;
    // The secret stands right where parsing fails, so a message that quotes the text near the
    // error would reveal it.
    QTest::newRow("200 broken off after a secret") << 200 << QByteArray(R"({"access_token": "s3cr3t-1234)") << "format"
                                                   << "";
    QTest::newRow("200 huge unterminated text") << 200 << "\"s3cr3t" + huge << "format"
                                                << "";
    QTest::newRow("200 huge non-json") << 200 << huge << "format"
                                       << "";
    QTest::newRow("200 invalid utf-8") << 200 << QByteArray("{\"a\": \"\xff\xfe\"}") << "format"
                                       << "";
    // 20000 brackets are opened and none is closed: the parser must give up with a format error
    // instead of running out of stack.
    QTest::newRow("200 deeply nested") << 200 << QByteArray(20000, '[') << "format"
                                       << "";
    // Balanced brackets make this valid JSON, 200000 levels deep. Code that walks it by recursion,
    // for instance to mask keys, could exhaust the stack. The outcome must be the ordinary server
    // message.
    QTest::newRow("500 deeply nested json") << 500 << QByteArray(200000, '[') + QByteArray(200000, ']') << "error"
                                            << QStringLiteral("Ошибка сервера. Попробуйте позже.");
    QTest::newRow("422 deeply nested detail")
        << 422 << R"({"detail": )" + QByteArray(200000, '[') + QByteArray(200000, ']') + "}"
        << "error" << QStringLiteral("Ошибка запроса. Попробуйте позже.");
    QTest::newRow("500 huge page") << 500 << "<html>" + huge << "error"
                                   << QStringLiteral("Ошибка сервера. Попробуйте позже.");
    QTest::newRow("400 huge detail") << 400 << R"({"detail": ")" + huge + R"("})"
                                     << "error"
                                     << "";
    // The detail is a list, so it is not shown, and the password in it stays out of both the
    // message and the log.
    QTest::newRow("401 list detail holding a password")
        << 401 << QByteArray(R"({"detail": [{"input": {"password": "s3cr3t"}}]})") << "auth"
        << QStringLiteral("Не авторизован.");
    QTest::newRow("429 retry_after letters")
        << 429 << QByteArray(R"({"retry_after": "abc"})") << "rate" << QStringLiteral("rate limited");
    QTest::newRow("429 retry_after list")
        << 429 << QByteArray(R"({"retry_after": [1, 2]})") << "rate" << QStringLiteral("rate limited");
    QTest::newRow("429 retry_after object, text detail")
        << 429 << QByteArray(R"({"retry_after": {"s": 1}, "detail": "later"})") << "rate"
        << QStringLiteral("rate limited");
}

void TestBackendHostile::hostileAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    // Served without end, so the result does not depend on how many times the client asks.
    m_stub.script("GET", "/api/v1/org/me", always(CannedAnswer::text(status, body.toStdString(), "application/json")));

    vy::test::LogCapture capture;
    QString got_kind;
    QString got;
    try {
        m_client->get_org_me();
        // QFAIL records the failure and returns, so no handler below can mistake it for an error
        // from the client.
        QFAIL("a hostile answer cannot succeed");
    } catch (const vy::BackendFormatError &e) {
        got_kind = QStringLiteral("format");
        got = e.message();
    } catch (const vy::BackendRateLimitError &e) {
        got_kind = QStringLiteral("rate");
        got = e.message();
        // Letters, a list and an object are all no waiting time; the error still has to be a rate
        // limit, just without one.
        QVERIFY(!e.retry_after());
    } catch (const vy::BackendAuthError &e) {
        got_kind = QStringLiteral("auth");
        got = e.message();
    } catch (const vy::BackendConnectionError &) {
        QFAIL("an answer came");
    } catch (const vy::BackendError &e) {
        got_kind = QStringLiteral("error");
        got = e.message();
        // The status is checked in the general case alone, where 400, 422 and 500 share one error
        // class.
        QCOMPARE(e.status_code(), std::optional<int>(status));
    }
    QCOMPARE(got_kind, kind);
    // Rows with a fixed text must match it exactly. For format errors without one, the message
    // must be present, short and free of the secret.
    if (!message.isEmpty())
        QCOMPARE(got, message);
    else if (kind == QLatin1String("format"))
        QVERIFY2(!got.isEmpty() && got.size() <= 600 && !got.contains(QLatin1String("s3cr3t")), qPrintable(got));
    verifyNoSecretLogged(capture);
}

void TestBackendHostile::wrongTypesInAnswers()
{
    vy::test::LogCapture capture;

    // A token of the wrong type is no token.
    m_stub.script("POST", "/api/v1/auth/login",
        CannedAnswer::json(200, { { "access_token", 12345 }, { "refresh_token", Json::array({ "x" }) } }));
    // The sign-in itself does not fail: the answer is an object, and the number 12345 is simply
    // not taken as a token.
    m_client->login(QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t"));
    QVERIFY(!m_client->token());

    m_stub.script("GET", "/api/v1/org/storage-config",
        CannedAnswer::json(200,
            { { "host", 5 }, { "port", "abc" }, { "user", Json::array({ "x" }) }, { "has_password", "yes" },
                { "tender_share_path", Json::object() }, { "storage_pg_password", "s3cr3t" } }));
    // Bad fields do not refuse the whole answer. The port "abc" becomes no port, "yes" counts as
    // having a password, and a password sent under storage_pg_password is not kept.
    const auto storage = m_client->get_org_storage();
    QVERIFY(storage);
    QVERIFY(!storage->storage_pg_port);
    QVERIFY(storage->has_password);
    QVERIFY(!storage->storage_pg_password);

    m_stub.script("GET", "/api/v1/user/me",
        CannedAnswer::json(
            200, { { "id", 3 }, { "email", 5 }, { "is_active", "no" }, { "org_id", 8 }, { "role", nullptr } }));
    // Plain numbers are accepted where text is expected, so 5 becomes "5" and 8 becomes "8". A
    // null role stays empty instead of turning into a word.
    const vy::UserInfo me = vy::fetch_user_info(QStringLiteral("tok"), DEVICE);
    QCOMPARE(me.email, QStringLiteral("5"));
    QCOMPARE(me.org_id, std::optional<QString>(QStringLiteral("8")));
    QVERIFY(!me.role);
    // Ids that are no whole numbers refuse the profile.
    m_stub.script("GET", "/api/v1/user/me",
        CannedAnswer::json(200, { { "id", Json::array({ 1 }) }, { "org_id", Json::object() } }));
    QVERIFY_THROWS_EXCEPTION(vy::BackendFormatError, vy::fetch_user_info(QStringLiteral("tok"), DEVICE));
    m_stub.script("GET", "/api/v1/user/me", CannedAnswer::json(200, Json::array({ { { "email", "a" } } })));
    // A profile wrapped in a list is refused as a whole, even though the entry inside looks
    // usable.
    QVERIFY_THROWS_EXCEPTION(vy::BackendFormatError, vy::fetch_user_info(QStringLiteral("tok")));

    verifyNoSecretLogged(capture);
}

// The limits differ by call. An organisation answer is refused at 5 MB, while a search may take 10
// MB and a technical specification 20 MB, but not 40.
void TestBackendHostile::oversizedAnswers_data()
{
    QTest::addColumn<QString>("call"); // login, org, tzooz, search
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("megabytes"); // 0: endless
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("tooLarge");

    QTest::newRow("endless chunked login answer") << "login" << 200 << 0 << true << true;
    QTest::newRow("30 MB login answer") << "login" << 200 << 30 << false << true;
    QTest::newRow("5 MB organisation answer") << "org" << 200 << 5 << true << true;
    // A 500 on a GET might invite a retry. Here there must be none, or the client would start on
    // the endless page again.
    QTest::newRow("endless 500 page on a GET") << "org" << 500 << 0 << true << true;
    QTest::newRow("20 MB technical specification") << "tzooz" << 200 << 20 << false << false;
    QTest::newRow("10 MB search answer") << "search" << 200 << 10 << true << false;
    QTest::newRow("40 MB technical specification") << "tzooz" << 200 << 40 << false << true;
}

// No answer is taken in past the limit of its call: the transfer stops, the
// call fails at once (no retry) with its typed error and a Russian text.
void TestBackendHostile::oversizedAnswers()
{
    QFETCH(QString, call);
    QFETCH(int, status);
    QFETCH(int, megabytes);
    QFETCH(bool, chunked);
    QFETCH(bool, tooLarge);

    // The names must match both the table and the run lambda below; at() throws for a name that is
    // missing here.
    const std::map<QString, std::pair<std::string, std::string>> routes {
        { "login", { "POST", "/api/v1/auth/login" } },
        { "org", { "GET", "/api/v1/org/me" } },
        { "tzooz", { "GET", "/api/v1/tzooz/by-number/0123" } },
        { "search", { "POST", "/api/v1/purchase-search/search" } },
    };
    const auto &[method, path] = routes.at(call);
    // A valid JSON object of the wanted size.
    const std::string filler(size_t(std::max(megabytes, 1)) * 1024 * 1024, 'x');
    // An endless row has 0 megabytes, which is raised to 1, so the body begins with 1 MiB of
    // filler before it goes on without end.
    CannedAnswer answer
        = CannedAnswer::text(status, R"({"items": [], "pad": ")" + filler + R"("})", "application/json");
    answer.endless = megabytes == 0;
    // Without a stated length the client cannot refuse the answer in advance; it has to count the
    // bytes as they arrive.
    answer.omit_length = chunked;
    m_stub.script(method, path, always(answer));

    vy::test::LogCapture capture;
    auto run = [&] {
        if (call == QLatin1String("login"))
            m_client->login(QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t"));
        else if (call == QLatin1String("org"))
            m_client->get_org_me();
        else if (call == QLatin1String("tzooz"))
            m_client->fetch_tzooz_by_purchase_number(QStringLiteral("0123"));
        else
            m_client->search_purchases();
    };
    // For these rows it is enough that the call returns. An exception would leave the slot and
    // fail the test, and the checks below apply to refused answers.
    if (!tooLarge) {
        run();
        return;
    }
    try {
        run();
        QFAIL("an answer past the limit cannot be taken");
    } catch (const vy::BackendAnswerTooLarge &e) {
        // The text is the same as for a server error even when the status was 200, so the type and
        // the log line are what name the real reason.
        QCOMPARE(e.message(), QStringLiteral("Ошибка сервера. Попробуйте позже."));
        QVERIFY(e.limit() > 0);
    }
    // One request and no recorded pause together show that the failure was final at once.
    QCOMPARE(m_stub.requests_to(path).size(), size_t(1));
    QVERIFY(m_sleeps.empty());
    bool logged = false;
    for (const auto &r : capture.records())
        logged = logged || r.message.contains(QLatin1String("answer too large"));
    QVERIFY(logged);
    // Nothing from the refused sign-in answer may be kept, not even a part that had already
    // arrived.
    QVERIFY(!m_client->token());
    verifyNoSecretLogged(capture);
}

void TestBackendHostile::tricklingAnswersEndAtTheTotalLimit_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("outcome");

    // Has to be spelled as the worker in the test builds it: the class name, a colon and the
    // message.
    const QString timedOut = QStringLiteral("BackendTimeoutError: ") + vy::TIMEOUT_ERROR_MESSAGE;
    QTest::newRow("sign-in") << "sign-in"
                             << "POST"
                             << "/api/v1/auth/login" << timedOut;
    QTest::newRow("profile") << "profile"
                             << "GET"
                             << "/api/v1/user/me" << timedOut;
    QTest::newRow("search") << "search"
                            << "POST"
                            << "/api/v1/purchase-search/search" << timedOut;
    // A GET would normally be tried again, but the first attempt has already used up the total
    // time, so the stub must see one request here too.
    QTest::newRow("storage settings, a retried GET") << "storage settings"
                                                     << "GET"
                                                     << "/api/v1/org/storage-config" << timedOut;
    // The update check reports failure by returning nothing instead of throwing. The test turns
    // that into an exception with this text, so it fits the same table.
    QTest::newRow("update check") << "update check"
                                  << "GET"
                                  << "/api/v1/client/version" << QStringLiteral("no update information");
}

// An answer that trickles a byte now and then never idles long enough for a
// read time-out: the call's total limit ends it, with the route's own
// failure, after one request (no retry is left time for).
void TestBackendHostile::tricklingAnswersEndAtTheTotalLimit()
{
    QFETCH(QString, route);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, outcome);

    constexpr double limit = 1.0;
    // Idle limits far above the trickle's gaps: only the total can end it.
    const TimeoutSet timeout { 5, 5, 5, 5, limit };
    const bool update = route == QLatin1String("update check");
    BackendStub &stub = update ? *m_tlsStub : m_stub;
    // init() resets the plain stub but not the TLS one, so the list is cleared here before
    // requests are counted.
    stub.clear_requests();
    stub.script(method.toStdString(), path.toStdString(), CannedAnswer::trickle(200));
    auto client = makeClient(QString::fromStdString(m_stub.base_url()), timeout);
    client->set_token(QStringLiteral("acc-1"));
    vy::UpdateOptions update_options;
    update_options.ca_bundle_path = m_caPath;
    update_options.allowed_hosts = QStringList { QStringLiteral("127.0.0.1") };
    update_options.manifest_timeout = timeout;

    // The lambdas hold references to locals and run on another thread. That works because the test
    // waits for the call to end before it leaves this scope.
    const std::map<QString, std::function<void()>> calls {
        { "sign-in", [&] { client->login(QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t")); } },
        { "profile", [&] { vy::fetch_user_info(QStringLiteral("acc-1"), DEVICE, QString(), timeout); } },
        { "search", [&] { client->search_purchases(); } },
        { "storage settings", [&] { client->get_org_storage(); } },
        { "update check",
            [&] {
                if (vy::fetch_client_version_info_from(
                        QString::fromStdString(m_tlsStub->base_url()), QStringLiteral("multi"), update_options))
                    throw std::runtime_error("update information from a trickle");
                throw std::runtime_error("no update information");
            } },
    };
    vy::test::LogCapture capture;
    QElapsedTimer timer;
    timer.start();
    // Runs on a thread of its own so that the test can stop waiting if the limit does not work.
    // Each outcome, exceptions included, is turned into a string that can be compared with the
    // table.
    std::future<QString> call = std::async(std::launch::async, [&]() -> QString {
        try {
            calls.at(route)();
            return QStringLiteral("an answer");
        } catch (const vy::BackendTimeoutError &e) {
            // The same error class with another cause would mean that an idle limit fired, so it
            // gets a text that matches no row.
            if (cause_kind(e) != TransportError::Kind::TotalTimeout)
                return QStringLiteral("BackendTimeoutError without a total time-out");
            return QStringLiteral("BackendTimeoutError: ") + e.message();
        } catch (const vy::BackendError &e) {
            return QStringLiteral("BackendError: ") + e.message();
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    });
    if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The stub has to stop before QFAIL returns: the future from std::async waits for its
        // thread when destroyed, and an endless trickle would hang the test there.
        stub.stop(); // ends the trickle, and so the call
        call.wait();
        QFAIL("a trickling answer is still being read after 30 s");
    }
    QCOMPARE(call.get(), outcome);
    // At least 900 ms of the 1 s limit must have passed, so a call that failed early for some
    // other reason does not count.
    QVERIFY2(timer.elapsed() >= qint64(limit * 1000 * 0.9), qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(stub.requests_to(path.toStdString()).size(), size_t(1));
    QVERIFY(m_sleeps.empty());
    // Each route must log that the answer did not arrive whole, including the update check, whose
    // result alone does not give the reason.
    QVERIFY(capture.contains(QStringLiteral("не прислал ответ целиком")));
    verifyNoSecretLogged(capture);
}

void TestBackendHostile::unusableTokensStayOutOfHeaders()
{
    // Tokens that cannot go into a header are not kept.
    for (const QString &bad : { QStringLiteral("acc\r\nX-Injected: 1"), QStringLiteral("acc x"),
             QString(vy::MAX_TOKEN_LENGTH + 1, QLatin1Char('a')), QStringLiteral("тoken") }) {
        // The cases are a line break that would start a new header, a blank, one character more
        // than MAX_TOKEN_LENGTH, and a letter outside ASCII. The failure text is cut to 40
        // characters because of the long one.
        m_client->set_token(bad);
        QVERIFY2(!m_client->token(), qPrintable(bad.left(40)));
    }
    m_client->set_token(QStringLiteral("acc-good"));
    QCOMPARE(m_client->token(), std::optional<QString>(QStringLiteral("acc-good")));

    // A sign-in answer with such a token leaves the held token alone, and
    // sign-in requests never carry a bearer.
    m_stub.script("POST", "/api/v1/auth/login",
        CannedAnswer::text(200, R"({"access_token": "acc-bad\r\nX-Injected: 1"})", "application/json"));
    // In the raw string the \r\n is a JSON escape, so real line breaks appear only after parsing.
    // The token therefore has to be checked in its decoded form.
    m_client->login(QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t"));
    QCOMPARE(m_client->token(), std::optional<QString>(QStringLiteral("acc-good")));
    m_stub.script("POST", "/api/v1/auth/register", CannedAnswer::json(200, Json::object()));
    m_client->register_user(QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t"));
    m_stub.script("POST", "/api/v1/auth/register_with_org", CannedAnswer::json(200, Json::object()));
    m_client->register_with_org(QStringLiteral("Org"), QStringLiteral("a@example.ru"), QStringLiteral("s3cr3t"));
    // acc-good was held during all three calls, so a missing Authorization header shows that it
    // was left out on purpose and not for lack of a token.
    for (const auto &request : m_stub.requests()) {
        QVERIFY2(!request.has_header("Authorization"), request.path.c_str());
        QVERIFY(!request.has_header("X-Injected"));
    }

    // A device id that cannot go into a header is left out, never sent broken.
    BackendClient odd(QString::fromStdString(m_stub.base_url()), std::nullopt, QStringLiteral("dev\r\nX-Injected: 1"));
    // Drops the sign-in requests recorded above, so that the first entry is the one from the odd
    // client.
    m_stub.clear_requests();
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::json(200, Json::object()));
    odd.get_org_me();
    QCOMPARE(m_stub.requests().size(), size_t(1));
    // A line break sent as it stands would make the server see X-Injected as a header of its own.
    // Both names are checked, since a shortened device id would be wrong too.
    QVERIFY(!m_stub.requests()[0].has_header("X-Injected"));
    QVERIFY(!m_stub.requests()[0].has_header("X-Device-ID"));
}

// No window system is needed: the slots run under a QCoreApplication, and the servers are local.
QTEST_GUILESS_MAIN(TestBackendHostile)
#include "tst_backend_hostile.moc"
