/*
 * Checks the projects against the server in one background job and writes the answers back into
 * the local store. run() makes the checks that belong on the GUI thread, notes the target store
 * and the workspace, and submits the job, which pushes the projects' states, starts a server job,
 * polls it and fetches its result. The TaskHandle's signals come back queued to the GUI thread,
 * where progress is shown and on_result() or on_error() ends the check, with on_finished()
 * clearing what is left. The worker uses no member of the object, and m_in_flight admits one check
 * at a time. Local projects are written only in apply_updates(), after the workspace is found
 * unchanged.
 */
#include "modules/project/view/project_registry_check.h"

#include "app/app_context_base.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/json_variant.h"
#include "modules/core/stop_signal.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/ui/host_window.h"

#include <QAbstractButton>
#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimeZone>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

const QString kSyncTitle = QStringLiteral("Синхронизация");
const QString kSyncFailedText = QStringLiteral("Не удалось актуализировать проекты. Попробуйте позже.");
const QString kCheckTitle = QStringLiteral("Актуализация проектов");
const QString kChecking = QStringLiteral("Проверка проектов…");
const QString kFinishing = QStringLiteral("Завершение синхронизации…");
// End messages leave the status bar after five seconds; progress is shown with a timeout of 0,
// which keeps it until the next text.
constexpr int kEndMessageMs = 5000;
constexpr int kMaxErrorLines = 3;

// A progress dialog shown at once. Shown by the dialog's own road, so that it
// counts as shown: a plain show() leaves the dialog free to show itself again
// on a later value, after the user has hidden it.
class SyncProgressDialog : public QProgressDialog {
public:
    using QProgressDialog::QProgressDialog;
    void show_now() { forceShow(); }
};

// ISO 8601 as a naive value is written: seconds, and microseconds only when
// there are any.
QString iso_without_offset(const QDateTime &value)
{
    QString text = value.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Milliseconds are written as six digits of microseconds: 45 ms becomes 45000 and is padded to
    // ".045000", while 0 ms adds nothing.
    if (const int ms = value.time().msec())
        text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return text;
}

// A count of an answer; absent or unreadable counts as 0.
qint64 count_of(const QVariantMap &answer, const char *key)
{
    const QVariant v = answer.value(QLatin1String(key));
    if (v.isNull())
        return 0;
    bool ok = false;
    // A number sent as text converts too: "12" gives 12, while "abc" clears ok and counts as 0.
    const qint64 n = v.toLongLong(&ok);
    return ok ? n : 0;
}

// Accepts an id sent as text or as a number, so 42 and "42" give the same result. Absent, null and
// blank ids give an empty string, which run_check_job() refuses.
QString job_id_of(const Json &answer)
{
    // On an answer that is not an object find() gives end(), so that case ends here as well.
    const auto it = answer.find("job_id");
    if (it == answer.end() || it->is_null())
        return {};
    // Text is taken as it is, because dump() would put quotes around it.
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>()).trimmed();
    return QString::fromStdString(it->dump()).trimmed();
}

// A failed job has ended too, and its result is fetched like that of a completed one. An unknown,
// missing or non-text state means another poll, up to the limit.
bool is_end_state(const Json &answer)
{
    const auto it = answer.find("state");
    if (it == answer.end() || !it->is_string())
        return false;
    // get_ref() throws on a value of another type, hence the check above.
    const std::string &state = it->get_ref<const std::string &>();
    return state == "failed" || state == "completed";
}

// Where the worker gives up: the program is shutting down, or the check that
// started it is gone. Asked before every request, so nothing is sent after.
void stop_point(const TaskHandle &handle, const StopSignal &stop)
{
    // Thrown and not returned, so that the job is left from wherever it stands; the lambda in
    // run() catches it and gives an empty answer.
    if (stop.requested() || handle.is_stale())
        throw ProjectSyncStopped();
}

// The worker: runs on a pool thread and shares nothing with the GUI thread but
// the client (safe for concurrent use) and what it was handed by value.
QVariant run_check_job(TaskHandle &handle, const std::shared_ptr<BackendClient> &client,
    const ProjectRegistryCheck::ProjectReader &read_projects, const QString &mode, ProjectSyncPollPolicy poll,
    const StopSignal &stop)
{
    QList<Project> projects;
    // A failed reading does not end the check: the list is left empty, no states are pushed, and
    // the server's job is still started.
    try {
        if (read_projects)
            projects = read_projects();
    } catch (const std::exception &e) {
        VY_LOG_WARNING(
            "Project sync: reading the page's projects failed, no state is sent: {}", log::describe_exception(e));
        projects.clear();
    }
    // The time is taken once, so that items without a date of their own share one stamp.
    const Json items = build_project_state_items(projects, QDateTime::currentDateTimeUtc());
    stop_point(handle, stop);
    if (!items.empty()) {
        VY_LOG_INFO("Project sync: pushing the state of {} projects", items.size());
        client->push_sync_state(items, Json::array(), Json::array());
    } else {
        VY_LOG_INFO("Project sync: no project with a number, nothing pushed");
    }

    stop_point(handle, stop);
    const Json run_answer = client->run_projects_sync(QStringLiteral("pre_signing"), mode);
    const QString job_id = job_id_of(run_answer);
    // Without an id there is nothing to poll or fetch, so this ends the job as a failure and not
    // as a stop.
    if (job_id.isEmpty())
        throw ProjectSyncError(QStringLiteral("sync job id is missing"));
    VY_LOG_INFO("Project sync: job {} started (mode={})", job_id, mode);

    // A negative limit counts as 0: the loop is then skipped and the result asked for at once.
    const int max_polls = std::max(poll.max_polls, 0);
    for (int i = 1; i <= max_polls; ++i) {
        stop_point(handle, stop);
        const Json progress = client->get_projects_sync_progress(job_id);
        // Emitted on the pool thread; the queued connection made in run() brings it to the GUI
        // thread.
        Q_EMIT handle.progress(json_to_variant(progress));
        if (is_end_state(progress))
            break;
        // Reaching the limit ends the waiting, not the job. With 3 polls and a pause of 2000 ms
        // the requests go out at about 0, 2 and 4 seconds, and the result is fetched after the
        // third without another pause.
        if (i == max_polls) {
            VY_LOG_WARNING("Project sync: job {} has no end state after {} polls, fetching its result", job_id, i);
            break;
        }
        // The pause ends at once when the program shuts down.
        if (poll.interval_ms > 0)
            stop.wait_for(std::chrono::milliseconds(poll.interval_ms));
    }

    stop_point(handle, stop);
    // An answer that is not an object becomes an empty map, which is still a valid QVariant.
    // on_result() therefore takes it for a result with zero counts, not for a stop.
    return json_to_variant(client->get_projects_sync_result(job_id)).toMap();
}

} // namespace

ProjectSyncError::ProjectSyncError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

// A type of its own, so that run() can tell a stop from a failure. It derives from
// ProjectSyncError, so a handler for both must catch this one first.
ProjectSyncStopped::ProjectSyncStopped()
    : ProjectSyncError(QStringLiteral("project sync stopped"))
{
}

// Makes one object for each project that has an id and a number that is not blank; the others are
// left out, and the result may be an empty array, which run_check_job() does not send.
Json build_project_state_items(const QList<Project> &projects, const QDateTime &now_utc)
{
    Json items = Json::array();
    for (const Project &p : projects) {
        const QString number = p.number.trimmed();
        if (p.id == 0 || number.isEmpty())
            continue;
        // A stored time goes out without an offset, just as it was read. The fallback is converted
        // to UTC and says so: 07:20:30 UTC ends in "T07:20:30+00:00".
        const QString updated_at = p.created_at.isValid()
            ? iso_without_offset(p.created_at)
            : iso_without_offset(now_utc.toUTC()) + QStringLiteral("+00:00");
        Json item = Json::object();
        item["id"] = QString::number(p.id).toStdString();
        item["reg_number"] = number.toStdString();
        // Fields without a local value are sent as null and not left out, and ordered_json keeps
        // the keys in the order they are set here.
        item["title"] = nullptr;
        item["stage_status"] = get_project_status_label(p).toStdString();
        item["is_submitted"] = false;
        item["user_flags"] = nullptr;
        item["last_sync_at"] = nullptr;
        item["last_sync_result"] = nullptr;
        item["last_remote_fingerprint"] = nullptr;
        item["next_sync_at"] = nullptr;
        item["updated_at"] = updated_at.toStdString();
        item["deleted_at"] = nullptr;
        items.push_back(std::move(item));
    }
    return items;
}

// Gives a line for each of the first failed entries, such as "- 123: timeout", or "- ?: unknown
// error" when both fields are empty. Without failures, or when "results" is not a list, the text
// is empty, and sync_summary_text() then leaves out its heading.
QString format_sync_error_details(const QVariantMap &result)
{
    const QVariant results = result.value(QStringLiteral("results"));
    if (results.typeId() != QMetaType::QVariantList)
        return {};
    QStringList lines;
    for (const QVariant &entry : results.toList()) {
        // Only lines already written count towards the limit; entries passed over do not use it
        // up.
        if (lines.size() >= kMaxErrorLines)
            break;
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap item = entry.toMap();
        if (item.value(QStringLiteral("status")).toString() != QLatin1String("error"))
            continue;
        QString number = item.value(QStringLiteral("reg_number")).toString();
        QString error = item.value(QStringLiteral("error")).toString();
        if (number.isEmpty())
            number = QStringLiteral("?");
        if (error.isEmpty())
            error = QStringLiteral("unknown error");
        lines << QStringLiteral("- ") + number + QStringLiteral(": ") + error;
    }
    return lines.join(QLatin1Char('\n'));
}

QString sync_summary_text(const QVariantMap &result)
{
    const qint64 total = count_of(result, "total");
    // A total that is absent or unreadable counts as 0 too and gets this text.
    if (total == 0) {
        return QStringLiteral("Готово: обработано 0/0. На сервере не найдено проектов для scope 'до подписания'. "
                              "Проверьте, что проекты выгружены на backend и имеют актуальный статус.");
    }
    // The markers are filled in ascending order: 10 processed of 12 with 7 updated, 2 skipped and
    // 1 error reads 10/12, 7, 2, 1. The values are numbers, so none can bring in a marker that a
    // later arg() would replace.
    QString text = QStringLiteral("Готово: обработано %1/%2, обновлено %3, пропущено %4, ошибок %5.")
                       .arg(count_of(result, "processed"))
                       .arg(total)
                       .arg(count_of(result, "updated"))
                       .arg(count_of(result, "skipped"))
                       .arg(count_of(result, "errors"));
    const QString details = format_sync_error_details(result);
    if (!details.isEmpty())
        text += QStringLiteral("\n\nПервые ошибки:\n") + details;
    return text;
}

// The page is also the parent, so the check is destroyed with it. The button may be null;
// set_running() tests for that.
ProjectRegistryCheck::ProjectRegistryCheck(QWidget *page, QAbstractButton *sync_button)
    : QObject(page)
    , m_page(page)
    , m_sync_button(sync_button)
{
}

ProjectRegistryCheck::~ProjectRegistryCheck()
{
    // A job still running finishes on its own; nobody is left to hear it.
    if (m_handle)
        m_handle->mark_stale();
}

void ProjectRegistryCheck::set_store_provider(StoreProvider provider)
{
    m_store_provider = std::move(provider);
}

// Must be called on the GUI thread. Shutdown, a running check, the sign-in, the workspace and the
// client are tested in turn, and each refusal returns before a member is changed, so there is
// nothing to undo. A silent run opens no dialogs but logs and reports in the status bar like any
// other.
void ProjectRegistryCheck::run(const QString &mode, bool silent, const QString &trigger, ProjectReader read_projects)
{
    if (process_stop().requested()) {
        VY_LOG_INFO("Project sync not started: the program is shutting down (trigger={})", trigger);
        return;
    }
    // A second start is dropped, not queued.
    if (m_in_flight) {
        VY_LOG_INFO("Project sync already running; start dropped (trigger={}, mode={})", trigger, mode);
        if (!silent)
            show_message_box(
                m_page, QMessageBox::Information, kSyncTitle, QStringLiteral("Актуализация уже выполняется."));
        return;
    }

    AuthManager &auth = get_auth_manager();
    if (!auth.is_authenticated()) {
        VY_LOG_INFO("Project sync skipped: nobody is signed in (trigger={})", trigger);
        if (!silent)
            show_message_box(m_page, QMessageBox::Information, kSyncTitle,
                QStringLiteral("Войдите в аккаунт для актуализации проектов."));
        return;
    }
    // The answers are written into the workspace: not while the window keeps
    // it shut (the organisation database not bound, say).
    if (!workspace_writable(m_page, QStringLiteral("Актуализация проектов"), !silent))
        return;

    std::shared_ptr<BackendClient> client;
    // An exception leaves the client null, so this failure and a null client end in the same check
    // below.
    try {
        client = auth.backend_client();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось получить backend_client для синхронизации проектов: {}", log::describe_exception(e));
    }
    if (!client) {
        if (!silent)
            show_message_box(
                m_page, QMessageBox::Warning, kSyncTitle, QStringLiteral("Не удалось подключиться к серверу."));
        return;
    }

    // Kept as a member because the handlers that read it run long after this method has returned.
    m_silent = silent;
    // The store is fixed at the start and held until the check ends, so the answers can go only to
    // the store they were asked for, even if the page gets another one meanwhile.
    m_target = store();
    if (m_target) {
        // The token's callback may be called after this object is gone; the guarded pointer makes
        // it answer with no workspace then.
        QPointer<ProjectRegistryCheck> self(this);
        m_workspace = WorkspaceToken(m_target->session_factory(),
            [self]() -> std::optional<db::SessionFactory> { return self ? self->current_workspace() : std::nullopt; });
    } else {
        // Without a store nothing will be written, and on_result() skips the workspace test; the
        // reset drops the token of an earlier check.
        m_workspace = {};
    }
    if (!silent)
        open_progress_dialog();
    set_running(true);

    const QString task_id = QStringLiteral("projects-sync-") + trigger + QLatin1Char('-') + mode;
    VY_LOG_INFO("Project sync started: task={} silent={}", task_id, silent);
    // Copied here, so that the worker need not read a member while the GUI thread may change it.
    // The client and the reader are handed over by value for the same reason.
    const ProjectSyncPollPolicy poll = m_poll;
    m_handle = submit(
        [client, reader = std::move(read_projects), mode, poll](TaskHandle &handle) -> QVariant {
            try {
                // Only the stop is caught; another exception leaves the lambda and is left to the
                // pool to report.
                return run_check_job(handle, client, reader, mode, poll, process_stop());
            } catch (const ProjectSyncStopped &) {
                // No answer at all: the GUI side takes it as a stop.
                VY_LOG_INFO("Project sync: the worker stopped before the job's end; nothing more is sent");
                return {};
            }
        },
        task_id);
    TaskHandle *h = m_handle.get();
    // The handlers touch widgets and the store, so they have to run on this object's thread; the
    // queued connections see to that. With this object as the receiver they also end when it is
    // destroyed.
    connect(h, &TaskHandle::progress, this, &ProjectRegistryCheck::on_progress, Qt::QueuedConnection);
    connect(
        h, &TaskHandle::result, this, [this](const QVariant &, const QVariant &value) { on_result(value); },
        Qt::QueuedConnection);
    connect(
        h, &TaskHandle::error, this, [this](const QVariant &, const TaskError &error) { on_error(error); },
        Qt::QueuedConnection);
    connect(h, &TaskHandle::finished, this, &ProjectRegistryCheck::on_finished, Qt::QueuedConnection);
}

void ProjectRegistryCheck::on_progress(const QVariant &answer)
{
    // Progress that is not an object is ignored, and the last text stays.
    if (answer.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap progress = answer.toMap();
    const qint64 processed = count_of(progress, "processed");
    const qint64 total = count_of(progress, "total");
    const QString state = progress.value(QStringLiteral("state")).toString();

    // With 3 of 10 done the text ends in " 3/10"; while the total is unknown it stands alone.
    show_status(total > 0 ? kChecking + QStringLiteral(" %1/%2").arg(processed).arg(total) : kChecking, 0);

    if (m_dialog) {
        // Until a total is known the bar keeps the range of 0 to 100 it was opened with, at 0.
        if (total > 0) {
            const int maximum = int(std::min<qint64>(total, INT_MAX));
            m_dialog->setRange(0, maximum);
            // The dialog counts in int and must not leave its range: 12 processed of 10 shows as
            // 10.
            m_dialog->setValue(int(std::clamp<qint64>(processed, 0, maximum)));
        }
        m_dialog->setLabelText(state == QLatin1String("running") ? kChecking : kFinishing);
    }
}

void ProjectRegistryCheck::on_result(const QVariant &value)
{
    const QVariantMap result = value.toMap();
    // Comes first, so that every way out below leaves the button enabled and a new start possible.
    set_running(false);
    // An invalid value is what the worker returns when it stops early. Answers that arrive during
    // shutdown are dropped as well.
    if (!value.isValid() || process_stop().requested())
        return end_stopped();
    // Moved out of the member, so that the store lives to the end of this method and no way out
    // leaves it held.
    const std::shared_ptr<ProjectModel> target = std::exchange(m_target, nullptr);
    // If the page has moved to another database, its user would no longer see what is written to
    // the old one, so the answers are given up.
    if (target && !m_workspace.is_current())
        return end_workspace_changed();
    VY_LOG_INFO("Project sync finished: processed={} total={} updated={} skipped={} errors={}",
        count_of(result, "processed"), count_of(result, "total"), count_of(result, "updated"),
        count_of(result, "skipped"), count_of(result, "errors"));

    // The order matters: the store is written before finished() and the reload are announced, so
    // that the page reads the updated rows, and the summary comes last, over the new list.
    apply_updates(target, result);
    Q_EMIT finished(result);
    show_status(QStringLiteral("Актуализация проектов завершена"), kEndMessageMs);
    close_progress_dialog();
    Q_EMIT reload_requested();

    if (!m_silent)
        show_message_box(m_page, QMessageBox::Information, kCheckTitle, sync_summary_text(result));
}

void ProjectRegistryCheck::show_sync_failure(const QString &message)
{
    // The failure's own text when it is a sentence for the user; an internal
    // or English one stays in the details.
    const UserFacingError shown = user_facing_text(message, QString());
    if (shown.details.isEmpty() && !shown.text.isEmpty())
        show_message_box(m_page, QMessageBox::Warning, kSyncTitle, QStringLiteral("Ошибка: ") + shown.text);
    else
        show_message_box(m_page, QMessageBox::Warning, kSyncTitle, kSyncFailedText, message);
}

// Nothing has been written at this point, since only on_result() writes.
void ProjectRegistryCheck::on_error(const TaskError &error)
{
    set_running(false);
    // A request that fails while the program shuts down counts as a stop and brings up no message.
    if (process_stop().requested())
        return end_stopped();
    m_target.reset();
    VY_LOG_ERROR("Project sync failed: {}: {}", error.type_name, error.message);
    show_status(QStringLiteral("Ошибка актуализации проектов"), kEndMessageMs);
    close_progress_dialog();
    if (!m_silent)
        show_sync_failure(error.message);
}

// Ends without a status text or a dialog; the log has the only trace.
void ProjectRegistryCheck::end_stopped()
{
    VY_LOG_INFO("Project sync stopped before its end; nothing written");
    m_target.reset();
    close_progress_dialog();
}

// on_result() has already taken the store out of m_target, so there is nothing to release here.
void ProjectRegistryCheck::end_workspace_changed()
{
    VY_LOG_WARNING("Project sync: the workspace changed during the check; its answers are not written");
    show_status(QStringLiteral("Актуализация прервана: сменилась рабочая база данных"), kEndMessageMs);
    close_progress_dialog();
    if (!m_silent)
        QMessageBox::warning(m_page, kCheckTitle,
            QStringLiteral("Во время актуализации сменилась рабочая база данных. Результаты проверки не записаны; "
                           "запустите актуализацию ещё раз."));
}

// Repeats the clean-up of the other handlers, so that an end without a result or an error does not
// leave the button disabled. Each step does nothing when it has been done before. The handle is
// released only here.
void ProjectRegistryCheck::on_finished()
{
    m_handle.reset();
    m_target.reset();
    set_running(false);
    close_progress_dialog();
}

void ProjectRegistryCheck::open_progress_dialog()
{
    // A dialog left from an earlier check goes first, so there are never two.
    close_progress_dialog();
    auto *dialog = new SyncProgressDialog(m_page);
    dialog->setObjectName(QStringLiteral("projectSyncProgressDialog"));
    dialog->setWindowTitle(kCheckTitle);
    dialog->setLabelText(kChecking);
    dialog->setModal(false);
    // With these two on, the dialog would reset and hide itself once the bar is full, although the
    // result still has to be fetched.
    dialog->setAutoReset(false);
    dialog->setAutoClose(false);
    dialog->setMinimumDuration(0);
    auto *hide_button = new QPushButton(QStringLiteral("Скрыть"), dialog);
    hide_button->setObjectName(QStringLiteral("projectSyncHideButton"));
    dialog->setCancelButton(hide_button);
    // The button only hides the dialog: the job goes on and is announced as usual.
    disconnect(dialog, &QProgressDialog::canceled, dialog, nullptr);
    // QProgressDialog ties this signal to its own cancel(), which resets the dialog and marks it
    // as cancelled; that is why the line above removes the tie before this one is made.
    connect(dialog, &QProgressDialog::canceled, dialog, &QWidget::hide);
    dialog->setRange(0, 100);
    dialog->setValue(0);
    dialog->show_now();
    m_dialog = dialog;
}

void ProjectRegistryCheck::close_progress_dialog()
{
    if (!m_dialog)
        return;
    QProgressDialog *dialog = m_dialog;
    // Cleared before the dialog is touched, so that a call made while it hides finds nothing to
    // close. deleteLater() lets events of the dialog that are still being handled come to their
    // end.
    m_dialog = nullptr;
    dialog->hide();
    dialog->deleteLater();
}

// The flag is what refuses a second start, including those that do not come from the button;
// disabling the button only shows it.
void ProjectRegistryCheck::set_running(bool running)
{
    m_in_flight = running;
    if (m_sync_button)
        m_sync_button->setEnabled(!running);
}

// Gives null when the page does not sit in a QMainWindow, and show_status() then does nothing.
// statusBar() creates the bar if the window has none yet.
QStatusBar *ProjectRegistryCheck::status_bar() const
{
    if (!m_page)
        return nullptr;
    if (auto *window = qobject_cast<QMainWindow *>(m_page->window()))
        return window->statusBar();
    return nullptr;
}

void ProjectRegistryCheck::show_status(const QString &text, int timeout_ms) const
{
    if (QStatusBar *bar = status_bar())
        bar->showMessage(text, timeout_ms);
}

std::shared_ptr<ProjectModel> ProjectRegistryCheck::store() const
{
    // A provider has the last word: if it gives null, the host window is not asked.
    if (m_store_provider)
        return m_store_provider();
    if (AppContextBase *context = find_host_context(m_page))
        return context->projects;
    return nullptr;
}

// Looked up anew on each call, because the workspace token compares it with the factory noted at
// the start. The host's context comes first, then the factory of the page's store; with neither
// there is no workspace.
std::optional<db::SessionFactory> ProjectRegistryCheck::current_workspace() const
{
    if (AppContextBase *context = find_host_context(m_page))
        return context->workspace_session_factory;
    if (const std::shared_ptr<ProjectModel> now = store())
        return now->session_factory();
    return std::nullopt;
}

// Writes the server's answers into the local projects, matched by registry number and not by id.
// Without a store or a list of results nothing is written, and on_result() still reports the
// counts.
void ProjectRegistryCheck::apply_updates(const std::shared_ptr<ProjectModel> &model, const QVariantMap &result)
{
    const QVariant results = result.value(QStringLiteral("results"));
    if (!model || results.typeId() != QMetaType::QVariantList)
        return;

    // Read now and not at the start, so that a project archived while the job ran is no longer
    // matched.
    ProjectsSnapshot active;
    try {
        active = model->get_active_projects();
    } catch (const std::exception &e) {
        VY_LOG_ERROR(
            "Не удалось загрузить локальные проекты для применения sync-обновлений: {}", log::describe_exception(e));
        return;
    }
    // The list runs oldest first, so a later project with the same number wins.
    QHash<QString, qint64> id_by_number;
    // Projects without a number share the empty key, which is never looked up, as entries with an
    // empty number are passed over below.
    for (const Project &p : *active)
        id_by_number.insert(p.number.trimmed(), p.id);

    int written = 0;
    for (const QVariant &entry : results.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap item = entry.toMap();
        const QString number = item.value(QStringLiteral("reg_number")).toString().trimmed();
        const QVariant payload = item.value(QStringLiteral("project_payload"));
        // An entry needs the status "ok", a number and an object as its payload. Failed entries
        // appear only in the summary.
        if (item.value(QStringLiteral("status")).toString() != QLatin1String("ok") || number.isEmpty()
            || payload.typeId() != QMetaType::QVariantMap)
            continue;
        const auto found = id_by_number.constFind(number);
        // The server may answer for numbers that are not among the active projects; no project is
        // created for them.
        if (found == id_by_number.constEnd())
            continue;
        // Each project is tried on its own. Of three good entries, one with an unknown number and
        // one whose update throws, the third is still written and the count is 1.
        try {
            if (model->update_project(found.value(), payload.toMap()))
                ++written;
            else
                VY_LOG_WARNING("Project sync: project {} ({}) was not updated", found.value(), number);
        } catch (const std::exception &e) {
            VY_LOG_WARNING(
                "Project sync: updating project {} ({}) failed: {}", found.value(), number, log::describe_exception(e));
        }
    }
    VY_LOG_INFO("Project sync: {} local projects written back", written);
}

} // namespace vy
