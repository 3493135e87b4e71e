/*
 * Holds the session factory an operation started on together with a probe that fetches the present
 * one, and compares the two on request. The static constructors differ in the probe they install:
 * it reads the context, repeats the same factory, or gives none.
 */
#include "app/workspace_token.h"

#include "app/app_context_base.h"
#include "log/log.h"

#include <QPointer>

namespace vy {

WorkspaceToken::WorkspaceToken(std::optional<db::SessionFactory> started_on, Probe probe)
    : m_started_on(std::move(started_on))
    , m_probe(std::move(probe))
{
}

WorkspaceToken WorkspaceToken::of_context(AppContextBase *context)
{
    if (!context)
        return {};
    QPointer<AppContextBase> guarded(context);
    return WorkspaceToken(context->workspace_session_factory, [guarded]() -> std::optional<db::SessionFactory> {
        if (const AppContextBase *now = guarded.data())
            return now->workspace_session_factory;
        return std::nullopt;
    });
}

WorkspaceToken WorkspaceToken::of_dialog(const std::optional<db::SessionFactory> &factory, AppContextBase *context)
{
    if (!factory)
        return {};
    const db::SessionFactory mine = *factory;
    if (!context)
        return WorkspaceToken(mine, [mine] { return std::optional(mine); });
    WorkspaceToken window = of_context(context);
    // The dialog's factory was not the context's at opening. A probe that gives none keeps the
    // token out of date even if the context switches to that factory later.
    if (window.started_on() != mine)
        return WorkspaceToken(mine, [] { return std::optional<db::SessionFactory>(); });
    return WorkspaceToken(mine, std::move(window.m_probe));
}

bool WorkspaceToken::is_current() const
{
    // A default token has an empty probe, and calling an empty std::function would throw.
    if (!m_started_on || !m_probe)
        return false;
    const std::optional<db::SessionFactory> now = m_probe();
    const bool same = now && *now == *m_started_on;
    if (!same)
        VY_LOG_WARNING("Workspace changed since the operation started (role {} -> {}); nothing is written",
            m_started_on->vy_db_role(), now ? now->vy_db_role() : QStringLiteral("<none>"));
    return same;
}

} // namespace vy
