#pragma once

// Runs the log probe (a child process, see log_probe.cpp) in a private home.

#include "test_support.h"

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <optional>

namespace vy::test {

struct ProbeRun {
    bool started = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

// HOME points at `home`; the variables the logging code reads are unset unless
// `extra` sets them (a nullopt value unsets).
inline QProcessEnvironment probe_environment(
    const QString &home, const std::map<QString, std::optional<QString>> &extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const char *name : { "LOCALAPPDATA", "APPDATA", "VY_LOG_DIR", "VY_DEBUG", "VY_NOTES_LOG" })
        env.remove(QString::fromLatin1(name));
    for (const auto &[name, value] : extra) {
        if (value)
            env.insert(name, *value);
        else
            env.remove(name);
    }
    return env;
}

inline QString probe_path()
{
    return QDir(qEnvironmentVariable("VY_TEST_BINARY_DIR")).filePath(QStringLiteral("tests/vy_log_probe"));
}

// Runs to the end (or kills after `timeout_ms`).
inline ProbeRun run_probe(const QStringList &steps, const QProcessEnvironment &env, int timeout_ms = 60000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(probe_path(), steps);
    ProbeRun run;
    run.started = p.waitForStarted(30000);
    if (!run.started)
        return run;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(10000);
    }
    run.status = p.exitStatus();
    run.exit_code = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

} // namespace vy::test
