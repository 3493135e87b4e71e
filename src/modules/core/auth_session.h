#pragma once

// The sign-in session's fields and how they outlive the process: the secrets
// in the credential store under per-account keys, the rest (which account,
// its e-mail and user id) in "auth_state.json". No secret ever reaches a file.

#include "modules/core/backend_records.h"

#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace vy {

struct AuthSession {
    std::optional<QString> access_token;
    std::optional<QString> refresh_token;
    std::optional<QString> session_id;
    std::optional<QString> email;
    std::optional<UserInfo> user_info;
    QVariant last_user_id; // QString or qlonglong; null while unknown
    std::optional<QString> active_account;

    // Signed in while the access token is non-empty.
    bool signed_in() const { return access_token && !access_token->isEmpty(); }
};

inline const QString ACCESS_TOKEN_SECRET = QStringLiteral("access_token");
inline const QString REFRESH_TOKEN_SECRET = QStringLiteral("refresh_token");
inline const QString SESSION_ID_SECRET = QStringLiteral("session_id");

// A user id as text: "" for a null id.
QString user_id_text(const QVariant &user_id);

// "uid:" and the trimmed id when there is one, else "email:" and the trimmed,
// lower-cased e-mail, else nothing.
std::optional<QString> _normalize_account_key(const QVariant &user_id, const std::optional<QString> &email);

// The credential-store entry of one session secret: edition, account (the
// given one, "anonymous" without one) and name, joined by colons.
QString _secret_key(const QString &name, const std::optional<QString> &account);

// Reads, writes and clears the saved session. Secrets go only to the
// credential store, and only while it works; the state file never holds one.
class AuthSessionStore {
public:
    AuthSessionStore(QString state_path, bool credential_store_available);

    const QString &state_path() const { return m_path; }

    // The session saved by an earlier run (an empty one when there is none).
    // A file of the older form, which held the tokens themselves, is moved
    // into the credential store first and never left behind with them.
    AuthSession load();

    // Makes the account named by e-mail and last user id the active one, then
    // writes the secrets and the state file. Failures are logged, never raised.
    void save(AuthSession &session);

    // Deletes the three secrets of the account (with a working store only).
    void delete_secrets(const QString &account);

private:
    std::optional<AuthSession> migrate_legacy(const QJsonObject &legacy);
    void drop_legacy_file(const AuthSession &session);
    void replace_legacy_file(const AuthSession &session);

    QString m_path;
    bool m_available;
};

} // namespace vy
