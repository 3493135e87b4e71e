/*
 * Checks the SQL that installs change notifications on the workspace tables, first as text and
 * then against a real PostgreSQL server. The text tests compare the generated statements one by
 * one, with the schema name taken from an argument, an environment variable or a default. The
 * server test opens a workspace, subscribes a second connection under the application role and
 * then writes through the owner's engine. Payloads go from trigger to channel to the Qt driver's
 * signal, where a spy collects them. The subscription has to exist before the first write, because
 * PostgreSQL keeps no notifications for sessions that start listening later.
 */
#include "storage/dialect.h"
#include "storage/session.h"
#include "app/workspace_notify.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTest>

using namespace vy;

namespace {

// Returns the new row's id but leaves the transaction open: the caller commits, and until then no
// notification goes out.
qint64 insert_project(db::Session &s, const QString &number)
{
    return s.insert_returning_id(QStringLiteral("INSERT INTO projects (number, status, created_at) VALUES (?, ?, ?)"),
        { number, QStringLiteral("Подать заявку"), QStringLiteral("2025-03-14 10:00:00") });
}

// A raw connection that listens on the notification channel.
class Listener {
public:
    Listener(const test::PgServer &pg)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        db.setHostName(pg.host);
        db.setPort(pg.port);
        db.setDatabaseName(pg.database);
        db.setUserName(pg.app_user);
        db.setPassword(pg.app_password);
        // Subscribing needs an open connection, so a failed open() short-circuits and leaves
        // m_open false.
        m_open = db.open() && db.driver()->subscribeToNotification(VY_NOTIFY_CHANNEL);
    }
    ~Listener()
    {
        {
            // The handle lives in its own block because Qt expects no QSqlDatabase copy to be in
            // use when removeDatabase() runs. The false argument keeps the lookup from opening a
            // closed connection.
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool is_open() const { return m_open; }
    // The driver belongs to the named connection, so the pointer is good only while this Listener
    // exists.
    QSqlDriver *driver() const { return QSqlDatabase::database(m_name, false).driver(); }

private:
    QString m_name = QStringLiteral("notify_listener");
    bool m_open = false;
};

} // namespace

class TestWorkspaceNotify : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statements_quote_the_schema_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("default") << QByteArray() << QString() << QStringLiteral("\"vy\"");
        QTest::newRow("env trimmed") << QByteArray("  Org Space ") << QString() << QStringLiteral("\"Org Space\"");
        QTest::newRow("blank env") << QByteArray("   ") << QString() << QStringLiteral("\"vy\"");
        // An explicit name beats the environment. The inner quote is doubled and the semicolon
        // stays inside the identifier: a"b;c becomes "a""b;c".
        QTest::newRow("given wins") << QByteArray("other") << QStringLiteral("a\"b;c")
                                    << QStringLiteral("\"a\"\"b;c\"");
        QTest::newRow("blank given") << QByteArray() << QStringLiteral("  ") << QStringLiteral("\"vy\"");
    }

    void statements_quote_the_schema()
    {
        QFETCH(QByteArray, env);
        QFETCH(QString, given);
        QFETCH(QString, quoted);
        // A null env turns into nullopt, while the blank row hands over three real spaces, so
        // unset and blank are separate cases.
        const test::EnvGuard guard("VY_ORG_SCHEMA", env.isNull() ? std::nullopt : std::optional<QByteArray>(env));

        const QStringList statements = iter_workspace_notify_statements(given);
        // One schema statement, one function and a drop/create pair for each of eight tables: 1 +
        // 1 + 2 * 8 = 18.
        QCOMPARE(statements.size(), 18);
        QCOMPARE(statements.at(0), QStringLiteral("CREATE SCHEMA IF NOT EXISTS ") + quoted);
        const QString function = quoted + QStringLiteral(".\"vy_notify_change\"()");
        QVERIFY(statements.at(1).startsWith(QStringLiteral("CREATE OR REPLACE FUNCTION ") + function
            + QStringLiteral(" RETURNS trigger LANGUAGE plpgsql")));
        QVERIFY(statements.at(1).contains(QStringLiteral("pg_notify('vy_changes'")));
        QVERIFY(statements.at(1).contains(QStringLiteral("COALESCE(NEW.id, OLD.id)")));
        QVERIFY(statements.at(1).endsWith(QStringLiteral("$vy$")));
        for (qsizetype i = 0; i < ORG_WORKSPACE_NOTIFY_TABLES.size(); ++i) {
            const QString &table = ORG_WORKSPACE_NOTIFY_TABLES.at(i);
            const QString trigger = QStringLiteral("\"notify_workspace_change_") + table + QLatin1Char('"');
            const QString target = quoted + QStringLiteral(".\"") + table + QLatin1Char('"');
            // Pairs start at index 2: table 0 uses 2 and 3, table 7 uses 16 and 17. The drop comes
            // first so that running the list again does not fail on an existing trigger.
            QCOMPARE(statements.at(2 + 2 * i), QStringLiteral("DROP TRIGGER IF EXISTS %1 ON %2").arg(trigger, target));
            QCOMPARE(statements.at(3 + 2 * i),
                QStringLiteral("CREATE TRIGGER %1 AFTER INSERT OR UPDATE OR DELETE ON %2 FOR EACH ROW "
                               "EXECUTE FUNCTION %3")
                    .arg(trigger, target, function));
        }
        for (const QString &sql : statements)
            QCOMPARE(sql, sql.trimmed());

        // The single-string form must be the same list, with a semicolon after each statement and
        // a newline between them but none at the end.
        QStringList script;
        for (const QString &sql : statements)
            script << sql + QLatin1Char(';');
        QCOMPARE(build_workspace_notify_sql(given), script.join(QLatin1Char('\n')));
    }

    void table_list_is_the_eight_watched_tables()
    {
        QCOMPARE(ORG_WORKSPACE_NOTIFY_TABLES,
            QStringList({ "projects", "project_events", "notes", "contracts", "procurements", "contract_spec_items",
                "contract_spec_audit", "contract_shipment_facts" }));
    }

    // Every write to a watched table reaches a listener of another role, with
    // the five payload keys in order and the old row's id on delete.
    void triggers_notify_every_write()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("notify"));
        const db::EnginePtr owner = schema.owner_engine();
        test::open_workspace(owner);

        Listener listener(pg);
        QVERIFY(listener.is_open());
        // Declared after the listener, the spy is destroyed before the driver it watches.
        QSignalSpy spy(listener.driver(), &QSqlDriver::notification);

        qint64 id = 0;
        {
            // Separate transactions keep the three operations apart: PostgreSQL sends
            // notifications at commit, in commit order, which the index checks below rely on.
            db::Session s(owner);
            id = insert_project(s, QStringLiteral("0373100000125000001"));
            s.commit();
        }
        {
            db::Session s(owner);
            s.exec(QStringLiteral("UPDATE projects SET name = ? WHERE id = ?"), { QStringLiteral("Бумага"), id });
            s.commit();
        }
        {
            db::Session s(owner);
            s.exec(QStringLiteral("DELETE FROM projects WHERE id = ?"), { id });
            s.commit();
        }
        // The channel is per database: tests running beside this one in
        // other schemas notify on it too, so only this schema's payloads count.
        const auto ours = [&spy, &schema] {
            QList<QByteArray> payloads;
            for (const QList<QVariant> &args : spy) {
                // Argument 0 of the signal is the channel, 1 the source and 2 the payload.
                const QByteArray payload = args.at(2).toString().toUtf8();
                if (QJsonDocument::fromJson(payload).object().value(QStringLiteral("schema")).toString() == schema.name())
                    payloads << payload;
            }
            return payloads;
        };
        QTRY_COMPARE_WITH_TIMEOUT(ours().size(), 3, 10000);
        const QList<QByteArray> payloads = ours();

        const QStringList ops = { "INSERT", "UPDATE", "DELETE" };
        for (const QList<QVariant> &args : spy)
            QCOMPARE(args.at(0).toString(), VY_NOTIFY_CHANNEL);
        for (int i = 0; i < 3; ++i) {
            const QByteArray &payload = payloads.at(i);
            const QJsonObject o = QJsonDocument::fromJson(payload).object();
            QCOMPARE(o.keys().size(), 5);
            // QJsonObject sorts its keys, so their order can only be checked on the raw bytes.
            QVERIFY2(payload.indexOf("\"schema\"") < payload.indexOf("\"table\"")
                    && payload.indexOf("\"table\"") < payload.indexOf("\"op\"")
                    && payload.indexOf("\"op\"") < payload.indexOf("\"id\"")
                    && payload.indexOf("\"id\"") < payload.indexOf("\"ts\""),
                payload.constData());
            QCOMPARE(o.value(QStringLiteral("schema")).toString(), schema.name());
            QCOMPARE(o.value(QStringLiteral("table")).toString(), QStringLiteral("projects"));
            QCOMPARE(o.value(QStringLiteral("op")).toString(), ops.at(i));
            // NEW is null in a delete trigger, so the third payload gets its id from OLD through
            // COALESCE.
            QCOMPARE(o.value(QStringLiteral("id")).toInteger(), id);
            QVERIFY(QDateTime::fromString(o.value(QStringLiteral("ts")).toString(), Qt::ISODateWithMs).isValid());
        }
    }
};

QTEST_GUILESS_MAIN(TestWorkspaceNotify)
#include "tst_workspace_notify.moc"
