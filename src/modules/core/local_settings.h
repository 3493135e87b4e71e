#pragma once

// The client's local, non-secret preferences and the data directory.
//
// Every preference of the program is read and written through these functions;
// nothing else opens the settings store. Each call opens its own store object,
// so they may be called from any thread. Secrets (passwords, connection
// strings, tokens) never reach the store.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariant>
#include <QVariantMap>
#include <array>
#include <optional>

namespace vy {

// One organisation's PostgreSQL storage settings as passed around in memory:
// "host", "port" (int), "dbname", "user", "password" (memory only),
// "tender_share_path", "ssl_mode", "last_success_host". Readers also accept the
// older "storage_pg_host", "storage_pg_port", "storage_pg_dbname",
// "storage_pg_user" and "storage_pg_password" where the primary key is missing.
using OrgStorageConfig = QVariantMap;

// Keys that are never persisted. A key counts as sensitive when its name,
// trimmed and lower-cased, is one of these.
inline constexpr std::array<QStringView, 8> SENSITIVE_KEYS {
    u"dsn",
    u"token",
    u"password",
    u"db_password",
    u"access_token",
    u"refresh_token",
    u"storage_pg_dsn",
    u"storage_pg_password",
};

inline constexpr std::array<QStringView, 3> PARSER_STRATEGIES { u"AUTO", u"HTML_FIRST", u"SOAP_FIRST" };

inline constexpr std::array<QStringView, 3> CALENDAR_PROJECT_SORT_FIELDS { u"nmck", u"created_at",
    u"nearest_deadline" };

// The placeholder host the organisation storage settings carry before anyone
// configured a server; a server host equal to one of these counts as not set.
inline constexpr QStringView DEFAULT_ORG_STORAGE_HOST = u"10.0.0.5";
inline constexpr std::array<QStringView, 1> DEFAULT_ORG_STORAGE_HOSTS { DEFAULT_ORG_STORAGE_HOST };

bool is_sensitive_settings_key(QStringView key);

// ---- data directory and files -------------------------------------------

// The stored data directory, else the default one; created on every call.
// Throws PathError when the folder cannot be created.
QString get_data_directory();
// Creates the folder, stores its path and gives it back. Throws PathError.
QString set_data_directory(const QString &path);
// Creates the given folder, or the default data directory, and gives it back.
QString ensure_data_directory(const std::optional<QString> &path = std::nullopt);
// The default data directory (not created).
QString default_data_directory();
// "vornaly.db" in the data directory: the single database file of older versions.
QString get_legacy_db_path();

// ---- plain preferences ----------------------------------------------------

std::optional<QString> get_tender_root_dir();
// A blank or absent path removes the key; gives what is stored now.
std::optional<QString> set_tender_root_dir(const std::optional<QString> &path);

bool get_wipe_on_logout();
void set_wipe_on_logout(bool flag);

bool get_developer_mode();
void set_developer_mode(bool flag);

std::optional<QString> get_developer_db_path();
// Creates the parent folder (throws PathError); a blank or absent path removes the key.
std::optional<QString> set_developer_db_path(const std::optional<QString> &path);

std::optional<QString> get_project_folder_path(const QString &project_key);
// A blank or absent path removes the entry; gives what is stored now.
std::optional<QString> set_project_folder_path(const QString &project_key, const std::optional<QString> &path);
// Project key -> folder, for every key with a non-empty folder.
QMap<QString, QString> list_project_folder_paths();

bool is_setup_completed();
void set_setup_completed(bool flag);

// One of PARSER_STRATEGIES; "AUTO" unless exactly another one is stored.
QString get_parser_strategy();
// "SOAP"/"SOAP_FIRST" and "HTML"/"HTML_FIRST" in any case, else "AUTO"; gives the stored value.
QString set_parser_strategy(const QString &strategy);

// Taxpayer number (digits only) -> customer alias.
QMap<QString, QString> get_project_aliases_by_inn();
QMap<QString, QString> set_project_aliases_by_inn(const QMap<QString, QString> &mapping);
std::optional<QString> get_project_alias_for_inn(const QString &inn);

bool get_replace_city_with_alias();
void set_replace_city_with_alias(bool flag);

// Project number -> label chosen by the user.
QMap<QString, QString> get_project_display_names_by_number();
QMap<QString, QString> set_project_display_names_by_number(const QMap<QString, QString> &mapping);
std::optional<QString> get_project_display_name(const QString &number);
// A blank label removes the entry; gives the label now stored.
std::optional<QString> set_project_display_name(const QString &number, const QString &label);

// Project number -> label chosen by the user for the purchase subject.
QMap<QString, QString> get_project_subject_display_names_by_number();
QMap<QString, QString> set_project_subject_display_names_by_number(const QMap<QString, QString> &mapping);
std::optional<QString> get_project_subject_display_name(const QString &number);
std::optional<QString> set_project_subject_display_name(const QString &number, const QString &label);

struct CalendarProjectSort {
    QString field; // one of CALENDAR_PROJECT_SORT_FIELDS
    bool descending = false;
    bool operator==(const CalendarProjectSort &) const = default;
};
CalendarProjectSort get_calendar_project_sort();
CalendarProjectSort set_calendar_project_sort(const QString &field, bool descending);

bool get_project_sync_enabled();
void set_project_sync_enabled(bool flag);

// Minutes between periodic registry checks; 0 means none.
int get_project_sync_interval_minutes();
void set_project_sync_interval_minutes(int minutes);

// The start of the last daily registry check, with its UTC offset.
std::optional<QDateTime> get_project_sync_last_daily_check_at();
// An absent or invalid value removes the key.
void set_project_sync_last_daily_check_at(const std::optional<QDateTime> &value);

// ---- organisation storage -------------------------------------------------
// A null or blank organisation id makes each of these do nothing.

std::optional<OrgStorageConfig> get_org_storage_config(const QString &org_id);
// Saves the non-secret part of the configuration; an absent or empty one clears it.
void set_org_storage_config(const QString &org_id, const std::optional<OrgStorageConfig> &config);
void clear_org_storage_config(const QString &org_id);
std::optional<QString> get_last_success_org_storage_host(const QString &org_id);
// A blank host removes the saved one. Written to disk at once.
void set_last_success_org_storage_host(const QString &org_id, const QString &host);

// The server's configuration completed by the saved one (not written anywhere).
OrgStorageConfig merge_org_storage_config(
    const std::optional<OrgStorageConfig> &server_config, const std::optional<OrgStorageConfig> &local_config);
bool should_prefer_local_org_host(const QString &server_host, const QString &local_host);

// The value of a storage configuration under its key, else under the key's
// older name when the key is missing or null.
QVariant org_storage_value(const OrgStorageConfig &config, const char *key_name, const char *older_key = nullptr);
// Text of any value, trimmed; nothing for a null or blank value.
std::optional<QString> normalize_org_storage_text(const QVariant &value);
// Trimmed, with every CR, LF, tab and no-break space removed; may be empty.
std::optional<QString> sanitize_org_storage_password(const QVariant &value);

namespace detail {
// The warnings a Windows data directory path deserves (network path, Program Files).
QStringList data_directory_warnings(const QString &native_path);
} // namespace detail

} // namespace vy
