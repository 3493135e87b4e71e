#pragma once

// Captures what the process-wide logger writes while it lives: adds an
// in-memory sink and opens the logger to every level, restoring both after.
// It relies on the logger passing each record to sinks attached to it
// directly (none are in the program). Single-threaded use: the logger's sink
// list is not guarded.

#include "log/log.h"

#include <QString>
#include <algorithm>
#include <memory>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <vector>

namespace vy::test {

struct LogRecord {
    spdlog::level::level_enum level;
    QString message;
};

class LogCapture {
public:
    LogCapture()
        : m_previousLevel(vy::log::logger().level())
    {
        attach();
        vy::log::logger().set_level(spdlog::level::trace);
    }

    ~LogCapture()
    {
        detach();
        vy::log::logger().set_level(m_previousLevel);
    }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Records written since construction or the last clear(), oldest first.
    std::vector<LogRecord> records() const
    {
        std::vector<LogRecord> out;
        for (const auto &msg : m_sink->last_raw())
            out.push_back({ msg.level, QString::fromUtf8(msg.payload.data(), qsizetype(msg.payload.size())) });
        return out;
    }

    std::vector<LogRecord> records(spdlog::level::level_enum level) const
    {
        std::vector<LogRecord> out;
        for (auto &r : records()) {
            if (r.level == level)
                out.push_back(std::move(r));
        }
        return out;
    }

    // Whether a record (of `level`) contains `text`.
    bool contains(spdlog::level::level_enum level, const QString &text) const
    {
        for (const auto &r : records(level))
            if (r.message.contains(text))
                return true;
        return false;
    }
    bool contains(const QString &text) const
    {
        for (const auto &r : records())
            if (r.message.contains(text))
                return true;
        return false;
    }

    void clear()
    {
        detach();
        attach();
    }

private:
    void attach()
    {
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
        vy::log::logger().sinks().push_back(m_sink);
    }

    void detach()
    {
        auto &sinks = vy::log::logger().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    spdlog::level::level_enum m_previousLevel;
};

} // namespace vy::test
