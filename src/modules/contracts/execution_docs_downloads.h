#pragma once

// Fetching one execution document from the address the registry listed and
// saving it in a folder: a plain GET outside the backend client (no token, no
// device id), redirects followed by hand and each new address checked like
// the first, the file name from the answer or the address, made safe and
// free in the folder.

#include "modules/core/http_transport.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <stdexcept>

namespace vy {

inline constexpr int EXEC_DOC_TIMEOUT_SECONDS = 30;
inline constexpr int EXEC_DOC_MAX_REDIRECTS = 10;
// The longest file name written, in UTF-8 bytes: file systems take 255, and
// a counter " (12)" may still be put in.
inline constexpr int EXEC_DOC_MAX_NAME_BYTES = 200;

// An address the download refuses before anything is sent: not absolute, no
// host, or a scheme other than http and https (a bare uid, say).
class DocumentAddressError : public std::runtime_error {
public:
    explicit DocumentAddressError(const QString &address);
};

// The file could not be written; nothing of it is left in the folder.
class DocumentWriteError : public std::runtime_error {
public:
    explicit DocumentWriteError(const QString &message);
};

bool is_fetchable_address(const QString &address);

// The pool documents go through: http and https, 30 s, the given trusted roots.
std::unique_ptr<http::HttpClient> make_document_pool(const QString &ca_bundle_path);

// GETs the address without headers and follows up to EXEC_DOC_MAX_REDIRECTS
// redirects. Throws DocumentAddressError for an address (first or redirected)
// it will not use, http::TransportError when no answer comes, and
// std::runtime_error for too many redirects. The response is the last one;
// its url is the address it came from.
http::Response fetch_document(http::HttpClient &pool, const QString &address);

// The filename= value of a Content-Disposition header: its first ";" part
// that holds "filename=", after the first "=", trimmed and unquoted.
QString content_disposition_filename(const QByteArray &header);

// The name to save under: the answer's Content-Disposition name, else the
// address's filename/file/name/originalname/title query value, else its last
// path segment, else the title; made safe for the folder and cut to
// EXEC_DOC_MAX_NAME_BYTES (the extension kept).
QString document_file_name(const http::Response &response, const QString &address, const QString &title);

// Writes body under the first free variant of name in folder ("act.pdf",
// "act (2).pdf", ...); the file is created only when no file of that name
// exists, so two runs never overwrite each other. A failed write removes
// the file. Gives the path.
QString save_document(const QString &folder, const QString &name, const QByteArray &body);

} // namespace vy
