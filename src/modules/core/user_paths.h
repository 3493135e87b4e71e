#pragma once

#include <QString>

namespace vy {

// The per-user application data folder: Qt's writable application data
// location (with "Vornaly" added unless its last name already is that, in any
// case), else LOCALAPPDATA or APPDATA joined with "Vornaly", else ".vornaly"
// in the home folder. Created on every call (PathError when it cannot be) and,
// outside Windows, made readable by its owner alone.
QString get_user_app_data_dir();

// "auth_state.json" in the per-user application data folder.
QString get_auth_state_path();

// Moves an "auth_state.json" left in the working folder by an older version
// into the per-user folder, unless one is already there, and gives the new
// path. A failed move is logged and leaves both files as they were.
QString migrate_legacy_auth_state_file();

} // namespace vy
