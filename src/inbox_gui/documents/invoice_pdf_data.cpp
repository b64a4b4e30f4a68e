// The invoice read into the record the desktop PDF shows, the KOD I link and the file names.
#include "inbox_gui/documents/document_pdfs.hpp"
#include "platform/system_error.hpp"

#include "app/register/document_display.hpp"
#include "common/decimal.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"
#include "inbox_gui/documents/document_lookups.hpp"

#include <system_error>

namespace velk::gui::documents {

namespace stdfs = std::filesystem;

namespace {

// A null node gives a party with every field empty, so an invoice without a Podmiot1 or Podmiot2
// element still parses and just leaves the seller or buyer blank.
InvoicePdfParty party_of(const xmlNode* node) {
    InvoicePdfParty p;
    if (!node) return p;
    p.name = find_text(node, "Nazwa");
    p.nip = find_text(node, "NIP");
    p.addr1 = find_text(node, "AdresL1");
    p.addr2 = find_text(node, "AdresL2");
    p.role = find_text(node, "Rola");
    p.client_no = find_text(node, "NrKlienta");
    p.share = find_text(node, "Udzial");
    return p;
}

}  // namespace

// Adds two amounts kept as text and returns text with two decimals: "100.00" and "23.00" give
// "123.00". An empty operand counts as zero, while one that cannot be parsed makes the whole
// result empty. Ties round to the even digit, so "0.125" plus an empty string gives "0.12".
std::string sum_decimal(std::string_view a, std::string_view b) {
    const auto x = decimal::parse(a.empty() ? std::string_view("0") : a);
    const auto y = decimal::parse(b.empty() ? std::string_view("0") : b);
    if (!x || !y) return {};
    const decimal::Decimal sum = decimal::round_half_even(decimal::add(*x, *y), 2);
    // Decimal arithmetic of 28 significant digits: a sum beyond that is refused, not rounded.
    if (sum.digits.size() > 28) return {};
    return decimal::to_fixed(sum, 2);
}

// Fills the record from two readings of one XML tree: most fields are the tag texts as written in
// the file, while the correction flags, exchange rate, split payment and PLN VAT total come from
// the engine's view. Amounts stay text, so a missing tag shows as blank rather than as zero.
InvoicePdfData parse_invoice_for_pdf(const stdfs::path& path, const Record& inv) {
    const xml::Document doc = xml::parse_file(path);
    const xmlNode* root = doc.root();
    // The engine's FA(3) view: what a correction, a foreign currency and split payment add.
    const reporting::InvoiceView view = reporting::parse_invoice_document(root);

    InvoicePdfData d;
    d.number = find_text(root, "P_2");
    // The number in the XML wins, then the one in the record, then the file name without its
    // extension, so FV_7.xml with neither gives "FV_7".
    if (d.number.empty()) d.number = inv.is_object() ? text_of(inv, "invoice_number") : std::string();
    if (d.number.empty()) d.number = path.stem().string();
    d.document = view.document;
    d.settlement = document_display::settlement_lines(root);
    d.date = find_text(root, "P_1");
    d.sale_date = find_text(root, "P_6");
    d.place = find_text(root, "P_1M");
    d.currency = find_text(root, "KodWaluty");
    d.gross = find_text(root, "P_15");
    d.net_23 = find_text(root, "P_13_1");
    d.vat_23 = find_text(root, "P_14_1");
    d.net_8 = find_text(root, "P_13_2");
    d.vat_8 = find_text(root, "P_14_2");
    d.net_5 = find_text(root, "P_13_3");
    d.vat_5 = find_text(root, "P_14_3");
    d.payment_date = find_text(root, "Termin");
    d.bank = find_text(root, "NrRB");
    d.vat_total_pln = view.vat_total_pln;
    d.exchange_rate = view.exchange_rate;
    d.split_payment = view.split_payment;

    d.seller = party_of(reporting::find_first(root, "Podmiot1"));
    d.buyer = party_of(reporting::find_first(root, "Podmiot2"));
    for (const xmlNode* third : reporting::find_all(root, "Podmiot3")) d.third_parties.push_back(party_of(third));

    const auto rows = reporting::find_all(root, "FaWiersz");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const xmlNode* row = rows[i];
        InvoicePdfLine l;
        // Looked up from the row and not from the root, so that each line gets its own values
        // instead of those of the first row.
        l.qty = find_first_child_text(row, "P_8B");
        l.price = find_first_child_text(row, "P_9A");
        l.net = find_first_child_text(row, "P_11");
        l.vat = find_first_child_text(row, "P_11Vat");
        l.rate = find_first_child_text(row, "P_12");
        l.name = find_first_child_text(row, "P_7");
        l.unit = find_first_child_text(row, "P_8A");
        // Both parts must be present, because sum_decimal reads an empty one as zero: a line with
        // net 100.00 and no VAT amount would otherwise show 100.00 as its gross.
        l.gross = (!l.net.empty() && !l.vat.empty()) ? sum_decimal(l.net, l.vat) : std::string();
        // The view walks the same rows in the same order.
        l.before_correction = i < view.lines.size() && view.lines[i].before_correction;
        d.rows.push_back(std::move(l));
    }
    return d;
}

// ---------------------------------------------------------------- verification link

std::string invoice_hash_base64url(const stdfs::path& path) { return reporting::file_sha256_base64url(path); }

// A record that is not an object is replaced by an empty one, so the environment lookup decides
// what a missing environment means. Its ValueError becomes the shown reason in
// build_ksef_invoice_qr_url.
std::string qr_base_url(const Record& inv) {
    return reporting::qr_base_for_environment(reporting::invoice_environment(inv.is_object() ? inv : Record::object()));
}

// Returns either a link or the reason there is none, with the other part empty. NIP, date and
// environment are checked in that order, and the first one that fails supplies the reason.
QrLink build_ksef_invoice_qr_url(const stdfs::path& path, const InvoicePdfData& data, const Record& inv) {
    // The file is read first: an unreadable file is the caller's error, not a missing link.
    const std::string hash = invoice_hash_base64url(path);
    const std::string nip = reporting::nip_for_qr(data.seller.nip);
    if (nip.empty())
        return {{}, "Brak kodu KOD I: NIP sprzedawcy w pliku XML nie ma 10 cyfr (\"" + data.seller.nip + "\")."};
    // A date refused with ValueError stays empty here, so it ends in the same message as a missing
    // one.
    std::string date;
    try {
        date = reporting::issue_date_for_qr(data.date);
    } catch (const ValueError&) {
    }
    if (date.empty())
        return {{}, "Brak kodu KOD I: data wystawienia (P_1) nie jest poprawną datą (\"" + data.date + "\")."};
    std::string base;
    try {
        base = qr_base_url(inv);
    } catch (const ValueError& e) {
        return {{}, std::string("Brak kodu KOD I: ") + e.what()};
    }
    return {reporting::assemble_verification_link(base, nip, date, hash), {}};
}

pdf::QrCode make_qr_drawing(const std::string& value, double size_mm) { return reporting::qr_drawing(value, size_mm); }

// ---------------------------------------------------------------- names

std::string register_pdf_font() { return reporting::register_font(); }

// Turns any text into one path component: letters, including accented ones, digits, '-' and '_'
// stay, and each other or invalid character becomes '_', so "FV/12/2024" gives "FV_12_2024".
std::string safe_document_name(std::string_view number, std::size_t max_bytes) {
    std::string out;
    for (std::size_t pos = 0; pos < number.size();) {
        const auto d = unicode::next_code_point(number, pos);
        const bool keep = d.valid && (unicode::is_letter(d.code_point) || unicode::is_digit(d.code_point) ||
                                      d.code_point == '-' || d.code_point == '_');
        const std::string_view piece = keep ? number.substr(pos, d.length) : std::string_view("_");
        // The limit counts bytes and is tested before a whole character is added, so a letter is
        // never cut in half: with a limit of 3, "abł" gives "ab", as ł takes two bytes.
        if (out.size() + piece.size() > max_bytes) break;
        out.append(piece);
        pos += d.length;
    }
    return out;
}

// Creates the branch folder if needed and returns its path as built, not the resolved one.
stdfs::path branch_pdf_folder(const Record& inv, const stdfs::path& pdf_root) {
    std::string branch = inv.is_object() ? text_of(inv, "branch") : std::string();
    // Dots and slashes become underscores, so a branch named "../x" turns into the single
    // component "___x" and cannot climb out of the root.
    branch = safe_document_name(branch, 100);
    if (branch.empty()) branch = "nierozpoznany";
    const stdfs::path folder = pdf_root / branch;
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) platform::throw_system_error("Nie można utworzyć folderu", folder, ec);
    // A link planted in place of the folder must not carry the PDF elsewhere.
    const stdfs::path real_root = stdfs::weakly_canonical(pdf_root, ec);
    const stdfs::path real = stdfs::weakly_canonical(folder, ec);
    // The resolved folder must sit directly under the resolved root: a branch folder linking to
    // /tmp/x has the parent /tmp and is refused.
    if (ec || real.parent_path() != real_root)
        throw ValueError("Folder PDF oddziału wychodzi poza folder " + pdf_root.string() + ": " + folder.string());
    return folder;
}

// Building the name also creates the branch folder, so this call touches the disk and can throw.
// Here the record's number comes before P_2, the reverse of parse_invoice_for_pdf, and the XML is
// parsed only when the record has none.
stdfs::path invoice_pdf_name(const stdfs::path& xml_path, const Record& inv, const std::string& suffix,
                             const stdfs::path& pdf_root) {
    std::string number = inv.is_object() ? text_of(inv, "invoice_number") : std::string();
    if (number.empty()) {
        const xml::Document doc = xml::parse_file(xml_path);
        number = find_text(doc.root(), "P_2");
    }
    if (number.empty()) number = xml_path.stem().string();
    std::string stem = safe_document_name(number);
    // A record with an id is named by its invoice number alone. Without an id the KSeF number is
    // appended, which keeps apart files of different sellers that use the same invoice number.
    const bool register_row = inv.is_object() && inv.contains("id") && !inv["id"].is_null();
    const std::string ksef = inv.is_object() ? text_of(inv, "ksef_number") : std::string();
    if (!register_row && !ksef.empty()) stem += "_" + safe_document_name(ksef, 60);
    if (stem.empty()) stem = "dokument";
    return branch_pdf_folder(inv, pdf_root) / (stem + "_" + suffix + ".pdf");
}

}  // namespace velk::gui::documents
