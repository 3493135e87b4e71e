/*
 * Serves a task list to the view as text, sort values and warning colours. update_tasks replaces
 * the list and drops the flags worked out for the old one in the same reset. Later calls of data()
 * ask TaskFlags, which works out a row on first need and starts over when the day changes. Undated
 * tasks get a far future sort date, so they come last in ascending order.
 */
#include "modules/tasks/view/tasks_table_model.h"

#include "modules/common/date_utils.h"
#include "modules/project/project_indicators.h"

#include <QBrush>
#include <QColor>

#include <utility>

namespace vy {

namespace {

// Where an undated task sorts: after every real date in ascending order.
const QDate UNDATED_SORT_DATE(9999, 12, 31);

// A due date that is set but invalid counts as undated.
QDate task_sort_date(const ProjectTask &task)
{
    return task.due_date && task.due_date->isValid() ? *task.due_date : UNDATED_SORT_DATE;
}

} // namespace

// Works the answer out on each call without the per-row cache, so the task need not be part of a
// list.
bool is_task_flagged(const ProjectTask &task, const TaskTodayProvider &today)
{
    return compute_project_indicator(task, today ? std::optional<QDate>(today()) : std::nullopt).is_warning;
}

void TaskFlags::set_today_provider(TaskTodayProvider provider)
{
    m_today = std::move(provider);
    // Flags worked out for the old provider's day may be wrong for the new one's.
    m_flags.clear();
}

QDate TaskFlags::today()
{
    if (m_today) {
        if (const QDate day = m_today(); day.isValid())
            return day;
    }
    return m_clock.today();
}

bool TaskFlags::flagged(const QList<ProjectTask> &tasks, qsizetype row)
{
    const QDate day = today();
    // For three tasks the cache starts as -1, -1, -1; asking twice for row 1 computes it once and
    // leaves the others at -1. The size check cannot notice another list of equal length, which is
    // why forget() must follow a replacement.
    if (day != m_day || m_flags.size() != std::size_t(tasks.size())) {
        m_flags.assign(std::size_t(tasks.size()), -1);
        m_day = day;
    }
    // A reference, so that the result below is written into the cache.
    signed char &flag = m_flags[std::size_t(row)];
    if (flag < 0)
        flag = compute_project_indicator(tasks.at(row), day).is_warning ? 1 : 0;
    return flag == 1;
}

QString format_task_date(const std::optional<QDate> &date)
{
    if (!date || !date->isValid())
        return QString();
    return day_month_year_text(*date);
}

TasksTableModel::TasksTableModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

QDate TasksTableModel::sort_date(int row) const
{
    return task_sort_date(m_tasks.at(row));
}

std::optional<ProjectTask> TasksTableModel::task_at(int row) const
{
    if (row < 0 || row >= m_tasks.size())
        return std::nullopt;
    return m_tasks.at(row);
}

void TasksTableModel::update_tasks(QList<ProjectTask> tasks)
{
    beginResetModel();
    m_tasks = std::move(tasks);
    // Inside the reset, so that no view can pair a new row with an old task's flag.
    m_flags.forget();
    endResetModel();
}

void TasksTableModel::set_today_provider(TodayProvider provider)
{
    // Kept twice: m_today serves is_flagged for a single task, m_flags the rows of the table.
    m_today = provider;
    m_flags.set_today_provider(std::move(provider));
}

bool TasksTableModel::is_flagged(const ProjectTask &task) const
{
    return is_task_flagged(task, m_today);
}

int TasksTableModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : int(m_tasks.size());
}

int TasksTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

// The order must match the Column enum, as a key's position is its column number.
const QStringList &TasksTableModel::column_keys()
{
    static const QStringList keys { QStringLiteral("hot"), QStringLiteral("due_date"), QStringLiteral("task_type"),
        QStringLiteral("status_label"), QStringLiteral("project_number"), QStringLiteral("title"),
        QStringLiteral("law_regime"), QStringLiteral("customer_name") };
    return keys;
}

QString TasksTableModel::header_text(int column)
{
    switch (column) {
    case COL_HOT:
        return TASK_FLAG_TEXT;
    case COL_DUE_DATE:
        return QStringLiteral("Срок");
    case COL_TASK_TYPE:
        return QStringLiteral("Задача");
    case COL_STATUS_LABEL:
        return QStringLiteral("Статус проекта");
    case COL_PROJECT_NUMBER:
        return QStringLiteral("Номер закупки");
    case COL_TITLE:
        return QStringLiteral("Наименование");
    case COL_LAW_REGIME:
        return QStringLiteral("Режим");
    case COL_CUSTOMER_NAME:
        return QStringLiteral("Заказчик");
    default:
        return QString();
    }
}

// The row must be inside the list; data() checks that before calling.
QVariant TasksTableModel::display_value(int row, int column) const
{
    const ProjectTask &task = m_tasks.at(row);
    switch (column) {
    case COL_HOT:
        return row_flagged(row) ? TASK_FLAG_TEXT : QString();
    case COL_DUE_DATE:
        return format_task_date(task.due_date);
    case COL_TASK_TYPE:
        // The status text takes precedence, so the type's own label appears only for a task
        // without one.
        return task.status_label.isEmpty() ? task_type_label(task.task_type) : task.status_label;
    case COL_STATUS_LABEL:
        return task.status_label;
    case COL_PROJECT_NUMBER:
        return task.project_number;
    case COL_TITLE:
        return task.title;
    case COL_LAW_REGIME:
        return task.law_regime;
    case COL_CUSTOMER_NAME: {
        // The key is missing when the project has no customer; value() then gives a null variant,
        // shown as empty text.
        const QVariant customer = task.extra.value(QStringLiteral("customer_name"));
        return customer.isNull() ? QString() : customer.toString();
    }
    default:
        return QVariant();
    }
}

QVariant TasksTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_tasks.size() || index.column() >= COLUMN_COUNT)
        return QVariant();
    const int row = index.row();
    const ProjectTask &task = m_tasks.at(row);
    switch (role) {
    case Qt::DisplayRole:
        return display_value(row, index.column());
    case Qt::UserRole:
        // All rows get the same sort value, so the mark does not order them.
        if (index.column() == COL_HOT)
            return QString();
        if (index.column() == COL_DUE_DATE)
            return task_sort_date(task);
        return display_value(row, index.column());
    case Qt::TextAlignmentRole:
        if (index.column() == COL_HOT)
            return int(Qt::AlignCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::BackgroundRole:
    case Qt::ForegroundRole:
        // An unflagged row returns no colour, which leaves the view's own, alternating rows
        // included.
        if (!row_flagged(row))
            return QVariant();
        return QBrush(QColor(role == Qt::BackgroundRole ? FLAGGED_ROW_BG : FLAGGED_ROW_TEXT));
    default:
        return QVariant();
    }
}

QVariant TasksTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COLUMN_COUNT)
        return header_text(section);
    // Vertical headers go to Qt's default, which numbers the rows from 1.
    return QAbstractTableModel::headerData(section, orientation, role);
}

} // namespace vy
