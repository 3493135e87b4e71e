/*
 * Runs the workspace migrations against SQLite files and PostgreSQL schemas and checks what they
 * leave behind: tables, columns, indexes, migration records, privileges and log lines. Most tests
 * run once per dialect: a data slot adds the rows, VY_DATABASE turns the current row into a
 * database or skips, and the test may then shape an old schema with exec before opening the
 * workspace. Log text is part of what is checked, so a LogCapture has to exist before the run it
 * observes. Tests about roles and grants need PostgreSQL and build their own schema, with one
 * engine for the owner and one for the application role.
 */
#include "storage/aware_datetime.h"
#include "storage/base.h"
#include "storage/bootstrap.h"
#include "storage/db_error.h"
#include "storage/dialect.h"
#include "storage/meta.h"
#include "storage/session.h"
#include "app/migrations.h"
#include "app/workspace_notify.h"
#include "app/workspace_tables.h"
#include "modules/project/project_records.h"
#include "log_capture.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>

// The program's resources live in a static library and are registered by hand.
static void init_db_migration_resources()
{
    // Q_INIT_RESOURCE declares the generated function it calls, so it cannot be used inside a
    // namespace. That is why this wrapper stands at global scope, before the anonymous namespace.
    Q_INIT_RESOURCE(db_migrations);
}

using namespace vy;

namespace {

// With the default empty prefix each record of the level passes, because every string starts with
// the empty one. Matches are returned whole, prefix included, so callers compare full log lines.
QStringList messages(const test::LogCapture &log, spdlog::level::level_enum level, const QString &prefix = {})
{
    QStringList out;
    for (const test::LogRecord &r : log.records(level)) {
        if (r.message.startsWith(prefix))
            out << r.message;
    }
    return out;
}

// The prefix is the wording of the migrations. The bootstrap step words its lines differently
// ("bootstrap: добавлена колонка"), so columns it adds do not appear here.
QStringList added_column_lines(const test::LogCapture &log)
{
    return messages(log, spdlog::level::info, QStringLiteral("Миграция: добавлен столбец "));
}

// The rows come in the order they were recorded. applied_at is read along with the name so that
// comparing two results also shows a migration that was recorded anew under the same name.
QList<QVariantMap> migration_rows(const db::EnginePtr &engine)
{
    db::Session s(engine);
    return s.fetch_all(QStringLiteral("SELECT name, applied_at FROM schema_migrations ORDER BY id"));
}

// The columns of the projects' creation-order index, as the database lists
// them; empty without the index.
QString projects_order_index(db::Session &s)
{
    // PostgreSQL gives the index as a CREATE INDEX statement ending in "(created_at, id)". The
    // text after the first "(" is "created_at, id)", and cutting the last character leaves
    // "created_at, id".
    if (s.dialect().kind() == db::Dialect::Kind::Postgres)
        return s.fetch_value(QStringLiteral("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                                            "AND tablename = 'projects' AND indexname = 'ix_projects_created_at_id'"))
            .toString()
            .section(QLatin1Char('('), 1)
            .chopped(1);
    // index_info gives one row per indexed column, in index order, and no rows for an unknown
    // index. Joining with ", " yields the same text as the PostgreSQL branch, so tests compare
    // both dialects with one literal.
    QStringList columns;
    for (const QVariantMap &r : s.fetch_all(QStringLiteral("PRAGMA index_info('ix_projects_created_at_id')")))
        columns << r.value(QStringLiteral("name")).toString();
    return columns.join(QStringLiteral(", "));
}

// Keeps the order of the rows, so a comparison with migration_names() checks the order of
// application as well as the set.
QStringList names_of(const QList<QVariantMap> &rows)
{
    QStringList names;
    for (const QVariantMap &r : rows)
        names << r.value(QStringLiteral("name")).toString();
    return names;
}

// The text is put after "id" in the hand-written CREATE TABLE statements, which lets the same old
// schema be built in either dialect with a key the database generates itself.
QString key_sql(const db::EnginePtr &engine)
{
    return engine->dialect().generated_key_sql(db::ColumnType::Integer);
}

// Runs all statements in one session with a single commit at the end. A statement that throws
// leaves the function before the commit, so a half-prepared schema is not committed.
void exec(const db::EnginePtr &engine, const QStringList &statements)
{
    db::Session s(engine);
    for (const QString &sql : statements)
        s.exec(sql);
    s.commit();
}

QByteArray file_digest(const QString &path)
{
    return QCryptographicHash::hash(test::read_file(path), QCryptographicHash::Sha256);
}

// Makes a file unwritable even for root (immutable flag); undone on destruction.
class ReadOnlyFile {
public:
    // Permission bits come first and are enough for an ordinary user. Root ignores them, so the
    // file is then probed and, if it still opens for writing, given the immutable flag. When
    // chattr is absent or refused, m_immutable stays false and writable() still returns true,
    // which the caller has to check.
    explicit ReadOnlyFile(QString path)
        : m_path(std::move(path))
    {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        if (writable())
            m_immutable = QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), m_path }) == 0;
    }
    // The immutable flag has to go before the permissions are restored, because an immutable file
    // refuses a change of mode too. The file ends up readable and writable by its owner, whatever
    // mode it had before, so that it can be used and removed again.
    ~ReadOnlyFile()
    {
        if (m_immutable)
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), m_path });
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner);
    }
    // A copy would undo the lock when it is destroyed, while the original still counts on it.
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    // Asks the system by opening the file instead of reading the mode bits, which say nothing
    // about root or the immutable flag. ReadWrite does not truncate, so the probe leaves the
    // content alone.
    bool writable() const
    {
        QFile f(m_path);
        return f.open(QIODevice::ReadWrite);
    }

private:
    QString m_path;
    // True only if this object set the flag, so the destructor does not clear one it did not set.
    bool m_immutable = false;
};

} // namespace

// QtTest calls the private slots as tests and feeds each from the slot of the same name ending in
// "_data", where there is one. Helpers must therefore stay above the slots section, or they would
// be run as tests.
class TestMigrations : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // The column name must match the variable that VY_DATABASE fetches. The postgres row is added
    // even without a server, so the missing coverage shows up as a skip instead of vanishing from
    // the results.
    void add_dialect_rows()
    {
        QTest::addColumn<QString>("dialect");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgres") << QStringLiteral("postgres");
    }

    // Returns null only for postgres without a server. Each call makes a separate database, which
    // a test can use to get a second one beside the first.
    std::unique_ptr<test::TestDatabase> database(const QString &dialect)
    {
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            return nullptr;
        return std::make_unique<test::TestDatabase>(dialect, m_dir.path());
    }

// This has to be a macro: QFETCH declares a local variable and QSKIP returns from the function it
// stands in. VY_DATABASE(tdb) declares dialect, tdb_holder and the reference tdb; the holder owns
// the database, so the reference is valid until the test ends. Use it once per test, before
// anything that needs the database.
#define VY_DATABASE(var)                                                                                               \
    QFETCH(QString, dialect);                                                                                          \
    const auto var##_holder = database(dialect);                                                                       \
    if (!var##_holder)                                                                                                 \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");                    \
    test::TestDatabase &var = *var##_holder

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase makes QtTest run none of the tests, so later code can rely on
        // the directory.
        QVERIFY(m_dir.isValid());
    }

    void new_database_reaches_current_schema_data()
    {
        add_dialect_rows();
    }
    void new_database_reaches_current_schema()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        // Created before the opening, since the debug and info lines of that first run are
        // compared further down.
        test::LogCapture log;

        QCOMPARE(test::open_workspace(engine), test::migration_names());
        const QList<QVariantMap> rows = migration_rows(engine);
        QCOMPARE(names_of(rows), test::migration_names());
        // The literal count stands beside the list comparison on purpose to be noticed: a
        // migration added to the program changes this number and the same 16, or 15 after a
        // deleted record, in the tests below.
        QCOMPARE(rows.size(), 16);

        QString guid;
        QStringList tables;
        {
            // The session is confined to this block so that it has ended before the workspace is
            // opened a second time.
            db::Session s(engine);
            guid = get_meta(s, META_DB_GUID).value_or(QString());
            tables = s.table_names();
        }
        // A missing value becomes an empty string and fails here. The length 36 is 32 hexadecimal
        // digits and 4 hyphens; the form with braces would be 38.
        QCOMPARE(guid.size(), 36);
        QCOMPARE(QUuid::fromString(guid).version(), QUuid::Random);
        for (const db::Table &t : db::Base::tables())
            QVERIFY2(tables.contains(t.name), qPrintable(t.name));
        QVERIFY(tables.contains(QStringLiteral("schema_migrations")));
        QVERIFY(tables.contains(QStringLiteral("vy_meta")));
        for (const QString &t : ORG_WORKSPACE_NOTIFY_TABLES)
            QVERIFY2(tables.contains(t), qPrintable(t));

        if (tdb.is_postgres()) {
            db::Session s(engine);
            // The join on the namespace keeps schemas of other tests out of the count, and
            // tgisinternal leaves out the triggers PostgreSQL creates itself for constraints such
            // as foreign keys.
            const QVariant triggers = s.fetch_value(
                QStringLiteral(
                    "SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                    "JOIN pg_namespace n ON n.oid = c.relnamespace "
                    "WHERE n.nspname = ? AND NOT t.tgisinternal AND t.tgname LIKE 'notify_workspace_change_%'"),
                { tdb.schema()->name() });
            QCOMPARE(triggers.toInt(), 8);
            // Reads the function's source back from the server, so the channel name is checked in
            // what was really installed.
            const QString definition = s.fetch_value(QStringLiteral("SELECT pg_get_functiondef(p.oid) FROM pg_proc p "
                                                                    "JOIN pg_namespace n ON n.oid = p.pronamespace "
                                                                    "WHERE n.nspname = ? AND p.proname = ?"),
                                            { tdb.schema()->name(), VY_NOTIFY_FUNCTION_NAME })
                                           .toString();
            QVERIFY(definition.contains(VY_NOTIFY_CHANNEL));
        } else {
            // The same line is expected twice because a single opening of a new database reaches
            // the grants two times. The workspace notify step below is likewise skipped twice.
            QCOMPARE(messages(log, spdlog::level::debug, QStringLiteral("Skipping SQL migration ")),
                QStringList({ "Skipping SQL migration 003_grant_org_schema_privileges.sql for dialect=sqlite",
                    "Skipping SQL migration 003_grant_org_schema_privileges.sql for dialect=sqlite" }));
            QCOMPARE(messages(log, spdlog::level::debug, QStringLiteral("Skipping workspace notify")).size(), 2);
        }
        // The prefix ends with the dash, so it selects just the start and done lines of this one
        // migration, and the comparison also fixes their order.
        QCOMPARE(messages(log, spdlog::level::info, QStringLiteral("migration 001_add_project_columns — ")),
            QStringList({ "migration 001_add_project_columns — start", "migration 001_add_project_columns — done" }));

        // A second opening applies nothing and leaves every record as it was.
        log.clear();
        QCOMPARE(test::open_workspace(engine), QStringList());
        QCOMPARE(migration_rows(engine), rows);
        {
            db::Session s(engine);
            QCOMPARE(get_meta(s, META_DB_GUID).value_or(QString()), guid);
        }
        // Each of the 16 recorded migrations accounts for one debug line and does nothing else; an
        // info line here would mean that one of them had started again.
        QCOMPARE(messages(log, spdlog::level::debug, QStringLiteral("migration ")).size(), 16);
        QVERIFY(messages(log, spdlog::level::debug)
                    .contains(QStringLiteral("migration 015_index_projects_by_creation is already applied")));
        QVERIFY(messages(log, spdlog::level::info, QStringLiteral("migration ")).isEmpty());
    }

    // A database from before the migrations: only the first project columns,
    // and specification lines without their source.
    void old_schema_gets_exactly_the_missing_columns_data()
    {
        add_dialect_rows();
    }
    void old_schema_gets_exactly_the_missing_columns()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        // One row is inserted into each old table before the migrations run. The new NOT NULL
        // columns must therefore bring a default, since a column without one could not be added to
        // a table that has rows.
        exec(engine,
            { QStringLiteral("CREATE TABLE projects (id %1, number TEXT NOT NULL, inn TEXT, name TEXT, "
                             "created_at TIMESTAMP NOT NULL)")
                    .arg(key_sql(engine)),
                QStringLiteral("CREATE TABLE contract_spec_items (id %1, contract_id INTEGER NOT NULL, "
                               "line_no INTEGER NOT NULL, name_original TEXT NOT NULL)")
                    .arg(key_sql(engine)),
                QStringLiteral("INSERT INTO projects (number, name, created_at) "
                               "VALUES ('0373100000125000007', 'Старый проект', '2020-01-01 00:00:00')"),
                QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, name_original) "
                               "VALUES (1, 1, 'Бумага')") });
        test::LogCapture log;
        test::open_workspace(engine);

        // The order matters, because the lists are compared element by element.
        // customer_postal_address comes last, after the contract_spec_items column, because a
        // later migration than the one for the other project columns adds it.
        const QStringList expected = {
            "Миграция: добавлен столбец projects.city (TEXT)",
            "Миграция: добавлен столбец projects.customer_name (TEXT)",
            "Миграция: добавлен столбец projects.customer_address (TEXT)",
            "Миграция: добавлен столбец projects.platform (TEXT)",
            "Миграция: добавлен столбец projects.bid_security (TEXT)",
            "Миграция: добавлен столбец projects.contract_security (TEXT)",
            "Миграция: добавлен столбец projects.submission_end (TIMESTAMP)",
            "Миграция: добавлен столбец projects.application_deadline (DATE)",
            "Миграция: добавлен столбец projects.publication_date (TIMESTAMP)",
            "Миграция: добавлен столбец projects.auction_date (TIMESTAMP)",
            "Миграция: добавлен столбец projects.result_date (DATE)",
            "Миграция: добавлен столбец projects.results_datetime (TIMESTAMP)",
            "Миграция: добавлен столбец projects.contract_deadline (DATE)",
            "Миграция: добавлен столбец projects.updated_source_at (TIMESTAMP)",
            "Миграция: добавлен столбец projects.start_date (DATE)",
            "Миграция: добавлен столбец projects.archived (INTEGER NOT NULL DEFAULT 0)",
            "Миграция: добавлен столбец projects.organizer_name (TEXT)",
            "Миграция: добавлен столбец projects.organizer_address (TEXT)",
            "Миграция: добавлен столбец projects.organizer_post_address (TEXT)",
            "Миграция: добавлен столбец projects.nmck (TEXT)",
            "Миграция: добавлен столбец projects.application_submitted (INTEGER NOT NULL DEFAULT 0)",
            "Миграция: добавлен столбец projects.status (TEXT NOT NULL DEFAULT 'Подать заявку')",
            "Миграция: добавлен столбец contract_spec_items.source (TEXT NOT NULL DEFAULT 'project_tz')",
            "Миграция: добавлен столбец projects.customer_postal_address (TEXT)",
        };
        QCOMPARE(added_column_lines(log), expected);
        // tender_type is missing from the list above because the bootstrap step adds it, with its
        // own wording and after a different rule than the migrations.
        QVERIFY(messages(log, spdlog::level::info)
                    .contains(QStringLiteral("bootstrap: добавлена колонка projects.tender_type (TEXT)")));

        db::Session s(engine);
        // Compares the full set of columns both ways, so a column left out and a column too many
        // both fail. updated_source_at is appended by hand because a migration adds it although
        // the table declaration does not have it. Both lists are sorted since added columns stand
        // at the end of the table, not in declared order.
        QStringList columns = s.column_names(QStringLiteral("projects"));
        QStringList declared;
        const std::optional<db::Table> table = db::Base::table(QStringLiteral("projects"));
        QVERIFY(table);
        for (const db::Column &c : table->columns)
            declared << c.name;
        declared << QStringLiteral("updated_source_at");
        columns.sort();
        declared.sort();
        QCOMPARE(columns, declared);

        // The old rows are kept and get the new columns' defaults.
        const auto project
            = s.fetch_one(QStringLiteral("SELECT name, status, archived, application_submitted FROM projects"));
        // Checked before the dereferences below, because fetch_one may have no row to give.
        QVERIFY(project);
        QCOMPARE(project->value(QStringLiteral("name")).toString(), QStringLiteral("Старый проект"));
        QCOMPARE(project->value(QStringLiteral("status")).toString(), QStringLiteral("Подать заявку"));
        QCOMPARE(project->value(QStringLiteral("archived")).toInt(), 0);
        QCOMPARE(project->value(QStringLiteral("application_submitted")).toInt(), 0);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT source FROM contract_spec_items")).toString(),
            QStringLiteral("project_tz"));
        QCOMPARE(names_of(migration_rows(engine)), test::migration_names());
    }

    // The project lists read in creation order; a new file gets the index
    // with its tables, an older one from the migration, and SQLite then reads
    // in order without sorting.
    void projects_read_in_creation_order_through_an_index_data()
    {
        add_dialect_rows();
    }
    void projects_read_in_creation_order_through_an_index()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        exec(engine,
            { QStringLiteral("CREATE TABLE projects (id %1, number TEXT NOT NULL, inn TEXT, name TEXT, "
                             "created_at TIMESTAMP NOT NULL)")
                    .arg(key_sql(engine)) });
        {
            db::Session s(engine);
            QCOMPARE(projects_order_index(s), QString());
        }
        QVERIFY(test::open_workspace(engine).contains(QStringLiteral("015_index_projects_by_creation")));
        db::Session s(engine);
        QCOMPARE(projects_order_index(s), QStringLiteral("created_at, id"));
        // SQLite reports a separate sort as "USE TEMP B-TREE FOR ORDER BY", so the absence of that
        // text means the rows already come in order. PostgreSQL is left out because its planner
        // chooses by cost and may prefer to sort a table this small.
        if (!tdb.is_postgres()) {
            QStringList plan;
            for (const QVariantMap &r :
                s.fetch_all(QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM projects WHERE status <> ? "
                                           "ORDER BY created_at, id"),
                    { QStringLiteral("Архив") }))
                plan << r.value(QStringLiteral("detail")).toString();
            QVERIFY2(!plan.join(u'|').contains(QStringLiteral("TEMP B-TREE")), qPrintable(plan.join(u'|')));
        }

        // A new database has the index from its tables' declaration.
        auto fresh = database(tdb.is_postgres() ? QStringLiteral("postgres") : QStringLiteral("sqlite"));
        register_workspace_tables();
        // No migration runs on this second database, so the index found below can only come from
        // create_all. This keeps the declaration and migration 015 in step: both must give the
        // same columns in the same order.
        db::Base::create_all(fresh->engine());
        db::Session created(fresh->engine());
        QCOMPARE(projects_order_index(created), QStringLiteral("created_at, id"));
    }

    // The repair at every opening reads only the projects without a
    // deadline, through a partial index of the same condition: none on a
    // mended file, and the ones it mends (a blank text on SQLite too).
    void opening_repair_reads_through_the_missing_deadline_index_data()
    {
        add_dialect_rows();
    }
    void opening_repair_reads_through_the_missing_deadline_index()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        QVERIFY(test::open_workspace(engine).contains(QStringLiteral("016_index_projects_missing_deadline")));
        db::Session s(engine);
        // Both queries return the statement that defines the index. A missing index gives an empty
        // text and fails the check for WHERE, so that one check covers both that the index exists
        // and that it is partial.
        const QString definition = tdb.is_postgres()
            ? s.fetch_value(QStringLiteral("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                                           "AND tablename = 'projects' AND indexname = 'ix_projects_missing_deadline'"))
                  .toString()
            : s.fetch_value(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'ix_projects_missing_deadline'"))
                  .toString();
        QVERIFY2(definition.contains(QStringLiteral("WHERE")), qPrintable(definition));
        if (!tdb.is_postgres()) {
            QStringList plan;
            // SQLite uses a partial index only if the query's condition implies the one in the
            // index. The query is therefore built from the same function that supplies the
            // program's condition; if that text and the migration's drift apart, the index name
            // disappears from the plan and the test fails.
            for (const QVariantMap &r : s.fetch_all(QStringLiteral("EXPLAIN QUERY PLAN SELECT id FROM projects WHERE %1 "
                                                                   "ORDER BY id")
                                                        .arg(missing_application_deadline_condition(s.dialect()))))
                plan << r.value(QStringLiteral("detail")).toString();
            QVERIFY2(plan.join(u'|').contains(QStringLiteral("USING INDEX ix_projects_missing_deadline")),
                qPrintable(plan.join(u'|')));
        }

        // The submission end is the same for all rows and only the deadline differs, so the
        // deadline alone decides which rows the repair picks.
        const QString insert = QStringLiteral("INSERT INTO projects (number, status, submission_end, application_deadline, "
                                              "created_at) VALUES (?, 'Подать заявку', '2025-03-10T10:00:00+03:00', ?, "
                                              "'2025-03-01 10:00:00')");
        s.exec(insert, { QStringLiteral("kept"), db::date_to_db(QDate(2025, 3, 1)) });
        s.exec(insert, { QStringLiteral("missing"), db::date_to_db(std::nullopt) });
        // Only SQLite can hold this row: a DATE column in PostgreSQL refuses a blank text.
        if (!tdb.is_postgres())
            s.exec(insert, { QStringLiteral("blank"), QStringLiteral(" ") });
        s.commit();
        // On PostgreSQL only "missing" is filled, which gives 1; on SQLite "missing" and "blank"
        // are, which gives 2. "kept" already has a date and is not counted.
        QCOMPARE(fill_missing_application_deadlines(s), tdb.is_postgres() ? 1 : 2);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM projects WHERE application_deadline IS NULL")).toInt(), 0);
        // A second call finds nothing, which also shows that the blank value was replaced; the IS
        // NULL count above would not notice a blank left in place.
        QCOMPARE(fill_missing_application_deadlines(s), 0);
    }

    // An organisation's application role that does not own the table opens
    // a schema migrated by an older version: the index is left out with a
    // warning, and the workspace opens as before.
    void index_left_out_for_a_role_that_does_not_own_the_table()
    {
        // Table ownership is a PostgreSQL matter, so the test has no dialect rows and asks for the
        // server directly.
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("noidx"));
        test::open_workspace(schema.owner_engine());
        // Names of schemas and roles cannot be bound as parameters in these statements, so they
        // are quoted and put into the text.
        const QString q = db::quote_identifier(schema.name());
        const QString app_role = db::quote_identifier(pg.app_user);
        // Recreates the state an older version left: neither the index nor its record, everything
        // else applied. The search path is set first because the statements after it name the
        // index and the table without a schema.
        schema.exec_as_owner(QStringLiteral("SET search_path TO %1; DROP INDEX ix_projects_created_at_id; "
                                            "DELETE FROM schema_migrations WHERE name = '015_index_projects_by_creation'")
                                 .arg(q));
        schema.exec_as_owner(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(q, app_role));
        // ALL TABLES covers the tables that exist at this moment, so the grant has to come after
        // the owner's opening. It lets the role read and write rows, including the migration
        // records, but CREATE INDEX takes ownership of the table, which no grant here gives.
        schema.exec_as_owner(
            QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA %1 TO %2").arg(q, app_role));
        schema.exec_as_owner(
            QStringLiteral("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA %1 TO %2").arg(q, app_role));

        test::LogCapture log;
        // The migration counts as applied although the index could not be built, so a role without
        // ownership is not stopped by it.
        QCOMPARE(test::open_workspace(schema.app_engine()),
            QStringList { QStringLiteral("015_index_projects_by_creation") });
        QCOMPARE(messages(log, spdlog::level::warn, QStringLiteral("Projects creation-order index not created")).size(),
            1);
        QVERIFY(messages(log, spdlog::level::err).isEmpty());
        db::Session s(schema.app_engine());
        QCOMPARE(projects_order_index(s), QString());
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM projects")).toInt(), 0);
    }

    // The migrations that create tables, on a database whose only table is
    // an old projects table (the notify migrations need every watched table,
    // so they are left out here).
    void early_migrations_create_their_tables_data()
    {
        add_dialect_rows();
    }
    void early_migrations_create_their_tables()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        exec(engine,
            { QStringLiteral("CREATE TABLE projects (id %1, number TEXT NOT NULL, created_at TIMESTAMP NOT NULL)")
                    .arg(key_sql(engine)) });
        test::LogCapture log;
        // mid(0, 12) takes the entries 0 to 11. The runner is used directly instead of a full
        // opening, so the tables found below were made by these migrations and not from the table
        // declarations.
        MigrationRunner(engine).run(PROJECT_MIGRATIONS.mid(0, 12));

        QVERIFY(
            messages(log, spdlog::level::info).contains(QStringLiteral("Миграция: создана таблица project_events")));
        // A table that is absent altogether is skipped with a warning and the migrations after it
        // still run.
        QVERIFY(messages(log, spdlog::level::warn)
                    .contains(QStringLiteral("Skipping contract_spec_items column migration: table does not exist")));
        db::Session s(engine);
        // No sorting here: the migration creates the whole table in one go, so the order of the
        // columns is fixed too.
        QCOMPARE(s.column_names(QStringLiteral("project_events")),
            QStringList({ "id", "project_id", "timestamp", "event_type", "old_status", "new_status", "meta" }));
        QCOMPARE(s.column_names(QStringLiteral("contract_spec_audit")),
            QStringList({ "id", "contract_id", "spec_item_id", "field_name", "old_value", "new_value", "user_id",
                "user_email", "created_at" }));
        // The name filter keeps the index behind PostgreSQL's primary key out of the result, and
        // the ordering makes the list comparable.
        const QString index_sql = tdb.is_postgres()
            ? QStringLiteral("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() "
                             "AND tablename = 'contract_spec_audit' AND indexname LIKE 'idx_%' ORDER BY indexname")
            : QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' "
                             "AND tbl_name = 'contract_spec_audit' AND name LIKE 'idx_%' ORDER BY name");
        QStringList indexes;
        // The single column is called indexname in one dialect and name in the other, so the value
        // is taken by position.
        for (const QVariantMap &r : s.fetch_all(index_sql))
            indexes << r.first().toString();
        QCOMPARE(indexes, QStringList({ "idx_contract_spec_audit_contract_id", "idx_contract_spec_audit_created_at" }));
        QCOMPARE(get_meta(s, META_DB_GUID).value_or(QString()).size(), 36);
        // The audit table takes rows (its key is generated).
        s.exec(QStringLiteral("INSERT INTO contract_spec_audit (contract_id, field_name, created_at) "
                              "VALUES (1, 'unit_price', '2025-03-14 10:00:00')"));
        s.commit();
    }

    // Deadlines, start dates and results times filled from old values.
    void date_backfills_use_each_value_as_written_data()
    {
        add_dialect_rows();
    }
    void date_backfills_use_each_value_as_written()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        // submission_end and publication_date are declared as TEXT so that PostgreSQL accepts the
        // unreadable values too. results_datetime is not declared at all: the opening has to add
        // that column before it can fill it.
        exec(engine,
            { QStringLiteral("CREATE TABLE projects (id %1, number TEXT NOT NULL, created_at TIMESTAMP NOT NULL, "
                             "submission_end TEXT, application_deadline DATE, publication_date TEXT, "
                             "start_date DATE, result_date DATE)")
                    .arg(key_sql(engine)) });
        // An invalid QVariant is bound as NULL. Each row sets just one of the three source values,
        // in the order submission_end, publication_date, result_date, so each filled field can be
        // traced to a single source.
        const QVariant none;
        const QList<QVariantList> rows = {
            { "monday", "2025-03-17T10:00:00+03:00", none, none },
            { "sunday", "2025-03-16T10:00:00+03:00", none, none },
            // Tuesday at UTC+3, still Monday in UTC: the day counts as written.
            { "early-tuesday", "2025-03-18T01:00:00+03:00", none, none },
            { "not-a-date", "не дата", none, none },
            { "early-publication", none, "2025-03-14T01:30:00+03:00", none },
            { "bad-publication", none, "вчера", none },
            { "result", none, none, "2025-03-14" },
        };
        {
            db::Session s(engine);
            for (const QVariantList &r : rows)
                s.exec(QStringLiteral("INSERT INTO projects (number, created_at, submission_end, publication_date, "
                                      "result_date) VALUES (?, '2020-01-01 00:00:00', ?, ?, ?)"),
                    r);
            s.commit();
        }
        test::LogCapture log;
        test::open_workspace(engine);
        // The three are monday, sunday and early-tuesday. not-a-date has a submission end that
        // cannot be read, so it is passed over and not counted.
        QVERIFY(
            messages(log, spdlog::level::info).contains(QStringLiteral("Миграция дедлайнов: обновлено записей — 3")));
        // The bootstrap step runs the same kind of fill after the migrations and finds no work,
        // even though not-a-date still has no deadline.
        QVERIFY(messages(log, spdlog::level::debug)
                    .contains(QStringLiteral("bootstrap: нет проектов для автозаполнения дедлайна")));

        db::Session s(engine);
        // The column is part of the statement's text because an identifier cannot be bound; the
        // number is bound as a value.
        const auto value = [&](const char *number, const char *column) {
            return s.fetch_value(QStringLiteral("SELECT %1 FROM projects WHERE number = ?").arg(QLatin1String(column)),
                { QString::fromLatin1(number) });
        };
        // The deadline is the last weekday before the submission day. Monday 17 March goes back
        // over the weekend to Friday the 14th, and so does Sunday the 16th.
        QCOMPARE(value("monday", "application_deadline").toString(), QStringLiteral("2025-03-14"));
        QCOMPARE(value("sunday", "application_deadline").toString(), QStringLiteral("2025-03-14"));
        // 01:00 at +03:00 on Tuesday 18 March is 22:00 on Monday in UTC. Counting from the written
        // Tuesday gives Monday the 17th; counting from the UTC day would give Friday the 14th.
        QCOMPARE(value("early-tuesday", "application_deadline").toString(), QStringLiteral("2025-03-17"));
        QVERIFY(value("not-a-date", "application_deadline").isNull());
        // A value that cannot be read is left as it was, not cleared or replaced.
        QCOMPARE(value("not-a-date", "submission_end").toString(), QStringLiteral("не дата"));
        // 01:30 at +03:00 on 14 March is 22:30 on the 13th in UTC, so a conversion to UTC would
        // lose a day here.
        QCOMPARE(value("early-publication", "start_date").toString(), QStringLiteral("2025-03-14"));
        QVERIFY(value("bad-publication", "start_date").isNull());
        // A bare date becomes midnight of that day. PostgreSQL hands back a timestamp value, while
        // SQLite keeps text, so there the exact written form is compared, with the "T" between
        // date and time.
        const QVariant results = value("result", "results_datetime");
        if (tdb.is_postgres())
            QCOMPARE(results.toDateTime(), QDateTime(QDate(2025, 3, 14), QTime(0, 0)));
        else
            QCOMPARE(results.toString(), QStringLiteral("2025-03-14T00:00:00"));
    }

    void only_the_missing_migration_runs_data()
    {
        add_dialect_rows();
    }
    void only_the_missing_migration_runs()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        test::open_workspace(engine);
        // The record and the column are removed together: without the record the migration is due
        // again, and without the column it has something to add, which the log line below
        // confirms.
        exec(engine,
            { QStringLiteral("DELETE FROM schema_migrations WHERE name = '011_add_customer_postal_address'"),
                QStringLiteral("ALTER TABLE projects DROP COLUMN customer_postal_address") });
        test::LogCapture log;
        QCOMPARE(run_all_migrations(engine), QStringList { QStringLiteral("011_add_customer_postal_address") });
        QCOMPARE(added_column_lines(log),
            QStringList { QStringLiteral("Миграция: добавлен столбец projects.customer_postal_address (TEXT)") });
        // The deletion left 15 records and the run adds one, so 16 also shows that none of the
        // others was recorded twice.
        QCOMPARE(migration_rows(engine).size(), 16);
    }

    void failing_migration_rolls_back_alone_data()
    {
        add_dialect_rows();
    }
    void failing_migration_rolls_back_alone()
    {
        VY_DATABASE(tdb);
        const db::EnginePtr &engine = tdb.engine();
        // The returned function captures the table name by value, because it is called long after
        // this lambda's argument is gone.
        const auto create = [](const QString &table) {
            return [table](db::Session &s) { s.exec(QStringLiteral("CREATE TABLE %1 (v INTEGER)").arg(table)); };
        };
        bool fail = true;
        // b_second captures fail by reference, so the same list can fail on the first run and
        // succeed on the second.
        const MigrationList list = {
            { QStringLiteral("a_first"), create(QStringLiteral("first_t")) },
            { QStringLiteral("b_second"),
                [&fail](db::Session &s) {
                    s.exec(QStringLiteral("CREATE TABLE second_t (v INTEGER)"));
                    s.exec(QStringLiteral("INSERT INTO second_t (v) VALUES (1)"));
                    // The failure comes after a CREATE TABLE and an INSERT, so the rollback has to
                    // undo a schema change as well as data.
                    if (fail)
                        s.exec(QStringLiteral("SELECT * FROM no_such_table"));
                } },
            { QStringLiteral("c_third"), create(QStringLiteral("third_t")) },
        };
        test::LogCapture log;
        QVERIFY_THROWS_EXCEPTION(db::DbError, MigrationRunner(engine).run(list));
        QCOMPARE(messages(log, spdlog::level::err, QStringLiteral("migration b_second — failed: ")).size(), 1);
        // Work done before the failure stays recorded, and c_third is not tried: the run stops at
        // the first migration that fails, so a later one never runs ahead of an earlier one.
        QCOMPARE(names_of(migration_rows(engine)), QStringList { QStringLiteral("a_first") });
        {
            db::Session s(engine);
            QVERIFY(s.has_table(QStringLiteral("first_t")));
            QVERIFY(!s.has_table(QStringLiteral("second_t")));
            QVERIFY(!s.has_table(QStringLiteral("third_t")));
        }
        fail = false;
        // The second run resumes at b_second. Its CREATE TABLE would fail if the first attempt had
        // left second_t behind.
        QCOMPARE(MigrationRunner(engine).run(list), QStringList({ "b_second", "c_third" }));
        QCOMPARE(names_of(migration_rows(engine)), QStringList({ "a_first", "b_second", "c_third" }));
    }

    // A file that is not a database, and a database the process may not write:
    // a clear failure, nothing changed on disk.
    void unusable_files_fail_without_damage()
    {
        const QString garbage = m_dir.filePath(QStringLiteral("garbage.db"));
        QByteArray junk;
        // 200 lines of 28 bytes make 5600 bytes, far more than SQLite's 100-byte header, so the
        // file is neither empty, which SQLite would accept as a new database, nor cut off inside
        // the header.
        for (int i = 0; i < 200; ++i)
            junk += "this is not a database file\n";
        test::write_file(garbage, junk);
        {
            const db::EnginePtr engine = db::Engine::sqlite(garbage);
            QVERIFY_THROWS_EXCEPTION(db::DbError, run_all_migrations(engine));
            engine->dispose();
        }
        QCOMPARE(test::read_file(garbage), junk);

        const QString file = m_dir.filePath(QStringLiteral("readonly.db"));
        {
            const db::EnginePtr engine = db::Engine::sqlite(file);
            test::open_workspace(engine);
            // One migration is made due again so that the run on the read-only file really has
            // something to write; with all of them applied it might find nothing to do and not
            // fail.
            exec(engine,
                { QStringLiteral("INSERT INTO projects (number, status, created_at, archived, application_submitted) "
                                 "VALUES ('1', 'Подать заявку', '2025-01-01 00:00:00', 0, 0)"),
                    QStringLiteral("DELETE FROM schema_migrations WHERE name = '011_add_customer_postal_address'"),
                    QStringLiteral("ALTER TABLE projects DROP COLUMN customer_postal_address") });
            engine->dispose();
        }
        // Taken after the engine has been disposed of, so the digest describes the file at rest.
        const QByteArray before = file_digest(file);
        {
            // Declared before the engine and the session, so it is destroyed after them and the
            // file stays locked for as long as they exist.
            const ReadOnlyFile lock(file);
            // As root without a working chattr the lock has no effect, and the failure expected
            // below would not occur.
            if (lock.writable())
                QSKIP("cannot make a file read-only here (root without chattr)");
            const db::EnginePtr engine = db::Engine::sqlite(file);
            QVERIFY_THROWS_EXCEPTION(db::DbError, run_all_migrations(engine));
            db::Session s(engine);
            QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM projects")).toInt(), 1);
            // Reading still works after the failed run. The count is 15, the 16 migrations less
            // the deleted record, so the failed one was not recorded.
            QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM schema_migrations")).toInt(), 15);
            engine->dispose();
        }
        QCOMPARE(file_digest(file), before);
    }

    // A run grants to the role its connection is configured with, so another
    // application role gets its rights from the schema's administrator. With
    // them it may use every table, may run the migrations itself (nothing left
    // to apply, the grants only warn), and a grant it may not give is skipped,
    // not fatal.
    void application_role_after_a_migration_run()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("grants"));
        test::open_workspace(schema.owner_engine());
        const QString q = db::quote_identifier(schema.name());
        const QString app_role = db::quote_identifier(pg.app_user);
        schema.exec_as_owner(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(q, app_role));
        // The grants follow the owner's opening because ALL TABLES and, below, ALL SEQUENCES
        // include only what already exists.
        schema.exec_as_owner(
            QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA %1 TO %2").arg(q, app_role));
        schema.exec_as_owner(
            QStringLiteral("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA %1 TO %2").arg(q, app_role));
        const db::EnginePtr app = schema.app_engine();
        {
            db::Session s(app);
            for (const QVariantMap &r : s.fetch_all(QStringLiteral("SELECT table_name FROM information_schema.tables "
                                                                   "WHERE table_schema = ?"),
                     { schema.name() })) {
                // has_table_privilege parses its argument as an SQL name and folds unquoted
                // letters to lower case. The bound text must therefore carry its own quotes around
                // the schema and the table.
                const QString table = db::quote_identifier(schema.name()) + QLatin1Char('.')
                    + db::quote_identifier(r.first().toString());
                QVERIFY2(s.fetch_value(QStringLiteral("SELECT has_table_privilege(current_user, ?, "
                                                      "'SELECT, INSERT, UPDATE, DELETE')"),
                              { table })
                             .toBool(),
                    qPrintable(table));
            }
            // What the binding's privilege check reads.
            QVERIFY(s.fetch_value(
                         QStringLiteral("SELECT has_schema_privilege(current_user, ?, 'USAGE')"), { schema.name() })
                        .toBool());
            QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM projects")).toInt(), 0);
            // The value is not used: reading a sequence needs the SELECT right on it, and without
            // that right the statement would throw and fail the test.
            s.fetch_value(QStringLiteral("SELECT last_value FROM projects_id_seq"));
            // Rights are tried out by real writes: an insert, an update and a metadata value. They
            // are committed, and the count of 1 at the end of the test is this row.
            s.exec(QStringLiteral("INSERT INTO projects (number, status, created_at) "
                                  "VALUES ('app-1', 'Подать заявку', '2025-01-01 00:00:00')"));
            s.exec(QStringLiteral("UPDATE projects SET name = 'x' WHERE number = 'app-1'"));
            set_meta(s, QStringLiteral("app_probe"), QStringLiteral("1"));
            s.commit();
        }

        test::LogCapture log;
        QCOMPARE(test::open_workspace(app), QStringList());
        QVERIFY(messages(log, spdlog::level::err).isEmpty());
        QVERIFY(messages(log, spdlog::level::critical).isEmpty());

        // A table the application role does not own and has no rights on makes its attempt to
        // grant on all tables fail. The REVOKE makes sure of that, whatever default privileges the
        // new table might have received.
        schema.exec_as_owner(
            QStringLiteral("CREATE TABLE %1.extra_t (v INTEGER)").arg(db::quote_identifier(schema.name())));
        schema.exec_as_owner(QStringLiteral("REVOKE ALL ON %1.extra_t FROM %2")
                                 .arg(db::quote_identifier(schema.name()), db::quote_identifier(pg.app_user)));
        log.clear();
        apply_org_schema_grants(app);
        QCOMPARE(messages(log, spdlog::level::warn, QStringLiteral("Org schema grant skipped: role vy_app")).size(), 1);
        db::Session s(app);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM projects")).toInt(), 1);
    }

    // The schema is created before any table, under exactly its name, so no
    // table lands in public; the grants go to the connection's role, never
    // to the role VY_ORG_DB_USER names.
    void unusual_schema_name_is_one_identifier()
    {
        VY_REQUIRE_PG(pg);
        const test::PgSchema helper(pg, QStringLiteral("helper"));
        // Quotes, a semicolon, Cyrillic letters, spaces and a placeholder in braces each break a
        // different careless way of putting a name into SQL or a template. In UTF-8 the name takes
        // 42 bytes plus the 8 random ones, 50 in all, under PostgreSQL's limit of 63, beyond which
        // it would be cut and no longer match.
        const QString name = QStringLiteral("Org \"Ёж\"; DROP SCHEMA public {app_role} ")
            + QUuid::createUuid().toString(QUuid::Id128).left(8);
        const QString quoted = db::quote_identifier(name);
        // No PgSchema owns this schema, so this guard drops it, also when a failed check returns
        // early. It is declared before the engine and the session and after helper: it therefore
        // runs when the session is gone and cannot hold locks on the tables, while helper is still
        // there to run the statement. IF EXISTS covers a failure before the schema was made.
        struct Drop {
            const test::PgSchema &helper;
            QString quoted;
            ~Drop() { helper.exec_as_owner(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(quoted)); }
        } drop { helper, quoted };
        // Must be in place before the opening, so that a run which took its role from the
        // environment would grant to this one and fail the check at the end.
        const test::EnvGuard role("VY_ORG_DB_USER", pg.nologin_user.toUtf8());

        const db::EnginePtr owner = db::Engine::postgres(pg.options(pg.owner_user, pg.owner_password, name));
        QCOMPARE(test::open_workspace(owner).size(), 16);
        db::Session s(owner);
        // current_schema() gives the first schema on the search path that exists, so equality
        // shows both that the schema was created and that its name was not altered.
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT current_schema()")).toString(), name);
        QCOMPARE(
            s.fetch_value(QStringLiteral("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public' "
                                         "AND table_name IN ('projects', 'schema_migrations', 'vy_meta')"))
                .toInt(),
            0);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                                              "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                              "WHERE n.nspname = ? AND NOT t.tgisinternal"),
                      { name })
                     .toInt(),
            8);
        // The quoted schema name is needed here because the privilege function parses this text as
        // a qualified name.
        const QString projects = quoted + QStringLiteral(".projects");
        QVERIFY(
            !s.fetch_value(QStringLiteral("SELECT has_table_privilege(?, ?, 'SELECT')"), { pg.nologin_user, projects })
                 .toBool());
        // The connection is the owner's, so the ordinary application role has received nothing
        // either.
        QVERIFY(!s.fetch_value(QStringLiteral("SELECT has_table_privilege(?, ?, 'SELECT')"), { pg.app_user, projects })
                     .toBool());
    }

    // A grant to a role that does not exist is logged and skipped; the grants
    // after it still run.
    void grant_to_a_missing_role_is_skipped()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("ghost"));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("grants.sql"));
        {
            // The block closes the file, which flushes it, before the grants are read from it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Only %1 is filled in here; {schema} stays in the text for the code that runs the
            // file. The grant that must fail comes first, so the second can show that the run went
            // on.
            file.write(QStringLiteral("GRANT USAGE ON SCHEMA {schema} TO vy_ghost_role;\n"
                                      "GRANT USAGE ON SCHEMA {schema} TO %1;\n")
                           .arg(db::quote_identifier(pg.app_user))
                           .toUtf8());
        }
        test::LogCapture log;
        {
            db::Session s(schema.owner_engine());
            run_org_schema_grants_file(s, path);
            s.commit();
        }
        QCOMPARE(
            messages(log, spdlog::level::warn, QStringLiteral("Org schema grant skipped: role missing")).size(), 1);
        db::Session s(schema.owner_engine());
        // A failed statement makes PostgreSQL refuse the rest of the transaction until it is
        // rolled back, so this right can exist only if the failure was contained to its own
        // statement. The schema name is passed unquoted, because has_schema_privilege takes it as
        // it is.
        QVERIFY(
            s.fetch_value(QStringLiteral("SELECT has_schema_privilege(?, ?, 'USAGE')"), { pg.app_user, schema.name() })
                .toBool());
    }

    // The file is cut at every ";": each piece must be one whole statement.
    void grants_file_holds_whole_statements()
    {
        // The file is read here without opening a workspace first, so the resources are registered
        // explicitly before the ":/" path is used.
        init_db_migration_resources();
        QFile file(ORG_GRANTS_RESOURCE);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList heads;
        for (const QString &piece : QString::fromUtf8(file.readAll()).split(QLatin1Char(';'))) {
            QStringList code;
            for (const QString &line : piece.split(QLatin1Char('\n'))) {
                // Comment lines are dropped so that a note above a statement does not hide its
                // first words. A semicolon inside such a comment would still cut it, and the rest
                // of the line would turn up as a wrong head below.
                if (!line.trimmed().startsWith(QLatin1String("--")))
                    code << line.trimmed();
            }
            const QString sql = code.join(QLatin1Char(' ')).trimmed();
            // The test is on the piece, not on the remaining code: the line break after the last
            // semicolon is ignored, but a piece made only of comments adds an empty head and fails
            // the comparison.
            if (!piece.trimmed().isEmpty())
                heads << sql.section(QLatin1Char(' '), 0, 1);
        }
        // Heads are the first two words, so "GRANT SELECT, INSERT" gives "GRANT SELECT,". A new
        // statement in the file needs its entry here.
        QCOMPARE(
            heads, QStringList({ "GRANT USAGE", "GRANT SELECT,", "GRANT USAGE,", "ALTER DEFAULT", "ALTER DEFAULT" }));
    }

    void missing_grants_file_is_a_warning()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("nofile"));
        db::Session s(schema.owner_engine());
        test::LogCapture log;
        run_org_schema_grants_file(s, QStringLiteral(":/db_migrations/absent.sql"));
        s.commit();
        // The complete list of warnings is compared, so the missing file must cause this one and
        // no other.
        QCOMPARE(messages(log, spdlog::level::warn),
            QStringList { QStringLiteral("SQL migration file missing: :/db_migrations/absent.sql") });
    }

    // A role without rights on the schema: the run fails with the server's
    // privilege error, the bootstrap only logs.
    void schema_without_privileges_fails_cleanly()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("locked"));
        test::open_workspace(schema.owner_engine());
        // The role was granted nothing in this test; the REVOKE rules out rights it might have had
        // from elsewhere.
        schema.exec_as_owner(QStringLiteral("REVOKE ALL ON SCHEMA %1 FROM %2")
                                 .arg(db::quote_identifier(schema.name()), db::quote_identifier(pg.app_user)));
        const db::EnginePtr app = schema.app_engine();
        test::LogCapture log;
        // Written as try and catch because the error's code is checked, not just its type.
        try {
            run_all_migrations(app);
            QFAIL("the run should fail");
        } catch (const db::DbError &e) {
            // 42501 is PostgreSQL's SQLSTATE for insufficient privilege.
            QCOMPARE(e.native_code(), QStringLiteral("42501"));
        }
        db::Session s(app);
        // Called directly, since the failed run never gets that far. A role without rights on the
        // schema does not find the projects table, and that has to end in a warning instead of an
        // exception.
        bootstrap_after_create(s);
        QCOMPARE(
            messages(log, spdlog::level::warn, QStringLiteral("bootstrap: таблица projects не найдена")).size(), 1);
        // Read through the owner's engine because the application role cannot see the table; the
        // 16 records show that the failed run changed none of them.
        QCOMPARE(migration_rows(schema.owner_engine()).size(), 16);
    }
};

// Starts a QCoreApplication, so the tests need no display. The moc output is included after it
// because the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestMigrations)
#include "tst_migrations.moc"
