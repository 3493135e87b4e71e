#include "app/migrations.h"

#include "storage/db_error.h"
#include "storage/dialect.h"
#include "storage/meta.h"
#include "storage/session.h"
#include "app/workspace_notify.h"
#include "modules/project/project_records.h"
#include "log/log.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QTimeZone>
#include <cstdlib>
#include <mutex>
#include <optional>

// Resources of a static library are registered by hand, from the global namespace.
static void init_db_migration_resources()
{
    Q_INIT_RESOURCE(db_migrations);
}

namespace vy {

namespace {

const QString PROJECTS = QStringLiteral("projects");
const QString GRANTS_FILE_NAME = QStringLiteral("003_grant_org_schema_privileges.sql");
const QString INSUFFICIENT_PRIVILEGE = QStringLiteral("42501");
const QString UNDEFINED_OBJECT = QStringLiteral("42704"); // e.g. a role that does not exist

bool is_postgres(const db::Session &session)
{
    return session.dialect().kind() == db::Dialect::Kind::Postgres;
}

QString q(const QString &name)
{
    return db::quote_identifier(name);
}

// --- date-time values of old rows -------------------------------------------

// A date-time read from text or from the driver. `naive` values carry no
// offset; they are held in UTC only so that no local-time rule can shift them.
struct DateTimeValue {
    QDateTime value;
    bool date_only = false;
    bool naive = false;
};

// ISO 8601 text: a date alone (read as its midnight), or date and time with
// an optional fraction and offset ("Z", "+03:00", "+0300", "+03").
std::optional<DateTimeValue> parse_iso_text(const QString &raw)
{
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    static const QRegularExpression date_only(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (date_only.match(text).hasMatch()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (!d.isValid())
            return std::nullopt;
        return DateTimeValue { QDateTime(d, QTime(0, 0), Qt::UTC), false, true };
    }
    static const QRegularExpression offset(QStringLiteral("(?:[Zz]|[+-]\\d{2}(?::?\\d{2})?)$"));
    const QRegularExpressionMatch m = offset.match(text);
    const bool has_offset = m.hasMatch() && m.capturedStart() > 10;
    QString parsed = text;
    if (!has_offset)
        parsed += QLatin1Char('Z');
    else if (parsed.endsWith(QLatin1Char('z')))
        parsed.back() = QLatin1Char('Z');
    const QDateTime value = QDateTime::fromString(parsed, Qt::ISODateWithMs);
    if (!value.isValid())
        return std::nullopt;
    return DateTimeValue { value, false, !has_offset };
}

// A value as an old row holds it: text is parsed; a date or date-time that the
// driver delivers is taken as it is. Anything else gives nothing.
std::optional<DateTimeValue> read_date_time(const QVariant &v)
{
    if (v.isNull())
        return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid())
            return std::nullopt;
        if (dt.timeSpec() == Qt::LocalTime)
            return DateTimeValue { QDateTime(dt.date(), dt.time(), Qt::UTC), false, true };
        return DateTimeValue { dt, false, false };
    }
    case QMetaType::QDate: {
        const QDate d = v.toDate();
        if (!d.isValid())
            return std::nullopt;
        return DateTimeValue { QDateTime(d, QTime(0, 0), Qt::UTC), true, true };
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return parse_iso_text(v.toString());
    default:
        break;
    }
    return std::nullopt;
}

// The calendar day in the value's own offset (never shifted to UTC).
QDate own_date(const DateTimeValue &v)
{
    return v.value.date();
}

// The working day before a day: Saturday and Sunday skipped, no holidays.
// The rule as these migrations ran, kept here so a later change of the
// domain's working days never rewrites what an old migration did.
std::optional<QDate> working_day_before(const QDate &day)
{
    if (!day.isValid())
        return std::nullopt;
    QDate before = day.addDays(-1);
    while (before.dayOfWeek() == Qt::Saturday || before.dayOfWeek() == Qt::Sunday)
        before = before.addDays(-1);
    return before;
}

QString iso_date(const QDate &d)
{
    return d.toString(Qt::ISODate);
}

// ISO 8601 text: "2025-03-14T10:00:00", with ".ffffff" when there is a
// fraction and the offset when the value has one; a date alone as a date.
QString iso_text(const DateTimeValue &v)
{
    if (v.date_only)
        return iso_date(v.value.date());
    QString out = v.value.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const int ms = v.value.time().msec();
    if (ms != 0)
        out += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    if (!v.naive) {
        const int offset = v.value.offsetFromUtc();
        const int minutes = std::abs(offset) / 60;
        out += QStringLiteral("%1%2:%3")
                   .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                   .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                   .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    }
    return out;
}

// Runs `body` so that a failing statement inside it undoes only its own work
// and leaves the surrounding transaction usable (PostgreSQL aborts the whole
// transaction otherwise). Gives false when the body failed.
template <class F> bool in_savepoint(db::Session &session, const QString &name, F &&body)
{
    session.exec(QStringLiteral("SAVEPOINT ") + name);
    try {
        body();
    } catch (const db::DbError &) {
        session.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + name);
        session.exec(QStringLiteral("RELEASE SAVEPOINT ") + name);
        return false;
    }
    session.exec(QStringLiteral("RELEASE SAVEPOINT ") + name);
    return true;
}

// --- the migrations ------------------------------------------------------------

void m001_add_project_columns(db::Session &s)
{
    static const QList<std::pair<QString, QString>> columns = {
        { QStringLiteral("city"), QStringLiteral("TEXT") },
        { QStringLiteral("customer_name"), QStringLiteral("TEXT") },
        { QStringLiteral("customer_address"), QStringLiteral("TEXT") },
        { QStringLiteral("platform"), QStringLiteral("TEXT") },
        { QStringLiteral("bid_security"), QStringLiteral("TEXT") },
        { QStringLiteral("contract_security"), QStringLiteral("TEXT") },
        { QStringLiteral("submission_end"), QStringLiteral("TIMESTAMP") },
        { QStringLiteral("application_deadline"), QStringLiteral("DATE") },
        { QStringLiteral("publication_date"), QStringLiteral("TIMESTAMP") },
        { QStringLiteral("auction_date"), QStringLiteral("TIMESTAMP") },
        { QStringLiteral("result_date"), QStringLiteral("DATE") },
        { QStringLiteral("results_datetime"), QStringLiteral("TIMESTAMP") },
        { QStringLiteral("contract_deadline"), QStringLiteral("DATE") },
        { QStringLiteral("updated_source_at"), QStringLiteral("TIMESTAMP") },
        { QStringLiteral("start_date"), QStringLiteral("DATE") },
        { QStringLiteral("archived"), QStringLiteral("INTEGER NOT NULL DEFAULT 0") },
    };
    for (const auto &[column, definition] : columns)
        add_column_if_missing(s, PROJECTS, column, definition);
}

void m002_fill_application_deadline(db::Session &s)
{
    const QStringList columns = s.column_names(PROJECTS);
    if (!columns.contains(QLatin1String("submission_end"))
        || !columns.contains(QLatin1String("application_deadline"))) {
        VY_LOG_WARNING("Пропуск заполнения дедлайнов: отсутствуют нужные столбцы");
        return;
    }
    const QList<QVariantMap> rows = s.fetch_all(QStringLiteral("SELECT id, submission_end FROM projects "
                                                               "WHERE submission_end IS NOT NULL "
                                                               "AND application_deadline IS NULL"));
    if (rows.isEmpty()) {
        VY_LOG_DEBUG("Миграция дедлайнов: обновлять нечего");
        return;
    }
    int updated = 0;
    for (const QVariantMap &row : rows) {
        const std::optional<DateTimeValue> end = read_date_time(row.value(QStringLiteral("submission_end")));
        if (!end)
            continue;
        const std::optional<QDate> deadline = working_day_before(own_date(*end));
        if (!deadline)
            continue;
        s.exec(QStringLiteral("UPDATE projects SET application_deadline = ? WHERE id = ?"),
            { iso_date(*deadline), row.value(QStringLiteral("id")) });
        ++updated;
    }
    VY_LOG_INFO("Миграция дедлайнов: обновлено записей — {}", updated);
}

void m003_add_results_datetime(db::Session &s)
{
    const bool had_result_date = s.column_names(PROJECTS).contains(QLatin1String("result_date"));
    add_column_if_missing(s, PROJECTS, QStringLiteral("results_datetime"), QStringLiteral("TIMESTAMP"));
    if (!had_result_date || !s.column_names(PROJECTS).contains(QLatin1String("results_datetime")))
        return;
    const QList<QVariantMap> rows = s.fetch_all(QStringLiteral("SELECT id, result_date FROM projects "
                                                               "WHERE results_datetime IS NULL "
                                                               "AND result_date IS NOT NULL"));
    int n = 0;
    for (const QVariantMap &row : rows) {
        const std::optional<DateTimeValue> value = read_date_time(row.value(QStringLiteral("result_date")));
        if (!value)
            continue;
        // A value the column refuses skips its row and nothing else.
        in_savepoint(s, QStringLiteral("vy_results_row_%1").arg(++n), [&] {
            s.exec(QStringLiteral("UPDATE projects SET results_datetime = ? WHERE id = ?"),
                { iso_text(*value), row.value(QStringLiteral("id")) });
        });
    }
}

void m004_add_organizer_fields(db::Session &s)
{
    for (const char *column : { "organizer_name", "organizer_address", "organizer_post_address", "nmck" })
        add_column_if_missing(s, PROJECTS, QString::fromLatin1(column), QStringLiteral("TEXT"));
}

// The start date is the publication's calendar day in the offset it was
// written with; SQL date() would first convert it to UTC on SQLite and move
// an early-morning publication at UTC+3 to the day before.
void m005_sync_start_from_publication(db::Session &s)
{
    const QStringList columns = s.column_names(PROJECTS);
    if (!columns.contains(QLatin1String("start_date")) || !columns.contains(QLatin1String("publication_date"))) {
        VY_LOG_WARNING("sync start_date: нужные столбцы отсутствуют");
        return;
    }
    const QList<QVariantMap> rows = s.fetch_all(QStringLiteral("SELECT id, publication_date FROM projects "
                                                               "WHERE publication_date IS NOT NULL "
                                                               "AND start_date IS NULL"));
    for (const QVariantMap &row : rows) {
        const std::optional<DateTimeValue> published = read_date_time(row.value(QStringLiteral("publication_date")));
        if (!published)
            continue;
        s.exec(QStringLiteral("UPDATE projects SET start_date = ? WHERE id = ?"),
            { iso_date(own_date(*published)), row.value(QStringLiteral("id")) });
    }
}

void m006_add_application_submitted(db::Session &s)
{
    if (add_column_if_missing(
            s, PROJECTS, QStringLiteral("application_submitted"), QStringLiteral("INTEGER NOT NULL DEFAULT 0")))
        s.exec(QStringLiteral("UPDATE projects SET application_submitted = %1 WHERE application_submitted IS NULL")
                   .arg(s.flag_literal(PROJECTS, QStringLiteral("application_submitted"), false)));
}

void m007_add_project_status(db::Session &s)
{
    // The first status of a project when this migration ran, frozen here.
    const QString first_status = QStringLiteral("Подать заявку");
    if (add_column_if_missing(
            s, PROJECTS, QStringLiteral("status"), QStringLiteral("TEXT NOT NULL DEFAULT '%1'").arg(first_status)))
        s.exec(QStringLiteral("UPDATE projects SET status = ? WHERE status IS NULL"), { first_status });
}

QString generated_key(const db::Session &s)
{
    return s.dialect().generated_key_sql(db::ColumnType::Integer);
}

void m008_create_project_events(db::Session &s)
{
    if (s.has_table(QStringLiteral("project_events")))
        return;
    s.exec(QStringLiteral("CREATE TABLE project_events ("
                          "id %1, "
                          "project_id INTEGER NOT NULL REFERENCES projects(id), "
                          "\"timestamp\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                          "event_type TEXT NOT NULL, "
                          "old_status TEXT, "
                          "new_status TEXT, "
                          "meta TEXT)")
               .arg(generated_key(s)));
    VY_LOG_INFO("Миграция: создана таблица project_events");
}

void m009_contract_spec_audit(db::Session &s)
{
    if (s.has_table(QStringLiteral("contract_spec_items")))
        add_column_if_missing(s, QStringLiteral("contract_spec_items"), QStringLiteral("source"),
            QStringLiteral("TEXT NOT NULL DEFAULT 'project_tz'"));
    else
        VY_LOG_WARNING("Skipping contract_spec_items column migration: table does not exist");

    if (!s.has_table(QStringLiteral("contract_spec_audit"))) {
        s.exec(QStringLiteral("CREATE TABLE contract_spec_audit ("
                              "id %1, "
                              "contract_id INTEGER NOT NULL, "
                              "spec_item_id INTEGER, "
                              "field_name TEXT NOT NULL, "
                              "old_value TEXT, "
                              "new_value TEXT, "
                              "user_id TEXT, "
                              "user_email TEXT, "
                              "created_at %2 NOT NULL)")
                   .arg(generated_key(s), s.dialect().type_sql(db::ColumnType::DateTime)));
    }
    s.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_contract_spec_audit_contract_id "
                          "ON contract_spec_audit (contract_id)"));
    s.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_contract_spec_audit_created_at "
                          "ON contract_spec_audit (created_at)"));
}

void m010_create_vy_meta(db::Session &s)
{
    ensure_meta_table_exists(s);
    if (get_meta(s, META_DB_GUID).value_or(QString()).isEmpty())
        set_meta(s, META_DB_GUID, new_db_guid());
}

void m011_add_customer_postal_address(db::Session &s)
{
    add_column_if_missing(s, PROJECTS, QStringLiteral("customer_postal_address"), QStringLiteral("TEXT"));
}

void m012_grant_org_schema_privileges(db::Session &s)
{
    run_org_schema_grants_file(s);
}

// Creates an index on projects. An organisation's application role may use
// the table without owning it: the reads then go as before, unindexed,
// rather than not at all.
void create_projects_index(db::Session &s, const QString &sql, const char *what)
{
    db::Savepoint step = s.savepoint();
    try {
        s.exec(sql);
    } catch (const db::DbError &e) {
        if (e.native_code() != INSUFFICIENT_PRIVILEGE)
            throw;
        VY_LOG_WARNING("{} not created (the table's owner may add it): {}", what, e.what());
        return;
    }
    step.release();
}

bool projects_has_columns(db::Session &s, const QStringList &needed, const char *what)
{
    const QStringList columns = s.column_names(PROJECTS);
    for (const QString &column : needed) {
        if (!columns.contains(column)) {
            VY_LOG_WARNING("Skipping {}: projects has no {} column", what, column);
            return false;
        }
    }
    return true;
}

// Every project list reads in creation order; without an index SQLite sorts
// the whole table in a temporary tree on each read.
void m015_index_projects_by_creation(db::Session &s)
{
    if (!projects_has_columns(s, { QStringLiteral("created_at"), QStringLiteral("id") }, "projects creation-order index"))
        return;
    create_projects_index(s,
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_projects_created_at_id ON projects (created_at, id)"),
        "Projects creation-order index");
}

// The repair at every opening looks for projects without an application
// deadline; without this partial index (normally empty) it reads the whole
// table before the window can show.
void m016_index_projects_missing_deadline(db::Session &s)
{
    if (!projects_has_columns(s, { QStringLiteral("submission_end"), QStringLiteral("application_deadline") },
            "projects missing-deadline index"))
        return;
    create_projects_index(s,
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_projects_missing_deadline ON projects (id) WHERE %1")
            .arg(missing_application_deadline_condition(s.dialect())),
        "Projects missing-deadline index");
}

void workspace_notify(db::Session &s)
{
    if (!is_postgres(s)) {
        VY_LOG_DEBUG("Skipping workspace notify migration for dialect={}", s.dialect().name());
        return;
    }
    const QString schema = connection_org_schema(s);
    // The schema statement heads the list; run through ensure_org_schema so a
    // role that owns the schema but may not create schemas still migrates.
    ensure_org_schema(s, schema);
    for (const QString &sql : iter_workspace_notify_statements(schema)) {
        if (sql.startsWith(QLatin1String("CREATE SCHEMA")))
            continue;
        s.exec(sql);
    }
}

// --- the grants file -------------------------------------------------------------

QString read_resource_text(const QString &path)
{
    static std::once_flag once;
    std::call_once(once, [] { init_db_migration_resources(); });
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw db::DbError(QStringLiteral("cannot read SQL migration file %1: %2").arg(path, file.errorString()));
    return QString::fromUtf8(file.readAll());
}

// The placeholders {schema} and {app_role} become quoted identifiers, in one
// pass, so a name that looks like a placeholder stays what it is.
QString substitute_identifiers(const QString &sql, const QString &schema, const QString &role)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{(schema|app_role)\\}"));
    QString out;
    qsizetype at = 0;
    for (QRegularExpressionMatchIterator it = placeholder.globalMatch(sql); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += sql.mid(at, m.capturedStart() - at);
        out += q(m.captured(1) == QLatin1String("schema") ? schema : role);
        at = m.capturedEnd();
    }
    out += sql.mid(at);
    return out;
}

// Parses the first entry of a search_path setting: "\"My Schema\", public"
// gives My Schema; "$user" or an empty setting gives nothing.
std::optional<QString> first_search_path_entry(const QString &setting)
{
    const QString text = setting.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QString name;
    if (text.startsWith(QLatin1Char('"'))) {
        for (qsizetype i = 1; i < text.size(); ++i) {
            if (text.at(i) != QLatin1Char('"')) {
                name += text.at(i);
                continue;
            }
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                name += QLatin1Char('"');
                ++i;
                continue;
            }
            break;
        }
    } else {
        name = text.section(QLatin1Char(','), 0, 0).trimmed();
    }
    if (name.isEmpty() || name == QLatin1String("$user"))
        return std::nullopt;
    return name;
}

// The schema a PostgreSQL connection's search path names first, when it names one.
std::optional<QString> configured_org_schema(db::Session &session)
{
    if (!is_postgres(session))
        return std::nullopt;
    return first_search_path_entry(
        session.fetch_value(QStringLiteral("SELECT current_setting('search_path')")).toString());
}

// PostgreSQL silently skips a search-path schema the role may not use, and
// would create tables in the next one (public); refuse instead.
void require_usable_schema(db::Session &session, const QString &schema)
{
    const QString current = session.fetch_value(QStringLiteral("SELECT current_schema()")).toString();
    if (current == schema)
        return;
    VY_LOG_ERROR("Organisation schema {} is not usable by role {}; no table is created or migrated", schema,
        session.fetch_value(QStringLiteral("SELECT current_user")).toString());
    throw db::DbError(QStringLiteral("permission denied: schema %1 is not usable by the connecting role").arg(schema),
        {},
        QSqlError(QString(), QStringLiteral("schema not usable"), QSqlError::StatementError, INSUFFICIENT_PRIVILEGE));
}

// After a failed migration: undo it alone and commit the ones before it.
void keep_applied(db::Session &session, const QString &savepoint)
{
    try {
        session.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + savepoint);
        session.exec(QStringLiteral("RELEASE SAVEPOINT ") + savepoint);
        session.commit();
    } catch (const std::exception &e) {
        // The database dropped the whole transaction itself (SQLite does on
        // some I/O errors): nothing of this run is recorded, and the next
        // opening runs the same migrations again.
        VY_LOG_WARNING("migrations before the failed one were not kept: {}", e.what());
    }
}

} // namespace

const MigrationList PROJECT_MIGRATIONS = {
    { QStringLiteral("001_add_project_columns"), m001_add_project_columns },
    { QStringLiteral("002_fill_application_deadline"), m002_fill_application_deadline },
    { QStringLiteral("003_add_results_datetime"), m003_add_results_datetime },
    { QStringLiteral("004_add_organizer_fields"), m004_add_organizer_fields },
    { QStringLiteral("005_sync_start_from_publication"), m005_sync_start_from_publication },
    { QStringLiteral("006_add_application_submitted"), m006_add_application_submitted },
    { QStringLiteral("007_add_project_status"), m007_add_project_status },
    { QStringLiteral("008_create_project_events"), m008_create_project_events },
    { QStringLiteral("009_contract_spec_audit"), m009_contract_spec_audit },
    { QStringLiteral("010_create_vy_meta"), m010_create_vy_meta },
    { QStringLiteral("011_add_customer_postal_address"), m011_add_customer_postal_address },
    { QStringLiteral("012_grant_org_schema_privileges"), m012_grant_org_schema_privileges },
    { QStringLiteral("013_workspace_notify"), workspace_notify },
    { QStringLiteral("014_workspace_notify_repair"), workspace_notify },
    { QStringLiteral("015_index_projects_by_creation"), m015_index_projects_by_creation },
    { QStringLiteral("016_index_projects_missing_deadline"), m016_index_projects_missing_deadline },
};

bool add_column_if_missing(db::Session &session, const QString &table, const QString &column, const QString &definition)
{
    if (session.column_names(table).contains(column))
        return false;
    session.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(q(table), q(column), definition));
    VY_LOG_INFO("Миграция: добавлен столбец {}.{} ({})", table, column, definition);
    return true;
}

QString connection_org_schema(db::Session &session)
{
    if (!is_postgres(session))
        return get_org_schema_name();
    if (const std::optional<QString> first = configured_org_schema(session))
        return *first;
    const QString current = session.fetch_value(QStringLiteral("SELECT current_schema()")).toString();
    return current.isEmpty() ? get_org_schema_name() : current;
}

void ensure_org_schema(db::Session &session, const QString &schema)
{
    if (!is_postgres(session))
        return;
    // Looked up first: CREATE SCHEMA IF NOT EXISTS needs the CREATE right on
    // the database even when the schema is there.
    if (session.fetch_one(QStringLiteral("SELECT 1 FROM pg_namespace WHERE nspname = ?"), { schema }))
        return;
    session.exec(QStringLiteral("CREATE SCHEMA ") + q(schema));
    VY_LOG_INFO("Organisation schema {} created", schema);
}

void ensure_org_schema(const db::EnginePtr &engine, const QString &schema)
{
    db::Session session(engine);
    ensure_org_schema(session, schema);
    session.commit();
}

QString org_app_role_name(db::Session &session)
{
    const QString configured = session.engine()->user().trimmed();
    if (!configured.isEmpty())
        return configured;
    return session.fetch_value(QStringLiteral("SELECT current_user")).toString();
}

void run_org_schema_grants_file(db::Session &session, const QString &path)
{
    if (!is_postgres(session)) {
        VY_LOG_DEBUG("Skipping SQL migration {} for dialect={}", GRANTS_FILE_NAME, session.dialect().name());
        return;
    }
    const QString text = read_resource_text(path);
    if (text.isNull()) {
        VY_LOG_WARNING("SQL migration file missing: {}", path);
        return;
    }
    const QString schema = connection_org_schema(session);
    const QString role = org_app_role_name(session);
    // The application role cannot grant itself anything: for it every grant
    // is at best a no-op, and one it may not run is skipped, not fatal.
    const bool run_by_app_role = session.fetch_value(QStringLiteral("SELECT current_user")).toString() == role;
    // Cut before substituting, so a ";" inside a quoted name never splits a statement.
    int n = 0;
    for (const QString &piece : text.split(QLatin1Char(';'))) {
        const QString trimmed = piece.trimmed();
        if (trimmed.isEmpty())
            continue;
        const QString sql = substitute_identifiers(trimmed, schema, role);
        // Each grant alone: a grant that cannot be given leaves the others
        // and the run around them intact.
        session.exec(QStringLiteral("SAVEPOINT vy_grant_%1").arg(++n));
        try {
            session.exec(sql);
            session.exec(QStringLiteral("RELEASE SAVEPOINT vy_grant_%1").arg(n));
        } catch (const db::DbError &e) {
            const bool missing_role = e.native_code() == UNDEFINED_OBJECT;
            if (!missing_role && !(run_by_app_role && e.native_code() == INSUFFICIENT_PRIVILEGE))
                throw;
            session.exec(QStringLiteral("ROLLBACK TO SAVEPOINT vy_grant_%1").arg(n));
            if (missing_role)
                VY_LOG_WARNING("Org schema grant skipped: role missing on schema {}: {}", schema, e.message());
            else
                VY_LOG_WARNING(
                    "Org schema grant skipped: role {} may not grant on schema {}: {}", role, schema, e.message());
        }
    }
}

void apply_org_schema_grants(const db::EnginePtr &engine)
{
    db::Session session(engine);
    run_org_schema_grants_file(session);
    session.commit();
}

MigrationRunner::MigrationRunner(db::EnginePtr engine)
    : m_engine(std::move(engine))
{
}

// One session carries the whole run, and each migration runs in a savepoint
// (a nested transaction) of its own: its changes and its record are kept or
// undone together, a failure undoes only the failing migration, and the run
// commits once. Committing every migration separately would cost a disk
// flush each on SQLite, which made opening a new file several times slower.
QStringList MigrationRunner::run(const MigrationList &migrations)
{
    db::Session session(m_engine);
    return run(session, migrations);
}

QStringList MigrationRunner::run(db::Session &session, const MigrationList &migrations)
{
    // The bookkeeping table belongs in the organisation schema, never in public.
    if (const std::optional<QString> schema = configured_org_schema(session)) {
        ensure_org_schema(session, *schema);
        require_usable_schema(session, *schema);
    }
    if (!session.has_table(SCHEMA_MIGRATIONS_TABLE)) {
        session.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations ("
                                    "id %1, "
                                    "name TEXT NOT NULL UNIQUE, "
                                    "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)")
                         .arg(generated_key(session)));
    }
    QSet<QString> applied;
    for (const QVariantMap &row : session.fetch_all(QStringLiteral("SELECT name FROM schema_migrations")))
        applied.insert(row.value(QStringLiteral("name")).toString());

    QStringList ran;
    for (const auto &[name, migration] : migrations) {
        if (applied.contains(name)) {
            VY_LOG_DEBUG("migration {} is already applied", name);
            continue;
        }
        VY_LOG_INFO("migration {} — start", name);
        const QString savepoint = QStringLiteral("vy_migration_%1").arg(ran.size() + 1);
        session.exec(QStringLiteral("SAVEPOINT ") + savepoint);
        try {
            migration(session);
            session.exec(QStringLiteral("INSERT INTO schema_migrations (name) VALUES (?)"), { name });
            session.exec(QStringLiteral("RELEASE SAVEPOINT ") + savepoint);
        } catch (const std::exception &e) {
            VY_LOG_ERROR("migration {} — failed: {}", name, e.what());
            keep_applied(session, savepoint);
            throw;
        }
        VY_LOG_INFO("migration {} — done", name);
        applied.insert(name);
        ran << name;
    }
    session.commit();
    return ran;
}

QStringList run_all_migrations(const db::EnginePtr &engine)
{
    const QStringList ran = MigrationRunner(engine).run(PROJECT_MIGRATIONS);
    apply_org_schema_grants(engine);
    return ran;
}

QStringList run_all_migrations(db::Session &session)
{
    const QStringList ran = MigrationRunner(session.engine()).run(session, PROJECT_MIGRATIONS);
    apply_org_schema_grants(session.engine());
    return ran;
}

} // namespace vy
