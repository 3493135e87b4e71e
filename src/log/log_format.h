#pragma once

// Line layouts of the application log.
//   file:    2024-05-01 12:30:45.123 | WARNING  | vornaly:MainThread | store:save:42 - text
//   console: 2024-05-01 12:30:45.123 | WARNING  | store:save:42 - text   (level coloured)

#include <memory>
#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <string>
#include <string_view>

namespace vy::log {

std::unique_ptr<spdlog::formatter> make_file_formatter();
std::unique_ptr<spdlog::formatter> make_console_formatter();

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (and "TRACE").
std::string_view level_label(spdlog::level::level_enum level);

// "store" for ".../src/app/store.cpp": the file's base name without extension.
std::string_view module_name(const char *source_file);

// Lines are formatted on the writer thread, which cannot ask whose record it
// holds; each logging thread therefore leaves its name here on its first record.
void remember_current_thread_name();
std::string thread_name_of(std::size_t thread_id);

} // namespace vy::log
