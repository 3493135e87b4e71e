#pragma once

// What the project form asks of the widget that opened it: the calendar page,
// or any page that offers the same. A parent that does not implement it still
// gets a working form; the duplicate check then uses the context's store and
// cannot hand a duplicate over for editing.

#include "modules/project/project_records.h"

#include <optional>

namespace vy {

class ProjectModel;

class ProjectFormHost {
public:
    virtual ~ProjectFormHost() = default;

    // The store the form looks purchase numbers up in; null: the application
    // context's store.
    virtual ProjectModel *project_model() = 0;

    // Opens the existing project in the form in edit mode and saves it: true
    // when saved, false when not, nothing after a failure.
    virtual std::optional<bool> _edit_project(const Project &project) = 0;
};

} // namespace vy
