/*
 * Keeps one local SQLite file open for the process and chooses which file belongs to which user.
 * The first request for a factory opens the guest file; later changes go through switch_to, which
 * prepares the new file completely, swaps it in, disposes the old engine and then emits
 * db_changed. The mutex covers the engine, factory and path, so readers on other threads see them
 * change together. It is not held while a file is opened or a signal is sent.
 */
#include "app/local_db_context.h"

#include "storage/base.h"
#include "storage/bootstrap.h"
#include "modules/core/local_settings.h"
#include "app/migrations.h"
#include "platform/paths.h"
#include "app/workspace_tables.h"
#include "log/log.h"

#include <QDir>
#include <QFileInfo>

namespace vy {

ScopedSession::ScopedSession(db::Session session, QString db_name)
    : m_session(std::move(session))
    , m_db_name(std::move(db_name))
{
}

ScopedSession::~ScopedSession()
{
    // Closed explicitly so that the log line below is written after the session has ended.
    m_session.reset();
    VY_LOG_DEBUG("Closed DB session for {}", m_db_name);
}

LocalDbContext::LocalDbContext(QObject *parent)
    : QObject(parent)
{
}

LocalDbContext::~LocalDbContext()
{
    if (m_engine)
        m_engine->dispose();
}

std::optional<QString> LocalDbContext::current_path() const
{
    const std::lock_guard lock(m_mutex);
    return m_path;
}

db::EnginePtr LocalDbContext::engine() const
{
    const std::lock_guard lock(m_mutex);
    return m_engine;
}

db::SessionFactory LocalDbContext::session_factory()
{
    {
        // The inner block releases the lock before switch_to, which takes the same mutex.
        const std::lock_guard lock(m_mutex);
        if (m_factory)
            return *m_factory;
    }
    // No user id selects the guest file.
    return switch_to(get_db_path_for_user(std::nullopt), QStringLiteral("initial"));
}

db::Session LocalDbContext::open_session()
{
    return session_factory().open();
}

QString LocalDbContext::db_name() const
{
    const std::lock_guard lock(m_mutex);
    // The engine's URL is preferred; the path and then the placeholder serve only while no engine
    // is open.
    if (m_engine)
        return m_engine->url();
    if (m_path)
        return *m_path;
    return QStringLiteral("<unbound>");
}

ScopedSession LocalDbContext::get_session()
{
    // Fetched before the name, since this call may open the first file and db_name would otherwise
    // report "<unbound>".
    const db::SessionFactory factory = session_factory();
    const QString name = db_name();
    VY_LOG_DEBUG("Opening DB session for {}", name);
    return ScopedSession(factory.open(), name);
}

db::SessionFactory LocalDbContext::switch_to(const QString &db_path, const QString &reason)
{
    m_last_reason = reason;
    // SQLite creates a missing file but not a missing folder.
    ensure_dir(QFileInfo(db_path).absolutePath());
    if (qEnvironmentVariableIsSet("VY_DB_DSN"))
        VY_LOG_WARNING("VY_DB_DSN is set and will be ignored for per-user SQLite databases");
    VY_LOG_INFO("Switching local DB to {} (reason={})", db_path, m_last_reason);

    // The new file becomes current only once it is open and up to date, so a
    // file that cannot be opened never replaces a working one.
    const db::EnginePtr engine = db::Engine::sqlite(db_path);
    const db::SessionFactory factory(engine);
    try {
        // create_all works from the registered tables, so registration comes first.
        register_workspace_tables();
        {
            // The tables and the migrations in one transaction: a new file
            // (a user's first sign-in) costs one round of disk flushes, not
            // one per step.
            db::Session schema = factory.open();
            db::Base::create_all(schema);
            run_all_migrations(schema);
        }
        db::Session session = factory.open();
        // Runs in a new session, after the schema session has closed. It does not throw, so a
        // failed repair does not stop the switch.
        bootstrap_after_create(session);
    } catch (const std::exception &e) {
        // Releases the new file; the members have not been touched yet, so the earlier database
        // remains current.
        engine->dispose();
        const std::optional<QString> kept = current_path();
        VY_LOG_ERROR("Switching local DB to {} failed; {} stays open: {}", db_path,
            kept.value_or(QStringLiteral("<none>")), e.what());
        throw;
    }

    db::EnginePtr previous;
    {
        const std::lock_guard lock(m_mutex);
        // The old engine is only taken out here and is disposed after the lock is released, so
        // readers do not wait for its connections to close.
        previous = std::exchange(m_engine, engine);
        m_factory = factory;
        m_path = db_path;
    }
    if (previous)
        previous->dispose();
    VY_LOG_INFO("Database initialized at {}", db_path);
    // Emitted without the lock and after the swap, so a directly connected slot can call
    // session_factory or current_path and gets the new file.
    Q_EMIT db_changed(db_path, reason);
    return factory;
}

LocalDbContext &local_db_context()
{
    // Built on first use, which C++ makes thread-safe; as a QObject it belongs to the thread of
    // that first caller.
    static LocalDbContext context;
    return context;
}

namespace {

QString user_db_path(const std::optional<QString> &user_id)
{
    const bool guest = !user_id || user_id->isEmpty() || *user_id == QLatin1String("guest");
    // The developer path applies to signed-in users only; a guest keeps the normal file. Without a
    // configured path the user's own file in the data folder is used.
    if (!guest && get_developer_mode()) {
        const std::optional<QString> developer_path = get_developer_db_path();
        if (developer_path && !developer_path->isEmpty())
            return *developer_path;
        VY_LOG_WARNING("Developer mode is enabled but DB override path is not set");
    }
    return get_data_folder_db_path_for_user(user_id);
}

} // namespace

QString get_data_folder_db_path_for_user(const std::optional<QString> &user_id)
{
    const bool guest = !user_id || user_id->isEmpty() || *user_id == QLatin1String("guest");
    QString id = guest ? QStringLiteral("guest") : *user_id;
    // Separators are replaced so that the id stays a single file name: "a/b" gives vornaly_a_b.db
    // in the data directory, not a file in a subfolder.
    id.replace(QLatin1Char('/'), QLatin1Char('_'));
    id.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return QDir(get_data_directory()).filePath(QStringLiteral("vornaly_") + id + QStringLiteral(".db"));
}

QString get_db_path_for_user(const std::optional<QString> &user_id)
{
    return user_db_path(user_id);
}

QString get_db_path_for_user(const QString &user_id)
{
    return user_db_path(user_id);
}

QString get_db_path_for_user(qint64 user_id)
{
    // The number takes the same route as a text id, so 42 gives vornaly_42.db unless the developer
    // path applies.
    return user_db_path(QString::number(user_id));
}

std::optional<QString> get_current_db_path()
{
    return local_db_context().current_path();
}

std::optional<db::SessionFactory> init_db(const std::optional<QString> &db_path)
{
    try {
        // Without a path the guest file is opened.
        const QString path = db_path ? *db_path : get_db_path_for_user(std::nullopt);
        return local_db_context().switch_to(path, QStringLiteral("init_db"));
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("init_db failed: {}\n{}", e.what(), log::describe_exception(e));
    } catch (...) {
        VY_LOG_CRITICAL("init_db failed: unknown exception");
    }
    // Reached only after a failure; callers have to test the result, whereas switch_local_db lets
    // the exception through.
    return std::nullopt;
}

db::SessionFactory switch_local_db(const QString &db_path)
{
    return local_db_context().switch_to(db_path);
}

} // namespace vy
