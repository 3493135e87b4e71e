/*
 * Lets the user pick one project from a date's list and only records the choice; carrying out the
 * action is left to the caller. The constructor fills one table row per project, and each button
 * remembers its row number. A click turns that number back into a project from the dialog's own
 * copy of the list and closes the dialog as accepted.
 */
#include "modules/calendar/view/date_projects_dialog.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace vy {

// Any mode other than exactly "edit" or "info" gets the delete label.
QString DateProjectsDialog::button_text(const QString &mode)
{
    if (mode == QLatin1String("edit"))
        return QStringLiteral("Редактировать");
    if (mode == QLatin1String("info"))
        return QStringLiteral("Инфо");
    return QStringLiteral("Удалить");
}

DateProjectsDialog::DateProjectsDialog(
    const QDate &date, const QList<Project> &projects, const QString &mode, QWidget *parent)
    : QDialog(parent)
    , m_projects(projects)
{
    setObjectName(QStringLiteral("dateProjectsDialog"));
    setWindowTitle(QStringLiteral("Проекты на ") + date.toString(Qt::ISODate));
    setFixedSize(420, 220);
    auto *layout = new QVBoxLayout(this);

    const QString action = button_text(mode);
    m_table = new QTableWidget(int(projects.size()), 3, this);
    m_table->setObjectName(QStringLiteral("dateProjectsTable"));
    m_table->setFixedSize(400, 150);
    m_table->setHorizontalHeaderLabels({ QStringLiteral("Номер"), QStringLiteral("Название"), action });
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setStretchLastSection(false);
    // The widths add up to 380 of the table's 400 pixels, which leaves some room for the frame and
    // a scroll bar.
    m_table->setColumnWidth(0, 90);
    m_table->setColumnWidth(1, 200);
    m_table->setColumnWidth(2, 90);
    for (int row = 0; row < projects.size(); ++row) {
        const Project &project = projects.at(row);
        for (int col = 0; col < 2; ++col) {
            auto *item = new QTableWidgetItem(col == 0 ? project.number : project.name);
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            // A 19-digit number does not fit its 90 px column: the whole text shows on hover.
            item->setToolTip(item->text());
            m_table->setItem(row, col, item);
        }
        auto *button = new QPushButton(action, m_table);
        button->setFixedWidth(80);
        connect(button, &QPushButton::clicked, this, [this, row] { _on_select(row); });
        m_table->setCellWidget(row, 2, button);
    }
    layout->addWidget(m_table);
}

void DateProjectsDialog::_on_select(int row)
{
    if (row < 0 || row >= m_projects.size())
        return;
    // Stored before accept(), so the choice is in place when exec() returns to the caller.
    m_selected = m_projects.at(row);
    accept();
}

} // namespace vy
