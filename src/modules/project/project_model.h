#pragma once

#include "app/db/session.h"

#include <utility>

namespace vy {

// Start-up stand-in: holds its session factory until the store is built.
class ProjectModel {
public:
    explicit ProjectModel(db::SessionFactory factory) : m_factory(std::move(factory)) {}
    const db::SessionFactory &session_factory() const { return m_factory; }

private:
    db::SessionFactory m_factory;
};

} // namespace vy
