#include "modules/purchase_search/purchase_doc_fetch.h"

#include "modules/core/backend_client.h"
#include "modules/purchase_search/purchase_search_values.h"

#include <QUrl>
#include <spdlog/spdlog.h>

namespace vy {

namespace {

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

} // namespace

FetchedDocument fetch_document_directly(const QString &url, const QString &ca_bundle_path, http::TimeoutSet timeout)
{
    QUrl current(url.trimmed());
    if (!purchase_search::is_web_address(current.toString()))
        return failed(QStringLiteral("not an http or https address"));
    http::HttpClient client(
        QString(), http::ClientOptions { timeout, http::Protocols::HttpAndHttps, 1, ca_bundle_path });
    http::RequestOptions request;
    request.timeout = timeout;
    request.max_body_bytes = MAX_ARCHIVE_ANSWER_BYTES;
    for (int hop = 0;; ++hop) {
        http::Response response;
        try {
            response = client.send_url("GET", QString::fromLatin1(current.toEncoded()), request);
        } catch (const std::exception &e) {
            return failed(QString::fromUtf8(e.what()));
        }
        if (is_redirect(response.status)) {
            const std::optional<QByteArray> location = response.header("Location");
            if (!location || location->trimmed().isEmpty())
                return failed(QStringLiteral("redirect without Location"));
            if (hop >= MAX_DOCUMENT_REDIRECTS)
                return failed(QStringLiteral("too many redirects"));
            const QUrl next = current.resolved(QUrl::fromEncoded(location->trimmed()));
            if (!purchase_search::is_web_address(next.toString()))
                return failed(QStringLiteral("redirect to a refused address"));
            current = next;
            continue;
        }
        if (!http::is_success_status(response.status))
            return failed(QStringLiteral("status %1").arg(response.status));
        FetchedDocument out;
        out.ok = true;
        out.content_disposition = response.header("Content-Disposition").value_or(QByteArray());
        out.body = std::move(response.body);
        return out;
    }
}

FetchedDocument fetch_purchase_document(const QString &url)
{
    QString ca_bundle;
    try {
        const std::shared_ptr<BackendClient> client = get_backend_client();
        if (!client)
            throw std::runtime_error("no backend client");
        ca_bundle = client->ca_bundle_path();
        http::Response response = client->download_purchase_doc(url);
        FetchedDocument out;
        out.ok = true;
        out.content_disposition = response.header("Content-Disposition").value_or(QByteArray());
        out.body = std::move(response.body);
        return out;
    } catch (...) {
        spdlog::info(
            "purchase document proxy failed, fetching directly: {}", what_of(std::current_exception()).toStdString());
    }
    FetchedDocument direct = fetch_document_directly(url, ca_bundle);
    if (!direct.ok)
        spdlog::warn("purchase document not fetched: {}", direct.failure.toStdString());
    return direct;
}

} // namespace vy
