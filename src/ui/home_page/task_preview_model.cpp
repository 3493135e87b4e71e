/*
 * Presents a list of tasks to a table view as read-only rows with flag, due date, task type and
 * project. update_tasks replaces the whole list within a model reset, after which the view asks
 * data again and each text is derived from the task in that row. The flags come from m_flags,
 * which works on the same list and must be told to forget when the list changes.
 */
#include "ui/home_page/task_preview_model.h"

namespace vy {

TaskPreviewModel::TaskPreviewModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

int TaskPreviewModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: only the invalid root index has rows.
    return parent.isValid() ? 0 : int(m_tasks.size());
}

int TaskPreviewModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Number 12 with title Bridge gives "12 — Bridge"; with an empty title it gives "12", and with
// both empty an empty text.
QString TaskPreviewModel::project_text(const ProjectTask &task)
{
    if (!task.project_number.isEmpty() && !task.title.isEmpty())
        return task.project_number + QStringLiteral(" — ") + task.title;
    return task.project_number.isEmpty() ? task.title : task.project_number;
}

QVariant TaskPreviewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_tasks.size() || index.column() >= ColumnCount)
        return {};
    const ProjectTask &task = m_tasks.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColFlag:
            return m_flags.flagged(m_tasks, index.row()) ? TASK_FLAG_TEXT : QString();
        case ColDue:
            return format_task_date(task.due_date);
        case ColTask:
            return task_type_label(task.task_type);
        case ColProject:
            return project_text(task);
        }
        return {};
    // The project id is available from every column of the row.
    case Qt::UserRole:
        return task.project_id;
    case Qt::TextAlignmentRole:
        if (index.column() == ColFlag)
            return int(Qt::AlignCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant TaskPreviewModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case ColFlag:
        return TASK_FLAG_TEXT;
    case ColDue:
        return QStringLiteral("Срок");
    case ColTask:
        return QStringLiteral("Задача");
    case ColProject:
        return QStringLiteral("Проект");
    }
    return {};
}

void TaskPreviewModel::update_tasks(const QList<ProjectTask> &tasks)
{
    beginResetModel();
    m_tasks = tasks;
    // Has to come before the reset ends, because views read the rows again from then on and would
    // get flags of the old list.
    m_flags.forget();
    endResetModel();
}

} // namespace vy
