/*
 * Saves and loads the last signed-in account as one small JSON object on disk. The reader hands
 * back the raw object without checking its keys, so its callers must do that. A failing step on
 * either side ends in the same exception, whose text names the step, the path and the reason.
 */
#include "modules/core/auth_state_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

namespace vy {

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    const QString text = what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason;
    throw AuthStateFileError(text.toStdString());
}

} // namespace

void write_auth_state_file(const QString &path, const SavedAuthState &state)
{
    // QJsonObject orders keys by name, which is the order the file promises.
    const QJsonObject object {
        { QStringLiteral("active_account"), state.active_account },
        { QStringLiteral("email"), state.email },
        { QStringLiteral("user_id"), state.user_id },
    };
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("cannot create the folder of"), path, QStringLiteral("mkpath failed"));
    // The text goes to a temporary file that replaces path only in commit(); leaving through
    // fail() before that keeps the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot open"), path, file.errorString());
    if (file.write(text) != text.size())
        fail(QStringLiteral("cannot write"), path, file.errorString());
    if (!file.commit())
        fail(QStringLiteral("cannot save"), path, file.errorString());
}

QJsonObject read_auth_state_file(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot open"), path, file.errorString());
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        fail(QStringLiteral("cannot parse"), path, error.errorString());
    // A valid array reads the same as a missing file, while an empty file is a parse error and has
    // already thrown above.
    return doc.isObject() ? doc.object() : QJsonObject();
}

} // namespace vy
