#pragma once

#include "modules/core/backend_errors.h"
#include "modules/core/http_transport.h"

#include <optional>

namespace vy::test {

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
