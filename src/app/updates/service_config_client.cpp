/*
 * Fetches and stores a company's settings document on a server over HTTPS, and hands back an
 * answer only once its status, signature and company number have been checked. Both calls refuse a
 * missing number before a request is built, then share one bounded send and one check of the
 * answer. The request builder and the refusal text also serve the support report, so a change to
 * them reaches both exchanges.
 */
#include "app/updates/service_config_client.hpp"

#include "app/settings/config.hpp"
#include "app/updates/exe_updates.hpp"
#include "app/settings/installation_id.hpp"
#include "app/updates/signed_envelope.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "platform/socket.hpp"
#include "platform/platform.hpp"

#include <chrono>

namespace velk {

namespace service_server {

// A "detail" that is not a string is written as compact JSON. With an empty body the result is the
// bare status, so a 503 gives "503".
std::string refusal_detail(const http::Response& response) {
    const Record body = try_parse_json(response.body);
    if (body.is_object()) {
        auto it = body.find("detail");
        if (it != body.end() && truthy(*it)) return it->is_string() ? it->get<std::string>() : to_compact(*it);
    }
    std::string text = response.text();
    if (!text.empty()) return text;
    return std::to_string(response.status);
}

http::Request request(const std::string& method, const std::string& path, const std::string& api_key, Trust trust) {
    // The paths begin with a slash, so one left at the end of the base would be doubled.
    const std::string base = text::strip_trailing(settings().text("license_server_url"), "/");
    if (text::to_lower_ascii(base.substr(0, 8)) != "https://")
        throw ValueError("Adres serwera usług VELK musi używać HTTPS; żądanie nie zostało wysłane.");
    double seconds = settings().decimal("license_timeout_seconds");
    // Written as a negation so that NaN, like zero and negative values, falls back to ten seconds.
    if (!(seconds > 0)) seconds = 10.0;
    http::Request r;
    r.method = method;
    r.url = base + path;
    r.headers.emplace_back("X-License-Api-Key", api_key);
    // Adding a half rounds to the nearest millisecond: 1.2346 s gives 1235.1, cut to 1235.
    r.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    // The API key travels in a header, and a followed redirect could carry it to another host.
    r.follow_https_redirects = false;
    r.max_body_bytes = SERVICE_ANSWER_MAX_BYTES;
    if (trust == Trust::program_bundle) exe_updates::context().apply(r);
    return r;
}

}  // namespace service_server

namespace {

// Keeps the ASCII digits alone, so "123-456-78-90" and "1234567890" compare equal. Neither length
// nor check digit is tested; a text without digits gives an empty string.
std::string nip_digits(const std::string& nip) {
    std::string out;
    for (char c : nip)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Only the size error is translated; other transport errors reach the caller unchanged.
http::Response send_bounded(const http::Request& request) {
    try {
        return http::send(request);
    } catch (const http::HttpBodyTooLargeError&) {
        throw ServiceConfigError("Serwer konfiguracji QS: zbyt duża odpowiedź.");
    }
}

// Checks the answer and returns its verified payload, which must be the document of `nip`.
Record verified_document(const http::Response& response, const std::string& nip) {
    // The status goes first, so that a refusal is reported with the server's own detail and not as
    // a bad signature.
    ServiceConfigClient::raise_config_error(response);
    const Record body = json::parse_exact(json::decode_json_bytes(response.body));
    if (!body.is_object() || !body.contains("payload")) throw ValueError("Odpowiedź serwera konfiguracji QS nie zawiera pola 'payload'.");
    if (!verify_envelope(body)) throw ServiceConfigError("Nieprawidłowy podpis konfiguracji serwera");
    const Record& payload = body["payload"];
    // A validly signed document of another company must not be applied to this one.
    auto answered = payload.find("nip");
    const std::string wanted = nip_digits(nip);
    // Without the test for an empty wanted number, two texts holding no digits would count as the
    // same company.
    if (wanted.empty() || answered == payload.end() || !answered->is_string() ||
        nip_digits(answered->get<std::string>()) != wanted || answered->get<std::string>().empty())
        throw ServiceConfigError("Serwer konfiguracji QS zwrócił konfigurację innego NIP.");
    return payload;
}

}  // namespace

void ServiceConfigClient::raise_config_error(const http::Response& response) {
    // Redirects are not followed, so a 302 arrives here and is an error too.
    if (response.status >= 200 && response.status <= 299) return;
    throw ServiceConfigError("Serwer konfiguracji QS: " + service_server::refusal_detail(response));
}

Record ServiceConfigClient::get_qs_config(const std::string& nip, const std::string& api_key) const {
    if (nip_digits(nip).empty()) throw ServiceConfigError("Brak NIP firmy; konfiguracja QS nie została pobrana.");
    http::Request request = service_server::request("GET", QS_CONFIG_PATH, api_key);
    request.query.emplace_back("nip", nip);
    return verified_document(send_bounded(request), nip);
}

Record ServiceConfigClient::put_qs_config(const Record& config, const std::string& api_key) const {
    Record body = config;
    // Must precede the assignments below, which would turn a null value into an object.
    if (!body.is_object()) throw ValueError("Konfiguracja QS musi być obiektem JSON.");
    // Values the caller gave under these two names are overwritten.
    body["installation_id"] = installation_id();
    body["computer_name"] = platform::host_name();
    const std::string nip = body.contains("nip") && body["nip"].is_string() ? body["nip"].get<std::string>() : std::string();
    if (nip_digits(nip).empty()) throw ServiceConfigError("Brak NIP w konfiguracji QS; nie została wysłana.");
    http::Request request = service_server::request("PUT", QS_CONFIG_PATH, api_key);
    request.body = json::compact_text(body);
    request.content_type = "application/json";
    return verified_document(send_bounded(request), nip);
}

}  // namespace velk
