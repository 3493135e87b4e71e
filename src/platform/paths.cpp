/*
 * Resolves the data, log and config paths, creating folders on the way, and tests whether one path
 * lies inside another. The getters all go through ensure_dir, so each can throw PathError, and
 * they read the environment anew on every call.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vy {

void set_application_names()
{
    const QString product = QStringLiteral("Vornaly");
    QCoreApplication::setOrganizationName(product);
    QCoreApplication::setApplicationName(product);
}

QString ensure_dir(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return info.absoluteFilePath();
    // A plain file standing at the path also ends in PathError.
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw PathError("cannot create folder " + path.toStdString());
    return QFileInfo(path).absoluteFilePath();
}

bool restrict_to_owner(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (QFileInfo(path).isDir())
        owner |= QFileDevice::ExeOwner;
    return QFile::setPermissions(path, owner);
#endif
}

QString ensure_private_dir(const QString &path)
{
    // Asked before ensure_dir, after which a new folder could not be told from an old one.
    const bool existed = QFileInfo(path).isDir();
    const QString dir = ensure_dir(path);
    if (!existed)
        restrict_to_owner(dir);
    return dir;
}

Qt::CaseSensitivity path_case_sensitivity()
{
#ifdef Q_OS_WIN
    return Qt::CaseInsensitive;
#else
    return Qt::CaseSensitive;
#endif
}

bool path_lies_inside(const QString &path, const QString &root)
{
    const QString resolved_root = QFileInfo(root).canonicalFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a file not yet created counts
    // as outside.
    if (resolved_root.isEmpty() || resolved.isEmpty())
        return false;
    // The closing slash keeps /data/app2 from passing as inside /data/app; the root "/" already
    // ends in one.
    const QString prefix = resolved_root.endsWith(QLatin1Char('/')) ? resolved_root : resolved_root + QLatin1Char('/');
    return resolved.size() > prefix.size() && resolved.startsWith(prefix, path_case_sensitivity());
}

bool is_real_folder_inside(const QString &path, const QString &root)
{
    // Checked on the unresolved path, because path_lies_inside follows a link and judges its
    // target.
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink() && !info.isJunction() && path_lies_inside(path, root);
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
    const QString dir = ensure_dir(QDir(get_app_data_dir()).filePath(QStringLiteral("logs")));
    // Applied on every call, so an existing folder with a wider mode is narrowed too, unlike in
    // ensure_private_dir.
    restrict_to_owner(dir);
    return dir;
}

QString get_config_path()
{
    return QDir(get_app_data_dir()).filePath(QStringLiteral("config.json"));
}

} // namespace vy
