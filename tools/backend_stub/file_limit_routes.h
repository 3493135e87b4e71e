#pragma once

// Document files that no real server should send, for the limits every
// download is held to (no token asked for; every request recorded):
//   GET /files/endless/{name}             200, chunked, 64 KiB pieces until the
//        client gives up; ?pace_ms=N waits N ms before each piece after the first
//   GET /files/oversized/{bytes}/{name}   200 announcing Content-Length {bytes}
//        and sending that many, made as they go (nothing of that size is held)
// Both name {name} in a Content-Disposition header.

#include <functional>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vy::stub {

// False when the path is neither. pause(ms) waits and gives false once the
// stand-in is stopping.
bool file_limit_route(const httplib::Request &req, httplib::Response &res,
    const std::function<void(const httplib::Request &)> &record, const std::function<bool(int)> &pause);

} // namespace vy::stub
