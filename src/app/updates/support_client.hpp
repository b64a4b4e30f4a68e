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

// Whether a name names a secret: it holds one of the key words token, secret, api key (api_key,
// api-key, apikey), password, passwd, pwd, passphrase, haslo (hasło), totp, authorization,
// credential or klucz, in any letter case and inside longer names (client_secret, accessToken,
// Proxy-Authorization, SECRETKEY, passwords), compared after Unicode compatibility folding
// (full-width and no-break forms) and with JSON escapes ("\u0142") read. The one definition for
// every rule that asks: the masking's and the window's stripping of the action log.
bool names_a_secret(std::string_view name);

// The value as text (missing, empty or false: "") with secrets masked by structure, then cut to
// `limit` characters. Never fails on text; a text the masking cannot finish is sent as "[UKRYTO]".
// Every step is one walk over the text, so the time grows with the text's length.
// - A whole text that is a JSON object or array: every member whose name names a secret gets
//   "[UKRYTO]" as its whole value, whatever it is, at any depth; so does every other member of an
//   object whose naming member ("name", "key", "header", "field", "param", ...) holds a text that
//   names a secret ({"name": "KSEF_TOKEN", "value": ...}), and the item after a text item that
//   names one ([name, value]); every other name and string is masked as a text of its own; the
//   document is written back (indented when it came on more than one line).
// - Any other text, line by line (read folded, as names are): from the first separator (":" or
//   "=") after the line's first key word, other words between them, to the end of the line
//   becomes "[UKRYTO]"; the blanks after the separator stay. Where the line ends at its separator
//   (blanks and quotes only), the next line that holds something is hidden too; a YAML block
//   header ("|", ">") hides the more indented lines below it. A value that opens "[" or "{" (after
//   quotes) and does not close on its line is hidden to the end of the line of its matching
//   close, or of the text; one that opens a quote that does not close on its line, to the end of
//   the line of its close. After authorization the rest of the line is hidden with or without a
//   separator; only a known scheme word (Bearer, Basic, ApiKey, Digest, ...) may stay, where a
//   credential follows it on the same line.
// - Wherever they stand: PEM private-key blocks, "Bearer <credential>", JWTs and Fernet tokens
//   are hidden; a web address of any scheme keeps scheme, host and path, its query is hidden, its
//   fragment dropped, its user information hidden (one whose host cannot be taken apart:
//   "[UKRYTO_ADRES]").
std::string sanitize_diagnostic_text(const Record& value, std::size_t limit = SUPPORT_LOG_LIMIT);

// Sends the report (a copy: "xml" and "xml_content" dropped, log_text, error_message and
// user_note masked and cut, installation_id and computer_name set) and returns the server's
// answer. Before any other masking every secret the program holds is replaced by "[UKRYTO]"
// wherever it stands in any text of the report: each company's KSeF token and each part of it but
// the NIP, certificate password and service key, the settings' KSeF token, service key and SMTP
// password, the credentials of the proxies of the environment and the HTTP API's token (values
// shorter than 4 characters excepted). When a source of them exists but cannot be read (the
// database, the settings, the API token's file), log_text, error_message and user_note are sent
// as "[UKRYTO]". A refusal raises SupportReportError "Serwer zgłoszeń: " + detail; transport errors
// pass unchanged.
Record send_support_report(const Record& payload, const std::string& api_key);

}  // namespace velk
