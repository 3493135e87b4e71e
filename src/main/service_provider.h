#pragma once

#include <memory>

class QMainWindow;

namespace vy {

class AppContextBase;

// What differs between the editions at start-up: which context and which main
// window are built. The local database is opened the same way for both.
class ServiceProvider {
public:
    virtual ~ServiceProvider() = default;

    // Opens the guest local database; never throws (failures are logged).
    virtual void init_db();
    virtual std::unique_ptr<AppContextBase> create_context() = 0;
    virtual std::unique_ptr<QMainWindow> create_main_window(AppContextBase &app_context) = 0;
};

class ServerServiceProvider final : public ServiceProvider {
public:
    std::unique_ptr<AppContextBase> create_context() override;
    std::unique_ptr<QMainWindow> create_main_window(AppContextBase &app_context) override;
};

class LocalServiceProvider final : public ServiceProvider {
public:
    std::unique_ptr<AppContextBase> create_context() override;
    std::unique_ptr<QMainWindow> create_main_window(AppContextBase &app_context) override;
};

// A new provider for the running edition on every call.
std::unique_ptr<ServiceProvider> get_service_provider();

} // namespace vy
