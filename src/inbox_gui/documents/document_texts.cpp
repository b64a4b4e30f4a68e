/*
 * Builds the strings shown in the read-only text windows: an invoice preview, a UPO with its
 * heading and an action log. Each builder combines values of the invoice record with a file or
 * with log rows, collects the parts and returns one string. Values from the invoice file come
 * through the look-ups by local name, while status, references and errors come from the record.
 * Several missing values are shown as "-", so that their labels do not stand alone.
 */
#include "inbox_gui/documents/document_texts.hpp"

#include "app/documents/reporting.hpp"
#include "app/register/document_display.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"
#include "inbox_gui/documents/document_lookups.hpp"
#include "inbox_gui/invoice_list/invoice_rows.hpp"

namespace velk::gui::documents {

namespace stdfs = std::filesystem;

namespace {

std::string or_dash(const std::string& value) { return value.empty() ? "-" : value; }

std::string number_or_id(const Record& inv) {
    std::string number = text_of(inv, "invoice_number");
    return number.empty() ? text_of(inv, "id") : number;
}

// The separator goes before each line but the first, so an empty list gives "" and the text has no
// newline of its own at the end.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace

std::string build_invoice_preview(const stdfs::path& path, const Record& inv_in, const SentDateTime& sent_at) {
    // A record that is no object is replaced by an empty one, so the look-ups below and sent_at
    // are always given an object.
    const Record inv = inv_in.is_object() ? inv_in : Record::object();
    const xml::Document doc = xml::parse_file(path);
    const xmlNode* root = doc.root();
    const std::string number = find_text(root, "P_2"), date = find_text(root, "P_1"), gross = find_text(root, "P_15"),
                      currency = find_text(root, "KodWaluty");
    // Both parties use the same element names, so Nazwa and NIP are searched inside each party's
    // own element. A search for the buyer from the root would stop at the first match in the
    // document, which may be the seller's.
    const xmlNode* seller = reporting::find_first(root, "Podmiot1");
    const xmlNode* buyer = reporting::find_first(root, "Podmiot2");
    const Record meta = document_display::metadata(root);

    std::vector<std::string> lines;
    lines.push_back(meta.value("correction", false) ? std::string("FAKTURA KORYGUJĄCA")
                                                    : unicode::to_upper(text_of(meta, "label")));
    lines.push_back(std::string(80, '='));
    // The number in the file wins; the record's number stands in only when P_2 is empty.
    lines.push_back("Numer dokumentu: " + or_dash(number.empty() ? text_of(inv, "invoice_number") : number));
    for (const auto& l : document_display::correction_lines(meta)) lines.push_back(l);
    lines.push_back("Data wystawienia: " + or_dash(date));
    lines.push_back("Sprzedawca: " + or_dash(seller ? find_text(seller, "Nazwa") : "") +
                    " | NIP: " + or_dash(seller ? find_text(seller, "NIP") : ""));
    lines.push_back("Nabywca: " + or_dash(buyer ? find_text(buyer, "Nazwa") : "") +
                    " | NIP: " + or_dash(buyer ? find_text(buyer, "NIP") : ""));
    lines.push_back("Kwota brutto: " + or_dash(gross) + " " + currency);
    const auto settlement = document_display::settlement_lines(root);
    if (!settlement.empty()) {
        lines.emplace_back("Rozliczenie dodatkowe / opakowania:");
        for (const auto& [label, amount] : settlement) lines.push_back(label + ": " + amount);
    }
    lines.push_back("Status lokalny: " + text_of(inv, "status"));
    lines.push_back("Wysłana: " + sent_state(inv));
    // The caller's function is optional: without one, both the date and the time show as a long
    // dash.
    const auto [sent_date, sent_time] = sent_at ? sent_at(inv) : std::pair<std::string, std::string>{"—", "—"};
    lines.push_back("Data i godzina wysłania: " + sent_date + " " + sent_time);
    lines.push_back("Sesja KSeF: " + or_dash(text_of(inv, "ksef_session_reference")));
    lines.push_back("Referencja faktury KSeF: " + or_dash(text_of(inv, "ksef_reference")));
    lines.push_back("UPO: " + or_dash(text_of(inv, "upo_path")));
    const std::string error = text_of(inv, "error_message");
    if (!error.empty()) lines.push_back("Błąd: " + error);
    lines.emplace_back("");
    lines.emplace_back("Pozycje:");
    lines.push_back(std::string(80, '-'));
    const auto rows = reporting::find_all(root, "FaWiersz");
    if (rows.empty()) lines.emplace_back("Brak pozycji albo nie udało się ich odczytać.");
    for (const xmlNode* row : rows) {
        // Only direct children of the row are read, so an element of the same name deeper inside
        // cannot supply a value.
        std::string nr = or_dash(find_first_child_text(row, "NrWierszaFa"));
        // Pads on the left to three characters, so "7" becomes two blanks and "7". The length is
        // taken from unicode::length, not from the byte count.
        if (unicode::length(nr) < 3) nr = std::string(3 - unicode::length(nr), ' ') + nr;
        lines.push_back(nr + ". " + or_dash(find_first_child_text(row, "P_7")) +
                        " | ilość: " + or_dash(find_first_child_text(row, "P_8B")) + " " +
                        find_first_child_text(row, "P_8A") + " | netto: " + or_dash(find_first_child_text(row, "P_11")) +
                        " | VAT: " + or_dash(find_first_child_text(row, "P_11Vat")) +
                        " | stawka: " + or_dash(find_first_child_text(row, "P_12")));
    }
    return join(lines);
}

// Parses the file again for its label, apart from build_invoice_preview, so errors of reading and
// parsing can come from here as well.
std::string invoice_preview_title(const stdfs::path& path, const Record& inv) {
    return text_of(document_display::from_file(path), "label") + " " + number_or_id(inv);
}

std::string upo_preview_text(const Record& inv, const stdfs::path& upo_path) {
    std::string body;
    try {
        body = pretty_xml(xml::read_regular_file(upo_path));
    } catch (const std::exception&) {
        // pretty_xml deals with malformed XML itself, so what arrives here is in practice a failed
        // read. The second read either succeeds or passes its error out to the caller.
        body = utf8_text(xml::read_regular_file(upo_path));
    }
    return "UPO dla faktury: " + number_or_id(inv) + "\n" + "Status lokalny: " + text_of(inv, "status") + "\n" +
           "Referencja faktury: " + or_dash(text_of(inv, "ksef_reference")) + "\n" + "Plik UPO: " + upo_path.string() +
           "\n" + std::string(80, '-') + "\n" + body;
}

std::string upo_preview_title(const Record& inv) { return "UPO " + number_or_id(inv); }

std::string invoice_logs_text(const Record& inv, const std::vector<Record>& rows) {
    std::vector<std::string> parts = {"Logi faktury " + number_or_id(inv), std::string(80, '=')};
    for (const Record& row : rows) {
        std::string payload = text_of(row, "payload");
        // A payload that parses as JSON is shown indented; anything else stays exactly as stored.
        const Record parsed = try_parse_json(payload);
        if (!parsed.is_discarded()) payload = to_indented(parsed);
        // The newline at the end of each entry and the one added by join together leave a blank
        // line between entries.
        parts.push_back("[" + text_of(row, "created_at") + "] " + text_of(row, "action") + " / " + text_of(row, "status") +
                        "\n" + payload + "\n");
    }
    return join(parts);
}

}  // namespace velk::gui::documents
