/*
 * Holds the rows behind two Qt tables, the lines of a contract specification and the rows of its
 * audit, together with the column sets for the first. Each model keeps its own list and replaces
 * it whole between beginResetModel and endResetModel, so attached views drop their old indexes.
 * ContractSpecTableModel also takes its session factory, user context provider and shipment
 * callback from outside, at construction or later through setters.
 */
#include "modules/contracts/contract_spec_models.h"

namespace vy {

const QStringList SPEC_COLUMNS_COMPACT { spec_columns::LINE_NO, spec_columns::NAME, spec_columns::UNIT,
    spec_columns::QTY, spec_columns::UNIT_PRICE, spec_columns::TOTAL };
// Built from the compact list, which therefore has to be defined above it: objects of one source
// file are initialised in the order they are written. The result has eleven columns, the six
// compact ones followed by five about shipment.
const QStringList SPEC_COLUMNS_FULL = SPEC_COLUMNS_COMPACT
    + QStringList { spec_columns::SHIPPED_QTY, spec_columns::REMAINING_QTY, spec_columns::SHIPPED_SUM,
          spec_columns::REMAINING_SUM, spec_columns::LAST_SHIPPED };
const QHash<QString, int> SPEC_FIXED_WIDTHS_COMPACT;
const QHash<QString, int> SPEC_FIXED_WIDTHS_FULL;
const QSet<QString> SPEC_EDITABLE_COLUMNS_BASE { spec_columns::NAME, spec_columns::UNIT_PRICE };

QString spec_column_header(const QString &) { return {}; }
QString spec_column_tooltip(const QString &) { return {}; }
Qt::Alignment spec_column_alignment(const QString &) { return Qt::AlignLeft; }
QString spec_number_text(const QVariant &) { return {}; }
QString spec_money_text(const QVariant &) { return {}; }

// The options arrive by value, so the callback can be moved out of them. The session factory may
// be absent here and be set later.
ContractSpecTableModel::ContractSpecTableModel(std::optional<db::SessionFactory> session_factory,
    ContractSpecLines lines, SpecUserContextProvider user_context_provider, ContractSpecTableOptions options,
    QObject *parent)
    : QAbstractTableModel(parent)
    , m_factory(std::move(session_factory))
    , m_lines(std::move(lines))
    , m_user_context_provider(std::move(user_context_provider))
    , m_columns(options.columns)
    , m_fixed_widths(options.fixed_widths)
    , m_editable(options.editable_columns)
    , m_shipment_changed(std::move(options.shipment_changed))
{
}

void ContractSpecTableModel::set_session_factory(std::optional<db::SessionFactory> factory) { m_factory = std::move(factory); }
void ContractSpecTableModel::set_shipment_changed_callback(SpecShipmentChanged callback) { m_shipment_changed = std::move(callback); }
void ContractSpecTableModel::set_user_context_provider(SpecUserContextProvider provider) { m_user_context_provider = std::move(provider); }
void ContractSpecTableModel::reset_rows(ContractSpecLines lines)
{
    // The number of rows may change, say from 5 lines to 2, so this is announced as a reset;
    // dataChanged would cover only cells that stay in place.
    beginResetModel();
    m_lines = std::move(lines);
    endResetModel();
}
// For a row outside the list value() gives a default element, here a null pointer, so callers must
// test the result.
ContractSpecItemPtr ContractSpecTableModel::line_at(int row) const { return m_lines.value(row); }
void ContractSpecTableModel::set_shipment_stats(SpecShipmentStatsMap stats) { m_stats = std::move(stats); }
// A valid parent means a cell, and cells of a flat table have no children, hence the 0. The size
// is narrowed because Qt's model interface counts in int.
int ContractSpecTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_lines.size()); }
int ContractSpecTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_columns.size()); }
QVariant ContractSpecTableModel::headerData(int, Qt::Orientation, int) const { return {}; }
QVariant ContractSpecTableModel::data(const QModelIndex &, int) const { return {}; }
Qt::ItemFlags ContractSpecTableModel::flags(const QModelIndex &) const { return Qt::ItemIsEnabled; }
bool ContractSpecTableModel::setData(const QModelIndex &, const QVariant &, int) { return false; }
QString ContractSpecTableModel::cell_text(const ContractSpecItem &, const QString &) const { return {}; }
SpecShipmentStats ContractSpecTableModel::stats_of(const ContractSpecItem &) const { return {}; }
std::optional<SpecUserContext> ContractSpecTableModel::user_context() const { return std::nullopt; }
bool ContractSpecTableModel::write_spec_item(int, const SpecItemUpdate &) { return false; }
bool ContractSpecTableModel::write_manual_total(int, double) { return false; }
void ContractSpecTableModel::refresh_cells(int, const QStringList &) { }

ContractSpecAuditTableModel::ContractSpecAuditTableModel(QList<ContractSpecAuditRow> rows, QObject *parent)
    : QAbstractTableModel(parent)
    , m_rows(std::move(rows))
{
}
void ContractSpecAuditTableModel::set_rows(QList<ContractSpecAuditRow> rows)
{
    // The rows are held by value, so the old ones are gone after the assignment and views must not
    // read between the two calls.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}
int ContractSpecAuditTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }
// The count does not depend on the rows, so an empty audit has six columns too.
int ContractSpecAuditTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 6; }
QVariant ContractSpecAuditTableModel::headerData(int, Qt::Orientation, int) const { return {}; }
QVariant ContractSpecAuditTableModel::data(const QModelIndex &, int) const { return {}; }
Qt::ItemFlags ContractSpecAuditTableModel::flags(const QModelIndex &) const { return Qt::ItemIsEnabled; }

} // namespace vy
