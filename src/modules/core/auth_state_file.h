#pragma once

// The sign-in state file "auth_state.json": which account was signed in last,
// never a secret.

#include <QJsonObject>
#include <QString>
#include <stdexcept>

namespace vy {

// The file could not be read, parsed or written; the text says why.
class AuthStateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SavedAuthState {
    QString active_account; // the account part of the secret keys, or empty
    QString email;
    QString user_id;
};

// Writes the state as one line of UTF-8 JSON with the keys active_account,
// email and user_id, in this order; the file is replaced atomically and its
// folder created when missing. Throws AuthStateFileError.
void write_auth_state_file(const QString &path, const SavedAuthState &state);

// The file's JSON object: empty for a missing file or a value that is not an
// object. Throws AuthStateFileError for a file that cannot be read or parsed.
QJsonObject read_auth_state_file(const QString &path);

} // namespace vy
