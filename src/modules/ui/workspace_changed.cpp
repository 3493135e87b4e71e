/*
 * Checks a workspace token and, when it is stale, shows a warning whose title and box name are the
 * same in the modal and the nonblocking form.
 */
#include "modules/ui/workspace_changed.h"

#include "app/workspace_token.h"
#include "modules/ui/ui.h"

namespace vy {

void warn_workspace_changed(QWidget *parent, const QString &text, const QString &details)
{
    show_message_box(parent, QMessageBox::Warning, kWorkspaceChangedTitle, text, details,
        QString::fromLatin1(kWorkspaceChangedBoxName));
}

void warn_workspace_changed_nonblocking(QWidget *parent, const QString &text)
{
    show_nonblocking_box(
        parent, QMessageBox::Warning, kWorkspaceChangedTitle, text, QString::fromLatin1(kWorkspaceChangedBoxName));
}

bool still_on_workspace_or_warn(
    QWidget *parent, const WorkspaceToken &workspace, const QString &text, const QString &details)
{
    if (workspace.is_current())
        return true;
    // The box is shown before false goes back, so the caller only has to stop.
    warn_workspace_changed(parent, text, details);
    return false;
}

} // namespace vy
