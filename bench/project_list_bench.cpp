// Listing all projects through the store, uncached and cached, against a
// plain QSqlQuery read of the same rows, on a warm SQLite file; then the
// project list page showing those 10,000 projects (offscreen unless
// QT_QPA_PLATFORM says otherwise).
//   build/bench/project_list_bench [runs]
// Goals: the first (uncached) read within 2x of the plain read; a cached
// read under 1 ms; the page's load with its first paint under 250 ms, a sort
// by the end of submission under 150 ms, scrolling by one page under 16 ms a
// frame.

#include "storage/session.h"
#include "bench_support.h"
#include "log/log.h"
#include "modules/project/view/project_list_widget.h"
#include "modules/project/project_model.h"
#include "modules/project/view/project_table_model.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <vector>

using vy::bench::elapsed_ms;

namespace {

constexpr int kProjects = 10000;
constexpr int kScrollFrames = 60;

const char *verdict(double value, double goal)
{
    return value < goal ? "OK" : "SLOW";
}

// The page as the window feeds it after a reload: a prepared list, no
// database reads. Each run starts from an empty page.
void bench_page(const QList<vy::Project> &projects, int runs)
{
    using Col = vy::ProjectTableModel::Column;
    vy::ProjectListWidget page(std::nullopt, nullptr, nullptr, true);
    page.resize(1400, 800);
    page.show();
    QApplication::processEvents();
    QTableView *table = page.table();
    QScrollBar *bar = table->verticalScrollBar();

    std::vector<double> load_ms, sort_ms, frame_ms;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        page.clear_projects();
        QApplication::processEvents();

        timer.start();
        page.apply_projects(projects);
        page.repaint();
        load_ms.push_back(elapsed_ms(timer));

        timer.start();
        table->sortByColumn(Col::COL_SUBMISSION_END, Qt::AscendingOrder);
        table->viewport()->repaint();
        sort_ms.push_back(elapsed_ms(timer));

        bar->setValue(0);
        for (int f = 0; f < kScrollFrames; ++f) {
            timer.start();
            bar->setValue(bar->value() + bar->pageStep());
            table->viewport()->repaint();
            frame_ms.push_back(elapsed_ms(timer));
        }
        if (table->model()->rowCount() != projects.size())
            std::fprintf(
                stderr, "page shows %d rows, expected %lld\n", table->model()->rowCount(), qlonglong(projects.size()));
    }
    const double load = vy::bench::median(load_ms);
    const double sort = vy::bench::median(sort_ms);
    const double frame = vy::bench::median(frame_ms);
    std::printf(
        "page: %lld projects, %d runs, %d scroll frames a run\n", qlonglong(projects.size()), runs, kScrollFrames);
    std::printf("page load + first paint:   %.2f ms (median; goal: < 250 ms) %s\n", load, verdict(load, 250));
    std::printf("sort by end of submission: %.2f ms (median; goal: < 150 ms) %s\n", sort, verdict(sort, 150));
    std::printf("scroll one page, a frame:  %.2f ms (median; goal: < 16 ms) %s\n", frame, verdict(frame, 16));
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QApplication app(argc, argv);
    const int runs = vy::bench::runs_argument(argc, argv, 15);
    vy::log::logger().set_level(spdlog::level::warn);

    vy::bench::SampleProjectFile file(kProjects);
    if (!file.plain_open())
        return 1;

    // The clock moves only when the bench says so: a jump of a second makes
    // the next read miss the cache.
    qint64 fake_ms = 0;
    vy::db::SessionFactory factory(file.engine());
    vy::ProjectModel model(factory, [&fake_ms] { return fake_ms; });
    const auto raw_read
        = [&file] { return file.read_plain(QStringLiteral("SELECT * FROM projects ORDER BY created_at, id")); };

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
        first_ms.push_back(elapsed_ms(timer));
        timer.start();
        const qsizetype c = model.get_all_projects(true)->size();
        cached_ms.push_back(elapsed_ms(timer));
        timer.start();
        const int m = raw_read();
        raw_ms.push_back(elapsed_ms(timer));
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

    bench_page(*model.get_all_projects(true), runs);
    return 0;
}
