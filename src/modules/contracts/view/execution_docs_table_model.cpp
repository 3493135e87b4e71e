/*
 * Turns the registry's JSON answer into table rows and serves them to the view. Reading an entry
 * fills the gaps in its id, title and date and sets its first tick and status; afterwards the
 * model's own methods change only these two in a row. Ticks come from the view or in bulk,
 * statuses come by document id, and each change is announced for its cells. Callers take the
 * ticked rows as copies, so a running download does not depend on the table.
 */
#include "modules/contracts/view/execution_docs_table_model.h"

#include <cmath>
#include <limits>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

// A scalar of the answer as text; none for null, objects, lists and blanks.
std::optional<QString> text_of(const Json &entry, const char *key)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return std::nullopt;
    // A number keeps its JSON spelling, so 15 becomes "15". A boolean leaves the text empty and
    // counts as none.
    QString text;
    if (it->is_string())
        text = QString::fromStdString(it->get<std::string>()).trimmed();
    else if (it->is_number())
        text = QString::fromStdString(it->dump());
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Takes the size as an integer, a float or a decimal string. What does not fit qint64 gives none
// instead of a wrapped number; a negative size passes and is shown as a dash.
std::optional<qint64> size_of(const Json &entry)
{
    const auto it = entry.find("size_bytes");
    if (it == entry.end())
        return std::nullopt;
    // This test is also true for unsigned numbers, so one above the qint64 maximum has to be
    // turned away before the conversion.
    if (it->is_number_integer())
        return it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max())
            ? std::nullopt
            : std::optional<qint64>(it->get<qint64>());
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Converting a double outside the qint64 range is undefined behaviour; 9.0e18 lies a
        // little below that limit. The fraction is dropped, so 1536.7 gives 1536.
        if (!std::isfinite(v) || std::fabs(v) > 9.0e18)
            return std::nullopt;
        return qint64(v);
    }
    if (it->is_string()) {
        bool ok = false;
        const qint64 v = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(v) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<ExecutionDocRow> ExecutionDocRow::from_json(const Json &entry)
{
    if (!entry.is_object())
        return std::nullopt;
    ExecutionDocRow row;
    row.uid = text_of(entry, "uid");
    row.download_url = text_of(entry, "download_url");
    const std::optional<QString> title = text_of(entry, "title");
    row.title = title.value_or(QStringLiteral("Документ"));
    // The id falls back on the uid, the download_url and the title as given, in that order, and
    // may end up empty. The placeholder title is not used for it.
    row.id = text_of(entry, "id").value_or(row.uid.value_or(row.download_url.value_or(title.value_or(QString()))));
    const auto available = entry.find("available");
    // A uid or a download_url makes the row available even when the flag is false or absent. The
    // flag alone is enough too, and address() then has only the id to give.
    row.available = (available != entry.end() && available->is_boolean() && available->get<bool>()) || row.uid
        || row.download_url;
    row.category = text_of(entry, "category");
    row.published_at = text_of(entry, "published_at");
    if (!row.published_at)
        row.published_at = text_of(entry, "date");
    row.size_bytes = size_of(entry);
    row.checked = row.available;
    row.status = row.available ? EXEC_DOC_QUEUED : EXEC_DOC_UNAVAILABLE;
    return row;
}

std::optional<QString> ExecutionDocRow::address() const
{
    // The id is wrapped in an optional so that all three candidates pass the same blank check.
    for (const std::optional<QString> &candidate : { download_url, uid, std::optional<QString>(id) }) {
        if (candidate && !candidate->trimmed().isEmpty())
            return candidate->trimmed();
    }
    return std::nullopt;
}

QList<ExecutionDocRow> execution_doc_rows(const Json &answer)
{
    QList<ExecutionDocRow> rows;
    if (!answer.is_object())
        return rows;
    // An answer without a proper list gives no rows and no error, so the caller sees it as an
    // empty list.
    const auto docs = answer.find("documents");
    if (docs == answer.end() || !docs->is_array())
        return rows;
    for (const Json &entry : *docs) {
        if (std::optional<ExecutionDocRow> row = ExecutionDocRow::from_json(entry))
            rows << std::move(*row);
    }
    return rows;
}

QString format_doc_size(std::optional<qint64> bytes)
{
    if (!bytes || *bytes < 0)
        return QStringLiteral("—");
    if (*bytes < 1024)
        return QString::number(*bytes) + QStringLiteral(" Б");
    static const char *const units[] = { "КБ", "МБ", "ГБ" };
    double size = double(*bytes);
    int unit = -1;
    // The first division is always due, as smaller sizes have returned above. 5242880 becomes
    // 5120, then 5 with unit 1, and reads "5.0 МБ"; unit stops at 2, the last entry of the array.
    do {
        size /= 1024.0;
        ++unit;
    } while (size >= 1024.0 && unit < 2);
    return QString::number(size, 'f', 1) + QLatin1Char(' ') + QString::fromUtf8(units[unit]);
}

int ExecutionDocsTableModel::rowCount(const QModelIndex &parent) const
{
    // A table has no child rows, so a valid parent gets none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ExecutionDocsTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ExecutionDocsTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ExecutionDocRow &row = m_rows.at(index.row());
    const int column = index.column();
    // An unavailable row gives no check state at all, and the view then draws no box.
    if (role == Qt::CheckStateRole && column == CheckColumn && row.available)
        return row.checked ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::TextAlignmentRole && (column == SizeColumn || column == StatusColumn))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    // The tooltip repeats the cell's text, so a cut-off title can be read in full.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (column) {
    case CategoryColumn:
        return row.category.value_or(QStringLiteral("—"));
    case TitleColumn:
        return row.title;
    case DateColumn:
        return row.published_at.value_or(QStringLiteral("—"));
    case SizeColumn:
        return format_doc_size(row.size_bytes);
    case StatusColumn:
        return row.status;
    default:
        return {};
    }
}

bool ExecutionDocsTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() != CheckColumn || role != Qt::CheckStateRole)
        return false;
    ExecutionDocRow &row = m_rows[index.row()];
    if (!row.available)
        return false;
    // The state arrives as a number; anything but fully checked counts as unticked.
    row.checked = value.toInt() == Qt::Checked;
    Q_EMIT dataChanged(index, index, { Qt::CheckStateRole });
    return true;
}

Qt::ItemFlags ExecutionDocsTableModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Without this flag the view does not let the user toggle the box; setData refuses such a row
    // as well.
    if (index.isValid() && index.column() == CheckColumn && index.row() < m_rows.size()
        && m_rows.at(index.row()).available)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant ExecutionDocsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case CheckColumn:
        return QString();
    case CategoryColumn:
        return QStringLiteral("Категория");
    case TitleColumn:
        return QStringLiteral("Название");
    case DateColumn:
        return QStringLiteral("Дата");
    case SizeColumn:
        return QStringLiteral("Размер");
    case StatusColumn:
        return QStringLiteral("Статус");
    default:
        return {};
    }
}

void ExecutionDocsTableModel::set_rows(QList<ExecutionDocRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void ExecutionDocsTableModel::set_all_checked(bool checked)
{
    // With no rows the second index below would be for row -1 and invalid.
    if (m_rows.isEmpty())
        return;
    for (ExecutionDocRow &row : m_rows)
        row.checked = row.available && checked;
    // One signal covers the whole column instead of one for each row.
    Q_EMIT dataChanged(index(0, CheckColumn), index(int(m_rows.size()) - 1, CheckColumn), { Qt::CheckStateRole });
}

QList<ExecutionDocRow> ExecutionDocsTableModel::checked_rows() const
{
    QList<ExecutionDocRow> out;
    for (const ExecutionDocRow &row : m_rows) {
        // The tick alone is not relied on, since set_rows takes rows as they are given.
        if (row.checked && row.available)
            out << row;
    }
    return out;
}

bool ExecutionDocsTableModel::set_status(const QString &doc_id, const QString &status)
{
    for (int r = 0; r < m_rows.size(); ++r) {
        if (m_rows[r].id == doc_id) {
            m_rows[r].status = status;
            Q_EMIT dataChanged(index(r, StatusColumn), index(r, StatusColumn), { Qt::DisplayRole });
            return true;
        }
    }
    return false;
}

} // namespace vy
