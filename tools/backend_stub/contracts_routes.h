#pragma once

// Default answers of the contract endpoints, for running the server edition
// by hand and for tests that need no odd answer (those script their own):
//   POST /api/v1/contracts/resolve-reestr-number   a registry number, end date
//        and amounts made from the body's purchase_number (session needed)
//   GET  /api/v1/contracts/{n}/execution/docs       three documents, two served
//        below and one unavailable (session needed)
//   GET  /files/execution/{n}/{doc}                 the document's bytes with a
//        Content-Disposition file name; no token asked for, as the registry's
//        own file addresses ask for none

#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vy::stub {

// False when the path is none of the above. base_url is the stand-in's own
// address (for the document links); signed_in answers 401 and gives false for
// a request without a session.
bool contracts_route(const httplib::Request &req, httplib::Response &res, const std::string &base_url,
    const std::function<bool()> &signed_in);

// The bytes the document path serves for a contract's document.
std::string execution_document_body(const std::string &purchase_number, const std::string &doc);

} // namespace vy::stub
