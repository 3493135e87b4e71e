#pragma once

// The table behind the notes page: one row per note (date, text) in the order
// handed in, replaced whole in one model reset. Every cell answers its text
// and, under Qt::UserRole, its sort key: the date itself, or the text in
// lower case, so that a sort by text ignores case.

#include "modules/calendar/note_model.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QVariant>
#include <optional>

namespace vy {

class NotesTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { COL_DATE = 0, COL_TEXT, COLUMN_COUNT };

    explicit NotesTableModel(QObject *parent = nullptr);

    // Replaces all rows inside one model reset.
    void update_notes(QList<Note> notes);
    // The note of a model row; nothing past the end.
    std::optional<Note> note_at(int row) const;
    const QList<Note> &notes() const { return m_notes; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Note> m_notes;
};

// Sorts the notes page's rows by the user-role values; on a notes table the
// date column compares the rows' dates themselves, with no variants made for
// every comparison of the page's sort on each fill.
class NotesSortProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setSourceModel(QAbstractItemModel *model) override;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    QPointer<const NotesTableModel> m_table;
};

} // namespace vy
