// Listing all projects through the store, uncached and cached, against a
// plain QSqlQuery read of the same rows, on a warm SQLite file.
//   build/bench/project_list_bench [runs]
// Goals: the first (uncached) read within 2x of the plain read; a cached
// read under 1 ms.

#include "bench_support.h"
#include "app/db/aware_datetime.h"
#include "app/db/base.h"
#include "app/db/session.h"
#include "log/log.h"
#include "modules/project/project_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kProjects = 10000;



} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 15;
    vy::log::logger().set_level(spdlog::level::warn);

    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("projects.db"));
    vy::register_project_tables();
    const vy::db::EnginePtr engine = vy::db::Engine::sqlite(file);
    vy::db::Base::create_all(engine);
    vy::bench::fill_sample_projects(engine, kProjects);

    // The clock moves only when the bench says so: a jump of a second makes
    // the next read miss the cache.
    qint64 fake_ms = 0;
    vy::db::SessionFactory factory(engine);
    vy::ProjectModel model(factory, [&fake_ms] { return fake_ms; });

    QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw_bench"));
    raw.setDatabaseName(file);
    if (!raw.open()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
        return 1;
    }
    const auto raw_read = [&raw] {
        QSqlQuery q(raw);
        q.setForwardOnly(true);
        q.exec(QStringLiteral("SELECT * FROM projects ORDER BY created_at, id"));
        const int columns = q.record().count();
        QList<QVariantList> rows;
        while (q.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row << q.value(i);
            rows << row;
        }
        return rows.size();
    };

    // Warm the file, the page cache and both connections.
    const qsizetype listed = model.get_all_projects(true)->size();
    const int raw_rows = raw_read();
    if (listed != kProjects || raw_rows != kProjects) {
        std::fprintf(stderr, "expected %d rows, store %lld, raw %d\n", kProjects, qlonglong(listed), raw_rows);
        return 1;
    }

    // Interleaved runs; the ratio is taken per run, so a busy machine slows
    // both sides of each pair alike.
    std::vector<double> first_ms, cached_ms, raw_ms, ratios;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        fake_ms += 1000;
        timer.start();
        const qsizetype n = model.get_all_projects(true)->size();
        first_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.start();
        const qsizetype c = model.get_all_projects(true)->size();
        cached_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.start();
        const int m = raw_read();
        raw_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        ratios.push_back(first_ms.back() / raw_ms.back());
        if (n != kProjects || c != kProjects || m != kProjects)
            return 1;
    }
    const double ratio = vy::bench::median(ratios);
    const double cached = *std::max_element(cached_ms.begin(), cached_ms.end());
    std::printf("projects listed: %d, runs: %d\n", kProjects, runs);
    std::printf("store get_all_projects, first read: %.2f ms (median)\n", vy::bench::median(first_ms));
    std::printf("store get_all_projects, cached:     %.4f ms (slowest of runs; goal: < 1 ms) %s\n", cached,
        cached < 1.0 ? "OK" : "SLOW");
    std::printf("plain QSqlQuery read:               %.2f ms (median)\n", vy::bench::median(raw_ms));
    std::printf("ratio first/plain: %.2f (median of runs; goal: <= 2.00) %s\n", ratio, ratio <= 2.0 ? "OK" : "SLOW");
    raw.close();
    raw = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("raw_bench"));
    engine->dispose();
    return 0;
}
