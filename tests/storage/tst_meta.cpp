/*
 * Checks the key/value metadata table through an open session and through a loader that takes only
 * a file path. The session operations run on SQLite and PostgreSQL, the path loader on SQLite
 * files alone. Tests share one temporary folder, so files built from SQL get random names, while
 * the bad-path cases are named after their data row. The loader is held to returning an empty map
 * for unusable input and to leaving the file as it was.
 */
#include "storage/meta.h"
#include "storage/session.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>

using namespace vy;

class TestMeta : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Returns null when the postgres row has no cluster to run on. The caller has to test for that
    // and skip before it uses the engine.
    std::unique_ptr<test::TestDatabase> database(const QString &dialect)
    {
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            return nullptr;
        return std::make_unique<test::TestDatabase>(dialect, m_dir.path());
    }

    // Builds a database file from raw SQL, which allows rows and schemas that set_meta would not
    // produce. An empty list is accepted too.
    QString sqlite_file_with(const QStringList &statements)
    {
        const QString path = m_dir.filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".db"));
        const db::EnginePtr engine = db::Engine::sqlite(path);
        {
            db::Session s(engine);
            for (const QString &sql : statements)
                s.exec(sql);
            s.commit();
        }
        // The session's scope has ended by now, so its connection is back with the engine and can
        // be closed before a test reads the file's bytes.
        engine->dispose();
        return path;
    }

private Q_SLOTS:
    void key_value_operations_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgres") << QStringLiteral("postgres");
    }

    void key_value_operations()
    {
        QFETCH(QString, dialect);
        const auto tdb = database(dialect);
        if (!tdb)
            QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
        db::Session s(tdb->engine());

        // Every operation creates the table first, so each works on a new database.
        QCOMPARE(get_meta(s, QStringLiteral("missing")), std::nullopt);
        // The read above found no key, yet it has already created the table.
        QVERIFY(s.has_table(META_TABLE));
        QCOMPARE(s.column_names(META_TABLE), QStringList({ "key", "value" }));
        ensure_meta_table_exists(s); // again: nothing happens

        set_meta(s, META_DB_GUID, QStringLiteral("guid-1"));
        set_meta(s, META_BOUND_ORG_ID, QStringLiteral("7"));
        set_meta(s, META_BOUND_ORG_ID, QStringLiteral("8")); // replaces
        set_meta(s, META_BOUND_USER_ID, QStringLiteral("u"));
        set_meta(s, META_BOUND_SERVER, QStringLiteral("https://a.example"));
        set_meta(s, META_BOUND_AT, QStringLiteral("2025-03-14T10:00:00.000000"));
        set_meta(s, QStringLiteral("other"), QStringLiteral("Ёлка"));
        s.commit();
        QCOMPARE(get_meta(s, META_BOUND_ORG_ID), QStringLiteral("8"));
        // Seven writes but six pairs, because the second organisation id replaced the first.
        QCOMPARE(dump_meta(s).size(), 6);
        QCOMPARE(dump_meta(s).value(QStringLiteral("other")), QStringLiteral("Ёлка"));

        // Drops the four bound_* pairs and keeps the other two: the database's guid and a key the
        // binding knows nothing of.
        reset_binding(s);
        s.commit();
        const MetaMap left = dump_meta(s);
        QCOMPARE(left,
            MetaMap(
                { { META_DB_GUID, QStringLiteral("guid-1") }, { QStringLiteral("other"), QStringLiteral("Ёлка") } }));
    }

    void new_guid_is_a_random_uuid()
    {
        const QString a = new_db_guid();
        // 32 hex digits and 4 hyphens, so the text carries no braces.
        QCOMPARE(a.size(), 36);
        QCOMPARE(QUuid::fromString(a).version(), QUuid::Random);
        QVERIFY(a != new_db_guid());
    }

    // SQLite lets a TEXT primary key hold NULL; such a row is not a pair.
    void null_keys_are_left_out()
    {
        const QString path
            = sqlite_file_with({ QStringLiteral("CREATE TABLE vy_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
                QStringLiteral("INSERT INTO vy_meta (key, value) VALUES (NULL, 'x')"),
                QStringLiteral("INSERT INTO vy_meta (key, value) VALUES ('db_guid', 42)") });
        // Two rows give one pair. The number 42 comes back as text because the column has TEXT
        // affinity.
        QCOMPARE(load_meta_from_path(path), MetaMap({ { META_DB_GUID, QStringLiteral("42") } }));
        const db::EnginePtr engine = db::Engine::sqlite(path);
        db::Session s(engine);
        QCOMPARE(dump_meta(s), MetaMap({ { META_DB_GUID, QStringLiteral("42") } }));
    }

    void load_from_path_never_fails_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing file") << QStringLiteral("missing");
        QTest::newRow("not sqlite") << QStringLiteral("garbage");
        QTest::newRow("empty file") << QStringLiteral("empty");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("no meta table") << QStringLiteral("no-table");
        QTest::newRow("empty path") << QStringLiteral("empty-path");
    }

    void load_from_path_never_fails()
    {
        QFETCH(QString, kind);
        QString path = m_dir.filePath(kind + QStringLiteral(".db"));
        QByteArray content;
        if (kind == QLatin1String("garbage")) {
            // Long enough for a database header, but without SQLite's signature.
            content = QByteArray(4096, 'x');
            test::write_file(path, content);
        } else if (kind == QLatin1String("empty")) {
            test::write_file(path, {});
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(m_dir.path()).mkpath(kind + QStringLiteral(".db")));
        } else if (kind == QLatin1String("no-table")) {
            path = sqlite_file_with({ QStringLiteral("CREATE TABLE t (v INTEGER)") });
            // Taken before the load, so the comparison below shows whether loading changed a valid
            // database that merely lacks the table.
            content = test::read_file(path);
        } else if (kind == QLatin1String("empty-path")) {
            path.clear();
        }

        QCOMPARE(load_meta_from_path(path), MetaMap());
        if (kind == QLatin1String("missing")) {
            // SQLite creates a missing file when it is opened for writing by default; the loader
            // must not leave one behind.
            QVERIFY(!QFile::exists(path));
        } else if (kind != QLatin1String("folder") && kind != QLatin1String("empty-path")) {
            // For the empty file `content` is still empty, so it must stay at zero bytes.
            QCOMPARE(test::read_file(path), content); // nothing written, not even a table
            QVERIFY(!QFile::exists(path + QStringLiteral("-journal")));
        }
    }

    void load_from_path_reads_pairs()
    {
        const QString path = sqlite_file_with({});
        {
            const db::EnginePtr engine = db::Engine::sqlite(path);
            db::Session s(engine);
            set_meta(s, META_DB_GUID, QStringLiteral("g"));
            set_meta(s, META_BOUND_USER_ID, QStringLiteral("5"));
            // The loader reads through a connection of its own and sees only committed rows.
            s.commit();
            // Read while the workspace holds the file open.
            QCOMPARE(load_meta_from_path(path),
                MetaMap({ { META_DB_GUID, QStringLiteral("g") }, { META_BOUND_USER_ID, QStringLiteral("5") } }));
        }
    }
};

QTEST_GUILESS_MAIN(TestMeta)
#include "tst_meta.moc"
