/*
 * Reads and writes a small JSON record of a version and the time it was recorded.
 * ensure_installation_info() drives the whole path: it loads the record, hands it back unchanged
 * when it already fits, and otherwise builds a new one and writes it. Errors in reading or writing
 * travel as exceptions and are caught and logged in load_about_info() and
 * ensure_installation_info(), which then give an empty or a fallback result. The path is worked
 * out anew at each call and no record is cached, so a changed file or environment counts from the
 * next call on.
 */
#include "modules/core/installation_info.h"

#include "log/log.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTime>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

// This form has no fraction of a second, so a time that still had milliseconds would differ from
// itself after a reload.
const QString kTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss");

// Rebuilds the time from hour, minute and second, so 10:20:30.750 becomes 10:20:30; the date is
// kept.
QDateTime to_the_second(const QDateTime &value)
{
    QDateTime out = value;
    const QTime t = out.time();
    out.setTime(QTime(t.hour(), t.minute(), t.second()));
    return out;
}

// An ISO 8601 date-time, or a plain date taken as its midnight.
std::optional<QDateTime> parse_installed_at(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QDateTime dt = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(trimmed, Qt::ISODate);
    if (dt.isValid())
        return dt;
    const QDate date = QDate::fromString(trimmed, Qt::ISODate);
    if (date.isValid())
        return date.startOfDay();
    return std::nullopt;
}

// get_ref() throws for a value that is not a string, so callers test is_string() first.
QString from_json_text(const Json &value)
{
    const auto &s = value.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

void write_about_info(const AboutInfo &info)
{
    const QString path = get_about_file_path();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw std::runtime_error("cannot create folder " + QFileInfo(path).absolutePath().toStdString());
    Json record = Json::object();
    record["version"] = info.version.value_or(QString()).toStdString();
    // An absent time is written as an empty string, which parse_installed_at() turns back into no
    // value.
    record["installed_at"] = info.installed_at ? info.installed_at->toString(kTimeFormat).toStdString() : "";
    const std::string text = record.dump();

    // QSaveFile collects the text in a temporary file and replaces the target only at commit(), so
    // a throw before that leaves the previous record as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()))
        throw std::runtime_error(file.errorString().toStdString());
    if (!file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}

} // namespace

QString get_installation_dir()
{
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    const QString base = local.isEmpty() ? QDir::tempPath() : local;
    return QDir(base).filePath(QStringLiteral("Vornaly"));
}

QString get_about_file_path()
{
    return QDir(get_installation_dir()).filePath(QStringLiteral("about.json"));
}

std::optional<AboutInfo> load_about_info()
{
    const QString path = get_about_file_path();
    if (!QFileInfo::exists(path))
        return std::nullopt;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        const QByteArray bytes = file.readAll();
        const Json data = Json::parse(bytes.constBegin(), bytes.constEnd());
        if (!data.is_object())
            throw std::runtime_error("about file is not a JSON object");

        AboutInfo info;
        // A field that is missing or of another type stays empty without spoiling the rest of the
        // record.
        if (auto it = data.find("version"); it != data.end() && it->is_string())
            info.version = from_json_text(*it);
        if (auto it = data.find("installed_at"); it != data.end() && it->is_string()) {
            const QString raw = from_json_text(*it);
            info.installed_at = parse_installed_at(raw);
            if (!info.installed_at)
                VY_LOG_WARNING("Invalid installed_at format in about file: {}", raw);
        }
        return info;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to load about info: {}", e.what());
        return std::nullopt;
    }
}

AboutInfo ensure_installation_info(const QString &version, std::optional<QDateTime> now)
{
    const QDateTime stamp = to_the_second(now.value_or(QDateTime::currentDateTime()));
    const std::optional<AboutInfo> stored = load_about_info();
    // An absent version never equals `version`, so a record without one is replaced as well.
    if (stored && stored->version == version && stored->installed_at)
        return *stored;

    const AboutInfo fresh { version, stamp };
    try {
        write_about_info(fresh);
        return fresh;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to persist about info: {}", e.what());
    }
    if (stored)
        return *stored;
    return AboutInfo { version, std::nullopt };
}

} // namespace vy
