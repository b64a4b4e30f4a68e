#pragma once
// What the invoice e-mail to the customer and the support report decide without a display: the
// buyer's address in the invoice XML, the check of a recipient, the dialog's texts, the support
// report's log text (payload members that can carry secrets or whole documents dropped by
// name) and the report itself. Pure functions (the XML look-up reads its file).
#include "common/json_text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::gui::mail {

// The first non-empty Email inside the document's first Podmiot2 (the buyer), trimmed; "" when
// there is none or the file cannot be read. Never throws.
std::string buyer_email_from_invoice_xml(const std::filesystem::path& path);

// The invoice's number, else its id, else "".
std::string invoice_label(const Record& inv);
// The status line of the dialog: "<status or -> | KSeF: <number or ->".
std::string status_text(const Record& inv);
// "Dzień dobry, … Pozdrawiamy", with the KSeF number line only when the invoice has one.
std::string default_body(const Record& inv);
// Status "upo_downloaded" or "accepted", or a KSeF number.
bool accepted_by_ksef(const Record& inv);

// Why `address` (already trimmed) is not exactly one e-mail address, or none when it is: it
// must hold one "@" with text on both sides and no control character, blank, comma or
// semicolon, so it can never name a second recipient or add a header.
std::optional<std::string> recipient_problem(const std::string& address);

// A payload with every member whose name names a secret (`names_a_secret`), speaks of key
// material (key, certificate, signature) or of a whole document (xml, content, base64) removed,
// at any depth.
Record without_secret_members(const Record& payload);
// The support report's log text: one entry per action-log row (action, status, payload,
// created_at), oldest first, entries parted by an empty line; a JSON payload loses its secret
// members first, any other payload is kept for the service-server client's masking.
std::string support_log_text(const std::vector<Record>& rows);
// The report of one invoice; `company` may be none.
Record support_report(const std::optional<Record>& company, const Record& inv, const std::string& note,
                      const std::string& log_text);
// The ticket number of the server's answer: `ticket_number`, else `ticket`, else "".
std::string ticket_number(const Record& answer);

}  // namespace velk::gui::mail
