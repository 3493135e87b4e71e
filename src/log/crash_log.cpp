/*
 * Writes time-stamped lines to one log file through a raw descriptor, with one path for ordinary
 * code and another for signal handlers. Both turn seconds into a date with the same arithmetic,
 * but only the ordinary path asks the system for the local offset, which it stores for the other.
 * Until open_file has succeeded, writes are dropped without an error.
 */
#include "log/crash_log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <QFile>

namespace vy::log::crash {

namespace {

std::atomic<int> g_fd { -1 };
// Local time's offset from UTC in seconds, refreshed by every ordinary write,
// because a signal handler cannot ask the time-zone rules.
std::atomic<long> g_utc_offset { 0 };

constexpr std::size_t STAMP_SIZE = 23; // YYYY-MM-DD HH:MM:SS.mmm

// write may take only part of the data, so the loop goes on with the rest. An interrupted call is
// repeated; any other error gives up what is left.
void write_all(int fd, const char *data, std::size_t size) noexcept
{
    while (size > 0) {
#if defined(_WIN32)
        const int n = ::_write(fd, data, unsigned(size));
#else
        const ssize_t n = ::write(fd, data, size);
#endif
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= std::size_t(n);
    }
}

struct Civil {
    long year;
    unsigned month, day, hour, minute, second, millis;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil to_civil(long long seconds, unsigned millis) noexcept
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative rest. For -1 second,
    // day 0 and rest -1 become day -1 and 86399, which is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day zero from 1970-01-01 to 0000-03-01, so that a leap day falls at the end of the
    // counted year.
    days += 719468;
    // An era is 400 years or 146097 days, after which the calendar repeats. Taking off 146096
    // first makes the division round down for negative days.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so January and February are 10 and 11 of the year before, and
    // the year below gains 1 for them. For 1970-01-01, days is 719468, era 4, doe 135080, yoe 369,
    // doy 306 and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long year = long(yoe) + long(era) * 400 + (month <= 2 ? 1 : 0);
    return Civil { year, month, day, unsigned(rest / 3600), unsigned(rest % 3600 / 60), unsigned(rest % 60), millis };
}

// Writes STAMP_SIZE characters for a four-digit year, with no terminating zero, and returns the
// position after the last one.
char *append_stamp(char *out, const Civil &c) noexcept
{
    out = append_number(out, (unsigned long)(c.year), 4);
    *out++ = '-';
    out = append_number(out, c.month, 2);
    *out++ = '-';
    out = append_number(out, c.day, 2);
    *out++ = ' ';
    out = append_number(out, c.hour, 2);
    *out++ = ':';
    out = append_number(out, c.minute, 2);
    *out++ = ':';
    out = append_number(out, c.second, 2);
    *out++ = '.';
    return append_number(out, c.millis, 3);
}

// Wall-clock seconds and milliseconds; async-signal-safe.
void now(long long &seconds, unsigned &millis) noexcept
{
#if defined(_WIN32)
    timespec ts {};
    timespec_get(&ts, TIME_UTC);
#else
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
#endif
    seconds = ts.tv_sec;
    // Truncates, so 999999999 ns gives 999 and the value fits the three digits of the stamp.
    millis = unsigned(ts.tv_nsec / 1000000);
}

// Also refreshes the offset the signal path uses.
char *append_local_stamp(char *out) noexcept
{
    long long seconds = 0;
    unsigned millis = 0;
    now(seconds, millis);
    const auto t = std::time_t(seconds);
    std::tm local {};
#if defined(_WIN32)
    if (localtime_s(&local, &t) == 0) {
        long tz = 0;
        _get_timezone(&tz);
        // _get_timezone gives the seconds from local standard time to UTC, hence the changed sign:
        // at UTC+1 it gives -3600, which becomes 3600, or 7200 in summer time.
        g_utc_offset = -tz + (local.tm_isdst > 0 ? 3600 : 0);
    }
#else
    if (localtime_r(&t, &local))
        g_utc_offset = local.tm_gmtoff;
#endif
    // to_civil knows no time zones, so the seconds are shifted first. If the conversion above
    // failed, the last stored offset is used.
    return append_stamp(out, to_civil(seconds + g_utc_offset.load(), millis));
}

} // namespace

// Collects the digits lowest first, pads with zeros and copies them out backwards: 7 with
// min_digits 3 is held as 7, 0, 0 and written as 007. A longer number is written in full. The
// caller provides the room, and no terminating zero is added.
char *append_number(char *out, unsigned long value, int min_digits) noexcept
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < int(sizeof digits));
    while (n < min_digits && n < int(sizeof digits))
        digits[n++] = '0';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

bool open_file(const QString &path)
{
#if defined(_WIN32)
    const int fd = ::_wopen(reinterpret_cast<const wchar_t *>(path.utf16()),
        _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // Owner only: stack dumps and Qt messages may name accounts and hosts. A
    // file left by an earlier run keeps its mode through O_TRUNC, so it is
    // narrowed as well.
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        (void)::fchmod(fd, 0600);
#endif
    if (fd < 0)
        return false;
    // The new descriptor is in place before the old one is closed, so a writer that reads g_fd
    // from here on gets the new file.
    const int previous = g_fd.exchange(fd);
    if (previous >= 0) {
#if defined(_WIN32)
        ::_close(previous);
#else
        ::close(previous);
#endif
    }
    return true;
}

bool is_open() noexcept
{
    return g_fd.load() >= 0;
}

int descriptor() noexcept
{
    return g_fd.load();
}

void write_line(std::string_view message) noexcept
{
    const int fd = g_fd.load();
    if (fd < 0)
        return;
    try {
        // The stamp is written straight into the string, and the resize then cuts it to the length
        // really used.
        std::string line(STAMP_SIZE + 3, ' ');
        char *end = append_local_stamp(line.data());
        line.resize(std::size_t(end - line.data()));
        line += " | ";
        line.append(message);
        line += '\n';
        // The line is built whole and handed over at once, so lines of several threads do not mix
        // as long as the system takes each in one piece.
        write_all(fd, line.data(), line.size());
    } catch (...) {
        // Out of memory: the line is dropped, the caller goes on.
    }
}

// Uses a stack buffer and the stored offset, because the interrupted thread may be inside the
// allocator or the time-zone code and hold their locks.
void write_line_from_signal(const char *message) noexcept
{
    const int fd = g_fd.load();
    if (fd < 0)
        return;
    char line[512];
    long long seconds = 0;
    unsigned millis = 0;
    now(seconds, millis);
    char *out = append_stamp(line, to_civil(seconds + g_utc_offset.load(), millis));
    // Keeps one byte for the newline. Stamp and separator take 26 of the 512 bytes, so up to 485
    // characters of the message fit and the rest is cut.
    char *const limit = line + sizeof line - 1;
    for (const char *p = " | "; *p; ++p)
        *out++ = *p;
    for (const char *p = message; *p && out < limit; ++p)
        *out++ = *p;
    *out++ = '\n';
    write_all(fd, line, std::size_t(out - line));
}

// Adds neither stamp nor newline, so the caller's text must bring its own line ends.
void write_raw(const char *data, std::size_t size) noexcept
{
    const int fd = g_fd.load();
    if (fd >= 0)
        write_all(fd, data, size);
}

void write_raw(const char *text) noexcept
{
    write_raw(text, std::strlen(text));
}

} // namespace vy::log::crash
