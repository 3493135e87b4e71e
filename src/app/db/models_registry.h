#pragma once

namespace vy {

// Declares every workspace table on the shared Base. Safe to call repeatedly.
void import_all_models();

} // namespace vy
