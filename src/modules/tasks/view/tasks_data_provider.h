#pragma once

// The one task list of a main window, shared by the home page's preview and
// the tasks page. Everything happens on the GUI thread: a refresh reads the
// database synchronously and tells the consumers before it returns.
//
// The workspace reload hands over the list it derived on its worker from the
// projects it read (publish_tasks). That list stays current until a change of
// the projects is heard (mark_stale) or the database is another one; a
// refresh while it is current announces it again, reading nothing, so that
// showing a page or the preview's timer costs no read of the database.

#include "storage/session.h"
#include "modules/tasks/project_tasks.h"
#include "modules/ui/page_interfaces.h"

#include <QList>
#include <QObject>
#include <functional>
#include <optional>

namespace vy {

// One read of the task list. `failed` tells an empty list that could not be
// read (no factory, an unreachable database, an error while deriving) from a
// workspace without open projects; a failure is logged here.
struct TasksReadResult {
    QList<ProjectTask> tasks;
    bool failed = false;
};

// Opens one session of the factory, runs build_all_tasks in it and closes it.
// Never throws.
TasksReadResult read_tasks(const std::optional<db::SessionFactory> &factory);

class TasksDataProvider : public QObject, public SessionFactoryAware, public TasksClearable {
    Q_OBJECT

public:
    explicit TasksDataProvider(std::optional<db::SessionFactory> session_factory = std::nullopt,
        QObject *parent = nullptr);

    // A copy of the last list.
    QList<ProjectTask> tasks() const { return m_tasks; }
    // Whether the last list comes from a read that failed. Set before
    // tasksChanged is emitted, so a consumer can ask from its slot; false
    // again after a successful refresh and after clear_tasks.
    bool last_read_failed() const { return m_read_failed; }

    // Whether the list is a reload's that no change heard since replaced.
    bool is_current() const { return m_current; }

    // Stores and announces a list derived from rows read elsewhere; it is
    // current from now on.
    void publish_tasks(QList<ProjectTask> tasks);
    // The projects changed: the next refresh reads the database again.
    void mark_stale() { m_current = false; }

    // A reload that publishes a list is under way and nothing was listed yet:
    // until a list is stored, a refresh reads nothing and announces nothing,
    // so that the first showing of a page costs no read before the window's
    // first frame.
    void await_published_tasks();
    bool awaits_published_tasks() const { return m_awaiting; }
    // The awaited list will not come (the reload failed or did not run): the
    // wait ends and the list is read now.
    void stop_awaiting();

    // Replaces the factory for the next refresh; reads nothing.
    void set_session_factory(std::optional<db::SessionFactory> session_factory);
    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;
    const std::optional<db::SessionFactory> &session_factory() const { return m_factory; }

    // Derives the list now (or takes the current one), stores it, emits
    // tasksChanged and returns it.
    QList<ProjectTask> refresh_tasks();
    // Runs `work`, which may publish, refresh and clear the list any number
    // of times, and tells the consumers once at its end what it stored:
    // a reload's list and the refreshes of the pages it feeds are one
    // announcement. Work run inside another's waits for the outer one.
    void announce_once(const std::function<void()> &work);
    // Stores and announces an empty list without touching the database.
    void clear_tasks() override;

Q_SIGNALS:
    void tasksChanged(const QList<vy::ProjectTask> &tasks);

private:
    void store_and_announce(QList<ProjectTask> tasks, bool failed);
    void announce();

    std::optional<db::SessionFactory> m_factory;
    QList<ProjectTask> m_tasks;
    bool m_read_failed = false;
    bool m_current = false;
    bool m_listed = false;
    bool m_awaiting = false;
    // Inside announce_once: what is stored is told at its end.
    bool m_holding = false;
    bool m_announce_pending = false;
};

} // namespace vy
