#pragma once

// What the stand-in's route files share: cpp-httplib, included the same way
// by each of them (the macro changes the library's inline code, so every file
// of one program must agree), and the JSON answers.

// Small answers go out at once: without this each answer waits for the
// client's delayed acknowledgement (tens of milliseconds per request).
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>

namespace vy::stub {

using Json = nlohmann::ordered_json;

inline void reply(httplib::Response &res, int status, const Json &body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The error answer of the backend's framework: {"detail": text}.
inline void detail(httplib::Response &res, int status, const std::string &text)
{
    reply(res, status, Json { { "detail", text } });
}

} // namespace vy::stub
