/*
 * Tests the secret store's front end against a fake backend whose mode makes it work, refuse, be
 * unreachable or return a wrong value. The tests share the backend with the SecureStore under
 * test, so they can switch the mode midway and look at the entries and calls it received. When the
 * backend can't keep a secret, the store holds it in memory and set_secret() tells the caller by
 * throwing SecureStoreUnavailable. The last tests go through the process-wide store, which
 * ScopedSecretStore swaps for the length of a scope.
 */
#include "fake_secret_store.h"
#include "log/log.h"
#include "modules/core/secure_store.h"
#include "modules/core/task_pool.h"
#include "test_support.h"

#include <QDir>
#include <QThreadPool>
#include <QRegularExpression>
#include <QtTest>

using vy::SecureStore;
using vy::SecureStoreUnavailable;
using vy::test::FakeSecretStore;
using Mode = FakeSecretStore::Mode;

// Needed for Mode to serve as a column type in addColumn() and QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(FakeSecretStore::Mode)

namespace {

// Everything the program has logged so far, as its log files hold it.
QString logged_text(const QString &logDir)
{
    // The flush has to come first, because the text is read from the files and not from the
    // logger.
    vy::log::flush_logs();
    QString text;
    const QDir dir(logDir);
    for (const QString &name : dir.entryList(QDir::Files))
        text += QString::fromUtf8(vy::test::read_file(dir.filePath(name)));
    return text;
}

const QString KEY = QStringLiteral("org-db-password:7");
// Mixes Cyrillic and ASCII, so a lossy conversion on the way into the store and back would show in
// the comparisons.
const QString SECRET = QStringLiteral("Пароль-s3cr3t");

} // namespace

class TestSecureStore : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;

private Q_SLOTS:
    void initTestCase();
    void probeDecidesOnce_data();
    void probeDecidesOnce();
    void storedSecretGoesToTheStoreOnly();
    void unusableStoreKeepsSecretInMemory_data();
    void unusableStoreKeepsSecretInMemory();
    void emptyValueReadsAsAbsent();
    void deleteRemovesFromBothPlaces_data();
    void deleteRemovesFromBothPlaces();
    void newerStoredSecretReplacesMemoryCopy();
    void memoryCopySurvivesStoreThatFindsNothing();
    void processWideStoreCanBeReplaced();
    void probeAheadAnswersTheNextCaller();
};

void TestSecureStore::initTestCase()
{
    // Must run before any test logs, since logged_text() reads the files in this directory.
    vy::log::init_logging(false, m_sandbox.file(QStringLiteral("logs")));
}

void TestSecureStore::probeDecidesOnce_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("reasonEnd");
    // Tells whether the probe got far enough that its entry may exist and has to be removed.
    QTest::addColumn<bool>("written");

    QTest::newRow("working") << Mode::Working << true << QString() << true;
    QTest::newRow("unreachable") << Mode::Unreachable << false << QStringLiteral("no credential store here") << false;
    // A refused write still counts as possibly written, so the probe is expected to clean up after
    // it. Only the unreachable store sees no removal.
    QTest::newRow("refusing") << Mode::Refusing << false << QStringLiteral("the store said no") << true;
    QTest::newRow("mismatch") << Mode::Mismatching << false << QStringLiteral("probe read mismatch") << true;
}

void TestSecureStore::probeDecidesOnce()
{
    QFETCH(Mode, mode);
    QFETCH(bool, available);
    QFETCH(QString, reasonEnd);
    QFETCH(bool, written);

    auto backend = std::make_shared<FakeSecretStore>(mode);
    SecureStore store(backend);
    // Asking for the reason doesn't start the probe: even in the failing modes it is empty until
    // is_available() has run.
    QVERIFY(!store.unavailable_reason());

    QCOMPARE(store.is_available(), available);
    const std::optional<QString> reason = store.unavailable_reason();
    if (available) {
        QVERIFY(!reason);
    } else {
        QVERIFY(reason);
        QVERIFY2(reason->endsWith(reasonEnd), qPrintable(*reason));
    }

    const QStringList calls = backend->calls();
    QVERIFY(!calls.isEmpty());
    // The key ends in a random version 4 UUID, recognisable by the 4 that opens its third group,
    // so a probe won't collide with a real entry or with another probe.
    static const QRegularExpression probeCall(QStringLiteral(
        "^write __vy_secure_store_probe__:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QVERIFY2(probeCall.match(calls.first()).hasMatch(), qPrintable(calls.first()));
    // Skips "write ", which is six characters long, and leaves the key.
    const QString probeKey = calls.first().mid(6);
    // The probe entry is removed whenever it may have been written.
    QCOMPARE(calls.contains(QStringLiteral("remove ") + probeKey), written);
    QVERIFY(backend->entries().isEmpty());

    // Decided for good: no second probe, the same answer even once the store works.
    backend->set_mode(Mode::Working);
    QCOMPARE(store.is_available(), available);
    QCOMPARE(backend->calls(), calls);
}

void TestSecureStore::storedSecretGoesToTheStoreOnly()
{
    auto backend = std::make_shared<FakeSecretStore>();
    SecureStore store(backend);

    store.set_secret(KEY, SECRET);
    QCOMPARE(backend->entries().value(KEY), SECRET);
    QCOMPARE(store.get_secret(KEY), std::optional<QString>(SECRET));

    // No copy was kept in memory: once the store is gone, so is the secret.
    backend->set_mode(Mode::Unreachable);
    QCOMPARE(store.get_secret(KEY), std::nullopt);
}

void TestSecureStore::unusableStoreKeepsSecretInMemory_data()
{
    QTest::addColumn<Mode>("mode");
    // With an unreachable store the failed set and get leave no line for the key in the log; with
    // a refusing one both are logged.
    QTest::addColumn<bool>("warns");
    QTest::newRow("unreachable") << Mode::Unreachable << false;
    QTest::newRow("refusing") << Mode::Refusing << true;
}

void TestSecureStore::unusableStoreKeepsSecretInMemory()
{
    QFETCH(Mode, mode);
    QFETCH(bool, warns);

    // The log files are shared by all tests of this class, so each row has a key of its own and
    // finds only its own lines.
    const QString key = KEY + QStringLiteral("-") + QString::fromLatin1(QTest::currentDataTag());
    auto backend = std::make_shared<FakeSecretStore>(mode);
    {
        // The inner block ends this store's life, and its memory copy with it, before the log is
        // read and a second store is built over the same backend.
        SecureStore store(backend);
        try {
            store.set_secret(key, SECRET);
            QFAIL("set_secret did not report the memory fallback");
        } catch (const SecureStoreUnavailable &e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                QStringLiteral("OS secure storage unavailable; auth kept in-memory for this session."));
        }
        // The backend holds no entry, as the next check shows, so this value can only come from
        // memory.
        QCOMPARE(store.get_secret(key), std::optional<QString>(SECRET));
        QVERIFY(backend->entries().isEmpty());
    }

    const QString log = logged_text(m_sandbox.file(QStringLiteral("logs")));
    QCOMPARE(
        log.contains(QStringLiteral("Secure store set failed for key %1: AccessDenied: the store said no").arg(key)),
        warns);
    QCOMPARE(
        log.contains(QStringLiteral("Secure store get failed for key %1: AccessDenied: the store said no").arg(key)),
        warns);
    // The key may appear in the log, the secret may not, not even when storing it fails.
    QVERIFY(!log.contains(SECRET));

    // The next run starts with an empty memory store.
    SecureStore restarted(backend);
    QCOMPARE(restarted.get_secret(key), std::nullopt);
}

void TestSecureStore::emptyValueReadsAsAbsent()
{
    auto backend = std::make_shared<FakeSecretStore>();
    SecureStore store(backend);
    // The empty value does reach the backend as an entry but reads back as absent, so callers
    // can't tell an empty secret from a missing one.
    store.set_secret(KEY, QString());
    QVERIFY(backend->entries().contains(KEY));
    QCOMPARE(store.get_secret(KEY), std::nullopt);
}

void TestSecureStore::deleteRemovesFromBothPlaces_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("working") << Mode::Working;
    QTest::newRow("unreachable") << Mode::Unreachable;
    QTest::newRow("refusing") << Mode::Refusing;
}

void TestSecureStore::deleteRemovesFromBothPlaces()
{
    QFETCH(Mode, mode);

    auto backend = std::make_shared<FakeSecretStore>(mode);
    SecureStore store(backend);
    store.delete_secret(QStringLiteral("never-stored")); // no failure for a missing key

    // Two of the three modes throw here after keeping the secret in memory, which is the state
    // wanted for the deletion below.
    try {
        store.set_secret(KEY, SECRET);
    } catch (const SecureStoreUnavailable &) {
    }
    QCOMPARE(store.get_secret(KEY), std::optional<QString>(SECRET));
    // Must not throw in any mode: with a failing backend the copy in memory still has to go.
    store.delete_secret(KEY);
    QCOMPARE(store.get_secret(KEY), std::nullopt);
    QVERIFY(!backend->entries().contains(KEY));
}

void TestSecureStore::newerStoredSecretReplacesMemoryCopy()
{
    auto backend = std::make_shared<FakeSecretStore>(Mode::Refusing);
    SecureStore store(backend);
    QVERIFY_THROWS_EXCEPTION(SecureStoreUnavailable, store.set_secret(KEY, QStringLiteral("old")));

    backend->set_mode(Mode::Working);
    // An earlier failure doesn't bar the backend: set_secret() tries it again and "new" lands
    // there. That success must also drop "old" from memory, where the refused write had left it.
    store.set_secret(KEY, QStringLiteral("new"));
    QCOMPARE(store.get_secret(KEY), std::optional<QString>(QStringLiteral("new")));

    // A later failing read must not bring the superseded secret back.
    backend->set_mode(Mode::Refusing);
    QCOMPARE(store.get_secret(KEY), std::nullopt);
}

void TestSecureStore::memoryCopySurvivesStoreThatFindsNothing()
{
    // A store that refuses writes but answers reads: the secret it would not
    // keep stays usable for the session, as the caller was told.
    auto backend = std::make_shared<FakeSecretStore>(Mode::Refusing);
    SecureStore store(backend);
    QVERIFY_THROWS_EXCEPTION(SecureStoreUnavailable, store.set_secret(KEY, SECRET));
    backend->set_mode(Mode::Working);
    // The backend now answers but has no entry for the key, so the read has to go on to the memory
    // copy instead of ending with "not found".
    QCOMPARE(store.get_secret(KEY), std::optional<QString>(SECRET));
}

void TestSecureStore::processWideStoreCanBeReplaced()
{
    const std::shared_ptr<SecureStore> original = vy::secure_store();
    auto outer = std::make_shared<FakeSecretStore>();
    {
        vy::ScopedSecretStore outerGuard(outer);
        QVERIFY(vy::is_secure_store_available());
        QVERIFY(!vy::get_secure_store_unavailable_reason());
        // The free functions act on whichever store is installed at the moment of the call, here
        // the one over outer.
        vy::set_secret(KEY, SECRET);
        QCOMPARE(outer->entries().value(KEY), SECRET);
        {
            auto inner = std::make_shared<FakeSecretStore>(Mode::Unreachable);
            // Guards nest and must end in reverse order, as block scopes ensure: each puts back
            // the store it found.
            vy::ScopedSecretStore innerGuard(inner);
            QVERIFY(!vy::is_secure_store_available());
            QVERIFY(vy::get_secure_store_unavailable_reason());
            // The inner store has a memory of its own, so a secret set through the outer one isn't
            // visible here.
            QCOMPARE(vy::get_secret(KEY), std::nullopt);
        }
        QCOMPARE(vy::get_secret(KEY), std::optional<QString>(SECRET));
        vy::delete_secret(KEY);
        QVERIFY(outer->entries().isEmpty());
    }
    // Compares pointers: the very same store object has to be back, not merely an equal one.
    QCOMPARE(vy::secure_store(), original);
}

// Started ahead, the probe runs on a pool thread while the caller goes on;
// the caller that asks next gets its answer without a second probe.
void TestSecureStore::probeAheadAnswersTheNextCaller()
{
    auto backend = std::make_shared<FakeSecretStore>();
    vy::ScopedSecretStore guard(backend);
    vy::probe_secure_store_ahead();
    // waitForDone() covers only jobs already handed to the pool, so the probe must be queued by
    // the time probe_secure_store_ahead() returns.
    QVERIFY(vy::thread_pool()->waitForDone(10000));
    const QStringList calls = backend->calls();
    QCOMPARE(calls.size(), 3); // write, read back, remove
    QVERIFY(vy::is_secure_store_available());
    QCOMPARE(backend->calls(), calls);
}

QTEST_GUILESS_MAIN(TestSecureStore)
#include "tst_secure_store.moc"
