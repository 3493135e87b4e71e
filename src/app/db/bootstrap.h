#pragma once

namespace vy {

namespace db {
class Session;
}

// Data repairs run at every opening of a workspace database, after its tables
// and migrations: the projects' tender_type column where an old schema lacks
// it, and, with `apply_deadlines`, the application deadlines that are still
// missing. Never throws: a failure is logged at critical level, the session's
// open work is rolled back, and the database stays usable without the repairs.
void bootstrap_after_create(db::Session &session, bool apply_deadlines = true);

} // namespace vy
