/*
 * Writes formatted log records to a file named by date, starts a new file when the size limit
 * would be passed, and deletes old ones by age. Construction expires and then opens; after that
 * each record enters through sink_it_, which calls rotate before writing when needed. Rotation
 * closes, renames, compresses, reopens and expires, in that order, with m_size tracking the length
 * of the open file. spdlog's base_sink holds its mutex around sink_it_ and flush_, so the helpers
 * they call take no lock. Problems with files are reported on stderr.
 */
#include "log/dated_file_sink.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <zlib.h>

namespace vy::log {

namespace {

// app_YYYYMMDD.log, app_YYYYMMDD.N.log (rotated, not yet compressed), app_YYYYMMDD.N.log.gz
const QRegularExpression &log_name_pattern()
{
    static const QRegularExpression re(QStringLiteral("^app_(\\d{8})(?:\\.(\\d+))?\\.log(?:\\.gz)?$"));
    return re;
}

// The sink cannot log about itself: the record would queue behind the one
// being written.
void report(const QString &text)
{
    std::fprintf(stderr, "Vornaly log: %s\n", text.toLocal8Bit().constData());
}

} // namespace

bool open_private(QFile &file, QIODevice::OpenMode mode)
{
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // A new file is created so; one left by an earlier run is narrowed.
    if (!file.open(mode, owner))
        return false;
#ifndef Q_OS_WIN
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if ((file.permissions() & others) && !file.setPermissions(owner))
        report(QStringLiteral("cannot make %1 private: %2").arg(file.fileName(), file.errorString()));
#endif
    return true;
}

bool gzip_file(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // The rename to `target` comes last, so a half-written archive never bears the final name.
    const QString part = target + QStringLiteral(".part");
    QFile out(part);
    if (!open_private(out, QIODevice::WriteOnly | QIODevice::Truncate))
        return false;

    z_stream zs {};
    // 15 window bits + 16 asks zlib for a gzip header and trailer.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        out.close();
        QFile::remove(part);
        return false;
    }
    bool ok = true;
    QByteArray input;
    QByteArray output(64 * 1024, Qt::Uninitialized);
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        input = in.read(64 * 1024);
        if (in.error() != QFileDevice::NoError) {
            ok = false;
            break;
        }
        // The last chunk must go in with Z_FINISH, which makes deflate write the trailer. A source
        // of 150,000 bytes is read as 65,536, 65,536 and 18,928, the third with Z_FINISH; an empty
        // source finishes on the first pass and still gives a valid gzip file.
        flush = in.atEnd() || input.isEmpty() ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef *>(input.data());
        zs.avail_in = uInt(input.size());
        // A full output buffer (avail_out of 0) means deflate may hold more, so it is called again
        // until it leaves room. If nothing was left after all, that extra call may return
        // Z_BUF_ERROR with `have` at 0, which is harmless; hence only Z_STREAM_ERROR ends the
        // work.
        do {
            zs.next_out = reinterpret_cast<Bytef *>(output.data());
            zs.avail_out = uInt(output.size());
            const int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            const qint64 have = output.size() - qint64(zs.avail_out);
            if (have > 0 && out.write(output.constData(), have) != have)
                ok = false;
        } while (ok && zs.avail_out == 0);
    }
    deflateEnd(&zs);
    ok = ok && out.flush();
    out.close();
    if (ok) {
        // QFile::rename does not overwrite, so an older target has to go first.
        QFile::remove(target);
        ok = QFile::rename(part, target);
    }
    if (!ok)
        QFile::remove(part);
    return ok;
}

DatedFileSink::DatedFileSink(QString dir, qint64 max_bytes, int retention_days)
    : m_dir(std::move(dir))
    , m_max_bytes(max_bytes)
    , m_retention_days(retention_days)
{
    // m_file has no name yet at this point, so this pass exempts no file as the active one.
    remove_expired();
    open_active();
}

DatedFileSink::~DatedFileSink() = default;

QString DatedFileSink::current_file() const
{
    return m_file.fileName();
}

bool DatedFileSink::is_log_file_name(const QString &file_name)
{
    return log_name_pattern().match(file_name).hasMatch();
}

void DatedFileSink::open_active()
{
    const QString name
        = QStringLiteral("app_") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log");
    m_file.setFileName(QDir(m_dir).filePath(name));
    // Unbuffered: one write per record, nothing held back in memory.
    if (!open_private(m_file, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        report(QStringLiteral("cannot open %1: %2").arg(m_file.fileName(), m_file.errorString()));
        m_size = 0;
        return;
    }
    // Appending to an existing file starts from its present length, so the limit also counts what
    // earlier runs wrote.
    m_size = m_file.size();
}

void DatedFileSink::sink_it_(const spdlog::details::log_msg &msg)
{
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const auto length = qint64(line.size());
    // With a limit of 10,000,000 and m_size at 9,999,950, a 50-byte record still fits and a
    // 60-byte one rotates first. A record longer than the whole limit goes into an empty file
    // uncut, because an empty file is never rotated.
    if (m_size > 0 && m_size + length > m_max_bytes)
        rotate();
    if (!m_file.isOpen())
        return;
    const qint64 written = m_file.write(line.data(), length);
    if (written > 0)
        m_size += written;
}

void DatedFileSink::flush_()
{
    if (m_file.isOpen())
        m_file.flush();
}

std::optional<QString> DatedFileSink::archive(const QString &closed_path) const
{
    const QFileInfo info(closed_path);
    const QString stem = info.completeBaseName(); // app_YYYYMMDD
    // Compressed and uncompressed files both count, and gaps are not filled: with
    // app_YYYYMMDD.1.log.gz and app_YYYYMMDD.3.log present, the next number is 4.
    int highest = 0;
    const QDir dir(m_dir);
    for (const QString &name : dir.entryList(QDir::Files)) {
        const QRegularExpressionMatch m = log_name_pattern().match(name);
        if (m.hasMatch() && QStringLiteral("app_") + m.captured(1) == stem && !m.captured(2).isEmpty())
            highest = std::max(highest, m.captured(2).toInt());
    }
    const QString rotated
        = dir.filePath(stem + QLatin1Char('.') + QString::number(highest + 1) + QStringLiteral(".log"));
    if (!QFile::rename(closed_path, rotated)) {
        report(QStringLiteral("cannot rename %1 to %2").arg(closed_path, rotated));
        return std::nullopt;
    }
    return rotated;
}

void DatedFileSink::rotate()
{
    const QString closed = m_file.fileName();
    m_file.close();
    if (const std::optional<QString> rotated = archive(closed)) {
        const QString gz = *rotated + QStringLiteral(".gz");
        if (gzip_file(*rotated, gz))
            QFile::remove(*rotated);
        else
            report(QStringLiteral("cannot compress %1; it stays uncompressed").arg(*rotated));
    }
    // This runs even when archiving failed: on the same date the old file is then simply appended
    // to again. It must precede remove_expired, which skips the file that m_file names.
    open_active();
    remove_expired();
}

void DatedFileSink::remove_expired() const
{
    const QDateTime cutoff = QDateTime::currentDateTime().addDays(-m_retention_days);
    const QDir dir(m_dir);
    const QString active = QFileInfo(m_file.fileName()).fileName();
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files)) {
        if (!is_log_file_name(info.fileName()) || info.fileName() == active)
            continue;
        if (info.lastModified() < cutoff && !QFile::remove(info.absoluteFilePath()))
            report(QStringLiteral("cannot remove expired %1").arg(info.absoluteFilePath()));
    }
}

} // namespace vy::log
