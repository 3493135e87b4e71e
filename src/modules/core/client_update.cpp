/*
 * Asks the backend which client version is current and downloads its installer into an updates
 * folder kept per edition. The version check yields a ClientVersionInfo, which
 * download_client_update takes as input. The bytes go to a temporary file, then to a .part file
 * beside the target and last to the target name, so an unfinished transfer does not carry the
 * installer's name. URLs, redirects included, are matched against a host allowlist before they are
 * requested. A failed request or a bad manifest is logged and gives an empty result, while the
 * download reports failure and cancelling by exceptions.
 */
#include "modules/core/client_update.h"

#include "platform/edition.h"
#include "log/log.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "modules/core/download_budget.h"
#include "modules/core/http_transport.h"
#include "modules/core/installation_info.h"
#include "modules/core/installer_verification.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace vy {

namespace {

const QString PART_SUFFIX = QStringLiteral(".part");
const QString CANCELLED_TEXT = QStringLiteral("Загрузка обновления отменена");

// Every value other than MULTI gives "Single", so callers pass an edition that
// normalize_update_edition has accepted.
QString edition_label(const QString &edition)
{
    return edition == Edition::MULTI ? QStringLiteral("Multi") : QStringLiteral("Single");
}

// build_installer_filename writes this prefix and cleanup_old_installers searches for it, so both
// must go on using the same one.
QString installer_prefix(const QString &edition) { return QStringLiteral("Vornaly-%1-").arg(edition_label(edition)); }

// The version becomes part of a file name, so separators, colons and spaces are refused:
// "1.2.0+beta" passes, "../x" does not. \z is used because $ would also match before a closing
// newline.
bool is_plain_version(const QString &version)
{
    static const QRegularExpression plain(QStringLiteral("\\A[0-9A-Za-z._+-]+\\z"));
    return version != QLatin1String(".") && version != QLatin1String("..") && plain.match(version).hasMatch();
}

// An empty flag means the caller offers no way to cancel.
bool is_cancelled(const CancelFlag &cancel) { return cancel && cancel->load(); }

void throw_if_cancelled(const CancelFlag &cancel)
{
    if (is_cancelled(cancel))
        throw UpdateDownloadCancelled(QStringLiteral("Download cancelled"));
}

// The payload's text for a key: strings as they are, numbers in their JSON
// form; anything else (null, objects, lists, booleans) is no text.
std::optional<QString> payload_text(const nlohmann::ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    // A version sent as the JSON number 1.10 comes out as "1.1", since a number keeps no trailing
    // zero; as a string it stays whole.
    if (it->is_number())
        return QString::fromStdString(it->dump());
    return std::nullopt;
}

// Removes a file this download made when the run ends without handing it on;
// `path` is cleared once the file has moved into place.
struct LeftoverFile {
    QString path;
    bool log_failure = false;

    // Also runs while an exception unwinds the stack, so a failed removal is at most logged and
    // never thrown.
    ~LeftoverFile()
    {
        if (path.isEmpty() || !QFileInfo::exists(path))
            return;
        QFile file(path);
        if (!file.remove() && log_failure)
            log::logger().warn("Could not remove temporary installer file {}: {}", path, file.errorString());
    }
};

const QString TIMED_OUT_TEXT = QStringLiteral("Download timed out");
const QString TOO_LARGE_TEXT = QStringLiteral("downloaded installer is too large");

// Writes the body of a 200 answer into the open temporary file, held to the
// budget; any other answer stops the transfer at its headers, which are all
// the loop needs.
class DownloadSink final : public http::BodySink {
public:
    // Thrown by begin() to leave the transfer early while carrying the status and headers out. The
    // loop in download_to_temp catches it and decides between following a redirect and failing.
    struct HeadSeen {
        http::ResponseHead head;
    };

    // Keeps references to all four arguments, so they must outlive the sink.
    DownloadSink(QFile &file, const CancelFlag &cancel, DownloadBudget &budget, const ByteProgress &progress)
        : m_file(file)
        , m_cancel(cancel)
        , m_budget(budget)
        , m_progress(progress)
    {
    }

    bool begin(const http::ResponseHead &head) override
    {
        throw_if_cancelled(m_cancel);
        if (head.status != 200)
            throw HeadSeen { head };
        m_budget.begin_answer(head);
        m_total = announced_length(head);
        return true;
    }

    void write(const char *data, size_t size) override
    {
        throw_if_cancelled(m_cancel);
        // Counted before the write, so a block that the budget refuses does not reach the file.
        m_budget.count(qint64(size));
        if (size == 0)
            return;
        // A short write, for instance on a full disk, ends the download with the file's own error
        // text.
        if (m_file.write(data, qint64(size)) != qint64(size))
            throw UpdateVerificationError(m_file.errorString());
        m_received += qint64(size);
        // m_total is empty when the length is unknown, so the receiver must cope with having no
        // total.
        if (m_progress)
            m_progress(m_received, m_total);
    }

    qint64 received() const { return m_received; }

private:
    QFile &m_file;
    const CancelFlag &m_cancel;
    DownloadBudget &m_budget;
    const ByteProgress &m_progress;
    std::optional<qint64> m_total;
    qint64 m_received = 0;
};

// Moves a finished file into place; across volumes (a temporary folder on
// another disk) by a copy, so the destination exists only once complete.
void move_replacing(const QString &from, const QString &to)
{
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    QFile::remove(to);
    if (QFile::rename(from, to))
        return;
    QFile source(from);
    if (!source.copy(to)) {
        const QString error = source.errorString();
        // Whatever the failed copy left under the new name is removed before the error is raised.
        QFile::remove(to);
        throw UpdateVerificationError(error);
    }
    QFile::remove(from);
}

// Without an application object there is no GUI thread to protect, so the answer is false.
bool is_gui_thread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace

ClientUpdateDownloadError::ClientUpdateDownloadError(const QString &reason)
    : std::runtime_error(reason.toStdString())
{
}

UpdateVerificationError::UpdateVerificationError(const QString &reason)
    : std::runtime_error(reason.toStdString())
{
}

UpdateValueError::UpdateValueError(const QString &message)
    : std::invalid_argument(message.toStdString())
{
}

QStringList default_update_hosts()
{
    return { backend_url_host(DEFAULT_BACKEND_BASE_URL), QStringLiteral("downloads.vornaly.ru") };
}

// No value gives the default hosts, but a value that is set and empty gives an empty list, which
// allows no host. Entries are trimmed, lowercased and taken once: "X, x,," gives just "x".
QStringList parse_update_allowed_hosts(const std::optional<QString> &raw)
{
    if (!raw)
        return default_update_hosts();
    QStringList hosts;
    for (const QString &entry : raw->split(QLatin1Char(','))) {
        const QString host = entry.trimmed().toLower();
        if (!host.isEmpty() && !hosts.contains(host))
            hosts.append(host);
    }
    return hosts;
}

const QStringList &update_allowed_hosts()
{
    // The environment is read on the first call and the list is kept for the life of the process,
    // so a later change of the variable has no effect.
    static const QStringList hosts = parse_update_allowed_hosts(qEnvironmentVariableIsSet("VY_UPDATE_ALLOWED_HOSTS")
            ? std::optional<QString>(qEnvironmentVariable("VY_UPDATE_ALLOWED_HOSTS"))
            : std::nullopt);
    return hosts;
}

bool is_url_allowed(const QString &url, const std::optional<QStringList> &allowed_hosts)
{
    // Strict mode refuses a malformed URL instead of repairing it, so the text that is checked is
    // the text as given.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return false;
    // The whole host name must equal an entry; a subdomain of a listed host does not match. The
    // encoded form is compared, so a non-ASCII host has to be listed in its ASCII form.
    const QString host = parsed.host(QUrl::FullyEncoded).toLower();
    if (host.isEmpty())
        return false;
    return (allowed_hosts ? *allowed_hosts : update_allowed_hosts()).contains(host);
}

// Trims and lowercases before comparing, and quotes the text as given in the error. The functions
// that build a folder or file name from the edition call this first, so an unknown edition cannot
// become part of a path.
QString normalize_update_edition(const QString &edition)
{
    const QString normalized = edition.trimmed().toLower();
    if (normalized != Edition::MULTI && normalized != Edition::SINGLE)
        throw UpdateValueError(QStringLiteral("Unsupported edition: '%1'").arg(edition));
    return normalized;
}

// A piece that is no number counts as 0 and keeps its place: "1.2-beta.3" gives 1, 0, 3, and an
// empty text gives a single 0.
std::vector<qlonglong> parse_update_version(const QString &text)
{
    std::vector<qlonglong> numbers;
    for (const QString &piece : text.split(QLatin1Char('.'))) {
        bool ok = false;
        const qlonglong value = piece.trimmed().toLongLong(&ok);
        numbers.push_back(ok ? value : 0);
    }
    return numbers;
}

// Compares piece by piece as numbers, the shorter list padded with zeros: "1.10" is above "1.9",
// and "1.2" equals "1.2.0". Returns -1, 0 or 1.
int compare_update_versions(const QString &left, const QString &right)
{
    std::vector<qlonglong> a = parse_update_version(left);
    std::vector<qlonglong> b = parse_update_version(right);
    const size_t length = std::max(a.size(), b.size());
    a.resize(length, 0);
    b.resize(length, 0);
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

QString build_installer_filename(const QString &version, const QString &edition)
{
    const QString normalized = normalize_update_edition(edition);
    if (!is_plain_version(version))
        throw UpdateValueError(QStringLiteral("Unsupported version: '%1'").arg(version));
    return installer_prefix(normalized) + version + QStringLiteral(".exe");
}

// Creates the folder as a side effect and returns the path even when that fails, so a caller that
// needs the folder has to test for it, as cleanup_old_installers does.
QString get_updates_dir(const QString &edition)
{
    const QString normalized = normalize_update_edition(edition);
    const QString path = QDir(get_installation_dir()).filePath(QStringLiteral("updates/") + normalized);
    QDir().mkpath(path);
    return path;
}

QString installer_target_path(const QString &version, const QString &edition)
{
    return QDir(get_updates_dir(edition)).filePath(build_installer_filename(version, edition));
}

void cleanup_old_installers(const QString &edition, int keep_last)
{
    if (keep_last < 0)
        throw UpdateValueError(QStringLiteral("keep_last must be >= 0"));
    const QString normalized = normalize_update_edition(edition);
    const QString folder = get_updates_dir(normalized);
    const QDir dir(folder);
    // get_updates_dir has just tried to make the folder, so its absence means that failed.
    // Cleaning up is not worth an exception, so this is a warning.
    if (!dir.exists()) {
        log::logger().warn("Could not list installers in {}: {}", folder, QStringLiteral("the folder cannot be made"));
        return;
    }
    const QString prefix = installer_prefix(normalized);
    QFileInfoList installers;
    // Hidden and system files are listed too; without these filters, installers with such
    // attributes would be neither counted nor removed.
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QString name = entry.fileName();
        // The ending keeps partial downloads out, since their names end in ".exe.part".
        if (name.startsWith(prefix) && name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
            installers.append(entry);
    }
    // Newest first by modification time, not by version number. With keep_last 2 and five
    // installers, the loop below removes indexes 2, 3 and 4.
    std::stable_sort(installers.begin(), installers.end(),
        [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    for (qsizetype i = keep_last; i < installers.size(); ++i) {
        QFile file(installers.at(i).absoluteFilePath());
        // A file that cannot be removed is logged and the loop goes on to the next.
        if (!file.remove())
            log::logger().warn("Could not remove old installer {}: {}", file.fileName(), file.errorString());
    }
}

std::optional<ClientVersionInfo> fetch_client_version_info(
    const std::optional<QString> &edition, const UpdateOptions &options)
{
    QString normalized;
    try {
        // Without an edition from the caller, the installation's own is used. An unsupported one
        // is logged and gives no info, not an exception.
        normalized = normalize_update_edition(edition.value_or(get_edition()));
    } catch (const UpdateValueError &error) {
        log::logger().error("Failed to fetch client version info: {}", error.what());
        return std::nullopt;
    }
    return fetch_client_version_info_from(get_backend_base_url(), normalized, options);
}

std::optional<ClientVersionInfo> fetch_client_version_info_from(
    const QString &backend_base_url, const QString &edition, const UpdateOptions &options)
{
    // Drops the certificate flag; callers that need to know why there is no info use
    // check_client_version_from.
    return check_client_version_from(backend_base_url, edition, options).info;
}

VersionCheck check_client_version(const QString &edition, const UpdateOptions &options)
{
    return check_client_version_from(get_backend_base_url(), edition, options);
}

VersionCheck check_client_version_from(
    const QString &backend_base_url, const QString &edition, const UpdateOptions &options)
{
    // The full URL is built for the allowlist test, the log and the result, while the client below
    // joins the same path to api_v1 itself. Change the path in both places, or the URL tested is
    // not the one requested.
    const QString api_v1 = http::join_url(backend_base_url, QStringLiteral("api/v1"));
    const QString url = http::join_url(api_v1, QStringLiteral("client/version"));
    log::logger().info("Update manifest URL: {}", redact_url_user_info(url));
    if (!is_url_allowed(url, options.allowed_hosts)) {
        log::logger().error("Blocked update manifest URL (domain mismatch): {}", redact_url_user_info(url));
        return {};
    }
    nlohmann::ordered_json payload;
    try {
        http::ClientOptions client_options;
        client_options.timeout = options.manifest_timeout;
        client_options.protocols = http::Protocols::HttpsOnly;
        client_options.max_connections = 1;
        client_options.ca_bundle_path = options.ca_bundle_path.value_or(developer_ca_bundle_path());
        http::HttpClient client(api_v1, client_options);
        http::RequestOptions request;
        // Normalising inside the try turns an unsupported edition into a logged error and an empty
        // result.
        request.query = { { QStringLiteral("edition"), normalize_update_edition(edition) } };
        request.max_body_bytes = MAX_JSON_ANSWER_BYTES;
        const http::Response response = client.send("GET", QStringLiteral("client/version"), request);
        // Throws on an error status before parsing, so an error answer is not read as a manifest.
        BackendClient::_raise_for_status(response);
        payload = parse_answer_json(response.body);
    } catch (const http::TransportError &error) {
        // The description says what it means for the user, the transport's
        // own text what happened (the certificate's fault, say).
        log::logger().error("Failed to fetch client version info: {} ({})",
            BackendClient::_describe_request_error(error, url), error.message());
        // The second field tells the caller that the certificate was the cause, which an empty
        // info alone cannot show.
        return { std::nullopt, error.kind() == http::TransportError::Kind::Certificate };
    } catch (const std::exception &error) {
        log::logger().error("Failed to fetch client version info: {}", json_decoder_text(error));
        return {};
    }
    if (!payload.is_object()) {
        log::logger().error("Unexpected response format for client version info: {}",
            QString::fromStdString(payload.dump()).left(200));
        return {};
    }
    const std::optional<QString> latest = payload_text(payload, "latest_version");
    const std::optional<QString> minimum = payload_text(payload, "min_supported_version");
    const std::optional<QString> download = payload_text(payload, "download_url");
    // All three fields are required, and one that is null or a boolean counts as missing.
    if (!latest || !minimum || !download) {
        log::logger().error("Invalid client version payload: {}", QString::fromStdString(payload.dump()).left(500));
        return {};
    }
    ClientVersionInfo info { *latest, *minimum, *download, std::nullopt, url };
    // The first key with a non-blank text wins, so installer_sha256 goes before sha256. With
    // neither, the hash stays unset and the info is still returned.
    for (const char *key : { "installer_sha256", "sha256" }) {
        const std::optional<QString> hash = payload_text(payload, key);
        if (hash && !hash->trimmed().isEmpty()) {
            info.installer_sha256 = hash->trimmed();
            break;
        }
    }
    return { info, false };
}

// Each pass of the loop makes one request: a 200 answer fills the file and ends the loop, a
// redirect sets the next address, and anything else throws. On success the caller owns the
// returned file and has to remove it; on an exception QTemporaryFile deletes it.
QString download_to_temp(const QString &url, const QString &suffix, const ByteProgress &progress,
    const CancelFlag &cancel, const UpdateOptions &options)
{
    if (!is_url_allowed(url, options.allowed_hosts))
        throw UpdateVerificationError(QStringLiteral("domain is not allowlisted: ") + url);

    // Made once, before the loop, so the size and time limits cover all redirects together and do
    // not start afresh with each request.
    DownloadBudget budget({ options.limits.max_bytes, options.limits.total_s });

    // Qt replaces the XXXXXX with a unique part and keeps what follows, so the file ends in the
    // wanted suffix.
    QTemporaryFile temporary(QDir(QDir::tempPath()).filePath(QStringLiteral("vy-update-XXXXXX") + suffix));
    if (!temporary.open())
        throw UpdateVerificationError(temporary.errorString());
    const QString temporary_path = temporary.fileName();
    // Kept only when the download succeeds.
    temporary.setAutoRemove(true);

    http::ClientOptions client_options;
    client_options.timeout = { options.limits.connect_s, options.limits.read_s, options.limits.read_s,
        options.limits.connect_s };
    client_options.protocols = http::Protocols::HttpsOnly;
    client_options.max_connections = 1;
    client_options.ca_bundle_path = options.ca_bundle_path.value_or(developer_ca_bundle_path());
    http::HttpClient client(url, client_options);

    throw_if_cancelled(cancel);
    QString current = url;
    int redirects = 0;
    qint64 received = 0;
    for (;;) {
        // A new sink for each request starts its byte count at zero; the file, the flag and the
        // budget are shared.
        DownloadSink sink(temporary, cancel, budget, progress);
        http::RequestOptions request;
        request.sink = &sink;
        request.buffer_size = long(UPDATE_BLOCK_BYTES);
        // The sink tests the flag when headers or data reach it. This callback makes the same test
        // and checks the total time without needing a block of data.
        request.checkpoint = [&cancel, &budget] {
            throw_if_cancelled(cancel);
            budget.check_time();
        };
        try {
            // Stops before a further request when earlier redirects have used up the time. It
            // stands inside the try so that the limit error is translated below.
            budget.check_time();
            client.send_url("GET", current, request);
            received = sink.received();
            break;
        } catch (const DownloadSink::HeadSeen &seen) {
            const int status = seen.head.status;
            static const QList<int> redirect_statuses { 301, 302, 303, 307, 308 };
            // Success codes other than 200, such as 204 or 206, are refused here along with 4xx
            // and 5xx.
            if (!redirect_statuses.contains(status))
                throw UpdateVerificationError(QStringLiteral("unexpected HTTP status: %1").arg(status));
            std::optional<QByteArray> location;
            for (const http::Header &header : seen.head.headers) {
                if (header.name.compare("Location", Qt::CaseInsensitive) == 0) {
                    location = header.value;
                    break;
                }
            }
            if (!location || location->trimmed().isEmpty())
                throw UpdateVerificationError(QStringLiteral("redirect without Location header"));
            // Location may be relative, so it is resolved against the address that sent it, not
            // the first one: "/b/setup.exe" keeps the host of the current request.
            const QString next = QUrl(current).resolved(QUrl::fromEncoded(location->trimmed())).toString(QUrl::FullyEncoded);
            // Tested before the next request goes out; checking just the first address would let a
            // redirect lead to any host.
            if (!is_url_allowed(next, options.allowed_hosts))
                throw UpdateVerificationError(QStringLiteral("redirect to non-allowlisted domain blocked: ") + next);
            // With max_redirects at 5, five redirects are followed and the sixth throws.
            if (++redirects > options.limits.max_redirects)
                throw UpdateVerificationError(QStringLiteral("too many redirects"));
            current = next;
        } catch (const DownloadLimitExceeded &error) {
            log::logger().warn("Update download stopped: {}", error.what());
            throw UpdateVerificationError(
                error.kind() == DownloadLimitExceeded::Kind::TimedOut ? TIMED_OUT_TEXT : TOO_LARGE_TEXT);
        } catch (const http::TransportError &error) {
            if (error.is_timeout()) {
                log::logger().warn("Update download timed out: {}", error.message());
                throw UpdateVerificationError(TIMED_OUT_TEXT);
            }
            log::logger().warn("Update download network error: {}", error.message());
            throw UpdateVerificationError(QStringLiteral("Network error while downloading update"));
        }
    }
    // A 200 answer with no body would otherwise pass as a finished download.
    if (received == 0)
        throw UpdateVerificationError(QStringLiteral("downloaded installer is empty"));
    // Writes are buffered, so a disk error may show up only now; it has to be caught before the
    // file is handed on.
    if (!temporary.flush())
        throw UpdateVerificationError(temporary.errorString());
    temporary.close();
    // From here on the destructor leaves the file in place, and removing it is the caller's duty.
    temporary.setAutoRemove(false);
    return temporary_path;
}

// Returns the path of the complete installer, reusing one already in place when it fits. An
// unsupported edition or version throws UpdateValueError as it is, because both are checked before
// the try block that translates errors.
QString download_client_update(const ClientVersionInfo &info, const QString &edition, const FractionProgress &progress,
    const CancelFlag &cancel, const UpdateOptions &options)
{
    // The transfer blocks until it ends, which would freeze the window, so a call on the GUI
    // thread is refused outright.
    if (is_gui_thread())
        throw std::runtime_error("download_client_update must be executed off the main (GUI) thread");

    const QString normalized = normalize_update_edition(edition);
    const QString target = installer_target_path(info.latest_version, normalized);
    const QString part = target + PART_SUFFIX;

    auto report = [&progress](double fraction) {
        if (progress)
            progress(fraction);
    };

    const QFileInfo existing(target);
    // An empty file is not reused; the download goes ahead and move_replacing removes it at the
    // end.
    if (existing.exists() && existing.size() > 0) {
        // A file that a broken or foreign transfer left must not pass as the
        // announced installer: with a well-formed hash it is checked first.
        bool matches = true;
        if (const std::optional<QString> expected = normalized_announced_hash(info.installer_sha256)) {
            try {
                matches = sha256_file(target) == *expected;
            } catch (const InstallerReadError &) {
                // A file that cannot be read counts as a mismatch and is fetched again.
                matches = false;
            }
        }
        if (matches) {
            log::logger().info("Installer already downloaded: {}", target);
            report(1.0);
            return target;
        }
        log::logger().warn("Existing installer {} does not match the announced hash; fetching it again", target);
        // Removed before the download starts, so a file that cannot be replaced, perhaps because
        // it is in use, fails at once and not after the whole transfer.
        if (!QFile::remove(target))
            throw ClientUpdateDownloadError(QStringLiteral("cannot replace installer: ") + target);
    }

    // A partial file still there at the end goes, whatever happened; so does
    // the temporary download until it has moved on.
    const LeftoverFile partial { part, true };
    // Its path stays empty until download_to_temp returns; up to then that function's own
    // QTemporaryFile does the cleaning up.
    LeftoverFile temporary;
    try {
        log::logger().info("Installer URL: {}", info.download_url);
        if (!is_url_allowed(info.download_url, options.allowed_hosts)) {
            log::logger().error("Blocked installer URL (domain mismatch): {}", info.download_url);
            throw ClientUpdateDownloadError(QStringLiteral("Download URL is not allowlisted"));
        }
        log::logger().info("Starting download of client update from {} to {}", info.download_url, target);
        const QString suffix = QFileInfo(target).suffix().isEmpty() ? QStringLiteral(".bin")
                                                                    : QStringLiteral(".") + QFileInfo(target).suffix();
        // Starts below 0 so that the first report, at 0 percent, is not taken for a repeat.
        int last_percent = -1;
        temporary.path = download_to_temp(info.download_url, suffix,
            [&report, &last_percent](qint64 received, std::optional<qint64> total) {
                // Without a known total there is no fraction to show, and the caller hears only
                // the final 1.0.
                if (!total || *total <= 0)
                    return;
                // Capped because a body may turn out longer than its announced length. For 1 of 3
                // bytes the percent is 33, and the unrounded 0.333 is what gets reported.
                const double fraction = std::min(1.0, double(received) / double(*total));
                // The panel shows whole percents: at most 101 reports.
                const int percent = int(std::floor(fraction * 100.0));
                if (percent != last_percent) {
                    last_percent = percent;
                    report(fraction);
                }
            },
            cancel, options);
        move_replacing(temporary.path, part);
        // Cleared only after the move has succeeded; if the move throws, the guard still knows the
        // path and removes the file.
        temporary.path.clear();
        // Covers an unknown total and a body shorter than announced, without sending 1.0 twice. A
        // report of 1.0 means that the bytes have arrived; the installer gets its final name just
        // after.
        if (last_percent != 100)
            report(1.0);
        move_replacing(part, target);
        const qint64 size = QFileInfo(target).size();
        // Looks at the file under its final name, so a loss during the moves is noticed too, and
        // the empty file is removed so that it does not stay as an installer.
        if (size <= 0) {
            QFile::remove(target);
            throw ClientUpdateDownloadError(QStringLiteral("Downloaded installer is empty"));
        }
        log::logger().info("Client update downloaded successfully: {} bytes to {}", size, target);
        return target;
    } catch (const ClientUpdateCancelledError &) {
        log::logger().info("Client update download cancelled for {}", target);
        throw;
    } catch (const ClientUpdateDownloadError &error) {
        log::logger().error("Failed to download client update from {}: {}", info.download_url, error.what());
        throw;
    } catch (const UpdateDownloadCancelled &error) {
        log::logger().info("Client update download cancelled by user: {}", error.what());
        // The transfer's own cancel type stops here; callers get ClientUpdateCancelledError with a
        // text meant for the user, and the inner message goes to the log.
        throw ClientUpdateCancelledError(CANCELLED_TEXT);
    } catch (const UpdateVerificationError &error) {
        log::logger().error("Error downloading client update ({}): {}", "UpdateVerificationError", error.what());
        // Limits, refused redirects, network trouble and file errors all arrive as
        // UpdateVerificationError and leave as one type, with the reason kept.
        throw ClientUpdateDownloadError(error.reason());
    }
}

} // namespace vy
