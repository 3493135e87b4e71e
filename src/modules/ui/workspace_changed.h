#pragma once

// The one warning of a write refused because the workspace switched while a
// dialog, a form or a question was open (a sign-out, another user's file, an
// organisation database bound): ids and numbers mean other records there, so
// nothing is written, and the user learns what was not saved. What he typed
// goes into the box's details, so that nothing is lost.

#include <QString>

class QWidget;

namespace vy {

class WorkspaceToken;

inline const QString kWorkspaceChangedTitle = QStringLiteral("Изменения не сохранены");
inline constexpr const char *kWorkspaceChangedBoxName = "workspaceChangedBox";

// A modal warning titled kWorkspaceChangedTitle, named kWorkspaceChangedBoxName.
void warn_workspace_changed(QWidget *parent, const QString &text, const QString &details = QString());

// The same warning shown without waiting, for a refusal the caller goes on
// from at once; it deletes itself when closed.
void warn_workspace_changed_nonblocking(QWidget *parent, const QString &text);

// True while `workspace` is current; otherwise the warning above, and false.
bool still_on_workspace_or_warn(
    QWidget *parent, const WorkspaceToken &workspace, const QString &text, const QString &details = QString());

} // namespace vy
