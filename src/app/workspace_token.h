#pragma once

// The workspace a form or a background job started on. A screen that edits
// through a dialog or a pool task takes a token when it starts and asks it
// just before it writes. The workspace may have switched meanwhile (a
// sign-out, a switch of user, an organisation database bound), and ids and
// numbers mean other projects in another database: SQLite ids restart at 1 in
// every file. A token that is no longer current means: write nothing and tell
// the user.
//
//   const WorkspaceToken token = WorkspaceToken::of_context(context);
//   ... form.exec() or a pool task ...
//   if (!token.is_current())
//       return tell_the_user();
//   write through a store on *token.started_on()

#include "storage/session.h"

#include <functional>
#include <optional>

namespace vy {

class AppContextBase;

class WorkspaceToken {
public:
    // The workspace a write would go to now; none when there is none.
    using Probe = std::function<std::optional<db::SessionFactory>()>;

    // Started on no workspace: never current.
    WorkspaceToken() = default;
    // Started on `started_on`; `probe` is asked for the workspace at the end.
    WorkspaceToken(std::optional<db::SessionFactory> started_on, Probe probe);

    // The context's workspace factory now, and later (none once the context
    // is gone, so a token of a destroyed context is never current).
    static WorkspaceToken of_context(AppContextBase *context);
    // A dialog's, opened on `factory`: current while that is still the
    // context's workspace (never when it was not the workspace at opening);
    // without a context nothing can switch under the dialog, so it stays
    // current. None for no factory.
    static WorkspaceToken of_dialog(const std::optional<db::SessionFactory> &factory, AppContextBase *context);

    const std::optional<db::SessionFactory> &started_on() const { return m_started_on; }
    // True while the probe still gives the very factory it started on.
    bool is_current() const;

private:
    std::optional<db::SessionFactory> m_started_on;
    Probe m_probe;
};

} // namespace vy
