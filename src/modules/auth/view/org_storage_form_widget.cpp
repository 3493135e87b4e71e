/*
 * Builds a form for a PostgreSQL connection and a share path, and passes what the user does in it
 * to its owner. Texts go in through set_inputs or fill and come back unchecked from inputs, while
 * apply switches the controls according to a state computed elsewhere. User edits and button
 * clicks leave as signals, and no connection is opened here. Because filling the fields from code
 * raises no edit signal, the owner can load settings without having them reported back as user
 * changes.
 */
#include "modules/auth/view/org_storage_form_widget.h"

#include "modules/ui/ui.h"
#include "modules/core/backend_records.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

namespace {

// The role is stored as a dynamic property, so a style sheet can select labels by it. Both strings
// are read as Latin-1, so text in Cyrillic must be set separately with setText.
QLabel *role_label(const char *name, const char *role, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setProperty("onboardingRole", QString::fromLatin1(role));
    return label;
}

QPushButton *plain_button(const QString &caption, const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(name);
    // Inside a QDialog push buttons are auto-default, and Enter in a field could then press one of
    // these instead of the dialog's own default button.
    button->setAutoDefault(false);
    return button;
}

} // namespace

OrgStorageFormWidget::OrgStorageFormWidget(const OrgStorageFormOptions &options, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("orgStorageForm"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_status = new QLabel(options.status_text, this);
    m_status->setObjectName(QStringLiteral("storageStatusLabel"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    // This label and the status label are children of the widget, not of m_form, so they stay
    // readable when apply hides or disables the form.
    m_block = role_label("storageBlockLabel", "warning", this);
    m_block->setText(QStringLiteral(
        "Хранилище организации не настроено. Попросите администратора настроить пути к БД и тендерной папке."));
    layout->addWidget(m_block);

    // m_form must exist before the first add_edit call, which uses it as the parent of the new
    // field.
    m_form = new QWidget(this);
    m_form->setObjectName(QStringLiteral("storageFormFields"));
    auto *form = new QFormLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);

    auto *host_row = new QHBoxLayout();
    m_host = add_edit("storageHostEdit");
    m_port = add_edit("storagePortEdit", QStringLiteral("5432"));
    m_port->setMaximumWidth(90);
    host_row->addWidget(m_host, 1);
    host_row->addWidget(new QLabel(QStringLiteral("Порт"), m_form));
    host_row->addWidget(m_port);
    form->addRow(QStringLiteral("PostgreSQL хост*"), host_row);

    m_dbname = add_edit("storageDbnameEdit");
    form->addRow(QStringLiteral("PostgreSQL база данных*"), m_dbname);
    m_user = add_edit("storageUserEdit", QStringLiteral("vy_app"));
    form->addRow(QStringLiteral("PostgreSQL пользователь"), m_user);

    auto *password_row = new QHBoxLayout();
    m_password = add_edit("storagePasswordEdit");
    m_password->setEchoMode(QLineEdit::Password);
    m_show_password = new QCheckBox(QStringLiteral("Показать пароль"), m_form);
    m_show_password->setObjectName(QStringLiteral("storageShowPasswordCheck"));
    password_row->addWidget(m_password, 1);
    password_row->addWidget(m_show_password);
    form->addRow(QStringLiteral("PostgreSQL пароль"), password_row);

    auto *state_row = new QHBoxLayout();
    m_password_state = role_label("storagePasswordStateLabel", "muted", m_form);
    // A short fixed text beside a stretch: wrapping would only squeeze it.
    m_password_state->setWordWrap(false);
    m_change_password
        = plain_button(QStringLiteral("Изменить пароль"), QStringLiteral("storageChangePasswordButton"), m_form);
    // An explicit hide keeps the button hidden when the form is shown, until apply makes it
    // visible.
    m_change_password->hide();
    state_row->addWidget(m_password_state);
    state_row->addStretch(1);
    state_row->addWidget(m_change_password);
    form->addRow(QString(), state_row);

    m_share = add_edit("storageShareEdit", QStringLiteral("\\\\SERVER\\TenderShare"));
    form->addRow(QStringLiteral("Путь к тендерной папке (UNC)*"), m_share);

    auto *buttons = new QHBoxLayout();
    m_test = plain_button(QStringLiteral("Проверить соединение"), QStringLiteral("storageTestButton"), m_form);
    m_init = plain_button(QStringLiteral("Инициализировать базу"), QStringLiteral("storageInitButton"), m_form);
    buttons->addWidget(m_test);
    buttons->addWidget(m_init);
    buttons->addStretch(1);
    // The index in the object name is also the position in m_extra, so extra_button(1) returns
    // "storageExtraButton1".
    for (int i = 0; i < options.extra_buttons.size(); ++i) {
        QPushButton *extra
            = plain_button(options.extra_buttons.at(i), QStringLiteral("storageExtraButton%1").arg(i), m_form);
        buttons->addWidget(extra);
        m_extra << extra;
    }
    form->addRow(buttons);

    m_hint = role_label("storageHintLabel", "muted", m_form);
    form->addRow(QString(), m_hint);
    layout->addWidget(m_form);

    connect(m_show_password, &QCheckBox::toggled, this,
        [this](bool shown) { m_password->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
    connect(m_change_password, &QPushButton::clicked, this, [this] {
        // setText, unlike clear(), also drops the field's undo history.
        m_password->setText(QString());
        // Directly connected handlers run inside this emit, so the field can be enabled before
        // setFocus; a disabled widget does not take the focus.
        Q_EMIT password_change_requested();
        m_password->setFocus(Qt::OtherFocusReason);
    });
    connect(m_test, &QPushButton::clicked, this, &OrgStorageFormWidget::test_clicked);
    connect(m_init, &QPushButton::clicked, this, &OrgStorageFormWidget::init_clicked);
    // textEdited fires for user input but not for setText. With textChanged instead, set_inputs
    // would report each field it changes as an edit.
    for (QLineEdit *edit : { m_host, m_port, m_dbname, m_user, m_share })
        connect(edit, &QLineEdit::textEdited, this, &OrgStorageFormWidget::inputs_edited);
    connect(m_password, &QLineEdit::textEdited, this, &OrgStorageFormWidget::password_edited);
}

QLineEdit *OrgStorageFormWidget::add_edit(const char *name, const QString &placeholder)
{
    auto *edit = new QLineEdit(m_form);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(placeholder);
    return edit;
}

// Returns the texts as typed, without trimming or checks. A placeholder is not a value: with the
// port left blank the result holds an empty string, not "5432". The initialisers are positional,
// so their order must follow the members of OrgStorageInputs.
OrgStorageInputs OrgStorageFormWidget::inputs() const
{
    return OrgStorageInputs { m_host->text(), m_port->text(), m_dbname->text(), m_user->text(), m_password->text(),
        m_share->text() };
}

// inputs.password is not read, so passing the result of inputs() back in loses a typed password.
void OrgStorageFormWidget::set_inputs(const OrgStorageInputs &inputs)
{
    m_host->setText(inputs.host);
    m_port->setText(inputs.port);
    m_dbname->setText(inputs.dbname);
    m_user->setText(inputs.user);
    m_password->setText(QString());
    m_share->setText(inputs.share_path);
}

// Goes through set_inputs, so loading settings also empties the password field.
void OrgStorageFormWidget::fill(const OrgStorageSettings &settings)
{
    set_inputs(org_storage_inputs_from(settings));
}

void OrgStorageFormWidget::set_status_text(const QString &text)
{
    // The text is set before the window is fitted, so that the new length counts.
    m_status->setText(text);
    grow_window_to_fit(m_status);
}

QString OrgStorageFormWidget::hint() const
{
    return m_hint->text();
}

void OrgStorageFormWidget::set_hint(const QString &text)
{
    // An outcome may take several lines; the dialog grows to show them.
    m_hint->setText(text);
    grow_window_to_fit(m_hint);
}

// The flags of the single controls combine with that of the form, because Qt keeps a child
// disabled while its parent is. With form_enabled false and test_enabled true the test button
// stays unusable, and becomes usable once a later call enables the form.
void OrgStorageFormWidget::apply(const OrgStorageControls &controls)
{
    m_form->setVisible(controls.form_visible);
    m_form->setEnabled(controls.form_enabled);
    m_block->setVisible(controls.block_visible);
    m_test->setEnabled(controls.test_enabled);
    m_init->setEnabled(controls.init_enabled);
    m_change_password->setEnabled(controls.change_password_enabled);
    m_change_password->setVisible(controls.change_password_visible);
    m_password->setEnabled(controls.password_edit_enabled);
    m_password_state->setText(controls.password_state_text);
    grow_window_to_fit(m_block);
}

// Returns nullptr for an index out of range: with two extra buttons, 0 and 1 give a button, -1 and
// 2 give nullptr. The buttons belong to the form through Qt parenting, so the caller must not
// delete them.
QPushButton *OrgStorageFormWidget::extra_button(int index) const
{
    return index >= 0 && index < m_extra.size() ? m_extra.at(index) : nullptr;
}

} // namespace vy
