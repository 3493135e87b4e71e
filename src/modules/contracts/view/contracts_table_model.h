#pragma once

// The contracts page's list: one read-only row per active contract, built
// once when a list is applied, with the row colours of an urgent or a fully
// shipped contract. Rows keep the order they were given (the store's order);
// a sorting proxy on top reorders them by the sort values under Qt::UserRole.

#include "modules/contracts/contract_records.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

namespace vy {

struct ContractRow {
    std::optional<qint64> contract_id;
    QString number;
    QString registry_number;
    QString project;
    QString customer;
    QString city;
    QString subject;
    QString signed_at;
    QString completion_deadline;
    QString delivery_until;
    QString status;
    bool expiring_soon = false;
    bool fully_shipped = false;

    // The row of one contract; the flags are computed for `today` (the local
    // date when none is given).
    static ContractRow of(const Contract &contract, std::optional<QDate> today = std::nullopt);

    bool operator==(const ContractRow &) const = default;
};

// A list column: header text, key, and the width bounds the page's column
// controller gets.
struct ContractColumn {
    QString header;
    QString key;
    QString ContractRow::*field;
    int min_width;
    int max_width;
    bool stretch;
};

class ContractsTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static const std::vector<ContractColumn> &columns();

    explicit ContractsTableModel(QList<ContractRow> rows = {}, QObject *parent = nullptr);

    // The row's record, or nothing outside the list.
    std::optional<ContractRow> contract_at(int row) const;
    // The first row of the contract, or -1.
    int find_row_by_contract_id(qint64 contract_id) const;
    // Replaces every row in one model reset (nothing: no rows).
    void reset_rows(std::optional<QList<ContractRow>> rows);
    const QList<ContractRow> &rows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<ContractRow> m_rows;
};

// A date as the list shows it ("31.12.2026"); empty for none.
QString contract_date_text(const std::optional<QDate> &date);

} // namespace vy
