#pragma once

// The other side of first_paint_probe: starts a program built with the probe
// and times it from its start to its first painted frame.

#include <QProcessEnvironment>
#include <QString>
#include <optional>

namespace vy::bench {

// Milliseconds from starting `program` with `env` to its report of a first
// paint; nothing (and a line on stderr) when it ends without one or takes
// longer than `timeout_ms`.
std::optional<double> time_to_first_paint(
    const QString &program, const QProcessEnvironment &env, int timeout_ms = 30000);

} // namespace vy::bench
