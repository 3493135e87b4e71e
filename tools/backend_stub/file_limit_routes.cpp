/*
 * Streams both kinds of download from one block of repeating letters that the content providers
 * share. A matching request is recorded first, then the headers are set and a provider is
 * installed, which the HTTP library calls repeatedly for the body. Both providers ask pause before
 * they write, and a false from the pause or from the write ends the transfer.
 */
#include "file_limit_routes.h"

#include "stub_http.h"

#include <memory>
#include <regex>
#include <string>

namespace vy::stub {

namespace {

constexpr size_t kPiece = 64 * 1024;

// Built on the first call and shared from then on; the pointer copied into a provider keeps the
// block alive while the answer is sent.
std::shared_ptr<const std::string> piece()
{
    static const auto shared = [] {
        std::string bytes(kPiece, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char('a' + i % 26);
        return std::make_shared<const std::string>(std::move(bytes));
    }();
    return shared;
}

void name_the_file(httplib::Response &res, const std::string &encoded_name)
{
    res.set_header(
        "Content-Disposition", "attachment; filename=\"" + httplib::detail::decode_url(encoded_name, false) + "\"");
}

} // namespace

bool file_limit_route(const httplib::Request &req, httplib::Response &res,
    const std::function<void(const httplib::Request &)> &record, const std::function<bool(int)> &pause)
{
    static const std::regex endless_route("^/files/endless/([^/]+)$");
    // At most 15 digits keeps the number within what stoull can hold, so it cannot throw below.
    static const std::regex oversized_route("^/files/oversized/([0-9]{1,15})/([^/]+)$");
    const std::string raw = req.target.substr(0, req.target.find('?'));
    std::smatch match;
    if (req.method != "GET")
        return false;
    if (std::regex_match(raw, match, endless_route)) {
        record(req);
        // Negative or non-numeric text gives 0, that is, no wait.
        const int pace = req.has_param("pace_ms") ? std::max(0, std::atoi(req.get_param_value("pace_ms").c_str())) : 0;
        res.status = 200;
        name_the_file(res, match[1].str());
        res.set_chunked_content_provider(
            "application/octet-stream", [pause, pace, bytes = piece()](size_t offset, httplib::DataSink &sink) {
                // The offset is 0 only on the first call, so the first piece goes out without the
                // pace.
                return pause(offset > 0 ? pace : 0) && sink.write(bytes->data(), bytes->size());
            });
        return true;
    }
    if (std::regex_match(raw, match, oversized_route)) {
        record(req);
        const size_t total = size_t(std::stoull(match[1].str()));
        res.status = 200;
        name_the_file(res, match[2].str());
        res.set_content_provider(total, "application/octet-stream",
            [pause, bytes = piece()](size_t offset, size_t length, httplib::DataSink &sink) {
                // Continues the pattern wherever the last write ended: offset 70000 gives start
                // 4464 and at most 61072 bytes, up to the end of the block. The library calls
                // again for the rest.
                const size_t start = offset % kPiece;
                return pause(0) && sink.write(bytes->data() + start, std::min(length, kPiece - start));
            });
        return true;
    }
    return false;
}

} // namespace vy::stub
