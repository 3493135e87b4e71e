#pragma once

// The process-wide logger. Messages use brace placeholders:
//   VY_LOG_INFO("Switching local DB to {} (reason={})", path, reason);
// QString, QByteArray and QStringView arguments format as UTF-8 text.

#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <memory>

template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const QString &s, Ctx &ctx) const
    {
        const QByteArray u = s.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(u.constData(), size_t(u.size())), ctx);
    }
};

template <>
struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const QByteArray &s, Ctx &ctx) const
    {
        return fmt::formatter<std::string_view>::format(std::string_view(s.constData(), size_t(s.size())), ctx);
    }
};

namespace vy::log {

// The application logger; usable before init_logging (it then writes to stderr).
spdlog::logger &logger();

} // namespace vy::log

#define VY_LOG_AT(lg, lvl, ...) SPDLOG_LOGGER_CALL((&(lg)), lvl, __VA_ARGS__)
#define VY_LOG_DEBUG(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::debug, __VA_ARGS__)
#define VY_LOG_INFO(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::info, __VA_ARGS__)
#define VY_LOG_WARNING(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::warn, __VA_ARGS__)
#define VY_LOG_ERROR(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::err, __VA_ARGS__)
#define VY_LOG_CRITICAL(...) VY_LOG_AT(::vy::log::logger(), spdlog::level::critical, __VA_ARGS__)
