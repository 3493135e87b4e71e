#pragma once

// The dialog in which a user sets the two parts of a project's short label:
// the customer part and the subject part. It only collects the texts; the
// caller stores them.

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

namespace vy {

class ProjectRenameDialog : public QDialog {
    Q_OBJECT
public:
    // `can_remember`: the project has a taxpayer number, so the customer text
    // may also be kept as the alias of that number.
    ProjectRenameDialog(QWidget *parent, const QString &customer, const QString &subject, bool can_remember);

    // Both trimmed.
    QString customer_text() const;
    QString subject_text() const;
    // "Запомнить" is ticked (never while it is disabled).
    bool remember_alias() const;

    QLineEdit *customer_edit() const { return m_customer; }
    QLineEdit *subject_edit() const { return m_subject; }
    QCheckBox *remember_check() const { return m_remember; }

private:
    QLineEdit *m_customer = nullptr;
    QLineEdit *m_subject = nullptr;
    QCheckBox *m_remember = nullptr;
};

} // namespace vy
