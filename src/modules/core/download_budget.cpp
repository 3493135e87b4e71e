/*
 * Holds a download to a byte limit and a time limit by throwing DownloadLimitExceeded from
 * whichever check first finds one passed. The clock runs from construction and is not restarted,
 * while begin_answer resets the byte count, so retries and redirects share the time but not the
 * bytes. Call begin_answer before counting an answer's blocks, since it sets the allowance that
 * count compares with.
 */
#include "modules/core/download_budget.h"

#include <QRegularExpression>
#include <algorithm>

namespace vy {

DownloadLimitExceeded::DownloadLimitExceeded(Kind kind, const QString &message)
    : std::runtime_error(message.toStdString())
    , m_kind(kind)
{
}

std::optional<qint64> announced_length(const http::ResponseHead &head)
{
    for (const http::Header &header : head.headers) {
        if (header.name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        // Eighteen digits stay below the qint64 maximum, so the conversion cannot overflow. The
        // first Content-Length decides alone, even when it is malformed.
        static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,18}\\z"));
        const QString value = QString::fromLatin1(header.value);
        if (digits.match(value).hasMatch())
            return value.toLongLong();
        return std::nullopt;
    }
    return std::nullopt;
}

DownloadBudget::DownloadBudget(DownloadLimits limits)
    : m_limits(limits)
    , m_allowed(limits.max_bytes)
{
    m_started.start();
}

void DownloadBudget::check_time() const
{
    // A total_s of 0 or less switches the time limit off.
    if (m_limits.total_s > 0 && double(m_started.elapsed()) / 1000.0 > m_limits.total_s)
        throw DownloadLimitExceeded(DownloadLimitExceeded::Kind::TimedOut,
            QStringLiteral("download took longer than %1 s").arg(m_limits.total_s));
}

std::function<void()> DownloadBudget::checkpoint() const
{
    return [this] { check_time(); };
}

void DownloadBudget::begin_answer(const http::ResponseHead &head)
{
    check_time();
    m_received = 0;
    m_allowed = m_limits.max_bytes;
    const std::optional<qint64> announced = announced_length(head);
    if (announced && *announced > m_limits.max_bytes)
        throw DownloadLimitExceeded(DownloadLimitExceeded::Kind::TooLarge,
            QStringLiteral("answer announces %1 bytes, more than the %2 allowed")
                .arg(*announced)
                .arg(m_limits.max_bytes));
    if (announced)
        m_allowed = std::min(m_allowed, *announced);
}

void DownloadBudget::count(qint64 bytes)
{
    check_time();
    // With max_bytes 1000 and 300 announced, m_allowed is 300; a block that would make 301 throws
    // and leaves m_received as it was.
    if (m_received + bytes > m_allowed)
        throw DownloadLimitExceeded(
            DownloadLimitExceeded::Kind::TooLarge, QStringLiteral("answer larger than %1 bytes").arg(m_allowed));
    m_received += bytes;
}

} // namespace vy
