// The store of downloaded invoices and the KSeF download runs, against the fake KSeF over HTTPS.
#include "app/downloads/downloads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/ksef_fixture.hpp"
#include "support/loopback.hpp"
#include "support/test_pki.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using test::AppSandbox;
using test::KsefWorld;
using test::message_of;

std::string bytes_of(const stdfs::path& p) { return fs::read_file(p); }

// Rows come back in the order they were written, so a test can pick a journal entry by position:
// logs[4] is the entry of the fifth recorded action.
std::vector<Record> journal() {
    auto db = get_connection();
    return db.query("SELECT * FROM download_logs ORDER BY id");
}

// ------------------------------------------------------------------ summary

constexpr char kInvoiceBody[] =
    "<Podmiot1><DaneIdentyfikacyjne><NIP> 5265877635 </NIP><Nazwa>Sprzedawca S.A.</Nazwa></DaneIdentyfikacyjne>"
    "</Podmiot1><Podmiot2><DaneIdentyfikacyjne><NrVatUE>DE123</NrVatUE><Nazwa>Kupiec GmbH</Nazwa>"
    "</DaneIdentyfikacyjne></Podmiot2><Podmiot3><NIP>1111111111</NIP><Nazwa>Trzeci</Nazwa></Podmiot3>"
    "<Fa><KodWaluty>EUR</KodWaluty><P_2>FV/12/2025</P_2><P_15>1230.50</P_15></Fa>";

// The body holds three traps besides the namespace. The seller's NIP has spaces around it that
// must be trimmed, the buyer has only NrVatUE, so buyer_nip must stay empty, and the NIP of
// Podmiot3 must not be taken for the buyer's.
TEST(DownloadSummary, SameSummaryWhateverTheNamespaceForm) {
    const std::string ns = "http://crd.gov.pl/wzor/2025/06/25/13775/";
    std::string prefixed = kInvoiceBody;
    // Every element under the prefix "fa:".
    std::string with_prefix;
    // Copies the body and puts the prefix behind each "<" or "</": "<NIP>" becomes "<fa:NIP>" and
    // "</NIP>" becomes "</fa:NIP>". The extra ++i steps over the slash already copied. Looking at
    // i + 1 stays within the text because the body ends with ">", not "<".
    for (size_t i = 0; i < prefixed.size(); ++i) {
        with_prefix += prefixed[i];
        if (prefixed[i] == '<') {
            if (prefixed[i + 1] == '/') {
                with_prefix += '/';
                ++i;
            }
            with_prefix += "fa:";
        }
    }
    // The same content in three forms: a default namespace, a prefix on all elements, and no
    // namespace at all. The third also starts with white space, which XML allows here because no
    // XML declaration follows it.
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\"?><Faktura xmlns=\"" + ns + "\">" + std::string(kInvoiceBody) + "</Faktura>",
        "<fa:Faktura xmlns:fa=\"" + ns + "\">" + with_prefix + "</fa:Faktura>",
        "\n  <Faktura>" + std::string(kInvoiceBody) + "</Faktura>",
    };
    const Record expected{{"invoice_number", "FV/12/2025"}, {"gross_amount", "1230.50"}, {"currency", "EUR"},
                          {"seller_nip", "5265877635"},     {"seller_name", "Sprzedawca S.A."},
                          {"buyer_nip", ""},                {"buyer_name", "Kupiec GmbH"}};
    for (const auto& doc : documents) EXPECT_EQ(DownloadService::_extract_invoice_summary(doc), expected) << doc;
}

TEST(DownloadSummary, ContentThatDoesNotParseGivesNoSummary) {
    // In order: nothing at all, JSON, elements left open, bytes that are not XML, a prefix that
    // was not declared, and an XML declaration after a space, which must be the very first thing
    // in a document. The result is an empty record, which callers can tell apart from a parsed
    // document with empty fields.
    for (std::string bad : {std::string(), std::string("{\"invoice\": 1}"), std::string("<Faktura><P_2>X"),
                            std::string("garbage\x01\xff"), std::string("<a:P_2>1</a:P_2>"),
                            std::string(" <?xml version=\"1.0\"?><a/>")})
        EXPECT_TRUE(DownloadService::_extract_invoice_summary(bad).empty()) << bad;
    // A document that is not an invoice still gives all seven keys.
    EXPECT_EQ(DownloadService::_extract_invoice_summary("<UPO><NIP>1</NIP></UPO>").size(), 7u);
}

TEST(DownloadSummary, OwnTextRulesOfTheNumber) {
    // No own text: passed over; white space only: ends the search with an empty number.
    EXPECT_EQ(DownloadService::_extract_invoice_summary("<F><P_2/><P_2><x/></P_2><P_2> A/1 </P_2></F>")["invoice_number"],
              "A/1");
    EXPECT_EQ(DownloadService::_extract_invoice_summary("<F><P_2>\n  <x/></P_2><P_2>A/1</P_2></F>")["invoice_number"],
              "");
    // The parser's "{uri}name" form loses its braces part, and a name without a namespace passes
    // through unchanged.
    EXPECT_EQ(DownloadService::_strip_ns("{urn:x}P_2"), "P_2");
    EXPECT_EQ(DownloadService::_strip_ns("P_2"), "P_2");
}

// ------------------------------------------------------------------ store

struct StoreWorld {
    // The order of the members matters, since they are initialised from top to bottom: the company
    // is added to the existing sandbox, the downloads path is worked out from the company, and the
    // store comes last. Moving one up would make it read a member not yet built.
    AppSandbox sandbox;
    Record company = sandbox.add_company("5265877635");
    stdfs::path downloads = stdfs::path(text_of(company_paths(company), "downloads"));
    DownloadService store;
};

// Saving the same number again does not replace the first file. The second copy gets "_1" and the
// third "_2", and each save makes a row of its own that points at its own file.
TEST(DownloadStore, FilesByKindDirectionAndBranchWithNumberedNames) {
    StoreWorld w;
    const std::string xml = "<Faktura><P_2>FV/1/2025</P_2><P_15>10</P_15></Faktura>";
    std::vector<Record> rows;
    for (int i = 0; i < 3; ++i) rows.push_back(w.store.save_downloaded_content("123-ABC", xml, ""));
    // The "fv" folder comes from the invoice number inside the XML, not from the KSeF number:
    // "FV/1/2025" is cut at the first slash and put in lower case. The same value lands in the
    // row's branch field.
    const stdfs::path folder = w.downloads / "incoming" / "fv";
    EXPECT_EQ(text_of(rows[0], "xml_path"), (folder / "123-ABC.xml").string());
    EXPECT_EQ(text_of(rows[1], "xml_path"), (folder / "123-ABC_1.xml").string());
    EXPECT_EQ(text_of(rows[2], "xml_path"), (folder / "123-ABC_2.xml").string());
    EXPECT_EQ(rows[0]["status"], "downloaded");
    EXPECT_EQ(rows[0]["branch"], "fv");
    EXPECT_EQ(rows[0]["invoice_number"], "FV/1/2025");
    // A field that is absent from XML that parsed is stored as an empty string. Content that could
    // not be summarised leaves null instead, as the JSON row further down shows for
    // invoice_number.
    EXPECT_EQ(rows[0]["seller_nip"], "");
    EXPECT_TRUE(rows[0]["raw_path"].is_null());
    EXPECT_EQ(rows[0]["qualification"], "niezakwalifikowana");
    EXPECT_EQ(bytes_of(folder / "123-ABC_2.xml"), xml);

    // Other kinds: JSON by its type, a byte-order mark is not XML, XML by type even when empty.
    Record json = w.store.save_downloaded_content("123-ABC", "{\"a\": 1}", "application/json; charset=utf-8");
    Record bom = w.store.save_downloaded_content("", "\xEF\xBB\xBF<Faktura/>", "");
    // The direction is compared by exact case. "Incoming" is not "incoming", so the file goes
    // under "outgoing", while the row keeps the text as it was passed.
    Record empty = w.store.save_downloaded_content("N-1", "", "application/xml", "Incoming");
    // Content decides before the declared type: after the leading white space the first character
    // is "<", so this is filed as XML although the type says JSON.
    Record blank_xml = w.store.save_downloaded_content("N-2", "\n\t <x/>", "application/json");
    EXPECT_EQ(text_of(json, "raw_path"), (w.downloads / "incoming" / "do_przypisania" / "123-ABC.json").string());
    EXPECT_EQ(json["status"], "downloaded_raw");
    EXPECT_TRUE(json["invoice_number"].is_null());
    EXPECT_EQ(json["error_message"],
              "Pobrano odpowiedź typu application/json; charset=utf-8; nie wygląda jak XML faktury.");
    // With no KSeF number the file gets a placeholder name, and with no content type it gets the
    // extension .bin. The placeholder is for the file only: the row's ksef_number stays empty.
    EXPECT_EQ(text_of(bom, "raw_path"), (w.downloads / "incoming" / "do_przypisania" / "bez-numeru-ksef.bin").string());
    EXPECT_EQ(bom["ksef_number"], "");
    EXPECT_EQ(bom["error_message"], "Pobrano odpowiedź typu nieznany; nie wygląda jak XML faktury.");
    EXPECT_EQ(text_of(empty, "xml_path"), (w.downloads / "outgoing" / "do_przypisania" / "N-1.xml").string());
    EXPECT_EQ(empty["direction"], "Incoming");
    EXPECT_TRUE(empty["invoice_number"].is_null());
    EXPECT_EQ(blank_xml["status"], "downloaded");

    // Three XML saves and four saves of other kinds make seven entries, one for each save. Index 4
    // is the byte-order-mark save: indexes 0 to 2 are the XML copies and index 3 is the JSON.
    auto logs = journal();
    ASSERT_EQ(logs.size(), 7u);
    EXPECT_EQ(logs[4]["action"], "download_invoice");
    EXPECT_EQ(logs[4]["status"], "downloaded_raw");
    EXPECT_EQ(logs[4]["payload"], "{\"path\": \"" + text_of(bom, "raw_path") + "\", \"content_type\": \"\"}");

    // A deleted file frees its name.
    stdfs::remove(folder / "123-ABC.xml");
    // Free names are judged by what is on disk, not by the rows: the first row still holds this
    // path, yet the name is given out again. That row is kept too, so the list grows to eight,
    // newest first.
    EXPECT_EQ(text_of(w.store.save_downloaded_content("123-ABC", xml), "xml_path"), (folder / "123-ABC.xml").string());
    EXPECT_EQ(w.store.list_downloaded().size(), 8u);
    EXPECT_EQ(w.store.list_downloaded().front()["id"], 8);
}

// Choosing a free name and creating the file must act as one step. If two threads could both see
// "SAME-1_3.xml" as free, one invoice would overwrite the other, and the sets below would hold
// fewer than 30 entries.
TEST(DownloadStore, ConcurrentSavesNeverShareAName) {
    StoreWorld w;
    constexpr int kThreads = 6, kEach = 5;
    std::vector<std::thread> threads;
    // The thread number t is captured by value because the loop goes on changing it while the
    // threads run. The store is shared by reference, since sharing it is what the test is about.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The number in <n> makes each content unique: thread 0 writes 0 to 4, thread 1 writes
            // 100 to 104, and so on up to 504. An overwritten file therefore shows up as a missing
            // content.
            for (int i = 0; i < kEach; ++i)
                w.store.save_downloaded_content("SAME-1", "<F><P_2>X/1</P_2><n>" + std::to_string(t * 100 + i) + "</n></F>");
        });
    for (auto& th : threads) th.join();
    // Sets drop duplicates, so a size of 30 proves that all 30 paths differ and that all 30 files
    // still hold what their own save wrote.
    std::set<std::string> paths, contents;
    for (const Record& row : w.store.list_downloaded()) {
        paths.insert(text_of(row, "xml_path"));
        contents.insert(bytes_of(text_of(row, "xml_path")));
    }
    EXPECT_EQ(paths.size(), size_t(kThreads * kEach));
    EXPECT_EQ(contents.size(), size_t(kThreads * kEach));  // nothing overwritten
    // Only the invoices are left in the folder: no temporary file stays behind.
    size_t files = 0;
    // The folder "x" comes from the invoice number "X/1". A leftover temporary file would either
    // fail the name check or raise the count above 30.
    for (const auto& e : stdfs::directory_iterator(w.downloads / "incoming" / "x")) {
        ++files;
        EXPECT_EQ(e.path().filename().string().rfind("SAME-1", 0), 0u) << e.path();
    }
    EXPECT_EQ(files, size_t(kThreads * kEach));
}

TEST(DownloadStore, HostileNamesStayInsideTheDownloadsFolder) {
    StoreWorld w;
    // 300 letters of two bytes each in UTF-8, 600 bytes in all, so that a limit counted in
    // characters and one counted in bytes give different results.
    const std::string polish_long = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "ż";
        return s;
    }();
    // Path separators and other unsuitable characters become "_", while dots, dashes and Polish
    // letters stay. Dots do no harm once the slashes are gone: ".." with the extension is the
    // plain file name "...xml". Each byte that is not valid UTF-8 is replaced by its own "_", so
    // two bad bytes give two.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../../etc/passwd", ".._.._etc_passwd.xml"},
        {"..", "...xml"},
        {"a\\b c:d*e", "a_b_c_d_e.xml"},
        {"Zażółć-gęślą_1.2", "Zażółć-gęślą_1.2.xml"},
        {std::string("bad\xff\xfe"), "bad__.xml"},
    };
    for (const auto& [number, name] : cases) {
        Record row = w.store.save_downloaded_content(number, "<F/>");
        stdfs::path p = text_of(row, "xml_path");
        EXPECT_EQ(p.filename().string(), name) << number;
        EXPECT_TRUE(fs::stays_inside_root(w.downloads / "incoming", p)) << p;
        // Only the file name is cleaned. The row keeps the number exactly as it was given, so a
        // lookup by the original number still matches.
        EXPECT_EQ(row["ksef_number"], number);
    }
    // 180 characters at most, and a name the file system takes (bytes, cut on a character).
    Record long_row = w.store.save_downloaded_content(polish_long, "<F/>");
    std::string name = stdfs::path(text_of(long_row, "xml_path")).filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(unicode::is_valid_utf8(name));
    // 180 of these letters would take 360 bytes, too many for a file name of at most 255. The byte
    // bound is the one that cuts here: 200 bytes are 100 whole letters, and ".xml" brings the name
    // to 204.
    EXPECT_EQ(name, std::string(polish_long.substr(0, 200)) + ".xml");

    // A branch value from an answer never leaves the root either.
    Record sneaky = w.store.save_downloaded_content("X-1", "<F><P_2>../../x</P_2></F>");
    // The part before the first slash of "../../x" is "..", which is refused as a branch, so the
    // invoice goes to the folder for unassigned ones.
    EXPECT_EQ(sneaky["branch"], "do_przypisania");
    EXPECT_TRUE(fs::stays_inside_root(w.downloads, text_of(sneaky, "xml_path")));
}

// The comparison goes by path components, not by text: "/a/bc" begins with the characters of
// "/a/b" but is another folder. A ".." is resolved before comparing, a trailing slash on the root
// makes no difference, and relative paths work when both sides are relative.
TEST(DownloadStore, StaysInsideRoot) {
    EXPECT_TRUE(fs::stays_inside_root("/a/b", "/a/b/c/d.xml"));
    EXPECT_TRUE(fs::stays_inside_root("/a/b/", "/a/b/c"));
    EXPECT_FALSE(fs::stays_inside_root("/a/b", "/a/b/../c"));
    EXPECT_FALSE(fs::stays_inside_root("/a/b", "/a/bc/d"));
    EXPECT_TRUE(fs::stays_inside_root("data/downloaded", "data/downloaded/incoming/x.xml"));
}

TEST(DownloadStore, QualificationIsCheckedTrimmedAndJournalled) {
    StoreWorld w;
    long long id = w.store.save_downloaded_content("Q-1", "<F/>")["id"].get<long long>();
    // The qualification is trimmed and put in lower case, and the name is trimmed. A note of
    // nothing but spaces counts as no note: it is null in the row but an empty string in the
    // journal payload.
    Record row = w.store.set_qualification(id, "  KOSZTOWA ", "  Anna ", "   ");
    EXPECT_EQ(row["qualification"], "kosztowa");
    EXPECT_EQ(row["qualified_by"], "Anna");
    EXPECT_TRUE(row["qualification_note"].is_null());
    EXPECT_FALSE(row["qualified_at"].is_null());
    auto logs = journal();
    // One entry from the save and one from the qualification.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1]["payload"], "{\"qualification\": \"kosztowa\", \"qualified_by\": \"Anna\", \"note\": \"\"}");

    EXPECT_EQ(message_of([&] { w.store.set_qualification(id, "koszt"); }), "Nieprawidłowa kwalifikacja faktury");
    EXPECT_THROW(w.store.set_qualification(id, ""), ValueError);
    // The store holds a single row, so id + 1 cannot exist. An unknown id gives NotFoundError and
    // a bad value gives ValueError, so callers can tell the two apart.
    EXPECT_THROW(w.store.set_qualification(id + 1, "towarowa"), NotFoundError);
    EXPECT_EQ(message_of([&] { w.store.get(id + 1); }), "Nie znaleziono pobranej faktury");
    EXPECT_EQ(journal().size(), 2u);  // refused changes leave no journal row
    EXPECT_EQ(w.store.get(id)["qualification"], "kosztowa");
}

// The window's view: one row per KSeF number (the newest), the decision made about a number
// kept when it is downloaded again, and the environment of each download recorded.
TEST(DownloadStore, LatestRowPerNumberAndQualificationByNumber) {
    StoreWorld w;
    // With ids counted from a1, the rows are: A at a1, no number at a1 + 1, B at b, A again at a2,
    // no number at a2 + 1, and C at a2 + 2. The expected lists below are written in these terms.
    const long long a1 = w.store.save_downloaded_content("A", "<F/>")["id"].get<long long>();
    w.store.save_downloaded_content("", "<F/>");
    const long long b = w.store.save_downloaded_content("B", "<F/>")["id"].get<long long>();
    const long long a2 = w.store.save_downloaded_content("A", "<F/>")["id"].get<long long>();
    w.store.save_downloaded_content("", "<F/>");
    EXPECT_EQ(w.store.get(a1)["send_environment"], "test");
    // The environment is trimmed and put in lower case before it is stored. When none is passed,
    // the row gets the current one, here "test".
    EXPECT_EQ(w.store.save_downloaded_content("C", "<F/>", "", "incoming", " DEMO ")["send_environment"], "demo");

    auto ids = [&](std::size_t limit) {
        std::vector<long long> out;
        for (const Record& row : w.store.list_latest_downloaded(limit)) out.push_back(row["id"].get<long long>());
        return out;
    };
    // Newest first, with a1 hidden behind the newer a2. Rows without a number are not treated as
    // one invoice: both are listed, since an empty number says nothing about what they have in
    // common.
    EXPECT_EQ(ids(100), (std::vector<long long>{a2 + 2, a2 + 1, a2, b, a1 + 1}));
    EXPECT_EQ(ids(2), (std::vector<long long>{a2 + 2, a2 + 1}));

    // Qualifying the older row of "A" qualifies the number: both rows, one journal row each.
    const std::size_t journal_before = journal().size();
    // The id only serves to find the number. Both rows of "A" change whichever of them is named,
    // and B stays as it was.
    Record row = w.store.set_qualification_by_ksef_number(a1, "towarowa", " Ewa ", " pilne ");
    EXPECT_EQ(row["qualification"], "towarowa");
    EXPECT_EQ(w.store.get(a2)["qualified_by"], "Ewa");
    EXPECT_EQ(w.store.get(b)["qualification"], "niezakwalifikowana");
    EXPECT_EQ(journal().size(), journal_before + 2);
    // Downloaded once more: the newest row is listed with the number's decision.
    const long long a3 = w.store.save_downloaded_content("A", "<F/>")["id"].get<long long>();
    const Record listed = w.store.list_latest_downloaded(10).front();
    EXPECT_EQ(listed["id"], a3);
    EXPECT_EQ(listed["qualification"], "towarowa");
    EXPECT_EQ(listed["qualification_note"], "pilne");
    // The decision is joined in when the list is read and is not copied into the new row. Code
    // that reads a row with get() therefore sees the default value here, while the list shows
    // "towarowa".
    EXPECT_EQ(w.store.get(a3)["qualification"], "niezakwalifikowana");
    EXPECT_THROW(w.store.set_qualification_by_ksef_number(a3, "inna"), ValueError);
    EXPECT_THROW(w.store.set_qualification_by_ksef_number(a3 + 100, "towarowa"), NotFoundError);
}

// The number alone is not enough, since the same number can be stored once in each direction.
// "sent" is accepted as another word for outgoing. Once the file is gone the row no longer counts
// as stored, although nobody removed it from the database.
TEST(DownloadStore, FindStoredNeedsNumberDirectionAndFile) {
    StoreWorld w;
    Record in = w.store.save_downloaded_content("F-1", "<F/>");
    Record out = w.store.save_downloaded_content("F-1", "<F/>", "", "outgoing");
    EXPECT_EQ(w.store.find_stored("F-1", "incoming")->at("id"), in["id"]);
    EXPECT_EQ(w.store.find_stored("F-1", "sent")->at("id"), out["id"]);
    EXPECT_FALSE(w.store.find_stored("F-2"));
    stdfs::remove(text_of(in, "xml_path"));
    EXPECT_FALSE(w.store.find_stored("F-1", "incoming"));
}

TEST(DownloadStore, BranchOfTheNumberChoosesTheRoot) {
    StoreWorld w;
    const long long company_id = w.company["id"].get<long long>();
    // Only KR gets a working folder. WA is saved without one, to show where its invoices go then.
    save_company_branch({.company_id = company_id, .code = "KR", .name = "Kraków Centrum",
                         .talveron_dir = (w.sandbox / "erp" / "kr").string()});
    save_company_branch({.company_id = company_id, .code = "WA", .name = "Warszawa"});
    const stdfs::path kr = text_of(branch_data_paths(w.company, "KR"), "downloads");
    struct Case {
        std::string invoice_number;
        stdfs::path folder;
    };
    // Two choices are made from the prefix: the root, by matching it against the branches, and the
    // subfolder, which is the prefix itself in lower case. So "KRAK/2/2025" finds the branch KR
    // through its name but is filed under "krak", not "kr".
    const std::vector<Case> cases = {
        {"KR/1/2025", kr / "incoming" / "kr"},
        {"KRAK/2/2025", kr / "incoming" / "krak"},                                // part of the name
        {"WA/3/2025", stdfs::path("data/downloaded") / "incoming" / "wa"},          // no working folder
        {"FV 4/2025", w.downloads / "incoming" / "do_przypisania"},                // no prefix
        {"ZZ/5/2025", w.downloads / "incoming" / "zz"},                            // no such branch
    };
    for (const auto& c : cases) {
        Record row = w.store.save_downloaded_content("N-1", "<F><P_2>" + c.invoice_number + "</P_2></F>");
        EXPECT_EQ(stdfs::path(text_of(row, "xml_path")).parent_path(), c.folder) << c.invoice_number;
    }
    // A pinned branch's folder takes every download; the number still names the branch folder.
    auto pin = company_branch_context("KR");
    // Without the pin this prefix would go to the company's own folder, as "ZZ/5/2025" did above.
    // With KR pinned the root changes, but the subfolder and the row's branch are still "zz".
    Record pinned = w.store.save_downloaded_content("N-2", "<F><P_2>ZZ/6/2025</P_2></F>");
    EXPECT_EQ(stdfs::path(text_of(pinned, "xml_path")).parent_path(), kr / "incoming" / "zz");
    EXPECT_EQ(pinned["branch"], "zz");
}

TEST(DownloadStore, WithoutACompanyTheFallbackFolderIsUsed) {
    AppSandbox sandbox;
    DownloadService store;
    Record row = store.save_downloaded_content("F-1", "<F/>");
    // The row keeps the relative path as it is. The next check finds the file below the sandbox,
    // so the path depends on the working directory of the process.
    EXPECT_EQ(text_of(row, "xml_path"), (stdfs::path("data/downloaded") / "incoming" / "do_przypisania" / "F-1.xml").string());
    EXPECT_TRUE(stdfs::exists(sandbox / "data/downloaded/incoming/do_przypisania/F-1.xml"));
}

// ------------------------------------------------------------------ readers and dates

TEST(DownloadReaders, KsefNumbersAndContinuationTokens) {
    // Mixes the spellings that the readers must accept: key names in different case and with
    // underscores, numbers nested in objects and lists, one number given twice, and a value
    // without a dash, which is not taken for a number.
    Record answer = parse_json(R"({"invoices": [
        {"ksefNumber": "A-1", "other": {"number": "FV-7"}},
        {"KSEF_NUMBER": "A-1", "ksefNo": "B-2", "ksefNumber": "nodash"},
        {"list": [{"deep": [{"number": "C-3"}]}]}],
        "page": {"nextPageToken": ""}, "ContinuationToken": "tok-1"})");
    // "A-1" appears once although two invoices carry it, "nodash" is dropped, and "C-3" is found
    // inside nested lists.
    EXPECT_EQ(KsefDownloadAutomation::_extract_ksef_numbers(answer),
              (std::vector<std::string>{"A-1", "FV-7", "B-2", "C-3"}));
    // An empty token does not end the search: nextPageToken is "", so the walk goes on to
    // ContinuationToken. In the next check the value is a number, not a string, and does not count
    // as a token.
    EXPECT_EQ(KsefDownloadAutomation::_extract_continuation_token(answer), "tok-1");
    EXPECT_FALSE(KsefDownloadAutomation::_extract_continuation_token(parse_json(R"({"nextToken": 5})")));

    // The walks stop at their depth bound instead of exhausting the stack.
    Record deep = Record::object();
    Record* at = &deep;
    // Builds 5000 objects, each inside the one before, by moving the pointer to the newly made
    // child. The number sits at the very bottom, beyond the bound, so the expected answer is an
    // empty list rather than a crash.
    for (int i = 0; i < 5000; ++i) at = &((*at)["x"] = Record::object());
    (*at)["ksefNumber"] = "Z-1";
    EXPECT_TRUE(KsefDownloadAutomation::_extract_ksef_numbers(deep).empty());
}

TEST(DownloadReaders, PeriodValuesCarryTheWarsawOffsetOfTheirDay) {
    using A = KsefDownloadAutomation;
    // The offset belongs to the moment itself, not to the day as a whole or to today. On 30 March
    // the day starts at +01:00 and ends at +02:00, and on 26 October it is the other way round. A
    // value that already carries a time is passed on untouched.
    EXPECT_EQ(A::_period_start("2025-01-31"), "2025-01-31T00:00:00+01:00");
    EXPECT_EQ(A::_period_end("2025-02-28"), "2025-02-28T23:59:59+01:00");
    EXPECT_EQ(A::_period_start("2025-07-01"), "2025-07-01T00:00:00+02:00");
    EXPECT_EQ(A::_period_end("2025-03-30"), "2025-03-30T23:59:59+02:00");  // spring switch day
    EXPECT_EQ(A::_period_end("2025-10-26"), "2025-10-26T23:59:59+01:00");  // autumn switch day
    EXPECT_EQ(A::_period_start("2025-01-31T06:00:00Z"), "2025-01-31T06:00:00Z");

    EXPECT_EQ(A::_period_windows("2025-01-01T00:00:00+01:00", "2025-03-31T23:59:59+02:00"),
              (std::vector<std::pair<std::string, std::string>>{{"2025-01-01T00:00:00+01:00", "2025-03-31T23:59:59+02:00"}}));
    // Five months are cut after three: 1 January plus three months is 1 April, written with the
    // summer offset that holds by then. The end of one window is the start of the next, so no
    // instant falls between them.
    EXPECT_EQ(A::_period_windows("2025-01-01T00:00:00+01:00", "2025-05-31T23:59:59+02:00"),
              (std::vector<std::pair<std::string, std::string>>{
                  {"2025-01-01T00:00:00+01:00", "2025-04-01T00:00:00+02:00"},
                  {"2025-04-01T00:00:00+02:00", "2025-05-31T23:59:59+02:00"}}));
    // Dates that cannot be read are not split. They go through as a single window.
    EXPECT_EQ(A::_period_windows("someday", "2030-01-01").size(), 1u);
}

// ------------------------------------------------------------------ runs against the fake KSeF

struct RunWorld : KsefWorld {
    // Events and waits are kept in the order they happened, and they build up over all runs made
    // in the same world.
    std::vector<std::tuple<std::string, std::string, Record>> events;
    std::vector<double> waits;
    // Called after the event is recorded. It lets a test change the fake server in the middle of a
    // run, at a known invoice.
    std::function<void(const std::string&, const std::string&, const Record&)> on_event;

    // The callbacks hold a pointer to this world, so the world must outlive the automation. The
    // tests see to that by declaring the world first.
    KsefDownloadAutomation make() {
        KsefDownloadAutomation a([this](const std::string& n, const std::string& s, const Record& p) {
            events.emplace_back(n, s, p);
            if (on_event) on_event(n, s, p);
        });
        // Replaces real sleeping with a note of the seconds asked for, so the tests run at full
        // speed and can still check how long the code meant to wait.
        a.sleeper = [this](double s) { waits.push_back(s); };
        return a;
    }
    std::vector<std::string> statuses(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, s, p] : events)
            if (n == name) out.push_back(s);
        return out;
    }
};

// Works out the expected set from the seeded data, without the code under test. Both ends are
// inclusive.
std::set<std::string> numbers_between(const std::vector<test::FakeKsef::SeededInvoice>& seeded,
                                      std::chrono::sys_seconds from, std::chrono::sys_seconds to) {
    std::set<std::string> out;
    for (const auto& s : seeded)
        if (s.invoicing_date >= from && s.invoicing_date <= to) out.insert(s.ksef_number);
    return out;
}

// Fails the test for any invoice that did not download. The set hides repeats, so callers compare
// the run's own counters as well.
std::set<std::string> downloaded_numbers(const Record& result) {
    std::set<std::string> out;
    for (const auto& r : result["results"]) {
        EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
        out.insert(r["ksef_number"].get<std::string>());
    }
    return out;
}

// Cuts the time to whole seconds so that it compares directly with the invoicing dates of the
// seeded invoices.
std::chrono::sys_seconds utc(const char* text) { return std::chrono::floor<std::chrono::seconds>(time::parse_iso8601(text)); }

TEST(DownloadRuns, TruncatedQueryGoesOnFromTheLastRecordsDate) {
    RunWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 40, 2025, 20);
    // An answer now holds at most 12 records, fewer than the period contains, so one query cannot
    // deliver everything and the run must start new ones.
    w.fake.set_metadata_record_cap(12);
    KsefDownloadAutomation a = w.make();
    Record payload{{"subjectType", "Subject2"},
                   {"dateRange", {{"dateType", "Invoicing"}, {"from", "2025-01-01T00:00:00+01:00"}, {"to", "2025-03-31T00:00:00+02:00"}}}};
    // The run moves the start of the date range forward as it goes. It must do so on a copy: the
    // caller's payload is compared with this one afterwards, and it is used again further down.
    const Record before = payload;
    Record result = a.download_all_from_metadata_query(payload, 500, 20, "incoming", 0.0);
    EXPECT_EQ(payload, before);

    // The same bounds in UTC: midnight on 1 January at +01:00 is 23:00 the evening before, and
    // midnight on 31 March at +02:00 is 22:00 on 30 March.
    auto expected = numbers_between(seeded, utc("2024-12-31T23:00:00Z"), utc("2025-03-30T22:00:00Z"));
    EXPECT_EQ(downloaded_numbers(result), expected);
    // The count equals the number of distinct invoices in the period, so a record that comes back
    // at the start of a restarted query must not be counted twice.
    EXPECT_EQ(result["found_ksef_numbers"], expected.size());
    EXPECT_EQ(result["downloaded_error"], 0);

    auto queries = w.fake.requests_to("POST", "/invoices/query/metadata");
    ASSERT_EQ(static_cast<long long>(queries.size()), result["metadata_pages"].get<long long>());
    ASSERT_GE(queries.size(), 4u);
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(queries[i].status, 200);
        EXPECT_EQ(queries[i].params.at("pageOffset"), "0");  // every restart begins at page 0
        EXPECT_EQ(queries[i].params.at("sortOrder"), "Asc");
        if (i > 0) {
            // Each restart must begin at a different date from the query before it. With the same
            // start it would get the same 12 records again and make no progress.
            EXPECT_NE(queries[i].json()["dateRange"]["from"], queries[i - 1].json()["dateRange"]["from"]);
        }
    }
    // Page events count from 1.
    std::vector<long long> pages;
    for (const auto& [n, s, p] : w.events)
        if (n == "query_metadata_page" && s == "ok") pages.push_back(p["page"].get<long long>());
    EXPECT_EQ(pages.front(), 1);
    EXPECT_EQ(pages.back(), static_cast<long long>(queries.size()));

    // A small max_invoices asks for small pages and stops when it has them.
    w.fake.clear_requests();
    Record few = a.download_all_from_metadata_query(payload, 5, 20, "incoming", 0.0);
    EXPECT_EQ(few["found_ksef_numbers"], 5);
    queries = w.fake.requests_to("POST", "/invoices/query/metadata");
    ASSERT_EQ(queries.size(), 1u);
    // The page is 10 although only 5 invoices are wanted, and the surplus is dropped. The limit of
    // 3 in the metadata test below leads to the same page size.
    EXPECT_EQ(queries[0].params.at("pageSize"), "10");
}

TEST(DownloadRuns, PeriodsInWinterAndSummerSendTheirOwnOffsets) {
    RunWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 40);
    KsefDownloadAutomation a = w.make();

    Record january = a.download_all_from_period("2025-01-01", "2025-01-31");
    auto body = w.fake.requests_to("POST", "/invoices/query/metadata").back().json();
    // The whole body is compared, so an extra field would fail the test as well. The end date is
    // inclusive: it is sent as the last second of its day.
    EXPECT_EQ(body, parse_json(R"({"subjectType": "Subject2", "dateRange": {"dateType": "Invoicing",
                                  "from": "2025-01-01T00:00:00+01:00", "to": "2025-01-31T23:59:59+01:00"}})"));
    auto jan = numbers_between(seeded, utc("2024-12-31T23:00:00Z"), utc("2025-01-31T22:59:59Z"));
    EXPECT_EQ(downloaded_numbers(january), jan);
    // The last hour of 31 January and the first of 1 January are there.
    EXPECT_TRUE(jan.count(seeded[0].ksef_number));
    // 23:30 UTC on 31 December is 00:30 on 1 January in Warsaw. Had the period been sent as UTC
    // midnights, this invoice would be missed. In the same way, 22:30 UTC on 31 January is 23:30
    // in Warsaw and still belongs to January.
    EXPECT_EQ(seeded[0].invoicing_date, utc("2024-12-31T23:30:00Z"));
    EXPECT_TRUE(jan.count(std::find_if(seeded.begin(), seeded.end(), [](const auto& s) {
                              return s.invoicing_date == utc("2025-01-31T22:30:00Z");
                          })->ksef_number));
    // The pause after every invoice, the last included.
    EXPECT_EQ(std::count(w.waits.begin(), w.waits.end(), 0.25), static_cast<long>(jan.size()));

    Record july = a.download_all_from_period("2025-07-01", "2025-07-31");
    body = w.fake.requests_to("POST", "/invoices/query/metadata").back().json();
    EXPECT_EQ(body["dateRange"]["from"], "2025-07-01T00:00:00+02:00");
    EXPECT_EQ(body["dateRange"]["to"], "2025-07-31T23:59:59+02:00");
    // In summer the day starts two hours before UTC, so July runs from 22:00 on 30 June to
    // 21:59:59 on 31 July.
    auto jul = numbers_between(seeded, utc("2025-06-30T22:00:00Z"), utc("2025-07-31T21:59:59Z"));
    EXPECT_EQ(downloaded_numbers(july), jul);
    EXPECT_EQ(july["downloaded_ok"], jul.size());
}

TEST(DownloadRuns, LongPeriodIsAskedForInWindowsOfThreeMonths) {
    RunWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 60);
    KsefDownloadAutomation a = w.make();
    Record result = a.download_all_from_period("2025-01-01", "2025-05-31");
    auto queries = w.fake.requests_to("POST", "/invoices/query/metadata");
    // Stops the test if the number of queries is wrong, because the lines below index into the
    // list.
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].json()["dateRange"]["to"], "2025-04-01T00:00:00+02:00");
    EXPECT_EQ(queries[1].json()["dateRange"]["from"], "2025-04-01T00:00:00+02:00");
    EXPECT_EQ(queries[1].json()["dateRange"]["to"], "2025-05-31T23:59:59+02:00");
    for (const auto& q : queries) EXPECT_EQ(q.status, 200);
    EXPECT_EQ(downloaded_numbers(result), numbers_between(seeded, utc("2024-12-31T23:00:00Z"), utc("2025-05-31T21:59:59Z")));
    EXPECT_EQ(result["metadata_pages"], 2);

    // The fake refuses one range longer than three months, as KSeF does.
    w.fake.clear_requests();
    // The direct metadata query sends the range as the caller gave it, here four months, and does
    // not split it into windows. Only the period call does that, so the server's refusal reaches
    // the caller as an error text with the status in it.
    EXPECT_NE(message_of([&] {
                  a.download_all_from_metadata_query(
                      Record{{"subjectType", "Subject2"},
                             {"dateRange", {{"dateType", "Invoicing"}, {"from", "2025-01-01T00:00:00"}, {"to", "2025-05-01T00:00:00"}}}},
                      500, 20, "incoming", 0);
              }).find("KSeF API error 400"),
              std::string::npos);
}

TEST(DownloadRuns, RateLimitAndExpiredTokenInTheMiddleLeaveNoErrors) {
    RunWorld w;
    w.fake.seed_purchase_invoices(test::kWorldNip, 30, 2025, 60);
    bool throttled = false, expired = false;
    // The start event marks an exact point in the run: invoice 5 meets the rate limit and invoice
    // 12 an expired token. The two flags make sure each disturbance is set off once, even if the
    // start of the same index were reported again.
    w.on_event = [&](const std::string& n, const std::string& s, const Record& p) {
        if (n != "download_all_invoice" || s != "start") return;
        if (p["idx"] == 5 && !throttled) {
            throttled = true;
            w.fake.throttle(2, 3, "/invoices/ksef/*");
        }
        if (p["idx"] == 12 && !expired) {
            expired = true;
            w.fake.expire_access_tokens();
        }
    };
    KsefDownloadAutomation a = w.make();
    Record result = a.download_all_from_period("2025-01-01", "2025-02-28");
    EXPECT_EQ(result["downloaded_error"], 0);
    EXPECT_GT(result["downloaded_ok"].get<int>(), 20);
    // Two throttled answers lead to two waits of the 3 seconds the server asked for, and then the
    // same invoice is tried again instead of being recorded as failed.
    EXPECT_EQ(std::count(w.waits.begin(), w.waits.end(), 3.0), 2);
    // The expired token is renewed with one refresh call. A new login would show up as a second
    // challenge in the next check.
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/token/refresh").size(), 1u);
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/challenge").size(), 1u);  // one login for the whole run
    EXPECT_EQ(w.statuses("download_rate_limit").size(), 2u);
    // Every invoice was stored exactly once.
    std::set<std::string> stored;
    // insert() reports false in .second when the number is already in the set, so an invoice
    // stored twice fails here.
    for (const auto& row : DownloadService().list_downloaded()) EXPECT_TRUE(stored.insert(text_of(row, "ksef_number")).second);
}

TEST(DownloadRuns, LoginWaitsForThePendingAuthentication) {
    RunWorld w;
    w.fake.set_auth_pending_polls(3);
    std::string number = w.fake.add_invoice("<Faktura><P_2>FV/9/2025</P_2></Faktura>");
    KsefDownloadAutomation a = w.make();
    a.auth_poll_interval_seconds = 0.5;
    Record result = a.download_by_ksef_number(number);
    // Three pending answers and then success: four polls with a wait only after the pending ones,
    // which is why there are three waits and not four. The exact list also shows that a single
    // download adds no pause of its own.
    EXPECT_EQ(w.statuses("download_auth_status"), (std::vector<std::string>{"100", "100", "100", "200"}));
    EXPECT_EQ(w.waits, (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(result["downloaded"]["invoice_number"], "FV/9/2025");
    EXPECT_EQ(result["content_type"], "application/xml");
    EXPECT_EQ(w.statuses("download_invoice"), (std::vector<std::string>{"saved"}));
    // The payload is turned into text as a whole, so the check also reaches values nested deep
    // inside it.
    for (const auto& [n, s, p] : w.events) EXPECT_EQ(to_compact(p).find("acc-"), std::string::npos) << n;

    // A wait that is cancelled ends the run with the cancellation, not with an error of its own.
    a.sleeper = [](double) { throw Cancelled(); };
    EXPECT_THROW(a.download_by_ksef_number(number), Cancelled);
    // The recording sleeper has to be put back, since otherwise the login below would end with the
    // cancellation instead of running out of polls.
    a.sleeper = [&](double s) { w.waits.push_back(s); };

    // Pending for longer than the polls allowed: the login fails with KSeF's answer in the text.
    w.fake.set_auth_pending_polls(100);
    a.auth_poll_attempts = 2;
    EXPECT_EQ(message_of([&] { a.get_access_token(); })
                  .rfind("Uwierzytelnienie do pobierania faktur nie powiodło się: {", 0),
              0u);
}

TEST(DownloadRuns, CertificateCompanyLogsInWithItsCertificate) {
    RunWorld w;
    // A self-signed certificate for a person. Its serialNumber carries the NIP of the test company
    // behind "TINPL-", which ties the signature to the company that logs in.
    test::CertSpec spec;
    spec.subject = {{"GN", "Jan"}, {"SN", "Kowalski"}, {"serialNumber", std::string("TINPL-") + test::kWorldNip},
                    {"CN", "Jan Kowalski"}, {"C", "PL"}};
    spec.key = test::KeyKind::EcP256;
    const test::IssuedCert cert = test::self_signed(spec);
    SaveCompanyOptions o;
    // Passing the id of the existing company changes that company rather than adding another. The
    // other fields are copied from it so that only the way of logging in differs.
    o.company_id = w.company["id"].get<long long>();
    o.name = w.company["name"];
    o.nip = test::kWorldNip;
    o.environment = w.company["environment"];
    o.talveron_dir = text_of(w.company, "talveron_dir");
    o.auth_method = "certificate";
    o.certificate_path = w.put("cert.pem", cert.cert_pem);
    o.private_key_path = w.put("cert.key", cert.key_pem);
    w.company = save_company(o);
    std::string number = w.fake.add_invoice("<Faktura><P_2>FV/7/2025</P_2></Faktura>");

    KsefDownloadAutomation a = w.make();
    Record result = a.download_by_ksef_number(number);
    EXPECT_EQ(result["downloaded"]["ksef_number"], number);
    // The signed login must be used and the token login left alone, so both routes are checked.
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/xades-signature").size(), 1u);
    EXPECT_TRUE(w.fake.requests_to("POST", "/auth/ksef-token").empty());
    // The event keeps its "ksef_token" name for the certificate login too, so a listener cannot
    // tell the two methods apart by the event name.
    EXPECT_EQ(w.statuses("download_auth_ksef_token"), (std::vector<std::string>{"ok"}));
}

TEST(DownloadRuns, MetadataAnswerDownloadsUpToTheLimitAndKeepsGoingPastFailures) {
    RunWorld w;
    std::vector<std::string> numbers;
    for (int i = 0; i < 4; ++i) numbers.push_back(w.fake.add_invoice("<Faktura><P_2>FV/" + std::to_string(i) + "/2025</P_2></Faktura>"));
    // The second download fails on KSeF's side; the others are stored.
    test::ScriptedResponse broken;
    // The scripted answer is bound to the path of the second number only, so the other downloads
    // get the fake's normal answers.
    broken.method = "GET";
    broken.path = "/invoices/ksef/" + numbers[1];
    broken.status = 500;
    broken.body = "{}";
    w.fake.script(broken);
    KsefDownloadAutomation a = w.make();
    Record result = a.download_from_metadata_query(Record::object(), 3);
    // The count covers attempts, not successes: three of the four invoices were tried, one of them
    // failed, and the fourth was left out by the limit. The results keep the order of the answer,
    // so index 1 is the broken one.
    ASSERT_EQ(result["count"], 3);
    EXPECT_TRUE(result["results"][0]["ok"].get<bool>());
    EXPECT_FALSE(result["results"][1]["ok"].get<bool>());
    EXPECT_EQ(result["results"][1]["error"].get<std::string>().rfind("KSeF API error 500", 0), 0u);
    EXPECT_TRUE(result["results"][2]["ok"].get<bool>());
    EXPECT_EQ(w.statuses("download_from_metadata"), (std::vector<std::string>{"ok", "error", "ok"}));
    EXPECT_EQ(w.fake.requests_to("POST", "/invoices/query/metadata")[0].params.at("pageSize"), "10");

    // A limit of 0 is not "no limit": nothing is downloaded, and the result is a message rather
    // than an error.
    Record none = a.download_from_metadata_query(Record::object(), 0);
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["message"], "Nie znaleziono numerów KSeF w odpowiedzi metadanych.");
}

// One run of 300 purchase invoices: pages of 250 by pageOffset, each invoice downloaded once.
TEST(DownloadRuns, ThreeHundredInvoicesArePagedAndCostAboutOneRequestEach) {
    RunWorld w;
    // 296 spread over the first 80 days and 4 of the 8 fixed instants fall in the first quarter.
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 304, 2025, 80);
    // Checks the test data before the run, because the page and request counts below only make
    // sense with exactly 300 invoices in the quarter.
    ASSERT_EQ(numbers_between(seeded, utc("2024-12-31T23:00:00Z"), utc("2025-03-31T21:59:59Z")).size(), 300u);
    w.fake.clear_requests();
    KsefDownloadAutomation a = w.make();
    Record result = a.download_all_from_period("2025-01-01", "2025-03-31");
    EXPECT_EQ(result["downloaded_ok"], 300);
    EXPECT_EQ(result["downloaded_error"], 0);
    // 300 invoices at 250 a page make one full page and one of 50. pageOffset counts pages, not
    // records, so the second query sends 1 and not 250.
    EXPECT_EQ(result["metadata_pages"], 2);
    auto queries = w.fake.requests_to("POST", "/invoices/query/metadata");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].query, "pageOffset=0&pageSize=250&sortOrder=Asc");
    EXPECT_EQ(queries[1].query, "pageOffset=1&pageSize=250&sortOrder=Asc");
    EXPECT_EQ(w.fake.requests_to("GET", "/invoices/ksef/*").size(), 300u);
    const size_t requests = w.fake.requests().size();
    // Beyond one request for each invoice, ten are allowed for the login and the two metadata
    // pages. An extra call per invoice would break this bound at once.
    EXPECT_LE(requests, 300u + 10u);
    std::map<std::string, int> by_route;
    for (const auto& r : w.fake.requests()) {
        std::string sub = r.path.substr(3);  // after "/v2"
        if (sub.rfind("/invoices/ksef/", 0) == 0) sub = "/invoices/ksef/*";
        // Status calls carry a reference that differs between logins, so they are put together
        // under one name. Routes under "/auth/token" are excluded and keep their own lines in the
        // breakdown.
        if (sub.rfind("/auth/", 0) == 0 && sub != "/auth/challenge" && sub != "/auth/ksef-token" &&
            sub.rfind("/auth/token", 0) != 0)
            sub = "/auth/{reference}";
        ++by_route[r.method + " " + sub];
    }
    std::string breakdown;
    for (const auto& [k, v] : by_route) breakdown += "\n    " + k + ": " + std::to_string(v);
    // Stores the figure in the GoogleTest report, while the line printed below is for people
    // reading the console. Neither can fail the test.
    RecordProperty("requests", static_cast<int>(requests));
    std::printf("[ figures  ] 300 invoices: %zu requests (%.3f per invoice):%s\n", requests,
                static_cast<double>(requests) / 300.0, breakdown.c_str());
}

// KSeF out of reach: a download says in Polish what failed, naming the server, and the failure
// keeps its kind (the window logs it after "BŁĄD POBIERANIA: ").
TEST(DownloadRuns, KsefOutOfReachSaysWhyInPolish) {
    RunWorld w;
    // The socket holds its port but does not listen, so a connection to it is refused and no other
    // program can take the port while the test runs.
    test::LoopbackSocket silent(/*listen=*/false);
    const std::string closed = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v2";
    ::setenv("VELK_KSEF_API_URL_TEST", closed.c_str(), 1);
    KsefDownloadAutomation a = w.make();
    // Caught by hand because the test needs the exception object for its transport kind, not just
    // its text. If nothing is thrown, ADD_FAILURE reports it, since the checks in the handler
    // would be skipped without a word.
    try {
        a.download_by_ksef_number("5260250274-20260101-ABCDEF123456-01", "incoming");
        ADD_FAILURE() << "no error";
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.transport(), http::Transport::refused);
        // Only the start of the text is compared: the address with its port, followed by the slash
        // where the path of the request begins.
        EXPECT_EQ(std::string(e.what()).rfind("Brak połączenia z serwerem " + closed + "/", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace velk
