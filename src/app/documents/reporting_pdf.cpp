// The invoice PDF, the text and UPO PDFs, and the names of the PDFs made for e-mail.
#include "app/documents/reporting.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace velk::reporting {

namespace {

using pdf::Align;
using pdf::Cell;
using pdf::Color;
using pdf::mm;
using pdf::Paragraph;
using pdf::Spacer;
using pdf::Table;
using pdf::TextStyle;
using pdf::VAlign;

// Paragraph text is Pango markup, so a raw "&" or "<" in a company name would be read as markup.
// Every value from the invoice or the record passes through here before it joins a paragraph.
std::string esc(std::string_view value) { return pdf::escape(value); }
std::string or_dash(const std::string& value) { return value.empty() ? "-" : value; }

struct Styles {
    TextStyle base, small, title;
    explicit Styles(const std::string& font) {
        base.font = font;
        base.size = 9;
        base.leading = 12;
        // The other styles are copies of the base, so the font and the base values must be set
        // before these copies are made.
        small = base;
        small.size = 8;
        small.leading = 10;
        title = base;
        title.size = 22;
        title.leading = 26;
        title.align = Align::Right;
        title.color = Color::hex("#4b5d73");
    }
};

// Pango's span size is in 1024ths of a point.
std::string sized(const std::string& markup, double points) {
    // The points are turned into whole units: 22 gives 22528 and 16 gives 16384. The markup is
    // inserted as it is, so the caller must escape its text first.
    return "<span size=\"" + std::to_string(static_cast<int>(points * 1024)) + "\">" + markup + "</span>";
}

// Builds one box of markup. A missing name or NIP shows "-", an empty address line leaves an empty
// line, and e-mail and phone are left out when empty.
Paragraph party_box(const std::string& label, const Party& p, const TextStyle& style) {
    std::string m = "<b>" + esc(label) + "</b>\n\n<b>" + esc(or_dash(p.name)) + "</b>\n" + esc(p.address1) + "\n" +
                    esc(p.address2) + "\nNIP " + esc(or_dash(p.nip));
    if (!p.email.empty()) m += "\n\n" + esc(p.email);
    if (!p.phone.empty()) m += "\nTelefon: " + esc(p.phone);
    return Paragraph{m, style, {}};
}

// Escapes its text itself, so callers pass plain text; text escaped beforehand would show its
// entities. Cells that need bold or italic parts are put together by hand instead.
Cell text_cell(const std::string& text, const TextStyle& style, pdf::CellStyle cs = {}) {
    Cell c;
    c.content.push_back(Paragraph{esc(text), style, {}});
    c.style = cs;
    return c;
}

// Runs of white space made one blank and leading white space dropped, as a paragraph shows a line.
std::string collapse_blanks(const std::string& line) {
    std::string out;
    bool blank = true;  // drops leading white space
    for (std::size_t pos = 0; pos < line.size();) {
        const auto d = unicode::next_code_point(line, pos);
        if (unicode::is_space(d.code_point)) {
            // Only the first blank of a run is written, and it becomes a plain space: "  a \t b"
            // gives "a b". A run at the end of the line still leaves one space.
            if (!blank) out += ' ';
            blank = true;
        } else {
            out.append(line, pos, d.length);
            blank = false;
        }
        // Moving on by the length of the code point keeps multi-byte letters whole and lets
        // non-ASCII white space be recognised.
        pos += d.length;
    }
    return out;
}

}  // namespace

// Settles the QR value first, because its label and note are printed near the end, then adds the
// blocks from top to bottom. Nothing is written to disk here; the result is a document for
// pdf::render.
pdf::Document invoice_document(const InvoiceView& v, const Record& metadata_in,
                               const std::optional<std::filesystem::path>& xml_path, const InvoicePdfOptions& options) {
    // A record that is no object is treated as an empty one, so the look-ups below find nothing
    // and the status line at the end is left out.
    const Record metadata = metadata_in.is_object() ? metadata_in : Record::object();
    const Styles st(register_font());
    const std::string font = st.base.font;

    // The QR value: KOD I when the link can be built, else the technical payload.
    std::string value, label, note;
    bool is_link = false;
    try {
        // Throwing sends a missing path down the same fallback as any other failure to build the
        // link, and this text ends up in the note under the code.
        if (!xml_path) throw ValueError("Brak ścieżki XML");
        value = build_ksef_invoice_verification_url(*xml_path, &v, metadata, options.environment);
        label = ksef_qr_label(metadata);
        note = "Kod QR KSeF — sprawdź fakturę w usłudze MF.";
        // Set last, so a failure in any step above leaves it false; the catch block then replaces
        // the value, label and note together.
        is_link = true;
    } catch (const std::exception& e) {
        // This call is outside the try, so an error here passes out and no document is made.
        value = build_invoice_qr_payload(v, metadata);
        label = "QR TECHNICZNY";
        note = std::string("Nie udało się zbudować linku QR KSeF (") + e.what() + "). Wstawiono techniczny QR lokalny.";
    }
    pdf::QrCode qr = qr_drawing(value, 26);
    // Only a real link makes the code clickable; the technical payload is JSON text and no
    // address.
    if (is_link) qr.link = value;

    pdf::Document doc;
    // The number in the XML goes before the one in the record; the record fills in only when the
    // file has none.
    doc.title = std::string(v.is_correction() ? "Faktura korygująca " : "Faktura ") + (v.number.empty() ? text_of(metadata, "invoice_number") : v.number);

    // 1. Title.
    {
        std::string number = v.number.empty() ? text_of(metadata, "invoice_number") : v.number;
        Table t;
        t.widths = {mm(180)};
        pdf::CellStyle cs;
        cs.align = Align::Right;
        cs.valign = VAlign::Top;
        Cell c;
        c.style = cs;
        const char* heading = v.is_correction() ? "Faktura korygująca numer\n" : "Faktura numer\n";
        // The number and both dates fall back to "-", so the heading keeps its three rows of data
        // even for an incomplete file.
        c.content.push_back(Paragraph{heading + sized(esc(or_dash(number)), 22) + "\nData wystawienia: " +
                                          esc(or_dash(v.issue_date)) + "\nData sprzedaży: " + esc(or_dash(v.sale_date)),
                                      st.title, {}});
        t.rows.push_back({std::move(c)});
        doc.blocks.push_back(std::move(t));
    }
    // 2. What a correction corrects and why.
    if (v.is_correction()) {
        doc.blocks.push_back(Spacer{mm(4)});
        std::string text;
        // Each line is escaped by itself and joined with a line break, which a paragraph shows as
        // a new line.
        for (const auto& line : correction_lines(v)) text += (text.empty() ? "" : "\n") + esc(line);
        doc.blocks.push_back(Paragraph{text, st.base, {}});
    }
    doc.blocks.push_back(Spacer{mm(9)});

    // 3. Parties.
    {
        Table t;
        t.widths = {mm(87), mm(87)};
        t.box_width = 0.5;
        t.box_color = Color::hex("#bfc5cc");
        pdf::CellStyle cs;
        cs.valign = VAlign::Top;
        cs.pad_left = cs.pad_right = cs.pad_top = 7;
        cs.pad_bottom = 12;
        // Both boxes sit in one row, so they share a height however many lines each party has.
        Cell seller{{party_box("Sprzedawca", v.seller, st.base)}, cs};
        seller.style.background = Color::hex("#eeeeee");
        Cell buyer{{party_box("Nabywca", v.buyer, st.base)}, cs};
        t.rows.push_back({std::move(seller), std::move(buyer)});
        doc.blocks.push_back(std::move(t));
    }
    doc.blocks.push_back(Spacer{mm(8)});

    // 5. Items.
    {
        Table t;
        // Seven widths for seven columns: the headings and the cells of each row below must keep
        // the same number and order.
        t.widths = {mm(10), mm(67), mm(20), mm(24), mm(26), mm(14), mm(25)};
        // The repeated row is the heading, so it has to be the first one pushed into the table.
        t.repeat_rows = 1;
        t.grid_width = 0.4;
        t.grid_color = Color::hex("#c6cbd1");
        TextStyle cell = st.base;
        cell.size = 8;
        cell.leading = 12;
        TextStyle centred = cell, right = cell;
        centred.align = Align::Center;
        right.align = Align::Right;
        pdf::CellStyle cs;
        cs.valign = VAlign::Top;
        pdf::CellStyle head = cs;
        head.background = Color::hex("#f1f3f5");
        const char* headings[] = {"LP", "Nazwa towaru / usługi", "Ilość", "Cena netto", "Wartość netto", "VAT %",
                                  "Wartość VAT"};
        std::vector<Cell> heading_row;
        for (int i = 0; i < 7; ++i) heading_row.push_back(text_cell(headings[i], i == 0 ? centred : cell, head));
        t.rows.push_back(std::move(heading_row));
        // LP is counted here and not taken from the line number in the file. In a correction, the
        // row before and the row after it therefore get numbers of their own, such as 1 and 2.
        std::size_t n = 0;
        for (const auto& line : v.lines) {
            ++n;
            std::vector<Cell> row;
            pdf::CellStyle line_style = cs;
            // The grey background and the italic prefix in the name cell tell an earlier state
            // from the row that replaces it.
            if (line.before_correction) line_style.background = Color::hex("#f1f3f5");
            row.push_back(text_cell(std::to_string(n), centred, line_style));
            Cell name_cell;
            name_cell.style = line_style;
            // Built by hand because it mixes an italic tag with plain text; text_cell would escape
            // the tag and print it.
            name_cell.content.push_back(Paragraph{
                (line.before_correction ? "<i>" + esc(BEFORE_CORRECTION_TEXT) + ":</i> " : std::string()) +
                    esc(or_dash(line.name)),
                st.small,
                {}});
            row.push_back(std::move(name_cell));
            // Trimming removes the blank left when there is no unit: "2" with "szt." gives "2
            // szt.", and without a unit just "2".
            row.push_back(text_cell(text::trim_ascii(or_dash(line.qty) + " " + line.unit), right, line_style));
            row.push_back(text_cell(money(line.price), right, line_style));
            row.push_back(text_cell(money(line.net), right, line_style));
            // The rate is printed as written; money() would turn "23" into "23,00".
            row.push_back(text_cell(or_dash(line.rate), right, line_style));
            row.push_back(text_cell(money(line.vat), right, line_style));
            t.rows.push_back(std::move(row));
        }
        doc.blocks.push_back(std::move(t));
    }
    doc.blocks.push_back(Spacer{mm(8)});

    // 7. Totals.
    {
        Table t;
        t.widths = {mm(40), mm(35)};
        t.placement = Align::Right;
        TextStyle left = st.base, right = st.base;
        left.color = right.color = Color::hex("#394b61");
        right.align = Align::Right;
        pdf::CellStyle cs;
        cs.pad_bottom = 4;
        // A correction's totals are the difference it makes, not the values of its rows.
        const bool correction = v.is_correction();
        // The table holds pointers to the view's own strings, so the amounts are not copied; the
        // view outlives the loop.
        const std::pair<const char*, const std::string*> rows[] = {
            {correction ? "Różnica netto" : "Wartość netto", &v.net_total},
            {correction ? "Różnica VAT" : "Wartość VAT", &v.vat_total},
            {correction ? "Różnica brutto" : "Wartość brutto", &v.gross_total}};
        for (const auto& [label_text, amount] : rows)
            t.rows.push_back({text_cell(label_text, left, cs), text_cell(money(*amount) + " " + v.currency, right, cs)});
        // Needs both conditions: for an invoice in PLN the row would only repeat the VAT above.
        if (v.foreign_currency() && !v.vat_total_pln.empty())
            t.rows.push_back({text_cell("VAT w złotych", left, cs), text_cell(money(v.vat_total_pln) + " PLN", right, cs)});
        // The rate stays as text, because money() would cut 4.3012 down to "4,30", and because it
        // may be several rates joined by commas.
        if (!v.exchange_rate.empty())
            t.rows.push_back({text_cell("Kurs waluty", left, cs), text_cell(v.exchange_rate, right, cs)});
        doc.blocks.push_back(std::move(t));
    }
    doc.blocks.push_back(Spacer{mm(8)});

    // 9. Payment and QR code.
    {
        std::string n = text_of(metadata, "ksef_number");
        // The UPO file is read only when the record has no number. A missing or malformed file
        // gives none, so it cannot stop the invoice from being printed.
        if (n.empty()) n = extract_ksef_number_from_upo(text_of(metadata, "upo_path")).value_or("");
        if (n.empty()) n = "-";
        Table t;
        t.widths = {mm(118), mm(62)};
        pdf::CellStyle cs;
        cs.valign = VAlign::Top;
        cs.pad_left = cs.pad_right = 0;
        cs.pad_top = cs.pad_bottom = 3;
        Cell pay;
        pay.style = cs;
        // The amount is formatted, then escaped, then wrapped in the size tag; escaping after the
        // wrapping would print the tag itself.
        std::string payment = std::string(v.is_correction() ? "<b>Kwota korekty:</b> " : "<b>Do zapłaty:</b> ") +
                              sized(esc(money(v.gross_total) + " " + v.currency), 16) +
                              "\nTermin płatności: " + esc(or_dash(v.payment_due)) +
                              "\nRachunek bankowy: " + esc(or_dash(v.bank_account));
        if (v.split_payment) payment += "\n<b>" + esc(SPLIT_PAYMENT_TEXT) + "</b>";
        pay.content.push_back(Paragraph{payment, st.base, {}});
        Cell code;
        code.style = cs;
        code.style.align = Align::Center;
        // The code is moved into the cell, so it must not be used after this point; its link has
        // been set well before.
        code.content.push_back(std::move(qr));
        std::string caption = "<b>Kod weryfikacyjny KSeF</b>\nSprawdź fakturę w MF\n" + esc(label);
        // The "-" set above stands for "no number" and is left out of the caption, as is a number
        // made only of white space.
        if (!unicode::trim(n).empty() && n != "-") caption += "\nNumer KSeF: " + esc(n);
        code.content.push_back(Paragraph{caption, st.small, {}});
        t.rows.push_back({std::move(pay), std::move(code)});
        doc.blocks.push_back(std::move(t));
    }
    doc.blocks.push_back(Spacer{mm(4)});
    // The note can carry the text of an exception, which may contain any character, so it is
    // escaped like the invoice data.
    doc.blocks.push_back(Paragraph{esc(note), st.small, {}});

    // With no record there is no local state to show, so the line is left out rather than printed
    // as a row of dashes.
    if (!metadata.empty()) {
        doc.blocks.push_back(Spacer{mm(4)});
        doc.blocks.push_back(Paragraph{esc("Status KSeF: " + or_dash(text_of(metadata, "status")) + " | Sesja: " +
                                           or_dash(text_of(metadata, "ksef_session_reference")) + " | Ref.: " +
                                           or_dash(text_of(metadata, "ksef_reference"))),
                                       st.small,
                                       {}});
    }
    return doc;
}

std::string export_invoice_pdf(const std::filesystem::path& xml_path, const std::filesystem::path& output_path,
                               const Record& metadata, const InvoicePdfOptions& options) {
    // A file that cannot be read or parsed throws before any output is written. A link that cannot
    // be built does not: the PDF is still made, with the technical code.
    const InvoiceView view = parse_invoice_xml(xml_path);
    // The path goes along with the view because the link is built from the file itself and not
    // only from the parsed fields.
    pdf::render(invoice_document(view, metadata, xml_path, options), output_path);
    return output_path.string();
}

// Each line of the text becomes a block of its own: "a\n\nb" gives a paragraph, a 3 mm gap and a
// second paragraph. An empty text gives just the title.
pdf::Document text_document(const std::string& text, const std::string& title) {
    const std::string font = register_font();
    TextStyle header;
    header.font = font;
    header.size = 18;
    header.leading = 22;
    header.color = Color::hex("#4b5d73");
    TextStyle body;
    body.font = font;
    body.size = 9;
    body.leading = 12;
    pdf::Document doc;
    doc.title = title;
    doc.blocks.push_back(Paragraph{esc(title), header, {}});
    doc.blocks.push_back(Spacer{mm(6)});
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line break; setting the end to the size makes the next start
        // pass it and ends the loop. A final line break adds no extra gap.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Texts with CRLF line ends would otherwise carry the carriage return into the paragraph.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (unicode::trim(line).empty()) doc.blocks.push_back(Spacer{mm(3)});
        else doc.blocks.push_back(Paragraph{esc(collapse_blanks(line)), body, {}});
        start = end + 1;
    }
    return doc;
}

std::string draw_text_pdf(const std::string& text, const std::filesystem::path& output_path, const std::string& title) {
    pdf::render(text_document(text, title), output_path);
    return output_path.string();
}

std::string export_upo_pdf(const std::filesystem::path& upo_path, const std::filesystem::path& output_path,
                           const Record& invoice) {
    return draw_text_pdf(upo_to_plain_text(upo_path, invoice), output_path, "UPO");
}

std::string safe_pdf_name(const std::string& prefix, const std::string& invoice_number, const Record& invoice_id) {
    // Works byte by byte, so both bytes of a Polish letter are refused, and a run of refused bytes
    // gives one underscore: "ZAŁ/5" becomes "ZA_5". Slashes go the same way, so no folder can come
    // from an invoice number.
    auto filtered = [](const std::string& raw) {
        std::string out;
        bool in_run = false;
        for (char c : raw) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '.' || c == '-';
            if (ok) {
                out += c;
                in_run = false;
            } else if (!in_run) {
                out += '_';
                in_run = true;
            }
        }
        const auto first = out.find_first_not_of('_');
        // A text of refused characters or underscores alone gives "", which tells the code below
        // to try the next source.
        if (first == std::string::npos) return std::string();
        return out.substr(first, out.find_last_not_of('_') - first + 1);
    };
    // A string is taken as it is, since dump() would put quotes around it; a number such as 15
    // becomes "15", and null gives no text.
    const std::string id_text = invoice_id.is_string() ? invoice_id.get<std::string>()
                                : invoice_id.is_null() ? std::string()
                                                       : invoice_id.dump();
    std::string name = filtered(invoice_number.empty() ? id_text : invoice_number);
    // The id is a number from the register; any other text is filtered too, so the name stays
    // one plain file name ("." and ".." included).
    if (name.empty()) name = filtered(id_text);
    if (name.empty() || name == "." || name == "..") name = "dokument";
    return prefix + "_" + name + ".pdf";
}

}  // namespace velk::reporting
