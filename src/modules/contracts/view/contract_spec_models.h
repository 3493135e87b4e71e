#pragma once

// Table models of a contract's specification: the grid of its lines with
// their shipment statistics (a compact layout for the details panel, the full
// one for the specification window) and the read-only change log. Every
// accepted edit of the grid is written at once through the specification
// service, one session per edit, on the GUI thread.

#include "storage/session.h"
#include "modules/contracts/contract_spec_service.h"
#include "modules/project/money.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

namespace vy {

// Column keys of the grid, in the full layout's order.
namespace spec_columns {
inline const QString LINE_NO = QStringLiteral("line_no");
inline const QString NAME = QStringLiteral("name");
inline const QString UNIT = QStringLiteral("unit");
inline const QString QTY = QStringLiteral("qty");
inline const QString UNIT_PRICE = QStringLiteral("unit_price");
inline const QString TOTAL = QStringLiteral("total");
inline const QString SHIPPED_QTY = QStringLiteral("shipped_qty");
inline const QString REMAINING_QTY = QStringLiteral("remaining_qty");
inline const QString SHIPPED_SUM = QStringLiteral("shipped_sum");
inline const QString REMAINING_SUM = QStringLiteral("remaining_sum");
inline const QString LAST_SHIPPED = QStringLiteral("last_shipped");
} // namespace spec_columns

// The two layouts, their fixed widths in pixels (the name column has none and
// takes the rest) and the columns a user may always edit.
extern const QStringList SPEC_COLUMNS_COMPACT;
extern const QStringList SPEC_COLUMNS_FULL;
extern const QHash<QString, int> SPEC_FIXED_WIDTHS_COMPACT;
extern const QHash<QString, int> SPEC_FIXED_WIDTHS_FULL;
extern const QSet<QString> SPEC_EDITABLE_COLUMNS_BASE;

// Header text, header tooltip (empty for none) and alignment of a column key.
QString spec_column_header(const QString &key);
QString spec_column_tooltip(const QString &key);
Qt::Alignment spec_column_alignment(const QString &key);

// Cell forms of the grid (and of the page's summaries): empty for an invalid
// or empty value, a value that is not a number as its text. Number form is
// printf's %g ("10", "0.5", "1.5e+06"); money form two places, half to even on
// the shortest decimal text, no grouping ("0.30", "1234567.80").
QString spec_number_text(const QVariant &value);
QString spec_money_text(const QVariant &value);
QString spec_money_text(const Decimal &value);

// A line's total: quantity × unit price, each read exactly from its shortest
// decimal text and multiplied as decimals, so that the grid's "Сумма" and the
// execution summary show one amount. Nothing without both.
std::optional<Decimal> spec_line_total(const ContractSpecItem &line);

using SpecUserContextProvider = std::function<SpecUserContext()>;
using SpecShipmentChanged = std::function<void()>;
// Asked before each write with the typed text; false refuses the edit (the
// guard tells the user why).
using SpecWriteGuard = std::function<bool(const QString &typed)>;

struct ContractSpecTableOptions {
    QStringList columns = SPEC_COLUMNS_FULL;
    QHash<QString, int> fixed_widths = SPEC_FIXED_WIDTHS_FULL;
    QSet<QString> editable_columns = SPEC_EDITABLE_COLUMNS_BASE;
    bool allow_shipped_edit = false; // adds shipped_qty to the editable set
    SpecShipmentChanged shipment_changed;
    SpecWriteGuard write_guard;
};

class ContractSpecTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ContractSpecTableModel(std::optional<db::SessionFactory> session_factory = std::nullopt,
        ContractSpecLines lines = {}, SpecUserContextProvider user_context_provider = {},
        ContractSpecTableOptions options = {}, QObject *parent = nullptr);

    const QStringList &columns() const { return m_columns; }
    const QHash<QString, int> &fixed_widths() const { return m_fixed_widths; }
    const QSet<QString> &editable_columns() const { return m_editable; }
    // The column of a key, -1 when the layout lacks it; the key of a column.
    int column_of(const QString &key) const { return int(m_columns.indexOf(key)); }
    QString key_of(int column) const { return m_columns.value(column); }

    void set_session_factory(std::optional<db::SessionFactory> factory);
    void set_shipment_changed_callback(SpecShipmentChanged callback);
    void set_user_context_provider(SpecUserContextProvider provider);

    // Replaces the lines in one reset; no lines also clear the statistics.
    void reset_rows(ContractSpecLines lines);
    const ContractSpecLines &lines() const { return m_lines; }
    // The line shown in a row, null for a row out of range.
    ContractSpecItemPtr line_at(int row) const;

    // Replaces the statistics and refreshes every cell in one notification.
    void set_shipment_stats(SpecShipmentStatsMap stats);
    SpecShipmentStatsMap shipment_stats() const { return m_stats; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

private:
    QString cell_text(const ContractSpecItem &line, const QString &key) const;
    SpecShipmentStats stats_of(const ContractSpecItem &line) const;
    std::optional<SpecUserContext> user_context() const;
    bool write_spec_item(int row, const SpecItemUpdate &update);
    bool write_manual_total(int row, double quantity);
    void refresh_cells(int row, const QStringList &keys);

    std::optional<db::SessionFactory> m_factory;
    ContractSpecLines m_lines;
    SpecUserContextProvider m_user_context_provider;
    SpecShipmentStatsMap m_stats;
    QStringList m_columns;
    QHash<QString, int> m_fixed_widths;
    QSet<QString> m_editable;
    SpecShipmentChanged m_shipment_changed;
    SpecWriteGuard m_write_guard;
};

// One entry of the change log, every field already text.
struct ContractSpecAuditRow {
    QString created_at;
    QString user;
    QString row_label;
    QString field_label;
    QString old_value;
    QString new_value;

    bool operator==(const ContractSpecAuditRow &) const = default;
};

class ContractSpecAuditTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ContractSpecAuditTableModel(QList<ContractSpecAuditRow> rows = {}, QObject *parent = nullptr);

    void set_rows(QList<ContractSpecAuditRow> rows);
    const QList<ContractSpecAuditRow> &rows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    QList<ContractSpecAuditRow> m_rows;
};

} // namespace vy
