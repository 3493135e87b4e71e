#pragma once

// The crash log file: one descriptor kept open for the whole run, written with
// plain write(2) calls so that signal handlers can use it too. Every line the
// program writes is "YYYY-MM-DD HH:MM:SS.mmm | message" in local time, made in
// one write and so never mixed with another thread's line. Stack dumps follow
// such a line as a block of bare lines. Nothing here throws; a failing write is
// dropped.

#include <QString>
#include <cstddef>
#include <string_view>

namespace vy::log::crash {

// Opens `path` for writing, emptying it. False when it cannot be opened.
bool open_file(const QString &path);
bool is_open() noexcept;

// A timestamped line, from ordinary code (any thread).
void write_line(std::string_view message) noexcept;

// The same from a signal handler: only async-signal-safe calls, the message
// cut to a few hundred bytes.
void write_line_from_signal(const char *message) noexcept;

// Bare text (part of a block); async-signal-safe.
void write_raw(const char *data, std::size_t size) noexcept;
void write_raw(const char *text) noexcept;

// The descriptor, for backtrace_symbols_fd; -1 when closed.
int descriptor() noexcept;

// Decimal text of `value` into `out` (at least `min_digits` digits, zero
// padded); returns the end. Async-signal-safe.
char *append_number(char *out, unsigned long value, int min_digits = 1) noexcept;

} // namespace vy::log::crash
