#pragma once
// The desktop's PDFs: the invoice read into the record the PDF shows, the KSeF verification link
// (KOD I) with its QR code, the font and file names, the invoice PDF (alone or gathered with
// others for printing) and the UPO PDF.
//
// Drawn with the engine's documents: the FA(3) look-ups and the FA(3) view (correction,
// currency, split payment), the file digest, the link assembly and environment rule, the QR
// drawing and the font of reporting.hpp, laid out by common/pdf. Pure functions of files and
// records: they run on any thread (printing renders on a worker).
#include "app/documents/reporting.hpp"
#include "common/json_text.hpp"
#include "common/pdf.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::gui::documents {

// ---------------------------------------------------------------- invoice data
struct InvoicePdfParty {
    std::string name, nip, addr1, addr2, role, client_no, share;
};

struct InvoicePdfLine {
    std::string name, unit, qty, price, net, rate, vat, gross;
    bool before_correction = false;  // StanPrzed = 1
};

struct InvoicePdfData {
    std::string number;
    Record document;  // document_display::metadata of the file
    std::vector<std::pair<std::string, std::string>> settlement;
    std::string date, sale_date, place, currency, gross;
    std::string net_23, vat_23, net_8, vat_8, net_5, vat_5;
    std::string payment_date, bank;
    InvoicePdfParty seller, buyer;
    std::vector<InvoicePdfParty> third_parties;
    std::vector<InvoicePdfLine> rows;
    // What the engine's FA(3) view reads beyond that: VAT in złoty, exchange rate, split payment.
    std::string vat_total_pln, exchange_rate;
    bool split_payment = false;

    bool correction() const { return document.is_object() && document.value("correction", false); }
};

// Reads an FA(3) file (errors of reading and parsing pass out). `inv` gives the number when P_2
// is empty (its `invoice_number`, else the file name without extension).
InvoicePdfData parse_invoice_for_pdf(const std::filesystem::path& path, const Record& inv);
// a + b ("" counts as 0) with two decimals, a half to the even digit; "" when either is no number.
std::string sum_decimal(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- verification link
// SHA-256 of the file's bytes in Base64URL without "=" (43 characters).
std::string invoice_hash_base64url(const std::filesystem::path& path);
// The QR service of the invoice's own KSeF environment: its recorded `send_environment` (a
// downloaded invoice: the environment it was downloaded from), else its company's; never the
// company a cycle has applied, never a guess. Throws velk::ValueError when none can be told.
std::string qr_base_url(const Record& inv);

// The KOD I link, or why there is none (`url` empty, `note` the reason shown on the PDF).
struct QrLink {
    std::string url;
    std::string note;
};
// A link only with a seller NIP of ten digits, a real issue date and a known environment.
QrLink build_ksef_invoice_qr_url(const std::filesystem::path& path, const InvoicePdfData& data, const Record& inv);
pdf::QrCode make_qr_drawing(const std::string& value, double size_mm = 32);

// ---------------------------------------------------------------- names
// The font family of every desktop PDF (the engine's document font, embedded).
std::string register_pdf_font();
// Letters and digits (any script), "-" and "_" kept, every other character "_"; cut to at most
// `max_bytes` bytes of UTF-8 on a character boundary.
std::string safe_document_name(std::string_view number, std::size_t max_bytes = 120);
// The folder of a branch value inside `pdf_root` ("nierozpoznany" when empty), its name filtered
// like a document name; created with its parents. Throws velk::ValueError when the resolved
// folder would leave `pdf_root`.
std::filesystem::path branch_pdf_folder(const Record& inv, const std::filesystem::path& pdf_root);
// <branch folder>/<number>_<suffix>.pdf; the number is the record's `invoice_number`, else the
// file's P_2, else the file name; a record that is no register row (no `id`: a downloaded
// invoice) adds its KSeF number, so two sellers' equal numbers do not share one file.
std::filesystem::path invoice_pdf_name(const std::filesystem::path& xml_path, const Record& inv,
                                       const std::string& suffix = "faktura",
                                       const std::filesystem::path& pdf_root = "data/pdf");

// ---------------------------------------------------------------- invoice PDF
// The KSeF number of an invoice record (the register's look-up through its action log).
using KsefNumberLookup = std::function<std::string(const Record& inv)>;

// The pages of one invoice.
std::vector<pdf::Block> invoice_pdf_blocks(const std::filesystem::path& xml_path, const InvoicePdfData& data,
                                           const Record& inv, const KsefNumberLookup& ksef_number);
pdf::PageSetup invoice_page();
// Writes the invoice PDF (or, with `combined_story`, appends a page break when the list is not
// empty and the invoice's pages, writing nothing) and returns the output path.
std::filesystem::path export_invoice_pdf_file(const std::filesystem::path& xml_path, const Record& inv,
                                              const KsefNumberLookup& ksef_number,
                                              std::vector<pdf::Block>* combined_story = nullptr,
                                              const std::filesystem::path& pdf_root = "data/pdf");

// ---------------------------------------------------------------- UPO PDF
std::filesystem::path upo_pdf_name(const std::filesystem::path& upo_path, const Record& inv,
                                   const std::filesystem::path& pdf_root = "data/pdf");
pdf::Document upo_document(const std::filesystem::path& upo_path, const Record& inv);
std::filesystem::path export_upo_pdf_file(const std::filesystem::path& upo_path, const Record& inv,
                                          const std::filesystem::path& pdf_root = "data/pdf");

}  // namespace velk::gui::documents
