/*
 * Holds one signed-in session with its organisation data, and turns backend answers into changes
 * of that state and Qt signals. Requests mostly go through run_task to a pool worker; the answer
 * is queued back to the manager's thread, takes m_mutex, and is applied if the generation captured
 * at the start is still current. A sign-in or sign-out raises the generation, so answers of an
 * earlier session no longer change the state. Signals are put in an Outbox under the lock and sent
 * after its release. ensure_valid_session() is the exception: it does its network work on the
 * calling thread.
 */
#include "modules/core/auth_manager.h"

#include "platform/edition.h"
#include "log/log.h"
#include "modules/common/user_error.h"
#include "modules/core/backend_config.h"
#include "modules/core/backend_errors.h"
#include "modules/core/device_id.h"
#include "modules/core/edition_services.h"
#include "modules/core/json_variant.h"
#include "modules/core/secure_store.h"
#include "modules/core/task_pool.h"
#include "modules/core/user_paths.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

const QString SESSION_EXPIRED_MESSAGE = QStringLiteral("Сессия истекла. Войдите снова.");
const QString UNKNOWN_AUTH_ERROR_MESSAGE = QStringLiteral("Неизвестная ошибка при аутентификации.");

// The credential-store notice of the constructor is logged once per process.
std::atomic<bool> g_store_warning_logged { false };

// A null client is a state the rest copes with: work run for a request meets it in require() and
// fails as a task error, apply_client_token() skips it, and backend_client() throws. The manager
// itself can still be built and asked for its state.
std::shared_ptr<BackendClient> build_client()
{
    try {
        return std::make_shared<BackendClient>(std::nullopt, std::nullopt, std::nullopt, developer_ca_bundle_path());
    } catch (const std::exception &) {
        VY_LOG_INFO("backend_client недоступен: онлайн-функции отключены для этой сборки");
        return nullptr;
    }
}

// Called inside the work lambdas rather than before them, so a missing client arrives through the
// usual failure handler and signal instead of being thrown at whoever called async_login() or the
// like.
BackendClient &require(const std::shared_ptr<BackendClient> &client)
{
    if (!client)
        throw BackendClientMissing();
    return *client;
}

// A token member of an answer that can go into a request header; anything
// else (empty, oversized, holding blanks or line breaks) counts as none.
std::optional<QString> token_member(const Json &answer, const char *key)
{
    // find() on a JSON value that is not an object gives end(), so an answer that is an array or
    // null counts as holding no token instead of throwing.
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    const QString token = QString::fromStdString(it->get<std::string>());
    if (!is_usable_token(token)) {
        // The log gets the member's name and length, not the token.
        VY_LOG_WARNING("Answer member {} is not a usable token (length={})", key, token.size());
        return std::nullopt;
    }
    return token;
}

// GET user/me with the road's token.
AuthRoadResult profile_step(const QString &token, const std::optional<QString> &start_email, const QString &device_id)
{
    // refresh_token stays unset here. renew() and signed_in_from() fill it in; on the restore and
    // account refresh roads an unset one means that no renewal took place and the session keeps
    // the refresh token it has.
    AuthRoadResult result;
    result.user = fetch_user_info(token, device_id, developer_ca_bundle_path());
    result.access_token = token;
    // The profile's email wins over the one the road started with; the latter serves when the
    // profile has none.
    result.email = !result.user.email.isEmpty() ? std::optional<QString>(result.user.email) : start_email;
    return result;
}

// POST auth/refresh, then the profile with the new token.
AuthRoadResult renew(const std::shared_ptr<BackendClient> &client, const QString &refresh_token,
                     const std::optional<QString> &start_email, const QString &device_id)
{
    const Json answer = require(client).refresh_session(refresh_token);
    const std::optional<QString> access = token_member(answer, "access_token");
    // AuthFlowError is not a BackendAuthError, so is_auth_error() does not take this for a
    // refusal: a restore or account refresh that ends here reports the message and keeps the
    // session.
    if (!access)
        throw AuthFlowError(QStringLiteral("Сервер не вернул access_token при обновлении сессии"));
    AuthRoadResult result = profile_step(*access, start_email, device_id);
    // An answer without a usable refresh token keeps the old one, so that the next renewal still
    // has something to send.
    result.refresh_token = token_member(answer, "refresh_token").value_or(refresh_token);
    return result;
}

// The profile step; refused as unauthorised, one renewal when a refresh token is held.
AuthRoadResult profile_or_renew(const std::shared_ptr<BackendClient> &client, const QString &token,
                                const std::optional<QString> &refresh_token,
                                const std::optional<QString> &email, const QString &device_id)
{
    try {
        return profile_step(token, email, device_id);
    } catch (const BackendAuthError &) {
        // With nothing to renew from, the refusal itself goes on to the failure handler, where
        // is_auth_error() turns it into a sign-out.
        if (!refresh_token || refresh_token->isEmpty())
            throw;
    }
    // Tried once: if the renewed token is refused as well, the exception leaves renew() and is not
    // caught here.
    return renew(client, *refresh_token, email, device_id);
}

// What the sign-in roads do after their POST.
AuthRoadResult signed_in_from(const Json &answer, const QString &start_email, const QString &device_id)
{
    const std::optional<QString> access = token_member(answer, "access_token");
    if (!access)
        throw AuthFlowError(QStringLiteral("Сервер не вернул токен авторизации"));
    // A failing profile request fails the whole sign-in, even though the server has already
    // accepted the credentials and given a token.
    AuthRoadResult result = profile_step(*access, start_email, device_id);
    result.refresh_token = token_member(answer, "refresh_token");
    return result;
}

AuthRoadResult login_road(const std::shared_ptr<BackendClient> &client, const QString &email,
                          const QString &password, const QString &device_id)
{
    return signed_in_from(require(client).login(email, password, device_id), email, device_id);
}

// A task error without a stored exception becomes a runtime_error carrying its message, so the
// callers can rethrow in either case. Such an error is read by the std::exception handler of
// _format_error() and does not count as a refusal.
std::exception_ptr exception_of(const TaskError &error)
{
    if (error.exception)
        return error.exception;
    return std::make_exception_ptr(std::runtime_error(error.message.toStdString()));
}

// Rethrows to learn the exception's type. The answer decides between ending the session and
// keeping it: a refusal signs out, while a timeout or a server fault leaves the tokens in place.
bool is_auth_error(const TaskError &error)
{
    try {
        std::rethrow_exception(exception_of(error));
    } catch (const BackendAuthError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// For the log; the text a user sees comes from _format_error() or _login_failure_message().
QString describe(const TaskError &error)
{
    return error.type_name + QStringLiteral(": ") + error.message;
}

// The three organisation answers in the shapes the dialogs read.
OrgState org_state_from(const Json &me, const Json &users, const Json &metrics)
{
    OrgState state;
    // The organisation may sit under its own key or be the answer itself: {"organization":
    // {"name": "A"}} and {"name": "A"} both give an info map with name A.
    const auto organization = me.find("organization");
    const Json &org = organization != me.end() && organization->is_object() ? *organization : me;
    state.info = json_to_variant(org).toMap();
    const auto list = users.find("users");
    if (list != users.end() && list->is_array()) {
        // Entries that are not objects are left out, so a list of one object and one null gives
        // one user.
        for (const Json &member : *list) {
            if (member.is_object())
                state.users << json_to_variant(member);
        }
    }
    state.metrics = json_to_variant(metrics).toMap();
    return state;
}

// Runs work on the pool under task_id; ok or fail runs on context's thread.
template <class T, class Ok, class Fail>
void run_task(QObject *context, const QString &task_id, std::function<T()> work, Ok ok, Fail fail)
{
    // The result travels in this shared box and not in the signal's QVariant, so T needs no
    // registration as a Qt metatype. The worker fills it before the result signal is sent; if work
    // throws it stays empty, and fail, which does not read it, handles the error.
    auto box = std::make_shared<std::optional<T>>();
    TaskHandlePtr handle = submit(
        [box, work = std::move(work)]() {
            box->emplace(work());
            return QVariant();
        },
        task_id);
    // With context as the receiver, Qt drops the connection when context is destroyed, so the this
    // captured by ok and fail is not used after the manager is gone. The queued type makes them
    // run from the event loop, not inside the emit.
    QObject::connect(
        handle.get(), &TaskHandle::result, context,
        [box, ok = std::move(ok)](const QVariant &, const QVariant &) { ok(**box); }, Qt::QueuedConnection);
    QObject::connect(
        handle.get(), &TaskHandle::error, context,
        [fail = std::move(fail)](const QVariant &, const TaskError &error) { fail(error); }, Qt::QueuedConnection);
}

} // namespace

// Signals collected while the session lock is held and sent once it is
// released, so that no receiver runs under the lock. They join the manager's
// one queue in the order the changes were made, and the queue is sent on the
// manager's own thread only: a sign-out there never overtakes what a worker's
// check announced before it.
class AuthManager::Outbox {
public:
    // Declare it before the lock_guard, in the same scope or an outer one. Locals are destroyed in
    // reverse order, so the lock is released first and the destructor then sends. The other way
    // round, send_unsent() would ask for m_mutex and run receivers while it is still held.
    explicit Outbox(AuthManager &manager) : m_manager(manager) {}
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;
    ~Outbox()
    {
        // An Outbox that took nothing leaves the queue alone, which lets a method open one for its
        // early exit without sending what an outer Outbox is still holding back.
        if (m_filled)
            m_manager.send_unsent();
    }
    // Needs m_mutex held.
    void add(std::function<void()> send)
    {
        m_manager.m_unsent.push_back(std::move(send));
        m_filled = true;
    }

private:
    AuthManager &m_manager;
    bool m_filled = false;
};

QString auth_state_value(AuthState state)
{
    switch (state) {
    case AuthState::UNAUTHORIZED:
        return QStringLiteral("UNAUTHORIZED");
    case AuthState::RESTORING:
        return QStringLiteral("RESTORING");
    case AuthState::REFRESHING:
        return QStringLiteral("REFRESHING");
    case AuthState::AUTHORIZED:
        return QStringLiteral("AUTHORIZED");
    }
    // Reached by a value that no case names; it reads as signed out.
    return QStringLiteral("UNAUTHORIZED");
}

// toStdString() gives UTF-8, and _format_error() reads what() back with fromUtf8(), so a Russian
// message comes through unchanged.
AuthFlowError::AuthFlowError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

BackendClientMissing::BackendClientMissing()
    : std::runtime_error("backend client is not available: the session manager holds no backend client")
{
}

AuthManager::AuthManager(QObject *parent)
    : QObject(parent)
    , m_client(build_client())
    , m_device_id(get_or_create_device_id())
{
    // Gives the path the store is built on, so it has to run before the store is made and load()
    // is called.
    const QString state_path = migrate_legacy_auth_state_file();
    const bool available = is_secure_store_available();
    // The exchange is reached only when the store is unavailable, so a run with a working store
    // does not use up the one notice. Being atomic, it lets just one of several managers log it.
    if (!available && !g_store_warning_logged.exchange(true)) {
        const QString notice = QStringLiteral("OS secure storage unavailable; auth kept in-memory for this session.");
        if (get_build_mode() == QStringLiteral("dev"))
            VY_LOG_INFO("{} ({})", notice, get_secure_store_unavailable_reason().value_or(QString()));
        else
            VY_LOG_WARNING("{}", notice);
    }
    m_store = std::make_unique<AuthSessionStore>(state_path, available);
    {
        std::lock_guard lock(m_mutex);
        m_session = m_store->load();
        // The client holds the saved token from here on, not just once the restore check has
        // answered.
        apply_client_token();
    }
    // Takes m_mutex itself, hence outside the block above. Its RESTORING signal is sent from
    // within this constructor, before a listener can have connected; auth_state() gives a listener
    // the value it missed.
    if (m_session.signed_in())
        start_restore_check();
}

AuthManager::~AuthManager() = default;

std::shared_ptr<BackendClient> AuthManager::backend_client() const
{
    if (!m_client)
        throw BackendClientMissing();
    return m_client;
}

// --- state ------------------------------------------------------------------

AuthState AuthManager::computed_state() const
{
    // Needs m_mutex held. Running work outranks the token: a signed-in session under refresh reads
    // REFRESHING, and with both flags up REFRESHING wins. A handler must therefore lower its flag
    // before it announces computed_state(), or it would announce the state that has just ended.
    if (m_refreshing)
        return AuthState::REFRESHING;
    if (m_restoring)
        return AuthState::RESTORING;
    if (m_session.signed_in())
        return AuthState::AUTHORIZED;
    return AuthState::UNAUTHORIZED;
}

void AuthManager::announce(AuthState state, Outbox &out)
{
    // m_announced is the last state queued, which may not have been delivered yet. AUTHORIZED,
    // REFRESHING, AUTHORIZED gives a signal for each change, while AUTHORIZED twice running gives
    // one. The text is fixed now, so listeners get the states in order even if the session has
    // moved on by then. Needs m_mutex held.
    if (state == m_announced)
        return;
    m_announced = state;
    out.add([this, value = auth_state_value(state)] { Q_EMIT auth_state_changed(value); });
}

void AuthManager::send_unsent()
{
    // Off the manager's thread nothing is emitted, only a call posted to it. By the time that call
    // runs, another may have emptied the queue; it then finds nothing and returns.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &AuthManager::send_unsent, Qt::QueuedConnection);
        return;
    }
    // One at a time: a receiver that changes the session queues behind what
    // is still waiting here, and a nested call sends it in turn.
    for (;;) {
        std::function<void()> send;
        {
            std::lock_guard lock(m_mutex);
            if (m_unsent.empty())
                return;
            // Taken out of the queue before it is run, so a nested call from a receiver does not
            // send it a second time, and run after the inner block so that the receiver may call
            // the manager's locking methods.
            send = std::move(m_unsent.front());
            m_unsent.pop_front();
        }
        send();
    }
}

void AuthManager::apply_client_token()
{
    // Needs m_mutex held, and must follow each change of the session's access token, or requests
    // would go on with the old one. An unset token is passed on too; that is how a sign-out takes
    // it from the client.
    if (m_client)
        m_client->set_token(m_session.access_token);
}

AuthState AuthManager::auth_state() const
{
    std::lock_guard lock(m_mutex);
    return computed_state();
}

bool AuthManager::is_authenticated() const
{
    std::lock_guard lock(m_mutex);
    return m_session.signed_in();
}

std::optional<QString> AuthManager::email() const
{
    std::lock_guard lock(m_mutex);
    return m_session.email;
}

std::optional<UserInfo> AuthManager::current_user_info() const
{
    std::lock_guard lock(m_mutex);
    return m_session.user_info;
}

std::optional<QString> AuthManager::current_org_id() const
{
    // current_user_info() takes the lock and returns a copy, so no lock is taken here. The id is
    // trimmed: " 42 " gives "42", and a blank one counts as no organisation.
    const std::optional<UserInfo> info = current_user_info();
    if (!info || !info->org_id || info->org_id->trimmed().isEmpty())
        return std::nullopt;
    return info->org_id->trimmed();
}

QVariant AuthManager::last_user_id() const
{
    // Still answers after a sign-out, as sign_out_locked() stores the id of the user who is
    // leaving.
    std::lock_guard lock(m_mutex);
    return m_session.last_user_id;
}

bool AuthManager::is_admin() const
{
    std::lock_guard lock(m_mutex);
    if (!m_session.user_info || !m_session.user_info->role)
        return false;
    // Case does not matter: "Owner" counts as much as "owner". A user without a role is no admin.
    const QString role = m_session.user_info->role->toLower();
    return role == QStringLiteral("admin") || role == QStringLiteral("owner");
}

bool AuthManager::is_setup_required() const
{
    std::lock_guard lock(m_mutex);
    if (!m_session.signed_in())
        return false;
    const std::optional<UserInfo> &user = m_session.user_info;
    if (!user || !user->org_id || user->org_id->isEmpty())
        return true;
    // Also true while the first storage load is running and after it has failed, since m_storage
    // is unset in both cases. org_storage_loaded() tells a load that is still running from one
    // that has ended.
    return !m_storage || !m_storage->is_complete();
}

// --- messages -----------------------------------------------------------------

QString AuthManager::_format_error(const std::exception_ptr &error)
{
    // The first matching handler wins, so the specific types stand before the general ones; moved
    // below BackendError, the rate-limit and expired-session texts could be lost.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const BackendRateLimitError &e) {
            // With a retry_after of 30 the user is told to repeat in 30 seconds; without one the
            // text names no time.
            if (e.retry_after())
                return QStringLiteral("Слишком часто. Повторите через %1 секунд.").arg(*e.retry_after());
            return QStringLiteral("Слишком часто. Попробуйте позже.");
        } catch (const BackendAuthError &) {
            return SESSION_EXPIRED_MESSAGE;
        } catch (const BackendError &e) {
            const QString text = e.message().trimmed();
            if (!text.isEmpty()) {
                // An address, the generic prefix or a text not meant for the
                // user (English, a library's) is not shown as it stands.
                if (text.contains(QStringLiteral("http://")) || text.contains(QStringLiteral("https://"))
                    || text.toLower().startsWith(QStringLiteral("backend error")) || !is_user_sentence(text))
                    return QStringLiteral("Ошибка запроса. Попробуйте позже.");
                return e.message();
            }
        } catch (const std::exception &e) {
            const QString text = QString::fromUtf8(e.what());
            if (!text.trimmed().isEmpty())
                return user_facing_text(text, UNKNOWN_AUTH_ERROR_MESSAGE).text;
        } catch (...) {
        }
    }
    // Reached with a null error, a blank message or an exception that is not a std::exception.
    return UNKNOWN_AUTH_ERROR_MESSAGE;
}

QString AuthManager::_login_failure_message(const std::exception_ptr &error)
{
    // In a sign-in a refusal concerns the login and password, so the expired-session text of
    // _format_error() would mislead. The server's own words are shown, or the standard text if
    // they are blank. Other errors, rate limits included, fall through to _format_error().
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const BackendRateLimitError &) {
        } catch (const BackendAuthError &e) {
            const QString text = e.message().trimmed();
            return text.isEmpty() ? QStringLiteral("Неправильный логин или пароль") : text;
        } catch (...) {
        }
    }
    return _format_error(error);
}

// --- sign-in, registration -------------------------------------------------------

void AuthManager::async_login(const QString &email, const QString &password)
{
    // The worker gets copies and no pointer to the manager; the shared pointer keeps the client
    // alive for as long as the request runs.
    start_sign_in(QStringLiteral("auth_login"), [client = m_client, device = m_device_id, email, password] {
        return login_road(client, email, password, device);
    });
}

void AuthManager::async_register(const QString &email, const QString &password,
                                 const std::optional<QString> &full_name)
{
    start_sign_in(QStringLiteral("auth_register"),
                  [client = m_client, device = m_device_id, email, password, full_name] {
                      // The answer is not used: the session comes from the login that follows. If
                      // that login fails, auth_error is sent although the account already exists.
                      require(client).register_user(email, password, full_name);
                      return login_road(client, email, password, device);
                  });
}

void AuthManager::async_register_with_org(const QString &org_name, const std::optional<QString> &inn,
                                          const QString &admin_email, const QString &password,
                                          const std::optional<QString> &full_name,
                                          const std::optional<QString> &fingerprint)
{
    start_sign_in(QStringLiteral("auth_register_with_org"),
                  [client = m_client, device = m_device_id, org_name, inn, admin_email, password, full_name,
                   fingerprint] {
                      // Here the registration's answer itself carries the tokens, so no login
                      // request follows.
                      const Json answer = require(client).register_with_org(org_name, admin_email, password, inn,
                                                                            device, fingerprint, full_name);
                      return signed_in_from(answer, admin_email, device);
                  });
}

void AuthManager::start_sign_in(const QString &task_id, std::function<AuthRoadResult()> road)
{
    // No generation is captured: a sign-in that succeeds begins a new session whatever state it
    // finds, and of two running at once the one that answers last stays.
    run_task<AuthRoadResult>(
        this, task_id, std::move(road), [this](const AuthRoadResult &result) { on_sign_in_result(result); },
        [this](const TaskError &error) { on_sign_in_failure(error); });
}

void AuthManager::apply_road_result_locked(const AuthRoadResult &result)
{
    // Needs m_mutex held. The refresh token is left to the callers, since a sign-in replaces it
    // outright while a restore or session check does so only when it got a new one.
    m_session.access_token = result.access_token;
    m_session.email = result.email;
    m_session.user_info = result.user;
    m_session.last_user_id = result.user.id;
    // sign_out_locked() deletes the stored secrets under this key, so it is left as it was when
    // _normalize_account_key() gives none.
    if (std::optional<QString> account = _normalize_account_key(m_session.last_user_id, m_session.email))
        m_session.active_account = account;
    apply_client_token();
}

void AuthManager::on_sign_in_result(const AuthRoadResult &result)
{
    // Sent last, once the organisation and storage loads have started: a
    // storage save a listener starts on logged_in then counts as the later
    // request, and the load's answer cannot overwrite what it saved.
    Outbox out(*this);
    {
        std::lock_guard lock(m_mutex);
        // A new session: whatever is still running for an earlier one no longer counts.
        ++m_generation;
        // Answers to those saves still arrive and still send org_storage_saved or
        // org_storage_save_failed with their number, but they no longer keep
        // org_storage_save_pending() true for the new session.
        m_storage_saves_running.clear();
        // Assigned even when unset, so that a refresh token of the earlier session cannot serve
        // the new one.
        m_session.refresh_token = result.refresh_token;
        apply_road_result_locked(result);
        VY_LOG_INFO("Signed in: email={}", m_session.email.value_or(QString()));
        m_store->save(m_session);
        out.add([this, email = m_session.email.value_or(QString())] { Q_EMIT logged_in(email); });
        out.add([this, user = m_session.user_info] { Q_EMIT account_info_changed(user); });
        m_refreshing = false;
        m_restoring = false;
        announce(AuthState::AUTHORIZED, out);
    }
    // Both take m_mutex, so they stand after the block. While the session is signed in they put
    // nothing in an Outbox of their own, so the signals queued above wait until out is destroyed
    // at the end.
    refresh_org_info();
    load_org_storage_after_sign_in();
}

void AuthManager::on_sign_in_failure(const TaskError &error)
{
    VY_LOG_ERROR("Sign-in failed: {}", describe(error));
    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    // The road's POST may have handed the client a token of its own; the
    // client goes back to the session's (none when signed out).
    apply_client_token();
    // The session, its flags and the announced state stay as they were: a failed attempt does not
    // sign out whoever is signed in.
    out.add([this, message = _login_failure_message(exception_of(error))] { Q_EMIT auth_error(message); });
}

// --- restore at start ---------------------------------------------------------------

void AuthManager::start_restore_check()
{
    QString token;
    std::optional<QString> email;
    std::optional<QString> refresh;
    quint64 generation = 0;
    {
        // Ends with this block, so RESTORING goes out before the check is submitted.
        Outbox out(*this);
        std::lock_guard lock(m_mutex);
        m_restoring = true;
        announce(AuthState::RESTORING, out);
        token = m_session.access_token.value_or(QString());
        email = m_session.email;
        refresh = m_session.refresh_token;
        generation = m_generation;
    }
    run_task<AuthRoadResult>(
        this, QStringLiteral("auth_restore_session"),
        [client = m_client, device = m_device_id, token, email, refresh] {
            return profile_or_renew(client, token, refresh, email, device);
        },
        [this, generation](const AuthRoadResult &result) { on_restore_result(generation, result); },
        [this, generation](const TaskError &error) { on_restore_failure(generation, error); });
}

void AuthManager::on_restore_result(quint64 generation, const AuthRoadResult &result)
{
    // As after a sign-in: the signals go out once the loads have started.
    Outbox out(*this);
    {
        std::lock_guard lock(m_mutex);
        // Tested under the same lock as the changes below, so no sign-out can slip in between. A
        // check started at generation 0 that finds 1 belongs to an earlier session; its tokens are
        // dropped, and the client is given those of the present one.
        if (!is_current(generation)) {
            VY_LOG_DEBUG("Dropping a restore check that finished after the session changed");
            apply_client_token();
            return;
        }
        if (result.refresh_token)
            m_session.refresh_token = result.refresh_token;
        apply_road_result_locked(result);
        m_refreshing = false;
        m_restoring = false;
        m_store->save(m_session);
        out.add([this, user = m_session.user_info] { Q_EMIT account_info_changed(user); });
        announce(AuthState::AUTHORIZED, out);
    }
    refresh_org_info();
    load_org_storage_after_sign_in();
}

void AuthManager::on_restore_failure(quint64 generation, const TaskError &error)
{
    VY_LOG_WARNING("Restored session check failed: {}", describe(error));
    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    if (!is_current(generation)) {
        apply_client_token();
        return;
    }
    m_refreshing = false;
    m_restoring = false;
    if (is_auth_error(error)) {
        // The saved session is no longer accepted: sign out without a message.
        sign_out_locked(out);
        return;
    }
    apply_client_token();
    out.add([this, message = _format_error(exception_of(error))] { Q_EMIT auth_error(message); });
    // With both flags down this gives AUTHORIZED while the token is held: a check that failed,
    // say, for want of a network leaves the saved session usable and only reports the error.
    announce(computed_state(), out);
}

// --- account refresh and the synchronous check ------------------------------------------

void AuthManager::refresh_account_info()
{
    Outbox out(*this);
    quint64 generation = 0;
    {
        std::lock_guard lock(m_mutex);
        // Nothing to ask the server: the listeners are told that there is no user, and no task
        // starts.
        if (!m_session.signed_in()) {
            m_session.user_info.reset();
            out.add([this] { Q_EMIT account_info_changed(std::nullopt); });
            return;
        }
        m_refreshing = true;
        announce(AuthState::REFRESHING, out);
        generation = m_generation;
    }
    run_task<AuthRoadResult>(
        this, QStringLiteral("auth_refresh_account"),
        [this, client = m_client, device = m_device_id] {
            // Read when the worker starts, not when the refresh was asked for, so a token renewed
            // while the task waited in the pool is the one used. If a sign-out came first the
            // token is empty, and the outcome is dropped by its generation.
            QString token;
            std::optional<QString> refresh;
            std::optional<QString> email;
            {
                std::lock_guard lock(m_mutex);
                token = m_session.access_token.value_or(QString());
                refresh = m_session.refresh_token;
                email = m_session.email;
            }
            return profile_or_renew(client, token, refresh, email, device);
        },
        [this, generation](const AuthRoadResult &result) { on_refresh_result(generation, result); },
        [this, generation](const TaskError &error) { on_refresh_failure(generation, error); });
}

void AuthManager::on_refresh_result(quint64 generation, const AuthRoadResult &result)
{
    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    if (!is_current(generation)) {
        VY_LOG_DEBUG("Dropping an account refresh that finished after the session changed");
        apply_client_token();
        return;
    }
    // Unlike apply_road_result_locked(), this keeps the held token or email when the answer has an
    // empty one, and leaves last_user_id and active_account alone. The organisation data is not
    // loaded again either.
    if (!result.access_token.isEmpty())
        m_session.access_token = result.access_token;
    if (result.refresh_token)
        m_session.refresh_token = result.refresh_token;
    m_session.user_info = result.user;
    if (result.email && !result.email->isEmpty())
        m_session.email = result.email;
    apply_client_token();
    m_store->save(m_session);
    out.add([this, user = m_session.user_info] { Q_EMIT account_info_changed(user); });
    m_refreshing = false;
    announce(AuthState::AUTHORIZED, out);
}

void AuthManager::on_refresh_failure(quint64 generation, const TaskError &error)
{
    const QString message = _format_error(exception_of(error));
    VY_LOG_ERROR("Account refresh failed: {}", message);
    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    if (!is_current(generation)) {
        apply_client_token();
        return;
    }
    if (is_auth_error(error)) {
        sign_out_locked(out);
        out.add([this] { Q_EMIT auth_error(SESSION_EXPIRED_MESSAGE); });
        // sign_out_locked() has already lowered the flag and announced UNAUTHORIZED, so announce()
        // finds no change and adds no second signal. The auth_error above comes after logged_out
        // and tells the user why, which a failed restore does not do.
        m_refreshing = false;
        announce(AuthState::UNAUTHORIZED, out);
        return;
    }
    apply_client_token();
    out.add([this, message] { Q_EMIT auth_error(message); });
    m_refreshing = false;
    // Not simply AUTHORIZED: if the restore check is still running, this gives RESTORING.
    announce(computed_state(), out);
}

bool AuthManager::ensure_valid_session()
{
    // Blocks the calling thread for up to three requests: the profile, and after a refusal the
    // renewal and the profile with the new token.
    QString token;
    std::optional<QString> refresh;
    std::optional<QString> email;
    quint64 generation = 0;
    {
        // Ends with this block, so REFRESHING is sent, or posted to the manager's thread, before
        // the network work begins.
        Outbox out(*this);
        std::lock_guard lock(m_mutex);
        if (!m_session.signed_in())
            return false;
        m_refreshing = true;
        announce(AuthState::REFRESHING, out);
        // Relies on signed_in() meaning that an access token is held; the early return above
        // covers the rest.
        token = *m_session.access_token;
        refresh = m_session.refresh_token;
        email = m_session.email;
        generation = m_generation;
    }

    // The network work runs without the lock; only its outcome is applied under it.
    std::optional<AuthRoadResult> result;
    // Set when the token was refused and no renewal came of it, which ends the session below. With
    // neither this nor result set, the check failed for another reason and the session is kept.
    bool refused = false;
    try {
        result = profile_step(token, email, m_device_id);
    } catch (const BackendAuthError &e) {
        VY_LOG_WARNING("Session check refused: {}", e.message());
        if (refresh && !refresh->isEmpty()) {
            // Needs its own try: an exception thrown inside a catch block is not seen by the
            // handlers beside it and would leave the method with m_refreshing still up.
            try {
                result = renew(m_client, *refresh, email, m_device_id);
            } catch (const std::exception &renewal) {
                VY_LOG_WARNING("Session renewal failed: {}", log::describe_exception(renewal));
                refused = true;
            }
        } else {
            refused = true;
        }
    } catch (const BackendError &e) {
        VY_LOG_WARNING("Session check failed: {}", e.message());
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Session check failed: {}", log::describe_exception(e));
    }

    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    if (!is_current(generation)) {
        // Signed out or signed in anew meanwhile: this outcome belongs to a
        // session that is gone. Whatever ended it reset the flag and announced
        // the state; the flag and the state now are the next session's.
        apply_client_token();
        return false;
    }
    m_refreshing = false;
    if (result) {
        if (result->refresh_token)
            m_session.refresh_token = result->refresh_token;
        apply_road_result_locked(*result);
        m_store->save(m_session);
        announce(AuthState::AUTHORIZED, out);
        out.add([this, user = m_session.user_info] { Q_EMIT account_info_changed(user); });
        return true;
    }
    if (refused) {
        // Lowers the flags and announces UNAUTHORIZED itself. No auth_error is sent; the caller
        // learns of it from the false.
        sign_out_locked(out);
        return false;
    }
    // The check could not be completed but was not refused: the tokens stay, and the false means
    // only that the session was not confirmed.
    announce(computed_state(), out);
    return false;
}

// --- sign-out -----------------------------------------------------------------------------

void AuthManager::logout()
{
    // Ends the session on this side without a request to the backend. Called while signed out, it
    // still sends logged_out.
    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    sign_out_locked(out);
}

void AuthManager::sign_out_locked(Outbox &out)
{
    VY_LOG_INFO("Signing out: email={}", m_session.email.value_or(QString()));
    // From here on, answers to requests started earlier fail is_current() and cannot bring the old
    // session back.
    ++m_generation;
    m_storage_saves_running.clear();
    // These steps read the user and the email, so they stand before the resets; afterwards a
    // missing account key could no longer be worked out, and the secrets stored under it would not
    // be deleted.
    m_session.last_user_id = m_session.user_info ? m_session.user_info->id : QVariant();
    if (!m_session.active_account)
        m_session.active_account = _normalize_account_key(m_session.last_user_id, m_session.email);
    if (m_session.active_account)
        m_store->delete_secrets(*m_session.active_account);
    m_session.access_token.reset();
    m_session.refresh_token.reset();
    m_session.session_id.reset();
    m_session.email.reset();
    m_session.user_info.reset();
    m_session.active_account.reset();
    apply_client_token();
    m_refreshing = false;
    m_restoring = false;
    clear_org_cache_locked();
    // Saved after the resets, so that the next start finds no signed-in session to restore.
    m_store->save(m_session);
    // The session is already empty when these go out: a slot on logged_out that asks
    // is_authenticated() gets false, unless a new sign-in came in between.
    out.add([this] { Q_EMIT logged_out(); });
    out.add([this] { Q_EMIT account_info_changed(std::nullopt); });
    out.add([this] { Q_EMIT org_storage_changed(std::nullopt); });
    announce(AuthState::UNAUTHORIZED, out);
}

// --- organisation ----------------------------------------------------------------------------

void AuthManager::clear_org_cache_locked()
{
    // Needs m_mutex held. Sends nothing itself; the callers queue the signals that fit their case.
    m_org = OrgState();
    m_storage.reset();
    m_storage_loaded = false;
}

OrgState AuthManager::org_state() const
{
    std::lock_guard lock(m_mutex);
    return m_org;
}

std::optional<OrgStorageSettings> AuthManager::org_storage_settings() const
{
    std::lock_guard lock(m_mutex);
    return m_storage;
}

bool AuthManager::org_storage_loaded() const
{
    std::lock_guard lock(m_mutex);
    return m_storage_loaded;
}

void AuthManager::refresh_org_info()
{
    quint64 generation = 0;
    {
        Outbox out(*this);
        std::lock_guard lock(m_mutex);
        if (!m_session.signed_in()) {
            clear_org_cache_locked();
            out.add([this] { Q_EMIT org_error(QStringLiteral("Войдите в аккаунт, чтобы управлять организацией.")); });
            return;
        }
        generation = m_generation;
    }
    start_org_refresh(generation);
}

void AuthManager::start_org_refresh(quint64 generation)
{
    run_task<OrgState>(
        this, QStringLiteral("auth_org_refresh"),
        [client = m_client] {
            BackendClient &backend = require(client);
            // The three requests run in turn, and the first to fail ends the task, so m_org gets
            // all three answers or keeps what it had.
            const Json me = backend.get_org_me();
            const Json users = backend.get_org_users();
            const Json metrics = backend.get_org_metrics();
            return org_state_from(me, users, metrics);
        },
        [this, generation](const OrgState &state) {
            Outbox out(*this);
            std::lock_guard lock(m_mutex);
            if (!is_current(generation))
                return;
            m_org = state;
            out.add([this, state] {
                Q_EMIT org_info_changed(state.info.value_or(QVariantMap()), state.users,
                                        state.metrics.value_or(QVariantMap()));
            });
        },
        [this, generation](const TaskError &error) { on_org_failure(generation, error); });
}

void AuthManager::on_org_failure(quint64 generation, const TaskError &error)
{
    // A refusal is only reported here, with the expired-session text; the session is not ended and
    // m_org keeps its last content. Creating an organisation uses this handler too.
    const QString message = _format_error(exception_of(error));
    VY_LOG_ERROR("Organisation request failed: {}", message);
    Outbox out(*this);
    std::lock_guard lock(m_mutex);
    if (!is_current(generation))
        return;
    out.add([this, message] { Q_EMIT org_error(message); });
}

void AuthManager::load_org_storage_after_sign_in()
{
    // The local edition has no organisation storage to bind.
    if (ENABLE_ORG_STORAGE_UI())
        async_refresh_org_storage();
}

void AuthManager::async_refresh_org_storage()
{
    quint64 generation = 0;
    {
        Outbox out(*this);
        std::lock_guard lock(m_mutex);
        if (!m_session.signed_in()) {
            m_storage.reset();
            // Signed out, the answer is known without asking: there is no storage. Hence loaded,
            // though nothing was fetched.
            m_storage_loaded = true;
            out.add([this] { Q_EMIT org_storage_changed(std::nullopt); });
            return;
        }
        // Only the flag goes down; m_storage keeps its earlier settings until the answer replaces
        // them.
        m_storage_loaded = false;
        generation = m_generation;
    }
    start_storage_task(QStringLiteral("auth_org_storage_refresh"), generation, StorageRequest::Load,
                       [client = m_client] { return require(client).get_org_storage(); });
}

quint64 AuthManager::async_save_org_storage(const OrgStorageSettings &settings)
{
    quint64 generation = 0;
    {
        Outbox out(*this);
        std::lock_guard lock(m_mutex);
        if (!m_session.signed_in()) {
            // Takes a number from the same counter as real requests, so the caller can match the
            // failure to its call, but starts no task and does not count as a pending save.
            const quint64 save = ++m_storage_requests;
            const QString message = QStringLiteral("Войдите в аккаунт, чтобы настроить хранилище.");
            out.add([this, message] { Q_EMIT org_storage_error(message); });
            // Later, as every save's answer: the caller holds the number by then.
            QMetaObject::invokeMethod(
                this, [this, save, message] { Q_EMIT org_storage_save_failed(save, message); }, Qt::QueuedConnection);
            return save;
        }
        generation = m_generation;
    }
    return start_storage_task(QStringLiteral("auth_org_storage_save"), generation, StorageRequest::Save,
                              [client = m_client, settings]() -> std::optional<OrgStorageSettings> {
                                  OrgStorageSettings saved = require(client).save_org_storage(settings);
                                  // An answer may leave the password out. The one just sent is
                                  // kept then, or the settings held here would lose it after a
                                  // successful save.
                                  if (!saved.storage_pg_password)
                                      saved.storage_pg_password = settings.storage_pg_password;
                                  return saved;
                              });
}

bool AuthManager::org_storage_save_pending() const
{
    std::lock_guard lock(m_mutex);
    // True from the start of a save until its answer has been handled or the session it belonged
    // to has ended.
    return !m_storage_saves_running.isEmpty();
}

quint64 AuthManager::start_storage_task(const QString &task_id, quint64 generation, StorageRequest kind,
                                        std::function<std::optional<OrgStorageSettings>()> call)
{
    const bool save = kind == StorageRequest::Save;
    quint64 request = 0;
    {
        std::lock_guard lock(m_mutex);
        // Loads and saves share one counter, so the numbers give the order of the requests. A save
        // is listed before its task starts and is therefore pending by the time the caller has the
        // number.
        request = ++m_storage_requests;
        if (save)
            m_storage_saves_running.insert(request);
    }
    // Needs m_mutex held: false for an answer overtaken by a later request's.
    const auto take_answer = [this, generation, request, save, task_id] {
        if (!is_current(generation))
            return false;
        // A load gives way to any later request, a save only to a later save. If save 6 has
        // answered, load 5 is dropped since 5 < 6. If load 6 has answered but no save has, save 5
        // still counts: the load may have read the settings before the save reached them.
        if (request < (save ? m_storage_saves_answered : m_storage_answered)) {
            VY_LOG_INFO("Organisation storage answer of {} dropped: a later request answered first", task_id);
            return false;
        }
        // The maximum is needed because an accepted save can be older than an answered load: save
        // 5 after load 6 leaves 6, so load 4 is still dropped.
        m_storage_answered = std::max(m_storage_answered, request);
        if (save)
            m_storage_saves_answered = request;
        return true;
    };
    run_task<std::optional<OrgStorageSettings>>(
        this, task_id, std::move(call),
        [this, take_answer, save, request](const std::optional<OrgStorageSettings> &settings) {
            Outbox out(*this);
            std::lock_guard lock(m_mutex);
            // Before take_answer(), so that a save stops being pending even when its answer is
            // dropped. For a load the number is not in the set and nothing happens.
            m_storage_saves_running.remove(request);
            if (take_answer()) {
                m_storage = settings;
                m_storage_loaded = true;
                out.add([this, settings] { Q_EMIT org_storage_changed(settings); });
            }
            // Outside the test above: whoever asked for the save waits for its number and gets an
            // answer even if a later one or a new session overtook it. Queued after
            // org_storage_changed, so a slot here finds the new settings in place.
            if (save)
                out.add([this, request] { Q_EMIT org_storage_saved(request); });
        },
        [this, take_answer, save, request](const TaskError &error) {
            const QString message = _format_error(exception_of(error));
            VY_LOG_ERROR("Organisation storage request failed: {}", message);
            Outbox out(*this);
            std::lock_guard lock(m_mutex);
            m_storage_saves_running.remove(request);
            if (take_answer()) {
                // Loaded means that the request has ended, not that it succeeded; m_storage keeps
                // what it had.
                m_storage_loaded = true;
                out.add([this, message] { Q_EMIT org_storage_error(message); });
            }
            if (save)
                out.add([this, request, message] { Q_EMIT org_storage_save_failed(request, message); });
        });
    // Answers are delivered through queued connections, so a caller on the manager's thread has
    // this number before a signal can carry it.
    return request;
}

void AuthManager::create_org(const QString &name, const std::optional<QString> &inn)
{
    quint64 generation = 0;
    {
        Outbox out(*this);
        std::lock_guard lock(m_mutex);
        if (!m_session.signed_in()) {
            out.add([this] { Q_EMIT org_error(QStringLiteral("Войдите в аккаунт, чтобы создать организацию.")); });
            return;
        }
        generation = m_generation;
    }
    run_task<bool>(
        this, QStringLiteral("auth_org_create"),
        [client = m_client, name, inn] {
            require(client).create_org(name, inn);
            // The value means nothing; run_task needs a result to put in its box.
            return true;
        },
        [this, generation](bool) {
            // Read under the lock but acted on after its release, because refresh_org_info() takes
            // m_mutex itself. If the session has changed, the organisation exists but the new
            // session does not load it from here.
            bool current = false;
            {
                std::lock_guard lock(m_mutex);
                current = is_current(generation);
            }
            if (current)
                refresh_org_info();
        },
        [this, generation](const TaskError &error) { on_org_failure(generation, error); });
}

// --- accessor -----------------------------------------------------------------------------------

AuthManager &get_auth_manager()
{
    // The thread is checked on the first call only; later calls may come from other threads. If
    // the check throws, the static stays uninitialised and the next call tries again. The creating
    // thread matters because queued answers and signals are delivered there and need its event
    // loop.
    static AuthManager &manager = []() -> AuthManager & {
        const QCoreApplication *app = QCoreApplication::instance();
        if (app != nullptr && QThread::currentThread() != app->thread())
            throw std::logic_error("the session manager is created on the GUI thread before any worker asks for it");
        static AuthManager instance;
        return instance;
    }();
    return manager;
}

} // namespace vy
