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

// The value as text (missing, empty or false: "") with secrets masked by structure, then cut to
// `limit` characters. Never fails on text; a text the masking cannot finish is sent as "[UKRYTO]".
// The key words are token, secret, api key (api_key, api-key, apikey), password, haslo (hasło),
// totp and authorization, in any letter case and inside longer names (client_secret, accessToken,
// Proxy-Authorization; in a line also SECRET_KEY or secretKey, but not tokens).
// - A whole text that is a JSON object or array: every member whose name holds a key word gets
//   "[UKRYTO]" as its whole value, whatever it is, at any depth; every other name and string is
//   masked as a text of its own; the document is written back (indented when it came on more than
//   one line), so its other members stay readable.
// - Any other text, line by line: from a key word and its separator (":" or "=", with quotes,
//   blanks or tabs around it, never a line break) to the end of that line becomes "[UKRYTO]". A
//   value that opens "[" or "{" and does not close on its line is hidden to the end of the line
//   of its matching close, or of the text. After authorization only a known scheme word (Bearer,
//   Basic, ApiKey, Digest, ...) may stay, where blanks or tabs and a credential follow it on the
//   same line.
// - Wherever they stand: PEM private-key blocks, "Bearer <credential>", JWTs and Fernet tokens
//   are hidden; a web address keeps scheme, host and path, its query is hidden, its fragment
//   dropped, its user information hidden (one whose host cannot be taken apart: "[UKRYTO_ADRES]").
std::string sanitize_diagnostic_text(const Record& value, std::size_t limit = SUPPORT_LOG_LIMIT);

// Sends the report (a copy: "xml" and "xml_content" dropped, log_text, error_message and
// user_note masked and cut, installation_id and computer_name set) and returns the server's
// answer. A refusal raises SupportReportError "Serwer zgłoszeń: " + detail; transport errors
// pass unchanged.
Record send_support_report(const Record& payload, const std::string& api_key);

}  // namespace velk
