/*
 * Collects an e-mail and a password, hands them to the session and waits for its signal.
 * set_busy() locks the inputs for the length of the attempt; logged_in accepts the dialog, and
 * auth_error unlocks it with the typed texts still in place. The set-up wizard can be opened from
 * here over the same session.
 */
#include "modules/auth/view/login_dialog.h"

#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/ui/modal_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>
#include <utility>

namespace vy {

namespace {

const QString LOGIN_CAPTION = QStringLiteral("Войти");
const QString WIZARD_CAPTION = QStringLiteral("Мастер настройки");

} // namespace

LoginDialog::LoginDialog(AuthManager &auth_manager, QWidget *parent, SetupWizardFactory wizard)
    : SessionDialog(auth_manager, parent)
    , m_wizard(std::move(wizard))
{
    setObjectName(QStringLiteral("loginDialog"));
    setWindowTitle(QStringLiteral("Вход в аккаунт"));
    setMinimumWidth(420);

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout();
    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("emailEdit"));
    m_email->setPlaceholderText(QStringLiteral("user@company.ru"));
    form->addRow(QStringLiteral("Эл. почта:"), m_email);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("passwordEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Пароль:"), m_password);
    layout->addLayout(form);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto *hint = new QLabel(
        QStringLiteral("Создайте организацию и администратора через меню Аккаунт -> Мастер настройки…"), this);
    hint->setObjectName(QStringLiteral("hintLabel"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_login = new QPushButton(LOGIN_CAPTION, this);
    m_login->setObjectName(QStringLiteral("loginButton"));
    // Enter in a field starts the sign-in; the other two buttons have autoDefault off so that they
    // do not take over as default when focused.
    m_login->setDefault(true);
    m_wizard_button = new QPushButton(WIZARD_CAPTION, this);
    m_wizard_button->setObjectName(QStringLiteral("wizardButton"));
    m_wizard_button->setAutoDefault(false);
    m_cancel = new QPushButton(QStringLiteral("Отмена"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_login);
    buttons->addWidget(m_wizard_button);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);

    connect(m_login, &QPushButton::clicked, this, [this] { VY_UI_GUARD(LoginDialog, [&] { on_login_clicked(); }); });
    connect(m_wizard_button, &QPushButton::clicked, this,
        [this] { VY_UI_GUARD(LoginDialog, [&] { on_wizard_clicked(); }); });
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    follow(&AuthManager::logged_in, [this](const QString &) { on_logged_in(); });
    follow(&AuthManager::auth_error, [this](const QString &message) { on_auth_error(message); });
}

void LoginDialog::on_login_clicked()
{
    // Blanks around the e-mail are dropped, but the password is passed as typed, since a blank may
    // belong to it. A password of blanks alone therefore passes the check below.
    const QString email = m_email->text().trimmed();
    if (email.isEmpty() || m_password->text().isEmpty()) {
        show_box(QMessageBox::Warning, QStringLiteral("Ошибка"), QStringLiteral("Введите email и пароль"));
        return;
    }
    m_status->setText(QStringLiteral("Вход..."));
    // Locked before the request is sent, so that whichever answer comes is the last to set the
    // busy state.
    set_busy(true);
    session().async_login(email, m_password->text());
}

void LoginDialog::on_wizard_clicked()
{
    // Calling an empty std::function would throw, so a dialog built without a factory stops here.
    if (!m_wizard) {
        VY_LOG_WARNING("Set-up wizard requested from the sign-in dialog, but none is available");
        return;
    }
    // The wizard works on the same session, so a sign-in made there raises logged_in for this
    // dialog too, and on_logged_in() accepts it.
    ModalDialog<> wizard(m_wizard(session(), this));
    wizard.exec();
}

void LoginDialog::on_logged_in()
{
    set_busy(false);
    accept();
}

void LoginDialog::on_auth_error(const QString &message)
{
    // The controls are released before the box opens, because the box holds this method up until
    // it is closed. The status line keeps the message afterwards.
    set_busy(false);
    m_status->setText(message);
    show_box(QMessageBox::Warning, QStringLiteral("Ошибка авторизации"), message);
}

void LoginDialog::set_busy(bool busy)
{
    m_busy = busy;
    // The cancel button is locked along with the inputs, so it cannot reject the dialog while an
    // attempt runs.
    const std::initializer_list<QWidget *> inputs { m_email, m_password, m_login, m_wizard_button, m_cancel };
    for (QWidget *input : inputs)
        input->setEnabled(!busy);
    m_login->setText(busy ? QStringLiteral("Входим...") : LOGIN_CAPTION);
    if (!busy)
        m_wizard_button->setText(WIZARD_CAPTION);
}

void LoginDialog::on_closing()
{
    // setText, unlike clear(), also drops the field's undo history.
    m_password->setText(QString());
}

} // namespace vy
