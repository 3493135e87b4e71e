#pragma once

// A purchase's documentation archive on its way from the backend to the
// folder it is unpacked into: streamed into a hidden file there within a byte
// cap, never held in memory. Its time is the request's own total limit
// (DOWNLOAD_TIMEOUT). The file goes when its last owner lets go of it, unless
// it was kept under a name.

#include "modules/core/backend_client.h"
#include "modules/core/document_fetch.h"

#include <QString>
#include <memory>

namespace vy {

enum class DocumentationArchive { Attachments, Xml };

// The whole archive in a file of folder. Throws the client's typed errors
// (BackendArchiveNotReady, BackendAuthError, BackendTimeoutError, ...) and
// ArchiveError for an archive past max_bytes or a folder that takes no file;
// nothing of it is left in the folder then.
std::shared_ptr<DocumentFile> fetch_documentation_archive(BackendClient &client, DocumentationArchive kind,
    const QString &purchase_number, const QString &folder, qint64 max_bytes = MAX_ARCHIVE_ANSWER_BYTES);

// Puts the archive under name in its folder, or a free variant of it (an
// earlier archive may be there still); gives the path. ArchiveError otherwise.
QString keep_documentation_archive(DocumentFile &file, const QString &name, const DocumentFile::FreePath &free_path);

} // namespace vy
