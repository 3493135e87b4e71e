/*
 * Finds the per-user data folder and the sign-in state file in it, and moves an older copy of that
 * file there. Each path request goes through get_user_app_data_dir(), so asking for a path also
 * creates the folder and restricts its access. The migration relies on this: the target folder
 * exists before the rename.
 */
#include "modules/core/user_paths.h"

#include "platform/paths.h"
#include "log/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace vy {

namespace {

const QString PRODUCT_FOLDER = QStringLiteral("Vornaly");
const QString AUTH_STATE_FILE = QStringLiteral("auth_state.json");

QString user_app_data_location()
{
    const QString qtLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!qtLocation.isEmpty()) {
        // A location ending in "vornaly" is returned as it is, while one ending in "Other" becomes
        // "Other/Vornaly".
        if (QFileInfo(qtLocation).fileName().compare(PRODUCT_FOLDER, Qt::CaseInsensitive) == 0)
            return qtLocation;
        return QDir(qtLocation).filePath(PRODUCT_FOLDER);
    }
    for (const char *name : { "LOCALAPPDATA", "APPDATA" }) {
        const QString base = qEnvironmentVariable(name);
        if (!base.isEmpty())
            return QDir(base).filePath(PRODUCT_FOLDER);
    }
    return QDir::home().filePath(QStringLiteral(".vornaly"));
}

} // namespace

QString get_user_app_data_dir()
{
    const QString dir = ensure_dir(user_app_data_location());
    // The sign-in state names the account; other local users need not see it.
    restrict_to_owner(dir);
    return dir;
}

QString get_auth_state_path()
{
    return QDir(get_user_app_data_dir()).filePath(AUTH_STATE_FILE);
}

QString migrate_legacy_auth_state_file()
{
    const QString target = get_auth_state_path();
    const QString legacy = QDir::current().filePath(AUTH_STATE_FILE);
    // An existing target wins and the old file stays where it is, so repeated calls change
    // nothing.
    if (QFileInfo::exists(target) || !QFileInfo::exists(legacy))
        return target;

    QFile file(legacy);
    if (file.rename(target))
        VY_LOG_INFO("Migrated auth state from {} to {}", legacy, target);
    else
        VY_LOG_WARNING("Failed to migrate auth state file from {} to {}: {}", legacy, target, file.errorString());
    return target;
}

} // namespace vy
