/*
 * Carries project values into the row that a project has in contracts, and switches that row's
 * is_active flag. ContractProjectFields::from_map turns loose map values into typed optionals;
 * upsert_from_project then inserts or updates from them, while set_active_for_project needs a row
 * that exists. Both refuse an absent or zero project id before any SQL runs, work inside
 * under_savepoint, and read the row back after writing, so the caller gets what the database
 * holds.
 */
#include "modules/contracts/contract_service.h"

#include "storage/session.h"
#include "log/log.h"

#include <exception>
#include <utility>

namespace vy {

namespace {

// An absent key and a null value both give nothing, while an empty string counts as a value and is
// kept.
std::optional<QString> text_field(const QVariantMap &m, const char *key)
{
    const QVariant v = m.value(QString::fromLatin1(key));
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toString();
}

QVariant nullable(const std::optional<QString> &v)
{
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<QString>());
}

QVariant nullable(const std::optional<QDate> &v)
{
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<QDate>());
}

// A failed statement aborts a whole PostgreSQL transaction; running the
// contract change under a savepoint lets the caller's status change go on
// without it.
template <typename Work> auto under_savepoint(db::Session &session, Work &&work)
{
    session.exec(QStringLiteral("SAVEPOINT contract_sync"));
    try {
        // The result is held until the savepoint is released, so Work must return a value, not
        // void.
        auto result = std::forward<Work>(work)();
        session.exec(QStringLiteral("RELEASE SAVEPOINT contract_sync"));
        return result;
    } catch (...) {
        // A failure in here is only logged, so that the exception rethrown below stays the one
        // that stopped the work.
        try {
            session.exec(QStringLiteral("ROLLBACK TO SAVEPOINT contract_sync"));
            // Rolling back to a savepoint leaves it defined, so it still has to be released.
            session.exec(QStringLiteral("RELEASE SAVEPOINT contract_sync"));
        } catch (const std::exception &e) {
            VY_LOG_WARNING("contract savepoint rollback failed: {}", e.what());
        }
        throw;
    }
}

} // namespace

ContractProjectFields ContractProjectFields::from_map(const QVariantMap &project)
{
    ContractProjectFields f;
    const QVariant id = project.value(QStringLiteral("id"));
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    // Text that is not a number clears ok and leaves the id empty; a zero passes here and is
    // refused by upsert_from_project.
    if (id.isValid() && !id.isNull() && ok)
        f.id = n;
    f.number = text_field(project, "number");
    f.name = text_field(project, "name");
    f.customer_name = text_field(project, "customer_name");
    f.city = text_field(project, "city");
    // Only real date types count: a deadline given as text leaves the field empty, and a date with
    // a time loses the time.
    const QVariant deadline = project.value(QStringLiteral("contract_deadline"));
    if (deadline.typeId() == QMetaType::QDate && deadline.toDate().isValid())
        f.contract_deadline = deadline.toDate();
    else if (deadline.typeId() == QMetaType::QDateTime && deadline.toDateTime().isValid())
        f.contract_deadline = deadline.toDateTime().date();
    f.status = text_field(project, "status");
    return f;
}

std::optional<Contract> upsert_from_project(db::Session &session, const ContractProjectFields &project)
{
    if (!project.id || *project.id == 0) {
        VY_LOG_WARNING("Невозможно создать контракт: не задан project.id");
        return std::nullopt;
    }
    const qint64 project_id = *project.id;
    return under_savepoint(session, [&]() -> std::optional<Contract> {
        // One moment serves both timestamps, so a new row starts with created_at equal to
        // updated_at.
        const QVariant now = contract_timestamp_value(contract_utc_now());
        // These eight values stand in the column order of both statements below; name comes twice,
        // as project_name and as subject. A column added to one statement must be added to the
        // other at the same place.
        const QVariantList copied = { nullable(project.number),
            // a null QString would be bound as NULL
            QVariant(project.number.value_or(QStringLiteral(""))), nullable(project.name),
            nullable(project.customer_name), nullable(project.city), nullable(project.name),
            nullable(project.contract_deadline), nullable(project.status) };
        const std::optional<Contract> existing = read_contract_of_project(session, project_id);
        if (!existing) {
            const qint64 id = session.insert_returning_id(
                QStringLiteral("INSERT INTO contracts (contract_number, project_number, project_name, customer_name, "
                               "city, subject, deadline, status, project_id, is_active, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                copied
                    + QVariantList { project_id,
                        session.flag_value(QStringLiteral("contracts"), QStringLiteral("is_active"), true), now, now });
            return read_contract(session, id);
        }
        session.exec(QStringLiteral("UPDATE contracts SET contract_number = ?, project_number = ?, project_name = ?, "
                                    "customer_name = ?, city = ?, subject = ?, deadline = ?, status = ?, "
                                    "updated_at = ? WHERE id = ?"),
            copied + QVariantList { now, existing->id });
        return read_contract(session, existing->id);
    });
}

std::optional<Contract> set_active_for_project(db::Session &session, std::optional<qint64> project_id, bool is_active)
{
    if (!project_id || *project_id == 0) {
        VY_LOG_WARNING("Невозможно обновить контракт: не задан project_id");
        return std::nullopt;
    }
    return under_savepoint(session, [&]() -> std::optional<Contract> {
        const std::optional<Contract> existing = read_contract_of_project(session, *project_id);
        // Leaving here is a normal return, so the savepoint is released with nothing changed.
        if (!existing)
            return std::nullopt;
        session.exec(QStringLiteral("UPDATE contracts SET is_active = ?, updated_at = ? WHERE id = ?"),
            { session.flag_value(QStringLiteral("contracts"), QStringLiteral("is_active"), is_active),
                contract_timestamp_value(contract_utc_now()), existing->id });
        return read_contract(session, existing->id);
    });
}

} // namespace vy
