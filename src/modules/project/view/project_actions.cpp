/*
 * Carries out the user's commands on tender projects and builds the context menu that starts them.
 * A typical command runs inside ui_guard, checks that the workspace may be written, asks the user
 * or shows a dialog, calls the project store of the application context and ends with _refresh_ui.
 * Deleting and archiving take a WorkspaceToken before their questions and compare it afterwards,
 * because the workspace can change while a modal window is open and the ids in hand belong to the
 * old database. Commands find the context through the widget, and nothing is remembered here
 * between calls.
 */
#include "modules/project/view/project_actions.h"

#include "app/app_context_base.h"
#include "storage/meta.h"
#include "modules/core/local_settings.h"
#include "app/workspace_token.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/ui/workspace_changed.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/auth_manager.h"
#include "modules/core/edition_services.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/view/project_downloads.h"
#include "modules/project/project_folders.h"
#include "modules/project/view/project_history_dialog.h"
#include "modules/project/view/project_info_dialog.h"
#include "modules/project/project_labels.h"
#include "modules/project/project_model.h"
#include "modules/project/view/project_rename_dialog.h"
#include "modules/project/project_statuses.h"
#include "modules/project/project_utils.h"
#include "modules/ui/host_window.h"
#include "modules/ui/page_interfaces.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace vy {

namespace {

const QString kErrorTitle = QStringLiteral("Ошибка");

void show_error(QWidget *widget, const QString &text)
{
    show_message_box(widget, QMessageBox::Warning, kErrorTitle, text);
}

// The session manager of the running edition, or null where there is none
// (the local edition refuses it).
AuthManager *session_manager()
{
    // get_auth_manager() throws in an edition without sessions. Turning that into null lets the
    // callers treat "no session manager" and "not signed in" alike.
    try {
        return &get_edition_services()->get_auth_manager();
    } catch (const std::exception &e) {
        VY_LOG_DEBUG("project_actions: no session manager ({})", e.what());
        return nullptr;
    }
}

// The e-mail handed to the store as the author of a status change. It is empty when there is no
// session manager, the session is not authenticated, or the address is blank or cannot be read, so
// a missing actor never stops the status change itself. The address is returned as stored;
// trimming serves only the blank test.
std::optional<QString> current_actor()
{
    AuthManager *auth = session_manager();
    if (!auth || !auth->is_authenticated())
        return std::nullopt;
    try {
        const std::optional<QString> email = auth->email();
        if (email && !email->trimmed().isEmpty())
            return email;
    } catch (const std::exception &e) {
        VY_LOG_WARNING("project_actions: e-mail of the session unavailable: {}", e.what());
    }
    return std::nullopt;
}

// Stricter than a non-null session manager: the state must be AUTHORIZED. The menu reads this once
// while it is being built, so an open menu does not follow a later sign-in or sign-out.
bool signed_in()
{
    AuthManager *auth = session_manager();
    return auth && auth->auth_state() == AuthState::AUTHORIZED;
}

QString project_number_text(const Project &project)
{
    return project.number.trimmed();
}

// Either mark is enough: the archived flag or the ARCHIVED status. mark_won relies on this to
// leave a project alone even when only one of the two is set.
bool is_archived(const Project &project)
{
    return project.archived || project.status == statuses::ARCHIVED;
}

// A status the store did not write. The pages stay as they are: a refresh
// would read from the database that just failed.
void report_unsaved_status(QWidget *widget, const Project &project)
{
    const QString number = project_number_text(project);
    show_error(widget,
        number.isEmpty() ? QStringLiteral("Не удалось сохранить статус проекта.")
                         : QStringLiteral("Не удалось сохранить статус проекта %1.").arg(number));
}

// One object's refresh: its project list (or whole page), its tasks and its
// month view. A failure is logged and goes no further.
void refresh_object(QObject *object)
{
    try {
        // An object that can load projects is not reloaded as a whole as well; reload() is the
        // fallback for pages without a project list of their own. The tasks and calendar tests
        // below are independent, so one object may get several refreshes. An exception skips the
        // remaining steps of this object only, since the catch sits inside the per-object call.
        if (auto *loader = dynamic_cast<ProjectsLoader *>(object))
            loader->load_projects();
        else if (auto *reloadable = dynamic_cast<Reloadable *>(object))
            reloadable->reload();
        if (auto *tasks = dynamic_cast<TasksRefreshable *>(object))
            tasks->refresh_tasks();
        if (auto *calendar = dynamic_cast<CalendarPageView *>(object)) {
            if (MonthView *view = calendar->month_view()) {
                view->refresh_highlights();
                view->update_more_buttons();
            }
        }
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось обновить UI после операции с проектом: {}", e.what());
    } catch (...) {
        VY_LOG_WARNING("Не удалось обновить UI после операции с проектом: неизвестная ошибка");
    }
}

// Runs a menu entry's action with the menu's parent, guarded: nothing leaves
// the Qt slot as an exception.
void connect_entry(QAction *action, QWidget *parent, const char *name, std::function<void(QWidget *)> run)
{
    // A dialog or menu may outlive the widget it was opened for. The QPointer turns null when that
    // widget is destroyed, so the action then receives nullptr instead of a dangling pointer. The
    // action is also the connection's context object, so the connection ends with it. The name is
    // captured as a bare pointer and must live as long as the action; the callers pass string
    // literals.
    QPointer<QWidget> guarded_parent(parent);
    QObject::connect(action, &QAction::triggered, action,
        [guarded_parent, name, run = std::move(run)] { ui_guard(name, [&] { run(guarded_parent.data()); }); });
}

// Turns a loosely typed id into an integer, or into nothing when it is not a whole number. A
// double 12.0 gives 12 and 12.5 gives nothing; the text " 42 " gives 42 and "abc" gives nothing.
std::optional<qint64> whole_number(const QVariant &value)
{
    bool ok = false;
    qint64 n = 0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Infinity equals its own truncated value, so the comparison alone would accept it;
        // isfinite rules it out, along with NaN.
        ok = std::isfinite(d) && d == std::trunc(d);
        n = qint64(d);
        break;
    }
    // Integers take this path too: their text form parses back to the same number, so no case per
    // integer type is needed. toLongLong clears ok for blank text and for values outside the
    // 64-bit range.
    default:
        n = value.toString().trimmed().toLongLong(&ok);
        break;
    }
    if (!ok)
        return std::nullopt;
    return n;
}

} // namespace

namespace project_actions {

// True while the workspace is still the one the token was taken on. Otherwise the user is told
// that the database changed, followed by the caller's sentence about what was not done, so outcome
// must be a complete sentence.
bool still_on_workspace(QWidget *widget, const WorkspaceToken &workspace, const QString &outcome)
{
    return still_on_workspace_or_warn(
        widget, workspace, QStringLiteral("Пока был открыт вопрос, сменилась рабочая база данных. ") + outcome);
}

// By now the project is already deleted in the store, so a failure here is only logged. Letting it
// escape would make a completed deletion look failed to the caller.
void forget_deleted_project_folder(const Project &project, const QString &workspace_guid)
{
    try {
        forget_project_folder(project, workspace_guid);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось забыть папку удалённого проекта id={}: {}", project.id, e.what());
    }
}

// Maps the store's three answers to an outcome: true is Deleted, false is NotFound, and no value
// or an exception is Failed. Only Failed returns early; the other two both go on to forget the
// project's folder. The caller does the questions and the workspace check beforehand, as nothing
// is asked here.
DeletionOutcome delete_through_store(ProjectModel &store, const Project &project)
{
    std::optional<bool> removed;
    try {
        removed = store.delete_project(project.id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось удалить проект id={}: {}", project.id, e.what());
        return DeletionOutcome::Failed;
    }
    if (!removed)
        return DeletionOutcome::Failed;
    // A project gone already (deleted elsewhere) leaves no folder to keep either.
    std::optional<QString> guid;
    // The guid is needed only to identify the folder record. If it cannot be read, an empty one is
    // used and the outcome still reports what happened to the project.
    try {
        guid = read_db_guid(store.session_factory());
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось прочитать db_guid после удаления проекта id={}: {}", project.id, e.what());
    }
    forget_deleted_project_folder(project, guid.value_or(QString()));
    return *removed ? DeletionOutcome::Deleted : DeletionOutcome::NotFound;
}

AppContextBase *_resolve_context(QWidget *widget)
{
    return find_host_context(widget);
}

// Empty when the widget leads to no context, the context has no project store, or the database has
// no guid. An exception from reading the guid passes to the caller.
QString _workspace_guid(QWidget *widget)
{
    AppContextBase *ctx = _resolve_context(widget);
    if (!ctx || !ctx->projects)
        return {};
    return read_db_guid(ctx->projects->session_factory()).value_or(QString());
}

void _refresh_ui(QWidget *widget)
{
    ui_guard("_refresh_ui", [&] {
        // Remembers which objects have been handled, because a page can be reached twice. If the
        // widget sits on the calendar page, the parent walk refreshes that page first, and the
        // host window's calendar_widget() is then skipped instead of reloading it again.
        QSet<QObject *> done;
        auto refresh_once = [&](QObject *object) {
            if (!object || done.contains(object))
                return;
            done.insert(object);
            refresh_object(object);
        };

        // Starts at the widget itself and climbs to the top, so a dialog or list outside the host
        // window's known pages is refreshed as well. A null widget makes this loop a no-op.
        for (QObject *o = widget; o; o = o->parent())
            refresh_once(o);

        if (HostWindow *host = find_host_window(widget)) {
            refresh_once(host->calendar_widget());
            refresh_once(host->project_list_widget());
            refresh_once(host->archive_list_widget());
            refresh_once(host->contracts_widget());
            refresh_once(host->_tasks_page());
        }

        // A window handed in as the widget gets its tasks page refreshed even
        // when it is not the top window of its widget.
        if (auto *own = dynamic_cast<HostWindow *>(widget)) {
            QWidget *tasks_page = own->_tasks_page();
            if (tasks_page && !done.contains(tasks_page)) {
                done.insert(tasks_page);
                if (auto *tasks = dynamic_cast<TasksRefreshable *>(tasks_page)) {
                    try {
                        tasks->refresh_tasks();
                    } catch (const std::exception &e) {
                        VY_LOG_WARNING("Не удалось обновить список задач: {}", e.what());
                    }
                }
            }
        }
    });
}

void create(QWidget *widget)
{
    ui_guard("create", [&] {
        if (!workspace_writable(widget, CREATE_ACTION))
            return;
        AppContextBase *ctx = _resolve_context(widget);
        // The project belongs to the workspace the form was opened on.
        const WorkspaceToken workspace = WorkspaceToken::of_context(ctx);
        // exec() runs its own event loop, so the workspace can be switched while the form is open.
        // That is why the token is taken before this line and tested only after the form was
        // accepted.
        CreateProjectDialog form(widget, std::nullopt, std::nullopt, ctx);
        if (form.exec() != QDialog::Accepted)
            return;
        const std::optional<QVariantMap> data = form.get_data();
        std::optional<Project> created;
        // The order of the branches matters. Without a context there is nothing to create in; a
        // changed workspace gets its own message, which receives the entered values, and returns
        // before the general error; only then is the store called. Missing form data falls through
        // all branches, leaves created empty and so ends in the general error.
        if (!ctx) {
            VY_LOG_WARNING("Не удалось создать проект: отсутствует контекст приложения");
        } else if (data && !workspace.is_current()) {
            VY_LOG_WARNING("create: workspace changed while the form was open; project not created");
            tell_workspace_changed(widget, QStringLiteral("Проект не создан."), *data);
            _refresh_ui(widget);
            return;
        } else if (data) {
            created = ctx->projects->create_project(*data);
        }
        if (created) {
            VY_LOG_INFO("Проект создан");
        } else {
            show_error(widget, QStringLiteral("Не удалось создать проект. Подробности записаны в журнал."));
        }
        _refresh_ui(widget);
    });
}

void info(QWidget *widget, const Project &project)
{
    ui_guard("info", [&] {
        // The card reads the project and edits it.
        if (!workspace_writable(widget, OPEN_ACTION))
            return;
        open_project_info_dialog(widget, project, _resolve_context(widget));
        // Refreshes whatever the card did, since it can edit the project and this function gets no
        // result that says whether it did.
        _refresh_ui(widget);
    });
}

void edit(QWidget *widget, const Project &project)
{
    ui_guard("edit", [&] {
        if (!workspace_writable(widget, EDIT_ACTION))
            return;
        // Saved is logged and Failed is shown to the user; any other outcome passes silently. The
        // pages are refreshed in every case.
        const ProjectEditOutcome outcome = run_project_edit(widget, project);
        if (outcome == ProjectEditOutcome::Saved)
            VY_LOG_INFO("Проект отредактирован (если были изменения)");
        else if (outcome == ProjectEditOutcome::Failed)
            show_error(widget, QStringLiteral("Не удалось сохранить проект"));
        _refresh_ui(widget);
    });
}

namespace {

// The shared second half of single deletion, run after the first question or without one. The
// token comes from the caller so that it can date from before that first question; taking it here
// would miss a switch made while the question was open.
void delete_confirmed_project(
    QWidget *widget, const Project &project, const WorkspaceToken &workspace, const QString &done_log)
{
    ui_guard("delete_confirmed_project", [&] {
        // Tested again although delete_project has already done so, because time has passed at its
        // question. The order also spares the user the contracts question when the workspace
        // cannot be written.
        if (!workspace_writable(widget, DELETE_ACTION) || !confirm_contracts_removal(widget, project))
            return;
        AppContextBase *ctx = _resolve_context(widget);
        // Placed after the last question, so no modal window opens between this test and the
        // deletion. A missing context skips the test and ends in the failure message below.
        if (ctx && !still_on_workspace(widget, workspace))
            return _refresh_ui(widget);
        DeletionOutcome outcome = DeletionOutcome::Failed;
        // An id of 0 marks a project that has no stored record, so the store is not called and the
        // outcome stays Failed.
        if (ctx && project.id)
            outcome = delete_through_store(*ctx->projects, project);
        else
            VY_LOG_WARNING("Не удалось удалить проект: отсутствует контекст приложения или id");
        // A project that is already gone is only logged: the user wanted it removed and it is. An
        // error box appears for Failed alone, and the refresh then drops a stale row in either
        // case.
        if (outcome == DeletionOutcome::Deleted) {
            VY_LOG_INFO("{}", done_log);
        } else if (outcome == DeletionOutcome::NotFound) {
            VY_LOG_WARNING("Проект id={} не найден: удалён раньше", project.id);
        } else {
            show_error(widget, QStringLiteral("Не удалось удалить проект ") + project.number + QStringLiteral("."));
        }
        _refresh_ui(widget);
    });
}

} // namespace

void delete_project(QWidget *widget, const Project &project)
{
    ui_guard("delete_project", [&] {
        if (!workspace_writable(widget, DELETE_ACTION))
            return;
        const WorkspaceToken workspace = WorkspaceToken::of_context(_resolve_context(widget));
        if (!ask_yes_no(widget, QStringLiteral("Удалить проект"),
                QStringLiteral("Удалить проект ") + project.number + QStringLiteral("?")))
            return;
        delete_confirmed_project(widget, project, workspace, QStringLiteral("Проект удалён"));
    });
}

void delete_project_unasked(QWidget *widget, const Project &project, const QString &done_log)
{
    // For callers that have put their own question. The token is taken now, so it covers the
    // contracts question but not anything the caller showed earlier.
    delete_confirmed_project(widget, project, WorkspaceToken::of_context(_resolve_context(widget)), done_log);
}

// Deletes a selection in stages: convert all ids, ask once, load the projects, ask about their
// contracts, then delete. Nothing is deleted until every question has been answered with yes, so a
// refusal at any point leaves the whole selection in place.
void delete_many(QWidget *widget, const QList<QVariant> &ids)
{
    ui_guard("delete_many", [&] {
        QList<qint64> numbers;
        for (const QVariant &id : ids) {
            // Null ids stand for projects without a record and are skipped silently, whereas an id
            // that is not a whole number stops the entire operation. With the ids 5, null and 7
            // the question speaks of 2 projects; with 5 and "x" nothing is asked or deleted.
            if (id.isNull() || !id.isValid())
                continue;
            const std::optional<qint64> n = whole_number(id);
            if (!n) {
                VY_LOG_WARNING("delete_many: id {} не является целым числом", id.toString());
                return;
            }
            numbers << *n;
        }
        if (numbers.isEmpty() || !workspace_writable(widget, DELETE_ACTION))
            return;

        const WorkspaceToken workspace = WorkspaceToken::of_context(_resolve_context(widget));
        if (!ask_yes_no(widget, QStringLiteral("Массовое удаление"),
                QStringLiteral("Удалить выбранные проекты (%1)? Это действие необратимо.").arg(numbers.size())))
            return;

        AppContextBase *ctx = _resolve_context(widget);
        if (ctx && !still_on_workspace(widget, workspace))
            return _refresh_ui(widget);
        // The records are loaded before the deletion because both the contracts question and the
        // forgetting of the folder need more than the id. An id the store does not find is left
        // out here but still goes through the deletion loop.
        QList<Project> loaded;
        if (ctx) {
            for (qint64 id : numbers) {
                if (std::optional<Project> p = ctx->projects->get_project(id))
                    loaded << *p;
            }
        }
        for (const Project &p : loaded) {
            if (!confirm_contracts_removal(widget, p))
                return;
        }
        // Second test of the same token: the contracts questions above opened further modal
        // windows after the first test.
        if (ctx && !still_on_workspace(widget, workspace))
            return _refresh_ui(widget);

        int removed = 0;
        int failed = 0;
        if (!ctx) {
            VY_LOG_WARNING("delete_many: отсутствует контекст приложения");
            failed = numbers.size();
        } else {
            // Read once for the whole batch and before the first deletion, so an exception here
            // leaves every project in place.
            const QString workspace_guid = read_db_guid(ctx->projects->session_factory()).value_or(QString());
            for (qint64 id : numbers) {
                std::optional<bool> result;
                QString error = QStringLiteral("операция не выполнена");
                try {
                    result = ctx->projects->delete_project(id);
                } catch (const std::exception &e) {
                    error = QString::fromUtf8(e.what());
                }
                // No value means failure, and the loop goes on with the next id. A value of false
                // means the project was already gone and counts neither as removed nor as failed.
                // For three ids answered true, false and nothing, the log says 1/3 and the user
                // sees a failure of 1 out of 3.
                if (!result) {
                    ++failed;
                    VY_LOG_ERROR("delete_many: не удалось удалить id={} {}", id, error);
                    continue;
                }
                // Falls back to a record holding just the id when the project could not be loaded,
                // so the folder is forgotten for it too.
                Project gone;
                gone.id = id;
                for (const Project &p : loaded)
                    if (p.id == id)
                        gone = p;
                forget_deleted_project_folder(gone, workspace_guid);
                if (*result)
                    ++removed;
            }
        }
        VY_LOG_INFO("Удалено проектов: {}/{}", removed, numbers.size());
        if (failed > 0)
            show_error(
                widget, QStringLiteral("Не удалось удалить проекты (%1 из %2).").arg(failed).arg(numbers.size()));
        _refresh_ui(widget);
    });
}

void mark_won(QWidget *widget, const Project &project)
{
    ui_guard("mark_won", [&] {
        // The archived test uses the record the caller holds, not a fresh read. No token is
        // needed, as no window of this function opens between the check and the write.
        if (is_archived(project) || !workspace_writable(widget, STATUS_ACTION))
            return;
        AppContextBase *ctx = _resolve_context(widget);
        if (!ctx)
            return;
        if (!ctx->projects->mark_project_won(project.id)) {
            report_unsaved_status(widget, project);
            return;
        }
        _refresh_ui(widget);
    });
}

void archive(QWidget *widget, const Project &project)
{
    ui_guard("archive", [&] {
        AppContextBase *ctx = _resolve_context(widget);
        if (!ctx || !workspace_writable(widget, STATUS_ACTION))
            return;
        const WorkspaceToken workspace = WorkspaceToken::of_context(ctx);
        if (!ask_yes_no(widget, QStringLiteral("Подтверждение"),
                QStringLiteral(
                    "Перевести проект в архив? Он исчезнет из календаря и списка задач, но сохранится в базе.")))
            return;
        // The question above may have been open for long; setting the status by id in another
        // database could hit an unrelated project with the same id.
        if (!still_on_workspace(widget, workspace, QStringLiteral("Проект не перенесён в архив.")))
            return _refresh_ui(widget);
        if (!ctx->projects->set_status(project.id, statuses::ARCHIVED)) {
            report_unsaved_status(widget, project);
            return;
        }
        _refresh_ui(widget);
    });
}

// Answers whether the deletion may go on, not whether contracts exist. It returns true without
// asking when there is no context, no contracts store, no project id or no linked contract, and
// also when the lookup throws, which is logged. Only a refusal by the user gives false.
bool confirm_contracts_removal(QWidget *widget, const Project &project)
{
    AppContextBase *ctx = _resolve_context(widget);
    if (!ctx || !ctx->contracts || !project.id)
        return true;
    QList<Contract> contracts;
    try {
        contracts = ctx->contracts->get_contracts_by_project_id(project.id);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось получить связанные контракты: {}", e.what());
        return true;
    }
    if (contracts.isEmpty())
        return true;
    QStringList numbers;
    for (const Contract &c : contracts) {
        const QString number = c.contract_number.trimmed();
        // A contract without a number is listed by its id, for example "#17", so the list always
        // has as many entries as the count in the text.
        numbers << (number.isEmpty() ? QStringLiteral("#") + QString::number(c.id) : number);
    }
    const QString text = QStringLiteral("Найдено связанных контрактов: %1\nНомера:\n%2\n\n"
                                        "Удалить проект и связанные контракты?")
                             .arg(contracts.size())
                             .arg(numbers.join(QLatin1Char('\n')));
    return ask_yes_no(widget, QStringLiteral("Связанные контракты"), text);
}

// Writes without a question, so the menu can call it for each project of a selection. A failed
// write shows its own message and skips the refresh; every successful call refreshes the pages
// once.
void set_status(QWidget *widget, const Project &project, const QString &new_status)
{
    ui_guard("set_status", [&] {
        AppContextBase *ctx = _resolve_context(widget);
        if (!ctx) {
            VY_LOG_WARNING("Не удалось сменить статус проекта: отсутствует контекст");
            return;
        }
        if (!workspace_writable(widget, STATUS_ACTION))
            return;
        if (!ctx->projects->set_status(project.id, new_status, current_actor())) {
            report_unsaved_status(widget, project);
            return;
        }
        _refresh_ui(widget);
    });
}

void history(QWidget *widget, const Project &project)
{
    ui_guard("history", [&] {
        AppContextBase *ctx = _resolve_context(widget);
        if (!ctx) {
            VY_LOG_WARNING("Не удалось открыть историю: отсутствует контекст приложения");
            return;
        }
        try {
            ProjectHistoryDialog dialog(widget, ctx, project);
            dialog.exec();
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Не удалось открыть историю проекта: {}", e.what());
        }
    });
}

// Returns the root folder only if it is set, exists as a directory and can be read and written.
// The tests run in that order so that the warning names the first real obstacle. The path is
// returned as configured, without trimming.
std::optional<QString> _ensure_tender_root_dir(QWidget *widget)
{
    const std::optional<QString> root = get_tender_root_dir();
    const QString advice = QStringLiteral(" Откройте Настройки → Мастер настройки.");
    if (!root || root->trimmed().isEmpty()) {
        _show_nonblocking_warning(
            widget, QStringLiteral("Требуется настройка"), QStringLiteral("Хранилище не настроено.") + advice);
        return std::nullopt;
    }
    if (!QFileInfo(*root).isDir()) {
        _show_nonblocking_warning(widget, kErrorTitle, QStringLiteral("Тендерная папка не найдена.") + advice);
        return std::nullopt;
    }
    if (!has_rw_access(*root)) {
        _show_nonblocking_warning(widget, kErrorTitle, QStringLiteral("Нет доступа к тендерной папке.") + advice);
        return std::nullopt;
    }
    return root;
}

void _show_nonblocking_warning(QWidget *widget, const QString &title, const QString &message)
{
    show_nonblocking_box(widget, QMessageBox::Warning, title, message, QStringLiteral("nonBlockingWarning"));
}

void _show_project_folder_failure(QWidget *widget, const QString &why)
{
    const QString sentence = QStringLiteral("Не удалось создать папку проекта");
    // With an empty fallback text, the result shows whether the reason can be put to a user. A
    // readable reason without details joins the sentence after a colon; otherwise the sentence
    // stands alone and the raw reason is passed separately.
    const UserFacingError shown = user_facing_text(why, QString());
    if (shown.details.isEmpty() && !shown.text.isEmpty())
        show_message_box(widget, QMessageBox::Critical, kErrorTitle, sentence + QStringLiteral(": ") + shown.text);
    else
        show_message_box(widget, QMessageBox::Critical, kErrorTitle, sentence + QLatin1Char('.'), why);
}

void open_project_folder(QWidget *widget, const Project &project)
{
    ui_guard("open_project_folder", [&] {
        const std::optional<QString> root = _ensure_tender_root_dir(widget);
        if (!root)
            return;
        QString folder;
        try {
            // Reading the guid happens inside the try as well, so its failure is reported as a
            // failure to create the folder. The folder is created if needed before it is opened.
            folder = ensure_project_folder(*root, project, _workspace_guid(widget));
        } catch (const ProjectFolderError &e) {
            VY_LOG_ERROR("Не удалось создать папку проекта: {}", e.message());
            _show_project_folder_failure(widget, e.message());
            return;
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Не удалось создать папку проекта: {}", e.what());
            _show_project_folder_failure(widget, QString::fromUtf8(e.what()));
            return;
        }
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            VY_LOG_WARNING("Не удалось открыть папку проекта {}", folder);
    });
}

// Changes the names shown for a project, not its record. The purchase number is the key under
// which they are kept, so a project without one cannot be renamed.
void rename_compact_label(QWidget *widget, const Project &project)
{
    ui_guard("rename_compact_label", [&] {
        const QString number = project_number_text(project);
        if (number.isEmpty()) {
            show_message_box(widget, QMessageBox::Warning, QStringLiteral("Переименовать"),
                QStringLiteral("У проекта отсутствует номер закупки."));
            return;
        }
        const QString saved_customer = get_project_display_name(number).value_or(QString());
        const QString saved_subject = get_project_subject_display_name(number).value_or(QString());
        const QString customer = saved_customer.isEmpty() ? resolve_project_label_base(project) : saved_customer;
        const QString subject = saved_subject.isEmpty() ? infer_subject_namespace(project.name) : saved_subject;
        QString inn = project.inn;
        // Keeps the digits alone, so differently written forms share one alias key: "12 34-5"
        // becomes "12345". The dialog is told whether anything remains, as an alias needs a key.
        inn.remove(QRegularExpression(QStringLiteral("\\D")));

        ProjectRenameDialog dialog(widget, customer, subject, !inn.isEmpty());
        if (dialog.exec() != QDialog::Accepted)
            return;

        set_project_display_name(number, dialog.customer_text());
        set_project_subject_display_name(number, dialog.subject_text());
        if (dialog.remember_alias()) {
            QMap<QString, QString> aliases = get_project_aliases_by_inn();
            // An emptied customer name removes the alias for this INN instead of storing a blank
            // one. The map is read, changed and written back whole, so aliases of other INNs are
            // kept.
            if (dialog.customer_text().isEmpty())
                aliases.remove(inn);
            else
                aliases.insert(inn, dialog.customer_text());
            set_project_aliases_by_inn(aliases);
        }
        _refresh_ui(widget);
    });
}

// Gives a path in the folder that no file or directory occupies at the time of the check: "a.pdf",
// then "a (2).pdf", then "a (3).pdf". It creates nothing, so the name is not reserved for the
// caller.
QString _unique_path(const QString &folder, const QString &file_name)
{
    const QDir dir(folder);
    const QString first = dir.filePath(file_name);
    if (!QFileInfo::exists(first))
        return first;
    // The counter goes before the last extension: "x.tar.gz" → "x.tar (2).gz".
    const int dot = file_name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 does not start an extension: ".env" becomes ".env (2)", not " (2).env".
    // With no dot, lastIndexOf gives -1 and the whole name is the stem.
    const bool has_ext = dot > 0;
    const QString stem = has_ext ? file_name.left(dot) : file_name;
    const QString ext = has_ext ? file_name.mid(dot) : QString();
    for (int n = 2;; ++n) {
        const QString candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

} // namespace project_actions

// Returns null for an empty selection. The menu has no Qt parent and belongs to the caller; parent
// is only the widget handed to the actions. The lambdas hold copies of the projects, so the
// caller's list may go away while the menu is open, but they act on the values as they were when
// it was built.
std::unique_ptr<QMenu> build_project_context_menu(QWidget *parent, const QList<Project> &projects, bool include_tz,
    ProjectCallback tz_callback, ProjectCallback goto_date_callback, ProjectCallback goto_contract_date_callback)
{
    // Project records are values, so no entry of the selection is absent.
    const QList<Project> selection = projects;
    if (selection.isEmpty())
        return nullptr;
    const Project first = selection.first();
    const bool single = selection.size() == 1;
    namespace pa = project_actions;

    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("projectContextMenu"));
    auto add = [&](QMenu *to, const QString &text, const char *name, std::function<void(QWidget *)> run) {
        QAction *action = to->addAction(text);
        connect_entry(action, parent, name, std::move(run));
        return action;
    };

    if (include_tz && tz_callback) {
        add(menu.get(), QStringLiteral("Техническое задание (ТЗ/ООЗ)"), "tz_callback",
            [first, tz_callback](QWidget *) { tz_callback(first); });
        menu->addSeparator();
    }
    // Opening, the folder, the downloads and editing act on the first project even when several
    // are selected. Renaming and history are disabled unless exactly one is.
    add(menu.get(), QStringLiteral("Открыть"), "info", [first](QWidget *w) { pa::info(w, first); });
    add(menu.get(), QStringLiteral("Открыть папку проекта"), "open_project_folder",
        [first](QWidget *w) { pa::open_project_folder(w, first); });
    add(menu.get(), QStringLiteral("Скачать закупочную документацию"), "download_purchase_docs", [first](QWidget *w) {
        download_purchase_docs(w, first);
    })->setEnabled(signed_in());
    if (get_developer_mode()) {
        add(menu.get(), QStringLiteral("Скачать XML (машиночитаемые данные)"), "download_eis_xml_docs",
            [first](QWidget *w) { download_eis_xml_docs(w, first); });
    }
    add(menu.get(), QStringLiteral("Редактировать"), "edit", [first](QWidget *w) { pa::edit(w, first); });
    add(menu.get(), QStringLiteral("Переименовать"), "rename_compact_label", [first](QWidget *w) {
        pa::rename_compact_label(w, first);
    })->setEnabled(single);
    add(menu.get(), QStringLiteral("История изменений"), "history", [first](QWidget *w) {
        pa::history(w, first);
    })->setEnabled(single);

    QMenu *navigation = menu->addMenu(QStringLiteral("Навигация"));
    navigation->setObjectName(QStringLiteral("projectNavigationMenu"));
    // Calling an empty callback would throw, and the disabled state is what keeps the entry from
    // being triggered without one. The entry also needs a date to go to.
    add(navigation, QStringLiteral("Перейти к дате проекта"), "goto_date_callback",
        [first, goto_date_callback](QWidget *) { goto_date_callback(first); })
        ->setEnabled(bool(goto_date_callback) && !pick_project_focus_date(first).isNull());
    add(navigation, QStringLiteral("Перейти к дате окончания контракта"), "goto_contract_date_callback",
        [first, goto_contract_date_callback](QWidget *) { goto_contract_date_callback(first); })
        ->setEnabled(bool(goto_contract_date_callback) && first.contract_deadline.has_value());

    QMenu *status_menu = menu->addMenu(QStringLiteral("Статус"));
    status_menu->setObjectName(QStringLiteral("projectStatusMenu"));
    for (const QString &status : get_available_statuses(first)) {
        // The new status goes to every selected project, while the list of statuses and the check
        // mark follow the first one alone.
        QAction *action = add(status_menu, get_status_label(status), "set_status", [selection, status](QWidget *w) {
            for (const Project &p : selection)
                pa::set_status(w, p, status);
        });
        action->setCheckable(true);
        const bool current = status == first.status;
        action->setChecked(current);
        action->setEnabled(!current);
    }

    const bool all_archived = std::all_of(
        selection.cbegin(), selection.cend(), [](const Project &p) { return p.status == statuses::ARCHIVED; });
    // Uses set_status, so no confirmation is asked here, unlike archive(). The entry is disabled
    // only if all selected projects have the ARCHIVED status; in a mixed selection the archived
    // ones are simply set to it again.
    add(menu.get(), QStringLiteral("Перевести в архив"), "archive", [selection](QWidget *w) {
        for (const Project &p : selection)
            pa::set_status(w, p, statuses::ARCHIVED);
    })->setEnabled(!all_archived);

    menu->addSeparator();
    add(menu.get(), QStringLiteral("Удалить"), "delete_many", [selection](QWidget *w) {
        QList<QVariant> ids;
        // A project without an id becomes an invalid QVariant, which delete_many skips, so it does
        // not appear in the number the user is asked to confirm.
        for (const Project &p : selection)
            ids << (p.id ? QVariant::fromValue(p.id) : QVariant());
        pa::delete_many(w, ids);
    });
    return menu;
}

} // namespace vy
