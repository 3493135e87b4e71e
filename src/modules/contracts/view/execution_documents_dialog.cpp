/*
 * Loads the list of a contract's execution documents, shows it with tick boxes and downloads the
 * ticked ones into the project's folder. Network work runs in submitted tasks, whose results,
 * errors and progress return over queued connections and are dropped once the dialog is closed.
 * Closing sets a flag shared with the download worker and marks the tracked tasks stale, so a run
 * stops before its next document. A download first settles its target folder, which is remembered
 * and checked again at each use, and then hands the worker copies of the rows.
 */
#include "modules/contracts/view/execution_documents_dialog.h"

#include "storage/meta.h"
#include "platform/edition.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/ui/workspace_changed.h"
#include "modules/contracts/view/execution_docs_downloads.h"
#include "modules/contracts/view/execution_docs_table_model.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_folders.h"
#include "modules/project/project_records.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

const QString kErrorTitle = QStringLiteral("Ошибка");
const QString kLoadFailed = QStringLiteral("Ошибка загрузки");

// What a download worker needs of a row; copied, so the worker never reads
// the dialog's model.
struct DocJob {
    // Status events carry this id back, and the model finds the row by it.
    QString id;
    // With none the document ends as unavailable, without a request.
    std::optional<QString> address;
    QString title;
};

// Emitted from within the task; the dialog is connected with a queued connection, so the widgets
// are touched in its own thread.
void report(TaskHandle &handle, const QVariantMap &event)
{
    Q_EMIT handle.progress(event);
}

// The shape on_download_progress reads: "event" gives the kind, and the other two have to be
// strings or the event is ignored.
QVariantMap status_event(const QString &doc_id, const QString &status)
{
    return { { QStringLiteral("event"), QStringLiteral("status") }, { QStringLiteral("doc_id"), doc_id },
        { QStringLiteral("status"), status } };
}

// Where a run writes: the target folder and the folders down to it, each
// checked to be a real folder inside the root before a document goes in.
struct DocTarget {
    QString folder;
    // From the project folder down to the target folder, which is the last entry.
    QStringList chain;
    QString root;
};

// One document: fetched into the folder, named and kept; its final status.
QString download_one(DocumentFetcher &fetcher, const DocJob &job, const DocTarget &target, QVariantMap &outcome)
{
    // The outcome always has "id", then "path" after a save or "error" with the reason. The
    // returned status goes to the table, while the outcome is for the final count.
    outcome[QStringLiteral("id")] = job.id;
    if (!job.address) {
        outcome[QStringLiteral("error")] = QStringLiteral("no address");
        return EXEC_DOC_UNAVAILABLE;
    }
    // Logs the reason and records it in the outcome, so that each failed write below is a single
    // return.
    const auto write_failed = [&](const QString &why) {
        VY_LOG_ERROR("Failed to save execution doc {}: {}", job.id, why);
        outcome[QStringLiteral("error")] = why;
        return EXEC_DOC_WRITE_FAILED;
    };
    // A link put in a folder's place since it was checked would carry the
    // file out of the tender folder.
    if (const std::optional<QString> dir = first_unreal_folder(target.chain, target.root))
        return write_failed(not_real_folder_text(*dir, target.root));
    DocumentAnswer answer;
    try {
        answer = fetcher.fetch(*job.address, target.folder);
    } catch (const DocumentWriteError &e) {
        // Trouble with the disk gets its own status, so the user can tell it from a failed
        // download.
        return write_failed(QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to download execution doc {}\n{}", job.id, log::describe_exception(e));
        outcome[QStringLiteral("error")] = QString::fromUtf8(e.what());
        return EXEC_DOC_FAILED;
    }
    // A 404 means the document is not there, which is shown as unavailable. Other answers without
    // a file count as failures and keep their code, for example "HTTP 503".
    if (answer.status == 404) {
        outcome[QStringLiteral("error")] = QStringLiteral("HTTP 404");
        return EXEC_DOC_UNAVAILABLE;
    }
    if (!answer.file) {
        outcome[QStringLiteral("error")] = QStringLiteral("HTTP %1").arg(answer.status);
        return EXEC_DOC_FAILED;
    }
    // The fetch may have taken a while, so the folders are checked once more before the file gets
    // its final name.
    if (const std::optional<QString> dir = first_unreal_folder(target.chain, target.root))
        return write_failed(not_real_folder_text(*dir, target.root));
    try {
        // The address comes from the answer and not from the job; the title is the last resort for
        // the name.
        const QString name = document_file_name(answer.header("Content-Disposition"), answer.url, job.title);
        // The right side is evaluated before the key is created. A save that throws therefore
        // leaves no "path" behind, which would be counted as a saved document.
        outcome[QStringLiteral("path")] = save_document(*answer.file, name);
        return EXEC_DOC_DONE;
    } catch (const std::exception &e) {
        // The body has already arrived here, so whatever goes wrong now counts as a write failure.
        return write_failed(QString::fromUtf8(e.what()));
    }
}

} // namespace

// The closed flag is a shared object because a download worker may still read it after the dialog
// is gone. Without a session factory there is no workspace to compare with, and the folder is
// described by the contract alone.
ExecutionDocumentsDialog::ExecutionDocumentsDialog(
    Contract contract, std::optional<db::SessionFactory> session_factory, QWidget *parent)
    : QDialog(parent)
    , m_contract(std::move(contract))
    , m_factory(std::move(session_factory))
    , m_closed(std::make_shared<std::atomic<bool>>(false))
{
    setWindowTitle(QStringLiteral("Документы исполнения"));
    resize(860, 480);
    // Files go into the folder of the workspace the dialog was opened on, and
    // only while the window still works on it.
    if (m_factory) {
        m_workspace = WorkspaceToken::of_dialog(m_factory, project_actions::_resolve_context(parent));
        try {
            // A guid that cannot be read stays empty and does not keep the dialog from opening; it
            // is used later, when the project folder is prepared.
            m_workspace_guid = read_db_guid(*m_factory).value_or(QString());
        } catch (const std::exception &e) {
            VY_LOG_WARNING("Execution documents: the workspace cannot tell its guid: {}", e.what());
        }
    }
    // The window has to be built first, as load_list writes to the status label and the progress
    // bar.
    build_window();
    // The list starts loading at once; its boxes come up over the shown dialog.
    load_list();
}

// Covers a dialog destroyed without being closed: a worker still running sees the flag and stops.
ExecutionDocumentsDialog::~ExecutionDocumentsDialog()
{
    mark_closed();
}

void ExecutionDocumentsDialog::build_window()
{
    auto *layout = new QVBoxLayout(this);
    m_status = new QLabel(QStringLiteral("Получение списка документов…"), this);
    m_status->setObjectName(QString::fromLatin1(kStatusLabelName));
    layout->addWidget(m_status);

    m_model = new ExecutionDocsTableModel(this);
    m_table = new QTableView(this);
    m_table->setObjectName(QString::fromLatin1(kTableName));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->setVisible(false);
    // The status column is the last one and takes the remaining width, so it gets no width of its
    // own below.
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setColumnWidth(ExecutionDocsTableModel::CheckColumn, 30);
    m_table->setColumnWidth(ExecutionDocsTableModel::CategoryColumn, 160);
    m_table->setColumnWidth(ExecutionDocsTableModel::TitleColumn, 300);
    m_table->setColumnWidth(ExecutionDocsTableModel::DateColumn, 120);
    m_table->setColumnWidth(ExecutionDocsTableModel::SizeColumn, 100);
    layout->addWidget(m_table, 1);

    auto *buttons = new QHBoxLayout;
    const auto button = [this, buttons](const QString &text, const char *name, auto slot) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        // Push buttons in a QDialog are auto-default otherwise, and Enter could then start a
        // download or change the ticks.
        b->setAutoDefault(false);
        connect(
            b, &QPushButton::clicked, this, [this, slot] { VY_UI_GUARD(ExecutionDocumentsDialog, [&] { slot(); }); });
        buttons->addWidget(b);
        return b;
    };
    button(QStringLiteral("Выбрать все"), kSelectAllName, [this] { m_model->set_all_checked(true); });
    button(QStringLiteral("Снять выделение"), kSelectNoneName, [this] { m_model->set_all_checked(false); });
    buttons->addStretch();
    button(QStringLiteral("Скачать выбранные"), kDownloadSelectedName, [this] { download_checked(); });
    button(QStringLiteral("Скачать все"), kDownloadAllName, [this] { download_all(); });
    button(QStringLiteral("Открыть папку проекта"), kOpenFolderName, [this] { open_project_folder(); });
    button(QStringLiteral("Закрыть"), kCloseName, [this] { close(); });
    layout->addLayout(buttons);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QString::fromLatin1(kProgressName));
    // Shown only while a list or a download is under way.
    m_progress->hide();
    layout->addWidget(m_progress);
}

// The number the registry is asked with: the purchase number, else the project number, trimmed. A
// purchase number of blanks counts as missing, so "  " and " 0123 " give "0123".
std::optional<QString> ExecutionDocumentsDialog::purchase_number() const
{
    for (const std::optional<QString> &n : { m_contract.purchase_number, m_contract.project_number }) {
        if (n && !n->trimmed().isEmpty())
            return n->trimmed();
    }
    return std::nullopt;
}

// Keeps the task in m_tasks until it finishes, so that mark_closed can reach it. The raw pointer
// is only compared and never dereferenced, and the queued connection makes the removal happen in
// the dialog's thread, where the list is used.
void ExecutionDocumentsDialog::track(const TaskHandlePtr &handle)
{
    m_tasks << handle;
    connect(
        handle.get(), &TaskHandle::finished, this,
        [this, raw = handle.get()] { m_tasks.removeIf([raw](const TaskHandlePtr &h) { return h.get() == raw; }); },
        Qt::QueuedConnection);
}

// A queued result can still arrive after the dialog was closed. Each handler asks this before it
// touches a widget or shows a box.
bool ExecutionDocumentsDialog::is_live(const TaskHandlePtr &handle) const
{
    return !m_closed->load() && handle && !handle->is_stale();
}

// Runs more than once in one closing, from closeEvent, done and the destructor, so it has to stay
// repeatable. The flag stops the download loop; the stale marks also reach the list task.
void ExecutionDocumentsDialog::mark_closed()
{
    m_closed->store(true);
    for (const TaskHandlePtr &h : m_tasks)
        h->mark_stale();
}

// Accepting or rejecting the dialog, as Esc does, comes here without a close event, so the marking
// is needed here too. It is done before the base class hides the dialog and emits its signals.
void ExecutionDocumentsDialog::done(int result)
{
    mark_closed();
    QDialog::done(result);
}

void ExecutionDocumentsDialog::closeEvent(QCloseEvent *event)
{
    mark_closed();
    QDialog::closeEvent(event);
}

// --- the list ---------------------------------------------------------------

void ExecutionDocumentsDialog::load_list()
{
    // An empty range makes the bar show plain activity, as the request's progress is not known.
    m_progress->setRange(0, 0);
    m_progress->show();
    m_status->setText(QStringLiteral("Получение списка документов…"));
    const std::optional<QString> number = purchase_number();
    // Boxes wait for the next turn, so that they come up over the dialog.
    if (!number) {
        m_progress->hide();
        // With the dialog as context the call is dropped if the dialog is destroyed before the
        // next turn.
        QTimer::singleShot(0, this, [this] {
            show_message_box(this, QMessageBox::Warning, QStringLiteral("Требуется номер"),
                QStringLiteral("Не указан номер закупки. Укажите его в карточке контракта"));
        });
        return;
    }
    // The pointer stays empty both when this edition has no backend, which is passed over
    // silently, and after any other exception, which is logged. Either way the same box follows.
    std::shared_ptr<BackendClient> client;
    try {
        client = get_backend_client();
    } catch (const FeatureUnavailableInSingle &) {
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Execution documents: no backend client: {}", e.what());
    }
    if (!client) {
        m_progress->hide();
        QTimer::singleShot(0, this, [this] {
            show_message_box(this, QMessageBox::Information, MULTI_ONLY_TITLE, MULTI_ONLY_TEXT);
        });
        return;
    }
    // Kept for the downloads, which build their own fetcher. Rows come only from this request, so
    // the path is set before there is anything to download.
    m_ca_bundle_path = client->ca_bundle_path();
    // A registry number of blanks is passed on as none.
    const std::optional<QString> reestr
        = m_contract.contract_reestr_number && !m_contract.contract_reestr_number->trimmed().isEmpty()
        ? std::optional<QString>(m_contract.contract_reestr_number->trimmed())
        : std::nullopt;
    // The worker turns exceptions into entries of the map, so a failed request still arrives as a
    // result. The answer travels as JSON text and is parsed again in on_list_result.
    TaskHandlePtr handle = submit(
        [client, number = *number, reestr]() -> QVariant {
            QVariantMap out;
            try {
                out[QStringLiteral("answer")]
                    = QString::fromStdString(client->list_execution_documents(number, reestr).dump());
            } catch (const BackendError &e) {
                out[QStringLiteral("fatal")] = true;
                // An error without a status code leaves an empty value, which reads as 0 and
                // cannot be taken for a 404.
                out[QStringLiteral("status")] = e.status_code() ? QVariant(*e.status_code()) : QVariant();
                out[QStringLiteral("message")] = e.message();
            } catch (const BackendFormatError &e) {
                // Not marked fatal: on_list_result then takes its branch for an unusable answer,
                // where this text goes to the log.
                out[QStringLiteral("bad_payload")] = e.message();
            } catch (const std::exception &e) {
                VY_LOG_ERROR("Failed to load execution documents\n{}", log::describe_exception(e));
                out[QStringLiteral("fatal")] = true;
                out[QStringLiteral("message")] = QString::fromUtf8(e.what());
            }
            return out;
        },
        QVariant(QString(QStringLiteral("exec-docs-") + *number)));
    track(handle);
    // Both handlers carry the task's handle, so that is_live can judge the very task they belong
    // to.
    connect(
        handle.get(), &TaskHandle::result, this,
        [this, handle](const QVariant &, const QVariant &value) {
            VY_UI_GUARD(ExecutionDocumentsDialog, [&] { on_list_result(handle, value); });
        },
        Qt::QueuedConnection);
    connect(
        handle.get(), &TaskHandle::error, this,
        [this, handle](const QVariant &, const TaskError &error) {
            VY_UI_GUARD(ExecutionDocumentsDialog, [&] { on_list_error(handle, error.message); });
        },
        Qt::QueuedConnection);
}

void ExecutionDocumentsDialog::on_list_result(const TaskHandlePtr &handle, const QVariant &value)
{
    if (!is_live(handle))
        return;
    m_progress->hide();
    const QVariantMap out = value.toMap();
    if (out.value(QStringLiteral("fatal")).toBool()) {
        const QString message = out.value(QStringLiteral("message")).toString();
        // The code alone is not enough, since a 404 can have other causes. Only with this text is
        // the user asked to enter the registry number by hand.
        if (out.value(QStringLiteral("status")).toInt() == 404
            && message.contains(QLatin1String("reestrNumber not found"))) {
            m_status->setText(QStringLiteral("Реестровый номер не найден"));
            show_message_box(this, QMessageBox::Warning, QStringLiteral("Не найден реестровый номер"),
                QStringLiteral("Не удалось определить реестровый номер. Откройте редактирование контракта и укажите "
                               "его вручную."));
            return;
        }
        m_status->setText(kLoadFailed);
        show_error_text_box(this, kErrorTitle, message, QStringLiteral("Не удалось получить список документов."));
        return;
    }
    // With exceptions switched off, broken text gives a discarded value, which is no object. The
    // one test below thus covers broken JSON, a missing "answer" and an answer that is a list or a
    // scalar.
    const Json answer = Json::parse(out.value(QStringLiteral("answer")).toString().toStdString(), nullptr, false);
    if (!answer.is_object()) {
        VY_LOG_WARNING("Execution documents: the answer is no JSON object: {}",
            out.value(QStringLiteral("bad_payload")).toString());
        show_message_box(
            this, QMessageBox::Warning, kErrorTitle, QStringLiteral("Не удалось получить список документов"));
        return;
    }
    QList<ExecutionDocRow> rows = execution_doc_rows(answer);
    // The count is read here because the rows are moved into the model right after.
    m_status->setText(rows.isEmpty() ? QStringLiteral("Документы не найдены")
                                     : QStringLiteral("Найдено документов: %1").arg(rows.size()));
    m_model->set_rows(std::move(rows));
}

// The worker reports its own exceptions as a fatal result, so this is for errors the task itself
// signals.
void ExecutionDocumentsDialog::on_list_error(const TaskHandlePtr &handle, const QString &text)
{
    if (!is_live(handle))
        return;
    m_progress->hide();
    m_status->setText(kLoadFailed);
    show_error_text_box(this, kErrorTitle, text, QStringLiteral("Не удалось получить список документов."));
}

// --- the folder -------------------------------------------------------------

std::optional<QVariantMap> ExecutionDocumentsDialog::folder_subject()
{
    // The project is looked up by its id first and by number only if that finds nothing.
    std::optional<Project> project;
    if (m_factory) {
        try {
            db::Session session = m_factory->open();
            if (m_contract.project_id)
                project = find_project(session, *m_contract.project_id);
            // Only the first number that is not blank is looked up. With a purchase number given,
            // the project number is not tried even when no project is found.
            for (const std::optional<QString> &n : { m_contract.purchase_number, m_contract.project_number }) {
                if (project || !n || n->trimmed().isEmpty())
                    continue;
                // Several projects may share a number; the order makes the one with the lowest id
                // the choice each time.
                const QList<Project> found = fetch_projects(session,
                    QStringLiteral("SELECT * FROM projects WHERE number = ? ORDER BY id LIMIT 1"), { n->trimmed() });
                if (!found.isEmpty())
                    project = found.first();
                break;
            }
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Не удалось загрузить проект для контракта\n{}", log::describe_exception(e));
            // After a failed read the contract is treated as one without a project and gets the
            // descriptor below.
            project.reset();
        }
    }
    if (project)
        return detail::folder_fields(*project);
    // Without its project the contract keeps a folder of its own: a key of
    // its id, which no project's folder can have.
    QVariantMap descriptor;
    descriptor[QStringLiteral("folder_key")] = QStringLiteral("contract:%1").arg(m_contract.id);
    // The project's id is kept if the contract names one, even though no project was found by it.
    descriptor[QStringLiteral("id")] = m_contract.project_id ? *m_contract.project_id : m_contract.id;
    descriptor[QStringLiteral("number")] = purchase_number().value_or(QString());
    // The project's name as the contract has it, else the contract's subject; a blank name counts
    // as missing.
    descriptor[QStringLiteral("name")] = m_contract.project_name && !m_contract.project_name->trimmed().isEmpty()
        ? *m_contract.project_name
        : m_contract.subject.value_or(QString());
    descriptor[QStringLiteral("city")] = m_contract.city.value_or(QString());
    descriptor[QStringLiteral("customer_name")] = m_contract.customer_name.value_or(QString());
    return descriptor;
}

// Gives the folder for the documents, preparing it from the tender root down when none is
// remembered. The callers simply stop on nothing, so the failures caught here are shown to the
// user here.
std::optional<QString> ExecutionDocumentsDialog::ensure_target_folder()
{
    // Checked before the remembered folder too: after a switch it is the
    // folder of another workspace's project.
    if (m_factory && !m_workspace.is_current()) {
        m_target_folder.reset();
        warn_workspace_changed_nonblocking(
            this, QStringLiteral("Сменилась рабочая база данных. Откройте документы контракта заново."));
        return std::nullopt;
    }
    // The remembered folder is used only while it exists and its whole chain still consists of
    // real folders; a deleted or replaced one is prepared anew.
    if (m_target_folder && QFileInfo(*m_target_folder).isDir() && !first_unreal_folder(m_target_chain, m_target_root))
        return m_target_folder;
    // Forgotten before the new attempt, so that an early return below leaves no outdated folder
    // behind.
    m_target_folder.reset();
    const std::optional<QString> root = project_actions::_ensure_tender_root_dir(this);
    if (!root)
        return std::nullopt;
    const std::optional<QVariantMap> subject = folder_subject();
    QString project_folder;
    try {
        // folder_subject gives a descriptor on each of its paths, so it is dereferenced without a
        // test.
        project_folder = ensure_download_project_folder(*root, *subject, this, m_workspace_guid);
    } catch (const ProjectFolderError &e) {
        VY_LOG_ERROR("Не удалось подготовить папку проекта для документов исполнения: {}", e.message());
        project_actions::_show_project_folder_failure(this, e.message());
        return std::nullopt;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось подготовить папку проекта для документов исполнения: {}", e.what());
        project_actions::_show_project_folder_failure(this, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
    QStringList chain;
    try {
        // The project folder goes in first, so the chain is never empty and last() has an entry to
        // give. The worker checks this same list around each fetch.
        chain = QStringList { project_folder }
            + ensure_real_folders_below(project_folder, { DOCUMENTATION_DIR_NAME, EXECUTION_DIR_NAME }, *root);
    } catch (const ProjectFolderError &e) {
        VY_LOG_ERROR("Не удалось создать каталог для документов исполнения: {}", e.message());
        show_message_box(this, QMessageBox::Critical, kErrorTitle,
            QStringLiteral("Не удалось создать папку документов: ") + e.message());
        return std::nullopt;
    }
    // These three are set together and only after each step has succeeded, since the check at the
    // top of the method relies on all of them.
    m_target_root = *root;
    m_target_chain = chain;
    m_target_folder = chain.last();
    return m_target_folder;
}

// Opens the folder the downloads go into, not the project folder above it, and creates it if need
// be.
void ExecutionDocumentsDialog::open_project_folder()
{
    const std::optional<QString> folder = ensure_target_folder();
    if (folder && !QDesktopServices::openUrl(QUrl::fromLocalFile(*folder)))
        VY_LOG_WARNING("Не удалось открыть папку документов исполнения {}", *folder);
}

// --- downloads --------------------------------------------------------------

void ExecutionDocumentsDialog::download_all()
{
    // The ticks stay set after the run. If no row is available, download_checked finds nothing
    // ticked and says so.
    m_model->set_all_checked(true);
    download_checked();
}

void ExecutionDocumentsDialog::download_checked()
{
    const std::optional<QString> folder = ensure_target_folder();
    if (!folder)
        return;
    const QList<ExecutionDocRow> rows = m_model->checked_rows();
    if (rows.isEmpty()) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Нет выбора"),
            QStringLiteral("Выберите хотя бы один доступный документ"));
        return;
    }
    QList<DocJob> jobs;
    for (const ExecutionDocRow &row : rows)
        jobs << DocJob { row.id, row.address(), row.title };
    // Fixed at the start, because the user can change the ticks while the run goes on; the final
    // text counts against this number.
    const int ticked = int(jobs.size());
    // The list is not empty here, so the range is never 0 to 0, which would show a busy bar.
    m_progress->setRange(0, ticked);
    m_progress->setValue(0);
    m_progress->show();
    m_status->setText(QStringLiteral("Начало загрузки…"));

    // Used only in the task's key, where a contract without a registry number appears as
    // "unknown".
    const QString reestr = m_contract.contract_reestr_number.value_or(QString()).trimmed();
    // The call above has just confirmed or set the chain and the root, so they belong to this
    // folder.
    const DocTarget target { *folder, m_target_chain, m_target_root };
    // The worker holds copies and the shared closed flag, never the dialog.
    TaskHandlePtr handle = submit(
        [jobs, target, closed = m_closed, ca = m_ca_bundle_path](TaskHandle &self) -> QVariant {
            // One fetcher serves the whole run, and the documents are fetched one after another.
            DocumentFetcher fetcher(execution_document_fetch_options(ca));
            QVariantList outcomes;
            for (int i = 0; i < jobs.size(); ++i) {
                // Looked at between documents only, so a document already begun is finished first.
                if (closed->load() || self.is_stale())
                    break;
                const DocJob &job = jobs.at(i);
                report(self, status_event(job.id, EXEC_DOC_DOWNLOADING));
                QVariantMap outcome;
                const QString status = download_one(fetcher, job, target, outcome);
                report(self, status_event(job.id, status));
                // Counts documents dealt with, failed ones included. The first reports 1 and the
                // last reports the number of jobs, which is the bar's maximum.
                report(self,
                    { { QStringLiteral("event"), QStringLiteral("progress") }, { QStringLiteral("current"), i + 1 } });
                outcomes << outcome;
            }
            return outcomes;
        },
        QVariant(
            QString(QStringLiteral("exec-doc-download-") + (reestr.isEmpty() ? QStringLiteral("unknown") : reestr))));
    track(handle);
    connect(
        handle.get(), &TaskHandle::progress, this,
        [this, handle](const QVariant &event) {
            VY_UI_GUARD(ExecutionDocumentsDialog, [&] { on_download_progress(handle, event); });
        },
        Qt::QueuedConnection);
    connect(
        handle.get(), &TaskHandle::result, this,
        [this, handle, ticked](const QVariant &, const QVariant &value) {
            VY_UI_GUARD(ExecutionDocumentsDialog, [&] { on_download_result(handle, value, ticked); });
        },
        Qt::QueuedConnection);
    connect(
        handle.get(), &TaskHandle::error, this,
        [this, handle](const QVariant &, const TaskError &error) {
            VY_UI_GUARD(ExecutionDocumentsDialog, [&] { on_download_error(handle, error.message); });
        },
        Qt::QueuedConnection);
}

void ExecutionDocumentsDialog::on_download_progress(const TaskHandlePtr &handle, const QVariant &report)
{
    // The report is a plain QVariant, so its type is checked before it is read; an event of
    // another kind is ignored further down.
    if (!is_live(handle) || report.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap event = report.toMap();
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind == QLatin1String("status")) {
        const QVariant id = event.value(QStringLiteral("doc_id"));
        const QVariant status = event.value(QStringLiteral("status"));
        if (id.typeId() == QMetaType::QString && status.typeId() == QMetaType::QString)
            m_model->set_status(id.toString(), status.toString());
    } else if (kind == QLatin1String("progress")) {
        // A value that is no number converts to 0; without the check it would throw the bar back
        // to its start.
        bool ok = false;
        const int current = event.value(QStringLiteral("current")).toInt(&ok);
        if (ok)
            m_progress->setValue(current);
    }
}

void ExecutionDocumentsDialog::on_download_result(const TaskHandlePtr &handle, const QVariant &value, int ticked)
{
    if (!is_live(handle))
        return;
    m_progress->hide();
    int saved = 0;
    // Only a saved document has a "path". With 5 ticked and one answered by a 404 the text says 4
    // of 5, and the reason shows as the status in that row.
    for (const QVariant &outcome : value.toList())
        saved += outcome.toMap().contains(QStringLiteral("path")) ? 1 : 0;
    m_status->setText(QStringLiteral("Скачано: %1 из %2").arg(saved).arg(ticked));
}

// A single document that fails ends as a status in its row and does not come here; this is for a
// run that failed as a whole. Nothing already saved is removed.
void ExecutionDocumentsDialog::on_download_error(const TaskHandlePtr &handle, const QString &text)
{
    if (!is_live(handle))
        return;
    m_progress->hide();
    m_status->setText(kLoadFailed);
    show_error_text_box(this, kErrorTitle, text, QStringLiteral("Не удалось скачать документы."));
}

} // namespace vy
