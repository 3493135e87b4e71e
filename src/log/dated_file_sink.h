#pragma once

// The application log file.
//
// The active file is "app_YYYYMMDD.log", named by the local date on which it is
// opened (at construction and at each rotation); a start on a day whose file
// exists appends to it. When the next record would take the active file past
// `max_bytes`, the file is closed, renamed "app_YYYYMMDD.N.log" (N = one more
// than the highest number that date has, so names never collide when the new
// file bears the same date), gzip-compressed to "app_YYYYMMDD.N.log.gz", and a
// new active file is opened. Files of these three forms whose modification time
// is more than `retention_days` days old are deleted at construction and after
// each rotation; other files in the folder are never touched.
//
// Each record is written and flushed at once, so a crash loses no line that
// reached the sink. Every file it writes is readable by its owner only.

#include <QFile>
#include <QString>
#include <mutex>
#include <optional>
#include <spdlog/sinks/base_sink.h>

namespace vy::log {

class DatedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // 10 MB in decimal units.
    static constexpr qint64 DEFAULT_MAX_BYTES = 10'000'000;
    static constexpr int DEFAULT_RETENTION_DAYS = 30;

    // `dir` must exist.
    explicit DatedFileSink(
        QString dir, qint64 max_bytes = DEFAULT_MAX_BYTES, int retention_days = DEFAULT_RETENTION_DAYS);
    ~DatedFileSink() override;

    QString current_file() const;

    // Whether `file_name` (no folder) is one of the names this sink writes.
    static bool is_log_file_name(const QString &file_name);

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;

private:
    void open_active();
    void rotate();
    void remove_expired() const;
    std::optional<QString> archive(const QString &closed_path) const;

    const QString m_dir;
    const qint64 m_max_bytes;
    const int m_retention_days;
    QFile m_file;
    qint64 m_size = 0;
};

// Opens `file` readable and writable by its owner only: created so when it
// is new, narrowed to that when it exists (not on Windows, whose per-user
// folders already keep others out). The log names accounts and hosts.
bool open_private(QFile &file, QIODevice::OpenMode mode);

// Compresses `source` into the gzip file `target` (written under a temporary
// name first). Returns false, leaving no `target`, when anything fails.
bool gzip_file(const QString &source, const QString &target);

} // namespace vy::log
