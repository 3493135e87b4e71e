#include "app/local_settings.h"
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

        const QString folder = ensure_project_folder(m_root, p);
        QCOMPARE(folder, QDir(m_root).filePath(QStringLiteral("Москва Бумага 0123")));
        QVERIFY(has_documentation(folder));
        QCOMPARE(get_project_folder_path(QStringLiteral("7")).value_or(QString()), folder);

        // A rename keeps the folder; a lost "Документация" comes back.
        p.city = QStringLiteral("Тверь");
        p.name = QStringLiteral("Картриджи");
        QVERIFY(QDir(folder).rmdir(DOCUMENTATION_DIR_NAME));
        QCOMPARE(ensure_project_folder(m_root, p), folder);
        QVERIFY(has_documentation(folder));
    }

    void takenNamesGetCounters()
    {
        const QString city = QStringLiteral("Казань");
        const QString name = QStringLiteral("Перчатки");
        const QString base = QDir(m_root).filePath(QStringLiteral("Казань Перчатки 0001"));
        QCOMPARE(ensure_project_folder(m_root, folder_project(1, city, name, QStringLiteral("A0001"))), base);
        QCOMPARE(ensure_project_folder(m_root, folder_project(2, city, name, QStringLiteral("B0001"))),
            QString(base + "-2"));
        // A name remembered by a project whose folder is elsewhere on disk,
        // or a file standing there, is taken as well.
        set_project_folder_path(QStringLiteral("99"), QString(base + "-3"));
        write_file_at(QString(base + "-4"));
        QCOMPARE(ensure_project_folder(m_root, folder_project(3, city, name, QStringLiteral("C0001"))),
            QString(base + "-5"));
    }

    void vanishedFolderIsMadeAgainByTheCurrentName()
    {
        QVariantMap p = folder_project(5, QStringLiteral("Омск"), QStringLiteral("Шприцы"), QStringLiteral("5555"));
        const QString first = ensure_project_folder(m_root, p);
        QVERIFY(QDir(first).removeRecursively());
        p.insert(QStringLiteral("city"), QStringLiteral("Томск"));
        const QString second = ensure_project_folder(m_root, p);
        QCOMPARE(second, QDir(m_root).filePath(QStringLiteral("Томск Шприцы 5555")));
        QVERIFY(has_documentation(second));
        QCOMPARE(get_project_folder_path(QStringLiteral("5")).value_or(QString()), second);

        // A remembered path that is a file is no folder either.
        QVERIFY(QDir(second).removeRecursively());
        write_file_at(second);
        const QString third = ensure_project_folder(m_root, p);
        QCOMPARE(third, QString(second + "-2"));
        QVERIFY(QFileInfo(second).isFile());
    }

    void rememberedFolderOutsideTheRootIsNotUsed()
    {
        const QString outside = m_tmp->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(outside));
        set_project_folder_path(QStringLiteral("11"), outside);
        const QString folder
            = ensure_project_folder(m_root, folder_project(11, QStringLiteral("Сочи"), QStringLiteral("Бинты"), "11"));
        QCOMPARE(folder, QDir(m_root).filePath(QStringLiteral("Сочи Бинты 11")));
        QCOMPARE(get_project_folder_path(QStringLiteral("11")).value_or(QString()), folder);
        QVERIFY(!has_documentation(outside));

        // Nor one that reaches out of the root through "..".
        set_project_folder_path(QStringLiteral("12"), m_root + QStringLiteral("/../elsewhere"));
        const QString other
            = ensure_project_folder(m_root, folder_project(12, QStringLiteral("Сочи"), QStringLiteral("Вата"), "12"));
        QVERIFY(other.startsWith(m_root + QLatin1Char('/')));
        QVERIFY(!has_documentation(outside));
    }

    void hostileNamesStayInsideTheRoot()
    {
        const QVariantMap p = folder_project(
            21, QStringLiteral(".."), QStringLiteral("../../../tmp/evil"), QStringLiteral("..\\..\\x"));
        const QString folder = ensure_project_folder(m_root, p);
        QCOMPARE(QFileInfo(folder).canonicalPath(), QFileInfo(m_root).canonicalFilePath());
        QCOMPARE(QDir(m_root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
        QCOMPARE(QDir(m_tmp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { "Тендеры" });

        // A link standing at the candidate's name, even a dangling one, is
        // never followed.
        const QVariantMap q = folder_project(22, QStringLiteral("Уфа"), QStringLiteral("Бумага"), QStringLiteral("22"));
        const QString link = QDir(m_root).filePath(project_folder_name(q));
        QVERIFY(QFile::link(m_tmp->filePath(QStringLiteral("nowhere")), link));
        QCOMPARE(ensure_project_folder(m_root, q), QString(link + "-2"));
        QVERIFY(!QFileInfo::exists(m_tmp->filePath(QStringLiteral("nowhere"))));
    }

    void rootProblems()
    {
        const QVariantMap p
            = folder_project(31, QStringLiteral("Пермь"), QStringLiteral("Бумага"), QStringLiteral("31"));
        QVERIFY_THROWS_EXCEPTION(ProjectFolderError, ensure_project_folder(QStringLiteral("  "), p));

        // A missing root is made, with its parents.
        const QString deep = m_tmp->filePath(QStringLiteral("a/b/Тендеры"));
        QVERIFY(ensure_project_folder(deep, p).startsWith(deep + QLatin1Char('/')));

        // A root below a file cannot be made (this holds for root as well).
        const QString file = m_tmp->filePath(QStringLiteral("file"));
        write_file_at(file);
        try {
            ensure_project_folder(file + QStringLiteral("/root"), folder_project(32, "Пермь", "Бумага", "32"));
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
        const QString folder = ensure_project_folder(m_root, by_number);
        QCOMPARE(list_project_folder_paths().value(QStringLiteral("01%2F23%5C45%25")), folder);

        QVariantMap project_number { { QStringLiteral("project_number"), QStringLiteral(" 777 ") } };
        QCOMPARE(project_folder_key(project_number), QStringLiteral("777"));

        // Without id and number: the object itself, for this process only.
        const QVariantMap a { { QStringLiteral("city"), QStringLiteral("Псков") } };
        const QVariantMap b = a;
        QVERIFY(project_folder_key(a) != project_folder_key(b));
        QCOMPARE(ensure_project_folder(m_root, a), ensure_project_folder(m_root, a));
        QCOMPARE(ensure_project_folder(m_root, b), QString(ensure_project_folder(m_root, a) + "-2"));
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
