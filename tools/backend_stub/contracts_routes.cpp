/*
 * Answers three contract requests from fixed data. A two-row table of documents feeds both the
 * document list and the downloads, so the uid at the end of a listed link finds its row again when
 * the link is requested. The purchase number goes into the link percent-encoded and is decoded on
 * the way back in, which keeps the bytes served equal to the size announced in the list. Nothing
 * is remembered between requests. The route function gives true once an answer stands, a refusal
 * by the session check included, and false when no route matched.
 */
#include "contracts_routes.h"

#include "stub_http.h"

#include <regex>

namespace vy::stub {

namespace {

// A piece of a path, percent-encoded but for the unreserved characters.
std::string encoded(const std::string &piece)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Taking each byte as unsigned keeps it in the range isalnum accepts and makes both hex
    // indexes run from 0 to 15. A "/" (0x2F) comes out as %2F and so cannot start a new path
    // segment.
    for (const unsigned char c : piece) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

struct ServedDoc {
    const char *id;
    const char *file_name;
    const char *title;
    const char *category;
};

// documents_of picks these rows by index, 0 for the act and 1 for the invoice, so their order
// matters.
const ServedDoc kServed[] = {
    { "act-1", "act.pdf", "Акт приёмки товара", "Документ о приёмке" },
    { "invoice-1", "invoice.pdf", "Счёт-фактура", "Счёт" },
};

// The pointer leads into the static table: it stays valid for the whole run and is not to be
// freed. Null means an unknown id.
const ServedDoc *served(const std::string &doc)
{
    for (const ServedDoc &d : kServed) {
        if (doc == d.id)
            return &d;
    }
    return nullptr;
}

Json documents_of(const std::string &number, const std::string &base_url)
{
    Json docs = Json::array();
    const std::string folder = base_url + "/files/execution/" + encoded(number) + "/";
    const ServedDoc &act = kServed[0];
    docs.push_back(Json { { "id", "doc-1" }, { "uid", act.id }, { "download_url", folder + act.id },
        { "available", true }, { "title", act.title }, { "category", act.category }, { "published_at", "2026-03-02" },
        { "size_bytes", execution_document_body(number, act.id).size() } });
    // The second one gives its date under the older key.
    const ServedDoc &invoice = kServed[1];
    docs.push_back(Json { { "id", "doc-2" }, { "uid", invoice.id }, { "download_url", folder + invoice.id },
        { "available", true }, { "title", invoice.title }, { "category", invoice.category }, { "date", "2026-03-05" },
        { "size_bytes", execution_document_body(number, invoice.id).size() } });
    // The unavailable document keeps its keys but has null for uid, link and size, so a reader
    // must cope with nulls there.
    docs.push_back(Json { { "id", "doc-3" }, { "uid", nullptr }, { "download_url", nullptr }, { "available", false },
        { "title", "Платёжное поручение" }, { "category", "Платёжный документ" }, { "published_at", "2026-03-10" },
        { "size_bytes", nullptr } });
    return docs;
}

} // namespace

// The same arguments give the same bytes, which is why documents_of can call this just to learn
// the size.
std::string execution_document_body(const std::string &purchase_number, const std::string &doc)
{
    return "%PDF-1.4\n% Vornaly stand-in execution document " + doc + " of purchase " + purchase_number + "\n%%EOF\n";
}

bool contracts_route(const httplib::Request &req, httplib::Response &res, const std::string &base_url,
    const std::function<bool()> &signed_in)
{
    static const std::regex docs_route("^/api/v1/contracts/([^/]+)/execution/docs$");
    static const std::regex file_route("^/files/execution/([^/]+)/([^/]+)$");
    const std::string &m = req.method;
    const std::string &p = req.path;
    // Numbers are matched as sent, so that an encoded "/" stays in its segment.
    const std::string raw = req.target.substr(0, req.target.find('?'));
    std::smatch match;

    // Comes before any call of signed_in, so a download works without a session.
    if (m == "GET" && std::regex_match(raw, match, file_route)) {
        // The false leaves a plus sign as it is instead of turning it into a space.
        const ServedDoc *doc = served(httplib::detail::decode_url(match[2].str(), false));
        if (doc == nullptr) {
            reply(res, 404, Json { { "detail", "Document not found" } });
            return true;
        }
        res.status = 200;
        res.set_header("Content-Disposition", std::string("attachment; filename=\"") + doc->file_name + "\"");
        res.set_content(
            execution_document_body(httplib::detail::decode_url(match[1].str(), false), doc->id), "application/pdf");
        return true;
    }
    if (m == "POST" && p == "/api/v1/contracts/resolve-reestr-number") {
        // signed_in has already written the refusal, so the request counts as handled.
        if (!signed_in())
            return true;
        // With exceptions off, a malformed body gives a discarded value; it is not an object, so
        // number stays null and the answer is 422.
        const Json body = Json::parse(req.body, nullptr, false);
        const Json number = body.is_object() ? body.value("purchase_number", Json()) : Json();
        if (!number.is_string() || number.get_ref<const std::string &>().empty()) {
            reply(res, 422, Json { { "detail", "purchase_number is required" } });
            return true;
        }
        // The registry number is the purchase number with a 2 in front: "123" gives "2123".
        reply(res, 200,
            Json { { "reestr_number", "2" + number.get<std::string>() }, { "date_end", "2027-12-31" },
                { "contract_price", 1250000.5 }, { "performance_security_amount", 62500.03 } });
        return true;
    }
    if (m == "GET" && std::regex_match(raw, match, docs_route)) {
        if (!signed_in())
            return true;
        reply(res, 200,
            Json { { "documents", documents_of(httplib::detail::decode_url(match[1].str(), false), base_url) } });
        return true;
    }
    return false;
}

} // namespace vy::stub
