#pragma once

// Client updates: which version is current, where installers live and how one
// is downloaded. Only HTTPS addresses on the update host allowlist are ever
// contacted: the version request, the installer and every redirect of its
// download. The checks and the launch of a downloaded installer are in
// installer_verification.h.

#include "modules/core/backend_client.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vy {

// The update information of one edition, as the backend announces it.
struct ClientVersionInfo {
    QString latest_version;
    QString min_supported_version;
    QString download_url;
    std::optional<QString> installer_sha256;
    std::optional<QString> manifest_url; // the address asked, filled in here

    bool operator==(const ClientVersionInfo &) const = default;
};

// The installer could not be downloaded; the message is the reason.
class ClientUpdateDownloadError : public std::runtime_error {
public:
    explicit ClientUpdateDownloadError(const QString &reason);
    QString reason() const { return QString::fromStdString(what()); }
};

class ClientUpdateCancelledError : public ClientUpdateDownloadError {
public:
    using ClientUpdateDownloadError::ClientUpdateDownloadError;
};

// The source or the transfer broke a download rule.
class UpdateVerificationError : public std::runtime_error {
public:
    explicit UpdateVerificationError(const QString &reason);
    QString reason() const { return QString::fromStdString(what()); }
};

class UpdateDownloadCancelled : public UpdateVerificationError {
public:
    using UpdateVerificationError::UpdateVerificationError;
};

// An edition or version that cannot name an installer.
class UpdateValueError : public std::invalid_argument {
public:
    explicit UpdateValueError(const QString &message);
};

// Set by the GUI thread, read by the download worker.
using CancelFlag = std::shared_ptr<std::atomic_bool>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic_bool>(false); }

inline constexpr int UPDATE_CONNECT_TIMEOUT_S = 5;
inline constexpr int UPDATE_READ_TIMEOUT_S = 30;
inline constexpr int UPDATE_TOTAL_TIMEOUT_S = 60;
inline constexpr int UPDATE_MAX_REDIRECTS = 3;
inline constexpr qint64 UPDATE_BLOCK_BYTES = 131072;
// The most an installer may weigh when its answer announces no size: several
// times a real installer, far below what would fill a disk.
inline constexpr qint64 UPDATE_MAX_INSTALLER_BYTES = qint64(1) * 1024 * 1024 * 1024;

// The limits of one download; tests shorten them.
struct UpdateLimits {
    double connect_s = UPDATE_CONNECT_TIMEOUT_S;
    double read_s = UPDATE_READ_TIMEOUT_S;
    double total_s = UPDATE_TOTAL_TIMEOUT_S;
    int max_redirects = UPDATE_MAX_REDIRECTS;
    // An answer's announced size, when it carries one, is the cap below this.
    qint64 max_bytes = UPDATE_MAX_INSTALLER_BYTES;
};

// The trailing options of every update call. Unset members take the process's
// values: the allowlist fixed at start-up and the system's trusted roots (or
// the developer CA bundle, see developer_ca_bundle_path).
struct UpdateOptions {
    std::optional<QString> ca_bundle_path;
    UpdateLimits limits {};
    // The update check's time-outs, its total included.
    http::TimeoutSet manifest_timeout = UPDATE_MANIFEST_TIMEOUT;
    std::optional<QStringList> allowed_hosts;
};

// "api.vornaly.ru" and "downloads.vornaly.ru".
QStringList default_update_hosts();
// VY_UPDATE_ALLOWED_HOSTS (comma-separated, trimmed, lower-cased, empty entries
// dropped; set but empty: no host at all), else the defaults. Read on first use
// and kept for the life of the process; the entry point reads it at start-up.
const QStringList &update_allowed_hosts();
// The same rule on a raw value, for the reading above and for tests.
QStringList parse_update_allowed_hosts(const std::optional<QString> &raw);

// https, and the host (lower-case, without port or user information) exactly
// one of the listed hosts.
bool is_url_allowed(const QString &url, const std::optional<QStringList> &allowed_hosts = std::nullopt);

// Trimmed and lower-cased "multi" or "single"; anything else raises
// UpdateValueError "Unsupported edition: '<value>'".
QString normalize_update_edition(const QString &edition);

// The pieces of a version between its dots: a whole number (blanks and a
// sign allowed) counts as itself, anything else as 0.
std::vector<qlonglong> parse_update_version(const QString &text);
// The shorter list is padded with zeros; the first difference decides. -1, 0 or 1.
int compare_update_versions(const QString &left, const QString &right);

// "Vornaly-Multi-1.0.5.exe". A version that is not a plain name (empty, "."
// or "..", or holding anything but letters, digits and "._+-") is refused.
QString build_installer_filename(const QString &version, const QString &edition);
// The installation folder's "updates/<edition>", created when missing.
QString get_updates_dir(const QString &edition);
// The installer of a version in the edition's updates folder.
QString installer_target_path(const QString &version, const QString &edition);
// Deletes all but the keep_last newest installers of the edition.
void cleanup_old_installers(const QString &edition, int keep_last = 1);

// GET client/version of the configured backend; nothing on any failure (logged).
std::optional<ClientVersionInfo> fetch_client_version_info(
    const std::optional<QString> &edition = std::nullopt, const UpdateOptions &options = {});
// The same against a given backend base address (tests, and the one above).
std::optional<ClientVersionInfo> fetch_client_version_info_from(
    const QString &backend_base_url, const QString &edition, const UpdateOptions &options = {});

// One version check as the window needs it: the information, or none and
// whether it was the server's certificate that the connection refused (the
// network works then, and the user is told so).
struct VersionCheck {
    std::optional<ClientVersionInfo> info;
    bool certificate_refused = false;
};
VersionCheck check_client_version_from(
    const QString &backend_base_url, const QString &edition, const UpdateOptions &options = {});
VersionCheck check_client_version(const QString &edition, const UpdateOptions &options = {});

using ByteProgress = std::function<void(qint64 received, std::optional<qint64> total)>;
using FractionProgress = std::function<void(double fraction)>;

// Streams url into a new "vy-update-*<suffix>" file in the temporary folder,
// following at most max_redirects allow-listed redirects by hand, within the
// total time and the byte cap of the limits. Raises UpdateVerificationError
// or UpdateDownloadCancelled; on failure no file is left.
QString download_to_temp(const QString &url, const QString &suffix = QStringLiteral(".bin"),
    const ByteProgress &progress = {}, const CancelFlag &cancel = {}, const UpdateOptions &options = {});

// The installer of info.latest_version in the edition's updates folder: reused
// when present and not empty (after a re-hash against a well-formed announced
// hash), else downloaded. Refuses the GUI thread. Raises
// ClientUpdateDownloadError or ClientUpdateCancelledError.
QString download_client_update(const ClientVersionInfo &info, const QString &edition,
    const FractionProgress &progress = {}, const CancelFlag &cancel = {}, const UpdateOptions &options = {});

} // namespace vy
