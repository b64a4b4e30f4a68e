// The desktop documents without a window: XML look-ups, the invoice read for the PDF, the KOD I
// link, file names, the invoice and UPO PDFs (read back through qpdf, poppler and zbar) and the
// texts of the preview windows.
#include "inbox_gui/documents/document_lookups.hpp"
#include "inbox_gui/documents/document_pdfs.hpp"
#include "inbox_gui/documents/document_texts.hpp"

#include "common/xml.hpp"
#include "support/app_sandbox.hpp"
#include "support/documents.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace docs = velk::gui::documents;
using velk::Record;
using velk::test::AppSandbox;
using velk::test::Fa3Invoice;
using velk::test::Fa3Line;
using velk::test::TempDir;
using velk::test::read_text;
using velk::test::write_text;

namespace {

// pdftotext without -layout keeps each cell's words together.
std::string plain_text(const std::filesystem::path& pdf) {
    // The trailing "-" sends the text to standard output for run_tool to return, and UTF-8 output
    // lets the checks search for Polish literals byte for byte.
    return velk::test::run_tool({"/usr/bin/pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
}

// Look-up that finds no KSeF number for any record; with it the first PDF case below expects the
// word OFFLINE.
std::string no_ksef(const Record&) { return {}; }

}  // namespace

// The look-ups ignore namespaces and trim text, while pretty_xml must accept anything, since the
// previews also pass it files that may not parse.
TEST(DesktopDocuments, XmlLookUps) {
    EXPECT_EQ(docs::strip_ns("{http://crd.gov.pl/wzor/2025/06/25/13775/}P_2"), "P_2");
    EXPECT_EQ(docs::strip_ns("P_2"), "P_2");
    // The outer NIP holds three spaces and a later one holds 123, which tells "stop at the first
    // element with text" from "stop at the first useful text". P_2 sits under another prefix with
    // spaces around it, so finding FV/1 proves both the namespace stripping and the trimming.
    const auto doc = velk::xml::parse_memory(
        "<a xmlns='urn:x' xmlns:p='urn:y'><NIP>   </NIP><b><NIP>123</NIP><p:P_2> FV/1 </p:P_2></b>"
        "<c><d>x</d></c><c>own</c></a>");
    EXPECT_EQ(docs::find_text(doc.root(), "P_2"), "FV/1");
    EXPECT_EQ(docs::find_text(doc.root(), "NIP"), "");  // white space only ends the search
    EXPECT_EQ(docs::find_text(doc.root(), "c"), "own");  // an element with only children is passed over
    EXPECT_EQ(docs::find_text(doc.root(), "brak"), "");
    EXPECT_EQ(docs::find_first_child_text(doc.root(), "d"), "");  // a grandchild is not a child

    // A lone text child stays on its tag's line; in mixed content every node gets its own line,
    // indented by two spaces. The declaration is rewritten, so the encoding and standalone
    // attributes of the input go, while prefixes and escapes survive.
    EXPECT_EQ(docs::pretty_xml("<a><b>1</b></a>"), "<?xml version=\"1.0\" ?>\n<a>\n  <b>1</b>\n</a>\n");
    EXPECT_EQ(docs::pretty_xml("<?xml version='1.0' encoding='UTF-8' standalone='yes'?><p:a xmlns:p=\"u\" k=\"&quot;&amp;\">"
                               "<!--c--><p:e/>t&lt;</p:a>"),
              "<?xml version=\"1.0\" ?>\n<p:a xmlns:p=\"u\" k=\"&quot;&amp;\">\n  <!--c-->\n  <p:e/>\n  t&lt;\n</p:a>\n");
    // Input that does not parse comes back unchanged instead of raising an error.
    EXPECT_EQ(docs::pretty_xml("<a><b>"), "<a><b>");
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD (EF BF BD), and the result
    // remains valid text.
    EXPECT_EQ(docs::pretty_xml("x\xff" "y"), "x\xEF\xBF\xBDy");
}

TEST(DesktopDocuments, LineGrossIsAnExactDecimalSum) {
    // Ties go to the even digit: 0.125 gives 0.12 but 0.135 gives 0.14. Outer spaces and exponents
    // are accepted (100 + 1 = 101.00) and two empty amounts count as zero. A decimal comma, an
    // inner space or a number with too many digits gives an empty string, not a rounded or partial
    // sum.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"100.00", "23.00", "123.00"}, {"0.125", "0", "0.12"}, {"0.135", "0", "0.14"}, {"0.1", "0.2", "0.30"},
        {"-4.07", "-0.93", "-5.00"},   {"100,00", "23", ""},   {"", "", "0.00"},       {" 1e2 ", "1", "101.00"},
        {"1 000.00", "1", ""},         {"99999999999999999999999999999", "1", ""},
    };
    for (const auto& [a, b, sum] : cases) EXPECT_EQ(docs::sum_decimal(a, b), sum) << a << " + " << b;
}

TEST(DesktopDocuments, InvoiceDataForThePdf) {
    TempDir dir;
    write_text(dir / "ABC_123.xml",
               "<Faktura><Podmiot1><NIP>1</NIP><Nazwa>Pierwszy</Nazwa></Podmiot1><Podmiot1><Nazwa>Drugi</Nazwa></Podmiot1>"
               "<Podmiot3><Nazwa>A</Nazwa><Rola>3</Rola></Podmiot3><Podmiot3><Nazwa>B</Nazwa></Podmiot3>"
               "<Podmiot3><Nazwa>C</Nazwa><NrKlienta>K1</NrKlienta><Udzial>50</Udzial></Podmiot3>"
               "<Fa><P_13_1>100</P_13_1><P_13_7>5</P_13_7><FaWiersz><P_7>x</P_7><P_11>100.00</P_11></FaWiersz></Fa></Faktura>");
    // The XML has no P_2 and the record is empty, so the number falls back to the file name
    // without its extension; the next check shows that a number in the record comes before that.
    const auto d = docs::parse_invoice_for_pdf(dir / "ABC_123.xml", Record::object());
    EXPECT_EQ(d.number, "ABC_123");
    EXPECT_EQ(docs::parse_invoice_for_pdf(dir / "ABC_123.xml", Record{{"invoice_number", "Z/1"}}).number, "Z/1");
    // With Podmiot1 repeated the first one wins, and the missing Podmiot2 leaves the buyer empty
    // instead of failing.
    EXPECT_EQ(d.seller.name, "Pierwszy");
    EXPECT_EQ(d.buyer.name, "");
    // Every Podmiot3 is kept in document order, also those without a role or a share. ASSERT stops
    // the test here, before index 2 is read from a shorter list.
    ASSERT_EQ(d.third_parties.size(), 3u);
    EXPECT_EQ(d.third_parties[2].share, "50");
    EXPECT_EQ(d.net_23, "100");
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0].gross, "");  // no VAT: no gross
    write_text(dir / "bad.xml", "<Faktura>");
    // Unlike the text preview, the PDF data has no fallback for broken XML: an unclosed element
    // throws.
    EXPECT_THROW(docs::parse_invoice_for_pdf(dir / "bad.xml", Record::object()), velk::Error);
}

// KOD I: the host of the invoice's own environment, whatever company the engine has applied; no
// link (and a note) without a ten-digit NIP, a real date or a known environment.
TEST(DesktopDocuments, VerificationLinkOfTheInvoicesOwnEnvironment) {
    AppSandbox box;
    const Record demo = box.add_company("5260250274", {.environment = "demo", .make_active = false});
    box.add_company("7010002137", {.environment = "prod"});  // the company a cycle applied
    TempDir dir;
    Fa3Invoice f;
    // The month and day have one digit on purpose: the link must carry them padded and day first,
    // as 03-02-2026.
    f.issue_date = "2026-2-3";
    const auto xml = velk::test::write_fa3(dir / "f.xml", f);
    // The digest is computed by openssl over the written file, so the expected link does not
    // depend on the code under test.
    const std::string digest = velk::test::openssl_digest(xml);
    const auto data = docs::parse_invoice_for_pdf(xml, Record::object());
    // With no send_environment in the record, the environment comes from the company that
    // company_id names, here demo.
    EXPECT_EQ(docs::build_ksef_invoice_qr_url(xml, data, Record{{"company_id", demo["id"]}}).url,
              "https://qr-demo.ksef.mf.gov.pl/invoice/5260250274/03-02-2026/" + digest);
    // The environment stored with the invoice outranks that of its company: test wins over demo.
    EXPECT_EQ(docs::build_ksef_invoice_qr_url(xml, data, Record{{"company_id", demo["id"]}, {"send_environment", "test"}}).url,
              "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/03-02-2026/" + digest);

    // Each row spoils one input and keeps the others valid, so the note must name that very
    // reason. 2026-02-30 is well formed but not in the calendar, which a check of the pattern
    // alone would let through.
    const struct {
        std::string nip, date;
        Record inv;
        std::string note_start;
    } refused[] = {
        {"52602502", "2026-02-03", Record{{"send_environment", "test"}}, "Brak kodu KOD I: NIP sprzedawcy"},
        {"5260250274", "2026-02-30", Record{{"send_environment", "test"}}, "Brak kodu KOD I: data wystawienia"},
        {"5260250274", "", Record{{"send_environment", "test"}}, "Brak kodu KOD I: data wystawienia"},
        {"5260250274", "2026-02-03", Record::object(), "Brak kodu KOD I: Nie można ustalić środowiska"},
        {"5260250274", "2026-02-03", Record{{"send_environment", "localhost"}}, "Brak kodu KOD I: Nieznane środowisko"},
    };
    for (const auto& c : refused) {
        // A fresh copy of the good data for each row keeps one row's bad NIP or date out of the
        // next.
        docs::InvoicePdfData d = data;
        d.seller.nip = c.nip;
        d.date = c.date;
        const auto link = docs::build_ksef_invoice_qr_url(xml, d, c.inv);
        EXPECT_EQ(link.url, "") << c.note_start;
        // rfind with position 0 can match only at the start, so this is a "begins with" test; the
        // rest of the note is free to change.
        EXPECT_EQ(link.note.rfind(c.note_start, 0), 0u) << link.note;
    }
    // The link needs the file's digest, so an unreadable file throws, although the same empty
    // record with a readable file gives just a note.
    EXPECT_THROW(docs::build_ksef_invoice_qr_url(dir / "brak.xml", data, Record::object()), velk::Error);
}

TEST(DesktopDocuments, FileNamesStayInTheirBranchFolder) {
    TempDir dir;
    const auto root = dir / "pdf";
    // Each character other than a letter, digit, hyphen or underscore becomes one underscore;
    // Polish letters stay. Dots are replaced too, so ".." turns into "__" and cannot climb to the
    // parent folder.
    const std::pair<const char*, const char*> names[] = {
        {"FV/12/2026", "FV_12_2026"}, {"A.1 2:3", "A_1_2_3"}, {"Łódź-Żółw_7", "Łódź-Żółw_7"}, {"..", "__"}};
    for (const auto& [number, safe] : names) EXPECT_EQ(docs::safe_document_name(number), safe) << number;
    // A long Polish number is cut on a character boundary and still names a file.
    std::string longest;
    // Each letter takes two bytes in UTF-8, so the 400 bytes are cut to 120, which is 60 whole
    // letters. The limit counts bytes, not letters.
    for (int i = 0; i < 200; ++i) longest += "ż";
    const std::string cut = docs::safe_document_name(longest);
    EXPECT_LE(cut.size(), 120u);
    EXPECT_EQ(cut, std::string(longest, 0, 120));

    Fa3Invoice f;
    const auto xml = velk::test::write_fa3(dir / "f.xml", f);
    // An empty number in the record falls back to the one in the XML, and an empty branch goes to
    // the folder "nierozpoznany".
    EXPECT_EQ(docs::invoice_pdf_name(xml, Record{{"id", 1}, {"invoice_number", ""}, {"branch", ""}}, "faktura", root),
              root / "nierozpoznany" / "FV_12_2026_faktura.pdf");
    // The branch passes through the same replacement as the number: the six characters of "../../"
    // become six underscores, leaving a single folder name under root.
    EXPECT_EQ(docs::invoice_pdf_name(xml, Record{{"id", 1}, {"invoice_number", "X"}, {"branch", "../../etc"}}, "korekta", root),
              root / "______etc" / "X_korekta.pdf");
    // A downloaded invoice (no register id) is told apart by its KSeF number.
    EXPECT_EQ(docs::invoice_pdf_name(xml, Record{{"invoice_number", "1/2026"}, {"ksef_number", "5260250274-20260202-AB-01"}},
                                     "faktura", root),
              root / "nierozpoznany" / "1_2026_5260250274-20260202-AB-01_faktura.pdf");
    // A folder planted as a link out of the PDF folder is refused.
    std::filesystem::create_directories(dir / "elsewhere");
    // The link can be made here because the earlier invoice_pdf_name calls have already created
    // root; nothing else in this test does. Keep this step after them.
    std::filesystem::create_directory_symlink(dir / "elsewhere", root / "krk");
    EXPECT_THROW(docs::invoice_pdf_name(xml, Record{{"id", 1}, {"branch", "krk"}}, "faktura", root), velk::ValueError);
    // Without a number the UPO is named after the record's id, and without an id after the UPO
    // file itself.
    EXPECT_EQ(docs::upo_pdf_name(dir / "u.xml", Record::object(), root), root / "nierozpoznany" / "u_upo.pdf");
    EXPECT_EQ(docs::upo_pdf_name(dir / "u.xml", Record{{"id", 9}}, root), root / "nierozpoznany" / "9_upo.pdf");
}

// The fixtures of the invoice PDF: each checked through qpdf, pdftotext and zbar.
TEST(DesktopDocuments, InvoicePdfShowsWhatTheInvoiceSays) {
    TempDir dir;
    const auto root = dir / "pdf";
    // The record has no invoice number, so in the cases below both the titles and the file names
    // take it from the XML.
    const Record env = {{"id", 1}, {"send_environment", "test"}, {"branch", "waw"}};

    const Fa3Invoice kor = velk::test::correction_invoice();
    const Fa3Invoice eur = velk::test::euro_split_payment_invoice();

    // Markup and entities in the names must be printed as typed, not interpreted as formatting or
    // unescaped a second time.
    Fa3Invoice hostile;
    hostile.seller_name = "Kowalski & Syn <Sp. j.>";
    hostile.number = "FV/<b>1</b>&amp;";
    hostile.lines.clear();
    for (int i = 1; i <= 60; ++i) {
        Fa3Line l;
        l.name = "Pozycja " + std::to_string(i);
        // One line without VAT makes the table print "-" and brings in the note that explains it.
        if (i == 1) l.vat.clear();
        hostile.lines.push_back(l);
    }
    std::string long_name = "Długa nazwa ";
    while (long_name.size() < 512) long_name += "usługi <serwisowej> & ";
    // The opening words take 13 bytes and each repeat 23, so 21 repeats end at 496 and the cut at
    // 512 falls 16 bytes into the next one, inside "<serwisowej>". It does not split the two-byte
    // "ł"; changing the text or the length may.
    hostile.lines[1].name = long_name.substr(0, 512);

    // The absent texts matter as much as the shown ones: they prove that sections for corrections,
    // foreign currency and split payment stay out of invoices they do not concern.
    struct Case {
        const char* file;
        Fa3Invoice invoice;
        std::vector<std::string> shown, absent;
        const char* output;
    } cases[] = {
        {"kor.xml", kor,
         {"FAKTURA KORYGUJĄCA FK/3/2026", "Przyczyna korekty: Błędna cena", "Faktura korygowana: FV/7/2026 | data: 2026-01-15",
          "Numer KSeF faktury korygowanej: 5260250274-20260115-0100001AF629-BA", "stan przed korektą: Towar A",
          "Kwota korekty", "-24.60 PLN", "OFFLINE"},
         {"mechanizm podzielonej", "Do zapłaty"},
         "waw/FK_3_2026_korekta.pdf"},
        {"eur.xml", eur,
         {"FAKTURA FV/12/2026", "VAT w złotych", "977.76 PLN", "Kurs waluty", "4.2511", "1230.00 EUR",
          "mechanizm podzielonej płatności", "Do zapłaty"},
         {"KORYGUJĄCA", "stan przed korektą"},
         "waw/FV_12_2026_faktura.pdf"},
        {"hostile.xml", hostile,
         {"Kowalski & Syn <Sp. j.>", "FV/<b>1</b>&amp;", "Pozycja 60", "usługi <serwisowej> &",
          "Znak '-' w VAT lub brutto pozycji oznacza brak danych w XML"},
         {"VAT w złotych", "Kurs waluty"},
         "waw/FV__b_1__b__amp__faktura.pdf"},
    };
    for (auto& c : cases) {
        const auto xml = velk::test::write_fa3(dir / c.file, c.invoice);
        // With no story to collect into, the call writes the PDF itself and returns its path.
        const auto out = docs::export_invoice_pdf_file(xml, env, no_ksef, nullptr, root);
        EXPECT_EQ(out, root / c.output);
        EXPECT_EQ(velk::test::qpdf_problems(out), "") << c.file;
        const std::string text = plain_text(out);
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.file << ": " << s;
        for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.file << ": " << s;
        // The QR code is exactly the link computed outside the program, and the link is clickable.
        const std::string link = "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/02-02-2026/" + velk::test::openssl_digest(xml);
        const auto codes = velk::test::pdf_qr_codes(out);
        ASSERT_EQ(codes.size(), 1u) << c.file;
        EXPECT_EQ(codes[0], link);
        // The printed address wraps inside its column.
        std::string joined;
        // pdftotext breaks the line wherever the address wraps, so the line ends are dropped
        // before the whole link is searched for.
        for (char ch : text)
            if (ch != '\n') joined += ch;
        EXPECT_NE(joined.find(link), std::string::npos) << c.file;
        // The link target is searched for in the raw bytes of the PDF, so this check needs the
        // annotation to be written uncompressed.
        EXPECT_NE(read_text(out).find("/URI (" + link + ")"), std::string::npos) << c.file;
    }
    // The 60-line invoice continues its items on later pages under the repeated heading, and the
    // long name wraps inside its column instead of printing over the amounts.
    const auto long_pdf = root / "waw/FV__b_1__b__amp__faktura.pdf";
    const int pages = velk::test::pdf_pages(long_pdf);
    ASSERT_GE(pages, 2);
    for (int p = 1; p <= pages; ++p) {
        const std::string text = velk::test::pdf_text(long_pdf, p);
        // Pages without items, such as one holding just the totals, need no table heading.
        if (text.find("Pozycja ") != std::string::npos) {
            EXPECT_NE(text.find("Cena netto"), std::string::npos) << p;
        }
    }
    EXPECT_NE(velk::test::pdf_text(long_pdf, 1).find("Długa nazwa"), std::string::npos);

    // A KSeF number under the code; no link (bad NIP) gives the note instead of a code.
    Fa3Invoice foreign;
    // The country prefix makes this NIP fail the ten-digit rule, so the invoice is still exported
    // but without a link.
    foreign.seller_nip = "DE123456789";
    const auto fx = velk::test::write_fa3(dir / "de.xml", foreign);
    const auto out = docs::export_invoice_pdf_file(
        fx, Record{{"id", 2}, {"send_environment", "test"}, {"invoice_number", "DE/1"}},
        [](const Record&) { return std::string("5260250274-20260202-0100001AF629-C5"); }, nullptr, root);
    EXPECT_EQ(velk::test::qpdf_problems(out), "");
    const std::string text = plain_text(out);
    EXPECT_NE(text.find("5260250274-20260202-0100001AF629-C5"), std::string::npos);
    EXPECT_NE(text.find("Brak kodu KOD I: NIP sprzedawcy"), std::string::npos);
    EXPECT_TRUE(velk::test::pdf_qr_codes(out).empty());
}

TEST(DesktopDocuments, InvoicesGatheredForPrintingStartOnNewPages) {
    TempDir dir;
    std::vector<velk::pdf::Block> story;
    for (int i = 1; i <= 3; ++i) {
        Fa3Invoice f;
        f.number = "FV/" + std::to_string(i);
        const auto xml = velk::test::write_fa3(dir / ("f" + std::to_string(i) + ".xml"), f);
        // The index of the first block this invoice will add. The page break must sit exactly
        // there, and the first invoice must have none, or the print would open with an empty page.
        const std::size_t before = story.size();
        // Given a story, the call appends its blocks and returns the name the PDF would have,
        // without creating the file.
        const auto named = docs::export_invoice_pdf_file(xml, Record{{"id", i}, {"send_environment", "demo"}}, no_ksef, &story,
                                                         dir / "pdf");
        EXPECT_FALSE(std::filesystem::exists(named));
        EXPECT_EQ(std::holds_alternative<velk::pdf::PageBreak>(story[before]), i > 1);
    }
    // A failing invoice leaves the list as it was.
    const std::size_t size = story.size();
    // A half-added invoice would otherwise be printed with the good ones, so the length must be
    // the same after the error.
    EXPECT_THROW(docs::export_invoice_pdf_file(dir / "brak.xml", Record{{"id", 9}}, no_ksef, &story, dir / "pdf"), velk::Error);
    EXPECT_EQ(story.size(), size);
    velk::pdf::Document doc;
    // The story carries blocks but no page settings, so the gathered document has to take them
    // from invoice_page.
    doc.page = docs::invoice_page();
    doc.blocks = story;
    velk::pdf::render(doc, dir / "all.pdf");
    EXPECT_EQ(velk::test::qpdf_problems(dir / "all.pdf"), "");
    ASSERT_EQ(velk::test::pdf_pages(dir / "all.pdf"), 3);
    for (int p = 1; p <= 3; ++p)
        EXPECT_NE(velk::test::pdf_text(dir / "all.pdf", p).find("FAKTURA FV/" + std::to_string(p)), std::string::npos);
    EXPECT_EQ(velk::test::pdf_qr_codes(dir / "all.pdf").size(), 3u);
}

TEST(DesktopDocuments, UpoPdf) {
    TempDir dir;
    const auto root = dir / "pdf";
    const auto upo = velk::test::source_dir() / "tests/fixtures/upo_sample.xml";
    // The number, status and branch come from this local record, while the KSeF number checked
    // below can come only from the UPO file.
    const Record inv = {{"id", 7}, {"invoice_number", "FV/12/2024"}, {"status", "upo_downloaded"}, {"branch", "krk"}};
    const auto out = docs::export_upo_pdf_file(upo, inv, root);
    EXPECT_EQ(out, root / "krk" / "FV_12_2024_upo.pdf");
    EXPECT_EQ(velk::test::qpdf_problems(out), "");
    const std::string text = plain_text(out);
    for (const char* s : {"UPO / potwierdzenie KSeF", "Faktura", "FV/12/2024", "Status lokalny", "upo_downloaded",
                          "Referencja faktury", "NumerKSeFDokumentu", "5265877635-20250916-0200A0D6723E-C2"})
        EXPECT_NE(text.find(s), std::string::npos) << s;

    // Not XML: the first 1000 characters in rows that fit a page (1000 short lines here).
    std::string json;
    // 600 lines of eight characters make 4800 in all: short rows, but too many for one page, hence
    // the two pages expected at the end.
    for (int i = 0; i < 600; ++i) json += "{\"a\":" + std::to_string(i % 10) + "}\n";
    write_text(dir / "upo.json", json);
    const auto out2 = docs::export_upo_pdf_file(dir / "upo.json", Record::object(), root);
    // The first "upo" is the file's own name, the second the suffix given to every UPO PDF.
    EXPECT_EQ(out2, root / "nierozpoznany" / "upo_upo.pdf");
    EXPECT_EQ(velk::test::qpdf_problems(out2), "");
    const std::string text2 = plain_text(out2);
    EXPECT_NE(text2.find("Treść"), std::string::npos);
    EXPECT_GE(velk::test::pdf_pages(out2), 2);
}

TEST(DesktopDocuments, PreviewTexts) {
    TempDir dir;
    Fa3Invoice f;
    f.correction = true;
    // An empty unit must leave just a gap after the quantity, which is why the expected item line
    // has two spaces before the bar.
    f.lines[0].unit = "";
    const auto xml = velk::test::write_fa3(dir / "k.xml", f);
    const Record inv = {{"id", 5}, {"invoice_number", "FV/12/2026"}, {"status", "accepted"}, {"ksef_reference", ""},
                        {"error_message", ""}};
    const std::string text =
        docs::build_invoice_preview(xml, inv, [](const Record&) { return std::make_pair(std::string("2026-02-02"), std::string("10:00:00")); });
    EXPECT_EQ(text.rfind("FAKTURA KORYGUJĄCA\n" + std::string(80, '=') + "\nNumer dokumentu: FV/12/2026\nPrzyczyna korekty: Błędna cena\n", 0), 0u)
        << text;
    // Empty values print as "-" so that their labels stay in place, and the status "accepted"
    // counts as sent.
    for (const char* s : {"\nSprzedawca: Sprzedawca Sp. z o.o. | NIP: 5260250274\n", "\nKwota brutto: 123.00 PLN\n",
                          "\nWysłana: 👍 TAK\n", "\nData i godzina wysłania: 2026-02-02 10:00:00\n", "\nSesja KSeF: -\n",
                          "\nUPO: -\n\nPozycje:\n", "\n  1. Usługa | ilość: 1  | netto: 100.00 | VAT: 23.00 | stawka: 23"})
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    // The error line is the exception: with an empty message it is left out altogether.
    EXPECT_EQ(text.find("Błąd: "), std::string::npos);
    // The text ends with the "23" of the last item's rate, with no line break after it.
    EXPECT_EQ(text.back(), '3');
    // The title takes the kind from the XML but not the number: without one in the record it shows
    // the id, although the XML has FV/12/2026.
    EXPECT_EQ(docs::invoice_preview_title(xml, Record{{"id", 5}}), "Korekta 5");

    // A payload that parses as JSON is indented with its Polish letters kept, and any other
    // payload is shown as it is. The equal times show that the entries keep the order given.
    const std::vector<Record> rows = {{{"action", "send"}, {"status", "sent"}, {"payload", "{\"ksefNumber\": \"Ż\"}"}, {"created_at", "2026-02-02 09:00:00"}},
                                      {{"action", "note"}, {"status", "ok"}, {"payload", "nie json"}, {"created_at", "2026-02-02 09:00:00"}}};
    EXPECT_EQ(docs::invoice_logs_text(Record{{"id", 5}, {"invoice_number", ""}}, rows),
              "Logi faktury 5\n" + std::string(80, '=') +
                  "\n[2026-02-02 09:00:00] send / sent\n{\n  \"ksefNumber\": \"Ż\"\n}\n\n[2026-02-02 09:00:00] note / ok\nnie json\n");
    // With no entries just the heading remains, without a final line break.
    EXPECT_EQ(docs::invoice_logs_text(Record{{"id", 5}, {"invoice_number", "A"}}, {}), "Logi faktury A\n" + std::string(80, '='));

    write_text(dir / "u.xml", "<U><K>1</K></U>");
    // The UPO body is laid out as by pretty_xml, and the missing invoice number is replaced by the
    // id.
    EXPECT_EQ(docs::upo_preview_text(Record{{"id", 5}, {"status", "upo_downloaded"}}, dir / "u.xml"),
              "UPO dla faktury: 5\nStatus lokalny: upo_downloaded\nReferencja faktury: -\nPlik UPO: " + (dir / "u.xml").string() +
                  "\n" + std::string(80, '-') + "\n<?xml version=\"1.0\" ?>\n<U>\n  <K>1</K>\n</U>\n");
}
