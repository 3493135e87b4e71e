#pragma once

// A small blocking HTTP layer over libcurl for every outbound request of the
// program. One HttpClient is one connection pool: a stack of idle libcurl easy
// handles, each keeping its open connection. A request on any thread takes the
// most recently used idle handle (a new one when none is idle, at most
// max_connections at a time), runs on the calling thread and gives the handle
// back, so consecutive requests reuse connections. A handle is never used by two
// threads at once; DNS answers and TLS sessions are shared between the
// handles through a libcurl share object under mutexes.
//
// Fixed rules, not options: TLS peer and host verification is on for every
// connection, redirects are never followed, and only the http/https protocols
// can ever be spoken (https alone unless the pool is made for an http base).
// Which roots are trusted is the one choice a pool's maker has: the system's,
// or the PEM bundle named in ClientOptions (tests trust their own test CA so).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vy::http {

// Limits, in seconds, for the four phases of a request and for the whole of
// it. Read and write are idle limits: the longest stretch without a byte
// moving in that direction, which an answer trickling a byte at a time never
// reaches. Total is the whole request, from the wait for a connection to the
// last byte of the answer; 0 sets no such limit (for transfers whose owner
// holds them to a budget of its own).
struct TimeoutSet {
    double connect = 0;
    double read = 0;
    double write = 0;
    double pool = 0;
    double total = 0;

    // The four phases; no total.
    static constexpr TimeoutSet all(double seconds) { return { seconds, seconds, seconds, seconds }; }
    bool operator==(const TimeoutSet &) const = default;
};

struct Header {
    QByteArray name;
    QByteArray value;
};
using Headers = std::vector<Header>;
using Query = std::vector<std::pair<QString, QString>>;

// Standard form encoding of query parameters ("a=1&b=x+y").
QByteArray encode_query(const Query &query);

// The left piece without trailing "/", one "/", the right piece without leading "/".
QString join_url(const QString &base, const QString &path);

// One path segment taken from an argument: every character but the unreserved
// ones (letters, digits, "-", ".", "_", "~") percent-encoded as UTF-8, "/",
// "?", "#" and "%" included, so the piece can never reach another route.
QString encode_path_segment(const QString &piece);

// Whether a piece can stand as a path segment: not empty, "." or "..", which
// servers and proxies resolve against the path before it.
bool is_usable_path_segment(const QString &piece);

// A piece that may hold "/" (a record id with folders), encoded segment by
// segment; nothing when any segment is empty, "." or "..".
std::optional<QString> encode_path_segments(const QString &piece);

// One part of a multipart/form-data body: either bytes in memory or a file
// streamed from disk (file_path set).
struct MimePart {
    QByteArray name;
    QString file_name;
    QByteArray content_type;
    QByteArray data;
    QString file_path;
};

struct ResponseHead {
    int status = 0;
    Headers headers;
};

// Receives a response body as it arrives instead of collecting it in memory.
// Either method may throw to abort the transfer; the exception then leaves
// HttpClient::send unchanged.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once the final answer's status and headers are in, before any body
    // byte. Return false to have this body collected into Response::body instead
    // (an error answer, say).
    virtual bool begin(const ResponseHead &head) = 0;
    virtual void write(const char *data, size_t size) = 0;
};

struct Response {
    int status = 0;
    Headers headers;
    QByteArray body;
    bool body_streamed = false;
    QByteArray method;
    QString url;
    // The values the request carried as secrets (http::secret_values_of):
    // whoever logs anything of this answer removes them first.
    QStringList secrets;

    // The first header of that name (case-insensitive), or nothing.
    std::optional<QByteArray> header(const QByteArray &name) const;
};

// A request that ended without an answer.
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        ConnectTimeout,
        ReadTimeout,
        WriteTimeout,
        PoolTimeout,
        TotalTimeout, // the answer was not complete within the total limit
        NameResolution,
        Certificate,
        ConnectionRefused,
        Connect,
        Send,
        Receive,
        Protocol,
        Other,
    };

    TransportError(Kind kind, const QString &message, const QString &url);

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    const QString &url() const { return m_url; }
    bool is_timeout() const;

private:
    Kind m_kind;
    QString m_message;
    QString m_url;
};

enum class Protocols { HttpsOnly, HttpAndHttps };

struct ClientOptions {
    TimeoutSet timeout;
    Protocols protocols = Protocols::HttpsOnly;
    int max_connections = 16;
    // Empty: the system's trusted roots. Else a PEM file whose certificates are
    // trusted instead of them; a missing or unreadable file fails every HTTPS
    // request (verification never falls back to off).
    QString ca_bundle_path {};
};

// An answer body collected in memory is never larger than this unless the
// request names its own limit; a streamed body (a sink) is the sink's affair.
inline constexpr qint64 DEFAULT_MAX_BODY_BYTES = qint64(16) * 1024 * 1024;
// The answer's status line and headers together.
inline constexpr qint64 MAX_HEADER_BLOCK_BYTES = qint64(256) * 1024;
// The longest header value a request may carry.
inline constexpr qsizetype MAX_HEADER_VALUE_LENGTH = 8192;

// A header name is a non-empty token of visible ASCII without separators; a
// value is printable ASCII (blanks inside allowed, no CR, LF or other control
// characters) of at most MAX_HEADER_VALUE_LENGTH bytes. Anything else could
// end the header early and start another one.
bool is_valid_header_name(const QByteArray &name);
bool is_valid_header_value(const QByteArray &value);

// A request refused before anything was sent: one of its headers breaks the
// rules above. The text names the header, never its value.
class InvalidHeader : public std::invalid_argument {
public:
    explicit InvalidHeader(const QByteArray &name);
    const QByteArray &name() const { return m_name; }

private:
    QByteArray m_name;
};

// The transfer was stopped because the answer (its headers, or a body being
// collected in memory) grew past its limit.
class AnswerTooLarge : public TransportError {
public:
    AnswerTooLarge(qint64 limit, const QString &url);
    qint64 limit() const { return m_limit; }

private:
    qint64 m_limit;
};

struct RequestOptions {
    Headers headers;
    Query query;
    std::optional<QByteArray> body;
    QByteArray content_type; // sent with body when not empty
    std::vector<MimePart> multipart; // a multipart body when not empty
    std::optional<TimeoutSet> timeout;
    // The request ends by then at the latest, whatever its total limit
    // leaves: several requests that share one limit (the attempts of a
    // retried call) pass the same point.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    BodySink *sink = nullptr;
    long buffer_size = 0; // receive buffer; 0 keeps libcurl's default
    qint64 max_body_bytes = DEFAULT_MAX_BODY_BYTES; // for a body collected in memory
    // Called often while bytes move and about once a second while none do,
    // from connect to the last byte; it may throw to stop the transfer (the
    // exception then leaves send unchanged), as a cancel flag or a limit on the
    // whole transfer needs.
    std::function<void()> checkpoint {};
};

class HttpClient {
public:
    HttpClient(QString base_url, ClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    const QString &base_url() const { return m_base; }
    const ClientOptions &options() const { return m_options; }

    // The base joined with path, plus the encoded query.
    QString url_for(const QString &path, const Query &query = {}) const;

    // Sends method to the base joined with path; throws TransportError when no
    // answer arrives. Any status, 3xx included, comes back as a Response.
    Response send(const QByteArray &method, const QString &path, const RequestOptions &request = {});

    // The same for an absolute address (the base is not used).
    Response send_url(const QByteArray &method, const QString &url, const RequestOptions &request = {});

private:
    struct Shared;
    QString m_base;
    ClientOptions m_options;
    std::unique_ptr<Shared> m_shared;
};

// Whether an answer's status says the request was done as asked: 200 to 204.
// Any other status (a 2xx code outside these, a redirect, which is never
// followed, an error) is no success, whatever its body holds.
bool is_success_status(int status);

// The pool's protocol rule for a base address: http is let through only for an
// address that itself says http.
Protocols protocols_for_base(const QString &base_url);

} // namespace vy::http
