/*
 * Reads and writes rows of the contracts table through sessions opened from one factory. A write
 * takes a map of column names to values, checks it, fills in dependent dates and timestamps, then
 * commits; only after that is the list cache dropped. The contract handed back is read again from
 * the database, so it shows what was stored. The active list is served through the cache, and a
 * miss first brings the schema up to date. Exceptions are logged in the operation that met them
 * and become an empty or negative result.
 */
#include "modules/contracts/contracts_model.h"

#include "storage/base.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "log/log.h"

#include <QUrl>
#include <exception>
#include <optional>
#include <utility>

namespace vy {

namespace {

const QString kContractColumns = QStringLiteral("SELECT * FROM contracts");
// The leading IS NULL term puts rows without updated_at last in SQLite and PostgreSQL alike, whose
// own placement of nulls in a descending sort differs. Equal times are settled by the higher id,
// so the order is stable between reads.
const QString kNewestFirst = QStringLiteral(" ORDER BY updated_at IS NULL, updated_at DESC, id DESC");

// A key that is present but holds an invalid or null variant counts as not given, so callers may
// pass null and still get the default.
bool given(const QVariantMap &fields, const QString &key)
{
    const auto it = fields.constFind(key);
    return it != fields.constEnd() && it->isValid() && !it->isNull();
}

// Column values checked against the table's declaration; the names are then
// safe to write into the statement.
QVariantMap column_values(const QVariantMap &fields)
{
    QVariantMap values;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        values.insert(it.key(), contract_column_value(it.key(), it.value()));
    return values;
}

const QString kContracts = QStringLiteral("contracts");
const QString kIsActive = QStringLiteral("is_active");

// The checked values as bound in this session's database: a flag as its
// column stores it (INTEGER 0/1 or BOOLEAN).
QVariantList bound_values(db::Session &s, const QVariantMap &values)
{
    // Walks the same sorted map as the code that writes the column list, so value n belongs to
    // placeholder n. Adding a key between the two steps would shift them.
    QVariantList out;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (it->typeId() == QMetaType::Bool)
            out << s.flag_value(kContracts, it.key(), it->toBool());
        else
            out << *it;
    }
    return out;
}

// except_id is the contract being changed, so saving it with its own project again is no conflict;
// creation passes 0 because there is no row to leave out.
bool other_contract_has_project(db::Session &s, const QVariant &project_id, qint64 except_id)
{
    return s
        .fetch_one(
            QStringLiteral("SELECT id FROM contracts WHERE project_id = ? AND id <> ?"), { project_id, except_id })
        .has_value();
}

QString describe(const db::SessionFactory &factory)
{
    const QString role = factory.vy_db_role();
    const db::EnginePtr &engine = factory.engine();
    const QString url = engine ? engine->url() : QString();
    const QString sqlite_prefix = QStringLiteral("sqlite:///");
    if (url.startsWith(sqlite_prefix))
        return role + QStringLiteral(" sqlite=") + url.mid(sqlite_prefix.size());
    const QUrl parsed(url);
    if (url.isEmpty() || !parsed.isValid())
        return role + QStringLiteral(" <unknown>");
    const auto part = [](const QString &v) { return v.isEmpty() ? QStringLiteral("<unknown>") : v; };
    const int port = parsed.port();
    return role
        + QStringLiteral(" host=%1 port=%2 db=%3 user=%4")
              .arg(part(parsed.host()), port < 0 ? QStringLiteral("<unknown>") : QString::number(port),
                  part(parsed.path().mid(1)), part(parsed.userName()));
}

} // namespace

void register_contract_tables()
{
    db::Base::register_table(contracts_table());
    db::Base::register_table(contract_spec_items_table());
    db::Base::register_table(contract_spec_audit_table());
    db::Base::register_table(contract_shipment_facts_table());
}

ContractsModel::ContractsModel(db::SessionFactory factory, Clock clock)
    : m_factory(std::move(factory))
    , m_cache(std::move(clock))
{
    try {
        VY_LOG_INFO("Creating ContractsModel");
        VY_LOG_INFO("[contracts] Active workspace DB = {}", m_factory.vy_db_role());
        ensure_contracts_schema(m_factory);
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("Фатальная ошибка при создании ContractsModel: {}", e.what());
    }
}

QString ContractsModel::describe_db() const
{
    return describe(m_factory);
}

QList<Contract> ContractsModel::read_active(db::Session *session) const
{
    VY_LOG_DEBUG("[contracts] Active DB: {}", describe_db());
    // Runs on each uncached read, in a transaction of its own; the session only lends its engine
    // when the factory has none. The SELECT below names is_active and updated_at, which an older
    // table may lack.
    ensure_contracts_schema(m_factory, session);
    const auto read = [&](db::Session &s) {
        const QString sql = kContractColumns + QStringLiteral(" WHERE is_active = ")
            + s.flag_literal(kContracts, kIsActive, true) + kNewestFirst;
        QList<Contract> out;
        std::optional<ContractRowReader> reader;
        s.for_each_row(sql, {}, [&](const db::IndexedRow &row) {
            if (!reader)
                reader.emplace(row.columns());
            out.push_back(reader->read(row));
        });
        return out;
    };
    if (session)
        return read(*session);
    db::Session own = m_factory.open();
    return read(own);
}

QList<Contract> ContractsModel::get_active_contracts(db::Session *session)
{
    try {
        // The key is the same with or without a session, so a caller that passes one may get a
        // list that was read through another.
        return *m_cache.get_or_load(QStringLiteral("get_active_contracts"), [&] { return read_active(session); });
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при получении списка контрактов: {}", e.what());
    }
    return {};
}

QList<Contract> ContractsModel::get_contracts_by_project_id(qint64 project_id)
{
    try {
        db::Session s = m_factory.open();
        QList<Contract> out;
        for (const QVariantMap &row :
            s.fetch_all(kContractColumns + QStringLiteral(" WHERE project_id = ?") + kNewestFirst, { project_id }))
            out.push_back(contract_from_row(row));
        return out;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при поиске контрактов по проекту: {}", e.what());
    }
    return {};
}

std::optional<Contract> ContractsModel::create_contract(const QVariantMap &fields)
{
    try {
        VY_LOG_INFO("[contracts] Active DB: {}", describe_db());
        db::Session s = m_factory.open();
        QVariantMap values = column_values(fields);
        const QString project_key = QStringLiteral("project_id");
        if (given(values, project_key) && other_contract_has_project(s, values.value(project_key), 0)) {
            VY_LOG_WARNING("Контракт для проекта уже существует");
            return std::nullopt;
        }
        const QString signed_key = QStringLiteral("date_signed");
        const QString deadline_key = QStringLiteral("deadline");
        // An explicit null is replaced as well. With date_start 2024-03-01 and no date_signed,
        // both columns get 2024-03-01; with neither, a null typed as a date is bound. The deadline
        // takes date_end the same way.
        if (!given(values, signed_key))
            values.insert(
                signed_key, values.value(QStringLiteral("date_start"), QVariant(QMetaType::fromType<QDate>())));
        if (!given(values, deadline_key))
            values.insert(
                deadline_key, values.value(QStringLiteral("date_end"), QVariant(QMetaType::fromType<QDate>())));
        const QVariant now = contract_timestamp_value(contract_utc_now());
        for (const QString &key : { QStringLiteral("created_at"), QStringLiteral("updated_at") }) {
            if (!given(values, key))
                values.insert(key, now);
        }
        // Only an absent or null flag becomes true; a false passed in is kept, and the new
        // contract stays out of the active list.
        if (!given(values, kIsActive))
            values.insert(kIsActive, true);

        QStringList columns;
        QStringList marks;
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            columns << db::quote_identifier(it.key());
            marks << QStringLiteral("?");
        }
        const qint64 id
            = s.insert_returning_id(QStringLiteral("INSERT INTO contracts (%1) VALUES (%2)")
                                        .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
                bound_values(s, values));
        s.commit();
        // Must follow the commit: dropped earlier, the cache could be refilled by another thread
        // with the rows as they were before.
        m_cache.clear();
        return read_contract(s, id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при создании контракта: {}", e.what());
    }
    return std::nullopt;
}

std::optional<Contract> ContractsModel::update_contract(qint64 contract_id, const QVariantMap &fields)
{
    try {
        VY_LOG_INFO("[contracts] Active DB: {}", describe_db());
        db::Session s = m_factory.open();
        if (!read_contract(s, contract_id))
            return std::nullopt;
        QVariantMap values = column_values(fields);
        const QString project_key = QStringLiteral("project_id");
        if (given(values, project_key) && other_contract_has_project(s, values.value(project_key), contract_id)) {
            VY_LOG_WARNING("Контракт для проекта уже существует");
            return std::nullopt;
        }
        // Copies the source date only when the caller sent it and the target has no value. A null
        // date_start therefore clears date_signed too, while leaving both out keeps the stored
        // date_signed.
        const auto follow = [&](const QString &source, const QString &target) {
            if (values.contains(source) && !given(values, target))
                values.insert(target, values.value(source));
        };
        follow(QStringLiteral("date_start"), QStringLiteral("date_signed"));
        follow(QStringLiteral("date_end"), QStringLiteral("deadline"));
        // Overrides an updated_at sent by the caller. It also means that an empty map still gives
        // a valid SET list, and the contract moves up in the newest-first order.
        values.insert(QStringLiteral("updated_at"), contract_timestamp_value(contract_utc_now()));

        QStringList assignments;
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            assignments << db::quote_identifier(it.key()) + QStringLiteral(" = ?");
        s.exec(QStringLiteral("UPDATE contracts SET %1 WHERE id = ?").arg(assignments.join(QStringLiteral(", "))),
            bound_values(s, values) + QVariantList { contract_id });
        s.commit();
        m_cache.clear();
        return read_contract(s, contract_id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при обновлении контракта: {}", e.what());
    }
    return std::nullopt;
}

bool ContractsModel::delete_contract(qint64 contract_id)
{
    try {
        VY_LOG_INFO("[contracts] Active DB: {}", describe_db());
        db::Session s = m_factory.open();
        if (!read_contract(s, contract_id))
            return false;
        // Dependent rows go before the contract they belong to, all in one transaction: an error
        // part way leaves the contract and its rows as they were.
        for (const QString &table : { QStringLiteral("contract_spec_audit"), QStringLiteral("contract_shipment_facts"),
                 QStringLiteral("contract_spec_items") }) {
            s.exec(QStringLiteral("DELETE FROM %1 WHERE contract_id = ?").arg(table), { contract_id });
        }
        s.exec(QStringLiteral("DELETE FROM contracts WHERE id = ?"), { contract_id });
        s.commit();
        m_cache.clear();
        return true;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при удалении контракта: {}", e.what());
    }
    return false;
}

} // namespace vy
