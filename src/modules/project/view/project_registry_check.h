#pragma once

// The check of a page's projects against the procurement registry through the
// backend ("Актуализация проектов"). The list page owns one and forwards its
// run_project_sync to it.
//
// The network part runs on the shared task pool: it pushes the page's project
// state, starts a job on the backend, polls its progress and fetches its
// result. Everything else (the dialog, the status bar, the boxes and writing
// the returned fields into the workspace) happens on the GUI thread.

#include "app/workspace_token.h"
#include "modules/project/project_records.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

class QStatusBar;
class QWidget;

namespace vy {

class ProjectModel;
class TaskHandle;
struct TaskError;

// A check that cannot go on for a reason of its own (not a backend failure).
class ProjectSyncError : public std::runtime_error {
public:
    explicit ProjectSyncError(const QString &message);
};

// The worker ended before the job did: the program is shutting down (or
// nobody is left to hear the answer). Nothing more is sent or written.
class ProjectSyncStopped : public ProjectSyncError {
public:
    ProjectSyncStopped();
};

// How often and how long the worker asks for the job's progress.
struct ProjectSyncPollPolicy {
    int interval_ms = 400; // the pause after every progress answer without an end state
    int max_polls = 600;
};

// The project-state items the backend is told about: one per project with an
// id and a non-empty (trimmed) number, keys in the backend's order. `now_utc`
// stands in for a project without a creation time.
nlohmann::ordered_json build_project_state_items(const QList<Project> &projects, const QDateTime &now_utc);

// The first three "error" items of a result's `results`, one line each
// ("- number: error"); empty without such items.
QString format_sync_error_details(const QVariantMap &result);

// The text of the summary box for a result.
QString sync_summary_text(const QVariantMap &result);

class ProjectRegistryCheck : public QObject {
    Q_OBJECT

public:
    // Reads the page's projects; called on a pool thread, so it must open a
    // session of its own and return fresh records.
    using ProjectReader = std::function<QList<Project>()>;
    // The page's project store, on the GUI thread; null when the page has none.
    using StoreProvider = std::function<std::shared_ptr<ProjectModel>()>;

    // `page` parents the progress dialog and boxes and finds the status bar;
    // `sync_button` is disabled while a check runs (may be null).
    ProjectRegistryCheck(QWidget *page, QAbstractButton *sync_button);
    ~ProjectRegistryCheck() override;

    // Starts a check ("sync" or "check"); returns at once. A check already
    // running, no signed-in user or no backend client end it here (with a box
    // unless silent); so does a shut-down in progress, without a box. The
    // answers are written only into the workspace the check started on, and
    // only while it is still the workspace; otherwise nothing is written and
    // the user is told. The worker ends at the process stop (the window's
    // shut-down), waking from its pause between polls at once.
    void run(const QString &mode, bool silent, const QString &trigger, ProjectReader read_projects);
    bool in_flight() const { return m_in_flight; }

    // Where the results are written back. Without a provider the store of the
    // host window's application context is used.
    void set_store_provider(StoreProvider provider);
    void set_poll_policy(const ProjectSyncPollPolicy &policy) { m_poll = policy; }
    const ProjectSyncPollPolicy &poll_policy() const { return m_poll; }

    // The open progress dialog, or null.
    QProgressDialog *progress_dialog() const { return m_dialog; }

Q_SIGNALS:
    // The backend's result answer, unchanged.
    void finished(const QVariantMap &result);
    // The page should re-read its projects.
    void reload_requested();

private:
    void on_progress(const QVariant &answer);
    void on_result(const QVariant &value);
    void on_error(const TaskError &error);
    void show_sync_failure(const QString &message);
    void on_finished();

    void open_progress_dialog();
    void close_progress_dialog();
    void set_running(bool running);
    QStatusBar *status_bar() const;
    void show_status(const QString &text, int timeout_ms) const;
    std::shared_ptr<ProjectModel> store() const;
    // The workspace the check would write into now: the host context's, else
    // that of the store the provider gives.
    std::optional<db::SessionFactory> current_workspace() const;
    void end_stopped();
    void end_workspace_changed();
    // Writes the "ok" items of the result into the active projects of `model`.
    void apply_updates(const std::shared_ptr<ProjectModel> &model, const QVariantMap &result);

    QWidget *m_page;
    QPointer<QAbstractButton> m_sync_button;
    QPointer<QProgressDialog> m_dialog;
    StoreProvider m_store_provider;
    ProjectSyncPollPolicy m_poll;
    std::shared_ptr<TaskHandle> m_handle;
    // The store the running check writes into, and the workspace it is on.
    std::shared_ptr<ProjectModel> m_target;
    WorkspaceToken m_workspace;
    bool m_in_flight = false;
    bool m_silent = false;
};

} // namespace vy
