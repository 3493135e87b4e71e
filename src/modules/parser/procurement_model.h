#pragma once

// Parsed procurement notices (table "procurements"), one row per registry
// number, and the store that adds them.

#include "storage/base.h"
#include "storage/session.h"

#include <QDate>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace vy {

// One parsed notice. Every field but id may be null (null QString, no date).
struct ProcurementData {
    qint64 id = 0;
    QString project_number; // the purchase's registry number; unique
    std::optional<QDate> publish_date;
    std::optional<QDate> application_deadline;
    std::optional<QDate> result_date;
    std::optional<QDate> contract_date;
    QString notice_name;
    QString customer_name;
    QString raw_data; // the parsed source data as text
};

db::Table procurements_table();
// Declares "procurements" on the shared Base; repeatable.
void register_procurement_tables();

ProcurementData procurement_from_row(const QVariantMap &row);

class ProcurementModel {
public:
    explicit ProcurementModel(db::SessionFactory factory);

    // `data` maps column names (all but id) to values; dates may be QDate,
    // QDateTime or ISO text. The stored row when one with the same
    // project_number exists, else the row inserted. Never throws: any
    // failure (an unknown column, an unreadable date, a concurrent insert
    // of the same number) is logged and gives nothing.
    std::optional<ProcurementData> add_procurement(const QVariantMap &data);

    const db::SessionFactory &session_factory() const { return m_factory; }

private:
    db::SessionFactory m_factory;
};

} // namespace vy
