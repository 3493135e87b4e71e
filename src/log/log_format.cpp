/*
 * Builds the line formats for the log file and the console, and keeps the table of thread names
 * they draw on. make_formatter registers three custom pattern flags for level, process with
 * thread, and code location, and the two public makers differ only in their pattern. Names are
 * stored by remember_current_thread_name on the thread that logs and read by thread_name_of during
 * formatting, which may happen on another thread; the table's mutex guards both sides.
 */
#include "log/log_format.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <unordered_map>

#if defined(__linux__)
#include <cerrno>
#include <pthread.h>
#endif

namespace vy::log {

namespace {

// These three characters must match the %*, %W and %Q in the patterns below. spdlog looks up
// custom flags before its built-in ones, so they take precedence over any standard meaning.
constexpr char LEVEL_FLAG = '*';
constexpr char PROCESS_THREAD_FLAG = 'W';
constexpr char LOCATION_FLAG = 'Q';

template <typename T> void append(spdlog::memory_buf_t &dest, const T &text)
{
    dest.append(text.data(), text.data() + text.size());
}

class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        // Eight is the length of CRITICAL, the longest label, so shorter ones are padded and the
        // columns after them line up.
        fmt::format_to(std::back_inserter(dest), "{:<8}", level_label(msg.level));
    }
    // spdlog clones a formatter together with its custom flags; the flag has no state, so a fresh
    // object will do.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

const std::string &process_name()
{
    // Worked out once, at first use. Off glibc, a first call made before the application object
    // exists fixes the fallback name for the whole run.
    static const std::string name = [] {
#if defined(__GLIBC__)
        return std::string(program_invocation_short_name);
#else
        if (QCoreApplication::instance())
            return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
        return std::string("vornaly");
#endif
    }();
    return name;
}

class ProcessThreadFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        append(dest, process_name());
        dest.push_back(':');
        append(dest, thread_name_of(msg.thread_id));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ProcessThreadFlag>(); }
};

class LocationFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        if (msg.source.empty()) {
            append(dest, std::string_view("?:?:0"));
            return;
        }
        append(dest, module_name(msg.source.filename));
        dest.push_back(':');
        // A location may have a file but no function name, as Qt message contexts can, so the null
        // is replaced here.
        append(dest, std::string_view(msg.source.funcname ? msg.source.funcname : "?"));
        fmt::format_to(std::back_inserter(dest), ":{}", msg.source.line);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LocationFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string &pattern)
{
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelFlag>(LEVEL_FLAG);
    f->add_flag<ProcessThreadFlag>(PROCESS_THREAD_FLAG);
    f->add_flag<LocationFlag>(LOCATION_FLAG);
    f->set_pattern(pattern);
    return f;
}

struct ThreadNames {
    std::mutex mutex;
    std::unordered_map<std::size_t, std::string> by_id;
};

ThreadNames &thread_names()
{
    // Never destroyed: records may still be formatted while the process exits.
    static auto *names = new ThreadNames;
    return *names;
}

std::string current_thread_name(std::size_t tid)
{
    // On Linux the main thread's id equals the process id. Checking this first matters because the
    // system's name for that thread is normally the program's.
    if (tid == std::size_t(spdlog::details::os::pid()))
        return "MainThread";
#if defined(__linux__)
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0] != '\0')
        return buf;
#endif
    return fmt::format("Thread-{}", tid);
}

} // namespace

std::unique_ptr<spdlog::formatter> make_file_formatter()
{
    // Gives, after the time, for example "INFO     | app:MainThread | log:init_logging:12 - text".
    return make_formatter("%Y-%m-%d %H:%M:%S.%e | %* | %W | %Q - %v");
}

std::unique_ptr<spdlog::formatter> make_console_formatter()
{
    // %^ and %$ enclose the part a colour sink paints, here the level alone.
    return make_formatter("%Y-%m-%d %H:%M:%S.%e | %^%*%$ | %Q - %v");
}

std::string_view level_label(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "NOTSET";
    }
}

std::string_view module_name(const char *source_file)
{
    if (!source_file)
        return "?";
    std::string_view path(source_file);
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    // Cuts at the first dot, so "src/log/a.test.cpp" gives "a"; a name that begins with a dot is
    // kept whole. The result is a view into `source_file` and is valid only as long as that text
    // is.
    const auto dot = path.find('.');
    if (dot != std::string_view::npos && dot > 0)
        path = path.substr(0, dot);
    return path;
}

void remember_current_thread_name()
{
    // One flag per thread keeps the cost of later records to a single test. The name is therefore
    // the one the thread bore at its first record; a later renaming is not picked up.
    thread_local bool remembered = false;
    if (remembered)
        return;
    remembered = true;
    const std::size_t tid = spdlog::details::os::thread_id();
    std::string name = current_thread_name(tid);
    ThreadNames &names = thread_names();
    const std::lock_guard lock(names.mutex);
    // A thread id the system hands out again gets the new thread's name.
    names.by_id[tid] = std::move(name);
}

std::string thread_name_of(std::size_t thread_id)
{
    ThreadNames &names = thread_names();
    {
        // The name is copied out while the lock is held, because another thread may replace the
        // entry or add new ones right after.
        const std::lock_guard lock(names.mutex);
        const auto it = names.by_id.find(thread_id);
        if (it != names.by_id.end())
            return it->second;
    }
    // Reached for threads that never logged through a front logger, since only those register a
    // name.
    return fmt::format("Thread-{}", thread_id);
}

} // namespace vy::log
