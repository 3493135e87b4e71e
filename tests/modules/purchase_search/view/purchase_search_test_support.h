#pragma once

// The backend stand-in with one signed-in user and the session client that
// the search page and the purchase card reach through get_backend_client.

#include "backend_stub.h"
#include "backend_test_support.h"
#include "modules/core/backend_client.h"
#include "modules/core/http_transport.h"
#include "modules/core/task_pool.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <nlohmann/json.hpp>

namespace vy::test {

class PurchaseStand {
public:
    void start()
    {
        stub.start();
        client = make_client(QString());
    }

    // Back to the sample catalogue, no scripts, no requests; the client signed in.
    void reset()
    {
        stub.reset();
        stub.add_user("buyer@example.ru", "Secret-Pass-1", "Покупатель");
        client->set_token(QString::fromStdString(stub.issue_access_token("buyer@example.ru")));
        set_backend_client_provider([c = client] { return c; });
    }

    std::shared_ptr<BackendClient> make_client(const QString &ca_bundle)
    {
        auto c = std::make_shared<BackendClient>(
            QString::fromStdString(stub.base_url()), std::nullopt, QStringLiteral("dev-search"), ca_bundle);
        c->set_retry_sleep([](double) {});
        return c;
    }

    // The catalogue the search and card routes answer from.
    void set_purchases(const nlohmann::ordered_json &purchases)
    {
        http::HttpClient http(QString::fromStdString(stub.base_url()),
            http::ClientOptions { http::TimeoutSet::all(10), http::Protocols::HttpAndHttps });
        http::RequestOptions put;
        put.body = QByteArray::fromStdString(purchases.dump());
        put.content_type = "application/json";
        const http::Response answer = http.send("PUT", QStringLiteral("/__stub/purchases"), put);
        QVERIFY2(answer.status == 204, "the stand-in takes the catalogue");
    }

    // The bodies of the searches received, oldest first.
    std::vector<nlohmann::ordered_json> searches() const
    {
        std::vector<nlohmann::ordered_json> out;
        for (const stub::ReceivedRequest &r : stub.requests_to("/api/v1/purchase-search/search"))
            out.push_back(r.json());
        return out;
    }

    LocalBackendEnv local_backend;
    stub::BackendStub stub;
    std::shared_ptr<BackendClient> client;
};

// Every pool task done and every handler that followed run, also the tasks
// that those handlers started.
inline bool settle(int timeout_ms = 30000)
{
    // A task leaves the registry just before its finished signal is queued,
    // so the pool must look idle twice with the queue served in between.
    int quiet = 0;
    return QTest::qWaitFor(
        [&quiet] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            quiet = active_task_snapshot().isEmpty() ? quiet + 1 : 0;
            return quiet >= 3;
        },
        timeout_ms);
}

inline nlohmann::ordered_json purchase(int n, const std::string &title)
{
    return nlohmann::ordered_json { { "id", "id-" + std::to_string(n) }, { "title", title }, { "law", "44-ФЗ" },
        { "procedure", "Электронный аукцион" }, { "status", "Подача заявок" }, { "price", 1000 + n },
        { "publish_date", "2026-03-05T10:00:00+03:00" }, { "participants", n % 4 }, { "winner", nullptr },
        { "link", "https://zakupki.gov.ru/x?n=" + std::to_string(n) } };
}

} // namespace vy::test
