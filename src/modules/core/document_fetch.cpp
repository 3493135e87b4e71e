/*
 * Fetches a document over http or https into a temporary file of the target folder, which its
 * owner can then rename. DocumentFetcher::fetch() sends one request per address with a new
 * DocumentSink each time, while a single DownloadBudget and a single DocumentFile serve the whole
 * redirect chain. The sink passes success bodies to the file and, in this use, throws HeadSeen for
 * other statuses; fetch() catches it to follow a redirect or to return the status. keep_as() gives
 * the file its final name, and a file not kept is removed by its destructor.
 */
#include "modules/core/document_fetch.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vy {

namespace {

constexpr long DOCUMENT_BLOCK_BYTES = 131072;

// Other 3xx statuses, 304 for one, are not followed: fetch() returns them as a final answer
// without a file.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first match wins and letter case is ignored, so "location" is found as "Location".
std::optional<QByteArray> header_of(const http::Headers &headers, const QByteArray &name)
{
    for (const http::Header &h : headers) {
        if (h.name.compare(name, Qt::CaseInsensitive) == 0)
            return h.value;
    }
    return std::nullopt;
}

// Taken makes keep_as() ask for another name, while Failed ends it with the reason put in why.
enum class MoveResult { Moved, Taken, Failed };

// Renames within one folder in a single step that fails when the destination
// exists (a link there included, never followed).
MoveResult move_without_replacing(const QString &from, const QString &to, QString &why)
{
#ifdef Q_OS_WIN
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    // MOVEFILE_REPLACE_EXISTING is left out on purpose of the contract: without it the call fails
    // on an existing target instead of overwriting it.
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(source.utf16()),
            reinterpret_cast<const wchar_t *>(target.utf16()), MOVEFILE_WRITE_THROUGH))
        return MoveResult::Moved;
    // Read at once, before another system call can change it.
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return MoveResult::Taken;
    why = QStringLiteral("код ошибки %1").arg(error);
    return MoveResult::Failed;
#else
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef Q_OS_LINUX
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return MoveResult::Moved;
    if (errno == EEXIST)
        return MoveResult::Taken;
    // EINVAL and ENOSYS tell that the file system or the kernel has no such rename, so the hard
    // link below is tried; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return MoveResult::Failed;
    }
#endif
    // A file system without an exclusive rename: a hard link is made only
    // where no file is, then the temporary name goes.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return MoveResult::Moved;
    }
    if (errno == EEXIST)
        return MoveResult::Taken;
    why = QString::fromLocal8Bit(std::strerror(errno));
    return MoveResult::Failed;
#endif
}

} // namespace

DocumentFetchError::DocumentFetchError(const QString &message)
    : std::runtime_error(message.toStdString())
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

// An empty value does not end the search: attachment; filename=""; filename="a.pdf" gives a.pdf.
QString content_disposition_filename(const QByteArray &header)
{
    for (const QString &part : QString::fromUtf8(header).split(QLatin1Char(';'))) {
        if (!part.contains(QLatin1String("filename=")))
            continue;
        QString name = part.mid(part.indexOf(QLatin1Char('=')) + 1).trimmed();
        while (name.startsWith(QLatin1Char('"')))
            name.remove(0, 1);
        while (name.endsWith(QLatin1Char('"')))
            name.chop(1);
        if (!name.isEmpty())
            return name;
    }
    return {};
}

QString query_file_name(const QUrl &url)
{
    const QUrlQuery query(url);
    // The order of this list decides, not the order in the address: ?title=B&file=a.pdf gives
    // a.pdf.
    for (const char *key : { "filename", "file", "name", "originalname", "title" }) {
        const QString value = query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

// --- the file ------------------------------------------------------------

DocumentFile::DocumentFile(const QString &folder)
    : m_folder(folder)
{
    const QDir dir(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The random number is padded to 16 hex digits: 255 would give
        // .vy-download-00000000000000ff.part.
        const QString name = QStringLiteral(".vy-download-%1.part")
                                 .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        m_file.setFileName(dir.filePath(name));
        // Created here or not at all: never a file or a link that is there.
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return;
        // Another name helps only if this one was taken. With nothing there, the folder itself
        // refuses and the loop ends; the link test is needed because exists() follows links and is
        // false for a dangling one.
        if (!QFileInfo::exists(m_file.fileName()) && !QFileInfo(m_file.fileName()).isSymLink())
            break;
    }
    // Copied before the file name is reset, as the message needs the reason of the failed open.
    const QString why = m_file.errorString();
    m_file.setFileName(QString());
    throw DocumentWriteError(QStringLiteral("cannot create a file in %1: %2").arg(folder, why));
}

// Also runs when fetch() leaves by an exception or returns an answer without a file, so a partial
// body does not stay in the folder.
DocumentFile::~DocumentFile()
{
    if (m_kept || m_file.fileName().isEmpty())
        return;
    m_file.close();
    m_file.remove();
}

void DocumentFile::write(const char *data, size_t size)
{
    if (size == 0)
        return;
    if (!m_file.isOpen() || m_file.write(data, qint64(size)) != qint64(size))
        throw DocumentWriteError(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    // Grows only after a complete write; restart() relies on zero meaning that there is nothing to
    // empty.
    m_size += qint64(size);
}

void DocumentFile::restart()
{
    if (m_size == 0)
        return;
    // Both the length and the position go back to zero, so the new answer is written from the
    // first byte.
    if (!m_file.isOpen() || !m_file.resize(0) || !m_file.seek(0))
        throw DocumentWriteError(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    m_size = 0;
}

// Does nothing on a closed file, which lets keep_as() call it again after fetch() has done so.
void DocumentFile::finish()
{
    if (!m_file.isOpen())
        return;
    // Flushed explicitly so that a late failure, such as a full disk, is noticed. The result and
    // the error text are taken before close(), which can reset the error state.
    const bool flushed = m_file.flush();
    const QString why = m_file.errorString();
    m_file.close();
    if (!flushed || m_file.error() != QFileDevice::NoError)
        throw DocumentWriteError(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), why));
}

// The file is closed before it is moved. free_path is asked again in each round and should see
// names taken since the last one: if it kept giving an occupied path, all 1000 attempts would be
// spent. After a failure the temporary file is still there until this object goes.
QString DocumentFile::keep_as(const QString &name, const FreePath &free_path)
{
    if (m_kept)
        throw DocumentWriteError(QStringLiteral("the document was kept already"));
    finish();
    QString why;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString path = free_path(m_folder, name);
        switch (move_without_replacing(m_file.fileName(), path, why)) {
        case MoveResult::Moved:
            m_kept = true;
            return path;
        case MoveResult::Taken:
            continue; // another run took the name meanwhile
        case MoveResult::Failed:
            throw DocumentWriteError(QStringLiteral("cannot create %1: %2").arg(path, why));
        }
    }
    throw DocumentWriteError(QStringLiteral("no free file name for %1 in %2").arg(name, m_folder));
}

// --- the sink ------------------------------------------------------------

DocumentSink::DocumentSink(DocumentFile &file, DownloadBudget &budget, OtherAnswers other)
    : m_file(file)
    , m_budget(budget)
    , m_other(other)
{
}

// Throwing from here ends the exchange before the body is read; returning false leaves the body to
// be collected into the response. For a success the file is emptied, since an earlier attempt of
// the same request may have written part of a body.
bool DocumentSink::begin(const http::ResponseHead &head)
{
    if (!http::is_success_status(head.status)) {
        if (m_other == OtherAnswers::StopAtHeaders)
            throw HeadSeen { head };
        return false;
    }
    m_budget.begin_answer(head);
    m_file.restart();
    return true;
}

void DocumentSink::write(const char *data, size_t size)
{
    // Counted first, so a block past the cap is not written to the file.
    m_budget.count(qint64(size));
    m_file.write(data, size);
}

// --- the fetch -----------------------------------------------------------

std::optional<QByteArray> DocumentAnswer::header(const QByteArray &name) const
{
    return header_of(headers, name);
}

DocumentFetcher::DocumentFetcher(DocumentFetchOptions options)
    : m_options(std::move(options))
{
    http::ClientOptions client;
    client.timeout = m_options.timeout;
    client.protocols = http::Protocols::HttpAndHttps;
    client.max_connections = 2;
    client.ca_bundle_path = m_options.ca_bundle_path;
    // The base address is empty because fetch() passes complete addresses to send_url().
    m_pool = std::make_unique<http::HttpClient>(QString(), client);
}

DocumentFetcher::~DocumentFetcher() = default;

DocumentAnswer DocumentFetcher::fetch(const QString &address, const QString &folder)
{
    QString current = address.trimmed();
    if (!is_fetchable_address(current))
        throw DocumentFetchError(QStringLiteral("not an http or https address"));
    // Made once, outside the loop, so the total time covers all redirects together and does not
    // start again with each.
    DownloadBudget budget(m_options.limits);
    // Created before the first request: a folder that takes no file fails without anything being
    // sent.
    auto file = std::make_shared<DocumentFile>(folder);
    for (int redirects = 0;; ++redirects) {
        DocumentSink sink(*file, budget, DocumentSink::OtherAnswers::StopAtHeaders);
        http::RequestOptions request;
        request.sink = &sink;
        request.buffer_size = DOCUMENT_BLOCK_BYTES;
        request.checkpoint = budget.checkpoint();
        // Keeps a chain that has used up its time from sending one more request.
        budget.check_time();
        try {
            http::Response response = m_pool->send_url("GET", QString::fromLatin1(QUrl(current).toEncoded()), request);
            // Closed before it is handed out, so a late write error is raised by fetch() and not
            // met by the owner later.
            file->finish();
            return DocumentAnswer { response.status, std::move(response.headers), current, std::move(file) };
        } catch (const DocumentSink::HeadSeen &seen) {
            // The local pointer is the only holder of the file here, so returning without it
            // removes the temporary file.
            if (!is_redirect(seen.head.status))
                return DocumentAnswer { seen.head.status, seen.head.headers, current, nullptr };
            const std::optional<QByteArray> location = header_of(seen.head.headers, "Location");
            if (!location || location->trimmed().isEmpty())
                throw DocumentFetchError(QStringLiteral("redirect without Location"));
            // With the default of 5, redirects runs from 0 to 5: six requests at most, and a
            // redirect in the sixth answer is refused.
            if (redirects >= m_options.max_redirects)
                throw DocumentFetchError(QStringLiteral("too many redirects"));
            const QString next = QUrl(current)
                                     .resolved(QUrl::fromEncoded(location->trimmed(), QUrl::TolerantMode))
                                     .toString(QUrl::FullyEncoded);
            if (!is_fetchable_address(next))
                throw DocumentFetchError(QStringLiteral("redirect to a refused address"));
            current = next;
        }
    }
}

} // namespace vy
