// The calendar's project list filled with 10,000 projects and painted once,
// against a plain QListWidget with uniform item sizes taking 10,000 row texts
// built beforehand; both offscreen (unless QT_QPA_PLATFORM says otherwise)
// at the same size, each run starting from an empty list.
//   build/bench/calendar_project_list_bench [runs]
// Goal: the list's fill with its first paint within 2x of the plain list's,
// with row texts built by the list itself and with texts built beforehand
// (as the reload worker hands them over). A push of the list already shown
// is also timed (goal: under 1 ms).

#include "bench_support.h"
#include "log/log.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/calendar_projects.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <algorithm>
#include <cstdio>
#include <vector>

using vy::bench::elapsed_ms;
using vy::bench::verdict;

namespace {

constexpr int kProjects = 10000;
constexpr QSize kListSize(320, 700);

template <class Fill> double time_fill(QWidget &list, int runs, Fill &&fill, const std::function<void()> &empty)
{
    std::vector<double> ms;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        empty();
        QApplication::processEvents();
        timer.start();
        fill();
        list.repaint();
        ms.push_back(elapsed_ms(timer));
    }
    return vy::bench::median(ms);
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QApplication app(argc, argv);
    const int runs = vy::bench::runs_argument(argc, argv, 15);
    vy::log::logger().set_level(spdlog::level::warn);

    const QList<vy::Project> projects = vy::bench::sample_projects(kProjects, QDate(2026, 1, 5));
    const QStringList texts = vy::build_calendar_list_texts(projects, vy::LabelOverrides::load());

    QListWidget plain;
    plain.setUniformItemSizes(true);
    plain.resize(kListSize);
    plain.show();
    vy::CalendarProjectListWidget list;
    list.resize(kListSize);
    list.show();
    QApplication::processEvents();

    const double baseline = time_fill(
        plain, runs, [&] { plain.addItems(texts); }, [&] { plain.clear(); });
    const double own_texts = time_fill(
        list, runs, [&] { list.set_projects(projects); }, [&] { list.clear_projects(); });
    const double given_texts = time_fill(
        list, runs, [&] { list.set_projects(projects, texts); }, [&] { list.clear_projects(); });

    std::vector<double> push_ms;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        timer.start();
        list.set_projects(projects, texts);
        push_ms.push_back(elapsed_ms(timer));
    }
    const double push = vy::bench::median(push_ms);

    std::printf("%d projects, %d runs, %dx%d px\n", kProjects, runs, kListSize.width(), kListSize.height());
    std::printf("plain QListWidget, prebuilt texts:  %.2f ms (median; baseline)\n", baseline);
    std::printf("calendar list, texts of shown rows: %.2f ms (%.2fx; goal: < 2x) %s\n", own_texts, own_texts / baseline,
        verdict(own_texts < 2 * baseline));
    std::printf("calendar list, texts handed in:     %.2f ms (%.2fx; goal: < 2x) %s\n", given_texts,
        given_texts / baseline, verdict(given_texts < 2 * baseline));
    std::printf("unchanged push:                     %.3f ms (median; goal: < 1 ms) %s\n", push, verdict(push < 1));
    return 0;
}
