/*
 * Turns one request into one blocking libcurl transfer and its outcome into a Response or an
 * exception. send builds the address and hands over to send_url, which waits for a slot, takes a
 * handle, sets its options and runs it. A Transfer on the stack links that call to the libcurl
 * callbacks: they store the head and body in it, or the reason they stopped, and send_url reads it
 * once libcurl returns. The guards in send_url depend on declaration order, because the handle
 * must be reset before its buffers go and returned before the slot is released.
 */
#include "modules/core/http_transport.h"

#include "modules/core/request_secrets.h"

#include <QFile>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <semaphore>

namespace vy::http {

namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_initialised()
{
    // Clients may be constructed on several threads at once, and libcurl's global set-up must have
    // finished before any handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime *m) const { curl_mime_free(m); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// What the libcurl callbacks of one request share with it.
struct Transfer {
    TimeoutSet timeout;
    // An absolute point, so that the wait for a slot and the transfer draw on the same time.
    std::optional<Clock::time_point> deadline;
    // libcurl's whole-transfer limit (the deadline) ends before its connect limit.
    bool total_before_connect_limit = false;
    BodySink *sink = nullptr;
    // Points into the caller's request, which stays alive because the call blocks until the
    // transfer is over.
    const std::function<void()> *checkpoint = nullptr;
    // Set by on_prereq. Until then the connect limit applies, afterwards the idle limits of
    // on_progress do.
    bool connected = false;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    // Written by on_progress just before it aborts; libcurl itself reports only an aborted
    // callback, so kind_for needs this to name the time-out.
    std::optional<TransportError::Kind> stalled;
    ResponseHead head;
    bool body_started = false;
    bool streaming = false;
    QByteArray body;
    // An exception must not unwind through libcurl's C frames, so the callbacks park it here and
    // send_url rethrows it after curl_easy_perform.
    std::exception_ptr failure;
    qint64 max_body_bytes = DEFAULT_MAX_BODY_BYTES;
    qint64 header_bytes = 0;
    bool too_large = false;

    void touch() { last_activity = Clock::now(); }

    // Runs once per request: from on_body at the first body bytes, when the final head is
    // complete, or from send_url when no body came. The sink's answer decides whether later blocks
    // go to it or into body.
    void start_body()
    {
        body_started = true;
        if (sink != nullptr)
            streaming = sink->begin(head);
    }
};

size_t on_header(char *buffer, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t length = size * count;
    t->touch();
    // Not reset at a new status line, so interim answers and the final one share a single
    // allowance.
    t->header_bytes += qint64(length);
    if (t->header_bytes > MAX_HEADER_BLOCK_BYTES) {
        t->too_large = true;
        // Returning fewer bytes than were offered makes libcurl stop with a write error; too_large
        // tells send_url the real cause.
        return 0;
    }
    const QByteArray line = QByteArray(buffer, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new status line (an interim 1xx or a proxy's CONNECT answer came
        // first): only the last block of headers belongs to the answer.
        t->head = ResponseHead {};
        // "HTTP/1.1 404 Not Found" gives 404 from the second piece, and so does "HTTP/2 404",
        // which has no reason phrase.
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() >= 2)
            t->head.status = parts.at(1).toInt();
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    // The blank line that closes the block has no colon and is passed over.
    if (colon > 0)
        t->head.headers.push_back({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    return length;
}

size_t on_body(char *buffer, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t length = size * count;
    t->touch();
    try {
        if (!t->body_started)
            t->start_body();
        if (t->streaming) {
            t->sink->write(buffer, length);
        } else {
            // Checked before appending, so body never exceeds the limit: with a limit of 10 and 8
            // bytes held, a block of 3 stops the transfer. A sink gets no such check and has to
            // count for itself.
            if (qint64(t->body.size()) + qint64(length) > t->max_body_bytes) {
                t->too_large = true;
                return CURL_WRITEFUNC_ERROR;
            }
            t->body.append(buffer, qsizetype(length));
        }
    } catch (...) {
        t->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// libcurl calls this when the connection is ready, a reused one included, and before the request
// goes out. Touching the clock here keeps the time spent connecting from counting as idle time.
int on_prereq(void *user, char *, char *, int, int)
{
    auto *t = static_cast<Transfer *>(user);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// The idle watchdog: libcurl calls this often while bytes move and about once a
// second while nothing does.
int on_progress(void *user, curl_off_t, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now)
{
    auto *t = static_cast<Transfer *>(user);
    // Comes before the connected test, so that a cancel or an overall budget also works during
    // name resolution and connecting.
    if (t->checkpoint != nullptr && *t->checkpoint) {
        try {
            (*t->checkpoint)();
        } catch (...) {
            t->failure = std::current_exception();
            return 1;
        }
    }
    if (!t->connected)
        return 0; // the connect time-out covers this phase
    // Movement in either direction counts as activity. The counters are compared with those of the
    // previous call, and only a call that finds both unchanged goes on to measure the idle time.
    if (down_now != t->last_down || up_now != t->last_up) {
        t->last_down = down_now;
        t->last_up = up_now;
        t->touch();
        return 0;
    }
    // With 400 of 1000 upload bytes sent the write limit applies; at 1000 of 1000 the wait is for
    // the answer and the read limit applies. A request without a body has a total of 0 and uses
    // the read limit throughout.
    const bool sending = up_total > 0 && up_now < up_total;
    const double limit = sending ? t->timeout.write : t->timeout.read;
    // A limit of 0 means this direction may stay idle without end.
    if (limit <= 0)
        return 0;
    const std::chrono::duration<double> idle = Clock::now() - t->last_activity;
    if (idle.count() > limit) {
        t->stalled = sending ? TransportError::Kind::WriteTimeout : TransportError::Kind::ReadTimeout;
        return 1;
    }
    return 0;
}

// Maps a failed transfer to the kind callers see. send_url has dealt with oversized answers and
// parked exceptions before this, so a callback abort arriving here is normally a stall found by
// on_progress.
TransportError::Kind kind_for(CURLcode code, const Transfer &t, CURL *easy)
{
    using K = TransportError::Kind;
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        return t.stalled.value_or(K::Other);
    case CURLE_OPERATION_TIMEDOUT:
        // libcurl keeps two limits: its whole-transfer one is the deadline,
        // and until connected the connect limit, whichever ends first. The
        // idle limits are this layer's own (on_progress).
        if (t.deadline && (t.connected || t.total_before_connect_limit))
            return K::TotalTimeout;
        return t.connected ? K::ReadTimeout : K::ConnectTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return K::NameResolution;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return K::Certificate;
    case CURLE_COULDNT_CONNECT: {
        // libcurl has one code for every failed connect; the system's error number separates a
        // refusal by the host from other causes, such as an unreachable network.
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        return os_errno == ECONNREFUSED ? K::ConnectionRefused : K::Connect;
    }
    case CURLE_SSL_CONNECT_ERROR:
        return K::Connect;
    case CURLE_SEND_ERROR:
        return K::Send;
    case CURLE_RECV_ERROR:
        return K::Receive;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
        return K::Protocol;
    default:
        return K::Other;
    }
}

QString stall_message(TransportError::Kind kind, const TimeoutSet &timeout)
{
    if (kind == TransportError::Kind::WriteTimeout)
        return QStringLiteral("no request bytes sent for %1 s (write time-out)").arg(timeout.write);
    return QStringLiteral("no answer bytes received for %1 s (read time-out)").arg(timeout.read);
}

// Rounds to the nearest millisecond, so 0.25 s becomes 250. A result of 0 stands for no limit in
// the callers.
long to_ms(double seconds)
{
    return seconds > 0 ? long(seconds * 1000.0 + 0.5) : 0L;
}

// The earlier of the request's own deadline and the end of its total limit.
std::optional<Clock::time_point> deadline_of(const TimeoutSet &timeout, const std::optional<Clock::time_point> &given)
{
    // Without a total and without a given point the result stays empty. A request with a 30 s
    // total and a given point 10 s away ends after 10 s.
    std::optional<Clock::time_point> deadline = given;
    if (timeout.total > 0) {
        const auto own = Clock::now()
            + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout.total));
        deadline = deadline ? std::min(*deadline, own) : own;
    }
    return deadline;
}

// Whole milliseconds left until the deadline, rounded up: 0 only once it has passed.
long ms_until(Clock::time_point deadline)
{
    // Rounding up matters because libcurl reads a time-out of 0 as no limit: 0.3 ms left becomes
    // 1, and callers treat 0 as already expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? long(left) : 0L;
}

TransportError total_timeout(const TimeoutSet &timeout, const QString &url)
{
    // The limit is left out of the text when only the request's own deadline applied, as there is
    // no number of seconds to name then.
    const QString limit = timeout.total > 0 ? QStringLiteral(" of %1 s").arg(timeout.total) : QString();
    return TransportError(TransportError::Kind::TotalTimeout,
        QStringLiteral("answer not complete within the total time limit%1 (total time-out)").arg(limit), url);
}

// Loopback addresses never go through a proxy, whatever the environment says.
QByteArray no_proxy_list()
{
    QByteArray list = qgetenv("NO_PROXY");
    if (list.isEmpty())
        list = qgetenv("no_proxy");
    // The wildcard works only as the whole value, so nothing may be appended to it.
    if (list.trimmed() == "*")
        return "*";
    if (!list.isEmpty())
        list += ',';
    return list + "localhost,127.0.0.1,::1";
}

} // namespace

QByteArray encode_query(const Query &query)
{
    QByteArray out;
    for (const auto &[key, value] : query) {
        if (!out.isEmpty())
            out += '&';
        // A literal plus is already "%2B" when the blanks are turned into "+", so the two stay
        // distinct: "a b+c" becomes "a+b%2Bc".
        out += QUrl::toPercentEncoding(key).replace("%20", "+");
        out += '=';
        out += QUrl::toPercentEncoding(value).replace("%20", "+");
    }
    return out;
}

QString join_url(const QString &base, const QString &path)
{
    qsizetype end = base.size();
    while (end > 0 && base.at(end - 1) == QLatin1Char('/'))
        --end;
    qsizetype start = 0;
    while (start < path.size() && path.at(start) == QLatin1Char('/'))
        ++start;
    return base.left(end) + QLatin1Char('/') + path.mid(start);
}

QString encode_path_segment(const QString &piece)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(piece));
}

bool is_usable_path_segment(const QString &piece)
{
    return !piece.isEmpty() && piece != QLatin1String(".") && piece != QLatin1String("..");
}

// "a/b c" gives "a/b%20c", while "a//b", "/a" and "a/../b" give nothing. The check runs on the raw
// segment, before encoding.
std::optional<QString> encode_path_segments(const QString &piece)
{
    QStringList encoded;
    for (const QString &segment : piece.split(QLatin1Char('/'))) {
        if (!is_usable_path_segment(segment))
            return std::nullopt;
        encoded.append(encode_path_segment(segment));
    }
    return encoded.join(QLatin1Char('/'));
}

std::optional<QByteArray> Response::header(const QByteArray &name) const
{
    for (const Header &h : headers) {
        if (h.name.compare(name, Qt::CaseInsensitive) == 0)
            return h.value;
    }
    return std::nullopt;
}

TransportError::TransportError(Kind kind, const QString &message, const QString &url)
    : std::runtime_error(message.toStdString())
    , m_kind(kind)
    , m_message(message)
    , m_url(url)
{
}

AnswerTooLarge::AnswerTooLarge(qint64 limit, const QString &url)
    : TransportError(Kind::Protocol, QStringLiteral("answer too large (more than %1 bytes)").arg(limit), url)
    , m_limit(limit)
{
}

InvalidHeader::InvalidHeader(const QByteArray &name)
    : std::invalid_argument("invalid value for request header " + name.left(64).toStdString())
    , m_name(name)
{
}

bool is_valid_header_name(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > 256)
        return false;
    static const QByteArray separators = QByteArrayLiteral("()<>@,;:\\\"/[]?={} ");
    return std::all_of(name.begin(), name.end(), [](char c) {
        // char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && !separators.contains(c);
    });
}

bool is_valid_header_value(const QByteArray &value)
{
    if (value.size() > MAX_HEADER_VALUE_LENGTH)
        return false;
    // An empty value passes, since there is no byte to object to.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F;
    });
}

bool TransportError::is_timeout() const
{
    return m_kind == Kind::ConnectTimeout || m_kind == Kind::ReadTimeout || m_kind == Kind::WriteTimeout
        || m_kind == Kind::PoolTimeout || m_kind == Kind::TotalTimeout;
}

bool is_success_status(int status)
{
    return status >= 200 && status <= 204;
}

Protocols protocols_for_base(const QString &base_url)
{
    return base_url.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ? Protocols::HttpAndHttps
                                                                                        : Protocols::HttpsOnly;
}

// The pool: idle easy handles, each with its own connection cache, taken by
// one request at a time on any thread and given back afterwards (libcurl does
// not support one connection cache used by concurrent threads). DNS answers and
// TLS sessions are shared between the handles under locks.
struct HttpClient::Shared {
    explicit Shared(int slots_count)
        : slots(slots_count)
    {
    }

    // The handles go first, because libcurl refuses to free a share object that a handle still
    // uses. Only idle handles are closed here, so the client must outlive its running requests.
    ~Shared()
    {
        for (CURL *h : idle)
            curl_easy_cleanup(h);
        if (share != nullptr)
            curl_share_cleanup(share);
    }

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user)
    {
        // Each kind of shared data has its own mutex, so a DNS lookup does not wait for a TLS
        // session. Shared and exclusive access are treated alike.
        static_cast<Shared *>(user)->locks[data].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *user) { static_cast<Shared *>(user)->locks[data].unlock(); }

    // The most recently used idle handle (its connection is the warmest), or a new one.
    CURL *take()
    {
        {
            // The inner block ends the lock before curl_easy_init, so making a new handle does not
            // hold up other threads.
            std::lock_guard guard(idle_mutex);
            if (!idle.empty()) {
                CURL *h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    // Options are cleared (they point into the finished request); the
    // handle's connections stay open for the next one.
    void give_back(CURL *h)
    {
        // Done before the handle is put on the list, since another thread may take it as soon as
        // the lock is released.
        curl_easy_reset(h);
        std::lock_guard guard(idle_mutex);
        idle.push_back(h);
    }

    CURLSH *share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // Counts running requests, not handles; 256 is the highest count the type is declared for.
    std::counting_semaphore<256> slots;
    std::mutex idle_mutex;
    std::vector<CURL *> idle;
};

HttpClient::HttpClient(QString base_url, ClientOptions options)
    : m_base(std::move(base_url))
    , m_options(options)
{
    ensure_curl_initialised();
    // A count of 0 would let no request through, and more than 256 would break the semaphore's
    // precondition.
    const int slots = std::clamp(m_options.max_connections, 1, 256);
    m_shared = std::make_unique<Shared>(slots);
    m_shared->share = curl_share_init();
    // Without a share object the requests still work; each handle then keeps its own DNS answers
    // and TLS sessions.
    if (m_shared->share != nullptr) {
        curl_share_setopt(m_shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(m_shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // The callbacks keep this address, which holds because Shared lives on the heap behind
        // m_shared.
        curl_share_setopt(m_shared->share, CURLSHOPT_USERDATA, m_shared.get());
        curl_share_setopt(m_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() = default;

QString HttpClient::url_for(const QString &path, const Query &query) const
{
    QString url = join_url(m_base, path);
    if (!query.empty())
        url += QLatin1Char('?') + QString::fromLatin1(encode_query(query));
    return url;
}

Response HttpClient::send(const QByteArray &method, const QString &path, const RequestOptions &request)
{
    RequestOptions copy = request;
    // url_for has put the query into the address; left in the copy, send_url would append it a
    // second time.
    copy.query.clear();
    Response response = send_url(method, url_for(path, request.query), copy);
    // The query went into the address; its secrets still count.
    response.secrets = secret_values_of(request);
    return response;
}

Response HttpClient::send_url(const QByteArray &method_in, const QString &url_in, const RequestOptions &request)
{
    const QByteArray method = method_in.toUpper();
    QString url = url_in;
    if (!request.query.empty())
        url += (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
            + QString::fromLatin1(encode_query(request.query));
    // A request's own set replaces the pool's as a whole; its zero fields are not filled in from
    // the defaults.
    const TimeoutSet timeout = request.timeout.value_or(m_options.timeout);
    // Fixed before the wait for a slot, so that the wait uses up part of the total.
    const std::optional<Clock::time_point> deadline = deadline_of(timeout, request.deadline);

    // The pool's limit on parallel connections; waiting for a slot is the pool
    // phase, and part of the total.
    long pool_ms = to_ms(timeout.pool);
    bool pool_wait_is_total = false;
    if (deadline) {
        const long left = ms_until(*deadline);
        if (left == 0)
            throw total_timeout(timeout, url);
        // With a pool limit of 5 s and 2 s left overall, the wait is 2 s and its end is a total
        // time-out; with 30 s left it is 5 s and a pool time-out.
        if (pool_ms == 0 || left < pool_ms) {
            pool_ms = left;
            pool_wait_is_total = true;
        }
    }
    if (pool_ms > 0) {
        if (!m_shared->slots.try_acquire_for(std::chrono::milliseconds(pool_ms))) {
            if (pool_wait_is_total)
                throw total_timeout(timeout, url);
            throw TransportError(TransportError::Kind::PoolTimeout,
                QStringLiteral("no free connection within %1 s (pool time-out)").arg(timeout.pool), url);
        }
    } else {
        // With neither a pool limit nor a deadline this blocks until another request releases its
        // slot.
        m_shared->slots.acquire();
    }
    // Declared ahead of the handle guard and therefore destroyed after it, so a waiting thread
    // finds the returned handle in the idle list when it wakes.
    struct SlotRelease {
        std::counting_semaphore<256> &slots;
        ~SlotRelease() { slots.release(); }
    } slot_release { m_shared->slots };

    // Everything the handle points at outlives its return to the pool.
    for (const Header &hd : request.headers) {
        if (!is_valid_header_name(hd.name) || !is_valid_header_value(hd.value))
            throw InvalidHeader(hd.name);
    }

    Transfer t;
    t.timeout = timeout;
    t.deadline = deadline;
    t.sink = request.sink;
    t.checkpoint = &request.checkpoint;
    t.max_body_bytes = request.max_body_bytes;
    // libcurl writes its error text here during the transfer, so it has to live until the message
    // is built.
    char error_buffer[CURL_ERROR_SIZE] = { 0 };
    const QByteArray url_bytes = url.toUtf8();
    const QByteArray no_proxy = no_proxy_list();
    const QByteArray ca_bundle = QFile::encodeName(m_options.ca_bundle_path);
    SlistPtr header_list;
    MimePtr mime;
    QByteArray post_body;

    CURL *h = m_shared->take();
    if (h == nullptr)
        throw TransportError(TransportError::Kind::Other, QStringLiteral("cannot create an HTTP handle"), url);
    // Gives the handle back on every way out, the throws below included.
    struct HandleReturn {
        Shared &shared;
        CURL *handle;
        ~HandleReturn() { shared.give_back(handle); }
    } handle_return { *m_shared, h };

    curl_easy_setopt(h, CURLOPT_URL, url_bytes.constData());
    if (m_shared->share != nullptr)
        curl_easy_setopt(h, CURLOPT_SHARE, m_shared->share);
    // Keeps libcurl from using signals for its time-outs, which is not possible safely in a
    // program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, m_options.protocols == Protocols::HttpsOnly ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as built: libcurl would otherwise resolve "/../" in it
    // and send the request to a route the caller never named.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Certificates are verified on every connection; there is deliberately no
    // way to turn this off.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted, in addition to the
    // chain check above.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_bundle.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle.constData());
        // Clears the default directory of roots, which would otherwise be trusted next to the
        // bundle.
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.constData());
    // When no connect limit is set, the option is left alone and libcurl's own default stays in
    // force.
    if (const long ms = to_ms(timeout.connect); ms > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    if (request.buffer_size > 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress function only when this is 0; otherwise neither the idle limits
    // nor the checkpoint would run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    auto add_header = [&header_list](const QByteArray &line) {
        curl_slist *next = curl_slist_append(header_list.get(), line.constData());
        if (next != nullptr) {
            (void)header_list.release();
            header_list.reset(next);
        }
    };
    for (const Header &hd : request.headers)
        add_header(hd.name + ": " + hd.value);
    // No "Expect: 100-continue" round trip before bodies.
    add_header("Expect:");

    const bool has_mime = !request.multipart.empty();
    if (has_mime) {
        mime.reset(curl_mime_init(h));
        for (const MimePart &part : request.multipart) {
            curl_mimepart *p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.constData());
            if (!part.file_path.isEmpty()) {
                // Streamed from disk; libcurl opens the file for the transfer and
                // closes it when the form is freed, also after a failure.
                curl_mime_filedata(p, QFile::encodeName(part.file_path).constData());
            } else {
                curl_mime_data(p, part.data.constData(), size_t(part.data.size()));
            }
            if (!part.file_name.isEmpty())
                curl_mime_filename(p, part.file_name.toUtf8().constData());
            if (!part.content_type.isEmpty())
                curl_mime_type(p, part.content_type.constData());
        }
    } else if (request.body.has_value() && !request.content_type.isEmpty()) {
        add_header("Content-Type: " + request.content_type);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Sends HEAD and also tells libcurl not to wait for a body, even if the answer announces a
        // length.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.constData());
        if (has_mime) {
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        } else {
            post_body = request.body.value_or(QByteArray());
            // The size is given because a body may contain zero bytes, at which libcurl would
            // otherwise stop. POSTFIELDS is not copied, so post_body has to outlive the transfer.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body.constData());
        }
    }

    if (deadline) {
        // Measured again, since waiting for the slot may have used much of the time: of a 10 s
        // total, 4 s of waiting leaves 6000 ms.
        const long left = ms_until(*deadline);
        if (left == 0)
            throw total_timeout(timeout, url);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
        const long connect_ms = to_ms(timeout.connect);
        // kind_for needs this for a time-out before the connection stands: with 3000 ms left and a
        // 5000 ms connect limit the total ended first, with 8000 ms left the connect limit did.
        t.total_before_connect_limit = connect_ms == 0 || left <= connect_ms;
    }

    const CURLcode code = curl_easy_perform(h);
    // The callbacks' own reasons are looked at before the libcurl code, which would show them
    // merely as a write error or an abort.
    if (t.too_large)
        throw AnswerTooLarge(t.header_bytes > MAX_HEADER_BLOCK_BYTES ? MAX_HEADER_BLOCK_BYTES : t.max_body_bytes, url);
    if (t.failure)
        std::rethrow_exception(t.failure);
    if (code != CURLE_OK) {
        const TransportError::Kind kind = kind_for(code, t, h);
        if (kind == TransportError::Kind::TotalTimeout)
            throw total_timeout(timeout, url);
        // A stall has its own text, because libcurl knows only that a callback stopped it. The
        // error buffer can stay empty, and then the general text for the code is used.
        QString message = t.stalled ? stall_message(*t.stalled, timeout) : QString::fromUtf8(error_buffer).trimmed();
        if (message.isEmpty())
            message = QString::fromUtf8(curl_easy_strerror(code));
        throw TransportError(kind, message, url);
    }

    // An answer without a body still opens the sink (an empty download).
    if (!t.body_started)
        t.start_body();

    Response response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Falls back to the status parsed by on_header when libcurl reports none.
    response.status = status > 0 ? int(status) : t.head.status;
    response.headers = std::move(t.head.headers);
    response.body = std::move(t.body);
    response.body_streamed = t.streaming;
    response.method = method;
    response.url = url;
    response.secrets = secret_values_of(request);
    return response;
}

} // namespace vy::http
