#pragma once

// The rows of the calendar's project list: one column, one project per row in
// the order handed in (the list never sorts). Projects are values; a push of
// the very list already shown (the same shared data) does nothing, so the
// reload cycle can hand the same cached list again at no cost.
//
// Row texts are built when a row is first asked for (the view asks only for
// the rows it shows, with uniform item sizes), all of one fill with the same
// label overrides, or taken ready-made from the reload worker.

#include "modules/project/project_labels.h"
#include "modules/project/project_records.h"

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace vy {

// (background, text) of a row from the project's contract marks: shipped over
// expiring; nothing for an unmarked project, which keeps the list's colours.
std::optional<std::pair<QColor, QColor>> calendar_row_colors(const Project &project);

class CalendarProjectTableModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Qt::UserRole carries the row's project id; project_at() the project.
    enum Role { ProjectIdRole = Qt::UserRole, ProjectNumberRole };

    explicit CalendarProjectTableModel(QObject *parent = nullptr);

    // Shows the projects in the given order. `texts`, when it holds one text
    // per project, is used as the row texts (built elsewhere, such as on the
    // reload worker with build_calendar_list_texts). Gives false when the
    // list was the one already shown and nothing was done.
    bool set_projects(const QList<Project> &ordered, const QStringList &texts = {});
    void clear();
    // Drops the rows whose project has this id or, when not empty, this
    // registry number; gives the number of rows dropped.
    int remove_projects(qint64 id, const QString &number);

    const QList<Project> &projects() const { return m_projects; }
    const Project *project_at(int row) const;
    // The row text, built now when not yet built.
    QString row_text(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QList<Project> m_projects;
    LabelOverrides m_overrides; // loaded once per fill that builds its own texts
    mutable QStringList m_texts;
    mutable std::vector<bool> m_text_built;
};

} // namespace vy
