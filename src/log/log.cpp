#include "log/log.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace vy::log {

spdlog::logger &logger()
{
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto lg = std::make_shared<spdlog::logger>("vornaly", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        lg->set_level(spdlog::level::info);
        return lg;
    }();
    return *instance;
}

} // namespace vy::log
