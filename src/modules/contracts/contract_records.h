#pragma once

// The four contract tables and the plain records read from them. A record is
// a snapshot: it holds every column's value and outlives the session that read
// it; changes reach the database only through the store's operations.
//
// Timestamps are naive UTC date-times (a QDateTime in Qt::UTC; invalid when an
// old row holds none). Dates are plain calendar dates.

#include "storage/base.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace vy {

namespace db {
class IndexedRow;
class RowColumns;
class Session;
}

struct Contract {
    qint64 id = 0;
    std::optional<qint64> project_id;
    QString contract_number;
    std::optional<QString> purchase_number;
    std::optional<QString> contract_reestr_number;
    std::optional<QDate> date_start;
    std::optional<QDate> date_end;
    std::optional<QString> project_number;
    std::optional<QString> project_name;
    std::optional<QString> customer_name;
    std::optional<QString> city;
    std::optional<QString> subject;
    std::optional<QDate> date_signed;
    std::optional<QDate> deadline;
    std::optional<QString> status;
    std::optional<double> contract_price;
    std::optional<double> performance_security_amount;
    bool is_active = true;
    QDateTime created_at;
    QDateTime updated_at;

    bool operator==(const Contract &) const = default;
};

struct ContractSpecItem {
    qint64 id = 0;
    qint64 contract_id = 0;
    int line_no = 0;
    QString source;
    std::optional<QString> origin_key;
    QString name_original;
    std::optional<QString> name_user;
    std::optional<QString> unit;
    std::optional<double> qty;
    std::optional<double> unit_price;
    QDateTime created_at;
    QDateTime updated_at;

    bool operator==(const ContractSpecItem &) const = default;
};

struct ContractSpecAudit {
    qint64 id = 0;
    qint64 contract_id = 0;
    std::optional<qint64> spec_item_id;
    QString field_name;
    std::optional<QString> old_value;
    std::optional<QString> new_value;
    std::optional<QString> user_id;
    std::optional<QString> user_email;
    QDateTime created_at;

    bool operator==(const ContractSpecAudit &) const = default;
};

struct ContractShipmentFact {
    qint64 id = 0;
    qint64 contract_id = 0;
    std::optional<qint64> spec_item_id;
    std::optional<QString> source;
    std::optional<QDate> shipped_date;
    std::optional<double> shipped_qty;
    std::optional<double> shipped_sum;
    std::optional<QString> shipped_comment;
    QDateTime created_at;
    std::optional<QString> created_by;

    bool operator==(const ContractShipmentFact &) const = default;
};

// Table declarations, columns in declaration order.
db::Table contracts_table();
db::Table contract_spec_items_table();
db::Table contract_spec_audit_table();
db::Table contract_shipment_facts_table();

// Records from rows read with every column of their table. A value of the
// wrong type in an old row (text in a date column, say) reads as absent.
Contract contract_from_row(const QVariantMap &row);
ContractSpecItem contract_spec_item_from_row(const QVariantMap &row);
ContractSpecAudit contract_spec_audit_from_row(const QVariantMap &row);
ContractShipmentFact contract_shipment_fact_from_row(const QVariantMap &row);

// Reads "contracts" rows by column index, the columns matched to the record's
// fields once per query; gives what contract_from_row gives for the same row
// as a map.
class ContractRowReader {
public:
    explicit ContractRowReader(const db::RowColumns &columns);
    Contract read(const db::IndexedRow &row) const;

private:
    QList<int> m_field_columns; // per field, its column or -1
};

// The current UTC time as the contract tables store it.
QDateTime contract_utc_now();
// A timestamp as it is bound: naive UTC text "yyyy-MM-dd HH:mm:ss.zzz".
QVariant contract_timestamp_value(const QDateTime &at);

// The contracts-table value of a column given by a caller: dates from QDate,
// QDateTime or ISO text, numbers from numbers or numeric text, an empty text
// for a date or number counts as null. Throws std::invalid_argument for an
// unknown column or a value that is not of the column's kind.
QVariant contract_column_value(const QString &column, const QVariant &value);

// Reads the contract with this id, or nothing.
std::optional<Contract> read_contract(db::Session &session, qint64 id);
// Reads the contract of this project, or nothing.
std::optional<Contract> read_contract_of_project(db::Session &session, qint64 project_id);

} // namespace vy
