#pragma once
// The HTTP application served in-process on a free loop-back port, and a caller that speaks to it
// through the program's own HTTP client with the right Host and bearer token.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/api_app.hpp"
#include "common/http.hpp"

namespace httplib {
class Server;
}

namespace velk::test {

inline constexpr char kApiToken[] = "test-api-token-0123456789abcdef";

class ApiServer {
public:
    ApiServer();
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    int port() const { return port_; }
    api::ApiApp& app() { return *app_; }

    // `target` is the path with its query; `body` is sent as given (JSON text for JSON routes).
    http::Response call(const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt, http::Headers headers = {},
                        const std::string& content_type = "application/json", bool with_token = true) const;
    http::Response get(const std::string& target) const { return call("GET", target); }
    http::Response post(const std::string& target, const std::string& body = "{}") const {
        return call("POST", target, body);
    }
    // A multipart upload of one file part named "file".
    http::Response upload(const std::string& target, const std::string& filename, const std::string& content) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<api::ApiApp> app_;
    std::thread thread_;
    int port_ = 0;
};

// The answer's JSON body (discarded value when it is not JSON).
Record json_of(const http::Response& response);

}  // namespace velk::test
