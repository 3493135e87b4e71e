#pragma once

namespace vy {

// Server edition: loads each part of the PostgreSQL client stack in turn and
// logs which load; a failure only explains a later failed binding, it never
// stops the start.
void check_multi_runtime_dependencies();

} // namespace vy
