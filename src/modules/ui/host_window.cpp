#include "modules/ui/host_window.h"

#include "app/app_context_base.h"

#include <QObject>
#include <QStatusBar>
#include <QWidget>

namespace vy {

namespace {

// Visits `start`, its parents, and then the window of the nearest widget on
// that road (a dialog's window is the dialog itself, so its parent chain
// already led to the main window; a widget inside a page reaches it both ways).
template <class Visit> void walk_hosts(const QObject *start, Visit &&visit)
{
    const QWidget *nearest_widget = nullptr;
    for (const QObject *o = start; o; o = o->parent()) {
        if (!nearest_widget)
            nearest_widget = qobject_cast<const QWidget *>(o);
        if (auto *host = dynamic_cast<HostWindow *>(const_cast<QObject *>(o)); host && visit(host))
            return;
    }
    if (nearest_widget) {
        if (auto *host = dynamic_cast<HostWindow *>(nearest_widget->window()))
            visit(host);
    }
}

} // namespace

HostWindow *find_host_window(const QObject *start)
{
    HostWindow *found = nullptr;
    walk_hosts(start, [&](HostWindow *host) {
        found = host;
        return true;
    });
    return found;
}

AppContextBase *find_host_context(const QObject *start)
{
    AppContextBase *found = nullptr;
    walk_hosts(start, [&](HostWindow *host) {
        AppContextBase *ctx = host->context();
        if (ctx && ctx->projects) {
            found = ctx;
            return true;
        }
        return false;
    });
    return found;
}

bool workspace_readable(const QObject *start, const QString &reason)
{
    HostWindow *host = find_host_window(start);
    return !host || host->can_load_workspace(reason);
}

bool workspace_writable(const QObject *start, const QString &action, bool show_warning)
{
    HostWindow *host = find_host_window(start);
    return !host || host->ensure_workspace_writable(action, show_warning);
}

namespace {

QStatusBar *host_status_bar(const QObject *start)
{
    HostWindow *host = find_host_window(start);
    return host ? host->statusBar() : nullptr;
}

} // namespace

void show_workspace_unreachable_note(const QObject *start)
{
    if (QStatusBar *bar = host_status_bar(start))
        bar->showMessage(QString::fromUtf8(WORKSPACE_UNREACHABLE_NOTE));
}

void clear_workspace_unreachable_note(const QObject *start)
{
    QStatusBar *bar = host_status_bar(start);
    if (bar && bar->currentMessage() == QString::fromUtf8(WORKSPACE_UNREACHABLE_NOTE))
        bar->clearMessage();
}

} // namespace vy
