// The stand-in's default contract routes, through the program's own backend
// client and a plain pool for the document files.
#include "backend_stub.h"
#include "backend_test_support.h"
#include "contracts_routes.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "test_support.h"

#include <QtTest>

using namespace vy;
using Json = nlohmann::ordered_json;

// Checks that the contract routes demand a session, clean up the number they are given and list
// files that can really be fetched. initTestCase starts one server and adds the user whose token
// client(true) carries, so both test slots depend on it having run. Clients are made anew for each
// call, but the server and its record of received requests are shared by the slots.
class TestContractsRoutes : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    stub::BackendStub m_stub;

    std::unique_ptr<BackendClient> client(bool signed_in)
    {
        auto c = std::make_unique<BackendClient>(QString::fromStdString(m_stub.base_url()), std::nullopt, "dev-routes");
        // The replaced sleep does nothing, so a retry follows at once instead of holding up the
        // test.
        c->set_retry_sleep([](double) {});
        if (signed_in)
            c->set_token(QString::fromStdString(m_stub.issue_access_token("routes@example.ru")));
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_stub.start();
        m_stub.add_user("routes@example.ru", "secret-1");
    }

    void resolveNeedsASessionAndANumber()
    {
        QVERIFY_THROWS_EXCEPTION(BackendAuthError, client(false)->resolve_contract_reestr_number("0101"));
        // The blanks around the number must not spoil the lookup: " 0101 " still resolves to
        // "20101".
        const Json answer = client(true)->resolve_contract_reestr_number(" 0101 ");
        QCOMPARE(answer.value("reestr_number", std::string()), std::string("20101"));
        QCOMPARE(answer.value("date_end", std::string()), std::string("2027-12-31"));
        QVERIFY(answer.at("contract_price").is_number());
        QVERIFY(answer.at("performance_security_amount").is_number());
        // A body without the number is refused.
        BackendSendOptions options;
        options.json = Json::object();
        // Sent below resolve_contract_reestr_number() so that the body can be an empty object; the
        // 422 comes back as a response to inspect, not as an exception.
        const http::Response refused = client(true)->_send_with_retries(
            BackendClient::Pool::V1, "POST", QStringLiteral("contracts/resolve-reestr-number"), options);
        QCOMPARE(refused.status, 422);
    }

    void documentsAreListedAndServedWithoutToken()
    {
        QVERIFY_THROWS_EXCEPTION(BackendAuthError, client(false)->list_execution_documents("0101"));
        const Json answer = client(true)->list_execution_documents("01/01", QStringLiteral("2770"));
        // The lookup takes the decoded path, while raw_path() below keeps the escaping. The
        // refused call above used "0101", so it cannot add to this count.
        const std::vector<stub::ReceivedRequest> sent = m_stub.requests_to("/api/v1/contracts/01/01/execution/docs");
        QCOMPARE(sent.size(), size_t(1));
        // The slash inside the number travels as %2F, which keeps "01/01" a single path segment.
        QCOMPARE(sent.front().raw_path(), std::string("/api/v1/contracts/01%2F01/execution/docs"));
        const Json &docs = answer.at("documents");
        QCOMPARE(docs.size(), size_t(3));
        // The third document is listed without a file, which is why the download loop stops at
        // two.
        QVERIFY(!docs[2].at("available").get<bool>());
        QVERIFY(docs[2].at("download_url").is_null());

        http::ClientOptions options;
        options.protocols = http::Protocols::HttpAndHttps;
        options.timeout = http::TimeoutSet::all(10);
        http::HttpClient plain(QString(), options);
        for (size_t i = 0; i < 2; ++i) {
            const QString url = QString::fromStdString(docs[i].at("download_url").get<std::string>());
            const http::Response got = plain.send_url("GET", url);
            QCOMPARE(got.status, 200);
            QVERIFY(got.header("Content-Disposition").value_or(QByteArray()).contains("filename=\""));
            QCOMPARE(qsizetype(docs[i].at("size_bytes").get<size_t>()), got.body.size());
        }
        QCOMPARE(plain.send_url("GET", QString::fromStdString(m_stub.base_url() + "/files/execution/0101/nope")).status,
            404);
    }
};

QTEST_GUILESS_MAIN(TestContractsRoutes)
#include "tst_contracts_routes.moc"
