/*
 * Produces the SQL text and bound values that differ between SQLite and PostgreSQL. The base class
 * turns booleans into literals or parameters, and two stateless subclasses supply type names,
 * upserts, key retrieval and catalogue queries. Names placed in upserts and RETURNING clauses pass
 * through quote_identifier, while data stays behind ? marks for the caller to bind in column
 * order. dialect_for_driver picks one of two shared instances from the Qt driver name.
 */
#include "storage/dialect.h"

#include "storage/db_error.h"

namespace vy::db {

// Doubles inner quotes so a name cannot end its own quoting: a"b becomes "a""b". Quoting also
// makes the name case-sensitive on PostgreSQL, so it must match the case used at creation.
QString quote_identifier(const QString &name)
{
    if (name.isEmpty())
        throw IdentifierError(QStringLiteral("empty SQL identifier"));
    if (name.contains(QChar(u'\0')))
        throw IdentifierError(QStringLiteral("SQL identifier holds a NUL character"));
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Ignores case and outer spaces, so " Boolean " gives Boolean; an unknown or empty type falls to
// Integer.
FlagKind Dialect::flag_kind_of_type(const QString &data_type) const
{
    const QString type = data_type.trimmed().toLower();
    return type == QLatin1String("boolean") || type == QLatin1String("bool") ? FlagKind::Boolean : FlagKind::Integer;
}

QString Dialect::flag_literal(bool value, FlagKind kind) const
{
    if (kind == FlagKind::Boolean)
        return value ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

QVariant Dialect::flag_value(bool value, FlagKind kind) const
{
    // The BooleanParam wrapper marks a value meant for a true boolean column, so that bind_value
    // does not turn it into a number as it does a plain bool.
    if (kind == FlagKind::Boolean)
        return QVariant::fromValue(BooleanParam { value });
    return QVariant(value ? 1 : 0);
}

// Expects to see each value once: the bool unwrapped from a BooleanParam would be converted to a
// number or text by a second pass.
QVariant Dialect::bind_value(const QVariant &value) const
{
    if (value.metaType() == QMetaType::fromType<BooleanParam>())
        return QVariant(value.value<BooleanParam>().value);
    if (value.typeId() != QMetaType::Bool)
        return value;
    // Tested before toBool(), which reads a null as false and would store 0 in place of NULL.
    if (value.isNull())
        return QVariant(QMetaType::fromType<int>());
    // PostgreSQL does not implicitly cast an integer to boolean, but a quoted '1' can be read as
    // either type, so text suits both kinds of column.
    if (kind() == Kind::Postgres)
        return QVariant(value.toBool() ? QStringLiteral("1") : QStringLiteral("0"));
    return QVariant(value.toBool() ? 1 : 0);
}

namespace {

// Stops at the first non-letter: "  select * from t" gives SELECT, while SQL opening with a
// comment or a bracket gives an empty string.
QString first_word(const QString &sql)
{
    const QString trimmed = sql.trimmed();
    qsizetype end = 0;
    while (end < trimmed.size() && trimmed.at(end).isLetter())
        ++end;
    return trimmed.left(end).toUpper();
}

QString quoted_list(const QStringList &names)
{
    QStringList out;
    out.reserve(names.size());
    for (const QString &n : names)
        out << quote_identifier(n);
    return out.join(QStringLiteral(", "));
}

QString placeholders(qsizetype count)
{
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// Holds the type names both dialects share. Float, DateTime and Boolean return an empty string, so
// each type_sql must handle those before calling here. A String of length 40 gives VARCHAR(40);
// zero or a negative length gives VARCHAR without a limit.
QString common_type_sql(ColumnType type, int length)
{
    switch (type) {
    case ColumnType::Integer:
        return QStringLiteral("INTEGER");
    case ColumnType::BigInteger:
        return QStringLiteral("BIGINT");
    case ColumnType::Text:
        return QStringLiteral("TEXT");
    case ColumnType::String:
        return length > 0 ? QStringLiteral("VARCHAR(%1)").arg(length) : QStringLiteral("VARCHAR");
    case ColumnType::Date:
        return QStringLiteral("DATE");
    case ColumnType::Float:
    case ColumnType::DateTime:
    case ColumnType::Boolean:
        break;
    }
    return {};
}

class SqliteDialect final : public Dialect {
public:
    Kind kind() const override { return Kind::Sqlite; }
    QString name() const override { return QStringLiteral("sqlite"); }

    QString type_sql(ColumnType type, int length) const override
    {
        if (type == ColumnType::Float)
            return QStringLiteral("FLOAT");
        if (type == ColumnType::DateTime)
            return QStringLiteral("DATETIME");
        // Must agree with declared_flag_kind below, which reports Integer for flags in tables
        // created with this type.
        if (type == ColumnType::Boolean)
            return QStringLiteral("INTEGER");
        return common_type_sql(type, length);
    }

    // AUTOINCREMENT needs the exact type name INTEGER, whatever the width.
    QString generated_key_sql(ColumnType) const override { return QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"); }

    // REPLACE deletes the conflicting row and inserts a new one, so columns left out of the list
    // return to their defaults. The key columns go unused because a clash on any primary key or
    // unique constraint triggers the replacement.
    QString upsert_sql(const QString &table, const QStringList &columns, const QStringList &) const override
    {
        return QStringLiteral("REPLACE INTO %1 (%2) VALUES (%3)")
            .arg(quote_identifier(table), quoted_list(columns), placeholders(columns.size()));
    }

    QString insert_returning_sql(const QString &insert_sql, const QString &) const override { return insert_sql; }
    bool key_from_returning() const override { return false; }

    QString table_names_sql() const override
    {
        // The underscore is escaped because LIKE treats it as a wildcard; unescaped, a table named
        // sqliteX would be hidden along with internal ones such as sqlite_sequence.
        return QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                              "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    }

    QString column_names_sql() const override
    {
        return QStringLiteral("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    }

    QString column_length_sql() const override { return {}; }

    FlagKind declared_flag_kind() const override { return FlagKind::Integer; }
    QString column_types_sql() const override { return {}; }

    bool needs_transaction(const QString &sql) const override
    {
        const QString word = first_word(sql);
        return word != QLatin1String("SELECT") && word != QLatin1String("PRAGMA");
    }
};

class PostgresDialect final : public Dialect {
public:
    Kind kind() const override { return Kind::Postgres; }
    QString name() const override { return QStringLiteral("postgresql"); }

    QString type_sql(ColumnType type, int length) const override
    {
        if (type == ColumnType::Float)
            return QStringLiteral("DOUBLE PRECISION");
        if (type == ColumnType::DateTime)
            return QStringLiteral("TIMESTAMP");
        if (type == ColumnType::Boolean)
            return QStringLiteral("BOOLEAN");
        return common_type_sql(type, length);
    }

    QString generated_key_sql(ColumnType type) const override
    {
        return type == ColumnType::BigInteger ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                              : QStringLiteral("SERIAL PRIMARY KEY");
    }

    // Unlike REPLACE, this updates the existing row in place and keeps columns that are not
    // listed. Columns id and name with key id end in ON CONFLICT ("id") DO UPDATE SET "name" =
    // EXCLUDED."name". At least one key column is needed, as an empty conflict list does not
    // parse.
    QString upsert_sql(const QString &table, const QStringList &columns, const QStringList &key_columns) const override
    {
        QStringList updates;
        for (const QString &c : columns) {
            if (!key_columns.contains(c))
                updates << QStringLiteral("%1 = EXCLUDED.%1").arg(quote_identifier(c));
        }
        // With only key columns there is nothing to set, and an empty SET list would be a syntax
        // error.
        const QString action = updates.isEmpty()
            ? QStringLiteral("DO NOTHING")
            : QStringLiteral("DO UPDATE SET ") + updates.join(QStringLiteral(", "));
        return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (%4) %5")
            .arg(quote_identifier(table), quoted_list(columns), placeholders(columns.size()), quoted_list(key_columns),
                action);
    }

    // The clause is appended as is, so insert_sql must not end in a semicolon.
    QString insert_returning_sql(const QString &insert_sql, const QString &key_column) const override
    {
        return insert_sql + QStringLiteral(" RETURNING ") + quote_identifier(key_column);
    }
    bool key_from_returning() const override { return true; }

    QString table_names_sql() const override
    {
        // current_schema() is the first existing schema on the connection's search path, so the
        // result depends on the schema chosen at connect time. The BASE TABLE test leaves out
        // views.
        return QStringLiteral("SELECT table_name FROM information_schema.tables "
                              "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE' "
                              "ORDER BY table_name");
    }

    QString column_names_sql() const override
    {
        return QStringLiteral("SELECT column_name FROM information_schema.columns "
                              "WHERE table_schema = current_schema() AND table_name = ? "
                              "ORDER BY ordinal_position");
    }

    QString column_length_sql() const override
    {
        // Bind the table name first, then the column name.
        return QStringLiteral("SELECT character_maximum_length FROM information_schema.columns "
                              "WHERE table_schema = current_schema() AND table_name = ? AND column_name = ?");
    }

    FlagKind declared_flag_kind() const override { return FlagKind::Boolean; }

    QString column_types_sql() const override
    {
        return QStringLiteral("SELECT table_name, column_name, data_type FROM information_schema.columns "
                              "WHERE table_schema = current_schema()");
    }

    bool needs_transaction(const QString &) const override { return true; }
};

} // namespace

// The instance lives until the program exits, so an engine can keep a plain pointer to it.
const Dialect &sqlite_dialect()
{
    static const SqliteDialect d;
    return d;
}

const Dialect &postgres_dialect()
{
    static const PostgresDialect d;
    return d;
}

// The match is exact and case-sensitive; any other driver name throws DbError.
const Dialect &dialect_for_driver(const QString &driver)
{
    if (driver == QLatin1String("QSQLITE"))
        return sqlite_dialect();
    if (driver == QLatin1String("QPSQL"))
        return postgres_dialect();
    throw DbError(QStringLiteral("unsupported database driver: ") + driver);
}

} // namespace vy::db
