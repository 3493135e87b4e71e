/*
 * Takes one document from an address to a file on disk. The caller makes a pool with
 * make_document_pool, gets the final response from fetch_document, lets document_file_name choose
 * a name from it, and gives name and body to save_document. The functions share no state beyond
 * the pool they are handed, and failures leave them as exceptions.
 */
#include "modules/contracts/execution_docs_downloads.h"

#include "modules/core/backend_client.h"
#include "modules/project/project_actions.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

namespace vy {

// The address is cut to 300 characters, so an overlong one cannot swell the error text.
DocumentAddressError::DocumentAddressError(const QString &address)
    : std::runtime_error(QString(QStringLiteral("not a usable document address: ") + address.left(300)).toStdString())
{
}

DocumentWriteError::DocumentWriteError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

bool is_fetchable_address(const QString &address)
{
    const QUrl url(address.trimmed());
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

std::unique_ptr<http::HttpClient> make_document_pool(const QString &ca_bundle_path)
{
    http::ClientOptions options;
    options.timeout = http::TimeoutSet::all(EXEC_DOC_TIMEOUT_SECONDS);
    options.protocols = http::Protocols::HttpAndHttps;
    options.max_connections = 2;
    options.ca_bundle_path = ca_bundle_path;
    return std::make_unique<http::HttpClient>(QString(), options);
}

http::Response fetch_document(http::HttpClient &pool, const QString &address)
{
    QString current = address.trimmed();
    http::RequestOptions request;
    request.max_body_bytes = MAX_ARCHIVE_ANSWER_BYTES;
    // The counter holds the redirects already followed. With a limit of 10, up to 11 requests go
    // out, and a redirect in the eleventh answer throws.
    for (int redirects = 0;; ++redirects) {
        if (!is_fetchable_address(current))
            throw DocumentAddressError(current);
        http::Response response = pool.send_url("GET", current, request);
        const bool redirect = response.status == 301 || response.status == 302 || response.status == 303
            || response.status == 307 || response.status == 308;
        const std::optional<QByteArray> location = response.header("Location");
        // A redirect status without a usable Location counts as the final answer. The status is
        // not judged here, so the caller has to look at it.
        if (!redirect || !location || location->trimmed().isEmpty()) {
            response.url = current;
            return response;
        }
        if (redirects >= EXEC_DOC_MAX_REDIRECTS)
            throw std::runtime_error("too many redirects");
        current = QUrl(current).resolved(QUrl(QString::fromUtf8(location->trimmed()))).toString();
    }
}

QString content_disposition_filename(const QByteArray &header)
{
    const QStringList parts = QString::fromUtf8(header).split(QLatin1Char(';'));
    for (const QString &part : parts) {
        // A "filename*=" part does not contain this text and is passed over.
        if (!part.contains(QLatin1String("filename=")))
            continue;
        QString value = part.mid(part.indexOf(QLatin1Char('=')) + 1).trimmed();
        // The size test matters for a value that is a single quote mark, which both starts and
        // ends with one.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

namespace {

// Cuts the stem so that the whole name fits the byte limit; the extension
// (a short one) stays.
QString fit_name_length(const QString &name)
{
    if (name.toUtf8().size() <= EXEC_DOC_MAX_NAME_BYTES)
        return name;
    // A leading dot starts no extension, and a tail of more than 16 characters, dot included, is
    // cut like the rest of the name.
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    const bool keep_ext = dot > 0 && name.size() - dot <= 16;
    const QString ext = keep_ext ? name.mid(dot) : QString();
    QString stem = keep_ext ? name.left(dot) : name;
    // The limit is in bytes: 150 Cyrillic letters plus ".pdf" take 304, so the stem shrinks to 98
    // letters, 196 + 4 = 200.
    while (!stem.isEmpty() && (stem + ext).toUtf8().size() > EXEC_DOC_MAX_NAME_BYTES) {
        stem.chop(1);
        // Removing the second half of a surrogate pair leaves the first half alone, which is no
        // valid character, so it goes too.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return project_actions::_sanitize_filename(stem + ext);
}

} // namespace

QString document_file_name(const http::Response &response, const QString &address, const QString &title)
{
    QString name;
    if (const std::optional<QByteArray> header = response.header("Content-Disposition"))
        name = content_disposition_filename(*header);
    const QUrl url(address);
    if (name.isEmpty()) {
        const QUrlQuery query(url);
        // The order of the keys decides when an address carries several of them.
        for (const char *key : { "filename", "file", "name", "originalname", "title" }) {
            name = query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).trimmed();
            if (!name.isEmpty())
                break;
        }
    }
    // A path that ends in "/" has an empty last segment, which leads on to the title.
    if (name.isEmpty())
        name = url.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1).trimmed();
    if (name.isEmpty())
        name = title;
    return fit_name_length(project_actions::_sanitize_filename(name));
}

QString save_document(const QString &folder, const QString &name, const QByteArray &body)
{
    // Another run may take a free name between the look and the creation;
    // then the next free one is tried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString path = project_actions::_unique_path(folder, name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // NewOnly refuses an existing file. If the path exists now, another run took it and
            // the loop goes on; otherwise the folder itself cannot be written to, and retrying
            // would not help.
            if (QFileInfo::exists(path))
                continue;
            throw DocumentWriteError(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
        }
        // The flush brings out write errors, such as a full disk, while they can still be
        // reported.
        const bool written = file.write(body) == body.size() && file.flush();
        // Read before close(), which can reset the error text.
        const QString why = file.errorString();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            // NewOnly proved that this call created the file, so removing it cannot delete a file
            // of another run.
            file.remove();
            throw DocumentWriteError(QStringLiteral("cannot write %1: %2").arg(path, why));
        }
        return path;
    }
    throw DocumentWriteError(QStringLiteral("no free file name for %1 in %2").arg(name, folder));
}

} // namespace vy
