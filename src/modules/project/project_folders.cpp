/*
 * Gives a project record its folder on disk and remembers the path in the local settings.
 * ensure_project_folder looks the path up under the workspace key, or adopts a matching entry of
 * the bare project key, and reuses it while it is a folder inside the root; otherwise it tries
 * numbered names until one can be created. The settings entry is written last, once the folder and
 * its documentation subfolder exist. ensure_download_project_folder adds link checks before and
 * after that, and ensure_real_folders_below checks each level it makes. Failures to find or make a
 * folder are thrown as ProjectFolderError.
 */
#include "modules/project/project_folders.h"

#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "log/log.h"
#include "modules/project/project_records.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>
#include <filesystem>
#include <system_error>

namespace vy {

namespace {

constexpr int kMaxShortNameChars = 60;
// Far more than any real root holds of one name; stops a pathological loop.
constexpr int kMaxNameAttempts = 10000;

QString normal_path(const QString &path)
{
    // Works on the text of the path alone: a relative path is completed from the current directory
    // and ".." is folded, but links are not resolved.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool same_path(const QString &a, const QString &b)
{
    return normal_path(a).compare(normal_path(b), path_case_sensitivity()) == 0;
}

std::filesystem::path fs_path(const QString &path)
{
    // Goes through UTF-16 rather than a narrow string, so Cyrillic names do not depend on the
    // active code page on Windows.
    return std::filesystem::path(QDir::toNativeSeparators(path).toStdU16String());
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString reason_of(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message());
}

// Creates one folder. False when something already stands at the path (a
// folder, a file or a link); throws for any other failure.
bool create_new_folder(const QString &path)
{
    std::error_code ec;
    // create_directory returns true only when this very call made the folder, which is what lets
    // ensure_project_folder treat it as a claim on the name.
    const bool created = std::filesystem::create_directory(fs_path(path), ec);
    if (created)
        return true;
    // exists() follows links and is false for one whose target is gone, so isSymLink() is asked as
    // well; such a link still occupies the name.
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink())
        return false;
    throw ProjectFolderError(QStringLiteral("не удалось создать папку «%1» (%2)").arg(shown(path), reason_of(ec)));
}

// The folder exists afterwards, or this throws.
void ensure_folder(const QString &path)
{
    if (QFileInfo(path).isDir())
        return;
    std::error_code ec;
    std::filesystem::create_directories(fs_path(path), ec);
    // The state on disk decides, not the return value: a folder that someone else made in the
    // meantime counts as success.
    if (!QFileInfo(path).isDir()) {
        const QString why = ec ? reason_of(ec) : QStringLiteral("по этому пути находится файл");
        throw ProjectFolderError(QStringLiteral("не удалось создать папку «%1» (%2)").arg(shown(path), why));
    }
}

bool is_reserved_device_name(const QString &upper)
{
    // The set is built on the first call and then shared. Its entries are upper case, so the
    // caller has to convert the name first.
    static const QSet<QString> names = [] {
        QSet<QString> s { QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL") };
        for (int i = 1; i <= 9; ++i) {
            s.insert(QStringLiteral("COM") + QString::number(i));
            s.insert(QStringLiteral("LPT") + QString::number(i));
        }
        return s;
    }();
    return names.contains(upper);
}

QString chop_trailing_space(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

QString last_chars(const QString &text, int count)
{
    // Counting in code points keeps a surrogate pair whole. A text shorter than count starts at 0
    // and comes back entire.
    const QList<uint> ucs4 = text.toUcs4();
    const QList<uint> tail = ucs4.mid(qMax<qsizetype>(0, ucs4.size() - count));
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(tail.constData()), tail.size());
}

int char_count(const QString &text)
{
    int n = 0;
    // A surrogate pair counts once because its low half is skipped, so the length limit is in
    // characters and not in UTF-16 units.
    for (const QChar c : text)
        if (!c.isLowSurrogate())
            ++n;
    return n;
}

// A number's characters that the settings store would take as separators.
QString escaped_key(const QString &number)
{
    QString out;
    for (const QChar c : number) {
        // The percent sign is escaped too, or two numbers could share a key: "1/2" becomes
        // "1%2F2", while a literal "1%2F2" becomes "1%252F2".
        if (c == u'%')
            out += QStringLiteral("%25");
        else if (c == u'/')
            out += QStringLiteral("%2F");
        else if (c == u'\\')
            out += QStringLiteral("%5C");
        else
            out += c;
    }
    return out;
}

// Distinguishes this process's identity keys from those a former run left in
// the settings, whose objects no longer exist.
const QString &process_token()
{
    static const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return token;
}

// The number tail that project_folder_name puts at the end of the name.
QString number_tail(const QVariantMap &project)
{
    const QString number = record::first_text(project, { "purchase_number", "number", "project_number" });
    QString digits;
    for (const QChar c : number)
        if (c.isDigit())
            digits.append(c);
    // "0373-12/5" has the digits 0373125 and gives "3125"; fewer than four digits are all kept. A
    // number without digits gives its last four characters.
    return digits.isEmpty() ? last_chars(number, 4) : digits.right(4);
}

// Whether a folder remembered under the project's key alone was made for this
// project: its name ends in the project's number tail, maybe followed by the
// "-N" of a taken name. Without a tail nothing tells, and it is not claimed.
bool names_this_project(const QString &folder, const QVariantMap &project)
{
    const QString tail = number_tail(project);
    if (tail.isEmpty())
        return false;
    QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    static const QRegularExpression counter(QStringLiteral("-\\d+$"));
    // The counter is removed only when the name does not already end in the tail, since a tail
    // such as "AB-1" contains a "-N" of its own. "Омск Школа 1234-2" loses "-2" and then matches
    // the tail 1234.
    if (!name.endsWith(tail))
        name.remove(counter);
    // The blank before the tail is required, so that a short tail such as 234 does not claim a
    // folder ending in 1234.
    return name.endsWith(QLatin1Char(' ') + tail) || name == tail;
}

// The folder remembered for the project in this workspace, moving an older
// entry of the project's key alone over to the workspace's key when it names
// this project.
std::optional<QString> remembered_folder(const QString &key, const QString &legacy_key, const QVariantMap &project)
{
    if (auto path = get_project_folder_path(key))
        return path;
    // With a blank workspace guid both keys are the same, and the lookup above has already
    // answered.
    if (key == legacy_key)
        return std::nullopt;
    const std::optional<QString> legacy = get_project_folder_path(legacy_key);
    if (!legacy || !names_this_project(*legacy, project))
        return std::nullopt;
    // The new entry is written before the old one is removed, so an interruption between the two
    // leaves the folder remembered at least once.
    set_project_folder_path(key, *legacy);
    set_project_folder_path(legacy_key, std::nullopt);
    VY_LOG_INFO("Project folder moved to the workspace key: {} -> {} path={}", legacy_key, key, *legacy);
    return legacy;
}

} // namespace

ProjectFolderError::ProjectFolderError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

QString ProjectFolderError::message() const
{
    return QString::fromStdString(what());
}

QString sanitize_for_windows(const QString &name)
{
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        // Control characters vanish without a blank in their place, so a tab between two words
        // joins them.
        if (c.unicode() < 0x20)
            continue;
        out.append(forbidden.contains(c) ? QChar(u' ') : c);
    }
    out = out.simplified();
    // Both characters are tested in one loop because removing one can expose the other: "Имя . ."
    // ends as "Имя".
    while (!out.isEmpty() && (out.back() == u' ' || out.back() == u'.'))
        out.chop(1);
    if (out.isEmpty())
        return QStringLiteral("Проект");
    // The device check comes last because the cleaning can itself produce such a name: "CON?"
    // turns into "CON" and then "CON_".
    return guard_device_name(out);
}

QString sanitize_filename(const QString &name)
{
    static const QString invalid = QStringLiteral("<>:\"/\\|?*");
    QString out;
    out.reserve(name.size());
    // Unlike sanitize_for_windows, each forbidden character leaves a visible mark: "a/b?.pdf"
    // becomes "a_b_.pdf".
    for (const QChar c : name) {
        if (invalid.contains(c))
            out += QLatin1Char('_');
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            out += QLatin1Char(' ');
        else
            out += c;
    }
    out = out.trimmed();
    while (!out.isEmpty() && (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' '))))
        out.chop(1);
    return out.isEmpty() ? QStringLiteral("document") : guard_device_name(out);
}

QString guard_device_name(const QString &name)
{
    // Windows takes "CON" and "CON.txt" alike for the device.
    QString out = name;
    // The first dot counts, not the last: "con.tar.gz" has the stem "con" and becomes
    // "con_.tar.gz". Blanks before the dot are left out of the stem, so "CON .txt" becomes "CON_
    // .txt".
    const qsizetype dot = out.indexOf(QLatin1Char('.'));
    const QString stem = chop_trailing_space(dot < 0 ? out : out.left(dot));
    if (is_reserved_device_name(stem.toUpper()))
        out.insert(stem.size(), QLatin1Char('_'));
    return out;
}

QString project_folder_name(const QVariantMap &project)
{
    QString city = record::first_text(project, { "city" });
    if (city.isEmpty())
        city = QStringLiteral("Без города");

    QString short_name = record::first_text(project, { "short_name", "name" });
    // The ellipsis is added on top of the limit, so a shortened name has at most 61 characters.
    // Blanks at the cut are dropped first to keep the ellipsis attached to the last word.
    if (char_count(short_name) > kMaxShortNameChars)
        short_name = chop_trailing_space(cut_to_characters(short_name, kMaxShortNameChars)) + QChar(0x2026);

    const QString tail = number_tail(project);

    QStringList parts;
    for (const QString &part : { city, short_name, tail })
        if (!part.isEmpty())
            parts.append(part);
    // Cleaning follows the joining, so a slash in any part becomes a blank instead of a nested
    // folder. City "Омск", name "Школа" and number 0373200001234 give "Омск Школа 1234".
    return sanitize_for_windows(parts.join(QLatin1Char(' ')));
}

QString project_folder_key(const QVariantMap &project, const void *identity)
{
    if (const QString own = record::first_text(project, { "folder_key" }); !own.isEmpty())
        return escaped_key(own);
    const QVariant id = project.value(QStringLiteral("id"));
    if (!record::is_blank(id)) {
        bool ok = false;
        const qint64 value = id.toLongLong(&ok);
        // An id of zero, a negative one or one that is not a number does not identify a project,
        // and the number is tried instead.
        if (ok && value > 0)
            return QString::number(value);
    }
    const QString number = record::first_text(project, { "number", "project_number" });
    if (!number.isEmpty())
        return escaped_key(number);
    // The key lasts only while the object stays at its address: a copy of the record gets another
    // one, and the token keeps a later run from matching it.
    return QStringLiteral("object-%1-%2").arg(process_token()).arg(reinterpret_cast<quintptr>(identity), 0, 16);
}

QString workspace_folder_key(const QString &workspace_guid, const QString &project_key)
{
    const QString guid = workspace_guid.trimmed();
    return guid.isEmpty() ? project_key : guid + QLatin1Char(':') + project_key;
}

void forget_project_folder(const QVariantMap &project, const void *identity, const QString &workspace_guid)
{
    const QString legacy_key = project_folder_key(project, identity);
    const QString key = workspace_folder_key(workspace_guid, legacy_key);
    set_project_folder_path(key, std::nullopt);
    if (key == legacy_key)
        return;
    // The bare key may hold the folder of another workspace's project with the same id, so it is
    // cleared only when the folder name carries this project's tail.
    if (const auto legacy = get_project_folder_path(legacy_key); legacy && names_this_project(*legacy, project))
        set_project_folder_path(legacy_key, std::nullopt);
}

QString ensure_project_folder(
    const QString &root_dir, const QVariantMap &project, const void *identity, const QString &workspace_guid)
{
    if (root_dir.trimmed().isEmpty())
        throw ProjectFolderError(QStringLiteral("не задана папка для тендеров"));
    const QString root = normal_path(root_dir.trimmed());
    const QString legacy_key = project_folder_key(project, identity);
    const QString key = workspace_folder_key(workspace_guid, legacy_key);

    if (const auto remembered = remembered_folder(key, legacy_key, project)) {
        const QFileInfo info(*remembered);
        if (!info.isDir()) {
            VY_LOG_INFO("Project folder vanished, forgetting it: key={} path={}", key, *remembered);
            // Forgotten before the remembered paths are listed below; otherwise the project's own
            // old name would count as taken and the new folder would get "-2".
            set_project_folder_path(key, std::nullopt);
        } else if (!path_lies_inside(*remembered, root)) {
            // Only folders under the current root are ours to fill; the
            // project gets a new one there, remembered in place of this.
            VY_LOG_WARNING("Remembered project folder lies outside the tender root, not used: key={} path={} root={}",
                key, *remembered, root);
        } else {
            const QString folder = normal_path(*remembered);
            // Puts the subfolder back if it was deleted while the project folder stayed.
            ensure_folder(QDir(folder).filePath(DOCUMENTATION_DIR_NAME));
            return folder;
        }
    }

    ensure_folder(root);
    const QStringList remembered_paths = list_project_folder_paths().values();
    // A name free on disk can still belong to another project whose folder is currently missing,
    // so remembered paths are treated as taken too.
    auto is_remembered = [&](const QString &candidate) {
        for (const QString &p : remembered_paths)
            if (same_path(p, candidate))
                return true;
        return false;
    };

    const QString base = project_folder_name(project);
    const QDir root_folder(root);
    // The names tried are base, base-2, base-3 and so on; there is no "-1".
    for (int n = 1; n <= kMaxNameAttempts; ++n) {
        const QString name = n == 1 ? base : base + QLatin1Char('-') + QString::number(n);
        const QString candidate = QDir::cleanPath(root_folder.filePath(name));
        const QFileInfo info(candidate);
        if (info.exists() || info.isSymLink() || is_remembered(candidate))
            continue;
        // Created, not merely found: two callers racing for one name get
        // different folders.
        if (!create_new_folder(candidate))
            continue;
        if (!path_lies_inside(candidate, root))
            throw ProjectFolderError(
                QStringLiteral("папка «%1» оказалась вне папки для тендеров «%2»").arg(shown(candidate), shown(root)));
        // The path is remembered only after this succeeds, so a failure here leaves no settings
        // entry for a half-made folder.
        ensure_folder(QDir(candidate).filePath(DOCUMENTATION_DIR_NAME));
        set_project_folder_path(key, candidate);
        VY_LOG_INFO("Project folder created: key={} path={}", key, candidate);
        return candidate;
    }
    throw ProjectFolderError(QStringLiteral("все имена вида «%1-N» в «%2» заняты").arg(base, shown(root)));
}

QString not_real_folder_text(const QString &dir, const QString &root)
{
    return QStringLiteral("папка «%1» является ссылкой или лежит вне папки для тендеров «%2»")
        .arg(shown(dir), shown(root));
}

QString ensure_download_project_folder(
    const QString &root_dir, const QVariantMap &project, const void *identity, const QString &workspace_guid)
{
    const QString root = root_dir.trimmed();
    const QString legacy_key = project_folder_key(project, identity);
    // Both keys are looked at because ensure_project_folder may adopt the older entry. This has to
    // happen before that call, which would create the documentation subfolder through the link. A
    // link outside the root passes here, as that function does not reuse a folder there.
    for (const QString &key : { workspace_folder_key(workspace_guid, legacy_key), legacy_key }) {
        const std::optional<QString> remembered = get_project_folder_path(key);
        if (!remembered)
            continue;
        const QFileInfo info(*remembered);
        if ((info.isSymLink() || info.isJunction()) && path_lies_inside(*remembered, root))
            throw ProjectFolderError(not_real_folder_text(*remembered, root));
    }
    const QString folder = ensure_project_folder(root_dir, project, identity, workspace_guid);
    // Checks the folder actually chosen, whether reused or new, including one replaced by a link
    // since the loop above.
    if (!is_real_folder_inside(folder, root))
        throw ProjectFolderError(not_real_folder_text(folder, root));
    return folder;
}

QStringList ensure_real_folders_below(const QString &parent, const QStringList &names, const QString &root)
{
    QStringList folders;
    QString current = parent;
    for (const QString &name : names) {
        // Each level is checked before the next is made inside it. With names "Документация" and
        // "EIS" the result holds parent/Документация and then parent/Документация/EIS.
        current = QDir(current).filePath(name);
        // Made here unless something stands there; a link is never followed.
        create_new_folder(current);
        const QFileInfo info(current);
        // Separates a plain file in the way from a link, which the next check reports with its own
        // message.
        if (!info.isDir() && !info.isSymLink() && !info.isJunction())
            throw ProjectFolderError(QStringLiteral("не удалось создать папку «%1»").arg(shown(current)));
        if (!is_real_folder_inside(current, root))
            throw ProjectFolderError(not_real_folder_text(current, root));
        folders << current;
    }
    return folders;
}

std::optional<QString> first_unreal_folder(const QStringList &folders, const QString &root)
{
    // Meant to be asked again just before writing; an empty list gives nothing.
    for (const QString &dir : folders) {
        if (!is_real_folder_inside(dir, root))
            return dir;
    }
    return std::nullopt;
}

bool has_rw_access(const QString &path)
{
    const QFileInfo info(path);
    // A snapshot only: a later read or write can still fail, and callers have to handle that.
    return info.exists() && info.isReadable() && info.isWritable();
}

} // namespace vy
