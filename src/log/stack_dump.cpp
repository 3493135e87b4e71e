/*
 * Writes the stacks of the process's threads into the crash log. prepare_stack_dumps has to run
 * first, as it installs the handler and sets g_dump_signal; while that is 0, dump_all_stacks
 * covers the calling thread alone. For the others it names one thread at a time in g_target,
 * signals it and polls g_answered until that thread's handler has written its own frames. g_busy
 * holds back a second dump for a limited time.
 */
#include "log/stack_dump.h"

#include "log/crash_log.h"

#include <atomic>
#include <cerrno>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define VY_HAVE_BACKTRACE 1
#endif

#if defined(__linux__)
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#define VY_HAVE_THREAD_LIST 1
#endif

namespace vy::log::crash {

namespace {

constexpr int MAX_FRAMES = 64;

#if defined(VY_HAVE_THREAD_LIST)

// 0 means that no handler is installed, so no thread may be signalled.
int g_dump_signal = 0;
// Id of the thread whose turn it is; 0 means nobody, so a handler that starts late writes nothing.
std::atomic<long> g_target { 0 };
std::atomic<bool> g_answered { false };
std::atomic<bool> g_busy { false };

// "Thread 1234 (name):" — the name from /proc, read with plain system calls.
void write_thread_header(const char *prefix, long tid) noexcept
{
    char line[160];
    char *out = line;
    for (const char *p = prefix; *p; ++p)
        *out++ = *p;
    out = append_number(out, (unsigned long)(tid));
    *out++ = ' ';
    *out++ = '(';

    char path[64] = "/proc/self/task/";
    // The literal is 16 characters long, so the id goes right after its last slash: 1234 gives
    // /proc/self/task/1234/comm.
    char *q = append_number(path + 16, (unsigned long)(tid));
    for (const char *p = "/comm"; *p; ++p)
        *q++ = *p;
    *q = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char name[32];
        const ssize_t n = ::read(fd, name, sizeof name);
        ::close(fd);
        for (ssize_t i = 0; i < n && name[i] != '\n'; ++i)
            *out++ = name[i];
    }
    for (const char *p = "):\n"; *p; ++p)
        *out++ = *p;
    write_raw(line, std::size_t(out - line));
}

void on_dump_signal(int, siginfo_t *, void *) noexcept
{
    // The signal can land between a failed call and the errno check in the interrupted code.
    const int saved_errno = errno;
    if (g_target.load() == current_thread_id()) {
        dump_current_stack();
        g_answered.store(true);
    }
    errno = saved_errno;
}

void dump_thread(long tid) noexcept
{
    write_thread_header("Thread ", tid);
    // Cleared before the target is named, so the answer to this request cannot be erased.
    g_answered.store(false);
    g_target.store(tid);
    bool answered = false;
    // tgkill fails at once when the thread has already ended, and the wait is skipped.
    if (::syscall(SYS_tgkill, long(::getpid()), tid, g_dump_signal) == 0) {
        for (int waited = 0; waited < 1000 && !answered; ++waited) {
            pause_ms(1);
            answered = g_answered.load();
        }
    }
    g_target.store(0);
    if (!answered)
        write_raw("  (no answer)\n");
}

// Matches the kernel's getdents64 record: the name starts at byte 19 (8+8+2+1) and runs past
// d_name[1] to its terminating zero.
struct LinuxDirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void dump_other_threads(long self) noexcept
{
    if (g_dump_signal == 0)
        return;
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long pos = 0; pos < n;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buf + pos);
            // Advances before the digit test, because "." and ".." take the continue and would
            // otherwise be read forever.
            pos += entry->d_reclen;
            long tid = 0;
            const char *p = entry->d_name;
            if (*p < '0' || *p > '9')
                continue;
            for (; *p >= '0' && *p <= '9'; ++p)
                tid = tid * 10 + (*p - '0');
            if (tid != self) {
                write_raw("\n");
                dump_thread(tid);
            }
        }
    }
    ::close(dir);
}

#endif // VY_HAVE_THREAD_LIST

} // namespace

long current_thread_id() noexcept
{
#if defined(VY_HAVE_THREAD_LIST)
    return long(::syscall(SYS_gettid));
#else
    return 0;
#endif
}

void pause_ms(long ms) noexcept
{
#if defined(VY_HAVE_THREAD_LIST)
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep puts the unslept rest back into ts, so an
    // interrupted sleep resumes instead of starting over.
    timespec ts { ms / 1000, (ms % 1000) * 1000000L };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
#else
    (void)ms;
#endif
}

bool prepare_stack_dumps() noexcept
{
#if defined(VY_HAVE_BACKTRACE)
    // The first backtrace() loads the unwinder library; do it now, not in a crash.
    void *frames[4];
    ::backtrace(frames, 4);
#endif
#if defined(VY_HAVE_THREAD_LIST)
    if (g_dump_signal != 0)
        return true;
    const int sig = SIGRTMIN + 6;
    struct sigaction sa { };
    sa.sa_sigaction = on_dump_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    if (::sigaction(sig, &sa, nullptr) != 0)
        return false;
    g_dump_signal = sig;
    return true;
#else
    return false;
#endif
}

void dump_current_stack() noexcept
{
#if defined(VY_HAVE_BACKTRACE)
    void *frames[MAX_FRAMES];
    const int n = ::backtrace(frames, MAX_FRAMES);
    const int fd = descriptor();
    if (fd >= 0 && n > 0)
        ::backtrace_symbols_fd(frames, n, fd);
#else
    write_raw("  (stack walking is not available on this system)\n");
#endif
}

void dump_all_stacks() noexcept
{
#if defined(VY_HAVE_THREAD_LIST)
    // A crash during a periodic dump waits a little, then writes regardless.
    bool owner = false;
    for (int waited = 0; waited < 3000; ++waited) {
        // A failed exchange overwrites expected with true, hence the reset in every round.
        bool expected = false;
        if (g_busy.compare_exchange_strong(expected, true)) {
            owner = true;
            break;
        }
        pause_ms(1);
    }
    const long self = current_thread_id();
    write_thread_header("Current thread ", self);
    dump_current_stack();
    dump_other_threads(self);
    // A caller that gave up waiting must leave the flag to the dump that holds it.
    if (owner)
        g_busy.store(false);
#else
    write_raw("Current thread:\n");
    dump_current_stack();
#endif
}

} // namespace vy::log::crash
