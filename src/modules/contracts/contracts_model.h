#pragma once

// The contract store over one workspace session factory. Every operation
// hands out plain snapshots and never throws: reads give an empty list,
// single results nothing, delete false, each after a log line.
//
// The active list is cached as one immutable snapshot for the calling
// thread's reload cycle or 0.5 s; the GUI thread and reload workers share it.

#include "storage/session.h"
#include "modules/contracts/contract_records.h"
#include "modules/contracts/contract_service.h"
#include "modules/contracts/contracts_schema.h"
#include "modules/core/cycle_cache.h"

#include <QList>
#include <QVariantMap>
#include <optional>

namespace vy {

// Declares contracts, contract_spec_items, contract_spec_audit and
// contract_shipment_facts on the shared Base. Safe to call repeatedly.
void register_contract_tables();

class ContractsModel {
public:
    using Clock = CycleCache<QList<Contract>>::Clock;

    // Runs the contracts schema upkeep once. Never throws.
    explicit ContractsModel(db::SessionFactory factory, Clock clock = &steady_clock_ms);

    const db::SessionFactory &session_factory() const { return m_factory; }

    // Active contracts, newest updated_at first. With a session the read runs
    // in it and leaves it open; otherwise in a session of its own. Served
    // from the cache while it is valid.
    QList<Contract> get_active_contracts(db::Session *session = nullptr);
    // Moves on with every write of this store (each one drops the cache).
    quint64 write_generation() const { return m_cache.generation(); }

    // The project's contracts (at most one), newest updated_at first.
    QList<Contract> get_contracts_by_project_id(qint64 project_id);

    // `fields` maps contracts column names to values. date_signed follows
    // date_start and deadline follows date_end unless given. Nothing when the
    // project already has a contract, for an unknown column or a value that
    // does not fit its column, or on a database error.
    std::optional<Contract> create_contract(const QVariantMap &fields);

    // Sets the named columns and updated_at. Nothing when there is no such
    // contract, when project_id names another contract's project, or on error.
    std::optional<Contract> update_contract(qint64 contract_id, const QVariantMap &fields);

    // Deletes the contract with its audit, shipment and specification rows.
    bool delete_contract(qint64 contract_id);

private:
    QList<Contract> read_active(db::Session *session) const;
    QString describe_db() const;

    db::SessionFactory m_factory;
    CycleCache<QList<Contract>> m_cache;
};

} // namespace vy
