#pragma once

// The procurement search part of the backend stand-in.
//
//   PUT    /__stub/purchases       a JSON list of purchases (or {"items": [...]}) replaces
//                                  the sample catalogue of 120; "{stub}" in any text
//                                  becomes the stand-in's own base address
//   DELETE /__stub/purchases       back to the sample catalogue
//   POST /api/v1/purchase-search/search          50 a page ("PageNumber"), every "Text"
//                                                term found in the title (any case)
//   GET  /api/v1/purchase-search/details?purchase_id=   the purchase's card
//   GET  /api/v1/purchase-search/{id}                   the same, the older path
//   GET  /api/eis/purchase/docs/download?url=           the bytes of a /files/ address of
//                                                this stand-in, with a Content-Disposition
//   GET  /files/{name}             a document, without any token; query variants:
//        redirect=relative|other-host|file|ftp|loop   a 302 to /files/{name}, to the same
//                                  file under "localhost", to file:, to ftp:, to itself
//        disposition=TEXT          that Content-Disposition header
//        status=N                  that status with a short text body
// The search, card and proxy routes need a signed-in token; scripted answers
// (/__stub/script) come first and every request is recorded.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vy::stub {

// What the routes borrow from the stand-in.
struct RouteHooks {
    std::function<void(const httplib::Request &)> record;
    // Serves the scripted answer queued for the request, if any; true then.
    std::function<bool(const httplib::Request &, httplib::Response &)> scripted;
    // True for a signed-in bearer token; otherwise the 401 answer is written.
    std::function<bool(const httplib::Request &, httplib::Response &)> signed_in;
    std::string base_url; // "http://127.0.0.1:PORT" (https with tls)
};

class PurchaseSearchRoutes {
public:
    // True when the request was one of these routes and has its answer.
    bool handle(const httplib::Request &req, httplib::Response &res, const RouteHooks &hooks);
    // Back to the sample catalogue.
    void reset();

private:
    // None: back to the sample catalogue.
    void set_purchases(std::optional<nlohmann::ordered_json> purchases);
    // The catalogue as served, "{stub}" replaced; made again only when the
    // list or the address changes, and shared with the requests reading it.
    std::shared_ptr<const nlohmann::ordered_json> catalogue(const std::string &base_url) const;
    void search(const httplib::Request &req, httplib::Response &res, const std::string &base_url) const;
    void card(const std::string &id, httplib::Response &res, const std::string &base_url) const;
    void proxy(const httplib::Request &req, httplib::Response &res, const std::string &base_url) const;

    mutable std::mutex m_mutex;
    std::optional<nlohmann::ordered_json> m_purchases; // none: the sample catalogue
    mutable std::shared_ptr<const nlohmann::ordered_json> m_served; // none: not made yet
    mutable std::string m_served_base; // the address m_served was made for
};

} // namespace vy::stub
