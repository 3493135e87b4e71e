#pragma once

// The developer database exchange: upload the current local database file to the
// backend, list uploaded files, download one. It authenticates with the
// developer token alone (X-Admin-Token), never with the session.

#include "modules/core/download_budget.h"
#include "modules/core/http_transport.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace vy {

class DevDbSyncError : public std::runtime_error {
public:
    explicit DevDbSyncError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A download aimed at the database file the program has open: refused before
// anything is sent, with a Russian message the settings dialog shows as it is.
class DevDbTargetInUseError : public DevDbSyncError {
public:
    explicit DevDbTargetInUseError(const QString &path);
};

// One uploaded database file.
struct DevDbEntry {
    QString id;
    QString filename;
    qint64 size = 0;
    QString uploaded_at;
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();

    // Raises DevDbSyncError "Invalid entry payload: ..." for a bad object.
    static DevDbEntry from_payload(const nlohmann::ordered_json &payload);
};

// The most a downloaded database may weigh, and the longest any one exchange
// (an upload, a list, a download) may take from its request to its last byte.
inline constexpr qint64 DEV_DB_MAX_DOWNLOAD_BYTES = qint64(2) * 1024 * 1024 * 1024;
inline constexpr double DEV_DB_TOTAL_TIMEOUT_S = 600.0;

class DevDbSyncClient {
public:
    static constexpr double DEFAULT_TIMEOUT_S = 60.0;

    // base_url: the configured backend address when absent, else normalised;
    // token: get_dev_db_token() at construction when absent; ca_bundle_path:
    // the trusted roots, developer_ca_bundle_path() when absent, as for every
    // other client of the backend.
    explicit DevDbSyncClient(const std::optional<QString> &base_url = std::nullopt,
        const std::optional<QString> &token = std::nullopt, std::optional<double> timeout = std::nullopt,
        const std::optional<QString> &ca_bundle_path = std::nullopt,
        DownloadLimits limits = { DEV_DB_MAX_DOWNLOAD_BYTES, DEV_DB_TOTAL_TIMEOUT_S });
    ~DevDbSyncClient();

    const QString &base() const { return m_base; }
    const QString &ca_bundle_path() const { return m_client->options().ca_bundle_path; }

    DevDbEntry upload_database(
        const QString &db_path, const std::optional<nlohmann::ordered_json> &meta = std::nullopt);
    QList<DevDbEntry> list_databases(const std::optional<QString> &org_id = std::nullopt,
        const std::optional<QString> &user_id = std::nullopt, const std::optional<QString> &user_email = std::nullopt);
    // Streams the file into a temporary file next to dest_path (parents
    // created) and puts it in dest_path's place only once it is complete, so a
    // failed download leaves an earlier file untouched; gives dest_path back.
    // An answer past the byte limit or the total time stops with DevDbSyncError.
    // The open database file, as open_database names it when asked (before
    // the request and again once the answer is in), is never a destination
    // (DevDbTargetInUseError).
    QString download_database(const QString &record_id, const QString &dest_path,
        const std::function<std::optional<QString>()> &open_database);

private:
    http::Headers headers() const;
    // Sends within the total time (the upload, the list and the download alike).
    http::Response send(
        const QByteArray &method, const QString &path, http::RequestOptions request, DownloadBudget &budget) const;
    [[noreturn]] static void raise_for_status(const http::Response &response);

    QString m_base;
    QString m_token;
    DownloadLimits m_limits;
    std::unique_ptr<http::HttpClient> m_client;
};

} // namespace vy
