#pragma once

namespace vy {

// Declares every workspace table on the shared Base, one registration call
// per domain (projects, contracts, notes, procurements, file registry).
// Explicit calls, not static self-registration, which a static library would
// drop. Safe to call repeatedly; no other effect.
void import_all_models();

} // namespace vy
