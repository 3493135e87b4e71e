// One full workspace reload of the local window on a large SQLite file:
// 10,000 projects (9,000 active, 1,000 archived), 2,000 active contracts and
// 5,000 notes. Measures, for each run, the time from the fetch's start (the
// end of the debounce) to the last page applied, the longest stretch in that
// time during which the GUI thread did not get to a 10 ms timer, and at the
// end the peak resident memory of the process holding the window and its data.
//
//   build/bench/workspace_reload_bench [runs]      (default 5)
//   VY_BENCH_LOG=1 also prints the cycle's own log lines (per-step fetch timings).
//
// Goals: a reload under 300 ms, no GUI-thread gap over 50 ms, peak RSS under 200 MB.

#include "app/app_context_local.h"
#include "app/db/session.h"
#include "app/local_settings.h"
#include "bench_support.h"
#include "log/log.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"
#include "test_support.h"
#include "ui/main_window_single.h"
#include "ui/workspace_reload.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kActive = 9000;
constexpr int kArchived = 1000;
constexpr int kContracts = 2000;
constexpr int kNotes = 5000;

void seed(const vy::db::SessionFactory &factory)
{
    vy::db::Session s = factory.open();
    const QDate base(2025, 3, 3);
    const QTimeZone msk(3 * 3600);
    std::vector<qint64> ids;
    ids.reserve(kActive + kArchived);
    for (int i = 0; i < kActive + kArchived; ++i) {
        vy::Project p;
        p.number = QStringLiteral("03731000001250%1").arg(i, 5, 10, QLatin1Char('0'));
        p.name = QStringLiteral("Поставка товаров для нужд учреждения № %1").arg(i);
        p.status = i < kActive ? (i % 5 == 0 ? vy::statuses::EXECUTING : vy::statuses::NEW) : vy::statuses::ARCHIVED;
        p.archived = i >= kActive;
        p.customer_name = QStringLiteral("ГБУЗ «Городская больница № %1»").arg(i % 300);
        p.city = QStringLiteral("Москва");
        p.inn = QStringLiteral("77%1").arg(i % 10000000, 8, 10, QLatin1Char('0'));
        p.platform = QStringLiteral("РТС-тендер");
        p.tender_type = QStringLiteral("Электронный аукцион");
        p.nmck = QStringLiteral("%1 000,00").arg(100 + i % 9000);
        p.start_date = base.addDays(i % 120);
        p.submission_end = QDateTime(base.addDays(i % 120 + 10), QTime(10, 0), msk);
        p.application_deadline = base.addDays(i % 120 + 9);
        p.tender_date = QDateTime(base.addDays(i % 120 + 12), QTime(9, 0), msk);
        p.result_date = base.addDays(i % 120 + 14);
        p.contract_deadline = QDate::currentDate().addDays(i % 20);
        ids.push_back(vy::insert_project(s, p));
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < kContracts; ++i) {
        s.exec(QStringLiteral("INSERT INTO contracts (project_id, contract_number, date_end, status, contract_price, "
                              "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            { ids.at(size_t(i * 4)), QStringLiteral("K-%1").arg(i), QDate::currentDate().addDays(i % 40),
                QStringLiteral("Исполнение контракта"), 1000.0 + i, true, now, now });
    }
    for (int i = 0; i < kNotes; ++i) {
        s.exec(QStringLiteral("INSERT INTO notes (\"date\", \"text\") VALUES (?, ?)"),
            { base.addDays(i % 200), QStringLiteral("Заметка %1: позвонить заказчику").arg(i) });
    }
    s.commit();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    vy::test::Sandbox sandbox;
    vy::log::init_logging(false, sandbox.file(QStringLiteral("logs")));
    vy::log::logger().set_level(qEnvironmentVariableIsSet("VY_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
    vy::set_data_directory(sandbox.file(QStringLiteral("data")));
    vy::AppContextLocal context;
    QApplication app(argc, argv);
    if (!context.workspace_session_factory) {
        std::fprintf(stderr, "no workspace database\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    seed(*context.workspace_session_factory);
    std::printf("seeded %d projects, %d contracts, %d notes in %lld ms\n", kActive + kArchived, kContracts, kNotes,
        clock.elapsed());

    vy::MainWindowSingle window(context);
    window.show();
    QCoreApplication::processEvents();
    vy::WorkspaceReloadController &cycle = window.reload_controller();

    // The GUI thread's longest wait for a 10 ms tick while a run is under way.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    qint64 last_tick = 0;
    qint64 longest_gap = 0;
    bool measuring = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (measuring)
            longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
    });
    tick.start();

    qint64 run_start = 0;
    qint64 run_end = 0;
    QObject::connect(&cycle, &vy::WorkspaceReloadController::run_started, [&] {
        run_start = clock.elapsed();
        last_tick = run_start;
        longest_gap = 0;
        measuring = true;
    });
    QObject::connect(&cycle, &vy::WorkspaceReloadController::run_finished, [&] {
        run_end = clock.elapsed();
        measuring = false;
        // The last tick before the end may still be the longest gap.
        longest_gap = std::max(longest_gap, run_end - last_tick);
    });

    std::vector<qint64> totals;
    std::vector<qint64> gaps;
    for (int i = 0; i < runs; ++i) {
        // Past the stores' half-second caches, so every run reads the file.
        QEventLoop pause;
        QTimer::singleShot(600, &pause, &QEventLoop::quit);
        pause.exec();

        QEventLoop done;
        QObject::connect(&cycle, &vy::WorkspaceReloadController::run_finished, &done, &QEventLoop::quit);
        window.reload_all_data(QStringLiteral("bench"));
        done.exec();
        totals.push_back(run_end - run_start);
        gaps.push_back(longest_gap);
        std::printf("run %d: fetch start to last page applied %lld ms, longest GUI gap %lld ms, active=%lld "
                    "archived=%lld contracts=%lld\n",
            i + 1, run_end - run_start, longest_gap, qint64(cycle.cached_active_projects().size()),
            qint64(cycle.cached_archived_projects().size()), qint64(cycle.cached_contracts().size()));
    }
    std::sort(totals.begin(), totals.end());
    std::printf("reload ms: min %lld median %lld max %lld (goal < 300)\n", totals.front(), totals[totals.size() / 2],
        totals.back());
    std::printf("longest GUI gap ms: %lld (goal <= 50)\n", *std::max_element(gaps.begin(), gaps.end()));
    std::printf("peak RSS: %.1f MB (goal < 200)\n", double(vy::bench::peak_rss_kb()) / 1024.0);
    window.close();
    return 0;
}
