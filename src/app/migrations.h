#pragma once

#include "app/db/engine.h"

namespace vy {

// Applies every pending workspace migration on the engine's database, then
// the organisation grants (nothing on SQLite). Throws DbError on a failure.
void run_all_migrations(const db::EnginePtr &engine);

} // namespace vy
