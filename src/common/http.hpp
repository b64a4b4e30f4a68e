#pragma once
// HTTP client over libcurl: one request per call; each thread keeps its connections open between
// calls (per host and TLS settings) and reopens one the server has closed.
//
// TLS is always verified, against the file named by SSL_CERT_FILE when that is set (otherwise the
// system bundle) or against Request::ca_file. Redirects are not followed unless asked for, and then
// only to https. Transport failures raise HttpError (or HttpTimeoutError): a Polish sentence naming
// the server's address (without its query), curl's own text following in parentheses, and the
// kind of failure on the error (HttpError::transport()) for callers to decide by.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "common/json_text.hpp"

namespace velk::http {

// What failed below HTTP.
enum class Transport {
    other,       // anything else (libcurl could not start, out of memory, ...)
    timeout,     // a phase took longer than its time-out (HttpTimeoutError)
    refused,     // nobody accepted the connection
    unresolved,  // the server's name is unknown
    tls,         // the encrypted connection could not be set up (certificate, handshake)
    broken,      // the connection broke off or the server answered nothing
    redirect,    // a redirect the request does not allow
    aborted,     // the receiving side stopped the transfer
    too_large,   // the answer was longer than allowed (HttpBodyTooLargeError)
};

// A failure below HTTP: no connection, name resolution, TLS, broken transfer.
class HttpError : public Error {
public:
    explicit HttpError(const std::string& message, Transport transport = Transport::other)
        : Error(message), transport_(transport) {}
    Transport transport() const noexcept { return transport_; }

private:
    Transport transport_;
};

// A phase of the exchange took longer than the time-out.
class HttpTimeoutError : public HttpError {
public:
    explicit HttpTimeoutError(const std::string& message) : HttpError(message, Transport::timeout) {}
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    // Full address; query parameters are appended from `query`.
    std::string url;
    QueryParams query;
    Headers headers;
    // Raw body; sent as is with `content_type` when set.
    std::optional<std::string> body;
    std::string content_type;
    // Bounds each phase (connecting, and every stretch of waiting for data), not the whole request.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Follow redirects, but only to https addresses; the final address is reported.
    bool follow_https_redirects = false;
    // CA bundle for this request; empty: SSL_CERT_FILE, else the system default.
    std::string ca_file;
    // Streaming download: when set, body bytes go here instead of Response::body.
    // Returning false aborts the transfer (HttpError, Transport::aborted).
    std::function<bool(std::string_view chunk)> sink;
    // Trust `ca_file` alone: neither SSL_CERT_FILE nor the system's certificate folder is consulted.
    bool ca_file_only = false;
    // Largest body kept in Response::body; a longer one stops the transfer with
    // HttpBodyTooLargeError. 0: no bound.
    std::size_t max_body_bytes = 0;
    // Bounds the whole request, however the bytes trickle in (HttpTimeoutError). 0: no bound.
    std::chrono::milliseconds deadline{0};
    // Called now and then while the request runs (also while no byte arrives) with the body bytes
    // received so far; returning false stops the transfer and send() throws velk::Cancelled.
    std::function<bool(std::uint64_t received)> progress;
};

// The answer's body is longer than Request::max_body_bytes; the rest was not read.
class HttpBodyTooLargeError : public HttpError {
public:
    explicit HttpBodyTooLargeError(const std::string& message) : HttpError(message, Transport::too_large) {}
};

struct Response {
    long status = 0;
    // Header names as received, in order (the headers of the last response when redirects were followed).
    Headers headers;
    std::string body;
    std::string final_url;
    // Absolute target of a redirect answer that was not followed ("" when none).
    std::string redirect_url;

    // First header of that name (case-insensitive); nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // Content-Type value, "" when absent.
    std::string content_type() const;
    // Body as UTF-8 text: decoded from the declared charset when it is a known one-byte charset,
    // otherwise taken as UTF-8 with invalid sequences replaced by U+FFFD.
    std::string text() const;
};

// Sends one request. Throws HttpError / HttpTimeoutError on transport failures; any HTTP status
// (including 4xx, 5xx and 3xx) is returned as a Response.
Response send(const Request& request);

// Convenience for a JSON body (UTF-8, content type application/json).
Request json_request(std::string method, std::string url, const Record& body);

// Percent-encodes a value as one path segment (unreserved characters stay, everything else
// including "/" becomes %XX).
std::string encode_path_segment(std::string_view value);
// Percent-encodes a query component (application/x-www-form-urlencoded style, space as %20).
std::string encode_query_component(std::string_view value);

// The address as shown in messages: scheme, host, port and path, without query, fragment or any
// user name and password.
std::string shown_url(std::string_view url);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Process-wide tallies of the transport's work since the start, for benchmarks and diagnostics.
struct TransportCounts {
    long long requests = 0;        // requests sent (each redirect step counts once per send)
    long long connections = 0;     // new connections opened
    long long tls_handshakes = 0;  // of them, https connections (each with a full TLS handshake)
};
TransportCounts transport_counts();

// Closes the connections this thread keeps open between requests (the next request opens anew).
void drop_connections();

}  // namespace velk::http
