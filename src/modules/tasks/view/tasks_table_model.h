#pragma once

// The table of the tasks page: eight columns over a private copy of a task
// list, replaced whole in one model reset. The display role gives the text,
// Qt::UserRole the sort value. Whether a row is flagged (the "!" and the red
// colours) is worked out by the deadline indicator once per row and day.

#include "modules/common/local_day.h"
#include "modules/tasks/project_tasks.h"
#include "modules/ui/date_sort_proxy.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

namespace vy {

// Gives the day tasks are flagged for; absent: the local calendar date.
using TaskTodayProvider = std::function<QDate()>;

// The mark of a flagged task, and the header of the column that shows it.
inline const QString TASK_FLAG_TEXT = QStringLiteral("!");

// Whether the task is flagged ("!", and the red colours of the tasks table)
// on the provider's day: its deadline indicator warns.
bool is_task_flagged(const ProjectTask &task, const TaskTodayProvider &today);

// Whether each task of a list is flagged, worked out once per task and day:
// a table asks for every painted cell and colour. Today comes from the
// provider when it gives a valid day, else from the local clock.
class TaskFlags {
public:
    void set_today_provider(TaskTodayProvider provider);
    // The list was replaced: nothing worked out is kept.
    void forget() { m_flags.clear(); }
    // Whether tasks[row] is flagged; row must be inside the list, which is
    // the one listed since the last forget().
    bool flagged(const QList<ProjectTask> &tasks, qsizetype row);

private:
    QDate today();

    TaskTodayProvider m_today;
    LocalDayClock m_clock;
    QDate m_day; // the day m_flags hold for
    std::vector<signed char> m_flags; // per row: 1 flagged, 0 not, -1 not yet worked out
};

class TasksTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        COL_HOT = 0,
        COL_DUE_DATE,
        COL_TASK_TYPE,
        COL_STATUS_LABEL,
        COL_PROJECT_NUMBER,
        COL_TITLE,
        COL_LAW_REGIME,
        COL_CUSTOMER_NAME,
        COLUMN_COUNT
    };

    static inline const QString FLAGGED_ROW_BG = QStringLiteral("#ffecec");
    static inline const QString FLAGGED_ROW_TEXT = QStringLiteral("#b01717");

    using TodayProvider = TaskTodayProvider;

    explicit TasksTableModel(QObject *parent = nullptr);

    // The task of a model row; nothing outside the list.
    std::optional<ProjectTask> task_at(int row) const;
    const QList<ProjectTask> &tasks() const { return m_tasks; }
    // The column a TasksSortProxy compares on the rows' dates, and a row's
    // date as its user-role value holds it (undated after every date).
    static constexpr int SORT_DATE_COLUMN = COL_DUE_DATE;
    QDate sort_date(int row) const;
    // Replaces the whole list inside one model reset.
    void update_tasks(QList<ProjectTask> tasks);

    void set_today_provider(TodayProvider provider);
    // Whether the task gets "!" and the red colours on the model's today.
    bool is_flagged(const ProjectTask &task) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString header_text(int column);
    // The column keys in column order ("hot", "due_date", ...).
    static const QStringList &column_keys();

private:
    QVariant display_value(int row, int column) const;
    bool row_flagged(int row) const { return m_flags.flagged(m_tasks, row); }

    QList<ProjectTask> m_tasks;
    TodayProvider m_today;
    mutable TaskFlags m_flags;
};

// The tasks page's sort: by due date (its order on every announcement)
// without a variant per comparison.
using TasksSortProxy = DateSortProxy<TasksTableModel>;

// The date as the task tables show it: "05.03.2026"; "" for none.
QString format_task_date(const std::optional<QDate> &date);

} // namespace vy
