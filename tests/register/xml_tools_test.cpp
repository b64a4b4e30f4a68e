/*
 * Checks XML validation, parsing, field extraction and local schema lookup with small documents
 * written to temporary folders, plus an invoice fixture and schema from the source tree.
 * Validation tests go through validation_message, which turns success or a thrown
 * XmlValidationError into a string, so the start of a message tells which stage refused the input.
 * The import tests share one schema pair and change its files between validations. Compiled
 * schemas and libxml2's input callbacks outlive a single test, so one test clears the cache first
 * and another removes its callback at the end.
 */
#include "app/register/xml_tools.hpp"
#include "common/xml.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <libxml/xmlIO.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace stdfs = std::filesystem;
using velk::XmlValidationError;
using velk::test::TempDir;
using velk::test::write_text;

namespace {

stdfs::path schemas_dir() { return velk::test::source_dir() / "schemas"; }
stdfs::path fixture(const std::string& name) { return velk::test::source_dir() / "tests" / "fixtures" / name; }

// Only XmlValidationError becomes text; another kind of exception escapes and fails the calling
// test, so "OK" means that validation returned normally.
std::string validation_message(const std::string& xml, const std::string& xsd) {
    try {
        velk::validate_against_xsd(xml, xsd);
    } catch (const XmlValidationError& e) {
        return e.what();
    }
    return "OK";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A schema pair whose main schema imports the other by an absolute web address. Only the local
// folder can serve it; nothing may go to the network.
void write_remote_import_pair(const stdfs::path& dir, bool with_import_file) {
    // The import address carries an escaped underscore, a query and a fragment, so
    // types%5Fv1.xsd?x=1#frag leads to types_v1.xsd only after all three are dealt with. Code
    // takes its type from the import, so the main schema cannot compile alone.
    write_text(dir / "main.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:t="urn:types" targetNamespace="urn:main"
           elementFormDefault="qualified">
  <xs:import namespace="urn:types" schemaLocation="http://schemas.invalid/remote/dir/types%5Fv1.xsd?x=1#frag"/>
  <xs:element name="Doc">
    <xs:complexType><xs:sequence><xs:element name="Code" type="t:Code"/></xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)");
    if (with_import_file) {
        write_text(dir / "types_v1.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:types">
  <xs:simpleType name="Code"><xs:restriction base="xs:string"><xs:pattern value="[A-Z]{3}"/></xs:restriction></xs:simpleType>
</xs:schema>)");
    }
}

}  // namespace

// Where a row holds two faults, the expected text shows which check comes first: a missing XML
// beats a missing XSD, and a malformed XML beats a malformed XSD. The other rows have one fault
// each, except the last, which has none.
TEST(XmlValidation, MessagesFollowTheFixedOrder) {
    TempDir tmp;
    const std::string valid = fixture("fa3_valid.xml").string();
    const std::string fa3 = (schemas_dir() / "fa3.xsd").string();
    write_text(tmp / "broken.xml", "<Faktura><P_2>x</Faktura>");
    write_text(tmp / "empty.xml", "");
    write_text(tmp / "bad.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'><oops></xs:schema>");
    write_text(tmp / "wrong_root.xml", "<Faktura xmlns='urn:other'/>");

    struct Case {
        std::string xml, xsd, expected_prefix;
    } cases[] = {
        {(tmp / "missing.xml").string(), "schemas/brak.xsd", "Nie znaleziono XML: " + (tmp / "missing.xml").string()},
        {valid, "schemas/brak.xsd",
         "Brak pliku XSD: schemas/brak.xsd. Dodaj schemat FA(3) do katalogu schemas/ albo zmień FA3_XSD_PATH."},
        {(tmp / "broken.xml").string(), (tmp / "bad.xsd").string(), "Niepoprawny XML: "},
        {(tmp / "empty.xml").string(), fa3, "Niepoprawny XML: "},
        {valid, (tmp / "bad.xsd").string(), "Niepoprawny plik XSD: "},
        {(tmp / "wrong_root.xml").string(), fa3, "XML niezgodny ze schematem: "},
        {valid, fa3, "OK"},
    };
    for (const auto& c : cases) {
        std::string msg = validation_message(c.xml, c.xsd);
        EXPECT_TRUE(starts_with(msg, c.expected_prefix)) << c.xml << " / " << c.xsd << " -> " << msg;
    }
    // The missing-XSD text carries the path exactly as given and nothing more.
    EXPECT_EQ(validation_message(valid, "schemas/brak.xsd"), cases[1].expected_prefix);
}

TEST(XmlValidation, SchemaErrorsAreAllReportedInOrderWithPositions) {
    TempDir tmp;
    std::string text = velk::test::read_text(fixture("fa3_valid.xml"));
    // Three independent problems: bad NIP pattern, bad date, bad amount.
    auto replace = [&](const std::string& from, const std::string& to) {
        auto pos = text.find(from);
        // ASSERT_NE returns from the lambda only, so the test goes on after a missed replacement,
        // but npos is kept away from replace, which would throw.
        ASSERT_NE(pos, std::string::npos) << from;
        text.replace(pos, from.size(), to);
    };
    replace("<NIP>5260250274</NIP>", "<NIP>0000</NIP>");
    replace("<P_1>2026-02-02</P_1>", "<P_1>2026-02-30</P_1>");
    replace("<P_15>123.00</P_15>", "<P_15>abc</P_15>");
    write_text(tmp / "three.xml", text);
    std::string msg = validation_message((tmp / "three.xml").string(), (schemas_dir() / "fa3.xsd").string());
    ASSERT_TRUE(starts_with(msg, "XML niezgodny ze schematem: ")) << msg;
    std::string body = msg.substr(std::string("XML niezgodny ze schematem: ").size());
    // Entries are joined by "; ", so there is one more entry than separators: two separators give
    // 3. Each search starts 2 characters on, past the separator just counted.
    size_t entries = 1;
    for (size_t p = body.find("; "); p != std::string::npos; p = body.find("; ", p + 2)) ++entries;
    EXPECT_EQ(entries, 3u) << msg;
    EXPECT_TRUE(starts_with(body, (tmp / "three.xml").string() + ":11:")) << body;
    EXPECT_NE(body.find(":ERROR:SCHEMASV:SCHEMAV_"), std::string::npos) << body;
    // An absent name gives npos, the largest value, so NIP must be present for this to pass. "P_1"
    // also matches inside "P_15", so the next comparison holds only if P_1 is named by itself
    // first.
    EXPECT_LT(body.find("NIP"), body.find("P_1"));
    EXPECT_LT(body.find("P_1"), body.find("P_15"));
}

TEST(XmlValidation, RemoteImportIsServedLocallyOrFailsLocally) {
    TempDir tmp;
    write_text(tmp / "doc_ok.xml", "<Doc xmlns='urn:main'><Code>ABC</Code></Doc>");
    write_text(tmp / "doc_bad.xml", "<Doc xmlns='urn:main'><Code>abc</Code></Doc>");
    // Every resource libxml2 is asked to open passes this recorder first, whichever loader asks
    // (registered after the library's own handlers, which it would otherwise replace).
    velk::xml::init();
    // libxml2 takes the recorder as a plain function pointer, so the lambda cannot capture and the
    // list has to be static. A static list survives a repeated run of the test, hence the clear.
    static std::vector<std::string> opened;
    opened.clear();
    // libxml2 asks the newest callbacks first. Returning 0 declines the resource, so the null
    // open, read and close functions are never called. A negative result means the callbacks were
    // not registered.
    ASSERT_GE(xmlRegisterInputCallbacks(
                  [](const char* uri) {
                      opened.emplace_back(uri ? uri : "");
                      return 0;  // leave the opening to the library's own handlers
                  },
                  nullptr, nullptr, nullptr),
              0);
    auto remote = [] {
        std::vector<std::string> found;
        for (const auto& uri : opened)
            if (uri.find("://") != std::string::npos && uri.rfind("file://", 0) != 0) found.push_back(uri);
        return found;
    };

    stdfs::path with = tmp / "with";
    write_remote_import_pair(with, true);
    EXPECT_EQ(validation_message((tmp / "doc_ok.xml").string(), (with / "main.xsd").string()), "OK");
    EXPECT_TRUE(starts_with(validation_message((tmp / "doc_bad.xml").string(), (with / "main.xsd").string()),
                            "XML niezgodny ze schematem: "));
    EXPECT_NE(std::find_if(opened.begin(), opened.end(),
                           [](const std::string& uri) { return uri.ends_with("/with/types_v1.xsd"); }),
              opened.end());  // the import, from the local folder

    // Without the local file the import is not fetched: the types stay undefined.
    stdfs::path without = tmp / "without";
    write_remote_import_pair(without, false);
    std::string msg = validation_message((tmp / "doc_ok.xml").string(), (without / "main.xsd").string());
    EXPECT_TRUE(starts_with(msg, "Niepoprawny plik XSD: ")) << msg;

    // The same folder gets its import later: the next validation sees it.
    write_remote_import_pair(without, true);
    // Neither the earlier failure nor the absence of the import may be remembered for this folder.
    EXPECT_EQ(validation_message((tmp / "doc_ok.xml").string(), (without / "main.xsd").string()), "OK");
    // The recorder would otherwise stay registered for later tests. The checks since its
    // registration are EXPECTs, which carry on after a failure, so a failed one still reaches this
    // line.
    xmlPopInputCallbacks();
    EXPECT_EQ(remote(), std::vector<std::string>{});
}

TEST(XmlValidation, ChangedSchemaTakesEffectAtNextValidation) {
    TempDir tmp;
    write_text(tmp / "doc.xml", "<Doc xmlns='urn:main'><Code>ABC</Code></Doc>");
    write_remote_import_pair(tmp.path(), true);
    const std::string doc = (tmp / "doc.xml").string(), xsd = (tmp / "main.xsd").string();
    EXPECT_EQ(validation_message(doc, xsd), "OK");
    // Imported schema changes (size differs): the cached compile must not be reused.
    write_text(tmp / "types_v1.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:types">
  <xs:simpleType name="Code"><xs:restriction base="xs:string"><xs:pattern value="[0-9]{3}"/></xs:restriction></xs:simpleType>
</xs:schema>)");
    EXPECT_TRUE(starts_with(validation_message(doc, xsd), "XML niezgodny ze schematem: "));
    // Main schema broken: reported, and repaired again afterwards.
    write_text(tmp / "main.xsd", "<xs:schema");
    EXPECT_TRUE(starts_with(validation_message(doc, xsd), "Niepoprawny plik XSD: "));
}

TEST(XmlValidation, ConcurrentValidationsAgree) {
    const std::string valid = fixture("fa3_valid.xml").string();
    const std::string fa3 = (schemas_dir() / "fa3.xsd").string();
    // With the cache empty, the four threads may reach the first compile together. Four threads
    // with five rounds each give the 20 expected below.
    velk::clear_schema_cache();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (validation_message(valid, fa3) == "OK") ++ok;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 20);
}

TEST(XmlParse, EntitiesAreNotExpandedAndNothingExternalIsRead) {
    TempDir tmp;
    write_text(tmp / "secret.txt", "SEKRET");
    write_text(tmp / "xxe.xml", "<?xml version='1.0'?>\n<!DOCTYPE F [<!ENTITY e SYSTEM 'file://" +
                                    (tmp / "secret.txt").string() + "'><!ENTITY i 'wew'>]>\n"
                                    "<F><Podmiot1><NIP>12&e;34</NIP></Podmiot1><P_2>FV/&i;/1</P_2></F>");
    // Text ends at the first entity reference: FV/&i;/1 gives FV/, and 12&e;34 gives 12. Expanded,
    // they would give FV/wew/1 and 1234, since the NIP keeps digits only.
    EXPECT_EQ(velk::try_extract_invoice_number((tmp / "xxe.xml").string()), "FV/");
    EXPECT_EQ(velk::try_extract_seller_nip((tmp / "xxe.xml").string()), "12");

    write_text(tmp / "dtd.xml", "<?xml version='1.0'?>\n<!DOCTYPE F SYSTEM 'http://dtd.invalid/x.dtd'>\n<F><P_2>A</P_2></F>");
    EXPECT_EQ(velk::try_extract_invoice_number((tmp / "dtd.xml").string()), "A");
}

TEST(XmlParse, ReadFailuresAreNotTranslated) {
    TempDir tmp;
    EXPECT_THROW(velk::parse_xml(tmp.path().string()), velk::OSError);
    write_text(tmp / "bad.xml", "<a>");
    try {
        velk::try_extract_seller_nip((tmp / "bad.xml").string());
        FAIL();
    } catch (const XmlValidationError& e) {
        EXPECT_TRUE(starts_with(e.what(), "Niepoprawny XML: ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
    }
}

// An absent P_2 gives nullopt, while one holding only spaces gives an empty string. Namespaces are
// ignored, and a P_2 with no text at all is passed over for the next one, B/1. Only the first run
// of text counts: a comment ends it at FV/1, but CDATA joins in to give FV/1/2025. The NIP may lie
// at some depth below Podmiot1 and is reduced to its digits, so PL 526-025-02-74 gives 5260250274
// and a value without digits gives nullopt.
TEST(XmlExtract, InvoiceNumberAndSellerNip) {
    TempDir tmp;
    // Some literals are split after a hex escape because the escape would otherwise take in the
    // following A or 9 as another hex digit.
    struct Case {
        std::string body;
        std::optional<std::string> number, nip;
    } cases[] = {
        {"<F xmlns='http://crd.gov.pl/wzor/2025/06/25/13775/'><Podmiot1><NIP>PL 526-025-02-74</NIP></Podmiot1>"
         "<Fa><P_2>  FV/12/2025 </P_2></Fa></F>",
         "FV/12/2025", "5260250274"},
        {"<F><P_2>   </P_2><Podmiot1><NIP>brak</NIP></Podmiot1></F>", "", std::nullopt},
        {"<F><Podmiot2><NIP>1111111111</NIP></Podmiot2></F>", std::nullopt, std::nullopt},
        {"<F><P_2/><x:P_2 xmlns:x='urn:x'>B/1</x:P_2></F>", "B/1", std::nullopt},
        {"<F><P_2>FV/1<!-- k -->/2025</P_2></F>", "FV/1", std::nullopt},
        {"<F><P_2>FV/<![CDATA[1]]>/2025</P_2></F>", "FV/1/2025", std::nullopt},
        {"<F><P_2>\xC2\xA0" "A/1\xE2\x80\x83</P_2></F>", "A/1", std::nullopt},
        // Arabic-Indic and superscript digits count as digits and are kept as they are.
        {"<F><Podmiot1><A><NIP>\xD9\xA1\xD9\xA2-\xC2\xB3x9</NIP></A></Podmiot1></F>", std::nullopt,
         "\xD9\xA1\xD9\xA2\xC2\xB3" "9"},
    };
    int i = 0;
    for (const auto& c : cases) {
        stdfs::path p = tmp / ("c" + std::to_string(i++) + ".xml");
        write_text(p, c.body);
        EXPECT_EQ(velk::try_extract_invoice_number(p.string()), c.number) << c.body;
        EXPECT_EQ(velk::try_extract_seller_nip(p.string()), c.nip) << c.body;
    }
}

TEST(XmlSchemaResolver, MatchesByLastNameOnly) {
    TempDir tmp;
    write_text(tmp / "a b.xsd", "x");
    velk::LocalSchemaResolver r(tmp.path());
    EXPECT_EQ(r.resolve("http://host/x/y/a%20b.xsd?q#f"), tmp.path() / "a b.xsd");
    EXPECT_EQ(r.resolve("sub\\dir\\a b.xsd"), tmp.path() / "a b.xsd");
    // An address ending in a slash leaves an empty name, which must not match the folder itself.
    EXPECT_EQ(r.resolve("http://host/x/"), std::nullopt);
    EXPECT_EQ(r.resolve("http://host/other.xsd"), std::nullopt);
}
