/*
 * Checks how invoice XML becomes the Polish texts shown for a document. Most tests parse a short
 * inline XML string and pass its root to the metadata or settlement functions; the correction
 * lines are built from the metadata record, not from the XML. The last test goes through real
 * files and the cache in front of them, which is shared state and has to be cleared first. Missing
 * or unreadable data gives fallback texts or a default record, not an error.
 */
#include "app/register/document_display.hpp"
#include "common/xml.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace dd = velk::document_display;
namespace stdfs = std::filesystem;
using velk::Record;
using velk::test::TempDir;
using velk::test::write_text;

namespace {
// The parsed document is destroyed on return, so the record has to hold its own copies of the
// texts.
Record meta_of(const std::string& xml) {
    auto doc = velk::xml::parse_memory(xml);
    return dd::metadata(doc.root());
}
std::vector<std::pair<std::string, std::string>> settlement_of(const std::string& xml) {
    auto doc = velk::xml::parse_memory(xml);
    return dd::settlement_lines(doc.root());
}
}  // namespace

TEST(DocumentDisplay, KindAndLabel) {
    // The kind is trimmed and found at different depths and in a foreign namespace, but its letter
    // case counts: " VAT " is an invoice, "vat" is undetermined. An empty or absent element is
    // undetermined too.
    const std::pair<std::string, std::string> cases[] = {
        {"<F><Fa><RodzajFaktury>KOR_ZAL</RodzajFaktury></Fa></F>", "Korekta"},
        {"<F><Fa><RodzajFaktury> VAT </RodzajFaktury></Fa></F>", "Faktura"},
        {"<F xmlns='urn:x'><a><b><RodzajFaktury>ROZ</RodzajFaktury></b></a></F>", "Faktura"},
        {"<F><Fa><RodzajFaktury>vat</RodzajFaktury></Fa></F>", "Nieustalony"},
        {"<F><Fa><RodzajFaktury/></Fa></F>", "Nieustalony"},
        {"<F/>", "Nieustalony"},
    };
    for (const auto& [xml, label] : cases) EXPECT_EQ(meta_of(xml)["label"], label) << xml;
    EXPECT_EQ(meta_of("<F><RodzajFaktury>KOR</RodzajFaktury></F>")["correction"], true);
}

TEST(DocumentDisplay, CorrectionLines) {
    // A correction without details still gives two lines, one for the missing reason and one for
    // the missing invoice data.
    EXPECT_EQ(dd::correction_lines(meta_of("<F><RodzajFaktury>KOR</RodzajFaktury></F>")),
              (std::vector<std::string>{"Przyczyna korekty: nie podano w XML", "Brak danych faktury korygowanej w XML"}));
    // Each corrected invoice gives its own line, plus a second one if it has a KSeF number. The
    // second invoice has neither date nor KSeF number, so it gets a dash and a single line: four
    // lines in all with the reason.
    Record two = meta_of(
        "<F xmlns='urn:fa'><Fa><RodzajFaktury>KOR</RodzajFaktury><PrzyczynaKorekty> Błędna cena </PrzyczynaKorekty>"
        "<DaneFaKorygowanej><DataWystFaKorygowanej>2025-03-01</DataWystFaKorygowanej>"
        "<NrFaKorygowanej>FV/1/2025</NrFaKorygowanej><NrKSeFFaKorygowanej>526-KSEF</NrKSeFFaKorygowanej></DaneFaKorygowanej>"
        "<DaneFaKorygowanej><NrFaKorygowanej>FV/2/2025</NrFaKorygowanej></DaneFaKorygowanej></Fa></F>");
    EXPECT_EQ(dd::correction_lines(two),
              (std::vector<std::string>{"Przyczyna korekty: Błędna cena", "Faktura korygowana: FV/1/2025 | data: 2025-03-01",
                                        "Numer KSeF faktury korygowanej: 526-KSEF",
                                        "Faktura korygowana: FV/2/2025 | data: —"}));
    // The kind decides, not the data: an ordinary invoice gives no lines even when a
    // corrected-invoice element is present.
    EXPECT_TRUE(dd::correction_lines(meta_of("<F><RodzajFaktury>VAT</RodzajFaktury><DaneFaKorygowanej/></F>")).empty());
}

TEST(DocumentDisplay, SettlementLines) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    // Lines come out as charges, deductions, then totals, whatever their order in the XML. The
    // empty SumaOdliczen is left out, but an amount of 0.00 is a value and stays.
    EXPECT_EQ(settlement_of("<F><Fa><KodWaluty>PLN</KodWaluty><Rozliczenie>"
                            "<Obciazenia><Kwota>100.00</Kwota><Powod>Kara umowna</Powod></Obciazenia>"
                            "<DoZaplaty>100.00</DoZaplaty><SumaOdliczen></SumaOdliczen>"
                            "<Odliczenia><Kwota>0.00</Kwota></Odliczenia></Rozliczenie></Fa></F>"),
              (Lines{{"Obciążenie: Kara umowna", "100.00 PLN"}, {"Odliczenie: brak opisu", "0.00 PLN"},
                     {"Do zapłaty", "100.00 PLN"}}));
    // Without a currency the amount stands alone, with no trailing blank.
    EXPECT_EQ(settlement_of("<F><Fa><Rozliczenie><Obciazenia><Kwota>5</Kwota></Obciazenia><SumaObciazen>0</SumaObciazen>"
                            "</Rozliczenie></Fa></F>"),
              (Lines{{"Obciążenie: brak opisu", "5"}, {"Suma obciążeń", "0"}}));
    // An empty deduction still gives a line; having no amount, it shows the currency alone.
    EXPECT_EQ(settlement_of("<F><Fa><KodWaluty>EUR</KodWaluty><Rozliczenie><Odliczenia/></Rozliczenie></Fa></F>"),
              (Lines{{"Odliczenie: brak opisu", "EUR"}}));
    // Unlike the invoice kind, the settlement is read only from its exact place, Fa under the root
    // and Rozliczenie directly under Fa. One extra level at either point hides it.
    EXPECT_TRUE(settlement_of("<F><Fa><X><Rozliczenie><DoZaplaty>1</DoZaplaty></Rozliczenie></X></Fa></F>").empty());
    EXPECT_TRUE(settlement_of("<F><X><Fa><Rozliczenie><DoZaplaty>1</DoZaplaty></Rozliczenie></Fa></X></F>").empty());
}

TEST(DocumentDisplay, FromFileCachesByPathTimeAndSize) {
    TempDir tmp;
    // The cache outlives a single call, so entries left from earlier use are dropped first.
    dd::clear_cache();
    const stdfs::path file = tmp / "f.xml";
    write_text(file, "<F><RodzajFaktury>VAT</RodzajFaktury></F>");
    EXPECT_EQ(dd::from_file(file)["label"], "Faktura");
    auto stamp = stdfs::last_write_time(file);

    // Same size and modification time: the cached record is served, the file is not read again.
    write_text(file, "<F><RodzajFaktury>KOR</RodzajFaktury></F>");
    // VAT and KOR have equal length, so the size already matches; putting the old time back makes
    // the change invisible to the cache.
    stdfs::last_write_time(file, stamp);
    // The path is spelled with an extra dot, yet it must find the same cache entry.
    EXPECT_EQ(dd::from_file(tmp.path() / "." / "f.xml")["label"], "Faktura");

    // A new modification time: read again.
    stdfs::last_write_time(file, stamp + std::chrono::seconds(5));
    EXPECT_EQ(dd::from_file(file)["label"], "Korekta");

    // Failures give the default record and are not cached.
    write_text(tmp / "bad.xml", "<F>");
    // A missing file, a folder, an empty path and malformed XML all end the same way.
    for (const stdfs::path& p : {tmp / "missing.xml", tmp.path(), stdfs::path(), tmp / "bad.xml"}) {
        EXPECT_EQ(dd::from_file(p), dd::default_metadata()) << p;
    }
    write_text(tmp / "bad.xml", "<F><RodzajFaktury>UPR</RodzajFaktury></F>");
    EXPECT_EQ(dd::from_file(tmp / "bad.xml")["label"], "Faktura");
}
