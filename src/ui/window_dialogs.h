#pragma once

// Where the main windows get the dialogs their menus and header open. The
// windows run each one modally and own it for that time. ProgramWindowDialogs
// builds the program's own; tests install recording doubles.

#include <QString>
#include <optional>

class QDialog;
class QWidget;

namespace vy {

class AppContextBase;
class AuthManager;
struct Project;

struct SettingsDialogRequest {
    std::optional<QString> email; // of the cached user information
    bool is_authenticated = false;
    AppContextBase *app_context = nullptr;
    QString section = QStringLiteral("db");
};

// A settings dialog that can switch to a section while it is open.
class SettingsSectionSelectable {
public:
    virtual ~SettingsSectionSelectable() = default;
    virtual void select_section(const QString &section) = 0;
};

// What an accepted settings dialog reports back to its window.
class SettingsDialogOutcome {
public:
    virtual ~SettingsDialogOutcome() = default;
    virtual QString data_directory() const = 0;
    virtual bool developer_mode_enabled() const = 0;
    virtual std::optional<QString> developer_db_path() const = 0;
};

class WindowDialogs {
public:
    virtual ~WindowDialogs() = default;

    virtual QDialog *create_account_dialog(AuthManager &auth_manager, QWidget *parent) = 0;
    virtual QDialog *create_organization_dialog(AuthManager &auth_manager, QWidget *parent) = 0;
    virtual QDialog *create_login_dialog(AuthManager &auth_manager, QWidget *parent) = 0;
    virtual QDialog *create_onboarding_wizard(AuthManager &auth_manager, QWidget *parent) = 0;
    virtual QDialog *create_settings_dialog(const SettingsDialogRequest &request, QWidget *parent) = 0;
    // The project's information window (project actions' `info`), with the
    // window as the widget whose pages it refreshes afterwards.
    virtual void open_project_info(QWidget *window, const Project &project) = 0;
};

} // namespace vy
