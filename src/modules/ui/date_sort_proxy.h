#pragma once

// A sorting proxy for a page's table whose date column is its usual order.

#include <QDate>
#include <QModelIndex>
#include <QPointer>
#include "modules/ui/sorting_proxy.h"

namespace vy {

// Sorts a page's rows by the user-role values; over a `Table` its date column
// (`Table::SORT_DATE_COLUMN`) compares the rows' dates themselves
// (`Table::sort_date(row)`, the date the user-role value holds), with no
// variants made for every comparison of the page's sort on each fill. Equal
// rows keep the model's order, as with any QSortFilterProxyModel.
template <class Table>
class DateSortProxy : public SortingProxy {
public:
    using SortingProxy::SortingProxy;

    void setSourceModel(QAbstractItemModel *model) override
    {
        m_table = qobject_cast<const Table *>(model);
        SortingProxy::setSourceModel(model);
    }

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override
    {
        const Table *table = m_table.data();
        if (table && sortRole() == Qt::UserRole && left.model() == table && right.model() == table
            && left.column() == Table::SORT_DATE_COLUMN && right.column() == Table::SORT_DATE_COLUMN)
            return table->sort_date(left.row()) < table->sort_date(right.row());
        return QSortFilterProxyModel::lessThan(left, right);
    }

private:
    QPointer<const Table> m_table;
};

} // namespace vy
