/*
 * Streams one of two archive kinds from the backend into a DocumentFile and can then keep that
 * file under a name. The client writes into a sink that counts bytes against the budget; file and
 * limit errors are turned into ArchiveError with a text for the user, while the client's own
 * errors pass through.
 */
#include "modules/project/archive_download.h"

#include "log/log.h"
#include "modules/project/archive_unpack.h"

#include <QDir>

namespace vy {

namespace {

ArchiveError write_error(const QString &folder, const std::exception &error)
{
    return ArchiveError(QStringLiteral("не удалось сохранить архив в папке «%1»: %2")
                            .arg(QDir::toNativeSeparators(folder), QString::fromUtf8(error.what())));
}

QString megabytes(qint64 bytes)
{
    // Four significant digits without trailing zeros: 157286400 bytes gives "150", 1572864 gives
    // "1.5".
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'g', 4);
}

} // namespace

std::shared_ptr<DocumentFile> fetch_documentation_archive(BackendClient &client, DocumentationArchive kind,
    const QString &purchase_number, const QString &folder, qint64 max_bytes)
{
    std::shared_ptr<DocumentFile> file;
    try {
        file = std::make_shared<DocumentFile>(folder);
    } catch (const DocumentWriteError &e) {
        throw write_error(folder, e);
    }
    // Bytes only: the request's total limit ends an archive that trickles.
    DownloadBudget budget({ max_bytes, 0 });
    DocumentSink sink(*file, budget, DocumentSink::OtherAnswers::Collect);
    try {
        if (kind == DocumentationArchive::Attachments)
            client.fetch_public_purchase_attachments_archive(purchase_number, &sink);
        else
            client.fetch_purchase_xml_archive(purchase_number, &sink);
        // Finishing stays inside the try so that a write error showing only at the end is reported
        // like the earlier ones. On a throw the last owner goes, and the partial file with it.
        file->finish();
    } catch (const DownloadLimitExceeded &e) {
        VY_LOG_WARNING("Documentation archive of {} stopped: {}", purchase_number, e.what());
        throw ArchiveError(QStringLiteral("архив больше %1 МБ, загрузка остановлена").arg(megabytes(max_bytes)));
    } catch (const DocumentWriteError &e) {
        throw write_error(folder, e);
    }
    return file;
}

QString keep_documentation_archive(DocumentFile &file, const QString &name, const DocumentFile::FreePath &free_path)
{
    try {
        return file.keep_as(name, free_path);
    } catch (const DocumentWriteError &e) {
        throw write_error(file.folder(), e);
    }
}

} // namespace vy
