/*
 * Runs the real API application on a loop-back port inside the test process and sends requests to
 * it. The constructor binds, builds and mounts the application, then serves on a thread of its
 * own; call() is the one way out for requests, and upload() only builds a multipart body for it.
 */
#include "support/api_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace velk::test {

ApiServer::ApiServer() : server_(std::make_unique<httplib::Server>()) {
    // As the host program serves it (the listening socket's options are taken when it is bound).
    api::serve_connections(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Throwing here is possible without cleanup of the thread, which has not been started yet.
    if (port_ <= 0) throw std::runtime_error("API: cannot listen on a free loop-back port");
    api::AccessPolicy access;
    access.token = kApiToken;
    // The policy needs the port actually bound, so the application can only be made after the
    // bind.
    access.port = port_;
    app_ = std::make_unique<api::ApiApp>(access);
    app_->startup();
    app_->mount(*server_);
    // Started last, so no request is served before the routes are mounted.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ApiServer::~ApiServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

http::Response ApiServer::call(const std::string& method, const std::string& target,
                               const std::optional<std::string>& body, http::Headers headers,
                               const std::string& content_type, bool with_token) const {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    if (with_token) headers.emplace_back("Authorization", std::string("Bearer ") + kApiToken);
    r.headers = std::move(headers);
    r.body = body;
    // A request without a body, such as a GET, carries no content type.
    if (body) r.content_type = content_type;
    r.timeout = std::chrono::seconds(120);
    return http::send(r);
}

http::Response ApiServer::upload(const std::string& target, const std::string& filename,
                                 const std::string& content) const {
    const std::string boundary = "----velk-test-boundary-7f3a";
    // The name and content go in unescaped: the name must hold no quote or line break, and the
    // content must not contain the boundary.
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/xml\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    return call("POST", target, body, {}, "multipart/form-data; boundary=" + boundary);
}

Record json_of(const http::Response& response) { return try_parse_json(response.body); }

}  // namespace velk::test
