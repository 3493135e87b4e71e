/*
 * Keeps the shared task list and decides whether a refresh reads the database, repeats the stored
 * list or does nothing. New lists pass through store_and_announce, which sets the list and its
 * flags before anyone is told. announce_once holds the signal back, so several stores end in one
 * announcement of the last list.
 */
#include "modules/tasks/view/tasks_data_provider.h"

#include "log/log.h"

#include <exception>
#include <utility>

namespace vy {

TasksReadResult read_tasks(const std::optional<db::SessionFactory> &factory)
{
    try {
        // Thrown so that a missing factory is logged and reported like a failed read.
        if (!factory)
            throw std::runtime_error("no session factory");
        db::Session session = factory->open();
        return { build_all_tasks(session), false };
    } catch (const std::exception &e) {
        VY_LOG_ERROR("{}: {}", TASKS_LOAD_FAILED_TEXT.toStdString(), log::describe_exception(e));
    } catch (...) {
        VY_LOG_ERROR("{}: unknown error", TASKS_LOAD_FAILED_TEXT.toStdString());
    }
    return { {}, true };
}

TasksDataProvider::TasksDataProvider(std::optional<db::SessionFactory> session_factory, QObject *parent)
    : QObject(parent)
    , m_factory(std::move(session_factory))
{
    qRegisterMetaType<QList<ProjectTask>>();
}

void TasksDataProvider::set_session_factory(std::optional<db::SessionFactory> session_factory)
{
    m_factory = std::move(session_factory);
    // Even an equal factory forces a new read; the old list stays until then.
    m_current = false;
}

void TasksDataProvider::set_session_factory(const db::SessionFactory &factory, AppContextBase *)
{
    set_session_factory(std::optional<db::SessionFactory>(factory));
}

void TasksDataProvider::publish_tasks(QList<ProjectTask> tasks)
{
    store_and_announce(std::move(tasks), false);
    m_current = true;
}

void TasksDataProvider::await_published_tasks()
{
    // Waits only before the first list; a later reload leaves refreshes working.
    m_awaiting = !m_listed;
}

void TasksDataProvider::stop_awaiting()
{
    if (!m_awaiting)
        return;
    // Cleared first, since refresh_tasks returns early while it is set.
    m_awaiting = false;
    refresh_tasks();
}

QList<ProjectTask> TasksDataProvider::refresh_tasks()
{
    if (m_awaiting)
        return m_tasks;
    if (m_current) {
        // The same list again: consumers recognise it by its identity.
        store_and_announce(m_tasks, false);
        return m_tasks;
    }
    // A list read here is not marked current, so the next refresh reads again.
    TasksReadResult result = read_tasks(m_factory);
    store_and_announce(std::move(result.tasks), result.failed);
    return m_tasks;
}

void TasksDataProvider::clear_tasks()
{
    m_current = false;
    store_and_announce({}, false);
}

void TasksDataProvider::store_and_announce(QList<ProjectTask> tasks, bool failed)
{
    m_tasks = std::move(tasks);
    m_read_failed = failed;
    m_listed = true;
    m_awaiting = false;
    if (m_holding) {
        m_announce_pending = true;
        return;
    }
    announce();
}

void TasksDataProvider::announce()
{
    // A copy: a consumer's slot may store another list meanwhile.
    const QList<ProjectTask> copy = m_tasks;
    Q_EMIT tasksChanged(copy);
}

void TasksDataProvider::announce_once(const std::function<void()> &work)
{
    if (m_holding) {
        work();
        return;
    }
    m_holding = true;
    const auto release = [this] {
        m_holding = false;
        // Both flags are reset before announcing, so a slot may start its own announce_once.
        if (std::exchange(m_announce_pending, false))
            announce();
    };
    try {
        work();
    } catch (...) {
        // What was stored before the exception is still announced.
        release();
        throw;
    }
    release();
}

} // namespace vy
