#pragma once

// Unpacking of a downloaded ZIP archive into one folder, and nowhere else.
//
// Member names are read as ZIP prescribes (UTF-8 when the entry's language
// flag is set, else code page 437). "/" and "\" both separate a name's parts;
// a drive or share prefix, empty parts, "." and ".." are dropped, so every
// member lands below the target folder with its remaining folders kept. Each
// part is then made a valid Windows file name. Links and device entries are
// never created. Each member is written to a temporary file beside its name
// and takes that name only when complete, so a file that was there before is
// either untouched or wholly replaced. An archive that would expand past the
// limits is refused before anything is written, and the limits are held
// while writing too, since the sizes an archive declares can lie.

#include <QSet>
#include <QString>
#include <QStringList>
#include <limits>
#include <functional>
#include <stdexcept>

namespace vy {

// Why an archive could not be unpacked; the message is Russian, for "…: {message}".
class ArchiveError : public std::runtime_error {
public:
    explicit ArchiveError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// Not a ZIP archive, or a damaged or cut-off one.
class ArchiveFormatError : public ArchiveError {
public:
    using ArchiveError::ArchiveError;
};

// The archive would expand past the limits.
class ArchiveTooLargeError : public ArchiveError {
public:
    using ArchiveError::ArchiveError;
};

// A member that cannot be written: no name left, or a file-system failure.
class ArchiveMemberError : public ArchiveError {
public:
    using ArchiveError::ArchiveError;
};

// How far an archive may expand before it is taken for a bomb: one policy
// for the sizes the members declare and for the bytes actually written.
struct UnpackLimits {
    // No cap of its own by default: a large archive that is not inflated is a
    // real documentation set, not a bomb.
    static constexpr qint64 DEFAULT_MAX_BYTES = std::numeric_limits<qint64>::max();
    static constexpr qint64 DEFAULT_RATIO_FLOOR_BYTES = qint64(256) * 1024 * 1024;
    static constexpr int DEFAULT_MAX_RATIO = 100;

    // Refused when the members hold more than this many bytes, whatever the
    // archive's own size...
    qint64 max_bytes = DEFAULT_MAX_BYTES;
    // ...or more than ratio_floor_bytes at more than max_ratio times the
    // archive's own size.
    qint64 ratio_floor_bytes = DEFAULT_RATIO_FLOOR_BYTES;
    int max_ratio = DEFAULT_MAX_RATIO;

    // The byte count above which an archive of archive_size is refused.
    qint64 allowed_bytes(qint64 archive_size) const;
};

struct UnpackOptions {
    // One part of a member's path made a safe file name (never empty).
    std::function<QString(const QString &part)> safe_name;
    // A free path for name inside folder, for a name already taken in this
    // unpacking or by something that is not a plain file (or folder).
    std::function<QString(const QString &folder, const QString &name)> free_path;
    UnpackLimits limits;
    // Asked before each member and each block of data; true stops the
    // unpacking and removes the files it created (see UnpackResult::stopped).
    std::function<bool()> should_stop;
    // Paths in the target that must stay untouched (the archive itself).
    QStringList reserved_paths;
};

struct UnpackResult {
    // The archive names of the file entries written, in archive order.
    QStringList file_entries;
    // Where they were written, in the same order.
    QStringList written_paths;
    // should_stop ended the unpacking: the files and folders it created are
    // removed again; a file it replaced keeps the member's complete content.
    bool stopped = false;
};

// The parts of a member name that are kept, in order (see above).
QStringList member_path_parts(const QString &name);

// Unpacks archive_path into target_dir (which must exist). Throws an
// ArchiveError subclass; what was written before a failure stays in place.
UnpackResult unpack_zip_archive(const QString &archive_path, const QString &target_dir, const UnpackOptions &options);

} // namespace vy
