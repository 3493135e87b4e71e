#pragma once

// The row above the pages: the notifications bell with its unread badge, the
// account, "Регистрация", the sign-in/sign-out button and the offline label.

#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;

namespace vy {

class AccountHeader : public QWidget {
    Q_OBJECT

public:
    explicit AccountHeader(QWidget *parent = nullptr);

    // Signed in (with the e-mail to show, empty when none is known) or a guest.
    void show_account(bool signed_in, const QString &email);
    // max(0, count); the badge shows only above 0.
    void set_unread_notifications(int count);
    int unread_notifications() const { return m_unread; }
    // Online clears and hides the offline label.
    void set_offline(bool offline);

    QPushButton *notifications_button() const { return m_notifications_button; }
    QLabel *notifications_badge() const { return m_badge; }
    QLabel *account_label() const { return m_account_label; }
    QPushButton *account_button() const { return m_account_button; }
    QLabel *account_separator_label() const { return m_separator; }
    QPushButton *register_button() const { return m_register_button; }
    QPushButton *auth_action_button() const { return m_auth_action_button; }
    QLabel *offline_label() const { return m_offline_label; }

Q_SIGNALS:
    void notifications_clicked();
    void account_clicked();
    void register_clicked();
    void auth_action_clicked();

private:
    QWidget *build_notifications_button();

    QPushButton *m_notifications_button = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_account_label = nullptr;
    QPushButton *m_account_button = nullptr;
    QLabel *m_separator = nullptr;
    QPushButton *m_register_button = nullptr;
    QPushButton *m_auth_action_button = nullptr;
    QLabel *m_offline_label = nullptr;
    int m_unread = 0;
};

} // namespace vy
