/*
 * Runs an HTTP or HTTPS server inside the calling process that imitates a backend, plus a small
 * TCP listener that accepts connections and stays mute. A request goes through dispatch(): the
 * routes kept in other units get the first look, then the "/__stub/" controls, then the request is
 * logged, answered from a queued script if one fits, and otherwise handled by route() from
 * in-memory data. One mutex guards the data and the log; a second one, with a condition variable,
 * serves the pauses, so a delayed answer does not block other requests. Tests reach the same data
 * through the BackendStub methods or over HTTP through the controls. start() has to come before
 * any traffic, and stop() wakes sleeping answers before it joins the server thread.
 */
#include "backend_stub.h"

#include "contracts_routes.h"
#include "file_limit_routes.h"
#include "purchase_search_routes.h"
#include "stub_http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vy::stub {

namespace {

// The parameter of the lambda is unsigned char because std::tolower is undefined for negative
// values, which plain char can give for UTF-8 bytes. Used to make e-mail, header name and edition
// lookups ignore case.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// UTC time to the second, such as 2024-05-01T08:30:00Z. gmtime_r writes into a local tm, so
// several worker threads can call this at once.
std::string now_iso()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Gives two digits per byte, so random_hex(12) is 24 characters long. The generator is per thread,
// which spares a lock, and is seeded once in each thread.
std::string random_hex(int bytes)
{
    static thread_local std::mt19937_64 rng { std::random_device {}() };
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        const auto v = unsigned(rng() & 0xff);
        // High half first: a value of 0xaf adds "a" and then "f".
        out += digits[v >> 4];
        out += digits[v & 0xf];
    }
    return out;
}

// Lets unique_ptr release OpenSSL objects, so a certificate half built when an exception is thrown
// is still freed.
struct X509Free {
    void operator()(X509 *c) const { X509_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Adds one extension written in OpenSSL's configuration syntax. The context names issuer and
// subject because some values are computed from them: "hash" reads the subject's public key and
// "keyid" reads the issuer's key identifier, so both must be in place before the call.
void add_extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        throw std::runtime_error(std::string("cannot make a certificate extension ") + value);
    // The certificate takes a copy, appended at the end because of -1, so the local extension is
    // still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

// A certificate with its private key. The CA object keeps one for as long as it lives, and server
// certificates are signed with it.
struct TestCertificateAuthority::Keys {
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

namespace {

using Keys = TestCertificateAuthority::Keys;

// A certificate made in memory, valid from an hour ago for a day: a CA's own
// (authority, self-signed) or a server's for alt_names, signed by issuer or,
// without one, by itself.
Keys make_certificate(const std::string &common_name, const std::string &alt_names, const Keys *issuer, bool authority)
{
    Keys out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    if (!out.key || !out.cert)
        throw std::runtime_error("cannot make a test certificate");
    X509 *cert = out.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    BIGNUM *serial = BN_new();
    // At most 63 random bits keep the serial positive and within eight bytes. Distinct serials
    // matter because clients may tell certificates of one issuer apart by them.
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    // Starting an hour in the past tolerates a client whose clock runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    // Must come before the extensions, since the subject key identifier is a hash of this key.
    X509_set_pubkey(cert, out.key.get());
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0);
    // With no issuer the certificate is its own signer. Its subject name therefore has to be
    // filled in before the next line copies it as the issuer name.
    X509 *signer = issuer != nullptr ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        // A CA key may sign certificates and revocation lists, while the other branch limits a
        // server key to TLS server use.
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, alt_names.c_str());
        // Points at the issuer's subject key identifier, so the issuer must carry one;
        // certificates made here do. A self-signed server certificate goes without this extension.
        if (issuer != nullptr)
            add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    EVP_PKEY *signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
    // Signing comes last because the signature covers all fields and extensions set above; a later
    // change would make it invalid.
    if (X509_sign(cert, signing_key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign a test certificate");
    return out;
}

// The server library hands handlers no socket: the connection of a request is
// found among the process's descriptors by its two ports and shut down, so
// the answer written after the handler goes nowhere.
void drop_connection_of(const httplib::Request &req, int server_port)
{
    // Gives the port in host byte order, or -1 for other socket families, which cannot equal a
    // real port.
    const auto port_of = [](const sockaddr_storage &a) {
        if (a.ss_family == AF_INET)
            return int(ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port));
        if (a.ss_family == AF_INET6)
            return int(ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port));
        return -1;
    };
    // The local port must be the server's and the peer port the client's. The listening socket
    // shares the local port but has no peer, so getpeername fails on it; a client end in the same
    // process has the two ports the other way round and does not match either.
    const auto matches = [&](int fd) {
        sockaddr_storage local {};
        sockaddr_storage peer {};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || port_of(local) != server_port)
            return false;
        // The length is both input and output, so it is set again before the second call.
        length = sizeof peer;
        return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && port_of(peer) == req.remote_port;
    };
    std::vector<int> fds;
    std::error_code error;
    // Passing an error_code makes a directory that cannot be opened yield an empty loop instead of
    // an exception.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        try {
            fds.push_back(std::stoi(entry.path().filename().string()));
        } catch (const std::exception &) {
        }
    }
    // Without a descriptor listing, low descriptor numbers are tried one by one; getsockname
    // simply fails for those that are not open sockets.
    if (fds.empty()) {
        for (int fd = 0; fd < 4096; ++fd)
            fds.push_back(fd);
    }
    for (const int fd : fds) {
        if (matches(fd)) {
            // Shut down, not closed: the server library still owns the descriptor and closes it
            // later. Closing it here would let the number be reused while the library still holds
            // it.
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// An account. An empty org_id means the user belongs to no organisation, and an empty last_seen_at
// means no authenticated request has come in yet; both are reported as null.
struct User {
    int id = 0;
    std::string email;
    std::string password;
    std::string full_name;
    std::string role;
    std::optional<int> org_id;
    std::string last_seen_at;
};

// An organisation. storage stays empty until a first PUT of the storage settings, which is told
// apart from settings that hold nothing. The password is kept beside the settings, so
// storage_json() can report that one exists without returning it. devices is a set, so a device
// seen twice counts once.
struct Org {
    int id = 0;
    std::string name;
    std::string inn;
    std::optional<Json> storage;
    std::string storage_password;
    std::set<std::string> devices;
};

// One uploaded file with its metadata object. The id contains a slash, as in "devdb-1/base.db",
// which the download route has to allow for.
struct DevDb {
    std::string id;
    std::string filename;
    std::string content;
    std::string uploaded_at;
    Json meta;
};

// Reports an empty text as JSON null, the way optional fields are answered.
Json text_or_null(const std::string &s)
{
    return s.empty() ? Json(nullptr) : Json(s);
}

// Turns a JSON value into plain text: the string "ab" gives ab without quotes, null gives an empty
// text, and 5 gives "5". Callers pair it with a null default, so a missing member and an explicit
// null come out the same.
std::string json_text(const Json &v)
{
    return v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
}

// What common REST frameworks answer to a body they refuse: one entry per
// member of the request's JSON object, echoing its value under "input" and
// inside the message; non-ASCII written as \u escapes, as Python's encoder
// does by default.
std::string validation_echo(const std::string &request_body)
{
    // Parsing with exceptions off gives a discarded value for bad input, which is not an object,
    // so a malformed body is answered with an empty detail list.
    const Json sent = Json::parse(request_body, nullptr, false);
    Json detail = Json::array();
    if (sent.is_object()) {
        for (const auto &[key, value] : sent.items()) {
            // A body of {"a":1} yields loc ["body","a"], the message "Value error, rejected value
            // '1'" and input 1 with its JSON type kept.
            detail.push_back({ { "type", "value_error" }, { "loc", Json::array({ "body", key }) },
                { "msg", "Value error, rejected value '" + json_text(value) + "'" }, { "input", value } });
        }
    }
    return Json { { "detail", detail } }.dump(-1, ' ', true);
}

// The CRC-32 that ZIP entries carry, computed a byte at a time through a table. The table is built
// on first use, and initialisation of a static local is thread-safe. Empty data gives 0 and
// "123456789" gives 0xCBF43926.
uint32_t crc32_of(const std::string &data)
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char byte : data)
        c = table[(c ^ byte) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Little-endian, as ZIP demands: 0x0800 is written as the bytes 00 08. Higher bits of v are
// dropped.
void put16(std::string &out, uint32_t v)
{
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
}

// Low half first, so 0x04034b50 becomes 50 4b 03 04, which begins with the letters PK.
void put32(std::string &out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// A sync job over a snapshot of the pushed project state.
struct SyncJob {
    Json items = Json::array();
    std::string mode;
    // Counts the progress requests made so far; the job's state is derived from it, not from a
    // clock.
    int polls = 0;
};

// A made-up specification whose two positions differ in shape. The first has numbers and a
// requirements list of name and value pairs; the second has a decimal comma inside a string,
// nulls, and requirements as an object. A client reading this answer has to cope with both.
Json sample_tzooz(const std::string &number)
{
    return Json { { "positions",
                      Json::array({ Json { { "name", "Бумага офисная А4" }, { "ktru_code", "17.12.14.129-00000001" },
                                        { "okpd2_code", "17.12.14.129" }, { "unit", "пачка" }, { "quantity", 100 },
                                        { "price", 350.5 }, { "total", 35050.0 }, { "raw_xml_path", nullptr },
                                        { "requirements",
                                            Json::array({ Json { { "name", "Плотность" }, { "value", "80 г/м²" } },
                                                Json { { "name", "Формат" }, { "value", "А4" } } }) } },
                          Json { { "name", "Картридж лазерный" }, { "ktru_code", nullptr },
                              { "okpd2_code", "20.59.12.120" }, { "unit", "шт" }, { "quantity", "2,5" },
                              { "price", "1200" }, { "total", nullptr }, { "raw_xml_path", nullptr },
                              { "requirements", Json { { "Цвет", "чёрный" }, { "Ресурс", "3000 страниц" } } } } }) },
        { "source_file", "ТЗ_" + number + ".docx" } };
}

// A date-time the given number of days from now, at 09:00 Moscow time.
std::string moscow_morning_in_days(int days)
{
    // A negative count gives a past date. The calendar date is taken in UTC, while the hour and
    // the +03:00 offset are fixed text in the format.
    const std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT09:00:00+03:00", &tm);
    return buffer;
}

// The purchase parser's answer for a number: one made-up purchase, an auction
// under 44-FZ or a request for quotations under 223-FZ.
Json sample_parsed_purchase(const std::string &law, const std::string &number)
{
    // Any law other than "223" counts as 44-FZ, an empty text included. It decides the tender type
    // and the platform.
    const bool fz44 = law != "223";
    return Json {
        { "project",
            Json { { "name", "Поставка бумаги офисной и картриджей для нужд учреждения" },
                { "tender_type", fz44 ? "Электронный аукцион" : "Запрос котировок в электронной форме" },
                { "auction_date", moscow_morning_in_days(9) }, { "results_datetime", moscow_morning_in_days(10) },
                { "number", number }, { "inn", "7701234567" }, { "publication_date", moscow_morning_in_days(-2) },
                { "submission_end", moscow_morning_in_days(7) },
                { "customer_name", "ГБУЗ «Городская поликлиника № 1»" },
                { "customer_address", "г. Москва, ул. Примерная, д. 1" },
                { "customer_postal_address", "101000, г. Москва, ул. Примерная, д. 1" },
                { "organizer_name", "ГКУ «Центр закупок»" },
                { "organizer_address", "г. Москва, пр-т Образцовый, д. 5" },
                { "organizer_postal_address", "101000, г. Москва, пр-т Образцовый, д. 5" },
                { "platform", fz44 ? "РТС-тендер" : "Сбербанк-АСТ" }, { "city", "Москва" }, { "nmck", "350500.00" },
                { "bid_security", "3505.00" }, { "contract_security", "17525.00" } } },
        { "parser_used", "soap" }, { "provider_errors", Json::array() }, { "warnings", Json::array() },
        { "debug", Json { { "source", "backend stand-in" }, { "law", law } } }
    };
}

// The ZIP served when a test has set none for this kind and number. The "xml" kind holds a folder
// entry, a notification and a signature file; other kinds get documents with Cyrillic names, one
// of them in a subfolder.
std::string sample_archive(const std::string &kind, const std::string &number)
{
    if (kind == "xml")
        return make_stored_zip({ { number + "/", "" },
            { number + "/notification_" + number + ".xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<notification><purchaseNumber>" + number
                    + "</purchaseNumber></notification>\n" },
            { number + "/notification_" + number + ".xml.sig", "stand-in signature\n" } });
    return make_stored_zip({ { "Извещение о закупке " + number + ".pdf", "%PDF-1.4\n% stand-in notice\n" },
        { "Проект контракта.docx", "stand-in contract draft\n" },
        { "Приложения/Техническое задание.docx", "stand-in technical specification\n" } });
}

} // namespace

// Builds a ZIP without compression in one pass. Each file is written as header plus content, while
// its directory entry gathers in a second string that is appended at the end. One file "a"
// containing "hi" takes 30+1+2 = 33 bytes, its directory entry 46+1 = 47 and the closing record
// 22, so 102 in all. There are no Zip64 fields, so sizes and offsets must fit in 32 bits, and name
// lengths and the file count in 16.
std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string out;
    std::string central;
    for (const auto &[name, content] : files) {
        // Taken before the header is written, because the directory entry must point at the start
        // of the local header, not at the content.
        const uint32_t offset = uint32_t(out.size());
        const uint32_t crc = crc32_of(content);
        // Writes either header form, as the two share the middle fields in the same order. The
        // directory form adds one field in front and several after the extra length.
        const auto header = [&](std::string &to, bool central_entry) {
            put32(to, central_entry ? 0x02014b50u : 0x04034b50u);
            if (central_entry)
                put16(to, 0x031e); // made by: Unix, 3.0
            put16(to, 20); // needed: 2.0
            put16(to, 0x0800); // the name is UTF-8
            put16(to, 0); // stored
            put16(to, 0); // time
            put16(to, 0x21); // date: 1980-01-01
            put32(to, crc);
            // Compressed and plain size are equal for stored data, so the same number goes in
            // twice.
            put32(to, uint32_t(content.size()));
            put32(to, uint32_t(content.size()));
            put16(to, uint32_t(name.size()));
            put16(to, 0); // extra
            if (central_entry) {
                put16(to, 0); // comment
                put16(to, 0); // disk
                put16(to, 0); // internal attributes
                // A name ending in a slash denotes a folder, as "123/" does in the XML sample.
                const bool folder = !name.empty() && name.back() == '/';
                // The upper 16 bits hold the Unix type and mode, the lower ones the DOS
                // attributes, where 0x10 marks a directory. The shift binds tighter than the |, so
                // the two halves do not mix.
                put32(to, (folder ? 040755u : 0100644u) << 16 | (folder ? 0x10u : 0u));
                put32(to, offset);
            }
            to += name;
        };
        header(out, false);
        out += content;
        header(central, true);
    }
    // Readers start from the closing record at the end of the file and find the directory through
    // this offset, so it is noted before the directory is appended.
    const uint32_t central_offset = uint32_t(out.size());
    out += central;
    put32(out, 0x06054b50u);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, once for this disk and once for the whole archive; with a single
    // disk they are equal.
    put16(out, uint32_t(files.size()));
    put16(out, uint32_t(files.size()));
    put32(out, uint32_t(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

// Serialises without line breaks and leaves the other members, the content type among them, at
// their defaults.
CannedAnswer CannedAnswer::json(int status, const nlohmann::ordered_json &body)
{
    CannedAnswer a;
    a.status = status;
    a.body = body.dump();
    return a;
}

// Takes the body as it is, so it can also be malformed JSON or binary data.
CannedAnswer CannedAnswer::text(int status, std::string body, std::string content_type)
{
    CannedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

// Sends one space, then another after each gap_ms, until the client gives up or the stub stops.
// Leading whitespace is legal in JSON, so a parser sees nothing wrong and nothing complete, and
// the steady bytes keep a plain read time-out from expiring when the gap is shorter.
CannedAnswer CannedAnswer::trickle(int gap_ms)
{
    CannedAnswer a = text(200, " ", "application/json");
    a.endless = true;
    a.chunk_delay_ms = gap_ms;
    return a;
}

// The target as sent, without its query. For "/a%2Fb?x=1" this is "/a%2Fb". With no question mark
// find gives npos and substr returns the whole target.
std::string ReceivedRequest::raw_path() const
{
    return target.substr(0, target.find('?'));
}

// Needed beside header(), which gives an empty text both for a missing header and for one sent
// empty.
bool ReceivedRequest::has_header(const std::string &name) const
{
    const std::string key = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return lower(h.first) == key; });
}

// Compares names without regard to case, as HTTP does, and returns the first match when a header
// is repeated.
std::string ReceivedRequest::header(const std::string &name) const
{
    const std::string key = lower(name);
    for (const auto &h : headers) {
        if (lower(h.first) == key)
            return h.second;
    }
    return {};
}

// An absent parameter gives nullopt, so it can be told from one sent with an empty value.
std::optional<std::string> ReceivedRequest::param(const std::string &name) const
{
    const auto it = params.find(name);
    if (it == params.end())
        return std::nullopt;
    return it->second;
}

// A body that does not parse gives null instead of an exception; a body that is the literal null
// looks the same.
nlohmann::ordered_json ReceivedRequest::json() const
{
    Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// Everything the stub holds, shared by the server's workers and the calling test. pause_mutex
// guards the two flags below it, and mutex guards the data further down. No code here takes both
// at once, so they cannot deadlock with each other. A handler must not sleep while it holds mutex,
// or other requests would wait with it.
struct BackendStub::State {
    StubOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    // Used with wake to end sleeps early. Waiting on the condition variable releases it, so many
    // answers can be paused at the same time.
    std::mutex pause_mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool held_released = false;

    mutable std::mutex mutex;
    // Keyed by method, a space and the path, as in "GET /api/v1/user/me", with "*" as the method
    // for a script that fits them all. Answers under one key are used in order.
    std::map<std::string, std::deque<CannedAnswer>> scripts;
    // In the order the requests were logged, which is what tests rely on when they check a
    // sequence.
    std::vector<ReceivedRequest> received;
    std::map<std::string, User> users; // by lower-cased e-mail
    std::map<int, Org> orgs;
    std::map<std::string, std::string> access_tokens; // token -> e-mail
    std::map<std::string, std::string> refresh_tokens; // token -> e-mail
    std::map<std::string, Json> client_versions;
    std::vector<DevDb> dev_dbs;
    std::map<std::string, std::string> archives; // "kind/number" -> ZIP bytes
    std::map<std::string, Json> tzooz; // number -> answer
    std::map<std::string, Json> pushed_state; // e-mail -> project_state
    std::map<std::string, SyncJob> sync_jobs;
    // Null means the result is worked out from the job's items; another value is returned to each
    // job as it is.
    Json sync_result = nullptr;
    // How many progress requests answer "running" before a job counts as completed.
    int sync_running_polls = 3;
    int next_user = 1;
    int next_org = 1;
    int next_db = 1;
    PurchaseSearchRoutes purchase_search;

    // Sleeps unless the stub stops first; false when it stopped.
    bool pause(int ms)
    {
        std::unique_lock lock(pause_mutex);
        // wait_for returns the predicate's value, so false means the time ran out with no stop. A
        // wait of 0 ms returns at once and still reports a stop, which the endless answer makes
        // use of.
        return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    // Waits for release_held() unless the stub stops first; false when it stopped.
    bool wait_for_release()
    {
        std::unique_lock lock(pause_mutex);
        // The flag stays set after a release, so held answers that arrive later pass straight
        // through until reset() clears it.
        wake.wait(lock, [this] { return stopping || held_released; });
        return !stopping;
    }

    // The caller holds mutex. The options, the admin token included, and the running server are
    // left alone. Identifiers start from 1 again, so tests see the same numbers after each reset,
    // and tokens handed out earlier stop working.
    void clear_data()
    {
        scripts.clear();
        received.clear();
        users.clear();
        orgs.clear();
        access_tokens.clear();
        refresh_tokens.clear();
        client_versions.clear();
        dev_dbs.clear();
        archives.clear();
        tzooz.clear();
        pushed_state.clear();
        sync_jobs.clear();
        sync_result = nullptr;
        sync_running_polls = 3;
        next_user = next_org = next_db = 1;
        purchase_search.reset();
    }

    // --- helpers on the data (mutex held) --------------------------------

    Org &org_named(const std::string &name, const std::string &inn = {})
    {
        // An organisation is found by its exact name and returned as it stands; the inn argument
        // counts only when a new one is made. References into std::map survive later insertions,
        // so callers may keep the result while they add users.
        for (auto &[id, org] : orgs) {
            if (org.name == name)
                return org;
        }
        Org org;
        org.id = next_org++;
        org.name = name;
        org.inn = inn;
        // The assignment yields the element in the map, so the reference returned is to the stored
        // organisation and not to the local copy.
        return orgs[org.id] = org;
    }

    // The address keeps its spelling inside the record while the key is lower-cased. An entry with
    // the same address is replaced and gets a new id, so the registration routes look for an
    // existing one first. Tokens refer to the address, so those issued before a replacement lead
    // to the new record.
    User &create_user(
        const std::string &email, const std::string &password, const std::string &full_name, const std::string &role)
    {
        User u;
        u.id = next_user++;
        u.email = email;
        u.password = password;
        u.full_name = full_name;
        u.role = role;
        return users[lower(email)] = u;
    }

    // Issues a new pair on each call, shaped like "acc-7-" and 24 hex digits, and leaves earlier
    // pairs valid. The tokens are stored against the lower-cased address, the key of users.
    Json tokens_for(const User &user)
    {
        const std::string access = "acc-" + std::to_string(user.id) + "-" + random_hex(12);
        const std::string refresh = "ref-" + std::to_string(user.id) + "-" + random_hex(12);
        access_tokens[access] = lower(user.email);
        refresh_tokens[refresh] = lower(user.email);
        return Json { { "access_token", access }, { "refresh_token", refresh }, { "token_type", "bearer" } };
    }

    Json user_json(const User &u) const
    {
        // The user's id goes out as a number but the organisation's as a string; org_json() writes
        // it as a string too, so a client can compare the two.
        return Json { { "id", u.id }, { "email", u.email }, { "full_name", text_or_null(u.full_name) },
            { "is_active", true }, { "org_id", u.org_id ? Json(std::to_string(*u.org_id)) : Json(nullptr) },
            { "role", u.role } };
    }

    Json org_json(const Org &o) const
    {
        return Json { { "id", std::to_string(o.id) }, { "name", o.name }, { "inn", text_or_null(o.inn) },
            { "active_devices_count", o.devices.size() } };
    }

    // The caller must have checked that storage is set, since it is dereferenced here. Members not
    // configured are left out instead of being sent as null, and the ordered JSON type keeps the
    // order in which they are added.
    Json storage_json(const Org &o) const
    {
        Json out = Json::object();
        const Json &s = *o.storage;
        for (const char *key : { "host", "port", "dbname", "user" }) {
            if (s.contains(key))
                out[key] = s.at(key);
        }
        out["has_password"] = !o.storage_password.empty();
        for (const char *key : { "tender_share_path", "ssl_mode" }) {
            if (s.contains(key))
                out[key] = s.at(key);
        }
        return out;
    }

    // Uses the port actually bound, so it is meaningful after start(), above all when port 0 asked
    // for a free one.
    std::string own_base_url() const
    {
        return std::string(options.tls ? "https://" : "http://") + options.host + ":" + std::to_string(port);
    }

    // The signed-in user of a request, or an error answer.
    User *authenticate(const httplib::Request &req, httplib::Response &res)
    {
        // The caller holds mutex and keeps it for as long as it uses the returned pointer. On
        // nullptr the response is already filled with a 401, so the caller just returns.
        const std::string header = req.get_header_value("Authorization");
        // rfind with position 0 is a prefix test; the prefix is seven characters long, hence the
        // substr(7) below. The match is case-sensitive.
        if (header.rfind("Bearer ", 0) != 0) {
            detail(res, 401, "Not authenticated");
            return nullptr;
        }
        const auto it = access_tokens.find(header.substr(7));
        // The second test makes a token whose user is gone fail like an unknown one, and keeps the
        // lookup below from inserting an empty user.
        if (it == access_tokens.end() || !users.count(it->second)) {
            detail(res, 401, "Invalid token");
            return nullptr;
        }
        User &user = users[it->second];
        // A successful check also has side effects: it updates the time shown in the member list
        // and, for a member of an organisation, registers the device, which raises the device
        // count the first time it is seen.
        user.last_seen_at = now_iso();
        const std::string device = req.get_header_value("X-Device-ID");
        if (user.org_id && !device.empty())
            orgs[*user.org_id].devices.insert(device);
        return &user;
    }

    // On nullptr the 404 has been written already, as with authenticate(). The count test keeps
    // operator[] from creating an organisation out of a stale id.
    Org *org_of(User &user, httplib::Response &res)
    {
        if (!user.org_id || !orgs.count(*user.org_id)) {
            detail(res, 404, "Organization not found");
            return nullptr;
        }
        return &orgs[*user.org_id];
    }

    bool admin_allowed(const httplib::Request &req, httplib::Response &res) const
    {
        // A missing header reads as an empty text and would equal an empty configured token, so an
        // empty token refuses everyone.
        if (req.get_header_value("X-Admin-Token") != options.admin_token || options.admin_token.empty()) {
            detail(res, 403, "Invalid admin token");
            return false;
        }
        return true;
    }

    // --- the request road -----------------------------------------------

    void record(const httplib::Request &req)
    {
        // The copy is made before the lock is taken, so a large upload does not hold up other
        // requests. Callers must not hold mutex, since it is not recursive.
        ReceivedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto &[k, v] : req.params)
            r.params.emplace(k, v);
        for (const auto &[k, v] : req.headers) {
            // The server library files the socket's addresses among the headers.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
                continue;
            r.headers.emplace_back(k, v);
        }
        r.body = req.body;
        r.remote_port = req.remote_port;
        for (const auto &[name, file] : req.files)
            r.parts.push_back({ file.name, file.filename, file.content_type, file.content });
        std::lock_guard lock(mutex);
        received.push_back(std::move(r));
    }

    std::optional<CannedAnswer> take_script(const std::string &method, const std::string &path)
    {
        std::lock_guard lock(mutex);
        // A script for the exact method wins over one for "*", even when the "*" script was queued
        // earlier.
        for (const std::string &key : { method + " " + path, "* " + path }) {
            auto it = scripts.find(key);
            // A used-up queue stays in the map, so an empty one must be skipped before front() is
            // called.
            if (it == scripts.end() || it->second.empty())
                continue;
            CannedAnswer answer = it->second.front();
            // With times 2 the first use lowers the count to 1 and the second to 0, which removes
            // the entry. With 0 or less the entry is never removed here and hides those queued
            // behind it until the scripts are cleared.
            if (answer.times > 0 && --it->second.front().times == 0)
                it->second.pop_front();
            return answer;
        }
        return std::nullopt;
    }

    void serve_canned(const CannedAnswer &a, const httplib::Request &req, httplib::Response &res)
    {
        // Runs without mutex held, as it can sleep for long. Holding comes first, then the delay,
        // so an answer with both starts its delay after the release. When the stub stops meanwhile
        // the answer is cut short with 503, which lets the worker finish.
        if ((a.held && !wait_for_release()) || (a.delay_ms > 0 && !pause(a.delay_ms))) {
            res.status = 503;
            return;
        }
        // The status hardly matters, since the socket is shut before the library writes the
        // answer.
        if (a.drop_connection) {
            drop_connection_of(req, port);
            res.status = 500;
            return;
        }
        res.status = a.status;
        for (const auto &[k, v] : a.headers)
            res.set_header(k, v);
        if (a.echo_fields) {
            res.set_content(validation_echo(req.body), "application/json");
            return;
        }
        // Pacing needs both a piece size and a gap; with one of them missing, a body of known
        // length goes out in the ordinary way.
        const bool paced = a.chunk_size > 0 && a.chunk_delay_ms > 0;
        if (a.endless) {
            // The provider runs after this function has returned and the canned answer is gone, so
            // the data sits in a shared_ptr captured by value. An empty body is replaced by 64 KiB
            // of spaces, enough to fill a client's size limit quickly.
            auto piece = std::make_shared<std::string>(a.body.empty() ? std::string(64 * 1024, ' ') : a.body);
            const int gap = a.chunk_delay_ms;
            res.set_chunked_content_provider(
                a.content_type, [this, piece, gap](size_t offset, httplib::DataSink &sink) {
                    // There is no gap before the first piece. A false result, from a stop or from
                    // a client that has gone, ends the transfer.
                    return pause(offset > 0 ? gap : 0) && sink.write(piece->data(), piece->size());
                });
            return;
        }
        if (a.cut_after_bytes >= 0) {
            // Announces the whole length, sends a part and gives up.
            auto body = std::make_shared<std::string>(a.body);
            // A cut beyond the end is limited to the body's size, which sends it whole. A cut of 0
            // sends the headers with the full length and no body at all.
            const size_t cut = std::min(size_t(a.cut_after_bytes), body->size());
            res.set_content_provider(
                body->size(), a.content_type, [body, cut](size_t offset, size_t, httplib::DataSink &sink) {
                    // Returning false before the announced length is reached makes the library
                    // drop the connection, so the client sees a body shorter than promised.
                    if (offset >= cut)
                        return false;
                    return sink.write(body->data() + offset, cut - offset);
                });
            return;
        }
        if (!paced && !a.omit_length) {
            res.set_content(a.body, a.content_type);
            return;
        }
        auto body = std::make_shared<std::string>(a.body);
        // Without a piece size the whole body goes in one write.
        const size_t chunk = a.chunk_size > 0 ? size_t(a.chunk_size) : body->size();
        const int gap = a.chunk_delay_ms;
        // Chunked encoding carries no Content-Length, so the client learns the size only at the
        // end.
        if (a.omit_length) {
            res.set_chunked_content_provider(
                a.content_type, [this, body, chunk, gap](size_t offset, httplib::DataSink &sink) {
                    if (offset > 0 && gap > 0 && !pause(gap))
                        return false;
                    // The end has to be marked explicitly here, because the library does not know
                    // the length. An empty body comes to this point on the first call, which also
                    // keeps a zero-byte write from repeating.
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    const size_t n = std::min(chunk, body->size() - offset);
                    return sink.write(body->data() + offset, n);
                });
            return;
        }
        // Here the length is announced and the library stops asking once it is reached, so no end
        // test is needed. A body of 10 bytes in pieces of 4 goes out as 4, 4 and 2, with two gaps
        // between them.
        res.set_content_provider(
            body->size(), a.content_type, [this, body, chunk, gap](size_t offset, size_t, httplib::DataSink &sink) {
                if (offset > 0 && !pause(gap))
                    return false;
                const size_t n = std::min(chunk, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
    }

    void dispatch(const httplib::Request &req, httplib::Response &res)
    {
        // Comes before the rest and gets callbacks for logging and pausing, so it can use this
        // state without knowing its type. No lock is held here, because both callbacks take one
        // themselves.
        if (file_limit_route(
                req, res, [this](const httplib::Request &r) { record(r); }, [this](int ms) { return pause(ms); }))
            return;
        if (purchase_search.handle(req, res,
                { [this](const httplib::Request &r) { record(r); },
                    [this](const httplib::Request &r, httplib::Response &s) {
                        // take_script() gives up the lock before serve_canned() starts, so a
                        // delayed script does not block the data. The result tells the route
                        // handler whether the request has been answered.
                        const std::optional<CannedAnswer> canned = take_script(r.method, r.path);
                        if (canned)
                            serve_canned(*canned, r, s);
                        return canned.has_value();
                    },
                    [this](const httplib::Request &r, httplib::Response &s) {
                        // The lock is taken here because this callback runs outside route(). It
                        // covers the check alone, as the user itself is not used afterwards.
                        std::lock_guard lock(mutex);
                        return authenticate(r, s) != nullptr;
                    },
                    (options.tls ? "https://" : "http://") + options.host + ":" + std::to_string(port) }))
            return;
        // Controls are handled before the logging and scripting below, so they do not show up in
        // the request log and cannot be overridden by a script that would leave a test unable to
        // clear it.
        if (req.path.rfind("/__stub/", 0) == 0) {
            control(req, res);
            return;
        }
        // Logged before a script is looked up, so requests with canned answers can be checked as
        // well.
        record(req);
        if (auto canned = take_script(req.method, req.path)) {
            serve_canned(*canned, req, res);
            return;
        }
        route(req, res);
    }

    void control(const httplib::Request &req, httplib::Response &res)
    {
        const std::string &m = req.method;
        const std::string &p = req.path;
        if (p == "/__stub/script" && m == "POST") {
            // A malformed body gives a discarded value, which the object test below turns into a
            // 400.
            const Json wanted = Json::parse(req.body, nullptr, false);
            if (!wanted.is_object() || !wanted.contains("path")) {
                detail(res, 400, "script needs an object with path");
                return;
            }
            CannedAnswer a;
            a.status = wanted.value("status", 200);
            // A string is sent exactly as given, which allows broken JSON or plain text; any other
            // value is serialised. A script without a body sends an empty one.
            const Json body = wanted.value("body", Json(""));
            a.body = body.is_string() ? body.get<std::string>() : body.dump();
            a.content_type = wanted.value("content_type", std::string("application/json"));
            if (wanted.contains("headers") && wanted["headers"].is_object()) {
                for (const auto &[k, v] : wanted["headers"].items())
                    a.headers.emplace_back(k, json_text(v));
            }
            a.delay_ms = wanted.value("delay_ms", 0);
            a.chunk_size = wanted.value("chunk_size", 0);
            a.chunk_delay_ms = wanted.value("chunk_delay_ms", 0);
            a.omit_length = wanted.value("omit_length", false);
            a.cut_after_bytes = wanted.value("cut_after_bytes", -1);
            a.drop_connection = wanted.value("drop_connection", false);
            a.endless = wanted.value("endless", false);
            a.echo_fields = wanted.value("echo_fields", false);
            // The defaults describe a plain answer used once: no delay, no cut and, below, any
            // method.
            a.times = wanted.value("times", 1);
            const std::string method = wanted.value("method", std::string("*"));
            // Locked after the parsing, and just for the insertion.
            std::lock_guard lock(mutex);
            scripts[method + " " + wanted["path"].get<std::string>()].push_back(a);
            res.status = 204;
            return;
        }
        if (p == "/__stub/script" && m == "DELETE") {
            std::lock_guard lock(mutex);
            scripts.clear();
            res.status = 204;
            return;
        }
        if (p == "/__stub/requests" && m == "GET") {
            Json list = Json::array();
            std::lock_guard lock(mutex);
            // Uploaded parts are listed with their size and not their content. Headers become an
            // object, so a repeated header shows its last value here, while requests() keeps each
            // of them.
            for (const ReceivedRequest &r : received) {
                Json item { { "method", r.method }, { "path", r.path }, { "target", r.target },
                    { "params", Json::object() }, { "headers", Json::object() }, { "body", r.body },
                    { "parts", Json::array() } };
                for (const auto &[k, v] : r.params)
                    item["params"][k] = v;
                for (const auto &[k, v] : r.headers)
                    item["headers"][k] = v;
                for (const ReceivedPart &part : r.parts)
                    item["parts"].push_back(Json { { "name", part.name }, { "filename", part.filename },
                        { "content_type", part.content_type }, { "size", part.content.size() } });
                list.push_back(std::move(item));
            }
            reply(res, 200, list);
            return;
        }
        if (p == "/__stub/requests" && m == "DELETE") {
            std::lock_guard lock(mutex);
            received.clear();
            res.status = 204;
            return;
        }
        if (p == "/__stub/reset" && m == "POST") {
            std::lock_guard lock(mutex);
            // Clears the data alone. Unlike reset(), it leaves an earlier release_held() in force.
            clear_data();
            res.status = 204;
            return;
        }
        if (p == "/__stub/users" && m == "POST") {
            const Json wanted = Json::parse(req.body, nullptr, false);
            if (!wanted.is_object() || !wanted.contains("email") || !wanted.contains("password")) {
                detail(res, 400, "users needs email and password");
                return;
            }
            std::lock_guard lock(mutex);
            User &u = create_user(wanted["email"].get<std::string>(), wanted["password"].get<std::string>(),
                wanted.value("full_name", std::string()), wanted.value("role", std::string("member")));
            // The organisation is created on first mention and joined on later ones, so several
            // calls with one org_name put their users together. This happens before user_json(),
            // so the answer shows the org_id.
            if (const std::string org = wanted.value("org_name", std::string()); !org.empty())
                u.org_id = org_named(org).id;
            reply(res, 201, user_json(u));
            return;
        }
        // Static patterns are compiled once for all requests. The match refers into p, which is
        // the request's own path and outlives it.
        static const std::regex version_path("^/__stub/client-version/([^/]+)$");
        std::smatch match;
        if (m == "PUT" && std::regex_match(p, match, version_path)) {
            const Json wanted = Json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex);
            client_versions[lower(match[1].str())] = wanted;
            res.status = 204;
            return;
        }
        static const std::regex archive_path("^/__stub/archives/(xml|attachments)/([^/]+)$");
        // The body of a PUT is stored byte for byte and need not be a valid ZIP. After a DELETE
        // the generated sample is served again.
        if ((m == "PUT" || m == "DELETE") && std::regex_match(p, match, archive_path)) {
            std::lock_guard lock(mutex);
            const std::string key = match[1].str() + "/" + match[2].str();
            if (m == "PUT")
                archives[key] = req.body;
            else
                archives.erase(key);
            res.status = 204;
            return;
        }
        static const std::regex tzooz_path("^/__stub/tzooz/([^/]+)$");
        if (m == "PUT" && std::regex_match(p, match, tzooz_path)) {
            const Json wanted = Json::parse(req.body, nullptr, false);
            if (!wanted.is_object()) {
                detail(res, 400, "tzooz needs a JSON object");
                return;
            }
            std::lock_guard lock(mutex);
            tzooz[match[1].str()] = wanted;
            res.status = 204;
            return;
        }
        if (m == "PUT" && p == "/__stub/sync/result") {
            const Json wanted = Json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex);
            // A null or unparsable body removes the fixed result, so results are once more
            // computed from the job.
            sync_result = wanted.is_discarded() ? Json(nullptr) : wanted;
            res.status = 204;
            return;
        }
        detail(res, 404, "Unknown stub control");
    }

    void route(const httplib::Request &req, httplib::Response &res)
    {
        const std::string &m = req.method;
        const std::string &p = req.path;
        const Json body = Json::parse(req.body, nullptr, false);
        // Held until the function returns, because the handlers keep references to users and
        // organisations. Nothing called from here may take this mutex again or sleep.
        std::lock_guard lock(mutex);

        if (m == "POST" && p == "/api/v1/auth/register") {
            const std::string email = body.value("email", std::string());
            if (email.empty() || body.value("password", std::string()).empty()) {
                detail(res, 422, "email and password are required");
                return;
            }
            if (users.count(lower(email))) {
                detail(res, 400, "Пользователь с таким e-mail уже зарегистрирован");
                return;
            }
            const User &u = create_user(
                email, body["password"].get<std::string>(), json_text(body.value("full_name", Json())), "member");
            reply(res, 201, user_json(u));
            return;
        }
        if (m == "POST" && p == "/api/v1/auth/register_with_org") {
            const std::string email = body.value("admin_email", std::string());
            const std::string org_name = body.value("org_name", std::string());
            if (email.empty() || org_name.empty() || body.value("password", std::string()).empty()) {
                detail(res, 422, "org_name, admin_email and password are required");
                return;
            }
            if (users.count(lower(email))) {
                detail(res, 400, "Пользователь с таким e-mail уже зарегистрирован");
                return;
            }
            // A missing or null inn becomes an empty text, which org_json() reports as null. The
            // reference stays valid while the user is added to a different map.
            Org &org = org_named(org_name, json_text(body.value("inn", Json())));
            User &u = create_user(
                email, body["password"].get<std::string>(), json_text(body.value("full_name", Json())), "owner");
            u.org_id = org.id;
            // Done before org_json() below, so the answer's device count already includes this
            // device.
            if (const std::string device = json_text(body.value("device_id", Json())); !device.empty())
                org.devices.insert(device);
            Json answer = tokens_for(u);
            answer["user"] = user_json(u);
            answer["organization"] = org_json(org);
            reply(res, 200, answer);
            return;
        }
        if (m == "POST" && p == "/api/v1/auth/login") {
            // An unknown address and a wrong password get the same answer.
            const auto it = users.find(lower(body.value("email", std::string())));
            if (it == users.end() || it->second.password != body.value("password", std::string())) {
                detail(res, 401, "Неправильный логин или пароль");
                return;
            }
            // The device is registered at login too, though only for a member of an organisation,
            // since devices are counted per organisation.
            if (const std::string device = json_text(body.value("device_id", Json()));
                !device.empty() && it->second.org_id)
                orgs[*it->second.org_id].devices.insert(device);
            reply(res, 200, tokens_for(it->second));
            return;
        }
        if (m == "POST" && p == "/api/v1/auth/refresh") {
            const auto it = refresh_tokens.find(body.value("refresh_token", std::string()));
            if (it == refresh_tokens.end() || !users.count(it->second)) {
                detail(res, 401, "Invalid token");
                return;
            }
            // Copied out because the next line destroys the entry. A refresh token works once:
            // using it a second time gives 401, and the client has to continue with the new pair.
            // Access tokens issued earlier stay valid.
            const std::string email = it->second;
            refresh_tokens.erase(it);
            reply(res, 200, tokens_for(users[email]));
            return;
        }
        if (m == "GET" && p == "/api/v1/client/version") {
            // An edition without an answer of its own gets a fixed one. Anything other than
            // "single", an absent parameter included, is treated as the multi edition in the
            // download link.
            const std::string edition = lower(req.get_param_value("edition"));
            const auto it = client_versions.find(edition);
            if (it != client_versions.end()) {
                reply(res, 200, it->second);
                return;
            }
            const std::string label = edition == "single" ? "Single" : "Multi";
            reply(res, 200,
                Json { { "latest_version", "1.0.4" }, { "min_supported_version", "1.0.0" },
                    { "download_url", "https://downloads.vornaly.ru/Vornaly-" + label + "-1.0.4.exe" },
                    { "installer_sha256", "" } });
            return;
        }
        // Placed before the session check because these routes ask for the admin token and not for
        // a signed-in user.
        if (p.rfind("/api/v1/admin/dev/db/", 0) == 0) {
            dev_db(req, res);
            return;
        }

        // The callback calls authenticate() without locking, since route() already holds the
        // mutex; locking again would deadlock. The callback in dispatch() differs for that reason.
        if (contracts_route(req, res, own_base_url(), [&] { return authenticate(req, res) != nullptr; }))
            return;

        // Everything below needs a session.
        const bool session_path = p == "/api/v1/user/me" || p.rfind("/api/v1/org/", 0) == 0
            || p == "/api/v1/parser/parse_purchase" || p.rfind("/api/eis/", 0) == 0 || p.rfind("/api/v1/tzooz/", 0) == 0
            || p == "/api/v1/sync/push" || p.rfind("/api/v1/projects/sync/", 0) == 0;
        // Unknown paths give 404 even without a token, while known ones go on to the 401 check.
        if (!session_path) {
            detail(res, 404, "Not Found");
            return;
        }
        User *user = authenticate(req, res);
        if (user == nullptr)
            return;
        if (m == "GET" && p == "/api/v1/user/me") {
            reply(res, 200, user_json(*user));
            return;
        }
        // Comes before the organisation checks, so a user without an organisation can use these
        // routes.
        if (data_route(req, res, body, *user))
            return;
        if (m == "POST" && p == "/api/v1/org/create") {
            // A user belongs to at most one organisation; creating one also makes the user its
            // owner, which the storage settings require.
            if (user->org_id) {
                detail(res, 400, "Пользователь уже состоит в организации");
                return;
            }
            const std::string name = body.value("name", std::string());
            if (name.empty()) {
                detail(res, 422, "name is required");
                return;
            }
            Org &org = org_named(name, json_text(body.value("inn", Json())));
            user->org_id = org.id;
            user->role = "owner";
            reply(res, 200, Json { { "organization", org_json(org) } });
            return;
        }
        // From here on the user must belong to an organisation; without one, any remaining path is
        // answered with this 404.
        Org *org = org_of(*user, res);
        if (org == nullptr)
            return;
        if (m == "GET" && p == "/api/v1/org/me") {
            reply(res, 200, Json { { "organization", org_json(*org) } });
            return;
        }
        if (m == "GET" && p == "/api/v1/org/users") {
            Json list = Json::array();
            for (const auto &[key, u] : users) {
                // Comparing an empty optional with a number gives false, so users without an
                // organisation are left out. The list is ordered by lower-cased e-mail, the key of
                // the map.
                if (u.org_id == org->id)
                    list.push_back(
                        Json { { "id", u.id }, { "email", u.email }, { "full_name", text_or_null(u.full_name) },
                            { "role", u.role }, { "last_seen_at", text_or_null(u.last_seen_at) } });
            }
            reply(res, 200, Json { { "users", list } });
            return;
        }
        if (m == "GET" && p == "/api/v1/org/metrics") {
            int members = 0;
            for (const auto &[key, u] : users)
                members += u.org_id == org->id ? 1 : 0;
            reply(res, 200, Json { { "active_devices_count", org->devices.size() }, { "users_count", members } });
            return;
        }
        if (p == "/api/v1/org/storage-config" && m == "GET") {
            if (!org->storage) {
                detail(res, 404, "Storage is not configured");
                return;
            }
            reply(res, 200, storage_json(*org));
            return;
        }
        if (p == "/api/v1/org/storage-config" && m == "PUT") {
            // Reading the settings is open to each member, changing them to these two roles.
            if (user->role != "owner" && user->role != "admin") {
                detail(res, 403, "Only organisation administrators can change storage settings");
                return;
            }
            if (!body.is_object()) {
                detail(res, 422, "a JSON object is required");
                return;
            }
            // An update is merged into what is stored. With host "a" and port 5432 stored, a PUT
            // of {"port":5433} changes the port and keeps the host.
            Json stored = org->storage.value_or(Json::object());
            for (const char *key : { "host", "port", "dbname", "user", "tender_share_path", "ssl_mode" }) {
                if (body.contains(key))
                    stored[key] = body.at(key);
            }
            // A missing or null password keeps the old one, so a client can save other settings
            // without sending it again. An empty string clears it, and has_password turns false.
            if (body.contains("password") && body["password"].is_string())
                org->storage_password = body["password"].get<std::string>();
            org->storage = stored;
            reply(res, 200, storage_json(*org));
            return;
        }
        detail(res, 404, "Not Found");
    }

    // The documentation archives, the technical specification and the
    // registry check; false when the path is none of them.
    bool data_route(const httplib::Request &req, httplib::Response &res, const Json &body, const User &user)
    {
        const std::string &m = req.method;
        const std::string &p = req.path;
        // The optional "public/" part lets one pattern cover both addresses; the check below then
        // ties each kind to its own.
        static const std::regex archive_route("^/api/eis/(?:public/)?purchase/([^/]+)/(xml|attachments)/archive$");
        static const std::regex tzooz_route("^/api/v1/tzooz/by-number/([^/]+)$");
        static const std::regex job_route("^/api/v1/projects/sync/(progress|result)/([^/]+)$");
        std::smatch match;
        if (m == "GET" && std::regex_match(p, match, archive_route)) {
            const std::string number = match[1].str();
            const std::string kind = match[2].str();
            // The XML archive sits under eis/purchase, the attachments under eis/public/purchase.
            if ((kind == "xml") == (p.rfind("/api/eis/public/", 0) == 0)) {
                detail(res, 404, "Not Found");
                return true;
            }
            const auto it = archives.find(kind + "/" + number);
            res.status = 200;
            res.set_header("Content-Disposition",
                "attachment; filename=\"" + std::string(kind == "xml" ? "eis_xml_" : "eis_attachments_") + number
                    + ".zip\"");
            // Bytes set by a test win; otherwise a sample is generated that carries the requested
            // number.
            res.set_content(it != archives.end() ? it->second : sample_archive(kind, number), "application/zip");
            return true;
        }
        if (m == "GET" && std::regex_match(p, match, tzooz_route)) {
            const auto it = tzooz.find(match[1].str());
            reply(res, 200, it != tzooz.end() ? it->second : sample_tzooz(match[1].str()));
            return true;
        }
        if (m == "POST" && p == "/api/v1/parser/parse_purchase") {
            // A number sent as a JSON number and not as a string is refused, as is an empty one.
            const Json number = body.is_object() ? body.value("purchase_number", Json()) : Json();
            if (!number.is_string() || number.get_ref<const std::string &>().empty()) {
                detail(res, 422, "purchase_number is required");
                return true;
            }
            reply(
                res, 200, sample_parsed_purchase(json_text(body.value("law", Json("44"))), number.get<std::string>()));
            return true;
        }
        if (m == "POST" && p == "/api/v1/sync/push") {
            // A missing list counts as an empty one and is accepted with a count of 0; a value of
            // another type is refused.
            const Json state = body.is_object() ? body.value("project_state", Json::array()) : Json::array();
            if (!state.is_array()) {
                detail(res, 422, "project_state must be a list");
                return true;
            }
            // Replaces what the same user pushed before; nothing is merged.
            pushed_state[lower(user.email)] = state;
            reply(res, 200, Json { { "status", "ok" }, { "accepted", state.size() } });
            return true;
        }
        if (m == "POST" && p == "/api/v1/projects/sync/run") {
            SyncJob job;
            const auto it = pushed_state.find(lower(user.email));
            // The items are copied, so a push made while the job runs does not change it. A user
            // who has pushed nothing gets a job with no items, which still completes.
            if (it != pushed_state.end())
                job.items = it->second;
            job.mode = body.is_object() ? json_text(body.value("mode", Json("sync"))) : "sync";
            const std::string id = "job-" + random_hex(8);
            sync_jobs[id] = job;
            reply(res, 200, Json { { "job_id", id }, { "state", "running" } });
            return true;
        }
        if (m == "GET" && std::regex_match(p, match, job_route)) {
            const auto it = sync_jobs.find(match[2].str());
            if (it == sync_jobs.end()) {
                detail(res, 404, "Job not found");
                return true;
            }
            SyncJob &job = it->second;
            const int total = int(job.items.size());
            if (match[1].str() == "progress") {
                // Progress moves with each request and not with time, so tests do not depend on
                // speed. With 10 items and 3 running polls the answers are 0, 3 and 6 while
                // running, then 10 and completed on the fourth. std::max keeps the divisor above
                // zero.
                ++job.polls;
                const bool running = job.polls <= sync_running_polls;
                const int processed = running ? total * (job.polls - 1) / std::max(1, sync_running_polls) : total;
                reply(res, 200,
                    Json { { "state", running ? "running" : "completed" }, { "processed", processed },
                        { "total", total } });
                return true;
            }
            // The result is given whether or not the job has reached completed; waiting is up to
            // the client.
            if (!sync_result.is_null()) {
                reply(res, 200, sync_result);
                return true;
            }
            Json results = Json::array();
            int updated = 0;
            for (const Json &item : job.items) {
                // Items that are not objects or have no registry number yield no result entry but
                // still count in the total. With three items, one of them without a number,
                // updated is 2 and skipped is 1.
                const std::string number = item.is_object() ? json_text(item.value("reg_number", Json())) : "";
                if (number.empty())
                    continue;
                Json payload = Json::object();
                // An item without a title gets an empty payload object, not a null name.
                if (const std::string title = json_text(item.value("title", Json())); !title.empty())
                    payload["name"] = title;
                results.push_back(Json { { "status", "ok" }, { "reg_number", number }, { "error", nullptr },
                    { "project_payload", payload } });
                ++updated;
            }
            reply(res, 200,
                Json { { "processed", total }, { "total", total }, { "updated", updated },
                    { "skipped", total - updated }, { "errors", 0 }, { "results", results } });
            return true;
        }
        return false;
    }

    void dev_db(const httplib::Request &req, httplib::Response &res)
    {
        // Called from route() with its lock held, so the token and the list can be read directly
        // here.
        if (!admin_allowed(req, res))
            return;
        const std::string &m = req.method;
        const std::string &p = req.path;
        if (m == "POST" && p == "/api/v1/admin/dev/db/upload") {
            if (!req.has_file("file")) {
                detail(res, 422, "file is required");
                return;
            }
            const httplib::MultipartFormData file = req.get_file_value("file");
            Json meta = Json::object();
            if (req.has_file("meta")) {
                meta = Json::parse(req.get_file_value("meta").content, nullptr, false);
                // Text that fails to parse is not an object either, so one test covers both cases.
                // A missing part leaves meta as an empty object.
                if (!meta.is_object()) {
                    detail(res, 422, "meta must be a JSON object");
                    return;
                }
            }
            DevDb db;
            db.filename = file.filename.empty() ? "database.db" : file.filename;
            // The counter keeps ids distinct when the same file name is uploaded twice, as in
            // "devdb-1/a.db" and "devdb-2/a.db".
            db.id = "devdb-" + std::to_string(next_db++) + "/" + db.filename;
            db.content = file.content;
            db.uploaded_at = now_iso();
            db.meta = meta;
            dev_dbs.push_back(db);
            reply(res, 200, entry_json(db));
            return;
        }
        if (m == "GET" && p == "/api/v1/admin/dev/db/list") {
            Json list = Json::array();
            for (const DevDb &db : dev_dbs) {
                bool keep = true;
                for (const char *key : { "org_id", "user_id", "user_email" }) {
                    // Each filter that was sent must match, and those not sent are ignored, so a
                    // request without filters lists everything in upload order. contains() has to
                    // come first, because operator[] on a const JSON object requires the key to
                    // exist. json_text() lets a stored number 7 match the parameter "7".
                    if (req.has_param(key))
                        keep = keep && db.meta.contains(key) && json_text(db.meta[key]) == req.get_param_value(key);
                }
                if (keep)
                    list.push_back(entry_json(db));
            }
            reply(res, 200, list);
            return;
        }
        static const std::string download_prefix = "/api/v1/admin/dev/db/download/";
        if (m == "GET" && p.rfind(download_prefix, 0) == 0) {
            // The rest of the path is taken whole, slash included, because the id itself contains
            // one.
            const std::string id = p.substr(download_prefix.size());
            for (const DevDb &db : dev_dbs) {
                if (db.id == id) {
                    res.status = 200;
                    res.set_header("Content-Disposition", "attachment; filename=\"" + db.filename + "\"");
                    res.set_content(db.content, "application/octet-stream");
                    return;
                }
            }
            detail(res, 404, "Database not found");
            return;
        }
        detail(res, 404, "Not Found");
    }

    // Describes an upload by its size without the content, which only the download route sends.
    static Json entry_json(const DevDb &db)
    {
        return Json { { "id", db.id }, { "filename", db.filename }, { "size", db.content.size() },
            { "uploaded_at", db.uploaded_at }, { "meta", db.meta } };
    }
};

// Just stores the options; nothing listens until start().
BackendStub::BackendStub(StubOptions options)
    : m_state(std::make_unique<State>())
{
    m_state->options = std::move(options);
}

// The server thread uses the state by reference, so it must have ended before the state is
// destroyed. Destroying a joinable std::thread would also terminate the process.
BackendStub::~BackendStub()
{
    stop();
}

// Returns once the server accepts connections, and returns the same port when it is already
// running. It can be called again after stop(): users, scripts and the log are kept, though with
// port 0 a different port may be chosen.
int BackendStub::start()
{
    State &s = *m_state;
    if (s.server)
        return s.port;
    {
        std::lock_guard lock(s.pause_mutex);
        // Left over from an earlier stop(); while it is set, each paused answer would end at once.
        s.stopping = false;
    }
    // A client that gives up (a read time-out, a dropped connection) must not
    // end the test process when the server writes to its socket.
    static std::once_flag no_sigpipe;
    std::call_once(no_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    if (s.options.tls) {
        // Signed by the configured CA when there is one, which a client can then trust; otherwise
        // self-signed. A new certificate and key are made on each start.
        const Keys certificate = make_certificate("Vornaly backend stand-in", s.options.certificate_names,
            s.options.ca ? &s.options.ca->keys() : nullptr, false);
        // The server takes its own references to both.
        s.server = std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get());
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.server->is_valid())
        throw std::runtime_error("backend stub: cannot set up the server");
    // Paused answers hold a worker each; leave room for the rest.
    s.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    s.server->set_keep_alive_max_count(1000);
    // Captures the state by reference, which is sound because stop() joins the server before the
    // state goes away.
    const auto handler = [&s](const httplib::Request &req, httplib::Response &res) { s.dispatch(req, res); };
    // One catch-all pattern per method, so path selection stays in dispatch() and unknown paths
    // are logged as well.
    s.server->Get(".*", handler);
    s.server->Post(".*", handler);
    s.server->Put(".*", handler);
    s.server->Patch(".*", handler);
    s.server->Delete(".*", handler);
    s.server->Options(".*", handler);

    // Address reuse only: a restart may take over a port whose old connections
    // linger, but a port another socket listens on is refused. Port reuse (the
    // library's default) would let a second stand-in share a busy port and
    // its traffic with the first.
    s.server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Port 0 asks the system for a free port. Either way a failure leaves a value that is not
    // positive, which the next test catches.
    if (s.options.port == 0) {
        s.port = s.server->bind_to_any_port(s.options.host);
    } else {
        s.port = s.server->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
    }
    if (s.port <= 0) {
        // Dropping the server returns the object to its stopped state, so a later start() tries
        // again and stop() has nothing to do.
        s.server.reset();
        throw std::runtime_error("backend stub: cannot bind " + s.options.host
            + (s.options.port == 0 ? std::string() : ":" + std::to_string(s.options.port)));
    }
    httplib::Server *server = s.server.get();
    // The port is already bound and its number known before the thread starts, so the caller can
    // use it as soon as this function returns.
    s.thread = std::thread([server] { server->listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs, so wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait is bounded, so a loop that fails to start cannot hang the caller for more than ten
    // seconds.
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s.port;
}

// The order matters. Sleeping answers are woken first, because ending the server waits for its
// workers; a held answer would otherwise block the join for good. The server object is destroyed
// after its thread has ended. Calling this twice, or before start(), does nothing.
void BackendStub::stop()
{
    State &s = *m_state;
    if (!s.server)
        return;
    {
        std::lock_guard lock(s.pause_mutex);
        // Set under the mutex, so a handler that has just tested the flag and is about to wait
        // cannot miss the notification.
        s.stopping = true;
    }
    s.wake.notify_all();
    s.server->stop();
    if (s.thread.joinable())
        s.thread.join();
    s.server.reset();
}

// Gives 0 before the first start(); after stop() the last number stays.
int BackendStub::port() const
{
    return m_state->port;
}

std::string BackendStub::base_url() const
{
    return m_state->own_base_url();
}

// Appended behind answers already queued for the same method and path, so a sequence is scripted
// by several calls. A method of "*" fits any of them.
void BackendStub::script(const std::string &method, const std::string &path, CannedAnswer answer)
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts[method + " " + path].push_back(std::move(answer));
}

void BackendStub::clear_scripts()
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts.clear();
}

// Returns a copy made under the lock, so the caller can go through it while the server keeps
// logging.
std::vector<ReceivedRequest> BackendStub::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

// Compares the path as the server library decoded it, without the query: a request for "/a%20b" is
// found under "/a b".
std::vector<ReceivedRequest> BackendStub::requests_to(const std::string &path) const
{
    std::vector<ReceivedRequest> out;
    std::lock_guard lock(m_state->mutex);
    for (const ReceivedRequest &r : m_state->received) {
        if (r.path == path)
            out.push_back(r);
    }
    return out;
}

// Compares the path as it was sent, so tests can check the client's percent-encoding: "/a%20b" is
// found under that spelling.
std::vector<ReceivedRequest> BackendStub::requests_to_raw(const std::string &raw_path) const
{
    std::vector<ReceivedRequest> out;
    std::lock_guard lock(m_state->mutex);
    for (const ReceivedRequest &r : m_state->received) {
        if (r.raw_path() == raw_path)
            out.push_back(r);
    }
    return out;
}

void BackendStub::clear_requests()
{
    std::lock_guard lock(m_state->mutex);
    m_state->received.clear();
}

// Lets all held answers go, those waiting now and those still to come. Changing the flag under the
// mutex keeps a handler about to wait from missing it.
void BackendStub::release_held()
{
    {
        std::lock_guard lock(m_state->pause_mutex);
        m_state->held_released = true;
    }
    m_state->wake.notify_all();
}

// The two mutexes are taken one after the other and not nested. The server keeps running and keeps
// its port; answers already held go on waiting.
void BackendStub::reset()
{
    {
        std::lock_guard lock(m_state->pause_mutex);
        m_state->held_released = false;
    }
    std::lock_guard lock(m_state->mutex);
    m_state->clear_data();
}

// Does not check for an existing address: a second call with the same e-mail replaces the user. An
// empty org_name leaves the user without an organisation, and an unknown name creates one.
int BackendStub::add_user(const std::string &email, const std::string &password, const std::string &full_name,
    const std::string &org_name, const std::string &role)
{
    std::lock_guard lock(m_state->mutex);
    User &u = m_state->create_user(email, password, full_name, role);
    if (!org_name.empty())
        u.org_id = m_state->org_named(org_name).id;
    return u.id;
}

// Skips the login request for tests that just need a session. A refresh token is issued along with
// it but not returned. Nothing is sent through the server, so the request log is unaffected.
std::string BackendStub::issue_access_token(const std::string &email)
{
    std::lock_guard lock(m_state->mutex);
    const auto it = m_state->users.find(lower(email));
    if (it == m_state->users.end())
        throw std::runtime_error("backend stub: no user " + email);
    return m_state->tokens_for(it->second)["access_token"].get<std::string>();
}

// The edition is lower-cased here because the route looks it up in lower case.
void BackendStub::set_client_version(const std::string &edition, nlohmann::ordered_json answer)
{
    std::lock_guard lock(m_state->mutex);
    m_state->client_versions[lower(edition)] = std::move(answer);
}

// nullopt removes the stored archive, after which the generated sample is served. An empty string
// is different: it is stored and sent as an empty body. The key has to match the route's own,
// "xml" or "attachments" followed by the number.
void BackendStub::set_archive(const std::string &kind, const std::string &number, std::optional<std::string> zip)
{
    std::lock_guard lock(m_state->mutex);
    const std::string key = kind + "/" + number;
    if (zip)
        m_state->archives[key] = std::move(*zip);
    else
        m_state->archives.erase(key);
}

void BackendStub::set_tzooz(const std::string &number, nlohmann::ordered_json answer)
{
    std::lock_guard lock(m_state->mutex);
    m_state->tzooz[number] = std::move(answer);
}

// A null value returns to results computed from the pushed items.
void BackendStub::set_sync_result(nlohmann::ordered_json result)
{
    std::lock_guard lock(m_state->mutex);
    m_state->sync_result = std::move(result);
}

// Negative values are treated as 0, which makes the first progress request report completed. The
// value is read at each poll, so it affects jobs already running too.
void BackendStub::set_sync_running_polls(int polls)
{
    std::lock_guard lock(m_state->mutex);
    m_state->sync_running_polls = std::max(0, polls);
}

// Takes effect from the next admin request, even while the server runs; an empty token refuses
// them all. The lock is the one route() holds while it compares the token.
void BackendStub::set_admin_token(const std::string &token)
{
    std::lock_guard lock(m_state->mutex);
    m_state->options.admin_token = token;
}

// Passing no issuer makes it sign itself; the alternative names are unused for an authority and
// therefore empty.
TestCertificateAuthority::TestCertificateAuthority(const std::string &name)
    : m_keys(std::make_unique<Keys>(make_certificate(name, {}, nullptr, true)))
{
}

// Defined here, where Keys is a complete type, because destroying the unique_ptr needs its full
// definition.
TestCertificateAuthority::~TestCertificateAuthority() = default;

// Returns the certificate alone, without the private key, for a client to add to its trusted
// roots.
std::string TestCertificateAuthority::certificate_pem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, m_keys->cert.get()) != 1) {
        // BIO_free accepts a null pointer, so this covers both a failed allocation and a failed
        // write.
        BIO_free(bio);
        throw std::runtime_error("cannot write the test CA certificate");
    }
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, which is why the text is copied before the BIO
    // is freed. The buffer is not null-terminated, so the size is needed.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(size));
    BIO_free(bio);
    return pem;
}

void TestCertificateAuthority::write_certificate(const std::string &path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << certificate_pem();
    // Closed explicitly so that an error in flushing, such as a full disk, is seen by the test
    // below; the destructor would swallow it. A failed open is noticed there as well.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A listen_fd of -1 means the server is not running, and start() and stop() both go by it. The two
// atomics are shared between the accept thread and the callers without a lock.
struct SilentServer::State {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> accepted { 0 };
    std::vector<int> held; // touched by the accept thread, then by stop() after it ended
    std::thread thread;
};

SilentServer::SilentServer()
    : m_state(std::make_unique<State>())
{
}

// Ends the accept thread before the state it uses by reference is destroyed.
SilentServer::~SilentServer()
{
    stop();
}

// Listens on a free loopback port and accepts connections without reading or writing, so a client
// gets connected and then waits in vain; useful for read time-outs. A second call while running
// returns the same port.
int SilentServer::start()
{
    State &s = *m_state;
    if (s.listen_fd >= 0)
        return s.port;
    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0)
        throw std::runtime_error("silent server: no socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below then overwrites this address with the real
    // port.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(s.listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s.listen_fd, 64) != 0
        || getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // Closing and resetting to -1 keeps a failed start from looking like a running server, so
        // it can be tried again.
        close(s.listen_fd);
        s.listen_fd = -1;
        throw std::runtime_error("silent server: cannot listen on 127.0.0.1");
    }
    s.port = ntohs(address.sin_port);
    // Cleared before the thread starts, or the loop of a restarted server would end at once.
    s.stopping = false;
    s.thread = std::thread([&s] {
        while (!s.stopping) {
            pollfd waiting { s.listen_fd, POLLIN, 0 };
            // Waits at most 50 ms at a time, so stop() is noticed soon even when no client
            // connects. A time-out and an interrupted call both lead back to the test of the flag.
            if (poll(&waiting, 1, 50) <= 0)
                continue;
            const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Keeping the descriptor open is what makes the server silent; closing it would
                // show the client an end of stream at once.
                s.held.push_back(fd);
                ++s.accepted;
            }
        }
    });
    return s.port;
}

// The thread is joined before the descriptors are touched, since it appends to held without a lock
// and still polls the listening socket. Clients then see their connections close. Safe to call
// twice.
void SilentServer::stop()
{
    State &s = *m_state;
    if (s.listen_fd < 0)
        return;
    s.stopping = true;
    if (s.thread.joinable())
        s.thread.join();
    for (const int fd : s.held)
        close(fd);
    s.held.clear();
    close(s.listen_fd);
    // Marks the server as stopped, so start() can open a new socket.
    s.listen_fd = -1;
}

int SilentServer::port() const
{
    return m_state->port;
}

// Counts accepted connections since the object was made; stop() does not reset it. A client may
// see its connection succeed slightly before the count rises, because the kernel completes it
// before accept4 is called.
int SilentServer::connections() const
{
    return m_state->accepted;
}

} // namespace vy::stub
