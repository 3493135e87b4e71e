#pragma once

// The table behind the notes page: one row per note (date, text) in the order
// handed in, replaced whole in one model reset. Every cell answers its text
// and, under Qt::UserRole, its sort key: the date itself, or the text in
// lower case, so that a sort by text ignores case.

#include "modules/calendar/note_model.h"
#include "modules/ui/date_sort_proxy.h"

#include <QAbstractTableModel>
#include <QList>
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
    // The column a NotesSortProxy compares on the rows' dates.
    static constexpr int SORT_DATE_COLUMN = COL_DATE;
    QDate sort_date(int row) const { return m_notes.at(row).date; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Note> m_notes;
};

// The notes page's sort: by date without a variant per comparison.
using NotesSortProxy = DateSortProxy<NotesTableModel>;

} // namespace vy
