/*
 * Exchanges database files with a backend: sends one as a multipart form, lists the stored
 * entries, and downloads one into place. Each public call builds its headers first, so a missing
 * token fails before any file or network work; it then makes a DownloadBudget of its own and goes
 * through send(), which ties the request to that budget. Answers outside the success range end in
 * raise_for_status(), which throws on every path. Upload and list bodies are parsed into
 * DevDbEntry, while a download streams through FileSink and is committed only after the
 * destination has been compared with the open database a second time.
 */
#include "modules/core/dev_db_sync.h"

#include "log/log.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "modules/core/json_variant.h"
#include "modules/core/request_secrets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

// Writes the body into a temporary file in the destination's folder, held to
// the budget; only commit() puts it in the destination's place. Destroyed
// without a commit (a broken transfer, an error answer) it removes the
// temporary file.
class FileSink final : public http::BodySink {
public:
    FileSink(const QString &path, DownloadBudget &budget)
        : m_file(path)
        , m_budget(budget)
    {
        // With the fallback on, a folder that refuses new files would make QSaveFile write
        // straight into the destination, and a broken transfer would then damage the earlier file.
        m_file.setDirectWriteFallback(false);
    }

    bool begin(const http::ResponseHead &head) override
    {
        if (!http::is_success_status(head.status))
            return false; // the error body is read into memory and reported
        // The budget is told before the file is opened, so if it throws here no temporary file has
        // been made yet.
        m_budget.begin_answer(head);
        if (!m_file.open(QIODevice::WriteOnly))
            throw DevDbSyncError(QStringLiteral("Cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return true;
    }

    void write(const char *data, size_t size) override
    {
        // Counted before it is written: a block the budget refuses does not reach the disk.
        m_budget.count(qint64(size));
        if (m_file.write(data, qint64(size)) != qint64(size))
            throw DevDbSyncError(QStringLiteral("Cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    }

    // Stays false when no success answer came to begin(); download_database() asks before it
    // commits.
    bool opened() const { return m_file.isOpen(); }

    void commit()
    {
        if (!m_file.commit())
            throw DevDbSyncError(QStringLiteral("Cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    }

private:
    QSaveFile m_file;
    // Held by reference, so the budget has to outlive the sink.
    DownloadBudget &m_budget;
};

// Whether two paths name one file: symbolic links and ".." resolved when the
// files exist, letter case ignored where the file system ignores it.
bool same_file(const QString &a, const QString &b)
{
    const auto resolved = [](const QString &path) {
        const QFileInfo info(path);
        // canonicalFilePath() is empty for a path that does not exist, which is usual for a new
        // destination. The cleaned absolute path stands in then: "/data/x/../a.db" compares as
        // "/data/a.db", with links left unresolved.
        const QString canonical = info.canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
    };
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    return resolved(a).compare(resolved(b), cs) == 0;
}

// Throws when dest_path is the open database; a missing or empty answer from open_database means
// there is nothing to protect. The function is called without a test, so callers must pass a
// callable one.
void refuse_open_database(const QString &dest_path, const std::function<std::optional<QString>()> &open_database)
{
    const std::optional<QString> open = open_database();
    if (open && !open->isEmpty() && same_file(*open, dest_path))
        throw DevDbTargetInUseError(dest_path);
}

// A string comes back without its JSON quotes, any other value as compact JSON: a list ["a",1]
// reads ["a",1].
QString text_of(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

} // namespace

// what() carries the text as UTF-8 bytes; the QString is kept beside it so that message() needs no
// decoding.
DevDbSyncError::DevDbSyncError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

DevDbTargetInUseError::DevDbTargetInUseError(const QString &path)
    : DevDbSyncError(QStringLiteral("Нельзя заменить открытую базу данных «%1». Сохраните загружаемую базу под другим "
                                    "именем или переключитесь на другую базу и повторите загрузку.")
                         .arg(QDir::toNativeSeparators(path)))
{
}

// Only the id is required. {"id":"a/b.db"} gives that text as both id and filename, size 0, an
// empty uploaded_at and an empty meta object. A missing or null size keeps 0, but a size of the
// wrong type is an error.
DevDbEntry DevDbEntry::from_payload(const Json &payload)
{
    if (!payload.is_object())
        throw DevDbSyncError(QStringLiteral("Invalid entry payload: not an object"));
    const auto id = payload.find("id");
    if (id == payload.end() || id->is_null())
        throw DevDbSyncError(QStringLiteral("Invalid entry payload: missing id"));
    DevDbEntry entry;
    // The id names the downloaded file: a list or an object is no id.
    const std::optional<QString> id_text = json_scalar_text(*id);
    if (!id_text)
        throw DevDbSyncError(QStringLiteral("Invalid entry payload: id is not text"));
    entry.id = *id_text;
    const auto filename = payload.find("filename");
    entry.filename = filename != payload.end() ? json_scalar_text(*filename).value_or(entry.id) : entry.id;
    if (const auto size = payload.find("size"); size != payload.end() && !size->is_null()) {
        // A JSON 12.0 is refused too, because nlohmann holds it as a floating-point number.
        if (!size->is_number_integer())
            throw DevDbSyncError(QStringLiteral("Invalid entry payload: size is not a whole number"));
        entry.size = qint64(size->get<std::int64_t>());
    }
    if (const auto at = payload.find("uploaded_at"); at != payload.end() && !at->is_null())
        entry.uploaded_at = json_scalar_text(*at).value_or(QString());
    // A meta of another type is ignored, so entry.meta is an object whatever the payload holds.
    if (const auto meta = payload.find("meta"); meta != payload.end() && meta->is_object())
        entry.meta = *meta;
    return entry;
}

DevDbSyncClient::DevDbSyncClient(const std::optional<QString> &base_url, const std::optional<QString> &token,
    std::optional<double> timeout, const std::optional<QString> &ca_bundle_path, DownloadLimits limits)
    : m_limits(limits)
{
    // Only an address passed in is normalised and stripped of user info here; the configured one
    // is taken as get_backend_base_url() gives it.
    const QString root = base_url ? strip_url_user_info(normalize_backend_base_url(*base_url)) : get_backend_base_url();
    m_base = join_url(root, QStringLiteral("api/v1"));
    // An empty token is accepted at this point: headers() looks for one again at each call.
    m_token = token ? *token : get_dev_db_token();
    m_client = create_http_client(m_base, http::TimeoutSet::all(timeout.value_or(DEFAULT_TIMEOUT_S)),
        ca_bundle_path.value_or(developer_ca_bundle_path()));
}

DevDbSyncClient::~DevDbSyncClient() = default;

http::Headers DevDbSyncClient::headers() const
{
    // A client built without a token picks up one configured later, with no need to rebuild it. A
    // token that was present at construction is used for the client's whole life.
    const QString token = m_token.isEmpty() ? get_dev_db_token() : m_token;
    if (token.isEmpty())
        throw DevDbSyncError(QStringLiteral("Developer DB token is not configured"));
    return { { "X-Admin-Token", token.toUtf8() } };
}

http::Response DevDbSyncClient::send(
    const QByteArray &method, const QString &path, http::RequestOptions request, DownloadBudget &budget) const
{
    // The request is taken by value, so the checkpoint, which refers to this call's budget, is not
    // left behind in the caller's copy.
    request.checkpoint = budget.checkpoint();
    try {
        return m_client->send(method, path, request);
    } catch (const DownloadLimitExceeded &e) {
        // Callers see a passed limit as the same error type as other failures of the exchange;
        // exceptions of other types pass through unchanged.
        throw DevDbSyncError(QStringLiteral("Request stopped: ") + QString::fromUtf8(e.what()));
    }
}

// Picks the most telling text: a fixed one for 403, then the "detail" of a JSON object, then the
// raw body if it is not JSON, and last the status number. With status 500, {"detail":"Too big"}
// gives "Too big", while {"detail":"  "}, {} and [] all give "Request failed with status 500".
void DevDbSyncClient::raise_for_status(const http::Response &response)
{
    if (response.status == 403)
        throw DevDbSyncError(QStringLiteral("Forbidden: invalid developer token"));
    // The text is shown and logged: an echoed token goes no further.
    const http::SecretScrubber scrubber(response.secrets);
    const std::optional<Json> parsed = try_parse_answer_json(response.body);
    if (parsed && parsed->is_object()) {
        const auto detail = parsed->find("detail");
        if (detail != parsed->end() && !detail->is_null()) {
            const QString text = text_of(*detail);
            // A blank string falls through to the status message; a detail that is a list or an
            // object is shown as its JSON text.
            if (!text.isEmpty() && !(detail->is_string() && text.trimmed().isEmpty()))
                throw DevDbSyncError(scrubber.scrub(text));
        }
    } else if (!parsed) {
        const QString text = QString::fromUtf8(response.body);
        if (!text.trimmed().isEmpty())
            throw DevDbSyncError(scrubber.scrub(text));
    }
    throw DevDbSyncError(QStringLiteral("Request failed with status %1").arg(response.status));
}

DevDbEntry DevDbSyncClient::upload_database(const QString &db_path, const std::optional<Json> &meta)
{
    http::RequestOptions request;
    request.headers = headers();
    const QFileInfo info(db_path);
    if (!info.isFile())
        throw DevDbSyncError(QStringLiteral("Database file not found: ") + db_path);
    // An absent meta, or one that is not an object, is sent as {}, so the form has both parts in
    // every upload.
    const Json meta_object = meta && meta->is_object() ? *meta : Json::object();
    request.multipart.push_back(
        { "file", info.fileName(), "application/octet-stream", QByteArray(), info.absoluteFilePath() });
    request.multipart.push_back(
        { "meta", QString(), QByteArray(), QByteArray::fromStdString(meta_object.dump(-1, ' ', true)), QString() });
    DownloadBudget budget(m_limits);
    const http::Response response = send("POST", QStringLiteral("admin/dev/db/upload"), request, budget);
    if (!http::is_success_status(response.status))
        raise_for_status(response);
    const std::optional<Json> parsed = try_parse_answer_json(response.body);
    if (!parsed)
        throw DevDbSyncError(QStringLiteral("Invalid entry payload: the answer is not JSON"));
    return DevDbEntry::from_payload(*parsed);
}

QList<DevDbEntry> DevDbSyncClient::list_databases(const std::optional<QString> &org_id,
    const std::optional<QString> &user_id, const std::optional<QString> &user_email)
{
    http::RequestOptions request;
    request.headers = headers();
    // An empty filter counts as an absent one and is left out of the query, here and for the two
    // below.
    if (org_id && !org_id->isEmpty())
        request.query.push_back({ QStringLiteral("org_id"), *org_id });
    if (user_id && !user_id->isEmpty())
        request.query.push_back({ QStringLiteral("user_id"), *user_id });
    if (user_email && !user_email->isEmpty())
        request.query.push_back({ QStringLiteral("user_email"), *user_email });
    DownloadBudget budget(m_limits);
    const http::Response response = send("GET", QStringLiteral("admin/dev/db/list"), request, budget);
    if (!http::is_success_status(response.status))
        raise_for_status(response);
    const std::optional<Json> parsed = try_parse_answer_json(response.body);
    if (!parsed || !parsed->is_array())
        throw DevDbSyncError(QStringLiteral("Unexpected list response format"));
    QList<DevDbEntry> entries;
    // Items that are not objects are skipped, but an object that from_payload() refuses ends the
    // whole listing with its error.
    for (const Json &item : *parsed) {
        if (item.is_object())
            entries.append(DevDbEntry::from_payload(item));
    }
    return entries;
}

QString DevDbSyncClient::download_database(
    const QString &record_id, const QString &dest_path, const std::function<std::optional<QString>()> &open_database)
{
    http::RequestOptions request;
    request.headers = headers();
    // Record ids hold folders ("devdb-1/name.db"); an empty or dot segment
    // would lead the request out of the download route.
    const std::optional<QString> id_path = http::encode_path_segments(record_id);
    if (!id_path)
        throw DevDbSyncError(QStringLiteral("Invalid record id: '%1'").arg(record_id));
    // Checked before the folder is made and the request sent, so a refusal changes nothing on
    // disk.
    refuse_open_database(dest_path, open_database);
    // The sink's temporary file needs this folder; if it could not be made, opening that file in
    // begin() reports the error.
    QDir().mkpath(QFileInfo(dest_path).absolutePath());
    // Declared before the sink, which refers to it, and so destroyed after it.
    DownloadBudget budget(m_limits);
    FileSink sink(dest_path, budget);
    request.sink = &sink;
    const http::Response response = send("GET", QStringLiteral("admin/dev/db/download/") + *id_path, request, budget);
    if (!http::is_success_status(response.status))
        raise_for_status(response);
    // The file may have been opened while the transfer ran.
    refuse_open_database(dest_path, open_database);
    if (sink.opened())
        sink.commit();
    return dest_path;
}

} // namespace vy
