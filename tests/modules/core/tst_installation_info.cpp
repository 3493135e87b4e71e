// The installation record "about.json".

#include "log_capture.h"
#include "modules/core/installation_info.h"
#include "test_support.h"

#include <QDir>
#include <QtTest>

using vy::AboutInfo;
using vy::test::LogCapture;

class TestInstallationInfo : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::EnvGuard m_local { "LOCALAPPDATA", QFile::encodeName(m_sandbox.file(QStringLiteral("local"))) };

    static QString stored() { return QString::fromUtf8(vy::test::read_file(vy::get_about_file_path())); }
    static const QDateTime &now()
    {
        static const QDateTime t(QDate(2025, 2, 3), QTime(10, 20, 30, 456));
        return t;
    }

private Q_SLOTS:
    void init() { QFile::remove(vy::get_about_file_path()); }

    void folder();
    void firstRunWritesTheRecord();
    void storedRecords_data();
    void storedRecords();
    void unwritableFolder();
};

void TestInstallationInfo::folder()
{
    QCOMPARE(vy::get_about_file_path(), m_sandbox.file(QStringLiteral("local/Vornaly/about.json")));
    vy::test::EnvGuard empty("LOCALAPPDATA", QByteArray());
    QCOMPARE(vy::get_installation_dir(), QDir(QDir::tempPath()).filePath(QStringLiteral("Vornaly")));
}

void TestInstallationInfo::firstRunWritesTheRecord()
{
    const AboutInfo info = vy::ensure_installation_info(QStringLiteral("1.0.4"), now());
    QCOMPARE(info.version, QStringLiteral("1.0.4"));
    QCOMPARE(info.installed_at, QDateTime(QDate(2025, 2, 3), QTime(10, 20, 30)));
    // One line, keys in this order, the time to the second without an offset.
    QCOMPARE(stored(), QStringLiteral(R"({"version":"1.0.4","installed_at":"2025-02-03T10:20:30"})"));
    QCOMPARE(vy::load_about_info(), info);

    // The next start of the same version keeps the first time.
    const AboutInfo again = vy::ensure_installation_info(QStringLiteral("1.0.4"), now().addDays(3));
    QCOMPARE(again, info);
}

void TestInstallationInfo::storedRecords_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("rewritten");
    QTest::addColumn<QString>("logged");
    QTest::newRow("same version") << QByteArray(R"({"version": "1.0.4", "installed_at": "2024-01-02T03:04:05"})")
                                  << false << "";
    QTest::newRow("date only") << QByteArray(R"({"version": "1.0.4", "installed_at": "2024-01-02"})") << false << "";
    QTest::newRow("older version") << QByteArray(R"({"version": "1.0.3", "installed_at": "2024-01-02T03:04:05"})")
                                   << true << "";
    QTest::newRow("no time") << QByteArray(R"({"version": "1.0.4"})") << true << "";
    QTest::newRow("bad time") << QByteArray(R"({"version": "1.0.4", "installed_at": "вчера"})") << true
                              << "Invalid installed_at format in about file: вчера";
    QTest::newRow("not json") << QByteArray("{version") << true << "Failed to load about info: ";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << true << "Failed to load about info: ";
    QTest::newRow("version not text") << QByteArray(R"({"version": 104, "installed_at": "2024-01-02T03:04:05"})")
                                      << true << "";
}

void TestInstallationInfo::storedRecords()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, rewritten);
    QFETCH(QString, logged);
    vy::test::write_file(vy::get_about_file_path(), content);

    LogCapture log;
    const AboutInfo info = vy::ensure_installation_info(QStringLiteral("1.0.4"), now());
    QCOMPARE(info.version, QStringLiteral("1.0.4"));
    QVERIFY(info.installed_at);
    if (rewritten) {
        QCOMPARE(*info.installed_at, QDateTime(QDate(2025, 2, 3), QTime(10, 20, 30)));
        QCOMPARE(stored(), QStringLiteral(R"({"version":"1.0.4","installed_at":"2025-02-03T10:20:30"})"));
    } else {
        QCOMPARE(info.installed_at->date(), QDate(2024, 1, 2));
        QCOMPARE(vy::test::read_file(vy::get_about_file_path()), content);
    }
    if (!logged.isEmpty()) {
        const auto records = log.records();
        QVERIFY(
            std::any_of(records.begin(), records.end(), [&](const auto &r) { return r.message.startsWith(logged); }));
    }
}

void TestInstallationInfo::unwritableFolder()
{
    // The installation folder's parent is a file, so nothing can be written there.
    const QString blocker = m_sandbox.file(QStringLiteral("blocker"));
    vy::test::write_file(blocker, "x");
    vy::test::EnvGuard local("LOCALAPPDATA", QFile::encodeName(blocker));

    LogCapture log;
    const AboutInfo info = vy::ensure_installation_info(QStringLiteral("1.0.4"), now());
    QCOMPARE(info.version, QStringLiteral("1.0.4"));
    QVERIFY(!info.installed_at);
    const auto errors = log.records(spdlog::level::err);
    QVERIFY(std::any_of(errors.begin(), errors.end(),
        [](const auto &r) { return r.message.startsWith(QStringLiteral("Failed to persist about info: ")); }));
}

QTEST_GUILESS_MAIN(TestInstallationInfo)
#include "tst_installation_info.moc"
