#pragma once

// Records the backend client turns answers into.

#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>

namespace vy {

// The signed-in user from GET user/me.
struct UserInfo {
    QVariant id; // qlonglong, or its digits as QString; null when the answer's id is null
    QString email;
    std::optional<QString> full_name;
    std::optional<bool> is_active;
    std::optional<QString> org_id; // nothing for a user without an organisation
    std::optional<QString> role;

    static inline const QString FORMAT_ERROR_MESSAGE = QStringLiteral("Unexpected user/me response format");

    // The id as text ("" when there is none).
    QString id_text() const;

    // An id or org_id that is neither a non-negative whole number nor its
    // digits as text raises BackendFormatError with FORMAT_ERROR_MESSAGE.
    static UserInfo from_payload(const nlohmann::ordered_json &payload);
    bool operator==(const UserInfo &) const = default;
};

// An organisation's PostgreSQL storage configuration as the backend holds it.
struct OrgStorageSettings {
    static constexpr int DEFAULT_PORT = 5432;

    std::optional<QString> storage_pg_host;
    std::optional<int> storage_pg_port; // 5432 wherever an absent port is used
    std::optional<QString> storage_pg_dbname;
    std::optional<QString> storage_pg_user = QStringLiteral("vy_app");
    std::optional<QString> storage_pg_password; // only ever typed by the local user
    bool has_password = false;
    std::optional<QString> tender_share_path;
    std::optional<QString> ssl_mode;

    bool is_complete() const;
    bool is_missing() const { return !is_complete(); }

    // A password in the answer is dropped; only its presence survives.
    static OrgStorageSettings from_payload(const nlohmann::ordered_json &payload);
    // Keys host, port, dbname, user, password, tender_share_path, ssl_mode.
    nlohmann::ordered_json to_payload() const;

    bool operator==(const OrgStorageSettings &) const = default;
};

} // namespace vy
