/*
 * Builds a modal form with two line edits and a checkbox, pre-filled from the given texts, and
 * lets the caller read the values back after the dialog closes. The input is not checked on the
 * way. The getters read the widgets themselves, so they must be called while the dialog still
 * exists.
 */
#include "modules/project/view/project_rename_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vy {

ProjectRenameDialog::ProjectRenameDialog(
    QWidget *parent, const QString &customer, const QString &subject, bool can_remember)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("projectRenameDialog"));
    setWindowTitle(QStringLiteral("Переименовать проект"));
    setModal(true);
    resize(520, 220);

    auto *root = new QVBoxLayout(this);
    auto *hint = new QLabel(QStringLiteral("Настройте отображение проекта в списке и стикерах.\n"
                                           "Пустые значения — использовать автоопределение."),
        this);
    hint->setObjectName(QStringLiteral("renameHint"));
    hint->setWordWrap(true);
    root->addWidget(hint);

    auto *grid = new QGridLayout;
    auto *customer_label = new QLabel(QStringLiteral("Заказчик:"), this);
    customer_label->setObjectName(QStringLiteral("renameCustomerLabel"));
    m_customer = new QLineEdit(customer, this);
    m_customer->setObjectName(QStringLiteral("renameCustomerEdit"));
    m_customer->setPlaceholderText(QStringLiteral("Наименование заказчика"));
    m_remember = new QCheckBox(QStringLiteral("Запомнить"), this);
    m_remember->setObjectName(QStringLiteral("renameRememberCheck"));
    // Without a taxpayer number the box stays visible but greyed out, and its tooltip gives the
    // reason.
    m_remember->setEnabled(can_remember);
    if (!can_remember)
        m_remember->setToolTip(QStringLiteral("ИНН заказчика отсутствует, сохранить нельзя."));
    customer_label->setBuddy(m_customer);

    auto *subject_label = new QLabel(QStringLiteral("Предмет закупки:"), this);
    subject_label->setObjectName(QStringLiteral("renameSubjectLabel"));
    m_subject = new QLineEdit(subject, this);
    m_subject->setObjectName(QStringLiteral("renameSubjectEdit"));
    m_subject->setPlaceholderText(QStringLiteral("Предмет закупки"));
    subject_label->setBuddy(m_subject);

    grid->addWidget(customer_label, 0, 0);
    grid->addWidget(m_customer, 0, 1);
    grid->addWidget(m_remember, 0, 2);
    grid->addWidget(subject_label, 1, 0);
    // Spans the edit and checkbox columns, since this row has no checkbox of its own.
    grid->addWidget(m_subject, 1, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    root->addLayout(grid);
    root->addStretch(1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("renameButtons"));
    root->addWidget(buttons);
    // OK closes the dialog directly, so empty texts are accepted; the hint above gives them a
    // meaning.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString ProjectRenameDialog::customer_text() const
{
    // Text made of blanks alone comes back empty, so the caller sees it the same as a cleared
    // field.
    return m_customer->text().trimmed();
}

QString ProjectRenameDialog::subject_text() const
{
    return m_subject->text().trimmed();
}

bool ProjectRenameDialog::remember_alias() const
{
    // A disabled checkbox can still carry a tick set from code, so the enabled state is tested as
    // well.
    return m_remember->isEnabled() && m_remember->isChecked();
}

} // namespace vy
