/*
 * Checks where the per-user data folder and the auth state file live, and how that file is moved,
 * written and read. The path tests first set the application's names through a scope guard, since
 * the expected folder depends on them, and then compare against the sandbox's data folder. Names
 * and working directory belong to the whole process, so two guards put them back when a row ends,
 * even one that fails. The tests of writing and reading pass explicit sandbox paths and need
 * neither guard.
 */
#include "modules/core/auth_state_file.h"
#include "modules/core/user_paths.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Sets the application's names for a scope; Qt's data location follows them.
class AppNames {
public:
    // The initialisers save the current names before the body overwrites them, so the destructor
    // has the earlier values to restore.
    AppNames(const QString &org, const QString &app)
        : m_org(QCoreApplication::organizationName())
        , m_app(QCoreApplication::applicationName())
    {
        QCoreApplication::setOrganizationName(org);
        QCoreApplication::setApplicationName(app);
    }
    ~AppNames()
    {
        QCoreApplication::setOrganizationName(m_org);
        QCoreApplication::setApplicationName(m_app);
    }

private:
    // The names from before the scope, not the ones it sets.
    QString m_org;
    QString m_app;
};

// Makes a folder the working directory for a scope.
class WorkingDir {
public:
    explicit WorkingDir(const QString &path)
        : m_previous(QDir::currentPath())
    {
        // The folder has to exist first: QDir::setCurrent fails on a missing path and would leave
        // the old working directory in place.
        QDir().mkpath(path);
        QDir::setCurrent(path);
    }
    ~WorkingDir() { QDir::setCurrent(m_previous); }

private:
    QString m_previous;
};

// A mask of every group and other bit. ANDed with a file's permissions it is non-zero as soon as
// one of them is set.
constexpr QFile::Permissions OTHERS
    = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

} // namespace

class TestUserPaths : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;

private Q_SLOTS:
    void userFolderFromQtLocation_data();
    void userFolderFromQtLocation();
    void legacyStateFileMoves_data();
    void legacyStateFileMoves();
    void stateFileIsOneLineOfJson();
    void stateFileReadAndFailures();
};

void TestUserPaths::userFolderFromQtLocation_data()
{
    // Column names and types must match the QFETCH lines of the test slot, which looks them up by
    // name.
    QTest::addColumn<QString>("org");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("expected"); // relative to XDG_DATA_HOME

    // With both names set, Qt's folder already ends in the product name, so nothing is appended.
    QTest::newRow("product name last") << QStringLiteral("Vornaly") << QStringLiteral("Vornaly")
                                       << QStringLiteral("Vornaly/Vornaly");
    // An empty organisation adds no path part. The last part matches apart from its case, so the
    // folder is taken as it is and not extended to VORNALY/Vornaly.
    QTest::newRow("product name in capitals") << QString() << QStringLiteral("VORNALY") << QStringLiteral("VORNALY");
    // The last part is a different name here, so the product name is appended below it.
    QTest::newRow("other name") << QString() << QStringLiteral("tst_user_paths")
                                << QStringLiteral("tst_user_paths/Vornaly");
}

void TestUserPaths::userFolderFromQtLocation()
{
    QFETCH(QString, org);
    QFETCH(QString, app);
    QFETCH(QString, expected);

    AppNames names(org, app);
    const QString want = QDir(m_sandbox.file(QStringLiteral("data"))).filePath(expected);
    // An existing folder open to others is closed down too.
    QVERIFY(QDir().mkpath(want));
    // Starts the folder at 0755, so the checks further down show that the call narrows an existing
    // folder to 0700 and doesn't just create new ones that way.
    QVERIFY(QFile::setPermissions(want,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther));

    const QString dir = vy::get_user_app_data_dir();
    QCOMPARE(QFileInfo(dir).absoluteFilePath(), QFileInfo(want).absoluteFilePath());
    QVERIFY(QFileInfo(dir).isDir());
    const QFile::Permissions perms = QFileInfo(dir).permissions();
    QVERIFY(perms.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(!(perms & OTHERS));

    QCOMPARE(vy::get_auth_state_path(), QDir(dir).filePath(QStringLiteral("auth_state.json")));
    // Removing the folder makes the last call prove that it creates the folder, which the earlier
    // call could not show because the folder was already there.
    QVERIFY(QDir(want).removeRecursively());
    // Created again when missing.
    QVERIFY(QFileInfo(vy::get_user_app_data_dir()).isDir());
}

void TestUserPaths::legacyStateFileMoves_data()
{
    QTest::addColumn<bool>("legacyPresent");
    QTest::addColumn<bool>("targetPresent");
    QTest::newRow("only in working folder") << true << false;
    QTest::newRow("in both places") << true << true;
    QTest::newRow("nowhere") << false << false;
    QTest::newRow("only in user folder") << false << true;
}

void TestUserPaths::legacyStateFileMoves()
{
    QFETCH(bool, legacyPresent);
    QFETCH(bool, targetPresent);

    AppNames names(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    // The row's tag is part of the folder name, so a legacy file left by one row isn't seen by the
    // next.
    WorkingDir cwd(m_sandbox.file(QStringLiteral("cwd-") + QString::fromLatin1(QTest::currentDataTag())));
    const QString legacy = QDir::current().filePath(QStringLiteral("auth_state.json"));
    const QString target = vy::get_auth_state_path();
    // The rows share one sandbox and the same names, hence one target path. Without this, the file
    // moved by the first row would still be there in the row "nowhere".
    QFile::remove(target);
    // The two texts differ, so reading a file back tells which one it came from.
    const QByteArray oldText = R"({"token":"t","email":"a@b.c"})";
    const QByteArray newText = R"({"active_account":"uid:1","email":"","user_id":"1"})";
    if (legacyPresent)
        vy::test::write_file(legacy, oldText);
    if (targetPresent)
        vy::test::write_file(target, newText);

    // The target path is returned in all four rows, including the one where neither file exists.
    QCOMPARE(vy::migrate_legacy_auth_state_file(), target);

    // A move is due in the first row alone. With a file in both places the one in the user folder
    // wins and the legacy file stays, contents unchanged.
    const bool moved = legacyPresent && !targetPresent;
    QCOMPARE(QFileInfo::exists(legacy), legacyPresent && !moved);
    QCOMPARE(QFileInfo::exists(target), legacyPresent || targetPresent);
    if (moved)
        QCOMPARE(vy::test::read_file(target), oldText);
    if (targetPresent)
        QCOMPARE(vy::test::read_file(target), newText);
    if (legacyPresent && targetPresent)
        QCOMPARE(vy::test::read_file(legacy), oldText);
}

void TestUserPaths::stateFileIsOneLineOfJson()
{
    // Nothing in this test makes state/nested, so the write has to create the missing parent
    // folders.
    const QString path = m_sandbox.file(QStringLiteral("state/nested/auth_state.json"));
    vy::write_auth_state_file(
        path, { QStringLiteral("email:иван@пример.рф"), QStringLiteral("Иван@Пример.рф"), QString() });
    QCOMPARE(vy::test::read_file(path),
        QStringLiteral(R"({"active_account":"email:иван@пример.рф","email":"Иван@Пример.рф","user_id":""})").toUtf8());

    // Replaced whole, with text that needs escaping.
    vy::write_auth_state_file(path, { QStringLiteral("uid:42"), QStringLiteral("a\"b\\c@d.e"), QStringLiteral("42") });
    QCOMPARE(
        vy::test::read_file(path), QByteArray(R"({"active_account":"uid:42","email":"a\"b\\c@d.e","user_id":"42"})"));
    // The state file must be alone in its folder, so a write leaves no temporary file beside it.
    QCOMPARE(
        QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList { QStringLiteral("auth_state.json") });

    // A folder that cannot exist: its parent is a regular file.
    vy::test::write_file(m_sandbox.file(QStringLiteral("plain-file")), "x");
    QVERIFY_THROWS_EXCEPTION(vy::AuthStateFileError,
        vy::write_auth_state_file(m_sandbox.file(QStringLiteral("plain-file/auth_state.json")), {}));
}

void TestUserPaths::stateFileReadAndFailures()
{
    const QString path = m_sandbox.file(QStringLiteral("read/auth_state.json"));
    // A missing file reads as an empty object and is not an error.
    QVERIFY(vy::read_auth_state_file(path).isEmpty()); // missing

    vy::write_auth_state_file(path, { QStringLiteral("uid:7"), QStringLiteral("x@y.z"), QStringLiteral("7") });
    const QJsonObject state = vy::read_auth_state_file(path);
    QCOMPARE(state.value(QStringLiteral("active_account")).toString(), QStringLiteral("uid:7"));
    QCOMPARE(state.value(QStringLiteral("email")).toString(), QStringLiteral("x@y.z"));
    QCOMPARE(state.value(QStringLiteral("user_id")).toString(), QStringLiteral("7"));

    // Valid JSON whose top level is an array also gives an empty object, while the text cut off
    // after the colon below can't be parsed and throws.
    vy::test::write_file(path, "[1, 2]");
    QVERIFY(vy::read_auth_state_file(path).isEmpty());
    vy::test::write_file(path, "{\"email\": ");
    QVERIFY_THROWS_EXCEPTION(vy::AuthStateFileError, vy::read_auth_state_file(path));
}

QTEST_GUILESS_MAIN(TestUserPaths)
#include "tst_user_paths.moc"
