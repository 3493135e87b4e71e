/*
 * Checks the store of registered files and their moves against real databases, plus two text
 * helpers that need none. Each database test is run by QtTest once per row from its _data slot,
 * opens a database and goes through the model's own calls. The results are then read back from
 * returned entries, the move list, captured log records or direct row counts. One temporary
 * directory serves the whole run, so files and links made for one row are still there for the
 * next, while the exact counts need tables that start out empty.
 */
#include "storage/base.h"
#include "storage/session.h"
#include "log_capture.h"
#include "modules/sorter/file_registry.h"
#include "pg_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace vy;

// Names m_dir, so it works only inside the test class's non-static members.
#define OPEN_DATABASE(var) VY_OPEN_TEST_DATABASE(var, m_dir.path())

class TestFileRegistry : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Only joins the name to the directory and creates nothing. Files registered through it need
    // not exist on disk, and apart from real/doc.docx they don't.
    QString path(const QString &name) const { return QDir(m_dir.path()).filePath(name); }

    // Reads through a session of its own, so a write must be committed before it can be relied on
    // to show up here. The table name is pasted into the SQL because a placeholder can stand only
    // for a value; pass fixed names.
    static int count(const db::EnginePtr &engine, const QString &table)
    {
        db::Session s(engine);
        return s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt();
    }


private Q_SLOTS:
    // QtTest runs this before the other slots, so the tables are registered before the first
    // database is opened.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        register_file_registry_tables();
    }

    void newWorkspaceHoldsTheTables_data() { test::add_dialect_rows(); }

    void newWorkspaceHoldsTheTables()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        QVERIFY(s.has_table(QStringLiteral("files")));
        QVERIFY(s.has_table(QStringLiteral("file_moves")));
    }

    void registeringTheSamePathTwice_data() { test::add_dialect_rows(); }

    void registeringTheSamePathTwice()
    {
        OPEN_DATABASE(database);
        FileRegistryModel model{db::SessionFactory(database.engine())};
        const QString file = path(QStringLiteral("Договор №5.PDF"));
        // UTC and whole seconds, so the comparison after storage depends neither on the machine's
        // time zone nor on fractions of a second.
        const QDateTime created(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC);
        test::LogCapture log;
        const FileEntry first = model.register_file(file, FileCategoryEnum::Documents, 1024, {}, created);
        QCOMPARE(first.name, QStringLiteral("Договор №5.PDF"));
        // The extension is lowercased and keeps its dot, while the name above keeps its original
        // case.
        QCOMPARE(first.ext, QStringLiteral(".pdf"));
        QCOMPARE(first.category, FileCategoryEnum::Documents);
        QCOMPARE(first.size_bytes, 1024);
        QVERIFY(first.hash_short.isNull());
        QCOMPARE(first.created_at_fs, std::optional(created));
        QCOMPARE(first.original_path, file);
        QCOMPARE(first.current_path, file);
        QVERIFY(!first.is_sorted);
        QCOMPARE(first.last_moved_at, std::nullopt);
        QVERIFY(first.registered_at.isValid());
        QCOMPARE(log.records(spdlog::level::info).back().message, QStringLiteral("Registered: ") + file);

        // Again, with new metadata: the same entry, no second move.
        const qint64 big = qint64(5) << 32;
        // The size is 5 * 2^32 = 21474836480 bytes. Its low 32 bits are all zero, so a value cut
        // to 32 bits anywhere on the way would come back as 0.
        const FileEntry second = model.register_file(file, FileCategoryEnum::Archives, big);
        QCOMPARE(second.id, first.id);
        QCOMPARE(second.size_bytes, big);
        QCOMPARE(second.category, FileCategoryEnum::Archives);
        QCOMPARE(second.created_at_fs, std::optional(created)); // an empty time keeps the stored one
        QCOMPARE(count(database.engine(), QStringLiteral("files")), 1);

        const QList<FileMoveWithEntry> moves = model.get_moves_with_files();
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves[0].move.action, QStringLiteral("register"));
        // A first registration has no earlier place, which is stored as null.
        QVERIFY(moves[0].move.from_path.isNull());
        QCOMPARE(moves[0].move.to_path, file);
        QCOMPARE(moves[0].file.id, first.id);
    }

    void knownHashAtANewPath_data() { test::add_dialect_rows(); }

    void knownHashAtANewPath()
    {
        OPEN_DATABASE(database);
        FileRegistryModel model{db::SessionFactory(database.engine())};
        const QString old_path = path(QStringLiteral("inbox/scan.jpg"));
        const QString new_path = path(QStringLiteral("sorted/images/scan.jpg"));
        const FileEntry first = model.register_file(old_path, FileCategoryEnum::Images, 10, QStringLiteral("ab12"));

        test::LogCapture log;
        // The path is new to the registry, so only the hash can tie this call to the first entry.
        // The current path follows the file and the original path stays.
        const FileEntry moved = model.register_file(new_path, FileCategoryEnum::Images, 10, QStringLiteral("ab12"));
        QCOMPARE(moved.id, first.id);
        QCOMPARE(moved.current_path, new_path);
        QCOMPARE(moved.original_path, old_path);
        QCOMPARE(log.records(spdlog::level::info).back().message, QStringLiteral("Re-registered path: ") + new_path);

        // Found by path when no hash is given; the stored hash stays.
        const FileEntry same = model.register_file(new_path, FileCategoryEnum::Images, 11);
        QCOMPARE(same.id, first.id);
        QCOMPARE(same.hash_short, QStringLiteral("ab12"));

        const QList<FileMoveWithEntry> moves = model.get_moves_with_files();
        // Three registrations but two moves: the last one found the file at the path already
        // stored.
        QCOMPARE(moves.size(), 2);
        QCOMPARE(moves[0].move.action, QStringLiteral("register")); // newest first
        // Both moves carry the action "register"; the filled from_path is what tells a change of
        // path from a first registration.
        QCOMPARE(moves[0].move.from_path, old_path);
        QCOMPARE(moves[0].move.to_path, new_path);
        QVERIFY(moves[1].move.from_path.isNull());
    }

    void recordingMoves_data() { test::add_dialect_rows(); }

    void recordingMoves()
    {
        OPEN_DATABASE(database);
        FileRegistryModel model{db::SessionFactory(database.engine())};
        const QString a = path(QStringLiteral("a.txt"));
        const QString b = path(QStringLiteral("copies/a.txt"));
        const QString c = path(QStringLiteral("sorted/a.txt"));
        const FileEntry entry = model.register_file(a, FileCategoryEnum::Documents, 3);

        // A copy shifts the current path and sets the move time but leaves the entry unsorted. The
        // call without an action, further down, is stored as "move" and marks it sorted.
        model.log_move(entry.id, a, b, QStringLiteral("copy"));
        FileEntry now = model.get_files().front();
        QCOMPARE(now.current_path, b);
        QVERIFY(!now.is_sorted);
        QVERIFY(now.last_moved_at);

        model.log_move(entry.id, b, c);
        now = model.get_files().front();
        QCOMPARE(now.current_path, c);
        QVERIFY(now.is_sorted);

        test::LogCapture log;
        // One file is registered, so this id matches nothing. The call must leave a warning and
        // change neither the entry nor the move list.
        model.log_move(entry.id + 100, c, a);
        QCOMPARE(log.records(spdlog::level::warn).size(), size_t(1));
        QCOMPARE(log.records(spdlog::level::warn)[0].message,
            QStringLiteral("log_move: file_id=%1 not found").arg(entry.id + 100));
        QCOMPARE(model.get_files().front().current_path, c);

        const QList<FileMoveWithEntry> moves = model.get_moves_with_files();
        // Register, copy and move, listed newest first.
        QCOMPARE(moves.size(), 3);
        QCOMPARE(moves[0].move.action, QStringLiteral("move"));
        QCOMPARE(moves[1].move.action, QStringLiteral("copy"));
        QCOMPARE(moves[1].move.from_path, a);
        QCOMPARE(moves[1].move.to_path, b);
    }

    void deletingAFileDeletesItsMoves_data() { test::add_dialect_rows(); }

    void deletingAFileDeletesItsMoves()
    {
        OPEN_DATABASE(database);
        FileRegistryModel model{db::SessionFactory(database.engine())};
        const FileEntry one = model.register_file(path(QStringLiteral("one.zip")), FileCategoryEnum::Archives, 1);
        const FileEntry two = model.register_file(path(QStringLiteral("two.zip")), FileCategoryEnum::Archives, 2);
        model.log_move(one.id, one.current_path, path(QStringLiteral("x/one.zip")));
        // Two registrations plus one move. Deleting the first file takes its two rows along and
        // leaves the one of the second.
        QCOMPARE(count(database.engine(), QStringLiteral("file_moves")), 3);

        QVERIFY(model.delete_file(one.id));
        QCOMPARE(count(database.engine(), QStringLiteral("files")), 1);
        QCOMPARE(count(database.engine(), QStringLiteral("file_moves")), 1);
        QCOMPARE(model.get_moves_with_files().front().file.id, two.id);
        // A second delete finds no row and reports false.
        QVERIFY(!model.delete_file(one.id));

        // Plain SQL bypasses the model here, so the moves can vanish only through a rule held in
        // the database itself.
        if (database.is_postgres()) {
            // A delete made outside the store takes the moves along as well.
            db::Session s(database.engine());
            s.exec(QStringLiteral("DELETE FROM files WHERE id = ?"), { two.id });
            s.commit();
            QCOMPARE(count(database.engine(), QStringLiteral("file_moves")), 0);
        }
    }

    void pathsAreAbsoluteWithLinksResolved_data() { test::add_dialect_rows(); }

    void pathsAreAbsoluteWithLinksResolved()
    {
        OPEN_DATABASE(database);
        FileRegistryModel model{db::SessionFactory(database.engine())};
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("real")));
        // QFile::link fails if the link is already there, as it is from the second row on; the
        // existence check accepts that case.
        QVERIFY(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("link"))) || QFileInfo::exists(path(QStringLiteral("link"))));
        QFile f(path(QStringLiteral("real/doc.docx")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        // canonicalFilePath returns an empty string for a missing file, so the file is created
        // first. The expected path is canonical too, since the temporary directory may itself lie
        // below a link.
        const QString real = QFileInfo(path(QStringLiteral("real/doc.docx"))).canonicalFilePath();
        QCOMPARE(model.register_file(path(QStringLiteral("link/doc.docx")), FileCategoryEnum::Documents, 0).current_path, real);
        // A file that does not exist (yet) below a link: the link part is resolved.
        const QString missing = QFileInfo(path(QStringLiteral("real"))).canonicalFilePath() + QStringLiteral("/new.txt");
        // "." drops out, "sub/.." cancels although sub doesn't exist, and link becomes real, which
        // leaves real/new.txt.
        QCOMPARE(model.register_file(path(QStringLiteral("link/./sub/../new.txt")), FileCategoryEnum::Other, 0).current_path, missing);

        const QString cwd = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        const FileEntry relative = model.register_file(QStringLiteral("real/doc.docx"), FileCategoryEnum::Documents, 0);
        // The working directory belongs to the whole process. It is restored before the next check
        // because a failing QCOMPARE returns at once.
        QDir::setCurrent(cwd);
        QCOMPARE(relative.current_path, real);
        // Three registrations give two entries: the relative path resolves to the document already
        // registered through the link.
        QCOMPARE(model.get_files().size(), 2);
    }

    void extensions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ext");
        QTest::newRow("plain") << "a.txt" << ".txt";
        QTest::newRow("upper case") << "СКАН.JPG" << ".jpg";
        // Only the part after the last dot counts, so "backup.tar.GZ" gives ".gz" and not
        // ".tar.gz".
        QTest::newRow("last suffix") << "backup.tar.GZ" << ".gz";
        QTest::newRow("none") << "README" << "";
        // A dot that opens the name starts no extension, and a dot that ends it leaves none.
        QTest::newRow("leading dot only") << ".bashrc" << "";
        QTest::newRow("trailing dot") << "name." << "";
    }

    void extensions()
    {
        QFETCH(QString, name);
        QFETCH(QString, ext);
        QCOMPARE(file_extension(name), ext);
    }

    // Each text must survive the trip to the enum and back, which fails if two categories share a
    // text or one is missing from either direction. An unknown text becomes Other instead of an
    // error.
    void categoryTexts()
    {
        const QStringList texts { "images", "documents", "music", "videos", "archives", "code", "other" };
        for (const QString &t : texts)
            QCOMPARE(file_category_text(file_category_from_text(t)), t);
        QCOMPARE(file_category_from_text(QStringLiteral("чужое")), FileCategoryEnum::Other);
    }
};

// Runs on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestFileRegistry)
#include "tst_file_registry.moc"
