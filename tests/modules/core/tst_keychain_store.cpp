#include "modules/core/secure_store.h"
#include "test_support.h"

#include <QDirIterator>
#include <QThread>
#include <QtConcurrent>
#include <QtTest>

using vy::KeychainSecretStore;
using vy::SecretResult;
using Status = SecretResult::Status;

// Runs in two ways: on its own, with the session bus and display hidden, it
// checks the path where no credential store answers; started by
// run_with_secret_service.sh (VY_TEST_SECRET_SERVICE=1) it checks a real
// secret service and skips when none answers.
class TestKeychainStore : public QObject {
    Q_OBJECT

    const bool m_realService = qEnvironmentVariable("VY_TEST_SECRET_SERVICE") == QLatin1String("1");
    // Hidden before the first job: QtKeychain and D-Bus read them once.
    std::optional<vy::test::EnvGuard> m_noBus;
    std::optional<vy::test::EnvGuard> m_noDisplay;
    std::optional<vy::test::Sandbox> m_sandbox;

    // Why the real-service checks cannot run here, or null when they can.
    const char *missing_service() const;
    // Whether any file under the sandbox holds the text.
    bool sandbox_files_contain(const QString &text) const;

private Q_SLOTS:
    void initTestCase();
    void noStoreFallsBackToMemory();
    void roundTrip_data();
    void roundTrip();
    void missingEntries();
    void callsFromAnyThread();
    void secureStoreOnRealService();
};

void TestKeychainStore::initTestCase()
{
    if (!m_realService) {
        m_noBus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        m_noDisplay.emplace("DISPLAY", std::nullopt);
    }
    m_sandbox.emplace();
}

const char *TestKeychainStore::missing_service() const
{
    if (!m_realService)
        return "needs a secret service: run through run_with_secret_service.sh";
    static const bool answers = [] {
        vy::SecureStore probe(std::make_shared<KeychainSecretStore>(QStringLiteral("Vornaly-test")));
        return probe.is_available();
    }();
    return answers ? nullptr : "no secret service answers";
}

bool TestKeychainStore::sandbox_files_contain(const QString &text) const
{
    QDirIterator it(m_sandbox->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (vy::test::read_file(path).contains(text.toUtf8()))
            return true;
    }
    return false;
}

void TestKeychainStore::noStoreFallsBackToMemory()
{
    if (m_realService)
        QSKIP("a secret service is running");

    const QString key = QStringLiteral("multi:uid:42:access_token");
    const QString secret = QStringLiteral("token-value-9f1c");
    KeychainSecretStore keychain(QStringLiteral("Vornaly-test"));
    const SecretResult written = keychain.write(key, secret);
    QVERIFY(written.status == Status::Unavailable || written.status == Status::Refused);
    QVERIFY(!written.error.isEmpty());
    QVERIFY(!keychain.read(key).ok());

    vy::SecureStore store(std::make_shared<KeychainSecretStore>(QStringLiteral("Vornaly-test")));
    QVERIFY(!store.is_available());
    const std::optional<QString> reason = store.unavailable_reason();
    QVERIFY(reason);
    QVERIFY2(reason->contains(QStringLiteral(": ")), qPrintable(*reason));

    QVERIFY_THROWS_EXCEPTION(vy::SecureStoreUnavailable, store.set_secret(key, secret));
    QCOMPARE(store.get_secret(key), std::optional<QString>(secret));
    store.delete_secret(key);
    QCOMPARE(store.get_secret(key), std::nullopt);

    // QtKeychain's plaintext fallback stays off: nothing landed in a settings file.
    QVERIFY(!sandbox_files_contain(secret));
}

void TestKeychainStore::roundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("token") << QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJl");
    QTest::newRow("cyrillic") << QStringLiteral("Пароль ёлки: «тест»");
    QTest::newRow("long") << QString(4096, QLatin1Char('x'));
}

void TestKeychainStore::roundTrip()
{
    if (const char *why = missing_service())
        QSKIP(why);
    QFETCH(QString, value);

    KeychainSecretStore keychain(QStringLiteral("Vornaly-test"));
    const QString key = QStringLiteral("org-db-password:") + QString::fromLatin1(QTest::currentDataTag());
    QVERIFY(keychain.write(key, value).ok());
    const SecretResult read = keychain.read(key);
    QVERIFY2(read.ok(), qPrintable(read.error));
    QCOMPARE(read.value, value);

    QVERIFY(keychain.write(key, value + QStringLiteral("2")).ok());
    QCOMPARE(keychain.read(key).value, value + QStringLiteral("2"));

    QVERIFY(keychain.remove(key).ok());
    QCOMPARE(keychain.read(key).status, Status::NotFound);
}

void TestKeychainStore::missingEntries()
{
    if (const char *why = missing_service())
        QSKIP(why);
    KeychainSecretStore keychain(QStringLiteral("Vornaly-test"));
    QCOMPARE(keychain.read(QStringLiteral("never-written")).status, Status::NotFound);
    QVERIFY(keychain.remove(QStringLiteral("never-written")).ok());

    // Entries of another service name are not visible under this one.
    KeychainSecretStore other(QStringLiteral("Vornaly-test-other"));
    QVERIFY(other.write(QStringLiteral("shared-key"), QStringLiteral("other")).ok());
    QCOMPARE(keychain.read(QStringLiteral("shared-key")).status, Status::NotFound);
    QVERIFY(other.remove(QStringLiteral("shared-key")).ok());
}

void TestKeychainStore::callsFromAnyThread()
{
    if (const char *why = missing_service())
        QSKIP(why);
    KeychainSecretStore keychain(QStringLiteral("Vornaly-test"));

    // A first job on a thread that then ends must not stall later jobs.
    bool writtenOnThread = false;
    std::unique_ptr<QThread> shortLived(QThread::create(
        [&] { writtenOnThread = keychain.write(QStringLiteral("thread-key"), QStringLiteral("from-thread")).ok(); }));
    shortLived->start();
    QVERIFY(shortLived->wait(30000));
    shortLived.reset();
    QVERIFY(writtenOnThread);
    QCOMPARE(keychain.read(QStringLiteral("thread-key")).value, QStringLiteral("from-thread"));
    QCOMPARE(keychain.read(QStringLiteral("thread-key")).value, QStringLiteral("from-thread"));

    // Pool workers and the main thread at the same time.
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    QList<QFuture<bool>> workers;
    for (int i = 0; i < 8; ++i) {
        workers << QtConcurrent::run(&pool, [&keychain, i] {
            const QString key = QStringLiteral("worker-%1").arg(i);
            const QString value = QStringLiteral("value-%1").arg(i);
            return keychain.write(key, value).ok() && keychain.read(key).value == value && keychain.remove(key).ok();
        });
    }
    for (int i = 0; i < 5; ++i)
        QCOMPARE(keychain.read(QStringLiteral("thread-key")).value, QStringLiteral("from-thread"));
    for (QFuture<bool> &worker : workers)
        QVERIFY(worker.result());
    QVERIFY(keychain.remove(QStringLiteral("thread-key")).ok());
}

void TestKeychainStore::secureStoreOnRealService()
{
    if (const char *why = missing_service())
        QSKIP(why);
    vy::ScopedSecretStore guard(std::make_shared<KeychainSecretStore>(QStringLiteral("Vornaly-test")));
    QVERIFY(vy::is_secure_store_available());
    QVERIFY(!vy::get_secure_store_unavailable_reason());

    const QString key = QStringLiteral("single:email:user@example.com:refresh_token");
    const QString secret = QStringLiteral("refresh-7d2e");
    vy::set_secret(key, secret);
    QCOMPARE(vy::get_secret(key), std::optional<QString>(secret));
    vy::set_secret(key, QString());
    QCOMPARE(vy::get_secret(key), std::nullopt);
    vy::delete_secret(key);
    vy::delete_secret(key);
    QCOMPARE(vy::get_secret(key), std::nullopt);
    QVERIFY(!sandbox_files_contain(secret));
}

QTEST_GUILESS_MAIN(TestKeychainStore)
#include "tst_keychain_store.moc"
