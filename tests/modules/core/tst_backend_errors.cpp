/*
 * Checks how BackendClient turns finished HTTP answers and transport failures into typed errors,
 * messages and log lines. No server takes part: answer() builds a Response by hand, and static
 * functions of BackendClient are called on it directly. QtTest runs a _data slot before the slot
 * of the same name and then runs that slot once per row, so the tables hold the cases and the
 * slots the shared checks. Columns are fetched by name and type, so both halves must agree on
 * them. A LogCapture has to exist before the call whose log lines it is asked for.
 */
#include "log_capture.h"
#include "modules/core/backend_client.h"

#include <QtTest>

using vy::BackendClient;
using vy::http::Response;
using vy::http::TransportError;

namespace {

// Fills in what the error path and the preview read from an answer. With the defaults it is a JSON
// answer to a request that carried no secret; the preview cases change the type, because its
// charset decides how the bytes are decoded.
Response answer(
    int status, const QByteArray &body, const QByteArray &type = "application/json", const QStringList &secrets = {})
{
    Response r;
    r.secrets = secrets;
    r.status = status;
    r.body = body;
    r.method = "GET";
    r.url = QStringLiteral("https://api.example/api/v1/org/me");
    r.headers.push_back({ "Content-Type", type });
    return r;
}

} // namespace

class TestBackendErrors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void typedErrors_data();
    void typedErrors();
    void secretsNeverReachTheLog();
    void loggedBodiesAreCappedAndMasked_data();
    void loggedBodiesAreCappedAndMasked();
    void bodyPreview_data();
    void bodyPreview();
    void transportDescriptions_data();
    void transportDescriptions();
    void errorDefaults();
};

void TestBackendErrors::typedErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("retryAfter"); // -1: none

    const QString expired = QStringLiteral("Сессия истекла. Войдите снова.");
    const QString badRequest = QStringLiteral("Ошибка запроса. Попробуйте позже.");
    const QString serverError = QStringLiteral("Ошибка сервера. Попробуйте позже.");

    // The detail is compared without regard to case or outer blanks: "INVALID TOKEN " still gives
    // the session-expired text instead of being shown as sent.
    QTest::newRow("401 invalid token, capitals and blank")
        << 401 << QByteArray(R"({"detail": "INVALID TOKEN "})") << "auth" << expired << -1;
    QTest::newRow("401 token revoked") << 401 << QByteArray(R"({"detail": "Token revoked"})") << "auth" << expired
                                       << -1;
    QTest::newRow("401 not authenticated")
        << 401 << QByteArray(R"({"detail": "Not authenticated"})") << "auth" << expired << -1;
    QTest::newRow("401 other text as it stands") << 401 << QByteArray(R"({"detail": "Неправильный логин или пароль"})")
                                                 << "auth" << QStringLiteral("Неправильный логин или пароль") << -1;
    QTest::newRow("401 no body") << 401 << QByteArray() << "auth" << QStringLiteral("Не авторизован.") << -1;
    // A detail that is not text cannot be shown, so a list gives the same general 401 message as
    // no body at all.
    QTest::newRow("401 list detail") << 401 << QByteArray(R"({"detail": ["x"]})") << "auth"
                                     << QStringLiteral("Не авторизован.") << -1;
    // The detail is readable text here, yet it must not be shown: for 403 the fixed message wins,
    // unlike 404 or 502 below.
    QTest::newRow("403 whatever the body")
        << 403 << QByteArray(R"({"detail": "role viewer"})") << "error" << QStringLiteral("Доступ запрещён.") << -1;
    QTest::newRow("429 top-level") << 429 << QByteArray(R"({"retry_after": 30})") << "rate"
                                   << "rate limited" << 30;
    QTest::newRow("429 inside detail") << 429 << QByteArray(R"({"detail": {"retry_after": 12}})") << "rate"
                                       << "rate limited" << 12;
    // A null at the top level counts as absent, so the search goes on into the detail object and
    // finds 7.
    QTest::newRow("429 null top-level, detail used")
        << 429 << QByteArray(R"({"retry_after": null, "detail": {"retry_after": 7}})") << "rate"
        << "rate limited" << 7;
    QTest::newRow("429 text is no time") << 429 << QByteArray(R"({"retry_after": "30"})") << "rate"
                                         << "rate limited" << -1;
    QTest::newRow("429 fraction is no time") << 429 << QByteArray(R"({"retry_after": 1.5})") << "rate"
                                             << "rate limited" << -1;
    // A top-level value that is present but unusable ends the search: "x" gives no time, and the 7
    // inside detail is not taken instead.
    QTest::newRow("429 text top-level hides detail")
        << 429 << QByteArray(R"({"retry_after": "x", "detail": {"retry_after": 7}})") << "rate"
        << "rate limited" << -1;
    QTest::newRow("429 no body") << 429 << QByteArray() << "rate"
                                 << "rate limited" << -1;
    QTest::newRow("429 letters") << 429 << QByteArray(R"({"retry_after": "abc"})") << "rate"
                                 << "rate limited" << -1;
    // The sign is not checked, so -5 arrives as -5. A body with -1 could not be told from "none"
    // in this table, because the check uses -1 for a missing value.
    QTest::newRow("429 negative whole number kept as sent") << 429 << QByteArray(R"({"retry_after": -5})") << "rate"
                                                            << "rate limited" << -5;
    // JSON numbers written with an exponent are read as floating point, so 1e9 is refused like
    // 1.5, although its value is whole and would fit an int.
    QTest::newRow("429 exponent form is a fraction") << 429 << QByteArray(R"({"retry_after": 1e9})") << "rate"
                                                     << "rate limited" << -1;
    // 99999999999999 is a whole number but lies far above 2147483647, the largest 32-bit int. It
    // must give no time rather than a wrapped one.
    QTest::newRow("429 beyond whole seconds") << 429 << QByteArray(R"({"retry_after": 99999999999999})") << "rate"
                                              << "rate limited" << -1;
    QTest::newRow("429 list") << 429 << QByteArray(R"({"retry_after": [30]})") << "rate"
                              << "rate limited" << -1;
    QTest::newRow("429 boolean") << 429 << QByteArray(R"({"retry_after": true})") << "rate"
                                 << "rate limited" << -1;
    QTest::newRow("429 detail is text") << 429 << QByteArray(R"({"detail": "slow down"})") << "rate"
                                        << "rate limited" << -1;
    QTest::newRow("429 html page") << 429 << QByteArray("<html>Too Many Requests</html>") << "rate"
                                   << "rate limited" << -1;
    QTest::newRow("401 numeric detail") << 401 << QByteArray(R"({"detail": 5})") << "auth"
                                        << QStringLiteral("Не авторизован.") << -1;
    QTest::newRow("500 object detail") << 500 << QByteArray(R"({"detail": {"msg": "x"}})") << "error" << serverError
                                       << -1;
    // The text breaks off inside a string, so there is no parsed detail to use and the general 4xx
    // message stands in. The raw body must not be shown.
    QTest::newRow("400 truncated json") << 400 << QByteArray(R"({"detail": "cut)") << "error" << badRequest << -1;
    QTest::newRow("422 list detail") << 422 << QByteArray(R"({"detail": [{"loc": ["body"], "msg": "x"}]})") << "error"
                                     << badRequest << -1;
    QTest::newRow("409 object detail") << 409 << QByteArray(R"({"detail": {"code": 1}})") << "error" << badRequest
                                       << -1;
    QTest::newRow("404 text detail") << 404 << QByteArray(R"({"detail": "Not Found"})") << "error"
                                     << QStringLiteral("Not Found") << -1;
    // Two blanks are text, but nothing is left after trimming. Without that check the user would
    // get an empty message.
    QTest::newRow("400 blank detail") << 400 << QByteArray(R"({"detail": "  "})") << "error" << badRequest << -1;
    QTest::newRow("500 no body") << 500 << QByteArray() << "error" << serverError << -1;
    // A text detail is shown as sent for 5xx too; the general server message is the fallback for
    // answers without one.
    QTest::newRow("502 text detail") << 502 << QByteArray(R"({"detail": "upstream down"})") << "error"
                                     << QStringLiteral("upstream down") << -1;
    QTest::newRow("503 html page") << 503 << QByteArray("<html>busy</html>") << "error" << serverError << -1;
    // Valid JSON, but a list has no keys, so looking up "detail" in it must be avoided rather than
    // fail. 418 has no rule of its own and gets the general 4xx text.
    QTest::newRow("json array body") << 418 << QByteArray(R"(["detail"])") << "error" << badRequest << -1;
}

void TestBackendErrors::typedErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(int, retryAfter);

    // C++ takes the first handler that matches, so the special classes must stand before the base
    // BackendError. With the base first, a 401 or 429 would be caught there and compared as kind
    // "error".
    try {
        BackendClient::_raise_typed_error(answer(status, body));
        QFAIL("no failure raised");
    } catch (const vy::BackendRateLimitError &e) {
        QCOMPARE(kind, QStringLiteral("rate"));
        QCOMPARE(e.message(), message);
        // Folds a missing time into -1 so that one int column can describe both outcomes.
        QCOMPARE(e.retry_after().value_or(-1), retryAfter);
        QCOMPARE(e.status_code(), std::optional<int>(status));
    } catch (const vy::BackendAuthError &e) {
        QCOMPARE(kind, QStringLiteral("auth"));
        QCOMPARE(e.message(), message);
        QCOMPARE(e.status_code(), std::optional<int>(401));
    } catch (const vy::BackendConnectionError &) {
        QFAIL("an answer is never a connection error");
    } catch (const vy::BackendError &e) {
        QCOMPARE(kind, QStringLiteral("error"));
        QCOMPARE(e.message(), message);
        QCOMPARE(e.status_code(), std::optional<int>(status));
    }
}

void TestBackendErrors::secretsNeverReachTheLog()
{
    vy::test::LogCapture capture;
    // No secrets are handed to answer() here, so masking has to work from the key names alone:
    // password deep inside a list, refresh_token at the top level. The e-mail address next to them
    // has to stay readable in the log.
    const QByteArray body =
        R"({"detail": [{"loc": ["body", "email"], "input": {"email": "a@b.c", "password": "hunter2"}}],
            "refresh_token": "r-secret"})";
    // One 4xx and one 5xx answer with the same body, each expected to log a single warning, hence
    // the two lines below.
    QVERIFY_THROWS_EXCEPTION(vy::BackendError, BackendClient::_raise_typed_error(answer(422, body)));
    QVERIFY_THROWS_EXCEPTION(vy::BackendError, BackendClient::_raise_typed_error(answer(500, body)));
    const auto lines = capture.records(spdlog::level::warn);
    QCOMPARE(lines.size(), size_t(2));
    for (const auto &line : lines) {
        QVERIFY2(line.message.contains(QLatin1String("-> HTTP ")), qPrintable(line.message));
        QVERIFY2(line.message.contains(QLatin1String("a@b.c")), qPrintable(line.message));
        QVERIFY2(!line.message.contains(QLatin1String("hunter2")), qPrintable(line.message));
        QVERIFY2(!line.message.contains(QLatin1String("r-secret")), qPrintable(line.message));
    }
}

// Rows with an empty secrets list rely on telling key names such as access_token or Password. Rows
// with a filled list repeat a value the request carried in places where no key gives it away, so
// it has to be found by its text.
void TestBackendErrors::loggedBodiesAreCappedAndMasked_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QStringList>("secrets"); // what the request carried as secret; each holds "s3cr3t"

    QTest::newRow("huge 4xx text") << 400 << QByteArray(3 * 1024 * 1024, 'x') << QByteArray("text/plain")
                                   << QStringList();
    QTest::newRow("huge 5xx html") << 502 << QByteArray("<html>") + QByteArray(3 * 1024 * 1024, 'y')
                                   << QByteArray("text/html") << QStringList();
    // A long text detail can reach the log line twice, once in the preview of the body and once as
    // the detail, so both need a cap.
    QTest::newRow("huge text detail") << 409 << QByteArray(R"({"detail": ")") + QByteArray(100000, 'z') + R"("})"
                                      << QByteArray("application/json") << QStringList();
    // 50001 numbers in valid JSON, about 100 kB: a detail that is not text has to be cut as well.
    QTest::newRow("huge list detail") << 422 << QByteArray(R"({"detail": [)") + QByteArray("1,").repeated(50000) + "1]}"
                                      << QByteArray("application/json") << QStringList();
    QTest::newRow("form answer with a token") << 400 << QByteArray("error=bad&access_token=s3cr3t&password=s3cr3t")
                                              << QByteArray("application/x-www-form-urlencoded") << QStringList();
    // This body cannot be parsed, and its last value has no closing quote. Masking that depends on
    // parsed JSON or on a complete pair of quotes would let the password through.
    QTest::newRow("json broken off after a secret")
        << 500 << QByteArray(R"({"user": "a@b.c", "refresh_token": "s3cr3t", "password":"s3cr3t)")
        << QByteArray("application/json") << QStringList();
    // The secrets sit beside the detail, one of them inside a list under a key with a capital
    // letter, so key names have to be matched at depth and without regard to case.
    QTest::newRow("secret in a text detail's neighbours")
        << 401 << QByteArray(R"({"detail": "bad", "session_secret": "s3cr3t", "items": [{"Password": "s3cr3t"}]})")
        << QByteArray("application/json") << QStringList();

    // Validation answers echo what they refuse under keys of their own.
    QTest::newRow("refused registration echoes the password")
        << 422
        << QByteArray(R"({"detail":[{"type":"value_error","loc":["body","password"],)"
                      R"("msg":"Value error, rejected value 's3cr3t-Пароль'",)"
                      R"("input":"s3cr3t-\u041f\u0430\u0440\u043e\u043b\u044c"}]})")
        << QByteArray("application/json") << QStringList { QStringLiteral("s3cr3t-Пароль") };
    // The password appears twice, as the input and quoted inside msg. Neither key names a secret;
    // only loc does, as a value.
    QTest::newRow("refused storage save echoes the database password")
        << 422
        << QByteArray(
               R"({"detail":[{"loc":["body","host"],"input":"db.local"},)"
               R"({"loc":["body","password"],"msg":"Value error, rejected value 's3cr3t-db'","input":"s3cr3t-db"}]})")
        << QByteArray("application/json") << QStringList { QStringLiteral("s3cr3t-db") };
    QTest::newRow("text detail naming the password")
        << 400 << QByteArray(R"({"detail":"Пароль s3cr3t-1 слишком простой"})") << QByteArray("application/json")
        << QStringList { QStringLiteral("s3cr3t-1") };
    QTest::newRow("bearer token in a 401 text")
        << 401 << QByteArray(R"({"detail":"Invalid token tok-s3cr3t"})") << QByteArray("application/json")
        << QStringList { QStringLiteral("tok-s3cr3t") };
    // %2D stands for "-" and %21 for "!", so the echo is s3cr3t-pw! in another spelling. A search
    // for the plain value alone would miss it.
    QTest::newRow("percent-encoded echo in a form answer")
        << 400 << QByteArray("error=invalid&echo=s3cr3t%2Dpw%21") << QByteArray("application/x-www-form-urlencoded")
        << QStringList { QStringLiteral("s3cr3t-pw!") };
    // The quotes are HTML entities, so the page offers no JSON key or string to hold on to; the
    // value itself must be found in the markup.
    QTest::newRow("5xx page echoing the body")
        << 502 << QByteArray("<pre>{&quot;input&quot;: &quot;s3cr3t-5&quot;}</pre>") << QByteArray("text/html")
        << QStringList { QStringLiteral("s3cr3t-5") };
}

void TestBackendErrors::loggedBodiesAreCappedAndMasked()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    QFETCH(QStringList, secrets);
    vy::test::LogCapture capture;
    try {
        BackendClient::_raise_typed_error(answer(status, body, type, secrets));
        QFAIL("no failure raised");
    } catch (const vy::BackendError &e) {
        // Callers log the message and show it.
        QVERIFY2(!e.message().contains(QLatin1String("s3cr3t")), qPrintable(e.message()));
    }
    const auto lines = capture.records(spdlog::level::warn);
    // Must come before lines[0] is read. It also shows that an answer is logged once, not once for
    // the body and again for the detail.
    QCOMPARE(lines.size(), size_t(1));
    const QString &line = lines[0].message;
    // The preview and the detail, each at most 2000 characters, and the frame.
    QVERIFY2(line.size() < 4500, qPrintable(QString::number(line.size())));
    QVERIFY2(!line.contains(QLatin1String("s3cr3t")), qPrintable(line));
    // A missing secret could also mean that the echo was dropped altogether. The stars show that
    // it was found and replaced.
    if (!secrets.isEmpty())
        QVERIFY2(line.contains(QLatin1String("***")), qPrintable(line));
    // U+2026 is the ellipsis put where text was cut. A body above 4500 bytes cannot fit the line
    // whole, so the cut has to be visible.
    if (body.size() > 4500)
        QVERIFY(line.contains(QChar(0x2026)));
}

void TestBackendErrors::bodyPreview_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("expected");

    // 5000 characters become 2000 plus the ellipsis, 2001 in all: the mark is not counted in the
    // limit. The next row holds the edge, where exactly 2000 pass without a mark.
    QTest::newRow("long body cut") << QByteArray(5000, 'x') << QByteArray("text/plain")
                                   << QString(2000, QLatin1Char('x')) + QChar(0x2026);
    QTest::newRow("exactly the limit") << QByteArray(2000, 'y') << QByteArray("text/plain")
                                       << QString(2000, QLatin1Char('y'));
    // Trimming leaves nothing, and a placeholder shows in the log that the body was blank.
    QTest::newRow("blank") << QByteArray(" \n\t") << QByteArray("text/plain") << QStringLiteral("<empty>");
    QTest::newRow("trimmed cyrillic") << QByteArray("  Ошибка \n") << QByteArray("text/plain; charset=utf-8")
                                      << QStringLiteral("Ошибка");
    // The byte e9 alone is "é" in Latin-1 but broken UTF-8, so the expected text appears only if
    // the declared charset is used.
    QTest::newRow("latin-1 declared") << QByteArray("caf\xe9") << QByteArray("text/plain; charset=ISO-8859-1")
                                      << QStringLiteral("café");
    // ff does not occur in valid UTF-8. It becomes U+FFFD, and the readable part before it is
    // kept.
    QTest::newRow("broken utf-8 replaced")
        << QByteArray("ok\xff") << QByteArray("text/plain") << QStringLiteral("ok") + QChar(0xfffd);
}

void TestBackendErrors::bodyPreview()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    QFETCH(QString, expected);
    QCOMPARE(BackendClient::_body_preview(answer(500, body, type)), expected);
}

void TestBackendErrors::transportDescriptions_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    using K = TransportError::Kind;
    // Must equal the target in transportDescriptions(), because the time-out rows expect it whole.
    // The name, certificate and refused rows expect just the host, without port or path.
    const QString target = QStringLiteral("https://api.example:8443/api/v1/org/me");
    QTest::newRow("connect time-out") << int(K::ConnectTimeout) << ""
                                      << "Время ожидания подключения истекло для " + target;
    QTest::newRow("read time-out") << int(K::ReadTimeout) << ""
                                   << "Сервер не ответил вовремя для " + target;
    QTest::newRow("name") << int(K::NameResolution) << ""
                          << "api.example";
    QTest::newRow("certificate") << int(K::Certificate) << ""
                                 << "TLS-сертификат сервера api.example";
    QTest::newRow("refused") << int(K::ConnectionRefused) << ""
                             << "Соединение с api.example отклонено.";
    // The general Connect kind with this message must give the same description as
    // ConnectionRefused, so here the text of the error decides, not its kind.
    QTest::newRow("refused by text") << int(K::Connect) << "Failed to connect: Connection refused"
                                     << "Соединение с api.example отклонено.";
    QTest::newRow("other names target and text")
        << int(K::Receive) << "Connection reset by peer"
        << target + ". Проверьте адрес бэкенда, брандмауэр и прокси. Ошибка: Connection reset by peer";
}

void TestBackendErrors::transportDescriptions()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    const QString target = QStringLiteral("https://api.example:8443/api/v1/org/me");
    const TransportError error(TransportError::Kind(kind), message, target);
    const QString text = BackendClient::_describe_request_error(error, target);
    // The expected strings are fragments, so wording around them may change without breaking a
    // row.
    QVERIFY2(text.contains(expected), qPrintable(text));
}

void TestBackendErrors::errorDefaults()
{
    const vy::BackendArchiveNotReady notReady;
    QCOMPARE(notReady.message(), QStringLiteral("Архив ещё не готов, повторите позже."));
    // A null QString counts as no message and brings back the default, so a caller can pass on a
    // text it may not have.
    QCOMPARE(vy::BackendArchiveNotReady(QString()).message(), notReady.message());
    QCOMPARE(vy::BackendArchiveNotReady(QStringLiteral("Готовится")).message(), QStringLiteral("Готовится"));
    QVERIFY(!notReady.status_code());

    // Built from a waiting time alone, the error gets the default message and no status. One
    // raised from an answer carries its 429, as typedErrors() checks.
    const vy::BackendRateLimitError limited(30);
    QCOMPARE(limited.message(), QStringLiteral("rate limited"));
    QCOMPARE(limited.retry_after(), std::optional<int>(30));
    QVERIFY(!limited.status_code());

    const vy::BackendError plain;
    QVERIFY(plain.message().isEmpty());
    QVERIFY(!plain.status_code());
}

// Runs the slots under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestBackendErrors)
#include "tst_backend_errors.moc"
