#pragma once

// The one blocking client of the backend's REST interface. Requests block the
// calling thread (mostly pool workers); one instance is shared by all threads:
// its two connection pools are safe for concurrent requests and the token is
// swapped under a lock.

#include "modules/core/backend_errors.h"
#include "modules/core/backend_records.h"
#include "modules/core/http_transport.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace vy {

inline const QString API_PREFIX = QStringLiteral("/api");
inline const QString API_V1_PREFIX = QStringLiteral("/api/v1");

// connect, read, write, pool, and the whole call (seconds). The whole-call
// limit is well above any answer a working server gives; it is what stops one
// that trickles a byte at a time, which the idle limits never see. A retried
// call shares it between its attempts.
inline constexpr http::TimeoutSet DEFAULT_TIMEOUT { 8, 30, 30, 5, 120 };
inline constexpr http::TimeoutSet PARSER_TIMEOUT { 8, 60, 30, 5, 180 };
inline constexpr http::TimeoutSet SHORT_TIMEOUT { 5, 15, 15, 5, 60 };
inline constexpr http::TimeoutSet UPDATE_MANIFEST_TIMEOUT { 5, 30, 30, 5, 60 };
// A download streamed to disk (a documentation archive, a document through
// the proxy): its bytes are held by the sink's budget.
inline constexpr http::TimeoutSet DOWNLOAD_TIMEOUT { 8, 30, 30, 5, 600 };

inline constexpr int MAX_ATTEMPTS = 3;
bool is_retryable_method(const QByteArray &method); // GET, HEAD
bool is_retryable_status(int status); // 408, 500, 502, 503, 504

inline const QString CONNECTION_ERROR_MESSAGE
    = QStringLiteral("Не удалось подключиться к серверу. Проверьте интернет и доступность сервера.");

// The text of every BackendTimeoutError.
inline const QString TIMEOUT_ERROR_MESSAGE
    = QStringLiteral("Сервер не прислал ответ целиком за отведённое время. Попробуйте позже.");

// The text of every BackendTlsError.
inline const QString TLS_CERTIFICATE_ERROR_MESSAGE
    = QStringLiteral("Не удалось установить защищённое соединение: сертификат сервера не принят. Проверьте адрес "
                     "сервера или обратитесь к администратору.");

// What the user reads of a request that got no answer: the refused
// certificate, else the connection failure.
QString no_answer_message(const http::TransportError &error);

using http::join_url;

// A new connection pool on base with the time-out set (DEFAULT_TIMEOUT when
// absent), certificate verification and no redirects. http is spoken only when
// the base itself is an http address. ca_bundle_path: see
// http::ClientOptions (empty: the system's trusted roots).
std::unique_ptr<http::HttpClient> create_http_client(const QString &base,
    std::optional<http::TimeoutSet> timeout = std::nullopt, const QString &ca_bundle_path = QString());

// The largest answer body each kind of call takes into memory; past it the
// transfer stops and the call fails with BackendAnswerTooLarge. Error answers
// are held to the limit of their call as well.
inline constexpr qint64 MAX_JSON_ANSWER_BYTES = qint64(4) * 1024 * 1024; // accounts, organisation, sync, contracts
inline constexpr qint64 MAX_SEARCH_ANSWER_BYTES = qint64(16) * 1024 * 1024; // procurement search and autofill
inline constexpr qint64 MAX_TZOOZ_ANSWER_BYTES = qint64(32) * 1024 * 1024; // technical specification
// A documentation archive, never held in memory: the cap of the budget its
// sink streams it to disk within.
inline constexpr qint64 MAX_ARCHIVE_ANSWER_BYTES = qint64(512) * 1024 * 1024;

// The longest bearer token the client sends; a token must also be visible
// ASCII (no blanks, no control characters) to go into a header.
inline constexpr qsizetype MAX_TOKEN_LENGTH = 4096;
bool is_usable_token(const QString &token);

// How one request goes out through BackendClient::_send_with_retries.
struct BackendSendOptions {
    std::optional<http::Headers> headers; // nothing: the client's _headers()
    http::Query query;
    std::optional<nlohmann::ordered_json> json;
    bool allow_retries = true;
    std::optional<http::TimeoutSet> timeout;
    qint64 max_answer_bytes = MAX_JSON_ANSWER_BYTES;
    // A download streamed to disk: the sink takes a success body (then held to
    // its own cap), and the checkpoint may stop the transfer (a total time).
    http::BodySink *sink = nullptr;
    std::function<void()> checkpoint {};
};

// A JSON object answer together with the body it was read from.
struct JsonAnswer {
    nlohmann::ordered_json payload;
    QByteArray body;
};

class BackendClient {
public:
    enum class Pool { Api, V1 };

    using SendOptions = BackendSendOptions;

    // With an explicit base URL it is normalised and stripped of user
    // information (a bad one is logged and raised as BackendConfigurationError);
    // without one the configured base URL is used. The device identifier is
    // get_or_create_device_id() unless one is given. ca_bundle_path names the
    // trusted roots of both pools (empty: the system's); certificates are
    // verified whatever it says.
    explicit BackendClient(const std::optional<QString> &base_url = std::nullopt,
        std::optional<http::TimeoutSet> timeout = std::nullopt, const std::optional<QString> &device_id = std::nullopt,
        const QString &ca_bundle_path = QString());

    const QString &base_url() const { return m_base_url; }
    const QString &api_base() const { return m_api_base; }
    const QString &api_v1_base() const { return m_api_v1_base; }
    const QString &device_id() const { return m_device_id; }
    const http::TimeoutSet &timeout() const { return m_timeout; }
    const QString &ca_bundle_path() const { return m_ca_bundle_path; }

    // A token that is_usable_token refuses is not kept: the client then holds none.
    void set_token(const std::optional<QString> &token);
    std::optional<QString> token() const;

    // Authorization (when a token is held) and X-Device-ID (when known).
    http::Headers _headers() const;
    // The same without Authorization: for sign-in, registration and renewal,
    // which prove who the user is by their body.
    http::Headers _headers_without_bearer() const;

    // Sends with the retry policy (GET and HEAD only, when allowed); raises
    // BackendConnectionError when no answer comes. Any status is returned.
    http::Response _send_with_retries(
        Pool pool, const QByteArray &method, const QString &path, const SendOptions &options = {});

    static std::optional<nlohmann::ordered_json> _json_dict(const http::Response &response);
    // The typed failure of an answer that is no success (http::is_success_status):
    // by its status from 400 on, BackendError "Неожиданный ответ сервера …"
    // below 400.
    [[noreturn]] static void _raise_typed_error(const http::Response &response);
    // Returns for a success status, else raises as _raise_typed_error; every
    // route asks it once its own special statuses are handled.
    static void _raise_for_status(const http::Response &response);
    static QString _body_preview(const http::Response &response, int limit = 2000);
    static QString _describe_request_error(const http::TransportError &error, const QString &target);

    // The pause between attempts; replaceable so that tests need not wait.
    void set_retry_sleep(std::function<void(double seconds)> sleep);

    // --- endpoints --------------------------------------------------------

    nlohmann::ordered_json parse_purchase(const QString &law, const QString &purchase_number,
        const std::optional<QString> &parser_priority = std::nullopt);
    nlohmann::ordered_json search_purchases(const std::optional<nlohmann::ordered_json> &filters = std::nullopt);
    nlohmann::ordered_json get_purchase_details(const QString &purchase_id);
    nlohmann::ordered_json fetch_tzooz_by_purchase_number(const QString &purchase_number, bool raw = false);
    // The same answer with the body it was parsed from, which keeps how its
    // numbers were written (1.50, 1e3) for a raw view.
    JsonAnswer fetch_tzooz_answer_by_purchase_number(const QString &purchase_number, bool raw = false);
    nlohmann::ordered_json run_projects_sync(const QString &scope = QStringLiteral("pre_signing"),
        const QString &mode = QStringLiteral("sync"), const nlohmann::ordered_json &project_ids = nullptr);
    nlohmann::ordered_json push_sync_state(const nlohmann::ordered_json &project_state = nullptr,
        const nlohmann::ordered_json &user_settings = nullptr, const nlohmann::ordered_json &project_events = nullptr);
    nlohmann::ordered_json get_projects_sync_progress(const QString &job_id);
    nlohmann::ordered_json get_projects_sync_result(const QString &job_id);

    // With a sink a success body goes to it, within DOWNLOAD_TIMEOUT, and only
    // an error answer is read into memory; without one the whole answer is.
    // Either way memory holds at most MAX_JSON_ANSWER_BYTES of it. The
    // documentation download always streams (fetch_documentation_archive).
    http::Response fetch_purchase_xml_archive(const QString &purchase_number, http::BodySink *sink = nullptr);
    http::Response fetch_public_purchase_attachments_archive(
        const QString &purchase_number, http::BodySink *sink = nullptr);
    // The same rule; a retry starts the sink over.
    http::Response download_purchase_doc(
        const QString &url, http::BodySink *sink = nullptr, const std::function<void()> &checkpoint = {});

    nlohmann::ordered_json list_execution_documents(
        const QString &purchase_number, const std::optional<QString> &reestr_number = std::nullopt);
    nlohmann::ordered_json resolve_contract_reestr_number(const QString &purchase_number);

    nlohmann::ordered_json register_user(
        const QString &email, const QString &password, const std::optional<QString> &full_name = std::nullopt);
    nlohmann::ordered_json register_with_org(const QString &org_name, const QString &admin_email,
        const QString &password, const std::optional<QString> &inn = std::nullopt,
        const std::optional<QString> &device_id = std::nullopt,
        const std::optional<QString> &fingerprint = std::nullopt,
        const std::optional<QString> &full_name = std::nullopt);
    nlohmann::ordered_json login(const QString &email, const QString &password,
        const std::optional<QString> &device_id = std::nullopt,
        const std::optional<QString> &fingerprint = std::nullopt);
    nlohmann::ordered_json refresh_session(const QString &refresh_token);

    nlohmann::ordered_json get_org_me();
    nlohmann::ordered_json get_org_users();
    nlohmann::ordered_json get_org_metrics();
    std::optional<OrgStorageSettings> get_org_storage();
    OrgStorageSettings save_org_storage(const OrgStorageSettings &settings);
    nlohmann::ordered_json create_org(const QString &name, const std::optional<QString> &inn = std::nullopt);

private:
    http::HttpClient &pool(Pool which) const;
    nlohmann::ordered_json call_object(Pool which, const QByteArray &method, const QString &path,
        const SendOptions &options, const QString &format_text);
    http::Response fetch_archive(const QString &path, http::BodySink *sink);
    void take_access_token(const nlohmann::ordered_json &answer);

    QString m_base_url;
    QString m_api_base;
    QString m_api_v1_base;
    QString m_device_id;
    http::TimeoutSet m_timeout;
    QString m_ca_bundle_path;
    std::unique_ptr<http::HttpClient> m_client_api;
    std::unique_ptr<http::HttpClient> m_client_v1;
    mutable std::mutex m_token_mutex;
    std::optional<QString> m_token;
    std::function<void(double)> m_sleep;
};

// Only an Authorization header; an empty token raises BackendValueError.
http::Headers _authorized_headers(const QString &token);

// GET user/me with a token of its own, on a pool of its own (SHORT_TIMEOUT
// unless another set is given, no retries); ca_bundle_path as for BackendClient.
UserInfo fetch_user_info(const QString &token, const std::optional<QString> &device_id = std::nullopt,
    const QString &ca_bundle_path = QString(), const http::TimeoutSet &timeout = SHORT_TIMEOUT);

// Answers nested deeper than this count as broken JSON: copying, masking and
// printing a value recurse once per level.
inline constexpr int MAX_ANSWER_JSON_DEPTH = 256;

// An answer body parsed as JSON: nlohmann's parse_error for text that is not
// JSON, BackendFormatError for nesting deeper than MAX_ANSWER_JSON_DEPTH.
nlohmann::ordered_json parse_answer_json(const QByteArray &body);
// The same, or nothing for a body that is not (acceptable) JSON.
std::optional<nlohmann::ordered_json> try_parse_answer_json(const QByteArray &body);

// The bodies' parse result as an object, or a BackendFormatError: the decoder's
// text for a body that is not JSON, format_text for JSON that is not an object.
nlohmann::ordered_json parse_json_object(const http::Response &response, const QString &format_text);

// The decoder's text of a failed parse without the piece of the body it
// quotes (which may be huge or hold a secret).
QString json_decoder_text(const std::exception &error);

// The session manager's client for screens and workers. The local edition refuses
// with FeatureUnavailableInSingle (feature "auth_manager").
std::shared_ptr<BackendClient> get_backend_client();

// Installed by the session manager when it builds its client.
void set_backend_client_provider(std::function<std::shared_ptr<BackendClient>()> provider);

} // namespace vy
