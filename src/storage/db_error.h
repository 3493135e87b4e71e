#pragma once

#include <QSqlError>
#include <QString>
#include <stdexcept>

namespace vy::db {

// A failed database operation. The message is the driver's text; the SQL text
// is kept without its bound values, so logging an error never leaks data.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString &message, const QString &sql = {}, const QSqlError &error = {});
    // Message from the driver's error (the server's text when there is one).
    explicit DbError(const QSqlError &error, const QString &sql = {});

    QString message() const { return m_message; }
    const QString &sql() const { return m_sql; }
    const QSqlError &sql_error() const { return m_error; }
    // The server's error code: the SQLSTATE on PostgreSQL, the result code on SQLite.
    QString native_code() const { return m_error.nativeErrorCode(); }

private:
    QString m_message;
    QString m_sql;
    QSqlError m_error;
};

// No connection of the engine became free within the pool's wait time.
class DbTimeoutError : public DbError {
public:
    using DbError::DbError;
};

// A name that cannot be written as an SQL identifier (empty, or holding NUL).
class IdentifierError : public DbError {
public:
    using DbError::DbError;
};

} // namespace vy::db
