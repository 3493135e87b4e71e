/*
 * Checks how the device identifier is made, stored and found again. It lives in device_id.txt
 * inside a data folder: usable content there is returned, otherwise a random UUID is generated and
 * written. One function takes the folder as an argument; the other follows the data directory, a
 * setting shared by the whole process, which only the last test changes.
 */
#include "modules/core/local_settings.h"
#include "modules/core/device_id.h"
#include "test_support.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Accepts only the lower-case form without braces. The 4 that opens the third group is the
// version, and 8, 9, a or b at the start of the fourth marks the standard variant.
bool is_canonical_uuid4(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

} // namespace

class TestDeviceId : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;

private Q_SLOTS:
    void madeOnceThenKept();
    void existingFile_data();
    void existingFile();
    void unwritableFolderStillGivesOneId();
    void followsTheDataDirectory();
};

void TestDeviceId::madeOnceThenKept()
{
    const QString dir = m_sandbox.file(QStringLiteral("fresh"));
    QDir().mkpath(dir);
    const QString id = vy::get_or_create_device_id_in(dir);
    QVERIFY2(is_canonical_uuid4(id), qPrintable(id));
    // The file holds the bare identifier, without a line end.
    QCOMPARE(vy::test::read_file(QDir(dir).filePath(QStringLiteral("device_id.txt"))), id.toUtf8());
    QCOMPARE(vy::get_or_create_device_id_in(dir), id);
}

void TestDeviceId::existingFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected"); // empty: a new identifier

    QTest::newRow("padded") << QByteArray("  3f0c2a9e-1111-4abc-8def-0123456789ab \r\n")
                            << QStringLiteral("3f0c2a9e-1111-4abc-8def-0123456789ab");
    // Any text that is not blank counts as an identifier, so an installation with an older format
    // keeps the one it has.
    QTest::newRow("not a uuid is kept") << QByteArray("legacy-device") << QStringLiteral("legacy-device");
    QTest::newRow("blanks only") << QByteArray(" \n\t ") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestDeviceId::existingFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    const QString dir = m_sandbox.file(QStringLiteral("existing-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString file = QDir(dir).filePath(QStringLiteral("device_id.txt"));
    vy::test::write_file(file, content);

    const QString id = vy::get_or_create_device_id_in(dir);
    if (expected.isEmpty()) {
        QVERIFY2(is_canonical_uuid4(id), qPrintable(id));
        QCOMPARE(vy::test::read_file(file), id.toUtf8());
    } else {
        // The padding is trimmed from the returned value only; the file itself is not rewritten.
        QCOMPARE(id, expected);
        QCOMPARE(vy::test::read_file(file), content); // left as it was
    }
}

// A plain file stands where the parent folder should be, so nothing can be created below it,
// whatever rights the user has. The second call can't read the identifier back from disk and must
// still return the same one, so it has to be remembered in memory.
void TestDeviceId::unwritableFolderStillGivesOneId()
{
    vy::test::write_file(m_sandbox.file(QStringLiteral("not-a-folder")), "x");
    const QString dir = m_sandbox.file(QStringLiteral("not-a-folder/sub"));
    const QString id = vy::get_or_create_device_id_in(dir);
    QVERIFY2(is_canonical_uuid4(id), qPrintable(id));
    QCOMPARE(vy::get_or_create_device_id_in(dir), id);
}

void TestDeviceId::followsTheDataDirectory()
{
    vy::set_data_directory(m_sandbox.file(QStringLiteral("data-a")));
    const QString first = vy::get_or_create_device_id();
    QCOMPARE(
        vy::test::read_file(QDir(vy::get_data_directory()).filePath(QStringLiteral("device_id.txt"))), first.toUtf8());

    vy::set_data_directory(m_sandbox.file(QStringLiteral("data-b")));
    const QString second = vy::get_or_create_device_id();
    QVERIFY(second != first);

    // Going back to the first folder must bring back its identifier, so a remembered value may not
    // outlast a change of directory.
    vy::set_data_directory(m_sandbox.file(QStringLiteral("data-a")));
    QCOMPARE(vy::get_or_create_device_id(), first);
}

QTEST_GUILESS_MAIN(TestDeviceId)
#include "tst_device_id.moc"
