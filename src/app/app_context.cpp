/*
 * Holds the workspace database the application works on: the local file, or an organisation's
 * database while one is bound. Binding opens the engine on the calling thread but switches on the
 * context's own thread, where the session factory is replaced, the models are rebound, the change
 * is announced and the realtime updates are pointed at the new database. Unbinding or a failed
 * switch leads back to the local file. A shared closed flag, set at shut-down or destruction,
 * refuses switches that have not begun. Organisation passwords go through a memory cache backed by
 * the secure store, and repeated error and readiness events are held back.
 */
#include "app/app_context.h"

#include "app/local_db_context.h"
#include "app/workspace_notify.h"
#include "log/log.h"
#include "modules/core/secure_store.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace vy {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds ORG_DB_ERROR_INTERVAL = 5s;

// Part of the key in the secure store, so changing it would leave earlier passwords unfindable.
// Organisation 42 is stored under "org-db-password:42".
const QString ORG_DB_PASSWORD_KEY_PREFIX = QStringLiteral("org-db-password:");

QString password_key(const QString &org_id)
{
    return ORG_DB_PASSWORD_KEY_PREFIX + org_id;
}

// An organisation id as the cache keys it; none for a missing or empty one.
std::optional<QString> org_key(const std::optional<QString> &org_id)
{
    if (!org_id || org_id->isEmpty())
        return std::nullopt;
    return *org_id;
}

// A steady clock, so that setting the system time neither stretches nor shortens the error
// interval.
std::chrono::milliseconds steady_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// A missing port becomes an invalid QVariant, which receivers can tell apart from port 0.
QVariant port_value(const std::optional<int> &port)
{
    return port ? QVariant(*port) : QVariant();
}

// For clean-up on failure paths: an error while disposing is logged here and so does not replace
// the failure being reported. A null engine is ignored.
void dispose_engine_quietly(const db::EnginePtr &engine)
{
    if (!engine)
        return;
    try {
        engine->dispose();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Failed to dispose org DB engine\n{}", log::describe_exception(e));
    }
}

// A binding that a worker handed to the GUI thread, and who finished it.
struct OrgSwitchHandOver {
    // The GUI thread moves Waiting to Running to Done; the worker can only move Waiting to
    // Abandoned. Both leave Waiting under the mutex, so just one of them can win.
    enum class State { Waiting, Running, Done, Abandoned };

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Waiting;
    OrgDbBindResult result;
};

} // namespace

// A standard exception during set-up is logged and not passed on, so a constructed context may
// lack a workspace; users have to check the session factory.
AppContext::AppContext(QObject *parent, WorkspaceRealtimeTiming realtime_timing)
    : AppContextBase("AppContext", parent)
    , m_clock(&steady_now)
{
    VY_LOG_INFO("AppContext::AppContext — создание контекста приложения");
    try {
        // Created before the workspace is opened, because _update_workspace_polling does nothing
        // while this pointer is null.
        m_realtime = new WorkspaceRealtime(this, realtime_timing);
        connect(m_realtime, &WorkspaceRealtime::workspace_data_changed, this, &AppContextBase::workspace_data_changed);
        connect(m_realtime, &WorkspaceRealtime::workspace_notify_status_changed, this,
            &AppContext::workspace_notify_status_changed);
        init_local_workspace();
        _update_workspace_polling();
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("AppContext::AppContext failed: {}\n{}", e.what(), log::describe_exception(e));
    }
}

// Releases a worker that still waits for its switch. Qt drops queued calls to a destroyed object,
// so its hand-over would otherwise stay in Waiting for good.
AppContext::~AppContext()
{
    m_closed->store(true);
}

// An empty clock restores the steady one, so m_clock can be called without a check.
void AppContext::_set_monotonic_clock(MonotonicClock clock)
{
    m_clock = clock ? std::move(clock) : MonotonicClock(&steady_now);
}

// ---- binding ---------------------------------------------------------------------------

OrgDbBindResult AppContext::bind_org_db(
    const OrgStorageConfig &config, bool initialize_schema, BindStillWanted still_wanted)
{
    // Declared outside the try block so that the handler can still reach the engine and dispose
    // it.
    OrgDbOpenResult opened;
    try {
        opened = open_org_workspace_db(config, initialize_schema);
        if (!opened.result.ok || !opened.engine)
            return opened.result;
        // On the context's own thread the switch must be called directly: a queued call could not
        // run while this same thread waited for it.
        if (QThread::currentThread() == thread())
            return _switch_to_org_db(opened, still_wanted);
        return _switch_to_org_db_on_gui_thread(opened, std::move(still_wanted));
    } catch (...) {
        dispose_engine_quietly(opened.engine);
        return _org_db_bind_failure(std::current_exception(), opened.target);
    }
}

// This is a full binding and not only a schema set-up: on success the workspace has moved to this
// organisation's database.
OrgDbBindResult AppContext::initialize_org_db_schema(const OrgStorageConfig &config)
{
    return bind_org_db(config, true);
}

// The worker waits while the GUI thread switches; it gives up only while the
// switch has not begun and the context is closing, and then disposes the
// engine itself, so exactly one side owns it.
OrgDbBindResult AppContext::_switch_to_org_db_on_gui_thread(const OrgDbOpenResult &opened, BindStillWanted still_wanted)
{
    // Shared and not on the stack, because the queued call may run after the worker has given up
    // and returned.
    auto hand_over = std::make_shared<OrgSwitchHandOver>();
    const std::shared_ptr<std::atomic<bool>> closed = m_closed;
    QMetaObject::invokeMethod(
        this,
        [this, hand_over, opened, still_wanted = std::move(still_wanted)] {
            {
                const std::lock_guard lock(hand_over->mutex);
                // The worker has given up and disposes the engine itself, so this late call must
                // not touch it.
                if (hand_over->state != OrgSwitchHandOver::State::Waiting)
                    return;
                hand_over->state = OrgSwitchHandOver::State::Running;
            }
            // The mutex is free during the switch, so the worker can wake and look at the state
            // while models and signal receivers are still busy.
            OrgDbBindResult result = _switch_to_org_db(opened, still_wanted);
            {
                const std::lock_guard lock(hand_over->mutex);
                hand_over->result = std::move(result);
                hand_over->state = OrgSwitchHandOver::State::Done;
            }
            hand_over->changed.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(hand_over->mutex);
    // Checking the state before each wait covers both a wake-up without cause and a switch that
    // finished before the wait began.
    while (hand_over->state != OrgSwitchHandOver::State::Done) {
        // Once the state is Running the worker stays, even when the context is closing, because
        // the engine then belongs to the switch.
        if (hand_over->state == OrgSwitchHandOver::State::Waiting && closed->load()) {
            hand_over->state = OrgSwitchHandOver::State::Abandoned;
            break;
        }
        // Setting the closed flag does not signal the condition variable, so the wait is cut into
        // slices and closing is noticed after about 100 ms.
        hand_over->changed.wait_for(lock, 100ms);
    }
    if (hand_over->state == OrgSwitchHandOver::State::Done)
        return hand_over->result;
    // Abandoned is already recorded, so the lock is no longer needed; a late queued call need not
    // wait for the engine to be disposed.
    lock.unlock();
    dispose_engine_quietly(opened.engine);
    return _org_db_bind_failure(
        std::make_exception_ptr(std::runtime_error("Application context closed before the workspace switch")),
        opened.target);
}

OrgDbBindResult AppContext::_switch_to_org_db(const OrgDbOpenResult &opened, const BindStillWanted &still_wanted)
{
    const db::EnginePtr engine = opened.engine;
    const OrgDbDsn &target = opened.target;
    try {
        // Both refusals come before any member changes. org_engine is then still the earlier
        // binding, so the handler disposes only the new engine and the workspace stays where it
        // was.
        if (m_closed->load())
            throw std::runtime_error("Application context closed before the workspace switch");
        if (still_wanted && !still_wanted())
            throw std::runtime_error("The binding was no longer wanted at the workspace switch");

        db::SessionFactory factory(engine);
        // The role has to be set before the factory becomes the workspace's, since
        // _update_workspace_polling passes the organisation's address on only for the role "org".
        _set_session_role(factory, QStringLiteral("org"));

        // Binding again replaces an earlier organisation engine, which is disposed first; the
        // comparison keeps the engine now being bound from being disposed.
        if (org_engine && org_engine != engine)
            org_engine->dispose();

        org_engine = engine;
        org_session_factory = factory;
        // Stored before the workspace switch below, which hands this address to the realtime
        // updates.
        m_org_address = target.engine_options(get_org_schema_name());
        // Each binding gets a new counter starting at 0. The hook and the member share it, so a
        // hook on an old engine keeps a valid counter after the member has moved on.
        auto counter = std::make_shared<std::atomic<int>>(0);
        engine->add_connect_hook([counter](QSqlDatabase &) { counter->fetch_add(1); });
        m_org_connections = counter;

        // Comes after the organisation members are set, because this call emits
        // on_workspace_db_changed and receivers may ask is_org_connected at once.
        _set_workspace_session_factory(factory);

        VY_LOG_INFO("OrgWorkspaceDB bound to host={} dbname={} url={}", target.host, target.dbname,
            engine->url().isEmpty() ? QStringLiteral("<unknown>") : engine->url());
        VY_LOG_INFO("OrgWorkspaceDB session factory bound to org engine");

        Q_EMIT org_storage_bound(QVariantMap {
            { QStringLiteral("host"), target.host },
            { QStringLiteral("port"), port_value(target.port) },
            { QStringLiteral("dbname"), target.dbname },
            { QStringLiteral("user"), target.user },
        });

        OrgDbBindResult ok;
        ok.ok = true;
        ok.error_type = QStringLiteral("ok");
        ok.message = QStringLiteral("OK");
        return ok;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A result that says "not bound" must not leave the workspace on this engine.
        if (org_engine == engine) {
            // Going back to the local file rebinds models and emits signals, so it can fail as
            // well; that is only logged, and the result still carries the first failure.
            try {
                _drop_org_binding();
            } catch (const std::exception &e) {
                VY_LOG_ERROR("Failed to revert a failed org DB binding\n{}", log::describe_exception(e));
            }
        }
        // Also reached after _drop_org_binding has disposed the same engine, so dispose has to
        // bear a second call.
        dispose_engine_quietly(engine);
        return _org_db_bind_failure(failure, target);
    }
}

// Setting the factory already in use does nothing: no rebinding, no signal and no restart of the
// realtime updates.
void AppContext::_set_workspace_session_factory(const db::SessionFactory &factory)
{
    if (workspace_session_factory && *workspace_session_factory == factory)
        return;
    workspace_session_factory = factory;
    db = factory;
    // Models are rebound before the signal, so its receivers find them on the new database
    // already.
    _bind_workspace_models(factory);
    Q_EMIT on_workspace_db_changed(factory);
    _update_workspace_polling();
}

void AppContext::_update_workspace_polling()
{
    if (!m_realtime)
        return;
    // For the local file the address is left out, even if an organisation's address is still
    // stored.
    const bool org = workspace_session_factory && workspace_session_factory->vy_db_role() == QLatin1String("org");
    m_realtime->apply(workspace_session_factory, org ? m_org_address : std::nullopt);
}

void AppContext::_drop_org_binding()
{
    // The members are cleared before the workspace changes, so receivers of the change signal
    // already see is_org_connected return false.
    const db::EnginePtr engine = std::exchange(org_engine, nullptr);
    org_session_factory.reset();
    m_org_address.reset();
    m_org_connections.reset();
    dispose_engine_quietly(engine);
    if (local_session_factory)
        _set_workspace_session_factory(*local_session_factory);
}

// Harmless to repeat: with no organisation bound and the local factory in use, nothing is disposed
// and no signal is sent.
void AppContext::unbind_org_db()
{
    _drop_org_binding();
    VY_LOG_INFO("OrgWorkspaceDB unbound; workspace reverted to LocalStateDB");
}

// Throws when no organisation is bound instead of falling back to the local file, so organisation
// data cannot land there unnoticed.
db::Session AppContext::get_org_session()
{
    if (!org_session_factory)
        throw OrgWorkspaceNotConnectedError();
    return org_session_factory->open();
}

bool AppContext::is_org_connected() const
{
    return org_session_factory.has_value();
}

// The counter only goes up, so this is the number of connections counted since the binding, not of
// those open now; 0 when unbound.
int AppContext::get_org_connection_count() const
{
    return m_org_connections ? m_org_connections->load() : 0;
}

void AppContext::_on_database_changed(const QString &, const QString &)
{
    // The window learns of the switch from db_changed itself; nothing is
    // emitted here. While bound the new file waits for the next unbinding.
    take_local_file();
    if (!is_org_connected())
        move_workspace_to_local_file();
}

// ---- organisation passwords ------------------------------------------------------------

void AppContext::cache_org_password(const std::optional<QString> &org_id, const QString &password)
{
    const std::optional<QString> id = org_key(org_id);
    // An empty password is ignored and does not erase a saved one; clear_org_password_cache does
    // that.
    if (!id || password.isEmpty())
        return;
    // Memory comes first, so the password works for this session even when the secure store fails.
    m_password_cache.insert(*id, password);
    // Noted before the store is tried, so a later clearing of all passwords also attempts ids
    // whose saving failed.
    m_stored_password_ids.insert(*id);
    try {
        set_secret(password_key(*id), password);
    } catch (const SecureStoreUnavailable &e) {
        VY_LOG_INFO("Org DB password for org_id={} kept in memory only: {}", *id, e.what());
    } catch (const std::exception &e) {
        VY_LOG_ERROR(
            "Failed to persist org DB password in secure store for org_id={}\n{}", *id, log::describe_exception(e));
    }
}

std::optional<QString> AppContext::get_cached_org_password(const std::optional<QString> &org_id)
{
    const std::optional<QString> id = org_key(org_id);
    if (!id)
        return std::nullopt;
    // Empty passwords are never cached, so an empty value here means that the id is not in the
    // cache.
    const QString cached = m_password_cache.value(*id);
    if (!cached.isEmpty())
        return cached;
    std::optional<QString> stored;
    try {
        stored = get_secret(password_key(*id));
    } catch (const std::exception &e) {
        VY_LOG_ERROR(
            "Failed to restore org DB password from secure store for org_id={}\n{}", *id, log::describe_exception(e));
        // Nothing is cached after a failure, so the next call asks the secure store again.
        return std::nullopt;
    }
    if (!stored || stored->isEmpty())
        return std::nullopt;
    m_password_cache.insert(*id, *stored);
    m_stored_password_ids.insert(*id);
    return stored;
}

// Clears one organisation, or all of them when the id is missing or empty; a caller must therefore
// not pass an empty id by accident. Failed deletions are logged one by one and do not stop the
// rest.
void AppContext::clear_org_password_cache(const std::optional<QString> &org_id)
{
    const auto delete_stored = [](const QString &id) {
        try {
            delete_secret(password_key(id));
        } catch (const std::exception &e) {
            VY_LOG_ERROR(
                "Failed to clear org DB password from secure store for org_id={}\n{}", id, log::describe_exception(e));
        }
    };
    if (const std::optional<QString> id = org_key(org_id)) {
        m_password_cache.remove(*id);
        m_stored_password_ids.remove(*id);
        delete_stored(*id);
        return;
    }
    m_password_cache.clear();
    // Covers the ids saved or read through this context. With 42 cached and 57 restored from the
    // store, both are deleted.
    const QSet<QString> ids = std::exchange(m_stored_password_ids, {});
    for (const QString &id : ids)
        delete_stored(id);
}

// ---- database error events -------------------------------------------------------------

void AppContext::notify_org_db_error(const std::exception &exc, const QString &source)
{
    // Checked first, so a suppressed event costs neither the building of an error nor a log line.
    if (!_accept_org_db_error_event())
        return;
    const db::PostgresOptions address = m_org_address.value_or(db::PostgresOptions {});
    _emit_org_db_error(build_org_db_error(exc, address.host, address.port, address.database, address.user), source);
}

void AppContext::notify_org_db_error(const std::exception_ptr &exc, const QString &source)
{
    if (!_accept_org_db_error_event())
        return;
    const db::PostgresOptions address = m_org_address.value_or(db::PostgresOptions {});
    _emit_org_db_error(build_org_db_error(exc, address.host, address.port, address.database, address.user), source);
}

// Only while bound, and at most one event per interval across all sources.
bool AppContext::_accept_org_db_error_event()
{
    if (!org_engine)
        return false;
    const std::chrono::milliseconds now = m_clock();
    // After an event at 10.0 s, one at 14.9 s is dropped and one at 15.0 s passes, since 5 s is
    // not less than 5 s. Dropped events do not move the stored time, so a steady stream of errors
    // still gets through every 5 s.
    if (m_last_error_at && now - *m_last_error_at < ORG_DB_ERROR_INTERVAL)
        return false;
    m_last_error_at = now;
    return true;
}

void AppContext::_emit_org_db_error(const OrgDbBindError &error, const QString &source)
{
    VY_LOG_WARNING("OrgWorkspaceDB error source={} host={} dbname={} user={} hint={}", source, error.host, error.dbname,
        error.user, error.hint_code);
    Q_EMIT org_db_error(error);
}

// ---- workspace readiness ---------------------------------------------------------------

void AppContext::announce_workspace_data_ready(
    bool authenticated, bool org_storage_resolved, bool db_ready, const QString &reason)
{
    // Any unmet condition forgets the last announcement, so the next ready state is announced
    // again even for the same workspace, and a replay in between sends nothing.
    if (!authenticated || !org_storage_resolved || !db_ready) {
        m_ready_signature.reset();
        m_ready_payload.reset();
        return;
    }
    // The reason is not part of the signature: a second call for the same workspace with another
    // reason is dropped, and a replay keeps the first reason.
    ReadySignature signature {
        workspace_session_factory,
        workspace_session_factory ? workspace_session_factory->vy_db_role() : QStringLiteral("unknown"),
        is_org_connected(),
    };
    if (m_ready_signature && *m_ready_signature == signature)
        return;
    const QVariantMap payload {
        { QStringLiteral("reason"), reason },
        { QStringLiteral("db_role"), signature.role },
        { QStringLiteral("org_connected"), signature.org_connected },
    };
    // Moved only now, because the payload above still reads the role from it.
    m_ready_signature = std::move(signature);
    m_ready_payload = payload;
    _emit_ready_later(payload);
}

void AppContext::replay_workspace_data_ready()
{
    if (m_ready_payload)
        _emit_ready_later(*m_ready_payload);
}

// Never from inside the call: receivers run on the next turn of the event loop.
void AppContext::_emit_ready_later(const QVariantMap &payload)
{
    // The payload is copied into the call, so a later reset does not affect it. With this as
    // context object, the call is dropped if the context is destroyed first.
    QTimer::singleShot(0, this, [this, payload] { Q_EMIT workspace_data_ready(payload); });
}

// ---- shut-down -------------------------------------------------------------------------

void AppContext::shutdown()
{
    VY_LOG_INFO("AppContext shutdown: stopping timers and background workers");
    // Set before the blocking steps below, so a worker waiting for its switch gives up while this
    // thread is busy and cannot run it.
    m_closed->store(true);
    // Stops the poll and fallback timers, then the listener: asked to stop
    // (which ends a back-off wait at once) and waited for, never terminated.
    try {
        if (m_realtime)
            m_realtime->stop_and_wait();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to stop org DB notify listener\n{}", log::describe_exception(e));
    }
    // The engine goes after the realtime updates have stopped using the workspace. Each step has
    // its own handler, so a failure in one does not keep the next from running.
    try {
        if (org_engine)
            org_engine->dispose();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to dispose org DB engine\n{}", log::describe_exception(e));
    }
    dispose_local_engine();
}

} // namespace vy
