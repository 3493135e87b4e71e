/*
 * Sets the limits for fetching a document and finds the name under which a fetched one is kept.
 * The first source that gives a name wins; the name is then sanitized, cut to the byte limit and
 * passed to the file, which takes a free variant of it.
 */
#include "modules/contracts/view/execution_docs_downloads.h"

#include "modules/project/view/project_actions.h"
#include "modules/project/project_folders.h"

#include <QUrl>

namespace vy {

DocumentFetchOptions execution_document_fetch_options(const QString &ca_bundle_path)
{
    DocumentFetchOptions options;
    options.max_redirects = EXEC_DOC_MAX_REDIRECTS;
    options.ca_bundle_path = ca_bundle_path;
    return options;
}

namespace {

// Cuts the stem so that the whole name fits the byte limit; the extension
// (a short one) stays.
QString fit_name_length(const QString &name)
{
    if (name.toUtf8().size() <= EXEC_DOC_MAX_NAME_BYTES)
        return name;
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    // A leading dot starts no extension, and a tail over 16 characters, dot included, counts as
    // part of the stem.
    const bool keep_ext = dot > 0 && name.size() - dot <= 16;
    const QString ext = keep_ext ? name.mid(dot) : QString();
    QString stem = keep_ext ? name.left(dot) : name;
    while (!stem.isEmpty() && (stem + ext).toUtf8().size() > EXEC_DOC_MAX_NAME_BYTES) {
        stem.chop(1);
        // chop removes one UTF-16 unit, so a high surrogate left at the end is half a character
        // and goes too.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return sanitize_filename(stem + ext);
}

} // namespace

QString document_file_name(
    const std::optional<QByteArray> &content_disposition, const QString &address, const QString &title)
{
    QString name = content_disposition ? content_disposition_filename(*content_disposition) : QString();
    const QUrl url(address);
    if (name.isEmpty())
        name = query_file_name(url);
    // An address ending in a slash has an empty last segment and falls through to the title.
    if (name.isEmpty())
        name = url.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1).trimmed();
    if (name.isEmpty())
        name = title;
    return fit_name_length(sanitize_filename(name));
}

QString save_document(DocumentFile &file, const QString &name)
{
    return file.keep_as(name, &project_actions::_unique_path);
}

} // namespace vy
