#pragma once

#include <QString>

namespace vy {

namespace db {
class Session;
}

// A data repair of a domain's tables, run at every opening of a workspace
// database after its tables and migrations (e.g. a column an old schema
// lacks, values still missing). Commits what it changes.
using BootstrapRepair = void (*)(db::Session &session);

// Registered by the domain beside its tables (see Base::register_table), so
// the engine runs repairs without knowing the tables they mend. Registering
// a name again does nothing; repairs run in registration order.
void register_bootstrap_repair(const QString &name, BootstrapRepair repair);

// Runs every registered repair. Never throws: a failure is logged at critical
// level, the session's open work is rolled back, the repairs after it are
// skipped, and the database stays usable without them.
void bootstrap_after_create(db::Session &session);

} // namespace vy
