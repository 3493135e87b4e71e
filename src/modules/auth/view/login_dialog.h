#pragma once

// Sign-in with e-mail and password. Accepted once the session manager
// announces the sign-in; a failure keeps the dialog open for a new attempt.

#include "modules/auth/view/session_dialog.h"

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vy {

// Builds the set-up wizard for the session over a parent; the caller runs it.
using SetupWizardFactory = std::function<QDialog *(AuthManager &auth_manager, QWidget *parent)>;

class LoginDialog : public SessionDialog {
    Q_OBJECT

public:
    // Without a wizard factory "Мастер настройки" only logs that none is there.
    explicit LoginDialog(AuthManager &auth_manager, QWidget *parent = nullptr, SetupWizardFactory wizard = {});

    bool is_busy() const { return m_busy; }

private:
    void on_login_clicked();
    void on_wizard_clicked();
    void on_logged_in();
    void on_auth_error(const QString &message);
    void set_busy(bool busy);
    void on_closing() override;

    SetupWizardFactory m_wizard;
    QLineEdit *m_email = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_login = nullptr;
    QPushButton *m_wizard_button = nullptr;
    QPushButton *m_cancel = nullptr;
    bool m_busy = false;
};

} // namespace vy
