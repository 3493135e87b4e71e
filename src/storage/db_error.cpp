/*
 * Builds the error text once, at construction: what() carries the message plus any SQL, while
 * message() stays free of the SQL.
 */
#include "storage/db_error.h"

namespace vy::db {

namespace {

// Falls back from the database text to the driver text to a fixed phrase, so the result is not
// blank even when both are empty or only spaces.
QString driver_message(const QSqlError &error)
{
    QString text = error.databaseText().trimmed();
    if (text.isEmpty())
        text = error.driverText().trimmed();
    if (text.isEmpty())
        text = QStringLiteral("database error");
    return text;
}

std::string what_text(const QString &message, const QString &sql)
{
    if (sql.isEmpty())
        return message.toStdString();
    return QString(message + QStringLiteral(" [SQL: ") + sql + QLatin1Char(']')).toStdString();
}

} // namespace

DbError::DbError(const QString &message, const QString &sql, const QSqlError &error)
    : std::runtime_error(what_text(message, sql))
    , m_message(message)
    , m_sql(sql)
    , m_error(error)
{
}

DbError::DbError(const QSqlError &error, const QString &sql)
    : DbError(driver_message(error), sql, error)
{
}

} // namespace vy::db
