#include "storage/db_error.h"
#include "storage/session.h"
#include "pg_test_support.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vy;

// A step under a savepoint fails alone: the work before and after it
// commits, on both dialects (PostgreSQL aborts the whole transaction on a
// failed statement unless it is rolled back to a savepoint).
class TestDbSavepoint : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void failedStepRollsBackAlone_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgres") << QStringLiteral("postgres");
    }

    void failedStepRollsBackAlone()
    {
        QFETCH(QString, dialect);
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
        test::TestDatabase database(dialect, m_dir.path());
        {
            db::Session s(database.engine());
            s.exec(QStringLiteral("CREATE TABLE t (v INTEGER NOT NULL)"));
            s.commit();
        }

        db::Session s(database.engine());
        s.exec(QStringLiteral("INSERT INTO t (v) VALUES (1)"));
        {
            // Released: kept.
            db::Savepoint kept = s.savepoint();
            s.exec(QStringLiteral("INSERT INTO t (v) VALUES (2)"));
            kept.release();
        }
        {
            // Failed: its own rows go, the transaction stays usable.
            db::Savepoint outer = s.savepoint();
            s.exec(QStringLiteral("INSERT INTO t (v) VALUES (3)"));
            db::Savepoint inner = s.savepoint();
            QVERIFY(inner.name() != outer.name());
            QVERIFY_THROWS_EXCEPTION(db::DbError, s.exec(QStringLiteral("INSERT INTO t (v) VALUES (NULL)")));
        }
        {
            // Rolled back by hand.
            db::Savepoint dropped = s.savepoint();
            s.exec(QStringLiteral("INSERT INTO t (v) VALUES (4)"));
            dropped.rollback();
            dropped.release(); // no longer active: nothing happens
        }
        s.exec(QStringLiteral("INSERT INTO t (v) VALUES (5)"));
        s.commit();

        db::Session check(database.engine());
        QList<int> values;
        for (const QVariantMap &row : check.fetch_all(QStringLiteral("SELECT v FROM t ORDER BY v")))
            values << row.value(QStringLiteral("v")).toInt();
        QCOMPARE(values, (QList<int> { 1, 2, 5 }));
    }
};

QTEST_GUILESS_MAIN(TestDbSavepoint)
#include "tst_db_savepoint.moc"
