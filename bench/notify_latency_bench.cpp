// How long another user's new project takes to reach this client: a second
// connection inserts into projects (one insert at a time, waiting for each to
// arrive), and the time runs from just before its INSERT to the change mask
// on the main thread, where WorkspaceRealtime delivers it from its listener.
// Needs the throwaway PostgreSQL cluster:
//   d=$(mktemp -d); bash scripts/test-postgres start $d; source $d/env; build/bench/notify_latency_bench; bash scripts/test-postgres stop $d
// An optional argument sets the number of inserts (default 200).
// Goal: median under 50 ms on loopback.

#include "storage/engine.h"
#include "storage/session.h"
#include "app/workspace_realtime.h"
#include "log/log.h"
#include "modules/project/project_records.h"
#include "org_bench_support.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kArrivalLimit = 5s; // an insert not heard by then counts as lost

// Insert times by row id (written by the inserting thread) and arrival times
// by row id (written on the main thread).
struct Timeline {
    QMutex mutex;
    std::map<qint64, Clock::time_point> inserted;
    std::map<qint64, Clock::time_point> arrived;
};

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int inserts = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 200;
    vy::log::logger().set_level(spdlog::level::warn);

    const auto server = vy::bench::pg_server_or_explain("notify_latency_bench");
    if (!server)
        return 0;
    vy::bench::OrgBenchWorkspace workspace(*server);
    if (!workspace.open())
        return 1;

    Timeline timeline;
    std::counting_semaphore<> heard(0);
    vy::WorkspaceRealtime realtime;
    QObject::connect(&realtime, &vy::WorkspaceRealtime::workspace_data_changed, &app, [&](const QVariantMap &mask) {
        const auto now = Clock::now();
        // The channel carries the whole database; other schemas are not ours.
        if (mask.value(QStringLiteral("source")) != QLatin1String("notify")
            || mask.value(QStringLiteral("table")) != QLatin1String("projects")
            || mask.value(QStringLiteral("op")) != QLatin1String("INSERT")
            || !mask.value(QStringLiteral("raw_payload")).toString().contains(workspace.schema()))
            return;
        {
            QMutexLocker lock(&timeline.mutex);
            timeline.arrived.emplace(mask.value(QStringLiteral("row_id")).toLongLong(), now);
        }
        heard.release();
    });

    std::atomic<bool> inserter_failed { false };
    std::atomic<int> lost { 0 };
    std::thread inserter;
    const auto start_inserting = [&] {
        inserter = std::thread([&] {
            // A connection of its own, as another user's client would have.
            const vy::db::EnginePtr other = vy::db::Engine::postgres(workspace.address());
            try {
                for (int i = 0; i < inserts; ++i) {
                    vy::Project p;
                    p.number = QStringLiteral("03732000001250%1").arg(i, 5, 10, QLatin1Char('0'));
                    p.name = QStringLiteral("Поставка расходных материалов, лот %1").arg(i);
                    const auto t0 = Clock::now();
                    vy::db::Session s(other);
                    vy::insert_project(s, p);
                    s.commit();
                    {
                        QMutexLocker lock(&timeline.mutex);
                        timeline.inserted.emplace(p.id, t0);
                    }
                    if (!heard.try_acquire_for(kArrivalLimit))
                        ++lost;
                    // A short pause, so the listener is back in its wait as between real edits.
                    std::this_thread::sleep_for(2ms);
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "insert failed: %s\n", e.what());
                inserter_failed = true;
            }
            other->dispose();
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    };

    QObject::connect(&realtime, &vy::WorkspaceRealtime::workspace_notify_status_changed, &app, [&](bool active) {
        if (active && !inserter.joinable())
            start_inserting();
    });
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, &app, [&] {
        if (!inserter.joinable()) {
            std::fprintf(stderr, "the listener did not start listening within 20 s\n");
            QCoreApplication::exit(1);
        }
    });
    give_up.start(20000);

    realtime.apply(workspace.factory(), workspace.address());
    const int rc = app.exec();
    if (inserter.joinable())
        inserter.join();
    realtime.stop_and_wait();
    if (rc != 0 || inserter_failed)
        return 1;

    std::vector<double> latencies;
    for (const auto &[id, t0] : timeline.inserted) {
        const auto it = timeline.arrived.find(id);
        if (it != timeline.arrived.end())
            latencies.push_back(std::chrono::duration<double, std::milli>(it->second - t0).count());
    }
    std::printf("inserts: %d, heard: %zu, lost (not heard within %lld s): %d\n", inserts, latencies.size(),
        qlonglong(std::chrono::duration_cast<std::chrono::seconds>(kArrivalLimit).count()), lost.load());
    if (latencies.empty())
        return 1;
    const double median = percentile(latencies, 0.5);
    std::printf("insert -> change mask on the main thread: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms\n",
        median, percentile(latencies, 0.9), percentile(latencies, 0.0), percentile(latencies, 1.0));
    std::printf("median goal: < 50 ms %s\n", median < 50.0 ? "OK" : "SLOW");
    return 0;
}
