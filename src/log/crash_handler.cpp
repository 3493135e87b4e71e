/*
 * Installs process-wide hooks that turn fatal signals, uncaught exceptions and Qt messages into
 * crash-log entries, and in debug mode a thread that dumps stacks at intervals.
 * install_crash_handlers opens the log before it arms the hooks. The earlier signal actions and
 * terminate handler are saved, so that control can be passed on to them after a report. The signal
 * path copies prepared text, while the terminate and Qt paths may allocate and therefore catch
 * whatever is thrown.
 */
#include "log/crash_handler.h"

#include "platform/paths.h"
#include "log/crash_log.h"
#include "log/log.h"
#include "log/stack_dump.h"

#include <QDir>
#include <QMessageLogContext>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#define VY_HAVE_POSIX_SIGNALS 1
#endif

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace vy::log {

namespace {

constexpr auto PERIODIC_DUMP_INTERVAL = std::chrono::seconds(10);

// The thread that called install_crash_handlers; on_terminate takes it for the main thread.
std::thread::id g_main_thread;
std::terminate_handler g_previous_terminate = nullptr;

// --- fatal signals -----------------------------------------------------------

#if defined(VY_HAVE_POSIX_SIGNALS)

struct FatalSignal {
    int number;
    const char *line; // the crash-log line, prepared so the handler only copies it
};

constexpr std::array<FatalSignal, 5> FATAL_SIGNALS { {
    { SIGSEGV, "Fatal signal SIGSEGV (Segmentation fault)" },
    { SIGBUS, "Fatal signal SIGBUS (Bus error)" },
    { SIGFPE, "Fatal signal SIGFPE (Floating-point exception)" },
    { SIGILL, "Fatal signal SIGILL (Illegal instruction)" },
    { SIGABRT, "Fatal signal SIGABRT (Aborted)" },
} };

// Indexed like FATAL_SIGNALS: entry i holds the action that was in place for signal i before
// arm_fault_handler replaced it.
std::array<struct sigaction, FATAL_SIGNALS.size()> g_previous_actions {};
// The thread reporting a fatal signal; -1 while none is.
std::atomic<long> g_fatal_thread { -1 };
// Large enough for the unwinder and backtrace_symbols_fd.
alignas(16) char g_alternate_stack[64 * 1024];

// The earlier action is put back before the raise. Otherwise the raise would enter on_fatal_signal
// again, as the signal is not blocked there.
void reraise(std::size_t index) noexcept
{
    ::sigaction(FATAL_SIGNALS[index].number, &g_previous_actions[index], nullptr);
    ::raise(FATAL_SIGNALS[index].number);
}

// g_fatal_thread decides the course: -1 makes this thread the reporter, another thread's id makes
// it wait, and its own id sends it straight to reraise. The id is not reset, so the process writes
// at most one signal report.
void on_fatal_signal(int number, siginfo_t *, void *) noexcept
{
    std::size_t index = 0;
    while (index < FATAL_SIGNALS.size() && FATAL_SIGNALS[index].number != number)
        ++index;
    if (index == FATAL_SIGNALS.size())
        return;
    const long self = crash::current_thread_id();
    long reporter = -1;
    // When the exchange fails it stores the holder's id in reporter, which the else branch then
    // compares with this thread's. The wait there ends after 30000 pauses, so a report that hangs
    // does not hold this thread for ever.
    if (g_fatal_thread.compare_exchange_strong(reporter, self)) {
        crash::write_line_from_signal(FATAL_SIGNALS[index].line);
        crash::dump_all_stacks();
    } else if (reporter != self) {
        // Another thread is reporting its crash; its re-raise ends the process.
        // Until then this thread waits, so the report is not cut short.
        for (int waited = 0; waited < 30000; ++waited)
            crash::pause_ms(1);
    }
    // A fault inside this thread's own report skips both branches: no second report.
    reraise(index);
}

void arm_fault_handler() noexcept
{
    // Comes before any action is installed, so a signal that arrives right afterwards finds the
    // preparation done.
    crash::prepare_stack_dumps();
    stack_t stack {};
    stack.ss_sp = g_alternate_stack;
    stack.ss_size = sizeof g_alternate_stack;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        struct sigaction action { };
        action.sa_sigaction = on_fatal_signal;
        // With an empty mask, a different fatal signal raised during the report is delivered too
        // and finds this thread's own id in g_fatal_thread.
        sigemptyset(&action.sa_mask);
        // NODEFER: the re-raise inside the handler is delivered at once.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        ::sigaction(FATAL_SIGNALS[i].number, &action, &g_previous_actions[i]);
    }
}

#else

// On this branch no signal action is installed; only the stack dumps are prepared.
void arm_fault_handler() noexcept
{
    crash::prepare_stack_dumps();
}

#endif

// --- uncaught exceptions -----------------------------------------------------

std::string thread_description()
{
    std::string name;
#if defined(__linux__)
    // Linux thread names have at most 15 characters, so the buffer holds any of them.
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0)
        name = buf;
    const long tid = long(::syscall(SYS_gettid));
    // Gives for example "vy-stack-dump (tid 4711)", or "thread (tid 4711)" when the name is empty
    // or cannot be read.
    return (name.empty() ? std::string("thread") : name) + " (tid " + std::to_string(tid) + ")";
#else
    (void)name;
    return "thread";
#endif
}

std::string current_exception_text()
{
    // An empty result means that no exception is active, and on_terminate then words its line
    // differently.
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return {};
    std::string type = "unknown";
#if defined(__GNUG__)
    // The type is asked from the C++ runtime because an exception need not derive from
    // std::exception. After throw 42 there is a type but no text, so the result ends with the
    // colon and a space.
    if (const std::type_info *info = abi::__cxa_current_exception_type())
        type = demangled_type_name(*info);
#endif
    std::string text;
    try {
        std::rethrow_exception(current);
    } catch (const std::exception &e) {
        text = e.what();
    } catch (...) {
    }
    return type + ": " + text;
}

[[noreturn]] void on_terminate() noexcept
{
    // An exception leaving this noexcept function would call std::terminate again, so the whole
    // report sits inside the try.
    try {
        std::string failure = current_exception_text();
        if (failure.empty())
            failure = "std::terminate called without an active exception";
        const std::string line = std::this_thread::get_id() == g_main_thread
            ? "Unhandled exception: " + failure
            : "Thread exception in " + thread_description() + ": " + failure;
        crash::write_line(line);
        crash::write_raw("Stack of the failing thread:\n");
        crash::dump_current_stack();
    } catch (...) {
        // Out of memory while reporting: the previous handler still runs.
    }
    // A previous handler that aborts raises SIGABRT. Where the POSIX handlers are armed,
    // on_fatal_signal then adds its own entry with the stacks of all threads.
    if (g_previous_terminate)
        g_previous_terminate();
    // Reached when there is no previous handler or when it returns; this function itself must not
    // return.
    std::abort();
}

// --- Qt messages -------------------------------------------------------------

const char *qt_level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtWarningMsg:
        return "WARN";
    case QtCriticalMsg:
        return "CRITICAL";
    case QtFatalMsg:
        return "FATAL";
    case QtInfoMsg:
        break;
    }
    // Serves QtInfoMsg and any value not listed above.
    return "INFO";
}

void on_qt_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    try {
        std::string line = "QT[";
        line += qt_level_name(type);
        line += "] ";
        // With a location the line reads like "QT[WARN] main.cpp:42 text". Without one both
        // separators stay, which leaves two spaces before the text.
        if (context.file) {
            line += context.file;
            line += ':';
            line += std::to_string(context.line);
        }
        line += ' ';
        line += message.toStdString();
        crash::write_line(line);
    } catch (...) {
        // Never let a report of a message become a failure of its own.
    }
}

// --- periodic dumps (debug mode) --------------------------------------------

class PeriodicDumper {
public:
    // Must not be called while m_thread is joinable, because assigning over a joinable std::thread
    // calls std::terminate.
    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            // Setting the flag under the mutex keeps the change from falling between the worker's
            // check and its sleep, where the notification would be lost and the join could take a
            // full interval. The lock ends before join(), since the worker needs the mutex to
            // leave its wait.
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "vy-stack-dump");
#endif
        std::unique_lock lock(m_mutex);
        // wait_for gives the predicate's value: false after 10 seconds without a stop, which runs
        // the body, and true once stop() has set the flag.
        while (!m_cv.wait_for(lock, PERIODIC_DUMP_INTERVAL, [this] { return m_stop; })) {
            // The dump runs without the mutex, so stop() can set the flag meanwhile and the loop
            // ends at the next check.
            lock.unlock();
            crash::write_line("Periodic stack dump of all threads (debug mode)");
            crash::dump_all_stacks();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

PeriodicDumper &periodic_dumper()
{
    // Never destroyed: it is stopped by the exit handler, and a joinable
    // std::thread must not meet its destructor.
    static auto *dumper = new PeriodicDumper;
    return *dumper;
}

void stop_periodic_dumps()
{
    periodic_dumper().stop();
}

void arm_periodic_dumps()
{
    periodic_dumper().start();
    // Registered after the start, so a thread that cannot be created, which throws, leaves no exit
    // handler behind.
    std::atexit(stop_periodic_dumps);
}

} // namespace

std::optional<QString> install_crash_handlers(const std::optional<QString> &log_dir, std::optional<bool> debug)
{
    static std::mutex mutex;
    static std::optional<QString> installed_path;
    const std::lock_guard lock(mutex);
    // Only a success is remembered, so a call after a failed open tries again.
    if (installed_path)
        return installed_path;

    // An empty log_dir counts as none given.
    const QString dir = log_dir && !log_dir->isEmpty() ? ensure_private_dir(*log_dir) : get_logs_dir();
    const QString path = QDir(dir).filePath(QString::fromLatin1(CRASH_LOG_FILE_NAME));
    if (!crash::open_file(path)) {
        VY_LOG_WARNING("Crash log {} cannot be opened; crash diagnostics are off", path);
        return std::nullopt;
    }

    // Set before on_terminate is installed, because that handler compares against it.
    g_main_thread = std::this_thread::get_id();
    arm_fault_handler();
    g_previous_terminate = std::set_terminate(on_terminate);
    qInstallMessageHandler(on_qt_message);
    if (debug.value_or(qEnvironmentVariable("VY_DEBUG") == QLatin1String("1"))) {
        // The periodic dumps are an extra: when their thread cannot start, the handlers installed
        // above stay in force.
        try {
            arm_periodic_dumps();
        } catch (const std::exception &e) {
            VY_LOG_WARNING("Periodic stack dumps are off: {}", e.what());
        }
    }
    // As an ordinary write this also stores the time-zone offset, which the signal path needs for
    // its stamps.
    crash::write_line("Crash diagnostics initialized");
    installed_path = path;
    return installed_path;
}

} // namespace vy::log
