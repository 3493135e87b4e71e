#pragma once

// Fetching one purchase document: through the backend's document proxy, and
// when that fails in any way, directly from its address. Blocking; runs on a
// pool worker.

#include "modules/core/http_transport.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace vy {

struct FetchedDocument {
    bool ok = false;
    QByteArray content_disposition; // of the answer that brought the body
    QByteArray body;
    QString failure; // why not, for the log
};

// Redirects a direct GET follows at most.
inline constexpr int MAX_DOCUMENT_REDIRECTS = 5;
inline constexpr http::TimeoutSet DIRECT_DOCUMENT_TIMEOUT = http::TimeoutSet::all(30);

// A plain GET without any backend header. Only http and https are spoken, on
// the first address and on every redirect (followed by hand, each Location
// checked); any other address fails with no request. A status of 400 or
// above is a failure. ca_bundle_path: the trusted roots (empty: the system's).
FetchedDocument fetch_document_directly(
    const QString &url, const QString &ca_bundle_path = QString(), http::TimeoutSet timeout = DIRECT_DOCUMENT_TIMEOUT);

// The proxy of the session's backend client first, then the direct GET
// (trusting the roots that client trusts).
FetchedDocument fetch_purchase_document(const QString &url);

} // namespace vy

Q_DECLARE_METATYPE(vy::FetchedDocument)
