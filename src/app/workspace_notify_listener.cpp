/*
 * Runs the listening thread: each pass of run() opens a connection, checks and if need be repairs
 * the triggers, sends LISTEN and then passes notifications on until something throws. An exception
 * is the way out of every depth: ListenerStopped ends the thread, while other failures close the
 * connection and go through back_off() to a new pass. Triggers that cannot be put right end the
 * thread without a retry. The owner's thread shares only the two atomics and the mutex with its
 * condition variable; the connection never leaves run() and what it calls.
 */
#include "app/workspace_notify_listener.h"

#include "storage/dialect.h"
#include "storage/libpq_thread.h"
#include "app/workspace_change_mask.h"
#include "app/workspace_notify.h"
#include "log/log.h"
#include "modules/core/thread_hand_over.h"

#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vy {

namespace {

// Thrown out of any wait once stop() was called; ends the thread quietly.
struct ListenerStopped { };

// Carries the server's SQLSTATE next to the text, so that repair_triggers() can tell a missing
// right from other errors. The code is empty for failures found on the connection itself. Trimming
// removes the line break that libpq puts at the end of its messages.
class ListenerDbError : public std::runtime_error {
public:
    ListenerDbError(const QString &message, QString sqlstate = {})
        : std::runtime_error(message.trimmed().toStdString())
        , m_sqlstate(std::move(sqlstate))
    {
    }
    const QString &sqlstate() const { return m_sqlstate; }

private:
    QString m_sqlstate;
};

const QString kInsufficientPrivilege = QStringLiteral("42501");

QString connection_error(PGconn *conn)
{
    return QString::fromUtf8(PQerrorMessage(conn));
}

// "Realtime trigger repair failed while executing SQL snippet" shows this much.
QString snippet(const QString &sql)
{
    // Folds line breaks and indentation into single spaces, so the multi-line function statement
    // stays on one log line.
    const QString flat = sql.simplified();
    return flat.size() > 300 ? flat.left(300) + QStringLiteral("...") : flat;
}

} // namespace

// The listener's own libpq connection. Every query waits on the socket in
// steps of the wake interval, so stop() interrupts it as well.
class OrgDBNotifyListener::Connection {
public:
    using Row = std::vector<std::optional<QString>>;

    Connection(const db::PostgresOptions &address, const std::atomic<bool> &stop, std::chrono::milliseconds wake)
        : m_stop(stop)
        , m_wake(wake)
    {
        // Each value is its own parameter: nothing from the configuration is
        // ever parsed as part of a connection string.
        std::vector<std::pair<const char *, QByteArray>> params;
        params.emplace_back("host", address.host.toUtf8());
        // An entry left out is not the same as a wrong one: libpq then uses its own default for
        // the port, and for the password its other sources, such as the password file.
        if (address.port)
            params.emplace_back("port", QByteArray::number(*address.port));
        params.emplace_back("dbname", address.database.toUtf8());
        params.emplace_back("user", address.user.toUtf8());
        if (!address.password.isEmpty())
            params.emplace_back("password", address.password.toUtf8());
        params.emplace_back("connect_timeout", QByteArray::number(address.connect_timeout_s));
        params.emplace_back("client_encoding", QByteArrayLiteral("UTF8"));

        std::vector<const char *> keywords;
        std::vector<const char *> values;
        // The arrays only borrow the bytes held in params, so params must stay alive and unchanged
        // until PQconnectdbParams() has returned.
        for (const auto &[key, value] : params) {
            keywords.push_back(key);
            values.push_back(value.constData());
        }
        // libpq takes no length: it reads the keywords up to the null pointer.
        keywords.push_back(nullptr);
        values.push_back(nullptr);

        // The final 0 switches off the expansion of dbname, so a database called "a=b" is taken as
        // a name and not as a list of settings.
        m_conn = PQconnectdbParams(keywords.data(), values.data(), 0);
        if (!m_conn)
            throw ListenerDbError(QStringLiteral("out of memory"));
        if (PQstatus(m_conn) != CONNECTION_OK) {
            // The text belongs to the connection and must be copied before PQfinish() frees it.
            // The destructor does not run when a constructor throws, so the connection is closed
            // by hand here.
            const QString message = connection_error(m_conn);
            PQfinish(m_conn);
            m_conn = nullptr;
            throw ListenerDbError(message);
        }
    }

    ~Connection()
    {
        if (m_conn)
            PQfinish(m_conn);
    }

    // A copy would close the same PGconn a second time.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    PGconn *get() const { return m_conn; }

    // Runs one statement with text parameters ($1, $2, ...) and gives its rows.
    std::vector<Row> exec(const QString &sql, const QStringList &params = {})
    {
        const QByteArray text = sql.toUtf8();
        // All parameters are encoded before a pointer is taken, and encoded outlives the send
        // call, which reads the bytes through those pointers.
        std::vector<QByteArray> encoded;
        for (const QString &p : params)
            encoded.push_back(p.toUtf8());
        std::vector<const char *> values;
        for (const QByteArray &p : encoded)
            values.push_back(p.constData());

        // Without a type list the server infers each parameter's type, and the last 0 asks for
        // results as text. This call accepts a single statement, which is why the trigger SQL is
        // run from a list and not as one script.
        if (!PQsendQueryParams(m_conn, text.constData(), int(values.size()), nullptr,
                values.empty() ? nullptr : values.data(), nullptr, nullptr, 0))
            throw ListenerDbError(connection_error(m_conn));

        std::vector<Row> rows;
        std::optional<ListenerDbError> failure;
        // Results must be fetched until PQgetResult() gives null, or the connection refuses the
        // next statement. An error is therefore kept, the first one only, and thrown after the
        // loop.
        for (;;) {
            // PQgetResult() would block where stop() cannot reach it, so it is called only once a
            // result is complete. A stop during the wait leaves a half-read query behind, which is
            // harmless because run() then drops the connection.
            while (PQisBusy(m_conn))
                wait_and_read();
            PGresult *raw = PQgetResult(m_conn);
            if (!raw)
                break;
            const std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
            const ExecStatusType status = PQresultStatus(raw);
            if (status == PGRES_TUPLES_OK) {
                for (int r = 0; r < PQntuples(raw); ++r) {
                    Row row;
                    for (int c = 0; c < PQnfields(raw); ++c) {
                        if (PQgetisnull(raw, r, c))
                            row.emplace_back(std::nullopt);
                        else
                            row.emplace_back(QString::fromUtf8(PQgetvalue(raw, r, c)));
                    }
                    rows.push_back(std::move(row));
                }
            } else if (status != PGRES_COMMAND_OK && !failure) {
                // Errors raised by libpq itself have no SQLSTATE; the field is then null and the
                // code stays empty.
                const char *state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
                failure.emplace(
                    QString::fromUtf8(PQresultErrorMessage(raw)), state ? QString::fromLatin1(state) : QString());
            }
        }
        if (failure)
            throw *failure;
        // The connection may have broken while results were read; the rows are then given up in
        // favour of an error, which makes run() connect again.
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw ListenerDbError(connection_error(m_conn));
        return rows;
    }

    // Waits up to the wake interval for input and reads what came; throws
    // ListenerStopped once stop() was called, ListenerDbError when the
    // connection failed.
    void wait_and_read()
    {
        // Looked at before and after the wait: before, so that an earlier stop() does not cost
        // another interval; after, so that input arriving together with a stop is not processed.
        if (m_stop.load())
            throw ListenerStopped {};
        const auto socket = PQsocket(m_conn);
        if (socket < 0)
            throw ListenerDbError(QStringLiteral("connection has no socket"));
#ifdef _WIN32
        WSAPOLLFD fd {};
        fd.fd = SOCKET(socket);
        fd.events = POLLRDNORM;
        const int ready = WSAPoll(&fd, 1, int(m_wake.count()));
#else
        pollfd fd {};
        fd.fd = socket;
        fd.events = POLLIN;
        const int ready = ::poll(&fd, 1, int(m_wake.count()));
#endif
        if (m_stop.load())
            throw ListenerStopped {};
        // When nothing arrived in the interval, this returns without reading. Callers must loop
        // and test their own condition again, as a return does not mean that data came.
        if (ready > 0 && !PQconsumeInput(m_conn))
            throw ListenerDbError(connection_error(m_conn));
    }

private:
    PGconn *m_conn = nullptr;
    // Refers to the listener's own flag. The connection is a local of run(), so the flag outlives
    // it.
    const std::atomic<bool> &m_stop;
    const std::chrono::milliseconds m_wake;
};

OrgDBNotifyListener::OrgDBNotifyListener(db::PostgresOptions address, QObject *parent, NotifyListenerTiming timing)
    : QThread(parent)
    , m_address(std::move(address))
    , m_timing(timing)
{
}

OrgDBNotifyListener::~OrgDBNotifyListener()
{
    // The order is fixed: wait() would not return while the thread still listens, and the
    // hand-over may be taken only after the thread has ended.
    stop();
    wait();
    // What run() wrote is ours now that the thread has ended.
    take_hand_over(this);
}

void OrgDBNotifyListener::stop()
{
    {
        // The flag is atomic, yet it is set under the mutex: otherwise it could change between the
        // test and the sleep in wait_backoff(), and the wake-up would be lost for the whole pause.
        const std::lock_guard lock(m_mutex);
        m_stop.store(true);
    }
    // This wakes wait_backoff() only. A wait on the socket sees the flag when its interval ends,
    // by default within 1000 ms.
    m_wake.notify_all();
}

bool OrgDBNotifyListener::serves(const db::PostgresOptions &address) const
{
    // Password and connect timeout count as well. The schema is compared as written, so an empty
    // one differs from the very name it would resolve to.
    return m_address.host == address.host && m_address.port == address.port && m_address.database == address.database
        && m_address.user == address.user && m_address.password == address.password
        && m_address.schema == address.schema && m_address.connect_timeout_s == address.connect_timeout_s;
}

std::chrono::milliseconds OrgDBNotifyListener::next_backoff(
    std::chrono::milliseconds current, std::chrono::milliseconds max)
{
    // With a maximum of 15000 ms, 4000 gives 8000, and 8000 gives 15000 instead of 16000.
    return std::min(current * 2, max);
}

QString OrgDBNotifyListener::schema() const
{
    const QString name = m_address.schema.trimmed();
    return name.isEmpty() ? get_org_schema_name() : name;
}

void OrgDBNotifyListener::run()
{
    // However the thread ends, it frees libpq's state of this thread (before
    // wait() returns to the owner) and the destructor takes over what it wrote.
    const struct ThreadEnd {
        const void *object;
        // thread_end is the first local of run() and so is destroyed last, after any Connection
        // has been closed, whichever way the function is left.
        ~ThreadEnd()
        {
            db::release_libpq_thread_state();
            announce_hand_over(object);
        }
    } thread_end { this };
    std::chrono::milliseconds backoff = m_timing.backoff_initial;
    // Nothing sets the flag back, so a listener that was stopped once leaves here at once if it is
    // started again.
    while (!m_stop.load()) {
        try {
            // Lives inside the try block: an exception closes it before the handler runs, so no
            // connection is held open during the pause.
            Connection connection(m_address, m_stop, m_timing.wake);
            // Returns instead of backing off, since a new connection would find the same triggers.
            // m_backend_pid is already 0 here, as it starts so and back_off() clears it before
            // every further pass.
            if (check_triggers(connection) == Check::Failed) {
                Q_EMIT status_changed(false);
                return;
            }
            // LISTEN takes an identifier and no parameters, hence the quoting. Listeners are told
            // true only after it has succeeded.
            connection.exec(QStringLiteral("LISTEN ") + db::quote_identifier(VY_NOTIFY_CHANNEL));
            m_backend_pid.store(PQbackendPID(connection.get()));
            Q_EMIT status_changed(true);
            // A later outage starts again with the short pause instead of the one the last outage
            // had grown to.
            backoff = m_timing.backoff_initial;
            listen(connection);
        } catch (const ListenerStopped &) {
            // A requested stop is no failure, so neither a log entry nor status_changed(false)
            // follows.
            break;
        } catch (const std::exception &e) {
            if (!back_off(QString::fromUtf8(e.what()), backoff))
                break;
        } catch (...) {
            if (!back_off(QStringLiteral("unknown failure"), backoff))
                break;
        }
    }
    m_backend_pid.store(0);
}

void OrgDBNotifyListener::listen(Connection &connection)
{
    // Settled once per connection, so that the environment is not read again for every message.
    const QString own_schema = schema();
    while (!m_stop.load()) {
        // Emptied before each wait: notifications may already have been read from the socket along
        // with the answer to LISTEN, and the socket would not report those again.
        while (PGnotify *raw = PQnotifies(connection.get())) {
            const std::unique_ptr<PGnotify, decltype(&PQfreemem)> notify(raw, &PQfreemem);
            const QString payload = QString::fromUtf8(raw->extra);
            if (is_notify_of_other_schema(payload, own_schema)) {
                VY_LOG_DEBUG("Workspace notify of another schema ignored: {}", payload);
                continue;
            }
            QVariantMap message;
            message.insert(QStringLiteral("channel"), QString::fromUtf8(raw->relname));
            message.insert(QStringLiteral("payload"), payload);
            message.insert(QStringLiteral("pid"), raw->be_pid);
            Q_EMIT notify_received(message);
        }
        connection.wait_and_read();
        if (PQstatus(connection.get()) != CONNECTION_OK)
            throw ListenerDbError(connection_error(connection.get()));
    }
}

bool OrgDBNotifyListener::back_off(const QString &failure, std::chrono::milliseconds &pause)
{
    m_backend_pid.store(0);
    // A failure that coincides with a stop is not reported, and the thread ends without a pause.
    if (m_stop.load())
        return false;
    Q_EMIT status_changed(false);
    VY_LOG_WARNING("Org DB notify listener error: {}", failure);
    // Waits first and grows afterwards, so by default failures in a row wait 1, 2, 4, 8 and then
    // 15 seconds each.
    wait_backoff(pause);
    pause = next_backoff(pause, m_timing.backoff_max);
    return !m_stop.load();
}

void OrgDBNotifyListener::wait_backoff(std::chrono::milliseconds pause)
{
    std::unique_lock lock(m_mutex);
    // The predicate returns at once when the stop came before the wait, and resumes the wait after
    // a spurious wake-up.
    m_wake.wait_for(lock, pause, [this] { return m_stop.load(); });
}

OrgDBNotifyListener::Check OrgDBNotifyListener::check_triggers(Connection &connection)
{
    // Every new connection is checked, so triggers that vanished during an outage are noticed
    // before the listener reports itself active.
    if (triggers_installed(connection))
        return Check::Passed;
    VY_LOG_WARNING("Realtime DB triggers mismatch; attempting to install/repair realtime triggers");
    if (m_repair_attempted) {
        VY_LOG_ERROR("Realtime triggers mismatch after repair; realtime disabled; falling back to polling.");
        return Check::Failed;
    }
    // Set before the attempt and kept across reconnects: one object tries a single repair in its
    // life, so clients cannot keep reinstalling triggers in turn.
    m_repair_attempted = true;
    if (!repair_triggers(connection))
        return Check::Failed;
    if (triggers_installed(connection)) {
        VY_LOG_INFO("Realtime triggers repaired successfully");
        return Check::Passed;
    }
    VY_LOG_ERROR("Realtime triggers mismatch after repair; realtime disabled; falling back to polling.");
    return Check::Failed;
}

// The function must name the channel, and every watched table must carry its
// trigger calling that function: a function alone announces nothing.
bool OrgDBNotifyListener::triggers_installed(Connection &connection)
{
    const QString schema_name = schema();
    const auto definition = connection.exec(QStringLiteral("SELECT pg_get_functiondef(p.oid) FROM pg_proc p "
                                                           "JOIN pg_namespace n ON n.oid = p.pronamespace "
                                                           "WHERE n.nspname = $1 AND p.proname = $2 LIMIT 1"),
        { schema_name, VY_NOTIFY_FUNCTION_NAME });
    // The order of the tests matters: no row means no function, and only a definition that is
    // there may be searched for the channel name.
    if (definition.empty() || !definition.front().front() || !definition.front().front()->contains(VY_NOTIFY_CHANNEL))
        return false;

    // The first parameter serves twice, so the table and the function must both be in the schema.
    // Disabled triggers are left out and thus count as missing.
    const auto triggers = connection.exec(QStringLiteral("SELECT c.relname, t.tgname FROM pg_trigger t "
                                                         "JOIN pg_class c ON c.oid = t.tgrelid "
                                                         "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                                         "JOIN pg_proc p ON p.oid = t.tgfoid "
                                                         "JOIN pg_namespace pn ON pn.oid = p.pronamespace "
                                                         "WHERE n.nspname = $1 AND pn.nspname = $1 AND p.proname = $2 "
                                                         "AND NOT t.tgisinternal AND t.tgenabled <> 'D'"),
        { schema_name, VY_NOTIFY_FUNCTION_NAME });
    for (const QString &table : ORG_WORKSPACE_NOTIFY_TABLES) {
        const QString trigger = workspace_notify_trigger_name(table);
        // Both table and trigger name must match. A null column compares unequal to any name.
        const bool found = std::any_of(triggers.begin(), triggers.end(),
            [&](const Connection::Row &row) { return row[0] == table && row[1] == trigger; });
        if (!found)
            return false;
    }
    return true;
}

bool OrgDBNotifyListener::repair_triggers(Connection &connection)
{
    const QString schema_name = schema();
    // Each statement is run on its own with no transaction around the list, so those before a
    // failure stay in effect. The first failure ends the repair, because later statements build on
    // earlier ones.
    for (const QString &sql : iter_workspace_notify_statements(schema_name)) {
        // Only database errors count as a failed repair; ListenerStopped passes through to run().
        try {
            // CREATE SCHEMA IF NOT EXISTS needs the CREATE right on the
            // database even when the schema is there: a schema owner without
            // it could otherwise never repair its triggers.
            if (sql.startsWith(QLatin1String("CREATE SCHEMA"))
                && !connection.exec(QStringLiteral("SELECT 1 FROM pg_namespace WHERE nspname = $1"), { schema_name })
                        .empty())
                continue;
            connection.exec(sql);
        } catch (const ListenerDbError &e) {
            VY_LOG_WARNING("Realtime trigger repair failed while executing SQL snippet: {}", snippet(sql));
            if (e.sqlstate() == kInsufficientPrivilege)
                VY_LOG_ERROR("Realtime triggers not installed and insufficient privileges; realtime disabled; "
                             "falling back to polling.");
            else
                VY_LOG_WARNING("Realtime trigger repair failed: {}", e.what());
            return false;
        }
    }
    return true;
}

} // namespace vy
