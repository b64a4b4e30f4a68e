#pragma once
// Invoice and UPO documents: the flat view of an FA(3) invoice, UPO reading and plain text,
// the KSeF verification link (KOD I) and the technical QR payload, the A4 invoice PDF with the
// QR code, the text and UPO PDFs and the names of the PDFs made for e-mail.
//
// The FA(3) look-ups, the file digest, the link assembly and the QR drawing are written to be
// shared by every document of the program (the desktop's PDFs call them with their own options).
#include "common/json_text.hpp"
#include "common/pdf.hpp"

#include <libxml/tree.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::reporting {

// ---------------------------------------------------------------- FA(3) look-ups
// Elements are matched by local name (any namespace, exact and case-sensitive); a text is the
// element's own text (character data before its first child element), trimmed of Unicode white
// space. An element with no text at all is passed over; one whose text is only white space ends
// the search with "". Walks are depth-first in document order and bounded in depth.

// The element itself or its first descendant with this local name, or null.
xmlNode* find_first(const xmlNode* root, std::string_view name);
// Text of the first direct child with this local name and a non-empty text.
std::string child_text(const xmlNode* elem, std::string_view name);
// Text of the first element (the element itself included) with this local name and a non-empty text.
std::string deep_text(const xmlNode* elem, std::string_view name);
// Every element with this local name, in document order.
std::vector<xmlNode*> find_all(const xmlNode* root, std::string_view name);

// Deepest nesting the walks follow; deeper elements are not read.
inline constexpr int MAX_XML_DEPTH = 256;

// ---------------------------------------------------------------- invoice view
struct Party {
    std::string name, nip, address1, address2, email, phone;
};

struct InvoiceLine {
    std::string nr, name, code, unit, qty, price, net, vat, rate;
    std::string exchange_rate;       // KursWaluty of the line
    bool before_correction = false;  // StanPrzed = 1: the row as it stood before the correction
};

struct InvoiceView {
    std::string number, issue_date, sale_date, place, currency = "PLN";
    // Sums over every VAT-rate bucket (P_13_1 ... P_13_11 with P_13_6_x; P_14_1 ... P_14_5), exact
    // decimal text; the first bucket's text as written when a bucket is no number; "" when none.
    std::string net_total, vat_total;
    // The VAT in złoty of an invoice in another currency (P_14_1W ... P_14_4W summed the same way).
    std::string vat_total_pln;
    // The exchange rate: KursWalutyZ, else the lines' KursWaluty (distinct values joined by ", ").
    std::string exchange_rate;
    std::string gross_total, payment_due, payment_method, bank_account;
    bool split_payment = false;  // P_18A = 1: "mechanizm podzielonej płatności"
    // The kind of document and the data of a correction (document_display::metadata of the file).
    Record document;
    Party seller, buyer;
    std::vector<InvoiceLine> lines;

    bool is_correction() const;
    bool foreign_currency() const { return !currency.empty() && currency != "PLN"; }
};

// The lines that name a correction (reason, corrected invoices with their KSeF numbers); none
// for an ordinary invoice.
std::vector<std::string> correction_lines(const InvoiceView& view);

inline constexpr const char* SPLIT_PAYMENT_TEXT = "mechanizm podzielonej płatności";
inline constexpr const char* BEFORE_CORRECTION_TEXT = "stan przed korektą";

Party parse_party(const xmlNode* node);
// Reads an FA(3) file leniently. Errors of reading (velk::OSError) and parsing (xml::ParseError) pass out.
InvoiceView parse_invoice_xml(const std::filesystem::path& xml_path);
InvoiceView parse_invoice_document(const xmlNode* root);

// Amount for display: two decimals (exact, a half to the even digit), groups of three joined by
// a space, a decimal comma; "-" when empty; any text that is no plain decimal number (a comma is
// read as the decimal mark) comes back unchanged.
std::string money(std::string_view value);
std::string money(const Record& value);
inline std::string money(const std::string& value) { return money(std::string_view(value)); }
inline std::string money(const char* value) { return money(std::string_view(value)); }

// ---------------------------------------------------------------- UPO
// Flat record of a UPO file (JSON scalars by path, XML element texts by local name, or "plik"
// and "treść"); empty when no file exists. A file that cannot be read throws velk::OSError.
Record parse_upo(const std::filesystem::path& path);
Record flatten_json(const Record& data, const std::string& prefix = "");
// The UPO as plain text, headed by the invoice's local status when a record is given.
std::string upo_to_plain_text(const std::filesystem::path& path, const Record& invoice = Record());
// The KSeF number in a UPO file, trimmed; none for a missing, unreadable or malformed file.
std::optional<std::string> extract_ksef_number_from_upo(const std::string& upo_path);

// ---------------------------------------------------------------- verification link
// SHA-256 of the file's exact bytes in Base64URL without padding (43 characters).
std::string file_sha256_base64url(const std::filesystem::path& path);
// P_1 as DD-MM-YYYY: YYYY-MM-DD (month and day also with one digit) reordered, DD-MM-YYYY kept,
// "" for empty; anything else, and a day the calendar does not have, refused with velk::ValueError.
std::string issue_date_for_qr(std::string_view issue_date);
// The seller's NIP for the link: its digits when there are exactly ten (a country prefix, blanks
// and hyphens fall away), else "".
std::string nip_for_qr(std::string_view seller_nip);
// base + "/invoice/" + nip + "/" + date + "/" + digest, the base without trailing "/".
std::string assemble_verification_link(std::string_view qr_base, std::string_view nip, std::string_view date,
                                       std::string_view digest);
// The QR service of a KSeF environment ("test", "demo", "prod", any case, trimmed), from the
// configuration's address table (VELK_KSEF_QR_URL_* override it). Another value throws ValueError.
std::string qr_base_for_environment(std::string_view environment);
// The KSeF environment an invoice belongs to: `explicit_environment` when given, else the
// record's `send_environment`, else the environment of the record's company. Throws ValueError
// when none can be told; never guesses production.
std::string invoice_environment(const Record& metadata, const std::optional<std::string>& explicit_environment = {});

inline constexpr const char* QR_MISSING_DATA_MESSAGE =
    "Brak danych do QR KSeF: wymagane są NIP sprzedawcy, P_1 oraz plik XML";

// The KOD I link of the invoice file for the QR service of `environment` (see invoice_environment).
std::string build_ksef_invoice_verification_url(const std::filesystem::path& xml_path, const InvoiceView* view,
                                                const Record& metadata,
                                                const std::optional<std::string>& environment = {});
// Compact JSON payload of type "KSEF_QEV_INVOICE" (used when the link cannot be built).
std::string build_invoice_qr_payload(const InvoiceView& view, const Record& metadata = Record());
// The text under KOD I: the KSeF number (record, else UPO file), or "OFFLINE" when none is assigned.
std::string ksef_qr_label(const Record& metadata = Record());

// ---------------------------------------------------------------- drawing
// The document font family (DejaVu Sans through fontconfig, embedded).
std::string register_font();
// The QR drawing of `value`, a square of `size_mm`. A value too long for a QR code throws
// velk::ValueError with a Polish message.
pdf::QrCode qr_drawing(const std::string& value, double size_mm = 27);

struct InvoicePdfOptions {
    // The KSeF environment of the invoice; empty: from the record (send_environment, company).
    std::optional<std::string> environment;
};

// The A4 invoice PDF with the KOD I QR code (or the technical QR when the link cannot be built).
std::string export_invoice_pdf(const std::filesystem::path& xml_path, const std::filesystem::path& output_path,
                               const Record& metadata = Record(), const InvoicePdfOptions& options = {});
pdf::Document invoice_document(const InvoiceView& view, const Record& metadata,
                               const std::optional<std::filesystem::path>& xml_path,
                               const InvoicePdfOptions& options = {});

// A plain text as a simple A4 PDF under a title.
std::string draw_text_pdf(const std::string& text, const std::filesystem::path& output_path,
                          const std::string& title = "Dokument");
pdf::Document text_document(const std::string& text, const std::string& title);
// The UPO as a text PDF titled "UPO".
std::string export_upo_pdf(const std::filesystem::path& upo_path, const std::filesystem::path& output_path,
                           const Record& invoice = Record());

// prefix + "_" + the invoice number (the id when empty) reduced to A-Z a-z 0-9 _ . - + ".pdf".
std::string safe_pdf_name(const std::string& prefix, const std::string& invoice_number, const Record& invoice_id);

}  // namespace velk::reporting
