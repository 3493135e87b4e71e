/*
 * Unpacks a ZIP archive through libarchive into a folder that must already exist.
 * unpack_zip_archive reads the archive twice: check_declared_size walks the headers to refuse an
 * oversized archive before anything is written, then Unpacker::run walks it again and writes. Each
 * file goes to a temporary file beside its destination and is renamed into place, while the bytes
 * of all members count against one budget. A stop request takes back what the run created; an
 * exception leaves the files finished before it where they are.
 */
#include "modules/project/archive_unpack.h"

#include "platform/paths.h"
#include "log/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX // std::min and std::max stay usable
#endif
#include <windows.h>
#endif

namespace vy {

// The base class holds the text as UTF-8 for what(); m_message keeps the QString so that it can be
// shown without converting back.
ArchiveError::ArchiveError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

// The ratio allowance never falls below the floor and never rises above max_bytes. With a ratio of
// 10, a floor of 100 MB and a maximum of 1000 MB, a 5 MB archive may unpack to 100 MB, a 50 MB one
// to 500 MB and a 200 MB one to 1000 MB. An empty archive or a ratio of 0 leaves the floor.
qint64 UnpackLimits::allowed_bytes(qint64 archive_size) const
{
    const qint64 by_ratio = max_ratio > 0 && archive_size > 0 ? archive_size * max_ratio : 0;
    return std::min(max_bytes, std::max(ratio_floor_bytes, by_ratio));
}

namespace {

// Both the block libarchive reads from disk and the buffer write_member fills, so a stop request
// is noticed after at most 64 KiB of a member.
constexpr qint64 kBlockSize = 64 * 1024;

// Freeing the reader also closes the archive file, so both happen on any way out, exceptions
// included.
struct ReaderFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// libarchive hands out member names in the charset of the calling thread's
// locale. For one unpacking that is UTF-8, on this thread only (the process's
// locale stays as it is); Windows gets the names as wide text instead.
class Utf8NameLocale {
public:
    Utf8NameLocale()
    {
#ifdef Q_OS_UNIX
        // The first name the system knows wins. Only the character type category is taken from it;
        // with no base locale given, the thread's other categories are those of the "C" locale
        // until the destructor runs.
        for (const char *name : { "C.UTF-8", "C.utf8", "en_US.UTF-8" }) {
            m_locale = newlocale(LC_CTYPE_MASK, name, locale_t(nullptr));
            if (m_locale != locale_t(nullptr))
                break;
        }
        if (m_locale != locale_t(nullptr))
            m_previous = uselocale(m_locale);
        else
            VY_LOG_WARNING("No UTF-8 locale for archive member names; names outside ASCII may be unreadable");
#endif
    }
    ~Utf8NameLocale()
    {
#ifdef Q_OS_UNIX
        // The thread has to leave the locale before it is freed. uselocale works per thread, so
        // the object must be destroyed on the thread that made it.
        if (m_locale != locale_t(nullptr)) {
            uselocale(m_previous);
            freelocale(m_locale);
        }
#endif
    }
    // A copy would free the same locale twice.
    Utf8NameLocale(const Utf8NameLocale &) = delete;
    Utf8NameLocale &operator=(const Utf8NameLocale &) = delete;

private:
#ifdef Q_OS_UNIX
    locale_t m_locale = locale_t(nullptr);
    locale_t m_previous = locale_t(nullptr);
#endif
};

QString library_text(archive *a)
{
    // libarchive gives null when it has recorded no error text.
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

[[noreturn]] void throw_damaged(archive *a)
{
    // The library's own wording goes to the log; the user sees one fixed message.
    VY_LOG_WARNING("Archive read failed: {}", library_text(a));
    throw ArchiveFormatError(QStringLiteral("архив повреждён или получен не полностью"));
}

Reader open_reader(const QString &path)
{
    // Checked apart from the open below, so a missing file is reported as missing and not as
    // something other than a ZIP.
    if (!QFileInfo(path).isFile())
        throw ArchiveError(QStringLiteral("файл архива «%1» не найден").arg(QDir::toNativeSeparators(path)));
    Reader reader(archive_read_new());
    if (!reader)
        throw ArchiveError(QStringLiteral("недостаточно памяти для чтения архива"));
    archive *a = reader.get();
    // ZIP is the only format enabled, so an archive of another format is not recognised.
    archive_read_support_format_zip(a);
    // Names without the UTF-8 flag are code page 437, as the format prescribes.
    if (archive_read_set_format_option(a, "zip", "hdrcharset", "CP437") != ARCHIVE_OK)
        VY_LOG_WARNING("Archive reader refused the code page 437 option: {}", library_text(a));
#ifdef Q_OS_WIN
    const int rc = archive_read_open_filename_w(a, reinterpret_cast<const wchar_t *>(path.utf16()), kBlockSize);
#else
    const int rc = archive_read_open_filename(a, QFile::encodeName(path).constData(), kBlockSize);
#endif
    if (rc != ARCHIVE_OK) {
        VY_LOG_WARNING("Archive {} cannot be opened: {}", path, library_text(a));
        throw ArchiveFormatError(QStringLiteral("полученный файл не является ZIP-архивом"));
    }
    return reader;
}

QString member_name(archive *a, archive_entry *entry)
{
#ifdef Q_OS_WIN
    if (const wchar_t *wide = archive_entry_pathname_w(entry))
        return QString::fromWCharArray(wide);
#else
    if (const char *utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
#endif
    // A name that cannot be converted ends the unpacking; no substitute name is made up.
    VY_LOG_WARNING("Archive member name cannot be read: {}", library_text(a));
    throw ArchiveMemberError(QStringLiteral("имя файла в архиве не читается"));
}

bool is_windows_device_name(const QString &stem)
{
    // The anchors make it the whole stem: "nul" and "COM1" match, "COM10" and "console" do not.
    // Trimming lets "NUL " match too.
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"), QRegularExpression::CaseInsensitiveOption);
    return device.match(stem.trimmed()).hasMatch();
}

// A symbolic link, or on Windows a junction: either may lead out of the target.
bool is_link(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

// One key for all spellings of a path: "/t/x/../A.txt" becomes "/t/A.txt", and "/t/a.txt" where
// case does not count. m_taken holds these keys, so both inserts and lookups have to go through
// here. Links are not resolved.
QString path_key(const QString &path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return path_case_sensitivity() == Qt::CaseInsensitive ? clean.toLower() : clean;
}

// One unpacking: the folders it made, the files it wrote, and the byte budget.
class Unpacker {
public:
    Unpacker(const QString &target, const UnpackOptions &options, qint64 allowed_bytes)
        : m_target(QDir::cleanPath(QFileInfo(target).absoluteFilePath()))
        , m_options(options)
        , m_allowed(allowed_bytes)
    {
        // canonicalFilePath is empty for a path that does not exist. Destinations are built from
        // m_target, in the caller's spelling; the canonical form serves the containment check
        // only.
        m_canonical_target = QFileInfo(m_target).canonicalFilePath();
        if (m_canonical_target.isEmpty() || !QFileInfo(m_target).isDir())
            throw ArchiveError(
                QStringLiteral("папка распаковки «%1» не найдена").arg(QDir::toNativeSeparators(target)));
        // Only the last component is refused as a link; links higher up in the path are resolved
        // in the canonical form.
        if (is_link(QFileInfo(m_target)))
            throw ArchiveError(
                QStringLiteral("папка распаковки «%1» является ссылкой").arg(QDir::toNativeSeparators(target)));
        // Reserved paths count as taken from the start, just like files this unpacking has
        // written.
        for (const QString &path : options.reserved_paths)
            m_taken.insert(path_key(path));
    }

    UnpackResult run(archive *a)
    {
        UnpackResult result;
        archive_entry *entry = nullptr;
        int rc = ARCHIVE_OK;
        // A warning still comes with a usable header, so the member is handled; any other code
        // ends the loop and is judged after it.
        while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            if (stop_requested())
                return stopped(result);
            const QString name = member_name(a, entry);
            const auto type = archive_entry_filetype(entry);
            // Some archives mark a folder only by a trailing separator, such as "docs/" or
            // "docs\". Type 0 means that no file type is recorded, and such a member counts as a
            // file unless its name ends that way.
            const bool folder = type == AE_IFDIR || name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
            if (!folder && ((type != AE_IFREG && type != 0) || archive_entry_hardlink(entry) != nullptr)) {
                // Links and devices would reach outside the folder or into the system.
                VY_LOG_WARNING("Archive member {} skipped: not a plain file (type {:o})", name, unsigned(type));
                continue;
            }
            const QStringList parts = member_path_parts(name);
            if (folder) {
                // A folder entry such as "./" has no parts left: it is the target itself, which
                // exists already.
                if (!parts.isEmpty())
                    folder_for(parts);
                continue;
            }
            if (parts.isEmpty())
                throw ArchiveMemberError(QStringLiteral("в архиве есть файл без имени: «%1»").arg(name));
            // For "a/b/c.txt" folder_for gets "a" and "b", and "c.txt" becomes the file name
            // inside the folder it returns.
            const QString folder_path = folder_for(parts.mid(0, parts.size() - 1));
            const QString dest = file_destination(folder_path, safe_part(parts.last()));
            if (!write_member(a, dest))
                return stopped(result);
            // The two lists stay in step: the member's name as the archive has it, and at the same
            // index the path it was written to.
            result.file_entries << name;
            result.written_paths << dest;
        }
        // Only the end-of-archive code means that every header was read.
        if (rc != ARCHIVE_EOF)
            throw_damaged(a);
        return result;
    }

private:
    bool stop_requested() const { return m_options.should_stop && m_options.should_stop(); }

    // Takes back what this unpacking added; files it replaced stay replaced,
    // since their earlier content is gone already.
    UnpackResult stopped(UnpackResult &result)
    {
        for (const QString &path : m_created_files) {
            if (!QFile::remove(path))
                VY_LOG_WARNING("Unpacked file {} could not be removed after the stop", path);
        }
        // Parents are recorded before their children, so going backwards empties "/t/a/b" before
        // "/t/a" is tried.
        for (auto it = m_created_dirs.crbegin(); it != m_created_dirs.crend(); ++it)
            QDir().rmdir(*it); // only when empty: the user's own files stay
        result.file_entries.clear();
        result.written_paths.clear();
        result.stopped = true;
        return result;
    }

    QString safe_part(const QString &part) const
    {
        // The caller's own cleaning comes first, so the rules below apply to its result as well.
        QString name = m_options.safe_name ? m_options.safe_name(part) : part;
        for (QChar &c : name) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char('_');
        }
        // The stem ends at the first dot, and the underscore goes right after it: "con.tar.gz"
        // becomes "con_.tar.gz" and "NUL" becomes "NUL_".
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        if (is_windows_device_name(dot < 0 ? name : name.left(dot)))
            name.insert(dot < 0 ? name.size() : dot, QLatin1Char('_'));
        // member_path_parts has already dropped empty and dotted parts and split at separators;
        // this catches what safe_name may have brought in.
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
            || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
            throw ArchiveMemberError(QStringLiteral("недопустимое имя в архиве: «%1»").arg(part));
        return name;
    }

    QString free_path(const QString &folder, const QString &name) const
    {
        // Without a callback for free names, a collision ends the unpacking with an error.
        if (!m_options.free_path)
            throw ArchiveMemberError(QStringLiteral("имя «%1» в архиве повторяется").arg(name));
        return m_options.free_path(folder, name);
    }

    void require_inside(const QString &path) const
    {
        if (!path_lies_inside(path, m_canonical_target))
            throw ArchiveMemberError(
                QStringLiteral("«%1» оказался бы вне папки распаковки").arg(QDir::toNativeSeparators(path)));
    }

    // The folder of the given member parts, made when missing. A part taken
    // by a file or a link gets a free name, kept for the later members.
    QString folder_for(const QStringList &parts)
    {
        // current is the path on disk and logical the path the archive means. They part ways when
        // a name is taken: if a plain file "docs" is in the target, "docs/a.txt" opens a folder
        // under a free name, and "docs/b.txt" finds "/docs" in m_folders and lands in the same
        // one.
        QString current = m_target;
        QString logical;
        for (const QString &part : parts) {
            const QString safe = safe_part(part);
            logical += QLatin1Char('/') + (path_case_sensitivity() == Qt::CaseInsensitive ? safe.toLower() : safe);
            if (const auto it = m_folders.constFind(logical); it != m_folders.constEnd()) {
                current = *it;
                continue;
            }
            QString candidate = current + QLatin1Char('/') + safe;
            // A real folder that is there already is not a collision; it is reused.
            const QFileInfo info(candidate);
            if (is_link(info) || (info.exists() && !info.isDir()) || m_taken.contains(path_key(candidate)))
                candidate = free_path(current, safe);
            if (!QFileInfo(candidate).isDir()) {
                if (!QDir().mkdir(candidate))
                    throw ArchiveMemberError(
                        QStringLiteral("не удалось создать папку «%1»").arg(QDir::toNativeSeparators(candidate)));
                // Only folders made here are recorded, so a stop does not try to remove those that
                // were there before.
                m_created_dirs.push_back(candidate);
            }
            // This comes before the insert, so m_folders holds only folders that passed the check,
            // and later members can take them from there without repeating it.
            require_inside(candidate);
            m_folders.insert(logical, candidate);
            current = candidate;
        }
        return current;
    }

    // A file that was there before is overwritten; one written by this
    // unpacking, a folder, a link or a reserved path gets a free name.
    QString file_destination(const QString &folder, const QString &name) const
    {
        const QString dest = folder + QLatin1Char('/') + name;
        const QFileInfo info(dest);
        // With "a.txt" on disk and twice in the archive, the first copy replaces the old file and
        // enters m_taken; the second finds it there and gets a free name.
        if (m_taken.contains(path_key(dest)) || is_link(info) || (info.exists() && !info.isFile()))
            return free_path(folder, name);
        return dest;
    }

    // A new file of a free temporary name in folder, never through a link.
    QString open_temporary(QFile &file, const QString &folder)
    {
        // Only a name already in use leads to another attempt; any other error gives an empty path
        // at once, with the reason in m_last_error. The file lies in the destination's folder so
        // that the final rename stays on one file system.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString path = folder + QStringLiteral("/.vy-unpack-")
                + QString::number(QRandomGenerator::global()->generate64(), 16) + QStringLiteral(".part");
#ifdef Q_OS_UNIX
            // O_EXCL makes creation fail when the name exists, even as a dangling link, and
            // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
            const int fd = ::open(
                QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                m_last_error = QString::fromLocal8Bit(std::strerror(errno));
                return {};
            }
            // QFile owns the descriptor only once this open succeeds; until then it has to be
            // closed by hand.
            if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
                ::close(fd);
                m_last_error = file.errorString();
                QFile::remove(path);
                return {};
            }
            return path;
#else
            file.setFileName(path);
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                return path;
            // The failed open does not say whether the name was in use, so its presence on disk
            // decides between another attempt and a real error.
            if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
                continue;
            m_last_error = file.errorString();
            return {};
#endif
        }
        m_last_error = QStringLiteral("нет свободного имени для временного файла");
        return {};
    }

    // Puts the complete temporary file in place of dest in one step: dest,
    // when there, is replaced, never truncated first; a link at dest is
    // replaced itself, never followed.
    bool replace_with(const QString &temporary, const QString &dest)
    {
#ifdef Q_OS_WIN
        const QString from = QDir::toNativeSeparators(temporary);
        const QString to = QDir::toNativeSeparators(dest);
        if (MoveFileExW(reinterpret_cast<const wchar_t *>(from.utf16()), reinterpret_cast<const wchar_t *>(to.utf16()),
                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        m_last_error = QStringLiteral("код ошибки %1").arg(GetLastError());
        return false;
#else
        // rename swaps the name in one step, so a reader of dest sees either the old file or the
        // complete new one.
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(dest).constData()) == 0)
            return true;
        m_last_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
#endif
    }

    [[noreturn]] void throw_write_failure(const QString &dest, const QString &why) const
    {
        throw ArchiveMemberError(
            QStringLiteral("не удалось записать файл «%1»: %2").arg(QDir::toNativeSeparators(dest), why));
    }

    // False when a stop was asked for while writing; the temporary file is
    // gone then, and dest is as it was.
    bool write_member(archive *a, const QString &dest)
    {
        QFile file;
        const QString temporary = open_temporary(file, QFileInfo(dest).path());
        if (temporary.isEmpty())
            throw_write_failure(dest, m_last_error);
        // The file is closed first because Windows does not remove an open one. A failed removal
        // is only logged, so the caller still hears the original cause.
        const auto discard = [&] {
            file.close();
            if (!QFile::remove(temporary))
                VY_LOG_WARNING("Temporary unpacked file {} could not be removed", temporary);
        };
        std::vector<char> buffer(static_cast<size_t>(kBlockSize));
        for (;;) {
            if (stop_requested()) {
                discard();
                return false;
            }
            const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (n < 0) {
                discard();
                throw_damaged(a);
            }
            // Counts the bytes really unpacked, over all members, whatever sizes the headers
            // declare. The check precedes the write: with 100 MB allowed and 60 MB already
            // written, the block that takes the next member past 40 MB is not written.
            m_total += n;
            if (m_total > m_allowed) {
                discard();
                throw ArchiveTooLargeError(too_large_text(m_allowed));
            }
            if (file.write(buffer.data(), n) != n) {
                // Taken before discard, since closing the file may change its error text.
                const QString why = file.errorString();
                discard();
                throw_write_failure(dest, why);
            }
        }
        // QFile buffers writes, so a full disk may show only here. Flushing before the rename
        // keeps a short file from replacing dest.
        if (!file.flush()) {
            const QString why = file.errorString();
            discard();
            throw_write_failure(dest, why);
        }
        file.close();
        // Only a name that was free is this unpacking's to take back.
        const QFileInfo before(dest);
        // Asked before the rename, after which dest exists in either case. isSymLink covers a
        // dangling link, for which exists() is false.
        const bool existed = before.exists() || before.isSymLink();
        if (!replace_with(temporary, dest)) {
            const QString why = m_last_error;
            discard();
            throw_write_failure(dest, why);
        }
        // Replaced files are marked as taken too, but only new ones are listed for removal after a
        // stop.
        m_taken.insert(path_key(dest));
        if (!existed)
            m_created_files.push_back(dest);
        return true;
    }

public:
    // Public so that check_declared_size can refuse with the same words. The size is given in
    // whole megabytes, rounded down.
    static QString too_large_text(qint64 allowed)
    {
        return QStringLiteral("архив распаковывается в объём больше допустимого (%1 МБ) и не распакован")
            .arg(allowed / (1024 * 1024));
    }

private:
    const QString m_target;
    QString m_canonical_target;
    // A reference: the options must outlive the Unpacker, as the parameter of unpack_zip_archive
    // does.
    const UnpackOptions &m_options;
    const qint64 m_allowed;
    qint64 m_total = 0;
    QHash<QString, QString> m_folders; // logical folder of the members -> its path on disk
    // Reserved paths and files written so far, as path_key gives them.
    QSet<QString> m_taken;
    std::vector<QString> m_created_files;
    // In order of creation, parents first; stopped relies on it.
    std::vector<QString> m_created_dirs;
    // Set by open_temporary and replace_with when they fail, for write_member to put into its
    // error.
    QString m_last_error;
};

// The sizes the archive declares for its members, refused early when too large.
void check_declared_size(const QString &path, qint64 allowed)
{
    // The reader only moves forward, so this pass has one of its own and the unpacking opens
    // another.
    Reader reader = open_reader(path);
    archive *a = reader.get();
    archive_entry *entry = nullptr;
    qint64 declared = 0;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        // A member may come without a declared size; it adds nothing here and is held to the
        // budget by the count in write_member. A negative size counts as 0.
        if (archive_entry_size_is_set(entry))
            declared += std::max<qint64>(0, archive_entry_size(entry));
        if (declared > allowed) {
            VY_LOG_WARNING("Archive {} refused: its members declare more than {} bytes", path, allowed);
            throw ArchiveTooLargeError(Unpacker::too_large_text(allowed));
        }
        // Even a warning from the skip counts as damage in this pass, before a single file is
        // written.
        if (archive_read_data_skip(a) != ARCHIVE_OK)
            throw_damaged(a);
    }
    if (rc != ARCHIVE_EOF)
        throw_damaged(a);
}

bool is_drive(const QString &part)
{
    return part.size() == 2 && part.at(1) == QLatin1Char(':') && part.at(0).isLetter();
}

} // namespace

// Turns a member name into relative parts. Dotted parts are dropped, not resolved: "../x/./y"
// gives x, y and "a/../b" gives a, b. "C:\docs\a.txt" gives docs, a.txt; "\\server\share\a.txt"
// gives a.txt. The result may be empty, which run handles for folders and files separately.
QStringList member_path_parts(const QString &name)
{
    const auto separator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    const auto dropped = [](const QString &part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    };
    // "\\server\share\..." (and "\\?\C:\..."): the share prefix goes.
    int share_parts = name.size() > 1 && separator(name.at(0)) && separator(name.at(1)) ? 2 : 0;
    bool first = true;
    QStringList parts;
    for (QString part : name.split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
        if (dropped(part))
            continue;
        // The two parts after a leading double separator are skipped: server and share, or "?" and
        // "C:".
        if (share_parts > 0) {
            --share_parts;
            continue;
        }
        // A drive: "C:" alone, or the drive-relative "C:name".
        if (first && is_drive(part.left(2)))
            part = part.mid(2);
        first = false;
        // Checked again because removing the drive can leave nothing, as with "C:", or "..", as
        // with "C:..".
        if (!dropped(part))
            parts << part;
    }
    return parts;
}

UnpackResult unpack_zip_archive(const QString &archive_path, const QString &target_dir, const UnpackOptions &options)
{
    // Has to exist before either reader and outlast both, since member names are converted while
    // headers are read.
    Utf8NameLocale names;
    // One allowance serves both passes. For a missing file the size is 0, and open_reader then
    // reports the file as not found.
    const qint64 allowed = options.limits.allowed_bytes(QFileInfo(archive_path).size());
    check_declared_size(archive_path, allowed);
    Reader reader = open_reader(archive_path);
    Unpacker unpacker(target_dir, options, allowed);
    return unpacker.run(reader.get());
}

} // namespace vy
