/*
 * One linear pass compares neighbouring source rows with the proxy's own lessThan, letting
 * show_ascending skip a needless sort.
 */
#include "modules/ui/sorting_proxy.h"

#include <QHeaderView>
#include <QSignalBlocker>
#include <QTableView>

namespace vy {

bool SortingProxy::holds_ascending_order(int column) const
{
    const QAbstractItemModel *source = sourceModel();
    if (!source || column < 0 || column >= source->columnCount())
        return false;
    QModelIndex previous = source->index(0, column);
    for (int row = 1; row < source->rowCount(); ++row) {
        const QModelIndex current = source->index(row, column);
        // Keys 1, 2, 2 pass; 1, 3, 2 stop at the third row.
        if (lessThan(current, previous))
            return false;
        previous = current;
    }
    return true;
}

void show_ascending(QTableView *table, SortingProxy *proxy, int column)
{
    QHeaderView *header = table->horizontalHeader();
    {
        // With sorting on, a new indicator would sort the rows at once.
        const QSignalBlocker quiet(header);
        header->setSortIndicator(column, Qt::AscendingOrder);
    }
    // The blocked header started no sort, so it is requested here; -1 restores source order,
    // dropping any earlier sort.
    proxy->sort(proxy->holds_ascending_order(column) ? -1 : column, Qt::AscendingOrder);
}

} // namespace vy
