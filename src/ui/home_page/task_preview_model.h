#pragma once

// The rows of the home page's "Мои дела": the first tasks of the window's
// list, in its order, flagged and dated as the tasks table does.

#include "modules/tasks/project_tasks.h"
#include "modules/tasks/view/tasks_table_model.h"

#include <QAbstractTableModel>
#include <QList>

namespace vy {

class TaskPreviewModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { ColFlag, ColDue, ColTask, ColProject, ColumnCount };
    using TodayProvider = TaskTodayProvider;

    explicit TaskPreviewModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void update_tasks(const QList<ProjectTask> &tasks);
    const QList<ProjectTask> &tasks() const { return m_tasks; }
    // The day the flag is computed for; the local date by default.
    void set_today_provider(TodayProvider provider) { m_flags.set_today_provider(std::move(provider)); }

    // "number — title", or whichever of the two is not empty.
    static QString project_text(const ProjectTask &task);

private:
    QList<ProjectTask> m_tasks;
    mutable TaskFlags m_flags;
};

} // namespace vy
