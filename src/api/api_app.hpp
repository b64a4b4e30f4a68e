#pragma once
// The HTTP application object: its route table, the conversion and bounds of parameters, the
// access rules (bearer token, loopback Host, no Origin) and the mapping of engine errors to
// answers. `mount` hands it to a cpp-httplib server; `handle` answers one request without any
// server (the host and the tests use the former).
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace httplib {
class Server;
}

namespace velk::api {

inline constexpr char kTitle[] = "KSeF QEV";
inline constexpr char kVersion[] = "0.2.0";
inline constexpr int kDefaultPort = 8765;
// JSON bodies above this many bytes are refused with 413; whole requests (uploads) above
// kMaxRequestBytes are refused by the server before they are read.
inline constexpr std::size_t kMaxJsonBytes = 1 << 20;
inline constexpr std::size_t kMaxRequestBytes = 16 << 20;
// Connections served at once (each waits for its requests on a thread of its own); more wait
// for a free thread. An idle kept-alive connection is closed after kKeepAliveSeconds.
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr int kKeepAliveSeconds = 2;

struct UploadedFile {
    std::string filename;
    std::string content;
};

struct ApiRequest {
    std::string method;
    std::string path;                                  // decoded, without the query
    std::multimap<std::string, std::string> query;     // decoded query parameters
    std::map<std::string, std::string> headers;        // names in lower case
    std::string body;
    std::map<std::string, UploadedFile> files;         // multipart file parts by name
};

struct ApiResponse {
    // Writes a body piece by piece through `write` (false once the client is gone). False when
    // the body could not be written whole: the connection is then broken off, so the client
    // never takes a part for the whole.
    using Write = std::function<bool(std::string_view)>;
    using BodyWriter = std::function<bool(const Write& write)>;

    int status = 200;
    std::string body;
    BodyWriter stream;  // when set, the body (sent in chunks) instead of `body`
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Who may talk to the application: the bearer token and the Host names (with `port`) a
// request may name. Empty `host_names` means the loopback names. `tls`: the server speaks https.
struct AccessPolicy {
    std::string token;
    int port = kDefaultPort;
    std::vector<std::string> host_names;
    bool tls = false;
};

// The rules of a server bound to `bind_address`: the loopback names when that is a loopback
// address, else the address itself (an IPv6 one in brackets), and `allowed_hosts` in both cases.
AccessPolicy access_policy(std::string token, const std::string& bind_address, int port,
                           const std::vector<std::string>& allowed_hosts, bool tls = false);
// Whether a request's Host header names this server: one of its names with its port, or the name
// alone when the port is the scheme's default (80 for http, 443 for https), as clients send it.
bool host_allowed(const AccessPolicy& policy, const std::string& host_header);
bool is_loopback_address(const std::string& address);
// A name that may be allowed in Host: a DNS name or an IPv4 or IPv6 address, without a port.
bool valid_host_name(const std::string& name);

class ApiApp {
public:
    explicit ApiApp(AccessPolicy access);
    ~ApiApp();
    ApiApp(const ApiApp&) = delete;
    ApiApp& operator=(const ApiApp&) = delete;

    // Start-up hook: prepares the database. Errors pass out (the host does not start).
    void startup();

    // One request: access rules, routing, parameters, handler, error mapping. Never throws.
    ApiResponse handle(const ApiRequest& request) const;

    // Installs the application as the only handler of every method on `server`, with the
    // request size limit, the connection handling of serve_connections and an exception handler
    // that leaks no internal text. Call before binding the server's port.
    void mount(httplib::Server& server) const;

    // The published description of the routes (OpenAPI 3.1).
    Record openapi() const;

    // Where failures are written (the program's log); standard error by default. Never given
    // query strings or secrets.
    std::function<void(const std::string&)> error_log;

    struct Route;
    struct Impl;

private:
    AccessPolicy access_;
    std::unique_ptr<std::vector<Route>> routes_;
};

// How `server` handles its connections: no Nagle delay and no second server on its port (set on
// the listening socket, so call this before binding the port), a thread for each open connection up to kMaxConnections, a short
// idle keep-alive, the request size limit and JSON bodies for the errors of the HTTP layer
// itself (400, 413, 414). mount() does this too.
void serve_connections(httplib::Server& server);

// The bearer token kept in data/api_token under `root`: read when the file exists, otherwise
// made (32 random bytes, hex), written owner-only and returned with `created` set.
struct ApiToken {
    std::string token;
    bool created = false;
};
ApiToken load_or_create_api_token(const std::string& root);

}  // namespace velk::api
