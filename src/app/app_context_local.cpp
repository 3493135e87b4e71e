/*
 * Keeps the workspace on the local SQLite file, following each file switch.
 */
#include "app/app_context_local.h"

#include "log/log.h"

namespace vy {

AppContextLocal::AppContextLocal(QObject *parent)
    : AppContextBase("AppContextLocal", parent)
{
    VY_LOG_INFO("AppContextLocal::AppContextLocal — создание контекста приложения");
    try {
        // A failure is only logged, so the object may exist with its models and factories unset.
        init_local_workspace();
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("AppContextLocal::AppContextLocal failed: {}", e.what());
    }
}

void AppContextLocal::_on_database_changed(const QString &, const QString &)
{
    // Announced only after the models have moved.
    if (adopt_local_file())
        Q_EMIT on_workspace_db_changed(*workspace_session_factory);
}

void AppContextLocal::shutdown()
{
    dispose_local_engine();
}

} // namespace vy
