/*
 * Serves a list of notes as table cells: the list is swapped in whole and each lookup indexes it
 * by row, so a row number holds only until the next swap.
 */
#include "modules/calendar/view/notes_table_model.h"

#include <utility>

namespace vy {

NotesTableModel::NotesTableModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

void NotesTableModel::update_notes(QList<Note> notes)
{
    beginResetModel();
    m_notes = std::move(notes);
    endResetModel();
}

std::optional<Note> NotesTableModel::note_at(int row) const
{
    // A negative row is refused too, so the -1 of an invalid index gives nothing instead of
    // reaching at().
    if (row < 0 || row >= m_notes.size())
        return std::nullopt;
    return m_notes.at(row);
}

int NotesTableModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : int(m_notes.size());
}

int NotesTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant NotesTableModel::data(const QModelIndex &index, int role) const
{
    // Rejects an index that has a parent or lies outside the current rows and columns, which keeps
    // at() below in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Note &note = m_notes.at(index.row());
    const bool date_column = index.column() == COL_DATE;
    switch (role) {
    case Qt::DisplayRole:
        return date_column ? note.date.toString(QStringLiteral("yyyy-MM-dd")) : note.text;
    case Qt::UserRole:
        return date_column ? QVariant(note.date) : QVariant(note.text.toLower());
    case Qt::TextAlignmentRole:
        return int(Qt::AlignVCenter | Qt::AlignLeft);
    default:
        return {};
    }
}

QVariant NotesTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers keep Qt's default, the section number plus one.
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case COL_DATE:
        return QStringLiteral("Дата");
    case COL_TEXT:
        return QStringLiteral("Заметка");
    default:
        return {};
    }
}

} // namespace vy
