#pragma once

// The signed-in user's organisation: its name, active devices and members,
// refreshed from the backend when opened and on request. Signed out, it
// offers sign-in instead.

#include "modules/auth/view/login_dialog.h"

#include <QVariantList>
#include <QVariantMap>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace vy {

class OrganizationDialog : public SessionDialog {
    Q_OBJECT

public:
    // The wizard factory goes on to the sign-in dialog opened from here.
    explicit OrganizationDialog(AuthManager &auth_manager, QWidget *parent = nullptr, SetupWizardFactory wizard = {});

private:
    QWidget *build_sign_in_page();
    QWidget *build_info_page();
    void show_state(
        const std::optional<QVariantMap> &info, const QVariantList &users, const std::optional<QVariantMap> &metrics);
    void show_signed_out();
    void fill_users(const QVariantList &users);
    void clear_users();
    void open_login();
    void refresh();

    SetupWizardFactory m_wizard;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_sign_in_page = nullptr;
    QWidget *m_info_page = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_devices = nullptr;
    QTableWidget *m_users = nullptr;
};

} // namespace vy
