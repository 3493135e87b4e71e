/*
 * Each constructor stores its text twice, as a std::string for what() and as the QString for
 * message(), so a catch of std::exception still has a text to log.
 */
#include "modules/core/backend_errors.h"

namespace vy {

BackendError::BackendError(const QString &message, std::optional<int> status_code, std::exception_ptr cause)
    : std::runtime_error(message.toStdString())
    , m_message(message)
    , m_status(status_code)
    , m_cause(std::move(cause))
{
}

BackendRateLimitError::BackendRateLimitError(
    std::optional<int> retry_after, const QString &message, std::optional<int> status_code)
    : BackendError(message, status_code)
    , m_retry_after(retry_after)
{
}

// An empty or omitted message gives DEFAULT_MESSAGE, so message() has a text to show.
BackendArchiveNotReady::BackendArchiveNotReady(const QString &message)
    : BackendError(message.isEmpty() ? DEFAULT_MESSAGE : message)
{
}

// The status comes before the cause in the base's parameters, so it is passed as std::nullopt to
// reach the cause.
BackendAnswerTooLarge::BackendAnswerTooLarge(qint64 limit, std::exception_ptr cause)
    : BackendError(DEFAULT_MESSAGE, std::nullopt, std::move(cause))
    , m_limit(limit)
{
}

BackendConfigurationError::BackendConfigurationError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

BackendValueError::BackendValueError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

BackendFormatError::BackendFormatError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

} // namespace vy
