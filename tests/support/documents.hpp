#pragma once
// FA(3) invoices made in tests, and the real tools that read documents back as a user would
// see them: poppler (pdfinfo, pdffonts, pdftotext, pdftoppm) and zbar (zbarimg).
#include <filesystem>
#include <string>
#include <vector>

namespace velk::test {

struct Fa3Line {
    std::string name = "Usługa";
    std::string unit = "szt.";
    std::string qty = "1";
    std::string price = "100.00";
    std::string net = "100.00";
    std::string vat = "23.00";
    std::string rate = "23";
    std::string exchange_rate;  // KursWaluty, left out when empty
    bool before_correction = false;  // StanPrzed = 1
};

// One DaneFaKorygowanej entry of a correction.
struct Fa3Corrected {
    std::string number = "FV/7/2026";
    std::string date = "2026-01-15";
    std::string ksef_number = "5260250274-20260115-0100001AF629-BA";
};

struct Fa3Invoice {
    std::string ns = "http://crd.gov.pl/wzor/2025/06/25/13775/";  // empty: no namespace
    std::string prefix;                                          // element prefix, e.g. "fa"
    std::string number = "FV/12/2026";
    std::string issue_date = "2026-02-02";
    std::string sale_date = "2026-02-01";
    std::string seller_nip = "5260250274";
    std::string seller_name = "Sprzedawca Sp. z o.o.";
    std::string buyer_nip = "7010002137";
    std::string buyer_name = "Nabywca S.A.";
    std::string buyer_email;
    std::string currency = "PLN";
    // (element, amount) pairs of the VAT buckets, e.g. {"P_13_1", "100.00"}.
    std::vector<std::pair<std::string, std::string>> buckets = {{"P_13_1", "100.00"}, {"P_14_1", "23.00"}};
    std::string gross = "123.00";
    std::string payment_due = "2026-02-16";
    std::string bank_account = "PL61109010140000071219812874";
    std::vector<Fa3Line> lines = {Fa3Line{}};
    bool correction = false;  // adds corrected-party elements and a correction reason
    std::vector<Fa3Corrected> corrected = {Fa3Corrected{}};  // written for a correction
    std::string exchange_rate_z;  // KursWalutyZ, left out when empty
    bool split_payment = false;   // Adnotacje with P_18A = 1 (2 otherwise)
};

// A correction "FK/3/2026" of "Towar A": the row before the correction (StanPrzed) and the row
// after it, totals that are the difference (-24.60 PLN).
Fa3Invoice correction_invoice();
// An invoice in EUR with its VAT in złoty (P_14_1W 977.76), a line exchange rate 4.2511 and the
// split-payment mark.
Fa3Invoice euro_split_payment_invoice();

// The XML text of the invoice, every value escaped.
std::string fa3_xml(const Fa3Invoice& invoice);
// Writes that text to `path` (parents created) and returns the path.
std::filesystem::path write_fa3(const std::filesystem::path& path, const Fa3Invoice& invoice);

// Runs a program and returns its standard output; a non-zero exit fails the test's assertion
// through an exception carrying the program's error output.
std::string run_tool(const std::vector<std::string>& argv);

// pdftotext -layout of the whole file, or of one page (1-based).
std::string pdf_text(const std::filesystem::path& pdf, int page = 0);
int pdf_pages(const std::filesystem::path& pdf);
// What `qpdf --check` finds wrong with the file: "" for a clean file, else qpdf's report.
std::string qpdf_problems(const std::filesystem::path& pdf);
// pdffonts output.
std::string pdf_fonts(const std::filesystem::path& pdf);
// Every QR code zbarimg reads on the pages rendered at 300 dpi, in page order.
std::vector<std::string> pdf_qr_codes(const std::filesystem::path& pdf);
// The KOD I digest computed outside the program: openssl dgst -sha256 -binary | basenc --base64url | tr -d =
std::string openssl_digest(const std::filesystem::path& file);

}  // namespace velk::test
