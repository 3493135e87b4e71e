// The month view's day popup with 300 projects: built, shown and painted
// once, against the same rows as plain widgets (a header label, a scroll
// area, per row a QLabel with the row text handed in and three QPushButtons,
// no style sheet) in a plain QDialog of the same size; both offscreen unless
// QT_QPA_PLATFORM says otherwise, each run from a new window.
//   build/bench/calendar_popup_bench [runs]
// Goal: the popup within 2x of the plain rows (medians).

#include "bench_support.h"
#include "log/log.h"
#include "modules/calendar/view/projects_popup.h"
#include "modules/project/project_labels.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <vector>

using vy::bench::elapsed_ms;
using vy::bench::median;
using vy::bench::verdict;

namespace {

constexpr int kProjects = 300;
const QDate kDay(2026, 3, 5);

// The baseline window: the popup's layout with stock widgets.
void build_plain(QDialog &dialog, const QStringList &texts)
{
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("<b>") + vy::ProjectsPopup::header_text(kDay) + QStringLiteral("</b>"),
        &dialog));
    auto *scroll = new QScrollArea(&dialog);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *rows = new QVBoxLayout(content);
    for (const QString &text : texts) {
        auto *row = new QWidget(content);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(new QLabel(text.left(25), row));
        for (const char *b : { "ℹ️", "✏️", "🗑" })
            h->addWidget(new QPushButton(QString::fromUtf8(b), row));
        h->addStretch(1);
        rows->addWidget(row);
    }
    rows->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    dialog.resize(520, 320);
}

// Builds a window with `make`, shows it and paints it once.
template <class Make> double time_window(int runs, Make &&make)
{
    std::vector<double> ms;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        QApplication::processEvents();
        timer.start();
        {
            auto dialog = make();
            dialog->show();
            QApplication::processEvents();
            dialog->repaint();
            ms.push_back(elapsed_ms(timer));
            dialog->close();
        }
        QApplication::processEvents();
    }
    return median(ms);
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QApplication app(argc, argv);
    const int runs = vy::bench::runs_argument(argc, argv, 15);
    vy::log::logger().set_level(spdlog::level::warn);

    const QList<vy::Project> projects = vy::bench::sample_projects(kProjects, kDay, 1);
    const vy::LabelOverrides overrides = vy::LabelOverrides::load();
    QStringList texts;
    for (const vy::Project &p : projects)
        texts << vy::build_project_list_row(p, overrides);

    // One warm-up of each, so fonts and styles are loaded before timing.
    time_window(1, [&] {
        auto d = std::make_unique<QDialog>(nullptr, Qt::Popup);
        build_plain(*d, texts);
        return d;
    });
    time_window(1, [&] { return std::make_unique<vy::ProjectsPopup>(kDay, projects, nullptr, vy::ProjectsPopup::Actions {}); });

    const double plain = time_window(runs, [&] {
        auto d = std::make_unique<QDialog>(nullptr, Qt::Popup);
        build_plain(*d, texts);
        return d;
    });
    const double popup = time_window(
        runs, [&] { return std::make_unique<vy::ProjectsPopup>(kDay, projects, nullptr, vy::ProjectsPopup::Actions {}); });

    std::printf("%d projects, %d runs, build + show + first paint\n", kProjects, runs);
    std::printf("plain labels and buttons, texts handed in: %.2f ms (median; baseline)\n", plain);
    std::printf("day popup:                                 %.2f ms (%.2fx; goal: < 2x) %s\n", popup, popup / plain,
        verdict(popup < 2 * plain));
    return 0;
}
