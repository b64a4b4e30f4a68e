/*
 * Turns an invoice record, its XML and its log rows into the texts and decisions the mail area
 * shows or sends. For the e-mail it finds the buyer's address, words the dialog and judges the
 * recipient. For the report, log rows pass through a recursive filter that drops members by name,
 * and the resulting text is then placed in the report record. No state is kept between calls, and
 * absent values mostly become empty strings or a dash instead of errors.
 */
#include "inbox_gui/mail/mail_logic.hpp"

#include "app/settings/installation_id.hpp"
#include "app/updates/secret_masking.hpp"
#include "app/updates/update_client.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"
#include "inbox_gui/documents/document_lookups.hpp"

#include <functional>

namespace velk::gui::mail {

namespace {

// Searches depth first in document order: the node, what lies below it, then its following
// siblings. Because it moves on to siblings, starting it at an element does not confine it to that
// element. Local names are compared, so a namespace prefix makes no difference.
const xmlNode* first_element(const xmlNode* node, std::string_view name) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (xml::local_name(node) == name) return node;
        if (const xmlNode* found = first_element(node->children, name)) return found;
    }
    return nullptr;
}

// Letters and digits of a member name, lower-cased: "api_key", "apiKey" and "API-Key" read alike.
std::string plain_name(const std::string& name) {
    std::string out;
    for (char c : text::to_lower_ascii(name))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

// A secret's name as the support report's masking reads it, or a name of key material or of a
// whole document (key, cert, pem, pfx, p12, signature, privat, xml, content, base64).
bool secret_member(const std::string& name) {
    static const char* const words[] = {"key",       "cert", "pem",     "pfx",    "p12",
                                        "signature", "xml",  "content", "base64", "privat"};
    const std::string plain = plain_name(name);
    // Where a file lies is no secret and helps the diagnosis.
    if (plain.size() >= 4 && plain.compare(plain.size() - 4, 4, "path") == 0) return false;
    if (names_a_secret(name)) return true;
    // Matching anywhere in the name catches "certificate" and "invoiceXml" alike. It also drops
    // harmless names such as "monkey", which costs a detail of the diagnosis but reveals nothing.
    for (const char* word : words)
        if (plain.find(word) != std::string::npos) return true;
    return false;
}

Record strip(const Record& value, int depth) {
    // Bounds the recursion. The root is depth 0, so values down to depth 64 are filtered as usual
    // and anything deeper becomes null instead of passing unfiltered.
    if (depth > 64) return Record();
    if (value.is_object()) {
        Record out = Record::object();
        // A dropped member takes everything below it along: {"nip":"1","cert":{"a":2}} becomes
        // {"nip":"1"}. Only names are judged, so a plain value under an ordinary name is kept as
        // it is.
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!secret_member(it.key())) out[it.key()] = strip(it.value(), depth + 1);
        return out;
    }
    if (value.is_array()) {
        Record out = Record::array();
        for (const Record& item : value) out.push_back(strip(item, depth + 1));
        return out;
    }
    return value;
}

std::string member_text(const std::optional<Record>& record, const char* key) {
    return record && record->is_object() ? text_of(*record, key) : std::string();
}

}  // namespace

std::string buyer_email_from_invoice_xml(const std::filesystem::path& path) {
    try {
        const xml::Document doc = xml::parse_file(path);
        const xmlNode* buyer = first_element(doc.root(), "Podmiot2");
        if (!buyer) return {};
        // The buyer element and what lies below it only, never a later Podmiot2.
        return documents::find_text(buyer, "Email");
    } catch (...) {
        return {};
    }
}

std::string invoice_label(const Record& inv) {
    const std::string number = text_of(inv, "invoice_number");
    return number.empty() ? text_of(inv, "id") : number;
}

std::string status_text(const Record& inv) {
    const std::string status = text_of(inv, "status"), ksef = text_of(inv, "ksef_number");
    return (status.empty() ? "-" : status) + " | KSeF: " + (ksef.empty() ? "-" : ksef);
}

std::string default_body(const Record& inv) {
    std::string body = "Dzień dobry,\n\nw załączniku przesyłamy fakturę " + invoice_label(inv) + ".\n";
    const std::string ksef = text_of(inv, "ksef_number");
    if (!ksef.empty()) body += "Numer KSeF: " + ksef + ".\n";
    return body + "\nPozdrawiamy";
}

bool accepted_by_ksef(const Record& inv) {
    const std::string status = text_of(inv, "status");
    return status == "upo_downloaded" || status == "accepted" || !text_of(inv, "ksef_number").empty();
}

// For "a@b" the "@" is at 1 of 3 characters and passes. "@b" and "a@" fail for lack of text on one
// side, "a@b@c" for its second "@", and "a@b,c@d" already at the comma, with the message about a
// single address.
std::optional<std::string> recipient_problem(const std::string& address) {
    const std::size_t at = address.find('@');
    if (address.empty() || at == std::string::npos) return "Podaj poprawny adres e-mail kontrahenta.";
    // Read as unsigned: with a signed char, the bytes of non-ASCII letters would be negative and
    // count as control characters.
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == ',' || c == ';')
            return "Podaj jeden adres e-mail kontrahenta, bez spacji, przecinków, średników i znaków sterujących.";
    if (at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos)
        return "Podaj poprawny adres e-mail kontrahenta.";
    return std::nullopt;
}

Record without_secret_members(const Record& payload) { return strip(payload, 0); }

std::string support_log_text(const std::vector<Record>& rows) {
    std::string out;
    for (const Record& row : rows) {
        std::string payload;
        // The member is tested before it is read because [] on a const record requires the key to
        // exist.
        if (row.contains("payload") && !row["payload"].is_null()) {
            payload = text_of(row, "payload");
            const Record parsed = try_parse_json(payload);
            // Only objects and arrays have members to drop. Text that is not JSON, or a bare JSON
            // number or string, stays as it was stored.
            if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array()))
                payload = to_compact(without_secret_members(parsed));
        }
        const std::string status = row.contains("status") && !row["status"].is_null() ? text_of(row, "status") : "None";
        // The separator goes before each entry but the first, so the text has no trailing blank
        // lines. Entries keep the order of `rows`.
        if (!out.empty()) out += "\n\n";
        out += "[" + text_of(row, "created_at") + "] " + text_of(row, "action") + " / " + status + "\n" + payload;
    }
    return out;
}

// Only the note is trimmed; `log_text` goes in as given, so it must already have passed through
// support_log_text. Without a company, its two fields are empty strings.
Record support_report(const std::optional<Record>& company, const Record& inv, const std::string& note,
                      const std::string& log_text) {
    return Record{{"nip", member_text(company, "nip")},
                  {"company_name", member_text(company, "name")},
                  {"branch_code", text_of(inv, "branch")},
                  {"invoice_id", inv.value("id", 0LL)},
                  {"invoice_number", text_of(inv, "invoice_number")},
                  {"app_version", std::string(APP_VERSION)},
                  {"installation_id", installation_id()},
                  {"error_type", text_of(inv, "status")},
                  {"error_message", text_of(inv, "error_message")},
                  {"user_note", unicode::trim(note)},
                  {"log_text", log_text}};
}

std::string ticket_number(const Record& answer) {
    if (!answer.is_object()) return {};
    const std::string number = text_of(answer, "ticket_number");
    return number.empty() ? text_of(answer, "ticket") : number;
}

}  // namespace velk::gui::mail
