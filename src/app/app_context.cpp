#include "app/app_context.h"

#include "log/log.h"

namespace vy {

AppContext::AppContext(QObject *parent)
    : AppContextBase("AppContext", parent)
{
    VY_LOG_INFO("AppContext::AppContext — создание контекста приложения");
    try {
        init_local_workspace();
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("AppContext::AppContext failed: {}", e.what());
    }
}

void AppContext::_on_database_changed(const QString &, const QString &)
{
    // The window learns of the switch from db_changed itself; nothing is emitted here.
    if (!is_org_connected())
        adopt_local_file();
}

void AppContext::shutdown()
{
    VY_LOG_INFO("AppContext shutdown: stopping timers and background workers");
    dispose_local_engine();
}

} // namespace vy
