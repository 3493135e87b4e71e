#include "modules/core/local_settings.h"
#include "modules/project/project_folders.h"
#include "modules/project/project_records.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace vy;

namespace {

QVariantMap folder_project(qint64 id, const QString &city, const QString &name, const QString &number)
{
    QVariantMap m;
    if (id > 0)
        m.insert(QStringLiteral("id"), id);
    m.insert(QStringLiteral("city"), city);
    m.insert(QStringLiteral("name"), name);
    m.insert(QStringLiteral("number"), number);
    return m;
}

QString repeat_to(const QString &unit, int chars)
{
    QString s;
    while (s.size() < chars)
        s += unit;
    return s.left(chars);
}

const QString kWorkspace = QStringLiteral("6f1c2b7e-0a4d-4c55-9a51-3d2f0e8b9c01");
const QString kOtherWorkspace = QStringLiteral("0b9e4d2a-77c1-4f0e-8e3a-5a6b7c8d9e0f");

// The folder of a project of kWorkspace, unless another workspace is named.
template <class T> QString folder_of(const QString &root, const T &project, const QString &workspace = kWorkspace)
{
    return ensure_project_folder(root, project, workspace);
}

QString in_workspace(const QString &project_key)
{
    return workspace_folder_key(kWorkspace, project_key);
}

bool has_documentation(const QString &folder)
{
    return QFileInfo(QDir(folder).filePath(DOCUMENTATION_DIR_NAME)).isDir();
}

} // namespace

class TestProjectFolders : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    std::optional<QTemporaryDir> m_tmp;
    QString m_root;

private Q_SLOTS:
    void init()
    {
        test::clear_settings();
        m_tmp.emplace();
        QVERIFY(m_tmp->isValid());
        m_root = m_tmp->filePath(QStringLiteral("Тендеры"));
    }

    void sanitize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("forbidden characters")
            << QStringLiteral("a<b>c:d\"e/f\\g|h?i*j") << QStringLiteral("a b c d e f g h i j");
        QTest::newRow("control characters removed") << QStringLiteral("a\tb\nc\x01") << QStringLiteral("abc");
        QTest::newRow("blanks collapsed, trailing dots")
            << QStringLiteral("  Москва   ГКБ  №15 ..  . ") << QStringLiteral("Москва ГКБ №15");
        QTest::newRow("dots and spaces only") << QStringLiteral(" . .. ") << QStringLiteral("Проект");
        QTest::newRow("parent reference") << QStringLiteral("..") << QStringLiteral("Проект");
        QTest::newRow("traversal becomes one name")
            << QStringLiteral("../../etc/passwd") << QStringLiteral(".. .. etc passwd");
        QTest::newRow("empty") << QString() << QStringLiteral("Проект");
        QTest::newRow("CON") << QStringLiteral("CON") << QStringLiteral("CON_");
        QTest::newRow("com1") << QStringLiteral("com1") << QStringLiteral("com1_");
        QTest::newRow("device with extension") << QStringLiteral("nul.txt") << QStringLiteral("nul_.txt");
        QTest::newRow("not a device") << QStringLiteral("LPT10") << QStringLiteral("LPT10");
        QTest::newRow("device inside a name") << QStringLiteral("CON 0123") << QStringLiteral("CON 0123");
    }

    void sanitize()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(sanitize_for_windows(name), expected);
    }

    void folderName_data()
    {
        QTest::addColumn<QVariantMap>("project");
        QTest::addColumn<QString>("expected");

        // 80 characters with a space at the 60th: the cut drops it before "…".
        const QString long_name
            = repeat_to(QStringLiteral("Поставка "), 59) + QStringLiteral(" ") + repeat_to(QStringLiteral("ё"), 20);
        QCOMPARE(long_name.size(), 80);
        QTest::newRow("long name cut by characters")
            << folder_project(1, QStringLiteral("Москва"), long_name, QStringLiteral("0373200000125000123"))
            << QStringLiteral("Москва ") + repeat_to(QStringLiteral("Поставка "), 59).trimmed() + QChar(0x2026)
                + QStringLiteral(" 0123");
        QTest::newRow("no city") << folder_project(1, QStringLiteral("  "), QStringLiteral("Бумага"),
            QStringLiteral("12")) << QStringLiteral("Без города Бумага 12");
        QVariantMap with_short = folder_project(1, QStringLiteral("Тула"), QStringLiteral("Длинное имя"), QString());
        with_short.insert(QStringLiteral("short_name"), QStringLiteral(" Краткое "));
        QTest::newRow("short name first, no number") << with_short << QStringLiteral("Тула Краткое");
        QTest::newRow("number without digits") << folder_project(1, QStringLiteral("Тула"), QString(),
            QStringLiteral(" б/н-абвгд ")) << QStringLiteral("Тула бвгд");
        QVariantMap purchase = folder_project(1, QStringLiteral("Тула"), QString(), QStringLiteral("1111"));
        purchase.insert(QStringLiteral("purchase_number"), QStringLiteral("2222"));
        QTest::newRow("purchase number first") << purchase << QStringLiteral("Тула 2222");
        QTest::newRow("hostile parts") << folder_project(1, QStringLiteral("../.."), QStringLiteral("a/b\\c: CON"),
            QStringLiteral("..\\0123")) << QStringLiteral(".. .. a b c CON 0123");
    }

    void folderName()
    {
        QFETCH(QVariantMap, project);
        QFETCH(QString, expected);
        QCOMPARE(project_folder_name(project), expected);
    }

    void createsRemembersAndKeepsTheFolder()
    {
        Project p;
        p.id = 7;
        p.city = QStringLiteral("Москва");
        p.name = QStringLiteral("Бумага");
        p.number = QStringLiteral("0373200000125000123");

        const QString folder = folder_of(m_root, p);
        QCOMPARE(folder, QDir(m_root).filePath(QStringLiteral("Москва Бумага 0123")));
        QVERIFY(has_documentation(folder));
        QCOMPARE(get_project_folder_path(in_workspace(QStringLiteral("7"))).value_or(QString()), folder);

        // A rename keeps the folder; a lost "Документация" comes back.
        p.city = QStringLiteral("Тверь");
        p.name = QStringLiteral("Картриджи");
        QVERIFY(QDir(folder).rmdir(DOCUMENTATION_DIR_NAME));
        QCOMPARE(folder_of(m_root, p), folder);
        QVERIFY(has_documentation(folder));
    }

    void takenNamesGetCounters()
    {
        const QString city = QStringLiteral("Казань");
        const QString name = QStringLiteral("Перчатки");
        const QString base = QDir(m_root).filePath(QStringLiteral("Казань Перчатки 0001"));
        QCOMPARE(folder_of(m_root, folder_project(1, city, name, QStringLiteral("A0001"))), base);
        QCOMPARE(folder_of(m_root, folder_project(2, city, name, QStringLiteral("B0001"))), QString(base + "-2"));
        // A name remembered by a project whose folder is elsewhere on disk,
        // or a file standing there, is taken as well.
        set_project_folder_path(QStringLiteral("99"), QString(base + "-3"));
        write_file_at(QString(base + "-4"));
        QCOMPARE(folder_of(m_root, folder_project(3, city, name, QStringLiteral("C0001"))), QString(base + "-5"));
    }

    void vanishedFolderIsMadeAgainByTheCurrentName()
    {
        QVariantMap p = folder_project(5, QStringLiteral("Омск"), QStringLiteral("Шприцы"), QStringLiteral("5555"));
        const QString first = folder_of(m_root, p);
        QVERIFY(QDir(first).removeRecursively());
        p.insert(QStringLiteral("city"), QStringLiteral("Томск"));
        const QString second = folder_of(m_root, p);
        QCOMPARE(second, QDir(m_root).filePath(QStringLiteral("Томск Шприцы 5555")));
        QVERIFY(has_documentation(second));
        QCOMPARE(get_project_folder_path(in_workspace(QStringLiteral("5"))).value_or(QString()), second);

        // A remembered path that is a file is no folder either.
        QVERIFY(QDir(second).removeRecursively());
        write_file_at(second);
        const QString third = folder_of(m_root, p);
        QCOMPARE(third, QString(second + "-2"));
        QVERIFY(QFileInfo(second).isFile());
    }

    void rememberedFolderOutsideTheRootIsNotUsed()
    {
        const QString outside = m_tmp->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(outside));
        set_project_folder_path(in_workspace(QStringLiteral("11")), outside);
        const QString folder
            = folder_of(m_root, folder_project(11, QStringLiteral("Сочи"), QStringLiteral("Бинты"), "11"));
        QCOMPARE(folder, QDir(m_root).filePath(QStringLiteral("Сочи Бинты 11")));
        QCOMPARE(get_project_folder_path(in_workspace(QStringLiteral("11"))).value_or(QString()), folder);
        QVERIFY(!has_documentation(outside));

        // Nor one that reaches out of the root through "..".
        set_project_folder_path(in_workspace(QStringLiteral("12")), m_root + QStringLiteral("/../elsewhere"));
        const QString other
            = folder_of(m_root, folder_project(12, QStringLiteral("Сочи"), QStringLiteral("Вата"), "12"));
        QVERIFY(other.startsWith(m_root + QLatin1Char('/')));
        QVERIFY(!has_documentation(outside));
    }

    void hostileNamesStayInsideTheRoot()
    {
        const QVariantMap p = folder_project(
            21, QStringLiteral(".."), QStringLiteral("../../../tmp/evil"), QStringLiteral("..\\..\\x"));
        const QString folder = folder_of(m_root, p);
        QCOMPARE(QFileInfo(folder).canonicalPath(), QFileInfo(m_root).canonicalFilePath());
        QCOMPARE(QDir(m_root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { "Тендеры" });

        // A link standing at the candidate's name, even a dangling one, is
        // never followed.
        const QVariantMap q = folder_project(22, QStringLiteral("Уфа"), QStringLiteral("Бумага"), QStringLiteral("22"));
        const QString link = QDir(m_root).filePath(project_folder_name(q));
        QVERIFY(QFile::link(m_tmp->filePath(QStringLiteral("nowhere")), link));
        QCOMPARE(folder_of(m_root, q), QString(link + "-2"));
        QVERIFY(!QFileInfo::exists(m_tmp->filePath(QStringLiteral("nowhere"))));
    }

    void rootProblems()
    {
        const QVariantMap p
            = folder_project(31, QStringLiteral("Пермь"), QStringLiteral("Бумага"), QStringLiteral("31"));
        QVERIFY_THROWS_EXCEPTION(ProjectFolderError, folder_of(QStringLiteral("  "), p));

        // A missing root is made, with its parents.
        const QString deep = m_tmp->filePath(QStringLiteral("a/b/Тендеры"));
        QVERIFY(folder_of(deep, p).startsWith(deep + QLatin1Char('/')));

        // A root below a file cannot be made (this holds for root as well).
        const QString file = m_tmp->filePath(QStringLiteral("file"));
        write_file_at(file);
        try {
            folder_of(file + QStringLiteral("/root"), folder_project(32, "Пермь", "Бумага", "32"));
            QFAIL("a root below a file was accepted");
        } catch (const ProjectFolderError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("не удалось создать папку")), qPrintable(e.message()));
        }
        QVERIFY(!get_project_folder_path(QStringLiteral("32")));
    }

    void keysWithoutId()
    {
        QVariantMap by_number = folder_project(0, QStringLiteral("Псков"), QStringLiteral("Бумага"), "01/23\\45%");
        QCOMPARE(project_folder_key(by_number), QStringLiteral("01%2F23%5C45%25"));
        const QString folder = folder_of(m_root, by_number);
        QCOMPARE(list_project_folder_paths().value(in_workspace(QStringLiteral("01%2F23%5C45%25"))), folder);

        QVariantMap project_number { { QStringLiteral("project_number"), QStringLiteral(" 777 ") } };
        QCOMPARE(project_folder_key(project_number), QStringLiteral("777"));

        // Without id and number: the object itself, for this process only.
        const QVariantMap a { { QStringLiteral("city"), QStringLiteral("Псков") } };
        const QVariantMap b = a;
        QVERIFY(project_folder_key(a) != project_folder_key(b));
        QCOMPARE(folder_of(m_root, a), folder_of(m_root, a));
        QCOMPARE(folder_of(m_root, b), QString(folder_of(m_root, a) + "-2"));
    }

    void workspacesKeepTheirOwnFolders()
    {
        const QVariantMap in_a
            = folder_project(5, QStringLiteral("Омск"), QStringLiteral("Бумага"), "0373200000125000111");
        const QVariantMap in_b
            = folder_project(5, QStringLiteral("Тула"), QStringLiteral("Шприцы"), "0373200000125000222");
        const QString a = folder_of(m_root, in_a, kWorkspace);
        const QString b = folder_of(m_root, in_b, kOtherWorkspace);
        QCOMPARE(a, QDir(m_root).filePath(QStringLiteral("Омск Бумага 0111")));
        QCOMPARE(b, QDir(m_root).filePath(QStringLiteral("Тула Шприцы 0222")));
        QCOMPARE(folder_of(m_root, in_a, kWorkspace), a);

        // Deleting project 5 of one workspace leaves the other's folder remembered.
        forget_project_folder(in_a, kWorkspace);
        QVERIFY(!get_project_folder_path(workspace_folder_key(kWorkspace, QStringLiteral("5"))));
        QCOMPARE(get_project_folder_path(workspace_folder_key(kOtherWorkspace, QStringLiteral("5"))), std::optional(b));
        QCOMPARE(folder_of(m_root, in_b, kOtherWorkspace), b);
    }

    // Entries written under the id alone, before the workspace was part of the key.
    void olderKeysGoToTheWorkspaceThatWroteThem()
    {
        const QString old_folder = QDir(m_root).filePath(QStringLiteral("Омск Бумага 0111-2"));
        QVERIFY(QDir().mkpath(old_folder));
        set_project_folder_path(QStringLiteral("5"), old_folder);

        // Project 5 of another workspace, with another number, does not take it.
        const QVariantMap other
            = folder_project(5, QStringLiteral("Тула"), QStringLiteral("Шприцы"), "0373200000125000222");
        QCOMPARE(folder_of(m_root, other, kOtherWorkspace), QDir(m_root).filePath(QStringLiteral("Тула Шприцы 0222")));
        QCOMPARE(get_project_folder_path(QStringLiteral("5")), std::optional(old_folder));

        // The project it was made for takes it over, renamed or not, and the
        // entry moves to its workspace's key.
        const QVariantMap own
            = folder_project(5, QStringLiteral("Омск"), QStringLiteral("Картон"), "0373200000125000111");
        QCOMPARE(folder_of(m_root, own, kWorkspace), old_folder);
        QVERIFY(!get_project_folder_path(QStringLiteral("5")));
        QCOMPARE(get_project_folder_path(in_workspace(QStringLiteral("5"))), std::optional(old_folder));

        // Deleting a project also drops an older entry that names its folder,
        // and only that one.
        const QString older = QDir(m_root).filePath(QStringLiteral("Псков Вата 0333"));
        QVERIFY(QDir().mkpath(older));
        set_project_folder_path(QStringLiteral("6"), older);
        set_project_folder_path(QStringLiteral("7"), older);
        forget_project_folder(folder_project(6, {}, {}, "0373200000125000333"), kWorkspace);
        forget_project_folder(folder_project(7, {}, {}, "0373200000125000444"), kWorkspace);
        QVERIFY(!get_project_folder_path(QStringLiteral("6")));
        QCOMPARE(get_project_folder_path(QStringLiteral("7")), std::optional(older));
    }

    void rwAccess()
    {
        QVERIFY(!has_rw_access(m_tmp->filePath(QStringLiteral("missing"))));
        QVERIFY(has_rw_access(m_tmp->path()));
    }

private:
    static void write_file_at(const QString &path) { test::write_file(path, QByteArrayLiteral("x")); }
};

QTEST_GUILESS_MAIN(TestProjectFolders)
#include "tst_project_folders.moc"
