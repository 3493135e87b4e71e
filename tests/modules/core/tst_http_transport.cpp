#include "backend_stub.h"
#include "modules/core/http_transport.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <set>
#include <thread>

using vy::http::ClientOptions;
using vy::http::HttpClient;
using vy::http::Protocols;
using vy::http::RequestOptions;
using vy::http::TimeoutSet;
using vy::http::TransportError;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;

namespace {

// A type of its own lets a test tell that an exception thrown inside a sink leaves send()
// unchanged and is not turned into a TransportError.
struct SinkAbort : std::runtime_error {
    SinkAbort()
        : std::runtime_error("sink gave up")
    {
    }
};

class CollectingSink : public vy::http::BodySink {
public:
    bool accept = true;
    // Number of writes to take before throwing; negative means no throw. With 1, the first write
    // is stored and the second throws.
    int throw_after_writes = -1;
    int status = 0;
    // Stays nullopt when the answer has no Content-Type, which differs from an empty value.
    std::optional<QByteArray> type;
    QByteArray data;
    int writes = 0;

    // Returning false declines the body, and the client then collects it into the response
    // instead. Statuses from 400 up are declined, so error texts do not land in the sink.
    bool begin(const vy::http::ResponseHead &head) override
    {
        status = head.status;
        for (const auto &h : head.headers) {
            if (h.name.compare("Content-Type", Qt::CaseInsensitive) == 0)
                type = h.value;
        }
        return accept && head.status < 400;
    }
    void write(const char *d, size_t n) override
    {
        // Checked before counting, so writes holds only the pieces that were stored.
        if (throw_after_writes >= 0 && writes >= throw_after_writes)
            throw SinkAbort();
        ++writes;
        data.append(d, qsizetype(n));
    }
};

// Repeatable test bytes. i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the
// sequence, so bytes 256 apart differ and a lost or swapped block shows. For example, index 250
// gives 1750 & 0xff = 214 and index 251 gives 1758 & 0xff = 222, a step of 8 instead of 7.
QByteArray pattern(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 251) & 0xff);
    return out;
}

} // namespace

class TestHttpTransport : public QObject {
    Q_OBJECT

    BackendStub m_stub;
    QString m_base;

    // Each call makes a new client with its own connection pool, so tests about reuse or pool
    // limits must hold on to one. The timeouts are positional: tests shorten the second to provoke
    // ReadTimeout and the fourth to provoke PoolTimeout.
    std::unique_ptr<HttpClient> client(TimeoutSet timeout = TimeoutSet { 5, 5, 5, 5 }, int connections = 16)
    {
        ClientOptions options;
        options.timeout = timeout;
        options.protocols = Protocols::HttpAndHttps;
        options.max_connections = connections;
        return std::make_unique<HttpClient>(m_base, options);
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void helpers();
    void pathSegments_data();
    void pathSegments();
    void dotSegmentsGoOutAsBuilt();
    void stallLongerThanReadLimit();
    void idleLimitIsNotATotal();
    void refusedConnection();
    void redirectIsNotFollowed();
    void streamedBodyGoesToTheSink();
    void sinkCanDeclineOrAbort();
    void httpsOnlyPoolRefusesHttp();
    void selfSignedCertificateIsRefused();
    void multipartUpload();
    void connectionsAreReused();
    void poolLimitWaitsThenGivesUp();
    void stubControlOverHttp();
    void collectedBodyIsCapped_data();
    void collectedBodyIsCapped();
    void unsafeHeadersAreRefused_data();
    void unsafeHeadersAreRefused();
};

// The cap in the test is 1048576 bytes. The rows reach it by an announced length, by counting a
// body of unknown length, and by a body that never ends.
void TestHttpTransport::collectedBodyIsCapped_data()
{
    QTest::addColumn<bool>("endless");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("tooLarge");

    QTest::newRow("endless chunked body") << true << true << 0 << false << true;
    QTest::newRow("announced length past the limit") << false << false << 3 * 1024 * 1024 << false << true;
    QTest::newRow("chunked body past the limit") << false << true << 3 * 1024 * 1024 << false << true;
    // Exactly 1048576 bytes still pass, so the limit is inclusive.
    QTest::newRow("at the limit") << false << false << 1024 * 1024 << false << false;
    // The same 3 MiB that fail above arrive whole here, because max_body_bytes bounds only a body
    // collected in memory.
    QTest::newRow("streamed body is the sink's affair") << false << false << 3 * 1024 * 1024 << true << false;
}

void TestHttpTransport::collectedBodyIsCapped()
{
    QFETCH(bool, endless);
    QFETCH(bool, chunked);
    QFETCH(int, size);
    QFETCH(bool, streamed);
    QFETCH(bool, tooLarge);
    CannedAnswer answer = CannedAnswer::text(200, std::string(size_t(size), 'x'));
    answer.endless = endless;
    // Without a length the client cannot refuse at the headers and has to count the bytes as they
    // come.
    answer.omit_length = chunked;
    m_stub.script("GET", "/api/v1/flood", answer);

    CollectingSink sink;
    RequestOptions request;
    request.max_body_bytes = 1024 * 1024;
    if (streamed)
        request.sink = &sink;
    if (!tooLarge) {
        const auto r = client()->send("GET", QStringLiteral("flood"), request);
        // Measures the body where it should have gone, in the sink or in the response, and expects
        // every byte of it.
        QCOMPARE(qint64(streamed ? sink.data.size() : r.body.size()), qint64(size));
        return;
    }
    try {
        client()->send("GET", QStringLiteral("flood"), request);
        QFAIL("an answer past the limit cannot come back");
    } catch (const vy::http::AnswerTooLarge &e) {
        QCOMPARE(e.limit(), qint64(1024 * 1024));
        QVERIFY2(e.message().contains(QLatin1String("answer too large")), qPrintable(e.message()));
    }
}

void TestHttpTransport::unsafeHeadersAreRefused_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("CR/LF in a value") << QByteArray("Authorization") << QByteArray("Bearer a\r\nX-Injected: 1");
    QTest::newRow("bare LF in a value") << QByteArray("X-Device-ID") << QByteArray("dev\nX-Injected: 1");
    // The explicit length of 5 keeps the NUL and the x after it. Built from the bare literal, the
    // array would end at "dev" and the row would test a valid value.
    QTest::newRow("NUL in a value") << QByteArray("X-Device-ID") << QByteArray("dev\0x", 5);
    QTest::newRow("non-ASCII value") << QByteArray("X-Device-ID") << QByteArray("устройство");
    // 7 + 65536 = 65543 harmless characters, so only the length can be the reason for the refusal.
    QTest::newRow("oversized value") << QByteArray("Authorization") << "Bearer " + QByteArray(64 * 1024, 'a');
    QTest::newRow("colon in a name") << QByteArray("X-Injected: 1\r\nX") << QByteArray("v");
    QTest::newRow("empty name") << QByteArray() << QByteArray("v");
}

void TestHttpTransport::unsafeHeadersAreRefused()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    RequestOptions request;
    // The bad header comes second, behind a valid one, so checking only the first entry would not
    // be enough.
    request.headers = { { "X-Fine", "ok" }, { name, value } };
    QVERIFY_THROWS_EXCEPTION(vy::http::InvalidHeader, client()->send("GET", QStringLiteral("anything"), request));
    QVERIFY(m_stub.requests().empty());

    // The counterpart: ordinary values under the same header names go out, so the refusals above
    // are due to the content and not to the names or the path.
    request.headers = { { "Authorization", "Bearer acc-1.2_3~x" }, { "X-Device-ID", "dev-1" } };
    client()->send("GET", QStringLiteral("anything"), request);
    QCOMPARE(m_stub.requests().size(), size_t(1));
}

void TestHttpTransport::initTestCase()
{
    m_stub.start();
    m_base = QString::fromStdString(m_stub.base_url()) + QStringLiteral("/api/v1");
}

void TestHttpTransport::init()
{
    m_stub.reset();
}

void TestHttpTransport::helpers()
{
    // Slashes at the joint collapse to exactly one, however many the base ends with and whether or
    // not the path starts with one.
    QCOMPARE(vy::http::join_url(QStringLiteral("https://h/api//"), QStringLiteral("/admin/dev/db/list")),
        QStringLiteral("https://h/api/admin/dev/db/list"));
    QCOMPARE(vy::http::join_url(QStringLiteral("https://h"), QStringLiteral("x")), QStringLiteral("https://h/x"));
    // A whole address passed as a value stays one parameter because its own ?, = and & are
    // encoded. Blanks become + here, and é becomes its two UTF-8 bytes, %C3%A9.
    QCOMPARE(vy::http::encode_query({ { QStringLiteral("url"), QStringLiteral("https://e.x/a b?c=1&d=é") },
                 { QStringLiteral("n"), QStringLiteral("1") } }),
        QByteArray("url=https%3A%2F%2Fe.x%2Fa+b%3Fc%3D1%26d%3D%C3%A9&n=1"));
    // The scheme is matched without regard to case. Plain HTTP is allowed only when the base
    // itself says http; an unknown scheme such as ftp falls back to HttpsOnly.
    QCOMPARE(vy::http::protocols_for_base(QStringLiteral("HTTP://127.0.0.1:1")), Protocols::HttpAndHttps);
    QCOMPARE(vy::http::protocols_for_base(QStringLiteral("https://api")), Protocols::HttpsOnly);
    QCOMPARE(vy::http::protocols_for_base(QStringLiteral("ftp://api")), Protocols::HttpsOnly);
}

// Each piece is tried as a single segment, where a slash is data and gets encoded, and as a
// relative path, where slashes separate segments and each part must be usable by itself.
void TestHttpTransport::pathSegments_data()
{
    QTest::addColumn<QString>("piece");
    QTest::addColumn<QString>("segment"); // encode_path_segment
    QTest::addColumn<bool>("usable"); // is_usable_path_segment
    QTest::addColumn<QString>("segments"); // encode_path_segments; "-" for refused

    QTest::newRow("digits") << "0373100000123000001"
                            << "0373100000123000001" << true << "0373100000123000001";
    // As one segment the slashes become %2F and the text can no longer climb. As a path it is
    // refused, since it contains ".." parts.
    QTest::newRow("climbing out") << "x/../../../v1/user/me?a="
                                  << "x%2F..%2F..%2F..%2Fv1%2Fuser%2Fme%3Fa%3D" << true << "-";
    // Blanks in a path become %20, not the + that encode_query() writes.
    QTest::newRow("folder and blanks") << "devdb-1/my db?.db"
                                       << "devdb-1%2Fmy%20db%3F.db" << true << "devdb-1/my%20db%3F.db";
    // The percent sign is encoded too, so "%2e" goes out as "%252e" and cannot turn into a dot
    // when decoded once.
    QTest::newRow("fragment, percent, semicolon") << "a#b%2e;c"
                                                  << "a%23b%252e%3Bc" << true << "a%23b%252e%3Bc";
    QTest::newRow("non-ASCII") << "№1"
                               << "%E2%84%961" << true << "%E2%84%961";
    QTest::newRow("empty") << ""
                           << "" << false << "-";
    // Encoding leaves dots as they are, so "." and ".." come back unchanged.
    // is_usable_path_segment() has to be asked as well.
    QTest::newRow("dot") << "."
                         << "." << false << "-";
    QTest::newRow("dot dot") << ".."
                             << ".." << false << "-";
    QTest::newRow("three dots") << "..."
                                << "..." << true << "...";
    QTest::newRow("dot segment inside") << "devdb-1/./x.db"
                                        << "devdb-1%2F.%2Fx.db" << true << "-";
    // Splitting at the leading slash gives an empty first part, which is refused just like the
    // empty middle part of "a//b".
    QTest::newRow("leading slash") << "/etc/passwd"
                                   << "%2Fetc%2Fpasswd" << true << "-";
    QTest::newRow("double slash") << "a//b"
                                  << "a%2F%2Fb" << true << "-";
}

void TestHttpTransport::pathSegments()
{
    QFETCH(QString, piece);
    QFETCH(QString, segment);
    QFETCH(bool, usable);
    QFETCH(QString, segments);
    QCOMPARE(vy::http::encode_path_segment(piece), segment);
    QCOMPARE(vy::http::is_usable_path_segment(piece), usable);
    const std::optional<QString> joined = vy::http::encode_path_segments(piece);
    // A refused path arrives as nullopt and is mapped to the "-" of the table.
    QCOMPARE(joined.value_or(QStringLiteral("-")), segments);
}

// The transport never resolves dot segments itself: what a caller builds is
// what the server receives.
void TestHttpTransport::dotSegmentsGoOutAsBuilt()
{
    auto c = client();
    const vy::http::Response response = c->send("GET", QStringLiteral("tzooz/by-number/x/../../../v1/user/me"));
    QCOMPARE(response.status, 401); // the stand-in's tzooz route wants a session
    const auto received = m_stub.requests();
    QCOMPARE(received.size(), size_t(1));
    // Compared with the raw path as received, before any normalising. Callers that put foreign
    // text into a path therefore have to encode or refuse it beforehand with the helpers tested in
    // pathSegments().
    QCOMPARE(received[0].raw_path(), std::string("/api/v1/tzooz/by-number/x/../../../v1/user/me"));
}

void TestHttpTransport::stallLongerThanReadLimit()
{
    CannedAnswer slow = CannedAnswer::json(200, { { "late", true } });
    slow.delay_ms = 10000;
    m_stub.script("GET", "/api/v1/slow", slow);
    // A read limit of 0.4 s against an answer held back for 10 s; the other limits are long enough
    // not to fire first.
    auto c = client(TimeoutSet { 5, 0.4, 5, 5 });
    QElapsedTimer timer;
    timer.start();
    try {
        c->send("GET", QStringLiteral("slow"));
        QFAIL("a stalled answer must time out");
    } catch (const TransportError &e) {
        QCOMPARE(e.kind(), TransportError::Kind::ReadTimeout);
        QVERIFY(e.is_timeout());
    }
    // 8 s leaves plenty of room for a slow machine and is still below the 10 s delay, so passing
    // means the client did not wait for the answer.
    QVERIFY2(timer.elapsed() < 8000, "gave up long before the server answered");
}

void TestHttpTransport::idleLimitIsNotATotal()
{
    // Six pieces 250 ms apart: 1.25 s in all, never more than 250 ms idle.
    const QByteArray body = pattern(6 * 1000);
    CannedAnswer paced = CannedAnswer::text(200, body.toStdString(), "application/octet-stream");
    paced.chunk_size = 1000;
    paced.chunk_delay_ms = 250;
    m_stub.script("GET", "/api/v1/paced", paced);
    // The read limit of 1.0 s lies between the 0.25 s gap and the 1.25 s total. A client that
    // timed the whole answer would fail here.
    auto c = client(TimeoutSet { 5, 1.0, 5, 5 });
    const auto r = c->send("GET", QStringLiteral("paced"));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, body);
}

void TestHttpTransport::refusedConnection()
{
    BackendStub closed;
    closed.start();
    const QString base = QString::fromStdString(closed.base_url());
    closed.stop();
    HttpClient c(base, ClientOptions { TimeoutSet { 5, 5, 5, 5 }, Protocols::HttpAndHttps, 4, {} });
    try {
        c.send("GET", QStringLiteral("x"));
        QFAIL("nothing listens there");
    } catch (const TransportError &e) {
        QCOMPARE(e.kind(), TransportError::Kind::ConnectionRefused);
        // The error carries the full joined address, not just the path given to send().
        QCOMPARE(e.url(), base + QStringLiteral("/x"));
    }
}

void TestHttpTransport::redirectIsNotFollowed()
{
    CannedAnswer moved = CannedAnswer::text(302, "");
    moved.headers.emplace_back("Location", "/api/v1/elsewhere");
    m_stub.script("GET", "/api/v1/moved", moved);
    const auto r = client()->send("GET", QStringLiteral("moved"));
    QCOMPARE(r.status, 302);
    QCOMPARE(r.header("location"), std::optional<QByteArray>("/api/v1/elsewhere"));
    // The 302 comes back to the caller as it is, and the target was never asked for.
    QVERIFY(m_stub.requests_to("/api/v1/elsewhere").empty());
}

void TestHttpTransport::streamedBodyGoesToTheSink()
{
    // 3145745 bytes: the extra 17 make the last piece an uneven one, so a tail dropped at a buffer
    // boundary would be noticed.
    const QByteArray body = pattern(3 * 1024 * 1024 + 17);
    m_stub.script("GET", "/api/v1/big", CannedAnswer::text(200, body.toStdString(), "application/zip"));
    CollectingSink sink;
    RequestOptions request;
    request.sink = &sink;
    const auto r = client()->send("GET", QStringLiteral("big"), request);
    QCOMPARE(r.status, 200);
    QVERIFY(r.body_streamed);
    QVERIFY(r.body.isEmpty());
    QCOMPARE(sink.status, 200);
    QCOMPARE(sink.type, std::optional<QByteArray>("application/zip"));
    // More than one write shows that the body is handed over in pieces as it arrives, not gathered
    // first and passed on whole.
    QVERIFY(sink.writes > 1);
    QCOMPARE(sink.data, body);
}

void TestHttpTransport::sinkCanDeclineOrAbort()
{
    m_stub.script("GET", "/api/v1/fail", CannedAnswer::text(500, "disk on fire"));
    CollectingSink declining;
    RequestOptions request;
    request.sink = &declining;
    const auto r = client()->send("GET", QStringLiteral("fail"), request);
    QCOMPARE(r.status, 500);
    // The sink declined the 500, so its text is in the response body, where the caller can read
    // it.
    QVERIFY(!r.body_streamed);
    QCOMPARE(r.body, QByteArray("disk on fire"));
    QVERIFY(declining.data.isEmpty());

    m_stub.script("GET", "/api/v1/big", CannedAnswer::text(200, pattern(2 * 1024 * 1024).toStdString()));
    CollectingSink aborting;
    aborting.throw_after_writes = 1;
    request.sink = &aborting;
    // The sink's own exception type has to come out of send(), so callers can tell their own abort
    // from a network failure.
    QVERIFY_THROWS_EXCEPTION(SinkAbort, client()->send("GET", QStringLiteral("big"), request));
    QCOMPARE(aborting.writes, 1);
}

void TestHttpTransport::httpsOnlyPoolRefusesHttp()
{
    // The base is empty because send_url() takes a complete address.
    HttpClient c(QString(), ClientOptions { TimeoutSet { 5, 5, 5, 5 }, Protocols::HttpsOnly, 4, {} });
    QVERIFY_THROWS_EXCEPTION(TransportError, c.send_url("GET", m_base + QStringLiteral("/plain")));
    QVERIFY(m_stub.requests().empty());
}

void TestHttpTransport::selfSignedCertificateIsRefused()
{
    vy::stub::StubOptions options;
    options.tls = true;
    BackendStub tls(options);
    tls.start();
    // This base has no /api/v1, so the path given to send() below carries it.
    HttpClient c(QString::fromStdString(tls.base_url()),
        ClientOptions { TimeoutSet { 5, 5, 5, 5 }, Protocols::HttpsOnly, 4, {} });
    try {
        c.send("GET", QStringLiteral("api/v1/user/me"));
        QFAIL("an untrusted certificate must be refused");
    } catch (const TransportError &e) {
        QCOMPARE(e.kind(), TransportError::Kind::Certificate);
    }
    // The handshake fails before the request is written, so no path, header or body has reached
    // the other side.
    QVERIFY(tls.requests().empty());
}

void TestHttpTransport::multipartUpload()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vornaly_42.db"));
    const QByteArray content = pattern(200 * 1024);
    vy::test::write_file(path, content);
    RequestOptions request;
    // The fields are part name, file name, content type, inline content and path. This part is
    // read from the file on disk, while the next one carries its content inline.
    request.multipart.push_back({ "file", QStringLiteral("vornaly_42.db"), "application/octet-stream", {}, path });
    request.multipart.push_back({ "meta", {}, {}, R"({"a":1})", {} });
    const auto r = client()->send("POST", QStringLiteral("upload"), request);
    QCOMPARE(r.status, 404); // no such route: only what was sent matters here
    const auto got = m_stub.requests_to("/api/v1/upload");
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got[0].parts.size(), size_t(2));
    // Keyed by part name, so the checks do not depend on the order in which the parts were sent.
    std::map<std::string, vy::stub::ReceivedPart> parts;
    for (const auto &p : got[0].parts)
        parts[p.name] = p;
    QCOMPARE(parts["file"].filename, std::string("vornaly_42.db"));
    QCOMPARE(parts["file"].content_type, std::string("application/octet-stream"));
    QCOMPARE(QByteArray::fromStdString(parts["file"].content), content);
    QCOMPARE(parts["meta"].content, std::string(R"({"a":1})"));
    // An empty file name is what sets a plain form field apart from an uploaded file.
    QVERIFY(parts["meta"].filename.empty());
}

void TestHttpTransport::connectionsAreReused()
{
    // One client for the whole test, since the pool belongs to it.
    auto c = client();
    std::set<int> sequential;
    for (int i = 0; i < 20; ++i)
        QCOMPARE(c->send("GET", QStringLiteral("ping")).status, 404);
    // The client's port identifies the connection: twenty requests in a row must all have come
    // from one port.
    for (const auto &r : m_stub.requests())
        sequential.insert(r.remote_port);
    QCOMPARE(sequential.size(), size_t(1));

    m_stub.clear_requests();
    constexpr int threads = 4;
    // The workers only count, and the comparison waits until they are joined. A failing QCOMPARE
    // inside a worker would merely return from the lambda.
    std::atomic<int> answered { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&c, &answered] {
            for (int i = 0; i < 10; ++i) {
                if (c->send("GET", QStringLiteral("ping")).status == 404)
                    ++answered;
            }
        });
    }
    for (auto &w : workers)
        w.join();
    QCOMPARE(answered.load(), threads * 10);
    std::set<int> concurrent;
    for (const auto &r : m_stub.requests())
        concurrent.insert(r.remote_port);
    // Forty requests may use at most five ports: one for each of the four threads and one to
    // spare. Opening a connection per request would give far more.
    QVERIFY2(concurrent.size() <= size_t(threads + 1), qPrintable(QString::number(concurrent.size())));
}

void TestHttpTransport::poolLimitWaitsThenGivesUp()
{
    CannedAnswer slow = CannedAnswer::json(200, nlohmann::ordered_json::object());
    slow.delay_ms = 1500;
    m_stub.script("GET", "/api/v1/hold", slow);
    // A pool of one connection with a wait of 0.2 s. The read limit of 10 s is well above the 1.5
    // s delay, so the held request itself does not time out.
    auto c = client(TimeoutSet { 5, 10, 5, 0.2 }, 1);
    std::thread holder([&c] {
        // An exception leaving the thread function would end the process, so the holder swallows
        // whatever happens.
        try {
            c->send("GET", QStringLiteral("hold"));
        } catch (...) {
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_stub.requests_to("/api/v1/hold").empty(), 10000);
    try {
        c->send("GET", QStringLiteral("ping"));
        QFAIL("the only connection is busy");
    } catch (const TransportError &e) {
        QCOMPARE(e.kind(), TransportError::Kind::PoolTimeout);
    }
    holder.join();
    // After the holder has finished the connection is free again, and the earlier PoolTimeout has
    // not spoiled the client.
    QCOMPARE(c->send("GET", QStringLiteral("ping")).status, 404);
}

// Another process (the program run by hand) scripts the stand-in this way.
void TestHttpTransport::stubControlOverHttp()
{
    // The control routes lie at the root and not under /api/v1, so this client has a base of its
    // own.
    HttpClient control(QString::fromStdString(m_stub.base_url()),
        ClientOptions { TimeoutSet { 5, 5, 5, 5 }, Protocols::HttpAndHttps, 4, {} });
    RequestOptions script;
    script.body
        = R"({"method": "GET", "path": "/api/v1/org/metrics", "status": 503, "body": {"detail": "busy"}, "times": 2})";
    script.content_type = "application/json";
    QCOMPARE(control.send("POST", QStringLiteral("__stub/script"), script).status, 204);
    RequestOptions user;
    user.body = R"({"email": "u@example.ru", "password": "pw", "org_name": "Org"})";
    QCOMPARE(control.send("POST", QStringLiteral("__stub/users"), user).status, 201);

    auto c = client();
    QCOMPARE(c->send("GET", QStringLiteral("org/metrics")).status, 503);
    QCOMPARE(c->send("GET", QStringLiteral("org/metrics")).body, QByteArray(R"({"detail":"busy"})"));
    // The script was good for two answers. The third request reaches the real route, which answers
    // 401 without a session.
    QCOMPARE(c->send("GET", QStringLiteral("org/metrics")).status, 401); // the script is used up
    RequestOptions login;
    login.body = R"({"email": "u@example.ru", "password": "pw"})";
    QCOMPARE(c->send("POST", QStringLiteral("auth/login"), login).status, 200);

    const auto seen
        = nlohmann::ordered_json::parse(control.send("GET", QStringLiteral("__stub/requests")).body.toStdString());
    // Three metrics requests and one login. The control client's own requests are not recorded, so
    // the login is at index 3.
    QCOMPARE(seen.size(), size_t(4));
    QCOMPARE(seen[3]["path"].get<std::string>(), std::string("/api/v1/auth/login"));
    QCOMPARE(control.send("DELETE", QStringLiteral("__stub/requests")).status, 204);
    QVERIFY(m_stub.requests().empty());
    QCOMPARE(control.send("POST", QStringLiteral("__stub/reset")).status, 204);
    // The reset also dropped the user, so the login that gave 200 above is now refused.
    QCOMPARE(c->send("POST", QStringLiteral("auth/login"), login).status, 401);
}

QTEST_GUILESS_MAIN(TestHttpTransport)
#include "tst_http_transport.moc"
