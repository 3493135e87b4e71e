/*
 * Holds the project rows with a text and a built flag for each, three containers that must keep
 * the same length and order. A fill either takes finished texts or leaves the flags false, and
 * then row_text builds a text on first request and data hands it to the view. Changes to the rows
 * are wrapped in the reset or remove calls of the Qt model, so that attached views and persistent
 * indexes follow.
 */
#include "modules/calendar/view/calendar_project_table_model.h"

#include "modules/contracts/contract_rules.h"

#include <QBrush>

namespace vy {

std::optional<std::pair<QColor, QColor>> calendar_row_colors(const Project &project)
{
    // Tested first, so a project with both marks gets the shipped colours. A mark without a value
    // counts as not set.
    if (project.fully_shipped_contract.value_or(false))
        return std::pair { QColor(QLatin1String(SHIPPED_ROW_BG)), QColor(QLatin1String(SHIPPED_ROW_TEXT)) };
    if (project.expiring_soon.value_or(false))
        return std::pair { QColor(QLatin1String(EXPIRING_ROW_BG)), QColor(QLatin1String(EXPIRING_ROW_TEXT)) };
    return std::nullopt;
}

CalendarProjectTableModel::CalendarProjectTableModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

bool CalendarProjectTableModel::set_projects(const QList<Project> &ordered, const QStringList &texts)
{
    // Texts count only when there is exactly one per project: 3 projects with 2 texts are treated
    // as if no texts had come.
    const bool given_texts = texts.size() == ordered.size() && !ordered.isEmpty();
    // isSharedWith compares the shared storage, not the contents, so an equal list built
    // separately still causes a reset.
    if (ordered.isSharedWith(m_projects) && (!given_texts || texts.isSharedWith(m_texts)))
        return false;
    beginResetModel();
    m_projects = ordered;
    const auto count = std::size_t(ordered.size());
    if (given_texts) {
        m_texts = texts;
        m_text_built.assign(count, true);
    } else {
        // Loaded here and not in row_text, so that rows built later while scrolling use the same
        // overrides as the first ones.
        m_overrides = LabelOverrides::load();
        m_texts = QStringList();
        m_texts.resize(ordered.size());
        m_text_built.assign(count, false);
    }
    endResetModel();
    return true;
}

void CalendarProjectTableModel::clear()
{
    if (m_projects.isEmpty())
        return;
    beginResetModel();
    m_projects.clear();
    m_texts.clear();
    m_text_built.clear();
    endResetModel();
}

int CalendarProjectTableModel::remove_projects(qint64 id, const QString &number)
{
    const QString wanted = number.trimmed();
    int removed = 0;
    // Runs from the last row up, so a removal does not shift the rows still to be visited.
    for (int row = int(m_projects.size()) - 1; row >= 0; --row) {
        const Project &p = m_projects.at(row);
        // Id 0 matches no row by id, and a blank number matches none by number; with both, nothing
        // is removed.
        const bool same_id = id != 0 && p.id == id;
        const bool same_number = !wanted.isEmpty() && p.number.trimmed() == wanted;
        if (!same_id && !same_number)
            continue;
        beginRemoveRows(QModelIndex(), row, row);
        // Detaches the list from the one pushed in when they share data, so pushing that list
        // again counts as a change and brings the row back.
        m_projects.removeAt(row);
        m_texts.removeAt(row);
        m_text_built.erase(m_text_built.begin() + row);
        endRemoveRows();
        ++removed;
    }
    return removed;
}

const Project *CalendarProjectTableModel::project_at(int row) const
{
    if (row < 0 || row >= m_projects.size())
        return nullptr;
    // Points into the list, so it holds only until the rows next change; callers copy the project
    // if they keep it.
    return &m_projects.at(row);
}

QString CalendarProjectTableModel::row_text(int row) const
{
    if (row < 0 || row >= m_projects.size())
        return {};
    const auto slot = std::size_t(row);
    if (!m_text_built[slot]) {
        m_texts[row] = build_project_list_row(m_projects.at(row), m_overrides);
        m_text_built[slot] = true;
    }
    return m_texts.at(row);
}

int CalendarProjectTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_projects.size());
}

QVariant CalendarProjectTableModel::data(const QModelIndex &index, int role) const
{
    // Turns away indexes of another model or outside the rows, so the at() below stays in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    const Project &project = m_projects.at(row);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return row_text(row);
    case Qt::BackgroundRole:
        if (const auto colors = calendar_row_colors(project))
            return QBrush(colors->first);
        return {};
    case Qt::ForegroundRole:
        if (const auto colors = calendar_row_colors(project))
            return QBrush(colors->second);
        return {};
    case ProjectIdRole:
        return project.id;
    case ProjectNumberRole:
        return project.number;
    default:
        return {};
    }
}

} // namespace vy
