#pragma once

// Fetching one document from a web address into a folder: a plain GET
// outside the backend client (no token, no device id), redirects followed by
// hand with each new address checked like the first, the body streamed into
// a hidden temporary file of the folder within a byte cap and a total time,
// and the file put under its final name only when its owner keeps it, never
// over a file that is there. The execution documents of a contract and the
// documents of a purchase card are fetched this way.

#include "modules/core/download_budget.h"
#include "modules/core/http_transport.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QUrl;

namespace vy {

inline constexpr qint64 MAX_DOCUMENT_BYTES = qint64(512) * 1024 * 1024;
inline constexpr double DOCUMENT_TOTAL_TIMEOUT_S = 300.0;
inline constexpr http::TimeoutSet DOCUMENT_TIMEOUT = http::TimeoutSet::all(30);

struct DocumentFetchOptions {
    int max_redirects = 5;
    DownloadLimits limits { MAX_DOCUMENT_BYTES, DOCUMENT_TOTAL_TIMEOUT_S };
    http::TimeoutSet timeout = DOCUMENT_TIMEOUT;
    QString ca_bundle_path {}; // empty: the system's trusted roots
};

// The document could not be fetched: a refused address (the first one or a
// redirect's), a redirect without a target, too many redirects. The
// message says which, never the address.
class DocumentFetchError : public std::runtime_error {
public:
    explicit DocumentFetchError(const QString &message);
};

// The file could not be written or kept; nothing of it is left in the folder.
class DocumentWriteError : public std::runtime_error {
public:
    explicit DocumentWriteError(const QString &message);
};

// An absolute http or https address with a host.
bool is_fetchable_address(const QString &address);

// The filename= value of a Content-Disposition header: the first ";" part
// holding "filename=" whose text after its first "=" is not empty once blanks
// and then surrounding double quotes are removed; filename*= is not read. Not
// yet made safe for a folder.
QString content_disposition_filename(const QByteArray &header);

// The first non-empty (decoded, trimmed) query value of filename, file, name,
// originalname and title; not yet made safe for a folder.
QString query_file_name(const QUrl &url);

// One body on its way into a folder: a hidden temporary file there, removed
// when the object goes unless it was kept under a name.
class DocumentFile {
public:
    // Throws DocumentWriteError when the folder takes no new file.
    explicit DocumentFile(const QString &folder);
    ~DocumentFile();
    DocumentFile(const DocumentFile &) = delete;
    DocumentFile &operator=(const DocumentFile &) = delete;

    const QString &folder() const { return m_folder; }
    qint64 size() const { return m_size; }

    void write(const char *data, size_t size);
    // Empties the file for an answer that starts over (a retried request).
    void restart();
    // Closes the complete file; writes after it fail.
    void finish();

    // Which path of the folder a name goes to: the first free variant of it.
    using FreePath = std::function<QString(const QString &folder, const QString &name)>;
    // Moves the file to free_path(folder, name) in one step that never
    // replaces a file (another run may have taken the name meanwhile: the
    // next free one is tried). Gives the path; DocumentWriteError otherwise.
    QString keep_as(const QString &name, const FreePath &free_path);

private:
    QString m_folder;
    QFile m_file;
    qint64 m_size = 0;
    bool m_kept = false;
};

// Streams a success answer (2xx) into a DocumentFile within a budget. Any
// other answer is either stopped at its headers (the direct fetch needs only
// its status and Location) or collected into the response as usual (a
// backend's error answer, read for its typed error).
class DocumentSink : public http::BodySink {
public:
    enum class OtherAnswers { StopAtHeaders, Collect };

    // Thrown by begin for an answer stopped at its headers.
    struct HeadSeen {
        http::ResponseHead head;
    };

    DocumentSink(DocumentFile &file, DownloadBudget &budget, OtherAnswers other);
    bool begin(const http::ResponseHead &head) override;
    void write(const char *data, size_t size) override;

private:
    DocumentFile &m_file;
    DownloadBudget &m_budget;
    OtherAnswers m_other;
};

// The last answer of a fetch.
struct DocumentAnswer {
    int status = 0;
    http::Headers headers;
    QString url; // the address that gave it
    std::shared_ptr<DocumentFile> file; // its body, for a success answer only

    std::optional<QByteArray> header(const QByteArray &name) const;
};

// One connection pool of http and https for a run of documents.
class DocumentFetcher {
public:
    explicit DocumentFetcher(DocumentFetchOptions options = {});
    ~DocumentFetcher();

    const DocumentFetchOptions &options() const { return m_options; }

    // GETs the address and follows up to max_redirects redirects. Throws
    // DocumentFetchError for an address it will not use or a redirect it will
    // not follow, DownloadLimitExceeded past the byte cap or the total time,
    // http::TransportError when no answer comes, DocumentWriteError when the
    // folder takes no file. A status other than 2xx comes back without a file.
    DocumentAnswer fetch(const QString &address, const QString &folder);

private:
    DocumentFetchOptions m_options;
    std::unique_ptr<http::HttpClient> m_pool;
};

} // namespace vy
