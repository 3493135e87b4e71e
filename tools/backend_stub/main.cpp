// vornaly-backend-stub: the in-memory backend stand-in as a program, for running
// the server edition by hand against it.
//
//   vornaly-backend-stub [--host 127.0.0.1] [--port 8000] [--admin-token TOKEN]
//                        [--user EMAIL:PASSWORD[:ORG]]... [--tls [--ca-out FILE]] [--help]
//
// Point the client at it with "config.json" {"base_url": "http://127.0.0.1:8000"}
// and VY_ALLOW_LOCAL_BACKEND=1 (or VY_ENV=dev).

#include "backend_stub.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop { false };

// Only sets the flag, since little else is allowed inside a signal handler. The loop at the end of
// main sees it and does the real shutdown in normal code.
void on_signal(int)
{
    g_stop = true;
}

const char *const USAGE = "usage: vornaly-backend-stub [--host H] [--port P] [--admin-token T] "
                          "[--user EMAIL:PASSWORD[:ORG]]... [--tls [--ca-out FILE]] [--help]\n";

// A raw string, so the quotes and the backslash of the curl example print as they stand. It starts
// with a line break, which leaves an empty line after the usage text printed before it. Options
// and defaults are written out by hand here and must be kept in step with the parser in main.
const char *const HELP = R"(
An in-memory stand-in for the Vornaly backend, for running the server edition
by hand. Everything it holds is lost when it ends (Ctrl+C).

Options:
  --host H                  address to listen on (default 127.0.0.1)
  --port P                  port to listen on (default 8000)
  --admin-token T           the X-Admin-Token of the developer database exchange
                            (default stub-admin-token; "" refuses every request)
  --user EMAIL:PASSWORD[:ORG]
                            an account to sign in with, repeatable; with ORG the
                            account owns that organisation
  --tls                     HTTPS with a self-signed certificate (the client
                            refuses it unless it trusts that certificate)
  --ca-out FILE             with --tls: a throwaway certificate authority signs
                            the server's certificate and its certificate is
                            written to FILE; the client trusts it through
                            VY_CA_BUNDLE=FILE (with the local backend allowed)
  -h, --help                this text

Point the client at it with "config.json" {"base_url": "http://127.0.0.1:8000"}
and VY_ALLOW_LOCAL_BACKEND=1 (or VY_ENV=dev).

Besides the accounts it answers, for a signed-in user: the purchase parser
(autofill), documentation archives, the technical specification, the project
sync and the organisation's storage settings. Without a token, for the
download limits: GET /files/endless/{name} (never ends; ?pace_ms=N between
64 KiB pieces) and GET /files/oversized/{bytes}/{name} (announces and sends
that many bytes).

Control routes (never recorded among the received requests):
  POST   /__stub/script               queue a scripted answer: {"method","path",
                                      "status","body","content_type","headers",
                                      "delay_ms","chunk_size","chunk_delay_ms",
                                      "omit_length","cut_after_bytes","endless",
                                      "drop_connection","echo_fields","times"};
                                      echo_fields: a validation report echoing
                                      every member of the request's body
  DELETE /__stub/script               drop every scripted answer
  GET    /__stub/requests             the request log, oldest first
  DELETE /__stub/requests             empty the request log
  POST   /__stub/reset                back to the empty start state
  POST   /__stub/users                {"email","password","full_name","org_name","role"}
  PUT    /__stub/client-version/{edition}     the client/version answer
  PUT    /__stub/archives/{xml|attachments}/{number}
                                      the body becomes that purchase's ZIP archive
  DELETE /__stub/archives/{xml|attachments}/{number}
                                      back to the built-in sample archive
  PUT    /__stub/tzooz/{number}       the tzooz/by-number answer (a JSON object)
  PUT    /__stub/sync/result          the projects/sync/result answer (null: built
                                      from the pushed project state)

Example: curl -X POST http://127.0.0.1:8000/__stub/script \
  -d '{"method":"GET","path":"/api/v1/org/me","status":503}'
)";

// Goes to stderr because it comes with a failed command line; --help prints the same text to
// stdout.
void usage()
{
    std::fputs(USAGE, stderr);
}

} // namespace

// Exit status: 0 after --help or a stop by signal, 1 when starting or writing the certificate file
// throws, 2 for a bad command line.
int main(int argc, char **argv)
{
    vy::stub::StubOptions options;
    // Set before the arguments are read, so that --port can replace it.
    options.port = 8000;
    std::vector<std::string> users;
    std::string ca_out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Guards each argv[++i] below. An option that needs a value but comes last, such as a
        // closing "--port", fails its test, falls through to the final else and ends with the
        // usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            return 0;
        }
        if (arg == "--host" && has_value) {
            options.host = argv[++i];
        } else if (arg == "--port" && has_value) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--admin-token" && has_value) {
            options.admin_token = argv[++i];
        } else if (arg == "--user" && has_value) {
            // Kept as typed for now: the accounts can be added only once the stub exists, after
            // the whole command line has been read.
            users.emplace_back(argv[++i]);
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--ca-out" && has_value) {
            ca_out = argv[++i];
        } else {
            usage();
            return 2;
        }
    }

    // Checked after the loop, so --ca-out may stand before or after --tls. An empty file name
    // counts as the option not being given.
    if (!ca_out.empty()) {
        if (!options.tls) {
            std::fputs("--ca-out needs --tls\n", stderr);
            return 2;
        }
        // Must be in the options before the stub is built from them. The pointer also tells the
        // code after start() that there is a certificate to write.
        options.ca = std::make_shared<vy::stub::TestCertificateAuthority>("Vornaly stand-in CA");
    }

    // The options are complete at this point; later steps only read them.
    vy::stub::BackendStub stub(options);
    try {
        stub.start();
        // Only once the port is ours: a stand-in that cannot listen must not
        // replace the authority file another running stand-in's clients trust.
        if (options.ca)
            options.ca->write_certificate(ca_out);
    } catch (const std::exception &e) {
        // Reached by a failed start and by a failed write of the certificate file alike; in both
        // cases no account has been added yet.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    for (const std::string &wanted : users) {
        // Splits at the first two colons, so a password cannot hold one but an organisation can:
        // "ann:pw:Lab:2" gives "ann", "pw" and "Lab:2".
        const auto first = wanted.find(':');
        if (first == std::string::npos) {
            std::fprintf(stderr, "ignored --user %s (EMAIL:PASSWORD[:ORG])\n", wanted.c_str());
            // A malformed account is reported and skipped; the others are still added and the
            // program goes on.
            continue;
        }
        const auto second = wanted.find(':', first + 1);
        const std::string email = wanted.substr(0, first);
        const std::string password
            = wanted.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        // "ann:pw" has no second colon and "ann:pw:" has nothing after it. Both give an empty
        // organisation, and so the role member instead of owner.
        const std::string org = second == std::string::npos ? std::string() : wanted.substr(second + 1);
        stub.add_user(email, password, {}, org, org.empty() ? "member" : "owner");
    }

    // Ctrl+C and a polite kill take the same way out: the flag is set, the loop ends and the stub
    // is stopped.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Tells whether an admin token is in force without printing the token itself.
    std::printf("Backend stand-in listening on %s (admin token: %s)\n", stub.base_url().c_str(),
        options.admin_token.empty() ? "none" : "set");
    // Output to a pipe or file is held in a buffer, so without the flush a script waiting for this
    // line might not see it while the program runs.
    std::fflush(stdout);
    // Polling keeps the handler trivial; the price is a delay of up to about 200 ms before the
    // stop begins.
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stub.stop();
    return 0;
}
