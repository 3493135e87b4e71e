#pragma once

// The crash log "crash_faulthandler.log": what the application log cannot
// record. Once installed it receives
//  - fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) with the stacks
//    of all threads; the handler runs on an alternate stack (for the installing
//    thread; a stack overflow on another thread cannot be reported), then the
//    signal is raised again with the action installed before, so the process
//    still dies of it;
//  - C++ exceptions nobody caught ("Unhandled exception: <type>: <text>", or
//    "Thread exception in <thread>: <type>: <text>" off the main thread) with
//    the failing thread's stack, then the previous terminate handler runs;
//  - every Qt message, as "QT[<LEVEL>] <file:line> <text>" (the location empty
//    when Qt gives no file); Qt's own output then stays silent;
//  - in debug mode, the stacks of all threads every 10 s, written by a thread
//    of its own ("vy-stack-dump") that stops when the process exits.

#include <QString>
#include <optional>

namespace vy::log {

inline constexpr const char *CRASH_LOG_FILE_NAME = "crash_faulthandler.log";

// Opens (and empties) the crash log in `log_dir`, else in get_logs_dir()
// (VY_LOG_DIR does not move it), and installs the handlers. `debug` defaults to
// VY_DEBUG being "1". Returns the file's path, or none when it cannot be opened
// (then nothing is installed); a folder that cannot be created throws PathError.
// After a successful call, later calls return the same path and do nothing.
std::optional<QString> install_crash_handlers(
    const std::optional<QString> &log_dir = std::nullopt, std::optional<bool> debug = std::nullopt);

} // namespace vy::log
