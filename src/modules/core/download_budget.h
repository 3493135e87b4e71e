#pragma once

// The two limits every download is held to, whatever it fetches: how many
// bytes one answer may bring and how long the whole transfer may take, from
// its first request to its last byte (redirects and retries included). A
// sink counts what it receives through the budget; the request's checkpoint
// asks it for the time, so an answer that never ends and one that trickles
// forever are both stopped.

#include "modules/core/http_transport.h"

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

namespace vy {

struct DownloadLimits {
    qint64 max_bytes = 0;
    double total_s = 0;
};

// A download stopped at one of its limits; the message names the limit.
class DownloadLimitExceeded : public std::runtime_error {
public:
    enum class Kind { TooLarge, TimedOut };
    DownloadLimitExceeded(Kind kind, const QString &message);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Content-Length when the answer carries one of digits only.
std::optional<qint64> announced_length(const http::ResponseHead &head);

class DownloadBudget {
public:
    // The clock starts here.
    explicit DownloadBudget(DownloadLimits limits);

    const DownloadLimits &limits() const { return m_limits; }

    // Past the total time: DownloadLimitExceeded (TimedOut).
    void check_time() const;
    // For http::RequestOptions::checkpoint; the budget must outlive the request.
    std::function<void()> checkpoint() const;
    // A new answer begins: its count starts from zero, and one that announces
    // more than the byte limit is refused before any byte of it is taken.
    void begin_answer(const http::ResponseHead &head);
    // Counts a block of the current answer before it is kept; past the byte
    // limit (or past what the answer announced) DownloadLimitExceeded (TooLarge).
    void count(qint64 bytes);
    qint64 received() const { return m_received; }

private:
    DownloadLimits m_limits;
    QElapsedTimer m_started;
    qint64 m_received = 0;
    qint64 m_allowed = 0;
};

} // namespace vy
