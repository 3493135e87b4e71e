#pragma once

// The modal prompt for the organisation database password. The typed text is
// cleaned (sanitize_org_storage_password) and handed out once; the field is
// wiped as the dialog closes, and nothing of it is ever logged.

#include <QDialog>
#include <QString>
#include <optional>

class QLineEdit;
class QPushButton;

namespace vy {

class OrgPasswordDialog : public QDialog {
    Q_OBJECT

public:
    // `port` 5432 when none. `reason`, when given, comes first and says why
    // the password is asked for now.
    OrgPasswordDialog(const QString &host, std::optional<int> port, const QString &dbname, QWidget *parent = nullptr,
        const QString &reason = QString());
    ~OrgPasswordDialog() override;

    QLineEdit *password_edit() const { return m_edit; }
    QPushButton *ok_button() const { return m_ok; }
    QPushButton *cancel_button() const { return m_cancel; }

    // The accepted, cleaned password; nothing when rejected or blank. Hands
    // it out once.
    std::optional<QString> take_password();

    void done(int result) override;

private:
    void wipe_field();

    QLineEdit *m_edit = nullptr;
    QPushButton *m_ok = nullptr;
    QPushButton *m_cancel = nullptr;
    std::optional<QString> m_password;
};

// Runs the prompt modally over `parent`: the cleaned password, or nothing
// when cancelled, closed or left blank.
std::optional<QString> prompt_org_password(QWidget *parent, const QString &host, std::optional<int> port,
    const QString &dbname, const QString &reason = QString());

} // namespace vy
