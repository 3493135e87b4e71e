#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace vy::test {

// Sets (or, with nullopt, unsets) one environment variable for a scope and
// restores the previous state afterwards.
class EnvGuard {
public:
    EnvGuard(const char *name, std::optional<QByteArray> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_previous;
};

// A private home for one test: HOME, XDG_* and the Windows folder variables
// point into a fresh temporary folder, and the settings store starts empty.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    QString path() const { return m_dir.path(); }
    QString file(const QString &relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    EnvGuard m_home;
    EnvGuard m_configHome;
    EnvGuard m_dataHome;
    EnvGuard m_cacheHome;
    EnvGuard m_localAppData;
    EnvGuard m_appData;
    EnvGuard m_logDir;
};

// Removes every key of the program's settings store.
void clear_settings();

QByteArray read_file(const QString &path);
void write_file(const QString &path, const QByteArray &content);

// A point in time that tests set and move by hand, for code that takes a clock.
class ManualClock {
public:
    explicit ManualClock(qint64 startMs = 0) : m_nowMs(startMs) {}
    qint64 nowMs() const { return m_nowMs; }
    void advanceMs(qint64 ms) { m_nowMs += ms; }
    void setMs(qint64 ms) { m_nowMs = ms; }

private:
    qint64 m_nowMs;
};

} // namespace vy::test
