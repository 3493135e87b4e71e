// Which values of a request count as its secrets, and how they are taken out
// of whatever its answer brings back: as written, JSON-escaped,
// percent-encoded, as HTML references, inside longer texts.
#include "backend_stub.h"
#include "modules/core/request_secrets.h"

#include <QtTest>

using Json = nlohmann::ordered_json;
using vy::http::Header;
using vy::http::RequestOptions;
using vy::http::SecretScrubber;

// Each _data function fills a table, and Qt Test runs the function of the same name once per row.
// A new case therefore needs only a new row, with its values in the order of the addColumn()
// calls.
class TestRequestSecrets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scrubsEveryForm_data();
    void scrubsEveryForm();
    void scrubsJsonTextsAndKeys();
    void secretsOfARequest_data();
    void secretsOfARequest();
    void answersCarryTheirRequestsSecrets();
};

void TestRequestSecrets::scrubsEveryForm_data()
{
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("inside a longer text") << QStringList { "s3cr3t" } << "Пароль s3cr3t слишком прост, s3cr3t"
                                          << "Пароль *** слишком прост, ***";
    // The secret a"b/c\d has three characters that JSON may escape, the slash being optional. The
    // quotes around the value must survive the replacement, or the text would no longer parse as
    // JSON.
    QTest::newRow("JSON-escaped quote, slash and backslash")
        << QStringList { R"(a"b/c\d)" } << R"({"input": "a\"b\/c\\d", "msg": "x"})"
        << R"({"input": "***", "msg": "x"})";
    // The first copy keeps its hyphen plain and has lower-case hex digits, the second escapes the
    // hyphen too and has upper-case ones. One text may thus mix plain and escaped characters.
    QTest::newRow("\\u escapes in either case")
        << QStringList { "café-Ёж" } << R"(caf\u00e9-\u0401\u0436 caf\u00E9\u002D\u0401\u0436)"
        << "*** ***";
    // The emoji is U+1F600, which JSON can only escape as the surrogate pair d83d, de00. Both
    // escapes together stand for one character of the secret.
    QTest::newRow("a character beyond 16 bits as two escapes") << QStringList { "pw😀" } << R"("pw\ud83d\ude00" "pw😀")"
                                                               << R"("***" "***")";
    // Each Cyrillic letter is two bytes in UTF-8, so the first one becomes %D0%BF. The blank is
    // %20 in the first value and + in the second.
    QTest::newRow("percent-encoded UTF-8 in either case, + for a blank")
        << QStringList { "пароль 1" }
        << "p=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C%201&q=%d0%bf%d0%b0%d1%80%d0%be%d0%bb%d1%8c+1"
        << "p=***&q=***";
    // Encoders differ in what they leave plain, so any character may come either way: %21 is the
    // exclamation mark, %20 the blank and %61 a plain letter a.
    QTest::newRow("partly encoded") << QStringList { "a!b c" } << "a%21b+c a!b%20c %61!b c"
                                    << "*** *** ***";
    // Covers named, decimal and hexadecimal references, leading zeros included: &#062; is 62, the
    // same character as &gt;.
    QTest::newRow("HTML references") << QStringList { R"(<a&"b>)" } << "&lt;a&amp;&quot;b&gt; &#60;a&#38;&#x22;b&#062;"
                                     << "*** ***";
    // Replacing abc first would turn abcdef into ***def and leave the end of the longer secret
    // readable.
    QTest::newRow("the longer of two secrets goes whole") << QStringList { "abc", "abcdef" } << "abcdef abc"
                                                          << "*** ***";
    // Taken as a regular expression, the dot would also match the x in axb, and the bracket that
    // is never closed would make the pattern invalid.
    QTest::newRow("pattern characters are plain text") << QStringList { "a.b*(c" } << "a.b*(c axb*(c"
                                                       << "*** axb*(c";
    // An empty search text matches at every position, so it would scatter *** all over the answer
    // if it weren't dropped.
    QTest::newRow("empty secrets are none") << QStringList { "" } << "abc"
                                            << "abc";
    QTest::newRow("no secrets") << QStringList {} << "abc"
                                << "abc";
}

void TestRequestSecrets::scrubsEveryForm()
{
    QFETCH(QStringList, secrets);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(SecretScrubber(secrets).scrub(text), expected);
}

void TestRequestSecrets::scrubsJsonTextsAndKeys()
{
    // Covers a nested value, a value inside a longer text and an object key. The number and the
    // boolean stay as they are, and ordered_json keeps the member order, so the dump can be
    // compared as text.
    Json value = Json::parse(R"({"detail": [{"input": "pw-1", "msg": "pw-1 is weak", "n": 7}], "pw-1": true})");
    SecretScrubber({ QStringLiteral("pw-1") }).scrub(value);
    QCOMPARE(QString::fromStdString(value.dump()),
        QStringLiteral(R"({"detail":[{"input":"***","msg":"*** is weak","n":7}],"***":true})"));
}

void TestRequestSecrets::secretsOfARequest_data()
{
    QTest::addColumn<QStringList>("headers"); // "Name: value"
    QTest::addColumn<QStringList>("query"); // "name=value"
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("expected");

    // Only the credential after the scheme word counts: "Bearer tok-1" yields tok-1, so an answer
    // that quotes the token without the scheme is covered too.
    QTest::newRow("bearer token, not the device id")
        << QStringList { "Authorization: Bearer tok-1", "X-Device-ID: dev-1" } << QStringList {} << QByteArray()
        << QByteArray() << QStringList { "tok-1" };
    QTest::newRow("a header named as a token") << QStringList { "X-Admin-Token: adm-1" } << QStringList {}
                                               << QByteArray() << QByteArray() << QStringList { "adm-1" };
    // A secret name covers everything below it: the array under "secret" yields s-1 and also the
    // number 7, as text. The values are expected in the order in which they stand in the body.
    QTest::newRow("JSON members under secret names, at any depth")
        << QStringList {} << QStringList {} << QByteArray("application/json")
        << QByteArray(R"({"email":"a@b.c","password":"pw-1","nested":{"refresh_token":"r-1",)"
                      R"("list":[{"db_password":"d-1"}]},"secret":{"x":["s-1",7]},"name":"Анна"})")
        << QStringList { "pw-1", "r-1", "d-1", "s-1", "7" };
    QTest::newRow("an empty password is none") << QStringList {} << QStringList {} << QByteArray("application/json")
                                               << QByteArray(R"({"password":""})") << QStringList {};
    // The value is expected in its decoded form, with + as a blank and %21 as an exclamation mark,
    // because the scrubber works out the encoded forms from the plain secret.
    QTest::newRow("form body") << QStringList {} << QStringList {} << QByteArray("application/x-www-form-urlencoded")
                               << QByteArray("user=a&password=p+w%21") << QStringList { "p w!" };
    QTest::newRow("query") << QStringList {} << QStringList { "token=q-1", "page=2" } << QByteArray() << QByteArray()
                           << QStringList { "q-1" };
    QTest::newRow("nothing secret") << QStringList { "X-Device-ID: dev-1" } << QStringList { "edition=multi" }
                                    << QByteArray("application/json") << QByteArray(R"({"email":"a@b.c"})")
                                    << QStringList {};
}

void TestRequestSecrets::secretsOfARequest()
{
    QFETCH(QStringList, headers);
    QFETCH(QStringList, query);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    RequestOptions request;
    for (const QString &h : headers) {
        // Splits at the first colon only, so a header value may contain colons itself.
        const qsizetype colon = h.indexOf(QLatin1Char(':'));
        request.headers.push_back({ h.left(colon).toUtf8(), h.mid(colon + 1).trimmed().toUtf8() });
    }
    // Everything after the first = belongs to the value, so "token=a=b" would give the value a=b.
    for (const QString &q : query)
        request.query.push_back({ q.section(QLatin1Char('='), 0, 0), q.section(QLatin1Char('='), 1) });
    request.content_type = contentType;
    if (!body.isEmpty())
        request.body = body;
    QCOMPARE(vy::http::secret_values_of(request), expected);
}

// Every answer comes back knowing what its request carried as secret, the
// query's values included, which go out inside the address.
void TestRequestSecrets::answersCarryTheirRequestsSecrets()
{
    vy::stub::BackendStub stub;
    stub.start();
    // The scripted answer is an empty object, so the secrets found on the response can only stem
    // from the request.
    stub.script("POST", "/api/v1/auth/login", vy::stub::CannedAnswer::json(422, Json::object()));
    vy::http::ClientOptions options;
    options.protocols = vy::http::Protocols::HttpAndHttps;
    vy::http::HttpClient client(QString::fromStdString(stub.base_url() + "/api/v1"), options);
    RequestOptions request;
    // One secret in each place a request can carry it. The final check expects them in the order
    // header, query, body, whatever the order of assignment here.
    request.headers.push_back(Header { "Authorization", "Bearer tok-9" });
    request.query = { { QStringLiteral("token"), QStringLiteral("q-9") } };
    request.body = QByteArray(R"({"password":"pw-9"})");
    request.content_type = "application/json";
    const vy::http::Response answer = client.send("POST", QStringLiteral("auth/login"), request);
    QCOMPARE(answer.status, 422);
    QCOMPARE(answer.secrets, (QStringList { "tok-9", "q-9", "pw-9" }));
}

QTEST_GUILESS_MAIN(TestRequestSecrets)
#include "tst_request_secrets.moc"
