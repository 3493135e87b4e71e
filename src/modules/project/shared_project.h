#pragma once

// A project held by reference into an immutable list that others share: the
// calendar's day maps file every project under up to five days, and a copy
// per day made the maps cost more than the list itself. Reads as a
// `const Project &` wherever one is expected, so code that walks a day's
// projects stays as it was.

#include "modules/project/project_records.h"

#include <QList>
#include <memory>

namespace vy {

class SharedProject {
public:
    // A project of its own (a list made by hand, as tests and the optimistic
    // edits of a page make them): one copy, held alone.
    SharedProject(const Project &project) // NOLINT(google-explicit-constructor): a day list reads as projects
        : m_project(std::make_shared<const Project>(project))
    {
    }
    SharedProject(Project &&project) // NOLINT(google-explicit-constructor)
        : m_project(std::make_shared<const Project>(std::move(project)))
    {
    }

    // The project at `index` of `projects`, which the result keeps alive;
    // nothing is copied. The list is immutable, so the address stays valid.
    static SharedProject in(const std::shared_ptr<const QList<Project>> &projects, qsizetype index)
    {
        return SharedProject(std::shared_ptr<const Project>(projects, &projects->at(index)));
    }

    operator const Project &() const { return *m_project; } // NOLINT(google-explicit-constructor)
    const Project &get() const { return *m_project; }
    const Project &operator*() const { return *m_project; }
    const Project *operator->() const { return m_project.get(); }

private:
    explicit SharedProject(std::shared_ptr<const Project> project)
        : m_project(std::move(project))
    {
    }

    std::shared_ptr<const Project> m_project; // never null
};

// A day list of the given projects, all held by one shared copy of the list.
inline QList<SharedProject> shared_projects(const QList<Project> &projects)
{
    const auto shared = std::make_shared<const QList<Project>>(projects);
    QList<SharedProject> out;
    out.reserve(shared->size());
    for (qsizetype i = 0; i < shared->size(); ++i)
        out.append(SharedProject::in(shared, i));
    return out;
}

// The projects of a day list as plain records, for code that keeps or hands on
// a list of its own (a popup's rows, a dialog's choice).
inline QList<Project> plain_projects(const QList<SharedProject> &shared)
{
    QList<Project> out;
    out.reserve(shared.size());
    for (const SharedProject &p : shared)
        out.append(p.get());
    return out;
}

} // namespace vy

// A shared pointer moves by a plain copy of its bytes.
Q_DECLARE_TYPEINFO(vy::SharedProject, Q_RELOCATABLE_TYPE);
