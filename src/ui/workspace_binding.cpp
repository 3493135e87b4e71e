/*
 * Decides which local database file the window works on in a session and when the pages may load
 * from it. Login, profile changes and logout set the workspace state, switch the file and publish
 * readiness; reloads then pass through _can_load_workspace. The recorded path and user of the open
 * file tell whether it is the signed-in user's own. A deferral flag holds the first load back
 * while the organisation database is still to be connected. Logout runs in a fixed order, so that
 * nothing of the previous user is reloaded or deleted while in use.
 */
#include "ui/workspace_binding.h"

#include "app/app_context.h"
#include "app/app_context_base.h"
#include "app/local_db_context.h"
#include "log/log.h"
#include "modules/core/auth_manager.h"
#include "modules/core/auth_session.h"
#include "modules/core/org_storage_rules.h"
#include "ui/main_window.h"
#include "modules/ui/page_interfaces.h"
#include "ui/workspace_reload.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <exception>

namespace vy {

namespace {

// The steady clock is not moved by changes of the system time, which would stretch or cut the
// warning interval.
std::chrono::milliseconds steady_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// Files SQLite keeps beside a database while it is open or was not closed cleanly.
constexpr const char *kSidecarSuffixes[] = { "-wal", "-shm", "-journal" };

} // namespace

// Null and empty look the same in the log.
QString log_text_or_dash(const std::optional<QString> &value)
{
    return value && !value->isEmpty() ? *value : QStringLiteral("-");
}

// m_org_context is null when the context is not an AppContext; the organisation then never counts
// as connected. The constructor notes the path of the file already open but no user for it, so
// _apply_initial_database_binding has to follow before that file can count as the user's own.
WorkspaceBinding::WorkspaceBinding(MainWindow &window, AppContextBase &context, AuthManager &auth)
    : m_window(window)
    , m_context(context)
    , m_org_context(dynamic_cast<AppContext *>(&context))
    , m_auth(auth)
    , m_clock(steady_now)
{
    m_workspace_state = m_auth.is_authenticated() ? WORKSPACE_STATE_ACTIVE : WORKSPACE_STATE_GUEST;
    m_workspace_load_deferred = _should_defer_initial_workspace_load();
    if (m_context.db_context)
        m_active_db_path = m_context.db_context->current_path();
}

WorkspaceBinding::~WorkspaceBinding() = default;

void WorkspaceBinding::_set_monotonic_clock(MonotonicClock clock)
{
    // An empty function would throw when called, so it puts the steady clock back.
    m_clock = clock ? std::move(clock) : MonotonicClock(steady_now);
}

// --- profile and organisation ---------------------------------------------------

std::optional<QString> WorkspaceBinding::signed_in_user_id() const
{
    // Nothing has two meanings: signed out, or signed in with a profile that has not arrived or
    // has no id. Callers that must tell them apart ask is_authenticated() as well.
    if (!m_auth.is_authenticated())
        return std::nullopt;
    const std::optional<UserInfo> info = m_auth.current_user_info();
    if (!info || info->id_text().isEmpty())
        return std::nullopt;
    return info->id_text();
}

bool WorkspaceBinding::_is_local_org_storage_configured(const std::optional<OrgStorageConfig> &config)
{
    return is_non_secret_configured(config);
}

bool WorkspaceBinding::storage_missing_on_server() const
{
    // Settings not received and settings reported as missing count alike.
    const std::optional<OrgStorageSettings> storage = m_auth.org_storage_settings();
    return !storage || storage->is_missing();
}

bool WorkspaceBinding::has_local_storage() const
{
    const std::optional<QString> org_id = m_auth.current_org_id();
    return org_id && get_org_storage_config(*org_id).has_value();
}

bool WorkspaceBinding::_is_org_storage_required() const
{
    // A signed-in user without an organisation works on the local file alone, so no storage is
    // demanded.
    return m_auth.is_authenticated() && m_auth.current_org_id().has_value();
}

bool WorkspaceBinding::_is_org_storage_ready() const
{
    if (!_is_org_storage_required())
        return true;
    const bool connected = m_org_context && m_org_context->is_org_connected();
    if (connected)
        return true;
    // The pages ask at every refresh; the saved configuration is read (and
    // its reading logged) only when the line is written.
    if (log::logger().should_log(spdlog::level::debug))
        VY_LOG_DEBUG("Org storage not ready yet: connected={} storage_missing={} has_local_storage={} org_id={}",
            connected, storage_missing_on_server(), has_local_storage(), log_text_or_dash(m_auth.current_org_id()));
    return false;
}

// --- gates ------------------------------------------------------------------------

bool WorkspaceBinding::_ensure_org_storage_ready(const QString &action, bool show_dialog)
{
    // The answer is the same with or without the dialog; show_dialog only decides whether a
    // refusal may be explained. A silent refusal does not use up the warning interval.
    if (_is_org_storage_ready())
        return true;
    if (!show_dialog || !_is_org_storage_required())
        return false;
    // One interval is shared by all actions. If it were 10 seconds, a second blocked action 4
    // seconds after a warning would be refused silently, and one after 12 seconds would warn
    // again.
    const std::chrono::milliseconds now = m_clock();
    if (m_org_storage_warning_last_at
        && now - *m_org_storage_warning_last_at < std::chrono::seconds(m_org_db_error_interval_s))
        return false;
    // Stamped before the message is shown, so a blocked action that comes while it is open finds
    // the interval already running.
    m_org_storage_warning_last_at = now;
    VY_LOG_INFO("Org storage action blocked action={}", action.isEmpty() ? QStringLiteral("-") : action);
    m_window.show_message(
        QMessageBox::Warning, ORG_STORAGE_TITLE, ORG_STORAGE_BLOCKED_TEXT, QStringLiteral("orgStorageBlockedBox"));
    return false;
}

// A known user is required first: comparing two empty values would make the guest file pass for
// someone's own.
bool WorkspaceBinding::own_file_open() const
{
    const std::optional<QString> user_id = signed_in_user_id();
    return user_id && m_active_db_user_id == user_id;
}

// Without a session factory the workspace counts as local, so the check for the user's own file
// still applies.
bool WorkspaceBinding::workspace_is_local_file() const
{
    const std::optional<db::SessionFactory> &factory = m_context.workspace_session_factory;
    return !factory || factory->vy_db_role() != QLatin1String("org");
}

bool WorkspaceBinding::own_file_needed_and_missing() const
{
    // Only the local file can be another user's: the organisation database is
    // the signed-in user's organisation whichever local file stays open.
    return workspace_is_local_file() && !own_file_open();
}

bool WorkspaceBinding::_can_load_workspace(const QString &reason)
{
    // The state is asked besides the session because it turns active only in _on_logged_in, after
    // the auth manager may already report a session. The file's owner is checked next, then the
    // organisation storage. A refusal changes nothing, so the same load can be tried again later.
    const bool authenticated = m_auth.is_authenticated();
    if (m_workspace_state != WORKSPACE_STATE_ACTIVE || !authenticated) {
        VY_LOG_DEBUG("Workspace load blocked state={} authenticated={} reason={}", m_workspace_state,
            authenticated, reason);
        return false;
    }
    // A session restored at start has no profile yet, and until the user's own
    // file is open whatever the pages wrote would land in another user's file.
    if (own_file_needed_and_missing()) {
        VY_LOG_DEBUG("Workspace load blocked: the signed-in user's own file is not open user={} db_user={} reason={}",
            log_text_or_dash(signed_in_user_id()), log_text_or_dash(m_active_db_user_id), reason);
        return false;
    }
    if (!_is_org_storage_ready()) {
        const std::optional<OrgStorageSettings> storage = m_auth.org_storage_settings();
        VY_LOG_DEBUG("Workspace load skipped: org storage not ready reason={} org_required={} org_connected={} "
                     "storage_missing={} storage_present={}",
            reason, _is_org_storage_required(),
            m_org_context && m_org_context->is_org_connected(), storage_missing_on_server(),
            storage.has_value());
        return false;
    }
    return true;
}

void WorkspaceBinding::_set_workspace_state(const QString &state, const QString &reason)
{
    if (m_workspace_state == state)
        return;
    m_workspace_state = state;
    VY_LOG_INFO("Workspace state changed to {} (reason={})", state, reason);
}

// --- readiness ----------------------------------------------------------------------

WorkspaceBinding::Readiness WorkspaceBinding::compute_readiness() const
{
    // The three answers differ on purpose. An organisation with complete settings but no
    // connection gives resolved true and db_ready false. A guest on the local file gives
    // authenticated false, resolved true as no storage is required, and db_ready false as the file
    // has no signed-in owner.
    Readiness r;
    r.authenticated = m_auth.is_authenticated() && m_workspace_state == WORKSPACE_STATE_ACTIVE;
    const bool required = _is_org_storage_required();
    if (!required) {
        r.org_storage_resolved = true;
    } else {
        const std::optional<OrgStorageSettings> storage = m_auth.org_storage_settings();
        const std::optional<QString> org_id = m_auth.current_org_id();
        // Either source is enough: complete settings from the server or a configuration saved on
        // this machine for the same organisation.
        r.org_storage_resolved = (storage && storage->is_complete())
            || (org_id && _is_local_org_storage_configured(get_org_storage_config(*org_id)));
    }
    const bool connected = m_org_context && m_org_context->is_org_connected();
    r.db_ready
        = m_context.workspace_session_factory.has_value() && (!required || connected) && !own_file_needed_and_missing();
    return r;
}

// Published whether or not the workspace is ready; receivers must read the flags. Without an
// organisation context only the log line is written.
void WorkspaceBinding::_publish_workspace_data_ready(const QString &reason)
{
    const Readiness r = compute_readiness();
    const bool connected = m_org_context && m_org_context->is_org_connected();
    VY_LOG_INFO("Workspace readiness published reason={} authenticated={} org_storage_resolved={} db_ready={} "
                "org_connected={}",
        reason, r.authenticated, r.org_storage_resolved, r.db_ready,
        connected);
    if (m_org_context)
        m_org_context->announce_workspace_data_ready(r.authenticated, r.org_storage_resolved, r.db_ready, reason);
}

void WorkspaceBinding::_on_workspace_data_ready(const QVariantMap &payload)
{
    // The reason becomes part of the reload's name, such as "workspace_data_ready:login".
    const QString reason = payload.contains(QStringLiteral("reason"))
        ? payload.value(QStringLiteral("reason")).toString()
        : QStringLiteral("workspace_data_ready");
    // This reload takes the place of a queued post-login refresh: with the pending flag cleared, a
    // timer already started finds nothing to do. The gate below judges the present state and not
    // the flags in the payload.
    end_deferral();
    m_post_login_refresh_pending = false;
    if (!_can_load_workspace(QStringLiteral("workspace_data_ready:") + reason))
        return;
    VY_LOG_INFO("Workspace data-ready received; forcing initial reload reason={}", reason);
    m_window.reload_all_data(QStringLiteral("workspace_data_ready:") + reason, false);
}

// --- deferral of the first load -------------------------------------------------------

bool WorkspaceBinding::_should_defer_initial_workspace_load() const
{
    // Waiting makes sense only when the server has storage settings to connect with. Where they
    // are missing no connection would come to end the wait, so the load is not held back.
    if (!m_auth.is_authenticated() || !m_auth.current_org_id())
        return false;
    const std::optional<OrgStorageSettings> storage = m_auth.org_storage_settings();
    return storage && !storage->is_missing();
}

bool WorkspaceBinding::should_defer_initial_workspace_load()
{
    // Also counts a session whose profile is unknown, as its own file cannot be chosen yet. This
    // wider answer is not what m_workspace_load_deferred is set from.
    return _should_defer_initial_workspace_load() || (m_auth.is_authenticated() && !signed_in_user_id());
}

bool WorkspaceBinding::_should_defer_workspace_load(const QString &reason) const
{
    // A connected organisation lets the load through even while the flag is still set.
    if (!m_workspace_load_deferred || (m_org_context && m_org_context->is_org_connected()))
        return false;
    VY_LOG_INFO("Startup load deferred until org workspace is bound reason={}", reason);
    return true;
}

void WorkspaceBinding::_resume_deferred_workspace_load(const QString &reason)
{
    // The gate comes before the flag is lowered, so a refused resume leaves the deferral in place
    // for another try.
    if (!m_workspace_load_deferred || !_can_load_workspace(QStringLiteral("workspace_deferred_resume")))
        return;
    end_deferral();
    VY_LOG_INFO("Startup load resumed; reason={}", reason);
    m_window.reload_all_data(reason, false);
}

void WorkspaceBinding::on_workspace_factory_changed()
{
    // A factory change without a connected organisation, such as one for the local file, leaves
    // the deferral as it is.
    if (m_workspace_load_deferred && m_org_context && m_org_context->is_org_connected()) {
        end_deferral();
        VY_LOG_INFO("Startup load resumed after org workspace bind");
    }
}

// --- post-login refresh ---------------------------------------------------------------

void WorkspaceBinding::_schedule_post_login_refresh(const QString &reason)
{
    // Pending means a refresh is wanted, scheduled means a timer is queued. Events in the same
    // turn of the event loop therefore share one refresh under the first reason: a login followed
    // at once by a profile change runs as "post_login_refresh:login".
    m_post_login_refresh_pending = true;
    if (m_post_login_refresh_scheduled)
        return;
    m_post_login_refresh_scheduled = true;
    // The zero delay lets the event handler finish first. The context object belongs to this
    // binding, so a timer left over at its destruction does not fire.
    QTimer::singleShot(0, &m_timer_context, [this, reason] {
        // Cleared before the run, so that a request made during it can queue a new timer.
        m_post_login_refresh_scheduled = false;
        _run_post_login_refresh(reason);
    });
}

void WorkspaceBinding::_run_post_login_refresh(const QString &reason)
{
    // The pending flag is dropped on shutdown and when the reload starts. A deferred or refused
    // run keeps it, so a later run still knows that the refresh is owed.
    if (!m_post_login_refresh_pending)
        return;
    if (m_window.is_shutting_down()) {
        m_post_login_refresh_pending = false;
        return;
    }
    if (m_workspace_load_deferred) {
        VY_LOG_DEBUG("Post-login refresh deferred reason={}", reason);
        return;
    }
    if (!_can_load_workspace(QStringLiteral("post_login_refresh:") + reason)) {
        VY_LOG_DEBUG("Post-login refresh waiting for workspace readiness reason={}", reason);
        return;
    }
    // Lowered before the reload, so a run entered during it does not start a second one.
    m_post_login_refresh_pending = false;
    VY_LOG_INFO("Post-login refresh running reason={}", reason);
    m_window.reload_all_data(QStringLiteral("post_login_refresh:") + reason, false);
}

// --- session events -------------------------------------------------------------------

void WorkspaceBinding::_apply_initial_database_binding()
{
    // For a restored session without a profile this opens the file meant for no user;
    // _on_account_info_changed moves on to the user's own.
    _switch_local_database_for_user(signed_in_user_id());
}

// The order matters: the state has to be active and the file switched before readiness is
// published, since both enter into the published flags. The refresh comes last and runs after this
// handler.
void WorkspaceBinding::_on_logged_in()
{
    // Raised at login and at logout, so a number noted before either no longer matches.
    ++m_session_epoch;
    _set_workspace_state(WORKSPACE_STATE_ACTIVE, QStringLiteral("login"));
    m_workspace_load_deferred = _should_defer_initial_workspace_load();
    _switch_local_database_for_user(signed_in_user_id());
    m_window._update_account_label();
    _publish_workspace_data_ready(QStringLiteral("login"));
    _schedule_post_login_refresh(QStringLiteral("login"));
}

void WorkspaceBinding::_on_account_info_changed(const std::optional<UserInfo> &user_info)
{
    if (!m_auth.is_authenticated() || !user_info || user_info->id_text().isEmpty())
        return;
    const QString user_id = user_info->id_text();
    // A file already recorded as this user's stays open even if it was opened by other means, such
    // as the settings. After a failed switch the recorded user still differs, so the next profile
    // change tries again.
    if (m_active_db_user_id != user_id)
        _switch_local_database_for_user(user_id);
    _publish_workspace_data_ready(QStringLiteral("account_info_changed"));
    _schedule_post_login_refresh(QStringLiteral("account_info_changed"));
}

// Forbids loads first, then clears the screen, then releases the databases, and only then deletes
// the user's file if the settings ask for it. Each step that can throw is caught on its own, so
// one failure does not stop the rest of the logout.
void WorkspaceBinding::_on_logged_out()
{
    ++m_session_epoch;

    std::optional<QString> previous_path;
    // If the path cannot be worked out, previous_path stays empty and nothing is deleted later.
    try {
        const QString previous_user = user_id_text(m_auth.last_user_id());
        if (!previous_user.isEmpty()) {
            const QString path = get_db_path_for_user(previous_user);
            // Only the user's own file in the data folder is theirs to lose; a
            // developer database chosen in the settings is never deleted.
            if (QFileInfo(path).absoluteFilePath()
                == QFileInfo(get_data_folder_db_path_for_user(previous_user)).absoluteFilePath())
                previous_path = path;
        }
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Failed to resolve previous user DB path on logout: {}", e.what());
    }

    // From here _can_load_workspace refuses, so a reload set off by the steps below cannot bring
    // the old data back.
    _set_workspace_state(WORKSPACE_STATE_GUEST, QStringLiteral("logout"));
    end_deferral();
    m_post_login_refresh_pending = false;
    // Cancelled before the clearing, or a reload under way could fill the pages again.
    m_window._cancel_workspace_reload(QStringLiteral("logout"));
    _clear_workspace_ui(QStringLiteral("logout"));

    if (m_org_context) {
        try {
            m_org_context->unbind_org_db();
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Failed to unbind org workspace DB on logout: {}", e.what());
        }
        // Has its own try block, so the cached password is dropped even when the unbinding failed.
        try {
            m_org_context->clear_org_password_cache();
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Failed to clear org password cache on logout: {}", e.what());
        }
    }
    m_org_storage_fingerprint.reset();

    if (!switch_local_file(std::nullopt)) {
        // The guest file did not open: the previous user's file is still the
        // window's, and the pages took it back when the organisation database
        // was unbound. None of it may stay on screen.
        VY_LOG_WARNING("Guest database did not open on logout; clearing the workspace again");
        _clear_workspace_ui(QStringLiteral("logout"));
    }
    _validate_logged_out_invariant();

    // Comes after the switch because an open file is not deleted: if the guest file did not open,
    // the previous user's file is still the active one and is kept.
    if (get_wipe_on_logout())
        _wipe_user_db(previous_path);

    m_window._update_account_label();
    _publish_workspace_data_ready(QStringLiteral("logout"));
}

// --- local file -----------------------------------------------------------------------

void WorkspaceBinding::_switch_local_database_for_user(const std::optional<QString> &user_id)
{
    (void)switch_local_file(user_id);
}

// True means that the file for this user is the open one, whether it was switched now or before.
// On failure the record of the open file is left as it was.
bool WorkspaceBinding::switch_local_file(const std::optional<QString> &user_id)
{
    QString target;
    try {
        target = get_db_path_for_user(user_id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to switch local database to {}: {}", QStringLiteral("<unresolved>"), e.what());
        return false;
    }
    // The user is compared as well as the path, so the same file recorded for someone else is
    // still switched.
    if (m_active_db_path == target && m_active_db_user_id == user_id)
        return true;
    try {
        if (!m_context.db_context)
            throw std::runtime_error("no local database context");
        // Set before the switch, so that on_local_database_changed can credit the file to this
        // user. The separate flag is needed because an empty user is a real target, the guest.
        m_pending_db_user_id = user_id;
        m_switch_pending = true;
        m_context.db_context->switch_to(target, QStringLiteral("user-switch"));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to switch local database to {}: {}", target, e.what());
        // Withdrawn, or the next change of file from elsewhere would be credited to the user of
        // this failed switch.
        m_pending_db_user_id.reset();
        m_switch_pending = false;
        // The notice is for a user's own file; a guest file that fails to open shows none and
        // hides an earlier one.
        show_own_file_failure(user_id ? std::optional<QString>(target) : std::nullopt);
        return false;
    }
    show_own_file_failure(std::nullopt);
    m_active_db_user_id = user_id;
    m_active_db_path = target;
    return true;
}

void WorkspaceBinding::show_own_file_failure(const std::optional<QString> &path)
{
    // A permanent label rather than a passing message: the loading state that
    // follows a binding replaces and clears the status bar's messages.
    if (!path) {
        // The label is made at the first failure and hidden afterwards, so there may be none yet.
        if (m_own_file_label)
            m_own_file_label->hide();
        return;
    }
    if (!m_own_file_label) {
        QStatusBar *bar = m_window.statusBar();
        // The status bar is the parent and so deletes the label.
        m_own_file_label = new QLabel(bar);
        m_own_file_label->setObjectName(QStringLiteral("ownFileFailedLabel"));
        bar->addPermanentWidget(m_own_file_label);
    }
    m_own_file_label->setText(OWN_FILE_FAILED_NOTICE.arg(QDir::toNativeSeparators(*path)));
    m_own_file_label->show();
}

// During a switch the file belongs to the user it was requested for, at logout to nobody. A change
// from elsewhere is credited to the signed-in user, or to no one while the profile is unknown. The
// request is used up by one change.
void WorkspaceBinding::on_local_database_changed(const QString &path)
{
    m_active_db_path = path;
    m_active_db_user_id = m_switch_pending ? m_pending_db_user_id : signed_in_user_id();
    m_pending_db_user_id.reset();
    m_switch_pending = false;
}

// --- clearing -------------------------------------------------------------------------

void WorkspaceBinding::_clear_workspace_ui(const QString &reason)
{
    // Window state and caches go first, then the tasks of the provider and of the page. These two
    // are cleared separately, so a failure in one leaves the other to be cleared; an object
    // without the TasksClearable interface is passed over.
    VY_LOG_INFO("Workspace UI cleanup started (reason={})", reason);
    m_window._reset_ui_state_for_db_change();
    m_window.reload_controller().clear_caches();
    try {
        if (auto *provider = dynamic_cast<TasksClearable *>(m_window.tasks_provider()))
            provider->clear_tasks();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to clear tasks provider: {}", e.what());
    }
    try {
        if (auto *page = dynamic_cast<TasksClearable *>(m_window._tasks_page()))
            page->clear_tasks();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to clear tasks page: {}", e.what());
    }
}

// A check for the log only: rows left in the project list are reported as an error but not
// removed, and nothing is thrown to the logout.
void WorkspaceBinding::_validate_logged_out_invariant()
{
    try {
        QWidget *page = m_window.project_list_widget();
        // The table is looked up by its object name first, then any table view of the page will
        // do.
        QTableView *table = page ? page->findChild<QTableView *>(QStringLiteral("table")) : nullptr;
        if (!table && page)
            table = page->findChild<QTableView *>();
        if (!table || !table->model()) {
            VY_LOG_DEBUG("Failed to validate project list cleanup invariant: the page has no table");
            return;
        }
        const int rows = table->model()->rowCount();
        if (rows != 0)
            VY_LOG_ERROR("Workspace cleanup invariant failed: project list rowCount={}", rows);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Failed to validate project list cleanup invariant: {}", e.what());
    }
}

void WorkspaceBinding::_wipe_user_db(const std::optional<QString> &path)
{
    if (!path || path->isEmpty())
        return;
    // Compared as absolute paths, so a relative spelling of the open file is recognised too.
    if (m_active_db_path && QFileInfo(*m_active_db_path).absoluteFilePath() == QFileInfo(*path).absoluteFilePath())
        return;
    // The side files can hold the user's data too, so they go with the database: for "a.db" these
    // are "a.db-wal", "a.db-shm" and "a.db-journal".
    QStringList files { *path };
    for (const char *suffix : kSidecarSuffixes)
        files << *path + QLatin1String(suffix);
    for (const QString &file : files) {
        // Side files are often absent, which is no error. A file that cannot be removed is logged,
        // and the loop goes on with the others.
        if (!QFileInfo::exists(file))
            continue;
        if (QFile::remove(file))
            VY_LOG_INFO("Deleted local DB after logout: {}", file);
        else
            VY_LOG_ERROR("Failed to delete local DB file {}", file);
    }
}

} // namespace vy
