// Runs twice: once in the server edition, once with VY_EDITION=single.
#include "platform/edition.h"
#include "platform/paths.h"
#include "fake_secret_store.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/connectivity.h"
#include "modules/core/edition_services.h"
#include "test_support.h"

#include <QtTest>

#include <thread>

// refusals() and serverEditionServices() build both service sets directly and so check both in
// either run. The last two tests ask for the edition of the process and branch on it.
class TestEditionServices : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::ScopedSecretStore m_store { std::make_shared<vy::test::FakeSecretStore>() };

private Q_SLOTS:
    void initTestCase();
    void refusals_data();
    void refusals();
    void serverEditionServices();
    void freshSetOfTheRunningEdition();
    void processWideClient();
};

// Runs once before the tests, so the client provider and the configured address are in place when
// they ask for clients.
void TestEditionServices::initTestCase()
{
    vy::install_backend_client_provider();
    // No request is sent here; the address only has to be a valid one.
    vy::test::write_file(vy::get_config_path(), R"({"base_url":"https://backend.example"})");
}

// The feature goes into the message unchanged, and the Cyrillic row shows that what() carries
// UTF-8. The first two rows also switch on the getter checks in refusals().
void TestEditionServices::refusals_data()
{
    QTest::addColumn<QString>("feature");
    QTest::newRow("backend client") << "backend_client";
    QTest::newRow("session manager") << "auth_manager";
    QTest::newRow("updates") << "updates";
    QTest::newRow("Russian name") << "автозаполнение";
}

void TestEditionServices::refusals()
{
    QFETCH(QString, feature);
    vy::SingleEditionServices single;
    const QString expected = "Feature '" + feature + "' is unavailable in Single edition";
    // Turns a throw into a value: a copy of the exception if the call refused, nullopt if it
    // returned. Other exception types pass through and fail the test.
    auto refusal = [&](const std::function<void()> &call) -> std::optional<vy::FeatureUnavailableInSingle> {
        try {
            call();
        } catch (const vy::FeatureUnavailableInSingle &e) {
            return e;
        }
        return std::nullopt;
    };

    const auto asked = refusal([&] { single.require_online_feature(feature); });
    QVERIFY(asked);
    QCOMPARE(QString::fromUtf8(asked->what()), expected);
    QCOMPARE(asked->feature(), feature);

    if (feature == "backend_client") {
        const auto e = refusal([&] { single.get_backend_client(); });
        QVERIFY(e);
        QCOMPARE(QString::fromUtf8(e->what()), expected);
    }
    if (feature == "auth_manager") {
        const auto e = refusal([&] { single.get_auth_manager(); });
        QVERIFY(e);
        QCOMPARE(QString::fromUtf8(e->what()), expected);
    }

    vy::MultiEditionServices multi;
    multi.require_online_feature(feature); // the server edition requires nothing
}

void TestEditionServices::serverEditionServices()
{
    vy::MultiEditionServices multi;
    vy::SingleEditionServices single;
    vy::ConnectivityManager &connectivity = vy::get_connectivity_manager();

    connectivity.mark_online();
    QVERIFY(multi.check_connectivity());
    QVERIFY(!single.check_connectivity()); // never online
    connectivity.mark_offline();
    QVERIFY(!multi.check_connectivity());
    // The state belongs to the process and outlives this test. freshSetOfTheRunningEdition() runs
    // next and expects check_connectivity() to be true in the server edition.
    connectivity.mark_online();

    // A new client on each call, on the configured address.
    const std::unique_ptr<vy::BackendClient> first = multi.get_backend_client();
    const std::unique_ptr<vy::BackendClient> second = multi.get_backend_client();
    // Both clients are alive at once, so different addresses mean different objects.
    QVERIFY(first && second && first != second);
    QCOMPARE(first->base_url(), QStringLiteral("https://backend.example"));
}

void TestEditionServices::freshSetOfTheRunningEdition()
{
    const std::unique_ptr<vy::EditionServices> a = vy::get_edition_services();
    const std::unique_ptr<vy::EditionServices> b = vy::get_edition_services();
    QVERIFY(a.get() != b.get());
    const bool single = vy::get_edition() == vy::Edition::SINGLE;
    // A pointer dynamic_cast yields null on a mismatch, so these two lines together require
    // exactly the set that belongs to the running edition.
    QCOMPARE(dynamic_cast<vy::SingleEditionServices *>(a.get()) != nullptr, single);
    QCOMPARE(dynamic_cast<vy::MultiEditionServices *>(a.get()) != nullptr, !single);
    QCOMPARE(a->check_connectivity(), !single);
}

void TestEditionServices::processWideClient()
{
    if (vy::get_edition() == vy::Edition::SINGLE) {
        try {
            vy::get_backend_client();
            QFAIL("the local edition hands out no backend client");
        } catch (const vy::FeatureUnavailableInSingle &e) {
            // The refusal names auth_manager although a client was asked for, because the
            // process-wide client is taken from the session manager.
            QCOMPARE(e.feature(), QStringLiteral("auth_manager"));
        }
        // Its own window still makes a session manager for sign-in.
        vy::AuthManager direct;
        QVERIFY(direct.backend_client());
        return;
    }

    // The manager is made on the GUI thread; a worker asking first is refused.
    bool refused = false;
    // This has to come before get_auth_manager() below: once the manager exists, a worker does get
    // the client, as the end of the test shows.
    std::thread worker([&refused] {
        try {
            vy::get_backend_client();
        } catch (const std::logic_error &) {
            refused = true;
        }
    });
    // The join makes the worker's write to the plain bool visible here, so no atomic is needed.
    worker.join();
    QVERIFY(refused);

    vy::AuthManager &manager = vy::get_auth_manager();
    // The service set is a temporary, yet the manager it returns is the process-wide one, so the
    // addresses must match.
    QCOMPARE(&vy::get_edition_services()->get_auth_manager(), &manager);
    const std::shared_ptr<vy::BackendClient> client = vy::get_backend_client();
    QCOMPARE(client, manager.backend_client());

    std::shared_ptr<vy::BackendClient> fromWorker;
    // The same call that was refused above now succeeds from a worker and returns the shared
    // client, not a new one.
    std::thread later([&fromWorker] { fromWorker = vy::get_backend_client(); });
    later.join();
    QCOMPARE(fromWorker, client);
}

QTEST_GUILESS_MAIN(TestEditionServices)
#include "tst_edition_services.moc"
