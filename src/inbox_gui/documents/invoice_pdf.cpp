// The desktop's invoice PDF and UPO PDF, laid out with common/pdf.
#include "inbox_gui/documents/document_pdfs.hpp"

#include "app/register/document_display.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"
#include "inbox_gui/documents/document_lookups.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace velk::gui::documents {

namespace stdfs = std::filesystem;

namespace {

using pdf::Align;
using pdf::Cell;
using pdf::CellStyle;
using pdf::Color;
using pdf::mm;
using pdf::Paragraph;
using pdf::Spacer;
using pdf::Table;
using pdf::TextStyle;
using pdf::VAlign;

const Color kGrey = Color::hex("#808080");
const Color kLightGrey = Color::hex("#D3D3D3");
const Color kWhiteSmoke = Color::hex("#F5F5F5");
const Color kBlue = Color::hex("#0000FF");

// Paragraph content is markup, so every value taken from an invoice, a register record or a UPO
// goes through this exactly once before it is joined with tags such as <b>. Left out, a name
// containing "<" or "&" would be read as markup; applied twice, the escapes themselves would be
// printed.
std::string esc(std::string_view value) { return pdf::escape(value); }
// Tests for emptiness only, so a value of nothing but spaces is printed as it stands.
std::string or_dash(const std::string& value) { return value.empty() ? "-" : value; }

// The text styles of one invoice, all built on the same font name. Tables that need another
// alignment or colour copy a style and change the copy, as the shared set is const in
// invoice_pdf_blocks.
struct Styles {
    TextStyle heading1, heading2, small, normal, right, qr_caption, cell10, cell7;
    explicit Styles(const std::string& font) {
        auto make = [&](double size, double leading, Align align = Align::Left) {
            TextStyle s;
            s.font = font;
            s.size = size;
            s.leading = leading;
            s.align = align;
            return s;
        };
        heading1 = make(18, 22);
        heading2 = make(14, 18);
        small = make(8, 10);
        normal = make(9, 12);
        right = make(9, 12, Align::Right);
        qr_caption = make(7, 9, Align::Center);
        cell10 = make(10, 12);
        cell7 = make(7, 9);
    }
};

// Wraps one paragraph into a table cell. The markup is taken as it is, so callers escape their
// values first.
Cell cell(std::string markup, const TextStyle& style, CellStyle cs = {}) {
    Cell c;
    c.content.push_back(Paragraph{std::move(markup), style, {}});
    c.style = cs;
    return c;
}

CellStyle top() {
    CellStyle cs;
    cs.valign = VAlign::Top;
    return cs;
}

// Returns finished markup of four lines: name, tax id, two address lines. A missing name or tax id
// becomes a dash, while an empty address line stays as a blank line. The result must not be
// escaped again; the caller chooses only the label in front of the tax id.
std::string party_block(const InvoicePdfParty& p, const char* tax_label) {
    return esc(or_dash(p.name)) + "\n" + tax_label + esc(or_dash(p.nip)) + "\n" + esc(p.addr1) + "\n" + esc(p.addr2);
}

// Matches the code exactly and returns plain text, which the caller still has to escape. A code
// outside the table stays visible: "11" gives "Podmiot3 — rola 11", and no code at all gives
// "Podmiot3".
std::string role_label(const std::string& code) {
    static const std::pair<const char*, const char*> roles[] = {
        {"1", "Podmiot upoważniony"}, {"2", "Podmiot upoważniony"},     {"3", "Komornik"},
        {"4", "Organ egzekucyjny"},   {"5", "Przedstawiciel podatkowy"}, {"6", "Podmiot trzeci"},
        {"7", "Podmiot trzeci"},      {"8", "Płatnik / odbiorca"}};
    for (const auto& [c, label] : roles)
        if (code == c) return label;
    return code.empty() ? "Podmiot3" : "Podmiot3 — rola " + code;
}

// The party and additional-party tables: a grey box, a light inner grid, the heading on white smoke.
Table framed_table(std::vector<double> widths) {
    Table t;
    t.widths = std::move(widths);
    t.box_width = 0.5;
    t.box_color = kGrey;
    t.grid_width = 0.25;
    t.grid_color = kLightGrey;
    return t;
}

}  // namespace

// Shared by the single invoice and the UPO. Margins are given in millimetres through mm(), whereas
// the frame inset is in the library's own unit.
pdf::PageSetup invoice_page() {
    pdf::PageSetup page;
    page.margin_left = page.margin_right = page.margin_top = page.margin_bottom = mm(14);
    page.frame_inset = 6;
    return page;
}

// Builds the invoice as a list of blocks in reading order and writes no PDF, so the same list can
// become a file of its own or part of a combined one. `d` must have been parsed from `xml_path`,
// because the verification link further down is made from both.
std::vector<pdf::Block> invoice_pdf_blocks(const stdfs::path& xml_path, const InvoicePdfData& d, const Record& inv,
                                           const KsefNumberLookup& ksef_number) {
    // Registering the font yields the name that every style carries, so it comes before any
    // paragraph is built.
    const Styles st(register_pdf_font());
    std::vector<pdf::Block> out;
    const bool correction = d.correction();

    // Title and what a correction corrects.
    const std::string title =
        correction ? std::string("FAKTURA KORYGUJĄCA")
                   : unicode::to_upper(d.document.is_object() ? text_of(d.document, "label") : std::string("Nieustalony"));
    // A correction has a fixed title; any other document uses its label in capitals, or
    // "NIEUSTALONY" when no document description was parsed. The tags stay outside esc() so that
    // they work as markup.
    out.push_back(Paragraph{"<b>" + esc(title) + " " + esc(d.number) + "</b>", st.heading1, {}});
    out.push_back(Spacer{6});
    for (const auto& line : document_display::correction_lines(d.document)) out.push_back(Paragraph{esc(line), st.normal, {}});
    out.push_back(Spacer{6});

    out.push_back(Paragraph{"Data wystawienia: " + esc(or_dash(d.date)) + " \u00A0\u00A0 Miejsce: " + esc(or_dash(d.place)) +
                                " \u00A0\u00A0 Data sprzedaży: " + esc(or_dash(d.sale_date)),
                            st.normal, {}});
    out.push_back(Spacer{6});

    // Parties.
    {
        // The party, settlement and verification tables are each 176 mm wide in total (88 + 88, 58
        // + 118, 136 + 40, 84 + 92), which keeps their edges in line down the page. Change a
        // column only together with its neighbour.
        Table t = framed_table({mm(88), mm(88)});
        CellStyle head = top();
        head.background = kWhiteSmoke;
        t.rows.push_back({cell("<b>Sprzedawca</b>", st.normal, head), cell("<b>Nabywca</b>", st.normal, head)});
        t.rows.push_back({cell(party_block(d.seller, "NIP: "), st.normal, top()),
                          cell(party_block(d.buyer, "NIP: "), st.normal, top())});
        out.push_back(std::move(t));
    }
    if (!d.third_parties.empty()) {
        out.push_back(Spacer{6});
        Table t = framed_table({mm(58), mm(118)});
        CellStyle head = top();
        head.background = kWhiteSmoke;
        t.rows.push_back({cell("<b>Płatnik / podmiot dodatkowy z XML</b>", st.normal, head),
                          cell("<b>Dane</b>", st.normal, head)});
        for (const auto& p : d.third_parties) {
            std::string details = party_block(p, "NIP/ID: ");
            std::vector<std::string> extra;
            if (!p.client_no.empty()) extra.push_back("Nr klienta: " + esc(p.client_no));
            if (!p.share.empty()) extra.push_back("Udział: " + esc(p.share));
            // Client number and share go on one extra line, joined by " | " when both are present.
            // With only one of them the separator is left out, and with neither no blank line is
            // added.
            if (!extra.empty()) {
                details += "\n" + extra[0];
                if (extra.size() > 1) details += " | " + extra[1];
            }
            t.rows.push_back({cell(esc(role_label(p.role)), st.normal, top()), cell(details, st.normal, top())});
        }
        out.push_back(std::move(t));
    }
    out.push_back(Spacer{10});

    // Items: every cell a wrapping paragraph, so a long name grows its row instead of running over.
    {
        Table t;
        t.widths = {mm(9), mm(58), mm(16), mm(12), mm(20), mm(20), mm(14), mm(18), mm(20)};
        // The heading row is repeated when the items run over to another page, so it has to stay
        // the first row of the table.
        t.repeat_rows = 1;
        t.grid_width = 0.25;
        t.grid_color = kGrey;
        TextStyle right7 = st.cell7;
        right7.align = Align::Right;
        CellStyle head = top();
        head.background = kWhiteSmoke;
        std::vector<Cell> heading;
        for (const char* h : {"Lp.", "Nazwa", "Ilość", "J.m.", "Cena netto", "Netto", "VAT %", "VAT", "Brutto"})
            heading.push_back(cell(esc(h), st.cell7, head));
        t.rows.push_back(std::move(heading));
        // Numbers the printed rows, not the positions stated in the XML. Rows with the state
        // before a correction count too, so one corrected item listed before and after takes
        // numbers 1 and 2.
        std::size_t n = 0;
        for (const auto& r : d.rows) {
            ++n;
            CellStyle cs = top();
            if (r.before_correction) cs.background = kWhiteSmoke;
            std::string name = esc(or_dash(r.name));
            // The prefix is added after the name has been escaped, so its italic tags survive.
            // Together with the shaded background it tells the old state from the corrected one.
            if (r.before_correction) name = "<i>" + esc(reporting::BEFORE_CORRECTION_TEXT) + ":</i> " + name;
            t.rows.push_back({cell(std::to_string(n), st.cell7, cs), cell(name, st.cell7, cs),
                              cell(esc(or_dash(r.qty)), right7, cs), cell(esc(r.unit), right7, cs),
                              cell(esc(or_dash(r.price)), right7, cs), cell(esc(or_dash(r.net)), right7, cs),
                              cell(esc(or_dash(r.rate)), right7, cs), cell(esc(or_dash(r.vat)), right7, cs),
                              cell(esc(or_dash(r.gross)), right7, cs)});
        }
        out.push_back(std::move(t));
    }
    if (std::any_of(d.rows.begin(), d.rows.end(), [](const InvoicePdfLine& r) { return r.vat.empty(); }))
        out.push_back(Paragraph{esc("Znak '-' w VAT lub brutto pozycji oznacza brak danych w XML, nie wartość zero. "
                                    "Kwoty zbiorcze podano w podsumowaniu."),
                                st.small, {}});
    if (std::any_of(d.rows.begin(), d.rows.end(), [](const InvoicePdfLine& r) { return r.before_correction; }))
        out.push_back(Paragraph{esc("Pozycje oznaczone \"stan przed korektą\" pokazują dane faktury korygowanej; "
                                    "podsumowanie podaje różnicę wynikającą z korekty."),
                                st.small, {}});
    out.push_back(Spacer{10});

    // Summary at the right edge.
    {
        Table t;
        t.widths = {mm(42), mm(32), mm(32)};
        t.placement = Align::Right;
        t.grid_width = 0.25;
        t.grid_color = kGrey;
        TextStyle right10 = st.cell10;
        right10.align = Align::Right;
        CellStyle cs;
        CellStyle head;
        head.background = kWhiteSmoke;
        t.rows.push_back({cell("Podsumowanie", st.cell10, head), cell("Netto", st.cell10, head),
                          cell("VAT", st.cell10, head)});
        // Holds pointers into `d`, so no strings are copied; they stay valid because `d` outlives
        // this block.
        const std::tuple<const char*, const std::string*, const std::string*> buckets[] = {
            {"Razem 23%", &d.net_23, &d.vat_23}, {"Razem 8%", &d.net_8, &d.vat_8}, {"Razem 5%", &d.net_5, &d.vat_5}};
        for (const auto& [label, net, vat] : buckets) {
            // A rate is left out only when both its amounts are missing. If just one is missing,
            // the row stays and the gap reads "0": net "100.00" without VAT prints as 100.00 and
            // 0.
            if (net->empty() && vat->empty()) continue;
            t.rows.push_back({cell(label, st.cell10, cs), cell(esc(net->empty() ? "0" : *net), right10, cs),
                              cell(esc(vat->empty() ? "0" : *vat), right10, cs)});
        }
        // Being a correction decides first, even if there is a settlement. Otherwise a settlement
        // turns the label from the amount to pay into the gross value, since further charges or
        // deductions follow in the settlement table below.
        const char* total_label = correction ? "Kwota korekty" : (d.settlement.empty() ? "Do zapłaty" : "Wartość brutto");
        // The gross total stands in the last column, with the net column left blank. Trimming
        // drops the space that would trail when no currency is given; a missing gross gives "-
        // PLN" for an invoice in PLN.
        t.rows.push_back({cell(total_label, st.cell10, cs), cell("", st.cell10, cs),
                          cell(esc(unicode::trim(or_dash(d.gross) + " " + d.currency)), right10, cs)});
        // An invoice in another currency states its VAT in złoty and the rate it was converted at.
        if (!d.currency.empty() && d.currency != "PLN" && !d.vat_total_pln.empty())
            t.rows.push_back({cell("VAT w złotych", st.cell10, cs), cell("", st.cell10, cs),
                              cell(esc(d.vat_total_pln + " PLN"), right10, cs)});
        // Depends only on a rate being present, not on the currency or on the VAT row above.
        if (!d.exchange_rate.empty())
            t.rows.push_back({cell("Kurs waluty", st.cell10, cs), cell("", st.cell10, cs),
                              cell(esc(d.exchange_rate), right10, cs)});
        out.push_back(std::move(t));
    }
    out.push_back(Spacer{8});
    if (d.split_payment) {
        out.push_back(Paragraph{"<b>" + esc(reporting::SPLIT_PAYMENT_TEXT) + "</b>", st.normal, {}});
        out.push_back(Spacer{8});
    }

    if (!d.settlement.empty()) {
        out.push_back(Spacer{12});
        out.push_back(Paragraph{esc("Rozliczenie dodatkowe / opakowania"), st.heading2, {}});
        out.push_back(Spacer{6});
        Table t;
        t.widths = {mm(136), mm(40)};
        t.grid_width = 0.25;
        t.grid_color = kGrey;
        for (std::size_t i = 0; i < d.settlement.size(); ++i) {
            CellStyle cs = top();
            // Shades the closing row of the settlement; with a single entry that entry is shaded.
            if (i + 1 == d.settlement.size()) cs.background = kWhiteSmoke;
            t.rows.push_back({cell(esc(d.settlement[i].first), st.normal, cs), cell(esc(d.settlement[i].second), st.right, cs)});
        }
        out.push_back(std::move(t));
        out.push_back(Spacer{8});
    }

    out.push_back(Paragraph{"Termin płatności: " + esc(or_dash(d.payment_date)) + "\nRachunek bankowy: " + esc(or_dash(d.bank)),
                            st.normal, {}});
    out.push_back(Spacer{10});

    // Verification: KOD I with the KSeF number (or OFFLINE) under it.
    {
        // An empty url means that no link could be built; the note is then printed where the link
        // would have been.
        const QrLink link = build_ksef_invoice_qr_url(xml_path, d, inv);
        // The look-up may be an empty std::function, and calling one throws, so it is tested
        // first. A missing look-up and a blank answer both end as "OFFLINE".
        std::string number = ksef_number ? ksef_number(inv) : std::string();
        if (unicode::trim(number).empty()) number = "OFFLINE";
        // The code and its caption form a small table of their own, set inside the left cell of
        // the framed table. At 80 mm it fits within that cell's 84 mm.
        Table block;
        block.widths = {mm(80)};
        CellStyle centred;
        centred.align = Align::Center;
        centred.valign = VAlign::Middle;
        centred.pad_top = centred.pad_bottom = 4;
        Cell code;
        code.style = centred;
        if (!link.url.empty()) {
            pdf::QrCode qr = make_qr_drawing(link.url, 34);
            // The url is used twice: encoded in the drawing and attached as its link, so the code
            // on screen leads to the same place as the scanned one.
            qr.link = link.url;
            code.content.push_back(std::move(qr));
        } else {
            code.content.push_back(Paragraph{esc("Brak kodu QR KSeF (KOD I)"), st.qr_caption, {}});
        }
        block.rows.push_back({std::move(code)});
        block.rows.push_back({cell(esc(number), st.qr_caption, centred)});

        // The address is also printed in full under the link, so it can still be read on paper.
        Cell text;
        text.style.valign = VAlign::Middle;
        text.content.push_back(Paragraph{"<b>Weryfikacja w KSeF</b>", st.small, {}});
        if (!link.url.empty()) {
            TextStyle blue = st.small;
            blue.color = kBlue;
            text.content.push_back(Paragraph{esc("Otwórz dokument w KSeF"), blue, link.url});
            text.content.push_back(Paragraph{esc(link.url), st.small, {}});
        } else {
            text.content.push_back(Paragraph{esc(link.note), st.small, {}});
        }
        Table t;
        t.widths = {mm(84), mm(92)};
        t.box_width = 0.4;
        t.box_color = kGrey;
        Cell left;
        left.style.valign = VAlign::Middle;
        left.content.push_back(std::move(block));
        t.rows.push_back({std::move(left), std::move(text)});
        out.push_back(std::move(t));
        out.push_back(Spacer{8});
    }
    out.push_back(Paragraph{esc("Wizualizacja wygenerowana lokalnie z pliku XML FA(3). Dokument techniczny XML pozostaje "
                                "źródłem danych dla KSeF."),
                            st.small, {}});
    return out;
}

// Has two modes. Without `combined_story` it renders a PDF and returns its path. With it, the
// blocks are appended to that list, nothing is written, and the returned path is only the name the
// invoice would have had on its own; the caller renders the list.
stdfs::path export_invoice_pdf_file(const stdfs::path& xml_path, const Record& inv, const KsefNumberLookup& ksef_number,
                                    std::vector<pdf::Block>* combined_story, const stdfs::path& pdf_root) {
    const InvoicePdfData data = parse_invoice_for_pdf(xml_path, inv);
    const stdfs::path output = invoice_pdf_name(xml_path, inv, data.correction() ? "korekta" : "faktura", pdf_root);
    std::vector<pdf::Block> blocks = invoice_pdf_blocks(xml_path, data, inv, ksef_number);
    if (combined_story) {
        // The list changes only once the invoice is complete.
        if (!combined_story->empty()) combined_story->push_back(pdf::PageBreak{});
        for (auto& b : blocks) combined_story->push_back(std::move(b));
        return output;
    }
    pdf::Document doc;
    doc.page = invoice_page();
    doc.title = (data.correction() ? "Faktura korygująca " : "Faktura ") + data.number;
    doc.blocks = std::move(blocks);
    pdf::render(doc, output);
    return output;
}

// ---------------------------------------------------------------- UPO

stdfs::path upo_pdf_name(const stdfs::path& upo_path, const Record& inv, const stdfs::path& pdf_root) {
    // The name comes from the invoice number, else the record's id, else the UPO file's own name.
    // A null id counts as missing. Since cleaning may leave nothing of the chosen text, "dokument"
    // is the last resort, giving "dokument_upo.pdf".
    const stdfs::path folder = branch_pdf_folder(inv, pdf_root);
    std::string number = inv.is_object() ? text_of(inv, "invoice_number") : std::string();
    if (number.empty() && inv.is_object() && inv.contains("id") && !inv["id"].is_null()) number = text_of(inv, "id");
    if (number.empty()) number = upo_path.stem().string();
    std::string stem = safe_document_name(number);
    if (stem.empty()) stem = "dokument";
    return folder / (stem + "_upo.pdf");
}

pdf::Document upo_document(const stdfs::path& upo_path, const Record& inv_in) {
    // A record that is not an object is replaced by an empty one, so the look-ups below find
    // nothing and print dashes.
    const Record inv = inv_in.is_object() ? inv_in : Record::object();
    const std::string font = register_pdf_font();
    TextStyle title;
    title.font = font;
    title.size = 18;
    title.leading = 22;
    TextStyle text;
    text.font = font;
    text.size = 8;
    text.leading = 12;

    // Collects label and value as raw text; escaping happens once, when the table is filled at the
    // end.
    std::vector<std::pair<std::string, std::string>> rows;
    std::string number = text_of(inv, "invoice_number");
    if (number.empty()) number = text_of(inv, "id");
    rows.emplace_back("Faktura", or_dash(number));
    rows.emplace_back("Status lokalny", or_dash(text_of(inv, "status")));
    rows.emplace_back("Referencja faktury", or_dash(text_of(inv, "ksef_reference")));
    rows.emplace_back("Plik UPO", upo_path.string());

    // Read outside the try block, so a file that cannot be read ends the export with an error.
    // Only content that fails to parse falls back to plain text.
    const std::string bytes = xml::read_regular_file(upo_path);
    try {
        const xml::Document doc = xml::parse_memory(bytes, upo_path.string());
        int taken = 0;
        // Visits an element before its children, so rows follow the order of the document. It is a
        // std::function because it calls itself. It stops after 30 rows, and the depth limit keeps
        // a deeply nested file from exhausting the stack.
        std::function<void(const xmlNode*, int)> walk = [&](const xmlNode* node, int depth) {
            if (taken >= 30 || depth > reporting::MAX_XML_DEPTH) return;
            const std::string own = unicode::trim(xml::own_text_raw(node));
            // Length is counted in characters, not bytes. An element with no text, or with 200
            // characters or more, gets no row and does not count towards the 30, but its children
            // are still visited.
            if (!own.empty() && unicode::length(own) < 200) {
                rows.emplace_back(std::string(xml::local_name(node)), own);
                ++taken;
            }
            for (const xmlNode* c = node->children; c && taken < 30; c = c->next)
                if (c->type == XML_ELEMENT_NODE) walk(c, depth + 1);
        };
        walk(doc.root(), 0);
    } catch (const xml::ParseError&) {
        // Not XML (a UPO kept as JSON, a cut-off file): its first 1000 characters, spread over rows
        // of at most 30 lines so that no row is taller than a page.
        std::string content = utf8_text(bytes);
        // Brings line ends to "\n" before cutting and splitting: "a\r\nb\rc" becomes "a\nb\nc".
        // The pair "\r\n" counts as one line end, so it adds no empty line.
        std::string unix;
        for (std::size_t i = 0; i < content.size(); ++i) {
            if (content[i] == '\r') {
                unix += '\n';
                if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
            } else {
                unix += content[i];
            }
        }
        // Cuts by characters, so a multi-byte letter is never split in half.
        unix = unicode::slice(unix, 0, 1000);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (true) {
            // The text after the last line end is kept as a line too, even if empty. Empty content
            // therefore still yields one line, and the "Treść" row always appears.
            const std::size_t end = unix.find('\n', start);
            lines.push_back(unix.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // 70 lines, for example, make three rows of 30, 30 and 10. Only the first carries the
        // label, so the others read as its continuation.
        for (std::size_t i = 0; i < lines.size(); i += 30) {
            std::string chunk;
            for (std::size_t j = i; j < std::min(lines.size(), i + 30); ++j) chunk += (j > i ? "\n" : "") + lines[j];
            rows.emplace_back(i == 0 ? "Treść" : "", chunk);
        }
    }

    Table t;
    t.widths = {mm(45), mm(130)};
    t.grid_width = 0.25;
    t.grid_color = kGrey;
    CellStyle left = top();
    left.background = kWhiteSmoke;
    for (const auto& [label, value] : rows)
        t.rows.push_back({cell(esc(label), text, left), cell(esc(value), text, top())});

    pdf::Document doc;
    doc.page = invoice_page();
    doc.blocks.push_back(Paragraph{"<b>" + esc("UPO / potwierdzenie KSeF") + "</b>", title, {}});
    doc.blocks.push_back(Spacer{6});
    doc.blocks.push_back(Spacer{8});
    doc.blocks.push_back(std::move(t));
    return doc;
}

// The document is built in full before rendering starts, so a UPO that cannot be read fails before
// any output is written.
stdfs::path export_upo_pdf_file(const stdfs::path& upo_path, const Record& inv, const stdfs::path& pdf_root) {
    register_pdf_font();
    const stdfs::path output = upo_pdf_name(upo_path, inv, pdf_root);
    pdf::render(upo_document(upo_path, inv), output);
    return output;
}

}  // namespace velk::gui::documents
