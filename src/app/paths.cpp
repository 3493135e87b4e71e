/*
 * Resolves the per-user data folder, its logs subfolder and the configuration file path, creating
 * missing folders on each call, so any of these calls can throw PathError.
 */
#include "app/paths.h"

#include <QDir>
#include <QFileInfo>

namespace vy {

QString ensure_dir(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return info.absoluteFilePath();
    // A fresh QFileInfo is built here and below because info may have cached the state from before
    // mkpath.
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw PathError("cannot create folder " + path.toStdString());
    return QFileInfo(path).absoluteFilePath();
}

QString get_app_data_dir()
{
    // Both variables are honoured on every system, never Qt's standard locations.
    for (const char *name : {"LOCALAPPDATA", "APPDATA"}) {
        const QString base = qEnvironmentVariable(name);
        if (!base.isEmpty())
            return ensure_dir(QDir(base).filePath(QStringLiteral("Vornaly")));
    }
    return ensure_dir(QDir::home().filePath(QStringLiteral(".vornaly")));
}

QString get_logs_dir()
{
    return ensure_dir(QDir(get_app_data_dir()).filePath(QStringLiteral("logs")));
}

// The folder exists afterwards, but the file itself may not.
QString get_config_path()
{
    return QDir(get_app_data_dir()).filePath(QStringLiteral("config.json"));
}

} // namespace vy
