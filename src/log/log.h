#pragma once

// The process-wide logger. Messages use brace placeholders:
//   VY_LOG_INFO("Switching local DB to {} (reason={})", path, reason);
// QString, QByteArray and QStringView arguments format as UTF-8 text.
//
// Until init_logging runs, records go straight to stderr. After it, they are
// queued and written by one background thread to the console (when there is
// one) and to the dated log file, so no caller ever waits for the disk.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>
#include <typeinfo>

template <> struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template <typename Ctx> auto format(const QString &s, Ctx &ctx) const
    {
        const QByteArray u = s.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(u.constData(), size_t(u.size())), ctx);
    }
};

template <> struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
    template <typename Ctx> auto format(const QByteArray &s, Ctx &ctx) const
    {
        return fmt::formatter<std::string_view>::format(std::string_view(s.constData(), size_t(s.size())), ctx);
    }
};

template <> struct fmt::formatter<QStringView> : fmt::formatter<std::string_view> {
    template <typename Ctx> auto format(QStringView s, Ctx &ctx) const
    {
        const QByteArray u = s.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(u.constData(), size_t(u.size())), ctx);
    }
};

namespace vy::log {

// The one category that can be switched off at run time.
inline constexpr std::string_view NOTES_CATEGORY = "notes";

// The application logger; usable before init_logging (it then writes to stderr).
// The returned object stays the same for the whole run.
spdlog::logger &logger();

// The logger of the calendar and notes pages: its records pass only while the
// "notes" category is enabled (VY_NOTES_LOG=1 at init_logging, or
// set_category_enabled at run time).
spdlog::logger &notes_logger();

// Sets the sinks up: console (only when the process has a standard output) and
// the file "app_YYYYMMDD.log" in the log folder, both at DEBUG when `debug`,
// else INFO. The folder is `log_dir`, else VY_LOG_DIR when set and not empty,
// else get_logs_dir(); it is created and a PathError escapes when it cannot be.
// Every call after the first does nothing.
void init_logging(bool debug = false, const std::optional<QString> &log_dir = std::nullopt);

// init_logging with debug on, for running one module on its own.
void init_standalone_logging();

// Switches a category at run time; only "notes" filters records.
void set_category_enabled(std::string_view category, bool enabled);
bool category_enabled(std::string_view category);

// Waits (up to a few seconds) until every record logged so far is on disk.
void flush_logs();

// Writes out the queue and stops the writer thread; later records are written
// synchronously to the same sinks. Also runs at process exit. Idempotent.
void shutdown_logging();

// Routes Qt messages of `min_type` and above (debug < info < warning <
// critical < fatal) into the logger with their own level; messages are also
// passed on to the handler installed before, unless that is Qt's default one.
// Not installed at start-up.
void install_qt_message_bridge(QtMsgType min_type = QtWarningMsg);

// Readable name of a type ("std::runtime_error").
std::string demangled_type_name(const std::type_info &type);

// "<type>: <text>", followed by one "caused by <type>: <text>" line per nested
// exception; what a record attaches for a failure.
std::string describe_exception(const std::exception &e);

} // namespace vy::log

#define VY_LOG_AT(lg, lvl, ...) SPDLOG_LOGGER_CALL((&(lg)), lvl, __VA_ARGS__)
#define VY_LOG_DEBUG(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::debug, __VA_ARGS__)
#define VY_LOG_INFO(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::info, __VA_ARGS__)
#define VY_LOG_WARNING(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::warn, __VA_ARGS__)
#define VY_LOG_ERROR(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::err, __VA_ARGS__)
#define VY_LOG_CRITICAL(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::critical, __VA_ARGS__)

#define VY_NOTES_DEBUG(...) VY_LOG_AT(::vy::log::notes_logger(), spdlog::level::debug, __VA_ARGS__)
#define VY_NOTES_INFO(...) VY_LOG_AT(::vy::log::notes_logger(), spdlog::level::info, __VA_ARGS__)
