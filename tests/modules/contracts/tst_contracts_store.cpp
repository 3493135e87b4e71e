/*
 * Exercises contract storage against a real database: the contracts model, the free functions that
 * follow a project's status inside a caller's session, and the row readers. Most tests run once
 * per SQL dialect and build their own workspace, change data through the code under test or by raw
 * insert, then check both the returned contracts and the table counts. The model opens its own
 * sessions and reports failure with an empty result and a log line, while the free functions leave
 * the commit to the caller. Tests of the active list drive a manual clock, because the model keeps
 * that list for a while and a raw insert does not refresh it.
 */
#include "storage/db_error.h"
#include "contracts_fixture.h"
#include "log_capture.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/reload_cycle.h"
#include "test_support.h"

#include <QTest>

using namespace vy;

namespace {

// Passed as date_start and date_end, and expected back as date_signed and deadline too, since the
// create test leaves those two out.
const QDate kStart(2024, 1, 10);
const QDate kEnd(2024, 12, 31);

// Keeps the order of the input, so comparing the result checks the sorting of a list as well as
// its members.
QStringList numbers(const QList<Contract> &contracts)
{
    QStringList out;
    for (const Contract &c : contracts)
        out << c.contract_number;
    return out;
}

// Inserts straight into the table, past the model, and returns the new row's id so that shipment
// and audit rows can refer to it. The line number also goes into the name, which keeps several
// lines of one contract apart.
qint64 add_spec_line(const test::ContractTablesWorkspace &ws, qint64 contract_id, int line_no)
{
    return ws.insert(QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, name_original, created_at, "
                                    "updated_at) VALUES (?, ?, ?, ?, ?)"),
        { contract_id, line_no, QStringLiteral("Позиция %1").arg(line_no), contract_timestamp_value(contract_utc_now()),
            contract_timestamp_value(contract_utc_now()) });
}

// A spec line with one shipment and one audit entry.
void add_dependents(const test::ContractTablesWorkspace &ws, qint64 contract_id)
{
    // The spec line must come first, because both rows below carry its id as well as the
    // contract's. One call therefore leaves exactly one row in each of the three dependent tables.
    const qint64 line = add_spec_line(ws, contract_id, 1);
    const QVariant now = contract_timestamp_value(contract_utc_now());
    ws.insert(QStringLiteral("INSERT INTO contract_shipment_facts (contract_id, spec_item_id, source, shipped_qty, "
                             "created_at) VALUES (?, ?, 'manual_total', 2.5, ?)"),
        { contract_id, line, now });
    ws.insert(QStringLiteral("INSERT INTO contract_spec_audit (contract_id, spec_item_id, field_name, new_value, "
                             "created_at) VALUES (?, ?, 'unit_price', '10', ?)"),
        { contract_id, line, now });
}

// Everything except id and number is fixed, and the status test compares the stored contract with
// these literals. Changing one here means changing the expectation there.
ContractProjectFields project_fields(qint64 id, const QString &number)
{
    ContractProjectFields p;
    p.id = id;
    p.number = number;
    p.name = QStringLiteral("Поставка бумаги");
    p.customer_name = QStringLiteral("ГБУ «Школа №5»");
    p.city = QStringLiteral("Казань");
    p.contract_deadline = QDate(2025, 3, 31);
    p.status = QStringLiteral("Исполнение контракта");
    return p;
}

} // namespace

// The sandbox directory is shared by the test functions, while tables and models are created
// inside each of them, so no test relies on rows left by another.
class TestContractsStore : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

private Q_SLOTS:
    // Qt Test calls this once, before the first test function.
    void initTestCase() { test::register_fixture_tables(); }

    // Qt Test pairs a slot with the slot of the same name ending in _data and runs it once per
    // row, so the body below sees one dialect at a time.
    void createAndUpdate_data() { test::add_dialect_rows(); }
    void createAndUpdate()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path());
        ContractsModel model(ws.factory());
        const qint64 project = ws.add_project(QStringLiteral("0373100000124000001"));

        // The dates that follow others are left out on purpose: date_signed must come back as
        // date_start (2024-01-10) and deadline as date_end (2024-12-31). The security amount is
        // given as text and must still read back as the number 50000.5.
        const auto first = model.create_contract({ { "contract_number", "K-1" }, { "date_start", kStart },
            { "date_end", kEnd }, { "project_id", project }, { "project_number", "" }, { "contract_price", 1234567.89 },
            { "performance_security_amount", "50000.5" } });
        QVERIFY(first);
        QVERIFY(first->id > 0);
        QCOMPARE(first->project_id, std::optional<qint64>(project));
        QCOMPARE(first->date_signed, std::optional<QDate>(kStart));
        QCOMPARE(first->deadline, std::optional<QDate>(kEnd));
        QCOMPARE(first->contract_price, std::optional<double>(1234567.89));
        QCOMPARE(first->performance_security_amount, std::optional<double>(50000.5));
        // A given empty string is stored as a present, empty value, whereas purchase_number, which
        // was not passed at all, reads as absent.
        QCOMPARE(first->project_number, std::optional<QString>(QString()));
        QVERIFY(!first->purchase_number);
        QVERIFY(first->is_active);
        QVERIFY(first->status == std::nullopt);
        QVERIFY(first->created_at.isValid());
        QCOMPARE(first->created_at.timeSpec(), Qt::UTC);
        // The 60 second window tolerates a slow run but still catches a local time stored as UTC,
        // which would be off by the zone's offset.
        QVERIFY(qAbs(first->created_at.secsTo(QDateTime::currentDateTimeUtc())) < 60);

        // A second contract for the same project is refused; none without a project is.
        test::LogCapture log;
        QVERIFY(!model.create_contract({ { "contract_number", "K-dup" }, { "project_id", project } }));
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Контракт для проекта уже существует")));
        const auto loose_a = model.create_contract({ { "contract_number", "K-2" } });
        // An explicit null project counts the same as a missing one, so it takes no part in the
        // one contract per project rule. K-1, K-2 and K-3 make the three rows counted below.
        const auto loose_b = model.create_contract({ { "contract_number", "K-3" }, { "project_id", QVariant() } });
        QVERIFY(loose_a && loose_b);
        QCOMPARE(ws.count(QStringLiteral("contracts")), 3);

        // Values that fit no column write nothing.
        QVERIFY(!model.create_contract({ { "contract_number", "K-4" }, { "date_start", "31.12.2024" } }));
        QVERIFY(!model.create_contract({ { "contract_number", "K-5" }, { "no_such_column", 1 } }));
        QVERIFY(!model.create_contract({ { "contract_number", "K-6" }, { "id", 99 } }));
        QVERIFY(!model.create_contract({ { "date_start", kStart } })); // no number
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при создании контракта: ")));
        QCOMPARE(ws.count(QStringLiteral("contracts")), 3);

        // A partial update leaves the dates that follow others alone.
        QTest::qWait(5); // updated_at must move
        const auto reestr = model.update_contract(first->id, { { "contract_reestr_number", "2165500012324000001" } });
        QVERIFY(reestr);
        QCOMPARE(reestr->contract_reestr_number, std::optional<QString>(QStringLiteral("2165500012324000001")));
        QCOMPARE(reestr->date_signed, first->date_signed);
        QCOMPARE(reestr->deadline, first->deadline);
        QCOMPARE(reestr->contract_price, first->contract_price);
        QCOMPARE(reestr->created_at, first->created_at);
        QVERIFY(reestr->updated_at > first->updated_at);

        // A new end date carries the deadline with it unless one is given.
        const auto moved
            = model.update_contract(first->id, { { "date_end", QDate(2025, 6, 30) }, { "deadline", QVariant() } });
        QVERIFY(moved);
        QCOMPARE(moved->deadline, std::optional<QDate>(QDate(2025, 6, 30)));
        // Here both are given, and the explicit deadline 2025-06-01 wins over the new end date
        // 2025-07-01.
        const auto own = model.update_contract(
            first->id, { { "date_end", QDate(2025, 7, 1) }, { "deadline", QDate(2025, 6, 1) } });
        QCOMPARE(own->deadline, std::optional<QDate>(QDate(2025, 6, 1)));

        // Moving a contract onto another contract's project changes nothing.
        QVERIFY(!model.update_contract(loose_a->id, { { "project_id", project }, { "contract_number", "changed" } }));
        QCOMPARE(ws.count(QStringLiteral("contracts"), QStringLiteral("contract_number = 'changed'")), 0);
        QVERIFY(!model.update_contract(987654, { { "contract_number", "x" } }));
        // The contract may keep its own project.
        QVERIFY(model.update_contract(first->id, { { "project_id", project } }));
    }

    void deleteRemovesDependentRows_data() { test::add_dialect_rows(); }
    void deleteRemovesDependentRows()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path());
        ContractsModel model(ws.factory());
        const auto doomed = model.create_contract({ { "contract_number", "D-1" } });
        const auto kept = model.create_contract({ { "contract_number", "D-2" } });
        QVERIFY(doomed && kept);
        // Both contracts get the same set of dependents. The rows of the second one show that the
        // delete is limited to one contract_id and does not empty the tables.
        add_dependents(ws, doomed->id);
        add_dependents(ws, kept->id);

        QVERIFY(model.delete_contract(doomed->id));
        for (const QString &table : { QStringLiteral("contract_spec_audit"), QStringLiteral("contract_shipment_facts"),
                 QStringLiteral("contract_spec_items") }) {
            QCOMPARE(ws.count(table, QStringLiteral("contract_id = ?"), { doomed->id }), 0);
            QCOMPARE(ws.count(table, QStringLiteral("contract_id = ?"), { kept->id }), 1);
        }
        QCOMPARE(ws.count(QStringLiteral("contracts")), 1);
        // Deleting an id that is already gone reports failure rather than success.
        QVERIFY(!model.delete_contract(doomed->id));
        // D-2 is still there without a project, so this also checks that looking up project 0 does
        // not match contracts whose project is null.
        QCOMPARE(numbers(model.get_contracts_by_project_id(0)), QStringList());
    }

    void followsProjectStatus_data() { test::add_dialect_rows(); }
    void followsProjectStatus()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path());
        test::ManualClock clock;
        // The model takes its time from this clock, so the age of its cached list changes only
        // when the test advances it.
        ContractsModel model(ws.factory(), [&clock] { return clock.nowMs(); });
        const QString number = QStringLiteral("0373100000124000077");
        const qint64 project = ws.add_project(number);

        // Entering contract execution: a new active contract, visible after commit.
        qint64 contract_id = 0;
        {
            db::Session s = ws.factory().open();
            const auto born = upsert_from_project(s, project_fields(project, number));
            QVERIFY(born);
            QVERIFY(born->id > 0);
            contract_id = born->id;
            QCOMPARE(born->contract_number, number);
            QCOMPARE(born->project_number, std::optional<QString>(number));
            QCOMPARE(born->subject, std::optional<QString>(QStringLiteral("Поставка бумаги")));
            QCOMPARE(born->project_name, born->subject);
            QCOMPARE(born->customer_name, std::optional<QString>(QStringLiteral("ГБУ «Школа №5»")));
            QCOMPARE(born->deadline, std::optional<QDate>(QDate(2025, 3, 31)));
            QCOMPARE(born->status, std::optional<QString>(QStringLiteral("Исполнение контракта")));
            QVERIFY(born->is_active);
            QVERIFY(!born->date_start && !born->contract_price && !born->purchase_number);
            // Runs in the same uncommitted session as the upsert and must find the row that was
            // just inserted there. Other sessions see both changes after the commit.
            QVERIFY(set_active_for_project(s, project, true));
            s.commit();
        }
        QCOMPARE(numbers(model.get_active_contracts()), QStringList { number });
        QCOMPARE(model.get_contracts_by_project_id(project).size(), 1);
        // These two lines are counted again after the project comes back, to show that the
        // contract row was updated and not deleted and recreated.
        add_spec_line(ws, contract_id, 1);
        add_spec_line(ws, contract_id, 2);
        // Sets up the difference checked on re-entry: contract_number is copied from the project
        // and gets overwritten again, while contract_price has no source in the project and must
        // survive as 99.5.
        QVERIFY(
            model.update_contract(contract_id, { { "contract_number", "typed by hand" }, { "contract_price", 99.5 } }));

        // Leaving it hides the contract and keeps it.
        {
            db::Session s = ws.factory().open();
            // Only the flag changes. The status text copied from the project stays as it was, so
            // is_active alone takes the contract off the active list.
            const auto hidden = set_active_for_project(s, project, false);
            QVERIFY(hidden);
            QVERIFY(!hidden->is_active);
            QCOMPARE(hidden->status, std::optional<QString>(QStringLiteral("Исполнение контракта")));
            s.commit();
        }
        clock.advanceMs(600);
        QVERIFY(model.get_active_contracts().isEmpty());
        QCOMPARE(ws.count(QStringLiteral("contracts")), 1);

        // Re-entering refreshes the copies, keeps the rest, and shows it again.
        const ContractProjectFields changed = ContractProjectFields::from_map({ { "id", project }, { "number", number },
            { "name", "Поставка картона" }, { "customer_name", QVariant() }, { "city", "Казань" },
            { "contract_deadline", QDate(2025, 4, 30) }, { "status", "Исполнение контракта" } });
        {
            db::Session s = ws.factory().open();
            const auto again = upsert_from_project(s, changed);
            QVERIFY(again);
            QCOMPARE(again->id, contract_id);
            QVERIFY(!again->is_active); // the status service shows it
            QCOMPARE(again->contract_number, number);
            QCOMPARE(again->subject, std::optional<QString>(QStringLiteral("Поставка картона")));
            QCOMPARE(again->deadline, std::optional<QDate>(QDate(2025, 4, 30)));
            QVERIFY(!again->customer_name);
            QCOMPARE(again->contract_price, std::optional<double>(99.5));
            QVERIFY(set_active_for_project(s, project, true)->is_active);
            s.commit();
        }
        // The empty list read earlier is cached at the current clock time, and the free functions
        // above are not given the model, so they cannot drop it. Moving 600 ms on passes the 500
        // ms lifetime and forces a new read.
        clock.advanceMs(600);
        const QList<Contract> listed = model.get_active_contracts();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.front().id, contract_id);
        QCOMPARE(
            ws.count(QStringLiteral("contract_spec_items"), QStringLiteral("contract_id = ?"), { contract_id }), 2);

        // Uncommitted work of the caller's session is the caller's to keep or drop.
        const qint64 other = ws.add_project(QStringLiteral("0373100000124000078"));
        {
            // The session leaves scope without a commit, so the upsert succeeds inside it and yet
            // the count below stays at one. A commit within the upsert would make it two.
            db::Session s = ws.factory().open();
            QVERIFY(upsert_from_project(s, project_fields(other, QStringLiteral("0373100000124000078"))));
        }
        QCOMPARE(ws.count(QStringLiteral("contracts")), 1);

        test::LogCapture log;
        db::Session s = ws.factory().open();
        // An id of 0 is treated as not set and gives the warning below, the same outcome as for a
        // missing id.
        QVERIFY(!upsert_from_project(s, project_fields(0, number)));
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Невозможно создать контракт: не задан project.id")));
        QVERIFY(!set_active_for_project(s, std::nullopt, true));
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Невозможно обновить контракт: не задан project_id")));
        // This project exists, but its contract was dropped with the uncommitted session above, so
        // there is nothing to switch on and the result is empty.
        QVERIFY(!set_active_for_project(s, other, true)); // no contract
    }

    // A contract write that fails must not take the caller's status change
    // down with it (PostgreSQL aborts the whole transaction on an error).
    void failedUpsertLeavesCallerSessionUsable_data() { test::add_dialect_rows(); }
    void failedUpsertLeavesCallerSessionUsable()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path());
        const qint64 project = ws.add_project(QStringLiteral("N-1"));
        {
            db::Session s = ws.factory().open();
            // Work done before the failure. It must still be in the transaction when the session
            // commits at the end.
            s.exec(QStringLiteral("UPDATE projects SET number = 'N-1 changed' WHERE id = ?"), { project });
            ContractProjectFields no_number = project_fields(project, QString());
            no_number.number.reset(); // contract_number may not be null
            // Unlike the model's methods, the free function lets the database error reach the
            // caller, who owns the transaction and decides what to do with it.
            QVERIFY_THROWS_EXCEPTION(db::DbError, upsert_from_project(s, no_number));
            // The real probe: in an aborted PostgreSQL transaction this statement would be
            // rejected. It can pass only if the failed contract write was undone on its own,
            // leaving the rest of the transaction open.
            s.exec(QStringLiteral("INSERT INTO projects (number) VALUES ('N-2')"));
            s.commit();
        }
        // Both the update before the failure and the insert after it must have been committed: N-1
        // under its changed number plus N-2 makes two projects, with no contract.
        QCOMPARE(ws.count(QStringLiteral("projects"), QStringLiteral("number = 'N-1 changed'")), 1);
        QCOMPARE(ws.count(QStringLiteral("projects")), 2);
        QCOMPARE(ws.count(QStringLiteral("contracts")), 0);
    }

    void activeListIsCached_data() { test::add_dialect_rows(); }
    void activeListIsCached()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path());
        test::ManualClock clock(1000);
        ContractsModel model(ws.factory(), [&clock] { return clock.nowMs(); });
        // Writes past the model, so its cached list is not dropped and a stale answer can be told
        // from a fresh one. The expected lists run newest first, which is why consecutive rows
        // need different timestamps.
        const auto add_behind_the_store = [&](const QString &number) {
            const QVariant now = contract_timestamp_value(contract_utc_now());
            ws.insert(QStringLiteral("INSERT INTO contracts (contract_number, is_active, created_at, updated_at) "
                                     "VALUES (?, TRUE, ?, ?)"),
                { number, now, now });
            QTest::qWait(2); // distinct updated_at
        };

        // An empty list is cached like any other.
        QVERIFY(model.get_active_contracts().isEmpty());
        add_behind_the_store(QStringLiteral("A"));
        // The list was read at 1000. At 1499 it is 499 ms old and still served, so A stays hidden;
        // at 1500 it is 500 ms old and read again. The read at 1499 must not renew the lifetime.
        clock.advanceMs(499);
        QVERIFY(model.get_active_contracts().isEmpty());
        clock.advanceMs(1);
        QCOMPARE(numbers(model.get_active_contracts()), QStringList { "A" });

        // Within a reload cycle the first read serves the whole cycle.
        add_behind_the_store(QStringLiteral("B"));
        // Lets the list holding only A expire, so the first read within the cycle has to go to the
        // database and finds B.
        clock.advanceMs(600);
        start_reload_cycle();
        {
            // The first read uses the caller's session and the later one passes none, yet both
            // return the same list: the cycle's result is not tied to the session that fetched it.
            db::Session worker_session = ws.factory().open();
            QCOMPARE(numbers(model.get_active_contracts(&worker_session)), (QStringList { "B", "A" }));
        }
        add_behind_the_store(QStringLiteral("C"));
        // Far beyond the 500 ms lifetime, so only the running reload cycle can explain why C is
        // still missing.
        clock.advanceMs(60000);
        QCOMPARE(numbers(model.get_active_contracts()), (QStringList { "B", "A" }));
        const auto timings = finish_reload_cycle();
        // Two calls were made but one was timed, which confirms that the second never reached the
        // database.
        QCOMPARE(timings.value(QStringLiteral("get_active_contracts")).count, 1);
        start_reload_cycle();
        QCOMPARE(numbers(model.get_active_contracts()), (QStringList { "C", "B", "A" }));
        finish_reload_cycle();

        // The store's own writes drop the cache at once.
        const auto d = model.create_contract({ { "contract_number", "D" } });
        QVERIFY(d);
        QCOMPARE(numbers(model.get_active_contracts()).first(), QStringLiteral("D"));
        QVERIFY(model.update_contract(d->id, { { "is_active", false } }));
        QCOMPARE(numbers(model.get_active_contracts()), (QStringList { "C", "B", "A" }));
        QVERIFY(model.delete_contract(d->id));
        QCOMPARE(numbers(model.get_active_contracts()), (QStringList { "C", "B", "A" }));

        // A failing read gives an empty list and keeps the last good one.
        ws.exec({ QStringLiteral("ALTER TABLE contracts RENAME TO contracts_away") });
        clock.advanceMs(600);
        test::LogCapture log;
        QVERIFY(model.get_active_contracts().isEmpty());
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при получении списка контрактов: ")));
        // Turning the clock back makes the last good list young enough to be served again. Had the
        // failed read stored its empty result, that would come back here instead.
        clock.advanceMs(-600);
        QCOMPARE(numbers(model.get_active_contracts()), (QStringList { "C", "B", "A" }));
    }

    // The two rows fail in different ways: one at a file that is not a database, the other at a
    // working server where the role may not use the tables.
    void neverRaisesOnABrokenDatabase_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not an SQLite file") << QStringLiteral("garbage");
        QTest::newRow("schema without privileges") << QStringLiteral("postgres");
    }
    void neverRaisesOnABrokenDatabase()
    {
        QFETCH(QString, kind);
        db::EnginePtr engine;
        // Filled only for the PostgreSQL case. It is declared out here because the engine comes
        // from its schema, which has to outlive the calls below.
        std::unique_ptr<test::ContractTablesWorkspace> ws;
        if (kind == QLatin1String("garbage")) {
            const QString file = m_sandbox.file(QStringLiteral("garbage.db"));
            test::write_file(file, QByteArray(4096, 'x'));
            engine = db::Engine::sqlite(file);
        } else {
            VY_SKIP_WITHOUT_PG(QStringLiteral("postgres"));
            ws = std::make_unique<test::ContractTablesWorkspace>(QStringLiteral("postgres"), m_sandbox.path());
            engine = ws->schema()->app_engine();
        }
        db::SessionFactory factory(engine);
        test::LogCapture log;
        ContractsModel model(factory);
        // Each kind of call is made once and must return its empty or false result without
        // throwing. The log checks further down match each call to its own message, so a failure
        // is not swallowed silently.
        QVERIFY(model.get_active_contracts().isEmpty());
        QVERIFY(model.get_contracts_by_project_id(1).isEmpty());
        QVERIFY(!model.create_contract({ { "contract_number", "X" } }));
        QVERIFY(!model.update_contract(1, { { "contract_number", "Y" } }));
        QVERIFY(!model.delete_contract(1));
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при получении списка контрактов: ")));
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при поиске контрактов по проекту")));
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при создании контракта: ")));
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при обновлении контракта: ")));
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Ошибка при удалении контракта: ")));
        // Lets go of the database before the file is read back. The bytes must equal the 4096
        // written above, so neither opening nor failing may have altered the file.
        engine->dispose();
        if (kind == QLatin1String("garbage"))
            QCOMPARE(test::read_file(m_sandbox.file(QStringLiteral("garbage.db"))), QByteArray(4096, 'x'));
    }

    // SQLite keeps whatever an older program wrote; such values read as absent
    // and the row is left as it is.
    void valuesOfTheWrongTypeReadAsAbsent()
    {
        // Runs on SQLite alone, since PostgreSQL would reject such text in typed columns at the
        // insert.
        test::ContractTablesWorkspace ws(QStringLiteral("sqlite"), m_sandbox.path());
        // The end date has the right shape but names month 13, so a check of the format alone
        // would let it through. The updated_at value is valid and has six fractional digits, of
        // which 123 milliseconds remain after reading.
        ws.exec({ QStringLiteral("INSERT INTO contracts (contract_number, date_start, date_end, contract_price, "
                                 "project_id, is_active, created_at, updated_at) VALUES ('odd', 'вчера', '2024-13-45', "
                                 "'много', 'x', 1, 'давно', '2024-05-06T07:08:09.123456')") });
        ContractsModel model(ws.factory());
        const QList<Contract> listed = model.get_active_contracts();
        QCOMPARE(listed.size(), 1);
        const Contract &c = listed.front();
        QVERIFY(!c.date_start && !c.date_end && !c.contract_price && !c.project_id);
        QVERIFY(!c.created_at.isValid());
        QCOMPARE(c.updated_at, QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123), Qt::UTC));
        // Compares the raw text inside the database, which shows that reading the row did not
        // rewrite or clear the odd values.
        QCOMPARE(
            ws.count(QStringLiteral("contracts"), QStringLiteral("date_start = 'вчера' AND contract_price = 'много'")),
            1);
    }

    void indexedReadMatchesNamedRead_data() { test::add_dialect_rows(); }
    void indexedReadMatchesNamedRead()
    {
        QFETCH(QString, dialect);
        VY_SKIP_WITHOUT_PG(dialect);
        test::ContractTablesWorkspace ws(dialect, m_sandbox.path());
        // The first row fills columns of several types and the second leaves nearly everything
        // null, so both readers are compared on present and on absent values.
        ws.exec({ QStringLiteral("INSERT INTO contracts (contract_number, date_end, status, contract_price, is_active, "
                                 "created_at, updated_at) VALUES ('K-1', '2025-05-06', 'Исполнение', 1500.5, TRUE, "
                                 "'2025-01-02 03:04:05', '2025-01-03 03:04:05')"),
            QStringLiteral("INSERT INTO contracts (contract_number, is_active) VALUES ('K-2', FALSE)") });
        db::Session s = ws.factory().open();
        // Every column, and a few (a row without the flag counts as active).
        for (const QString &select : { QStringLiteral("SELECT * FROM contracts ORDER BY id"),
                 QStringLiteral("SELECT contract_number, id FROM contracts ORDER BY id") }) {
            QList<Contract> indexed;
            std::optional<ContractRowReader> reader;
            // The reader works out the column positions once, from the first row, and reuses them,
            // which holds because the rows of one result share the same columns. It must be built
            // anew for each query.
            s.for_each_row(select, {}, [&](const db::IndexedRow &row) {
                if (!reader)
                    reader.emplace(row.columns());
                indexed << reader->read(row);
            });
            QList<Contract> named;
            // The query runs a second time here, and ORDER BY id is what lets the two lists be
            // compared position by position.
            for (const QVariantMap &row : s.fetch_all(select))
                named << contract_from_row(row);
            // Without the size check, two empty lists would also compare equal.
            QCOMPARE(indexed.size(), 2);
            QVERIFY2(indexed == named, qPrintable(select));
        }
    }

    void describesTheDatabaseWithoutPassword()
    {
        VY_REQUIRE_PG(pg);
        db::SessionFactory factory(db::Engine::postgres(pg.options(pg.app_user, pg.app_password)));
        // The role name is expected in both log lines below, as the label of the active database.
        factory.set_vy_db_role(QStringLiteral("org"));
        // Capture starts before the model exists, so the description is caught whether it is
        // logged on construction or on first use.
        test::LogCapture log;
        ContractsModel model(factory);
        // The result is ignored on purpose. The call is there to make the model use the database
        // and log, including the error path, where connection details could slip into a message.
        model.create_contract({ { "contract_number", "X" } }); // fails: no table in public
        bool described = false;
        for (const auto &r : log.records()) {
            // Checked on every captured record, not just on the line that describes the
            // connection.
            QVERIFY(!r.message.contains(pg.app_password));
            if (r.message.contains(QStringLiteral("[contracts] Active DB: org host=%1 port=%2 db=%3 user=%4")
                                       .arg(pg.host)
                                       .arg(pg.port)
                                       .arg(pg.database, pg.app_user)))
                described = true;
        }
        QVERIFY(described);
        QVERIFY(log.contains(spdlog::level::info, QStringLiteral("[contracts] Active workspace DB = org")));
    }
};

// Provides a main without a GUI, so the tests run on machines with no display. The moc file is
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestContractsStore)
#include "tst_contracts_store.moc"
