#pragma once

// An in-memory stand-in for the Vornaly backend's REST interface, for tests and
// for running the server edition by hand. It keeps users, organisations, storage
// settings and uploaded developer databases in memory, and lets a test script
// answers for any path and read back every request it received.
//
// Control interface over HTTP (never recorded as received requests):
//   POST   /__stub/script        {"method","path","status","body","content_type",
//                                 "headers":{..},"delay_ms","chunk_size",
//                                 "chunk_delay_ms","omit_length","cut_after_bytes","endless",
//                                 "drop_connection","echo_fields","times"} queue one canned answer
//   DELETE /__stub/script        drop every canned answer
//   GET    /__stub/requests      the requests received, oldest first (each with its
//                                 decoded "path" and its "target" as sent)
//   DELETE /__stub/requests      forget them
//   POST   /__stub/reset         back to the empty start state
//   POST   /__stub/users         {"email","password","full_name","org_name","role"}
//   PUT    /__stub/client-version/{edition}   the client/version answer
//   PUT    /__stub/archives/{kind}/{number}   the body becomes the ZIP archive of kind
//                                 "xml" or "attachments" for that purchase number
//   DELETE /__stub/archives/{kind}/{number}   back to the built-in sample archive
//   PUT    /__stub/tzooz/{number}  the tzooz/by-number answer (a JSON object)
//   PUT    /__stub/sync/result     the projects/sync/result answer of later jobs
//                                 (JSON null: built from the pushed project state)
//
// Default routes beside the accounts, for running the server edition by hand
// (each needs a signed-in bearer token; scripted answers come first):
//   GET  /api/eis/purchase/{n}/xml/archive, /api/eis/public/purchase/{n}/attachments/archive
//        a small ZIP made for the number, unless one was set
//   POST /api/v1/parser/parse_purchase   a made-up purchase for the body's purchase_number
//   GET  /api/v1/tzooz/by-number/{n}     a sample with two positions, unless one was set
//   POST /api/v1/sync/push               keeps the user's project_state
//   POST /api/v1/projects/sync/run       a job over the last pushed project_state
//   GET  /api/v1/projects/sync/progress/{job}   "running" for a few polls, then "completed"
//   GET  /api/v1/projects/sync/result/{job}     one "ok" item per pushed project with a number
//   the contract routes (registry number, execution documents and their files): contracts_routes.h
//   an endless document and an oversized one, for the download limits: file_limit_routes.h

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vy::stub {

struct CannedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0; // pause before the status line goes out
    int chunk_size = 0; // with chunk_delay_ms: the body goes out in pieces
    int chunk_delay_ms = 0; // pause before each piece after the first
    bool omit_length = false; // chunked transfer instead of Content-Length
    int cut_after_bytes = -1; // >= 0: the connection breaks after that many body bytes
    bool drop_connection = false; // the connection is closed without any answer (after delay_ms)
    bool endless = false; // chunked, the body repeated until the client gives up (chunk_delay_ms between pieces)
    // The body becomes a validation report that echoes every member of the
    // request's JSON object under "input" and in "msg" (body is not used).
    bool echo_fields = false;
    int times = 1; // requests it answers; 0 answers every one
    // Nothing goes out until release_held() (or stop): a test decides when
    // the client gets its answer. Not offered over the control interface.
    bool held = false;

    static CannedAnswer json(int status, const nlohmann::ordered_json &body);
    static CannedAnswer text(int status, std::string body, std::string content_type = "text/plain");
    // A 200 JSON answer that never ends: one byte, " " (JSON's own blank),
    // every gap_ms, so no read time-out ever sees it idle.
    static CannedAnswer trickle(int gap_ms);
};

// A ZIP archive of stored (uncompressed) files, names flagged as UTF-8, in
// the given order.
std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>> &files);

struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct ReceivedRequest {
    std::string method;
    std::string path; // percent-decoded, as routes see it
    std::string target; // as sent: the path still percent-encoded, and the query
    std::multimap<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<ReceivedPart> parts;
    int remote_port = 0; // tells connections apart

    std::string raw_path() const; // the target up to its query

    bool has_header(const std::string &name) const;
    std::string header(const std::string &name) const;
    std::optional<std::string> param(const std::string &name) const;
    nlohmann::ordered_json json() const; // the body parsed; null when it is not JSON
};

// A certificate authority made in memory for one test run. Tests trust it
// through the client's CA bundle option (never through the system's roots) and
// let the stand-in serve a certificate it signed.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string &name = "Vornaly test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority &) = delete;
    TestCertificateAuthority &operator=(const TestCertificateAuthority &) = delete;

    std::string certificate_pem() const;
    // Writes the CA certificate as PEM; throws std::runtime_error on failure.
    void write_certificate(const std::string &path) const;

    struct Keys;
    const Keys &keys() const { return *m_keys; }

private:
    std::unique_ptr<Keys> m_keys;
};

struct StubOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    bool tls = false; // HTTPS; the certificate is self-signed unless ca is set
    std::string admin_token = "stub-admin-token";
    std::shared_ptr<const TestCertificateAuthority> ca {}; // with tls: signs the server certificate
    std::string certificate_names = "IP:127.0.0.1,DNS:localhost"; // its subjectAltName
};

class BackendStub {
public:
    explicit BackendStub(StubOptions options = {});
    ~BackendStub();
    BackendStub(const BackendStub &) = delete;
    BackendStub &operator=(const BackendStub &) = delete;

    // Binds and starts serving on a thread of its own; gives the port. Throws
    // std::runtime_error when it cannot bind.
    int start();
    // Ends every pause at once and waits for the server thread.
    void stop();

    int port() const;
    std::string base_url() const; // "http://127.0.0.1:PORT" (https with tls)

    // Queues a canned answer for method ("*" for any) and path (no query).
    void script(const std::string &method, const std::string &path, CannedAnswer answer);
    void clear_scripts();
    // Every held answer, waiting now or taken later, goes out (until reset).
    void release_held();

    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests_to(const std::string &path) const;
    // Those whose path, as sent (percent-encoded, no query), is raw_path.
    std::vector<ReceivedRequest> requests_to_raw(const std::string &raw_path) const;
    void clear_requests();

    // Everything back to the start state (users, scripts, requests, uploads).
    void reset();

    // Seeds an account; an organisation of that name is created when needed.
    // Gives the new user's id.
    int add_user(const std::string &email, const std::string &password, const std::string &full_name = {},
        const std::string &org_name = {}, const std::string &role = "member");
    // A fresh access token for an existing user.
    std::string issue_access_token(const std::string &email);
    void set_client_version(const std::string &edition, nlohmann::ordered_json answer);
    // kind: "xml" or "attachments". An empty optional goes back to the sample.
    void set_archive(const std::string &kind, const std::string &number, std::optional<std::string> zip);
    void set_tzooz(const std::string &number, nlohmann::ordered_json answer);
    // Null: the result is built from the pushed project state.
    void set_sync_result(nlohmann::ordered_json result);
    // How many progress polls a job reports "running" before "completed" (default 3).
    void set_sync_running_polls(int polls);
    void set_admin_token(const std::string &token);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// A loopback port whose connections are accepted and never answered (no
// byte is read or written, not even a TLS handshake): for tests of the
// time-outs.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    int start(); // gives the port; throws std::runtime_error when it cannot listen
    void stop(); // closes every connection it holds

    int port() const;
    int connections() const; // accepted so far

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace vy::stub
