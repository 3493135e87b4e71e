/*
 * Creates the program's real dialogs for a window and leaves running and deleting them to the
 * caller. The sign-in and organisation dialogs also receive the wizard builder, so they can open
 * the set-up wizard themselves. Constructing the object has a program-wide effect: it installs the
 * opener through which other screens start a sign-in.
 */
#include "ui/program_window_dialogs.h"

#include "modules/auth/view/account_dialog.h"
#include "modules/auth/view/login_dialog.h"
#include "modules/auth/view/onboarding_wizard.h"
#include "modules/auth/view/organization_dialog.h"
#include "modules/core/auth_manager.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_records.h"
#include "modules/project/view/sign_in_prompt.h"
#include "modules/ui/modal_dialog.h"
#include "ui/settings_dialog.h"

namespace vy {

namespace {

// A free function rather than a member, so its address can be handed to the dialogs as a plain
// callback needing no ProgramWindowDialogs object.
QDialog *build_onboarding_wizard(AuthManager &auth_manager, QWidget *parent)
{
    return new OnboardingWizard(auth_manager, parent);
}

} // namespace

ProgramWindowDialogs::ProgramWindowDialogs()
{
    // Stateless, so any number of windows may install it and none outlives it.
    set_sign_in_dialog_opener([](QWidget *parent) {
        // The session manager is fetched when the dialog opens, not when the opener is installed,
        // and exec() blocks until the sign-in dialog is closed.
        ModalDialog<> dialog(new LoginDialog(get_auth_manager(), parent, build_onboarding_wizard));
        dialog.exec();
    });
}

QDialog *ProgramWindowDialogs::create_account_dialog(AuthManager &auth_manager, QWidget *parent)
{
    return new AccountDialog(auth_manager, parent);
}

QDialog *ProgramWindowDialogs::create_organization_dialog(AuthManager &auth_manager, QWidget *parent)
{
    return new OrganizationDialog(auth_manager, parent, build_onboarding_wizard);
}

QDialog *ProgramWindowDialogs::create_login_dialog(AuthManager &auth_manager, QWidget *parent)
{
    return new LoginDialog(auth_manager, parent, build_onboarding_wizard);
}

QDialog *ProgramWindowDialogs::create_onboarding_wizard(AuthManager &auth_manager, QWidget *parent)
{
    return build_onboarding_wizard(auth_manager, parent);
}

QDialog *ProgramWindowDialogs::create_settings_dialog(const SettingsDialogRequest &request, QWidget *parent)
{
    return new SettingsDialog(parent, request);
}

void ProgramWindowDialogs::open_project_info(QWidget *window, const Project &project)
{
    // Through the project actions, which refresh the window's pages when the
    // information window closes.
    project_actions::info(window, project);
}

} // namespace vy
