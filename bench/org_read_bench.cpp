// Reading 10,000 projects of an organisation workspace the way a window
// reloads them: ProjectModel::get_all_projects in a job of the task pool,
// timed from submit() to its result back on the main thread, against psql
// reading the same rows (process start, connection and all) in the same run.
// Needs the throwaway PostgreSQL cluster:
//   d=$(mktemp -d); bash scripts/test-postgres start $d; source $d/env; build/bench/org_read_bench; bash scripts/test-postgres stop $d
// An optional argument sets the number of runs (default 15).
// Goal: the pool read within 3x of psql (median of the per-run ratios).

#include "bench_support.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "log/log.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_model.h"
#include "modules/project/project_records.h"
#include "org_bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int kProjects = 10000;



// The store's read in a pool job; the row count when the result is back on
// this thread, nothing after an error.
std::optional<qlonglong> pool_read(vy::ProjectModel &model)
{
    QEventLoop loop;
    std::optional<qlonglong> rows;
    const vy::TaskHandlePtr handle
        = vy::submit([&model] { return QVariant(qlonglong(model.get_all_projects(true)->size())); },
            QStringLiteral("org-read-bench"));
    QObject::connect(handle.get(), &vy::TaskHandle::result, &loop, [&](const QVariant &, const QVariant &value) {
        rows = value.toLongLong();
        loop.quit();
    });
    QObject::connect(handle.get(), &vy::TaskHandle::error, &loop, [&](const QVariant &, const vy::TaskError &e) {
        std::fprintf(stderr, "pool read failed: %s\n", qPrintable(e.message));
        loop.quit();
    });
    loop.exec();
    return rows;
}

// psql reading every column of the same rows in the same order, unaligned
// and without headers; the number of lines it printed, or -1. The server's
// own binary when installed: /usr/bin/psql may be a version-picking wrapper
// script whose start-up is no part of reading rows.
QString psql_program()
{
    const QString server_binary = QStringLiteral("/usr/lib/postgresql/15/bin/psql");
    return QFileInfo(server_binary).isExecutable() ? server_binary : QStringLiteral("psql");
}

qlonglong psql_read(const vy::bench::OrgBenchWorkspace &workspace)
{
    const auto &pg = workspace.server();
    QProcess psql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), pg.owner_password);
    psql.setProcessEnvironment(env);
    const QString table = vy::db::quote_identifier(workspace.schema()) + QStringLiteral(".projects");
    psql.start(psql_program(),
        { QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-h"),
            pg.host, QStringLiteral("-p"), QString::number(pg.port), QStringLiteral("-U"), pg.owner_user,
            QStringLiteral("-d"), pg.database, QStringLiteral("-c"),
            QStringLiteral("SELECT * FROM %1 ORDER BY created_at, id").arg(table) });
    if (!psql.waitForFinished(60000) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
        std::fprintf(stderr, "psql failed: %s\n", psql.readAllStandardError().constData());
        return -1;
    }
    return psql.readAllStandardOutput().count('\n');
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 15;
    vy::log::logger().set_level(spdlog::level::warn);

    const auto server = vy::bench::pg_server_or_explain("org_read_bench");
    if (!server)
        return 0;
    vy::bench::OrgBenchWorkspace workspace(*server);
    if (!workspace.open())
        return 1;
    QElapsedTimer timer;
    timer.start();
    vy::bench::fill_sample_projects(workspace.engine(), kProjects);
    std::printf("filled %d projects in %.1f s\n", kProjects, double(timer.elapsed()) / 1000.0);

    // The clock moves only when the bench says so: a jump of a second makes
    // the next read miss the cache. Pool workers read it too.
    std::atomic<qint64> fake_ms { 0 };
    vy::ProjectModel model(workspace.factory(), [&fake_ms] { return fake_ms.load(); });

    // Warm the server's cache, the pool's workers and their connections.
    for (int i = 0; i < 3; ++i) {
        fake_ms += 1000;
        const auto listed = pool_read(model);
        const qlonglong printed = psql_read(workspace);
        if (listed != kProjects || printed != kProjects) {
            std::fprintf(stderr, "expected %d rows, store %lld, psql %lld\n", kProjects, listed.value_or(-1), printed);
            vy::shutdown_thread_pool(10000);
            return 1;
        }
    }

    // Interleaved runs; the ratio is taken per run, so a busy machine slows
    // both sides of each pair alike.
    std::vector<double> pool_ms, direct_ms, psql_ms, ratios;
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
        fake_ms += 1000;
        timer.start();
        const auto listed = pool_read(model);
        pool_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.start();
        const qlonglong printed = psql_read(workspace);
        psql_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        ratios.push_back(pool_ms.back() / psql_ms.back());
        // For the breakdown only: the same read without the pool.
        fake_ms += 1000;
        timer.start();
        const qsizetype direct = model.get_all_projects(true)->size();
        direct_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        failed = listed != kProjects || printed != kProjects || direct != kProjects;
    }
    vy::shutdown_thread_pool(10000);
    if (failed)
        return 1;

    const double ratio = vy::bench::median(ratios);
    std::printf("projects read: %d, runs: %d\n", kProjects, runs);
    std::printf("pool job get_all_projects (submit -> result on main thread): %.2f ms (median), %.2f..%.2f ms\n",
        vy::bench::median(pool_ms), *std::min_element(pool_ms.begin(), pool_ms.end()),
        *std::max_element(pool_ms.begin(), pool_ms.end()));
    std::printf("  the same read on the main thread, no pool:                 %.2f ms (median)\n", vy::bench::median(direct_ms));
    std::printf("%s -A -t -c (start, connect, read, print)\n", qPrintable(psql_program()));
    std::printf("                                                             %.2f ms (median), %.2f..%.2f ms\n",
        vy::bench::median(psql_ms), *std::min_element(psql_ms.begin(), psql_ms.end()),
        *std::max_element(psql_ms.begin(), psql_ms.end()));
    std::printf("ratio pool/psql: %.2f (median of runs; goal: <= 3.00) %s\n", ratio, ratio <= 3.0 ? "OK" : "SLOW");
    return 0;
}
