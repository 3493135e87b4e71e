#pragma once

// A whole workspace database of either dialect (every table, migrations and
// bootstrap, as the program opens one) with helpers that write projects,
// contracts, specification lines and shipments the way tests of the contract
// specification, its grids and the contracts page need them.
//
//     void TestX::build_data() { vy::test::add_dialect_rows(); }
//     void TestX::build() { VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path()); ... }

#include "storage/engine.h"
#include "modules/contracts/contract_records.h"
#include "modules/project/project_records.h"
#include "pg_test_support.h"
#include "workspace_test_support.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QTest>
#include <QVariant>
#include <optional>

namespace vy::test {

// A line as a test writes it; unset fields are stored as null.
struct SpecLineRow {
    int line_no = 1;
    QString name_original;
    std::optional<QString> name_user = std::nullopt;
    std::optional<QString> unit = std::nullopt;
    std::optional<double> qty = std::nullopt;
    std::optional<double> unit_price = std::nullopt;
    std::optional<QString> origin_key = std::nullopt;
    QString source = QStringLiteral("project_tz");
};

// A shipment record as a test writes it.
struct ShipmentRow {
    std::optional<double> shipped_qty = std::nullopt;
    std::optional<double> shipped_sum = std::nullopt;
    std::optional<QDate> shipped_date = std::nullopt;
    QString source = QStringLiteral("manual");
};

class ContractsWorkspace {
public:
    // "sqlite": a new file in `folder`; "postgres": a fresh schema (the caller
    // skips the row when no cluster runs, see VY_OPEN_CONTRACTS_WORKSPACE).
    ContractsWorkspace(const QString &dialect, const QString &folder)
        : m_db(dialect, folder)
        , m_factory(m_db.engine())
    {
        m_factory.set_vy_db_role(QStringLiteral("local"));
        open_workspace(m_db.engine());
    }

    ContractsWorkspace(const ContractsWorkspace &) = delete;
    ContractsWorkspace &operator=(const ContractsWorkspace &) = delete;
    ~ContractsWorkspace()
    {
        for (const db::EnginePtr &engine : m_other_engines)
            engine->dispose();
    }

    const db::SessionFactory &factory() const { return m_factory; }

    // Another client of the same database: an engine (and pool) of its own,
    // as a second running program has.
    db::SessionFactory second_client()
    {
        db::EnginePtr engine = is_postgres() ? m_db.schema()->owner_engine() : db::Engine::sqlite(engine_path());
        m_other_engines << engine;
        db::SessionFactory factory(engine);
        factory.set_vy_db_role(m_factory.vy_db_role());
        return factory;
    }
    const db::EnginePtr &engine() const { return m_db.engine(); }
    bool is_postgres() const { return m_db.is_postgres(); }
    PgSchema *schema() const { return m_db.schema(); }
    db::Session open() const { return m_factory.open(); }

    // Runs statements in one committed session.
    void exec(const QStringList &statements, const QVariantList &params = {}) const
    {
        db::Session s = m_factory.open();
        for (const QString &sql : statements)
            s.exec(sql, params);
        s.commit();
    }

    qint64 count(const QString &table, const QString &where = {}, const QVariantList &params = {}) const
    {
        db::Session s = m_factory.open();
        return s
            .fetch_value(QStringLiteral("SELECT COUNT(*) FROM ") + table
                    + (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where),
                params)
            .toLongLong();
    }

    // A project with this number (and the other fields as given).
    qint64 add_project(Project project) const
    {
        db::Session s = m_factory.open();
        const qint64 id = insert_project(s, project);
        s.commit();
        return id;
    }
    qint64 add_project(const QString &number, const QString &name = QStringLiteral("Поставка товара")) const
    {
        Project project;
        project.number = number;
        project.name = name;
        return add_project(project);
    }

    // A contract with these contracts-table columns (contract_number defaults
    // to "К-" and a running number, is_active to true).
    qint64 add_contract(QVariantMap columns = {}) const
    {
        if (!columns.contains(QStringLiteral("contract_number")))
            columns.insert(QStringLiteral("contract_number"), QStringLiteral("К-%1").arg(++m_contracts));
        db::Session s = m_factory.open();
        if (!columns.contains(QStringLiteral("is_active")))
            columns.insert(QStringLiteral("is_active"),
                s.flag_value(QStringLiteral("contracts"), QStringLiteral("is_active"), true));
        const QDateTime now = contract_utc_now();
        for (const char *stamp : { "created_at", "updated_at" })
            if (!columns.contains(QLatin1String(stamp)))
                columns.insert(QLatin1String(stamp), contract_timestamp_value(now));
        QStringList marks;
        QVariantList values;
        for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
            marks << QStringLiteral("?");
            values << it.value();
        }
        const qint64 id = s.insert_returning_id(
            QStringLiteral("INSERT INTO contracts (%1) VALUES (%2)")
                .arg(columns.keys().join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
            values);
        s.commit();
        return id;
    }
    // The contract of a project, linked by id and carrying its number.
    qint64 add_contract_for_project(qint64 project_id, const QString &number) const
    {
        return add_contract({ { QStringLiteral("project_id"), project_id },
            { QStringLiteral("purchase_number"), number }, { QStringLiteral("project_number"), number } });
    }

    qint64 add_spec_line(qint64 contract_id, const SpecLineRow &line) const
    {
        const QDateTime now = contract_utc_now();
        db::Session s = m_factory.open();
        const qint64 id = s.insert_returning_id(
            QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, source, origin_key, "
                           "name_original, name_user, unit, qty, unit_price, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            { contract_id, line.line_no, line.source, value_of(line.origin_key), line.name_original,
                value_of(line.name_user), value_of(line.unit), value_of(line.qty), value_of(line.unit_price),
                contract_timestamp_value(now), contract_timestamp_value(now) });
        s.commit();
        return id;
    }

    qint64 add_shipment(qint64 contract_id, std::optional<qint64> spec_item_id, const ShipmentRow &row) const
    {
        db::Session s = m_factory.open();
        const qint64 id = s.insert_returning_id(
            QStringLiteral("INSERT INTO contract_shipment_facts (contract_id, spec_item_id, source, shipped_date, "
                           "shipped_qty, shipped_sum, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
            { contract_id, value_of(spec_item_id), row.source, value_of(row.shipped_date), value_of(row.shipped_qty),
                value_of(row.shipped_sum), contract_timestamp_value(contract_utc_now()) });
        s.commit();
        return id;
    }

    std::optional<Contract> contract(qint64 id) const
    {
        db::Session s = m_factory.open();
        return read_contract(s, id);
    }

    QList<ContractSpecItem> spec_lines(qint64 contract_id) const
    {
        return read_rows<ContractSpecItem>(
            QStringLiteral("SELECT * FROM contract_spec_items WHERE contract_id = ? ORDER BY line_no, id"), contract_id,
            contract_spec_item_from_row);
    }
    QList<ContractSpecAudit> audit_rows(qint64 contract_id) const
    {
        return read_rows<ContractSpecAudit>(
            QStringLiteral("SELECT * FROM contract_spec_audit WHERE contract_id = ? ORDER BY id"), contract_id,
            contract_spec_audit_from_row);
    }
    QList<ContractShipmentFact> shipments(qint64 contract_id) const
    {
        return read_rows<ContractShipmentFact>(
            QStringLiteral("SELECT * FROM contract_shipment_facts WHERE contract_id = ? ORDER BY id"), contract_id,
            contract_shipment_fact_from_row);
    }

private:
    QString engine_path() const
    {
        static const QString prefix = QStringLiteral("sqlite:///");
        const QString url = m_db.engine()->url();
        return url.startsWith(prefix) ? url.mid(prefix.size()) : url;
    }

    template <typename T> static QVariant value_of(const std::optional<T> &value)
    {
        return value ? QVariant::fromValue(*value) : QVariant();
    }

    template <typename Record, typename Reader>
    QList<Record> read_rows(const QString &sql, qint64 contract_id, Reader reader) const
    {
        db::Session s = m_factory.open();
        QList<Record> out;
        for (const QVariantMap &row : s.fetch_all(sql, { contract_id }))
            out << reader(row);
        return out;
    }

    TestDatabase m_db;
    db::SessionFactory m_factory;
    QList<db::EnginePtr> m_other_engines;
    mutable int m_contracts = 0;
};

} // namespace vy::test

// Fetches the "dialect" column (rows from vy::test::add_dialect_rows()), skips
// the postgres row when no cluster runs and opens a ContractsWorkspace `var`.
#define VY_OPEN_CONTRACTS_WORKSPACE(var, folder)                                                                       \
    QFETCH(QString, dialect);                                                                                          \
    if (dialect == QLatin1String("postgres") && !::vy::test::pg_server())                                              \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");                    \
    ::vy::test::ContractsWorkspace var(dialect, folder)
