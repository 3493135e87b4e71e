#pragma once

// Stack dumps into the crash log, usable from a fatal-signal handler.
//
// The calling thread walks its own stack. Every other thread of the process
// (listed from /proc/self/task) is sent a private real-time signal in turn; its
// handler walks that thread's stack into the crash log while the caller waits
// (at most one second per thread), so blocks never interleave. A thread that
// blocks the signal or does not answer gets "(no answer)". Frames are printed by
// backtrace_symbols_fd: binary, exported symbol when there is one, offset and
// address (addr2line turns addresses into source lines). Other threads are
// reached on Linux only; elsewhere the block holds the calling thread alone.

namespace vy::log::crash {

// Installs the dump signal's handler and loads the unwinder, which must not
// happen for the first time inside a crash. False when dumps cannot work.
bool prepare_stack_dumps() noexcept;

// The calling thread's system id (0 where there is none); async-signal-safe.
long current_thread_id() noexcept;

// Sleeps; async-signal-safe.
void pause_ms(long ms) noexcept;

// The calling thread's frames as a bare block.
void dump_current_stack() noexcept;

// "Current thread <tid> (<name>):" with its frames, then one such block per
// other thread. Async-signal-safe; one dump at a time.
void dump_all_stacks() noexcept;

} // namespace vy::log::crash
