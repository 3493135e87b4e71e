#pragma once

#include <functional>
#include <memory>

namespace vy {

class ServiceProvider;
using ServiceProviderFactory = std::function<std::unique_ptr<ServiceProvider>()>;

// The main sequence shared by both executables; returns the process status:
// the event loop's exit code, or non-zero when the start failed.
int run_entry_point(int argc, char **argv);
// The same with another source of the edition's provider (tests).
int run_entry_point(int argc, char **argv, const ServiceProviderFactory &make_provider);

} // namespace vy
