#pragma once

// The table behind the project list and archive pages: twelve columns over a
// private copy of a project list, replaced whole in one model reset. Every
// cell answers its text, a sort value under Qt::UserRole (absent for an empty
// field, so such rows can go last), its alignment and the row's colours.
// The deadline indicator of each row is computed once per list and kept with
// it; the whole column is computed again when the day it was computed for is
// no longer today. So is the order of a column: each row's sort value is
// turned into a plain key on the first sort by that column after a list is
// applied, and a sort compares the keys.

#include "modules/common/local_day.h"
#include "modules/project/project_indicators.h"
#include "modules/project/project_records.h"
#include "modules/ui/sorting_proxy.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QPointer>
#include <array>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace vy {

// A row's sort value as a sort compares it: none, a number (a date-time as
// its milliseconds since the epoch), or a text.
using ProjectSortKey = std::variant<std::monostate, qint64, double, QString>;

class ProjectTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        COL_HOT = 0,
        COL_STATUS,
        COL_NUMBER,
        COL_TENDER_TYPE,
        COL_CUSTOMER_NAME,
        COL_INN,
        COL_NAME,
        COL_SUBMISSION_END,
        COL_TENDER_DATE,
        COL_PLATFORM,
        COL_NMCK,
        COL_CREATED_AT,
        COLUMN_COUNT
    };

    // Row colours of a critical deadline (before the expiring-contract ones).
    static inline const QString CRITICAL_ROW_BG = QStringLiteral("#ffecec");
    static inline const QString CRITICAL_ROW_TEXT = QStringLiteral("#b01717");

    // Gives the day the deadline indicator is computed for; absent: the local
    // calendar date.
    using TodayProvider = std::function<QDate()>;

    explicit ProjectTableModel(QList<Project> projects = {}, QObject *parent = nullptr);

    // The project of a model row; nothing outside the list.
    std::optional<Project> project_at(int row) const;
    // The model row of a project id; nothing when it is not listed.
    std::optional<int> row_of(qint64 project_id) const;
    const QList<Project> &projects() const { return m_projects; }
    // The deadline indicator of a model row, for today; the row must exist.
    const ProjectIndicator &indicator_at(int row) const;

    // The sort key of every model row in a column, made from their
    // Qt::UserRole values; the column must exist. Valid until the list or
    // the day changes.
    const std::vector<ProjectSortKey> &sort_keys(int column) const;

    // Replaces the whole list inside one model reset.
    void update_projects(QList<Project> projects);

    void set_today_provider(TodayProvider provider) { m_today = std::move(provider); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString header_text(int column);

private:
    QVariant display_value(int row, int column) const;
    QVariant sort_value(int row, int column) const;
    QDate today() const;
    // On a new day (or a new list) forgets the indicators and the mark
    // column's sort keys of the day before.
    void follow_day() const;

    QList<Project> m_projects;
    QHash<qint64, int> m_row_of_id;
    TodayProvider m_today;
    // One indicator per row for m_indicator_day, each worked out on its row's
    // first request of the day: a paint costs only its rows, a sort pass by
    // the indicator each row once.
    mutable std::vector<std::optional<ProjectIndicator>> m_indicators;
    mutable QDate m_indicator_day;
    mutable LocalDayClock m_day_clock;
    // Per column, the keys of every row; empty until a sort asks for them.
    mutable std::array<std::vector<ProjectSortKey>, COLUMN_COUNT> m_sort_keys;
};

// The price of a project as a number: a number as it is; text trimmed, with
// spaces and no-break spaces removed and a comma read as the decimal point;
// nothing for empty or unreadable text.
std::optional<double> parse_nmck(const QVariant &value);
// The price in the Russian (Russia) locale with two decimals ("12 345,68",
// the locale's group separator); empty text when it does not parse.
QString format_nmck(const QVariant &value);
// A stored date-time as "dd.MM.yyyy HH:mm" in its own offset; a date at
// midnight; text that does not read as a date-time as it is; empty for none.
QString format_project_datetime(const QVariant &value);

// Sorts the pages' rows by the user-role values: a row without a value comes
// after every row with one in ascending order; texts compare without regard
// to letter case; equal rows keep the model's order.
class ProjectSortProxy : public SortingProxy {
    Q_OBJECT

public:
    explicit ProjectSortProxy(QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *model) override;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    // The source when it is a project table, whose rows carry their keys.
    QPointer<const ProjectTableModel> m_table;
};

} // namespace vy
