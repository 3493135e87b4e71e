#pragma once

// What pages and dialogs use of the window that holds them. Every main window
// of the program implements it; a widget finds its window with
// find_host_window, walking up its parents and then trying its window().

class QObject;
class QStatusBar;
class QString;
class QWidget;

namespace vy {

class AppContextBase;

class HostWindow {
public:
    virtual ~HostWindow() = default;

    virtual AppContextBase *context() const = 0;
    virtual QWidget *calendar_widget() const = 0;
    virtual QWidget *project_list_widget() const = 0;
    virtual QWidget *archive_list_widget() const = 0;
    virtual QWidget *contracts_widget() const = 0;
    // Null until the tasks page was first shown.
    virtual QWidget *_tasks_page() const = 0;
    virtual void show_notes_page() = 0;
    virtual QStatusBar *statusBar() const = 0;
    // Whether the pages may read the workspace now: a window may keep it shut
    // (the server edition's, while nobody is signed in or the organisation
    // database is not bound). `reason` labels the log.
    virtual bool can_load_workspace(const QString & /*reason*/) { return true; }
    // Whether the user's change of workspace data may be written now: only
    // while the workspace may be read. When not, nothing is to be written and,
    // with `show_warning`, the window may tell the user why. `action` names
    // the change in the log.
    virtual bool ensure_workspace_writable(const QString & /*action*/, bool /*show_warning*/) { return true; }
};

// The first object, from `start` up through its parents and then the
// top-level window of the widget met on the way, that is a HostWindow.
HostWindow *find_host_window(const QObject *start);

// The context of the first host on that road whose context has a project
// store; null when there is none.
AppContextBase *find_host_context(const QObject *start);

// The one way pages, their views and dialogs ask the window's gate: whether
// the workspace may be read now, and whether a change may be written now (the
// user may be told why not). Outside a window both answer true.
bool workspace_readable(const QObject *start, const QString &reason);
bool workspace_writable(const QObject *start, const QString &action, bool show_warning = true);

// The status bar's note that a read of the workspace database failed, while
// the pages keep showing what they read last.
inline constexpr const char *WORKSPACE_UNREACHABLE_NOTE
    = "Нет связи с базой данных. Показаны последние загруженные данные.";

// Puts that note into the status bar of the host of `start` (when it has one).
void show_workspace_unreachable_note(const QObject *start);
// Takes the note back after a read that succeeded; other messages stay.
void clear_workspace_unreachable_note(const QObject *start);

} // namespace vy
