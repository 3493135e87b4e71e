// The contract specification on both dialects: lines built once from the
// purchase's positions (served by the backend stand-in through the session
// manager's client), price refills, audited edits and manual shipped totals.
// Runs again with VY_EDITION=single (buildsInLocalEdition only).
#include "platform/edition.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "contracts_workspace.h"
#include "fake_secret_store.h"
#include "log_capture.h"
#include "modules/contracts/contract_spec_service.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/secure_store.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <functional>
#include <optional>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::ContractsWorkspace;
using vy::test::SpecLineRow;

namespace {

// One number ties the fixtures together: it is the number of the project, the purchase number of
// its contract and the key under which the stub serves positions.
const QString kNumber = QStringLiteral("0373200000126000001");
// Follows from kNumber. It is used both for scripting answers and for counting requests, so the
// two cannot drift apart.
const std::string kPath = "/api/v1/tzooz/by-number/" + kNumber.toStdString();

// Each position gets its unit price in a different way: from price text with a space, a comma and
// a currency sign; from a total, 1000 / 10.5 = 95.24; and from unit_price, 7.125 rounded to 7.12.
// Just the first has a path to serve as its origin key, so the others get a digest.
Json three_positions()
{
    return Json::array({
        { { "raw_xml_path", "/doc/pos[1]" }, { "name", "Бумага" }, { "unit", "пач" }, { "quantity", 3 },
            { "price", "1 234,50 ₽" } },
        { { "name", "Ручка" }, { "unit", "шт" }, { "quantity", "10,5" }, { "total", 1000 } },
        { { "name", "Скрепки" }, { "unit", "уп" }, { "quantity", 2.0 }, { "unit_price", 7.125 } },
    });
}

// Works out the expected digest independently of the service: SHA-256 over the UTF-8 bytes,
// written as lower-case hex.
QString sha(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Runs `work` for every client on a thread of its own, each in a session of
// its own, all let go at the same moment; gives what they threw.
QStringList run_at_once(
    const QList<db::SessionFactory> &clients, const std::function<void(db::Session &, int client)> &work)
{
    // Two counters make a starting line. Each thread releases ready once its session is open and
    // then blocks on go, so the slow opening of connections does not spread out the moments at
    // which the work begins.
    QSemaphore ready, go;
    QList<QThread *> threads;
    QStringList errors;
    QMutex errors_lock;
    // Threads may fail at the same time and they share one list, so each addition takes the lock.
    const auto note = [&](const char *what) {
        QMutexLocker locked(&errors_lock);
        errors << QString::fromUtf8(what);
    };
    for (int i = 0; i < clients.size(); ++i) {
        // The index is copied because the loop goes on changing it. Everything else is captured by
        // reference, which holds because the function joins all the threads before it returns.
        threads << QThread::create([&, i] {
            // Kept outside the try block so that the session lives on into the work step. It is
            // opened on the thread that uses it.
            std::optional<db::Session> session;
            try {
                session.emplace(clients[i].open());
            } catch (const std::exception &e) {
                note(e.what());
            }
            // Released even when opening failed; otherwise the caller would wait for good on a
            // thread that never reports in. Such a thread leaves after the common start.
            ready.release();
            go.acquire();
            if (!session)
                return;
            try {
                work(*session, i);
            } catch (const std::exception &e) {
                note(e.what());
            }
        });
        threads.last()->start();
    }
    // Waits until as many threads as there are clients have reported in, then lets that same
    // number go.
    ready.acquire(int(clients.size()));
    go.release(int(clients.size()));
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }
    // Read without the lock, since all threads have ended by now. An empty list means that no
    // client threw, and the callers compare with exactly that.
    return errors;
}

} // namespace

// Qt Test uses one object for the whole run, so the stub, the secret store and the directory
// outlive each test. What a test leaves in the stub is cleared by init(), and each database test
// opens a workspace of its own.
class TestContractSpecService : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_local_backend;
    BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    QTemporaryDir m_dir;

    // Replaces what the backend answers for kNumber. Calling it again in mid-test shows whether a
    // later read asks the backend or uses the stored lines.
    void serve(const Json &positions) { m_stub.set_tzooz(kNumber.toStdString(), Json { { "positions", positions } }); }
    // Counts from the last clear_requests(), which init() calls after signing in, so each test
    // starts from 0.
    int tz_requests() const { return int(m_stub.requests_to(kPath).size()); }
    // A project numbered kNumber with its contract.
    qint64 contract_with_project(const ContractsWorkspace &ws) const
    {
        const qint64 project_id = ws.add_project(kNumber);
        return ws.add_contract_for_project(project_id, kNumber);
    }
    // Opens a new session for each call, so the result comes from the database and not from
    // objects an earlier call left behind. The contract is dereferenced unchecked, so it must
    // exist. No member is used, which lets a worker thread call this.
    static ContractSpecLines build(const ContractsWorkspace &ws, qint64 contract_id)
    {
        db::Session s = ws.open();
        return get_or_build_spec_for_contract(s, *read_contract(s, contract_id));
    }

private Q_SLOTS:
    void initTestCase();
    void init();

    void originKey_data();
    void originKey();
    void unitPrice_data();
    void unitPrice();
    void auditUser_data();
    void auditUser();

    void buildsOnceThenReadsWithoutBackend_data() { test::add_dialect_rows(); }
    void buildsOnceThenReadsWithoutBackend();
    void buildsInLocalEdition_data() { test::add_dialect_rows(); }
    void buildsInLocalEdition();
    void nothingToBuild_data() { test::add_dialect_rows(); }
    void nothingToBuild();
    void backendFailureIsLogged_data();
    void backendFailureIsLogged();
    void oddPositionsStoreNothingWrong_data() { test::add_dialect_rows(); }
    void oddPositionsStoreNothingWrong();
    void positionWithoutNameOrUnit_data() { test::add_dialect_rows(); }
    void positionWithoutNameOrUnit();
    void refillsByPlace_data() { test::add_dialect_rows(); }
    void refillsByPlace();
    void refillsByKey_data() { test::add_dialect_rows(); }
    void refillsByKey();
    void resolvesProject_data() { test::add_dialect_rows(); }
    void resolvesProject();
    void secondBuilderInsertsNothing_data() { test::add_dialect_rows(); }
    void secondBuilderInsertsNothing();

    void twoClients_data() { test::add_dialect_rows(); }
    void twoClients();
    void simultaneousTotalsKeepOneRecord_data() { test::add_dialect_rows(); }
    void simultaneousTotalsKeepOneRecord();
    void simultaneousPriceEditsAuditWhatTheOtherLeft_data() { test::add_dialect_rows(); }
    void simultaneousPriceEditsAuditWhatTheOtherLeft();
    void renames_data() { test::add_dialect_rows(); }
    void renames();
    void changesPrice_data() { test::add_dialect_rows(); }
    void changesPrice();
    void updateMissingLine_data() { test::add_dialect_rows(); }
    void updateMissingLine();
    void manualTotal_data() { test::add_dialect_rows(); }
    void manualTotal();
    void shipmentStats_data() { test::add_dialect_rows(); }
    void shipmentStats();
};

void TestContractSpecService::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_stub.start();
    // The stub is started before this line so that its address can be written into the config the
    // client is set up from.
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    // Keeps what sign-in stores in a fake, so the run does not depend on the system's own secret
    // store.
    m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    // Waiting between retries becomes a no-op; otherwise the tests with failing answers would sit
    // through the real pauses.
    get_auth_manager().backend_client()->set_retry_sleep([](double) {});
}

// Runs before each data row, not just once per test. The account is registered after reset(), and
// the requests are cleared last so that those made by signing in are not counted; nothingToBuild
// expects exactly zero.
void TestContractSpecService::init()
{
    test::sign_out();
    m_stub.reset();
    m_stub.add_user("spec@example.ru", "secret-pass", "Иван Петров");
    QVERIFY(test::sign_in(QStringLiteral("spec@example.ru"), QStringLiteral("secret-pass")));
    m_stub.clear_requests();
}

// The key is the trimmed path, or else a digest of name|unit|quantity. Keys are stored with the
// lines and compared again when prices are refilled, so a change in how a number is written would
// stop old lines from matching.
void TestContractSpecService::originKey_data()
{
    QTest::addColumn<QByteArray>("position");
    QTest::addColumn<QString>("key"); // "sha:<text>" for a digest, "-" for none
    QTest::newRow("path") << QByteArray(R"({"raw_xml_path":"  /a/b  ","name":"x"})") << "/a/b";
    QTest::newRow("blank path") << QByteArray(R"({"raw_xml_path":"   ","name":"x","unit":"шт","quantity":3})")
                                << "sha:x|шт|3";
    // Missing texts become empty, but a missing quantity is written as "None", so even an empty
    // object gets a digest.
    QTest::newRow("nothing") << QByteArray("{}") << "sha:||None";
    QTest::newRow("null quantity") << QByteArray(R"({"name":"x","quantity":null})") << "sha:x||None";
    // The quantity here is empty text and not missing, so nothing is left to tell the position by
    // and there is no key.
    QTest::newRow("empty texts") << QByteArray(R"({"name":"","unit":"","quantity":""})") << "-";
    // A float keeps its ".0", so 3.0 and the integer 3 give different keys.
    QTest::newRow("whole float") << QByteArray(R"({"name":"a","quantity":3.0})") << "sha:a||3.0";
    QTest::newRow("big float") << QByteArray(R"({"name":"a","quantity":100000.0})") << "sha:a||100000.0";
    // Large and small floats switch to an exponent with a sign and at least two digits: 1e+16 here
    // and 1.5e-05 below, while 100000.0 stays plain.
    QTest::newRow("exponent") << QByteArray(R"({"name":"a","quantity":1e16})") << "sha:a||1e+16";
    QTest::newRow("small") << QByteArray(R"({"name":"a","quantity":0.000015})") << "sha:a||1.5e-05";
    // Quantity text goes into the digest as written; its comma is not turned into a point.
    QTest::newRow("text quantity") << QByteArray(R"({"name":"a","quantity":"2,5"})") << "sha:a||2,5";
    // A path that is not text is ignored, and the digest is used instead.
    QTest::newRow("number path") << QByteArray(R"({"raw_xml_path":5,"name":"a"})") << "sha:a||None";
    // A name that is an object enters the digest as compact JSON.
    QTest::newRow("object name") << QByteArray(R"({"name":{"v":1}})") << "sha:{\"v\":1}||None";
}

void TestContractSpecService::originKey()
{
    QFETCH(QByteArray, position);
    QFETCH(QString, key);
    const std::optional<QString> got = spec_origin_key(Json::parse(position.toStdString()));
    // Having no key is a result of its own and is checked apart from the text comparisons, where a
    // missing key would show up as "none".
    if (key == QLatin1String("-"))
        QVERIFY(!got);
    else if (key.startsWith(QLatin1String("sha:")))
        QCOMPARE(got.value_or(QStringLiteral("none")), sha(key.mid(4)));
    else
        QCOMPARE(got.value_or(QStringLiteral("none")), key);
}

// The price key comes first and counts even when it is 0; the other keys are tried when it is
// missing or unreadable. The result is rounded to two decimals.
void TestContractSpecService::unitPrice_data()
{
    QTest::addColumn<QByteArray>("position");
    QTest::addColumn<double>("price"); // -1: none
    QTest::newRow("price text") << QByteArray(R"({"price":"1 234,50 ₽"})") << 1234.5;
    // 1000 / 3 = 333.333…, rounded to 333.33.
    QTest::newRow("total over quantity") << QByteArray(R"({"total":1000,"quantity":3})") << 333.33;
    // A total is of no use without a quantity to divide by, so zero and missing quantities both
    // give no price.
    QTest::newRow("total, zero quantity") << QByteArray(R"({"total":1000,"quantity":0})") << -1.0;
    QTest::newRow("total, no quantity") << QByteArray(R"({"total":1000})") << -1.0;
    // As a double, 2.675 lies slightly below the half and would round down. The expected 2.68
    // shows that rounding works on the decimal digits, where the tie goes to the even 8.
    QTest::newRow("unit_price") << QByteArray(R"({"price":"","unit_price":2.675})") << 2.68;
    // Unlike a zero price, a zero unit_price is passed over, and the next spelling of the key
    // supplies 5.
    QTest::newRow("zero unit_price skipped") << QByteArray(R"({"unit_price":0,"unitPrice":"5"})") << 5.0;
    QTest::newRow("price zero kept") << QByteArray(R"({"price":0,"unit_price":9})") << 0.0;
    // Both numbers come as text, one with a decimal comma: 100.10 / 2 = 50.05.
    QTest::newRow("amount") << QByteArray(R"({"amount":"100,10","quantity":"2"})") << 50.05;
    QTest::newRow("sum") << QByteArray(R"({"sum":10,"quantity":4})") << 2.5;
    // A tie goes to the even digit: between 2.66 and 2.67 it is 2.66.
    QTest::newRow("half even") << QByteArray(R"({"price":2.665})") << 2.66;
    // Many number parsers accept this word, but it must not become a stored price.
    QTest::newRow("NaN text") << QByteArray(R"({"price":"NaN"})") << -1.0;
    QTest::newRow("object price") << QByteArray(R"({"price":{"value":5}})") << -1.0;
    QTest::newRow("unreadable price, total") << QByteArray(R"({"price":"abc","total":9,"quantity":3})") << 3.0;
    // Far beyond the range of a double, so there is no price rather than an infinite one.
    QTest::newRow("400 digits") << (QByteArray(R"({"price":")") + QByteArray(400, '9') + QByteArray(R"("})")) << -1.0;
}

void TestContractSpecService::unitPrice()
{
    QFETCH(QByteArray, position);
    QFETCH(double, price);
    const std::optional<double> got = spec_position_unit_price(Json::parse(position.toStdString()));
    // The sentinel -1 works because no real case expects a negative price. On failure the message
    // shows the price that was found.
    if (price < 0)
        QVERIFY2(!got, qPrintable(QString::number(got.value_or(0))));
    else
        QCOMPARE(got.value_or(-1), price);
}

// The audit rows name who made a change. With no context, or an empty one, that is "guest" without
// an email.
void TestContractSpecService::auditUser_data()
{
    QTest::addColumn<bool>("given");
    QTest::addColumn<QVariantMap>("context");
    QTest::addColumn<QString>("user_id");
    QTest::addColumn<QString>("email"); // empty: none
    QTest::newRow("none") << false << QVariantMap() << "guest"
                          << "";
    QTest::newRow("empty") << true << QVariantMap() << "guest"
                           << "";
    QTest::newRow("user") << true
                          << QVariantMap { { "user_id", 42 }, { "user_email", "a@b.ru" }, { "display_name", "Иван" } }
                          << "42"
                          << "a@b.ru";
    // An empty user_id is treated as missing, so id is used. With no email, a name takes its place
    // in the email field.
    QTest::newRow("fallbacks") << true << QVariantMap { { "user_id", "" }, { "id", "7" }, { "full_name", "Пётр" } }
                               << "7"
                               << "Пётр";
    QTest::newRow("display name") << true << QVariantMap { { "user_id", "guest" }, { "display_name", "Иван" } }
                                  << "guest"
                                  << "Иван";
}

void TestContractSpecService::auditUser()
{
    QFETCH(bool, given);
    QFETCH(QVariantMap, context);
    QFETCH(QString, user_id);
    QFETCH(QString, email);
    // Keeps "no context given" apart from "a context without keys", which are two of the rows.
    const std::optional<SpecUserContext> ctx = given ? std::optional(context) : std::nullopt;
    QCOMPARE(spec_audit_user_id(ctx), user_id);
    QCOMPARE(spec_audit_user_email(ctx).value_or(QString()), email);
}

void TestContractSpecService::buildsOnceThenReadsWithoutBackend()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    serve(three_positions());
    const qint64 contract_id = contract_with_project(ws);

    const ContractSpecLines lines = build(ws, contract_id);
    // One request supplies all the lines; none is made per position.
    QCOMPARE(tz_requests(), 1);
    QCOMPARE(lines.size(), 3);
    const QList<ContractSpecItem> stored = ws.spec_lines(contract_id);
    QCOMPARE(stored.size(), 3);
    // Lines are numbered from 1 in the order of the positions. What the call returned has to equal
    // what was stored, so callers need not read the lines again.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(stored[i].line_no, i + 1);
        QCOMPARE(stored[i].source, QStringLiteral("project_tz"));
        QCOMPARE(*lines[i], stored[i]);
        QVERIFY(!stored[i].name_user);
    }
    QCOMPARE(stored[0].origin_key.value_or(QString()), QStringLiteral("/doc/pos[1]"));
    // The digest uses the quantity as the position gives it, "10,5", although the stored quantity
    // is the number 10.5.
    QCOMPARE(stored[1].origin_key.value_or(QString()), sha(QStringLiteral("Ручка|шт|10,5")));
    QCOMPARE(stored[2].origin_key.value_or(QString()), sha(QStringLiteral("Скрепки|уп|2.0")));
    QCOMPARE(stored[0].name_original, QStringLiteral("Бумага"));
    QCOMPARE(stored[0].unit.value_or(QString()), QStringLiteral("пач"));
    QCOMPARE(stored[1].qty.value_or(-1), 10.5);
    QCOMPARE(stored[0].unit_price.value_or(-1), 1234.5);
    // 1000 / 10.5 = 95.238, and below it 7.125 is a tie that goes to the even 7.12.
    QCOMPARE(stored[1].unit_price.value_or(-1), 95.24);
    QCOMPARE(stored[2].unit_price.value_or(-1), 7.12);
    // Building lines is not a user's edit, so it leaves no audit row.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 0);

    // Fully priced: read with no request, whatever the positions say now.
    serve(Json::array({ { { "name", "другое" } } }));
    const ContractSpecLines again = build(ws, contract_id);
    QCOMPARE(tz_requests(), 1);
    QCOMPARE(again.size(), 3);
    QCOMPARE(again[0]->name_original, QStringLiteral("Бумага"));
}

void TestContractSpecService::buildsInLocalEdition()
{
    // Positions come through the session manager's own client in either
    // edition (the backend client of the edition services is refused in the
    // local one).
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    // Checked first so that a missing sign-in shows up here and not as an empty specification
    // further down.
    QVERIFY(get_auth_manager().is_authenticated());
    serve(three_positions());
    const qint64 contract_id = contract_with_project(ws);
    QCOMPARE(build(ws, contract_id).size(), 3);
    QCOMPARE(tz_requests(), 1);
}

void TestContractSpecService::nothingToBuild()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    test::LogCapture log;
    // No id, no project, no positions: empty, nothing stored.
    {
        db::Session s = ws.open();
        // A default contract has no id yet, so there is nothing that lines could belong to.
        QVERIFY(get_or_build_spec_for_contract(s, Contract {}).isEmpty());
    }
    // No project has this number, so the build stops before it reaches the backend; the request
    // count below stays at 0.
    const qint64 orphan = ws.add_contract({ { QStringLiteral("purchase_number"), QStringLiteral("404") } });
    QVERIFY(build(ws, orphan).isEmpty());
    QCOMPARE(int(m_stub.requests().size()), 0);

    // Here the project is found and the backend is asked, but it has no positions. The outcome is
    // the same empty list, this time after one request and with a log entry.
    serve(Json::array());
    const qint64 contract_id = contract_with_project(ws);
    QVERIFY(build(ws, contract_id).isEmpty());
    QCOMPARE(tz_requests(), 1);
    QVERIFY(log.contains(QStringLiteral("ТЗ/ООЗ не содержит позиций для проекта %1")
                             .arg(ws.contract(contract_id)->project_id.value_or(-1))));
    // Nothing is stored to mark the attempt, which is why the next read can try again once
    // positions exist.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items")), 0);
    // Not built yet: the next read asks again.
    serve(three_positions());
    QCOMPARE(build(ws, contract_id).size(), 3);
    QCOMPARE(tz_requests(), 2);
}

void TestContractSpecService::backendFailureIsLogged_data()
{
    // Adds the dialect column itself because each dialect is crossed with four bad answers, which
    // makes eight rows.
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    for (const char *dialect : { "sqlite", "postgres" }) {
        QTest::addRow("%s server error", dialect) << QString::fromLatin1(dialect) << 500 << QByteArray("{}");
        QTest::addRow("%s not json", dialect) << QString::fromLatin1(dialect) << 200 << QByteArray("<html>");
        QTest::addRow("%s not object", dialect) << QString::fromLatin1(dialect) << 200 << QByteArray("[1,2]");
        QTest::addRow("%s not found", dialect) << QString::fromLatin1(dialect) << 404 << QByteArray("{}");
    }
}

void TestContractSpecService::backendFailureIsLogged()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // Has no lines, so building it needs the positions.
    const qint64 contract_id = contract_with_project(ws);
    // Stored lines, one without a price, stay as they are.
    const qint64 priced_contract = ws.add_contract(
        { { QStringLiteral("purchase_number"), kNumber }, { QStringLiteral("contract_number"), QStringLiteral("B") } });
    // A line without a price makes the next read ask the backend again, so this contract takes the
    // refill path and the first one the build path.
    ws.add_spec_line(priced_contract, SpecLineRow { .line_no = 1, .name_original = QStringLiteral("a") });
    // The same failing answer has to hold for both builds below and for retries within them.
    CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), "application/json");
    answer.times = 0;
    m_stub.script("GET", kPath, answer);

    test::LogCapture log;
    // A backend failure does not reach the caller as an exception; it gives an empty specification
    // and a log entry.
    QVERIFY(build(ws, contract_id).isEmpty());
    QVERIFY(log.contains(QStringLiteral("Не удалось загрузить ТЗ/ООЗ для спецификации")));
    // Cleared so that the second check proves a second message and does not find the first one
    // again.
    log.clear();
    const ContractSpecLines kept = build(ws, priced_contract);
    QCOMPARE(kept.size(), 1);
    QVERIFY(!kept[0]->unit_price);
    QVERIFY(log.contains(QStringLiteral("Не удалось загрузить ТЗ/ООЗ для спецификации")));
    // The one line added by hand is still there and neither build has added another.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items")), 1);
}

void TestContractSpecService::oddPositionsStoreNothingWrong()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    // Seven elements: the first four are not objects and are skipped, and the three objects become
    // lines. One bad element does not cost the others their place in the specification.
    serve(Json::array({ 5, "текст", nullptr, Json::array({ 1 }),
        { { "name", { { "text", "вложенное" } } }, { "unit", Json::array({ "a" }) }, { "quantity", "NaN" },
            { "price", { { "v", 1 } } } },
        { { "name", "огромное" }, { "quantity", std::string(400, '9') }, { "price", std::string(400, '9') } },
        { { "name", "обычное" }, { "quantity", 1 }, { "price", "12,30" } } }));
    const qint64 contract_id = contract_with_project(ws);
    const ContractSpecLines lines = build(ws, contract_id);
    QCOMPARE(lines.size(), 3);
    const QList<ContractSpecItem> stored = ws.spec_lines(contract_id);
    // A name given as an object is kept as its compact JSON text, while an unusable quantity or
    // price is left empty.
    QCOMPARE(stored[0].name_original, QStringLiteral(R"({"text":"вложенное"})"));
    QVERIFY(!stored[0].qty);
    QVERIFY(!stored[0].unit_price);
    // Numbering counts the stored lines and not the elements received, so the skipped ones leave
    // no gaps.
    QCOMPARE(stored[1].line_no, 2);
    QVERIFY(!stored[1].unit_price);
    QCOMPARE(stored[2].name_original, QStringLiteral("обычное"));
    QCOMPARE(stored[2].unit_price.value_or(-1), 12.3);

    // Numbers beyond a double, as the backend might write them.
    const std::string huge(400, '9');
    // Here the digits are bare JSON numbers. As quoted text above they cost just their own field;
    // as numbers they overflow while the answer is being parsed, so the position "y" is lost with
    // the rest.
    m_stub.script("GET", kPath,
        CannedAnswer::text(200,
            R"({"positions":[{"name":"x","quantity":)" + huge + R"(,"price":)" + huge
                + R"(},{"name":"y","quantity":1e400,"total":5}]})",
            "application/json"));
    // The answer is refused as a whole: logged, nothing stored.
    const qint64 other = ws.add_contract({ { QStringLiteral("purchase_number"), kNumber } });
    test::LogCapture log;
    // Uses a fresh contract, because the first one already has lines and would not be built again.
    QVERIFY(build(ws, other).isEmpty());
    QVERIFY(ws.spec_lines(other).isEmpty());
    QVERIFY(log.contains(QStringLiteral("Не удалось загрузить ТЗ/ООЗ для спецификации")));
}

void TestContractSpecService::positionWithoutNameOrUnit()
{
    // An empty object among the positions: its line has empty texts, and the
    // others are built with it.
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    // The three positions lack both texts, the unit, and the name, in that order; the counts below
    // tell these cases apart.
    serve(Json::array({ Json::object(), { { "name", "Бумага" }, { "quantity", 2 }, { "price", 10 } },
        { { "unit", "шт" }, { "price", 3 } } }));
    const qint64 contract_id = contract_with_project(ws);
    const ContractSpecLines lines = build(ws, contract_id);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0]->name_original, QString());
    QCOMPARE(lines[1]->name_original, QStringLiteral("Бумага"));
    QCOMPARE(lines[2]->unit.value_or(QStringLiteral("<null>")), QStringLiteral("шт"));
    // Stored as empty text, not NULL.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items"), QStringLiteral("name_original = '' AND unit = ''")), 1);
    // Two lines have an empty unit, the empty object and the one named "Бумага". Two have an empty
    // name, the empty object and the one with just a unit.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items"), QStringLiteral("unit = ''")), 2);
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items"), QStringLiteral("name_original = ''")), 2);
    // Built once: the next read finds the lines (it asks again only for the missing price).
    QCOMPARE(build(ws, contract_id).size(), 3);
    // The line without a price sends the second read back to the backend, but that may fill in
    // prices only; the number of lines stays at 3.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items")), 3);
}

// When there are as many positions as lines, they are paired by order. These lines have no origin
// key, so there is nothing else to match them by.
void TestContractSpecService::refillsByPlace()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = contract_with_project(ws);
    const qint64 first = ws.add_spec_line(contract_id, { .line_no = 1, .name_original = QStringLiteral("a") });
    ws.add_spec_line(contract_id, { .line_no = 2, .name_original = QStringLiteral("b"), .unit_price = 3.0 });
    const qint64 third = ws.add_spec_line(contract_id, { .line_no = 3, .name_original = QStringLiteral("c") });
    // As many positions as lines: only the `price` key of the same place.
    serve(Json::array(
        { { { "price", "5,5" }, { "total", 999 } }, { { "price", 100 } }, { { "total", 50 }, { "quantity", 1 } } }));
    test::LogCapture log;
    const ContractSpecLines lines = build(ws, contract_id);
    QCOMPARE(tz_requests(), 1);
    // Taken from price, not worked out from the total of 999 beside it.
    QCOMPARE(lines[0]->unit_price.value_or(-1), 5.5);
    // A price already stored is kept, although the position at that place now says 100.
    QCOMPARE(lines[1]->unit_price.value_or(-1), 3.0);
    // This position has just a total, and 50 / 1 would give a price when building. Pairing by
    // place does not derive one, so the line stays without.
    QVERIFY(!lines[2]->unit_price);
    const QList<ContractSpecItem> stored = ws.spec_lines(contract_id);
    // The same ids show that the rows were updated in place; replacing them would cut off audit
    // rows and shipments that refer to them.
    QCOMPARE(stored[0].id, first);
    QCOMPARE(stored[0].unit_price.value_or(-1), 5.5);
    QCOMPARE(stored[1].unit_price.value_or(-1), 3.0);
    QVERIFY(stored[0].updated_at > stored[0].created_at || stored[0].updated_at == stored[0].created_at);
    QCOMPARE(stored[2].id, third);
    QVERIFY(!stored[2].unit_price);
    // A refill fills a gap and is not a user's edit, so it is not audited.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 0);
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items")), 3);
}

void TestContractSpecService::refillsByKey()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = contract_with_project(ws);
    // The digest that the third position below produces, since it has no path of its own.
    const QString key_b = sha(QStringLiteral("b|шт|2"));
    ws.add_spec_line(
        contract_id, { .line_no = 1, .name_original = QStringLiteral("a"), .origin_key = QStringLiteral("/p[1]") });
    ws.add_spec_line(contract_id, { .line_no = 2, .name_original = QStringLiteral("b"), .origin_key = key_b });
    // Different counts: by key; a later position with the same key wins.
    serve(Json::array({ { { "raw_xml_path", "/p[1]" }, { "price", 1 } },
        { { "raw_xml_path", "/p[1]" }, { "total", 10 }, { "quantity", 4 } },
        { { "name", "b" }, { "unit", "шт" }, { "quantity", 2 }, { "price", "7,777" } } }));
    const ContractSpecLines lines = build(ws, contract_id);
    // Two positions share the key "/p[1]": the first says 1 and the later one gives 10 / 4 = 2.5,
    // which wins. Matching by key does derive a price from a total, unlike matching by place.
    QCOMPARE(lines[0]->unit_price.value_or(-1), 2.5);
    // Text with a comma, rounded to two decimals: 7.777 becomes 7.78.
    QCOMPARE(lines[1]->unit_price.value_or(-1), 7.78);
    QCOMPARE(ws.spec_lines(contract_id)[1].unit_price.value_or(-1), 7.78);
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 0);
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items")), 2);
}

void TestContractSpecService::resolvesProject()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    // Both projects exist, so picking the wrong source shows up as the other number and not as a
    // missing project.
    const qint64 project_id = ws.add_project(QStringLiteral("111"));
    ws.add_project(QStringLiteral("222"));
    db::Session s = ws.open();
    // Returns the number of the project found, or "none". Its parameter project_id hides the outer
    // variable, so each call states all three sources itself.
    auto resolve = [&](std::optional<qint64> project_id, std::optional<QString> purchase,
                       std::optional<QString> project_number) {
        Contract c;
        c.id = 1;
        c.project_id = project_id;
        c.purchase_number = purchase;
        c.project_number = project_number;
        const std::optional<Project> p = resolve_project_for_contract(s, c);
        return p ? p->number : QStringLiteral("none");
    };
    const QString n111 = QStringLiteral("111"), n222 = QStringLiteral("222");
    QCOMPARE(resolve(project_id, std::nullopt, std::nullopt), n111);
    // A gone project is not looked up by number.
    QCOMPARE(resolve(99999, n222, std::nullopt), QStringLiteral("none"));
    // The purchase number is tried before the contract's project number.
    QCOMPARE(resolve(std::nullopt, n222, n111), n222);
    // An empty purchase number counts as missing, so the project number is used.
    QCOMPARE(resolve(std::nullopt, QString(), n111), n111);
    QCOMPARE(resolve(std::nullopt, std::nullopt, n111), n111);
    // An id of 0 counts as no id and lets the numbers be tried, whereas 99999 above is a real id
    // that is not found and ends the search.
    QCOMPARE(resolve(0, std::nullopt, n222), n222);
    QCOMPARE(resolve(std::nullopt, QStringLiteral("333"), std::nullopt), QStringLiteral("none"));
}

void TestContractSpecService::secondBuilderInsertsNothing()
{
    // Two clients open the same empty specification. The first one's backend
    // answer is slow; the second builds meanwhile. The first then finds the
    // lines under the contract's lock and adds none.
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    serve(three_positions());
    const qint64 contract_id = contract_with_project(ws);
    CannedAnswer slow = CannedAnswer::json(200, Json { { "positions", three_positions() } });
    // Long enough for the second client to finish its whole build while the first is still waiting
    // for its answer.
    slow.delay_ms = 1500;
    m_stub.script("GET", kPath, slow);

    // Filled in by the worker. The exception is caught there as well, because one that left the
    // thread's function would end the program.
    int first_count = -1;
    std::string first_error;
    QThread *first = QThread::create([&] {
        try {
            first_count = int(build(ws, contract_id).size());
        } catch (const std::exception &e) {
            first_error = e.what();
        }
    });
    first->start();
    // Waits until the first client's request has arrived, which means it has already seen an empty
    // specification. Without this the second build might run first, and the clash would not take
    // place.
    QTRY_COMPARE_WITH_TIMEOUT(tz_requests(), 1, 5000);
    QCOMPARE(build(ws, contract_id).size(), 3);
    // The results below are read after the thread has ended, which is why they need no lock.
    QVERIFY(first->wait(10000));
    delete first;
    QCOMPARE(QString::fromStdString(first_error), QString());
    QCOMPARE(first_count, 3);
    // Two requests show that both clients found nothing and set out to build. Three lines in all
    // show that only one of them inserted.
    QCOMPARE(tz_requests(), 2);
    QCOMPARE(ws.count(QStringLiteral("contract_spec_items")), 3);
    const QList<ContractSpecItem> lines = ws.spec_lines(contract_id);
    QCOMPARE(lines.last().line_no, 3);
}

void TestContractSpecService::twoClients()
{
    // Two programs on one database: what one builds and edits, the other
    // reads; neither builds twice.
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    serve(three_positions());
    const qint64 contract_id = contract_with_project(ws);
    // A separate way into the same database, acting as another running program.
    const db::SessionFactory other = ws.second_client();
    const ContractSpecLines mine = build(ws, contract_id);
    ContractSpecLines theirs;
    {
        db::Session s = other.open();
        theirs = get_or_build_spec_for_contract(s, *read_contract(s, contract_id));
    }
    QCOMPARE(theirs.size(), 3);
    // Equal ids mean that the second client read the stored rows and did not build a set of its
    // own.
    QCOMPARE(theirs[1]->id, mine[1]->id);
    QCOMPARE(tz_requests(), 1);
    {
        db::Session s = other.open();
        // Price first, then shipment: the sum is worked out when the total is written, 2 × 50 =
        // 100, and is checked below from the first client.
        update_spec_item(s, theirs[1]->id, { .name_user = QStringLiteral("Ручка синяя"), .unit_price = 50 });
        update_manual_shipment_total(s, contract_id, theirs[1]->id, 2);
    }
    const ContractSpecLines seen = build(ws, contract_id);
    QCOMPARE(seen[1]->name_user.value_or(QString()), QStringLiteral("Ручка синяя"));
    QCOMPARE(seen[1]->unit_price.value_or(-1), 50.0);
    db::Session s = ws.open();
    QCOMPARE(read_line_shipment_stats(s, contract_id, seen[1]->id).shipped_sum, 100.0);
    // The second program's total, typed again here, stays one record.
    update_manual_shipment_total(s, contract_id, seen[1]->id, 3);
    // The manual total belongs to the line and not to the client that typed it, so 3 replaces the
    // 2.
    QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts")), 1);
}

void TestContractSpecService::simultaneousTotalsKeepOneRecord()
{
    // Two programs type a line's first shipped total at the same moment.
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = ws.add_contract();
    const qint64 line_id
        = ws.add_spec_line(contract_id, { .line_no = 1, .name_original = QStringLiteral("a"), .unit_price = 1.0 });
    // Each client gets a connection of its own; with a shared one the writes would not really
    // compete.
    const QList<db::SessionFactory> clients { ws.second_client(), ws.second_client() };
    // Whether the two writes collide depends on timing, so the attempt is repeated. Deleting the
    // record first makes each round a contest between two first inserts and not between updates.
    for (int round = 0; round < 12; ++round) {
        ws.exec({ QStringLiteral("DELETE FROM contract_shipment_facts") });
        // Neither client may fail with a conflict error: the one that comes second has to update
        // the record the other inserted.
        QCOMPARE(run_at_once(clients,
                     [&](db::Session &s, int client) {
                         // The clients write 1 and 2. Either may come last, so just the number of
                         // records is checked and not the value.
                         update_manual_shipment_total(s, contract_id, line_id, 1.0 + client);
                     }),
            QStringList());
        QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts"), QStringLiteral("source = 'manual_total'")), 1);
    }
}

void TestContractSpecService::simultaneousPriceEditsAuditWhatTheOtherLeft()
{
    // Two programs keep changing one line's unit price: each audit row's old
    // value is the price the previous change left.
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = ws.add_contract();
    const qint64 line_id
        = ws.add_spec_line(contract_id, { .line_no = 1, .name_original = QStringLiteral("a"), .unit_price = 1.0 });
    constexpr int kEdits = 60;
    QCOMPARE(run_at_once({ ws.second_client(), ws.second_client() },
                 [&](db::Session &s, int client) {
                     // Client 0 writes 1001 to 1060 and client 1 writes 2001 to 2060. An edit that
                     // repeats the current price leaves no audit row, so equal values would spoil
                     // the count below.
                     for (int k = 1; k <= kEdits; ++k) // every value differs from every other
                         update_spec_item(s, line_id, { .unit_price = 1000.0 * (client + 1) + k });
                 }),
        QStringList());
    const QList<ContractSpecAudit> audit = ws.audit_rows(contract_id);
    // 2 × 60 edits, each of them a change, give 120 rows; a lost edit or a lost audit row would
    // show here.
    QCOMPARE(audit.size(), 2 * kEdits);
    // The starting price in the two-decimal form used by the audit. Each row's old value is
    // compared with the previous row's new one, so audit_rows has to return them in the order of
    // the edits.
    QString left = QStringLiteral("1.00");
    int wrong = 0;
    for (const ContractSpecAudit &row : audit) {
        // An edit that read the price before the other client's change was stored would record an
        // old value that is no longer the last one.
        wrong += row.old_value.value_or(QString()) != left ? 1 : 0;
        left = row.new_value.value_or(QString());
    }
    QCOMPARE(wrong, 0);
    // The chain must also end at the stored price; otherwise the audit would be consistent in
    // itself and still not match the line.
    QCOMPARE(spec_audit_price_text(ws.spec_lines(contract_id)[0].unit_price).value_or(QString()), left);
}

void TestContractSpecService::renames()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = ws.add_contract();
    const qint64 line_id = ws.add_spec_line(contract_id,
        { .line_no = 1, .name_original = QStringLiteral("Бумага"), .name_user = QStringLiteral("Бумага А4") });
    db::Session s = ws.open();
    // The same name (after trimming) writes nothing.
    std::optional<ContractSpecItem> line
        = update_spec_item(s, line_id, { .name_user = QStringLiteral("  Бумага А4 ") }, std::nullopt);
    QVERIFY(line);
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 0);
    QCOMPARE(ws.spec_lines(contract_id)[0].updated_at, line->updated_at);

    // Blanks only clear the name: one audit row to null, by the user.
    const SpecUserContext user { { "user_id", 42 }, { "user_email", "a@b.ru" } };
    line = update_spec_item(s, line_id, { .name_user = QStringLiteral("   ") }, user);
    // Clearing gives a null name rather than an empty text, so the line shows no user name at all.
    QVERIFY(line && !line->name_user);
    QList<ContractSpecAudit> audit = ws.audit_rows(contract_id);
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0].field_name, QStringLiteral("name_user"));
    QCOMPARE(audit[0].old_value.value_or(QString()), QStringLiteral("Бумага А4"));
    QVERIFY(!audit[0].new_value);
    QCOMPARE(audit[0].user_id.value_or(QString()), QStringLiteral("42"));
    QCOMPARE(audit[0].user_email.value_or(QString()), QStringLiteral("a@b.ru"));
    QCOMPARE(audit[0].spec_item_id.value_or(0), line_id);
    // The edit and its audit row carry the same moment, so the two can be matched by time.
    QCOMPARE(audit[0].created_at, line->updated_at);

    // Naming it its original text is a change from empty, by the guest.
    line = update_spec_item(s, line_id, { .name_user = QStringLiteral("Бумага") });
    QCOMPARE(line->name_user.value_or(QString()), QStringLiteral("Бумага"));
    audit = ws.audit_rows(contract_id);
    QCOMPARE(audit.size(), 2);
    // The old value is empty because the name was cleared before. The original name is not put in
    // its place, although it equals the new one.
    QVERIFY(!audit[1].old_value);
    QCOMPARE(audit[1].new_value.value_or(QString()), QStringLiteral("Бумага"));
    QCOMPARE(audit[1].user_id.value_or(QString()), QStringLiteral("guest"));
    QVERIFY(!audit[1].user_email);

    // A null value clears too; an absent field is left alone.
    line = update_spec_item(s, line_id, { .name_user = QVariant() });
    QVERIFY(!line->name_user);
    line = update_spec_item(s, line_id, {});
    // Clearing the name added the third row; the call with no fields added none.
    QCOMPARE(ws.audit_rows(contract_id).size(), 3);
}

void TestContractSpecService::changesPrice()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = ws.add_contract();
    const qint64 line_id
        = ws.add_spec_line(contract_id, { .line_no = 1, .name_original = QStringLiteral("a"), .unit_price = 10.0 });
    db::Session s = ws.open();
    std::optional<ContractSpecItem> line = update_spec_item(s, line_id, { .unit_price = 10.5 });
    QCOMPARE(line->unit_price.value_or(-1), 10.5);
    QList<ContractSpecAudit> audit = ws.audit_rows(contract_id);
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0].field_name, QStringLiteral("unit_price"));
    // The audit writes prices with two decimals, so 10 reads "10.00".
    QCOMPARE(audit[0].old_value.value_or(QString()), QStringLiteral("10.00"));
    QCOMPARE(audit[0].new_value.value_or(QString()), QStringLiteral("10.50"));

    // Text reads as a decimal; the same value writes nothing.
    update_spec_item(s, line_id, { .unit_price = QStringLiteral("10.50") });
    QCOMPARE(ws.audit_rows(contract_id).size(), 1);
    // Half to even in the audit text, the value kept as given.
    line = update_spec_item(s, line_id, { .unit_price = QStringLiteral("1234.505") });
    QCOMPARE(line->unit_price.value_or(-1), 1234.505);
    // 1234.505 is a tie between .50 and .51 and goes to the even digit. Just the audit text is
    // rounded; the line keeps all three decimals.
    QCOMPARE(ws.audit_rows(contract_id)[1].new_value.value_or(QString()), QStringLiteral("1234.50"));
    // Unreadable text clears the price, as null does.
    line = update_spec_item(s, line_id, { .unit_price = QStringLiteral("abc") });
    QVERIFY(!line->unit_price);
    audit = ws.audit_rows(contract_id);
    QCOMPARE(audit.size(), 3);
    // The old value is formatted in the same way as a new one, so it repeats the text of the
    // previous row.
    QCOMPARE(audit[2].old_value.value_or(QString()), QStringLiteral("1234.50"));
    QVERIFY(!audit[2].new_value);
    // Both fields at once: name first, then price.
    update_spec_item(s, line_id, { .name_user = QStringLiteral("b"), .unit_price = 2 });
    audit = ws.audit_rows(contract_id);
    // One call with two changed fields writes two rows, one per field, and brings the total from 3
    // to 5.
    QCOMPARE(audit.size(), 5);
    QCOMPARE(audit[3].field_name, QStringLiteral("name_user"));
    QCOMPARE(audit[4].field_name, QStringLiteral("unit_price"));
    QCOMPARE(audit[4].new_value.value_or(QString()), QStringLiteral("2.00"));
}

// Editing a line that does not exist gives an empty result and no audit row. The manual total
// treats the same case as an error, as manualTotal shows.
void TestContractSpecService::updateMissingLine()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    db::Session s = ws.open();
    QVERIFY(!update_spec_item(s, 12345, { .name_user = QStringLiteral("x") }));
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 0);
}

void TestContractSpecService::manualTotal()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = ws.add_contract();
    const qint64 line_id
        = ws.add_spec_line(contract_id, { .line_no = 1, .name_original = QStringLiteral("a"), .unit_price = 2.5 });
    db::Session s = ws.open();
    const QDate day(2026, 3, 1);

    // Returns the total before and after. A line with no record yet counts as 0, and the given day
    // becomes the shipment date.
    QCOMPARE(update_manual_shipment_total(s, contract_id, line_id, 5, std::nullopt, day), std::make_pair(0.0, 5.0));
    QList<ContractShipmentFact> facts = ws.shipments(contract_id);
    QCOMPARE(facts.size(), 1);
    QCOMPARE(facts[0].source.value_or(QString()), QStringLiteral("manual_total"));
    QCOMPARE(facts[0].shipped_qty.value_or(-1), 5.0);
    // 5 × 2.5 = 12.5, from the price the line has at this moment.
    QCOMPARE(facts[0].shipped_sum.value_or(-1), 12.5);
    QCOMPARE(facts[0].shipped_date.value_or(QDate()), day);
    QVERIFY(!facts[0].created_by);
    QList<ContractSpecAudit> audit = ws.audit_rows(contract_id);
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0].field_name, QStringLiteral("shipped_qty_manual"));
    // Quantities are written with at least one decimal, "0.0", while prices use two. The missing
    // record is audited as zero and not as an empty value.
    QCOMPARE(audit[0].old_value.value_or(QString()), QStringLiteral("0.0"));
    QCOMPARE(audit[0].new_value.value_or(QString()), QStringLiteral("5.0"));
    QCOMPARE(audit[0].user_id.value_or(QString()), QStringLiteral("guest"));

    // The same total again: no audit, the date moves to today.
    QCOMPARE(update_manual_shipment_total(s, contract_id, line_id, 5), std::make_pair(5.0, 5.0));
    facts = ws.shipments(contract_id);
    QCOMPARE(facts.size(), 1);
    QCOMPARE(facts[0].shipped_date.value_or(QDate()), QDate::currentDate());
    QCOMPARE(ws.audit_rows(contract_id).size(), 1);

    // Negative (or not a number): refused, nothing written.
    for (double bad : { -1.0, std::numeric_limits<double>::quiet_NaN() }) {
        try {
            update_manual_shipment_total(s, contract_id, line_id, bad);
            QFAIL("a negative quantity must be refused");
        } catch (const ContractSpecError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("shipped_qty must be non-negative"));
        }
    }
    // Both refusals have to come before any write, so the earlier 5 and its single audit row are
    // still in place.
    QCOMPARE(ws.shipments(contract_id)[0].shipped_qty.value_or(-1), 5.0);
    QCOMPARE(ws.audit_rows(contract_id).size(), 1);

    // Exact products: 0.1 × 3 is 0.30, not 0.30000000000000004 rounded.
    update_spec_item(s, line_id, { .unit_price = 0.1 });
    update_manual_shipment_total(s, contract_id, line_id, 3);
    QCOMPARE(ws.shipments(contract_id)[0].shipped_sum.value_or(-1), 0.3);
    update_spec_item(s, line_id, { .unit_price = 2.5 });

    // 0 deletes the row and audits 3.0 -> 0.0.
    QCOMPARE(update_manual_shipment_total(s, contract_id, line_id, 0, SpecUserContext { { "id", "9" } }),
        std::make_pair(3.0, 0.0));
    QCOMPARE(ws.shipments(contract_id).size(), 0);
    audit = ws.audit_rows(contract_id);
    QCOMPARE(audit.last().old_value.value_or(QString()), QStringLiteral("3.0"));
    QCOMPARE(audit.last().new_value.value_or(QString()), QStringLiteral("0.0"));
    // The context has no user_id, so its id is used, by the same fallback that auditUser checks.
    QCOMPARE(audit.last().user_id.value_or(QString()), QStringLiteral("9"));

    // A line without a price: the total is stored without a sum.
    update_spec_item(s, line_id, { .unit_price = QVariant() });
    update_manual_shipment_total(s, contract_id, line_id, 1.5);
    facts = ws.shipments(contract_id);
    QCOMPARE(facts.size(), 1);
    // The sum is left empty and not set to 0, so a shipment of unknown value does not pass for one
    // worth nothing.
    QVERIFY(!facts[0].shipped_sum);
    // A missing line is refused, nothing written.
    const qint64 audits = ws.count(QStringLiteral("contract_spec_audit"));
    // Unlike update_spec_item, which returns nothing for a missing line, this call throws.
    QVERIFY_THROWS_EXCEPTION(ContractSpecError, update_manual_shipment_total(s, contract_id, 98765, 1.5));
    QCOMPARE(ws.shipments(contract_id).size(), 1);
    // Compared with the count taken just before, since the edits above have already left many
    // audit rows.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), audits);
}

void TestContractSpecService::shipmentStats()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 contract_id = ws.add_contract();
    const qint64 a = ws.add_spec_line(contract_id, { .line_no = 1, .name_original = QStringLiteral("a") });
    const qint64 b = ws.add_spec_line(contract_id, { .line_no = 2, .name_original = QStringLiteral("b") });
    const qint64 c = ws.add_spec_line(contract_id, { .line_no = 3, .name_original = QStringLiteral("c") });
    ws.add_shipment(contract_id, a, { .shipped_qty = 2, .shipped_sum = 10, .shipped_date = QDate(2026, 1, 5) });
    // Line a has one shipment with a quantity and one without; line b has a quantity but neither
    // sum nor date; line c has no shipments.
    ws.add_shipment(
        contract_id, a, { .shipped_qty = std::nullopt, .shipped_sum = 2.5, .shipped_date = QDate(2026, 2, 1) });
    ws.add_shipment(contract_id, b, { .shipped_qty = 4, .shipped_sum = std::nullopt, .shipped_date = std::nullopt });
    db::Session s = ws.open();
    const SpecShipmentStats sa = read_line_shipment_stats(s, contract_id, a);
    // Missing values are left out of the totals: the quantity is 2, the sum is 10 + 2.5 = 12.5,
    // and the date is the later of the two.
    QCOMPARE(sa, (SpecShipmentStats { 2.0, 12.5, true, QDate(2026, 2, 1) }));
    const SpecShipmentStats sb = read_line_shipment_stats(s, contract_id, b);
    // The third value is false because no sum is stored, which tells this 0.0 apart from a sum
    // that really is zero.
    QCOMPARE(sb, (SpecShipmentStats { 4.0, 0.0, false, std::nullopt }));
    QCOMPARE(read_line_shipment_stats(s, contract_id, c), SpecShipmentStats {});
    const SpecShipmentStatsMap all = read_contract_shipment_stats(s, contract_id);
    // The map for the whole contract has entries for a and b alone. A line without shipments is
    // absent from it, so a caller has to take a missing key as "nothing shipped".
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.value(a), sa);
    QCOMPARE(all.value(b), sb);
}

// Starts a core application without a display. The .moc include that follows supplies the code for
// the Q_OBJECT class defined in this .cpp file.
QTEST_GUILESS_MAIN(TestContractSpecService)
#include "tst_contract_spec_service.moc"
