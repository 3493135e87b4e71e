#pragma once

// The project store: the one way the program reads and writes projects. It
// normalises incoming fields (build_db_payload), derives the dependent dates,
// keeps status, archive flag and application flag in step, writes the audit
// events, removes a project's contract rows with it, and caches the lists.
//
// Each operation opens its own session and closes it before returning, so
// every Project handed out is a detached copy. The store is used from the GUI
// thread and from pool workers at once.
//
// The lists are cached as one immutable snapshot for the calling thread's
// reload cycle or 0.5 s; every reader of a cycle shares the same snapshot.
// Code that annotates projects (the contract marks) copies the list first.

#include "storage/session.h"
#include "modules/core/cycle_cache.h"
#include "modules/project/project_records.h"

#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vy {

// A cached project list, shared by every reader; never null.
using ProjectsSnapshot = std::shared_ptr<const QList<Project>>;

class ProjectModel {
public:
    using ChangeNotifier = std::function<void(const QSet<QString> &tables, const QString &source)>;
    using Clock = CycleCache<QList<Project>, bool>::Clock;

    explicit ProjectModel(db::SessionFactory factory, Clock clock = &steady_clock_ms);
    ProjectModel(const ProjectModel &) = delete;
    ProjectModel &operator=(const ProjectModel &) = delete;

    const db::SessionFactory &session_factory() const { return m_factory; }
    // "{role} sqlite={path}" or "{role} host=… port=… db=… user=…"; never a password.
    const QString &db_label() const { return m_db_label; }

    // Called after a project is created, on the creating thread.
    void set_change_notifier(ChangeNotifier notifier);

    // A new project from raw fields (form, parser or registry names). Its
    // status is the first of its flow whatever the fields say. Nothing after
    // a logged failure (a duplicate number included); a failure after the
    // commit leaves the project saved.
    std::optional<Project> create_project(const QVariantMap &data);

    // A partial update: empty values never clear stored ones. The
    // application flag moves the status only where the flag governs it:
    // ticked, from the first status of a flow to the submitted status of the
    // procedure; unticked, from a submitted status back to the first one; at
    // any later stage the status and the contract stay as they are. Nothing
    // for an unknown id or after a logged failure.
    std::optional<Project> update_project(qint64 proj_id, const QVariantMap &data);

    // Moves the project to new_status with its event and contract sync; the
    // archive and application flags follow the status. The same status writes
    // nothing. Nothing for a null or unknown id or after a logged failure.
    std::optional<Project> set_status(std::optional<qint64> proj_id, const QString &new_status,
        const std::optional<QString> &actor = std::nullopt, const QVariantMap &meta = {},
        const QString &event_type = {});

    // All projects (only those not in "Архив" unless include_archived), oldest
    // created_at first. Served from the cache while it is valid. Database
    // errors are logged and thrown.
    ProjectsSnapshot get_all_projects(bool include_archived = false, db::Session *session = nullptr);
    ProjectsSnapshot get_active_projects(db::Session *session = nullptr);
    // Projects in "Архив", oldest first; not cached; errors logged and thrown.
    QList<Project> get_archived_projects(db::Session *session = nullptr);

    // Moves on with every write of this store (each one drops the cache).
    quint64 write_generation() const { return m_cache.generation(); }

    // Nothing for an unknown id or after a logged error.
    std::optional<Project> get_project(qint64 proj_id);
    // The first project with exactly this number; errors logged and thrown.
    std::optional<Project> get_project_by_number(const QString &number);

    // Deletes the project, its events and its contracts with their rows, in
    // one commit. False for an unknown id, nothing after a logged failure.
    std::optional<bool> delete_project(qint64 proj_id);

    // Brings an archived project back to its last status. Nothing for an
    // unknown id or after a logged failure.
    std::optional<Project> restore_from_archive(qint64 proj_id, const std::optional<QString> &actor = std::nullopt);

    // Shorthands over set_status / restore_from_archive.
    bool archive_project(qint64 proj_id);
    bool move_to_archive(qint64 proj_id);
    bool mark_project_won(qint64 proj_id);
    bool restore_project(qint64 proj_id);

    // Runs work(session) in a session of this store's factory and commits;
    // rolls back, logs and rethrows on failure.
    template <typename Work> auto session_scope(Work &&work);
    // Sets the non-empty values of `updates` on the project.
    static void _apply_updates_safe(Project &project, const QVariantMap &updates);

private:
    // The active projects past this row's (created_at, id) are read on
    // another thread at the same time as those up to it.
    struct ActiveSplit {
        QVariant created_at; // as stored
        qint64 id = 0;
        qsizetype rows = 0; // of the whole list
    };

    QList<Project> read_projects(db::Session &session, bool include_archived) const;
    QList<Project> read_active_projects(db::Session &session) const;
    void remember_active_split(const QList<Project> &active) const;
    void log_event_safe(
        db::Session &session, const Project &project, const QString &event_type, const QVariantMap &meta = {});
    void notify(const QSet<QString> &tables, const QString &source);
    static void log_transaction_failure(const std::exception &e);

    db::SessionFactory m_factory;
    QString m_db_label;
    CycleCache<QList<Project>, bool> m_cache;
    mutable QMutex m_notifier_mutex;
    ChangeNotifier m_notifier;
    // The middle row of the last read of the active projects, if it was long
    // enough to read in two parts.
    mutable QMutex m_split_mutex;
    mutable std::optional<ActiveSplit> m_active_split;
};

template <typename Work> auto ProjectModel::session_scope(Work &&work)
{
    db::Session session = m_factory.open();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work, db::Session &>>) {
            std::forward<Work>(work)(session);
            session.commit();
        } else {
            auto result = std::forward<Work>(work)(session);
            session.commit();
            return result;
        }
    } catch (const std::exception &e) {
        log_transaction_failure(e);
        try {
            session.rollback();
        } catch (const std::exception &) {
            // the session's end rolls back what is left
        }
        throw;
    }
}

} // namespace vy
