/*
 * Lets the workspace load whenever somebody is signed in and has no organisation storage to wait
 * for: storage counts as ready at once, and requests to publish readiness or schedule a refresh
 * end in a debug line.
 */
#include "ui/workspace_gate.h"

#include "log/log.h"

#include <utility>

namespace vy {

SignedInWorkspaceGate::SignedInWorkspaceGate(std::function<bool()> is_signed_in)
    : m_is_signed_in(std::move(is_signed_in))
{
}

bool SignedInWorkspaceGate::can_load_workspace(const QString &reason)
{
    // A gate built without a callback counts as signed out, so the load is refused and no empty
    // function gets called.
    const bool signed_in = m_is_signed_in && m_is_signed_in();
    if (!signed_in)
        VY_LOG_DEBUG("Workspace load blocked state=guest authenticated=false reason={}", reason);
    return signed_in;
}

bool SignedInWorkspaceGate::ensure_org_storage_ready(const QString &, bool)
{
    // Without organisation storage there is nothing to wait for.
    return true;
}

void SignedInWorkspaceGate::publish_workspace_data_ready(const QString &reason)
{
    VY_LOG_DEBUG("Workspace readiness not published (no organisation workspace yet) reason={}", reason);
}

void SignedInWorkspaceGate::schedule_post_login_refresh(const QString &reason)
{
    VY_LOG_DEBUG("Post-login refresh not scheduled (no organisation workspace yet) reason={}", reason);
}

} // namespace vy
