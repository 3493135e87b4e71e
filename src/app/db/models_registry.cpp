#include "app/db/models_registry.h"

namespace vy {

// The table declarations of the domain models are added here as the models
// are written; until then there is nothing to register.
void import_all_models() {}

} // namespace vy
