/*
 * Answers each dialog request with a PlaceholderDialog that differs only by its title; the auth
 * manager and the settings request are not used. The create_* methods return the new dialog
 * without running it, while open_project_info runs its own.
 */
#include "ui/window_dialogs.h"

#include "modules/project/project_records.h"
#include "ui/modal_dialog.h"
#include "ui/placeholder_dialog.h"

namespace vy {

QDialog *PlaceholderWindowDialogs::create_account_dialog(AuthManager &, QWidget *parent)
{
    return new PlaceholderDialog(QStringLiteral("Аккаунт"), parent);
}

QDialog *PlaceholderWindowDialogs::create_organization_dialog(AuthManager &, QWidget *parent)
{
    return new PlaceholderDialog(QStringLiteral("Аккаунт организации"), parent);
}

QDialog *PlaceholderWindowDialogs::create_login_dialog(AuthManager &, QWidget *parent)
{
    return new PlaceholderDialog(QStringLiteral("Вход"), parent);
}

QDialog *PlaceholderWindowDialogs::create_onboarding_wizard(AuthManager &, QWidget *parent)
{
    return new PlaceholderDialog(QStringLiteral("Мастер настройки"), parent);
}

QDialog *PlaceholderWindowDialogs::create_settings_dialog(const SettingsDialogRequest &, QWidget *parent)
{
    return new PlaceholderDialog(QStringLiteral("Настройки"), parent);
}

// Blocks until the dialog is closed. A project numbered 12 gives the title "Проект 12", one
// without a number just "Проект".
void PlaceholderWindowDialogs::open_project_info(QWidget *window, const Project &project)
{
    const QString title = project.number.isEmpty() ? QStringLiteral("Проект") : QStringLiteral("Проект ") + project.number;
    ModalDialog<> dialog(new PlaceholderDialog(title, window));
    dialog.exec();
}

} // namespace vy
