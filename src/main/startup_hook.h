#pragma once

#include <QString>

namespace vy {

// Points Qt at the runtime that ships beside the program: plugin, platform
// plugin and QML folders, and the program and Qt binaries first on PATH. Runs
// before any Qt object exists. Qt folders that are not there are left out, so a
// system-wide Qt keeps working.
void run_startup_hook();

// The folder of the running executable, links resolved.
QString runtime_root();

// The fixed folder under the runtime root that holds the shipped Qt.
inline constexpr const char *QT_RUNTIME_FOLDER = "qt6";

} // namespace vy
