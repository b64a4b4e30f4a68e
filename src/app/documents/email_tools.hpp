#pragma once
// The invoice e-mail to a customer: the chosen documents (invoice PDF with the KSeF QR code,
// invoice XML, UPO PDF, the stored UPO file) rendered anew and attached, sent through the
// program's SMTP sender.
#include "common/json_text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk {

struct EmailSendResult {
    std::string sent_to;
    std::string subject;
    // In attach order: the path of a stored file (invoice XML, UPO file); the file name the
    // customer sees for a PDF rendered for the message (its file is removed after the message).
    std::vector<std::string> attachments;
    Record to_json() const;
};

struct InvoiceEmailOptions {
    std::string subject;  // empty: "Faktura " + the invoice number (or id)
    std::string body;
    bool include_pdf = true;
    bool include_xml = false;
    bool include_upo_pdf = false;
    bool include_upo_xml = false;
};

// (true, "OK"), or (false, the Polish reason) when smtp_host or both smtp_from and smtp_user are empty.
std::pair<bool, std::string> smtp_config_ok();

// Renders the invoice PDF into data/pdf (name from safe_pdf_name with "faktura_qr") and returns its
// path. Throws NotFoundError "Nie znaleziono XML faktury: <path>" when the XML file is missing.
std::string build_invoice_pdf_if_needed(const Record& invoice);
// Renders the UPO PDF into data/pdf (prefix "upo"); none when the invoice has no UPO file.
std::optional<std::string> build_upo_pdf_if_possible(const Record& invoice);

// Sends one invoice to `to_email` (exactly one address). Every refusal comes before any
// connection; errors of rendering and of the SMTP exchange pass out with their own texts. The
// PDFs are rendered into a private temporary folder made for this message alone (never into the
// shared data/pdf, where another running copy may render the same names) and removed with it
// when the message is over, whether it was sent or not.
EmailSendResult send_invoice_email_custom(const Record& invoice, const std::string& to_email,
                                          const InvoiceEmailOptions& options = {});

namespace email_tools_detail {
// MIME type of a file by its extension (application/octet-stream when unknown or compressed).
std::string guess_content_type(const std::string& file_name);
}  // namespace email_tools_detail

}  // namespace velk
