#pragma once
// A fake of the maker's hosts for tests: the update feed (any document at any path, redirects)
// and the service server (QS configuration documents per NIP at /api/v1/config/qs, support
// reports at /api/v1/support/reports). HTTPS on 127.0.0.1 with a test CA made at start (or plain
// HTTP when asked), answers signed with the tests' Ed25519 key, every request recorded.
#include "common/json_text.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::test {

struct ServiceRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;        // decoded query parameters
    std::multimap<std::string, std::string> headers;  // names lower-case
    std::string body;

    std::string header(const std::string& name) const;  // "" when absent
};

// An answer given instead of the fake's own to matching requests.
struct ServiceScript {
    std::string method = "*";  // "*" = any
    std::string path;          // exact path
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    int times = 1;             // <= 0: every request
    int delay_ms = 0;          // wait before answering
};

class FakeServiceServer {
public:
    explicit FakeServiceServer(bool tls = true);
    ~FakeServiceServer();
    FakeServiceServer(const FakeServiceServer&) = delete;
    FakeServiceServer& operator=(const FakeServiceServer&) = delete;

    // "https://127.0.0.1:PORT" ("http://..." without TLS), no trailing "/".
    std::string base_url() const;
    // PEM of the test CA that issued the server certificate ("" without TLS).
    std::string ca_pem() const;
    // Writes the CA as the program's CA bundle under an install folder.
    void install_ca_bundle(const std::filesystem::path& install_root) const;

    // GET `path` answers `body` (any bytes) with 200.
    void serve(const std::string& path, std::string body, std::string content_type = "application/json");
    // GET `path` answers `body` with 200 and its full Content-Length, but trickles it out at
    // `bytes_per_second` (a server on a very bad line).
    void serve_slowly(const std::string& path, std::string body, int bytes_per_second);
    // GET `path` answers `status` with a Location header.
    void redirect(const std::string& path, const std::string& location, int status = 302);
    void script(ServiceScript response);

    // ---- service server
    // API keys accepted in X-License-Api-Key; empty: any non-empty key.
    void set_accepted_api_keys(std::vector<std::string> keys);
    // The document held for a NIP (answered by GET, replaced by PUT).
    void set_qs_config(const std::string& nip, Record document);
    std::optional<Record> qs_config(const std::string& nip) const;
    // Changes every QS answer before it is signed (payload) or after (envelope).
    void set_payload_transform(std::function<Record(Record)> transform);
    void set_envelope_transform(std::function<Record(Record)> transform);
    // Reports received (bodies as parsed) and the answer to the next ones.
    std::vector<Record> reports() const;
    void set_report_answer(Record answer);

    std::vector<ServiceRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::test
