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
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Who may talk to the application: the bearer token and the Host names (with `port`) a
// request may name. Empty `host_names` means the loopback names.
struct AccessPolicy {
    std::string token;
    int port = kDefaultPort;
    std::vector<std::string> host_names;
};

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
    // request size limit and an exception handler that leaks no internal text.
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

// The bearer token kept in data/api_token under `root`: read when the file exists, otherwise
// made (32 random bytes, hex), written owner-only and returned with `created` set.
struct ApiToken {
    std::string token;
    bool created = false;
};
ApiToken load_or_create_api_token(const std::string& root);

}  // namespace velk::api
