// Full workspace reloads of the local window on a firm's file of 10,000
// projects (9,000 active, 1,000 archived), 2,000 active contracts and 5,000
// notes: for each run the time from the fetch's start (the end of the
// debounce) to the last page applied, the longest stretch in that time during
// which the GUI thread did not get to a 10 ms timer, and the resident memory
// after it. The reload rows of firm_size_bench, on their own and quicker; the
// file is the same cached one (VY_BENCH_CACHE, default build/bench/firm_size_cache).
//
//   build/bench/workspace_reload_bench [runs]      (default 5)
//   VY_BENCH_LOG=1 also prints the cycle's own log lines (per-step fetch timings).
//
// Goals: the median reload at most 120 ms, no GUI-thread gap over 50 ms, at
// most 200 MB resident after the runs.

#include "app/app_context_local.h"
#include "bench_support.h"
#include "firm_workspace.h"
#include "log/log.h"
#include "ui/main_window_single.h"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double kReloadGoalMs = 120;
constexpr double kGapGoalMs = 50;
constexpr double kMemoryGoalMb = 200;

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    const int runs = vy::bench::runs_argument(argc, argv, 5);

    vy::log::logger().set_level(spdlog::level::warn);
    vy::bench::FirmHome home(vy::bench::FirmMix { 10000 }, vy::bench::firm_cache_dir(argv[0]));
    if (!home.ok())
        return 1;
    vy::log::init_logging(false, home.log_dir());
    vy::log::logger().set_level(qEnvironmentVariableIsSet("VY_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
    QApplication app(argc, argv);
    vy::AppContextLocal context;
    if (!context.workspace_session_factory) {
        std::fprintf(stderr, "no workspace database\n");
        return 1;
    }

    vy::MainWindowSingle window(context);
    window.show();
    QCoreApplication::processEvents();
    vy::bench::ReloadTimer reloads(window);

    std::vector<double> totals;
    double longest_gap = 0;
    double resident = 0;
    for (int i = 0; i < runs; ++i) {
        const std::optional<vy::bench::ReloadFigures> run = reloads.reload();
        if (!run)
            return 1;
        const vy::bench::ReloadFigures &f = *run;
        totals.push_back(f.total_ms);
        longest_gap = std::max(longest_gap, f.longest_gap_ms);
        resident = f.resident_mb;
        std::printf("run %d: fetch start to last page applied %.1f ms, longest GUI gap %.1f ms, resident %.1f MB, "
                    "active=%lld archived=%lld contracts=%lld\n",
            i + 1, f.total_ms, f.longest_gap_ms, f.resident_mb, qlonglong(f.active), qlonglong(f.archived),
            qlonglong(f.contracts));
    }
    std::sort(totals.begin(), totals.end());
    const double median = vy::bench::median(totals);
    std::printf("reload ms: min %.1f median %.1f max %.1f (goal: median <= %.0f) %s\n", totals.front(), median,
        totals.back(), kReloadGoalMs, vy::bench::verdict(median <= kReloadGoalMs));
    std::printf("longest GUI gap ms: %.1f (goal: <= %.0f) %s\n", longest_gap, kGapGoalMs,
        vy::bench::verdict(longest_gap <= kGapGoalMs));
    std::printf("resident after the runs: %.1f MB, peak %.1f MB (goal: <= %.0f MB) %s\n", resident,
        vy::bench::peak_resident_mb(), kMemoryGoalMb, vy::bench::memory_verdict(resident <= kMemoryGoalMb));
    window.close();
    return 0;
}
