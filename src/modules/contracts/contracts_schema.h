#pragma once

#include "storage/session.h"

namespace vy {

// Brings the tables contracts and contract_shipment_facts of the factory's
// database up to the current columns: adds the missing ones and, on SQLite,
// rebuilds a contracts table whose date_start or date_end is NOT NULL. Runs
// in one transaction on a connection of its own (the session, when given,
// only names the engine if the factory has none). Never throws: a failure is
// logged and leaves the database as it was.
void ensure_contracts_schema(const db::SessionFactory &factory, db::Session *session = nullptr) noexcept;

} // namespace vy
