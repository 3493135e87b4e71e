/*
 * Runs the contracts schema upkeep, ensure_contracts_schema, against databases in various old
 * states and checks the result through the log, the table structure and ContractsModel. Each test
 * builds a workspace, creates tables by hand where it needs an old layout, starts a log capture,
 * runs the upkeep and then reads the schema back in new sessions. The capture starts after the
 * setup, and is cleared before a repeated run, so that the messages compared belong to one upkeep
 * call. Log texts are compared literally, so rewording a message in the upkeep breaks these tests.
 */
#include "storage/dialect.h"
#include "contracts_fixture.h"
#include "log_capture.h"
#include "modules/contracts/contracts_model.h"
#include "test_support.h"

#include <QTest>

using namespace vy;

namespace {

// One expected column. The type strings are matched against the type printed in the upkeep's log
// line, so they must be spelled exactly as it prints them, including any NOT NULL and DEFAULT
// part.
struct Added {
    const char *name;
    const char *sqlite_type;
    const char *postgres_type;
};

// The columns an old contracts table gains, in the order they are added.
const Added kAddedContractColumns[] = {
    { "purchase_number", "TEXT", "TEXT" },
    { "date_start", "DATE", "DATE" },
    { "date_end", "DATE", "DATE" },
    { "project_number", "TEXT", "TEXT" },
    { "project_name", "TEXT", "TEXT" },
    { "contract_reestr_number", "TEXT", "TEXT" },
    { "customer_name", "TEXT", "TEXT" },
    { "city", "TEXT", "TEXT" },
    { "subject", "TEXT", "TEXT" },
    { "date_signed", "DATE", "DATE" },
    { "deadline", "DATE", "DATE" },
    { "status", "TEXT", "TEXT" },
    { "contract_price", "REAL", "DOUBLE PRECISION" },
    { "performance_security_amount", "REAL", "DOUBLE PRECISION" },
    { "is_active", "INTEGER NOT NULL DEFAULT 1", "BOOLEAN NOT NULL DEFAULT TRUE" },
    { "created_at", "DATETIME", "TIMESTAMP" },
    { "updated_at", "DATETIME", "TIMESTAMP" },
};

// The same for contract_shipment_facts, again in the order of adding. The test table starts with
// only id and contract_id, so all eight are missing.
const Added kAddedShipmentColumns[] = {
    { "spec_item_id", "INTEGER", "INTEGER" },
    { "source", "TEXT", "TEXT" },
    { "shipped_date", "DATE", "DATE" },
    { "shipped_qty", "REAL", "DOUBLE PRECISION" },
    { "shipped_sum", "REAL", "DOUBLE PRECISION" },
    { "shipped_comment", "TEXT", "TEXT" },
    { "created_at", "DATETIME", "TIMESTAMP" },
    { "created_by", "TEXT", "TEXT" },
};

// Keeps the order of the log records, which lets callers compare whole lists. The default empty
// prefix matches every message of the level.
QStringList messages(const test::LogCapture &log, spdlog::level::level_enum level, const QString &prefix = {})
{
    QStringList out;
    for (const auto &r : log.records(level)) {
        if (r.message.startsWith(prefix))
            out << r.message;
    }
    return out;
}

// Reads the names in a session of its own, separate from the one the upkeep worked in.
QStringList columns(const test::ContractTablesWorkspace &ws, const QString &table)
{
    db::Session s = ws.factory().open();
    return s.column_names(table);
}

QList<QVariantMap> rows(const test::ContractTablesWorkspace &ws, const QString &sql)
{
    db::Session s = ws.factory().open();
    return s.fetch_all(sql);
}

// The generated key clause differs between SQLite and PostgreSQL. Taking it from the dialect lets
// one CREATE TABLE text serve both.
QString key_sql(const test::ContractTablesWorkspace &ws)
{
    return ws.engine()->dialect().generated_key_sql(db::ColumnType::Integer);
}

// A contracts table of an early version: few columns, rows already in it.
void create_old_contracts(const test::ContractTablesWorkspace &ws)
{
    ws.exec({ QStringLiteral("CREATE TABLE contracts (id %1, project_id INTEGER, contract_number VARCHAR NOT NULL)")
                  .arg(key_sql(ws)) });
    // One row has no project and one points to project 7. No projects table is needed, because the
    // old table declares no foreign key.
    ws.exec({ QStringLiteral("INSERT INTO contracts (project_id, contract_number) VALUES (NULL, 'old-1')"),
        QStringLiteral("INSERT INTO contracts (project_id, contract_number) VALUES (7, 'old-2')") });
}

} // namespace

// The tests share only the sandbox directory; each one makes its own workspace. Passing false as
// the last workspace argument gives a database with no tables, leaving it out gives one with the
// current tables.
class TestContractsSchema : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

private Q_SLOTS:
    void initTestCase() { test::register_fixture_tables(); }

    void addsExactlyTheMissingColumns_data() { test::add_dialect_rows(); }
    void addsExactlyTheMissingColumns()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path(), false);
        create_old_contracts(ws);
        ws.exec({ QStringLiteral("CREATE TABLE contract_shipment_facts (id %1, contract_id INTEGER NOT NULL)")
                      .arg(key_sql(ws)) });

        test::LogCapture log;
        ensure_contracts_schema(ws.factory());

        // Contracts lines come first, then shipment lines, and the comparison is ordered. For
        // contract_price the expected line ends in "(REAL)" on SQLite and "(DOUBLE PRECISION)" on
        // PostgreSQL.
        QStringList expected_lines;
        QStringList expected_columns { "id", "project_id", "contract_number" };
        for (const Added &c : kAddedContractColumns) {
            expected_lines << QStringLiteral("Добавлена колонка contracts.%1 (%2)")
                                  .arg(QLatin1String(c.name),
                                      QLatin1String(ws.is_postgres() ? c.postgres_type : c.sqlite_type));
            expected_columns << QLatin1String(c.name);
        }
        QStringList expected_fact_columns { "id", "contract_id" };
        for (const Added &c : kAddedShipmentColumns) {
            expected_lines << QStringLiteral("Добавлена колонка contract_shipment_facts.%1 (%2)")
                                  .arg(QLatin1String(c.name),
                                      QLatin1String(ws.is_postgres() ? c.postgres_type : c.sqlite_type));
            expected_fact_columns << QLatin1String(c.name);
        }
        // One comparison covers order, types and number: 17 contracts lines plus 8 shipment lines.
        // A column added twice or left out fails here.
        QCOMPARE(messages(log, spdlog::level::info, QStringLiteral("Добавлена колонка")), expected_lines);
        QVERIFY(messages(log, spdlog::level::warn).isEmpty());
        QVERIFY(messages(log, spdlog::level::err).isEmpty());
        // New columns go to the end of a table, so the old ones stay in front and the rest follow
        // in the order of adding.
        QCOMPARE(columns(ws, QStringLiteral("contracts")), expected_columns);
        QCOMPARE(columns(ws, QStringLiteral("contract_shipment_facts")), expected_fact_columns);

        // Contracts that were there before the flag stay active and listed.
        QCOMPARE(ws.count(QStringLiteral("contracts"), QStringLiteral("is_active = TRUE")), 2);
        ContractsModel model(ws.factory());
        QCOMPARE(model.get_active_contracts().size(), 2);
        // Only date_start is given, yet the contract comes back with date_signed set to the same
        // day, 2024-05-01. This also shows that the upgraded table accepts inserts from the model.
        const auto added = model.create_contract(
            { { "contract_number", "new" }, { "date_start", QDate(2024, 5, 1) }, { "contract_price", 10.25 } });
        QVERIFY(added);
        QCOMPARE(added->date_signed, std::optional<QDate>(QDate(2024, 5, 1)));
        // The contract created last is listed ahead of the two old ones.
        QCOMPARE(model.get_active_contracts().front().contract_number, QStringLiteral("new"));

        // The log shows only the type the upkeep asked for, so the catalogue is asked what the
        // server stored. PostgreSQL reports TIMESTAMP as "timestamp without time zone". The filter
        // on current_schema() keeps out contracts tables of other schemas.
        if (ws.is_postgres()) {
            const auto types = rows(ws,
                QStringLiteral("SELECT column_name, data_type FROM information_schema.columns "
                               "WHERE table_schema = current_schema() AND table_name = "
                               "'contracts'"));
            QMap<QString, QString> by_name;
            for (const QVariantMap &r : types)
                by_name.insert(r.value("column_name").toString(), r.value("data_type").toString());
            QCOMPARE(by_name.value("updated_at"), QStringLiteral("timestamp without time zone"));
            QCOMPARE(by_name.value("contract_price"), QStringLiteral("double precision"));
        }

        // A current schema is left alone.
        log.clear();
        ensure_contracts_schema(ws.factory());
        QVERIFY(messages(log, spdlog::level::info, QStringLiteral("Добавлена колонка")).isEmpty());
        QVERIFY(messages(log, spdlog::level::warn).isEmpty());
        QVERIFY(messages(log, spdlog::level::err).isEmpty());
    }

    void missingTablesWarnOnly_data() { test::add_dialect_rows(); }
    void missingTablesWarnOnly()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path(), false);
        test::LogCapture log;
        ensure_contracts_schema(ws.factory());
        // Both tables are missing, but only contracts is reported: without it the run gives no
        // warning about the shipment table.
        QCOMPARE(messages(log, spdlog::level::warn),
            QStringList { QStringLiteral("Таблица contracts не найдена или не содержит колонок") });
        {
            // The upkeep alters existing tables and must not create missing ones. The inner block
            // closes this session before the next step creates a table.
            db::Session s = ws.factory().open();
            QVERIFY(s.table_names().isEmpty());
        }

        // Without the shipment table the contracts changes still stay.
        create_old_contracts(ws);
        log.clear();
        ensure_contracts_schema(ws.factory());
        QCOMPARE(messages(log, spdlog::level::warn),
            QStringList { QStringLiteral("Таблица contract_shipment_facts не найдена или не содержит колонок") });
        // The 3 old columns plus the 17 added ones make 20, so the missing shipment table did not
        // undo the work on contracts.
        QCOMPARE(columns(ws, QStringLiteral("contracts")).size(), 3 + int(std::size(kAddedContractColumns)));
    }

    // The rows differ in more than the dialect: each database has its own way to make the upkeep
    // fail, chosen in the test body by is_postgres().
    void failedRunLeavesNoTrace_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::newRow("sqlite: rebuild blocked") << QStringLiteral("sqlite");
        QTest::newRow("postgres: role may not alter") << QStringLiteral("postgres");
    }
    void failedRunLeavesNoTrace()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path(), false);
        // A local copy, because the PostgreSQL branch replaces it with one for the restricted
        // role. The helpers that take ws keep using the workspace's own factory.
        db::SessionFactory factory = ws.factory();
        if (ws.is_postgres()) {
            create_old_contracts(ws);
            const QString schema = db::quote_identifier(ws.schema()->name());
            const auto pg = test::pg_server();
            // With USAGE and SELECT the role can find the table and read its columns, so the run
            // gets as far as changing it. ALTER TABLE needs ownership in PostgreSQL, and that is
            // where it fails.
            ws.schema()->exec_as_owner(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(schema, pg->app_user));
            ws.schema()->exec_as_owner(QStringLiteral("GRANT SELECT ON %1.contracts TO %2").arg(schema, pg->app_user));
            factory = db::SessionFactory(ws.schema()->app_engine());
        } else {
            // Columns to add first, then a rebuild that cannot create its table.
            ws.exec({ QStringLiteral("CREATE TABLE contracts (id INTEGER PRIMARY KEY, contract_number TEXT NOT NULL, "
                                     "date_start DATE NOT NULL)"),
                QStringLiteral("CREATE TABLE contracts_new (x INTEGER)") });
        }
        // The SQLite table starts as id, contract_number and date_start. Columns added before the
        // rebuild fails must be rolled back too, so the list has to be equal afterwards, not
        // merely still contain the old names.
        const QStringList before = columns(ws, QStringLiteral("contracts"));

        test::LogCapture log;
        ensure_contracts_schema(factory);
        // The failure is logged once and does not leave the call as an exception, which would end
        // the test before this line.
        QCOMPARE(messages(log, spdlog::level::err, QStringLiteral("Ошибка миграции contracts: ")).size(), 1);
        QCOMPARE(columns(ws, QStringLiteral("contracts")), before);
        factory.engine()->dispose();
    }

    // An SQLite table whose dates are NOT NULL is rebuilt with the dates
    // nullable and everything else as it was, specification lines included.
    void rebuildKeepsRowsAndSpecificationLines()
    {
        test::ContractTablesWorkspace ws(QStringLiteral("sqlite"), m_sandbox.path(), false);
        // This table already has every current column except city and subject. The two NOT NULL
        // dates are what calls for the rebuild, and the inline UNIQUE, the defaults, the foreign
        // key and the two indexes are details a rebuild could lose.
        QStringList statements { QStringLiteral(
                                     "CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, number VARCHAR)"),
            QStringLiteral(
                "CREATE TABLE contracts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL, contract_number VARCHAR NOT NULL, "
                "purchase_number VARCHAR, contract_reestr_number VARCHAR UNIQUE, date_start DATE NOT NULL, "
                "date_end DATE NOT NULL, project_number VARCHAR, project_name VARCHAR, customer_name VARCHAR, "
                "date_signed DATE, deadline DATE, status VARCHAR DEFAULT 'черновик', contract_price FLOAT, "
                "performance_security_amount FLOAT, is_active INTEGER NOT NULL DEFAULT 1, "
                "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                "updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"),
            QStringLiteral("CREATE UNIQUE INDEX ix_contracts_project_id ON contracts (project_id)"),
            QStringLiteral("CREATE INDEX ix_contracts_purchase_number ON contracts (purchase_number)") };
        // These tables hold rows that refer to contracts. When SQLite enforces foreign keys,
        // dropping a table first deletes its rows, which can cascade into such tables, so a
        // rebuild done in the wrong way could empty them.
        for (const db::Table &t :
            { contract_spec_items_table(), contract_spec_audit_table(), contract_shipment_facts_table() })
            statements << db::create_table_statements(t, db::sqlite_dialect());
        ws.exec(statements);
        // K-3 gets id 3 and is deleted, and AUTOINCREMENT does not reuse the number, so K-4 gets
        // id 4. The gap in 1, 2, 4 matters: a copy that renumbered the rows would leave the line
        // of contract 4 without its contract.
        ws.exec({ QStringLiteral("INSERT INTO projects (number) VALUES ('P-1'), ('P-2')"),
            QStringLiteral("INSERT INTO contracts (project_id, contract_number, contract_reestr_number, "
                           "date_start, date_end, contract_price) VALUES "
                           "(1, 'K-1', 'R-1', '2024-01-01', '2024-12-31', 100.5), "
                           "(2, 'K-2', 'R-2', '2024-02-01', '2024-11-30', NULL), "
                           "(NULL, 'K-3', NULL, '2024-03-01', '2024-10-31', 7)"),
            QStringLiteral("DELETE FROM contracts WHERE contract_number = 'K-3'"),
            QStringLiteral("INSERT INTO contracts (project_id, contract_number, date_start, date_end) VALUES "
                           "(NULL, 'K-4', '2024-04-01', '2024-09-30')"),
            QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, name_original, source) VALUES "
                           "(1, 1, 'Бумага А4', 'project_tz'), (1, 2, 'Бумага А3', 'project_tz'), "
                           "(1, 3, 'Скрепки', 'manual'), (2, 1, 'Картон', 'project_tz'), "
                           "(4, 1, 'Папки', 'project_tz')"),
            QStringLiteral("INSERT INTO contract_shipment_facts (contract_id, spec_item_id, source, shipped_qty) "
                           "VALUES (1, 1, 'manual_total', 3)") });
        const QString contracts_sql = QStringLiteral("SELECT * FROM contracts ORDER BY id");
        const QString lines_sql = QStringLiteral("SELECT * FROM contract_spec_items ORDER BY id");
        // Taken before the upkeep and ordered by id, so that row i before and row i after are the
        // same contract.
        const QList<QVariantMap> contracts_before = rows(ws, contracts_sql);
        const QList<QVariantMap> lines_before = rows(ws, lines_sql);

        test::LogCapture log;
        ensure_contracts_schema(ws.factory());
        QVERIFY2(messages(log, spdlog::level::err).isEmpty(), qPrintable(messages(log, spdlog::level::err).join('\n')));
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the comma inside the braces.
        QCOMPARE(messages(log, spdlog::level::info, QStringLiteral("Добавлена колонка")),
            (QStringList { QStringLiteral("Добавлена колонка contracts.city (TEXT)"),
                QStringLiteral("Добавлена колонка contracts.subject (TEXT)") }));

        // Every row and every line is still there, ids included.
        const QList<QVariantMap> contracts_after = rows(ws, contracts_sql);
        QCOMPARE(contracts_after.size(), contracts_before.size());
        // The loop goes over the keys of the old row, since the new row also has city and subject.
        // The specification lines gain no columns and can be compared whole below.
        for (qsizetype i = 0; i < contracts_before.size(); ++i) {
            for (auto it = contracts_before[i].constBegin(); it != contracts_before[i].constEnd(); ++it)
                QCOMPARE(contracts_after[i].value(it.key()), it.value());
        }
        QCOMPARE(rows(ws, lines_sql), lines_before);
        // The inner join drops lines whose contract is gone. The 5 are three lines of contract 1,
        // one of contract 2 and one of contract 4.
        QCOMPARE(ws.count(QStringLiteral("contract_spec_items i JOIN contracts c ON c.id = i.contract_id")), 5);

        // Only the two dates lost their NOT NULL; defaults stay.
        QMap<QString, QVariantMap> info;
        for (const QVariantMap &c : rows(ws, QStringLiteral("PRAGMA table_info(contracts)")))
            info.insert(c.value("name").toString(), c);
        QCOMPARE(info.value("date_start").value("notnull").toInt(), 0);
        QCOMPARE(info.value("date_end").value("notnull").toInt(), 0);
        QCOMPARE(info.value("contract_number").value("notnull").toInt(), 1);
        QCOMPARE(info.value("is_active").value("notnull").toInt(), 1);
        QCOMPARE(info.value("is_active").value("dflt_value").toString(), QStringLiteral("1"));
        QCOMPARE(info.value("status").value("dflt_value").toString(), QStringLiteral("'черновик'"));
        QCOMPARE(info.value("created_at").value("dflt_value").toString(), QStringLiteral("CURRENT_TIMESTAMP"));
        QCOMPARE(info.value("id").value("pk").toInt(), 1);

        // The foreign key, the indexes and the uniqueness come back.
        const auto keys = rows(ws, QStringLiteral("PRAGMA foreign_key_list(contracts)"));
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.front().value("table").toString(), QStringLiteral("projects"));
        QCOMPARE(keys.front().value("from").toString(), QStringLiteral("project_id"));
        QCOMPARE(keys.front().value("to").toString(), QStringLiteral("id"));
        QCOMPARE(keys.front().value("on_delete").toString(), QStringLiteral("SET NULL"));
        // The fallback of -1 tells a missing index from one that is present but not unique, which
        // gives 0.
        QMap<QString, int> unique_by_index;
        for (const QVariantMap &ix : rows(ws, QStringLiteral("PRAGMA index_list(contracts)")))
            unique_by_index.insert(ix.value("name").toString(), ix.value("unique").toInt());
        QCOMPARE(unique_by_index.value("ix_contracts_project_id", -1), 1);
        QCOMPARE(unique_by_index.value("ix_contracts_purchase_number", -1), 0);
        // The uniqueness was declared inside the old CREATE TABLE, without this name; after the
        // upkeep it is found as a named index.
        QCOMPARE(unique_by_index.value("ix_contracts_contract_reestr_number", -1), 1);
        // Kept for the second run, which must leave the stored table definition exactly as it is
        // now.
        const QString table_sql = rows(ws, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'contracts'"))
                                      .front()
                                      .value("sql")
                                      .toString();

        ContractsModel model(ws.factory());
        // R-1 already belongs to contract 1, so the insert must be refused. This checks the
        // uniqueness in use and not just in the index list.
        QVERIFY(!model.create_contract({ { "contract_number", "K-dup" }, { "contract_reestr_number", "R-1" } }));
        // The old NOT NULL dates would have rejected this contract.
        const auto undated = model.create_contract({ { "contract_number", "K-5" } });
        QVERIFY(undated);
        QVERIFY(!undated->date_start);
        // K-1, K-2, K-4 and the new K-5; the refused K-dup must not have left a row.
        QCOMPARE(model.get_active_contracts().size(), 4);

        // A second run finds nothing to do.
        log.clear();
        ensure_contracts_schema(ws.factory());
        QVERIFY(messages(log, spdlog::level::info, QStringLiteral("contracts table rebuilt")).isEmpty());
        QVERIFY(messages(log, spdlog::level::info, QStringLiteral("Добавлена колонка")).isEmpty());
        QCOMPARE(rows(ws, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'contracts'"))
                     .front()
                     .value("sql")
                     .toString(),
            table_sql);
    }

    // No false argument here, so the workspace comes with the current tables. This ties the
    // definitions used for new databases to what the upkeep expects: if they drift apart, the
    // upkeep starts to log changes.
    void freshTablesNeedNoUpkeep()
    {
        // The audit migration looks for its indexes under these names.
        test::ContractTablesWorkspace ws(QStringLiteral("sqlite"), m_sandbox.path());
        QStringList index_names;
        for (const QVariantMap &ix : rows(ws, QStringLiteral("PRAGMA index_list(contract_spec_audit)")))
            index_names << ix.value("name").toString();
        // Sorted because the order in which SQLite lists indexes is not part of the check. The
        // whole list is compared, so an additional index fails as well.
        index_names.sort();
        QCOMPARE(
            index_names, (QStringList { "idx_contract_spec_audit_contract_id", "idx_contract_spec_audit_created_at" }));
        // The upkeep finds a freshly created database current.
        test::LogCapture log;
        ensure_contracts_schema(ws.factory());
        // Stricter than the prefix checks above: no info message of any kind may appear.
        QVERIFY(log.records(spdlog::level::info).empty());
        QVERIFY(log.records(spdlog::level::warn).empty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestContractsSchema)
#include "tst_contracts_schema.moc"
