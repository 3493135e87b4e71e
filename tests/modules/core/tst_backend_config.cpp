#include "platform/paths.h"
#include "log_capture.h"
#include "modules/core/backend_config.h"
#include "modules/core/backend_errors.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using vy::test::EnvGuard;

namespace {


} // namespace

class TestBackendConfig : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    // Read once by the configuration, so fixed before any test runs.
    EnvGuard m_devToken { "VY_DEV_DB_TOKEN", std::nullopt };
    EnvGuard m_adminToken { "VY_ADMIN_API_TOKEN", QByteArray("admin-from-env") };
    EnvGuard m_devPassword { "VY_DEV_MODE_PASSWORD", QByteArray("open sesame") };
    int m_row = 0;

    QString freshConfigPath() { return m_sandbox.file(QStringLiteral("cfg%1/sub/config.json").arg(++m_row)); }

private Q_SLOTS:
    void normalize_data();
    void normalize();
    void hostRules_data();
    void hostRules();
    void resolve_data();
    void resolve();
    void missingFileIsCreatedWithTheDefault();
    void unusableFileIsLeftAlone_data();
    void unusableFileIsLeftAlone();
    void processWideAddressIsFixedAtFirstUse();
    void buildModeAndTls();
    void developerToken();
};

void TestBackendConfig::normalize_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("error");

    QTest::newRow("no scheme, path dropped") << "203.0.113.7:9000/api/v1/"
                                             << "https://203.0.113.7:9000"
                                             << "";
    QTest::newRow("http kept") << "http://10.0.0.5:9000"
                               << "http://10.0.0.5:9000"
                               << "";
    QTest::newRow("blanks and slashes") << "  https://api.example.com///  "
                                        << "https://api.example.com"
                                        << "";
    QTest::newRow("query and fragment dropped, scheme lower-cased") << "HTTPS://Api.Example.com/p?q=1#f"
                                                                    << "https://Api.Example.com"
                                                                    << "";
    QTest::newRow("user information kept") << "https://u:p@host:8443/x"
                                           << "https://u:p@host:8443"
                                           << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "empty backend URL";
    QTest::newRow("blank") << "   "
                           << ""
                           << "empty backend URL";
    QTest::newRow("no host") << "https:///api"
                             << ""
                             << "invalid backend URL: 'https:///api'";
    QTest::newRow("no scheme before ://") << "://x"
                                          << ""
                                          << "invalid backend URL: '://x'";
    QTest::newRow("credentials of a bad address stay out of the message") << "://u:s3cret@x"
                                                                          << ""
                                                                          << "invalid backend URL: '://***@x'";
}

void TestBackendConfig::normalize()
{
    QFETCH(QString, raw);
    QFETCH(QString, expected);
    QFETCH(QString, error);
    try {
        const QString got = vy::normalize_backend_base_url(raw);
        QVERIFY2(error.isEmpty(), qPrintable("expected failure, got " + got));
        QCOMPARE(got, expected);
    } catch (const vy::BackendConfigurationError &e) {
        QCOMPARE(e.message(), error);
    }
}

void TestBackendConfig::hostRules_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("refused");

    QTest::newRow("localhost") << "http://localhost:8000" << true;
    QTest::newRow("0.0.0.0") << "http://0.0.0.0:9000" << true;
    QTest::newRow("127.0.0.1 with user info") << "http://me@127.0.0.1:1" << true;
    QTest::newRow(".local, any case") << "http://Box.LOCAL" << true;
    QTest::newRow("10/8") << "http://10.1.2.3" << true;
    QTest::newRow("172.31") << "http://172.31.255.1" << true;
    QTest::newRow("192.168") << "http://192.168.1.10:9000" << true;
    QTest::newRow("other loopback") << "http://127.0.0.2" << false;
    QTest::newRow("172.32") << "http://172.32.0.1" << false;
    QTest::newRow("172.15") << "http://172.15.0.1" << false;
    QTest::newRow("link-local") << "http://169.254.1.1" << false;
    QTest::newRow("ipv6 loopback") << "http://[::1]:8000" << false;
    QTest::newRow("octet above 255") << "http://10.0.0.256" << false;
    QTest::newRow("public") << "https://203.0.113.7" << false;
}

void TestBackendConfig::hostRules()
{
    QFETCH(QString, url);
    QFETCH(bool, refused);
    const QString host = vy::backend_url_host(url);
    QCOMPARE(vy::is_local_backend_host(host) || vy::is_private_network_host(host), refused);
}

void TestBackendConfig::resolve_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QByteArray>("vyEnv"); // empty: unset
    QTest::addColumn<QByteArray>("allowLocal"); // empty: unset
    QTest::addColumn<QString>("expected"); // empty: the default address
    QTest::addColumn<QString>("warning");

    const QString ignored = QStringLiteral("Ignoring local/LAN backend URL from config (%1)");
    const QString invalid = QStringLiteral("Invalid backend URL in config (%1)");

    QTest::newRow("blank first key falls through")
        << QByteArray(R"({"api_base_url": "   ", "base_url": "https://203.0.113.7"})") << QByteArray() << QByteArray()
        << "https://203.0.113.7"
        << "";
    QTest::newRow("api_base_url wins") << QByteArray(
        R"({"api_base_url": " https://a.example/ ", "base_url": "https://b.example"})")
                                       << QByteArray() << QByteArray() << "https://a.example"
                                       << "";
    QTest::newRow("non-text keys skipped")
        << QByteArray(R"({"api_base_url": 5, "base_url": {"x": 1}, "backend_url": "c.example"})") << QByteArray()
        << QByteArray() << "https://c.example"
        << "";
    QTest::newRow("LAN refused in release")
        << QByteArray(R"({"base_url": "http://192.168.1.10:9000/api"})") << QByteArray() << QByteArray() << ""
        << ignored.arg("http://192.168.1.10:9000/api");
    QTest::newRow("LAN allowed in dev mode") << QByteArray(R"({"base_url": "http://192.168.1.10:9000/api"})")
                                             << QByteArray(" Dev ") << QByteArray() << "http://192.168.1.10:9000"
                                             << "";
    QTest::newRow("other loopback is ordinary")
        << QByteArray(R"({"base_url": "http://127.0.0.2"})") << QByteArray() << QByteArray() << "http://127.0.0.2"
        << "";
    QTest::newRow("plain http to a public host refused")
        << QByteArray(R"({"base_url": "http://203.0.113.7"})") << QByteArray() << QByteArray() << ""
        << QStringLiteral("Ignoring non-HTTPS backend URL from config (http://203.0.113.7)");
    QTest::newRow("localhost refused") << QByteArray(R"({"base_url": "http://localhost:8000"})") << QByteArray()
                                       << QByteArray() << "" << ignored.arg("http://localhost:8000");
    QTest::newRow("dev_mode text false allows")
        << QByteArray(R"({"base_url": "http://127.0.0.1:9000", "dev_mode": "false"})") << QByteArray() << QByteArray()
        << "http://127.0.0.1:9000"
        << "";
    QTest::newRow("dev_mode list allows") << QByteArray(R"({"base_url": "http://127.0.0.1:9000", "dev_mode": [0]})")
                                          << QByteArray() << QByteArray() << "http://127.0.0.1:9000"
                                          << "";
    QTest::newRow("dev_mode false refuses")
        << QByteArray(R"({"base_url": "http://127.0.0.1:9000", "dev_mode": false})") << QByteArray() << QByteArray()
        << "" << ignored.arg("http://127.0.0.1:9000");
    QTest::newRow("dev_mode 0 refuses") << QByteArray(R"({"base_url": "http://127.0.0.1:9000", "dev_mode": 0})")
                                        << QByteArray() << QByteArray() << "" << ignored.arg("http://127.0.0.1:9000");
    QTest::newRow("allowance 1") << QByteArray(R"({"base_url": "http://127.0.0.1:9000"})") << QByteArray()
                                 << QByteArray("1") << "http://127.0.0.1:9000"
                                 << "";
    QTest::newRow("allowance yes") << QByteArray(R"({"base_url": "http://10.0.0.5"})") << QByteArray()
                                   << QByteArray("yes") << "http://10.0.0.5"
                                   << "";
    QTest::newRow("allowance TRUE does not count") << QByteArray(R"({"base_url": "http://10.0.0.5"})") << QByteArray()
                                                   << QByteArray("TRUE") << "" << ignored.arg("http://10.0.0.5");
    QTest::newRow("allowance '1 ' does not count") << QByteArray(R"({"base_url": "http://10.0.0.5"})") << QByteArray()
                                                   << QByteArray("1 ") << "" << ignored.arg("http://10.0.0.5");
    QTest::newRow("no host") << QByteArray(R"({"base_url": "https:///api"})") << QByteArray() << QByteArray() << ""
                             << invalid.arg("https:///api");
    QTest::newRow("no scheme") << QByteArray(R"({"base_url": "://x"})") << QByteArray() << QByteArray() << ""
                               << invalid.arg("://x");
    QTest::newRow("no address key") << QByteArray(R"({"dev_mode": true})") << QByteArray() << QByteArray() << ""
                                    << "";
    // "s3cret" must reach no log line (checked for every row).
    QTest::newRow("user information dropped")
        << QByteArray(R"({"base_url": "https://user:s3cret@203.0.113.7:8443/api"})") << QByteArray() << QByteArray()
        << "https://203.0.113.7:8443"
        << "";
    QTest::newRow("user name alone dropped") << QByteArray(R"({"base_url": "api.example.com@backend.example"})")
                                             << QByteArray() << QByteArray() << "https://backend.example"
                                             << "";
    QTest::newRow("LAN with credentials refused, redacted")
        << QByteArray(R"({"base_url": "http://u:s3cret@192.168.1.10:9000"})") << QByteArray() << QByteArray() << ""
        << ignored.arg("http://***@192.168.1.10:9000");
    QTest::newRow("plain http with credentials refused, redacted")
        << QByteArray(R"({"base_url": "http://u:s3cret@203.0.113.7"})") << QByteArray() << QByteArray() << ""
        << QStringLiteral("Ignoring non-HTTPS backend URL from config (http://***@203.0.113.7)");
    QTest::newRow("credentials without a host") << QByteArray(R"({"base_url": "https://u:s3cret@/x"})") << QByteArray()
                                                << QByteArray() << "" << invalid.arg("https://***@/x");
    QTest::newRow("bad address with credentials") << QByteArray(R"({"base_url": "://u:s3cret@x"})") << QByteArray()
                                                  << QByteArray() << "" << invalid.arg("://***@x");
}

void TestBackendConfig::resolve()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, vyEnv);
    QFETCH(QByteArray, allowLocal);
    QFETCH(QString, expected);
    QFETCH(QString, warning);

    EnvGuard env("VY_ENV", vyEnv.isEmpty() ? std::nullopt : std::optional<QByteArray>(vyEnv));
    EnvGuard allow(
        "VY_ALLOW_LOCAL_BACKEND", allowLocal.isEmpty() ? std::nullopt : std::optional<QByteArray>(allowLocal));
    const QString path = freshConfigPath();
    vy::test::write_file(path, config);

    vy::test::LogCapture capture;
    const vy::BackendBaseUrl got = vy::resolve_backend_base_url(path);
    if (expected.isEmpty()) {
        QCOMPARE(got.url, vy::DEFAULT_BACKEND_BASE_URL);
        QCOMPARE(got.source, QStringLiteral("default"));
    } else {
        QCOMPARE(got.url, expected);
        QCOMPARE(got.source, QStringLiteral("config:") + path);
    }
    if (!warning.isEmpty())
        QVERIFY2(capture.contains(spdlog::level::warn, warning), qPrintable(warning));
    else
        QVERIFY(capture.records(spdlog::level::warn).empty());
    QVERIFY(capture.contains(spdlog::level::info,
        QStringLiteral("Using backend API base URL %1 (source=%2)").arg(got.url, got.source)));
    for (const auto &r : capture.records())
        QVERIFY2(!r.message.contains(QLatin1String("s3cret")), qPrintable(r.message));
    QCOMPARE(vy::test::read_file(path), config); // never rewritten
}

void TestBackendConfig::missingFileIsCreatedWithTheDefault()
{
    const QString path = freshConfigPath();
    QVERIFY(!QFileInfo::exists(QFileInfo(path).absolutePath()));
    const vy::BackendBaseUrl got = vy::resolve_backend_base_url(path);
    QCOMPARE(got.url, vy::DEFAULT_BACKEND_BASE_URL);
    QCOMPARE(got.source, QStringLiteral("config:") + path);
    QCOMPARE(vy::test::read_file(path), ("{\n  \"base_url\": \"" + vy::DEFAULT_BACKEND_BASE_URL + "\"\n}").toUtf8());
}

void TestBackendConfig::unusableFileIsLeftAlone_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("array") << QByteArray(R"(["https://a.example"])");
    QTest::newRow("not json") << QByteArray("base_url = https://a.example");
    QTest::newRow("empty") << QByteArray();
}

void TestBackendConfig::unusableFileIsLeftAlone()
{
    QFETCH(QByteArray, content);
    const QString path = freshConfigPath();
    vy::test::write_file(path, content);
    vy::test::LogCapture capture;
    const vy::BackendBaseUrl got = vy::resolve_backend_base_url(path);
    QCOMPARE(got.url, vy::DEFAULT_BACKEND_BASE_URL);
    QCOMPARE(got.source, QStringLiteral("default"));
    QVERIFY(capture.records(spdlog::level::warn).empty());
    QCOMPARE(vy::test::read_file(path), content);
}

void TestBackendConfig::processWideAddressIsFixedAtFirstUse()
{
    const QString path = vy::get_config_path();
    vy::test::write_file(path, R"({"base_url": "https://first.example/api"})");
    QCOMPARE(vy::get_backend_base_url(), QStringLiteral("https://first.example"));
    QCOMPARE(vy::get_backend_base_url_source(), QStringLiteral("config:") + path);
    vy::test::write_file(path, R"({"base_url": "https://second.example"})");
    QCOMPARE(vy::get_backend_base_url(), QStringLiteral("https://first.example"));
}

void TestBackendConfig::buildModeAndTls()
{
    {
        EnvGuard env("VY_ENV", std::nullopt);
        QCOMPARE(vy::get_build_mode(), QStringLiteral("release"));
    }
    {
        EnvGuard env("VY_ENV", QByteArray("  DEV "));
        QCOMPARE(vy::get_build_mode(), QStringLiteral("dev"));
        QVERIFY(vy::get_tls_verify_setting());
    }
    {
        EnvGuard env("VY_ENV", QByteArray("development"));
        QCOMPARE(vy::get_build_mode(), QStringLiteral("release"));
    }
    QVERIFY(vy::get_tls_verify_setting());
}

void TestBackendConfig::developerToken()
{
    QCOMPARE(vy::get_dev_db_token(), QStringLiteral("admin-from-env"));
    vy::set_dev_db_token(QStringLiteral("typed-in-dialog"));
    QCOMPARE(vy::get_dev_db_token(), QStringLiteral("typed-in-dialog"));
    vy::set_dev_db_token(QString());
    QCOMPARE(vy::get_dev_db_token(), QStringLiteral("admin-from-env"));
    vy::set_dev_db_token(QStringLiteral("again"));
    vy::set_dev_db_token(std::nullopt);
    QCOMPARE(vy::get_dev_db_token(), QStringLiteral("admin-from-env"));
    QCOMPARE(vy::get_dev_mode_password(), std::optional<QString>(QStringLiteral("open sesame")));
}

QTEST_GUILESS_MAIN(TestBackendConfig)
#include "tst_backend_config.moc"
