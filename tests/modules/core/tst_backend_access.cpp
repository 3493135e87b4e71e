// Runs twice: once in the server edition, once with VY_EDITION=single.
#include "platform/edition.h"
#include "modules/core/backend_client.h"

#include <QtTest>

class TestBackendAccess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sharedClientByEdition();
};

void TestBackendAccess::sharedClientByEdition()
{
    auto shared = std::make_shared<vy::BackendClient>(
        QStringLiteral("https://api.example"), std::nullopt, QStringLiteral("dev"));
    if (vy::get_edition() == vy::Edition::SINGLE) {
        vy::set_backend_client_provider([shared] { return shared; });
        try {
            vy::get_backend_client();
            QFAIL("the local edition has no backend client");
        } catch (const vy::FeatureUnavailableInSingle &e) {
            QCOMPARE(e.feature(), QStringLiteral("auth_manager"));
        }
        return;
    }
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, vy::get_backend_client());
    vy::set_backend_client_provider([shared] { return shared; });
    QCOMPARE(vy::get_backend_client(), shared);
    vy::set_backend_client_provider([] { return std::shared_ptr<vy::BackendClient>(); });
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, vy::get_backend_client());
}

QTEST_GUILESS_MAIN(TestBackendAccess)
#include "tst_backend_access.moc"
