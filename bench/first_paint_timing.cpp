/*
 * Times a child process from its launch to its exit, which the probe brings about at the first
 * paint.
 */
#include "first_paint_timing.h"

#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>

namespace vy::bench {

std::optional<double> time_to_first_paint(const QString &program, const QProcessEnvironment &env, int timeout_ms)
{
    QProcess p;
    p.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    p.start(program, {});
    // Ending in time is not enough: the output must also hold the marker.
    if (!p.waitForFinished(timeout_ms) || !p.readAllStandardOutput().contains("first-paint")) {
        std::fprintf(stderr, "%s did not reach its first paint\n", qPrintable(program));
        p.kill();
        p.waitForFinished(1000);
        return std::nullopt;
    }
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace vy::bench
