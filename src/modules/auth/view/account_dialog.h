#pragma once

// Who is signed in: refreshes the profile when opened and on request, and
// signs out while staying open to show the guest.

#include "modules/auth/view/session_dialog.h"

class QLabel;
class QPushButton;

namespace vy {

class AccountDialog : public SessionDialog {
    Q_OBJECT

public:
    explicit AccountDialog(AuthManager &auth_manager, QWidget *parent = nullptr);

    // A profile refresh this dialog started is running.
    bool is_refreshing() const { return m_refreshing; }

private:
    void fill_labels();
    void start_refresh();
    void on_refresh_clicked();
    void on_logout_clicked();
    void on_session_changed();
    void on_auth_error(const QString &message);
    void set_refreshing(bool refreshing);

    QLabel *m_user = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_logout = nullptr;
    bool m_refreshing = false;
};

} // namespace vy
