// The catalogue of backend requests: one operation of BackendClient per endpoint.

#include "modules/core/local_settings.h"
#include "log/log.h"
#include "modules/core/backend_client.h"

namespace vy {

namespace {

using Json = nlohmann::ordered_json;
using Pool = BackendClient::Pool;

// Keeps the key in the request with an explicit JSON null when the value is absent. An empty
// string is a value and stays "".
Json text_or_null(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// Null, objects and scalars all become [], so a caller with nothing to send may pass any of them.
Json list_or_empty(const Json &value)
{
    return value.is_array() ? value : Json::array();
}

// Recognises a missing route or record by status, or by a message that consists of nothing but
// "404" or "not found" in any case. A longer text such as "user not found" does not match, so
// without the status it stays an ordinary error.
bool is_not_found(const BackendError &e)
{
    if (e.status_code() == 404)
        return true;
    const QString text = e.message().trimmed().toLower();
    return text == QLatin1String("404") || text == QLatin1String("not found");
}

// The parser strategy the backend is asked for, and whether it also goes as
// parserPriority.
std::pair<QString, bool> parser_strategy_for(const std::optional<QString> &priority)
{
    // A priority that is given but empty does not fall back to the stored setting: it matches no
    // name below and ends in the default.
    QString raw = priority ? *priority : get_parser_strategy();
    raw = raw.trimmed().replace(QLatin1Char('-'), QLatin1Char('_'));
    // The prefix is compared with its case, so it must be removed before the text is upper-cased.
    // "ParserStrategy.html-first" becomes "ParserStrategy.html_first", then "html_first", then
    // "HTML_FIRST", which gives "html_first" with the flag true.
    if (raw.startsWith(QLatin1String("ParserStrategy.")))
        raw = raw.mid(int(qstrlen("ParserStrategy.")));
    raw = raw.toUpper();
    if (raw == QLatin1String("HTML") || raw == QLatin1String("HTML_FIRST"))
        return { QStringLiteral("html_first"), true };
    if (raw == QLatin1String("SOAP") || raw == QLatin1String("SOAP_FIRST"))
        return { QStringLiteral("soap_first"), true };
    if (raw == QLatin1String("SOAP_ONLY"))
        return { QStringLiteral("soap_only"), false };
    if (raw == QLatin1String("HTML_ONLY"))
        return { QStringLiteral("html_only"), false };
    // An unknown name asks for the same strategy as "SOAP", but with the flag false, so no
    // parserPriority is sent.
    return { QStringLiteral("soap_first"), false };
}

// Gathers the settings of one request. With the defaults there is no body, retries are not
// allowed, no timeout is set and the answer limit is MAX_JSON_ANSWER_BYTES; each operation states
// only where it differs. Headers, sink and checkpoint have no parameter and are set on the result
// afterwards.
BackendClient::SendOptions options(std::optional<Json> json = std::nullopt, bool retries = false,
    std::optional<http::TimeoutSet> timeout = std::nullopt, http::Query query = {},
    qint64 max_answer_bytes = MAX_JSON_ANSWER_BYTES)
{
    BackendClient::SendOptions o;
    o.max_answer_bytes = max_answer_bytes;
    o.json = std::move(json);
    o.allow_retries = retries;
    o.timeout = timeout;
    o.query = std::move(query);
    return o;
}

// These labels are put into the messages of segment(), whose wording agrees with a masculine noun
// in the nominative. A new label has to fit the same sentences.
const QString PURCHASE_NUMBER = QStringLiteral("номер закупки");
const QString PURCHASE_ID = QStringLiteral("идентификатор закупки");
const QString SYNC_JOB_ID = QStringLiteral("идентификатор задания синхронизации");

// An argument as one path segment. An empty piece or a dot segment would name
// the collection or a route above it, so it is refused before anything is sent.
QString segment(const QString &value, const QString &what)
{
    if (value.isEmpty())
        throw BackendValueError(QStringLiteral("Не указан %1.").arg(what));
    // Both values go into one arg() call, which replaces the markers in a single pass, so a "%1"
    // inside the value is shown as it is.
    if (!http::is_usable_path_segment(value))
        throw BackendValueError(QStringLiteral("Недопустимый %1: «%2».").arg(what, value));
    // The result is already encoded. Callers join it to a path directly and must not encode it
    // again.
    return http::encode_path_segment(value);
}

} // namespace

// Law and number go into the body as given, without trimming or a check for emptiness. The
// strategy is chosen by parser_strategy_for(), and parserPriority, when sent, repeats the same
// string.
Json BackendClient::parse_purchase(
    const QString &law, const QString &purchase_number, const std::optional<QString> &parser_priority)
{
    const auto [strategy, with_priority] = parser_strategy_for(parser_priority);
    Json body = Json::object();
    body["law"] = law.toStdString();
    body["purchase_number"] = purchase_number.toStdString();
    body["strategy"] = strategy.toStdString();
    if (with_priority)
        body["parserPriority"] = strategy.toStdString();
    // Parsing has its own timeout, and the answer limit is the one used for searches instead of
    // the default.
    return call_object(Pool::V1, "POST", QStringLiteral("parser/parse_purchase"),
        options(body, false, PARSER_TIMEOUT, {}, MAX_SEARCH_ANSWER_BYTES),
        QStringLiteral("Unexpected parser response format"));
}

Json BackendClient::search_purchases(const std::optional<Json> &filters)
{
    // Filters that are absent or not an object are sent as {}, so the request always has an object
    // for its body.
    const Json body = filters && filters->is_object() ? *filters : Json::object();
    return call_object(Pool::V1, "POST", QStringLiteral("purchase-search/search"),
        options(body, false, std::nullopt, {}, MAX_SEARCH_ANSWER_BYTES),
        QStringLiteral("Unexpected purchase search response format"));
}

// Tries the query route first and the path route only if the first answers "not found". Any other
// BackendError from either attempt reaches the caller unchanged.
Json BackendClient::get_purchase_details(const QString &purchase_id)
{
    const QString id = purchase_id.trimmed();
    if (id.isEmpty())
        throw BackendValueError(QStringLiteral("purchase_id is required"));
    // Built before the first request although only the second one uses it, so an id unfit for a
    // path is refused before anything is sent.
    const QString id_segment = segment(id, PURCHASE_ID);
    const QString format = QStringLiteral("Unexpected purchase details response format");
    try {
        // The query carries the trimmed id itself; the encoded segment belongs to the path form
        // below.
        return call_object(Pool::V1, "GET", QStringLiteral("purchase-search/details"),
            options(
                std::nullopt, false, std::nullopt, { { QStringLiteral("purchase_id"), id } }, MAX_SEARCH_ANSWER_BYTES),
            format);
    } catch (const BackendError &e) {
        if (!is_not_found(e))
            throw;
    }
    // Older servers only know the card under the id path.
    try {
        return call_object(Pool::V1, "GET", QStringLiteral("purchase-search/") + id_segment,
            options(std::nullopt, false, std::nullopt, {}, MAX_SEARCH_ANSWER_BYTES), format);
    } catch (const BackendError &e) {
        if (!is_not_found(e))
            throw;
        // When both routes answer "not found", the caller gets one readable message with status
        // 404, and the second error is kept as its cause.
        throw BackendError(QStringLiteral("Карточка закупки не найдена или недоступна на текущей версии сервера."), 404,
            std::current_exception());
    }
}

Json BackendClient::fetch_tzooz_by_purchase_number(const QString &purchase_number, bool raw)
{
    return fetch_tzooz_answer_by_purchase_number(purchase_number, raw).payload;
}

// Returns the parsed object together with the response body it was read from, for callers that
// need the text as received. The steps are written out here because the failures of sending and of
// parsing get different messages.
JsonAnswer BackendClient::fetch_tzooz_answer_by_purchase_number(const QString &purchase_number, bool raw)
{
    const QString number = purchase_number.trimmed();
    if (number.isEmpty())
        throw BackendValueError(QStringLiteral("Purchase number is required"));
    const QString path = QStringLiteral("tzooz/by-number/") + segment(number, PURCHASE_NUMBER);
    // Without the raw flag the parameter is left out altogether; it is not sent as "0".
    http::Query query;
    if (raw)
        query.push_back({ QStringLiteral("raw"), QStringLiteral("1") });
    http::Response response;
    try {
        response = _send_with_retries(
            Pool::V1, "GET", path, options(std::nullopt, true, std::nullopt, query, MAX_TZOOZ_ANSWER_BYTES));
        _raise_for_status(response);
    } catch (const BackendError &) {
        // A BackendError must leave with its own type, so callers can still inspect its status.
        // Other exceptions from sending become a runtime_error with a prefix and keep only their
        // text.
        throw;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("TZ/OOZ request failed: ") + e.what());
    }
    Json parsed;
    try {
        // Parsing stands outside the block above, so a broken answer is reported as a format error
        // and not as a failed request. Both exception types caught here end as BackendFormatError
        // with the same prefix.
        parsed = parse_answer_json(response.body);
    } catch (const Json::parse_error &e) {
        throw BackendFormatError(QStringLiteral("Unexpected TZ/OOZ response: ") + json_decoder_text(e));
    } catch (const BackendFormatError &e) {
        throw BackendFormatError(QStringLiteral("Unexpected TZ/OOZ response: ") + e.message());
    }
    // Valid JSON can still be a list or a scalar, which the callers of this method can't use.
    if (!parsed.is_object())
        throw BackendFormatError(QStringLiteral("Unexpected TZ/OOZ response format"));
    return { std::move(parsed), response.body };
}

// An empty scope is sent as "pre_signing" and an empty mode as "sync".
Json BackendClient::run_projects_sync(const QString &scope, const QString &mode, const Json &project_ids)
{
    Json body = Json::object();
    body["scope"] = (scope.isEmpty() ? QStringLiteral("pre_signing") : scope).toStdString();
    body["mode"] = (mode.isEmpty() ? QStringLiteral("sync") : mode).toStdString();
    // The key is added only for a non-empty array. Null, [] or another type leaves it out, so the
    // server sees no project list at all.
    if (project_ids.is_array() && !project_ids.empty())
        body["project_ids"] = project_ids;
    return call_object(Pool::V1, "POST", QStringLiteral("projects/sync/run"), options(body),
        QStringLiteral("Unexpected project sync run response format"));
}

// All three keys are always present, with [] for a part that is not an array.
Json BackendClient::push_sync_state(const Json &project_state, const Json &user_settings, const Json &project_events)
{
    Json body = Json::object();
    body["project_state"] = list_or_empty(project_state);
    body["user_settings"] = list_or_empty(user_settings);
    body["project_events"] = list_or_empty(project_events);
    return call_object(Pool::V1, "POST", QStringLiteral("sync/push"), options(body),
        QStringLiteral("Unexpected sync push response format"));
}

// The job id is not trimmed here; segment() refuses an empty one before anything is sent. The
// request uses SHORT_TIMEOUT, unlike the one for the result.
Json BackendClient::get_projects_sync_progress(const QString &job_id)
{
    return call_object(Pool::V1, "GET", QStringLiteral("projects/sync/progress/") + segment(job_id, SYNC_JOB_ID),
        options(std::nullopt, false, SHORT_TIMEOUT),
        QStringLiteral("Unexpected project sync progress response format"));
}

Json BackendClient::get_projects_sync_result(const QString &job_id)
{
    return call_object(Pool::V1, "GET", QStringLiteral("projects/sync/result/") + segment(job_id, SYNC_JOB_ID),
        options(), QStringLiteral("Unexpected project sync result response format"));
}

// Shared by both archive downloads. A sink, when given, is passed on with the request and brings
// DOWNLOAD_TIMEOUT with it; without one the timeout stays unset. The status is examined here step
// by step, so that an archive which isn't ready can be told apart from a failure.
http::Response BackendClient::fetch_archive(const QString &path, http::BodySink *sink)
{
    SendOptions send = options(std::nullopt, false, sink != nullptr ? std::optional(DOWNLOAD_TIMEOUT) : std::nullopt);
    send.sink = sink;
    http::Response response = _send_with_retries(Pool::Api, "GET", path, send);
    const int status = response.status;
    // These statuses go to _raise_typed_error() first, before the general check at the end can
    // turn them into something less specific.
    if (status == 401 || status == 403 || status == 429)
        _raise_typed_error(response);
    // Status 409 becomes BackendArchiveNotReady, which callers can catch on its own. The message
    // is the "detail" text of the answer; if the body is not an object or "detail" is not a
    // string, it stays empty.
    if (status == 409) {
        QString message;
        if (const auto body = _json_dict(response)) {
            const auto detail = body->find("detail");
            if (detail != body->end() && detail->is_string())
                message = QString::fromStdString(detail->get<std::string>());
        }
        throw BackendArchiveNotReady(message);
    }
    _raise_for_status(response);
    return response;
}

// The number is used untrimmed, so callers should pass it without surrounding spaces; an empty one
// is refused by segment().
http::Response BackendClient::fetch_purchase_xml_archive(const QString &purchase_number, http::BodySink *sink)
{
    return fetch_archive(
        QStringLiteral("eis/purchase/") + segment(purchase_number, PURCHASE_NUMBER) + QStringLiteral("/xml/archive"),
        sink);
}

// Differs from the XML archive only in its route; sink, timeout and status handling are those of
// fetch_archive().
http::Response BackendClient::fetch_public_purchase_attachments_archive(
    const QString &purchase_number, http::BodySink *sink)
{
    return fetch_archive(QStringLiteral("eis/public/purchase/") + segment(purchase_number, PURCHASE_NUMBER)
            + QStringLiteral("/attachments/archive"),
        sink);
}

// Unlike the archive downloads, this one allows retries and passes on a checkpoint. It does not go
// through fetch_archive(), so a 409 gets no special treatment here.
http::Response BackendClient::download_purchase_doc(
    const QString &url, http::BodySink *sink, const std::function<void()> &checkpoint)
{
    // The document's address travels as a query value, not as part of the path, so the rules of
    // segment() don't apply to it.
    SendOptions send = options(std::nullopt, true, sink != nullptr ? std::optional(DOWNLOAD_TIMEOUT) : std::nullopt,
        { { QStringLiteral("url"), url } });
    send.sink = sink;
    send.checkpoint = checkpoint;
    http::Response response = _send_with_retries(Pool::Api, "GET", QStringLiteral("eis/purchase/docs/download"), send);
    _raise_for_status(response);
    return response;
}

Json BackendClient::list_execution_documents(
    const QString &purchase_number, const std::optional<QString> &reestr_number)
{
    http::Query query;
    // An empty registry number is treated like an absent one: the parameter is left out, not sent
    // blank.
    if (reestr_number && !reestr_number->isEmpty())
        query.push_back({ QStringLiteral("reestrNumber"), *reestr_number });
    return call_object(Pool::V1, "GET",
        QStringLiteral("contracts/") + segment(purchase_number, PURCHASE_NUMBER) + QStringLiteral("/execution/docs"),
        options(std::nullopt, true, std::nullopt, query), QStringLiteral("Unexpected execution docs response format"));
}

// The number goes into the body, so it needs no path encoding. It is trimmed first, and one made
// only of spaces is refused before a request is made.
Json BackendClient::resolve_contract_reestr_number(const QString &purchase_number)
{
    const QString number = purchase_number.trimmed();
    if (number.isEmpty())
        throw BackendValueError(QStringLiteral("Purchase number is required to resolve registry number"));
    Json body = Json::object();
    body["purchase_number"] = number.toStdString();
    return call_object(Pool::V1, "POST", QStringLiteral("contracts/resolve-reestr-number"), options(body),
        QStringLiteral("Unexpected registry resolve response format"));
}

Json BackendClient::register_user(
    const QString &email, const QString &password, const std::optional<QString> &full_name)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    // The name is always sent, as null when absent, whereas register_with_org() leaves the key out
    // in that case.
    body["full_name"] = text_or_null(full_name);
    SendOptions o = options(body);
    // Replaces the headers for this request only, so registering doesn't depend on a token the
    // client may already hold.
    o.headers = _headers_without_bearer();
    return call_object(
        Pool::V1, "POST", QStringLiteral("auth/register"), o, QStringLiteral("Unexpected register response format"));
}

Json BackendClient::register_with_org(const QString &org_name, const QString &admin_email, const QString &password,
    const std::optional<QString> &inn, const std::optional<QString> &device_id,
    const std::optional<QString> &fingerprint, const std::optional<QString> &full_name)
{
    Json body = Json::object();
    body["org_name"] = org_name.toStdString();
    body["admin_email"] = admin_email.toStdString();
    body["password"] = password.toStdString();
    body["inn"] = text_or_null(inn);
    // An empty device id counts as absent, and the client's own id is used instead, just as in
    // login().
    body["device_id"] = (device_id && !device_id->isEmpty() ? *device_id : m_device_id).toStdString();
    body["fingerprint"] = text_or_null(fingerprint);
    if (full_name)
        body["full_name"] = full_name->toStdString();
    SendOptions o = options(body);
    o.headers = _headers_without_bearer();
    Json answer = call_object(Pool::V1, "POST", QStringLiteral("auth/register_with_org"), o,
        QStringLiteral("Unexpected register_with_org response format"));
    // The answer is returned without a call to take_access_token(), so registering here does not
    // switch the client to a new token; login() and refresh_session() do make that call.
    return answer;
}

Json BackendClient::login(const QString &email, const QString &password, const std::optional<QString> &device_id,
    const std::optional<QString> &fingerprint)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    body["device_id"] = (device_id && !device_id->isEmpty() ? *device_id : m_device_id).toStdString();
    body["fingerprint"] = text_or_null(fingerprint);
    SendOptions o = options(body);
    o.headers = _headers_without_bearer();
    Json answer = call_object(
        Pool::V1, "POST", QStringLiteral("auth/login"), o, QStringLiteral("Unexpected login response format"));
    // Reached only when call_object() has returned. If the login fails with an exception, no token
    // is taken from it.
    take_access_token(answer);
    return answer;
}

// The refresh token comes from the caller and goes into the body, while the bearer header is left
// off.
Json BackendClient::refresh_session(const QString &refresh_token)
{
    Json body = Json::object();
    body["refresh_token"] = refresh_token.toStdString();
    SendOptions o = options(body);
    o.headers = _headers_without_bearer();
    Json answer = call_object(
        Pool::V1, "POST", QStringLiteral("auth/refresh"), o, QStringLiteral("Unexpected refresh response format"));
    take_access_token(answer);
    return answer;
}

Json BackendClient::get_org_me()
{
    return call_object(Pool::V1, "GET", QStringLiteral("org/me"), options(std::nullopt, true),
        QStringLiteral("Unexpected org/me response format"));
}

Json BackendClient::get_org_users()
{
    return call_object(Pool::V1, "GET", QStringLiteral("org/users"), options(std::nullopt, true),
        QStringLiteral("Unexpected org/users response format"));
}

Json BackendClient::get_org_metrics()
{
    return call_object(Pool::V1, "GET", QStringLiteral("org/metrics"), options(std::nullopt, true),
        QStringLiteral("Unexpected org/metrics response format"));
}

std::optional<OrgStorageSettings> BackendClient::get_org_storage()
{
    const http::Response response
        = _send_with_retries(Pool::V1, "GET", QStringLiteral("org/storage-config"), options(std::nullopt, true));
    // Both statuses mean that there are no settings to return. The test must come before
    // _raise_for_status(), or a 404 would reach the caller as an error instead of an empty result.
    if (response.status == 404 || response.status == 204)
        return std::nullopt;
    _raise_for_status(response);
    return OrgStorageSettings::from_payload(
        parse_json_object(response, QStringLiteral("Unexpected org/storage-config response format")));
}

// Returns what the server answers, which may differ from what was sent. After a 204, or a
// successful answer whose body is not an object, the given settings are returned instead.
OrgStorageSettings BackendClient::save_org_storage(const OrgStorageSettings &settings)
{
    const http::Response response
        = _send_with_retries(Pool::V1, "PUT", QStringLiteral("org/storage-config"), options(settings.to_payload()));
    // Runs before the fallbacks below, so a refused save is never reported as the settings that
    // were sent.
    _raise_for_status(response);
    if (response.status == 204)
        return settings;
    const std::optional<Json> answer = _json_dict(response);
    if (!answer)
        return settings;
    return OrgStorageSettings::from_payload(*answer);
}

// The inn is left out when absent or empty. A successful answer that is not an object yields {}
// instead of a format error, so callers must not count on particular keys being there.
Json BackendClient::create_org(const QString &name, const std::optional<QString> &inn)
{
    Json body = Json::object();
    body["name"] = name.toStdString();
    if (inn && !inn->isEmpty())
        body["inn"] = inn->toStdString();
    const http::Response response = _send_with_retries(Pool::V1, "POST", QStringLiteral("org/create"), options(body));
    _raise_for_status(response);
    return _json_dict(response).value_or(Json::object());
}

} // namespace vy
