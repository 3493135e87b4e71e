#pragma once

// Typed failures of backend requests. Every answer with a status of 400 or above
// becomes one of these with its status kept; a request without any answer is a
// BackendConnectionError.

#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vy {

class BackendError : public std::runtime_error {
public:
    explicit BackendError(const QString &message = QString(), std::optional<int> status_code = std::nullopt,
        std::exception_ptr cause = nullptr);

    const QString &message() const { return m_message; }
    std::optional<int> status_code() const { return m_status; }
    // The failure this one replaced (a transport error, an earlier not-found), if any.
    std::exception_ptr cause() const { return m_cause; }

private:
    QString m_message;
    std::optional<int> m_status;
    std::exception_ptr m_cause;
};

// The backend could not be reached at all.
class BackendConnectionError : public BackendError {
public:
    using BackendError::BackendError;
};

// The connection was refused because the server's certificate did not pass
// verification: the network works, so "check the internet" would mislead.
class BackendTlsError : public BackendConnectionError {
public:
    using BackendConnectionError::BackendConnectionError;
};

// The answer did not come whole within the call's total time limit (a server
// that trickles it, or stalls between attempts): network trouble, not a
// refusal, so callers treat it as they treat no answer.
class BackendTimeoutError : public BackendConnectionError {
public:
    using BackendConnectionError::BackendConnectionError;
};

// HTTP 401: no valid session.
class BackendAuthError : public BackendError {
public:
    using BackendError::BackendError;
};

// HTTP 429; retry_after in whole seconds when the server named it.
class BackendRateLimitError : public BackendError {
public:
    explicit BackendRateLimitError(std::optional<int> retry_after = std::nullopt,
        const QString &message = QStringLiteral("rate limited"), std::optional<int> status_code = std::nullopt);

    std::optional<int> retry_after() const { return m_retry_after; }

private:
    std::optional<int> m_retry_after;
};

// A documentation archive is still being prepared on the server.
class BackendArchiveNotReady : public BackendError {
public:
    static inline const QString DEFAULT_MESSAGE = QStringLiteral("Архив ещё не готов, повторите позже.");
    explicit BackendArchiveNotReady(const QString &message = QString());
};

// An answer larger than its call accepts: the transfer was stopped part-way.
// Its text is the user's; the limit goes to the log.
class BackendAnswerTooLarge : public BackendError {
public:
    static inline const QString DEFAULT_MESSAGE = QStringLiteral("Ошибка сервера. Попробуйте позже.");
    explicit BackendAnswerTooLarge(qint64 limit, std::exception_ptr cause = nullptr);
    qint64 limit() const { return m_limit; }

private:
    qint64 m_limit;
};

// A backend address that cannot be used. Not a BackendError: it is a fault of
// the configuration, not of a request.
class BackendConfigurationError : public std::runtime_error {
public:
    explicit BackendConfigurationError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// An empty required argument, refused before anything is sent.
class BackendValueError : public std::runtime_error {
public:
    explicit BackendValueError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// An answer whose body is not what the request expects (not JSON, not an object).
class BackendFormatError : public std::runtime_error {
public:
    explicit BackendFormatError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

} // namespace vy
