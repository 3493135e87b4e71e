/*
 * Decides whether an installer file may be started, in two independent checks that each give a
 * pass flag and a reason. verify_installer() hashes the file in blocks and compares the digest
 * with the announced one. For the signature, a SignatureQuery yields a SignatureReport, on Windows
 * by running a PowerShell script whose JSON output interpret_powershell_run() turns into the
 * report, and evaluate_signature_policy() then holds that report against allowlists taken from the
 * environment. The platform is chosen at compile time in the two make_system functions, while the
 * interpretation and the policy are the same code on every system.
 */
#include "modules/core/installer_verification.h"

#include "log/log.h"
#include "modules/core/backend_config.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include "modules/core/win32/installer_shell.h"
#endif

namespace vy {

namespace {

const QString MISSING = QStringLiteral("<missing>");

// Turns the empty strings that json_text() gives for absent fields into absent values of the
// report.
std::optional<QString> non_empty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QString without_blanks(QString text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.remove(blanks);
}

// Applied to allowlist entries and reported thumbprints alike, so case and spacing do not affect
// the comparison: "ab cd 12" becomes "ABCD12".
QString normalized_thumbprint(const QString &text) { return without_blanks(text.trimmed().toUpper()); }

// Both variables of a list, comma-separated, joined.
QStringList environment_list(const char *first, const char *second)
{
    QStringList entries;
    for (const char *name : { first, second }) {
        const QString value = qEnvironmentVariable(name);
        // split() keeps empty parts, and an unset variable still gives one empty entry; the
        // callers drop these after normalizing.
        for (const QString &entry : value.split(QLatin1Char(',')))
            entries.append(entry);
    }
    return entries;
}

// A JSON null, which the script yields for a file without a signer certificate, gives an empty
// string just like a missing key.
QString json_text(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

class UnavailableSignatureQuery final : public SignatureQuery {
public:
    SignatureReport query(const QString &) override
    {
        // UNAVAILABLE is not VALID, so evaluate_signature_policy() refuses this report.
        return { AUTHENTICODE_UNAVAILABLE, std::nullopt, std::nullopt, QStringLiteral("not supported on this OS") };
    }
};

class UnavailableInstallerLauncher final : public InstallerLauncher {
public:
    qint64 start_elevated(const QString &, const QString &, int) override
    {
        throw std::runtime_error("elevated start is not supported on this OS");
    }
};

#ifdef Q_OS_WIN
// Runs the script in a child process and only translates the result; the judgement lies in
// interpret_powershell_run(), which uses no Windows types and so works on any system.
class PowerShellSignatureQuery final : public SignatureQuery {
public:
    SignatureReport query(const QString &installer_path) override
    {
        const win32::ProcessResult result = win32::run_powershell(powershell_signature_script().toStdWString(),
            INSTALLER_PATH_VARIABLE.toStdWString(), installer_path.toStdWString(), win32::POWERSHELL_TIMEOUT_MS);
        PowerShellRun run;
        switch (result.outcome) {
        case win32::ProcessOutcome::Finished:
            run.outcome = PowerShellRun::Outcome::Finished;
            break;
        case win32::ProcessOutcome::NotStarted:
            run.outcome = PowerShellRun::Outcome::NotStarted;
            break;
        case win32::ProcessOutcome::TimedOut:
            run.outcome = PowerShellRun::Outcome::TimedOut;
            break;
        }
        run.exit_code = int(result.exit_code);
        run.output = QByteArray::fromStdString(result.output);
        run.errors = QByteArray::fromStdString(result.errors);
        run.failure = QString::fromStdWString(result.failure);
        return interpret_powershell_run(run);
    }
};

class ShellInstallerLauncher final : public InstallerLauncher {
public:
    qint64 start_elevated(const QString &file, const QString &parameters, int show_command) override
    {
        // The shell's number is passed on unchanged: a failed start comes back as a value of 32 or
        // less, which the caller has to test for.
        return qint64(win32::shell_execute_runas(file.toStdWString(), parameters.toStdWString(), show_command));
    }
};
#endif

} // namespace

InstallerReadError::InstallerReadError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

QString sha256_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InstallerReadError(file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The block can stay unfilled because only the `read` bytes just stored are hashed. With full
    // reads, a file of 1,500,000 bytes is hashed as 1,048,576 and then 451,424 bytes, and the
    // stale rest of the block is left out.
    QByteArray block(INSTALLER_HASH_BLOCK_BYTES, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(block.data(), block.size());
        // An error must be told apart from 0, the end of the file; taken for the end, it would
        // give the digest of only part of the file.
        if (read < 0)
            throw InstallerReadError(file.errorString());
        if (read == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), read));
    }
    // toHex() gives lower-case digits, which is why an announced hash is lower-cased before the
    // comparison.
    return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> normalized_announced_hash(const std::optional<QString> &announced)
{
    if (!announced)
        return std::nullopt;
    // The anchors tie the pattern to the whole text, so 65 digits do not pass by containing 64.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    const QString normalized = announced->trimmed().toLower();
    return hex.match(normalized).hasMatch() ? std::optional<QString>(normalized) : std::nullopt;
}

CheckResult verify_installer(const QString &path, const std::optional<QString> &announced_sha256)
{
    // Tested before trimming, so a text of blanks alone is reported as a bad format, not as
    // missing.
    if (!announced_sha256 || announced_sha256->isEmpty())
        return { false, QStringLiteral("manifest hash missing") };
    const QString expected = announced_sha256->trimmed().toLower();
    // Only the length is tested; 64 characters that are not all hexadecimal cannot equal a
    // computed digest and end as a hash mismatch.
    if (expected.size() != 64)
        return { false, QStringLiteral("manifest hash format invalid") };
    QString computed;
    try {
        computed = sha256_file(path);
    } catch (const InstallerReadError &error) {
        return { false, QStringLiteral("cannot read installer: ") + QString::fromStdString(error.what()) };
    }
    if (computed != expected)
        return { false, QStringLiteral("hash mismatch (computed=%1, expected=%2)").arg(computed, expected) };
    return { true, QStringLiteral("ok") };
}

std::unique_ptr<SignatureQuery> make_system_signature_query()
{
#ifdef Q_OS_WIN
    return std::make_unique<PowerShellSignatureQuery>();
#else
    return std::make_unique<UnavailableSignatureQuery>();
#endif
}

std::unique_ptr<InstallerLauncher> make_system_installer_launcher()
{
#ifdef Q_OS_WIN
    return std::make_unique<ShellInstallerLauncher>();
#else
    return std::make_unique<UnavailableInstallerLauncher>();
#endif
}

// The four keys built here are those that interpret_powershell_run() looks up, so a renamed key
// must change in both places.
QString powershell_signature_script()
{
    // Output as UTF-8 whatever the console's code page; the path comes from the
    // environment and is taken literally (no wildcards, no parsing).
    return QStringLiteral("[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;"
                          "$p=[Environment]::GetEnvironmentVariable('%1');"
                          "$sig=Get-AuthenticodeSignature -LiteralPath $p;"
                          "$o=[ordered]@{Status=($sig.Status.ToString());"
                          "Thumbprint=($sig.SignerCertificate.Thumbprint);"
                          "Subject=($sig.SignerCertificate.Subject);"
                          "StatusMessage=($sig.StatusMessage)};"
                          "$o | ConvertTo-Json -Compress")
        .arg(INSTALLER_PATH_VARIABLE);
}

// Works from the outside in: whether the process ran, its exit code, then its output. Each early
// return carries a status other than VALID and no signer, so a failed query cannot pass the
// policy.
SignatureReport interpret_powershell_run(const PowerShellRun &run)
{
    switch (run.outcome) {
    case PowerShellRun::Outcome::NotStarted:
        return { AUTHENTICODE_UNAVAILABLE, std::nullopt, std::nullopt,
            QStringLiteral("powershell unavailable: ") + run.failure };
    case PowerShellRun::Outcome::TimedOut:
        return { AUTHENTICODE_ERROR, std::nullopt, std::nullopt,
            QStringLiteral("powershell verification failed: ") + run.failure };
    case PowerShellRun::Outcome::Finished:
        break;
    }
    if (run.exit_code != 0) {
        // The most telling text wins: the error output, then the run's own failure text, then the
        // number. Exit code 1 with both texts empty gives "powershell verification failed: exit
        // code 1".
        QString detail = QString::fromUtf8(run.errors).trimmed();
        if (detail.isEmpty())
            detail = run.failure.isEmpty() ? QStringLiteral("exit code %1").arg(run.exit_code) : run.failure;
        return { AUTHENTICODE_ERROR, std::nullopt, std::nullopt, QStringLiteral("powershell verification failed: ") + detail };
    }
    const QByteArray output = run.output.trimmed();
    if (output.isEmpty())
        return { AUTHENTICODE_ERROR, std::nullopt, std::nullopt, QStringLiteral("powershell returned empty signature response") };
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return { AUTHENTICODE_ERROR, std::nullopt, std::nullopt, QStringLiteral("unable to parse signature response") };
    const QJsonObject object = document.object();

    const QString thumbprint = normalized_thumbprint(json_text(object, QStringLiteral("Thumbprint")));
    const QString subject = json_text(object, QStringLiteral("Subject")).trimmed();
    const QString message = json_text(object, QStringLiteral("StatusMessage")).trimmed();
    QString status_text = json_text(object, QStringLiteral("Status"));
    // A missing status becomes a text that matches neither name below and so ends as INVALID.
    if (status_text.isEmpty())
        status_text = QStringLiteral("UnknownError");
    status_text = status_text.trimmed().toLower();
    // "Valid" gives VALID and "NotSigned" gives NOT_SIGNED; anything else, such as "HashMismatch",
    // gives INVALID.
    QString status = status_text == QLatin1String("valid") ? AUTHENTICODE_VALID
        : status_text == QLatin1String("notsigned")        ? AUTHENTICODE_NOT_SIGNED
                                                           : AUTHENTICODE_INVALID;
    // This overrides even VALID, so a VALID report from here always names both a thumbprint and a
    // subject for the allowlists to judge.
    if (thumbprint.isEmpty() || subject.isEmpty())
        status = AUTHENTICODE_NOT_SIGNED;
    return { status, non_empty(thumbprint), non_empty(subject), non_empty(message) };
}

QSet<QString> get_allowed_cert_thumbprints()
{
    QSet<QString> result;
    for (const QString &entry : environment_list("VY_ALLOWED_CERT_THUMBPRINTS", "VY_UPDATE_ALLOWED_SIGNER_THUMBPRINTS")) {
        const QString normalized = normalized_thumbprint(entry);
        // A blank entry must not get in: it would make has_authenticode_allowlist() report a
        // configured list when the variables are unset.
        if (!normalized.isEmpty())
            result.insert(normalized);
    }
    return result;
}

QSet<QString> get_allowed_publisher_subjects()
{
    QSet<QString> result;
    for (const QString &entry : environment_list("VY_ALLOWED_PUBLISHER_SUBJECTS", "VY_UPDATE_ALLOWED_PUBLISHERS")) {
        const QString normalized = entry.trimmed().toLower();
        // Every subject contains the empty string, so an empty entry here would allow any signer.
        if (!normalized.isEmpty())
            result.insert(normalized);
    }
    return result;
}

bool has_authenticode_allowlist()
{
    return !get_allowed_cert_thumbprints().isEmpty() || !get_allowed_publisher_subjects().isEmpty();
}

// A match in either list is enough. The status is not looked at, so the caller must have
// established VALID first, as evaluate_signature_policy() does.
bool is_authenticode_allowlisted(const SignatureReport &report)
{
    if (report.thumbprint && get_allowed_cert_thumbprints().contains(normalized_thumbprint(*report.thumbprint)))
        return true;
    if (report.subject) {
        const QString subject = report.subject->toLower();
        for (const QString &entry : get_allowed_publisher_subjects()) {
            if (subject.contains(entry))
                return true;
        }
    }
    return false;
}

QString signer_context(const SignatureReport &report)
{
    const QString thumbprint = report.thumbprint ? normalized_thumbprint(*report.thumbprint) : QString();
    // The three-argument arg() fills all places in one pass, so a "%3" inside a subject stays
    // plain text.
    return QStringLiteral("status=%1 subject=%2 thumbprint=%3")
        .arg(report.status.value_or(AUTHENTICODE_ERROR), report.subject.value_or(MISSING),
            thumbprint.isEmpty() ? MISSING : thumbprint);
}

// The status is tested before the allowlists, so a broken signature is refused with its own reason
// even when its signer is listed.
CheckResult evaluate_signature_policy(const SignatureReport &report)
{
    const QString status = report.status.value_or(AUTHENTICODE_ERROR);
    const QString context = signer_context(report);
    if (status != AUTHENTICODE_VALID) {
        return { false,
            QStringLiteral("Signature verification failed (%1) reason=%2").arg(context, report.message.value_or(QStringLiteral("unknown"))) };
    }
    // Both build modes refuse an empty allowlist; a dev build differs only in the reason and the
    // logged warning.
    if (!has_authenticode_allowlist()) {
        if (get_build_mode() == QLatin1String("dev")) {
            log::logger().warn("SECURITY: Authenticode allowlist is empty in DEV build ({}).", context);
            return { false, QStringLiteral("DEV build has no Authenticode allowlist configured") };
        }
        return { false, QStringLiteral("Release allowlist is empty") };
    }
    if (!is_authenticode_allowlisted(report))
        return { false, QStringLiteral("Signer is not allowlisted (%1)").arg(context) };
    log::logger().info("Installer signature accepted: {}", context);
    return { true, QStringLiteral("ok") };
}

} // namespace vy
