#pragma once

#include <QString>

#include <stdexcept>

namespace vy {

// Thrown when a folder the program needs cannot be created.
class PathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gives Qt the organisation and application name "Vornaly". Qt's standard
// locations are built from these names and, when none is set, from the
// executable's file name once the application object exists; fixing them
// before any path is resolved gives every executable and both editions the
// same folders for the whole run.
void set_application_names();

// The application data folder: LOCALAPPDATA, else APPDATA, joined with
// "Vornaly"; else ".vornaly" in the home folder. Created on every call.
QString get_app_data_dir();

// "logs" inside the application data folder. Created on every call, and
// kept readable by its owner only: the logs name accounts and hosts.
QString get_logs_dir();

// "config.json" inside the application data folder (not created).
QString get_config_path();

// Creates a folder with its parents; throws PathError when it cannot.
QString ensure_dir(const QString &path);

// As ensure_dir; a folder this call creates is open to its owner only (an
// existing one keeps its mode: it may be shared on purpose). Not on Windows,
// where the user's profile already keeps others out.
QString ensure_private_dir(const QString &path);

// Makes an existing file or folder readable and writable by its owner only
// (folders also enterable); false when the mode cannot be changed. Does
// nothing on Windows.
bool restrict_to_owner(const QString &path);

// How file names compare on this system (Windows ignores case).
Qt::CaseSensitivity path_case_sensitivity();

// Whether an existing path, links resolved, lies strictly below an existing
// root, links resolved.
bool path_lies_inside(const QString &path, const QString &root);

// Whether path is a folder of its own, not a symbolic link or a junction to
// one, and lies strictly below root (links in root's own path resolved).
bool is_real_folder_inside(const QString &path, const QString &root);

} // namespace vy
