#pragma once

// Makes the process print how long it ran and exit at the first paint of its
// first top-level window. Installed through qAddPreRoutine, so the program
// under measurement needs no hook of its own.
namespace vy::bench {

void exit_at_first_paint();

} // namespace vy::bench
