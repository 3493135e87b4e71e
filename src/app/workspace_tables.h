#pragma once

namespace vy {

// Declares every workspace table on the shared Base, with the domains' data
// repairs, one registration call per domain (projects, contracts, notes,
// procurements, file registry). The storage engine below knows no domain:
// whoever opens a workspace calls this first. Explicit calls, not static
// self-registration, which a static library would drop. Safe to call
// repeatedly; no other effect.
void register_workspace_tables();

} // namespace vy
