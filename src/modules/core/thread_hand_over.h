#pragma once

// Qt hands objects between threads under mutexes inside its own library (the
// thread pool's queue, the end of a QThread). A ThreadSanitizer build cannot
// see into Qt, so the two sides of such a hand-over say it themselves; in any
// other build these do nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace vy {

// On the giving thread, after its last write to the object.
inline void announce_hand_over([[maybe_unused]] const void *object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(object));
#endif
}

// On the taking thread, before its first use of the object.
inline void take_hand_over([[maybe_unused]] const void *object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(object));
#endif
}

} // namespace vy
