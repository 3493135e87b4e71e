#pragma once

// The rows of a query of Qt's SQLite driver read straight from its statement.
// The driver asks SQLite for every text as UTF-16, so SQLite converts each
// value of a UTF-8 file into a buffer of its own before Qt copies it again;
// read here, a text is decoded once from the bytes SQLite keeps. The values
// are the ones the driver gives: same types, same text (a text that decodes
// differently from SQLite's own conversion, such as malformed UTF-8, is read
// the driver's way).

#include <QSqlQuery>
#include <QVariant>
#include <optional>

struct sqlite3_stmt;

namespace vy::db::detail {

class SqliteRows {
public:
    // A reader of `query` once the driver has stepped to its first row (the
    // query executed, forward only, its first next() done), or nothing when
    // the query is not one it reads the same way: not QSQLITE, or a file
    // whose text is not kept as UTF-8. The first row stays the driver's.
    static std::optional<SqliteRows> after_first_row(const QSqlQuery &query);

    // Steps to the next row; false after the last. Throws DbError naming
    // `sql` when SQLite fails the step.
    bool next(const QString &sql);
    // The value of a column of the current row, as the driver would give it.
    QVariant value(int column) const;
    // The same as text: a null string for NULL, else value(column).toString().
    QString text(int column) const;

private:
    SqliteRows(sqlite3_stmt *statement, QSql::NumericalPrecisionPolicy precision);

    sqlite3_stmt *m_statement = nullptr;
    QSql::NumericalPrecisionPolicy m_precision;
};

} // namespace vy::db::detail
