#pragma once

// The developer database exchange: upload the current local database file to the
// backend, list uploaded files, download one. It authenticates with the
// developer token alone (X-Admin-Token), never with the session.

#include "modules/core/http_transport.h"

#include <QList>
#include <QString>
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

class DevDbSyncClient {
public:
    static constexpr double DEFAULT_TIMEOUT_S = 60.0;

    // base_url: the configured backend address when absent, else normalised;
    // token: get_dev_db_token() at construction when absent.
    explicit DevDbSyncClient(const std::optional<QString> &base_url = std::nullopt,
        const std::optional<QString> &token = std::nullopt, std::optional<double> timeout = std::nullopt);
    ~DevDbSyncClient();

    const QString &base() const { return m_base; }

    DevDbEntry upload_database(
        const QString &db_path, const std::optional<nlohmann::ordered_json> &meta = std::nullopt);
    QList<DevDbEntry> list_databases(const std::optional<QString> &org_id = std::nullopt,
        const std::optional<QString> &user_id = std::nullopt, const std::optional<QString> &user_email = std::nullopt);
    // Streams the file into a temporary file next to dest_path (parents
    // created) and puts it in dest_path's place only once it is complete, so a
    // failed download leaves an earlier file untouched; gives dest_path back.
    // The open database file is never a destination (DevDbTargetInUseError).
    QString download_database(const QString &record_id, const QString &dest_path);

private:
    http::Headers headers() const;
    [[noreturn]] static void raise_for_status(const http::Response &response);

    QString m_base;
    QString m_token;
    std::unique_ptr<http::HttpClient> m_client;
};

} // namespace vy
