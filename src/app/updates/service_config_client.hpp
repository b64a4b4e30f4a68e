#pragma once
// The branch register (QS) settings exchange with the maker's service server: fetch the document
// the server keeps for a company, and store a new one there. Every answer is a signed envelope
// checked against the program's trusted keys before its payload is handed back.
#include "platform/error.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"

#include <string>

namespace velk {

class ServiceConfigError : public Error {
public:
    using Error::Error;
};

// Largest answer read from the service server (1 MiB).
inline constexpr std::size_t SERVICE_ANSWER_MAX_BYTES = 1'048'576;
inline constexpr const char* QS_CONFIG_PATH = "/api/v1/config/qs";

class ServiceConfigClient {
public:
    // The verified document the server holds for the NIP.
    Record get_qs_config(const std::string& nip, const std::string& api_key) const;
    // Stores the document (with this installation's identifier and the computer's name added to a
    // copy) and returns the verified document as the server stored it.
    Record put_qs_config(const Record& config, const std::string& api_key) const;
    // Nothing for a 2xx answer; otherwise ServiceConfigError "Serwer konfiguracji QS: " + detail.
    static void raise_config_error(const http::Response& response);
};

// Shared by the service-server clients.
namespace service_server {
// The detail of a refusal: the answer's non-empty "detail", else its text, else the status code.
std::string refusal_detail(const http::Response& response);
// Whom the server's certificate is checked against: the program's CA bundle alone (the QS
// settings exchange), or the HTTP client's default store, SSL_CERT_FILE when set, else the
// system's (the support report, like the KSeF client).
enum class Trust { program_bundle, default_store };
// A request to `path` under the base address of the settings, with the time-out of the settings,
// the trust chosen, no redirects and a bounded answer. An address that is not https:// is refused
// before anything is sent (the API key would travel in clear).
http::Request request(const std::string& method, const std::string& path, const std::string& api_key,
                      Trust trust = Trust::program_bundle);
}  // namespace service_server

}  // namespace velk
