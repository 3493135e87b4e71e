/*
 * Checks that the backend client talks over HTTPS to a server whose certificate it can verify, and
 * otherwise gives up before any request is sent. One stub signed by a test CA is started for the
 * class, and its address goes into the configuration file, where calls without an explicit address
 * find it. One test walks login, organisation and profile through the trusted CA; the other starts
 * a stub for each data row with a signer, name or bundle that does not fit.
 */
#include "platform/paths.h"
#include "backend_stub.h"
#include "log_capture.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "test_support.h"

#include "backend_test_support.h"

#include <QtTest>

using Json = nlohmann::ordered_json;
using vy::BackendClient;
using vy::http::TransportError;
using vy::stub::BackendStub;
using vy::stub::StubOptions;
using vy::stub::TestCertificateAuthority;
using vy::test::EnvGuard;
using vy::test::cause_kind;

namespace {

const QString DEVICE = QStringLiteral("dev-tls");
const QString PASSWORD = QStringLiteral("s3cret-pw");


} // namespace

// HTTPS against the stand-in: its certificate is signed by a test CA made for
// this run, which only the clients that are told so trust.
class TestBackendTls : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    std::shared_ptr<TestCertificateAuthority> m_ca = std::make_shared<TestCertificateAuthority>();
    std::shared_ptr<TestCertificateAuthority> m_otherCa = std::make_shared<TestCertificateAuthority>("Another test CA");
    QString m_caPath;
    QString m_otherCaPath;
    std::unique_ptr<BackendStub> m_stub;
    // Delays the clients asked for between attempts, in seconds. init() empties the list, so it
    // speaks for one test or one data row.
    std::vector<double> m_sleeps;

    // Makes a client for the given address, or for the configured one when base is nullopt, with
    // bundle as its trusted CA file. Retry pauses are noted in m_sleeps and return at once. The
    // callback holds this, so the client must not outlive the test object.
    std::unique_ptr<BackendClient> makeClient(const std::optional<QString> &base, const QString &bundle)
    {
        auto client = std::make_unique<BackendClient>(base, std::nullopt, DEVICE, bundle);
        client->set_retry_sleep([this](double seconds) { m_sleeps.push_back(seconds); });
        return client;
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void trustedCaEndToEnd();
    void untrustedIsRefusedBeforeAnyRequest_data();
    void untrustedIsRefusedBeforeAnyRequest();
};

void TestBackendTls::initTestCase()
{
    m_caPath = m_sandbox.file(QStringLiteral("test-ca.pem"));
    m_otherCaPath = m_sandbox.file(QStringLiteral("other-ca.pem"));
    m_ca->write_certificate(m_caPath.toStdString());
    m_otherCa->write_certificate(m_otherCaPath.toStdString());
    QVERIFY(vy::test::read_file(m_caPath).startsWith("-----BEGIN CERTIFICATE-----"));

    StubOptions options;
    options.tls = true;
    options.ca = m_ca;
    m_stub = std::make_unique<BackendStub>(options);
    m_stub->start();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    QVERIFY(m_stub->base_url().rfind("https://", 0) == 0);
    // Needed because fetch_user_info() takes no address and a client made with nullopt gets none
    // either: both find the stub through this file. The comparison below shows that the setting is
    // really read from it.
    vy::test::write_file(vy::get_config_path(), Json { { "base_url", m_stub->base_url() } }.dump().c_str());
    QCOMPARE(vy::get_backend_base_url(), QString::fromStdString(m_stub->base_url()));
}

void TestBackendTls::init()
{
    m_stub->reset();
    m_sleeps.clear();
}

void TestBackendTls::trustedCaEndToEnd()
{
    m_stub->add_user("anna@example.ru", PASSWORD.toStdString(), "Анна", "ООО Ромашка", "owner");
    auto client = makeClient(std::nullopt, m_caPath); // the configured https address
    QCOMPARE(client->base_url(), QString::fromStdString(m_stub->base_url()));
    QCOMPARE(client->ca_bundle_path(), m_caPath);

    // login() leaves a token in the client and also returns it in the answer. The organisation
    // query goes through the client; the profile fetch gets the token passed by hand.
    const Json answer = client->login(QStringLiteral("anna@example.ru"), PASSWORD);
    QVERIFY(client->token());
    QCOMPARE(QString::fromStdString(client->get_org_me()["organization"]["name"].get<std::string>()),
        QStringLiteral("ООО Ромашка"));
    const auto login = m_stub->requests_to("/api/v1/auth/login");
    QCOMPARE(login.size(), size_t(1));
    QCOMPARE(login[0].json()["password"].get<std::string>(), PASSWORD.toStdString());

    // The profile fetch builds a pool of its own and trusts the same bundle.
    const vy::UserInfo me = vy::fetch_user_info(
        QString::fromStdString(answer["access_token"].get<std::string>()), DEVICE, client->ca_bundle_path());
    QCOMPARE(me.email, QStringLiteral("anna@example.ru"));

    // Without the bundle the same server is a stranger.
    try {
        vy::fetch_user_info(QString::fromStdString(answer["access_token"].get<std::string>()), DEVICE);
        QFAIL("a certificate of an untrusted CA must be refused");
    } catch (const vy::BackendTlsError &e) {
        QCOMPARE(e.message(), vy::TLS_CERTIFICATE_ERROR_MESSAGE);
    }
}

void TestBackendTls::untrustedIsRefusedBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("signer"); // "ca" or "self"
    QTest::addColumn<QString>("names"); // the server certificate's subjectAltName
    QTest::addColumn<QString>("bundle"); // "ca", "other", "missing", "" (the system's roots)

    const QString loopback = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    QTest::newRow("signed by the test CA, system roots only") << "ca" << loopback << "";
    QTest::newRow("self-signed, test CA trusted") << "self" << loopback << "ca";
    // Here the signer is trusted but the name does not fit: the client connects to the loopback
    // address, which this certificate does not list.
    QTest::newRow("issued for another host") << "ca"
                                             << "DNS:backend.example"
                                             << "ca";
    QTest::newRow("another test CA trusted") << "ca" << loopback << "other";
    QTest::newRow("bundle file missing") << "ca" << loopback << "missing";
}

void TestBackendTls::untrustedIsRefusedBeforeAnyRequest()
{
    QFETCH(QString, signer);
    QFETCH(QString, names);
    QFETCH(QString, bundle);

    StubOptions options;
    options.tls = true;
    if (signer == QLatin1String("ca"))
        options.ca = m_ca;
    options.certificate_names = names.toStdString();
    // Each row needs a server of its own, since signer and names are given when the stub is built.
    // It is declared before the client, so the client is destroyed first.
    BackendStub stub(options);
    stub.start();
    stub.add_user("anna@example.ru", PASSWORD.toStdString());
    const QString path = bundle == QLatin1String("ca") ? m_caPath
        : bundle == QLatin1String("other")             ? m_otherCaPath
        : bundle == QLatin1String("missing")           ? m_sandbox.file(QStringLiteral("no-such-ca.pem"))
                                                       : QString();
    auto client = makeClient(QString::fromStdString(stub.base_url()), path);

    // Capturing starts before the first request, so the records cover the login and the
    // organisation query.
    vy::test::LogCapture capture;
    try {
        client->login(QStringLiteral("anna@example.ru"), PASSWORD);
        QFAIL("an untrusted certificate must be refused");
    } catch (const vy::BackendTlsError &e) {
        // Its own text: the network is fine, the certificate is not.
        QCOMPARE(e.message(), vy::TLS_CERTIFICATE_ERROR_MESSAGE);
        QVERIFY(!e.status_code());
        QCOMPARE(cause_kind(e), std::optional<TransportError::Kind>(TransportError::Kind::Certificate));
    }
    // A certificate failure is final, also for a request that may be retried.
    QVERIFY_THROWS_EXCEPTION(vy::BackendTlsError, client->get_org_me());
    // A retry would have noted its pause here, so an empty list shows that both calls gave up at
    // the first failure.
    QVERIFY(m_sleeps.empty());
    QVERIFY(!client->token());
    // Nothing went over the connection: no request, so no password either.
    QVERIFY(stub.requests().empty());

    // One record must name the server whose certificate was refused, while no record may contain
    // the password. The loop therefore runs to the end instead of stopping at the first match.
    bool described = false;
    for (const auto &r : capture.records()) {
        described = described || r.message.contains(QStringLiteral("TLS-сертификат сервера 127.0.0.1"));
        QVERIFY2(!r.message.contains(PASSWORD), qPrintable(r.message));
    }
    QVERIFY(described);
}

QTEST_GUILESS_MAIN(TestBackendTls)
#include "tst_backend_tls.moc"
