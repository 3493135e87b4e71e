/*
 * Gives callers two loggers that stay the same for the whole run while the output behind them is
 * exchanged. A record first passes the level of its front logger, whose sink_it_ hands it to
 * whatever logger State::backend points at; init_logging and shutdown_logging exchange that
 * pointer. setup_mutex orders set-up, shutdown and the look flush_logs takes at the pool, while
 * the logging path reads the pointer atomically without that lock. Qt messages can be fed into the
 * same path through a message handler, and describe_exception turns an exception chain into text.
 */
#include "log/log.h"

#include "platform/paths.h"
#include "log/dated_file_sink.h"
#include "log/log_format.h"

#include <QMessageLogContext>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unordered_set>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vy::log {

namespace {

// Slots in the record queue. Both async loggers use the block policy, so a caller that finds the
// queue full waits for a free slot and no record is dropped.
constexpr std::size_t QUEUE_SIZE = 8192;

// The loggers callers hold never change; each forwards its records to the
// current backend: stderr before init_logging, the queue after it, and the
// sinks directly once the queue has been shut down at exit.
class FrontLogger final : public spdlog::logger {
public:
    explicit FrontLogger(std::string name)
        : spdlog::logger(std::move(name))
    {
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;
};

// Counts the records the writer thread has reached; flush_logs waits on it.
class BarrierSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg &) override
    {
        const std::lock_guard lock(m_mutex);
        ++m_seen;
        m_cv.notify_all();
    }
    void flush() override { }
    void set_pattern(const std::string &) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

    bool wait_for(std::uint64_t ticket, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_seen >= ticket; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_seen = 0;
};

// The shared pointers to the backends are never released once set, so a thread that loaded the raw
// `backend` pointer just before an exchange still holds a live logger. Only `pool` is reset, and a
// null `pool` means that no writer thread is running.
struct State {
    State()
    {
        stderr_backend = std::make_shared<spdlog::logger>("vornaly", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        // Backends let every level through; filtering is left to the front loggers and the sinks.
        stderr_backend->set_level(spdlog::level::trace);
        stderr_backend->set_formatter(make_console_formatter());
        backend.store(stderr_backend.get());
        main->set_level(spdlog::level::info);
        notes->set_level(spdlog::level::off);
    }

    std::mutex setup_mutex;
    bool initialized = false;
    std::atomic<spdlog::logger *> backend { nullptr };
    std::shared_ptr<spdlog::logger> stderr_backend;
    std::vector<spdlog::sink_ptr> sinks;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> queued_backend;
    std::shared_ptr<spdlog::logger> direct_backend;
    std::shared_ptr<BarrierSink> barrier_sink;
    std::shared_ptr<spdlog::async_logger> barrier;
    std::atomic<std::uint64_t> barrier_tickets { 0 };

    std::atomic<spdlog::level::level_enum> base_level { spdlog::level::info };
    std::mutex category_mutex;
    // std::less<> allows lookup by string_view without building a std::string.
    std::map<std::string, bool, std::less<>> categories { { std::string(NOTES_CATEGORY), false } };

    const std::shared_ptr<FrontLogger> main = std::make_shared<FrontLogger>("vornaly");
    const std::shared_ptr<FrontLogger> notes = std::make_shared<FrontLogger>(std::string(NOTES_CATEGORY));
};

State &state()
{
    // Never destroyed: static destructors and exit handlers may still log.
    static State *s = new State;
    return *s;
}

void FrontLogger::sink_it_(const spdlog::details::log_msg &msg)
{
    // This must happen on the calling thread: the record may be formatted later by the writer
    // thread, which can then only look the name up by thread id.
    remember_current_thread_name();
    state().backend.load(std::memory_order_acquire)->log(msg.time, msg.source, msg.level, msg.payload);
    // Sinks attached to the front logger itself (tests capture records this way).
    spdlog::logger::sink_it_(msg);
}

void FrontLogger::flush_()
{
    state().backend.load(std::memory_order_acquire)->flush();
}

bool has_standard_output()
{
#if defined(_WIN32)
    // A windowed start has no console: stdout then has no valid descriptor.
    const int fd = _fileno(stdout);
    if (fd < 0)
        return false;
    const intptr_t handle = _get_osfhandle(fd);
    // -1 is an invalid handle; -2 is what the C runtime gives when stdout is tied to no stream.
    return handle != -1 && handle != -2;
#else
    // F_GETFD changes nothing and fails when the descriptor is closed.
    return fcntl(STDOUT_FILENO, F_GETFD) != -1;
#endif
}

void name_writer_thread()
{
#if defined(__linux__)
    // Linux allows 15 characters in a thread name; this one has 13.
    pthread_setname_np(pthread_self(), "vy-log-writer");
#endif
}

// Callers hold category_mutex, so the stored switch and the logger's level change together.
// Enabled notes follow base_level, which init_logging must therefore set first.
void apply_notes_level(State &s, bool enabled)
{
    s.notes->set_level(enabled ? s.base_level.load() : spdlog::level::off);
}

QString choose_log_dir(const std::optional<QString> &log_dir)
{
    // An empty `log_dir` counts as not given.
    if (log_dir && !log_dir->isEmpty())
        return ensure_private_dir(*log_dir);
    const QString env = qEnvironmentVariable("VY_LOG_DIR");
    if (!env.isEmpty())
        return ensure_private_dir(env);
    return get_logs_dir();
}

void shutdown_at_exit()
{
    shutdown_logging();
}

// --- Qt message bridge -------------------------------------------------------

std::atomic<int> g_bridge_min_rank { 2 };
// Null when there is no handler to pass messages on to, which includes the case where Qt's default
// one was active.
std::atomic<QtMessageHandler> g_bridge_previous { nullptr };

// Qt's own enum values do not follow severity: QtInfoMsg is 4, above QtFatalMsg at 3. Comparing
// them directly would let info messages through a warning threshold, so thresholds are compared by
// these ranks.
int qt_rank(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 0;
    case QtInfoMsg:
        return 1;
    case QtWarningMsg:
        return 2;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 4;
    }
    return 1;
}

spdlog::level::level_enum qt_level(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return spdlog::level::debug;
    case QtWarningMsg:
        return spdlog::level::warn;
    case QtCriticalMsg:
        return spdlog::level::err;
    case QtFatalMsg:
        return spdlog::level::critical;
    case QtInfoMsg:
        break;
    }
    return spdlog::level::info;
}

// Queued records keep their source location as raw pointers, while Qt may hand
// over file and function names that die with the call; keep one stable copy.
const char *interned(const char *text)
{
    if (!text)
        return nullptr;
    static std::mutex mutex;
    static auto *pool = new std::unordered_set<std::string>;
    const std::lock_guard lock(mutex);
    // Elements of an unordered_set stay in place when it rehashes, and the set is never destroyed
    // or trimmed, so the returned pointer holds for the rest of the run. Equal texts share one
    // copy, so memory grows only with the number of distinct names.
    return pool->emplace(text).first->c_str();
}

void bridge_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (qt_rank(type) >= g_bridge_min_rank.load()) {
        // An exception must not escape into the Qt code that issued the message, so a failure here
        // falls back to plain stderr.
        try {
            spdlog::source_loc where;
            if (context.file)
                where = spdlog::source_loc { interned(context.file), context.line, interned(context.function) };
            // The message is passed as an argument, not as the format string, so braces inside it
            // are printed as they are.
            logger().log(where, qt_level(type), "{}", message);
        } catch (...) {
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        }
    }
    // Messages below the threshold are passed on too; the rank limits only what reaches the
    // logger.
    if (const QtMessageHandler previous = g_bridge_previous.load())
        previous(type, context, message);
}

} // namespace

spdlog::logger &logger()
{
    return *state().main;
}

spdlog::logger &notes_logger()
{
    return *state().notes;
}

void init_logging(bool debug, const std::optional<QString> &log_dir)
{
    State &s = state();
    const std::lock_guard lock(s.setup_mutex);
    if (s.initialized)
        return;

    const bool notes_on = qEnvironmentVariable("VY_NOTES_LOG") == QLatin1String("1");
    // A failure to provide the folder throws here, before State has been changed. `initialized` is
    // then still false, the stderr backend stays in use and a later call can try again.
    const QString dir = choose_log_dir(log_dir);
    const spdlog::level::level_enum level = debug ? spdlog::level::debug : spdlog::level::info;

    std::vector<spdlog::sink_ptr> sinks;
    if (has_standard_output()) {
        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
        console->set_formatter(make_console_formatter());
        console->set_level(level);
        sinks.push_back(std::move(console));
    }
    auto file = std::make_shared<DatedFileSink>(dir);
    file->set_formatter(make_file_formatter());
    file->set_level(level);
    sinks.push_back(std::move(file));

    // One writer thread is a requirement, not a tuning choice: it keeps records in order, and
    // flush_logs relies on that order for its marker.
    auto pool = std::make_shared<spdlog::details::thread_pool>(QUEUE_SIZE, 1, name_writer_thread);
    auto queued = std::make_shared<spdlog::async_logger>(
        "vornaly", sinks.begin(), sinks.end(), pool, spdlog::async_overflow_policy::block);
    queued->set_level(spdlog::level::trace);
    queued->flush_on(spdlog::level::critical);
    auto barrier_sink = std::make_shared<BarrierSink>();
    auto barrier
        = std::make_shared<spdlog::async_logger>("barrier", barrier_sink, pool, spdlog::async_overflow_policy::block);
    barrier->set_level(spdlog::level::trace);

    s.sinks = std::move(sinks);
    s.pool = std::move(pool);
    s.queued_backend = std::move(queued);
    s.barrier_sink = std::move(barrier_sink);
    s.barrier = std::move(barrier);
    s.base_level = level;
    s.main->set_level(level);
    {
        const std::lock_guard categories(s.category_mutex);
        // The environment decides here, overriding an earlier set_category_enabled for this
        // category; only the exact value 1 switches it on.
        s.categories[std::string(NOTES_CATEGORY)] = notes_on;
        apply_notes_level(s, notes_on);
    }
    // Published last: the release store pairs with the acquire load in FrontLogger, so a thread
    // that sees the new pointer also sees the finished logger behind it.
    s.backend.store(s.queued_backend.get(), std::memory_order_release);
    // Code that logs through spdlog's own default logger lands in the same sinks.
    spdlog::set_default_logger(s.main);
    // State is never destroyed, so without this handler nothing would drain the queue when the
    // process exits.
    std::atexit(shutdown_at_exit);
    s.initialized = true;
}

void init_standalone_logging()
{
    init_logging(true);
}

void set_category_enabled(std::string_view category, bool enabled)
{
    State &s = state();
    const std::lock_guard lock(s.category_mutex);
    auto it = s.categories.find(category);
    if (it == s.categories.end())
        it = s.categories.emplace(std::string(category), enabled).first;
    it->second = enabled;
    if (category == NOTES_CATEGORY)
        apply_notes_level(s, enabled);
}

bool category_enabled(std::string_view category)
{
    State &s = state();
    const std::lock_guard lock(s.category_mutex);
    const auto it = s.categories.find(category);
    return it != s.categories.end() && it->second;
}

void flush_logs()
{
    State &s = state();
    // Copies are taken under the lock and the waiting is done without it, so a slow disk does not
    // hold up other users of setup_mutex.
    std::shared_ptr<spdlog::async_logger> queued;
    std::shared_ptr<spdlog::async_logger> barrier;
    std::shared_ptr<BarrierSink> barrier_sink;
    {
        const std::lock_guard lock(s.setup_mutex);
        // Without a pool, before set-up or after shutdown, the backend writes on the calling
        // thread and a plain flush is enough.
        if (!s.pool) {
            s.backend.load()->flush();
            return;
        }
        queued = s.queued_backend;
        barrier = s.barrier;
        barrier_sink = s.barrier_sink;
    }
    queued->flush();
    // The writer is one thread working in order: once it reaches a marker
    // posted after this point, everything logged before is written.
    const std::uint64_t ticket = ++s.barrier_tickets;
    barrier->log(spdlog::level::info, "");
    barrier_sink->wait_for(ticket, std::chrono::seconds(10));
}

void shutdown_logging()
{
    State &s = state();
    const std::lock_guard lock(s.setup_mutex);
    if (!s.pool)
        return;
    auto direct = std::make_shared<spdlog::logger>("vornaly", s.sinks.begin(), s.sinks.end());
    direct->set_level(spdlog::level::trace);
    direct->flush_on(spdlog::level::trace);
    s.direct_backend = direct;
    // The exchange comes before the pool goes away, so new records have somewhere to go while the
    // queue drains. They may land in the file ahead of older queued ones; the sinks' own mutexes
    // keep the two writers apart.
    s.backend.store(direct.get(), std::memory_order_release);
    // The pool's destructor lets the writer finish the queue, then joins it.
    s.pool.reset();
    for (const auto &sink : s.sinks)
        sink->flush();
}

void install_qt_message_bridge(QtMsgType min_type)
{
    g_bridge_min_rank = qt_rank(min_type);
    // Asking twice reveals Qt's own default handler (the answer when none is set).
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    const QtMessageHandler qt_default = qInstallMessageHandler(nullptr);
    // When the bridge is already installed, the handler saved earlier is kept. Saving the bridge
    // as its own predecessor would make it call itself without end.
    if (current != bridge_handler)
        g_bridge_previous = current == qt_default ? nullptr : current;
    qInstallMessageHandler(bridge_handler);
}

std::string demangled_type_name(const std::type_info &type)
{
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle returns memory from malloc, so it has to be released with free, not delete.
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && name)
        return name.get();
#endif
    return type.name();
}

std::string describe_exception(const std::exception &e)
{
    std::string type = demangled_type_name(typeid(e));
    // std::throw_with_nested wraps the thrown type in a library class; name the
    // type the code threw.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // For "std::_Nested_exception<std::runtime_error>", 42 characters with a 23-character wrapper,
    // substr(23, 18) leaves "std::runtime_error".
    if (type.size() > wrapper.size() && type.compare(0, wrapper.size(), wrapper) == 0 && type.back() == '>')
        type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
    std::string text = type + ": " + e.what();
    try {
        // This returns normally when `e` carries no nested exception, which ends the recursion.
        // Each level adds its own line, outermost first, all with the same indent.
        std::rethrow_if_nested(e);
    } catch (const std::exception &inner) {
        text += "\n  caused by " + describe_exception(inner);
    } catch (...) {
        text += "\n  caused by an exception of unknown type";
    }
    return text;
}

} // namespace vy::log
