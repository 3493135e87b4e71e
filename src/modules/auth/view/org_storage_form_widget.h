#pragma once

// The organisation storage form: a status label, the label shown when the
// storage is blocked for the user, and the form itself (PostgreSQL host and
// port, database, user, password with "Показать пароль", the password state
// with "Изменить пароль", the tender share path, the test and set-up buttons
// with any extra buttons of the owner, and the hint). It holds texts only:
// the owner checks them, decides which controls are usable (apply) and runs
// what the buttons ask for.

#include "modules/auth/org_storage_inputs.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vy {

struct OrgStorageSettings;

struct OrgStorageFormOptions {
    QString status_text;
    // Captions of buttons placed after the stretch of the test row, in order;
    // their object names are "storageExtraButton0", "storageExtraButton1", ...
    QStringList extra_buttons;
};

class OrgStorageFormWidget : public QWidget {
    Q_OBJECT

public:
    explicit OrgStorageFormWidget(const OrgStorageFormOptions &options, QWidget *parent = nullptr);

    OrgStorageInputs inputs() const;
    // Sets every text field but the password, which is emptied.
    void set_inputs(const OrgStorageInputs &inputs);
    void fill(const OrgStorageSettings &settings);

    void set_status_text(const QString &text);
    QString hint() const;
    void set_hint(const QString &text);

    // Shows and enables the parts as computed by the owner.
    void apply(const OrgStorageControls &controls);

    QPushButton *extra_button(int index) const;
    QLineEdit *password_edit() const { return m_password; }

Q_SIGNALS:
    void test_clicked();
    void init_clicked();
    // "Изменить пароль": the field is emptied already; it takes the focus
    // once the owner's handlers (which unlock it) have run.
    void password_change_requested();
    // Any field but the password edited by the user.
    void inputs_edited();
    void password_edited();

private:
    QLineEdit *add_edit(const char *name, const QString &placeholder = QString());

    QLabel *m_status = nullptr;
    QLabel *m_block = nullptr;
    QWidget *m_form = nullptr;
    QLineEdit *m_host = nullptr;
    QLineEdit *m_port = nullptr;
    QLineEdit *m_dbname = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QCheckBox *m_show_password = nullptr;
    QLabel *m_password_state = nullptr;
    QPushButton *m_change_password = nullptr;
    QLineEdit *m_share = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_init = nullptr;
    QList<QPushButton *> m_extra;
    QLabel *m_hint = nullptr;
};

} // namespace vy
