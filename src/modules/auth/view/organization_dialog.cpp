/*
 * Shows the organisation on one of two stacked pages: a sign-in prompt, or a page with its name,
 * device count and member table. The constructor builds both pages, connects the session signals,
 * paints the cached state and, when signed in, asks for fresh data. refresh() brings nothing back
 * itself; new data comes in through org_info_changed and show_state(), which picks the page from
 * the session's state. The pages must exist before the first show_state() or show_signed_out(),
 * because both write through the page and table pointers.
 */
#include "modules/auth/view/organization_dialog.h"

#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/ui/modal_dialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <utility>

namespace vy {

namespace {

// A member's value as the table and labels show it: "" for a missing or null one.
QString value_text(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QString();
    return value.toString();
}

// False, zero, empty or missing: the count shows as "0".
bool is_blank(const QVariant &value)
{
    // The test goes by the stored type, not by what the value could convert to. The text "0" is
    // therefore not blank, yet it still displays as "0" through value_text(). A type outside the
    // cases counts as a value.
    if (!value.isValid() || value.isNull())
        return true;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return !value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        // One comparison serves the integer types as well: a large 64-bit count may lose its last
        // digits as a double, but a non-zero one cannot become 0.0.
        return value.toDouble() == 0.0;
    case QMetaType::QString:
        return value.toString().isEmpty();
    case QMetaType::QVariantList:
        return value.toList().isEmpty();
    case QMetaType::QVariantMap:
        return value.toMap().isEmpty();
    default:
        return false;
    }
}

// Looked up in both the metrics and the info map; show_state() decides which one wins.
const QString DEVICES_KEY = QStringLiteral("active_devices_count");

} // namespace

OrganizationDialog::OrganizationDialog(AuthManager &auth_manager, QWidget *parent, SetupWizardFactory wizard)
    : SessionDialog(auth_manager, parent)
    , m_wizard(std::move(wizard))
{
    setObjectName(QStringLiteral("organizationDialog"));
    setWindowTitle(QStringLiteral("Организация"));
    resize(640, 480);

    auto *layout = new QVBoxLayout(this);
    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("pages"));
    // The builders also set m_name, m_devices and m_users, which the handlers and show_state()
    // below use without a null check.
    m_sign_in_page = build_sign_in_page();
    m_info_page = build_info_page();
    m_pages->addWidget(m_sign_in_page);
    m_pages->addWidget(m_info_page);
    layout->addWidget(m_pages);

    // The signal carries plain maps, which wrap into the optionals of show_state(). An empty info
    // map thus arrives as a present optional, which is why show_state() tests isEmpty() too.
    follow(&AuthManager::org_info_changed,
        [this](const QVariantMap &info, const QVariantList &users, const QVariantMap &metrics) {
            show_state(info, users, metrics);
        });
    // An error only raises the box; the page, labels and rows stay as they were.
    follow(&AuthManager::org_error,
        [this](const QString &message) { show_box(QMessageBox::Warning, QStringLiteral("Организация"), message); });
    // Goes straight to the sign-in page instead of through show_state(), so it does not matter
    // whether is_authenticated() has already turned false when the signal arrives.
    follow(&AuthManager::logged_out, [this] { show_signed_out(); });

    // The cached copy fills the dialog before the refresh is requested. The handlers are connected
    // by now, so even an answer emitted during refresh() would be shown.
    const OrgState cached = session().org_state();
    show_state(cached.info, cached.users, cached.metrics);
    if (session().is_authenticated())
        refresh();
}

QWidget *OrganizationDialog::build_sign_in_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("signInPage"));
    auto *layout = new QVBoxLayout(page);
    auto *ask = new QLabel(QStringLiteral("Войдите в аккаунт, чтобы управлять организацией."), page);
    ask->setObjectName(QStringLiteral("signInLabel"));
    ask->setWordWrap(true);
    auto *hint = new QLabel(QStringLiteral("Создать организацию можно через меню Аккаунт → Мастер настройки…"), page);
    hint->setObjectName(QStringLiteral("wizardHintLabel"));
    hint->setWordWrap(true);
    auto *login = new QPushButton(QStringLiteral("Войти"), page);
    login->setObjectName(QStringLiteral("loginButton"));
    // A plain connect, not follow(): the button belongs to the dialog, so this connection ends
    // with it and need not be cut on closing.
    connect(login, &QPushButton::clicked, this, [this] { VY_UI_GUARD(OrganizationDialog, [&] { open_login(); }); });
    layout->addWidget(ask);
    layout->addWidget(hint);
    layout->addWidget(login, 0, Qt::AlignLeft);
    // Takes up the spare height, which keeps the texts and the button at the top.
    layout->addStretch(1);
    return page;
}

QWidget *OrganizationDialog::build_info_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("infoPage"));
    auto *layout = new QVBoxLayout(page);

    auto *group = new QGroupBox(QStringLiteral("Информация"), page);
    group->setObjectName(QStringLiteral("infoGroup"));
    auto *form = new QFormLayout(group);
    // The dash stands until show_state() has a name or count to put there.
    m_name = new QLabel(QStringLiteral("-"), group);
    m_name->setObjectName(QStringLiteral("nameValue"));
    m_devices = new QLabel(QStringLiteral("-"), group);
    m_devices->setObjectName(QStringLiteral("devicesValue"));
    form->addRow(QStringLiteral("Название"), m_name);
    form->addRow(QStringLiteral("Активные устройства"), m_devices);
    layout->addWidget(group);

    // Made without a parent, since addLayout() below places it under the page's layout.
    auto *buttons = new QHBoxLayout();
    auto *refresh_button = new QPushButton(QStringLiteral("Обновить"), page);
    refresh_button->setObjectName(QStringLiteral("refreshButton"));
    connect(
        refresh_button, &QPushButton::clicked, this, [this] { VY_UI_GUARD(OrganizationDialog, [&] { refresh(); }); });
    auto *invite = new QPushButton(QStringLiteral("Пригласить пользователя"), page);
    invite->setObjectName(QStringLiteral("inviteButton"));
    invite->setEnabled(false);
    buttons->addWidget(refresh_button);
    buttons->addWidget(invite);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto *users_label = new QLabel(QStringLiteral("Пользователи"), page);
    users_label->setObjectName(QStringLiteral("usersLabel"));
    layout->addWidget(users_label);

    // The three columns must keep the order in which fill_users() lists its cells: email, role,
    // last sign-in.
    m_users = new QTableWidget(0, 3, page);
    m_users->setObjectName(QStringLiteral("usersTable"));
    m_users->setHorizontalHeaderLabels(
        { QStringLiteral("Email"), QStringLiteral("Роль"), QStringLiteral("Последний вход") });
    m_users->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Without this a double click would open a cell for editing, though nothing here reads an
    // edited text back.
    m_users->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_users->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_users, 1);
    return page;
}

void OrganizationDialog::show_state(
    const std::optional<QVariantMap> &info, const QVariantList &users, const std::optional<QVariantMap> &metrics)
{
    // The session decides, not the arguments: cached or late data is not shown to a signed-out
    // user.
    if (!session().is_authenticated()) {
        show_signed_out();
        return;
    }
    m_pages->setCurrentWidget(m_info_page);
    // No organisation data ends here with an empty table; users and metrics are not looked at.
    if (!info || info->isEmpty()) {
        clear_users();
        return;
    }
    const QString name = value_text(info->value(QStringLiteral("name")));
    m_name->setText(name.isEmpty() ? QStringLiteral("-") : name);
    // The metrics win as soon as they hold the key, whatever its value. With 0 or null in the
    // metrics and 5 in the info the label shows "0"; the 5 is used only when the metrics are
    // absent or lack the key.
    const QVariant devices
        = metrics && metrics->contains(DEVICES_KEY) ? metrics->value(DEVICES_KEY) : info->value(DEVICES_KEY);
    m_devices->setText(is_blank(devices) ? QStringLiteral("0") : value_text(devices));
    fill_users(users);
}

void OrganizationDialog::show_signed_out()
{
    // The hidden page would otherwise keep the previous user's member rows.
    clear_users();
    m_pages->setCurrentWidget(m_sign_in_page);
}

void OrganizationDialog::clear_users()
{
    // clearContents() deletes the cells but leaves the rows, so the row count is reset as well.
    // The column headers survive both calls.
    m_users->clearContents();
    m_users->setRowCount(0);
}

void OrganizationDialog::fill_users(const QVariantList &users)
{
    clear_users();
    for (const QVariant &entry : users) {
        // Entries that are not maps are skipped, so the row number comes from the table and not
        // from the list index: a map, a null and a map fill rows 0 and 1 without a gap.
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap user = entry.toMap();
        QString last_seen = value_text(user.value(QStringLiteral("last_seen")));
        // The second key is tried when the first is missing, null or empty; if both are, the cell
        // stays empty.
        if (last_seen.isEmpty())
            last_seen = value_text(user.value(QStringLiteral("last_seen_at")));
        const int row = m_users->rowCount();
        m_users->insertRow(row);
        const QStringList cells { value_text(user.value(QStringLiteral("email"))),
            value_text(user.value(QStringLiteral("role"))), last_seen };
        for (int column = 0; column < cells.size(); ++column)
            m_users->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
    // Sizing the last column too would undo its stretch.
    for (int column = 0; column + 1 < m_users->columnCount(); ++column)
        m_users->resizeColumnToContents(column);
}

void OrganizationDialog::open_login()
{
    // The result of exec() is not read. This dialog leaves the sign-in page when a later
    // org_info_changed runs show_state() with an authenticated session. The factory is passed
    // without a move, so that a second sign-in can still use it.
    ModalDialog<> login(new LoginDialog(session(), this, m_wizard));
    login.exec();
}

void OrganizationDialog::refresh()
{
    session().refresh_org_info();
}

} // namespace vy
