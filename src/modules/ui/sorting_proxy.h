#pragma once

// A page's sorting proxy that shows rows arriving in its usual order without
// sorting them again.

#include <QSortFilterProxyModel>

class QTableView;

namespace vy {

// A QSortFilterProxyModel that can tell whether its source holds its rows
// in a column's ascending order already. The tasks' provider hands its list
// in the tasks page's usual order, and the project store reads projects in
// the project list's: sorting such rows again is most of a long list's reset
// and changes nothing.
class SortingProxy : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    // Whether an ascending sort by `column` would move no source row: each
    // row compares at least equal to the one before it (equal rows keep the
    // source's order in a sort).
    bool holds_ascending_order(int column) const;
};

// Shows `proxy`'s rows ascending by `column`, the table's header indicating
// it. A source that holds them in that order already is shown as it is, the
// proxy left unsorted; a click on a header sorts as ever.
void show_ascending(QTableView *table, SortingProxy *proxy, int column);

} // namespace vy
