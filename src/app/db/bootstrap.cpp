#include "app/db/bootstrap.h"

#include "app/db/session.h"

namespace vy {

// The repairs belong to the project tables, which are not declared yet.
void bootstrap_after_create(db::Session &, bool) {}

} // namespace vy
