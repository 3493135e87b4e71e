// Start-up benchmark: process start to the first painted frame of the local
// edition's window on an empty guest file, as a ratio to a bare Qt Widgets
// window started the same way in the same run. Goal: at most 3x.
// (firm_size_bench measures the same on a firm's real file.)
#include "first_paint_timing.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median_ms(const QString &program, const QProcessEnvironment &env, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const std::optional<double> ms = vy::bench::time_to_first_paint(program, env);
        if (!ms)
            return -1;
        times.push_back(*ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    const QString dir = QCoreApplication::applicationDirPath();

    QTemporaryDir home; // an empty guest file every run of the product
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VY_EDITION"), QStringLiteral("single"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.remove(QStringLiteral("LOCALAPPDATA"));
    env.remove(QStringLiteral("APPDATA"));

    const double bare = median_ms(dir + QStringLiteral("/bench_bare_window"), env, runs);
    const double product = median_ms(dir + QStringLiteral("/bench_vornaly_window"), env, runs);
    if (bare <= 0 || product <= 0)
        return 1;
    std::printf("bare window:  %.1f ms (median of %d)\n", bare, runs);
    std::printf("local window: %.1f ms (median of %d)\n", product, runs);
    std::printf("ratio: %.2fx (goal: at most 3x)\n", product / bare);
    return 0;
}
