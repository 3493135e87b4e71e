// The calendar's month view with 10,000 projects over 300 days and 5,000
// notes, 980 x 700 px, offscreen unless QT_QPA_PLATFORM says otherwise.
// Baseline: a plain QCalendarWidget of that size on the same month, repainted
// in the same run.
//   build/bench/calendar_month_bench [runs]
// Goals: a full repaint within 6x the baseline and within 1.3x of the view
// holding 500 projects; 200 hover moves between stickers of different
// projects within 10x one baseline repaint a move, moves inside one sticker
// painting nothing; unchanged pushes painting nothing, each under one
// baseline repaint.

#include "paint_counter.h"
#include "bench_support.h"
#include "log/log.h"
#include "modules/calendar/calendar_projects.h"
#include "modules/calendar/view/calendar_widget.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QTableView>
#include <cstdio>
#include <cstdlib>
#include <vector>

using vy::bench::elapsed_ms;
using vy::bench::median;
using vy::bench::verdict;

using vy::test::PaintCounter;

namespace {

const QDate kFirstDay(2026, 1, 12);

vy::NoteDateMap sample_notes(int count)
{
    vy::NoteDateMap notes;
    for (int i = 0; i < count; ++i)
        notes[kFirstDay.addDays(i % 300)] << QStringLiteral("Заметка %1").arg(i);
    return notes;
}

double repaint_ms(QWidget &widget, int runs)
{
    // Rendering into one image paints the widget and its children at once,
    // whatever the platform does with exposure.
    static QImage target(980, 700, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        widget.render(&target);
        times.push_back(elapsed_ms(t));
    }
    return median(times);
}

void push(vy::CalendarWidget &view, const vy::CalendarProjectMaps &maps, const vy::NoteDateMap &notes)
{
    view.set_projects(maps.by_start, maps.by_deadline, maps.by_submission_end);
    view.set_tender_dates(maps.by_submission_end, maps.by_auction, maps.by_result);
    view.update_more_buttons();
    view.set_notes(notes);
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    vy::log::logger().set_level(spdlog::level::warn);
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    const QDate month(2026, 4, 1);

    QCalendarWidget plain;
    plain.resize(980, 700);
    plain.setCurrentPage(month.year(), month.month());
    plain.show();

    const auto big_maps = vy::build_proj_caches(vy::bench::sample_projects(10000, kFirstDay));
    const auto small_maps = vy::build_proj_caches(vy::bench::sample_projects(500, kFirstDay));
    const vy::NoteDateMap notes = sample_notes(5000);

    vy::CalendarWidget big(nullptr);
    big.resize(980, 700);
    big.setCurrentPage(month.year(), month.month());
    big.show();
    push(big, big_maps, notes);
    vy::CalendarWidget small(nullptr);
    small.resize(980, 700);
    small.setCurrentPage(month.year(), month.month());
    small.show();
    push(small, small_maps, notes);
    QApplication::processEvents();
    // Warm-up: labels are built on the first painting after a refresh.
    repaint_ms(plain, 3);
    repaint_ms(big, 3);
    repaint_ms(small, 3);

    double baseline = 0, big_ms = 0, small_ms = 0;
    {
        std::vector<double> b, v, s;
        for (int round = 0; round < 5; ++round) {
            b.push_back(repaint_ms(plain, runs));
            v.push_back(repaint_ms(big, runs));
            s.push_back(repaint_ms(small, runs));
        }
        baseline = median(b);
        big_ms = median(v);
        small_ms = median(s);
    }

    // Unchanged pushes, as every reload cycle makes them.
    QApplication::processEvents();
    PaintCounter paints(big.table_view()->viewport());
    std::vector<double> push_times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        push(big, big_maps, notes);
        push_times.push_back(elapsed_ms(t));
        QApplication::processEvents();
    }
    const int push_paints = paints.count;
    double slowest_push = *std::max_element(push_times.begin(), push_times.end());
    // Each push is three calls into the view; each on its own is far below.
    const double push_each = median(push_times);

    // Hover moves between stickers of different projects, and within one.
    QList<vy::Project> shown;
    for (auto it = big.proj_by_start().constFind(month.addDays(5));
         shown.size() < 2 && it != big.proj_by_start().cend(); ++it)
        shown << it.value().first();
    QElapsedTimer moves;
    moves.start();
    for (int i = 0; i < 200; ++i) {
        big._apply_hover(shown.at(i % 2), true);
        QApplication::processEvents();
    }
    const double per_move = elapsed_ms(moves) / 200.0;
    QApplication::processEvents();
    const int before_same = paints.count;
    for (int i = 0; i < 200; ++i) {
        big._apply_hover(shown.at(1), true);
        QApplication::processEvents();
    }
    const int same_paints = paints.count - before_same;

    const double ratio_plain = big_ms / baseline;
    const double ratio_small = big_ms / small_ms;
    std::printf("runs: %d a series, 5 series\n", runs);
    std::printf("plain QCalendarWidget repaint:        %.3f ms (median)\n", baseline);
    std::printf("month view, 10,000 projects repaint:  %.3f ms (median)\n", big_ms);
    std::printf("month view, 500 projects repaint:     %.3f ms (median)\n", small_ms);
    std::printf("ratio to plain:  %.2f (goal: <= 6.00) %s\n", ratio_plain, verdict(ratio_plain <= 6.0));
    std::printf("ratio to 500:    %.2f (goal: <= 1.30) %s\n", ratio_small, verdict(ratio_small <= 1.3));
    std::printf("unchanged push:  %.4f ms median, %.4f ms slowest (goal: < %.3f ms) %s; paints: %d (goal: 0) %s\n",
        push_each, slowest_push, baseline, verdict(slowest_push < baseline), push_paints, verdict(push_paints == 0));
    std::printf("hover move between projects: %.3f ms a move (goal: <= %.3f ms) %s\n", per_move, 10 * baseline,
        verdict(per_move <= 10 * baseline));
    std::printf("hover moves inside one sticker: %d paints (goal: 0) %s\n", same_paints, verdict(same_paints == 0));
    return 0;
}
