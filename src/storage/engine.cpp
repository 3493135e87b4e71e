#include "storage/engine.h"

#include "storage/db_error.h"
#include "storage/libpq_thread.h"
#include "log/log.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QThreadStorage>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vy::db {

namespace detail {

struct PooledConnection {
    QString name;
    QSqlDatabase db;
    std::thread::id owner;
    // Guarded by the engine's mutex: another thread's dispose or a misplaced
    // release may read or change them.
    int generation = 0;
    bool in_use = false;
};

struct EngineState {
    quint64 id = 0;
    QString driver;
    const Dialect *dialect = nullptr;
    QString url;
    PoolPolicy pool;
    QString database;
    QString host;
    int port = -1;
    QString user;
    QString password;
    QString connect_options;

    mutable std::mutex mutex;
    std::condition_variable freed;
    std::vector<ConnectHook> hooks;
    // Run on a connection as it goes back to the pool, on its own thread and
    // outside the mutex; set once when the engine is made.
    std::vector<ConnectHook> idle_hooks;
    int generation = 0; // raised by dispose; older connections close when idle
    int opened_total = 0;
    int open = 0;
    int in_use = 0;
    int idle = 0; // idle connections of the current generation
    int stale_idle = 0; // idle connections waiting for their thread to close them

    mutable std::mutex types_mutex;
    QHash<QString, QString> column_types; // column_type_key -> data type
};

namespace {

std::atomic<quint64> g_next_engine_id { 1 };
std::atomic<quint64> g_next_connection_id { 1 };
// Set once this thread's connection holder is gone (the thread is ending);
// engines destroyed later on it, such as static ones at exit, skip the holder.
thread_local bool t_connections_gone = false;

void close_connection(PooledConnection &c)
{
    c.db.close();
    c.db = QSqlDatabase();
    QSqlDatabase::removeDatabase(c.name);
}

// The connections this thread opened, per engine. Destroyed when the thread
// ends, which closes them on the thread they belong to.
class ThreadConnections {
public:
    struct Entry {
        std::weak_ptr<EngineState> state;
        const EngineState *key = nullptr;
        std::vector<std::unique_ptr<PooledConnection>> connections;
    };

    ThreadConnections() = default;
    ThreadConnections(const ThreadConnections &) = delete;
    ThreadConnections &operator=(const ThreadConnections &) = delete;

    ~ThreadConnections()
    {
        t_connections_gone = true;
        for (Entry &e : m_entries) {
            const std::shared_ptr<EngineState> state = e.state.lock();
            for (auto &c : e.connections) {
                close_connection(*c);
                if (!state)
                    continue;
                const std::lock_guard lock(state->mutex);
                if (c->in_use)
                    --state->in_use;
                else if (c->generation == state->generation)
                    --state->idle;
                else
                    --state->stale_idle;
                --state->open;
                state->freed.notify_all();
            }
        }
        // This runs as the thread finishes, before wait() returns to whoever
        // waits for it: libpq's per-thread state must not outlive that.
        release_libpq_thread_state();
    }

    Entry &entry_for(const std::shared_ptr<EngineState> &state)
    {
        for (Entry &e : m_entries) {
            if (e.key == state.get() && !e.state.expired())
                return e;
        }
        m_entries.push_back(Entry { state, state.get(), {} });
        return m_entries.back();
    }

    // Closes idle connections of disposed generations and of engines that no
    // longer exist.
    void sweep()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            const std::shared_ptr<EngineState> state = it->state.lock();
            std::vector<std::unique_ptr<PooledConnection>> closing;
            if (!state) {
                closing = std::move(it->connections);
            } else {
                const std::lock_guard lock(state->mutex);
                auto &conns = it->connections;
                for (auto c = conns.begin(); c != conns.end();) {
                    if (!(*c)->in_use && (*c)->generation != state->generation) {
                        closing.push_back(std::move(*c));
                        c = conns.erase(c);
                    } else {
                        ++c;
                    }
                }
            }
            for (auto &c : closing)
                close_connection(*c);
            // Counted as open until really closed.
            if (state && !closing.empty()) {
                const std::lock_guard lock(state->mutex);
                state->stale_idle -= int(closing.size());
                state->open -= int(closing.size());
            }
            if (!state)
                it = m_entries.erase(it);
            else
                ++it;
        }
    }

    void remove(const EngineState *key, PooledConnection *connection)
    {
        for (Entry &e : m_entries) {
            if (e.key != key)
                continue;
            for (auto c = e.connections.begin(); c != e.connections.end(); ++c) {
                if (c->get() == connection) {
                    std::unique_ptr<PooledConnection> owned = std::move(*c);
                    e.connections.erase(c);
                    close_connection(*owned);
                    return;
                }
            }
        }
    }

private:
    std::vector<Entry> m_entries;
};

ThreadConnections *thread_connections()
{
    if (t_connections_gone)
        return nullptr;
    // QThreadStorage owns the object and deletes it, closing a QThread's
    // connections, while the thread finishes and before wait() returns; a
    // plain thread_local would close them later, when at exit Qt SQL's
    // connection registry may already be gone.
    static QThreadStorage<ThreadConnections *> storage;
    if (!storage.hasLocalData())
        storage.setLocalData(new ThreadConnections);
    return storage.localData();
}

bool ping(QSqlDatabase &db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT 1")) && q.next();
}

// Opens a new connection on this thread; throws DbError when the driver
// refuses or a connect hook fails.
std::unique_ptr<PooledConnection> open_connection(EngineState &state)
{
    auto c = std::make_unique<PooledConnection>();
    c->name = QStringLiteral("vy_db_%1_%2").arg(state.id).arg(g_next_connection_id.fetch_add(1));
    c->owner = std::this_thread::get_id();
    std::vector<ConnectHook> hooks;
    {
        const std::lock_guard lock(state.mutex);
        hooks = state.hooks;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(state.driver, c->name);
        db.setDatabaseName(state.database);
        if (!state.host.isEmpty())
            db.setHostName(state.host);
        db.setPort(state.port);
        if (!state.user.isEmpty())
            db.setUserName(state.user);
        if (!state.password.isEmpty())
            db.setPassword(state.password);
        db.setConnectOptions(state.connect_options);
        c->db = db;
    }
    if (!c->db.open()) {
        const QSqlError error = c->db.lastError();
        close_connection(*c);
        throw DbError(error);
    }
    try {
        for (const ConnectHook &hook : hooks)
            hook(c->db);
    } catch (...) {
        close_connection(*c);
        throw;
    }
    return c;
}

void exec_setup(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        throw DbError(q.lastError(), sql);
}

} // namespace

Lease::Lease(std::shared_ptr<EngineState> state, PooledConnection *connection)
    : m_state(std::move(state))
    , m_connection(connection)
{
}

Lease::Lease(Lease &&other) noexcept
    : m_state(std::move(other.m_state))
    , m_connection(std::exchange(other.m_connection, nullptr))
{
}

Lease &Lease::operator=(Lease &&other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_connection = std::exchange(other.m_connection, nullptr);
    }
    return *this;
}

Lease::~Lease()
{
    release();
}

QSqlDatabase &Lease::database() const
{
    return m_connection->db;
}

bool Lease::on_owner_thread() const
{
    return m_connection && m_connection->owner == std::this_thread::get_id();
}

void Lease::release()
{
    if (!m_connection)
        return;
    PooledConnection *c = std::exchange(m_connection, nullptr);
    const std::shared_ptr<EngineState> state = std::move(m_state);
    if (c->owner != std::this_thread::get_id()) {
        // A connection cannot be touched off its thread: leave it to its
        // owner, which closes it at its next database use or when it ends.
        VY_LOG_ERROR("DB connection {} released on a thread that does not own it", c->name);
        const std::lock_guard lock(state->mutex);
        c->in_use = false;
        c->generation = -1;
        --state->in_use;
        ++state->stale_idle;
        state->freed.notify_one();
        return;
    }
    bool close = false;
    {
        const std::lock_guard lock(state->mutex);
        --state->in_use;
        if (c->generation == state->generation && state->idle < state->pool.pool_size) {
            c->in_use = false;
            ++state->idle;
        } else {
            close = true;
        }
        state->freed.notify_one();
    }
    if (!close) {
        for (const ConnectHook &hook : state->idle_hooks) {
            try {
                hook(c->db);
            } catch (const std::exception &e) {
                VY_LOG_WARNING("DB connection {}: {}", c->name, e.what());
            }
        }
    }
    ThreadConnections *mine = thread_connections();
    if (close) {
        if (mine)
            mine->remove(state.get(), c);
        const std::lock_guard lock(state->mutex);
        --state->open;
    }
    if (mine)
        mine->sweep();
}

} // namespace detail

using detail::EngineState;

Engine::Engine(std::shared_ptr<EngineState> state)
    : m_state(std::move(state))
{
}

Engine::~Engine()
{
    dispose();
}

EnginePtr Engine::sqlite(const QString &path, const PoolPolicy &pool)
{
    auto state = std::make_shared<EngineState>();
    state->id = detail::g_next_engine_id.fetch_add(1);
    state->driver = QStringLiteral("QSQLITE");
    state->dialect = &sqlite_dialect();
    state->url = QStringLiteral("sqlite:///") + path;
    state->pool = pool;
    state->database = path;
    state->connect_options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");
    // The data folder may be a network share and files are later copied or
    // deleted whole, so keep the rollback journal (no -wal/-shm side files).
    state->hooks.push_back([](QSqlDatabase &db) {
        detail::exec_setup(db, QStringLiteral("PRAGMA journal_mode=DELETE"));
        detail::exec_setup(db, QStringLiteral("PRAGMA synchronous=FULL"));
        detail::exec_setup(db, QStringLiteral("PRAGMA foreign_keys=OFF"));
    });
    // Each thread keeps connections of its own, and each connection a page
    // cache of up to 2 MB: held while idle, they would grow the program by
    // a cache for every pool thread that ever read. The pages are read again
    // from the system's file cache by the next session.
    state->idle_hooks.push_back(
        [](QSqlDatabase &db) { detail::exec_setup(db, QStringLiteral("PRAGMA shrink_memory")); });
    return EnginePtr(new Engine(std::move(state)));
}

EnginePtr Engine::postgres(const PostgresOptions &options, const PoolPolicy &pool)
{
    auto state = std::make_shared<EngineState>();
    state->id = detail::g_next_engine_id.fetch_add(1);
    state->driver = QStringLiteral("QPSQL");
    state->dialect = &postgres_dialect();
    state->pool = pool;
    state->database = options.database;
    state->host = options.host;
    state->port = options.port.value_or(-1);
    state->user = options.user;
    state->password = options.password;
    state->connect_options = QStringLiteral("connect_timeout=%1").arg(options.connect_timeout_s);
    QString url = QStringLiteral("postgresql://");
    if (!options.user.isEmpty())
        url += options.user + QLatin1Char('@');
    url += options.host;
    if (options.port)
        url += QLatin1Char(':') + QString::number(*options.port);
    url += QLatin1Char('/') + options.database;
    state->url = url;
    if (!options.schema.isEmpty()) {
        const QString sql = QStringLiteral("SET search_path TO %1, public").arg(quote_identifier(options.schema));
        state->hooks.push_back([sql](QSqlDatabase &db) { detail::exec_setup(db, sql); });
    }
    return EnginePtr(new Engine(std::move(state)));
}

const Dialect &Engine::dialect() const
{
    return *m_state->dialect;
}

QString Engine::driver() const
{
    return m_state->driver;
}

QString Engine::url() const
{
    return m_state->url;
}

QString Engine::user() const
{
    return m_state->user;
}

const PoolPolicy &Engine::pool_policy() const
{
    return m_state->pool;
}

void Engine::add_connect_hook(ConnectHook hook)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->hooks.push_back(std::move(hook));
}

void Engine::dispose()
{
    {
        const std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        m_state->stale_idle += m_state->idle;
        m_state->idle = 0;
    }
    if (detail::ThreadConnections *mine = detail::thread_connections())
        mine->sweep();
}

QString Engine::column_type_key(const QString &table, const QString &column)
{
    return table + QLatin1Char('.') + column;
}

std::optional<QString> Engine::cached_column_type(const QString &table, const QString &column) const
{
    const std::lock_guard lock(m_state->types_mutex);
    const auto it = m_state->column_types.constFind(column_type_key(table, column));
    if (it == m_state->column_types.constEnd())
        return std::nullopt;
    return *it;
}

void Engine::store_column_types(QHash<QString, QString> types_by_key)
{
    const std::lock_guard lock(m_state->types_mutex);
    m_state->column_types = std::move(types_by_key);
}

void Engine::forget_column_types()
{
    const std::lock_guard lock(m_state->types_mutex);
    m_state->column_types.clear();
}

int Engine::connection_count() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->opened_total;
}

PoolStatus Engine::pool_status() const
{
    const std::lock_guard lock(m_state->mutex);
    return PoolStatus { m_state->opened_total, m_state->open, m_state->in_use, m_state->idle + m_state->stale_idle };
}

QString Engine::pool_status_text() const
{
    const PoolStatus s = pool_status();
    const PoolPolicy &p = m_state->pool;
    return QStringLiteral("pool_size=%1 max_overflow=%2 timeout=%3s pre_ping=%4 open=%5 in_use=%6 idle=%7 opened=%8")
        .arg(p.pool_size)
        .arg(p.max_overflow)
        .arg(double(p.timeout.count()) / 1000.0)
        .arg(p.pre_ping ? QStringLiteral("on") : QStringLiteral("off"))
        .arg(s.open)
        .arg(s.in_use)
        .arg(s.idle)
        .arg(s.opened_total);
}

detail::Lease Engine::acquire()
{
    EngineState &state = *m_state;
    detail::ThreadConnections *holder = detail::thread_connections();
    if (!holder)
        throw DbError(QStringLiteral("no database connection can be opened on a thread that is ending"));
    detail::ThreadConnections &mine = *holder;
    mine.sweep();
    detail::ThreadConnections::Entry &entry = mine.entry_for(m_state);

    detail::PooledConnection *reused = nullptr;
    {
        std::unique_lock lock(state.mutex);
        const int cap = state.pool.pool_size + state.pool.max_overflow;
        if (!state.freed.wait_for(lock, state.pool.timeout, [&] { return state.in_use < cap; })) {
            throw DbTimeoutError(QStringLiteral("connection pool of %1 limit of %2 + %3 connections reached; "
                                                "no connection became free within %4 s")
                                     .arg(state.url)
                                     .arg(state.pool.pool_size)
                                     .arg(state.pool.max_overflow)
                                     .arg(double(state.pool.timeout.count()) / 1000.0));
        }
        ++state.in_use;
        for (auto &c : entry.connections) {
            if (!c->in_use && c->generation == state.generation) {
                c->in_use = true;
                --state.idle;
                reused = c.get();
                break;
            }
        }
    }

    if (reused && state.pool.pre_ping && !detail::ping(reused->db)) {
        VY_LOG_WARNING("DB connection {} of {} failed its ping; reconnecting", reused->name, state.url);
        mine.remove(&state, reused);
        {
            const std::lock_guard lock(state.mutex);
            --state.open;
        }
        reused = nullptr;
    }
    if (reused)
        return detail::Lease(m_state, reused);

    std::unique_ptr<detail::PooledConnection> fresh;
    try {
        fresh = detail::open_connection(state);
    } catch (...) {
        const std::lock_guard lock(state.mutex);
        --state.in_use;
        state.freed.notify_one();
        throw;
    }
    detail::PooledConnection *raw = fresh.get();
    {
        const std::lock_guard lock(state.mutex);
        raw->generation = state.generation;
        raw->in_use = true;
        ++state.opened_total;
        ++state.open;
    }
    // The entry may have moved while the connection opened (sweep erases expired ones).
    mine.entry_for(m_state).connections.push_back(std::move(fresh));
    return detail::Lease(m_state, raw);
}

} // namespace vy::db
