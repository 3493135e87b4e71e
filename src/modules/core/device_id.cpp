/*
 * Gives the identifier stored in a folder, or makes a random one and saves it there. The file is
 * read first without the lock; making, saving and remembering an identifier happen under the
 * mutex. When saving fails, the identifier is kept in memory under the file's path, and later
 * calls try to save that same one again.
 */
#include "modules/core/device_id.h"

#include "modules/core/local_settings.h"
#include "log/log.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QUuid>
#include <mutex>

namespace vy {

namespace {

const QString DEVICE_ID_FILE = QStringLiteral("device_id.txt");

// Identifiers made for folders where the file could not be saved, so that the
// backend sees one stable identifier for the rest of the run.
std::mutex g_unsavedMutex;
QHash<QString, QString> g_unsaved;

// Empty for a missing, unreadable or blank file alike; the caller then goes on to make an
// identifier.
QString read_device_id(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        VY_LOG_WARNING("Cannot read device id file {}: {}", path, file.errorString());
        return {};
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool write_device_id(const QString &path, const QString &id)
{
    QSaveFile file(path);
    const QByteArray text = id.toUtf8();
    // QSaveFile replaces the file only at commit(), so a failed write leaves the earlier content
    // in place.
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
        return true;
    VY_LOG_WARNING("Cannot write device id file {}: {}", path, file.errorString());
    return false;
}

} // namespace

QString get_or_create_device_id_in(const QString &directory)
{
    const QString path = QDir(directory).filePath(DEVICE_ID_FILE);
    const QString existing = read_device_id(path);
    if (!existing.isEmpty())
        return existing;

    std::lock_guard lock(g_unsavedMutex);
    const auto unsaved = g_unsaved.constFind(path);
    const QString id = unsaved != g_unsaved.cend() ? *unsaved : QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Once saved, the file alone holds the identifier and the remembered copy goes.
    if (write_device_id(path, id))
        g_unsaved.remove(path);
    else
        g_unsaved.insert(path, id);
    return id;
}

QString get_or_create_device_id()
{
    return get_or_create_device_id_in(get_data_directory());
}

} // namespace vy
