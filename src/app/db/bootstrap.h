#pragma once

namespace vy {

namespace db {
class Session;
}

// Data repairs run at every opening of a workspace database, after its tables
// and migrations. Never throws: failures are logged and the database stays usable.
void bootstrap_after_create(db::Session &session, bool apply_deadlines = true);

} // namespace vy
