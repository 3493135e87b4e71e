/*
 * Keeps a list of document rows behind Qt's table model interface; set_rows replaces the list, and
 * the size methods report it to the attached views.
 */
#include "modules/contracts/execution_docs_table_model.h"

namespace vy {

std::optional<ExecutionDocRow> ExecutionDocRow::from_json(const nlohmann::ordered_json &) { return std::nullopt; }
std::optional<QString> ExecutionDocRow::address() const { return std::nullopt; }
QList<ExecutionDocRow> execution_doc_rows(const nlohmann::ordered_json &) { return {}; }
QString format_doc_size(std::optional<qint64>) { return {}; }

// A table's cells have no children, so a valid parent gives 0 here and in columnCount.
int ExecutionDocsTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }
int ExecutionDocsTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }
QVariant ExecutionDocsTableModel::data(const QModelIndex &, int) const { return {}; }
bool ExecutionDocsTableModel::setData(const QModelIndex &, const QVariant &, int) { return false; }
Qt::ItemFlags ExecutionDocsTableModel::flags(const QModelIndex &) const { return Qt::ItemIsEnabled; }
QVariant ExecutionDocsTableModel::headerData(int, Qt::Orientation, int) const { return {}; }
// The list is swapped between the two reset calls, which make attached views drop their old
// indexes and read the sizes again; a swap outside them would leave views pointing at rows that
// are gone.
void ExecutionDocsTableModel::set_rows(QList<ExecutionDocRow> rows) { beginResetModel(); m_rows = std::move(rows); endResetModel(); }
void ExecutionDocsTableModel::set_all_checked(bool) { }
QList<ExecutionDocRow> ExecutionDocsTableModel::checked_rows() const { return {}; }
bool ExecutionDocsTableModel::set_status(const QString &, const QString &) { return false; }

} // namespace vy
