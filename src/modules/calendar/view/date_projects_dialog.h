#pragma once

// The picker for one of the projects that start on a day: a table of number
// and name with one button per row; the button picks that row's project.

#include "modules/project/project_records.h"

#include <QDate>
#include <QDialog>
#include <QList>
#include <QString>
#include <optional>

class QTableWidget;

namespace vy {

class DateProjectsDialog : public QDialog {
    Q_OBJECT

public:
    // mode: "delete", "edit" or "info"; it names the third column and its buttons.
    DateProjectsDialog(const QDate &date, const QList<Project> &projects,
        const QString &mode = QStringLiteral("delete"), QWidget *parent = nullptr);

    static QString button_text(const QString &mode);

    // The chosen project once a row's button was clicked; nothing otherwise.
    const std::optional<Project> &selected_project() const { return m_selected; }
    QTableWidget *table() const { return m_table; }

private:
    void _on_select(int row);

    QList<Project> m_projects;
    std::optional<Project> m_selected;
    QTableWidget *m_table = nullptr;
};

} // namespace vy
