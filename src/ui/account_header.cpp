/*
 * Lays out a right-aligned row of flat buttons and labels once, in the constructor; after that
 * only texts and visibility change. Clicks leave as the header's own signals, so the header takes
 * no action on an account itself. State comes in through the three setters, which don't depend on
 * each other: account, unread count and offline label each touch their own widgets. The unread
 * count is the one piece of that state kept in a field; the rest lives in the widgets.
 */
#include "ui/account_header.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

namespace vy {

namespace {

// The selectors match the dynamic property headerAction, so a button gets these rules only through
// mark_header_action(). The transparent 1px border at rest keeps the space that the hover border
// needs; without it the button would change size under the pointer.
const char *const kHeaderActionStyle = R"(
QPushButton[headerAction="true"] {
    border: 1px solid transparent;
    background: transparent;
    border-radius: 6px;
    padding: 4px 8px;
}
QPushButton[headerAction="true"]:hover {
    border: 1px solid #c7d2e5;
    background: rgba(64, 123, 214, 0.08);
}
QPushButton[headerAction="true"]:pressed { background: rgba(64, 123, 214, 0.16); }
)";

// The parent owns the button. Its clicked signal is left for the caller to connect.
QPushButton *flat_button(const QString &text, const QString &object_name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

void mark_header_action(QPushButton *button)
{
    // Set before the style sheet: Qt matches property selectors when a sheet is applied, and a
    // property changed later does not restyle the widget by itself.
    button->setProperty("headerAction", true);
    button->setStyleSheet(QString::fromLatin1(kHeaderActionStyle));
}

} // namespace

AccountHeader::AccountHeader(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("accountHeader"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The stretch takes all spare width, which pushes the widgets added after it to the right
    // edge.
    row->addStretch(1);

    row->addWidget(build_notifications_button());

    m_account_label = new QLabel(QStringLiteral("Аккаунт:"), this);
    m_account_label->setObjectName(QStringLiteral("account_label"));
    row->addWidget(m_account_label);

    m_account_button = flat_button(QStringLiteral("Гость"), QStringLiteral("account_button"), this);
    connect(m_account_button, &QPushButton::clicked, this, &AccountHeader::account_clicked);
    row->addWidget(m_account_button);

    m_separator = new QLabel(QStringLiteral("|"), this);
    m_separator->setObjectName(QStringLiteral("account_separator_label"));
    row->addWidget(m_separator);

    m_register_button = flat_button(QStringLiteral("Регистрация"), QStringLiteral("register_button"), this);
    mark_header_action(m_register_button);
    connect(m_register_button, &QPushButton::clicked, this, &AccountHeader::register_clicked);
    row->addWidget(m_register_button);

    m_auth_action_button = flat_button(QStringLiteral("Войти"), QStringLiteral("auth_action_button"), this);
    mark_header_action(m_auth_action_button);
    connect(m_auth_action_button, &QPushButton::clicked, this, &AccountHeader::auth_action_clicked);
    row->addWidget(m_auth_action_button);

    m_offline_label = new QLabel(this);
    m_offline_label->setObjectName(QStringLiteral("offline_label"));
    m_offline_label->setStyleSheet(QStringLiteral("color: #b04020; font-size: 11px;"));
    // Hidden explicitly, since a child widget otherwise appears together with its parent.
    m_offline_label->hide();
    row->addWidget(m_offline_label);

    // Has to stay last: show_account() uses the buttons and labels made above without checking
    // them for null.
    show_account(false, QString());
}

// Bell and badge share the one grid cell, so the badge lies over the bell's top right corner. It
// is created after the bell, which puts it on top in Qt's stacking order of siblings.
QWidget *AccountHeader::build_notifications_button()
{
    auto *container = new QWidget(this);
    container->setObjectName(QStringLiteral("notificationsContainer"));
    auto *grid = new QGridLayout(container);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    m_notifications_button = flat_button(QStringLiteral("🔔"), QStringLiteral("notifications_button"), container);
    m_notifications_button->setToolTip(QStringLiteral("Уведомления"));
    mark_header_action(m_notifications_button);
    connect(m_notifications_button, &QPushButton::clicked, this, &AccountHeader::notifications_clicked);
    grid->addWidget(m_notifications_button, 0, 0, Qt::AlignCenter);

    m_badge = new QLabel(QStringLiteral("0"), container);
    m_badge->setObjectName(QStringLiteral("notifications_badge"));
    m_badge->setAlignment(Qt::AlignCenter);
    // With a side of 16 and a corner radius of 8, a short number sits in a circle; a longer one
    // widens it.
    m_badge->setMinimumSize(16, 16);
    m_badge->setStyleSheet(
        QStringLiteral("background-color: #d93025; color: white; border-radius: 8px; font-size: 10px;"));
    m_badge->hide();
    grid->addWidget(m_badge, 0, 0, Qt::AlignTop | Qt::AlignRight);
    return container;
}

// A guest's e-mail is ignored. The account button still gets the guest text, but it is hidden with
// its label and separator, so a guest sees the register and sign-in buttons instead.
void AccountHeader::show_account(bool signed_in, const QString &email)
{
    m_account_button->setText(signed_in ? email : QStringLiteral("Гость"));
    m_auth_action_button->setText(signed_in ? QStringLiteral("Выход") : QStringLiteral("Войти"));
    m_account_label->setVisible(signed_in);
    m_account_button->setVisible(signed_in);
    m_separator->setVisible(signed_in);
    m_register_button->setVisible(!signed_in);
}

void AccountHeader::set_unread_notifications(int count)
{
    // The clamped value is what unread_notifications() returns: -3 is kept as 0 with the badge
    // hidden, 12 shows "12".
    m_unread = std::max(0, count);
    m_badge->setText(QString::number(m_unread));
    m_badge->setVisible(m_unread > 0);
}

void AccountHeader::set_offline(bool offline)
{
    if (offline) {
        m_offline_label->setText(QStringLiteral("Сервер недоступен (офлайн-режим)"));
        m_offline_label->show();
    } else {
        // Cleared as well as hidden, so offline_label() holds no old message while online.
        m_offline_label->clear();
        m_offline_label->hide();
    }
}

} // namespace vy
