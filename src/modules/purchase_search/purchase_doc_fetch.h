#pragma once

// Fetching one purchase document into a folder: through the backend's
// document proxy, and when that fails in any way, directly from its address.
// Either way the body streams into a temporary file of the folder within the
// document limits. Blocking; runs on a pool worker.

#include "modules/core/document_fetch.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <memory>

namespace vy {

struct FetchedDocument {
    bool ok = false;
    QByteArray content_disposition; // of the answer that brought the body
    std::shared_ptr<DocumentFile> file; // the body, until kept under its name
    QString failure; // why not, for the log
};

// Redirects a direct GET follows at most.
inline constexpr int MAX_DOCUMENT_REDIRECTS = 5;

// MAX_DOCUMENT_REDIRECTS, the document limits and the given trusted roots.
DocumentFetchOptions purchase_document_fetch_options(const QString &ca_bundle_path = QString());

// A plain GET without any backend header. Only http and https are spoken, on
// the first address and on every redirect (followed by hand, each Location
// checked); any other address fails with no request. A status of 400 or
// above is a failure. options.ca_bundle_path: the trusted roots (empty: the
// system's).
FetchedDocument fetch_document_directly(
    const QString &url, const QString &folder, DocumentFetchOptions options = purchase_document_fetch_options());

// The proxy of the session's backend client first, then the direct GET
// (trusting the roots that client trusts).
FetchedDocument fetch_purchase_document(const QString &url, const QString &folder);

} // namespace vy

Q_DECLARE_METATYPE(vy::FetchedDocument)
