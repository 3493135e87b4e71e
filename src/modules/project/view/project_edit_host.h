#pragma once

// What the project edit entry (open_project_edit_dialog) asks of the widget
// it is started from, beyond the parent's editor: a widget offers an
// operation by implementing its interface, and the entry tests for it with
// dynamic_cast. The parent's editor itself is ProjectFormHost::_edit_project.

#include "storage/session.h"

#include <optional>

namespace vy {

// A widget with a hover tool tip of its own (the calendar's month view),
// hidden before a form opens over it.
class TooltipHider {
public:
    virtual ~TooltipHider() = default;
    virtual void hide_tooltip() = 0;
};

// A page that keeps a workspace session factory of its own (one without an
// application context); the edit entry then saves through a store on it.
class SessionFactoryHolder {
public:
    virtual ~SessionFactoryHolder() = default;
    virtual std::optional<db::SessionFactory> own_session_factory() const = 0;
};

} // namespace vy
