#pragma once
// The support report: diagnostics of one invoice sent to the maker's service server, with
// secrets masked in every free text first (the masking itself: secret_masking.hpp).
#include "platform/error.hpp"
#include "common/json_text.hpp"
#include "app/updates/secret_masking.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

class SupportReportError : public Error {
public:
    using Error::Error;
};

inline constexpr std::size_t SUPPORT_LOG_LIMIT = 100000;
inline constexpr std::size_t SUPPORT_ERROR_LIMIT = 4000;
inline constexpr const char* SUPPORT_REPORTS_PATH = "/api/v1/support/reports";

// The value as text (missing, empty or false: "") with secrets masked (the rule of
// secret_masking.hpp, without held values), cut to `limit` characters. Never fails on text.
std::string sanitize_diagnostic_text(const Record& value, std::size_t limit = SUPPORT_LOG_LIMIT);

// Sends the report (a copy: "xml" and "xml_content" dropped, log_text, error_message and
// user_note masked and cut, installation_id and computer_name set) and returns the server's
// answer. Every secret the program holds (each company's KSeF token and each part of it but the
// NIP, certificate password and service key, the settings' KSeF token, service key and SMTP
// password, the credentials of the proxies of the environment and the HTTP API's token) is
// hidden by value wherever it stands in any text of the report, and the free texts are masked by
// the whole rule of secret_masking.hpp. When a source of them exists but cannot be read (the
// database, the settings, the API token's file, a company's stored secret that does not decrypt
// because the key file is missing, replaced or broken), log_text, error_message and user_note are
// sent as "[UKRYTO]". A refusal raises SupportReportError "Serwer zgłoszeń: " + detail; transport
// errors pass unchanged.
Record send_support_report(const Record& payload, const std::string& api_key);

}  // namespace velk
