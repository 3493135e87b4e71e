/*
 * Shows one list row per record and stores the record itself in the row's item, so a choice is
 * read back whole and the row text is never parsed. The buttons only end the dialog:
 * selected_record() reports the current row whatever the outcome, so the caller has to check that
 * the dialog was accepted.
 */
#include "ui/dev_db_selection_dialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QVBoxLayout>

namespace vy {

DevDbSelectionDialog::DevDbSelectionDialog(const QList<DevDbEntry> &records, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("devDbSelectionDialog"));
    setWindowTitle(QStringLiteral("Выбор базы данных"));
    auto *layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("devDbList"));
    for (const DevDbEntry &record : records) {
        // Created with the list as parent, the item appends itself and belongs to the list.
        auto *item = new QListWidgetItem(row_text(record), m_list);
        item->setData(Qt::UserRole, QVariant::fromValue(record));
    }
    layout->addWidget(m_list);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::optional<DevDbEntry> DevDbSelectionDialog::selected_record() const
{
    const QListWidgetItem *item = m_list->currentItem();
    if (!item)
        return std::nullopt;
    return item->data(Qt::UserRole).value<DevDbEntry>();
}

QString DevDbSelectionDialog::row_text(const DevDbEntry &record)
{
    static const QString sep = QStringLiteral(" — ");
    QString text
        = record.filename + sep + record.uploaded_at + sep + QString::number(record.size) + QStringLiteral(" байт");
    const auto comment = record.meta.find("comment");
    // A comment that is missing, not a string or empty adds nothing, not even a separator. The
    // size before it is the plain byte count, as in "2048 байт".
    if (comment != record.meta.end() && comment->is_string()) {
        const QString value = QString::fromStdString(comment->get<std::string>());
        if (!value.isEmpty())
            text += sep + value;
    }
    return text;
}

} // namespace vy
