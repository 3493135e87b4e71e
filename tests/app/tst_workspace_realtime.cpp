/*
 * Exercises live updates of a workspace: a listener thread that receives PostgreSQL notifications,
 * a poll that compares markers of the data, and the object that switches between them. That object
 * is bound with apply(), which takes a session factory for the data and an optional address for
 * the listener, and reports through a status signal and a signal carrying change masks. Local
 * sockets imitate servers that refuse or hang, while a PostgreSQL cluster serves the tests of
 * notifications, reconnection and trigger repair. Listener results cross threads, so tests wait
 * for them in the event loop, with receivers connected before the work starts.
 */
#include "storage/session.h"
#include "app/workspace_notify.h"
#include "app/workspace_notify_listener.h"
#include "app/workspace_poll.h"
#include "app/workspace_realtime.h"
#include "log_capture.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vy;
using namespace std::chrono_literals;

namespace {

constexpr int kLong = 20000; // generous limit for anything that crosses the server

// A loopback TCP port that completes the handshake (the kernel backlog does)
// and never says a word: a client waits out its connect timeout.
class SilentServer {
public:
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname() reads
    // it back. Nothing here calls accept(): connections stay in the backlog of 16.
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters: each call needs the one before it to have succeeded, and the first
        // failure ends the test program.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(m_fd, 16) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            qFatal("silent server: no socket");
        m_port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A loopback port where nothing listens.
int refused_port()
{
    // Binding to port 0 obtains a free number from the kernel. The socket never listens and is
    // closed before the number is returned, so a connection attempt is refused at once instead of
    // hanging.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

db::PostgresOptions loopback(int port)
{
    // The numeric host avoids a name lookup. The password is a recognisable word because a test
    // later searches the log for it.
    db::PostgresOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = port;
    o.database = QStringLiteral("vy");
    o.user = QStringLiteral("vy_app");
    o.password = QStringLiteral("secret");
    o.schema = QStringLiteral("vy");
    return o;
}

// The role decides what apply() does with the factory: the tests use "org" to get live updates and
// "local" to switch them off.
db::SessionFactory factory_with_role(const db::EnginePtr &engine, const QString &role)
{
    db::SessionFactory factory(engine);
    factory.set_vy_db_role(role);
    return factory;
}

// Commits before returning, so the row is visible to other connections and its notification has
// been sent by the time the caller has the id.
qint64 insert_project(const db::EnginePtr &engine, const QString &number)
{
    db::Session s(engine);
    const qint64 id
        = s.insert_returning_id(QStringLiteral("INSERT INTO projects (number, status, created_at) VALUES (?, ?, ?)"),
            { number, QStringLiteral("Подать заявку"), QStringLiteral("2025-03-14 10:00:00") });
    s.commit();
    return id;
}

qint64 insert_note(const db::EnginePtr &engine, const QString &text)
{
    db::Session s(engine);
    const qint64 id = s.insert_returning_id(
        QStringLiteral("INSERT INTO notes (date, text) VALUES (?, ?)"), { QStringLiteral("2025-03-14"), text });
    s.commit();
    return id;
}

// Runs one statement in a transaction of its own. Notifications raised by it, including a direct
// pg_notify, go out only with the commit.
void exec(const db::EnginePtr &engine, const QString &sql, const QVariantList &params = {})
{
    db::Session s(engine);
    s.exec(sql, params);
    s.commit();
}

// Searches everything captured so far for a substring, so it shows that a message appeared but not
// when, or how many times.
bool logged(const test::LogCapture &capture, const QString &text)
{
    for (const auto &r : capture.records()) {
        if (r.message.contains(text))
            return true;
    }
    return false;
}

// The first mask of `spy` satisfying `pred`, waiting for more as needed.
template <typename Pred> std::optional<QVariantMap> wait_for_mask(QSignalSpy &spy, Pred pred, int timeout = kLong)
{
    // Counts the signals already examined, so each mask is tested once. Starting at zero means
    // that masks received before the call count too.
    qsizetype seen = 0;
    QDeadlineTimer deadline(timeout);
    for (;;) {
        for (; seen < spy.size(); ++seen) {
            const QVariantMap mask = spy.at(seen).at(0).toMap();
            if (pred(mask))
                return mask;
        }
        // The remaining time can reach zero between the two checks, so the wait is kept to at
        // least 1 ms. A wait that ends without a signal gives up.
        if (deadline.hasExpired() || !spy.wait(int(std::max<qint64>(1, deadline.remainingTime()))))
            return std::nullopt;
    }
}

// Other test processes write to other schemas of the same database, and a
// listener hears the whole database: match masks by their schema.
auto from_schema(const QString &schema, const QString &table)
{
    // Both strings are captured by value because the returned predicate outlives this call.
    return [schema, table](const QVariantMap &m) {
        return m.value("table") == table && m.value("raw_payload").toString().contains(schema);
    };
}

// Scans from the start of the spy, as wait_for_mask does, so an old status satisfies it. Tests
// that wait for a new change clear the spy first.
bool wait_for_status(QSignalSpy &spy, bool active, int timeout = kLong)
{
    qsizetype seen = 0;
    QDeadlineTimer deadline(timeout);
    for (;;) {
        for (; seen < spy.size(); ++seen) {
            if (spy.at(seen).at(0).toBool() == active)
                return true;
        }
        if (deadline.hasExpired() || !spy.wait(int(std::max<qint64>(1, deadline.remainingTime()))))
            return false;
    }
}

// An organisation workspace on the test cluster with the notification
// triggers in place (the migrations install them).
struct PgWorkspace {
    // Members are initialised in declaration order: the engine is obtained from the schema, which
    // therefore has to be declared before it.
    explicit PgWorkspace(const test::PgServer &pg)
        : server(pg)
        , schema(pg, QStringLiteral("rt"))
        , engine(schema.owner_engine())
    {
        test::open_workspace(engine);
    }
    // The destructor body runs before the members are destroyed, so the engine is disposed while
    // the schema object still exists.
    ~PgWorkspace() { engine->dispose(); }

    // Points the listener at this schema under the owner's login. The repair tests depend on that
    // role being able to recreate functions and triggers.
    db::PostgresOptions owner_address() const
    {
        return server.options(server.owner_user, server.owner_password, schema.name());
    }
    db::SessionFactory factory() const { return factory_with_role(engine, QStringLiteral("org")); }

    test::PgServer server;
    test::PgSchema schema;
    db::EnginePtr engine;
};

// Short intervals keep the reconnect and polling tests quick: the pause after a failure starts at
// 200 ms and is capped at 400 ms. Fields not set here keep their defaults.
WorkspaceRealtimeTiming quick_timing()
{
    WorkspaceRealtimeTiming t;
    t.poll_interval = 100ms;
    t.listener.wake = 100ms;
    t.listener.backoff_initial = 200ms;
    t.listener.backoff_max = 400ms;
    return t;
}

} // namespace

class TestWorkspaceRealtime : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void backoff_doubles_up_to_the_cap()
    {
        std::vector<std::chrono::milliseconds> waits { 1000ms };
        // Each pause is computed from the last one. After 8000 ms doubling would give 16000 ms, so
        // the cap makes it 15000 ms, and it stays there.
        while (waits.size() < 7)
            waits.push_back(OrgDBNotifyListener::next_backoff(waits.back(), 15000ms));
        QCOMPARE(waits,
            (std::vector<std::chrono::milliseconds> { 1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms, 15000ms }));
    }

    // The server refuses; the listener reports false and sits in a one-minute
    // pause, which stop() must cut short.
    void stop_ends_a_backoff_at_once()
    {
        test::LogCapture capture;
        WorkspaceRealtimeTiming timing;
        // Initial pause and cap are equal, so the first failure already leads to the full minute.
        // A stop that waited for the pause would be plainly visible.
        timing.listener.backoff_initial = 60s;
        timing.listener.backoff_max = 60s;
        QTemporaryDir dir;
        const db::EnginePtr engine = db::Engine::sqlite(dir.filePath("w.db"));
        test::open_workspace(engine);
        {
            WorkspaceRealtime realtime(nullptr, timing);
            QSignalSpy status(&realtime, &WorkspaceRealtime::workspace_notify_status_changed);
            // The factory and the address are independent: data comes from the SQLite file while
            // the listener tries a PostgreSQL port, so no cluster is needed.
            realtime.apply(factory_with_role(engine, QStringLiteral("org")), loopback(refused_port()));
            // The false status shows that the attempt has failed. Polling must already be running
            // by then, and the thread must still be alive in its pause.
            QVERIFY(wait_for_status(status, false));
            QVERIFY(realtime.is_polling());
            // QPointer turns null when the object is destroyed, which tells a released listener
            // from one that was merely detached from the realtime object.
            QPointer<OrgDBNotifyListener> listener = realtime.listener();
            QVERIFY(listener && listener->isRunning());

            realtime.stop_and_wait();
            QVERIFY(!realtime.listener());
            QVERIFY(listener.isNull()); // ended within the first wait, so released at once
            QVERIFY(!realtime.is_polling());
            // This text is logged when a listener outlives its stop waits, so its absence confirms
            // that the pause was cut short.
            QVERIFY(!logged(capture, QStringLiteral("still running")));
        }
        QVERIFY(logged(capture, QStringLiteral("Org DB notify listener error: ")));
        QVERIFY(!logged(capture, QStringLiteral("secret"))); // the password never reaches a log line
        engine->dispose();
    }

    void poll_reports_marker_changes_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgres") << QStringLiteral("postgres");
    }

    void poll_reports_marker_changes()
    {
        QFETCH(QString, dialect);
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
        // Both rows work in the directory owned by the test object, which lasts until the whole
        // test class is done.
        test::TestDatabase database(dialect, m_dir.path());
        test::open_workspace(database.engine());

        WorkspacePoll poll(1h); // ticks are driven by hand
        // The factory is set before start(), which reads the database for its first marker.
        poll.set_factory(db::SessionFactory(database.engine()));
        QSignalSpy changed(&poll, &WorkspacePoll::changed);
        QVERIFY(poll.start());
        // A second start() returns false and leaves the running poll as it is.
        QVERIFY(!poll.start());
        QVERIFY(poll.marker());
        QCOMPARE(poll.marker()->note_count, 0);

        // The marker taken by start() is the baseline, so a tick without writes has nothing to
        // report.
        poll.tick();
        QCOMPARE(changed.size(), 0);

        const qint64 first = insert_note(database.engine(), QStringLiteral("первая"));
        poll.tick();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(poll.marker()->note_count, 1);
        QCOMPARE(poll.marker()->note_max_id, first);
        // The previous tick stored the new marker, so the same insert is not reported twice.
        poll.tick();
        QCOMPARE(changed.size(), 1);

        // Same count, higher id: still a change.
        exec(database.engine(), QStringLiteral("DELETE FROM notes WHERE id = ?"), { first });
        // The delete and the insert fall between two ticks, so the poll sees a count of 1 both
        // times. Only the highest id tells the two states apart.
        insert_note(database.engine(), QStringLiteral("вторая"));
        poll.tick();
        QCOMPARE(changed.size(), 2);

        // Two writes, a project and its event, are followed by one tick and give one signal: the
        // count goes from 2 to 3, not to 4.
        const qint64 project = insert_project(database.engine(), QStringLiteral("0373100000125000001"));
        exec(database.engine(),
            QStringLiteral("INSERT INTO project_events (project_id, \"timestamp\", event_type) VALUES (?, ?, ?)"),
            { project, QStringLiteral("2025-03-14 11:00:00"), QStringLiteral("project_created") });
        poll.tick();
        QCOMPARE(changed.size(), 3);
        QVERIFY(poll.marker()->project_event_at);
        QCOMPARE(poll.marker()->project_count, 1);

        // Stopping drops the marker, so a later start has to take a new baseline. Stopping again
        // returns false.
        QVERIFY(poll.stop());
        QVERIFY(!poll.marker());
        QVERIFY(!poll.stop());
    }

    // No address for the listener: polling starts at once, a change gives a
    // "poll" mask, and a local workspace stops it all.
    void missing_address_polls_at_once()
    {
        test::LogCapture capture;
        QTemporaryDir dir;
        const db::EnginePtr engine = db::Engine::sqlite(dir.filePath("w.db"));
        test::open_workspace(engine);
        WorkspaceRealtime realtime(nullptr, quick_timing());
        QSignalSpy masks(&realtime, &WorkspaceRealtime::workspace_data_changed);

        realtime.apply(factory_with_role(engine, QStringLiteral("org")), std::nullopt);
        // Checked without running the event loop: with no address, apply() itself starts the poll
        // and has no reason to schedule a delayed fallback.
        QVERIFY(realtime.is_polling());
        QVERIFY(!realtime.is_fallback_scheduled());
        QVERIFY(!realtime.listener());
        QVERIFY(logged(capture, QStringLiteral("Skipping org DB notify listener start: missing DSN")));
        QVERIFY(logged(capture, QStringLiteral("Realtime state: disabled ; polling: running ; reason=missing_dsn")));

        insert_note(engine, QStringLiteral("заметка"));
        const auto mask = wait_for_mask(masks, [](const QVariantMap &) { return true; });
        QVERIFY(mask);
        // A marker shows that something changed but names no table, so the mask has an empty table
        // list and asks for a full reload.
        QCOMPARE(mask->value("source").toString(), QStringLiteral("poll"));
        QCOMPARE(mask->value("full_reload").toBool(), true);
        QCOMPARE(mask->value("tables").toStringList(), QStringList());

        // The same factory data under the "local" role must end polling, again before apply()
        // returns.
        realtime.apply(factory_with_role(engine, QStringLiteral("local")), std::nullopt);
        QVERIFY(!realtime.is_polling());
        QVERIFY(logged(capture, QStringLiteral("Workspace polling stopped")));
        engine->dispose();
    }

    // The listener hangs in its connection attempt: the fallback starts
    // polling; at shut-down the listener outlives both waits and is kept
    // until its attempt ends, never destroyed while it runs.
    void fallback_polls_while_the_listener_hangs()
    {
        test::LogCapture capture;
        // Declared before the realtime object so that the port stays open for as long as the
        // listener may be connecting to it.
        SilentServer silent;
        QTemporaryDir dir;
        const db::EnginePtr engine = db::Engine::sqlite(dir.filePath("w.db"));
        test::open_workspace(engine);
        WorkspaceRealtimeTiming timing = quick_timing();
        timing.fallback_delay = 100ms;
        // Much shorter than a connection timeout, so the waits in stop_and_wait() run out while
        // the listener is still blocked.
        timing.stop_wait = 200ms;
        {
            WorkspaceRealtime realtime(nullptr, timing);
            realtime.apply(factory_with_role(engine, QStringLiteral("org")), loopback(silent.port()));
            // No event loop has run since apply(), so the 100 ms fallback can only be scheduled
            // here. Polling starts once the timer is served by the wait below.
            QVERIFY(realtime.is_fallback_scheduled());
            QCOMPARE(realtime.fallback_reason(), QStringLiteral("startup_timeout"));
            QVERIFY(!realtime.is_polling());
            QTRY_VERIFY_WITH_TIMEOUT(realtime.is_polling(), kLong);
            QVERIFY(logged(capture,
                QStringLiteral(
                    "Realtime disabled: fallback to polling (scheduled) reason=startup_timeout delay_ms=100")));
            QVERIFY(logged(capture, QStringLiteral("reason=startup_timeout")));
            QVERIFY(logged(capture, QStringLiteral("Realtime disabled: fallback to polling")));

            // Taken before the stop, because realtime.listener() returns null afterwards even
            // though the thread is still running.
            QPointer<OrgDBNotifyListener> listener = realtime.listener();
            QVERIFY(listener);
            realtime.stop_and_wait();
            QVERIFY(!realtime.is_polling());
            QVERIFY(!realtime.listener());
            QVERIFY(logged(capture, QStringLiteral("Org DB notify listener still running after stop")));
            QVERIFY(listener); // still connecting: kept
            // The release happens once the connection attempt has ended, and it needs this event
            // loop. The realtime object stays in scope until then.
            QTRY_VERIFY_WITH_TIMEOUT(listener.isNull(), kLong);
        }
        engine->dispose();
    }

    // A real write by another connection reaches the GUI thread as a mask;
    // so do a foreign table and a payload that is not JSON.
    void notifications_reach_the_gui_thread()
    {
        VY_REQUIRE_PG(pg);
        test::LogCapture capture;
        PgWorkspace ws(pg);
        WorkspaceRealtime realtime; // production intervals
        QSignalSpy status(&realtime, &WorkspaceRealtime::workspace_notify_status_changed);
        QSignalSpy masks(&realtime, &WorkspaceRealtime::workspace_data_changed);
        bool on_gui_thread = true;
        connect(&realtime, &WorkspaceRealtime::workspace_data_changed, this,
            [&] { on_gui_thread = on_gui_thread && QThread::currentThread() == qApp->thread(); });

        realtime.apply(ws.factory(), ws.owner_address());
        // The fallback is armed while the listener connects and is cancelled by the first true
        // status, so polling never begins when the connection succeeds in time.
        QVERIFY(realtime.is_fallback_scheduled());
        QVERIFY(wait_for_status(status, true));
        QVERIFY(realtime.is_listener_active());
        QVERIFY(!realtime.is_fallback_scheduled());
        QVERIFY(!realtime.is_polling());
        QVERIFY(logged(capture, QStringLiteral("Starting org DB notify listener channel=vy_changes")));
        QVERIFY(logged(capture, QStringLiteral("Realtime enabled: LISTEN vy_changes")));
        QVERIFY(
            logged(capture, QStringLiteral("Realtime state: enabled ; polling: stopped ; reason=listener_connected")));

        const qint64 id = insert_project(ws.engine, QStringLiteral("0373100000125000042"));
        // The filter looks at the schema as well as the table, since other schemas in this
        // database use the same channel.
        const auto insert = wait_for_mask(masks, from_schema(ws.schema.name(), QStringLiteral("projects")));
        QVERIFY(insert);
        // A watched table is named in the list and the row is identified by its id, so no full
        // reload is requested.
        QCOMPARE(insert->value("tables").toStringList(), QStringList { "projects" });
        QCOMPARE(insert->value("op").toString(), QStringLiteral("INSERT"));
        QCOMPARE(insert->value("row_id").toLongLong(), id);
        QCOMPARE(insert->value("source").toString(), QStringLiteral("notify"));
        QCOMPARE(insert->value("full_reload").toBool(), false);
        QVERIFY(insert->value("raw_payload").toString().contains(ws.schema.name()));

        // Another schema's trigger notifies on the same channel: its row ids
        // are not ours, so its notice reaches no page. The next notice of our
        // own comes through alone.
        const QString other_schema
            = QStringLiteral(R"({"schema":"%1_other","table":"projects","op":"DELETE","id":%2})")
                  .arg(ws.schema.name())
                  .arg(id);
        // The foreign name is our own with "_other" appended, so it contains ours: a filter that
        // only searched for the name or compared a prefix would let this payload through.
        exec(ws.engine, QStringLiteral("SELECT pg_notify(?, ?)"), { VY_NOTIFY_CHANNEL, other_schema });
        const QString marker
            = QStringLiteral(R"({"schema":"%1","table":"notes","op":"UPDATE","id":1})").arg(ws.schema.name());
        exec(ws.engine, QStringLiteral("SELECT pg_notify(?, ?)"), { VY_NOTIFY_CHANNEL, marker });
        // PostgreSQL delivers in commit order, so once the marker has arrived the earlier foreign
        // notice would have arrived too. That makes its absence provable without a fixed delay.
        QVERIFY(wait_for_mask(masks, [&](const QVariantMap &m) { return m.value("raw_payload") == marker; }));
        for (const QList<QVariant> &args : masks)
            QVERIFY2(args.at(0).toMap().value("raw_payload") != other_schema, qPrintable(other_schema));

        // Payloads of our own making carry the schema name so that no other
        // test's notification is taken for them.
        const QString foreign_payload
            = QStringLiteral(R"({"schema":"%1","table":"files","op":"insert","id":"7"})").arg(ws.schema.name());
        // The payload also tests normalisation: the op "insert" comes out as "INSERT" and the id
        // given as the string "7" reads as the number 7.
        exec(ws.engine, QStringLiteral("SELECT pg_notify(?, ?)"), { VY_NOTIFY_CHANNEL, foreign_payload });
        const auto foreign
            = wait_for_mask(masks, [&](const QVariantMap &m) { return m.value("raw_payload") == foreign_payload; });
        QVERIFY(foreign);
        // The unknown table is kept under "table" for information, but the list stays empty and a
        // full reload takes its place.
        QCOMPARE(foreign->value("tables").toStringList(), QStringList());
        QCOMPARE(foreign->value("table").toString(), QStringLiteral("files"));
        QCOMPARE(foreign->value("op").toString(), QStringLiteral("INSERT"));
        QCOMPARE(foreign->value("row_id").toLongLong(), 7);
        QCOMPARE(foreign->value("full_reload").toBool(), true);
        QVERIFY(logged(capture, QStringLiteral("Workspace notify table not recognized: files")));

        // The opening brace makes it resemble JSON, yet parsing fails. With no table to go by, the
        // mask falls back to a full reload and keeps the raw text.
        const QString broken_payload = QStringLiteral("{broken ") + ws.schema.name();
        exec(ws.engine, QStringLiteral("SELECT pg_notify(?, ?)"), { VY_NOTIFY_CHANNEL, broken_payload });
        const auto broken
            = wait_for_mask(masks, [&](const QVariantMap &m) { return m.value("raw_payload") == broken_payload; });
        QVERIFY(broken);
        QVERIFY(broken->value("table").isNull());
        QCOMPARE(broken->value("full_reload").toBool(), true);
        QVERIFY(logged(capture, QStringLiteral("Failed to parse workspace notify payload: ") + broken_payload));
        QVERIFY(on_gui_thread);
        QVERIFY(!logged(capture, pg.owner_password));

        // A local workspace stops everything.
        QPointer<OrgDBNotifyListener> listener = realtime.listener();
        // The listener thread is idle in its wait for notifications, so it ends within the stop
        // wait and the object is already gone when apply() returns.
        realtime.apply(factory_with_role(ws.engine, QStringLiteral("local")), std::nullopt);
        QVERIFY(!realtime.listener());
        QVERIFY(!realtime.is_listener_active());
        QVERIFY(!realtime.is_polling());
        QVERIFY(!realtime.is_fallback_scheduled());
        QVERIFY(listener.isNull());
    }

    // A listener with production timing ends within one stop wait.
    void stop_ends_listening_within_the_wait()
    {
        VY_REQUIRE_PG(pg);
        PgWorkspace ws(pg);
        // Used directly, without the realtime object around it, so the timing measured below is
        // that of the thread alone.
        OrgDBNotifyListener listener(ws.owner_address());
        // Queued onto this thread, as the context receives it (a spy would be
        // called on the listener's thread).
        QList<bool> statuses;
        QObject receiver;
        // The receiver lives on the test's thread, so the queued lambda runs there and the list
        // needs no lock. QTRY_VERIFY keeps the event loop turning to deliver it.
        connect(
            &listener, &OrgDBNotifyListener::status_changed, &receiver, [&](bool active) { statuses << active; },
            Qt::QueuedConnection);
        listener.start();
        QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(true), kLong);
        // The process id is positive while connected and returns to 0 when the thread has
        // finished.
        QVERIFY(listener.backend_pid() > 0);
        listener.stop();
        QVERIFY(listener.wait(QDeadlineTimer(2000)));
        QCOMPARE(listener.backend_pid(), 0);
    }

    // The server drops the listening connection: polling takes over, the
    // listener comes back with its pause, polling stops and everything is
    // reloaded, since nothing sent meanwhile is replayed.
    void reconnects_after_the_connection_is_killed()
    {
        VY_REQUIRE_PG(pg);
        test::LogCapture capture;
        PgWorkspace ws(pg);
        WorkspaceRealtime realtime(nullptr, quick_timing());
        QSignalSpy status(&realtime, &WorkspaceRealtime::workspace_notify_status_changed);
        QSignalSpy masks(&realtime, &WorkspaceRealtime::workspace_data_changed);
        realtime.apply(ws.factory(), ws.owner_address());
        QVERIFY(wait_for_status(status, true));
        // An unreadable payload or an unknown table also asks for a full reload, but those masks
        // carry raw text. Only the reload after a reconnect has none.
        const auto is_reload
            = [](const QVariantMap &m) { return m.value("full_reload").toBool() && m.value("raw_payload").isNull(); };
        QVERIFY(std::none_of(masks.begin(), masks.end(), [&](const QList<QVariant> &args) {
            return is_reload(args.at(0).toMap());
        })); // the first connect asks for no reload

        // The id has to be read before the kill, both to name the process and to compare with the
        // new connection afterwards.
        const int pid = realtime.listener()->backend_pid();
        QVERIFY(pid > 0);
        // Removes the first true status, so the one awaited after the kill can only come from a
        // reconnect.
        status.clear();
        // A separate administrative login does this, because PostgreSQL does not let an ordinary
        // role end the session of another role.
        const db::EnginePtr admin = db::Engine::postgres(pg.options(pg.admin_user, pg.admin_password));
        {
            db::Session s(admin);
            QVERIFY(s.fetch_value(QStringLiteral("SELECT pg_terminate_backend(?)"), { pid }).toBool());
        }
        admin->dispose();

        // Loss first, then recovery. The false status starts polling, and the true one has to have
        // stopped it again by the time it is seen here.
        QVERIFY(wait_for_status(status, false));
        QVERIFY(wait_for_status(status, true));
        QVERIFY(!realtime.is_polling());
        QVERIFY(realtime.is_listener_active());
        QVERIFY(logged(capture, QStringLiteral("Org DB notify listener error: ")));
        QVERIFY(logged(capture, QStringLiteral("reason=listener_disconnected")));
        QVERIFY(logged(capture, QStringLiteral("Workspace polling stopped")));
        // Each PostgreSQL connection has its own server process, so a different id confirms a new
        // connection.
        QVERIFY(realtime.listener()->backend_pid() != pid);

        const auto reload = wait_for_mask(masks, is_reload);
        QVERIFY(reload);
        QCOMPARE(reload->value("source").toString(), QStringLiteral("notify"));
        QCOMPARE(reload->value("tables").toStringList(), QStringList());

        // The reload covers the gap, and this write shows that the new connection is subscribed
        // again.
        insert_note(ws.engine, QStringLiteral("после переподключения"));
        QVERIFY(wait_for_mask(masks, from_schema(ws.schema.name(), QStringLiteral("notes"))));
    }

    // Binding another database replaces the listener; binding the same one
    // again keeps it.
    void another_binding_replaces_the_listener()
    {
        VY_REQUIRE_PG(pg);
        PgWorkspace first(pg);
        PgWorkspace second(pg);
        WorkspaceRealtime realtime(nullptr, quick_timing());
        QSignalSpy status(&realtime, &WorkspaceRealtime::workspace_notify_status_changed);
        QSignalSpy masks(&realtime, &WorkspaceRealtime::workspace_data_changed);

        realtime.apply(first.factory(), first.owner_address());
        QVERIFY(wait_for_status(status, true));
        QPointer<OrgDBNotifyListener> old = realtime.listener();
        // An equal address must leave the running thread alone: the pointer is compared, not just
        // the state.
        realtime.apply(first.factory(), first.owner_address());
        QCOMPARE(realtime.listener(), old.data());

        // Without this, the true status of the first listener would satisfy the wait for the
        // second.
        status.clear();
        realtime.apply(second.factory(), second.owner_address());
        QVERIFY(realtime.listener() != old.data());
        QVERIFY(realtime.listener()->serves(second.owner_address()));
        // The replaced listener may need the event loop to be released, so its end is awaited
        // rather than checked at once.
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), kLong);
        QVERIFY(wait_for_status(status, true));
        insert_note(second.engine, QStringLiteral("новая база"));
        // Matching the second schema shows that the new listener serves the new binding and not
        // the old one.
        QVERIFY(wait_for_mask(masks, from_schema(second.schema.name(), QStringLiteral("notes"))));
    }

    void trigger_repair_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("as_owner");
        QTest::addColumn<bool>("repaired");
        // CASCADE also removes the triggers that call the function, so the repair has to restore
        // both. The %1 is filled with the quoted schema name.
        QTest::newRow("function missing")
            << QStringLiteral("DROP FUNCTION %1.vy_notify_change() CASCADE") << true << true;
        // Here the function survives and a single trigger is gone, so checking for the function
        // alone would miss the damage.
        QTest::newRow("one trigger missing")
            << QStringLiteral("DROP TRIGGER notify_workspace_change_notes ON %1.notes") << true << true;
        QTest::newRow("function missing, no rights")
            << QStringLiteral("DROP FUNCTION %1.vy_notify_change() CASCADE") << false << false;
    }

    void trigger_repair()
    {
        QFETCH(QString, damage);
        QFETCH(bool, as_owner);
        QFETCH(bool, repaired);
        VY_REQUIRE_PG(pg);
        test::LogCapture capture;
        PgWorkspace ws(pg);
        // The workspace arrives with its triggers installed, so the damage is done now, before the
        // listener makes its first check. It runs as the owner in every row, including the one
        // that later listens without rights.
        ws.schema.exec_as_owner(damage.arg(db::quote_identifier(ws.schema.name())));
        const db::PostgresOptions address
            = as_owner ? ws.owner_address() : pg.options(pg.app_user, pg.app_password, ws.schema.name());

        WorkspaceRealtime realtime(nullptr, quick_timing());
        QSignalSpy status(&realtime, &WorkspaceRealtime::workspace_notify_status_changed);
        QSignalSpy masks(&realtime, &WorkspaceRealtime::workspace_data_changed);
        realtime.apply(ws.factory(), address);
        // The first status is already the outcome: true after a successful repair, false when the
        // repair was refused.
        QVERIFY(status.wait(kLong));
        QCOMPARE(status.first().at(0).toBool(), repaired);
        QVERIFY(logged(
            capture, QStringLiteral("Realtime DB triggers mismatch; attempting to install/repair realtime triggers")));
        if (repaired) {
            QVERIFY(logged(capture, QStringLiteral("Realtime triggers repaired successfully")));
            // Notes is the table whose trigger is dropped in the second row, so a mask for it
            // exercises the repaired trigger and function together.
            insert_note(ws.engine, QStringLiteral("после ремонта"));
            QVERIFY(wait_for_mask(masks, from_schema(ws.schema.name(), QStringLiteral("notes"))));
        } else {
            QVERIFY(logged(capture, QStringLiteral("Realtime trigger repair failed while executing SQL snippet: ")));
            QVERIFY(logged(capture,
                QStringLiteral("Realtime triggers not installed and insufficient privileges; realtime disabled; "
                               "falling back to polling.")));
            // No stop() was called, so the thread must end on its own. With the short pauses used
            // here, a listener that kept retrying would never finish.
            QVERIFY(realtime.listener()->wait(QDeadlineTimer(kLong))); // no more attempts
            QVERIFY(realtime.is_polling());
            QVERIFY(!realtime.is_listener_active());
        }
    }

    // A storage user that owns its schema but may not create schemas on the
    // database repairs its triggers all the same.
    void trigger_repair_by_a_schema_owner_without_create_on_the_database()
    {
        VY_REQUIRE_PG(pg);
        test::LogCapture capture;
        const test::PgSchemaOwner owner(pg, QStringLiteral("rtown"));
        // The same restricted login serves the workspace and the listener, so no stronger role can
        // do the repair for it.
        const db::EnginePtr engine = db::Engine::postgres(owner.options());
        test::open_workspace(engine);
        // The name has no schema, so PostgreSQL resolves it through the search path of this
        // engine's connection.
        exec(engine, QStringLiteral("DROP FUNCTION vy_notify_change() CASCADE"));

        {
            WorkspaceRealtime realtime(nullptr, quick_timing());
            QSignalSpy status(&realtime, &WorkspaceRealtime::workspace_notify_status_changed);
            QSignalSpy masks(&realtime, &WorkspaceRealtime::workspace_data_changed);
            realtime.apply(factory_with_role(engine, QStringLiteral("org")), owner.options());
            QVERIFY(status.wait(kLong));
            // PostgreSQL refuses CREATE SCHEMA IF NOT EXISTS to a role without CREATE on the
            // database, even if the schema exists. The repair must therefore not depend on that
            // statement succeeding.
            QCOMPARE(status.first().at(0).toBool(), true);
            QVERIFY(logged(capture, QStringLiteral("Realtime triggers repaired successfully")));
            insert_note(engine, QStringLiteral("после ремонта"));
            QVERIFY(wait_for_mask(masks, from_schema(owner.schema(), QStringLiteral("notes"))));
        }
        // The inner block has already destroyed the realtime object, so nothing polls through this
        // engine when it is disposed.
        engine->dispose();
    }
};

QTEST_GUILESS_MAIN(TestWorkspaceRealtime)
#include "tst_workspace_realtime.moc"
