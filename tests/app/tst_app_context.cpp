/*
 * Takes an AppContext through binding to and unbinding from a PostgreSQL workspace, local file
 * switches, error and readiness signals, the password cache and shutdown, and checks both the
 * returned result and the state the context is left in. Tests that use the server create an
 * OrgWorkspace, which makes a schema and names it in VY_ORG_SCHEMA, and pass its config to
 * bind_org_db. Model pointers, factories and engines are copied before an operation and compared
 * afterwards, since their identity shows whether a switch took place. What the server itself
 * knows, such as its open connections, is read over a separate administrator connection.
 */
#include "app/app_context.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "app/org_db.h"
#include "app/workspace_notify_listener.h"
#include "fake_secret_store.h"
#include "log_capture.h"
#include "modules/calendar/note_model.h"
#include "modules/core/secure_store.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_model.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QUuid>

using namespace vy;
using namespace std::chrono_literals;
using test::EnvGuard;

namespace {

constexpr int kLong = 20000; // generous limit for anything that crosses the server

// Describes a login as the owner role; an empty `dbname` means the server's default test database.
// The map names no schema, so a caller selects one through VY_ORG_SCHEMA before binding.
OrgStorageConfig config_for(const test::PgServer &pg, const QString &dbname = {})
{
    return OrgStorageConfig {
        { QStringLiteral("host"), pg.host },
        { QStringLiteral("port"), pg.port },
        { QStringLiteral("dbname"), dbname.isEmpty() ? pg.database : dbname },
        { QStringLiteral("user"), pg.owner_user },
        { QStringLiteral("password"), pg.owner_password },
    };
}

// A statement that may not run in a transaction (CREATE/DROP DATABASE), or a
// query of the server's own views, as the superuser.
QVariant admin_value(const test::PgServer &pg, const QString &sql, const QVariantList &params = {})
{
    // Qt's connection names are process-wide, and adding a name that exists replaces the earlier
    // connection, so each call makes a name of its own.
    const QString name = QStringLiteral("tst_app_context_admin_") + QUuid::createUuid().toString(QUuid::Id128);
    // Declared outside the block so that the value outlives the database handle and the query.
    // Both must be destroyed before removeDatabase, or Qt reports the connection as still in use.
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(pg.host);
        db.setPort(pg.port);
        db.setDatabaseName(pg.database);
        db.setUserName(pg.admin_user);
        db.setPassword(pg.admin_password);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        QSqlQuery query(db);
        // Utility statements cannot be prepared.
        bool ran = false;
        if (params.isEmpty()) {
            ran = query.exec(sql);
        } else {
            query.prepare(sql);
            for (const QVariant &p : params)
                query.addBindValue(p);
            ran = query.exec();
        }
        if (!ran)
            throw std::runtime_error(query.lastError().text().toStdString());
        // The result is the first column of the first row; a statement that gives no rows, such as
        // CREATE DATABASE, returns an invalid QVariant.
        if (query.next())
            value = query.value(0);
    }
    QSqlDatabase::removeDatabase(name);
    return value;
}

// An organisation workspace in a schema of its own, set up as the program
// sets one up; VY_ORG_SCHEMA names it while the object lives.
struct OrgWorkspace {
    explicit OrgWorkspace(const test::PgServer &pg)
        : server(pg)
        , schema(pg, QStringLiteral("ctx"))
        , schema_env("VY_ORG_SCHEMA", schema.name().toUtf8())
    {
        // This engine serves the set-up alone. Disposing it leaves the tests with the connections
        // that the context opens itself.
        const db::EnginePtr engine = schema.owner_engine();
        test::open_workspace(engine);
        engine->dispose();
    }

    OrgStorageConfig config() const { return config_for(server); }
    qint64 count(const QString &table) const
    {
        // Counts over an engine of its own, not the context's, so a row is seen here once the code
        // under test has committed it. The inner block ends the session before the engine is
        // disposed.
        const db::EnginePtr engine = schema.owner_engine();
        qint64 n = 0;
        {
            db::Session s(engine);
            n = s.fetch_value(QStringLiteral("SELECT count(*) FROM ") + db::quote_identifier(table)).toLongLong();
        }
        engine->dispose();
        return n;
    }

    // The order of these members matters: the schema is created on `server`, and the guard takes
    // its value from `schema`. Destruction runs the other way, so the guard ends before the schema
    // object does.
    test::PgServer server;
    test::PgSchema schema;
    EnvGuard schema_env;
};

// A database of its own, so that the connections of one binding attempt can
// be counted on the server.
class ScratchDatabase {
public:
    // The name is "vy_ctx_" and 12 hexadecimal digits, 19 characters of lower-case letters, digits
    // and underscores, so it can stand unquoted in CREATE and DROP DATABASE. The administrator
    // creates the database, but the owner role owns it and may therefore create schemas in it.
    explicit ScratchDatabase(const test::PgServer &pg)
        : m_pg(pg)
        , m_name(QStringLiteral("vy_ctx_") + QUuid::createUuid().toString(QUuid::Id128).left(12))
    {
        admin_value(pg, QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(m_name, pg.owner_user));
    }
    ~ScratchDatabase()
    {
        try {
            // FORCE ends sessions that are still connected; without it a test that stopped halfway
            // with a connection open would make the drop fail. The exception is swallowed because
            // it must not leave a destructor.
            admin_value(m_pg, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_name));
        } catch (...) {
            // Dies with the throwaway cluster.
        }
    }
    // A copy would drop the same database a second time.
    ScratchDatabase(const ScratchDatabase &) = delete;
    ScratchDatabase &operator=(const ScratchDatabase &) = delete;

    const QString &name() const { return m_name; }
    // The administrator connects to the default test database, not to this one, so the query does
    // not count its own connection.
    qint64 connections() const
    {
        return admin_value(m_pg, QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = ?"), { m_name })
            .toLongLong();
    }

private:
    test::PgServer m_pg;
    QString m_name;
};

bool logged(const test::LogCapture &capture, const QString &text)
{
    for (const auto &r : capture.records()) {
        if (r.message.contains(text))
            return true;
    }
    return false;
}

// Waits until the spy holds an emission whose first argument equals `active`. Emissions recorded
// before the call count too, so a caller that wants a new one clears the spy first. `seen` keeps
// its place between rounds, and the loop goes on because spy.wait returns on an emission of either
// value.
bool wait_for_status(QSignalSpy &spy, bool active, int timeout = kLong)
{
    qsizetype seen = 0;
    QDeadlineTimer deadline(timeout);
    for (;;) {
        for (; seen < spy.size(); ++seen) {
            if (spy.at(seen).at(0).toBool() == active)
                return true;
        }
        // The remaining time can fall to 0 between the expiry check and the call; the lower bound
        // of 1 ms keeps the argument positive.
        if (deadline.hasExpired() || !spy.wait(int(std::max<qint64>(1, deadline.remainingTime()))))
            return false;
    }
}

// Lets every event already posted run (zero-delay timers included).
void drain_events()
{
    // Used before checks that no signal came. A QTRY macro would pass at once on an unchanged
    // count, so such a check needs a fixed time in which the event loop runs.
    QTest::qWait(50);
}

// Holds the models by shared pointer, which keeps the old ones alive after a switch. A new model
// can then never get the address of an old one, so comparing pointers tells reliably whether the
// models were rebuilt.
struct Models {
    std::shared_ptr<NoteModel> calendar;
    std::shared_ptr<ProjectModel> projects;
    explicit Models(const AppContext &c)
        : calendar(c.calendar)
        , projects(c.projects)
    {
    }
};

} // namespace

// Qt Test runs the slots in the order of their declaration, and a slot ending in `_data` fills the
// table for the test it is named after. The sandbox is the first member and so outlives the
// environment guards.
class TestAppContext : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    EnvGuard m_dadata { "DADATA_TOKEN", std::nullopt };
    EnvGuard m_init { "VY_ORG_DB_INIT", std::nullopt };
    EnvGuard m_password { "VY_ORG_DB_PASSWORD", std::nullopt };

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once, before the first test makes a context, so that logs and local databases go to
        // the sandbox. The tests share this data directory.
        log::init_logging(false, m_sandbox.file(QStringLiteral("logs")));
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
    }

    void bindWithoutPasswordConnectsNowhere_data()
    {
        // An invalid QVariant makes the test leave the key out of the config altogether. The other
        // row holds a space, a line feed and a no-break space, so a check for ASCII blanks alone
        // would take it for a password.
        QTest::addColumn<QVariant>("password");
        QTest::newRow("no password key") << QVariant();
        QTest::newRow("only blanks") << QVariant(QStringLiteral(" \n\u00a0"));
    }

    void bindWithoutPasswordConnectsNowhere()
    {
        QFETCH(QVariant, password);
        // The config points at this server's port, so a connection attempt would be noticed. A
        // failed result alone would not show that the password was checked before any connection
        // was made.
        test::SilentServer silent;
        OrgStorageConfig config {
            { QStringLiteral("host"), QStringLiteral("127.0.0.1") },
            { QStringLiteral("port"), silent.port() },
            { QStringLiteral("dbname"), QStringLiteral("vy") },
            { QStringLiteral("user"), QStringLiteral("vy_app") },
        };
        if (password.isValid())
            config.insert(QStringLiteral("password"), password);

        AppContext context;
        const Models before(context);
        QSignalSpy changed(&context, &AppContext::on_workspace_db_changed);
        QSignalSpy bound(&context, &AppContext::org_storage_bound);

        const OrgDbBindResult result = context.bind_org_db(config);
        QVERIFY(!result.ok);
        QCOMPARE(result.error_type, QStringLiteral("auth_failed"));
        QCOMPARE(result.message, QStringLiteral("Не указан пароль для подключения."));
        QVERIFY(result.error);
        // A password the server rejects is an authentication failure as well; the hint code tells
        // the missing password apart from that.
        QCOMPARE(result.error->hint_code, QStringLiteral("missing_password"));

        QVERIFY(!silent.has_connection(300));
        QVERIFY(!context.is_org_connected());
        QCOMPARE(context.workspace_session_factory->vy_db_role(), QStringLiteral("local"));
        // The same model object is still in place, so the refused binding did not rebuild the
        // models.
        QCOMPARE(context.projects, before.projects);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(bound.size(), 0);
        QVERIFY_THROWS_EXCEPTION(OrgWorkspaceNotConnectedError, context.get_org_session());
    }

    // A successful binding swaps the workspace before it announces the
    // server; unbinding returns to the local file.
    void bindAndUnbindSwapTheWorkspace()
    {
        VY_REQUIRE_PG(pg);
        OrgWorkspace org(pg);
        AppContext context;
        const Models before(context);
        // A copy of the factory, not of the pointer to it: binding replaces what the context
        // holds, and the unbinding below is compared with this value.
        const db::SessionFactory local = *context.workspace_session_factory;

        // Both signals write to one list, which keeps their order relative to each other; two
        // separate spies would give counts only.
        QStringList order;
        QVariantMap bound_info;
        connect(&context, &AppContext::on_workspace_db_changed, this,
            [&](const db::SessionFactory &f) { order << QStringLiteral("changed:") + f.vy_db_role(); });
        connect(&context, &AppContext::org_storage_bound, this, [&](const QVariantMap &info) {
            order << QStringLiteral("bound");
            bound_info = info;
        });

        // Held in an optional so that reset() can end the capture before the rest of the test
        // runs. The log is searched before the result is checked, so a failed binding is held to
        // the same rule about passwords.
        std::optional<test::LogCapture> capture(std::in_place);
        const OrgDbBindResult result = context.bind_org_db(org.config());
        for (const auto &r : capture->records())
            QVERIFY2(!r.message.contains(pg.owner_password), "a log line carries the password");
        // The loop above would also pass on an empty capture; this line proves that the binding
        // was logged, with the password shown as a flag.
        QVERIFY(logged(*capture, QStringLiteral("password_present=true")));
        capture.reset();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.error_type, QStringLiteral("ok"));
        QCOMPARE(result.message, QStringLiteral("OK"));
        QCOMPARE(order, (QStringList { QStringLiteral("changed:org"), QStringLiteral("bound") }));
        // The whole map is compared, so an additional key, a password for example, would fail
        // here.
        QCOMPARE(bound_info,
            (QVariantMap { { QStringLiteral("host"), pg.host }, { QStringLiteral("port"), pg.port },
                { QStringLiteral("dbname"), pg.database }, { QStringLiteral("user"), pg.owner_user } }));

        QVERIFY(context.is_org_connected());
        QVERIFY(*context.workspace_session_factory == *context.org_session_factory);
        QVERIFY(*context.db == *context.org_session_factory);
        QVERIFY(context.projects != before.projects);
        QVERIFY(context.calendar != before.calendar);
        QVERIFY(context.projects->session_factory() == *context.org_session_factory);
        QVERIFY(context.realtime()->listener());
        {
            // PostgreSQL gives the first existing schema of the search path, so this shows that
            // sessions of the bound factory work in the test's schema and not in the default one.
            db::Session s = context.get_org_session();
            QCOMPARE(s.fetch_value(QStringLiteral("SELECT current_schema()")).toString(), org.schema.name());
        }

        // The models now write to the organisation schema.
        QSignalSpy masks(&context, &AppContextBase::workspace_data_changed);
        QVERIFY(context.projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373200000125000042") },
            { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } }));
        QCOMPARE(org.count(QStringLiteral("projects")), 1);
        QVERIFY(!masks.isEmpty());
        // The test asks for at least one mask and looks at the first, so further masks for the
        // same insert do no harm.
        QCOMPARE(masks.first().first().toMap().value(QStringLiteral("source")).toString(),
            QStringLiteral("local.create_project"));

        // Every connection the engine opens from now on is counted, on any thread.
        const int counted = context.get_org_connection_count();
        // The worker gets its own copy of the factory and does not touch the context from another
        // thread.
        const db::SessionFactory org_factory = *context.org_session_factory;
        std::unique_ptr<QThread> worker(QThread::create([org_factory] {
            db::Session s = org_factory.open();
            s.fetch_value(QStringLiteral("SELECT 1"));
        }));
        worker->start();
        QVERIFY(worker->wait(kLong));
        // Qt ties a SQL connection to its thread, so an idle connection of this thread cannot
        // serve the worker and exactly one more is opened: a count of 2 before becomes 3.
        QCOMPARE(context.get_org_connection_count(), counted + 1);

        // Emptied so that the list holds the unbinding's signals alone: one change to the local
        // role and no "bound".
        order.clear();
        context.unbind_org_db();
        QCOMPARE(order, QStringList { QStringLiteral("changed:local") });
        QVERIFY(!context.is_org_connected());
        QVERIFY(!context.org_engine);
        QVERIFY(*context.workspace_session_factory == local);
        QVERIFY(context.projects->session_factory() == local);
        QCOMPARE(context.get_org_connection_count(), 0);
        QVERIFY(!context.realtime()->listener());
        QVERIFY_THROWS_EXCEPTION(OrgWorkspaceNotConnectedError, context.get_org_session());

        // Unbinding again changes nothing more.
        const std::shared_ptr<ProjectModel> kept = context.projects;
        context.unbind_org_db();
        QCOMPARE(order.size(), 1);
        QCOMPARE(context.projects, kept);
    }

    // A pool task may bind: the check runs on the worker, the switch on the
    // GUI thread, and the task's result arrives after the switch.
    void bindFromWorkerSwitchesOnGuiThread()
    {
        VY_REQUIRE_PG(pg);
        OrgWorkspace org(pg);
        AppContext context;
        QStringList order;
        // Records the thread that emits the signal, which needs the direct connection below. An
        // automatic connection would queue the slot to this thread, and the check would pass
        // wherever the switch had run.
        QThread *switched_on = nullptr;
        connect(
            &context, &AppContext::on_workspace_db_changed, this,
            [&](const db::SessionFactory &) {
                order << QStringLiteral("changed");
                switched_on = QThread::currentThread();
            },
            Qt::DirectConnection);

        const OrgStorageConfig config = org.config();
        // The task refers to `context`, which stays alive because the test waits for the result
        // below. The config is copied into the task.
        TaskHandlePtr handle = submit([&context, config] { return QVariant(context.bind_org_db(config).ok); });
        bool ok = false;
        // Connecting after submit loses no result: the binding needs this thread for its switch,
        // and this thread handles events again only in the QTRY below. Blocking here instead would
        // keep the switch, and so the task, from finishing.
        connect(handle.get(), &TaskSignals::result, this, [&](const QVariant &, const QVariant &value) {
            order << QStringLiteral("result");
            ok = value.toBool();
        });
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, kLong);
        QCOMPARE(order, (QStringList { QStringLiteral("changed"), QStringLiteral("result") }));
        QVERIFY(ok);
        QCOMPARE(switched_on, QThread::currentThread());
        QVERIFY(context.is_org_connected());
    }

    // Binding again replaces the engine and rebuilds the models once more; a
    // binding that finds tables missing changes nothing and keeps no connection.
    void rebindingAndMissingTables()
    {
        VY_REQUIRE_PG(pg);
        OrgWorkspace org(pg);
        AppContext context;
        QVERIFY(context.bind_org_db(org.config()).ok);
        // Keeping the first engine alive lets its pool be inspected after the replacement, and
        // rules out that the second engine gets the same address.
        const db::EnginePtr first = context.org_engine;
        const Models first_models(context);
        QSignalSpy changed(&context, &AppContext::on_workspace_db_changed);
        QSignalSpy bound(&context, &AppContext::org_storage_bound);

        QVERIFY(context.bind_org_db(org.config()).ok);
        QVERIFY(context.org_engine && context.org_engine != first);
        QCOMPARE(first->pool_status().open, 0); // disposed: its idle connection is closed
        QCOMPARE(changed.size(), 1);
        QCOMPARE(bound.size(), 1);
        QVERIFY(context.projects != first_models.projects);
        QVERIFY(context.projects->session_factory() == *context.org_session_factory);
        QVERIFY(context.realtime()->listener());
        // A listener that merely exists could still belong to the earlier binding, so it is asked
        // whether it serves the current server, role and schema.
        QVERIFY(
            context.realtime()->listener()->serves(pg.options(pg.owner_user, pg.owner_password, org.schema.name())));

        // Another database whose schema lacks two of the required tables.
        ScratchDatabase scratch(pg);
        const QString schema = QStringLiteral("ctx_missing");
        {
            db::PostgresOptions o = pg.options(pg.owner_user, pg.owner_password, schema);
            o.database = scratch.name();
            const db::EnginePtr engine = db::Engine::postgres(o);
            test::open_workspace(engine);
            {
                // The two tables are dropped from a complete workspace, so they are the only ones
                // the check can find missing. PostgreSQL runs DROP TABLE inside the transaction;
                // without the commit both would be back when the session ends.
                db::Session s(engine);
                s.exec(QStringLiteral("DROP TABLE procurements CASCADE"));
                s.exec(QStringLiteral("DROP TABLE contract_spec_audit CASCADE"));
                s.commit();
            }
            engine->dispose();
        }
        // The server removes a closed connection from its activity view a moment after the client
        // lets go. Waiting for 0 here makes the same check at the end speak for the binding
        // attempt alone.
        QTRY_COMPARE_WITH_TIMEOUT(scratch.connections(), 0, kLong);

        // The state after the second binding is the one the failed attempt must leave untouched.
        const db::EnginePtr bound_engine = context.org_engine;
        const Models bound_models(context);
        changed.clear();
        bound.clear();
        OrgDbBindResult result;
        {
            // Covers the outer workspace's schema name for this one call, since the schema lies in
            // the scratch database under another name.
            EnvGuard env("VY_ORG_SCHEMA", schema.toUtf8());
            result = context.bind_org_db(config_for(pg, scratch.name()));
        }
        QVERIFY(!result.ok);
        QCOMPARE(result.error_type, QStringLiteral("schema_missing"));
        // The expected names carry the schema and are in alphabetical order, although the tables
        // were dropped in the opposite order.
        const QStringList missing { schema + QStringLiteral(".contract_spec_audit"),
            schema + QStringLiteral(".procurements") };
        QCOMPARE(result.missing_tables, std::optional<QStringList>(missing));
        QCOMPARE(result.message,
            QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована. Отсутствуют таблицы: ")
                + missing.join(QStringLiteral(", ")) + QStringLiteral("."));
        QVERIFY(result.error);
        QCOMPARE(result.error->hint_code, QStringLiteral("schema_missing"));

        QCOMPARE(context.org_engine, bound_engine);
        QVERIFY(*context.workspace_session_factory == *context.org_session_factory);
        QCOMPARE(context.projects, bound_models.projects);
        QCOMPARE(context.calendar, bound_models.calendar);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(bound.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(scratch.connections(), 0, kLong); // the attempt's engine let go of its connection
    }

    void errorEventsAreRateLimited()
    {
        VY_REQUIRE_PG(pg);
        OrgWorkspace org(pg);
        AppContext context;
        test::ManualClock clock(1'000'000);
        // Time now moves through advanceMs alone, so the limit is tested without waiting: the
        // calls below come at 0, 4000 and 6000 ms after the first accepted error.
        context._set_monotonic_clock([&clock] { return std::chrono::milliseconds(clock.nowMs()); });
        QSignalSpy errors(&context, &AppContext::org_db_error);
        const std::runtime_error failure("could not connect to server: Connection refused");

        context.notify_org_db_error(failure, QStringLiteral("calendar.projects"));
        QCOMPARE(errors.size(), 0); // nothing while unbound

        QVERIFY(context.bind_org_db(org.config()).ok);
        test::LogCapture capture;
        // The clock has not moved since the call made while unbound, yet this one is accepted: an
        // error ignored for want of a binding does not start the interval.
        context.notify_org_db_error(failure, QStringLiteral("calendar.notes"));
        QCOMPARE(errors.size(), 1);
        const auto error = errors.at(0).at(0).value<OrgDbBindError>();
        // The hint comes from the exception's text, as the server is in fact running. Host,
        // database and user come from the binding, since the exception names none of them.
        QCOMPARE(error.hint_code, QStringLiteral("connection_refused"));
        QCOMPARE(error.host, pg.host);
        QCOMPARE(error.dbname, pg.database);
        QCOMPARE(error.user, pg.owner_user);
        QVERIFY(logged(capture,
            QStringLiteral(
                "OrgWorkspaceDB error source=calendar.notes host=%1 dbname=%2 user=%3 hint=connection_refused")
                .arg(pg.host, pg.database, pg.owner_user)));

        clock.advanceMs(4000);
        context.notify_org_db_error(failure);
        QCOMPARE(errors.size(), 1);
        // The refused call does not restart the interval: this moment is just 2 s after it but 6 s
        // after the accepted one, and the error goes through.
        clock.advanceMs(2000); // 6 s after the first accepted one
        context.notify_org_db_error(std::make_exception_ptr(failure));
        QCOMPARE(errors.size(), 2);
        // The last two calls name no source, and the one that was accepted is logged with this
        // substitute.
        QVERIFY(logged(capture, QStringLiteral("OrgWorkspaceDB error source=unknown")));
    }

    void readinessIsAnnouncedOnceAndReplayed()
    {
        AppContext context;
        QSignalSpy ready(&context, &AppContext::workspace_data_ready);

        context.replay_workspace_data_ready();
        drain_events();
        QCOMPARE(ready.size(), 0); // nothing announced yet

        context.announce_workspace_data_ready(true, true, true, QStringLiteral("startup"));
        // The signal comes from the event loop, so a receiver that connects after the call but in
        // the same turn still gets it.
        QCOMPARE(ready.size(), 0); // never from inside the call
        QTRY_COMPARE(ready.size(), 1);
        const QVariantMap expected { { QStringLiteral("reason"), QStringLiteral("startup") },
            { QStringLiteral("db_role"), QStringLiteral("local") }, { QStringLiteral("org_connected"), false } };
        QCOMPARE(ready.at(0).at(0).toMap(), expected);

        context.announce_workspace_data_ready(true, true, true, QStringLiteral("login"));
        drain_events();
        QCOMPARE(ready.size(), 1); // same workspace

        context.replay_workspace_data_ready();
        QTRY_COMPARE(ready.size(), 2);
        // The replay repeats the map that was sent, with the reason "startup"; the later call with
        // "login" sent nothing and did not replace it.
        QCOMPARE(ready.at(1).at(0).toMap(), expected);

        // With the second flag false the call forgets the announcement, so the replay on the next
        // line has nothing to send.
        context.announce_workspace_data_ready(true, false, true, QStringLiteral("logout"));
        context.replay_workspace_data_ready();
        drain_events();
        QCOMPARE(ready.size(), 2); // forgotten

        // The workspace is the same as before, but because the announcement was forgotten this
        // counts as a first one and is sent with its own reason.
        context.announce_workspace_data_ready(true, true, true, QStringLiteral("login"));
        QTRY_COMPARE(ready.size(), 3);
        QCOMPARE(ready.at(2).at(0).toMap().value(QStringLiteral("reason")).toString(), QStringLiteral("login"));
    }

    // In the server edition a file switch moves the models silently, and
    // while the organisation is bound it waits for the unbinding.
    void localFileSwitch()
    {
        AppContext context;
        QSignalSpy changed(&context, &AppContext::on_workspace_db_changed);
        const QString data = m_sandbox.file(QStringLiteral("data"));

        // The switch is made outside the context, which has to follow it: its engine, factory and
        // models are compared with the new local database.
        switch_local_db(QDir(data).filePath(QStringLiteral("switch_a.db")));
        QCOMPARE(changed.size(), 0);
        QVERIFY(context.local_engine == local_db_context().engine());
        QVERIFY(*context.workspace_session_factory == *context.local_session_factory);
        QVERIFY(context.projects->session_factory() == *context.local_session_factory);
        QCOMPARE(context.local_session_factory->vy_db_role(), QStringLiteral("local"));

        // Asked for here instead of at the top, so that the checks above also run where there is
        // no server.
        const auto pg_opt = test::pg_server();
        if (!pg_opt)
            QSKIP("the bound half needs the cluster that scripts/test starts");
        OrgWorkspace org(*pg_opt);
        QVERIFY(context.bind_org_db(org.config()).ok);
        changed.clear();
        const Models bound_models(context);

        // While the organisation is bound, the local engine follows the file at once, but the
        // workspace factory and the models stay with the server.
        switch_local_db(QDir(data).filePath(QStringLiteral("switch_b.db")));
        QCOMPARE(changed.size(), 0);
        QVERIFY(context.local_engine == local_db_context().engine());
        QVERIFY(*context.workspace_session_factory == *context.org_session_factory);
        QCOMPARE(context.projects, bound_models.projects);

        context.unbind_org_db();
        QCOMPARE(changed.size(), 1);
        // Unbinding leads to switch_b.db, the file chosen in the meantime, and not to the one that
        // was open when the binding was made.
        QVERIFY(context.workspace_session_factory->engine() == local_db_context().engine());
        QCOMPARE(context.workspace_session_factory->vy_db_role(), QStringLiteral("local"));
    }

    void clearingForgetsOnlyThisRunsPasswords()
    {
        // The test keeps a pointer to the store so that it can read and change entries behind the
        // context's back. The scope object is declared before the context and therefore outlasts
        // it.
        auto store = std::make_shared<test::FakeSecretStore>();
        ScopedSecretStore scoped(store);
        store->put(QStringLiteral("org-db-password:9"), QStringLiteral("not ours"));
        store->put(QStringLiteral("org-db-password:3"), QStringLiteral("restored"));

        AppContext context;
        context.cache_org_password(QStringLiteral("1"), QStringLiteral("first"));
        context.cache_org_password(QStringLiteral("2"), QStringLiteral("second"));
        QCOMPARE(store->entries().value(QStringLiteral("org-db-password:1")), QStringLiteral("first"));
        // Reading "3" from the store makes it one of this run's passwords, so the full clearing
        // below removes it too, though this run never wrote it.
        QCOMPARE(
            context.get_cached_org_password(QStringLiteral("3")), std::optional<QString>(QStringLiteral("restored")));

        // The memory copy wins over the store.
        store->put(QStringLiteral("org-db-password:1"), QStringLiteral("changed elsewhere"));
        QCOMPARE(context.get_cached_org_password(QStringLiteral("1")), std::optional<QString>(QStringLiteral("first")));

        // Clearing one id removes both copies; if the store's entry stayed, the next lookup would
        // bring the password back.
        context.clear_org_password_cache(QStringLiteral("2"));
        QVERIFY(!store->entries().contains(QStringLiteral("org-db-password:2")));
        QCOMPARE(context.get_cached_org_password(QStringLiteral("2")), std::nullopt);

        context.clear_org_password_cache();
        QCOMPARE(store->entries().keys(), QStringList { QStringLiteral("org-db-password:9") });
        QCOMPARE(context.get_cached_org_password(QStringLiteral("1")), std::nullopt);
        // "9" is looked up last on purpose: an earlier lookup would have made it one of this run's
        // passwords, and the clearing would have removed it.
        QCOMPARE(
            context.get_cached_org_password(QStringLiteral("9")), std::optional<QString>(QStringLiteral("not ours")));
    }

    void cachingNeedsIdAndPassword_data()
    {
        QTest::addColumn<std::optional<QString>>("org_id");
        QTest::addColumn<QString>("password");
        // A missing id and an empty one are different values of the optional, so each has a row of
        // its own.
        QTest::newRow("no id") << std::optional<QString>() << QStringLiteral("secret");
        QTest::newRow("empty id") << std::optional<QString>(QString()) << QStringLiteral("secret");
        QTest::newRow("empty password") << std::optional<QString>(QStringLiteral("1")) << QString();
    }

    void cachingNeedsIdAndPassword()
    {
        QFETCH(std::optional<QString>, org_id);
        QFETCH(QString, password);
        auto store = std::make_shared<test::FakeSecretStore>();
        ScopedSecretStore scoped(store);
        AppContext context;
        context.cache_org_password(org_id, password);
        // Checked before the lookup, so it speaks for the caching call: incomplete input is turned
        // away before the store is touched.
        QCOMPARE(store->calls(), QStringList());
        QCOMPARE(context.get_cached_org_password(org_id), std::nullopt);
    }

    void unreachableStoreKeepsPasswordInMemory()
    {
        auto store = std::make_shared<test::FakeSecretStore>(test::FakeSecretStore::Mode::Unreachable);
        ScopedSecretStore scoped(store);
        AppContext context;
        test::LogCapture capture;
        context.cache_org_password(QStringLiteral("5"), QStringLiteral("secret-5"));
        QCOMPARE(
            context.get_cached_org_password(QStringLiteral("5")), std::optional<QString>(QStringLiteral("secret-5")));
        // Also shows that the capture was at work, without which the search for the password below
        // would prove nothing.
        QVERIFY(logged(capture, QStringLiteral("kept in memory only")));
        for (const auto &r : capture.records())
            QVERIFY2(!r.message.contains(QStringLiteral("secret-5")), qPrintable(r.message));
        context.clear_org_password_cache();
        QCOMPARE(context.get_cached_org_password(QStringLiteral("5")), std::nullopt);
    }

    // Quitting while the listener waits out a long back-off ends at once:
    // stop wakes the wait, nothing is terminated.
    void shutdownEndsListenerInBackoff()
    {
        VY_REQUIRE_PG(pg);
        OrgWorkspace org(pg);
        WorkspaceRealtimeTiming timing;
        // At 15 s the wait between attempts is far longer than the 4 s allowed for shutdown below,
        // so a shutdown that sat it out would fail the test.
        timing.listener.backoff_initial = 15s;
        timing.listener.backoff_max = 15s;
        AppContext context(nullptr, timing);
        QSignalSpy status(&context, &AppContext::workspace_notify_status_changed);
        QVERIFY(context.bind_org_db(org.config()).ok);
        QVERIFY(wait_for_status(status, true));

        // A QPointer becomes null when the listener is deleted, so the check after shutdown can
        // ask about it in either case.
        QPointer<OrgDBNotifyListener> listener = context.realtime()->listener();
        QVERIFY(listener);
        const int pid = listener->backend_pid();
        QVERIFY(pid > 0);
        // wait_for_status also looks at recorded emissions, so an earlier "inactive" would
        // otherwise be taken for the loss caused here.
        status.clear();
        // Ending the server process makes the listener lose its connection. The returned true
        // means that the signal was sent, not that the process is gone, hence the wait for the
        // status.
        QVERIFY(admin_value(pg, QStringLiteral("SELECT pg_terminate_backend(?)"), { pid }).toBool());
        QVERIFY(wait_for_status(status, false));
        // Polling has to be running before shutdown, or the later check that it stopped would pass
        // without testing anything.
        QTRY_VERIFY_WITH_TIMEOUT(context.realtime()->is_polling(), kLong);

        // These copies keep both engines reachable after shutdown, so that their pools can be
        // checked for idle connections.
        const db::EnginePtr org_engine = context.org_engine;
        const db::EnginePtr local_engine = context.local_engine;
        test::LogCapture capture;
        QElapsedTimer elapsed;
        elapsed.start();
        context.shutdown();
        QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));

        QVERIFY(!listener || !listener->isRunning());
        QVERIFY(!context.realtime()->listener());
        QVERIFY(!context.realtime()->is_polling());
        QVERIFY(!context.realtime()->is_fallback_scheduled());
        QVERIFY(!logged(capture, QStringLiteral("still running")));
        QVERIFY(logged(capture, QStringLiteral("AppContext shutdown: stopping timers and background workers")));
        QCOMPARE(org_engine->pool_status().idle, 0);
        QCOMPARE(local_engine->pool_status().idle, 0);

        // A binding after shut-down is refused and starts nothing.
        const OrgDbBindResult late = context.bind_org_db(org.config());
        QVERIFY(!late.ok);
        QVERIFY(!context.realtime()->listener());
    }
};

// The tests need an event loop but no window, so they run without a display. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAppContext)
#include "tst_app_context.moc"
