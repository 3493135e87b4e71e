// Links the Windows layer of installer checks and starts into a program for
// Windows, so that a build on another system still compiles every line of it.
#include "modules/core/win32/installer_shell.h"

int main(int argc, char **)
{
    // Never run: argc keeps the calls from being folded away.
    if (argc > 100) {
        const vy::win32::ProcessResult result
            = vy::win32::run_powershell(L"$null", L"VY_INSTALLER_PATH", L"C:\\x.exe", vy::win32::POWERSHELL_TIMEOUT_MS);
        return int(result.exit_code) + int(vy::win32::shell_execute_runas(L"C:\\x.exe", L"/SILENT", 1));
    }
    return 0;
}
