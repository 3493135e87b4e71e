#pragma once

namespace vy {

// The main sequence shared by both executables; returns the process status.
int run_entry_point(int argc, char **argv);

} // namespace vy
