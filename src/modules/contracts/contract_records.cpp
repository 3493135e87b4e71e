/*
 * Describes the four contract tables and converts between their rows and the record types. Reading
 * is lenient: a value that cannot be read becomes absent, zero or invalid, depending on the field.
 * Writing is strict: contract_column_value() finds the column's type in contracts_table() and
 * throws std::invalid_argument for a value that does not fit. A contract can be built from a map
 * through RowCursor or from an indexed row through ContractRowReader; both feed
 * contract_from_values(), which relies on the order of contract_fields().
 */
#include "modules/contracts/contract_records.h"

#include "storage/session.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vy {

using db::Column;
using db::ColumnType;
using db::Index;

namespace {

const QString kNow = QStringLiteral("CURRENT_TIMESTAMP");

Column key_column()
{
    return Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .nullable = false, .primary_key = true };
}

Column timestamp_column(const char *name)
{
    // Not nullable, but with the database's current time as default, so an insert may leave the
    // column out.
    return Column {
        .name = QString::fromLatin1(name), .type = ColumnType::DateTime, .nullable = false, .default_sql = kNow
    };
}

Column column(const char *name, ColumnType type, bool nullable = true, const QString &references = {})
{
    // references has the form table(column), such as projects(id); empty means no foreign key.
    return Column { .name = QString::fromLatin1(name), .type = type, .nullable = nullable, .references = references };
}

// ---- reading values as the two drivers hand them out -----------------------

bool is_null(const QVariant &v)
{
    // Covers both a column the row does not have and a stored NULL.
    return !v.isValid() || v.isNull();
}

std::optional<QString> opt_text(const QVariant &v)
{
    if (is_null(v))
        return std::nullopt;
    // An empty text stays an empty text, distinct from an absent one.
    return v.toString();
}

std::optional<qint64> opt_int(const QVariant &v)
{
    if (is_null(v))
        return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    // Text that is no number reads as absent instead of as 0.
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<double> opt_double(const QVariant &v)
{
    if (is_null(v))
        return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    // NaN and infinity count as absent too, so sums over the records are not spoilt by them.
    return ok && std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// The number written by `count` digits at `at`, or -1.
int digits_at(QStringView s, qsizetype at, qsizetype count)
{
    // The caller must have checked that s reaches at + count; nothing here tests the length.
    int n = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = s[i].unicode();
        // Plain ASCII digits only: a sign, a space or a digit of another script gives -1. "26"
        // builds up as 2, then 2 * 10 + 6.
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c - u'0');
    }
    return n;
}

// "yyyy-MM-dd" at the start of s; whole lists are read, so the usual form
// is parsed by hand rather than by the general ISO reader.
QDate leading_iso_date(QStringView s)
{
    // The length test comes first because the fixed positions are read after it. Text after the
    // tenth character is ignored, so "2026-03-05 10:00" gives 5 March 2026.
    if (s.size() < 10 || s[4] != u'-' || s[7] != u'-')
        return {};
    const int y = digits_at(s, 0, 4), m = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
    if (y < 0 || m < 0 || d < 0)
        return {};
    // An impossible day such as 30 February passes the digit checks and comes out as an invalid
    // QDate.
    return QDate(y, m, d);
}

// "yyyy-MM-dd HH:mm:ss[.fraction]" without a zone, as the store writes it.
QDateTime plain_timestamp(QStringView s)
{
    // 19 characters reach to the end of the seconds, which makes the fixed positions below
    // readable.
    if (s.size() < 19 || (s[10] != u' ' && s[10] != u'T') || s[13] != u':' || s[16] != u':')
        return {};
    const QDate date = leading_iso_date(s);
    const int h = digits_at(s, 11, 2), mi = digits_at(s, 14, 2), sec = digits_at(s, 17, 2);
    if (!date.isValid() || h < 0 || mi < 0 || sec < 0)
        return {};
    int ms = 0;
    if (s.size() > 19) {
        // A "Z" or an offset after the seconds is refused here, as is a point with nothing after
        // it; timestamp() then tries the general reader.
        if (s[19] != u'.' || s.size() == 20)
            return {};
        // The whole tail is checked, not just the three digits used, so a zone behind the fraction
        // is not silently dropped.
        for (qsizetype i = 20; i < s.size(); ++i) {
            if (digits_at(s, i, 1) < 0)
                return {};
        }
        // Scales the fraction to milliseconds: ".5" reads 5 and is multiplied by ten twice, giving
        // 500; ".123456" is cut to 123, not rounded.
        const qsizetype n = std::min<qsizetype>(3, s.size() - 20);
        ms = digits_at(s, 20, n);
        for (qsizetype i = n; i < 3; ++i)
            ms *= 10;
    }
    const QTime time(h, mi, sec, ms);
    // QTime rejects values such as hour 25, and the result is then invalid.
    return time.isValid() ? QDateTime(date, time, Qt::UTC) : QDateTime();
}

// SQLite hands dates out as text, PostgreSQL as QDate.
std::optional<QDate> opt_date(const QVariant &v)
{
    if (is_null(v))
        return std::nullopt;
    // Stays invalid for a type not listed, which ends as absent. The view over the temporary text
    // is used only within its own statement.
    QDate d;
    if (v.typeId() == QMetaType::QDate)
        d = v.toDate();
    else if (v.typeId() == QMetaType::QDateTime)
        d = v.toDateTime().date();
    else if (v.typeId() == QMetaType::QString)
        d = leading_iso_date(QStringView(v.toString()).trimmed());
    return d.isValid() ? std::optional<QDate>(d) : std::nullopt;
}

// A stored naive date-time is UTC; the drivers give it as local time (or as
// text), so its fields are taken as they stand.
QDateTime as_naive_utc(const QDateTime &dt)
{
    if (!dt.isValid())
        return {};
    // The clock reading is relabelled, not converted: 10:00 local becomes 10:00 UTC. A time with
    // its own offset is converted below, so 10:00 at +03:00 becomes 07:00 UTC.
    if (dt.timeSpec() == Qt::LocalTime)
        return QDateTime(dt.date(), dt.time(), Qt::UTC);
    return dt.toUTC();
}

// Gives a UTC date-time, or an invalid one for NULL, unreadable text and types other than
// date-time and text. A plain QDate is among those refused.
QDateTime timestamp(const QVariant &v)
{
    if (is_null(v))
        return {};
    if (v.typeId() == QMetaType::QDateTime)
        return as_naive_utc(v.toDateTime());
    if (v.typeId() != QMetaType::QString)
        return {};
    const QString text = v.toString().trimmed();
    const QDateTime plain = plain_timestamp(text);
    if (plain.isValid())
        return plain;
    // Reached by texts with a zone. The reader gives local time for a text without one, and
    // as_naive_utc() then keeps its clock reading.
    return as_naive_utc(QDateTime::fromString(text, Qt::ISODateWithMs));
}

// Reads a row's values by name in ascending name order with one forward walk
// over the (sorted) map; a name out of order is looked up directly. A missing
// column gives an invalid QVariant.
class RowCursor {
public:
    explicit RowCursor(const QVariantMap &row)
        : m_row(row)
        , m_it(row.constBegin())
    {
    }

    const QVariant &value(QStringView name)
    {
        // The function returns a reference, so the value for a missing column must outlive the
        // call.
        static const QVariant missing;
        if (m_it != m_row.constEnd() && QStringView(m_it.key()) > name) {
            const auto found = m_row.constFind(name.toString());
            return found == m_row.constEnd() ? missing : *found;
        }
        // Passes over columns nobody asked for. The iterator stays on the entry it finds, so
        // asking for the same name again finds it again.
        while (m_it != m_row.constEnd() && QStringView(m_it.key()) < name)
            ++m_it;
        if (m_it != m_row.constEnd() && QStringView(m_it.key()) == name)
            return *m_it;
        return missing;
    }

private:
    // Held by reference: the map must outlive the cursor and stay unchanged while the iterator is
    // in use.
    const QVariantMap &m_row;
    QVariantMap::const_iterator m_it;
};

qint64 required_int(const QVariant &v)
{
    // Zero stands for a missing, NULL or unreadable number, so a record with id 0 had no usable id
    // in its row.
    return opt_int(v).value_or(0);
}

// ---- converting caller values to column values ------------------------------

[[noreturn]] void bad_value(const QString &column, const QVariant &value)
{
    // At most 60 characters of the value go into the message. Callers count on this never
    // returning: date_value() dereferences its optional right after the call.
    throw std::invalid_argument(
        QStringLiteral("value %1 does not fit column %2").arg(value.toString().left(60), column).toStdString());
}

bool is_blank_text(const QVariant &v)
{
    // The date, number and timestamp converters take blank text, such as an empty input field, as
    // NULL.
    return v.typeId() == QMetaType::QString && v.toString().trimmed().isEmpty();
}

QVariant date_value(const QString &column, const QVariant &v)
{
    // A null that still carries the QDate type, unlike the untyped one contract_column_value()
    // returns for a null input.
    if (is_blank_text(v))
        return QVariant(QMetaType::fromType<QDate>());
    // Accepts what reading accepts: a QDate, the day of a date-time, or text starting with
    // yyyy-MM-dd.
    const std::optional<QDate> d = opt_date(v);
    if (!d)
        bad_value(column, v);
    return *d;
}

QVariant number_value(const QString &column, const QVariant &v, bool integral)
{
    if (is_blank_text(v))
        return integral ? QVariant(QMetaType::fromType<qlonglong>()) : QVariant(QMetaType::fromType<double>());
    // QVariant would turn true into 1 without complaint, so a flag given for a number column is
    // refused first.
    if (v.typeId() == QMetaType::Bool)
        bad_value(column, v);
    bool ok = false;
    if (integral) {
        const qlonglong n = v.toLongLong(&ok);
        if (!ok)
            bad_value(column, v);
        return n;
    }
    const double d = v.toDouble(&ok);
    // "nan" and "inf" can convert successfully, so the finite check is needed besides ok.
    if (!ok || !std::isfinite(d))
        bad_value(column, v);
    return d;
}

QVariant bool_value(const QString &column, const QVariant &v)
{
    // Only a bool or one of these integer types is taken, non-zero meaning true. Text is refused,
    // blank text included, as are floating-point numbers.
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toBool();
    default:
        bad_value(column, v);
    }
}

QVariant timestamp_value_of(const QString &column, const QVariant &v)
{
    if (is_blank_text(v))
        return QVariant(QMetaType::fromType<QString>());
    // Goes through timestamp(), so a local QDateTime keeps its clock reading and is labelled UTC;
    // contract_timestamp_value() on its own would shift it to UTC.
    const QDateTime dt = timestamp(v);
    if (!dt.isValid())
        bad_value(column, v);
    return contract_timestamp_value(dt);
}

} // namespace

// contract_column_value() takes names and types from here, so a column added here becomes settable
// at once. Reading it also needs an entry in contract_fields() and a line in
// contract_from_values().
db::Table contracts_table()
{
    // The unique index on project_id allows one contract per project. The column is nullable, and
    // SQL's NULLs do not collide in such an index by default, so many contracts may have no
    // project.
    return { .name = QStringLiteral("contracts"),
        .columns = { key_column(), column("project_id", ColumnType::Integer, true, QStringLiteral("projects(id)")),
            column("contract_number", ColumnType::String, false), column("purchase_number", ColumnType::String),
            column("contract_reestr_number", ColumnType::String), column("date_start", ColumnType::Date),
            column("date_end", ColumnType::Date), column("project_number", ColumnType::String),
            column("project_name", ColumnType::String), column("customer_name", ColumnType::String),
            column("city", ColumnType::String), column("subject", ColumnType::String),
            column("date_signed", ColumnType::Date), column("deadline", ColumnType::Date),
            column("status", ColumnType::String), column("contract_price", ColumnType::Float),
            column("performance_security_amount", ColumnType::Float),
            Column { .name = QStringLiteral("is_active"),
                .type = ColumnType::Boolean,
                .nullable = false,
                .default_sql = QStringLiteral("1") },
            timestamp_column("created_at"), timestamp_column("updated_at") },
        .indexes = { Index { .columns = { QStringLiteral("project_id") }, .unique = true },
            Index { .columns = { QStringLiteral("purchase_number") } },
            Index { .columns = { QStringLiteral("contract_reestr_number") } } } };
}

db::Table contract_spec_items_table()
{
    // The default for source is SQL text, so its single quotes belong to the value. name_original
    // is required, while name_user may be absent.
    return { .name = QStringLiteral("contract_spec_items"),
        .columns = { key_column(), column("contract_id", ColumnType::Integer, false, QStringLiteral("contracts(id)")),
            column("line_no", ColumnType::Integer, false),
            Column { .name = QStringLiteral("source"),
                .type = ColumnType::String,
                .nullable = false,
                .default_sql = QStringLiteral("'project_tz'") },
            column("origin_key", ColumnType::String), column("name_original", ColumnType::Text, false),
            column("name_user", ColumnType::Text), column("unit", ColumnType::String), column("qty", ColumnType::Float),
            column("unit_price", ColumnType::Float), timestamp_column("created_at"), timestamp_column("updated_at") },
        .indexes = { Index { .columns = { QStringLiteral("contract_id") } } } };
}

db::Table contract_spec_audit_table()
{
    // Index names as the audit migration creates them, so it finds them present.
    return { .name = QStringLiteral("contract_spec_audit"),
        .columns = { key_column(), column("contract_id", ColumnType::Integer, false, QStringLiteral("contracts(id)")),
            column("spec_item_id", ColumnType::Integer, true, QStringLiteral("contract_spec_items(id)")),
            column("field_name", ColumnType::String, false), column("old_value", ColumnType::Text),
            column("new_value", ColumnType::Text), column("user_id", ColumnType::String),
            column("user_email", ColumnType::Text), timestamp_column("created_at") },
        .indexes = { Index { .name = QStringLiteral("idx_contract_spec_audit_contract_id"),
                         .columns = { QStringLiteral("contract_id") } },
            Index { .name = QStringLiteral("idx_contract_spec_audit_created_at"),
                .columns = { QStringLiteral("created_at") } } } };
}

db::Table contract_shipment_facts_table()
{
    // spec_item_id is nullable, so a shipment can belong to a contract without naming one of its
    // items.
    return { .name = QStringLiteral("contract_shipment_facts"),
        .columns = { key_column(), column("contract_id", ColumnType::Integer, false, QStringLiteral("contracts(id)")),
            column("spec_item_id", ColumnType::Integer, true, QStringLiteral("contract_spec_items(id)")),
            column("source", ColumnType::String), column("shipped_date", ColumnType::Date),
            column("shipped_qty", ColumnType::Float), column("shipped_sum", ColumnType::Float),
            column("shipped_comment", ColumnType::Text), timestamp_column("created_at"),
            column("created_by", ColumnType::String) },
        .indexes = { Index { .columns = { QStringLiteral("contract_id") } } } };
}

namespace {

// The columns a contract is read from, in ascending name order.
const QStringList &contract_fields()
{
    // Two rules hang on this order. It must stay ascending for the forward walk of RowCursor, and
    // each position is a number used in contract_from_values(), so a new name shifts the numbers
    // after it.
    static const QStringList names { QStringLiteral("city"), QStringLiteral("contract_number"),
        QStringLiteral("contract_price"), QStringLiteral("contract_reestr_number"), QStringLiteral("created_at"),
        QStringLiteral("customer_name"), QStringLiteral("date_end"), QStringLiteral("date_signed"),
        QStringLiteral("date_start"), QStringLiteral("deadline"), QStringLiteral("id"), QStringLiteral("is_active"),
        QStringLiteral("performance_security_amount"), QStringLiteral("project_id"), QStringLiteral("project_name"),
        QStringLiteral("project_number"), QStringLiteral("purchase_number"), QStringLiteral("status"),
        QStringLiteral("subject"), QStringLiteral("updated_at") };
    return names;
}

// A contract from one row; `value(i)` gives the value of contract_fields()[i],
// an invalid QVariant when the row has no such column.
template <typename Value> Contract contract_from_values(Value &&value)
{
    // The numbers are positions in contract_fields(): 0 is city, 10 is id, 19 is updated_at. A
    // wrong one would compile and fill the field from another column.
    Contract c;
    c.city = opt_text(value(0));
    c.contract_number = value(1).toString();
    c.contract_price = opt_double(value(2));
    c.contract_reestr_number = opt_text(value(3));
    c.created_at = timestamp(value(4));
    c.customer_name = opt_text(value(5));
    c.date_end = opt_date(value(6));
    c.date_signed = opt_date(value(7));
    c.date_start = opt_date(value(8));
    c.deadline = opt_date(value(9));
    c.id = required_int(value(10));
    // A table from before the flag existed lists every contract.
    const QVariant active = value(11);
    // A missing column gives true, a stored NULL gives false, and otherwise the value decides.
    c.is_active = !active.isValid() || (!active.isNull() && active.toBool());
    c.performance_security_amount = opt_double(value(12));
    c.project_id = opt_int(value(13));
    c.project_name = opt_text(value(14));
    c.project_number = opt_text(value(15));
    c.purchase_number = opt_text(value(16));
    c.status = opt_text(value(17));
    c.subject = opt_text(value(18));
    c.updated_at = timestamp(value(19));
    return c;
}

} // namespace

Contract contract_from_row(const QVariantMap &row)
{
    // Read in key order: every lookup continues where the previous one ended.
    RowCursor r(row);
    const QStringList &names = contract_fields();
    // The return type is spelled out to pass the cursor's reference on; a plain lambda would copy
    // each QVariant.
    return contract_from_values([&](int i) -> const QVariant & { return r.value(names.at(i)); });
}

ContractRowReader::ContractRowReader(const db::RowColumns &columns)
{
    // Looks the names up once, so that reading many rows needs no search by name. The list runs
    // parallel to contract_fields().
    for (const QString &name : contract_fields())
        m_field_columns << columns.index_of(name);
}

Contract ContractRowReader::read(const db::IndexedRow &row) const
{
    // The row must have the column layout given to the constructor, since only positions are used
    // here.
    return contract_from_values([&](int i) { return row.value(m_field_columns.at(i)); });
}

ContractSpecItem contract_spec_item_from_row(const QVariantMap &row)
{
    // Looks each column up by name, so the order of these lines is free. A missing column gives an
    // invalid QVariant, which ends as zero, empty text, an absent value or an invalid time,
    // depending on the field.
    ContractSpecItem s;
    s.id = required_int(row.value(QStringLiteral("id")));
    s.contract_id = required_int(row.value(QStringLiteral("contract_id")));
    s.line_no = int(required_int(row.value(QStringLiteral("line_no"))));
    s.source = row.value(QStringLiteral("source")).toString();
    s.origin_key = opt_text(row.value(QStringLiteral("origin_key")));
    s.name_original = row.value(QStringLiteral("name_original")).toString();
    s.name_user = opt_text(row.value(QStringLiteral("name_user")));
    s.unit = opt_text(row.value(QStringLiteral("unit")));
    s.qty = opt_double(row.value(QStringLiteral("qty")));
    s.unit_price = opt_double(row.value(QStringLiteral("unit_price")));
    s.created_at = timestamp(row.value(QStringLiteral("created_at")));
    s.updated_at = timestamp(row.value(QStringLiteral("updated_at")));
    return s;
}

ContractSpecAudit contract_spec_audit_from_row(const QVariantMap &row)
{
    ContractSpecAudit a;
    a.id = required_int(row.value(QStringLiteral("id")));
    a.contract_id = required_int(row.value(QStringLiteral("contract_id")));
    // Optional, so an entry without a specification item stays distinct from one with id 0.
    a.spec_item_id = opt_int(row.value(QStringLiteral("spec_item_id")));
    a.field_name = row.value(QStringLiteral("field_name")).toString();
    a.old_value = opt_text(row.value(QStringLiteral("old_value")));
    a.new_value = opt_text(row.value(QStringLiteral("new_value")));
    a.user_id = opt_text(row.value(QStringLiteral("user_id")));
    a.user_email = opt_text(row.value(QStringLiteral("user_email")));
    a.created_at = timestamp(row.value(QStringLiteral("created_at")));
    return a;
}

ContractShipmentFact contract_shipment_fact_from_row(const QVariantMap &row)
{
    ContractShipmentFact f;
    f.id = required_int(row.value(QStringLiteral("id")));
    f.contract_id = required_int(row.value(QStringLiteral("contract_id")));
    f.spec_item_id = opt_int(row.value(QStringLiteral("spec_item_id")));
    f.source = opt_text(row.value(QStringLiteral("source")));
    f.shipped_date = opt_date(row.value(QStringLiteral("shipped_date")));
    // Quantity and sum stay absent when NULL, which keeps "not recorded" apart from a shipment of
    // 0.
    f.shipped_qty = opt_double(row.value(QStringLiteral("shipped_qty")));
    f.shipped_sum = opt_double(row.value(QStringLiteral("shipped_sum")));
    f.shipped_comment = opt_text(row.value(QStringLiteral("shipped_comment")));
    f.created_at = timestamp(row.value(QStringLiteral("created_at")));
    f.created_by = opt_text(row.value(QStringLiteral("created_by")));
    return f;
}

QDateTime contract_utc_now()
{
    return QDateTime::currentDateTimeUtc();
}

// Writes UTC text of fixed width: 10:00 at +03:00 on 5 March 2026 becomes "2026-03-05
// 07:00:00.000". For four-digit years the order of such texts is the order of the times, and
// plain_timestamp() reads the form back.
QVariant contract_timestamp_value(const QDateTime &at)
{
    // A null of text type, matching the text returned for a valid time.
    if (!at.isValid())
        return QVariant(QMetaType::fromType<QString>());
    // Text, not QDateTime: the PostgreSQL driver would move a QDateTime into
    // the server's time zone, and SQLite would store it with a "Z".
    return at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QVariant contract_column_value(const QString &column, const QVariant &value)
{
    // Built on the first call and kept, so later calls do not assemble the table again.
    static const db::Table table = contracts_table();
    for (const Column &c : table.columns) {
        // The primary key is passed over, so a request to set id ends in the exception below, like
        // an unknown name.
        if (c.name != column || c.primary_key)
            continue;
        // Comes before the type checks and does not look at nullable, so a NULL for a required
        // column is passed on from here.
        if (is_null(value))
            return QVariant();
        switch (c.type) {
        case ColumnType::Integer:
        case ColumnType::BigInteger:
            return number_value(column, value, true);
        case ColumnType::Float:
            return number_value(column, value, false);
        case ColumnType::Date:
            return date_value(column, value);
        case ColumnType::DateTime:
            return timestamp_value_of(column, value);
        case ColumnType::Boolean:
            return bool_value(column, value);
        case ColumnType::Text:
        case ColumnType::String:
            // Text is taken as it stands: blank text stays text here and does not become NULL.
            return value.toString();
        }
    }
    throw std::invalid_argument(QStringLiteral("contracts has no settable column %1").arg(column).toStdString());
}

std::optional<Contract> read_contract(db::Session &session, qint64 id)
{
    // Columns are matched by name afterwards, so SELECT * works with extra or missing columns.
    const auto row = session.fetch_one(QStringLiteral("SELECT * FROM contracts WHERE id = ?"), { id });
    if (!row)
        return std::nullopt;
    return contract_from_row(*row);
}

std::optional<Contract> read_contract_of_project(db::Session &session, qint64 project_id)
{
    // The unique index leaves one row at most; in a table without it the latest updated_at sorts
    // first, and the higher id breaks a tie.
    const auto row = session.fetch_one(QStringLiteral("SELECT * FROM contracts WHERE project_id = ? "
                                                      "ORDER BY updated_at DESC, id DESC"),
        { project_id });
    if (!row)
        return std::nullopt;
    return contract_from_row(*row);
}

} // namespace vy
