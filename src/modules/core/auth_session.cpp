#include "modules/core/auth_session.h"

#include "platform/edition.h"
#include "log/log.h"
#include "modules/core/auth_state_file.h"
#include "modules/core/backend_client.h"
#include "modules/core/secure_store.h"

#include <QFile>
#include <QJsonValue>
#include <cmath>

namespace vy {

namespace {

// A state-file value as a user id: text stays text, whole numbers become qlonglong.
QVariant user_id_from_json(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::trunc(number) == number)
            return qlonglong(number);
        return QString::number(number);
    }
    return QVariant();
}

std::optional<QString> string_member(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> non_empty(const std::optional<QString> &value)
{
    if (value && !value->isEmpty())
        return value;
    return std::nullopt;
}

// The state file's object, or nothing (logged) when it cannot be read.
std::optional<QJsonObject> read_state_object(const QString &path)
{
    try {
        return read_auth_state_file(path);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось прочитать файл состояния авторизации {}: {}", path, e.what());
        return std::nullopt;
    }
}

// Writes one secret; a store that kept it in memory only is a notice.
// Gives whether the credential store itself holds the value.
bool store_secret(const QString &key, const QString &value)
{
    try {
        set_secret(key, value);
        return true;
    } catch (const SecureStoreUnavailable &e) {
        VY_LOG_WARNING("{}", e.what());
        return false;
    }
}

SavedAuthState state_of(const AuthSession &session)
{
    return { session.active_account.value_or(QString()), session.email.value_or(QString()),
             user_id_text(session.last_user_id) };
}

} // namespace

QString user_id_text(const QVariant &user_id)
{
    if (!user_id.isValid() || user_id.isNull())
        return QString();
    return user_id.toString();
}

std::optional<QString> _normalize_account_key(const QVariant &user_id, const std::optional<QString> &email)
{
    const QString id = user_id_text(user_id).trimmed();
    if (!id.isEmpty())
        return QStringLiteral("uid:") + id;
    const QString mail = email.value_or(QString()).trimmed();
    if (!mail.isEmpty())
        return QStringLiteral("email:") + mail.toLower();
    return std::nullopt;
}

QString _secret_key(const QString &name, const std::optional<QString> &account)
{
    const QString who = account && !account->isEmpty() ? *account : QStringLiteral("anonymous");
    return Edition::current() + QLatin1Char(':') + who + QLatin1Char(':') + name;
}

AuthSessionStore::AuthSessionStore(QString state_path, bool credential_store_available)
    : m_path(std::move(state_path))
    , m_available(credential_store_available)
{
}

AuthSession AuthSessionStore::load()
{
    // Without a working store nothing can be restored: every start begins signed out.
    if (!m_available)
        return {};
    const std::optional<QJsonObject> object = read_state_object(m_path);
    if (!object)
        return {};
    if (object->contains(QStringLiteral("token"))) {
        if (std::optional<AuthSession> migrated = migrate_legacy(*object))
            return *migrated;
    }

    const std::optional<QString> email = string_member(*object, QStringLiteral("email"));
    std::optional<QString> account = non_empty(string_member(*object, QStringLiteral("active_account")));
    if (!account)
        account = _normalize_account_key(user_id_from_json(object->value(QStringLiteral("user_id"))), email);
    if (!account)
        return {};
    const std::optional<QString> token = get_secret(_secret_key(ACCESS_TOKEN_SECRET, account));
    if (!token)
        return {};
    if (!is_usable_token(*token)) {
        // A token that cannot go into a header would fail every request of the session.
        VY_LOG_WARNING("Stored access token is not usable (length={}); starting signed out", token->size());
        return {};
    }

    AuthSession session;
    session.active_account = account;
    session.access_token = token;
    session.refresh_token = get_secret(_secret_key(REFRESH_TOKEN_SECRET, account));
    session.session_id = get_secret(_secret_key(SESSION_ID_SECRET, account));
    session.email = email;
    VY_LOG_INFO("Auth state restored: email={}", session.email.value_or(QString()));
    return session;
}

std::optional<AuthSession> AuthSessionStore::migrate_legacy(const QJsonObject &legacy)
{
    const std::optional<QString> token = non_empty(string_member(legacy, QStringLiteral("token")));
    if (!token)
        return std::nullopt;
    const std::optional<QString> email = string_member(legacy, QStringLiteral("email"));
    const QVariant user_id = user_id_from_json(legacy.value(QStringLiteral("user_id")));
    const std::optional<QString> account = _normalize_account_key(user_id, email);
    if (!account) {
        VY_LOG_WARNING("Не удалось мигрировать legacy auth state: нет user/email");
        return std::nullopt;
    }

    AuthSession session;
    session.active_account = account;
    session.email = email;
    session.last_user_id = user_id;

    if (get_secret(_secret_key(ACCESS_TOKEN_SECRET, account))) {
        // The store already holds this account's session and the load goes on
        // with it; the old tokens are of no use, but they must not stay on disk
        // in the clear either.
        replace_legacy_file(session);
        return std::nullopt;
    }

    // Until the access token is in the store the file is the only copy of the
    // session; once it is, the file goes whatever happens to the other secrets.
    if (!store_secret(_secret_key(ACCESS_TOKEN_SECRET, account), *token))
        return std::nullopt;
    session.access_token = token;
    session.refresh_token = non_empty(string_member(legacy, QStringLiteral("refresh_token")));
    session.session_id = non_empty(string_member(legacy, QStringLiteral("session_id")));
    if (session.refresh_token)
        store_secret(_secret_key(REFRESH_TOKEN_SECRET, account), *session.refresh_token);
    if (session.session_id)
        store_secret(_secret_key(SESSION_ID_SECRET, account), *session.session_id);

    drop_legacy_file(session);
    VY_LOG_INFO("migrated auth state to secure storage");
    // The last user id stays unknown until a profile arrives, as for any restore.
    session.last_user_id = QVariant();
    return session;
}

void AuthSessionStore::drop_legacy_file(const AuthSession &session)
{
    QFile file(m_path);
    if (!file.exists() || file.remove())
        return;
    VY_LOG_WARNING("Не удалось удалить legacy auth state {}: {}", m_path, file.errorString());
    // A file that cannot be deleted can still be replaced by one without secrets.
    replace_legacy_file(session);
}

void AuthSessionStore::replace_legacy_file(const AuthSession &session)
{
    try {
        write_auth_state_file(m_path, state_of(session));
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось сохранить состояние авторизации в {}: {}", m_path, e.what());
    }
}

void AuthSessionStore::save(AuthSession &session)
{
    if (std::optional<QString> account = _normalize_account_key(session.last_user_id, session.email))
        session.active_account = account;

    if (m_available && session.signed_in() && session.active_account) {
        store_secret(_secret_key(ACCESS_TOKEN_SECRET, session.active_account), *session.access_token);
        if (session.refresh_token)
            store_secret(_secret_key(REFRESH_TOKEN_SECRET, session.active_account), *session.refresh_token);
        if (session.session_id)
            store_secret(_secret_key(SESSION_ID_SECRET, session.active_account), *session.session_id);
    }

    try {
        write_auth_state_file(m_path, state_of(session));
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось сохранить состояние авторизации в {}: {}", m_path, e.what());
    }
}

void AuthSessionStore::delete_secrets(const QString &account)
{
    if (!m_available)
        return;
    for (const QString &name : { ACCESS_TOKEN_SECRET, REFRESH_TOKEN_SECRET, SESSION_ID_SECRET })
        delete_secret(_secret_key(name, account));
}

} // namespace vy
