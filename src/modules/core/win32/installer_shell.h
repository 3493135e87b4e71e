#pragma once

// The two Windows calls behind installer checks and starts, in plain Win32
// without Qt: running PowerShell's signature query and the elevated start of an
// installer. What their answers mean is decided by portable code.

#include <cstdint>
#include <string>

namespace vy::win32 {

inline constexpr unsigned long POWERSHELL_TIMEOUT_MS = 60000;

enum class ProcessOutcome { Finished, NotStarted, TimedOut };

struct ProcessResult {
    ProcessOutcome outcome = ProcessOutcome::Finished;
    unsigned long exit_code = 0;
    std::string output; // standard output, UTF-8
    std::string errors; // standard error, UTF-8
    std::wstring failure; // why it did not start or did not finish
};

// Runs the system's Windows PowerShell (by its full path under the system
// folder, never looked up on PATH) without a window: -NoProfile
// -NonInteractive -Command script. The child's environment is this process's
// plus variable=value, which is how a file path reaches the script without
// becoming command text. A run past timeout_ms is ended and reported TimedOut.
ProcessResult run_powershell(const std::wstring &script, const std::wstring &variable, const std::wstring &value,
    unsigned long timeout_ms);

// ShellExecuteW with the verb "runas", no working folder; gives the shell's
// result (above 32 means started).
std::intptr_t shell_execute_runas(const std::wstring &file, const std::wstring &parameters, int show_command);

} // namespace vy::win32
