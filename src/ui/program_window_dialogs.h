#pragma once

#include "ui/window_dialogs.h"

namespace vy {

// The program's dialogs: sign-in, account, organisation, set-up wizard,
// settings and the project's information window. Making one also lets the
// screens inside the window (the project form) open the sign-in dialog.
class ProgramWindowDialogs final : public WindowDialogs {
public:
    ProgramWindowDialogs();
    QDialog *create_account_dialog(AuthManager &auth_manager, QWidget *parent) override;
    QDialog *create_organization_dialog(AuthManager &auth_manager, QWidget *parent) override;
    QDialog *create_login_dialog(AuthManager &auth_manager, QWidget *parent) override;
    QDialog *create_onboarding_wizard(AuthManager &auth_manager, QWidget *parent) override;
    QDialog *create_settings_dialog(const SettingsDialogRequest &request, QWidget *parent) override;
    void open_project_info(QWidget *window, const Project &project) override;
};

} // namespace vy
