/*
 * Downloads a purchase's documentation from ЕИС, as attachments or as XML, and unpacks it below
 * the project's folder. start_download runs on the GUI thread: it checks the preconditions,
 * prepares the folders, opens the progress dialog and submits run_download with a Job. The worker
 * fetches the archive, keeps it under a temporary name, unpacks it and returns a QVariantMap, in
 * which a caught failure travels as "fatal_error" and a cancel as "cancelled"; on_result turns
 * that map into a box. The dialog's cancel reaches the worker through one shared atomic flag, and
 * the worker's signals come back to slots bound to the dialog.
 */
#include "modules/project/view/project_downloads.h"

#include "platform/edition.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/core/task_pool.h"
#include "modules/project/archive_download.h"
#include "modules/project/archive_unpack.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_folders.h"
#include "modules/ui/modal_dialog.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <memory>
#include <optional>
#include <variant>

namespace vy {

namespace {

namespace pa = project_actions;

const QString kErrorTitle = QStringLiteral("Ошибка");
const QString kDownloadFailedText = QStringLiteral("Не удалось скачать документацию.");
const QString kAuthRequiredText = QStringLiteral("Требуется авторизация для скачивания документации.");

// Decides the archive fetched, the step texts and the folder: Attachments are unpacked into the
// "EIS" folder below "Документация", Xml into "Документация" itself.
enum class Kind { Attachments, Xml };

// What differs by Kind in names and texts: start_download reads the dialog texts and the task
// prefix, run_download the prefix of the temporary archive.
struct Spec {
    Kind kind;
    QString title;
    QString first_label;
    int maximum; // 0: a busy indicator until the first progress event
    QString task_prefix;
    QString temp_prefix;
};

// Called on the GUI thread and on the worker. The function statics are initialised once,
// thread-safely, and the reference stays valid after the return.
const Spec &spec_of(Kind kind)
{
    static const Spec attachments { Kind::Attachments, QStringLiteral("Скачивание документации"),
        QStringLiteral("Получение списка документов…"), 4, QStringLiteral("eis-public-docs-"),
        QStringLiteral("_eis_attachments_") };
    static const Spec xml { Kind::Xml, QStringLiteral("Скачивание документации (XML)"),
        QStringLiteral("Скачивание XML из ЕИС…"), 0, QStringLiteral("eis-docs-"), QStringLiteral("_eis_xml_") };
    return kind == Kind::Attachments ? attachments : xml;
}

// What one worker needs; built on the GUI thread.
struct Job {
    Kind kind;
    // Trimmed and not empty: start_download refuses a project without a number before it builds
    // the Job.
    QString number;
    // The last entry of folders, so the check of the chain covers the folder written to.
    QString target_dir;
    QString root;
    // The project folder down to target_dir, each a real folder below root.
    QStringList folders;
    std::shared_ptr<BackendClient> client;
    // Not owned; the object from get_auth_manager() has to outlive the worker.
    AuthManager *auth = nullptr;
    // Copying the Job copies the pointer, not the flag, so the dialog's slot and the worker's copy
    // see the same cancel.
    std::shared_ptr<std::atomic<bool>> cancelled;

    bool is_cancelled() const { return cancelled->load(); }
};

// Rethrows to get the type back, since an exception_ptr cannot be asked for it. Gives nullopt for
// anything but a BackendError. The pointer must not be null.
std::optional<int> status_of(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackendError &e) {
        return e.status_code();
    } catch (...) {
    }
    return std::nullopt;
}

// Packs an exception into the map that on_result reads. The exception itself travels along,
// because the GUI thread picks the user's text by its type; the message is only a plain rendering
// of it. with_status adds "status_code" when the backend gave one.
QVariantMap failure(const std::exception_ptr &error, bool with_status = false)
{
    TaskError wrapped;
    wrapped.exception = error;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        wrapped.message = QString::fromUtf8(e.what());
    } catch (...) {
        wrapped.message = QStringLiteral("неизвестная ошибка");
    }
    QVariantMap result { { QStringLiteral("fatal_error"), QVariant::fromValue(wrapped) } };
    if (with_status) {
        if (const std::optional<int> status = status_of(error))
            result.insert(QStringLiteral("status_code"), *status);
    }
    return result;
}

QVariantMap cancelled_result()
{
    return { { QStringLiteral("cancelled"), true } };
}

// Emitted on the worker; the receiving slot is bound to the dialog, which lives on the GUI thread,
// so Qt queues the call. The numbers must stay int: apply_progress ignores other types.
void report(TaskHandle &handle, int current, int total, const QString &message)
{
    Q_EMIT handle.progress(QVariantMap { { QStringLiteral("current"), current }, { QStringLiteral("total"), total },
        { QStringLiteral("message"), message } });
}

// An error without a status is no refusal of the session, so it brings no renewal.
bool is_auth_status(const std::optional<int> &status)
{
    return status && (*status == 401 || *status == 403);
}

using Fetched = std::variant<std::shared_ptr<DocumentFile>, QVariantMap>;

// The archive streamed into a hidden file of the target folder.
std::shared_ptr<DocumentFile> fetch_archive_file(const Job &job, DocumentationArchive kind)
{
    return fetch_documentation_archive(*job.client, kind, job.number, job.target_dir);
}

// The attachments fetch with its one session renewal after 401 or 403. The
// renewal runs here, on the worker; the session manager changes its state
// under its own lock and hands its signals to the GUI thread queued.
Fetched fetch_attachments(const Job &job)
{
    try {
        return fetch_archive_file(job, DocumentationArchive::Attachments);
    } catch (const BackendError &e) {
        // Another status, or none, is final: a new session would not help, so there is no second
        // attempt.
        if (!is_auth_status(e.status_code()))
            return failure(std::current_exception());
        // Kept by name because the renewal may throw and catch an exception of its own; if it does
        // not succeed, the user is told of this first refusal.
        const std::exception_ptr first = std::current_exception();
        bool renewed = false;
        try {
            // Without a manager the session counts as not renewed.
            renewed = job.auth && job.auth->ensure_valid_session();
        } catch (const std::exception &renewal) {
            VY_LOG_WARNING("Session renewal for the documentation download failed: {}", renewal.what());
        }
        if (!renewed)
            return failure(first, true);
        // The second attempt is the last one. A further 401 ends here as a failure with its
        // status, so the renewal cannot loop.
        try {
            return fetch_archive_file(job, DocumentationArchive::Attachments);
        } catch (const BackendError &) {
            return failure(std::current_exception(), true);
        } catch (...) {
            return failure(std::current_exception());
        }
    } catch (...) {
        return failure(std::current_exception());
    }
}

// No session renewal here: a 401 goes straight into the result, and _format_download_error turns
// it into the request to sign in.
Fetched fetch_xml(const Job &job)
{
    try {
        return fetch_archive_file(job, DocumentationArchive::Xml);
    } catch (...) {
        return failure(std::current_exception());
    }
}

// A file that is already gone is fine. A failed removal is only logged, so it does not change the
// outcome of the download.
void remove_temporary(const QString &path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path))
        VY_LOG_WARNING("Temporary archive {} could not be deleted", path);
}

// Compares the endings in lower case: "Notice.XML" and "act.xml.sig" count, "act.pdf" does not.
bool is_xml_or_signature(const QString &name)
{
    const QString lower = name.toLower();
    for (const char *ext : { ".p7s", ".sig", ".xml", ".sign" }) {
        if (lower.endsWith(QLatin1String(ext)))
            return true;
    }
    return false;
}

// A refusal when a folder of the download is no longer a real folder below
// the tender root: a link may have taken one's place since the last check.
std::optional<QVariantMap> refused_folder(const Job &job)
{
    // The chain is checked again after the fetch, because the fetch takes time and the folders may
    // change meanwhile. Wrapping the refusal in an ArchiveError gives it the same way to the user
    // as a broken archive.
    const std::optional<QString> dir = first_unreal_folder(job.folders, job.root);
    if (!dir)
        return std::nullopt;
    VY_LOG_WARNING("Documentation download refused: {} is no real folder below {}", *dir, job.root);
    return failure(std::make_exception_ptr(ArchiveError(not_real_folder_text(*dir, job.root))));
}

QVariant run_download(TaskHandle &handle, const Job &job)
{
    const bool attachments = job.kind == Kind::Attachments;
    // Matches the steps reported below. XML starts with a busy indicator (maximum 0) and gets its
    // range from the first event, 0 of 2; attachments go from 0 to 4.
    const int total_steps = attachments ? 4 : 2;
    report(handle, 0, total_steps,
        attachments ? QStringLiteral("Получение списка документов…") : QStringLiteral("Скачиваем XML архив…"));

    // The archive streams into the target folder: it must still be the one
    // checked before the download.
    if (std::optional<QVariantMap> refused = refused_folder(job))
        return *refused;
    Fetched fetched = attachments ? fetch_attachments(job) : fetch_xml(job);
    if (auto *failed = std::get_if<QVariantMap>(&fetched))
        return *failed;
    // Until it is kept under its name, the hidden file goes with this owner.
    const std::shared_ptr<DocumentFile> archive = std::move(std::get<std::shared_ptr<DocumentFile>>(fetched));
    // A cancel before the archive is kept leaves nothing behind.
    if (job.is_cancelled())
        return cancelled_result();
    if (attachments)
        report(handle, 1, total_steps, QStringLiteral("Скачивание файлов: 1/1…"));
    if (std::optional<QVariantMap> refused = refused_folder(job))
        return *refused;

    // Declared outside the try so that the handler can remove the file; still empty there when
    // keeping the archive failed, and then there is nothing to remove.
    QString temporary;
    UnpackResult unpacked;
    try {
        // For the number 123 the XML archive asks for "_eis_xml_123.zip"; _unique_path is handed
        // over for the case that the name is taken.
        temporary = keep_documentation_archive(*archive,
            sanitize_filename(spec_of(job.kind).temp_prefix + job.number + QStringLiteral(".zip")),
            &pa::_unique_path);
        if (attachments) {
            report(handle, 2, total_steps, QStringLiteral("Формирование архива…"));
            report(handle, 3, total_steps, QStringLiteral("Распаковка…"));
        } else {
            report(handle, 1, total_steps, QStringLiteral("Распаковываем архив…"));
        }
        // The archive now has a name and no longer goes with its owner, so each way out from here
        // has to remove it.
        if (job.is_cancelled()) {
            remove_temporary(temporary);
            return cancelled_result();
        }
        UnpackOptions options;
        options.safe_name = &sanitize_filename;
        options.free_path = &pa::_unique_path;
        // The lambda holds its own share of the flag, which lets a cancel stop the unpacking
        // midway.
        options.should_stop = [cancelled = job.cancelled] { return cancelled->load(); };
        // Entries land in the target folder too; reserving this path keeps them off the archive
        // that is still being read.
        options.reserved_paths = { temporary };
        unpacked = unpack_zip_archive(temporary, job.target_dir, options);
    } catch (...) {
        if (!temporary.isEmpty())
            remove_temporary(temporary);
        return failure(std::current_exception());
    }
    // Comes before the test for a stop, so a cancelled unpacking leaves no archive behind either.
    remove_temporary(temporary);
    // A stopped unpacking has taken back what it wrote.
    if (unpacked.stopped)
        return cancelled_result();

    if (attachments)
        report(handle, 4, total_steps, QStringLiteral("Готово"));
    // The count of unpacked files serves as both "downloaded" and "total"; 0 makes show_summary
    // add that the archive held no files.
    const qsizetype count = unpacked.file_entries.size();
    QVariantMap result { { QStringLiteral("downloaded"), count }, { QStringLiteral("total"), count },
        { QStringLiteral("extracted_files"), unpacked.file_entries },
        // Everything is unpacked and stays: a late cancel no longer undoes the download.
        { QStringLiteral("cancelled"), false } };
    if (attachments) {
        result.insert(QStringLiteral("target_dir"), job.target_dir);
    } else {
        // Starts true, so an empty archive also yields true; show_summary therefore asks for total
        // > 0 before it says that only XML came. One "act.pdf" among the files makes it false for
        // good.
        bool only_xml = true;
        for (const QString &name : unpacked.file_entries)
            only_xml = only_xml && is_xml_or_signature(name);
        result.insert(QStringLiteral("docs_only_xml"), only_xml);
    }
    return result;
}

void show_warning(QWidget *parent, const QString &title, const QString &text, const QString &details = QString())
{
    show_message_box(parent, QMessageBox::Warning, title, text, details);
}

void show_information(QWidget *parent, const QString &title, const QString &text)
{
    show_message_box(parent, QMessageBox::Information, title, text);
}

void close_dialog(QProgressDialog *dialog)
{
    // Closing a progress dialog reports a cancel; nobody listens any more.
    QObject::disconnect(dialog, &QProgressDialog::canceled, nullptr, nullptr);
    dialog->close();
    // Deferred because on_result and the error slot run in connections bound to this dialog;
    // deleting it at once would destroy the receiver of the running slot.
    dialog->deleteLater();
}

// Applies one event of report() to the dialog; a value that is not a map is ignored, and so is a
// field of the wrong type.
void apply_progress(QProgressDialog *dialog, const QVariant &value)
{
    try {
        if (value.typeId() != QMetaType::QVariantMap)
            return;
        const QVariantMap event = value.toMap();
        const QVariant total = event.value(QStringLiteral("total"));
        // The range goes before the value: the first XML event turns the busy range 0..0 into
        // 0..2, and only then does the value have a place in it.
        if (total.typeId() == QMetaType::Int && total.toInt() > 0)
            dialog->setRange(0, total.toInt());
        const QVariant current = event.value(QStringLiteral("current"));
        // Reaching the maximum, as in 4 of 4, makes the dialog reset and hide itself by default.
        // As the dialog is modal, setValue also processes events, so other slots may run before it
        // returns.
        if (current.typeId() == QMetaType::Int)
            dialog->setValue(current.toInt());
        const QString message = event.value(QStringLiteral("message")).toString();
        if (!message.isEmpty())
            dialog->setLabelText(message);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Download progress could not be shown: {}", e.what());
    }
}

void show_summary(QWidget *parent, Kind kind, const QVariantMap &result, const QString &docs_dir)
{
    const qlonglong downloaded = result.value(QStringLiteral("downloaded")).toLongLong();
    const qlonglong total = result.value(QStringLiteral("total")).toLongLong();
    QStringList lines { QStringLiteral("Скачано %1 файлов.").arg(downloaded) };
    if (total == 0)
        lines << QStringLiteral("В архиве не найдено файлов.");
    // Only the XML download sets "docs_only_xml". With two files, "notice.xml" and
    // "notice.xml.sig", this line is added.
    if (kind == Kind::Xml && result.value(QStringLiteral("docs_only_xml")).toBool() && total > 0)
        lines << QStringLiteral("Документы из ЕИС отсутствуют (только XML/подписи).");

    ModalDialog<QMessageBox> box(make_message_box(parent, QMessageBox::Information, QStringLiteral("Готово"),
        lines.join(QLatin1Char('\n')), QString(), QStringLiteral("documentationDownloadSummary")));
    box->setStandardButtons(QMessageBox::NoButton);
    QPushButton *open = box->addButton(QStringLiteral("Открыть папку Документация"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
    box.exec();
    // The box is tested first because it may be gone after exec(), for instance when its parent
    // was destroyed while it was open.
    if (!box || box->clickedButton() != open)
        return;
    const QString target = result.value(QStringLiteral("target_dir")).toString();
    // Attachments open the folder they were unpacked into; for XML the map has no "target_dir",
    // and docs_dir is that folder already.
    const QString folder = kind == Kind::Attachments && !target.isEmpty() ? target : docs_dir;
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// Closes the progress dialog first, so that no box opens on top of it, then shows exactly one box
// for the outcome.
void on_result(QWidget *parent, QProgressDialog *dialog, Kind kind, const QVariant &value, const QString &docs_dir)
{
    close_dialog(dialog);
    if (value.typeId() != QMetaType::QVariantMap) {
        show_warning(parent, kErrorTitle, QStringLiteral("Не удалось скачать документацию."));
        return;
    }
    const QVariantMap result = value.toMap();
    // Tests the value and not the presence of the key: a finished download carries "cancelled" as
    // well, set to false.
    if (result.value(QStringLiteral("cancelled")).toBool()) {
        show_information(parent, QStringLiteral("Отменено"), QStringLiteral("Загрузка документации отменена."));
        return;
    }
    if (result.contains(QStringLiteral("fatal_error"))) {
        const QVariant error = result.value(QStringLiteral("fatal_error"));
        // With the exception at hand the text is chosen by its type; otherwise the value's own
        // string has to do.
        const QString text = error.canConvert<TaskError>() && error.value<TaskError>().exception
            ? _format_download_error(error.value<TaskError>().exception)
            : error.toString();
        VY_LOG_WARNING("Documentation download failed: {}", text);
        // Splits the text into what the box says and the details beside it, with the general
        // sentence as the fallback.
        const UserFacingError shown = user_facing_text(text, kDownloadFailedText);
        show_warning(parent, kErrorTitle, shown.text, shown.details);
        return;
    }
    show_summary(parent, kind, result, docs_dir);
}

void show_folder_failure(QWidget *widget, const QString &why)
{
    VY_LOG_ERROR("Project folder for the documentation download failed: {}", why);
    pa::_show_project_folder_failure(widget, why);
}

// docs is the second entry of chain and target the last. For Xml the chain is the project folder
// and "Документация", so both are the same path; for Attachments "EIS" follows as the third.
struct Folders {
    QString target; // where the archive is unpacked: "Документация" or its "EIS"
    QString docs; // "Документация"
    QString root;
    QStringList chain; // the project folder down to target
};

// The folders of the download, made where missing, each a real folder below
// the tender root (never a link, which would lead the files elsewhere);
// nothing after a box told the user why.
std::optional<Folders> prepare_folders(QWidget *widget, const Project &project, Kind kind)
{
    const std::optional<QString> root = pa::_ensure_tender_root_dir(widget);
    if (!root)
        return std::nullopt;
    Folders folders;
    folders.root = *root;
    try {
        // The workspace guid goes along with the project, since the same project id can mean
        // another project in another database.
        const QString project_dir = ensure_download_project_folder(*root, project, pa::_workspace_guid(widget));
        QStringList below { DOCUMENTATION_DIR_NAME };
        if (kind == Kind::Attachments)
            below << EIS_DIR_NAME;
        folders.chain = QStringList { project_dir } + ensure_real_folders_below(project_dir, below, *root);
    } catch (const ProjectFolderError &e) {
        show_folder_failure(widget, e.message());
        return std::nullopt;
    } catch (const std::exception &e) {
        show_folder_failure(widget, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
    // Relies on ensure_real_folders_below giving one path for each name in below, in that order;
    // at(1) is then "Документация" for both kinds.
    folders.docs = folders.chain.at(1);
    folders.target = folders.chain.last();
    return folders;
}

// Checks the context, the sign-in and the purchase number before it touches the disk or opens the
// dialog, so a refusal there leaves no folder behind. Must run on the GUI thread, as it creates
// widgets.
void start_download(QWidget *widget, const Project &project, Kind kind)
{
    if (!pa::_resolve_context(widget)) {
        VY_LOG_WARNING("Не удалось начать загрузку: отсутствует контекст");
        return;
    }
    AuthManager &auth = get_auth_manager();
    if (!auth.is_authenticated()) {
        show_warning(widget, QStringLiteral("Требуется авторизация"),
            QStringLiteral("Войдите в систему для скачивания документации."));
        return;
    }
    // The project's own number wins; the "purchase_number" field is asked only when that is empty
    // or blank.
    QString number = project.number.trimmed();
    if (number.isEmpty())
        number = project.get(QStringLiteral("purchase_number")).toString().trimmed();
    if (number.isEmpty()) {
        show_warning(widget, kErrorTitle, QStringLiteral("У проекта нет номера закупки."));
        return;
    }
    const auto folders = prepare_folders(widget, project, kind);
    if (!folders)
        return;

    const Spec &spec = spec_of(kind);
    // A maximum of 0 makes the range 0..0, which Qt draws as a busy indicator.
    auto *dialog = new QProgressDialog(spec.first_label, QStringLiteral("Отменить"), 0, spec.maximum, widget);
    dialog->setObjectName(QStringLiteral("documentationDownloadProgress"));
    dialog->setWindowTitle(spec.title);
    dialog->setWindowModality(Qt::WindowModal);
    // Without this the dialog would wait for its default delay before it appears.
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();

    std::shared_ptr<BackendClient> client;
    try {
        client = get_backend_client();
    } catch (const FeatureUnavailableInSingle &) {
        // An edition without the backend is an expected case and is not logged; other errors are.
        // Both leave client null and end in the same box below.
        client.reset();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Documentation download without a backend client: {}", e.what());
    }
    if (!client) {
        // The dialog is already on screen, so this early way out has to close it itself.
        close_dialog(dialog);
        show_information(widget, MULTI_ONLY_TITLE, MULTI_ONLY_TEXT);
        return;
    }

    // Aggregate initialisation: the values must follow the order of the members of Job.
    Job job { kind, number, folders->target, folders->root, folders->chain, client, &auth,
        std::make_shared<std::atomic<bool>>(false) };
    // Only sets the flag; the worker stops at its next look at it. The fetch is not given the
    // flag, so a cancel during the fetch takes effect once the fetch has returned.
    QObject::connect(dialog, &QProgressDialog::canceled, dialog, [dialog, cancelled = job.cancelled] {
        cancelled->store(true);
        dialog->setLabelText(QStringLiteral("Отмена... Завершаем загрузку."));
    });
    // The lambda copies the Job, so the worker does not depend on this function's locals. The
    // random UUID keeps the ids of two downloads of the same kind apart.
    const TaskHandlePtr handle
        = submit(std::function<QVariant(TaskHandle &)>([job](TaskHandle &h) { return run_download(h, job); }),
            QVariant(spec.task_prefix + QUuid::createUuid().toString(QUuid::Id128)));
    // The dialog is a child of widget: if the page is destroyed, the dialog and the connections
    // below go with it, and the worker's result is not shown.
    const QPointer<QWidget> parent(widget);
    const QString docs = folders->docs;
    QObject::connect(
        handle.get(), &TaskHandle::progress, dialog, [dialog, cancelled = job.cancelled](const QVariant &v) {
            // After a cancel, late progress must not overwrite the label that says the download is
            // being stopped.
            if (!cancelled->load())
                apply_progress(dialog, v);
        });
    QObject::connect(handle.get(), &TaskHandle::result, dialog,
        [parent, dialog, kind, docs](
            const QVariant &, const QVariant &value) { on_result(parent.data(), dialog, kind, value, docs); });
    // For what escapes run_download as an exception; the failures it catches itself arrive through
    // the result signal as "fatal_error".
    QObject::connect(
        handle.get(), &TaskHandle::error, dialog, [parent, dialog](const QVariant &, const TaskError &error) {
            close_dialog(dialog);
            VY_LOG_ERROR("Documentation download worker failed: {}", error.message);
            const UserFacingError shown = user_facing_text(error.exception
                    ? _format_download_error(error.exception)
                    : QStringLiteral("Не удалось скачать документацию: ") + error.message,
                kDownloadFailedText);
            show_warning(parent.data(), kErrorTitle, shown.text, shown.details);
        });
}

} // namespace

// Picks the user's text by the type of the exception. The special backend errors stand before
// BackendError, since the first matching handler wins. The pointer must not be null; both callers
// in this module test it first.
QString _format_download_error(const std::exception_ptr &error)
{
    const QString prefix = QStringLiteral("Не удалось скачать документацию: ");
    try {
        std::rethrow_exception(error);
    } catch (const BackendArchiveNotReady &) {
        return QStringLiteral("ЕИС формирует архив документации. Попробуйте позже.");
    } catch (const BackendAuthError &) {
        return kAuthRequiredText;
    } catch (const BackendRateLimitError &) {
        return QStringLiteral("Слишком много запросов. Повторите позже.");
    } catch (const BackendError &e) {
        const std::optional<int> status = e.status_code();
        // Covers a 401 or 403 that came as a plain BackendError and not as BackendAuthError.
        if (is_auth_status(status))
            return kAuthRequiredText;
        // Either sign is enough, the phrase in the message or the status; a missing status
        // compares unequal to 409. A 404 goes on to the next test, and a 500 with neither phrase
        // returns the backend's own message.
        if (e.message().contains(QStringLiteral("Архив ЕИС ещё не готов")) || status == 409)
            return QStringLiteral("ЕИС формирует архив, попробуйте позже.");
        if (e.message().contains(QStringLiteral("Документация ЕИС не найдена")) || status == 404)
            return QStringLiteral("Документы не найдены.");
        return e.message().isEmpty() ? QString::fromUtf8(e.what()) : e.message();
    } catch (const ArchiveError &e) {
        // Refused folders arrive here too, as refused_folder wraps them in an ArchiveError.
        return prefix + e.message();
    } catch (const std::exception &e) {
        return prefix + QString::fromUtf8(e.what());
    } catch (...) {
        return prefix + QStringLiteral("неизвестная ошибка");
    }
}

void download_purchase_docs(QWidget *widget, const Project &project)
{
    start_download(widget, project, Kind::Attachments);
}

void download_eis_xml_docs(QWidget *widget, const Project &project)
{
    start_download(widget, project, Kind::Xml);
}

} // namespace vy
