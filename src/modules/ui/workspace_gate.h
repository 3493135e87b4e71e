#pragma once

// Whether a main window may load its workspace now. Every load of the
// workspace (reloads, page switches that re-read a page, opening a project)
// and every change a page writes asks the window's gate first; pages reach it
// through their host window (host_window.h). The local edition's gate is
// always open; the server edition's keeps the workspace closed while nobody
// is signed in and while a user's organisation database is not bound.

#include <QString>

namespace vy {

class WorkspaceGate {
public:
    virtual ~WorkspaceGate() = default;

    // Whether the workspace may load; `reason` only labels the log line.
    virtual bool can_load_workspace(const QString &reason) = 0;
    // Whether the user's action on workspace data may go ahead; when not, and
    // `show_dialog` is set, the user may be told why.
    virtual bool ensure_org_storage_ready(const QString &action, bool show_dialog) = 0;
    virtual bool is_org_storage_required() = 0;
    virtual bool is_org_storage_ready() = 0;
    // At construction: whether the pages wait for the organisation database
    // before their first load.
    virtual bool should_defer_initial_workspace_load() = 0;
    // Readiness of the workspace (signed in, storage resolved, database
    // ready), announced through the context.
    virtual void publish_workspace_data_ready(const QString &reason) = 0;
    // Asks for one reload once the workspace may load (joined per event-loop turn).
    virtual void schedule_post_login_refresh(const QString &reason) = 0;

    // The window's database-change handlers: whether the first load still
    // waits (for the organisation database), the local file that just opened,
    // and a new workspace session factory.
    virtual bool should_defer_workspace_load(const QString &) { return false; }
    virtual void on_local_database_changed(const QString &) { }
    virtual void on_workspace_factory_changed() { }
};

// The local edition: every load may go ahead, nothing is announced.
class OpenWorkspaceGate final : public WorkspaceGate {
public:
    bool can_load_workspace(const QString &) override { return true; }
    bool ensure_org_storage_ready(const QString &, bool) override { return true; }
    bool is_org_storage_required() override { return false; }
    bool is_org_storage_ready() override { return true; }
    bool should_defer_initial_workspace_load() override { return false; }
    void publish_workspace_data_ready(const QString &) override { }
    void schedule_post_login_refresh(const QString &) override { }
};

} // namespace vy
