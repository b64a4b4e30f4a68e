#pragma once
// The support report: diagnostics of one invoice sent to the maker's service server, with
// secrets masked in every free text first.
#include "platform/error.hpp"
#include "common/json_text.hpp"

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

// The value as text (missing, empty or false: "") with secrets masked: bearer credentials,
// token / secret / API key / password / haslo (hasło) / totp assignments (quoted values up to their
// closing quote), query strings and user information of web addresses, PEM private-key blocks,
// JWTs and Fernet tokens; then cut to `limit` characters. Never fails on text.
std::string sanitize_diagnostic_text(const Record& value, std::size_t limit = SUPPORT_LOG_LIMIT);

// Sends the report (a copy: "xml" and "xml_content" dropped, log_text, error_message and
// user_note masked and cut, installation_id and computer_name set) and returns the server's
// answer. A refusal raises SupportReportError "Serwer zgłoszeń: " + detail; transport errors
// pass unchanged.
Record send_support_report(const Record& payload, const std::string& api_key);

}  // namespace velk
