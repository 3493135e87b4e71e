/*
 * Builds the account window and keeps its labels in step with the session. A refresh locks its
 * button, asks the session for the profile and ends when a session signal comes back. The signal
 * handlers ignore the data the signals carry about the user: fill_labels() reads the session
 * afresh, so the labels show its present state whichever signal came.
 */
#include "modules/auth/view/account_dialog.h"

#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

namespace {

const QString REFRESH_CAPTION = QStringLiteral("Обновить данные");

} // namespace

AccountDialog::AccountDialog(AuthManager &auth_manager, QWidget *parent)
    : SessionDialog(auth_manager, parent)
{
    setObjectName(QStringLiteral("accountDialog"));
    setWindowTitle(QStringLiteral("Аккаунт"));
    setMinimumWidth(420);

    auto *layout = new QVBoxLayout(this);
    auto *group = new QGroupBox(QStringLiteral("Аккаунт"), this);
    group->setObjectName(QStringLiteral("accountGroup"));
    auto *group_layout = new QVBoxLayout(group);
    m_user = new QLabel(group);
    m_user->setObjectName(QStringLiteral("userLabel"));
    m_user->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status = new QLabel(group);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    group_layout->addWidget(m_user);
    group_layout->addWidget(m_status);
    layout->addWidget(group);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_refresh = new QPushButton(REFRESH_CAPTION, this);
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    // With autoDefault off here and on the sign-out button, Enter falls to the closing button,
    // which keeps the default a dialog gives its buttons.
    m_refresh->setAutoDefault(false);
    m_logout = new QPushButton(QStringLiteral("Выйти из аккаунта"), this);
    m_logout->setObjectName(QStringLiteral("logoutButton"));
    m_logout->setAutoDefault(false);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    buttons->addWidget(m_refresh);
    buttons->addWidget(m_logout);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(
        m_refresh, &QPushButton::clicked, this, [this] { VY_UI_GUARD(AccountDialog, [&] { on_refresh_clicked(); }); });
    connect(
        m_logout, &QPushButton::clicked, this, [this] { VY_UI_GUARD(AccountDialog, [&] { on_logout_clicked(); }); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // The signals are followed before the first refresh below, so that its answer finds the
    // handlers in place.
    follow(&AuthManager::logged_in, [this](const QString &) { on_session_changed(); });
    follow(&AuthManager::logged_out, [this] { on_session_changed(); });
    follow(&AuthManager::account_info_changed, [this](const std::optional<UserInfo> &) { on_session_changed(); });
    follow(&AuthManager::auth_error, [this](const QString &message) { on_auth_error(message); });

    fill_labels();
    if (session().is_authenticated())
        start_refresh();
}

void AccountDialog::fill_labels()
{
    const bool signed_in = session().is_authenticated();
    if (signed_in) {
        const std::optional<UserInfo> info = session().current_user_info();
        // Until a profile is loaded the session's own e-mail stands in; with neither, the label
        // shows an empty address.
        const QString email = info ? info->email : session().email().value_or(QString());
        m_user->setText(QStringLiteral("Пользователь: ") + email);
        m_status->setText(QStringLiteral("Статус: Выполнен вход"));
    } else {
        m_user->setText(QStringLiteral("Пользователь: Гость"));
        m_status->setText(QStringLiteral("Статус: Не выполнен вход"));
    }
    m_logout->setEnabled(signed_in);
}

void AccountDialog::start_refresh()
{
    // The button is locked before the request goes out. In the reverse order, an answer given
    // during the call would be overwritten and the button would stay locked.
    set_refreshing(true);
    session().refresh_account_info();
}

void AccountDialog::on_refresh_clicked()
{
    // A guest can get here, because fill_labels() disables the sign-out button but leaves the
    // refresh button usable.
    if (!session().is_authenticated()) {
        show_box(QMessageBox::Information, QStringLiteral("Аккаунт"),
            QStringLiteral("Выполните вход, чтобы получить данные аккаунта."));
        return;
    }
    start_refresh();
}

void AccountDialog::on_logout_clicked()
{
    session().logout();
    // The refresh state ends here without waiting for logged_out. If that signal comes as well,
    // on_session_changed() repeats the same two steps with the same outcome.
    set_refreshing(false);
    fill_labels();
}

void AccountDialog::on_session_changed()
{
    set_refreshing(false);
    fill_labels();
}

void AccountDialog::on_auth_error(const QString &message)
{
    // An error may also come from something other than this dialog's refresh; the message is shown
    // either way, and the labels stay as they are.
    if (m_refreshing)
        set_refreshing(false);
    show_box(QMessageBox::Warning, QStringLiteral("Ошибка"), message);
}

void AccountDialog::set_refreshing(bool refreshing)
{
    m_refreshing = refreshing;
    m_refresh->setEnabled(!refreshing);
    m_refresh->setText(refreshing ? QStringLiteral("Обновление...") : REFRESH_CAPTION);
}

} // namespace vy
