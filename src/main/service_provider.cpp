/*
 * Supplies the start-up sequence with the context and main window that belong to the running
 * edition. get_service_provider picks the provider, and the caller owns each object it gets back.
 */
#include "main/service_provider.h"

#include "app/app_context.h"
#include "app/app_context_local.h"
#include "platform/edition.h"
#include "app/local_db_context.h"
#include "ui/main_window.h"
#include "ui/main_window_single.h"

namespace vy {

void ServiceProvider::init_db()
{
    // The qualifier is needed: a plain init_db() would find this method first and recurse without
    // end.
    vy::init_db();
}

std::unique_ptr<AppContextBase> ServerServiceProvider::create_context()
{
    return std::make_unique<AppContext>();
}

std::unique_ptr<QMainWindow> ServerServiceProvider::create_main_window(AppContextBase &app_context)
{
    return std::make_unique<MainWindow>(app_context);
}

std::unique_ptr<AppContextBase> LocalServiceProvider::create_context()
{
    return std::make_unique<AppContextLocal>();
}

std::unique_ptr<QMainWindow> LocalServiceProvider::create_main_window(AppContextBase &app_context)
{
    return std::make_unique<MainWindowSingle>(app_context);
}

std::unique_ptr<ServiceProvider> get_service_provider()
{
    // Any edition other than SINGLE gets the server provider.
    if (get_edition() == Edition::SINGLE)
        return std::make_unique<LocalServiceProvider>();
    return std::make_unique<ServerServiceProvider>();
}

} // namespace vy
