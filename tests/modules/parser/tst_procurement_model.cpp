/*
 * Runs the procurement model against real databases, SQLite and PostgreSQL, with one row per
 * dialect. The tables are registered once at the start; a test then opens a database in the shared
 * temporary folder, builds a session factory on its engine and hands that to the model. Results
 * are checked in three places: the returned record, the captured log and the number of rows in the
 * table. Failures are expected to come back as an empty optional with a critical log record, not
 * as an exception.
 */
#include "storage/base.h"
#include "storage/session.h"
#include "log_capture.h"
#include "modules/parser/procurement_model.h"
#include "pg_test_support.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vy;

// Uses m_dir, so it works only inside the test class's own member functions.
#define OPEN_DATABASE(var) VY_OPEN_TEST_DATABASE(var, m_dir.path())

class TestProcurementModel : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Counts through a session of its own instead of asking the model, so a wrong return value
    // can't hide a stray or missing row.
    static int count(const db::EnginePtr &engine)
    {
        db::Session s(engine);
        return s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM procurements")).toInt();
    }


private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Has to run before the tests open their databases; QtTest calls initTestCase ahead of the
        // other slots.
        register_procurement_tables();
    }

    void constructionNamesTheRole_data() { test::add_dialect_rows(); }

    void constructionNamesTheRole()
    {
        OPEN_DATABASE(database);
        db::SessionFactory factory(database.engine());
        test::LogCapture log;
        ProcurementModel unnamed(factory);
        // Set between the two constructions: the first model logs "unknown", the second logs the
        // role, which shows that the line is written on construction.
        factory.set_vy_db_role(QStringLiteral("org"));
        ProcurementModel named(factory);
        const auto info = log.records(spdlog::level::info);
        QCOMPARE(info.size(), size_t(2));
        QCOMPARE(info[0].message, QStringLiteral("[procurements] Active workspace DB = unknown"));
        QCOMPARE(info[1].message, QStringLiteral("[procurements] Active workspace DB = org"));
    }

    void addThenRepeatTheNumber_data() { test::add_dialect_rows(); }

    void addThenRepeatTheNumber()
    {
        OPEN_DATABASE(database);
        ProcurementModel model{db::SessionFactory(database.engine())};
        // One date is given as a QDate and the other as ISO text; both must come back as dates.
        // Keys left out, such as result_date and customer_name, come back as nullopt or a null
        // string.
        const QVariantMap data {
            { QStringLiteral("project_number"), QStringLiteral("0373200000125000001") },
            { QStringLiteral("publish_date"), QDate(2025, 3, 3) },
            { QStringLiteral("application_deadline"), QStringLiteral("2025-03-14") },
            { QStringLiteral("notice_name"), QStringLiteral("Поставка бумаги «Снегурочка»") },
            { QStringLiteral("raw_data"), QStringLiteral("{\"ключ\": 1}") },
        };
        test::LogCapture log;
        const auto added = model.add_procurement(data);
        QVERIFY(added);
        QVERIFY(added->id > 0);
        QCOMPARE(added->publish_date, std::optional(QDate(2025, 3, 3)));
        QCOMPARE(added->application_deadline, std::optional(QDate(2025, 3, 14)));
        QCOMPARE(added->result_date, std::nullopt);
        QCOMPARE(added->notice_name, QStringLiteral("Поставка бумаги «Снегурочка»"));
        QVERIFY(added->customer_name.isNull());
        QCOMPARE(log.records(spdlog::level::info).back().message,
            QStringLiteral("Закупка добавлена в БД, id=%1, номер=0373200000125000001").arg(added->id));

        // Drops the records of the first call, so the single warning counted below belongs to the
        // second.
        log.clear();
        QVariantMap again = data;
        again.insert(QStringLiteral("notice_name"), QStringLiteral("другое имя"));
        // A repeated number is no failure: the stored row comes back with its id and old name, the
        // new name is discarded and the table still holds one row.
        const auto existing = model.add_procurement(again);
        QVERIFY(existing);
        QCOMPARE(existing->id, added->id);
        QCOMPARE(existing->notice_name, added->notice_name);
        QCOMPARE(count(database.engine()), 1);
        const auto warnings = log.records(spdlog::level::warn);
        QCOMPARE(warnings.size(), size_t(1));
        QCOMPARE(warnings[0].message,
            QStringLiteral("Запись с номером 0373200000125000001 уже существует — возврат существующей записи"));
    }

    void failuresGiveNothing_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<QVariantMap>("data");
        const QVariantMap unknown { { QStringLiteral("project_number"), QStringLiteral("X-1") },
            { QStringLiteral("price"), 10 } };
        // The date can't be read, and the whole record is refused rather than stored without it.
        const QVariantMap bad_date { { QStringLiteral("project_number"), QStringLiteral("X-2") },
            { QStringLiteral("result_date"), QStringLiteral("в марте") } };
        // Two dialects with two bad inputs each make four rows, with tags such as "sqlite: unknown
        // column".
        for (const char *dialect : { "sqlite", "postgres" }) {
            QTest::addRow("%s: unknown column", dialect) << QString::fromLatin1(dialect) << unknown;
            QTest::addRow("%s: unreadable date", dialect) << QString::fromLatin1(dialect) << bad_date;
        }
    }

    void failuresGiveNothing()
    {
        OPEN_DATABASE(database);
        QFETCH(QVariantMap, data);
        ProcurementModel model{db::SessionFactory(database.engine())};
        test::LogCapture log;
        QCOMPARE(model.add_procurement(data), std::nullopt);
        const auto critical = log.records(spdlog::level::critical);
        QCOMPARE(critical.size(), size_t(1));
        QVERIFY(critical[0].message.startsWith(QStringLiteral("Ошибка при добавлении закупки: ")));
        // The failed insert must leave no row behind.
        QCOMPARE(count(database.engine()), 0);
    }

    void missingTableGivesNothing_data() { test::add_dialect_rows(); }

    void missingTableGivesNothing()
    {
        // Opens the database by hand, because this test needs one without tables; that is why it
        // fetches the dialect and does the PostgreSQL skip itself.
        QFETCH(QString, dialect);
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
        test::TestDatabase database(dialect, m_dir.path()); // no tables
        ProcurementModel model{db::SessionFactory(database.engine())};
        test::LogCapture log;
        QCOMPARE(model.add_procurement({ { QStringLiteral("project_number"), QStringLiteral("Y") } }), std::nullopt);
        QCOMPARE(log.records(spdlog::level::critical).size(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestProcurementModel)
#include "tst_procurement_model.moc"
