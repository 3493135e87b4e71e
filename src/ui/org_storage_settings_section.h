#pragma once

// "Хранилище организации" of the settings dialog (server edition): a
// signed-in user enters the organisation's PostgreSQL storage and tender
// share, an administrator tests it and sets up its schema, anyone saves it
// (locally, and an administrator also to the backend) and binds the
// workspace to it. The form is the set-up wizard's; this class holds the
// section's state and runs its tasks on the pool.
//
// The section follows the session manager's storage signals itself, from
// its construction on; the dialog builds it after the main window connected,
// so the window handles each storage change first. An administrator's save
// waits for that save's own answer; other storage answers meanwhile change
// nothing in the section. The dialog calls refresh_controls() from its
// sign-in, sign-out and account slots and begin_closing() from done(); after
// that every late result is dropped.
// The typed password never reaches the settings store, a file or the log.

#include "modules/core/local_settings.h"
#include "modules/core/backend_records.h"
#include "modules/core/task_pool.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QGroupBox;

namespace vy {

class AppContext;
class AppContextBase;
class AuthManager;
class OrgStorageFormWidget;
struct OrgDbBindResult;

class OrgStorageSettingsSection : public QWidget {
    Q_OBJECT

public:
    // `app_context` may be null (no bind then) or a local-edition context
    // (likewise: only the server context binds).
    OrgStorageSettingsSection(AuthManager &auth, AppContextBase *app_context, QWidget *parent = nullptr);
    ~OrgStorageSettingsSection() override;

    // Signed-in state, form, buttons and password row from the current state.
    void refresh_controls();
    // The dialog is closing: late results and signals are dropped from now
    // on, the running task is marked stale and the typed password emptied. A
    // bind already on its way still switches the workspace.
    void begin_closing();

    // What "Проверить соединение", "Инициализировать базу" and "Сохранить
    // настройки" run; each checks its own preconditions, as the button's
    // state may be stale.
    void test_connection();
    void init_db();
    void save();

    bool is_closing() const { return m_closing; }
    bool is_busy() const { return m_busy; }
    bool is_schema_missing() const { return m_schema_missing; }
    QStringList missing_tables() const { return m_missing_tables; }
    OrgStorageFormWidget *form() const { return m_form; }
    QString hint() const;

    // The schema text of the hint and the warning boxes.
    QString format_schema_missing_message(const QStringList &tables = {}) const;

    // The names after "Missing tables:" of a bind failure's technical details.
    static QStringList extract_missing_tables(const QString &technical_details);
    // A storage error message that names a refusal by the backend.
    static bool is_server_save_forbidden(const QString &message);

Q_SIGNALS:
    // The busy state changed (start of a chain, end of its last task).
    void busy_changed(bool busy);
    // Each progress or outcome text as it goes into the hint.
    void hint_shown(const QString &text);

private:
    void build();
    void populate_fields(const std::optional<OrgStorageSettings> &storage);
    QVariantMap current_non_secret() const;
    bool non_secret_valid(const QVariantMap &values) const;
    bool is_admin() const;
    // True while the user signed in now stays signed in.
    std::function<bool()> while_session_lasts() const;
    void recompute_buttons();
    void set_busy(bool busy);

    std::optional<OrgStorageSettings> settings_from_inputs();
    std::optional<OrgStorageConfig> connection_from_inputs();
    // The typed password, else the one the context caches for the organisation.
    void add_password_fallback(OrgStorageConfig &config) const;

    void bind_config();
    void enable_password_change();

    void on_test_result(const OrgDbBindResult &result);
    void on_test_error();
    void on_init_result(const OrgDbBindResult &result);
    void on_init_error();
    void on_bind_result(const OrgDbBindResult &result);
    void on_bind_error();
    // The session manager's storage answers: any load or save, and the
    // section's own save.
    bool takes_storage_answers() const;
    void on_storage_changed(const std::optional<OrgStorageSettings> &storage);
    void on_storage_error(const QString &message);
    // True for the answer of the save the section waits for; the wait ends.
    bool take_save_answer(quint64 save);
    void on_storage_saved(quint64 save);
    void on_storage_save_failed(quint64 save, const QString &message);
    void apply_storage(const std::optional<OrgStorageSettings> &storage);
    void apply_storage_error(const QString &message);
    void on_logged_out();
    // The running task's result and the awaited save's answer dropped, the
    // typed password and the pending configurations forgotten.
    void drop_pending_work();

    void set_schema_missing(const QStringList &tables);
    void clear_schema_missing();

    enum class TaskKind { Test, Init, Bind };
    void run_task(TaskKind kind, const OrgStorageConfig &config);
    // The task's end: busy is released unless a follow-up took over.
    void end_task(const TaskHandle *task);
    // While a result is handled (its boxes run nested event loops), the
    // task's finished signal must not release the busy state of the chain.
    class ResultScope {
    public:
        ResultScope(OrgStorageSettingsSection &section, const TaskHandle *task);
        ~ResultScope();
        ResultScope(const ResultScope &) = delete;
        ResultScope &operator=(const ResultScope &) = delete;

    private:
        OrgStorageSettingsSection &m_section;
        const TaskHandle *m_task;
    };
    void show_hint(const QString &text);
    // The box is skipped once the dialog is closing.
    void show_box(QMessageBox::Icon icon, const QString &title, const QString &text);

    AuthManager &m_auth;
    AppContext *m_context = nullptr;

    std::optional<OrgStorageSettings> m_org_storage;
    bool m_busy = false;
    bool m_closing = false;
    // The number of an administrator's save while the section waits for its answer.
    std::optional<quint64> m_awaited_save;
    std::optional<OrgStorageConfig> m_test_config;
    std::optional<OrgStorageConfig> m_bind_config;
    std::optional<QString> m_post_init_action;
    std::optional<QString> m_post_bind_message;
    bool m_post_bind_test = false;
    bool m_schema_missing = false;
    QStringList m_missing_tables;
    bool m_has_saved_password = false;
    bool m_change_password_requested = false;
    QVariantMap m_initial_non_secret;
    TaskHandlePtr m_task;
    int m_handling_result = 0;

    QGroupBox *m_box = nullptr;
    OrgStorageFormWidget *m_form = nullptr;
};

} // namespace vy
