#pragma once

// Fetching one execution document from the address the registry listed and
// saving it in a folder: the shared document fetch (a plain GET without the
// backend's headers, redirects checked by hand, the body streamed to disk
// within its limits), then the file name from the answer or the address,
// made safe and free in the folder.

#include "modules/core/document_fetch.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace vy {

inline constexpr int EXEC_DOC_MAX_REDIRECTS = 10;
// The longest file name written, in UTF-8 bytes: file systems take 255, and
// a counter " (12)" may still be put in.
inline constexpr int EXEC_DOC_MAX_NAME_BYTES = 200;

// How the documents of one run are fetched: trusting the given roots.
DocumentFetchOptions execution_document_fetch_options(const QString &ca_bundle_path);

// The name to save under: the answer's Content-Disposition name, else the
// address's filename/file/name/originalname/title query value, else its last
// path segment, else the title; made safe for the folder and cut to
// EXEC_DOC_MAX_NAME_BYTES (the extension kept).
QString document_file_name(
    const std::optional<QByteArray> &content_disposition, const QString &address, const QString &title);

// Puts a fetched document under the first free variant of name in its
// folder ("act.pdf", "act (2).pdf", ...), never over a file that is there,
// so two runs never overwrite each other. Gives the path; DocumentWriteError
// otherwise.
QString save_document(DocumentFile &file, const QString &name);

} // namespace vy
