/*
 * Turns backend calls into HTTP requests, and their outcomes into parsed JSON or typed exceptions.
 * A call picks one of two connection pools, builds its headers from the token and device id, and
 * goes through a loop that repeats GET and HEAD after passing failures. The status is judged
 * before the body is parsed, so an HTML error page is reported by its status and not as bad JSON.
 * Bodies are scrubbed of the request's secrets before they are logged. The token and the client
 * provider each have a mutex, because threads share them.
 */
#include "modules/core/backend_client.h"

#include "platform/edition.h"
#include "log/log.h"
#include "modules/core/backend_config.h"
#include "modules/core/device_id.h"
#include "modules/core/request_secrets.h"

#include <QStringDecoder>
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

// Decodes strictly in the charset the Content-Type names, utf-8 without one; if several are named,
// the last one counts. An unknown charset or a byte that does not fit it leads to the fallback at
// the end.
QString decode_body(const http::Response &response)
{
    QByteArray charset = "utf-8";
    if (const auto type = response.header("Content-Type")) {
        for (const QByteArray &param : type->split(';')) {
            const QByteArray p = param.trimmed();
            if (p.toLower().startsWith("charset="))
                charset = p.mid(8).trimmed().replace('"', "");
        }
    }
    // Stateless makes a sequence cut off at the end of the body count as an error instead of
    // waiting for more input.
    QStringDecoder decoder(charset.constData(), QStringConverter::Flag::Stateless);
    if (decoder.isValid()) {
        QString text = decoder.decode(response.body);
        if (!decoder.hasError())
            return text;
    }
    // The fallback is cut by bytes, not characters, and puts U+FFFD for what is not UTF-8, so it
    // yields some text for any body.
    return QString::fromUtf8(response.body.left(2000));
}

// The whole text up to limit characters, with "…" after a cut.
QString cap(const QString &text, int limit)
{
    return text.size() > limit ? text.left(limit) + QChar(0x2026) : text;
}

// Unlike cap, this trims first and names an empty text, so a log line shows that the body was
// blank. A cut result is limit + 1 characters long with its ellipsis.
QString cut(const QString &text, int limit)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("<empty>");
    if (trimmed.size() > limit)
        return trimmed.left(limit) + QChar(0x2026);
    return trimmed;
}

// The body as the log may show it: without the values its request carried as
// secrets, and JSON with the values under secret names masked as well.
QString loggable_body(const http::Response &response, const http::SecretScrubber &scrubber)
{
    std::optional<Json> parsed = try_parse_answer_json(response.body);
    if (parsed && (parsed->is_object() || parsed->is_array())) {
        http::mask_secret_members(*parsed);
        scrubber.scrub(*parsed);
        // The dump is scrubbed once more as text after the pass over its values. The replace
        // handler writes U+FFFD for invalid UTF-8, where the default would throw out of a logging
        // path.
        return scrubber.scrub(QString::fromStdString(parsed->dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    // Reached for text that is not JSON and for bare JSON scalars, which have no members to mask
    // by name.
    return http::mask_secret_pairs(scrubber.scrub(decode_body(response)));
}

QString quoted(const QString &text)
{
    QString escaped = text;
    // Backslashes are doubled first; the other order would double the ones just added before
    // quotes. So it's becomes 'it\'s'.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// A missing detail and a JSON null both print as None. A string is quoted, and other values are
// dumped from a copy, because masking changes the value and the caller still reads the original.
QString detail_repr(const std::optional<Json> &detail, const http::SecretScrubber &scrubber)
{
    if (!detail || detail->is_null())
        return QStringLiteral("None");
    // Scrubbing comes before the cut: a secret split at character 2000 would no longer match and
    // its first half would stay in the log.
    if (detail->is_string())
        return quoted(cap(scrubber.scrub(QString::fromStdString(detail->get<std::string>())), 2000));
    Json copy = *detail;
    http::mask_secret_members(copy);
    scrubber.scrub(copy);
    return cap(scrubber.scrub(QString::fromStdString(copy.dump(-1, ' ', false, Json::error_handler_t::replace))), 2000);
}

// Blank text counts as absent, but text with content comes back untrimmed, so a caller that
// compares it must trim it first.
std::optional<QString> non_empty_text(const std::optional<Json> &value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value->get<std::string>());
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// 30 gives 30, while 30.0 and the string "30" give nothing, as does 3000000000, which is above the
// range of int.
std::optional<int> whole_seconds(const Json &value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(n);
}

// What a request that got no answer becomes; called from the handler of the
// transport failure, which it keeps as the cause.
[[noreturn]] void raise_no_answer(const http::TransportError &error)
{
    if (error.kind() == http::TransportError::Kind::Certificate)
        throw BackendTlsError(no_answer_message(error), std::nullopt, std::current_exception());
    if (error.kind() == http::TransportError::Kind::TotalTimeout)
        throw BackendTimeoutError(no_answer_message(error), std::nullopt, std::current_exception());
    // Connect and read time-outs end here too; only the limit on the whole call becomes
    // BackendTimeoutError.
    throw BackendConnectionError(no_answer_message(error), std::nullopt, std::current_exception());
}

// The mutex and the provider are function-local statics, built on first use, so a provider can be
// installed even during static initialisation.
std::mutex &provider_mutex()
{
    static std::mutex m;
    return m;
}

std::function<std::shared_ptr<BackendClient>()> &provider()
{
    static std::function<std::shared_ptr<BackendClient>()> p;
    return p;
}

} // namespace

// Its cases must match those of raise_no_answer, or an exception of one type would carry the text
// of another.
QString no_answer_message(const http::TransportError &error)
{
    switch (error.kind()) {
    case http::TransportError::Kind::Certificate:
        return TLS_CERTIFICATE_ERROR_MESSAGE;
    case http::TransportError::Kind::TotalTimeout:
        return TIMEOUT_ERROR_MESSAGE;
    default:
        return CONNECTION_ERROR_MESSAGE;
    }
}

bool is_retryable_method(const QByteArray &method)
{
    const QByteArray m = method.toUpper();
    return m == "GET" || m == "HEAD";
}

// 429 is left out on purpose of the loop: it goes straight back and becomes BackendRateLimitError,
// whose retry_after tells the caller how long to wait.
bool is_retryable_status(int status)
{
    return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::unique_ptr<http::HttpClient> create_http_client(
    const QString &base, std::optional<http::TimeoutSet> timeout, const QString &ca_bundle_path)
{
    http::ClientOptions options;
    options.timeout = timeout.value_or(DEFAULT_TIMEOUT);
    options.protocols = http::protocols_for_base(base);
    options.ca_bundle_path = ca_bundle_path;
    return std::make_unique<http::HttpClient>(base, options);
}

QString json_decoder_text(const std::exception &error)
{
    QString text = QString::fromUtf8(error.what());
    // The parser's message quotes its last token after this marker. Everything from there on is
    // dropped, including a hint about the expected token that may follow it.
    const qsizetype quoted_piece = text.indexOf(QLatin1String("; last read:"));
    if (quoted_piece >= 0)
        text.truncate(quoted_piece);
    return cap(text, 500);
}

Json parse_answer_json(const QByteArray &body)
{
    // The parser calls this as it descends, so the throw stops a too deep body before the rest of
    // it is built. Returning true keeps every element.
    const Json::parser_callback_t depth_guard = [](int depth, Json::parse_event_t, Json &) {
        if (depth > MAX_ANSWER_JSON_DEPTH)
            throw BackendFormatError(QStringLiteral("JSON nested deeper than %1 levels").arg(MAX_ANSWER_JSON_DEPTH));
        return true;
    };
    return Json::parse(body.constData(), body.constData() + body.size(), depth_guard);
}

std::optional<Json> try_parse_answer_json(const QByteArray &body)
{
    try {
        return parse_answer_json(body);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Json parse_json_object(const http::Response &response, const QString &format_text)
{
    Json parsed;
    // Only the parser's own error is translated here; the BackendFormatError of the depth guard
    // passes through with its own text.
    try {
        parsed = parse_answer_json(response.body);
    } catch (const Json::parse_error &e) {
        throw BackendFormatError(json_decoder_text(e));
    }
    if (!parsed.is_object())
        throw BackendFormatError(format_text);
    return parsed;
}

BackendClient::BackendClient(const std::optional<QString> &base_url, std::optional<http::TimeoutSet> timeout,
    const std::optional<QString> &device_id, const QString &ca_bundle_path)
    : m_timeout(timeout.value_or(DEFAULT_TIMEOUT))
    , m_ca_bundle_path(ca_bundle_path)
    , m_sleep([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); })
{
    if (base_url) {
        try {
            // Credentials in the address would go out with every request and
            // into every log line that names the address.
            m_base_url = strip_url_user_info(normalize_backend_base_url(*base_url));
            // An address without a host is refused here instead of failing at the first request.
            // The message is logged just below, hence the redacted form of the address.
            if (backend_url_host(m_base_url).isEmpty())
                throw BackendConfigurationError(
                    QStringLiteral("invalid backend URL: '") + redact_url_user_info(*base_url) + QLatin1Char('\''));
        } catch (const BackendConfigurationError &e) {
            VY_LOG_ERROR("Backend base URL is not configured: {}", e.message());
            throw;
        }
    } else {
        m_base_url = get_backend_base_url();
    }
    // An identifier that is given but empty is kept as it is, and the requests then go out without
    // X-Device-ID.
    m_device_id = device_id ? *device_id : get_or_create_device_id();
    m_api_base = join_url(m_base_url, QStringLiteral("api"));
    m_api_v1_base = join_url(m_base_url, QStringLiteral("api/v1"));
    m_client_api = create_http_client(m_api_base, m_timeout, m_ca_bundle_path);
    m_client_v1 = create_http_client(m_api_v1_base, m_timeout, m_ca_bundle_path);
}

// Accepts 0x21 to 0x7E: "!" and "~" pass, a space and DEL do not. With line breaks ruled out a
// token cannot start a second header, and its length in characters equals its length in bytes.
bool is_usable_token(const QString &token)
{
    if (token.isEmpty() || token.size() > MAX_TOKEN_LENGTH)
        return false;
    return std::all_of(token.begin(), token.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
}

void BackendClient::set_token(const std::optional<QString> &token)
{
    std::optional<QString> kept = token;
    // An empty token passes this check and is stored; _headers leaves Authorization out for it,
    // just as for no token. For a refused one the log gets the length, not the text.
    if (kept && !kept->isEmpty() && !is_usable_token(*kept)) {
        VY_LOG_WARNING("Refusing an unusable bearer token (length={})", kept->size());
        kept.reset();
    }
    std::lock_guard lock(m_token_mutex);
    m_token = std::move(kept);
}

std::optional<QString> BackendClient::token() const
{
    // The caller gets a copy, so the lock is needed only while copying and a later set_token does
    // not change what was returned.
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

void BackendClient::set_retry_sleep(std::function<void(double)> sleep)
{
    // No lock guards this function, unlike the token, so it must be set before other threads send
    // requests. An empty function would throw std::bad_function_call at the first retry.
    m_sleep = std::move(sleep);
}

http::Headers BackendClient::_headers() const
{
    http::Headers headers;
    const std::optional<QString> token = this->token();
    if (token && is_usable_token(*token))
        headers.push_back({ "Authorization", "Bearer " + token->toUtf8() });
    if (!m_device_id.isEmpty()) {
        const QByteArray device = m_device_id.toUtf8();
        if (http::is_valid_header_value(device))
            headers.push_back({ "X-Device-ID", device });
        else
            VY_LOG_WARNING("Device id is not usable in a header (length={}); sent without it", m_device_id.size());
    }
    return headers;
}

// Filters the full set instead of building its own, so the rules for the device id stay in one
// place.
http::Headers BackendClient::_headers_without_bearer() const
{
    http::Headers headers;
    for (http::Header &h : _headers()) {
        if (h.name.compare("Authorization", Qt::CaseInsensitive) != 0)
            headers.push_back(std::move(h));
    }
    return headers;
}

http::HttpClient &BackendClient::pool(Pool which) const
{
    return which == Pool::Api ? *m_client_api : *m_client_v1;
}

// Returns whatever status the last attempt got, so callers must check it themselves; a request
// without an answer throws. Exceptions other than the two transport ones caught below, such as one
// from the checkpoint, pass through and end the retries.
http::Response BackendClient::_send_with_retries(
    Pool which, const QByteArray &method_in, const QString &path, const SendOptions &options)
{
    const QByteArray method = method_in.toUpper();
    // A POST gets a single attempt even when retries are allowed, because the server may have
    // acted on it before the answer was lost.
    const bool retries = options.allow_retries && is_retryable_method(method);
    const int attempts = retries ? MAX_ATTEMPTS : 1;
    http::HttpClient &client = pool(which);
    const QString target = join_url(client.base_url(), path);

    http::RequestOptions request;
    // Built once for all attempts: a token set during the call takes effect with the next one. A
    // header list that is given but empty is sent as it is, without the client's own headers.
    request.headers = options.headers ? *options.headers : _headers();
    request.query = options.query;
    // A given set replaces the client's as a whole, not field by field. A total of zero or less
    // sets no deadline.
    request.timeout = options.timeout.value_or(m_timeout);
    // One total for the whole call: a retry gets what the attempts before it left.
    if (request.timeout->total > 0)
        request.deadline = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(request.timeout->total));
    request.max_body_bytes = options.max_answer_bytes;
    request.sink = options.sink;
    request.checkpoint = options.checkpoint;
    if (options.json) {
        // A strict dump: invalid UTF-8 in the value throws nlohmann's type_error here, before
        // anything is sent.
        request.body = QByteArray::fromStdString(options.json->dump());
        request.content_type = "application/json";
    }

    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= attempts;
        // The pause doubles from half a second: 0.5 after the first attempt, 1.0 after the second,
        // and a fourth would give 4.0, capped to 3.0. The deadline is a fixed point in time, so
        // the pauses use it up as well.
        const double wait = std::min(0.5 * double(1 << (attempt - 1)), 3.0);
        http::Response response;
        try {
            response = client.send(method, path, request);
        } catch (const http::AnswerTooLarge &e) {
            // Asking again would only fetch the same flood.
            VY_LOG_WARNING("Backend request failed: {} {}. Detail={}", method, target, e.message());
            throw BackendAnswerTooLarge(e.limit(), std::current_exception());
        } catch (const http::TransportError &e) {
            // These kinds are not repeated: an unknown name or a refused certificate would most
            // likely fail again at once, and after a total time-out the shared deadline is already
            // spent. Refused connections and connect or read time-outs are repeated.
            const bool final_kind = e.kind() == http::TransportError::Kind::NameResolution
                || e.kind() == http::TransportError::Kind::Certificate
                || e.kind() == http::TransportError::Kind::TotalTimeout;
            if (!last && retries && !final_kind) {
                VY_LOG_DEBUG("Retrying {} {} after network error: {}", method, target, e.message());
                m_sleep(wait);
                continue;
            }
            VY_LOG_WARNING(
                "Backend request failed: {} {}. Detail={}", method, target, _describe_request_error(e, target));
            raise_no_answer(e);
        }
        // On the last attempt even a 503 is returned as an ordinary response. For methods without
        // retries the first attempt is the last, so they never wait here.
        if (!last && is_retryable_status(response.status)) {
            if (response.status >= 500)
                VY_LOG_DEBUG("Retrying {} {} after HTTP {}. Body preview: {}", method, target, response.status,
                    cut(loggable_body(response, http::SecretScrubber(response.secrets)), 2000));
            else
                VY_LOG_DEBUG("Retrying {} {} after HTTP {}", method, target, response.status);
            m_sleep(wait);
            continue;
        }
        return response;
    }
}

// Broken JSON, too deep nesting, an array and a scalar all give nothing, so an error answer can
// still be judged by its status alone.
std::optional<Json> BackendClient::_json_dict(const http::Response &response)
{
    std::optional<Json> parsed = try_parse_answer_json(response.body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

QString BackendClient::_body_preview(const http::Response &response, int limit)
{
    return cut(http::SecretScrubber(response.secrets).scrub(decode_body(response)), limit);
}

// Writes one log line, then picks the exception by status. The order matters: 401, 403 and 429
// have their own rules and must come before the general use of the server's text.
void BackendClient::_raise_typed_error(const http::Response &response)
{
    const std::optional<Json> body = _json_dict(response);
    std::optional<Json> detail;
    if (body && body->contains("detail"))
        detail = body->at("detail");
    const int status = response.status;
    const QString method = response.method.isEmpty() ? QStringLiteral("UNKNOWN") : QString::fromLatin1(response.method);
    // Nothing the request carried as a secret goes on: not into the log line,
    // not into the message, which callers log and show.
    const http::SecretScrubber scrubber(response.secrets);
    // A 4xx body is logged whole, but never more than the preview limit.
    const QString body_text = loggable_body(response, scrubber);
    // A blank 5xx body shows as <empty>, while other bodies keep their blanks and are only
    // shortened.
    const QString shown = status >= 500 ? cut(body_text, 2000) : cap(body_text, 2000);
    VY_LOG_WARNING("Backend request failed: {} {} -> HTTP {}. Detail={} Preview={}", method,
        scrubber.scrub(response.url), status, detail_repr(detail, scrubber), quoted(shown));

    std::optional<QString> text = non_empty_text(detail);
    if (text)
        text = scrubber.scrub(*text);
    if (status == 401) {
        QString message = QStringLiteral("Не авторизован.");
        if (text) {
            // Compared trimmed and in lower case, so " Token Revoked " also asks for a new
            // sign-in. Another text is shown as the server wrote it, apart from scrubbed secrets.
            const QString key = text->trimmed().toLower();
            if (key == QLatin1String("invalid token") || key == QLatin1String("token revoked")
                || key == QLatin1String("not authenticated"))
                message = QStringLiteral("Сессия истекла. Войдите снова.");
            else
                message = *text;
        }
        throw BackendAuthError(message, 401);
    }
    if (status == 403)
        throw BackendError(QStringLiteral("Доступ запрещён."), 403);
    if (status == 429) {
        std::optional<int> retry_after;
        // A missing retry_after and a null one look the same here, and both lead to the detail
        // object: {"detail": {"retry_after": 30}} gives 30. A top-level value of another type,
        // such as "soon", ends the search with nothing.
        const Json top = body ? body->value("retry_after", Json()) : Json();
        if (!top.is_null()) {
            retry_after = whole_seconds(top);
        } else if (detail && detail->is_object()) {
            if (const auto inner = detail->find("retry_after"); inner != detail->end())
                retry_after = whole_seconds(*inner);
        }
        throw BackendRateLimitError(retry_after, QStringLiteral("rate limited"), 429);
    }
    // Covers a redirect such as 302, which the client does not follow. It stands before the text
    // check, so a detail sent with such an answer is logged but not shown.
    if (status < 400)
        throw BackendError(
            QStringLiteral("Неожиданный ответ сервера (HTTP %1). Попробуйте позже.").arg(status), status);
    // The server's own text wins over the general messages below, for 5xx answers too.
    if (text)
        throw BackendError(*text, status);
    if (status >= 500 && status <= 599)
        throw BackendError(QStringLiteral("Ошибка сервера. Попробуйте позже."), status);
    throw BackendError(QStringLiteral("Ошибка запроса. Попробуйте позже."), status);
}

void BackendClient::_raise_for_status(const http::Response &response)
{
    if (!http::is_success_status(response.status))
        _raise_typed_error(response);
}

// Builds the detailed text that the callers here put in the log; the exception they raise carries
// the shorter no_answer_message.
QString BackendClient::_describe_request_error(const http::TransportError &error, const QString &target)
{
    using K = http::TransportError::Kind;
    // Without a readable host the whole target stands in, so the message still names an address.
    QString host = backend_url_host(target);
    if (host.isEmpty())
        host = target;
    switch (error.kind()) {
    case K::ConnectTimeout:
        return QStringLiteral("Время ожидания подключения истекло для %1. Проверьте интернет-соединение, "
                              "брандмауэр или прокси.")
            .arg(target);
    case K::ReadTimeout:
        return QStringLiteral("Сервер не ответил вовремя для %1. Попробуйте позже или проверьте доступность сервиса.")
            .arg(target);
    case K::TotalTimeout:
        return QStringLiteral("Сервер не прислал ответ целиком за отведённое время для %1 (%2). Попробуйте позже или "
                              "проверьте доступность сервиса.")
            .arg(target, error.message());
    case K::NameResolution:
        return QStringLiteral("Не удалось определить адрес сервера %1. Проверьте адрес бэкенда в config.json и "
                              "подключение к интернету.")
            .arg(host);
    case K::Certificate:
        return QStringLiteral("TLS-сертификат сервера %1 не прошёл проверку. Используйте HTTPS-адрес бэкенда с "
                              "доверенным сертификатом.")
            .arg(host);
    default:
        break;
    }
    // The message text is searched as well, so a refusal reported under a more general kind still
    // gets the fitting advice.
    if (error.kind() == K::ConnectionRefused || error.message().contains(QLatin1String("Connection refused")))
        return QStringLiteral("Соединение с %1 отклонено. Проверьте, что сервер доступен и не блокируется "
                              "брандмауэром/прокси.")
            .arg(host);
    // Both values go in with one arg call, which fills the places in a single pass. Chained calls
    // would take the %2 of an escaped slash (%2F) in the address for the second place.
    return QStringLiteral("Не удалось связаться с %1. Проверьте адрес бэкенда, брандмауэр и прокси. Ошибка: %2")
        .arg(target, error.message());
}

Json BackendClient::call_object(
    Pool which, const QByteArray &method, const QString &path, const SendOptions &options, const QString &format_text)
{
    const http::Response response = _send_with_retries(which, method, path, options);
    // This must come before parsing: a 502 with an HTML page would otherwise surface as a format
    // error and lose its status.
    _raise_for_status(response);
    return parse_json_object(response, format_text);
}

// An answer without a non-empty string token leaves the current token in place.
void BackendClient::take_access_token(const Json &answer)
{
    const auto it = answer.find("access_token");
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return;
    const QString token = QString::fromStdString(it->get<std::string>());
    // Checked here although set_token checks too, because set_token would drop the current token
    // on refusal, while this keeps it.
    if (!is_usable_token(token)) {
        VY_LOG_WARNING("The answer's access token is not usable (length={}); not taken", token.size());
        return;
    }
    set_token(token);
}

// Where _headers leaves a missing or unusable token out, this throws, so a request meant to be
// authorized does not go out without its header.
http::Headers _authorized_headers(const QString &token)
{
    if (token.isEmpty())
        throw BackendValueError(QStringLiteral("Token is required for authorized requests"));
    if (!is_usable_token(token))
        throw BackendValueError(QStringLiteral("Token is not usable in a request header"));
    return { { "Authorization", "Bearer " + token.toUtf8() } };
}

// Runs beside the shared client: it neither reads nor changes that client's token, so a token can
// be tried before it is installed. The pool it opens is closed on return or throw.
UserInfo fetch_user_info(const QString &token, const std::optional<QString> &device_id, const QString &ca_bundle_path,
    const http::TimeoutSet &timeout)
{
    http::Headers headers = _authorized_headers(token);
    // An identifier that cannot stand in a header is left out without a log line, and the request
    // goes out all the same.
    if (device_id && !device_id->isEmpty() && http::is_valid_header_value(device_id->toUtf8()))
        headers.push_back({ "X-Device-ID", device_id->toUtf8() });
    const QString base = join_url(get_backend_base_url(), QStringLiteral("api/v1"));
    const std::unique_ptr<http::HttpClient> client = create_http_client(base, timeout, ca_bundle_path);
    const QString target = client->url_for(QStringLiteral("user/me"));

    http::RequestOptions request;
    request.headers = std::move(headers);
    request.max_body_bytes = MAX_JSON_ANSWER_BYTES;
    http::Response response;
    try {
        response = client->send("GET", QStringLiteral("user/me"), request);
    } catch (const http::AnswerTooLarge &e) {
        VY_LOG_WARNING("Backend request failed: GET {}. Detail={}", target, e.message());
        throw BackendAnswerTooLarge(e.limit(), std::current_exception());
    } catch (const http::TransportError &e) {
        VY_LOG_WARNING(
            "Backend request failed: GET {}. Detail={}", target, BackendClient::_describe_request_error(e, target));
        raise_no_answer(e);
    }
    BackendClient::_raise_for_status(response);
    return UserInfo::from_payload(parse_json_object(response, UserInfo::FORMAT_ERROR_MESSAGE));
}

std::shared_ptr<BackendClient> get_backend_client()
{
    // The edition is checked first, so the local edition refuses even when a provider is
    // installed.
    if (get_edition() == Edition::SINGLE)
        throw FeatureUnavailableInSingle(QStringLiteral("auth_manager"));
    std::function<std::shared_ptr<BackendClient>()> source;
    {
        std::lock_guard lock(provider_mutex());
        // Copied under the lock but called after it is released: the provider may take locks of
        // its own or install another provider, which would deadlock on this mutex.
        source = provider();
    }
    std::shared_ptr<BackendClient> client = source ? source() : nullptr;
    // Reached both when no provider is installed and when the installed one returns null.
    if (!client)
        throw std::runtime_error("backend client is not available: the session manager holds no backend client");
    return client;
}

// The new provider serves later calls only; clients already handed out stay alive through their
// shared_ptr. An empty function uninstalls the provider, and get_backend_client then throws.
void set_backend_client_provider(std::function<std::shared_ptr<BackendClient>()> source)
{
    std::lock_guard lock(provider_mutex());
    provider() = std::move(source);
}

} // namespace vy
