/*
 * Runs the developer database client against a local stub server and checks what it sends, which
 * answers it accepts and what it leaves on disk. Tests either let the stub keep real uploads or
 * script its answers by method and path, then look at the requests it recorded and at files in the
 * sandbox. One stub is started for the whole class and reset before each test, together with the
 * session token, which lives outside the client. Most failures are compared by their message
 * through failure_of.
 */
#include "app/local_db_context.h"
#include "backend_stub.h"
#include "modules/core/backend_config.h"
#include "modules/core/dev_db_sync.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

using Json = nlohmann::ordered_json;
using vy::DevDbSyncClient;
using vy::DevDbSyncError;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;

namespace {

// Both the client and the stub use this value, and the rows of errorAnswers_data that echo the
// token spell it out, so they have to change with it.
const std::string TOKEN = "dev-token-1";

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on, with 255 at i = 8 and 30 at i = 9. As 31 is
// odd, each run of 256 bytes holds every byte value once, zero included, so a copy that treats the
// data as text or stops at a zero byte would differ.
QByteArray database_bytes(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 31 + 7) & 0xff);
    return out;
}

// Marks an answer that is not used up by one request, for tests in which several requests may
// reach the same path.
CannedAnswer always_answer(CannedAnswer answer)
{
    answer.times = 0;
    return answer;
}

// Turns a failure into its message so that it can be compared in one line. Only DevDbSyncError is
// caught; another exception passes through and fails the test, so the type is checked as well. The
// marker for success matches none of the expected messages.
QString failure_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const DevDbSyncError &e) {
        return e.message();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

class TestDevDbSync : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    // The environment tokens are read once: keep them out of this process.
    EnvGuard m_devToken { "VY_DEV_DB_TOKEN", std::nullopt };
    EnvGuard m_adminToken { "VY_ADMIN_API_TOKEN", std::nullopt };
    BackendStub m_stub;

    // By default the client carries TOKEN, the token the stub expects after init. A null string
    // leaves it without one of its own, so that it falls back on the session token.
    std::unique_ptr<DevDbSyncClient> client(const std::optional<QString> &token = QString::fromStdString(TOKEN))
    {
        return std::make_unique<DevDbSyncClient>(QString::fromStdString(m_stub.base_url()), token);
    }

    QString writeDatabase(const QString &name, const QByteArray &content)
    {
        const QString path = m_sandbox.file(name);
        vy::test::write_file(path, content);
        return path;
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void uploadListDownload();
    void onlyTheDeveloperTokenIsSent();
    void withoutTokenNothingIsSent();
    void recordIdPath_data();
    void recordIdPath();
    void missingFileIsRefused();
    void errorAnswers_data();
    void errorAnswers();
    void listShapes();
    void entryPayloads_data();
    void entryPayloads();
    void pacedDownloadIsStreamedToDisk();
    void failedDownloadLeavesTheEarlierFile_data();
    void failedDownloadLeavesTheEarlierFile();
    void openDatabaseIsNeverReplaced();
    void answersStopAtTheirLimits_data();
    void answersStopAtTheirLimits();
    void httpsStandInIsTrustedThroughTheDeveloperCa();
};

// QtTest runs this once, ahead of the first init, so every test finds the stub already running.
void TestDevDbSync::initTestCase()
{
    m_stub.start();
}

// Runs before each test function and each data row. Checks such as "exactly one request" count
// from here, and a session token set by onlyTheDeveloperTokenIsSent must not reach
// withoutTokenNothingIsSent.
void TestDevDbSync::init()
{
    m_stub.reset();
    m_stub.set_admin_token(TOKEN);
    vy::set_dev_db_token(std::nullopt);
}

// Takes one file all the way round: up to the stub, into the list, through the filters and back
// down, first to a path that does not exist yet and then over a longer file.
void TestDevDbSync::uploadListDownload()
{
    const QByteArray content = database_bytes(300 * 1024);
    const QString path = writeDatabase(QStringLiteral("vornaly_42.db"), content);
    const Json meta = { { "client_version", "1.0.4" }, { "db_path", path.toStdString() }, { "user_id", "42" },
        { "org_id", "7" }, { "user_email", "аня@пример.рф" }, { "note", "ёж 😀" } };

    auto c = client();
    QCOMPARE(c->base(), QString::fromStdString(m_stub.base_url() + "/api/v1"));
    const vy::DevDbEntry entry = c->upload_database(path, meta);
    QCOMPARE(entry.filename, QStringLiteral("vornaly_42.db"));
    QCOMPARE(entry.size, qint64(content.size()));
    QVERIFY(!entry.uploaded_at.isEmpty());
    // In ordered_json the order of keys is part of equality, so the metadata must come back in the
    // order it was sent.
    QCOMPARE(entry.meta, meta);

    const auto sent = m_stub.requests_to("/api/v1/admin/dev/db/upload");
    QCOMPARE(sent.size(), size_t(1));
    std::map<std::string, vy::stub::ReceivedPart> parts;
    // Indexed by name, because the order of the parts in the form does not matter.
    for (const auto &p : sent[0].parts)
        parts[p.name] = p;
    QCOMPARE(parts.size(), size_t(2));
    QCOMPARE(parts["file"].filename, std::string("vornaly_42.db"));
    QCOMPARE(parts["file"].content_type, std::string("application/octet-stream"));
    QCOMPARE(QByteArray::fromStdString(parts["file"].content), content);
    // Non-ASCII text goes up escaped.
    QVERIFY(parts["meta"].content.find("\\u0430\\u043d\\u044f@") != std::string::npos);
    // The emoji lies beyond U+FFFF, so JSON escapes it as a surrogate pair: U+1F600 less 0x10000
    // is 0xF600, whose upper ten bits give d83d and lower ten de00.
    QVERIFY(parts["meta"].content.find("\\u0451\\u0436 \\ud83d\\ude00") != std::string::npos);
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass the comparison.
    QVERIFY(std::all_of(parts["meta"].content.begin(), parts["meta"].content.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    QCOMPARE(Json::parse(parts["meta"].content), meta);

    // A second record under another org makes the filters visible: two entries without them, one
    // with them.
    writeDatabase(QStringLiteral("other.db"), "x");
    c->upload_database(m_sandbox.file(QStringLiteral("other.db")), Json { { "org_id", "8" } });
    QCOMPARE(c->list_databases().size(), qsizetype(2));
    const auto mine = c->list_databases(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("аня@пример.рф"));
    QCOMPARE(mine.size(), qsizetype(1));
    QCOMPARE(mine[0].id, entry.id);
    const auto asked = m_stub.requests_to("/api/v1/admin/dev/db/list").back();
    // The stub sees the address unchanged, so the non-ASCII letters survive the encoding of the
    // query string.
    QCOMPARE(asked.param("user_email"), std::optional<std::string>("аня@пример.рф"));

    // Only the last part of the id is used as the file name. The folders above it are not made
    // here, so the client has to create them.
    const QString dest = m_sandbox.file(QStringLiteral("data/dev_imports/deep/") + QFileInfo(entry.id).fileName());
    // The last argument is a function rather than a path: through it the client learns which
    // database is open at the moment, and openDatabaseIsNeverReplaced relies on that.
    QCOMPARE(c->download_database(entry.id, dest, vy::get_current_db_path), dest);
    QCOMPARE(vy::test::read_file(dest), content);

    // A new download truncates what was there.
    vy::test::write_file(dest, QByteArray(content.size() * 2, 'z'));
    // The file there is twice as long as the new content, so writing over it without truncating
    // would leave 300 KiB of 'z' at the end.
    c->download_database(entry.id, dest, vy::get_current_db_path);
    QCOMPARE(vy::test::read_file(dest), content);
}

void TestDevDbSync::onlyTheDeveloperTokenIsSent()
{
    vy::set_dev_db_token(QStringLiteral("from-dialog"));
    // The stub has to expect the same token; otherwise the list call would be refused before the
    // headers are looked at.
    m_stub.set_admin_token("from-dialog");
    auto c = client(QString()); // no own token: the session one is used
    QCOMPARE(c->list_databases().size(), qsizetype(0));
    const auto r = m_stub.requests_to("/api/v1/admin/dev/db/list").at(0);
    QCOMPARE(r.header("X-Admin-Token"), std::string("from-dialog"));
    // The token header is all that identifies the caller: neither an Authorization header nor a
    // device id goes along.
    QVERIFY(!r.has_header("Authorization"));
    QVERIFY(!r.has_header("X-Device-ID"));
}

// No token is left from any source here: the client gets none, init has cleared the session one
// and the guards keep the environment ones out. Each operation must then fail before it touches
// the network.
void TestDevDbSync::withoutTokenNothingIsSent()
{
    auto c = client(std::nullopt);
    // The file exists, so what stops the upload is the missing token and not a missing file.
    const QString path = writeDatabase(QStringLiteral("a.db"), "a");
    const QString expected = QStringLiteral("Developer DB token is not configured");
    QCOMPARE(failure_of([&] { c->upload_database(path); }), expected);
    QCOMPARE(failure_of([&] { c->list_databases(); }), expected);
    QCOMPARE(failure_of([&] {
        c->download_database(QStringLiteral("x"), m_sandbox.file(QStringLiteral("x.db")), vy::get_current_db_path);
    }),
        expected);
    QVERIFY(m_stub.requests().empty());
}

void TestDevDbSync::recordIdPath_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("sent"); // the raw path the stand-in receives; empty: refused, nothing sent

    // The slash stays a separator, while the space becomes %20 and the question mark %3F. Left as
    // it is, the question mark would start the query and the path would end at "my db".
    QTest::newRow("folder kept") << "devdb-1/my db?.db"
                                 << "/api/v1/admin/dev/db/download/devdb-1/my%20db%3F.db";
    QTest::newRow("plain") << "devdb-2"
                           << "/api/v1/admin/dev/db/download/devdb-2";
    // Dot parts are refused, not resolved. Appended to the download path, this id would resolve to
    // /api/v1/admin/dev/user/me, outside the download route, and the token would go with it.
    QTest::newRow("climbing out") << "devdb-1/../../../user/me" << QString();
    QTest::newRow("dot folder") << "./x.db" << QString();
    QTest::newRow("dot dot") << ".." << QString();
    // Empty parts are refused in every position: the whole id, before a leading slash and after a
    // trailing one.
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("leading slash") << "/etc/passwd" << QString();
    QTest::newRow("trailing slash") << "devdb-1/" << QString();
}

void TestDevDbSync::recordIdPath()
{
    QFETCH(QString, id);
    QFETCH(QString, sent);
    // Ids contain slashes and dots and can't serve as folder names, so a hash gives each row its
    // own folder. The check for a missing folder then can't be upset by another row.
    const QString dest = m_sandbox.file(QStringLiteral("ids/") + QString::number(qHash(id)) + QStringLiteral("/x.db"));
    const QString message = failure_of([&] { client()->download_database(id, dest, vy::get_current_db_path); });
    if (sent.isEmpty()) {
        QCOMPARE(message, QStringLiteral("Invalid record id: '%1'").arg(id));
        QVERIFY(m_stub.requests().empty());
        // The id is checked before the destination is prepared: not even its folder may appear.
        QVERIFY(!QFileInfo::exists(QFileInfo(dest).absolutePath()));
        return;
    }
    // An accepted id does reach the stub, which holds no such record. This message therefore shows
    // that the request went out, and the raw path shows how the id was encoded before any
    // decoding.
    QCOMPARE(message, QStringLiteral("Database not found"));
    QCOMPARE(m_stub.requests().size(), size_t(1));
    QCOMPARE(m_stub.requests()[0].raw_path(), sent.toStdString());
}

void TestDevDbSync::missingFileIsRefused()
{
    const QString path = m_sandbox.file(QStringLiteral("nope.db"));
    QCOMPARE(failure_of([&] { client()->upload_database(path); }), QStringLiteral("Database file not found: ") + path);
    // An existing folder is refused with the same message as a missing file, as only a regular
    // file can be uploaded.
    QCOMPARE(failure_of([&] { client()->upload_database(m_sandbox.path()); }),
        QStringLiteral("Database file not found: ") + m_sandbox.path());
    QVERIFY(m_stub.requests().empty());
}

// The message is chosen in steps. 403 has a fixed text, whatever the body says. Otherwise a
// non-empty detail wins, then the text of a body that is not JSON, and when neither gives any
// text, the bare status is named.
void TestDevDbSync::errorAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("message");

    QTest::newRow("403") << 403 << QByteArray(R"({"detail": "nope"})") << QByteArray("application/json")
                         << "Forbidden: invalid developer token";
    QTest::newRow("detail") << 500 << QByteArray(R"({"detail": "Диск заполнен"})") << QByteArray("application/json")
                            << "Диск заполнен";
    QTest::newRow("plain text") << 500 << QByteArray("boom") << QByteArray("text/plain") << "boom";
    QTest::newRow("object without detail")
        << 500 << QByteArray("{}") << QByteArray("application/json") << "Request failed with status 500";
    QTest::newRow("empty detail") << 502 << QByteArray(R"({"detail": ""})") << QByteArray("application/json")
                                  << "Request failed with status 502";
    QTest::newRow("no body") << 500 << QByteArray() << QByteArray("text/plain") << "Request failed with status 500";
    // Only a success status is one, whatever the body holds.
    QTest::newRow("299") << 299 << QByteArray(R"({"id": "devdb-1/a.db"})") << QByteArray("application/json")
                         << "Request failed with status 299";
    QTest::newRow("302") << 302 << QByteArray(R"({"id": "devdb-1/a.db"})") << QByteArray("application/json")
                         << "Request failed with status 302";
    // The token is masked in a JSON detail and in a plain page alike, so a server that echoes it
    // does not put it into an error text that may be displayed or logged.
    QTest::newRow("the token echoed") << 400 << QByteArray(R"({"detail": "token dev-token-1 is not known"})")
                                      << QByteArray("application/json") << "token *** is not known";
    QTest::newRow("the token echoed in a page") << 400 << QByteArray("<p>X-Admin-Token: dev-token-1</p>")
                                                << QByteArray("text/html") << "<p>X-Admin-Token: ***</p>";
}

// All three operations get the same answer and must report it in the same words, although the
// download treats a good body quite differently from the other two.
void TestDevDbSync::errorAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    QFETCH(QString, message);
    const CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), type.toStdString());
    m_stub.script("GET", "/api/v1/admin/dev/db/list", answer);
    m_stub.script("GET", "/api/v1/admin/dev/db/download/devdb-1/a.db", answer);
    m_stub.script("POST", "/api/v1/admin/dev/db/upload", answer);

    auto c = client();
    QCOMPARE(failure_of([&] { c->list_databases(); }), message);
    // The row's tag makes the path unique, so the check that no file exists can't be met or broken
    // by an earlier row.
    const QString dest = m_sandbox.file(QStringLiteral("err/") + QString::fromLatin1(QTest::currentDataTag()) + ".db");
    QCOMPARE(failure_of([&] { c->download_database(QStringLiteral("devdb-1/a.db"), dest, vy::get_current_db_path); }),
        message);
    QVERIFY2(!QFileInfo::exists(dest), "a failed download writes no file");
    const QString path = writeDatabase(QStringLiteral("up.db"), "u");
    QCOMPARE(failure_of([&] { c->upload_database(path); }), message);
}

// The two answers are queued on one path and given out in order: the first call to list_databases
// gets the object, the second the array.
void TestDevDbSync::listShapes()
{
    // The list has to be the top-level array itself; an object that wraps one is an error and not
    // an empty list.
    m_stub.script("GET", "/api/v1/admin/dev/db/list", CannedAnswer::json(200, { { "items", Json::array() } }));
    // Elements that are not objects, here 1 and "x", are skipped without failing the whole list,
    // so one entry of three remains.
    m_stub.script("GET", "/api/v1/admin/dev/db/list",
        CannedAnswer::json(200, Json::array({ 1, "x", { { "id", "a/b.db" }, { "size", 3 } } })));
    auto c = client();
    QCOMPARE(failure_of([&] { c->list_databases(); }), QStringLiteral("Unexpected list response format"));
    const auto entries = c->list_databases();
    QCOMPARE(entries.size(), qsizetype(1));
    QCOMPARE(entries[0].filename, QStringLiteral("a/b.db")); // the id stands in for a missing name
    QCOMPARE(entries[0].size, qint64(3));
    // A missing meta becomes an empty object, so callers can look up keys without testing for null
    // first.
    QCOMPARE(entries[0].meta, Json::object());
}

void TestDevDbSync::entryPayloads_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("failure"); // empty: accepted

    QTest::newRow("full") << QByteArray(
        R"({"id": "x", "filename": "f", "size": 4, "uploaded_at": "t", "meta": {"a": 1}})")
                          << "";
    // A number is accepted as an id and turned into text, while a list or an object is refused.
    // This row also shows that id is the one field that must be there.
    QTest::newRow("numeric id") << QByteArray(R"({"id": 17})") << "";
    QTest::newRow("id list") << QByteArray(R"({"id": ["a.db"]})") << "Invalid entry payload: id is not text";
    QTest::newRow("id object") << QByteArray(R"({"id": {"x": 1}})") << "Invalid entry payload: id is not text";
    QTest::newRow("null uploaded_at") << QByteArray(R"({"id": "x", "uploaded_at": null, "meta": {}})") << "";
    // Only the start of the message is given in these last rows; what follows the colon is not
    // compared.
    QTest::newRow("missing id") << QByteArray(R"({"filename": "f"})") << "Invalid entry payload: ";
    QTest::newRow("size as text") << QByteArray(R"({"id": "x", "size": "4"})") << "Invalid entry payload: ";
    QTest::newRow("fractional size") << QByteArray(R"({"id": "x", "size": 4.5})") << "Invalid entry payload: ";
}

void TestDevDbSync::entryPayloads()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, failure);
    try {
        const auto entry = vy::DevDbEntry::from_payload(Json::parse(payload.toStdString()));
        QVERIFY(failure.isEmpty());
        QVERIFY(!entry.id.isEmpty());
    } catch (const DevDbSyncError &e) {
        // The first half of the condition is needed because startsWith is true for an empty
        // string: without it, a payload that should be accepted could fail and the row would still
        // pass.
        QVERIFY2(!failure.isEmpty() && e.message().startsWith(failure), qPrintable(e.message()));
    }
}

// The body arrives in four pieces of 64 KiB with 50 ms between them and without an announced
// length, so the client has to go on reading until the answer ends and put the pieces together in
// order.
void TestDevDbSync::pacedDownloadIsStreamedToDisk()
{
    const QByteArray content = database_bytes(256 * 1024);
    CannedAnswer paced = CannedAnswer::text(200, content.toStdString(), "application/octet-stream");
    paced.chunk_size = 64 * 1024;
    paced.chunk_delay_ms = 50;
    paced.omit_length = true;
    m_stub.script("GET", "/api/v1/admin/dev/db/download/devdb-9/big.db", paced);
    const QString dest = m_sandbox.file(QStringLiteral("paced/big.db"));
    client()->download_database(QStringLiteral("devdb-9/big.db"), dest, vy::get_current_db_path);
    QCOMPARE(vy::test::read_file(dest), content);
}

// A cut leaves a body of 10000 bytes unfinished, after 4000 bytes or before the first one,
// although the status already said 200. The other two rows fail by status with a complete body.
void TestDevDbSync::failedDownloadLeavesTheEarlierFile_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("cutAfter"); // -1: the whole body goes out
    QTest::addColumn<bool>("transport"); // the HTTP layer's own failure

    QTest::newRow("broken off midway") << 200 << 4000 << true;
    QTest::newRow("broken off before the body") << 200 << 0 << true;
    QTest::newRow("server error") << 500 << -1 << false;
    QTest::newRow("forbidden") << 403 << -1 << false;
}

void TestDevDbSync::failedDownloadLeavesTheEarlierFile()
{
    QFETCH(int, status);
    QFETCH(int, cutAfter);
    QFETCH(bool, transport);
    CannedAnswer answer = CannedAnswer::text(status, std::string(10000, 'd'), "application/octet-stream");
    answer.cut_after_bytes = cutAfter;
    m_stub.script("GET", "/api/v1/admin/dev/db/download/devdb-2/c.db", answer);

    const QString folder = m_sandbox.file(QStringLiteral("kept/") + QString::fromLatin1(QTest::currentDataTag()));
    const QString dest = folder + QStringLiteral("/c.db");
    // Unlike the answer in both length and content, so the comparison below would notice even a
    // partial overwrite.
    const QByteArray earlier = database_bytes(20000);
    vy::test::write_file(dest, earlier);

    // The type of the exception is part of the contract: a broken connection surfaces as
    // TransportError and an error status as DevDbSyncError. Any other type escapes both handlers
    // and fails the test.
    bool got_transport = false;
    try {
        client()->download_database(QStringLiteral("devdb-2/c.db"), dest, vy::get_current_db_path);
        QFAIL("the download must fail");
    } catch (const vy::http::TransportError &) {
        got_transport = true; // passes untyped, as the HTTP layer raised it
    } catch (const DevDbSyncError &) {
    }
    QCOMPARE(got_transport, transport);
    QCOMPARE(vy::test::read_file(dest), earlier);
    // Nothing half-written is left beside it either.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList { QStringLiteral("c.db") });

    // The next complete download does replace it.
    m_stub.script("GET", "/api/v1/admin/dev/db/download/devdb-2/c.db",
        CannedAnswer::text(200, "fresh", "application/octet-stream"));
    // The scripted failure was used up by the first download, so this request gets the complete
    // answer.
    client()->download_database(QStringLiteral("devdb-2/c.db"), dest, vy::get_current_db_path);
    QCOMPARE(vy::test::read_file(dest), QByteArray("fresh"));
}

// The open database must be recognised as a file and not by the text of its path, so it is offered
// under three spellings: its own path, a detour through a subfolder and a link.
void TestDevDbSync::openDatabaseIsNeverReplaced()
{
    const QString folder = m_sandbox.file(QStringLiteral("open"));
    const QString open = folder + QStringLiteral("/vornaly_42.db");
    QVERIFY(vy::init_db(open));
    // Makes sure that the application regards this file as open; without that the refusals below
    // would prove nothing.
    QVERIFY(QFileInfo(vy::get_current_db_path().value_or(QString())) == QFileInfo(open));
    const QByteArray before = vy::test::read_file(open);
    QVERIFY(QFile::link(open, folder + QStringLiteral("/alias.db")));
    // The folder must exist, or the spelling that goes through sub/.. would not lead to the
    // database on every platform.
    QDir().mkpath(folder + QStringLiteral("/sub"));
    // A valid replacement is ready for every request. If a refusal were missing, the file would
    // really be overwritten instead of being spared by a "not found" answer.
    m_stub.script("GET", "/api/v1/admin/dev/db/download/devdb-1/x.db",
        always_answer(CannedAnswer::text(200, "replacement", "application/octet-stream")));

    auto c = client();
    const QStringList spellings { open, folder + QStringLiteral("/sub/../vornaly_42.db"),
        folder + QStringLiteral("/alias.db") };
    for (const QString &spelling : spellings) {
        try {
            c->download_database(QStringLiteral("devdb-1/x.db"), spelling, vy::get_current_db_path);
            QFAIL(qPrintable(QStringLiteral("the open database was replaced through ") + spelling));
        } catch (const vy::DevDbTargetInUseError &e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("Нельзя заменить открытую базу данных «")),
                qPrintable(e.message()));
        }
    }
    // The refusal comes before the request. This has to be checked here, as the download below
    // does send one.
    QVERIFY(m_stub.requests().empty());
    QCOMPARE(vy::test::read_file(open), before);

    // Another file in the same folder is an ordinary destination.
    const QString other = folder + QStringLiteral("/vornaly_42_copy.db");
    QCOMPARE(c->download_database(QStringLiteral("devdb-1/x.db"), other, vy::get_current_db_path), other);
    QCOMPARE(vy::test::read_file(other), QByteArray("replacement"));
}

void TestDevDbSync::answersStopAtTheirLimits_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<double>("totalSeconds");
    QTest::addColumn<QString>("message");
    // The cap is 262144 bytes. The oversized answer announces 262145 and is refused by that figure
    // alone, while the endless one announces nothing and is stopped when the bytes received pass
    // the cap.
    const qint64 cap = 256 * 1024;
    QTest::newRow("endless download") << "download"
                                      << "endless" << 30.0
                                      << QStringLiteral("Request stopped: answer larger than %1 bytes").arg(cap);
    QTest::newRow("download announced past the cap")
        << "download"
        << "oversized" << 30.0
        << QStringLiteral("Request stopped: answer announces %1 bytes, more than the %2 allowed").arg(cap + 1).arg(cap);
    // These rows run into the time limit instead: with 300 ms between chunks only a few arrive
    // within the 1 s allowed. The list has to obey the same limit as the download.
    QTest::newRow("download trickling forever") << "download"
                                                << "trickle" << 1.0 << "Request stopped: download took longer than 1 s";
    QTest::newRow("list trickling forever") << "list"
                                            << "trickle" << 1.0 << "Request stopped: download took longer than 1 s";
}

// An answer that never ends, one too large and one that trickles stop at the
// exchange's limits, and an earlier file stays as it was.
void TestDevDbSync::answersStopAtTheirLimits()
{
    QFETCH(QString, operation);
    QFETCH(QString, answer);
    QFETCH(double, totalSeconds);
    QFETCH(QString, message);
    const vy::DownloadLimits limits { 256 * 1024, totalSeconds };
    // One byte over the cap, the smallest body that must be refused. The other two kinds replace
    // it below with a short body that is sent without end.
    CannedAnswer canned = CannedAnswer::text(200, std::string(limits.max_bytes + 1, 'd'), "application/octet-stream");
    if (answer != QLatin1String("oversized")) {
        canned.body = std::string(1000, 'd');
        canned.endless = true;
        canned.chunk_delay_ms = answer == QLatin1String("trickle") ? 300 : 0;
    }
    const bool download = operation == QLatin1String("download");
    m_stub.script("GET", download ? "/api/v1/admin/dev/db/download/devdb-3/d.db" : "/api/v1/admin/dev/db/list", canned);

    const QString folder = m_sandbox.file(QStringLiteral("limits/") + QString::fromLatin1(QTest::currentDataTag()));
    const QString dest = folder + QStringLiteral("/d.db");
    const QByteArray earlier = database_bytes(2000);
    vy::test::write_file(dest, earlier);
    // Built directly because the helper sets no limits; the local variable also hides the helper's
    // name from here on.
    DevDbSyncClient client(
        QString::fromStdString(m_stub.base_url()), QString::fromStdString(TOKEN), std::nullopt, QString(), limits);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(failure_of([&] {
        if (download)
            client.download_database(QStringLiteral("devdb-3/d.db"), dest, vy::get_current_db_path);
        else
            client.list_databases();
    }),
        message);
    // A trickle keeps delivering something every 300 ms, so a time-out on single reads might never
    // end it. The limit has to cover the exchange as a whole.
    QVERIFY2(timer.elapsed() < 20000, "the limit stops the answer, not the read time-out");
    QCOMPARE(vy::test::read_file(dest), earlier);
    // Hidden and system files are listed too, so a temporary file with a leading dot would be
    // noticed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList { QStringLiteral("d.db") });
}

// The README's HTTPS stand-in: with VY_CA_BUNDLE naming its CA (local
// backends allowed), the exchange trusts it like every other client does.
void TestDevDbSync::httpsStandInIsTrustedThroughTheDeveloperCa()
{
    // Shared between the stub, which gets its certificate from this authority, and the test, which
    // writes the authority's own certificate out for the client.
    auto ca = std::make_shared<vy::stub::TestCertificateAuthority>();
    const QString ca_path = m_sandbox.file(QStringLiteral("ca.pem"));
    ca->write_certificate(ca_path.toStdString());
    vy::stub::BackendStub tls(vy::stub::StubOptions { .tls = true, .ca = ca });
    tls.start();
    tls.set_admin_token(TOKEN);
    // Both variables are set before the client is built. As the authority exists only in this
    // test, the exchange can succeed only if the client takes ca.pem into account.
    EnvGuard allow { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    EnvGuard bundle { "VY_CA_BUNDLE", ca_path.toUtf8() };
    DevDbSyncClient client(QString::fromStdString(tls.base_url()), QString::fromStdString(TOKEN));
    const QString db = writeDatabase(QStringLiteral("tls.db"), database_bytes(3000));
    const vy::DevDbEntry uploaded = client.upload_database(db);
    QCOMPARE(client.list_databases().size(), 1);
    const QString dest = m_sandbox.file(QStringLiteral("tls/back.db"));
    client.download_database(uploaded.id, dest, vy::get_current_db_path);
    QCOMPARE(vy::test::read_file(dest), database_bytes(3000));
    // Shows that the trust came from the file named in VY_CA_BUNDLE.
    QCOMPARE(client.ca_bundle_path(), ca_path);
}

QTEST_GUILESS_MAIN(TestDevDbSync)
#include "tst_dev_db_sync.moc"
