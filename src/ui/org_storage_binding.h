#pragma once

// The server window's binding of the organisation's PostgreSQL database once
// the session manager has the organisation's storage settings: which settings
// count, how they merge with the configuration saved on this machine, where
// the password comes from (the settings themselves, the context's cache and
// credential store, or the prompt), which hosts are tried, and what the user
// is told when it fails. Runs on the GUI thread; bind_org_db is called
// synchronously and waits for each connection attempt.
//
// A password lives only in the configuration records in memory and in the
// context's cache; no log line, file or settings key receives one.

#include "modules/core/local_settings.h"
#include "app/org_db.h"
#include "modules/core/backend_records.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <optional>

namespace vy {

class MainWindow;
class WorkspaceBinding;

inline const QString ORG_STORAGE_MISSING_TEXT = QStringLiteral(
    "Хранилище организации не настроено. Попросите администратора настроить пути к БД и тендерной папке.");
inline const QString ORG_DB_CONNECT_FAILED_TEXT = QStringLiteral("Не удалось подключиться к базе данных организации.");
inline const QString ORG_SCHEMA_MISSING_NOTICE
    = QStringLiteral("Соединение с серверной БД установлено, но таблицы не созданы. Откройте настройки хранилища.");
inline constexpr int ORG_SCHEMA_MISSING_NOTICE_MS = 15000;
// Leads the password prompt when it opens over the settings dialog, which the
// user opened for something else.
inline const QString ORG_PASSWORD_OVER_SETTINGS_REASON
    = QStringLiteral("База данных организации ещё не подключена: её пароль на этом компьютере не сохранён. Если "
                     "нажать «Отмена», базу можно подключить позже в разделе «Хранилище организации» окна настроек.");

// (error_type, host, port, dbname, user) of a reported database error.
struct OrgDbErrorSignature {
    QString error_type;
    QString host;
    std::optional<int> port;
    QString dbname;
    QString user;

    static OrgDbErrorSignature of(const OrgDbBindError &error);
    bool operator==(const OrgDbErrorSignature &) const = default;
};

// The server's settings as a configuration record (to_payload).
OrgStorageConfig org_storage_payload(const OrgStorageSettings &settings);
// A saved configuration read back as server settings (from_payload).
OrgStorageSettings org_storage_from_config(const OrgStorageConfig &config);

class OrgStorageBinding {
public:
    OrgStorageBinding(MainWindow &window, WorkspaceBinding &workspace);
    OrgStorageBinding(const OrgStorageBinding &) = delete;
    OrgStorageBinding &operator=(const OrgStorageBinding &) = delete;

    // Slots of the session manager and the context.
    void _on_org_storage_changed(const std::optional<OrgStorageSettings> &storage);
    void _on_org_storage_error(const QString &message);
    void _on_org_db_error_reported(const OrgDbBindError &error);
    void _on_org_storage_bound(const QVariantMap &details);

    void _try_bind_org_storage(const std::optional<OrgStorageSettings> &storage);
    OrgStorageConfig _resolve_org_storage_config(const OrgStorageSettings &storage) const;
    void _persist_org_storage_config(const std::optional<OrgStorageSettings> &storage);
    void _persist_org_storage_config_from_payload(const OrgStorageConfig &config);
    static QList<OrgStorageConfig> _build_org_storage_candidates(const OrgStorageConfig &config);
    std::optional<QString> _prompt_org_storage_password(
        const QString &host, std::optional<int> port, const QString &dbname);
    void _show_org_db_error(const OrgDbBindError &error);
    bool _should_show_org_db_error(const OrgDbErrorSignature &signature);
    void _show_org_storage_missing_message();
    void _notify_org_schema_missing();

    // The storage-missing message may show again (the settings dialog closed
    // while storage is required and not ready).
    void rearm_storage_missing_message() { m_org_storage_warning_shown = false; }

    // State, for the window and tests.
    bool _eligible() const;
    bool _org_storage_warning_shown() const { return m_org_storage_warning_shown; }
    bool _org_storage_warning_open() const { return m_org_storage_warning_open; }
    bool _org_schema_missing_notified() const { return m_org_schema_missing_notified; }
    const std::optional<OrgDbErrorSignature> &_org_db_error_signature() const { return m_org_db_error_signature; }
    bool prompt_open() const { return m_prompt_open; }

private:
    // Whether the answer of a prompt opened for `user_id` under `request` and
    // `epoch` may still be used.
    bool prompt_still_current(const QString &user_id, quint64 request, quint64 epoch) const;
    void bind_after_prompt_outdated();

    MainWindow &m_window;
    WorkspaceBinding &m_workspace;

    std::optional<OrgDbErrorSignature> m_org_db_error_signature;
    std::optional<std::chrono::milliseconds> m_org_db_error_last_at;
    bool m_org_schema_missing_notified = false;
    bool m_org_storage_warning_open = false;
    bool m_org_storage_warning_shown = false;

    // Every storage change takes the next number; a prompt's answer counts
    // only for the change that opened it.
    quint64 m_storage_request = 0;
    bool m_prompt_open = false;
    // A binding asked for while a prompt was open: it runs once the prompt
    // has closed (the prompt's own answer is then dropped).
    std::optional<std::optional<OrgStorageSettings>> m_waiting_bind;
};

} // namespace vy
