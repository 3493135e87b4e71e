/*
 * Asks for a database password and gives it out at most once. The free function at the end runs
 * the dialog; both buttons end in done(), which reads the field on acceptance and then wipes it.
 * The kept value is moved out by take_password(), and the destructor overwrites one that was not
 * taken.
 */
#include "ui/org_password_dialog.h"

#include "modules/core/local_settings.h"
#include "modules/core/backend_records.h"
#include "modules/ui/modal_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

OrgPasswordDialog::OrgPasswordDialog(
    const QString &host, std::optional<int> port, const QString &dbname, QWidget *parent, const QString &reason)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("orgPasswordDialog"));
    setWindowTitle(QStringLiteral("Хранилище организации"));
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    if (!reason.isEmpty()) {
        auto *why = new QLabel(reason, this);
        why->setObjectName(QStringLiteral("orgPasswordReasonLabel"));
        why->setWordWrap(true);
        layout->addWidget(why);
    }
    // The three values go into a single arg() call, so a percent sign inside the host name is not
    // taken for a placeholder by a later substitution.
    auto *label = new QLabel(QStringLiteral("Введите пароль для базы данных организации.\nСервер: %1:%2\nБаза: %3")
                                 .arg(host, QString::number(port.value_or(OrgStorageSettings::DEFAULT_PORT)), dbname),
        this);
    label->setObjectName(QStringLiteral("orgPasswordLabel"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);

    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("orgPasswordEdit"));
    m_edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(m_edit);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_ok = new QPushButton(QStringLiteral("ОК"), this);
    m_ok->setObjectName(QStringLiteral("orgPasswordOkButton"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Отмена"), this);
    m_cancel->setObjectName(QStringLiteral("orgPasswordCancelButton"));
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);

    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_edit->setFocus();
}

// Covers a dialog destroyed without done() having run, and a password that was accepted but not
// collected.
OrgPasswordDialog::~OrgPasswordDialog()
{
    wipe_field();
    if (m_password)
        m_password->fill(QChar(u'\0'));
}

// The text is read before wipe_field(), which would leave nothing to read. An entry that is blank
// after cleaning still closes the dialog as accepted, but m_password stays empty.
void OrgPasswordDialog::done(int result)
{
    if (result == QDialog::Accepted) {
        const std::optional<QString> cleaned = sanitize_org_storage_password(m_edit->text());
        if (cleaned && !cleaned->isEmpty())
            m_password = cleaned;
    }
    wipe_field();
    QDialog::done(result);
}

// The exchange leaves the member empty, so a second call returns nothing.
std::optional<QString> OrgPasswordDialog::take_password()
{
    return std::exchange(m_password, std::nullopt);
}

void OrgPasswordDialog::wipe_field()
{
    if (!m_edit)
        return;
    // Overwrite before clearing, so the line edit's buffer does not keep the text.
    m_edit->setText(QString(m_edit->text().size(), QLatin1Char('*')));
    m_edit->clear();
}

std::optional<QString> prompt_org_password(
    QWidget *parent, const QString &host, std::optional<int> port, const QString &dbname, const QString &reason)
{
    ModalDialog<OrgPasswordDialog> dialog(new OrgPasswordDialog(host, port, dbname, parent, reason));
    const std::optional<int> result = dialog.exec();
    // The wrapper itself is tested before it is dereferenced, and an accepted blank entry still
    // comes back as nothing through take_password().
    if (!result || *result != QDialog::Accepted || !dialog)
        return std::nullopt;
    return dialog->take_password();
}

} // namespace vy
