/*
 * Brings one purchase document into a folder, trying the backend's proxy first and a plain GET to
 * the address second. Both routes end in a FetchedDocument: on success it holds the file and the
 * Content-Disposition value, on failure a reason. A failure on the proxy route travels as an
 * exception and starts the fallback, while the direct route turns a std::exception into a failed
 * result.
 */
#include "modules/purchase_search/purchase_doc_fetch.h"

#include "modules/core/backend_client.h"

#include <spdlog/spdlog.h>

namespace vy {

namespace {

// Rethrows the stored exception to sort it by type; the last handler gives even a non-standard
// exception a text for the log.
QString what_of(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackendError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

FetchedDocument failed(const QString &why)
{
    FetchedDocument out;
    out.failure = why;
    return out;
}

FetchedDocument fetched(const std::optional<QByteArray> &content_disposition, std::shared_ptr<DocumentFile> file)
{
    FetchedDocument out;
    out.ok = true;
    out.content_disposition = content_disposition.value_or(QByteArray());
    out.file = std::move(file);
    return out;
}

// The backend's proxy, streamed like the direct GET; throws on any failure.
FetchedDocument fetch_through_proxy(BackendClient &client, const QString &url, const QString &folder)
{
    const DocumentFetchOptions options = purchase_document_fetch_options(client.ca_bundle_path());
    DownloadBudget budget(options.limits);
    auto file = std::make_shared<DocumentFile>(folder);
    DocumentSink sink(*file, budget, DocumentSink::OtherAnswers::Collect);
    const http::Response response = client.download_purchase_doc(url, &sink, budget.checkpoint());
    // Without a streamed body the file holds no document; throwing here hands the job to the
    // direct GET in fetch_purchase_document.
    if (!response.body_streamed)
        throw std::runtime_error("the proxy answered HTTP " + std::to_string(response.status));
    file->finish();
    return fetched(response.header("Content-Disposition"), std::move(file));
}

} // namespace

DocumentFetchOptions purchase_document_fetch_options(const QString &ca_bundle_path)
{
    DocumentFetchOptions options;
    options.max_redirects = MAX_DOCUMENT_REDIRECTS;
    options.ca_bundle_path = ca_bundle_path;
    return options;
}

FetchedDocument fetch_document_directly(const QString &url, const QString &folder, DocumentFetchOptions options)
{
    try {
        DocumentFetcher fetcher(std::move(options));
        DocumentAnswer answer = fetcher.fetch(url, folder);
        // With no file the status is the one reason left to report, so a result with ok set has a
        // file that callers may dereference.
        if (!answer.file)
            return failed(QStringLiteral("status %1").arg(answer.status));
        return fetched(answer.header("Content-Disposition"), std::move(answer.file));
    } catch (const std::exception &e) {
        return failed(QString::fromUtf8(e.what()));
    }
}

FetchedDocument fetch_purchase_document(const QString &url, const QString &folder)
{
    QString ca_bundle;
    try {
        const std::shared_ptr<BackendClient> client = get_backend_client();
        if (!client)
            throw std::runtime_error("no backend client");
        // Read before the proxy attempt, so the direct GET still gets the client's trusted roots
        // when the proxy throws. Without a client it stays empty.
        ca_bundle = client->ca_bundle_path();
        return fetch_through_proxy(*client, url, folder);
    } catch (...) {
        spdlog::info(
            "purchase document proxy failed, fetching directly: {}", what_of(std::current_exception()).toStdString());
    }
    FetchedDocument direct = fetch_document_directly(url, folder, purchase_document_fetch_options(ca_bundle));
    if (!direct.ok)
        spdlog::warn("purchase document not fetched: {}", direct.failure.toStdString());
    return direct;
}

} // namespace vy
