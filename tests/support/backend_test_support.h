#pragma once

#include "modules/core/backend_errors.h"
#include "test_support.h"
#include "modules/core/http_transport.h"

#include <optional>

namespace vy::test {

// Lets the backend client talk to the stand-in on the loopback address in
// plain HTTP, outside the release build mode.
struct LocalBackendEnv {
    EnvGuard allow_local { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    EnvGuard build_mode { "VY_ENV", std::nullopt };
};

// The transport failure that a backend connection error replaced, if any.
inline std::optional<http::TransportError::Kind> cause_kind(const BackendError &e)
{
    try {
        if (e.cause())
            std::rethrow_exception(e.cause());
    } catch (const http::TransportError &t) {
        return t.kind();
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace vy::test
