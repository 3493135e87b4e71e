#include "storage/sqlite_rows.h"

#include "storage/db_error.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlResult>
#include <cstring>
#include <sqlite3.h>

namespace vy::db::detail {

namespace {

// The statement behind a QSQLITE result, taken the way Qt's documentation
// of QSqlResult::handle() shows (by type name, as the driver's plugin
// declares it).
sqlite3_stmt *statement_of(const QSqlQuery &query)
{
    const QSqlResult *result = query.result();
    if (!result)
        return nullptr;
    const QVariant handle = result->handle();
    if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    return *static_cast<sqlite3_stmt *const *>(handle.constData());
}

bool keeps_utf8(sqlite3 *db)
{
    sqlite3_stmt *pragma = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA encoding", -1, &pragma, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pragma);
        return false;
    }
    bool utf8 = false;
    if (sqlite3_step(pragma) == SQLITE_ROW) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(pragma, 0));
        utf8 = name && std::strcmp(name, "UTF-8") == 0;
    }
    sqlite3_finalize(pragma);
    return utf8;
}

// The driver's reading of a text: SQLite's own conversion to UTF-16.
QString driver_text(sqlite3_stmt *statement, int column)
{
    return QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(statement, column)),
        sqlite3_column_bytes16(statement, column) / qsizetype(sizeof(QChar)));
}

// A text decoded from the bytes SQLite keeps. Plain ASCII reads alike
// either way. Otherwise Qt's decoder and SQLite's agree on well-formed UTF-8
// except for a leading byte-order mark, which Qt drops, and U+FFFE and
// U+FFFF, which SQLite turns into U+FFFD; and Qt marks every malformed
// sequence with U+FFFD, where SQLite has rules of its own. Such a text is
// read the driver's way.
QString decoded_text(sqlite3_stmt *statement, int column)
{
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    bool ascii = true;
    for (int i = 0; i < size && ascii; ++i)
        ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
    if (ascii)
        return QString::fromLatin1(bytes, size);
    // Qt's decoder drops a leading byte-order mark; SQLite keeps it.
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0)
        return driver_text(statement, column);
    QString decoded = QString::fromUtf8(bytes, size);
    for (const QChar c : std::as_const(decoded)) {
        if (c.unicode() >= 0xFFFD)
            return driver_text(statement, column);
    }
    return decoded;
}

} // namespace

SqliteRows::SqliteRows(sqlite3_stmt *statement, QSql::NumericalPrecisionPolicy precision)
    : m_statement(statement)
    , m_precision(precision)
{
}

std::optional<SqliteRows> SqliteRows::after_first_row(const QSqlQuery &query)
{
    if (!query.isActive() || !query.isForwardOnly() || !query.isValid())
        return std::nullopt;
    sqlite3_stmt *statement = statement_of(query);
    if (!statement || !keeps_utf8(sqlite3_db_handle(statement)))
        return std::nullopt;
    return SqliteRows(statement, query.numericalPrecisionPolicy());
}

bool SqliteRows::next(const QString &sql)
{
    const int status = sqlite3_step(m_statement);
    if (status == SQLITE_ROW)
        return true;
    if (status == SQLITE_DONE)
        return false;
    sqlite3 *db = sqlite3_db_handle(m_statement);
    const QSqlError error(QStringLiteral("Unable to fetch row"), QString::fromUtf8(sqlite3_errmsg(db)),
        QSqlError::ConnectionError, QString::number(status));
    sqlite3_reset(m_statement);
    throw DbError(error, sql);
}

QVariant SqliteRows::value(int column) const
{
    // The driver's choices, type by type.
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(m_statement, column)),
            sqlite3_column_bytes(m_statement, column));
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(m_statement, column));
    case SQLITE_FLOAT:
        switch (m_precision) {
        case QSql::LowPrecisionInt32:
            return sqlite3_column_int(m_statement, column);
        case QSql::LowPrecisionInt64:
            return qint64(sqlite3_column_int64(m_statement, column));
        case QSql::LowPrecisionDouble:
        case QSql::HighPrecision:
            break;
        }
        return sqlite3_column_double(m_statement, column);
    case SQLITE_NULL:
        return QVariant(QMetaType::fromType<QString>());
    default:
        return decoded_text(m_statement, column);
    }
}

QString SqliteRows::text(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_NULL:
        return QString();
    case SQLITE_TEXT:
        return decoded_text(m_statement, column);
    default:
        return value(column).toString();
    }
}

} // namespace vy::db::detail
