/*
 * Translates project and event records to and from their table rows and runs the SQL that stores,
 * finds and deletes them. One field list drives the projects table definition, access to
 * attributes by name, the decoding of rows and the column lists of INSERT and UPDATE, so a field
 * added there reaches all of these. Rows are decoded through project_from_values, whether they
 * arrive as a map of names or as an indexed row; values going out pass through bound_value, with
 * stored_value adapting them to the session's database. The functions work in the caller's session
 * and leave the commit to the caller, apart from the deadline fill and the schema repair, which
 * commit their own changes.
 */
#include "modules/project/project_records.h"

#include "storage/aware_datetime.h"
#include "storage/bootstrap.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "log/log.h"
#include "modules/common/date_utils.h"

#include <variant>

namespace vy {

using db::AwareDateTime;
using db::Column;
using db::ColumnType;

namespace {

const QString kProjects = QStringLiteral("projects");
const QString kEvents = QStringLiteral("project_events");

// One stored field: its record attribute, its column and its member. The
// member's type picks the codec: QString text, optional QDate a date, QVariant
// a date-time with offset, QDateTime a naive UTC date-time.
using Member = std::variant<qint64 Project::*, QString Project::*, std::optional<QDate> Project::*, QVariant Project::*,
    QDateTime Project::*, bool Project::*>;

struct Field {
    QString attribute;
    Member member;
    Column column;
};

Column text_column(const QString &name)
{
    return Column { .name = name, .type = ColumnType::Text };
}

Column date_column(const QString &name)
{
    return Column { .name = name, .type = ColumnType::Date };
}

// The type comes from AwareDateTime itself, so the schema cannot drift from the codec that reads
// and writes these members.
Column aware_column(const QString &name)
{
    return Column { .name = name, .type = AwareDateTime::column_type };
}

Column flag_column(const QString &name)
{
    return Column { .name = name, .type = ColumnType::Boolean, .nullable = false, .default_sql = QStringLiteral("0") };
}

// Doubles the quotes inside the text, so O'Neil becomes 'O''Neil'. A DEFAULT clause in a table
// definition cannot take a bound parameter, which is why the literal has to be built as text.
QString sql_literal(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Built once on the first call, which the language makes safe between threads, and not changed
// afterwards; pointers to its elements therefore stay valid. The position in this list is the
// index i that the row readers use, and the order is also the column order of the table.
const QList<Field> &fields()
{
    static const QList<Field> all = [] {
        QList<Field> f;
        // The type of the member pointer selects the variant alternative and with it the codec, so
        // member and column type have to be chosen together: a QVariant member goes with
        // aware_column, an optional QDate with date_column.
        const auto add = [&f](const char *attribute, Member member, Column column) {
            f.push_back({ QString::fromLatin1(attribute), member, std::move(column) });
        };
        // The one primary key in the list; the insert, the update and project_to_row recognise it
        // by that mark and leave it out.
        add("id", &Project::id,
            Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true });
        add("number", &Project::number,
            Column { .name = QStringLiteral("number"), .type = ColumnType::Text, .nullable = false });
        add("inn", &Project::inn, text_column(QStringLiteral("inn")));
        add("name", &Project::name, text_column(QStringLiteral("name")));
        // A status that is bound as null is left out of the INSERT, and the row then takes this
        // default.
        add("status", &Project::status,
            Column { .name = QStringLiteral("status"),
                .type = ColumnType::Text,
                .nullable = false,
                .default_sql = sql_literal(statuses::NEW) });
        add("publication_date", &Project::publication_date, aware_column(QStringLiteral("publication_date")));
        add("start_date", &Project::start_date, date_column(QStringLiteral("start_date")));
        add("submission_end", &Project::submission_end, aware_column(QStringLiteral("submission_end")));
        add("application_deadline", &Project::application_deadline,
            date_column(QStringLiteral("application_deadline")));
        // The one field whose attribute and column differ: rows and SQL say auction_date, the
        // record says tender_date.
        add("tender_date", &Project::tender_date, aware_column(QStringLiteral("auction_date")));
        add("results_datetime", &Project::results_datetime, aware_column(QStringLiteral("results_datetime")));
        add("result_date", &Project::result_date, date_column(QStringLiteral("result_date")));
        add("contract_deadline", &Project::contract_deadline, date_column(QStringLiteral("contract_deadline")));
        // Wide on purpose: notices word the procedure type at any length, and
        // a 50-character limit made saves fail on PostgreSQL only.
        add("tender_type", &Project::tender_type, text_column(QStringLiteral("tender_type")));
        add("city", &Project::city, text_column(QStringLiteral("city")));
        add("customer_name", &Project::customer_name, text_column(QStringLiteral("customer_name")));
        add("customer_address", &Project::customer_address, text_column(QStringLiteral("customer_address")));
        add("customer_postal_address", &Project::customer_postal_address,
            text_column(QStringLiteral("customer_postal_address")));
        add("organizer_name", &Project::organizer_name, text_column(QStringLiteral("organizer_name")));
        add("organizer_address", &Project::organizer_address, text_column(QStringLiteral("organizer_address")));
        add("organizer_post_address", &Project::organizer_post_address,
            text_column(QStringLiteral("organizer_post_address")));
        add("platform", &Project::platform, text_column(QStringLiteral("platform")));
        add("nmck", &Project::nmck, text_column(QStringLiteral("nmck")));
        add("bid_security", &Project::bid_security, text_column(QStringLiteral("bid_security")));
        add("contract_security", &Project::contract_security, text_column(QStringLiteral("contract_security")));
        add("created_at", &Project::created_at,
            Column { .name = QStringLiteral("created_at"),
                .type = ColumnType::DateTime,
                .nullable = false,
                .default_sql = QStringLiteral("CURRENT_TIMESTAMP") });
        add("archived", &Project::archived, flag_column(QStringLiteral("archived")));
        add("application_submitted", &Project::application_submitted,
            flag_column(QStringLiteral("application_submitted")));
        return f;
    }();
    return all;
}

// Gives a pointer into the shared list, or null for an unknown name, which get and set turn into
// an empty value and false.
const Field *field_by_attribute(const QString &attribute)
{
    // Both names reach the same field. Without this step "auction_date" would count as unknown,
    // since the list holds the attribute as "tender_date".
    const QString name = attribute == QLatin1String("auction_date") ? QStringLiteral("tender_date") : attribute;
    for (const Field &f : fields()) {
        if (f.attribute == name)
            return &f;
    }
    return nullptr;
}

using db::text_from_db;
using db::text_to_db;

// Old rows may hold anything in a date column on SQLite; such a value reads
// as empty and is named in the log, the row itself is left as it is.
// `row_id` gives the row's "id" value, asked only for the warning.
template <typename RowId>
void warn_unreadable(const RowId &row_id, const QString &table, const QString &column, const QVariant &value)
{
    VY_LOG_WARNING(
        "{}.{}: значение '{}' не читается как дата (id={})", table, column, value.toString(), row_id().toString());
}

template <typename RowId>
std::optional<QDate> read_date(const QVariant &v, const RowId &row_id, const QString &table, const QString &column)
{
    const auto d = db::date_from_db(v);
    // Null and blank values are ordinary empties and stay out of the log; a warning is due when
    // something was stored and could not be read. A value of three spaces gives no date and no
    // message, while a word gives no date and a warning.
    if (!d && !v.isNull() && !v.toString().trimmed().isEmpty())
        warn_unreadable(row_id, table, column, v);
    return d;
}

// Follows the rule of read_date, but reports an empty or unreadable value as an invalid QDateTime,
// the form in which the record keeps "no date-time".
template <typename RowId>
QDateTime read_utc(const QVariant &v, const RowId &row_id, const QString &table, const QString &column)
{
    const auto dt = db::utc_from_db(v);
    if (!dt && !v.isNull() && !v.toString().trimmed().isEmpty())
        warn_unreadable(row_id, table, column, v);
    return dt.value_or(QDateTime());
}

// A project from one row. `value_of(i)` gives the stored value of field i,
// or nothing when the row has no column for it (the field keeps its default);
// `text_of(i)` the same as text_from_db gives it, for the text fields.
template <typename ValueOf, typename TextOf, typename RowId>
Project project_from_values(const ValueOf &value_of, const TextOf &text_of, const RowId &row_id)
{
    Project p;
    const QList<Field> &all = fields();
    for (qsizetype i = 0; i < all.size(); ++i) {
        const Field &f = all.at(i);
        const QString &column = f.column.name;
        // The visitor is compiled once for each member type, and the type alone decides the
        // conversion; a new member type needs a branch here, in bound_value, in get and in set.
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(p.*member)>;
                T &target = p.*member;
                if constexpr (std::is_same_v<T, QString>) {
                    if (std::optional<QString> text = text_of(i))
                        target = std::move(*text);
                    // Returning here does not keep the code below from being compiled for QString,
                    // so the last branch has to exclude that type by name.
                    return;
                }
                // A missing column and a stored null are different cases. The first leaves the
                // member's default; the second is decoded, so a null flag becomes false and a null
                // id becomes 0.
                const std::optional<QVariant> value = value_of(i);
                if (!value)
                    return;
                const QVariant &v = *value;
                if constexpr (std::is_same_v<T, std::optional<QDate>>)
                    target = read_date(v, row_id, kProjects, column);
                else if constexpr (std::is_same_v<T, QVariant>)
                    target = AwareDateTime::from_db(v);
                else if constexpr (std::is_same_v<T, QDateTime>)
                    target = read_utc(v, row_id, kProjects, column);
                else if constexpr (std::is_same_v<T, bool>)
                    target = v.toBool();
                else if constexpr (!std::is_same_v<T, QString>)
                    target = v.toLongLong();
            },
            f.member);
    }
    return p;
}

// The outgoing counterpart of project_from_values, needing no session. Flags leave as plain bool
// and the procedure type at full length; an invalid QDateTime becomes an empty value before it
// reaches the codec.
QVariant bound_value(const Project &p, const Field &f)
{
    return std::visit(
        [&p](auto member) -> QVariant {
            using T = std::remove_cvref_t<decltype(p.*member)>;
            const T &v = p.*member;
            if constexpr (std::is_same_v<T, QString>)
                return text_to_db(v);
            else if constexpr (std::is_same_v<T, std::optional<QDate>>)
                return db::date_to_db(v);
            else if constexpr (std::is_same_v<T, QVariant>)
                return AwareDateTime::to_db(v);
            else if constexpr (std::is_same_v<T, QDateTime>)
                return db::utc_to_db(v.isValid() ? std::optional(v) : std::nullopt);
            else
                return QVariant(v);
        },
        f.member);
}

// Builds one mark for each column in the order given, so the caller must bind its values in that
// same order: columns a and b give two quoted names and "?, ?".
QString insert_sql(const QString &table, const QStringList &columns)
{
    QStringList quoted;
    QStringList marks;
    for (const QString &c : columns) {
        quoted << db::quote_identifier(c);
        marks << QStringLiteral("?");
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(db::quote_identifier(table), quoted.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
}

// Counts characters as PostgreSQL does for a length limit, not UTF-16 units. A letter, an emoji
// stored as a surrogate pair and another letter have size 4 but count 3; a surrogate without its
// partner counts as one.
int character_count(const QString &text)
{
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

} // namespace

// Goes through set, so the value gets the same date-time conversion as any other assignment by
// name.
void Project::set_auction_date(const QVariant &value)
{
    set(QStringLiteral("tender_date"), value);
}

// An unknown attribute, a null text, an unset date and an invalid date-time all come back as an
// invalid QVariant, so the result does not tell a wrong name from an empty field. A text that is
// empty but not null comes back as an empty string.
QVariant Project::get(const QString &attribute) const
{
    const Field *f = field_by_attribute(attribute);
    if (!f)
        return {};
    return std::visit(
        [this](auto member) -> QVariant {
            using T = std::remove_cvref_t<decltype(this->*member)>;
            const T &v = this->*member;
            if constexpr (std::is_same_v<T, QString>)
                return v.isNull() ? QVariant() : QVariant(v);
            else if constexpr (std::is_same_v<T, std::optional<QDate>>)
                return v ? QVariant(*v) : QVariant();
            else if constexpr (std::is_same_v<T, QDateTime>)
                return v.isValid() ? QVariant(v) : QVariant();
            else
                return QVariant::fromValue(v);
        },
        f->member);
}

// False means the attribute is unknown or the value could not be converted, and the member then
// keeps what it had. Text, flag and offset date-time fields refuse nothing: they take whatever
// their conversion yields and return true.
bool Project::set(const QString &attribute, const QVariant &value)
{
    const Field *f = field_by_attribute(attribute);
    if (!f)
        return false;
    return std::visit(
        [this, &value](auto member) -> bool {
            using T = std::remove_cvref_t<decltype(this->*member)>;
            T &target = this->*member;
            if constexpr (std::is_same_v<T, QString>) {
                target = text_from_db(value);
            } else if constexpr (std::is_same_v<T, std::optional<QDate>>) {
                // A null clears the date; a value that is not null but does not read as a date is
                // refused, so bad input cannot wipe a stored date.
                if (value.isNull()) {
                    target.reset();
                    return true;
                }
                const auto d = db::date_from_db(value);
                if (!d)
                    return false;
                target = d;
            } else if constexpr (std::is_same_v<T, QVariant>) {
                // The detour through the stored form gives the member exactly what a later read of
                // the row would give, so assigned and loaded projects compare alike.
                target = AwareDateTime::from_db(AwareDateTime::to_db(value));
            } else if constexpr (std::is_same_v<T, QDateTime>) {
                if (value.isNull()) {
                    target = QDateTime();
                    return true;
                }
                const auto dt = db::utc_from_db(value);
                if (!dt)
                    return false;
                target = *dt;
            } else if constexpr (std::is_same_v<T, bool>) {
                target = value.toBool();
            } else {
                // toLongLong returns 0 on failure; without the check a value that is no number
                // would replace the id with 0.
                bool ok = false;
                const qint64 id = value.toLongLong(&ok);
                if (!ok)
                    return false;
                target = id;
            }
            return true;
        },
        f->member);
}

// Names in the order of the field list, as the record spells them: tender_date is among them,
// auction_date is not.
const QStringList &Project::attributes()
{
    static const QStringList names = [] {
        QStringList n;
        for (const Field &f : fields())
            n << f.attribute;
        return n;
    }();
    return names;
}

db::Table projects_table()
{
    db::Table t { .name = kProjects };
    for (const Field &f : fields())
        t.columns << f.column;
    // This index is what refuses a second project with the same number; insert_project makes no
    // check of its own and lets the database error through.
    t.indexes << db::Index { .columns = { QStringLiteral("number") }, .unique = true };
    // The order every list reads in (migration 015 adds it to older files).
    t.indexes << db::Index { .columns = { QStringLiteral("created_at"), QStringLiteral("id") } };
    return t;
}

// The index on project_id serves the two statements that select events by project: the list in
// project_events and the delete in delete_project_record.
db::Table project_events_table()
{
    return db::Table {
        .name = kEvents,
        .columns = {
            Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            // The cascade serves PostgreSQL; SQLite files run without foreign
            // keys, so delete_project_record removes the events itself.
            Column { .name = QStringLiteral("project_id"),
                .type = ColumnType::Integer,
                .nullable = false,
                .references = QStringLiteral("projects(id) ON DELETE CASCADE") },
            Column { .name = QStringLiteral("timestamp"),
                .type = ColumnType::DateTime,
                .nullable = false,
                .default_sql = QStringLiteral("CURRENT_TIMESTAMP") },
            Column { .name = QStringLiteral("event_type"), .type = ColumnType::Text, .nullable = false },
            Column { .name = QStringLiteral("old_status"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("new_status"), .type = ColumnType::Text },
            Column { .name = QStringLiteral("meta"), .type = ColumnType::Text },
        },
        .indexes = { db::Index { .columns = { QStringLiteral("project_id") } } },
    };
}

namespace {

// False when there is no projects table to repair.
bool ensure_tender_type_column(const db::EnginePtr &engine)
{
    // A separate session on the same engine, so that committing the new column does not also
    // commit what the caller's session has pending.
    db::Session fresh(engine);
    const QStringList columns = fresh.column_names(kProjects);
    // An empty column list is taken to mean that the table does not exist.
    if (columns.isEmpty()) {
        VY_LOG_WARNING("bootstrap: таблица projects не найдена; пропуск тендерных колонок");
        return false;
    }
    if (!columns.contains(QLatin1String("tender_type"))) {
        // Adding a column that exists is an error in SQL, so the test above is what lets the
        // repair run again on a database it has already mended.
        fresh.exec(QStringLiteral("ALTER TABLE projects ADD COLUMN tender_type TEXT"));
        fresh.commit();
        VY_LOG_INFO("bootstrap: добавлена колонка projects.tender_type (TEXT)");
    }
    return true;
}

// The tender_type column an old schema lacks, then the application
// deadlines that are still missing.
void repair_projects(db::Session &session)
{
    if (!ensure_tender_type_column(session.engine()))
        return;
    const int updated = fill_missing_application_deadlines(session);
    if (updated == 0) {
        VY_LOG_DEBUG("bootstrap: нет проектов для автозаполнения дедлайна");
        return;
    }
    session.commit();
    VY_LOG_INFO("bootstrap: обновлено дедлайнов — {}", updated);
}

} // namespace

// Nothing touches a database here: the tables and the repair callback are handed over for later
// use. projects is registered ahead of project_events, whose foreign key refers to it.
void register_project_tables()
{
    db::Base::register_table(projects_table());
    db::Base::register_table(project_events_table());
    register_bootstrap_repair(kProjects, repair_projects);
}

// Keys are column names, so the tender date is looked up under "auction_date". A map from a query
// that selects fewer columns is accepted; the fields it lacks keep their defaults.
Project project_from_row(const QVariantMap &row)
{
    const QList<Field> &all = fields();
    const auto value_of = [&](qsizetype i) -> std::optional<QVariant> {
        const auto it = row.constFind(all.at(i).column.name);
        if (it == row.constEnd())
            return std::nullopt;
        return *it;
    };
    return project_from_values(
        value_of,
        [&](qsizetype i) -> std::optional<QString> {
            if (const std::optional<QVariant> value = value_of(i))
                return text_from_db(*value);
            return std::nullopt;
        },
        [&] { return row.value(QStringLiteral("id")); });
}

// Resolves the column names to positions once, so that reading a row needs no search by name.
// Entry i of m_field_columns belongs to entry i of fields(), and a negative position marks a
// column the result does not have. A reader therefore fits rows with the same column layout as the
// one it was built from.
ProjectRowReader::ProjectRowReader(const db::RowColumns &columns)
    : m_id_column(columns.index_of(QStringLiteral("id")))
{
    const QList<Field> &all = fields();
    m_field_columns.reserve(all.size());
    for (const Field &f : all)
        m_field_columns << columns.index_of(f.column.name);
}

Project ProjectRowReader::read(const db::IndexedRow &row) const
{
    return project_from_values(
        [&](qsizetype i) -> std::optional<QVariant> {
            const int column = m_field_columns.at(i);
            if (column < 0)
                return std::nullopt;
            return row.value(column);
        },
        [&](qsizetype i) -> std::optional<QString> {
            const int column = m_field_columns.at(i);
            if (column < 0)
                return std::nullopt;
            return row.text(column);
        },
        [&] { return row.value(m_id_column); });
}

// expected_rows merely reserves space: a wrong estimate costs memory or a reallocation and does
// not limit the result.
QList<Project> fetch_projects(db::Session &session, const QString &sql, const QVariantList &params, qsizetype expected_rows)
{
    QList<Project> projects;
    projects.reserve(expected_rows);
    std::optional<ProjectRowReader> reader;
    session.for_each_row(sql, params, [&](const db::IndexedRow &row) {
        // The column layout is known only once a row arrives, so the reader is built on the first
        // one and reused for the rest. A query without rows never builds it and gives an empty
        // list.
        if (!reader)
            reader.emplace(row.columns());
        projects.push_back(reader->read(row));
    });
    return projects;
}

// Keyed by column name and without the id, so a project rebuilt from this map has the default id.
// The values are those of bound_value, not fitted to a particular database.
QVariantMap project_to_row(const Project &project)
{
    QVariantMap row;
    for (const Field &f : fields()) {
        if (!f.column.primary_key)
            row.insert(f.column.name, bound_value(project, f));
    }
    return row;
}

// A missing or null number reads as 0, and an unreadable timestamp is logged and left invalid.
// meta stays the stored text; it is not parsed here.
ProjectEvent project_event_from_row(const QVariantMap &row)
{
    ProjectEvent e;
    e.id = row.value(QStringLiteral("id")).toLongLong();
    e.project_id = row.value(QStringLiteral("project_id")).toLongLong();
    const QString timestamp = QStringLiteral("timestamp");
    e.timestamp = read_utc(
        row.value(timestamp), [&] { return row.value(QStringLiteral("id")); }, kEvents, timestamp);
    e.event_type = text_from_db(row.value(QStringLiteral("event_type")));
    e.old_status = text_from_db(row.value(QStringLiteral("old_status")));
    e.new_status = text_from_db(row.value(QStringLiteral("new_status")));
    e.meta = text_from_db(row.value(QStringLiteral("meta")));
    return e;
}

namespace {

// The value bound for a field in this session's database: a flag as its
// column stores it, a procedure type cut to an older column's length.
QVariant stored_value(db::Session &session, const Project &project, const Field &f)
{
    // How a flag must be bound depends on its column in this database, so flags are settled by the
    // session before bound_value is tried.
    if (const auto *flag = std::get_if<bool Project::*>(&f.member))
        return session.flag_value(kProjects, f.column.name, project.*(*flag));
    const QVariant v = bound_value(project, f);
    // Fitting may query the database for the column's limit on each save, and it is done for this
    // field alone; the other texts are bound at full length.
    if (f.column.name == QLatin1String("tender_type") && !v.isNull())
        return fit_text_to_column(session, kProjects, f.column.name, v.toString());
    return v;
}

} // namespace

// Completes the caller's object as well as the table: created_at is filled if it was invalid, and
// id receives the new key. An id set beforehand has no effect, because the key is left out of the
// statement.
qint64 insert_project(db::Session &session, Project &project)
{
    // Setting the time here instead of leaving it to the column default lets the object in memory
    // carry the creation time without reading the row back.
    if (!project.created_at.isValid())
        project.created_at = db::utc_now();
    QStringList columns;
    QVariantList values;
    for (const Field &f : fields()) {
        if (f.column.primary_key)
            continue;
        QVariant v = stored_value(session, project, f);
        // A null where the column has a default leaves the default to the database.
        if (v.isNull() && !f.column.default_sql.isEmpty())
            continue;
        // Name and value are appended together; skipping a field must skip both, or the later
        // values would land in the wrong columns.
        columns << f.column.name;
        values << v;
    }
    project.id = session.insert_returning_id(insert_sql(kProjects, columns), values);
    return project.id;
}

// Writes every column but the key, so it needs a complete record, normally one loaded with
// find_project and then changed. Fields left empty in a partly filled project would overwrite the
// stored ones. An id that matches no row changes nothing and is not reported.
void update_project_record(db::Session &session, const Project &project)
{
    QStringList sets;
    QVariantList values;
    for (const Field &f : fields()) {
        if (f.column.primary_key)
            continue;
        // Unlike the insert, a null is bound even where the column has a default, so a column that
        // is not nullable must have its value in the record.
        const QVariant v = stored_value(session, project, f);
        sets << db::quote_identifier(f.column.name) + QStringLiteral(" = ?");
        values << v;
    }
    // The mark for the id stands after all the SET marks, so its value has to be appended last.
    values << project.id;
    session.exec(QStringLiteral("UPDATE %1 SET %2 WHERE \"id\" = ?")
                     .arg(db::quote_identifier(kProjects), sets.join(QStringLiteral(", "))),
        values);
}

// Selecting * keeps this working on a table that lacks some of the columns: project_from_row
// leaves those fields at their defaults.
std::optional<Project> find_project(db::Session &session, qint64 id)
{
    const auto row = session.fetch_one(QStringLiteral("SELECT * FROM \"projects\" WHERE \"id\" = ?"), { id });
    if (!row)
        return std::nullopt;
    return project_from_row(*row);
}

// The lookup comes first so that an unknown id gives false without running a delete. Contract rows
// are not touched here, and the deletes take effect with the caller's commit.
bool delete_project_record(db::Session &session, qint64 id)
{
    if (session.fetch_value(QStringLiteral("SELECT \"id\" FROM \"projects\" WHERE \"id\" = ?"), { id }).isNull())
        return false;
    // Events go before their project, so no event is left pointing to a deleted row at any step,
    // with or without foreign keys enforced.
    session.exec(QStringLiteral("DELETE FROM \"project_events\" WHERE \"project_id\" = ?"), { id });
    session.exec(QStringLiteral("DELETE FROM \"projects\" WHERE \"id\" = ?"), { id });
    return true;
}

// Fills the caller's event too: the timestamp if it was invalid, and the id of the new row.
qint64 insert_project_event(db::Session &session, ProjectEvent &event)
{
    if (!event.timestamp.isValid())
        event.timestamp = db::utc_now();
    // These names and the values bound below are matched by position alone; a change to one list
    // has to be made in the other.
    const QStringList columns { QStringLiteral("project_id"), QStringLiteral("timestamp"), QStringLiteral("event_type"),
        QStringLiteral("old_status"), QStringLiteral("new_status"), QStringLiteral("meta") };
    event.id = session.insert_returning_id(insert_sql(kEvents, columns),
        { event.project_id, db::utc_to_db(event.timestamp), text_to_db(event.event_type), text_to_db(event.old_status),
            text_to_db(event.new_status), text_to_db(event.meta) });
    return event.id;
}

QList<ProjectEvent> project_events(db::Session &session, qint64 project_id)
{
    QList<ProjectEvent> events;
    // The id breaks ties, so events with the same timestamp come in a fixed order: ids 7 and 9 of
    // one moment read as 7, then 9.
    const auto rows = session.fetch_all(QStringLiteral("SELECT * FROM \"project_events\" WHERE \"project_id\" = ? "
                                                       "ORDER BY \"timestamp\", \"id\""),
        { project_id });
    for (const QVariantMap &row : rows)
        events << project_event_from_row(row);
    return events;
}

// Returns the number of rows filled. When that is above zero it commits the session, including
// anything the caller had pending there; an error on the way is thrown before the commit.
int fill_missing_application_deadlines(db::Session &session)
{
    // Runs at every opening, so only the rows without a deadline are read,
    // through the partial index of the same condition where there is one.
    const auto rows = session.fetch_all(
        QStringLiteral("SELECT \"id\", \"submission_end\", \"application_deadline\" FROM \"projects\" WHERE %1 "
                       "ORDER BY \"id\"")
            .arg(missing_application_deadline_condition(session.dialect())));
    int updated = 0;
    for (const QVariantMap &row : rows) {
        // Repeats the query's test on the value actually read, so a filled deadline is not
        // overwritten even if the condition is changed later.
        const QVariant deadline = row.value(QStringLiteral("application_deadline"));
        if (!deadline.isNull() && !deadline.toString().trimmed().isEmpty())
            continue;
        // A submission end that cannot be read skips the row; its deadline stays empty, so the
        // next run selects the row again. The calendar day is taken from the date-time as value_of
        // gives it.
        const auto end = AwareDateTime::value_of(AwareDateTime::from_db(row.value(QStringLiteral("submission_end"))));
        if (!end)
            continue;
        const auto day = minus_1_working_day(end->date());
        if (!day)
            continue;
        // All rows were fetched before the loop, so these updates cannot disturb the read, and
        // only the deadline column of the row is written.
        session.exec(QStringLiteral("UPDATE \"projects\" SET \"application_deadline\" = ? WHERE \"id\" = ?"),
            { db::date_to_db(day), row.value(QStringLiteral("id")) });
        ++updated;
    }
    if (updated > 0)
        session.commit();
    return updated;
}

// A database uses a partial index only if the query's condition implies the index's own, so a
// change to this text has to be carried over to that index as well.
QString missing_application_deadline_condition(const db::Dialect &dialect)
{
    // An older SQLite file may hold '' where PostgreSQL can only hold NULL;
    // a blank test on PostgreSQL would also keep the condition out of an
    // index, a date's text form depending on the session's settings.
    if (dialect.kind() == db::Dialect::Kind::Postgres)
        return QStringLiteral("\"submission_end\" IS NOT NULL AND \"application_deadline\" IS NULL");
    // The cast and trim make a stored '  ' count as missing, just like '' and NULL, while
    // '2024-05-01' does not.
    return QStringLiteral("\"submission_end\" IS NOT NULL "
                          "AND (\"application_deadline\" IS NULL OR TRIM(CAST(\"application_deadline\" AS TEXT)) = '')");
}

// An empty result means that no limit is known, and callers then keep the text whole. It covers a
// dialect without a length query, a null answer, an answer that is no number, and a length of zero
// or less.
std::optional<int> column_max_length(db::Session &session, const QString &table, const QString &column)
{
    const QString sql = session.dialect().column_length_sql();
    if (sql.isEmpty())
        return std::nullopt;
    const QVariant v = session.fetch_value(sql, { table, column });
    bool ok = false;
    const int length = v.toInt(&ok);
    if (v.isNull() || !ok || length <= 0)
        return std::nullopt;
    return length;
}

// Counts as character_count does, so the result never exceeds the limit by that count and no
// surrogate pair is split. A letter, an emoji pair and a letter cut to 2 characters end at unit 3,
// keeping the letter and the whole emoji. A limit of zero or less gives an empty text.
QString cut_to_characters(const QString &text, int max_chars)
{
    qsizetype end = 0;
    for (int count = 0; end < text.size() && count < max_chars; ++count) {
        if (text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate())
            ++end;
        ++end;
    }
    return text.left(end);
}

QString fit_text_to_column(db::Session &session, const QString &table, const QString &column, const QString &value)
{
    // An empty text fits any column, so it returns before the database is asked for the limit.
    if (value.isEmpty())
        return value;
    const auto limit = column_max_length(session, table, column);
    if (!limit)
        return value;
    // Compared in characters, not in size(): a text of 50 characters with emoji has more than 50
    // units and still fits a limit of 50. With 60 characters the warning names 60 and 50, and the
    // first 50 are kept.
    const int length = character_count(value);
    if (length <= *limit)
        return value;
    VY_LOG_WARNING("{}.{}: значение длиннее столбца ({} симв. при пределе {}) — сохранены первые {}", table, column,
        length, *limit, *limit);
    return cut_to_characters(value, *limit);
}

} // namespace vy
