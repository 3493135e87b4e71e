/*
 * Stores parsed notices as rows of one table and reads them back as ProcurementData. The table's
 * shape is declared once and registered on the shared Base. add_procurement opens a session, looks
 * for a row with the same number and otherwise builds an INSERT from the caller's map, commits it
 * and reads the new row back. Values pass through bound on the way in, which also decides which
 * columns a caller may name; rows pass through procurement_from_row on the way out.
 */
#include "modules/parser/procurement_model.h"

#include "storage/aware_datetime.h"
#include "storage/db_error.h"
#include "log/log.h"

#include <exception>
#include <utility>

namespace vy {

using db::Column;
using db::ColumnType;

namespace {

// The SQL strings below spell the table name out themselves, so a rename has to reach them too.
const QString kTable = QStringLiteral("procurements");

// Together with text_columns this decides which keys bound accepts: a column added to
// procurements_table must also go into one of the two lists, or add_procurement refuses it.
const QStringList &date_columns()
{
    static const QStringList names { QStringLiteral("publish_date"), QStringLiteral("application_deadline"),
        QStringLiteral("result_date"), QStringLiteral("contract_date") };
    return names;
}

const QStringList &text_columns()
{
    static const QStringList names { QStringLiteral("project_number"), QStringLiteral("notice_name"),
        QStringLiteral("customer_name"), QStringLiteral("raw_data") };
    return names;
}

// The value to bind for one column of the caller's dictionary.
QVariant bound(const QString &column, const QVariant &value)
{
    if (date_columns().contains(column)) {
        // A null date is stored as null, but a value that is present and unreadable throws, so a
        // bad date stops the insert instead of being saved as an empty one.
        if (value.isNull())
            return db::date_to_db(std::nullopt);
        const auto d = db::date_from_db(value);
        if (!d)
            throw db::DbError(QStringLiteral("procurements.%1: '%2' is not a date").arg(column, value.toString()));
        return db::date_to_db(d);
    }
    if (text_columns().contains(column))
        return db::text_to_db(db::text_from_db(value));
    // The key "id" ends here as well, since it is in neither list: ids come from the insert, not
    // from the caller.
    throw db::DbError(QStringLiteral("procurements has no column '%1'").arg(column));
}

// The unique index on project_number leaves at most one match; the ordering makes the lowest id
// win in a table that lacks the index.
std::optional<ProcurementData> find_by_number(db::Session &session, const QString &number)
{
    const auto row = session.fetch_one(
        QStringLiteral("SELECT * FROM \"procurements\" WHERE \"project_number\" = ? ORDER BY \"id\""), { number });
    if (!row)
        return std::nullopt;
    return procurement_from_row(*row);
}

} // namespace

db::Table procurements_table()
{
    return db::Table {
        .name = kTable,
        .columns = {
            Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            Column { .name = QStringLiteral("project_number"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("publish_date"), .type = ColumnType::Date },
            Column { .name = QStringLiteral("application_deadline"), .type = ColumnType::Date },
            Column { .name = QStringLiteral("result_date"), .type = ColumnType::Date },
            Column { .name = QStringLiteral("contract_date"), .type = ColumnType::Date },
            Column { .name = QStringLiteral("notice_name"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("customer_name"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("raw_data"), .type = ColumnType::Text },
        },
        .indexes = { db::Index { .columns = { QStringLiteral("project_number") }, .unique = true } },
    };
}

void register_procurement_tables()
{
    db::Base::register_table(procurements_table());
}

ProcurementData procurement_from_row(const QVariantMap &row)
{
    // Fields are looked up by column name, so the column order behind SELECT * does not matter. A
    // row without "id" gives id 0.
    ProcurementData p;
    p.id = row.value(QStringLiteral("id")).toLongLong();
    p.project_number = db::text_from_db(row.value(QStringLiteral("project_number")));
    p.publish_date = db::date_from_db(row.value(QStringLiteral("publish_date")));
    p.application_deadline = db::date_from_db(row.value(QStringLiteral("application_deadline")));
    p.result_date = db::date_from_db(row.value(QStringLiteral("result_date")));
    p.contract_date = db::date_from_db(row.value(QStringLiteral("contract_date")));
    p.notice_name = db::text_from_db(row.value(QStringLiteral("notice_name")));
    p.customer_name = db::text_from_db(row.value(QStringLiteral("customer_name")));
    p.raw_data = db::text_from_db(row.value(QStringLiteral("raw_data")));
    return p;
}

ProcurementModel::ProcurementModel(db::SessionFactory factory)
    : m_factory(std::move(factory))
{
    VY_LOG_INFO("[procurements] Active workspace DB = {}", m_factory.vy_db_role());
}

std::optional<ProcurementData> ProcurementModel::add_procurement(const QVariantMap &data)
{
    try {
        db::Session session = m_factory.open();
        const QString number = db::text_from_db(data.value(QStringLiteral("project_number")));
        // Without a number there is nothing to match, so such a notice goes straight to the
        // insert.
        if (!number.isNull()) {
            if (auto existing = find_by_number(session, number)) {
                VY_LOG_WARNING("Запись с номером {} уже существует — возврат существующей записи", number);
                // The other values in data are not merged into the stored row; they are dropped.
                return existing;
            }
        }
        QStringList columns;
        QStringList marks;
        QVariantList values;
        // The three lists grow in step, so the nth mark belongs to the nth value. bound runs first
        // and throws for an unknown key, so only listed column names reach the SQL text. Keys
        // notice_name and project_number give two quoted names and "?, ?".
        for (auto it = data.cbegin(); it != data.cend(); ++it) {
            values << bound(it.key(), it.value());
            columns << db::quote_identifier(it.key());
            marks << QStringLiteral("?");
        }
        // An empty map has no column list to write, so the row is made from the defaults alone.
        const QString sql = columns.isEmpty()
            ? QStringLiteral("INSERT INTO \"procurements\" DEFAULT VALUES")
            : QStringLiteral("INSERT INTO \"procurements\" (%1) VALUES (%2)")
                  .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
        // Two callers may both find no row for a number; the unique index then makes the later
        // insert throw, which ends in the handlers below.
        const qint64 id = session.insert_returning_id(sql, values);
        session.commit();
        // The caller gets the values as the database holds them. The commit is already done here,
        // so a failed read gives nothing although the row stays.
        const auto row = session.fetch_one(QStringLiteral("SELECT * FROM \"procurements\" WHERE \"id\" = ?"), { id });
        if (!row)
            throw db::DbError(QStringLiteral("the procurement just added (id=%1) cannot be read back").arg(id));
        ProcurementData stored = procurement_from_row(*row);
        VY_LOG_INFO("Закупка добавлена в БД, id={}, номер={}", stored.id, stored.project_number);
        return stored;
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("Ошибка при добавлении закупки: {}\n  {}", e.what(), log::describe_exception(e));
    } catch (...) {
        VY_LOG_CRITICAL("Ошибка при добавлении закупки: unknown exception");
    }
    return std::nullopt;
}

} // namespace vy
