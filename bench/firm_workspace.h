#pragma once

// A firm's workspace at its real size, for the benchmarks: a mix of projects,
// contracts and notes scaled from the number of projects, seeded once into a
// cached SQLite file; a private home whose guest file is a copy of it; and the
// timing of the local window's full reloads on it.

#include "storage/session.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>
#include <optional>

struct sqlite3;

namespace vy {
class MainWindowSingle;
}

namespace vy::bench {

// 90 % active and 10 % archived projects, contracts for a fifth and notes for
// half as many as there are projects (at 10k: 9,000 + 1,000, 2,000, 5,000).
struct FirmMix {
    int projects = 10000;

    int archived() const { return projects / 10; }
    int active() const { return projects - archived(); }
    int contracts() const { return projects / 5; }
    int notes() const { return projects / 2; }
    // "1k", "10k", "100k", or the number.
    QString label() const;
    // "1k", "10k", "100k" or a number of projects (at least 10).
    static std::optional<FirmMix> parse(const QString &text);
};

// Writes the mix into an empty workspace in one transaction. Contract ends
// and contract deadlines count from the day of seeding.
void seed_firm_workspace(const db::SessionFactory &factory, const FirmMix &mix);

// The seeded file of `mix` in `cache_dir`, seeded there the first time (which
// is said on stdout) and reused after. Its name holds the size and a hash of
// the schema a new file gets from the program, so a schema change seeds anew.
QString cached_firm_file(const FirmMix &mix, const QString &cache_dir);

// VY_BENCH_CACHE when set, else "firm_size_cache" beside `program` (argv[0]).
QString firm_cache_dir(const char *program);

// The yardstick of a store's read: a read-only connection of the SQLite C API
// alone on a file, kept open between reads as the store's engine keeps its own.
class PlainSqliteFile {
public:
    explicit PlainSqliteFile(const QString &path);
    ~PlainSqliteFile();
    PlainSqliteFile(const PlainSqliteFile &) = delete;
    PlainSqliteFile &operator=(const PlainSqliteFile &) = delete;

    bool ok() const { return m_db != nullptr; }
    // Reads the rows of `sql`, each copied into a QVariantList (text as
    // QString), and gives their number; -1 when the statement fails.
    int read_rows(const QString &sql);

private:
    sqlite3 *m_db = nullptr;
};

// A private home (test::Sandbox) whose data directory holds a copy of the
// firm file of `mix` (cached_firm_file in `cache_dir`) as the guest file, and
// the program's log folder. Programs started with environment() run the local
// edition in the same home. Made before anything reads the settings store.
class FirmHome {
public:
    FirmHome(const FirmMix &mix, const QString &cache_dir);

    bool ok() const { return m_ok; }
    const QString &guest_file() const { return m_guest_file; }
    QString log_dir() const { return m_sandbox.file(QStringLiteral("logs")); }
    QProcessEnvironment environment() const;

private:
    test::Sandbox m_sandbox;
    QString m_guest_file;
    bool m_ok = false;
};

// Runs the event loop for 600 ms, past the stores' half-second caches, so
// that the next read of a page or a reload reads the file as a user's would.
void wait_past_store_caches();

// Resident memory of this process now (VmRSS) and at its peak (VmHWM), in MB.
double resident_mb();
double peak_resident_mb();

struct ReloadFigures {
    double total_ms = 0; // the fetch's start (end of the debounce) to the last page applied
    double longest_gap_ms = 0; // the GUI thread's longest wait for a 10 ms tick meanwhile
    double resident_mb = 0; // after the run
    qsizetype active = 0; // projects, archived projects and contracts the cycle holds after it
    qsizetype archived = 0;
    qsizetype contracts = 0;
};

// Full reloads of a window's cycle, one at a time, as the menu's "Обновить"
// asks for them.
class ReloadTimer {
public:
    explicit ReloadTimer(MainWindowSingle &window);

    // Waits past the stores' half-second caches, so that the run reads the
    // file, then reloads and waits for the end of the run; nothing (and a
    // line on stderr) when the run does not end within ten minutes.
    std::optional<ReloadFigures> reload();

private:
    double now_ms() const { return double(m_clock.nsecsElapsed()) / 1e6; }

    MainWindowSingle &m_window;
    QElapsedTimer m_clock;
    QTimer m_tick;
    bool m_measuring = false;
    double m_last_tick_ms = 0;
    double m_longest_gap_ms = 0;
    double m_run_start_ms = 0;
    double m_run_end_ms = 0;
};

} // namespace vy::bench
