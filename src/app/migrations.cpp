#include "app/migrations.h"

namespace vy {

// No migration exists yet; the list and its runner come with the tables they change.
void run_all_migrations(const db::EnginePtr &) {}

} // namespace vy
