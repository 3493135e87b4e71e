/*
 * Sets the environment variables through which Qt and child processes find the runtime beside the
 * executable. runtime_root supplies the folder that the other paths are built from.
 */
#include "main/startup_hook.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <unistd.h>

#include <array>

namespace vy {

QString runtime_root()
{
    std::array<char, 4096> buf {};
    // readlink adds no terminating zero, so the length it returns bounds the string below. On
    // failure the current directory stands in.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return QDir::currentPath();
    const QFileInfo exe(QString::fromLocal8Bit(buf.data(), int(n)));
    return exe.canonicalPath();
}

void run_startup_hook()
{
    const QString root = runtime_root();
    const QDir qt(QDir(root).filePath(QString::fromLatin1(QT_RUNTIME_FOLDER)));

    const auto setIfDir = [&qt](const char *name, const QString &relative) {
        const QString path = qt.filePath(relative);
        if (QFileInfo(path).isDir())
            qputenv(name, QFile::encodeName(QDir::toNativeSeparators(path)));
    };
    setIfDir("QT_PLUGIN_PATH", QStringLiteral("plugins"));
    setIfDir("QT_QPA_PLATFORM_PLUGIN_PATH", QStringLiteral("plugins/platforms"));
    setIfDir("QML2_IMPORT_PATH", QStringLiteral("qml"));

    // With root /opt/v, an existing Qt bin folder and an old PATH of /usr/bin, the result is
    // /opt/v:/opt/v/qt6/bin:/usr/bin.
    QStringList path { QDir::toNativeSeparators(root) };
    const QString qtBin = qt.filePath(QStringLiteral("bin"));
    if (QFileInfo(qtBin).isDir())
        path << QDir::toNativeSeparators(qtBin);
    const QString previous = qEnvironmentVariable("PATH");
    // An empty entry in PATH would mean the current directory.
    if (!previous.isEmpty())
        path << previous;
    qputenv("PATH", QFile::encodeName(path.join(QDir::listSeparator())));
}

} // namespace vy
