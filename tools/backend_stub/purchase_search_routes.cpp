/*
 * Serves a purchase search over one JSON list, either the built-in sample or a list put in through
 * a control route. A request passes the control route, the test whether the path belongs here, the
 * recording, the scripted answers, the plain files and the session check, in that order, before it
 * reaches search, card or download proxy. Search and card read one cached copy of the list with
 * the base address filled in. A mutex guards that cache and its source, and readers hold a shared
 * pointer, so a list replaced meanwhile does not disturb them.
 */
#include "purchase_search_routes.h"

#include "stub_http.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <vector>

namespace vy::stub {

namespace {

constexpr int kPageSize = 50;
// At 50 a page the sample fills two pages and leaves 20 rows for a third.
constexpr int kSampleSize = 120;

// Lower case for ASCII and the Russian alphabet in UTF-8, enough for matching titles.
std::string fold_case(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because the comparisons with 0x80 and 0xD0 would fail on a negative char.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(std::tolower(c));
            continue;
        }
        if (i + 1 < s.size()) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            // The lower-case letter has the same lead byte here: А (D0 90) becomes а (D0 B0).
            if (c == 0xD0 && d >= 0x90 && d <= 0x9F) { // А..П
                out += static_cast<char>(0xD0);
                out += static_cast<char>(d + 0x20);
                ++i;
                continue;
            }
            // In this half of the alphabet the lead byte changes too: Р (D0 A0) becomes р (D1 80).
            if (c == 0xD0 && d >= 0xA0 && d <= 0xAF) { // Р..Я
                out += static_cast<char>(0xD1);
                out += static_cast<char>(d - 0x20);
                ++i;
                continue;
            }
            // Ё lies outside both ranges and needs its own pair, D1 91.
            if (c == 0xD0 && d == 0x81) { // Ё
                out += static_cast<char>(0xD1);
                out += static_cast<char>(0x91);
                ++i;
                continue;
            }
        }
        // Other bytes are copied one at a time, so small Russian letters, other scripts and a
        // cut-off last character pass through unchanged.
        out += static_cast<char>(c);
    }
    return out;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would match
    // everywhere.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// "{stub}" in every text of a value becomes the base address.
Json with_base(const Json &value, const std::string &base_url)
{
    if (value.is_string())
        return replace_all(value.get<std::string>(), "{stub}", base_url);
    if (value.is_array() || value.is_object()) {
        // Works on a copy and goes down through nested lists and objects. Only values are changed;
        // object keys stay as they are.
        Json out = value;
        for (auto &item : out)
            item = with_base(item, base_url);
        return out;
    }
    return value;
}

std::string two_digits(int n)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", n % 100);
    return buf;
}

// All fields follow from n, so the same n gives the same purchase and tests can work out what to
// expect. For n = 1 the number is 0373200000126000001, the price 162345.5, the law 44-ФЗ and the
// publication date 2026-02-02. Links keep the "{stub}" mark, because the base address is not known
// here.
Json sample_purchase(int n)
{
    static const std::vector<std::string> subjects
        = { "Поставка бумаги офисной", "Поставка микротома ротационного", "Расходные материалы для лаборатории",
              "Ремонт кровли здания", "Поставка картриджей для принтеров", "Оказание услуг по уборке помещений" };
    static const std::vector<std::string> procedures
        = { "Электронный аукцион", "Запрос котировок", "Конкурс", "Единственный поставщик" };
    static const std::vector<std::string> statuses = { "Подача заявок", "Работа комиссии", "Завершены" };
    char number[32];
    std::snprintf(number, sizeof number, "0373200000126%06d", n);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const int day = 1 + n % 28;
    const std::string month = two_digits(1 + n % 12);
    const long long price = 150000LL + 12345LL * n;
    // Law, status and winner all hang on n % 3: a multiple of three is under 223-ФЗ and still
    // takes bids, while a remainder of two is under 44-ФЗ, finished and has a winner.
    const bool law44 = n % 3 != 0;
    Json p = Json::object();
    p["id"] = id;
    p["title"] = subjects[n % subjects.size()] + " № " + std::to_string(n);
    p["law"] = law44 ? "44-ФЗ" : "223-ФЗ";
    p["procedure"] = procedures[n % procedures.size()];
    p["status"] = statuses[n % statuses.size()];
    p["price"] = price + (n % 2 ? 0.5 : 0.0);
    p["publish_date"] = "2026-" + month + "-" + two_digits(day) + "T09:30:00+03:00";
    p["participants"] = n % 5;
    p["winner"] = n % 3 == 2 ? Json("ООО «Поставщик " + std::to_string(n) + "»") : Json(nullptr);
    p["link"] = "{stub}/purchase-card/" + std::string(number);
    p["notification_number"] = number;
    p["initial_sum"] = price + (n % 2 ? 0.5 : 0.0);
    // The same instant as publish_date: 09:30 at +03:00 is 06:30 UTC.
    p["publication_date_time_utc"] = "2026-" + month + "-" + two_digits(day) + "T06:30:00Z";
    // Deadlines stay in the month of publication and stop at the 28th, a day that exists in every
    // month. Day 10 gives 20, 22 and 24; day 25 gives 28 for all three.
    p["application_deadline"] = "2026-" + month + "-" + two_digits(std::min(day + 10, 28)) + "T10:00:00+03:00";
    p["commission_deadline"] = "2026-" + month + "-" + two_digits(std::min(day + 12, 28)) + "T10:00:00+03:00";
    // Every fourth purchase has no auction date, so the null case turns up too.
    p["auction_date_time"]
        = n % 4 ? Json("2026-" + month + "-" + two_digits(std::min(day + 14, 28)) + "T12:00:00+03:00") : Json(nullptr);
    p["organizer_name"] = "ГБУЗ «Городская больница № " + std::to_string(n % 17 + 1) + "»";
    // For n from 1 to 120 the sum keeps five digits, so the whole stays ten digits long.
    p["organizer_inn"] = "77070" + std::to_string(83893 + n);
    p["is_smp"] = n % 2 == 0;
    p["lots"] = Json::array({ Json { { "title", p["title"] }, { "price", p["initial_sum"] } } });
    // Three kinds of link: a file name in the path, a file name given only in the query, and a
    // document without an address.
    p["docs"] = Json::array({
        Json { { "url", "{stub}/files/" + std::string(number) + "/report.pdf" }, { "file_name", "Извещение.pdf" } },
        Json { { "url", "{stub}/files/" + std::string(number) + "/spec?name=%D0%A2%D0%97.docx" },
            { "file_name", "ТЗ.docx" } },
        Json { { "url", "" }, { "file_name", "Проект контракта.docx" } },
    });
    p["eis_link"]
        = "https://zakupki.gov.ru/epz/order/notice/ea20/view/common-info.html?regNumber=" + std::string(number);
    return p;
}

// The sample purchases, made once: every request reads the same list.
const Json &sample_catalogue()
{
    static const Json all = [] {
        Json list = Json::array();
        for (int n = 1; n <= kSampleSize; ++n)
            list.push_back(sample_purchase(n));
        return list;
    }();
    return all;
}

// The fields of a search row. A card gives the whole item, so a field left out here can still be
// read there.
const std::vector<std::string> &search_keys()
{
    static const std::vector<std::string> keys
        = { "id", "title", "law", "procedure", "status", "price", "publish_date", "participants", "winner", "link" };
    return keys;
}

// An id that is not text is compared in its JSON form, so a purchase stored with the number 7 is
// found as "7". Without an id the result is empty, which card never matches.
std::string id_text(const Json &item)
{
    if (!item.is_object() || !item.contains("id"))
        return {};
    const Json &id = item["id"];
    return id.is_string() ? id.get<std::string>() : id.dump();
}

std::string last_segment(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The decoded query parameters of an address.
std::multimap<std::string, std::string> query_of(const std::string &url)
{
    std::multimap<std::string, std::string> out;
    const size_t q = url.find('?');
    if (q == std::string::npos)
        return out;
    httplib::detail::parse_query_text(url.substr(q + 1), out);
    return out;
}

// The query picks the behaviour: status wins over redirect, and redirect over a plain answer,
// which may carry a given Content-Disposition.
void serve_file(const httplib::Request &req, httplib::Response &res, const std::string &base_url)
{
    // handle has already checked the prefix, so the cut stays inside the path.
    const std::string name = req.path.substr(std::string("/files/").size());
    if (req.has_param("status")) {
        res.status = std::atoi(req.get_param_value("status").c_str());
        res.set_content("status " + std::to_string(res.status), "text/plain");
        return;
    }
    if (req.has_param("redirect")) {
        const std::string kind = req.get_param_value("redirect");
        std::string location;
        // The relative and other-host kinds drop the query, so following them ends at the plain
        // file. An unknown kind falls to the last branch and points back to the requested address,
        // query included, so following it goes round without end.
        if (kind == "relative")
            location = "/files/" + name;
        else if (kind == "other-host")
            location = replace_all(base_url, "127.0.0.1", "localhost") + "/files/" + name;
        else if (kind == "file")
            location = "file:///etc/passwd";
        else if (kind == "ftp")
            location = "ftp://127.0.0.1/" + name;
        else
            location = req.target;
        res.status = 302;
        res.set_header("Location", location);
        return;
    }
    if (req.has_param("disposition"))
        res.set_header("Content-Disposition", req.get_param_value("disposition"));
    res.status = 200;
    res.set_content("Vornaly stand-in document " + name, "application/octet-stream");
}

} // namespace

void PurchaseSearchRoutes::reset()
{
    set_purchases(std::nullopt);
}

// List and cache change under one lock, so no reader can pair a new list with old links. Without a
// value the built-in sample is used again.
void PurchaseSearchRoutes::set_purchases(std::optional<Json> purchases)
{
    std::lock_guard lock(m_mutex);
    m_purchases = std::move(purchases);
    m_served.reset();
}

// Fills in the base address once and keeps the result until the list is replaced or another base
// address is asked for. The pointer returned is read without the lock: the list behind it is
// const, and a replacement builds a new one.
std::shared_ptr<const Json> PurchaseSearchRoutes::catalogue(const std::string &base_url) const
{
    std::lock_guard lock(m_mutex);
    if (!m_served || m_served_base != base_url) {
        m_served = std::make_shared<const Json>(with_base(m_purchases ? *m_purchases : sample_catalogue(), base_url));
        m_served_base = base_url;
    }
    return m_served;
}

bool PurchaseSearchRoutes::handle(const httplib::Request &req, httplib::Response &res, const RouteHooks &hooks)
{
    const std::string &m = req.method;
    const std::string &p = req.path;
    // Handled before the recording and the session check, so changing the list leaves no trace in
    // the request log and needs no account.
    if (p == "/__stub/purchases") {
        if (m == "DELETE") {
            set_purchases(std::nullopt);
            res.status = 204;
            return true;
        }
        Json wanted = Json::parse(req.body, nullptr, false);
        // An object holding "items", such as a saved search answer, is accepted as well as a bare
        // list.
        if (wanted.is_object() && wanted.contains("items"))
            wanted = wanted["items"];
        if (m != "PUT" || !wanted.is_array()) {
            detail(res, 400, "purchases needs PUT with a JSON list");
            return true;
        }
        set_purchases(std::move(wanted));
        res.status = 204;
        return true;
    }
    // "/files/execution/" belongs to the contracts' execution documents.
    const bool files = p.rfind("/files/", 0) == 0 && p.rfind("/files/execution/", 0) != 0;
    const bool ours = files || p.rfind("/api/v1/purchase-search/", 0) == 0 || p == "/api/eis/purchase/docs/download";
    if (!ours)
        return false;
    // Recorded before an answer is chosen, so scripted and refused requests are logged too.
    hooks.record(req);
    // A scripted answer comes before the built-in ones and before the session check, so it also
    // reaches a request without a session.
    if (hooks.scripted(req, res))
        return true;
    if (files) {
        if (m != "GET") {
            detail(res, 405, "Method Not Allowed");
            return true;
        }
        serve_file(req, res, hooks.base_url);
        return true;
    }
    if (!hooks.signed_in(req, res))
        return true;
    if (m == "POST" && p == "/api/v1/purchase-search/search") {
        search(req, res, hooks.base_url);
        return true;
    }
    // A missing purchase_id reads as empty text, which card answers with 404.
    if (m == "GET" && p == "/api/v1/purchase-search/details") {
        card(req.get_param_value("purchase_id"), res, hooks.base_url);
        return true;
    }
    if (m == "GET" && p == "/api/eis/purchase/docs/download") {
        proxy(req, res, hooks.base_url);
        return true;
    }
    // Tried after the fixed paths, because the pattern also fits "details" and "search". GET on
    // "search" is shut out by name and ends in the 404 below.
    static const std::regex old_card("^/api/v1/purchase-search/([^/]+)$");
    std::smatch match;
    if (m == "GET" && std::regex_match(p, match, old_card) && match[1].str() != "search") {
        card(match[1].str(), res, hooks.base_url);
        return true;
    }
    // The path belongs here even if nothing fits it, so the answer is a 404 and not a false.
    detail(res, 404, "Not Found");
    return true;
}

void PurchaseSearchRoutes::search(
    const httplib::Request &req, httplib::Response &res, const std::string &base_url) const
{
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        detail(res, 422, "a JSON object is required");
        return;
    }
    // A page that is missing, not a whole number or below 1 counts as page 1.
    int page = 1;
    if (body.contains("PageNumber") && body["PageNumber"].is_number_integer())
        page = std::max(1, body["PageNumber"].get<int>());
    // Terms are folded like the titles, so case does not matter. Empty ones are dropped.
    std::vector<std::string> terms;
    if (body.contains("Text") && body["Text"].is_array()) {
        for (const Json &t : body["Text"]) {
            if (t.is_string() && !t.get<std::string>().empty())
                terms.push_back(fold_case(t.get<std::string>()));
        }
    }
    Json found = Json::array();
    const std::shared_ptr<const Json> served = catalogue(base_url);
    for (const Json &item : *served) {
        // An item without a text title counts as having an empty one: it is found when there are
        // no terms and missed otherwise.
        const std::string title
            = item.is_object() && item.contains("title") && item["title"].is_string() ? fold_case(item["title"]) : "";
        // A title must contain all terms, in any order. With no terms this is true for each item
        // and the whole list is found.
        const bool all = std::all_of(
            terms.begin(), terms.end(), [&](const std::string &t) { return title.find(t) != std::string::npos; });
        if (all)
            found.push_back(item);
    }
    Json items = Json::array();
    // Page 3 of the full sample starts at 100 and gives rows 100 to 119; page 4 starts at 150,
    // past the end, and gives an empty list. The cast comes before the multiplication so that a
    // large page number does not overflow int.
    const size_t from = static_cast<size_t>(page - 1) * kPageSize;
    for (size_t i = from; i < found.size() && i < from + kPageSize; ++i) {
        const Json &item = found[i];
        // A list put in by hand may hold things that are not objects; they pass through as they
        // are.
        if (!item.is_object()) {
            items.push_back(item);
            continue;
        }
        Json row = Json::object();
        // A field the item lacks is left out of the row, not set to null.
        for (const std::string &key : search_keys()) {
            if (item.contains(key))
                row[key] = item[key];
        }
        items.push_back(std::move(row));
    }
    // The total counts all matches, not just this page, so a client can work out the number of
    // pages.
    reply(res, 200, Json { { "items", items }, { "page_number", page }, { "total_count", found.size() } });
}

void PurchaseSearchRoutes::card(const std::string &id, httplib::Response &res, const std::string &base_url) const
{
    const std::shared_ptr<const Json> served = catalogue(base_url);
    for (const Json &item : *served) {
        if (!id.empty() && id_text(item) == id) {
            reply(res, 200, item);
            return;
        }
    }
    detail(res, 404, "Not Found");
}

// Makes the document here instead of fetching the address. For a path without percent-encoding the
// bytes equal those of a direct download.
void PurchaseSearchRoutes::proxy(const httplib::Request &req, httplib::Response &res, const std::string &base_url) const
{
    const std::string url = req.get_param_value("url");
    const std::string path = url.substr(0, url.find('?'));
    std::string local;
    for (const std::string &host : { base_url, replace_all(base_url, "127.0.0.1", "localhost") }) {
        if (path.rfind(host + "/files/", 0) == 0)
            local = path.substr(host.size() + std::string("/files/").size());
    }
    // Another host, a path outside "/files/" and a bare "/files/" all end here.
    if (local.empty()) {
        detail(res, 404, "Документ не найден");
        return;
    }
    // This is the query inside the wanted address, not that of the request itself. Of its
    // parameters only disposition has an effect; without it the name is the last path segment,
    // such as report.pdf.
    const auto query = query_of(url);
    const auto disposition = query.find("disposition");
    res.status = 200;
    res.set_header("Content-Disposition",
        disposition != query.end() ? disposition->second : "attachment; filename=\"" + last_segment(local) + "\"");
    res.set_content("Vornaly stand-in document " + local, "application/octet-stream");
}

} // namespace vy::stub
