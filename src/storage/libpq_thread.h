#pragma once

// libpq works through OpenSSL (the random numbers and hashes of SCRAM sign-in,
// TLS), which keeps state per thread: random generators and an error queue.
// OpenSSL frees it from a thread-exit destructor of the C library. That runs
// after QThread has reported the thread finished, so after wait() returned;
// and at program exit OpenSSL's own clean-up removes that destructor. A
// worker still ending while the program exits therefore leaks the state, or
// frees it while the library is being torn down.

namespace vy::db {

// Frees this thread's OpenSSL state now. A thread that used libpq calls it
// last, before it reports its end. Harmless on a thread that never did, and
// a later libpq call on the same thread builds the state again.
void release_libpq_thread_state();

} // namespace vy::db
