#pragma once

// The project actions every page that shows projects offers, and the one
// project context menu. Each action runs on the GUI thread with the widget it
// was started from (the parent of its boxes and the start of the search for
// the application context), works through the context's project store and
// then refreshes every page that shows projects.

#include "modules/project/project_records.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QWidget;

namespace vy {

class AppContextBase;
class ProjectModel;
class WorkspaceToken;

namespace project_actions {

// The changes of projects as the window's gate names them in its log; each
// action asks the gate first and changes nothing while it is shut.
inline const QString OPEN_ACTION = QStringLiteral("Открытие проекта");
inline const QString CREATE_ACTION = QStringLiteral("Создание проекта");
inline const QString EDIT_ACTION = QStringLiteral("Изменение проекта");
inline const QString DELETE_ACTION = QStringLiteral("Удаление проекта");
inline const QString STATUS_ACTION = QStringLiteral("Смена статуса проекта");

void create(QWidget *widget);
void info(QWidget *widget, const Project &project);
void edit(QWidget *widget, const Project &project);
// The single-project deletion (`delete` is a C++ keyword).
void delete_project(QWidget *widget, const Project &project);
// The same after the user already chose the project to delete (a picker
// whose button is the confirmation): the contracts question, the deletion,
// done_log on success.
void delete_project_unasked(QWidget *widget, const Project &project, const QString &done_log);
void delete_many(QWidget *widget, const QList<QVariant> &ids);
void mark_won(QWidget *widget, const Project &project);
void archive(QWidget *widget, const Project &project);
bool confirm_contracts_removal(QWidget *widget, const Project &project);

// What one deletion through the store came to.
enum class DeletionOutcome { Deleted, NotFound, Failed };
// Deletes the project and forgets its remembered folder (also when it was
// gone already), so that a later project with the same id gets a folder of
// its own. Never throws; a failure is logged. Any thread.
DeletionOutcome delete_through_store(ProjectModel &store, const Project &project);
void forget_deleted_project_folder(const Project &project, const QString &workspace_guid);
// A question is modal, and the workspace may switch while it is open (a
// sign-out, another user); the ids asked about then mean other projects of
// another database. True when the workspace is still the one the question
// was asked on; otherwise the user is told and nothing is to change.
bool still_on_workspace(
    QWidget *widget, const WorkspaceToken &workspace, const QString &outcome = QStringLiteral("Ничего не удалено."));
void set_status(QWidget *widget, const Project &project, const QString &new_status);
void history(QWidget *widget, const Project &project);
void open_project_folder(QWidget *widget, const Project &project);
void rename_compact_label(QWidget *widget, const Project &project);

// Refreshes the widget's ancestors and the window's project pages once each.
void _refresh_ui(QWidget *widget);

// Shared with the documentation downloads and the contract pages.
AppContextBase *_resolve_context(QWidget *widget);
// The db_guid of the workspace the widget's context works on; empty when
// there is no context or the database cannot tell it.
QString _workspace_guid(QWidget *widget);
std::optional<QString> _ensure_tender_root_dir(QWidget *widget);
void _show_nonblocking_warning(QWidget *widget, const QString &title, const QString &message);
// "Не удалось создать папку проекта: " and the reason when that is a user
// sentence; else the sentence alone, with the technical reason in the details.
void _show_project_folder_failure(QWidget *widget, const QString &why);
QString _unique_path(const QString &folder, const QString &file_name);

} // namespace project_actions

using ProjectCallback = std::function<void(const Project &)>;

// The one project context menu; null for an empty selection. The page shows
// it (at the cursor) and owns it.
std::unique_ptr<QMenu> build_project_context_menu(QWidget *parent, const QList<Project> &projects,
    bool include_tz = false, ProjectCallback tz_callback = {}, ProjectCallback goto_date_callback = {},
    ProjectCallback goto_contract_date_callback = {});

} // namespace vy
