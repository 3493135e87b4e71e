/*
 * Turns a stored organisation configuration into a PostgreSQL engine and reports failures as
 * classified results with a Russian message for the user. Testing, initialising and opening share
 * one path: build the target, refuse an empty password, fill in the connect timeout, create the
 * engine, run SELECT 1, then check or set up the schema. Whatever is thrown on the way goes
 * through build_org_db_error, which looks at the exception type, SQLSTATE and text, and then
 * through _org_db_failure_result. Testing and initialising dispose of their engine before they
 * return; opening hands it to the caller once all checks have passed. Nothing is remembered
 * between calls, apart from what the database itself stores.
 */
#include "app/org_db.h"

#include "storage/base.h"
#include "storage/bootstrap.h"
#include "storage/db_error.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "app/migrations.h"
#include "app/workspace_notify.h"
#include "app/workspace_tables.h"
#include "log/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>
#include <QSqlDatabase>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>
#include <array>

namespace vy {

namespace {

const QString UNKNOWN = QStringLiteral("<unknown>");
const QString POSTGRES_DRIVER = QStringLiteral("QPSQL");
// Applied in two places: _add_connect_timeout writes it into the target, and engine_options falls
// back to it for a target that did not go through that step.
constexpr int DEFAULT_CONNECT_TIMEOUT_S = 3;

QString q(const QString &name)
{
    return db::quote_identifier(name);
}

// For log lines, messages and error fields, not for connecting: text of spaces alone becomes the
// placeholder too, so a real connection value must not pass through here.
QString or_unknown(const QString &text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? UNKNOWN : t;
}

QString port_text(const std::optional<int> &port)
{
    return port ? QString::number(*port) : QStringLiteral("None");
}

QString bool_text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool is_postgres(const db::EnginePtr &engine)
{
    return engine->dialect().kind() == db::Dialect::Kind::Postgres;
}

// Thrown before an engine exists, so an absent password costs no network attempt.
// _map_org_db_error_type later folds this type into auth_failed.
OrgDbConfigError missing_password_error()
{
    return OrgDbConfigError(QStringLiteral("Не указан пароль для подключения."), QStringLiteral("missing_password"),
        QStringLiteral("missing_password"));
}

// The hint code is what verify_org_privileges and test_org_db_connection compare to tell this
// failure from other configuration errors; changing the string here breaks both.
OrgDbConfigError privilege_error(const QString &message)
{
    return OrgDbConfigError(
        message, QStringLiteral("insufficient_privilege"), QStringLiteral("insufficient_privilege"));
}

// ---- reading the configuration ----------------------------------------------

std::optional<QString> config_text(const OrgStorageConfig &config, const QString &key)
{
    // The bare key wins over the prefixed one: with both "host" and "storage_pg_host" set, "host"
    // is used. A bare key that normalises to nothing falls through to the prefixed key.
    if (const auto v = normalize_org_storage_text(config.value(key)))
        return v;
    return normalize_org_storage_text(config.value(QStringLiteral("storage_pg_") + key));
}

// Tells a key that is set from one that is absent. An empty string counts as set, which matters
// for the password: a source that is present ends the search even when its text is empty.
bool has_value(const OrgStorageConfig &config, const QString &key)
{
    const auto it = config.constFind(key);
    return it != config.constEnd() && it->isValid() && !it->isNull();
}

// Accepts 1 to 65535 after trimming: " 5432 " gives 5432, while "0", "70000" and "abc" throw. The
// exception text reaches the user's technical details through build_org_db_error.
std::optional<int> parse_port(const QString &text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw std::invalid_argument("Invalid port in org DB config: " + text.toStdString());
    return port;
}

// The parts of a connection URL. Missing text parts are empty strings, missing numbers are
// nullopt, so that _build_org_dsn can tell "not given" from a value.
struct DsnParts {
    QString host, dbname, user, password;
    std::optional<int> port;
    std::optional<int> connect_timeout_s;
};

DsnParts parse_dsn(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // The prefix test admits both "postgres" and "postgresql", in any letter case.
    if (!url.isValid() || !url.scheme().toLower().startsWith(QLatin1String("postgres")))
        throw std::invalid_argument("Failed to parse org DSN for connection");
    DsnParts parts;
    parts.host = url.host();
    // QUrl gives -1 when the URL names no port; the optional then stays empty instead of carrying
    // -1 into the engine options.
    if (url.port() != -1)
        parts.port = url.port();
    parts.dbname = url.path(QUrl::FullyDecoded);
    // The path of ".../work" is "/work"; one leading slash is the separator and not part of the
    // database name.
    if (parts.dbname.startsWith(QLatin1Char('/')))
        parts.dbname.remove(0, 1);
    parts.user = url.userName(QUrl::FullyDecoded);
    parts.password = url.password(QUrl::FullyDecoded);
    const QUrlQuery query(url);
    // This is the one query parameter that is read; others are ignored. A value that is not an
    // integer refuses the whole URL instead of falling back to the default.
    if (query.hasQueryItem(QStringLiteral("connect_timeout"))) {
        bool ok = false;
        const int seconds = query.queryItemValue(QStringLiteral("connect_timeout")).toInt(&ok);
        if (!ok)
            throw std::invalid_argument("Failed to parse org DSN for connection");
        parts.connect_timeout_s = seconds;
    }
    return parts;
}

// ---- the driver ---------------------------------------------------------------

// Why the SQL layer offers no PostgreSQL driver: look for the plug-in and try
// to load it, which gives the loader's own reason.
OrgDbDriverError postgres_driver_failure()
{
    // The first matching file decides the answer; later library paths are not tried after it. The
    // wildcards on both sides cover platform spellings such as libqsqlpsql.so and qsqlpsql.dll.
    for (const QString &path : QCoreApplication::libraryPaths()) {
        const QDir dir(path + QStringLiteral("/sqldrivers"));
        for (const QString &file : dir.entryList({ QStringLiteral("*qsqlpsql*") }, QDir::Files)) {
            QPluginLoader loader(dir.filePath(file));
            if (!loader.load())
                return OrgDbDriverError(OrgDbDriverError::Kind::PluginLoadFailed, loader.errorString());
            return OrgDbDriverError(OrgDbDriverError::Kind::DriverUnavailable,
                QStringLiteral("The plug-in %1 loads, but the SQL layer does not offer the QPSQL driver")
                    .arg(dir.filePath(file)));
        }
    }
    return OrgDbDriverError(OrgDbDriverError::Kind::PluginMissing,
        QStringLiteral("No QPSQL plug-in in the library paths: ") + QCoreApplication::libraryPaths().join(u", "));
}

// Called before the engine is built, so that a missing driver surfaces as an OrgDbDriverError with
// its own kind and not as a failed connection.
void require_postgres_driver()
{
    if (!QSqlDatabase::isDriverAvailable(POSTGRES_DRIVER))
        throw postgres_driver_failure();
}

// ---- classification ------------------------------------------------------------

struct DriverText {
    // The trimmed native code of the DbError. It may be empty, and then clean_driver_message
    // strips no code and classify_text has just the wording to go by.
    QString sqlstate;
    QString message;
};

// The SQL layer's error, when the failure is one or wraps one (directly or
// through its nested causes).
std::optional<DriverText> find_driver_text(const std::exception &failure)
{
    // The outermost DbError wins: once one is found, its nested causes are not looked at.
    if (const auto *e = dynamic_cast<const db::DbError *>(&failure))
        return DriverText { e->native_code().trimmed(), e->message() };
    try {
        // Throws the nested cause, if there is one, into the handler below, which searches one
        // level deeper. Without a cause it simply returns and the answer is nullopt.
        std::rethrow_if_nested(failure);
    } catch (const std::exception &inner) {
        return find_driver_text(inner);
    } catch (...) {
    }
    return std::nullopt;
}

// The driver's text without the severity it starts with and without the
// SQLSTATE in parentheses that the Qt driver appends.
QString clean_driver_message(QString text, const QString &sqlstate)
{
    text = text.trimmed();
    // With the code 28000, a text ending in "(28000)" loses 5 + 2 characters, the code and its two
    // parentheses. The blank left before them goes with the final trim.
    if (!sqlstate.isEmpty() && text.endsWith(QLatin1Char('(') + sqlstate + QLatin1Char(')')))
        text.chop(sqlstate.size() + 2);
    for (const QLatin1String prefix : { QLatin1String("ERROR:"), QLatin1String("FATAL:"), QLatin1String("PANIC:") }) {
        if (text.startsWith(prefix)) {
            text.remove(0, prefix.size());
            // One severity word is removed at most; a second one further on belongs to the
            // message.
            break;
        }
    }
    return text.trimmed();
}

// Gives the bare class name for logs and reports. std::throw_with_nested throws a wrapper type, so
// "std::_Nested_exception<vy::db::DbError>" is first unwrapped to "vy::db::DbError" and then cut
// after the last "::" to "DbError".
QString exception_type_name(const std::exception &failure)
{
    QString name = QString::fromStdString(log::demangled_type_name(typeid(failure)));
    constexpr QLatin1String wrapper("std::_Nested_exception<");
    if (name.startsWith(wrapper) && name.endsWith(QLatin1Char('>')))
        name = name.mid(wrapper.size(), name.size() - wrapper.size() - 1);
    // On some platforms the type name starts with the keyword; it has to go even when the name has
    // no "::" to cut at.
    for (const QLatin1String prefix : { QLatin1String("class "), QLatin1String("struct ") }) {
        if (name.startsWith(prefix))
            name.remove(0, prefix.size());
    }
    const qsizetype colon = name.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

// Windows-1251 for the bytes 0x80-0xBF (0 = undefined); 0xC0-0xFF are А..я.
constexpr std::array<char16_t, 64> CP1251_HIGH = {
    0x0402,
    0x0403,
    0x201A,
    0x0453,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x20AC,
    0x2030,
    0x0409,
    0x2039,
    0x040A,
    0x040C,
    0x040B,
    0x040F,
    0x0452,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x0000,
    0x2122,
    0x0459,
    0x203A,
    0x045A,
    0x045C,
    0x045B,
    0x045F,
    0x00A0,
    0x040E,
    0x045E,
    0x0408,
    0x00A4,
    0x0490,
    0x00A6,
    0x00A7,
    0x0401,
    0x00A9,
    0x0404,
    0x00AB,
    0x00AC,
    0x00AD,
    0x00AE,
    0x0407,
    0x00B0,
    0x00B1,
    0x0406,
    0x0456,
    0x0491,
    0x00B5,
    0x00B6,
    0x00B7,
    0x0451,
    0x2116,
    0x0454,
    0x00BB,
    0x0458,
    0x0405,
    0x0455,
    0x0457,
};

// Cannot fail, which makes it the last candidate in repair_mojibake. Byte 0xEF, for instance,
// becomes 0x0410 + 0x2F = 0x043F, the letter п. A byte whose table entry is 0 adds nothing, so the
// result can be shorter than the input.
QString decode_cp1251(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out += QChar(b);
        else if (b >= 0xC0)
            out += QChar(char16_t(0x0410 + (b - 0xC0)));
        else if (const char16_t u = CP1251_HIGH[b - 0x80])
            out += QChar(u);
    }
    return out;
}

// Gives nullopt for any malformed input. The Stateless flag makes a sequence cut off at the end an
// error as well, instead of holding it back for a following call.
std::optional<QString> decode_utf8_strict(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The result must be a QString and not auto: decode returns a lazy object, and the bytes are
    // decoded when it is converted. Until then hasError would have nothing to report.
    QString out = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return out;
}

// D0 and D1 are the lead bytes of the common Cyrillic letters in UTF-8, C2 and C3 those of the
// upper Latin-1 range. Read as Latin-1 they show up as these characters, so п (D0 BF) arrives as
// two characters starting with U+00D0. FFFD is the replacement character of an earlier failed
// decoding.
bool has_mojibake_marker(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0x00D0 || u == 0x00D1 || u == 0x00C2 || u == 0x00C3 || u == 0xFFFD)
            return true;
    }
    return false;
}

// Servers that send their messages in another code page arrive as Latin-1
// look-alikes ("Ð½ÐµÐ²ÐµÑ..."): re-read the characters as bytes and decode
// them as UTF-8, else as Windows-1251. UTF-8 must decode cleanly, otherwise
// the Cyrillic bytes of a Windows-1251 text would be dropped and only its
// ASCII parts would remain.
QString repair_mojibake(const QString &message)
{
    // Text without a marker is returned untouched, so a message that is already proper Cyrillic is
    // not squeezed through the byte conversion below, which would drop its letters.
    if (!has_mojibake_marker(message))
        return message;
    QByteArray bytes;
    bytes.reserve(message.size());
    for (const QChar c : message) {
        // Characters above 0xFF cannot have been single bytes; they are left out of the byte
        // string, U+FFFD among them.
        if (c.unicode() <= 0xFF)
            bytes += char(c.unicode());
    }
    std::array<std::optional<QString>, 2> candidates = { decode_utf8_strict(bytes), decode_cp1251(bytes) };
    for (const std::optional<QString> &candidate : candidates) {
        // A candidate needs at least three characters and must be free of markers itself. The
        // bytes D0 BD D0 B5 D1 82 decode as UTF-8 to "нет", three characters, and are accepted. If
        // neither candidate passes, the original message is kept.
        if (candidate && candidate->trimmed().size() >= 3 && !has_mojibake_marker(*candidate))
            return *candidate;
    }
    return message;
}

// The comparison is case-sensitive; callers pass text already in lower case together with
// lower-case needles.
bool has_any(const QString &text, std::initializer_list<QLatin1String> needles)
{
    for (const QLatin1String n : needles) {
        if (text.contains(n))
            return true;
    }
    return false;
}

// Serves as the test for "fit to show to the user": the internal messages are in English and fail
// it, so the callers put a Russian text in their place.
bool has_cyrillic(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x0430 && u <= 0x044F) || (u >= 0x0410 && u <= 0x042F) || u == 0x0451 || u == 0x0401)
            return true;
    }
    return false;
}

// error_type is the broad kind that _map_org_db_error_type translates, hint_code the finer cause
// within it, and message the Russian text for the user.
struct Classification {
    QString error_type, hint_code, message;
};

Classification classify_driver(const OrgDbDriverError &e)
{
    const QString dm = QStringLiteral("driver_missing");
    switch (e.kind()) {
    case OrgDbDriverError::Kind::PluginMissing:
        return { dm, QStringLiteral("module_missing"),
            QStringLiteral("Модуль драйвера PostgreSQL (QPSQL) отсутствует в сборке приложения. "
                           "Переустановите Multi-версию.") };
    case OrgDbDriverError::Kind::PluginLoadFailed: {
        // The loader's text is compared in lower case, since its wording and language depend on
        // the system. These phrases mean that the plug-in or a library it needs could not be
        // found; any other load failure gets the general answer below.
        const QString text = e.details().toLower();
        if (text.contains(QLatin1String("dll load failed"))
            || text.contains(QStringLiteral("не найден указанный модуль"))
            || text.contains(QLatin1String("the specified module could not be found"))
            || text.contains(QLatin1String("cannot open shared object file"))) {
            return { dm, QStringLiteral("driver_dll_load_failed"),
                QStringLiteral("Драйвер PostgreSQL найден, но не удалось загрузить системные библиотеки (DLL). "
                               "Переустановите Multi-версию и установите распространяемый пакет Microsoft Visual C++ "
                               "2015–2022 (x64).") };
        }
        return { dm, dm,
            QStringLiteral("Отсутствует драйвер PostgreSQL в сборке приложения. Переустановите Multi-версию.") };
    }
    // Leaves the switch for the general return after it, which also gives the function a value for
    // a kind outside the three cases.
    case OrgDbDriverError::Kind::DriverUnavailable:
        break;
    }
    return { dm, dm, QStringLiteral("Драйвер PostgreSQL недоступен в этой сборке приложения.") };
}

// The first match wins, so the order of the tests is part of the result. SQLSTATE tests come
// before the matching text tests, which serve failures without a code. The message is expected
// cleaned and repaired; with an empty sqlstate the wording alone decides. user and target go into
// the messages and do not affect the choice.
Classification classify_text(
    const QString &sqlstate, const QString &message, const QString &user, const QString &target)
{
    const QString lower = message.toLower();
    const QString quoted_user = QLatin1Char('\'') + or_unknown(user) + QLatin1Char('\'');
    const QString wrong_password = QStringLiteral("Неверный пароль для пользователя %1.").arg(quoted_user);
    const QString role_missing = QStringLiteral("Роль %1 не существует.").arg(quoted_user);
    const QString no_login = QStringLiteral("Роль %1 не имеет права входа.").arg(quoted_user);
    const QString ip = QStringLiteral("insufficient_privilege");

    if (sqlstate == QLatin1String("28P01"))
        return { QStringLiteral("auth"), QStringLiteral("password"), wrong_password };
    // One code covers several refusals, so the wording separates a missing role and a role without
    // login from the rest. A localised message matches neither phrase and ends as plain "auth".
    if (sqlstate == QLatin1String("28000")) {
        if (lower.contains(QLatin1String("does not exist")) && lower.contains(QLatin1String("role")))
            return { QStringLiteral("role_missing"), QStringLiteral("role_missing"), role_missing };
        if (has_any(lower, { QLatin1String("not permitted to log in"), QLatin1String("no login") }))
            return { QStringLiteral("no_login"), QStringLiteral("no_login"), no_login };
        return { QStringLiteral("auth"), QStringLiteral("auth"),
            QStringLiteral("Ошибка аутентификации для пользователя %1.").arg(quoted_user) };
    }
    // Has to come before the database and role tests: a pg_hba.conf refusal commonly names the
    // host, user and database in its text.
    if (lower.contains(QLatin1String("pg_hba.conf"))
        || (lower.contains(QLatin1String("ssl")) && lower.contains(QLatin1String("reject")))) {
        return { QStringLiteral("pg_hba"), QStringLiteral("pg_hba.conf"),
            QStringLiteral("Сервер отклонил подключение (pg_hba.conf / SSL). Разрешите IP/подсеть клиента и "
                           "проверьте режим SSL.") };
    }
    if (has_any(lower, { QLatin1String("no password supplied"), QLatin1String("password is required") })) {
        return { QStringLiteral("missing_password"), QStringLiteral("missing_password"),
            QStringLiteral("Не указан пароль для подключения.") };
    }
    // The code decides even when the text is in another language; the phrases cover errors that
    // arrive without it.
    if (sqlstate == QLatin1String("42501")
        || has_any(lower, { QLatin1String("permission denied"), QLatin1String("insufficient privilege") })) {
        return { ip, ip, QStringLiteral("Недостаточно прав для создания или миграции таблиц в схеме базы.") };
    }
    // Reached when the code is something other than 42501. An ownership refusal that carries 42501
    // has already been answered above, with the message about creating or migrating tables.
    if (has_any(lower, { QLatin1String("must be owner of"), QLatin1String("not owner") }))
        return { ip, ip, QStringLiteral("Недостаточно прав для изменения существующих таблиц в базе.") };
    // A statement that names a missing role (42704, as a GRANT does) is no
    // refused login: it must not cost the user the saved password.
    if (sqlstate != QLatin1String("42704") && lower.contains(QLatin1String("does not exist"))
        && lower.contains(QLatin1String("role")))
        return { QStringLiteral("role_missing"), QStringLiteral("role_missing"), role_missing };
    if (lower.contains(QLatin1String("not permitted to log in")))
        return { QStringLiteral("no_login"), QStringLiteral("no_login"), no_login };
    // A missing table, 'relation "x" does not exist', does not match because the word "database"
    // is absent; it goes on to "unknown", as does a missing role reported with 42704.
    if (lower.contains(QLatin1String("database")) && lower.contains(QLatin1String("does not exist"))) {
        return { QStringLiteral("db_missing"), QStringLiteral("db_missing"),
            QStringLiteral("База данных не найдена. Проверьте имя базы.") };
    }
    // The Russian stems match a localised server message whatever the endings and the order of the
    // words.
    if (has_any(lower, { QLatin1String("password authentication failed"), QLatin1String("authentication failed") })
        || (lower.contains(QStringLiteral("парол")) && lower.contains(QStringLiteral("невер")))) {
        return { QStringLiteral("auth"), QStringLiteral("password"), wrong_password };
    }
    const QString network = QStringLiteral("network");
    // From here on the failures concern the network. They share one error_type, and the hint code
    // keeps them apart, which _map_org_db_error_type relies on for refused connections and
    // timeouts.
    if (lower.contains(QLatin1String("connection refused")))
        return { network, QStringLiteral("connection_refused"),
            QStringLiteral("Соединение с %1 отклонено.").arg(target) };
    if (has_any(lower, { QLatin1String("timeout"), QLatin1String("timed out") })) {
        return { network, QStringLiteral("timeout"),
            QStringLiteral("Истекло время ожидания подключения к %1.").arg(target) };
    }
    if (has_any(lower,
            { QLatin1String("could not translate host name"), QLatin1String("name or service not known"),
                QLatin1String("no route to host"), QLatin1String("host is unreachable") })) {
        return { network, QStringLiteral("host_unreachable"), QStringLiteral("Хост %1 недоступен.").arg(target) };
    }
    // The user gets a general sentence; the server's own words remain in technical_details, which
    // build_org_db_error fills before it classifies.
    return { QStringLiteral("unknown"), QStringLiteral("unknown"),
        QStringLiteral("Не удалось подключиться к базе данных организации.") };
}

void log_pool_kind_and_status(const db::EnginePtr &engine, const QString &context)
{
    VY_LOG_INFO("{} pool={} status={}", context, QStringLiteral("PerThreadQueuePool"), engine->pool_status_text());
}

// Accepts a null engine, because the failure may have come before the engine was made. A failing
// dispose is logged and swallowed so that it does not replace the result the caller is about to
// return.
void dispose_quietly(const db::EnginePtr &engine)
{
    if (!engine)
        return;
    try {
        engine->dispose();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("OrgWorkspaceDB engine dispose failed: {}", log::describe_exception(e));
    }
}

// Lists at most 20 names for the log: 20 tables give 20 names, 21 give 20 names followed by ",
// ...".
QString table_preview(const QList<db::Table> &tables)
{
    if (tables.isEmpty())
        return QStringLiteral("<none>");
    QStringList names;
    for (qsizetype i = 0; i < tables.size() && i < 20; ++i)
        names << tables[i].name;
    QString text = names.join(u", ");
    if (tables.size() > 20)
        text += QStringLiteral(", ...");
    return text;
}

// The organisation schema, created when missing, before any table: a table
// created while the search path names no usable schema would land in public.
void prepare_org_schema(const db::EnginePtr &engine, const QString &schema)
{
    ensure_org_schema(engine, schema);
    db::Session session(engine);
    // PostgreSQL skips schemas of the search path that are missing or that the role has no USAGE
    // on. A different name, or NULL read as empty text, therefore shows that tables would not be
    // created in the intended schema, and the set-up stops here.
    const QString current = session.fetch_value(QStringLiteral("SELECT current_schema()")).toString();
    if (current != schema)
        throw privilege_error(QStringLiteral("Insufficient privileges on schema ") + schema + QLatin1Char('.'));
}

// A failure that did not come from the server gets a second attempt, this time in one session that
// is committed once at the end.
void create_org_tables(const db::EnginePtr &engine, const QString &dialect)
{
    try {
        db::Base::create_all(engine);
    } catch (const db::DbError &e) {
        // A refusal by the server (it carries a SQLSTATE) would only repeat.
        if (!e.native_code().isEmpty())
            throw;
        VY_LOG_WARNING("OrgWorkspaceDB create_all failed; falling back to per-table creation dialect={}", dialect);
        db::Session session(engine);
        db::Base::create_all(session);
        session.commit();
    }
}

// Lets a precise privilege error through and turns any other std::exception into the general one,
// so callers see a single kind of failure from this step. Must run after the migrations, since
// run_all_migrations applies the grants that are tested here.
void verify_org_privileges(const db::EnginePtr &engine, const QString &schema)
{
    try {
        db::Session session(engine);
        session.fetch_value(QStringLiteral("SELECT 1"));
        _check_org_db_privileges(session, schema);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("OrgWorkspaceDB privilege check failed schema={} sequence={} table={}", schema,
            QString(schema + QStringLiteral(".projects_id_seq")), QString(schema + QStringLiteral(".projects")));
        if (const auto *config = dynamic_cast<const OrgDbConfigError *>(&e);
            config && config->hint_code() == QLatin1String("insufficient_privilege")) {
            // A bare throw keeps the original exception, whose message names the schema, table or
            // sequence concerned.
            throw;
        }
        throw privilege_error(
            QStringLiteral("vy_app lacks privileges on schema/table/sequence. Run migration 003 or check GRANTs."));
    }
}

// The connection itself worked, and the message says so. The checks in _check_org_db_privileges
// phrase their errors in English, so the user sees the Russian fallback, while the English detail
// stays in error.
OrgDbBindResult privilege_result(const OrgDbBindError &error)
{
    OrgDbBindResult r;
    r.ok = false;
    r.error_type = QStringLiteral("insufficient_privilege");
    r.message = QStringLiteral("Подключение выполнено, но недостаточно прав: ")
        + (has_cyrillic(error.short_user_message) ? error.short_user_message
                                                  : QStringLiteral("Недостаточно прав для работы с базой данных."));
    r.error = error;
    return r;
}

OrgDbBindResult ok_result(const QString &message)
{
    OrgDbBindResult r;
    r.ok = true;
    r.error_type = QStringLiteral("ok");
    r.message = message;
    return r;
}

} // namespace

// ---- errors --------------------------------------------------------------------

OrgDbConfigError::OrgDbConfigError(const QString &message, const QString &error_type, const QString &hint_code)
    : std::runtime_error(message.toStdString())
    , m_message(message)
    , m_error_type(error_type)
    , m_hint_code(hint_code)
{
}

// The same text is stored twice on purpose of use: build_org_db_error takes technical_details from
// what(), and classify_driver searches details() for the loader's wording.
OrgDbDriverError::OrgDbDriverError(Kind kind, const QString &details)
    : std::runtime_error(details.toStdString())
    , m_kind(kind)
    , m_details(details)
{
}

OrgWorkspaceNotConnectedError::OrgWorkspaceNotConnectedError()
    : std::runtime_error("Organization workspace DB is not connected")
{
}

// ---- tables ----------------------------------------------------------------------

QStringList get_required_org_tables(const std::optional<QString> &schema)
{
    const QString s = schema ? *schema : get_org_schema_name();
    QStringList out;
    // A name that already contains a dot keeps its own schema; the others get the given one, so
    // "projects" in schema "org" becomes "org.projects".
    for (const QString &table : _ORG_SCHEMA_REQUIRED_TABLES)
        out << (table.contains(QLatin1Char('.')) ? table : s + QLatin1Char('.') + table);
    VY_LOG_INFO("OrgWorkspaceDB required tables schema={} tables={}", s, out.join(u", "));
    return out;
}

// Asks for all required tables in one SELECT and gives the absent ones in list order. The two
// lists run in parallel: qualified holds plain names for messages, bound the names sent to the
// server. Both must grow together, as the index is what links an answer to its table.
QStringList _missing_org_tables(db::Session &session, const QString &schema)
{
    QStringList qualified, bound;
    for (const QString &table : _ORG_SCHEMA_REQUIRED_TABLES) {
        if (table.contains(QLatin1Char('.'))) {
            qualified << table;
            bound << table;
        } else {
            qualified << schema + QLatin1Char('.') + table;
            // to_regclass parses its text like an identifier and folds unquoted letters to lower
            // case. Without the quotes a schema named "Org" would be looked up as "org" and its
            // tables reported as missing.
            bound << q(schema) + QLatin1Char('.') + q(table);
        }
    }
    QStringList columns;
    QVariantList params;
    for (qsizetype i = 0; i < bound.size(); ++i) {
        // Each column gets an alias from its index, t0, t1 and so on, by which the loop at the end
        // finds it again. to_regclass gives NULL for a table that does not exist.
        columns << QStringLiteral("to_regclass(?) AS t%1").arg(i);
        params << bound[i];
    }
    std::optional<QVariantMap> row;
    try {
        row = session.fetch_one(QStringLiteral("SELECT ") + columns.join(u", "), params);
    } catch (const db::DbError &e) {
        // A server refusal (no USAGE on the schema) is the answer itself.
        if (!e.native_code().isEmpty())
            throw;
        VY_LOG_WARNING("OrgWorkspaceDB schema check failed; falling back to per-table checks");
        // PostgreSQL refuses further statements in a transaction after one has failed, so it has
        // to be rolled back before the single checks. Uncommitted work the caller has in this
        // session is lost with it.
        session.rollback();
        QStringList missing;
        for (qsizetype i = 0; i < bound.size(); ++i) {
            if (session.fetch_value(QStringLiteral("SELECT to_regclass(?)"), { bound[i] }).isNull())
                missing << qualified[i];
        }
        return missing;
    }
    // Without a row nothing is proven to exist, so the whole list counts as missing.
    if (!row)
        return qualified;
    QStringList missing;
    for (qsizetype i = 0; i < qualified.size(); ++i) {
        if (row->value(QStringLiteral("t%1").arg(i)).isNull())
            missing << qualified[i];
    }
    return missing;
}

// Opens a session of its own, so it sees committed tables; call it after the set-up has committed.
QStringList check_org_schema(const db::EnginePtr &engine)
{
    db::Session session(engine);
    return _missing_org_tables(session, get_org_schema_name());
}

// Tries what the program needs on the projects table and its sequence, and throws a privilege
// error at the first refusal. The tables must exist already: a missing one makes the COUNT fail
// and would be reported as a lack of privileges, which is why test_org_db_connection looks for
// missing tables first. Does nothing on other databases.
void _check_org_db_privileges(db::Session &session, const QString &schema)
{
    if (session.dialect().kind() != db::Dialect::Kind::Postgres)
        return;
    const QString table = schema + QStringLiteral(".projects");
    const QString sequence = schema + QStringLiteral(".projects_id_seq");
    const QString quoted_table = q(schema) + QStringLiteral(".") + q(QStringLiteral("projects"));

    const QVariant usage
        = session.fetch_value(QStringLiteral("SELECT has_schema_privilege(current_user, ?, 'USAGE')"), { schema });
    // An explicit "false" refuses; a NULL answer is let through and leaves the verdict to the
    // queries that follow.
    if (!usage.isNull() && !usage.toBool())
        throw privilege_error(QStringLiteral("Insufficient privileges on schema ") + schema + QLatin1Char('.'));
    try {
        // Reads the table for real instead of asking about the right. After a failure the
        // transaction is unusable in PostgreSQL, but the throw means no further statement follows
        // here.
        session.fetch_value(QStringLiteral("SELECT COUNT(*) FROM ") + quoted_table);
    } catch (const db::DbError &) {
        throw privilege_error(QStringLiteral("Insufficient privileges on table ") + table + QLatin1Char('.'));
    }
    // has_table_privilege parses its argument as an identifier and so needs the quoted form,
    // whereas has_schema_privilege above takes the bare schema name.
    const QVariant insert = session.fetch_value(
        QStringLiteral("SELECT has_table_privilege(current_user, ?, 'INSERT')"), { quoted_table });
    if (!insert.isNull() && !insert.toBool())
        throw privilege_error(QStringLiteral("Insufficient INSERT privileges on table ") + table + QLatin1Char('.'));
    try {
        // Reading last_value leaves the sequence where it is; a trial nextval would use up an
        // identifier.
        session.fetch_value(QStringLiteral("SELECT last_value FROM ") + q(schema) + QLatin1Char('.')
            + q(QStringLiteral("projects_id_seq")));
    } catch (const db::DbError &) {
        throw privilege_error(QStringLiteral("Insufficient privileges on sequence ") + sequence + QLatin1Char('.'));
    }
}

// ---- connection --------------------------------------------------------------------

db::PostgresOptions OrgDbDsn::engine_options(const QString &schema) const
{
    db::PostgresOptions o;
    o.host = host;
    o.port = port;
    o.database = dbname;
    o.user = user;
    o.password = password;
    o.schema = schema;
    // The fallback covers a target built without _add_connect_timeout, so the engine is given a
    // timeout in either case.
    o.connect_timeout_s = connect_timeout_s.value_or(DEFAULT_CONNECT_TIMEOUT_S);
    return o;
}

// Merges the sources field by field: a config key first, then its storage_pg_ form, then the URL
// under "dsn". With a URL naming db1:5433 and a separate host "db2", the result is db2:5433.
// Throws std::invalid_argument for an unreadable URL or port. A missing password is not an error
// here; it is left to the callers.
OrgDbDsn _build_org_dsn(const OrgStorageConfig &config)
{
    std::optional<DsnParts> parts;
    if (const auto dsn = normalize_org_storage_text(config.value(QStringLiteral("dsn"))))
        parts = parse_dsn(*dsn);

    OrgDbDsn out;
    out.host = config_text(config, QStringLiteral("host")).value_or(parts ? parts->host : QString());
    out.dbname = config_text(config, QStringLiteral("dbname")).value_or(parts ? parts->dbname : QString());
    // Host and database are required when there is no URL. With a URL, parts it leaves out stay
    // empty and are passed on as they are.
    if (!parts && (out.host.isEmpty() || out.dbname.isEmpty()))
        throw std::invalid_argument("Org DB config must include host and dbname (or a full DSN)");

    // A separate port is checked even when the URL has a usable one, so a bad value throws instead
    // of being passed over. With neither, the port stays unset.
    if (const auto port = config_text(config, QStringLiteral("port")))
        out.port = parse_port(*port);
    else if (parts)
        out.port = parts->port;
    if (parts)
        out.connect_timeout_s = parts->connect_timeout_s;

    out.user = config_text(config, QStringLiteral("user")).value_or(parts ? parts->user : QString());
    // The environment and then the fixed name fill in a missing user, so the target leaves this
    // function with a user name.
    if (out.user.isEmpty())
        out.user = qEnvironmentVariable("VY_ORG_DB_USER").trimmed();
    if (out.user.isEmpty())
        out.user = QStringLiteral("vy_app");

    // The first source that is present decides, even if its text sanitises to nothing: an empty
    // "password" key hides the URL and the environment. The URL differs in that its password must
    // be non-empty to count. The environment comes last.
    std::optional<QString> password;
    if (has_value(config, QStringLiteral("password")))
        password = sanitize_org_storage_password(config.value(QStringLiteral("password")));
    else if (has_value(config, QStringLiteral("storage_pg_password")))
        password = sanitize_org_storage_password(config.value(QStringLiteral("storage_pg_password")));
    else if (parts && !parts->password.isEmpty())
        password = sanitize_org_storage_password(parts->password);
    else if (qEnvironmentVariableIsSet("VY_ORG_DB_PASSWORD"))
        password = sanitize_org_storage_password(qEnvironmentVariable("VY_ORG_DB_PASSWORD"));
    out.password = password.value_or(QString());
    // Taken from the final text, so an empty password counts as none. The callers refuse such a
    // target, and the log shows this flag in place of the password.
    out.password_present = !out.password.isEmpty();
    return out;
}

// Keeps a timeout given in the URL and sets the default otherwise. Callers run it before the
// engine is created, so the target they report holds the value in use.
void _add_connect_timeout(OrgDbDsn &dsn)
{
    if (!dsn.connect_timeout_s)
        dsn.connect_timeout_s = DEFAULT_CONNECT_TIMEOUT_S;
}

// Shared by every engine made in _create_org_engine, the short-lived ones for testing as well as
// the one that is handed out. The 30 seconds belong to the pool and are separate from the connect
// timeout in OrgDbDsn.
db::PoolPolicy _org_pool_policy()
{
    db::PoolPolicy p;
    p.pool_size = 5;
    p.max_overflow = 10;
    p.timeout = std::chrono::seconds(30);
    p.pre_ping = true;
    return p;
}

// The driver check comes first so that its error is not hidden by one from the engine. The callers
// follow up with SELECT 1 to prove that the server answers and accepts the login.
db::EnginePtr _create_org_engine(const OrgDbDsn &dsn, const QString &context)
{
    require_postgres_driver();
    db::EnginePtr engine = db::Engine::postgres(dsn.engine_options(get_org_schema_name()), _org_pool_policy());
    _log_org_pool(engine, context);
    return engine;
}

void _log_org_pool(const db::EnginePtr &engine, const QString &context)
{
    log_pool_kind_and_status(engine, context);
}

// The caller's wish is enough; otherwise the environment can switch the set-up on. Case and
// surrounding blanks do not matter, so " Yes " counts, while "0", an empty or an unset variable
// does not.
bool _should_initialize_org_schema(bool requested)
{
    if (requested)
        return true;
    const QString flag = qEnvironmentVariable("VY_ORG_DB_INIT").trimmed().toLower();
    return flag == QLatin1String("1") || flag == QLatin1String("on") || flag == QLatin1String("yes")
        || flag == QLatin1String("true");
}

// ---- set-up ------------------------------------------------------------------------

void _initialize_org_database(const db::EnginePtr &engine)
{
    // The steps below depend on their order: declared tables, schema, tables, migrations with
    // their grants, privilege check, first data. Each step commits separately, so a failure
    // half-way leaves the earlier ones in place, and a later run has to cope with them.
    const QString dialect = engine->dialect().name();
    VY_LOG_INFO("OrgWorkspaceDB schema initialization started dialect={}", dialect);
    // Must come before Base::tables() and create_all, which work from the declared tables.
    register_workspace_tables();
    const QList<db::Table> tables = db::Base::tables();
    VY_LOG_INFO(
        "OrgWorkspaceDB metadata tables before create_all count={} preview=[{}]", tables.size(), table_preview(tables));
    const QString schema = get_org_schema_name();
    try {
        // Schemas and grants are checked on PostgreSQL alone; on another dialect the tables,
        // migrations and first data still run.
        if (is_postgres(engine))
            prepare_org_schema(engine, schema);
        create_org_tables(engine, dialect);
        const QStringList ran = run_all_migrations(engine);
        if (is_postgres(engine))
            verify_org_privileges(engine, schema);
        {
            // Comes last because it works on tables that the migrations must have brought up to
            // date. The inner block ends the session before success is logged.
            db::Session session(engine);
            bootstrap_after_create(session);
        }
        VY_LOG_INFO("OrgWorkspaceDB schema ensured dialect={} migrations_ran={}", dialect, ran.size());
    } catch (const std::exception &e) {
        VY_LOG_ERROR("OrgWorkspaceDB schema initialization failed dialect={}\n{}", dialect, log::describe_exception(e));
        // Logged here with the dialect, then passed on unchanged, since the caller classifies the
        // failure by its type and SQLSTATE.
        throw;
    }
}

// ---- classification ---------------------------------------------------------------

OrgDbBindError build_org_db_error(const std::exception &failure, const QString &host, std::optional<int> port,
    const QString &dbname, const QString &user)
{
    // The target fields are filled before anything is examined, so each way out of this function
    // returns them.
    OrgDbBindError out;
    out.host = or_unknown(host);
    out.port = port;
    out.dbname = or_unknown(dbname);
    out.user = or_unknown(user);
    out.exception_type = exception_type_name(failure);

    // Configuration errors bring their own classification; their text is not searched for phrases.
    if (const auto *config = dynamic_cast<const OrgDbConfigError *>(&failure)) {
        out.error_type = config->error_type();
        out.hint_code = config->hint_code();
        out.short_user_message = config->message();
        out.technical_details = config->message();
        return out;
    }

    QString sqlstate, message;
    if (const std::optional<DriverText> driver = find_driver_text(failure)) {
        sqlstate = driver->sqlstate;
        message = clean_driver_message(driver->message, sqlstate);
    }
    // Failures that hold no DbError, such as a std::invalid_argument from _build_org_dsn, are
    // described by what(). A fixed sentence stands in when that is blank too.
    if (message.isEmpty())
        message = QString::fromUtf8(failure.what()).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("Org DB connection failed.");
    // Has to precede the classification: the Russian phrases in classify_text match repaired text
    // and not its Latin-1 look-alike.
    message = repair_mojibake(message);
    // With a code the details read, for example, "[28P01] password authentication failed"; without
    // one the brackets are left out.
    out.technical_details = sqlstate.isEmpty() ? message : QLatin1Char('[') + sqlstate + QStringLiteral("] ") + message;

    Classification c;
    // Driver errors are sorted by their kind and the loader's text, not by the phrases meant for
    // server messages.
    if (const auto *driver = dynamic_cast<const OrgDbDriverError *>(&failure)) {
        c = classify_driver(*driver);
    } else {
        const QString host_text = host.trimmed().isEmpty() ? UNKNOWN : host.trimmed();
        // The address shown in network messages: "db:5433" with a port, "db" without.
        const QString target = port ? host_text + QLatin1Char(':') + QString::number(*port) : host_text;
        c = classify_text(sqlstate, message, user, target);
    }
    out.error_type = c.error_type;
    out.hint_code = c.hint_code;
    out.short_user_message = c.message;
    return out;
}

// Rethrows to get at the exception object. A null pointer, or something thrown that is not a
// std::exception, ends in the general error at the bottom, so the caller gets a filled error in
// these cases too.
OrgDbBindError build_org_db_error(const std::exception_ptr &failure, const QString &host, std::optional<int> port,
    const QString &dbname, const QString &user)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return build_org_db_error(e, host, port, dbname, user);
    } catch (...) {
    }
    return build_org_db_error(std::runtime_error("Org DB connection failed."), host, port, dbname, user);
}

OrgDbBindError build_org_db_error(const std::exception_ptr &failure, const OrgDbDsn &target)
{
    return build_org_db_error(failure, target.host, target.port, target.dbname, target.user);
}

// Reduces the detailed types to the smaller set used in OrgDbBindResult. The finer cause is not
// lost, as the result also carries the full error.
QString _map_org_db_error_type(const std::optional<OrgDbBindError> &error)
{
    if (!error)
        return QStringLiteral("unknown");
    const QString &type = error->error_type;
    if (type == QLatin1String("schema_missing") || type == QLatin1String("insufficient_privilege")
        || type == QLatin1String("driver_missing")) {
        return type;
    }
    // Five ways of being refused at login become one, so a missing role and a wrong password look
    // the same at this level.
    if (type == QLatin1String("auth") || type == QLatin1String("pg_hba") || type == QLatin1String("no_login")
        || type == QLatin1String("role_missing") || type == QLatin1String("missing_password")) {
        return QStringLiteral("auth_failed");
    }
    if (type == QLatin1String("network")) {
        if (error->hint_code == QLatin1String("timeout"))
            return QStringLiteral("timeout");
        if (error->hint_code == QLatin1String("connection_refused"))
            return QStringLiteral("connection_refused");
    }
    // Takes in the rest: a missing database, an unreachable host and unclassified failures. The
    // message and hint code still tell them apart.
    return QStringLiteral("unknown");
}

// Prefers the classified text if it is in Russian; otherwise the caller's fallback is shown, which
// keeps internal English messages out of the user's view.
QString _format_org_db_message(const std::optional<OrgDbBindError> &error, const QString &fallback)
{
    if (error && has_cyrillic(error->short_user_message))
        return error->short_user_message;
    return fallback;
}

QString _schema_missing_message(const QStringList &missing)
{
    return QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована. Отсутствуют таблицы: ")
        + (missing.isEmpty() ? QStringLiteral("—") : missing.join(u", ")) + QLatin1Char('.');
}

// Built by hand because no exception occurred: the connection worked and tables are absent. The
// exception_type is a fixed label that fills the field for logs and reports.
OrgDbBindError _schema_missing_error(const QStringList &missing, const OrgDbDsn &target)
{
    OrgDbBindError e;
    e.error_type = QStringLiteral("schema_missing");
    e.hint_code = QStringLiteral("schema_missing");
    e.short_user_message = QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована.");
    e.technical_details = QStringLiteral("Missing tables: ") + (missing.isEmpty() ? UNKNOWN : missing.join(u", "));
    e.host = or_unknown(target.host);
    e.port = target.port;
    e.dbname = or_unknown(target.dbname);
    e.user = or_unknown(target.user);
    e.exception_type = QStringLiteral("SchemaMissing");
    return e;
}

// The error is optional: test_org_db_connection passes none, while initialising and opening attach
// the one from _schema_missing_error.
OrgDbBindResult _schema_missing_result(const QStringList &missing, const std::optional<OrgDbBindError> &error)
{
    OrgDbBindResult r;
    r.ok = false;
    r.error_type = QStringLiteral("schema_missing");
    r.message = _schema_missing_message(missing);
    r.missing_tables = missing;
    r.error = error;
    return r;
}

OrgDbBindResult _org_db_failure_result(const OrgDbBindError &error, const QString &fallback)
{
    OrgDbBindResult r;
    r.ok = false;
    r.error_type = _map_org_db_error_type(error);
    r.message = _format_org_db_message(error, fallback);
    r.error = error;
    return r;
}

// ---- stand-alone operations -----------------------------------------------------------

OrgDbBindResult test_org_db_connection(const OrgStorageConfig &config)
{
    // These three stand outside the try block so that the handler and the clean-up can use
    // whatever was reached. If _build_org_dsn throws, the target is still empty and the report
    // shows "<unknown>" in its text fields.
    OrgDbDsn target;
    db::EnginePtr engine;
    OrgDbBindResult result;
    try {
        target = _build_org_dsn(config);
        VY_LOG_INFO("OrgWorkspaceDB test params host={} port={} dbname={} user={} password_present={}", target.host,
            port_text(target.port), target.dbname, target.user, bool_text(target.password_present));
        if (!target.password_present)
            throw missing_password_error();
        _add_connect_timeout(target);
        engine = _create_org_engine(target, QStringLiteral("OrgWorkspaceDB test"));
        const QString schema = get_org_schema_name();
        QStringList missing;
        std::optional<OrgDbBindError> privilege_failure;
        {
            db::Session session(engine);
            // Runs before the table check, so that a refused login or unreachable server shows up
            // as a connection failure.
            session.fetch_value(QStringLiteral("SELECT 1"));
            missing = _missing_org_tables(session, schema);
            // The privilege check needs the tables, so it is skipped when one is missing. For that
            // reason a result reports either missing tables or missing privileges, not both.
            if (missing.isEmpty()) {
                try {
                    _check_org_db_privileges(session, schema);
                } catch (const OrgDbConfigError &e) {
                    // A privilege refusal is kept for a result that says the connection succeeded;
                    // a configuration error of another kind goes on to the outer handler and
                    // counts as a failed connection.
                    if (e.hint_code() != QLatin1String("insufficient_privilege"))
                        throw;
                    privilege_failure = build_org_db_error(e, target.host, target.port, target.dbname, target.user);
                }
            }
        }
        if (privilege_failure) {
            VY_LOG_WARNING("OrgWorkspaceDB privilege check failed host={} port={} dbname={} user={} hint={} type={} "
                           "message={}",
                target.host, port_text(target.port), target.dbname, target.user, privilege_failure->hint_code,
                privilege_failure->error_type, privilege_failure->technical_details);
            result = privilege_result(*privilege_failure);
        } else if (!missing.isEmpty()) {
            VY_LOG_WARNING("OrgWorkspaceDB schema missing host={} port={} dbname={} user={} missing={}", target.host,
                port_text(target.port), target.dbname, target.user, missing.join(u","));
            result = _schema_missing_result(missing, std::nullopt);
        } else {
            const qsizetype n = _ORG_SCHEMA_REQUIRED_TABLES.size();
            // QString::arg replaces both occurrences of %1, so n = 9 gives "9/9". Equal numbers
            // are right here, because this branch is reached with no table missing.
            result = ok_result(QStringLiteral("Подключение к PostgreSQL успешно. Таблиц: %1/%1.").arg(n));
        }
    } catch (...) {
        const OrgDbBindError error = build_org_db_error(std::current_exception(), target);
        VY_LOG_WARNING("OrgWorkspaceDB test failed host={} port={} dbname={} user={} hint={} type={} exc_type={} "
                       "short_message={} message={}",
            error.host, port_text(error.port), error.dbname, error.user, error.hint_code, error.error_type,
            error.exception_type, error.short_user_message, error.technical_details);
        result = _org_db_failure_result(error, ORG_DB_CONNECT_FALLBACK);
    }
    // Reached after success and after failure alike; the session's block has ended by then, so no
    // session is open on the engine.
    dispose_quietly(engine);
    return result;
}

// Sets the schema up without asking _should_initialize_org_schema, as the call itself is the
// request. Reports success after a fresh check has found the required tables.
OrgDbBindResult initialize_org_db_schema(const OrgStorageConfig &config)
{
    OrgDbDsn target;
    db::EnginePtr engine;
    OrgDbBindResult result;
    try {
        target = _build_org_dsn(config);
        if (!target.password_present)
            throw missing_password_error();
        _add_connect_timeout(target);
        VY_LOG_INFO("Initializing OrgWorkspaceDB schema host={} port={} dbname={} user={} password_present={}",
            target.host, port_text(target.port), target.dbname, target.user, bool_text(target.password_present));
        engine = _create_org_engine(target, QStringLiteral("OrgWorkspaceDB init"));
        {
            // Proves the login before any set-up work begins, in a session that is closed before
            // the set-up opens its own.
            db::Session session(engine);
            session.fetch_value(QStringLiteral("SELECT 1"));
        }
        _initialize_org_database(engine);
        // Looks again at the database instead of relying on the set-up having returned without an
        // exception.
        const QStringList missing = check_org_schema(engine);
        if (!missing.isEmpty())
            result = _schema_missing_result(missing, _schema_missing_error(missing, target));
        else
            result = ok_result(QStringLiteral("OK"));
    } catch (...) {
        const OrgDbBindError error = build_org_db_error(std::current_exception(), target);
        VY_LOG_WARNING("OrgWorkspaceDB initialization failed host={} port={} dbname={} user={} hint={} type={} "
                       "message={}",
            error.host, port_text(error.port), error.dbname, error.user, error.hint_code, error.error_type,
            error.technical_details);
        result = _org_db_failure_result(error, ORG_DB_INIT_FALLBACK);
    }
    dispose_quietly(engine);
    return result;
}

// ---- binding ----------------------------------------------------------------------------

OrgDbBindResult _org_db_bind_failure(const std::exception_ptr &failure, const OrgDbDsn &target)
{
    const OrgDbBindError error = build_org_db_error(failure, target);
    VY_LOG_WARNING("OrgWorkspaceDB bind failed host={} port={} dbname={} user={} hint={} type={} exc_type={} "
                   "short_message={} message={}",
        error.host, port_text(error.port), error.dbname, error.user, error.hint_code, error.error_type,
        error.exception_type, error.short_user_message, error.technical_details);
    try {
        // Rethrown merely to obtain the exception for the detailed debug entry; the handlers below
        // keep it from leaving this function.
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        VY_LOG_DEBUG("OrgWorkspaceDB bind exception for host={} dbname={} user={}\n{}", error.host, error.dbname,
            error.user, log::describe_exception(e));
    } catch (...) {
    }
    return _org_db_failure_result(error, ORG_DB_CONNECT_FALLBACK);
}

// On success the result owns a live engine for the caller. In the handled failure cases the engine
// has been disposed of, and result holds the reason. The target is returned either way, as far as
// it could be built.
OrgDbOpenResult open_org_workspace_db(const OrgStorageConfig &config, bool initialize_schema)
{
    OrgDbOpenResult out;
    // An alias into the returned value, so the target is filled in for the caller even when a
    // later step throws.
    OrgDbDsn &target = out.target;
    db::EnginePtr engine;
    try {
        target = _build_org_dsn(config);
        if (!target.password_present)
            throw missing_password_error();
        _add_connect_timeout(target);
        VY_LOG_INFO("Binding OrgWorkspaceDB to host={} port={} dbname={} user={} password_present={}", target.host,
            port_text(target.port), target.dbname, target.user, bool_text(target.password_present));
        engine = _create_org_engine(target, QStringLiteral("OrgWorkspaceDB bind"));
        const bool set_up = _should_initialize_org_schema(initialize_schema);
        QStringList missing;
        {
            db::Session session(engine);
            session.fetch_value(QStringLiteral("SELECT 1"));
            // Skipped when a set-up is going to run, since missing tables are expected then and
            // are looked for afterwards.
            if (!set_up)
                missing = _missing_org_tables(session, get_org_schema_name());
        }
        if (!set_up && !missing.isEmpty()) {
            VY_LOG_WARNING("OrgWorkspaceDB schema missing host={} port={} dbname={} user={} missing={}", target.host,
                port_text(target.port), target.dbname, target.user, missing.join(u","));
        }
        if (set_up) {
            _initialize_org_database(engine);
            missing = check_org_schema(engine);
            if (!missing.isEmpty()) {
                VY_LOG_WARNING("OrgWorkspaceDB schema still missing after init host={} port={} dbname={} user={} "
                               "missing={}",
                    target.host, port_text(target.port), target.dbname, target.user, missing.join(u","));
            }
        }
        // Serves both ways, with and without set-up: a reachable database with missing tables is
        // not handed out.
        if (!missing.isEmpty()) {
            dispose_quietly(engine);
            out.result = _schema_missing_result(missing, _schema_missing_error(missing, target));
            return out;
        }
        // Moved as the last step after the checks, so out.engine stays empty on the paths that
        // report missing tables or a failed step before this one.
        out.engine = std::move(engine);
        out.result = ok_result(QStringLiteral("OK"));
    } catch (...) {
        // Disposing first does not disturb the failure: dispose_quietly handles its own
        // exceptions, and std::current_exception still gives the one caught here afterwards.
        dispose_quietly(engine);
        out.result = _org_db_bind_failure(std::current_exception(), target);
    }
    return out;
}

QString _build_dsn(const QString &path)
{
    return QStringLiteral("sqlite:///") + path;
}

} // namespace vy
