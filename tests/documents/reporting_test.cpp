// Invoice and UPO documents: FA(3) reading, amounts, UPO text, the KSeF verification link and
// the PDFs, read back through poppler and zbar as a user would see them.
#include "app/documents/reporting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "common/decimal.hpp"
#include "common/pdf.hpp"
#include "support/app_sandbox.hpp"
#include "support/documents.hpp"
#include "support/error_message.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// fontconfig keeps one pattern of its process-wide configuration until exit, out of reach of
// the leak checker; nothing of ours is hidden by this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace rp = velk::reporting;
using velk::Record;
using velk::test::AppSandbox;
using velk::test::Fa3Invoice;
using velk::test::Fa3Line;
using velk::test::TempDir;
using velk::test::message_of;
using velk::test::read_text;
using velk::test::write_text;

namespace {

// KSeF's published sample UPO (v4-3).
std::filesystem::path sample_upo() { return velk::test::source_dir() / "tests/fixtures/upo_sample.xml"; }

}  // namespace

// ---------------------------------------------------------------- FA(3) view

TEST(InvoiceView, NamespaceAndPrefixDoNotMatter) {
    TempDir dir;
    Fa3Invoice f;
    f.buyer_email = "biuro@nabywca.pl";
    // The same invoice is written three times: with the namespace Fa3Invoice starts with, with
    // none, and with a foreign one under the prefix fa. Elements therefore have to be found by
    // their local names.
    const auto a = rp::parse_invoice_xml(velk::test::write_fa3(dir / "a.xml", f));
    f.ns.clear();
    const auto b = rp::parse_invoice_xml(velk::test::write_fa3(dir / "b.xml", f));
    f.ns = "urn:other";
    f.prefix = "fa";
    const auto c = rp::parse_invoice_xml(velk::test::write_fa3(dir / "c.xml", f));
    // One set of expected values serves all three views, so a difference in any single variant
    // fails the test.
    for (const auto* v : {&a, &b, &c}) {
        EXPECT_EQ(v->number, "FV/12/2026");
        EXPECT_EQ(v->issue_date, "2026-02-02");
        EXPECT_EQ(v->sale_date, "2026-02-01");
        EXPECT_EQ(v->seller.nip, "5260250274");
        EXPECT_EQ(v->buyer.name, "Nabywca S.A.");
        EXPECT_EQ(v->buyer.address2, "30-001 Kraków");
        EXPECT_EQ(v->buyer.email, "biuro@nabywca.pl");
        EXPECT_EQ(v->payment_due, "2026-02-16");
        EXPECT_EQ(v->bank_account, "PL61109010140000071219812874");
        // ASSERT guards the lines[0] reads below against an empty list.
        ASSERT_EQ(v->lines.size(), 1u);
        EXPECT_EQ(v->lines[0].name, "Usługa");
        EXPECT_EQ(v->lines[0].vat, "23.00");
    }
}

// The document is made irregular on purpose, so that each rule for choosing between several
// matching elements has one visible result.
TEST(InvoiceView, LookupRules) {
    TempDir dir;
    // Header outside Fa ignored; blank P_2 ends the search; empty P_7 passed over; nested P_7
    // not read; rows in file order, a row outside Fa included; correction parties never taken.
    write_text(dir / "x.xml",
               "<Faktura><P_2>OUTSIDE</P_2>"
               "<Podmiot1K><Nazwa>Stara</Nazwa></Podmiot1K>"
               "<Podmiot1><DaneIdentyfikacyjne><NIP>PL 526-025-02-74</NIP><Nazwa>A &amp; B &lt;x&gt;</Nazwa>"
               "</DaneIdentyfikacyjne></Podmiot1>"
               "<Fa><P_1> 2026-01-05 </P_1><P_2>   </P_2><P_2>LATER</P_2><KodWaluty></KodWaluty>"
               "<FaWiersz><NrWierszaFa>2</NrWierszaFa><P_7></P_7><P_7>Druga</P_7></FaWiersz>"
               "<FaWiersz><NrWierszaFa>1</NrWierszaFa><X><P_7>Zagnieżdżona</P_7></X></FaWiersz></Fa>"
               "<FaWiersz><P_7>Poza Fa</P_7></FaWiersz></Faktura>");
    const auto v = rp::parse_invoice_xml(dir / "x.xml");
    // The blank P_2 inside Fa is the first one found there and settles the matter: neither LATER,
    // which follows it, nor OUTSIDE, which stands before Fa, is used instead.
    EXPECT_EQ(v.number, "");
    EXPECT_EQ(v.issue_date, "2026-01-05");
    // KodWaluty is present but empty, and that counts the same as missing: the currency is PLN.
    EXPECT_EQ(v.currency, "PLN");
    EXPECT_EQ(v.seller.name, "A & B <x>");
    // The view keeps the NIP as the file writes it; prefix and separators are removed only for the
    // link, by nip_for_qr.
    EXPECT_EQ(v.seller.nip, "PL 526-025-02-74");
    EXPECT_EQ(v.buyer.name, "");
    // Two rows stand inside Fa and one after it, which makes three.
    ASSERT_EQ(v.lines.size(), 3u);
    // The first row carries number 2, so rows are not sorted by NrWierszaFa.
    EXPECT_EQ(v.lines[0].nr, "2");
    EXPECT_EQ(v.lines[0].name, "Druga");
    // This row has a P_7 only inside another element, so its name stays empty instead of being
    // taken from deeper down.
    EXPECT_EQ(v.lines[1].name, "");
    EXPECT_EQ(v.lines[2].name, "Poza Fa");

    // A document without Fa takes its header from the whole document.
    write_text(dir / "y.xml", "<Dok><P_2>NR-1</P_2><KodWaluty>EUR</KodWaluty></Dok>");
    const auto y = rp::parse_invoice_xml(dir / "y.xml");
    EXPECT_EQ(y.number, "NR-1");
    EXPECT_EQ(y.currency, "EUR");

    write_text(dir / "bad.xml", "<Faktura><P_2>");
    // An unclosed document and a missing file end in the same error type, so a caller needs one
    // handler for both.
    EXPECT_THROW(rp::parse_invoice_xml(dir / "bad.xml"), velk::Error);
    EXPECT_THROW(rp::parse_invoice_xml(dir / "missing.xml"), velk::Error);
}

// A correction also carries the parties as they were before it. The view and the printed page must
// both show the current ones.
TEST(InvoiceView, CorrectionKeepsTheCurrentParties) {
    TempDir dir;
    Fa3Invoice f;
    f.correction = true;
    const auto xml = velk::test::write_fa3(dir / "k.xml", f);
    const auto v = rp::parse_invoice_xml(xml);
    EXPECT_EQ(v.seller.name, "Sprzedawca Sp. z o.o.");
    EXPECT_EQ(v.buyer.nip, "7010002137");
    rp::export_invoice_pdf(xml, dir / "k.pdf", Record{{"send_environment", "test"}});
    const std::string text = velk::test::pdf_text(dir / "k.pdf");
    EXPECT_NE(text.find("Nabywca S.A."), std::string::npos);
    // The name from before the correction must not appear anywhere on the page, not even beside
    // the current one.
    EXPECT_EQ(text.find("Stara nazwa"), std::string::npos);
}

TEST(InvoiceView, TotalsSumEveryRateBucketExactly) {
    TempDir dir;
    Fa3Invoice f;
    // Net is 100.10 + 200.20 + 0.10 + 50 + 0.2 = 350.60 and VAT is 23.02 + 16.02 + 0.01 = 39.05.
    // The last two net buckets have no VAT counterpart here and still count towards the net total.
    f.buckets = {{"P_13_1", "100.10"}, {"P_14_1", "23.02"}, {"P_13_2", "200.20"}, {"P_14_2", "16.02"},
                 {"P_13_3", "0.10"},   {"P_14_3", "0.01"},  {"P_13_6_1", "50"},   {"P_13_7", "0.2"}};
    f.gross = "389.65";
    const auto v = rp::parse_invoice_xml(velk::test::write_fa3(dir / "r.xml", f));
    EXPECT_EQ(v.net_total, "350.60");
    EXPECT_EQ(v.vat_total, "39.05");
    // The sum is made in decimals, so the comparison with the gross amount is exact to the grosz,
    // free of binary rounding.
    const auto sum = velk::decimal::add(*velk::decimal::parse(v.net_total), *velk::decimal::parse(v.vat_total));
    EXPECT_EQ(velk::decimal::to_fixed(sum, 2), "389.65");

    // Only the 8 % bucket: the totals still show it.
    f.buckets = {{"P_13_2", "100"}, {"P_14_2", "8"}};
    const auto w = rp::parse_invoice_xml(velk::test::write_fa3(dir / "w.xml", f));
    EXPECT_EQ(w.net_total, "100.00");
    EXPECT_EQ(w.vat_total, "8.00");
    f.buckets.clear();
    // Without any bucket the total is empty and not "0.00", which keeps "not stated" apart from a
    // real zero.
    EXPECT_EQ(rp::parse_invoice_xml(velk::test::write_fa3(dir / "e.xml", f)).net_total, "");
}

// Text that is clearly a number is grouped by threes with a decimal comma. Everything else comes
// back unchanged, so a strange value in a file stays visible on the page instead of turning into a
// wrong amount. With both a dot and a comma present, as in 1.234,56, the meaning is unclear and
// the text is left alone.
TEST(InvoiceView, MoneyFormatsExactDecimals) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "-"},
        {"1234.5", "1 234,50"},
        {"1234567.891", "1 234 567,89"},
        {"-1234567.5", "-1 234 567,50"},
        {"1,5", "1,50"},
        {"1234,56", "1 234,56"},
        {"-0.001", "-0,00"},
        {"0.125", "0,12"},
        {"2.675", "2,68"},  // exact decimal: a half to the even digit
        {"0.135", "0,14"},
        {"-0.005", "-0,00"},
        {"1e3", "1 000,00"},
        {"abc", "abc"},
        {"1.234,56", "1.234,56"},
        {"12,345.67", "12,345.67"},
        {" ", " "},
        {"inf", "inf"},
        {"NaN", "NaN"},
        {"0x1A", "0x1A"},
        {"1e99999", "1e99999"},
        {"99999999999999999999999.995", "100 000 000 000 000 000 000 000,00"},
    };
    // Among these cases 0.125 gives 0,12 because 2 is even, while 0.135 gives 0,14 because 3 is
    // odd. As a binary double, 2.675 lies just below the half and would give 2,67. The last case
    // carries through 23 nines into a 24-digit number, more than a double can hold exactly.
    for (const auto& [in, out] : cases) EXPECT_EQ(rp::money(std::string(in)), out) << in;
    // A null value prints as a dash, like empty text, while a numeric zero is an amount and prints
    // as 0,00.
    EXPECT_EQ(rp::money(Record()), "-");
    EXPECT_EQ(rp::money(Record(0)), "0,00");
    EXPECT_EQ(rp::money(Record(1234.5)), "1 234,50");
}

// ---------------------------------------------------------------- UPO

TEST(Upo, JsonFlatteningAndPlainText) {
    TempDir dir;
    // The sample mixes an object, an array with an object inside, a null, an empty string and a
    // fraction, so one file covers the naming of nested keys and the handling of empty values.
    write_text(dir / "u.json", R"({"a": {"b": 1}, "c": [true, {"d": null}], "e": "", "f": 1.5})");
    const Record r = rp::parse_upo(dir / "u.json");
    // Object keys are joined with a dot and array positions go in brackets, so the d inside the
    // second element of c becomes c[1].d. Null and empty values are kept at this stage.
    EXPECT_EQ(r.dump(), R"({"a.b":1,"c[0]":true,"c[1].d":null,"e":"","f":1.5})");
    // The text form leaves out what the record keeps: c[1].d is null and e is empty, so neither
    // gets a line. Booleans are written with a capital letter.
    EXPECT_EQ(rp::upo_to_plain_text(dir / "u.json"),
              "UPO dla faktury\n" + std::string(86, '=') + "\na.b: 1\nc[0]: True\nf: 1.5");

    write_text(dir / "s.json", R"("tekst")");
    // A document that is a bare value has no key of its own, so it is stored under "wartość".
    EXPECT_EQ(rp::parse_upo(dir / "s.json").dump(), R"({"wartość":"tekst"})");
    write_text(dir / "l.json", R"(["x","y"])");
    // An array at the top has no parent name, so the keys are the bare positions.
    EXPECT_EQ(rp::parse_upo(dir / "l.json").dump(), R"({"[0]":"x","[1]":"y"})");

    Record invoice = {{"invoice_number", "FV/1"}, {"status", "accepted"}, {"ksef_number", ""}};
    // With no file to read, the text is built from the invoice record alone, and each value that
    // is missing or empty, such as ksef_number here, is shown as a dash.
    const std::string text = rp::upo_to_plain_text(dir / "missing.json", invoice);
    EXPECT_EQ(text, "UPO dla faktury FV/1\n" + std::string(86, '=') +
                        "\nStatus lokalny: accepted\nSesja KSeF: -\nReferencja faktury: -\nNumer KSeF: -\nPlik UPO: -\n");
}

TEST(Upo, XmlAndOtherContent) {
    const Record r = rp::parse_upo(sample_upo());
    ASSERT_TRUE(r.contains("plik"));
    // The entry for the file comes first although it would sort after the capitalised names, so
    // the record keeps the order of insertion.
    EXPECT_EQ(r.begin().key(), "plik");
    EXPECT_EQ(r["NumerKSeFDokumentu"], "5265877635-20250916-0200A0D6723E-C2");
    EXPECT_EQ(r["Nip"], "5265877635");
    EXPECT_FALSE(r.contains("Potwierdzenie"));  // white space only
    EXPECT_EQ(rp::extract_ksef_number_from_upo(sample_upo().string()), "5265877635-20250916-0200A0D6723E-C2");

    TempDir dir;
    write_text(dir / "t.txt", "to nie jest ani JSON, ani XML <");
    // The trailing "<" hints at XML without being any. Content that parses as neither format is
    // kept whole under "treść" instead of raising an error.
    const Record t = rp::parse_upo(dir / "t.txt");
    EXPECT_EQ(t["treść"], "to nie jest ani JSON, ani XML <");
    EXPECT_EQ(rp::extract_ksef_number_from_upo((dir / "t.txt").string()), std::nullopt);

    write_text(dir / "k.json", R"({"x": {"KSeF-Number": "  123-ABC  "}, "ksefNumber": 5})");
    // The number is found one level down under a key spelt with a hyphen, and the spaces around it
    // are trimmed. The top-level ksefNumber is a JSON number, not text, and does not count, as the
    // next case shows on its own.
    EXPECT_EQ(rp::extract_ksef_number_from_upo((dir / "k.json").string()), "123-ABC");
    write_text(dir / "n.json", R"({"ksefNumber": 5})");
    EXPECT_EQ(rp::extract_ksef_number_from_upo((dir / "n.json").string()), std::nullopt);
    // An empty path and a path to nothing both mean "no number"; neither throws, so a caller can
    // pass upo_path without checking it first.
    EXPECT_EQ(rp::extract_ksef_number_from_upo(""), std::nullopt);
    EXPECT_EQ(rp::extract_ksef_number_from_upo((dir / "none").string()), std::nullopt);

    // Deep nesting is walked only to a bound and never crashes.
    std::string deep;
    // The text opens 20000 objects, places the number in the innermost one and closes them all, so
    // it is valid JSON that recursion without a limit could follow until the stack runs out.
    for (int i = 0; i < 20000; ++i) deep += "{\"a\":";
    deep += "{\"ksefNumber\":\"X\"}";
    for (int i = 0; i < 20000; ++i) deep += "}";
    write_text(dir / "deep.json", deep);
    // Only the absence of an exception is checked; what is returned for such a depth is left open.
    EXPECT_NO_THROW(rp::parse_upo(dir / "deep.json"));
    EXPECT_NO_THROW(rp::extract_ksef_number_from_upo((dir / "deep.json").string()));
}

// ---------------------------------------------------------------- verification link

TEST(VerificationLink, DatesNipAndPayload) {
    // The link needs the day first. A date already in that form is trimmed and kept, an empty one
    // stays empty, and 2024-2-9 is padded to 09-02-2024.
    EXPECT_EQ(rp::issue_date_for_qr("2025-03-07"), "07-03-2025");
    EXPECT_EQ(rp::issue_date_for_qr(" 07-03-2025 "), "07-03-2025");
    EXPECT_EQ(rp::issue_date_for_qr(""), "");
    EXPECT_EQ(rp::issue_date_for_qr("2024-2-9"), "09-02-2024");
    // These are refused for different reasons: dots as separators, days and a month that do not
    // exist, a time after the date, and the year zero.
    for (const char* bad : {"7.3.2025", "2026-02-30", "31-04-2026", "2026-13-01", "2026-02-01T00:00", "0000-01-01"})
        EXPECT_THROW(rp::issue_date_for_qr(bad), velk::ValueError) << bad;
    // The PL prefix, spaces and hyphens are dropped and exactly ten digits must remain. Eleven
    // digits or a foreign prefix give an empty string, not an exception.
    EXPECT_EQ(rp::nip_for_qr("PL 526-025-02-74"), "5260250274");
    EXPECT_EQ(rp::nip_for_qr("52602502741"), "");
    EXPECT_EQ(rp::nip_for_qr("DE123456789"), "");
    // Both trailing slashes of the base address are removed, so the path joins with a single one.
    EXPECT_EQ(rp::assemble_verification_link("https://qr-test.ksef.mf.gov.pl//", "1111111111", "01-02-2026",
                                             "UtQp9Gpc51y-u3xApZjIjgkpZ01js-J8KflSPW8WzIE"),
              "https://qr-test.ksef.mf.gov.pl/invoice/1111111111/01-02-2026/UtQp9Gpc51y-u3xApZjIjgkpZ01js-J8KflSPW8WzIE");

    TempDir dir;
    Fa3Invoice f;
    f.seller_nip = "PL 526-025-02 74";
    const auto path = velk::test::write_fa3(dir / "f.xml", f);
    // openssl computes the digest independently of the code under test, so an error in the hash or
    // its encoding cannot hide by appearing on both sides.
    const std::string digest = velk::test::openssl_digest(path);
    // SHA-256 gives 32 bytes, which base64 turns into 44 characters with one padding sign; without
    // the padding 43 remain.
    ASSERT_EQ(digest.size(), 43u);
    EXPECT_EQ(rp::file_sha256_base64url(path), digest);
    // No parsed view is passed and the record is empty, so the NIP and the date come from the file
    // itself, and the environment from the last argument.
    EXPECT_EQ(rp::build_ksef_invoice_verification_url(path, nullptr, Record(), "demo"),
              "https://qr-demo.ksef.mf.gov.pl/invoice/5260250274/02-02-2026/" + digest);
    // One byte more changes the digest.
    write_text(dir / "g.xml", read_text(path) + "\n");
    EXPECT_NE(rp::file_sha256_base64url(dir / "g.xml"), digest);

    // NIP from the record when the file has none; missing in both: the Polish error.
    f.seller_nip = "";
    const auto no_nip = velk::test::write_fa3(dir / "n.xml", f);
    EXPECT_NE(rp::build_ksef_invoice_verification_url(no_nip, nullptr, Record{{"seller_nip", "5260250274"}}, "test")
                  .find("/invoice/5260250274/"),
              std::string::npos);
    // Without a NIP in the file or in the record there is no link at all, only the message that
    // the data are missing.
    EXPECT_EQ(message_of([&] { rp::build_ksef_invoice_verification_url(no_nip, nullptr, Record(), "test"); }),
              rp::QR_MISSING_DATA_MESSAGE);

    // Unknown environments never fall back to production.
    EXPECT_THROW(rp::build_ksef_invoice_verification_url(path, nullptr, Record(), "produkcja"), velk::ValueError);
    // Here the environment is named by the record instead of the argument, and an unknown name is
    // refused just the same.
    EXPECT_THROW(rp::build_ksef_invoice_verification_url(path, nullptr, Record{{"send_environment", "xyz"}}),
                 velk::ValueError);
    // No environment given anywhere is an error too, because a link to a guessed one could not be
    // verified.
    EXPECT_THROW(rp::build_ksef_invoice_verification_url(path, nullptr, Record()), velk::ValueError);

    // Technical payload: compact, Polish letters as they are, backslashes doubled.
    rp::InvoiceView empty;
    // Even an empty view yields all the fields in a fixed order, with PLN as the currency, so
    // whoever scans the code sees the same structure for every invoice.
    EXPECT_EQ(rp::build_invoice_qr_payload(empty),
              R"({"type":"KSEF_QEV_INVOICE","invoice_number":"","seller_nip":"","buyer_nip":"","issue_date":"",)"
              R"("gross_total":"","currency":"PLN","status":"","session_reference":"","invoice_reference":"",)"
              R"("ksef_number":"","upo_path":""})");
    empty.number = "FV/Łódź/1";
    const std::string payload = rp::build_invoice_qr_payload(empty, Record{{"upo_path", "C:\\upo\\a.xml"}});
    EXPECT_NE(payload.find("\"FV/Łódź/1\""), std::string::npos);
    EXPECT_NE(payload.find(R"("C:\\upo\\a.xml")"), std::string::npos);

    EXPECT_EQ(rp::ksef_qr_label(), "OFFLINE");
    // An accepted status does not change the label; a number is needed, either in the record,
    // where it is trimmed, or in the UPO file.
    EXPECT_EQ(rp::ksef_qr_label(Record{{"status", "accepted"}}), "OFFLINE");
    EXPECT_EQ(rp::ksef_qr_label(Record{{"ksef_number", " 123-X "}}), "123-X");
    EXPECT_EQ(rp::ksef_qr_label(Record{{"upo_path", sample_upo().string()}}), "5265877635-20250916-0200A0D6723E-C2");
}

// The link must follow the company the invoice belongs to, even when the settings currently in
// force belong to another company in another environment.
TEST(VerificationLink, EnvironmentComesFromTheInvoicesCompany) {
    // The variable is held in an optional so that it can be withdrawn halfway through the test by
    // reset().
    std::optional<velk::test::ScopedEnv> qr_url(std::in_place, "VELK_KSEF_QR_URL_DEMO", "https://qr.demo.example//");
    AppSandbox box;
    // This company is added without becoming the active one, so its environment can be found only
    // through its id.
    const Record demo = box.add_company("5260250274", {.environment = "demo", .make_active = false});
    box.add_company("7010002137", {.environment = "prod"});  // applied to the settings
    // This secures the starting point: the settings hold the production address, so a link taken
    // from them would show up as a wrong host below.
    ASSERT_EQ(velk::settings().text("ksef_qr_base_url"), "https://qr.ksef.mf.gov.pl");
    TempDir dir;
    const auto path = velk::test::write_fa3(dir / "f.xml", Fa3Invoice{});
    const std::string digest = velk::test::openssl_digest(path);
    // The record names just the company. Its environment is demo, so the address from the variable
    // is used, with the two trailing slashes removed.
    EXPECT_EQ(rp::build_ksef_invoice_verification_url(path, nullptr, Record{{"company_id", demo["id"]}}),
              "https://qr.demo.example/invoice/5260250274/02-02-2026/" + digest);
    qr_url.reset();  // the address table's own again
    EXPECT_EQ(rp::build_ksef_invoice_verification_url(path, nullptr, Record{{"send_environment", "test"}}),
              "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/02-02-2026/" + digest);
}

// ---------------------------------------------------------------- PDFs

TEST(InvoicePdf, QrDecodesToTheLinkPerEnvironment) {
    TempDir dir;
    Fa3Invoice f;
    const auto xml = velk::test::write_fa3(dir / "f.xml", f);
    // The XML is the same for the three environments, so the links differ in the host alone.
    const std::string digest = velk::test::openssl_digest(xml);
    const std::pair<const char*, const char*> envs[] = {{"test", "https://qr-test.ksef.mf.gov.pl"},
                                                        {"demo", "https://qr-demo.ksef.mf.gov.pl"},
                                                        {"prod", "https://qr.ksef.mf.gov.pl"}};
    for (const auto& [env, host] : envs) {
        const auto out = dir / (std::string(env) + ".pdf");
        rp::export_invoice_pdf(xml, out, Record{{"send_environment", env}, {"ksef_number", "5260250274-20260202-ABCDEF-01"}});
        // The code is read from the rendered page, so a picture too small or too damaged to scan
        // would fail here even with the right content.
        const auto codes = velk::test::pdf_qr_codes(out);
        ASSERT_EQ(codes.size(), 1u) << env;
        EXPECT_EQ(codes[0], std::string(host) + "/invoice/5260250274/02-02-2026/" + digest);
        // The code is also a link to the same address.
        EXPECT_NE(read_text(out).find("/URI (" + codes[0] + ")"), std::string::npos);
        // Every PDF with the clickable link is structurally sound.
        EXPECT_EQ(velk::test::qpdf_problems(out), "");
        const std::string text = velk::test::pdf_text(out);
        EXPECT_NE(text.find("5260250274-20260202-ABCDEF-01"), std::string::npos);
        EXPECT_NE(text.find("Kod weryfikacyjny KSeF"), std::string::npos);
    }
    // Fonts: DejaVu Sans, embedded.
    const std::string fonts = velk::test::pdf_fonts(dir / "test.pdf");
    EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
    std::istringstream font_lines(fonts);
    std::string line;
    int listed = 0;
    // Header lines and other fonts are skipped; each remaining row describes one DejaVu font of
    // the file.
    while (std::getline(font_lines, line)) {
        if (line.find("DejaVuSans") == std::string::npos) continue;
        ++listed;
        // name, type, encoding, then the "emb" column.
        EXPECT_NE(line.find(" yes "), std::string::npos) << line;
        // A "no" in any column of the row fails the test, so a "yes" from a neighbouring column
        // cannot hide a font that is not embedded.
        EXPECT_EQ(line.find(" no "), std::string::npos) << line;
    }
    // Without this the loop would pass even if it had found no row to check.
    EXPECT_GE(listed, 1);

    // Without a KSeF number: "OFFLINE" under the code.
    rp::export_invoice_pdf(xml, dir / "off.pdf", Record{{"send_environment", "test"}});
    EXPECT_NE(velk::test::pdf_text(dir / "off.pdf").find("OFFLINE"), std::string::npos);
}

// What the FA(3) says about a correction, a foreign currency and split payment reaches the page.
TEST(InvoicePdf, CorrectionCurrencyAndSplitPaymentArePrinted) {
    TempDir dir;
    const Fa3Invoice kor = velk::test::correction_invoice();
    const auto kor_xml = velk::test::write_fa3(dir / "kor.xml", kor);
    const auto view = rp::parse_invoice_xml(kor_xml);
    // The view is checked before the PDF, so a failure shows whether reading or printing went
    // wrong.
    ASSERT_TRUE(view.is_correction());
    ASSERT_EQ(view.lines.size(), 2u);
    // The first of the two rows is the state before the correction and the second the state after
    // it; the printed page marks the first one with a prefix.
    EXPECT_TRUE(view.lines[0].before_correction);
    EXPECT_FALSE(view.lines[1].before_correction);

    const Fa3Invoice eur = velk::test::euro_split_payment_invoice();
    const auto eur_xml = velk::test::write_fa3(dir / "eur.xml", eur);

    // The absent phrases matter as much as the shown ones: they catch a section that would be
    // printed on each invoice, whatever its kind.
    const struct {
        std::filesystem::path xml;
        std::vector<std::string> shown, absent;
    } cases[] = {
        {kor_xml,
         {"Faktura korygująca numer", "Przyczyna korekty: Błędna cena", "Faktura korygowana: FV/7/2026 | data: 2026-01-15",
          "Numer KSeF faktury korygowanej: 5260250274-20260115-0100001AF629-BA", "stan przed korektą: Towar A",
          "Różnica brutto", "-24,60 PLN", "Kwota korekty:"},
         {"mechanizm podzielonej", "VAT w złotych"}},
        {eur_xml,
         {"Faktura numer", "VAT w złotych", "977,76 PLN", "Kurs waluty", "4.2511", "1 230,00 EUR",
          "mechanizm podzielonej płatności"},
         {"korygująca", "stan przed korektą"}},
    };
    for (const auto& c : cases) {
        // The name comes from the XML, giving kor.pdf and eur.pdf, so the two cases do not
        // overwrite each other.
        const auto out = dir / (c.xml.stem().string() + ".pdf");
        rp::export_invoice_pdf(c.xml, out, Record{{"send_environment", "test"}});
        EXPECT_EQ(velk::test::qpdf_problems(out), "");
        // pdftotext without -layout keeps each cell's words together.
        const std::string text = velk::test::run_tool({"/usr/bin/pdftotext", "-enc", "UTF-8", out.string(), "-"});
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.xml << ": " << s << "\n" << text;
        for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.xml << ": " << s;
    }
}

// An invoice without the data for a link is still exported. The code then carries the invoice data
// as JSON, and the page says that the link could not be built.
TEST(InvoicePdf, TechnicalQrWhenTheLinkCannotBeBuilt) {
    TempDir dir;
    Fa3Invoice f;
    f.seller_nip = "";
    const auto xml = velk::test::write_fa3(dir / "f.xml", f);
    // The seller's NIP is missing from the file and from the record, while the environment is
    // valid, so the NIP is the single reason why there is no link.
    rp::export_invoice_pdf(xml, dir / "t.pdf", Record{{"send_environment", "test"}, {"status", "validated"}});
    EXPECT_EQ(velk::test::qpdf_problems(dir / "t.pdf"), "");
    const auto codes = velk::test::pdf_qr_codes(dir / "t.pdf");
    ASSERT_EQ(codes.size(), 1u);
    // rfind with position 0 tests whether the text begins with this prefix; the rest of the
    // payload does not matter here.
    EXPECT_EQ(codes[0].rfind(R"({"type":"KSEF_QEV_INVOICE","invoice_number":"FV/12/2026")", 0), 0u) << codes[0];
    const std::string text = velk::test::pdf_text(dir / "t.pdf");
    EXPECT_NE(text.find("QR TECHNICZNY"), std::string::npos);
    EXPECT_NE(text.find("Nie udało się zbudować linku QR KSeF"), std::string::npos);
    // The status is taken from the record, and the session and reference it lacks are printed as
    // dashes.
    EXPECT_NE(text.find("Status KSeF: validated | Sesja: - | Ref.: -"), std::string::npos);
}

// Names and numbers from an invoice are printed as plain text even when they look like markup, and
// a table that runs over several pages keeps its column headings.
TEST(InvoicePdf, HostileTextPrintsLiterallyAndLongInvoicesRepeatTheHeading) {
    TempDir dir;
    Fa3Invoice f;
    f.seller_name = "Kowalski & Syn <Sp. j.>";
    f.buyer_name = "\"Zażółć\" 'gęślą' </b><i>";
    // The number contains the characters "&amp;" themselves. They must come out unchanged, which
    // fails if the text is unescaped once too often.
    f.number = "FV/<b>1</b>&amp;";
    f.lines.clear();
    // With 120 rows the table cannot fit on one page. Row 7 also carries markup characters, so
    // table cells are covered as well as the party names.
    for (int i = 1; i <= 120; ++i) {
        Fa3Line l;
        l.name = "Pozycja " + std::to_string(i) + (i == 7 ? " <span>&" : "");
        l.net = std::to_string(i) + ".00";
        f.lines.push_back(l);
    }
    const auto xml = velk::test::write_fa3(dir / "f.xml", f);
    const auto out = dir / "long.pdf";
    rp::export_invoice_pdf(xml, out, Record{{"send_environment", "test"}});
    const int pages = velk::test::pdf_pages(out);
    ASSERT_GE(pages, 2);
    EXPECT_EQ(velk::test::qpdf_problems(out), "");
    const std::string all = velk::test::pdf_text(out);
    EXPECT_NE(all.find("Kowalski & Syn <Sp. j.>"), std::string::npos);
    EXPECT_NE(all.find("\"Zażółć\" 'gęślą' </b><i>"), std::string::npos);
    EXPECT_NE(all.find("FV/<b>1</b>&amp;"), std::string::npos);
    EXPECT_NE(all.find("Pozycja 7 <span>&"), std::string::npos);
    // The last row must be there, so nothing was cut off at a page break.
    EXPECT_NE(all.find("Pozycja 120"), std::string::npos);
    int pages_with_items = 0;
    for (int p = 1; p <= pages; ++p) {
        const std::string text = velk::test::pdf_text(out, p);
        // A page without rows, for example one holding just the summary, needs no column heading
        // and is skipped.
        if (text.find("Pozycja ") == std::string::npos) continue;
        ++pages_with_items;
        EXPECT_NE(text.find("Nazwa towaru / usługi"), std::string::npos) << "page " << p;
    }
    // At least two pages with rows are needed, otherwise no repeated heading would have been
    // checked.
    EXPECT_GE(pages_with_items, 2);
}

// A document that cannot be laid out must leave the PDF already stored under that name as it was,
// along with a clean folder.
TEST(InvoicePdf, FailedRenderKeepsTheEarlierFile) {
    TempDir dir;
    const auto out = dir / "doc.pdf";
    velk::pdf::Document good;
    good.blocks.push_back(velk::pdf::Paragraph{"dobry", {}, {}});
    velk::pdf::render(good, out);
    // The content of the good file is kept in memory for a byte-by-byte comparison after the
    // failed render.
    const std::string before = read_text(out);

    // A table row taller than the page cannot be laid out.
    velk::pdf::Document bad;
    velk::pdf::Table t;
    t.widths = {100};
    velk::pdf::Cell c;
    c.content.push_back(velk::pdf::Spacer{2000});
    t.rows.push_back({c});
    bad.blocks.push_back(t);
    EXPECT_THROW(velk::pdf::render(bad, out), velk::pdf::PdfError);
    EXPECT_EQ(read_text(out), before);
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // doc.pdf is the only entry, so the failed render left no half-written file beside it.
    EXPECT_EQ(files, 1);

    // A QR payload too long for any code: a Polish error, not a crash.
    EXPECT_EQ(message_of([] { rp::qr_drawing(std::string(5000, 'x')); }).rfind("Dane kodu QR są zbyt długie", 0), 0u);
}

TEST(TextPdf, UpoPdfAndNames) {
    TempDir dir;
    const Record invoice = {{"invoice_number", "FV/12/2024"}, {"status", "upo_downloaded"}, {"id", 7}};
    // The folder "pdf" does not exist yet in the fresh temporary folder, so the export has to
    // create it.
    rp::export_upo_pdf(sample_upo(), dir / "pdf" / "upo.pdf", invoice);
    EXPECT_EQ(velk::test::qpdf_problems(dir / "pdf" / "upo.pdf"), "");
    const std::string text = velk::test::pdf_text(dir / "pdf" / "upo.pdf");
    EXPECT_NE(text.find("UPO"), std::string::npos);
    EXPECT_NE(text.find("UPO dla faktury FV/12/2024"), std::string::npos);
    // The page joins two sources: this line comes from the invoice record, and the KSeF number
    // below from the UPO file.
    EXPECT_NE(text.find("Status lokalny: upo_downloaded"), std::string::npos);
    EXPECT_NE(text.find("NumerKSeFDokumentu: 5265877635-20250916-0200A0D6723E-C2"), std::string::npos);
    EXPECT_NE(text.find("Ministerstwo Finansów"), std::string::npos);

    // The text has markup characters, empty lines and an indented line, and no title is given, so
    // the heading is the default "Dokument".
    rp::draw_text_pdf("a <b> & \"c\"\n\n\n      wcięta linia", dir / "t.pdf");
    EXPECT_EQ(velk::test::qpdf_problems(dir / "t.pdf"), "");
    const std::string t = velk::test::pdf_text(dir / "t.pdf");
    EXPECT_NE(t.find("Dokument"), std::string::npos);
    EXPECT_NE(t.find("a <b> & \"c\""), std::string::npos);
    EXPECT_NE(t.find("wcięta linia"), std::string::npos);

    // Characters not allowed in a name turn into underscores, a run of them into just one, and
    // underscores at the ends are dropped. So "Łódź 1/A" leaves d_1_A, and "///" leaves nothing,
    // which makes the id take over. The id passes through the same filter: "../../etc" loses its
    // slashes and stays a plain file name.
    const std::tuple<const char*, const char*, Record, const char*> names[] = {
        {"faktura_qr", "FV/12/2024", 7, "faktura_qr_FV_12_2024.pdf"},
        {"upo", "", 7, "upo_7.pdf"},
        {"upo", "///", 7, "upo_7.pdf"},
        {"upo", "Łódź 1/A", 7, "upo_d_1_A.pdf"},
        {"upo", "F V..2", 7, "upo_F_V..2.pdf"},
        {"upo", "__x__", 7, "upo_x.pdf"},
        {"upo", "", "../../etc", "upo_.._.._etc.pdf"},
    };
    for (const auto& [prefix, number, id, expected] : names)
        EXPECT_EQ(rp::safe_pdf_name(prefix, number, id), expected) << number;
}
