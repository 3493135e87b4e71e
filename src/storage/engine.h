#pragma once

#include "storage/dialect.h"

#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vy::db {

// How many connections an engine hands out. A connection belongs to the
// thread that opened it, so connections are kept per thread; the limits apply
// to the engine as a whole.
struct PoolPolicy {
    int pool_size = 5; // idle connections kept for reuse
    int max_overflow = 10; // connections in use beyond pool_size
    std::chrono::milliseconds timeout { 30000 }; // wait for a free connection, then DbTimeoutError
    bool pre_ping = true; // test a reused connection before handing it out
};

// Connection settings of a PostgreSQL engine. Each is passed to the driver as
// its own parameter; the password is never part of a logged text.
struct PostgresOptions {
    QString host;
    std::optional<int> port; // libpq's default when absent
    QString database;
    QString user;
    QString password;
    QString schema; // search path: this schema, then public; the server's default when empty
    int connect_timeout_s = 3;
};

struct PoolStatus {
    int opened_total = 0; // connections opened over the engine's life
    int open = 0; // connections open now (in use or idle, all threads)
    int in_use = 0;
    int idle = 0;
};

class Engine;
class Session;
using EnginePtr = std::shared_ptr<Engine>;
// Runs on every new connection, on the thread that opened it; a throw fails the opening.
using ConnectHook = std::function<void(QSqlDatabase &)>;

namespace detail {
struct EngineState;
struct PooledConnection;

// One connection taken from an engine; given back when destroyed.
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<EngineState> state, PooledConnection *connection);
    Lease(Lease &&other) noexcept;
    Lease &operator=(Lease &&other) noexcept;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease();

    QSqlDatabase &database() const;
    bool on_owner_thread() const;
    void release();

private:
    std::shared_ptr<EngineState> m_state;
    PooledConnection *m_connection = nullptr;
};
} // namespace detail

// A database as the program reaches it: driver, connection settings, pool.
// Connections open lazily, one per session in use on a thread; those of an
// ending thread are closed on that thread. Sessions (see session.h) are the
// only users of connections.
class Engine {
public:
    // SQLite file at `path`: rollback journal (journal_mode=DELETE),
    // synchronous=FULL, a busy timeout, foreign keys not enforced.
    static EnginePtr sqlite(const QString &path, const PoolPolicy &pool = {});
    // PostgreSQL server; every new connection sets the search path to
    // `options.schema`, then public.
    static EnginePtr postgres(const PostgresOptions &options, const PoolPolicy &pool = {});

    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    const Dialect &dialect() const;
    QString driver() const; // "QSQLITE" or "QPSQL"
    // "sqlite:///<path>" or "postgresql://user@host:port/database" (no password).
    QString url() const;
    // The role the engine connects as; empty for SQLite, or when libpq's
    // default applies.
    QString user() const;
    const PoolPolicy &pool_policy() const;

    void add_connect_hook(ConnectHook hook);

    // Closes this thread's idle connections now; idle connections of other
    // threads close on their thread's next database use or when it ends; a
    // connection in use closes when its session ends. The engine stays usable
    // and opens new connections on demand.
    void dispose();

    // The data types of the columns of the engine's schema ("table" and
    // "column" as the database names them), as a session last read them;
    // nothing for a column not read yet. Sessions fill and drop this cache.
    std::optional<QString> cached_column_type(const QString &table, const QString &column) const;
    void store_column_types(QHash<QString, QString> types_by_key);
    void forget_column_types();
    static QString column_type_key(const QString &table, const QString &column);

    int connection_count() const; // connections opened so far
    PoolStatus pool_status() const;
    QString pool_status_text() const;

private:
    friend class Session;
    explicit Engine(std::shared_ptr<detail::EngineState> state);
    detail::Lease acquire();

    std::shared_ptr<detail::EngineState> m_state;
};

} // namespace vy::db
