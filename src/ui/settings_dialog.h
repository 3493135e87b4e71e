#pragma once

// The program's settings in one dialog: customer aliases and the calendar's
// sort, the data directory and the tender folder (and the organisation
// storage in the server edition), and the developer mode with its database
// exchange. Values are stored on OK only, all of them or none; the developer
// token and a downloaded developer database take effect at once.

#include "modules/auth/view/session_dialog.h"
#include "modules/core/backend_records.h"
#include "modules/core/dev_db_sync.h"
#include "modules/core/task_pool.h"
#include "ui/window_dialogs.h"

#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace vy {

class AppContextBase;
class LocalDbContext;
class OrgStorageSettingsSection;

// The folder, file and password questions the dialog asks; tests answer them.
class SettingsChoosers {
public:
    virtual ~SettingsChoosers() = default;
    // Nothing when the user cancelled.
    virtual std::optional<QString> choose_folder(QWidget *parent, const QString &title, const QString &start) = 0;
    virtual std::optional<QString> choose_file(
        QWidget *parent, const QString &title, const QString &start, const QString &filter)
        = 0;
    virtual std::optional<QString> ask_password(QWidget *parent, const QString &title, const QString &label) = 0;
};

// Qt's own dialogs.
std::shared_ptr<SettingsChoosers> default_settings_choosers();

// "ИНН=Название" lines: blank lines, "#" comments and lines without "=" are
// skipped; the number keeps only the digits of the left part; a later line
// replaces an earlier one of the same number.
QMap<QString, QString> parse_project_aliases(const QString &text);
// One "number=alias" line each, by number compared as text.
QString format_project_aliases(const QMap<QString, QString> &aliases);

// The uploads made for this user: for each of the three values that is known
// and non-empty, the upload's meta must hold it (compared as text). None known
// gives nothing.
QList<DevDbEntry> filter_dev_db_records(
    const QList<DevDbEntry> &records, const QString &org_id, const QString &user_id, const QString &email);

// The file name a listed upload is saved under: the last component of its id
// (split at "/" and "\"), made safe; nothing for "", "." and "..".
std::optional<QString> dev_db_file_name(const QString &record_id);

class SettingsDialog final : public SessionDialog, public SettingsSectionSelectable, public SettingsDialogOutcome {
    Q_OBJECT

public:
    SettingsDialog(
        QWidget *parent, const SettingsDialogRequest &request, std::shared_ptr<SettingsChoosers> choosers = nullptr);
    ~SettingsDialog() override;

    void select_section(const QString &section) override;
    void accept() override;

    QString data_directory() const override { return m_data_directory; }
    bool developer_mode_enabled() const override { return m_developer_mode_enabled; }
    std::optional<QString> developer_db_path() const override { return m_developer_db_path; }

    QString current_section() const;
    bool is_busy() const { return m_is_busy; }

    // The server edition's organisation storage section; null in the local one.
    OrgStorageSettingsSection *storage_section() const { return m_storage; }

protected:
    void on_closing() override;

private:
    QWidget *build_user_page();
    QWidget *build_db_page();
    QWidget *build_developer_page();
    QWidget *build_nav_panel();

    QMap<QString, QString> _parse_aliases_from_editor() const;
    void _apply_path_access_state();
    void refill_paths();
    void refresh_storage_controls();
    void choose_folder_into(QLineEdit *field, const QString &title);

    void _on_dev_mode_toggled(bool on);
    bool _validate_dev_mode_password();
    void _apply_admin_token();
    void _refresh_dev_controls_enabled();
    void _set_busy(bool busy);
    bool _ensure_dev_ready();

    void _upload_current_db();
    nlohmann::ordered_json _build_meta(const QString &db_path) const;
    void _download_and_switch_db();
    void _on_list_received(const QList<DevDbEntry> &records);
    void _on_download_finished(const DevDbEntry &record, const QString &staged, const QString &target);
    bool _validate_binding_for_path(const QString &path);

    // Runs fn on the pool; its result, failure and end reach the dialog only
    // while it is the task started last and the dialog is open.
    // `failed_text`: the Russian sentence of a failure that has none of its own.
    void start_task(const QString &name, const QString &failed_text, std::function<QVariant()> fn,
        std::function<void(const QVariant &)> on_result);
    bool is_current(const TaskHandle *task) const;

    LocalDbContext &db_context() const;
    std::optional<UserInfo> user_record() const;
    void show_error(const QString &text);
    void show_info(const QString &text);

    std::shared_ptr<SettingsChoosers> m_choosers;
    AppContextBase *m_app_context = nullptr;

    QString m_data_directory;
    std::optional<QString> m_tender_root_dir;
    std::optional<QString> m_developer_db_path;
    bool m_developer_mode_enabled = false;
    bool m_paths_enabled = false;
    std::optional<QString> m_current_user_email;
    bool m_org_storage_ui_enabled = false;
    bool m_is_busy = false;
    bool m_closing = false;
    TaskHandlePtr m_active_task;

    QStackedWidget *m_stack = nullptr;
    QButtonGroup *m_nav_group = nullptr;
    QList<QPushButton *> m_nav_buttons;

    QPlainTextEdit *m_aliases_edit = nullptr;
    QCheckBox *m_replace_city = nullptr;
    QComboBox *m_sort_field = nullptr;
    QCheckBox *m_sort_desc = nullptr;

    QVBoxLayout *m_db_layout = nullptr;
    QLineEdit *m_data_dir_edit = nullptr;
    QPushButton *m_data_dir_button = nullptr;
    QLineEdit *m_tender_edit = nullptr;
    QPushButton *m_tender_button = nullptr;
    QLabel *m_paths_hint = nullptr;
    OrgStorageSettingsSection *m_storage = nullptr;

    QCheckBox *m_dev_mode = nullptr;
    QLineEdit *m_dev_db_edit = nullptr;
    QPushButton *m_attach_button = nullptr;
    QLineEdit *m_token_edit = nullptr;
    QPushButton *m_apply_token = nullptr;
    QLineEdit *m_comment_edit = nullptr;
    QPushButton *m_upload_button = nullptr;
    QPushButton *m_download_button = nullptr;
};

} // namespace vy
