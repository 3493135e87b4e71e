#pragma once

// The two checks a downloaded installer passes before it may start: its
// SHA-256 equals the announced hash, and its Authenticode signature is valid
// and belongs to an allow-listed signer. The signer allowlists come only from
// the environment, read at every check; with none configured every installer
// is refused. The signature query and the elevated start are small interfaces
// so that the policy is portable and tests can stand in for Windows.

#include <QByteArray>
#include <QSet>
#include <QStringList>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vy {

inline const QString AUTHENTICODE_VALID = QStringLiteral("VALID");
inline const QString AUTHENTICODE_INVALID = QStringLiteral("INVALID");
inline const QString AUTHENTICODE_NOT_SIGNED = QStringLiteral("NOT_SIGNED");
inline const QString AUTHENTICODE_ERROR = QStringLiteral("ERROR");
inline const QString AUTHENTICODE_UNAVAILABLE = QStringLiteral("UNAVAILABLE");

inline constexpr qint64 INSTALLER_HASH_BLOCK_BYTES = 1048576;
inline const QStringList INSTALLER_ARGUMENTS { QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
    QStringLiteral("/NORESTART") };

// A file that could not be read for hashing; the message is the system's text.
class InstallerReadError : public std::runtime_error {
public:
    explicit InstallerReadError(const QString &message);
};

// 64 lower-case hexadecimal characters; reads in blocks of 1 MiB.
QString sha256_file(const QString &path);

// The announced hash trimmed and lower-cased when it is 64 hexadecimal
// characters, else nothing.
std::optional<QString> normalized_announced_hash(const std::optional<QString> &announced);

struct CheckResult {
    bool passed = false;
    QString reason;
};

// "ok", or the first of: "manifest hash missing", "manifest hash format
// invalid", "cannot read installer: ...", "hash mismatch (computed=...,
// expected=...)".
CheckResult verify_installer(const QString &path, const std::optional<QString> &announced_sha256);

struct SignatureReport {
    std::optional<QString> status;
    std::optional<QString> thumbprint;
    std::optional<QString> subject;
    std::optional<QString> message;

    bool operator==(const SignatureReport &) const = default;
};

// Asks the system for a file's signature.
class SignatureQuery {
public:
    virtual ~SignatureQuery() = default;
    virtual SignatureReport query(const QString &installer_path) = 0;
};

// Starts a file elevated ("runas"); gives the shell's result (above 32 is a
// start) or throws for a call that could not be made.
class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    virtual qint64 start_elevated(const QString &file, const QString &parameters, int show_command) = 0;
};

// Windows PowerShell where it exists; elsewhere every query is UNAVAILABLE
// "not supported on this OS".
std::unique_ptr<SignatureQuery> make_system_signature_query();
// The Windows shell where it exists; elsewhere every start fails.
std::unique_ptr<InstallerLauncher> make_system_installer_launcher();

// The PowerShell script of the query. The installer's path reaches it out of
// band, in the child's environment variable INSTALLER_PATH_VARIABLE, read with
// -LiteralPath: a path as command text would be parsed as code.
QString powershell_signature_script();
inline const QString INSTALLER_PATH_VARIABLE = QStringLiteral("VY_INSTALLER_PATH");

// What running the query gave, before interpretation.
struct PowerShellRun {
    enum class Outcome { Finished, NotStarted, TimedOut };
    Outcome outcome = Outcome::Finished;
    int exit_code = 0;
    QByteArray output; // UTF-8
    QByteArray errors; // UTF-8
    QString failure; // the start's or the wait's own text
};
SignatureReport interpret_powershell_run(const PowerShellRun &run);

// Signer allowlists, read from the environment at every call.
QSet<QString> get_allowed_cert_thumbprints();
QSet<QString> get_allowed_publisher_subjects();
bool has_authenticode_allowlist();
bool is_authenticode_allowlisted(const SignatureReport &report);

// "status=... subject=... thumbprint=..." for reasons and logs.
QString signer_context(const SignatureReport &report);

// Accepted ("ok") only for a VALID report of an allow-listed signer.
CheckResult evaluate_signature_policy(const SignatureReport &report);

} // namespace vy
