#pragma once

// A database that stops answering and comes back, as a stopped server or a
// broken network does: while it is down every new connection of the engine
// fails. Going down closes the connections idle on the calling thread; those
// idle on other threads close at their thread's next use, so every read and
// write after go_down() needs a new connection and fails.

#include "storage/engine.h"

#include <QSqlDatabase>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace vy::test {

class DatabaseOutage {
public:
    explicit DatabaseOutage(db::EnginePtr engine)
        : m_engine(std::move(engine))
        , m_down(std::make_shared<std::atomic<bool>>(false))
    {
        // The engine keeps its hooks; once this object is gone the hook lets everything through.
        m_engine->add_connect_hook([down = m_down](QSqlDatabase &) {
            if (down->load())
                throw std::runtime_error("could not connect to server: Connection refused");
        });
    }
    ~DatabaseOutage() { m_down->store(false); }
    DatabaseOutage(const DatabaseOutage &) = delete;
    DatabaseOutage &operator=(const DatabaseOutage &) = delete;

    void go_down()
    {
        m_down->store(true);
        m_engine->dispose();
    }
    void come_back() { m_down->store(false); }

private:
    db::EnginePtr m_engine;
    std::shared_ptr<std::atomic<bool>> m_down;
};

} // namespace vy::test
