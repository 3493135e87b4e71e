/*
 * Brings the contracts and contract_shipment_facts tables of an existing database up to the
 * columns the program expects. One run compares the columns present with two fixed lists, adds
 * what is missing and, on SQLite alone, rebuilds contracts when its date columns still refuse
 * nulls. The column details read at the start feed that rebuild, so they are read again after a
 * change. Everything happens in one transaction apart from the caller's session; a failure is
 * logged and undoes all of it. A run that finds nothing missing alters nothing, so it can be
 * repeated.
 */
#include "modules/contracts/contracts_schema.h"

#include "storage/dialect.h"
#include "log/log.h"

#include <QMap>
#include <QSet>
#include <exception>

namespace vy {

namespace {

using db::ColumnType;
using db::quote_identifier;

// name must be lower case: it is compared with lower-cased column names and written unquoted into
// the ALTER statement.
struct AddedColumn {
    const char *name;
    ColumnType type;
};

// Columns an older table may lack, in the order they are added.
const AddedColumn kContractColumns[] = {
    { "purchase_number", ColumnType::Text },
    { "date_start", ColumnType::Date },
    { "date_end", ColumnType::Date },
    { "project_number", ColumnType::Text },
    { "project_name", ColumnType::Text },
    { "contract_reestr_number", ColumnType::Text },
    { "customer_name", ColumnType::Text },
    { "city", ColumnType::Text },
    { "subject", ColumnType::Text },
    { "date_signed", ColumnType::Date },
    { "deadline", ColumnType::Date },
    { "status", ColumnType::Text },
    { "contract_price", ColumnType::Float },
    { "performance_security_amount", ColumnType::Float },
    { "is_active", ColumnType::Boolean },
    { "created_at", ColumnType::DateTime },
    { "updated_at", ColumnType::DateTime },
};

// None of these is added with NOT NULL or a default, so rows stored before a column was added read
// null in it.
const AddedColumn kShipmentColumns[] = {
    { "spec_item_id", ColumnType::Integer },
    { "source", ColumnType::Text },
    { "shipped_date", ColumnType::Date },
    { "shipped_qty", ColumnType::Float },
    { "shipped_sum", ColumnType::Float },
    { "shipped_comment", ColumnType::Text },
    { "created_at", ColumnType::DateTime },
    { "created_by", ColumnType::Text },
};

// The type clause of an added column. SQLite takes its own type names; other
// databases the dialect's, since DATETIME does not exist there and REAL is
// single precision.
QString added_type(const db::Dialect &dialect, ColumnType type)
{
    // A column added as NOT NULL needs a default, because rows already in the table must hold
    // something; the literal follows the kind of flag this database declares.
    if (type == ColumnType::Boolean) {
        // Contracts that existed before the flag stay listed.
        return dialect.type_sql(ColumnType::Boolean) + QStringLiteral(" NOT NULL DEFAULT ")
            + dialect.flag_literal(true, dialect.declared_flag_kind());
    }
    if (dialect.kind() != db::Dialect::Kind::Sqlite)
        return dialect.type_sql(type);
    switch (type) {
    case ColumnType::Float:
        return QStringLiteral("REAL");
    case ColumnType::DateTime:
        return QStringLiteral("DATETIME");
    default:
        return dialect.type_sql(type);
    }
}

struct SqliteColumn {
    QString name;
    QString type;
    bool not_null = false;
    QString default_sql; // empty: none
    bool primary_key = false;
};

QList<SqliteColumn> sqlite_columns(db::Session &s, const QString &table)
{
    QList<SqliteColumn> out;
    for (const QVariantMap &r : s.fetch_all(QStringLiteral("PRAGMA table_info(%1)").arg(quote_identifier(table)))) {
        SqliteColumn c;
        c.name = r.value(QStringLiteral("name")).toString();
        c.type = r.value(QStringLiteral("type")).toString();
        c.not_null = r.value(QStringLiteral("notnull")).toInt() != 0;
        const QVariant dflt = r.value(QStringLiteral("dflt_value"));
        c.default_sql = dflt.isNull() ? QString() : dflt.toString();
        c.primary_key = r.value(QStringLiteral("pk")).toInt() != 0;
        out << c;
    }
    return out;
}

QString joined(const QStringList &names)
{
    QStringList quoted;
    for (const QString &n : names)
        quoted << quote_identifier(n);
    return quoted.join(QStringLiteral(", "));
}

bool is_relaxed_date(const QString &name)
{
    return name.compare(QLatin1String("date_start"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("date_end"), Qt::CaseInsensitive) == 0;
}

// Once a rebuild has dropped NOT NULL from both dates this gives false, which keeps the table from
// being copied on every run.
bool needs_rebuild(const QList<SqliteColumn> &columns)
{
    for (const SqliteColumn &c : columns) {
        if (c.not_null && is_relaxed_date(c.name))
            return true;
    }
    return false;
}

// Writes the columns back with NOT NULL taken off the two dates: date_start DATE NOT NULL becomes
// "date_start" DATE, while a NOT NULL on another column stays.
QStringList column_definitions(const QList<SqliteColumn> &columns)
{
    QStringList defs;
    for (const SqliteColumn &c : columns) {
        QString def = quote_identifier(c.name);
        // A column declared as INTEGER PRIMARY KEY is an alias of SQLite's rowid, which assigns
        // ids on insert; this branch writes the type and the key together in that form.
        if (c.primary_key && c.type.compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0) {
            def += QStringLiteral(" INTEGER PRIMARY KEY");
        } else {
            if (!c.type.isEmpty())
                def += QLatin1Char(' ') + c.type;
            if (c.primary_key)
                def += QStringLiteral(" PRIMARY KEY");
        }
        if (c.not_null && !is_relaxed_date(c.name))
            def += QStringLiteral(" NOT NULL");
        if (!c.default_sql.isEmpty())
            def += QStringLiteral(" DEFAULT ") + c.default_sql;
        defs << def;
    }
    return defs;
}

QStringList foreign_key_clauses(db::Session &s)
{
    struct ForeignKey {
        QString table;
        QStringList from, to;
        QString on_update, on_delete;
        bool complete = true;
    };
    QMap<int, ForeignKey> keys; // by constraint id, columns in sequence order
    for (const QVariantMap &r : s.fetch_all(QStringLiteral("PRAGMA foreign_key_list(\"contracts\")"))) {
        ForeignKey &fk = keys[r.value(QStringLiteral("id")).toInt()];
        fk.table = r.value(QStringLiteral("table")).toString();
        const QVariant from = r.value(QStringLiteral("from"));
        const QVariant to = r.value(QStringLiteral("to"));
        if (from.isNull() || to.isNull() || from.toString().isEmpty() || to.toString().isEmpty())
            fk.complete = false;
        fk.from << from.toString();
        fk.to << to.toString();
        fk.on_update = r.value(QStringLiteral("on_update")).toString();
        fk.on_delete = r.value(QStringLiteral("on_delete")).toString();
    }
    const auto is_set = [](const QString &action) {
        return !action.isEmpty() && action.compare(QLatin1String("NO ACTION"), Qt::CaseInsensitive) != 0;
    };
    QStringList clauses;
    for (const ForeignKey &fk : keys) {
        if (!fk.complete)
            continue;
        QString clause = QStringLiteral("FOREIGN KEY(%1) REFERENCES %2(%3)")
                             .arg(joined(fk.from), quote_identifier(fk.table), joined(fk.to));
        if (is_set(fk.on_update))
            clause += QStringLiteral(" ON UPDATE ") + fk.on_update;
        if (is_set(fk.on_delete))
            clause += QStringLiteral(" ON DELETE ") + fk.on_delete;
        clauses << clause;
    }
    return clauses;
}

struct SqliteIndex {
    QString name;
    QStringList columns;
    bool unique = false;
};

// Collects what is needed to create the indexes again, since DROP TABLE removes them with the
// table. A unique constraint on project_id, reported as sqlite_autoindex_contracts_1, comes back
// as the unique index ix_contracts_project_id.
QList<SqliteIndex> indexes(db::Session &s)
{
    QList<SqliteIndex> out;
    for (const QVariantMap &r : s.fetch_all(QStringLiteral("PRAGMA index_list(\"contracts\")"))) {
        const QString origin = r.value(QStringLiteral("origin")).toString();
        if (origin == QLatin1String("pk")) // comes back with the key column
            continue;
        SqliteIndex ix;
        ix.name = r.value(QStringLiteral("name")).toString();
        ix.unique = r.value(QStringLiteral("unique")).toInt() != 0;
        if (ix.name.isEmpty())
            continue;
        bool named_columns = true;
        for (const QVariantMap &c :
            s.fetch_all(QStringLiteral("PRAGMA index_info(%1)").arg(quote_identifier(ix.name)))) {
            const QVariant column = c.value(QStringLiteral("name"));
            if (column.isNull() || column.toString().isEmpty())
                named_columns = false; // an expression: no column to name
            ix.columns << column.toString();
        }
        if (!named_columns || ix.columns.isEmpty())
            continue;
        // A UNIQUE constraint's own index has a reserved name; the rebuilt
        // table declares no constraint, so the uniqueness comes back as an index.
        if (ix.name.startsWith(QLatin1String("sqlite_autoindex_")))
            ix.name = QStringLiteral("ix_contracts_") + ix.columns.join(QLatin1Char('_'));
        out << ix;
    }
    return out;
}

// Makes date_start and date_end nullable: SQLite cannot alter a column, so
// the table is created anew and its rows copied, in the caller's transaction.
void rebuild_sqlite_contracts(db::Session &s, const QList<SqliteColumn> &columns)
{
    const QStringList foreign_keys = foreign_key_clauses(s);
    const QList<SqliteIndex> old_indexes = indexes(s);

    QStringList names;
    for (const SqliteColumn &c : columns)
        names << c.name;
    const QStringList parts = column_definitions(columns) + foreign_keys;

    s.exec(QStringLiteral("CREATE TABLE contracts_new (%1)").arg(parts.join(QStringLiteral(", "))));
    // The same column list stands on both sides, so each value lands in the column of its name.
    // Ids are copied too, so rows elsewhere that refer to a contract by id still match.
    s.exec(QStringLiteral("INSERT INTO contracts_new (%1) SELECT %1 FROM contracts").arg(joined(names)));
    s.exec(QStringLiteral("DROP TABLE contracts"));
    // The name is free only after the DROP, and the indexes come after the rename because they are
    // created on contracts.
    s.exec(QStringLiteral("ALTER TABLE contracts_new RENAME TO contracts"));
    for (const SqliteIndex &ix : old_indexes) {
        s.exec(
            QStringLiteral("CREATE %1INDEX IF NOT EXISTS %2 ON contracts (%3)")
                .arg(ix.unique ? QStringLiteral("UNIQUE ") : QString(), quote_identifier(ix.name), joined(ix.columns)));
    }
    VY_LOG_INFO("contracts table rebuilt with nullable date_start/date_end rows={}",
        s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM contracts")).toLongLong());
}

// Column names are case-insensitive in SQLite, so a stored Updated_At has to count as updated_at;
// adding it again would fail.
QSet<QString> lower_names(const QStringList &names)
{
    QSet<QString> out;
    for (const QString &n : names)
        out.insert(n.toLower());
    return out;
}

// Adds the listed columns that present (lower-case names) lacks, and tells whether it added one so
// that the caller can refresh what it read earlier. N is deduced from the array, so extending a
// list needs no count.
template <std::size_t N>
bool add_missing_columns(
    db::Session &s, const QString &table, const QSet<QString> &present, const AddedColumn (&columns)[N])
{
    // Also marks that the lock timeout is set: SET LOCAL holds until the transaction ends, so it
    // is needed only before the first ALTER of a call.
    bool added = false;
    for (const AddedColumn &c : columns) {
        const QString name = QString::fromLatin1(c.name);
        if (present.contains(name))
            continue;
        // ALTER waits for every open transaction that read the table, and one
        // of them may be the caller's own on this thread: wait a while, then fail.
        if (!added && s.dialect().kind() == db::Dialect::Kind::Postgres)
            s.exec(QStringLiteral("SET LOCAL lock_timeout = '5s'"));
        const QString type = added_type(s.dialect(), c.type);
        s.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, name, type));
        VY_LOG_INFO("Добавлена колонка {}.{} ({})", table, name, type);
        added = true;
    }
    return added;
}

// Fills details on SQLite only; for other databases that list is left as it was. On SQLite a table
// that does not exist gives an empty list, not an error.
QStringList column_names(db::Session &s, const QString &table, QList<SqliteColumn> *details)
{
    if (s.dialect().kind() != db::Dialect::Kind::Sqlite)
        return s.column_names(table);
    *details = sqlite_columns(s, table);
    QStringList names;
    for (const SqliteColumn &c : *details)
        names << c.name;
    return names;
}

void upgrade(db::Session &s)
{
    const bool sqlite = s.dialect().kind() == db::Dialect::Kind::Sqlite;
    const QString contracts = QStringLiteral("contracts");
    QList<SqliteColumn> details;
    const QStringList present = column_names(s, contracts, &details);
    // Tables are not created here. Without contracts the shipment table is left alone too, and the
    // caller commits an empty transaction.
    if (present.isEmpty()) {
        VY_LOG_WARNING("Таблица contracts не найдена или не содержит колонок");
        return;
    }
    // The adding comes first in the condition, so it runs for every database. On SQLite the
    // details must then be read again: rebuilt from the earlier list, the new table would lack the
    // columns just added.
    if (add_missing_columns(s, contracts, lower_names(present), kContractColumns) && sqlite)
        details = sqlite_columns(s, contracts);
    if (sqlite && needs_rebuild(details))
        rebuild_sqlite_contracts(s, details);

    const QString facts = QStringLiteral("contract_shipment_facts");
    const QStringList fact_columns = column_names(s, facts, &details);
    if (fact_columns.isEmpty()) {
        VY_LOG_WARNING("Таблица contract_shipment_facts не найдена или не содержит колонок");
        return;
    }
    add_missing_columns(s, facts, lower_names(fact_columns), kShipmentColumns);
}

} // namespace

// The session serves only to find an engine when the factory has none; its transaction is neither
// used nor committed.
void ensure_contracts_schema(const db::SessionFactory &factory, db::Session *session) noexcept
{
    try {
        db::EnginePtr engine = factory.engine();
        if (!engine && session)
            engine = session->engine();
        if (!engine) {
            VY_LOG_WARNING("Не удалось получить engine для миграции contracts");
            return;
        }
        db::Session tx(engine); // rolled back on the way out unless committed
        upgrade(tx);
        tx.commit();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка миграции contracts: {}", e.what());
    } catch (...) {
        // The function is noexcept, so an exception that got past these handlers would end the
        // program.
        VY_LOG_ERROR("Ошибка миграции contracts: {}", "unknown error");
    }
}

} // namespace vy
