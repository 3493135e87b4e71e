/*
 * Shields a test from the user's environment and settings, and reads and writes its files. Sandbox
 * relies on EnvGuard to redirect the folder variables and put them back.
 */
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdlib>
#include <stdexcept>

namespace vy::test {

EnvGuard::EnvGuard(const char *name, std::optional<QByteArray> value) : m_name(name)
{
    // qgetenv() returns an empty array for both an unset and an empty variable, so presence is
    // asked first.
    if (qEnvironmentVariableIsSet(name))
        m_previous = qgetenv(name);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

EnvGuard::~EnvGuard()
{
    if (m_previous)
        qputenv(m_name.constData(), *m_previous);
    else
        qunsetenv(m_name.constData());
}

namespace {
QByteArray sub(const QTemporaryDir &dir, const char *name)
{
    const QString p = dir.filePath(QString::fromLatin1(name));
    QDir().mkpath(p);
    return QFile::encodeName(p);
}
} // namespace

// m_dir is declared before the guards, so the folder exists when sub() fills it and is removed
// only after the variables are restored.
Sandbox::Sandbox()
    : m_home("HOME", sub(m_dir, "home"))
    , m_configHome("XDG_CONFIG_HOME", sub(m_dir, "config"))
    , m_dataHome("XDG_DATA_HOME", sub(m_dir, "data"))
    , m_cacheHome("XDG_CACHE_HOME", sub(m_dir, "cache"))
    , m_localAppData("LOCALAPPDATA", std::nullopt)
    , m_appData("APPDATA", std::nullopt)
    , m_logDir("VY_LOG_DIR", std::nullopt)
{
    // A throw here still destroys the finished members, which restores the environment.
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder for the test sandbox");
    clear_settings();
}

Sandbox::~Sandbox()
{
    clear_settings();
}

void clear_settings()
{
    QSettings settings(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    settings.clear();
    settings.sync();
}

// A file that cannot be opened reads the same as an empty one.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Creates missing parent folders and replaces any earlier content.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(content);
}

} // namespace vy::test
