/*
 * Runs the invoice register against a sandbox database: uploads, edits, lists, pages with search
 * and summary, and the facts kept about sending to KSeF. Every test starts from one active
 * company; a second, inactive one is added where rows must stay apart. Rows are mostly inserted
 * with plain SQL to put them in a chosen state, and then read or changed through the service. Log
 * entries matter as much as the status column, because several lists and decisions are made from
 * them. Connections opened by a test have to finish their writes before the service is called.
 */
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/register/invoice_register.hpp"
#include "common/unicode.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>

namespace stdfs = std::filesystem;
using velk::InvoiceService;
using velk::Record;

namespace {

// Equals the seller NIP in fa3_valid.xml, so an unchanged fixture belongs to the active company.
const std::string kNip = "5260250274";

std::string fixture_text() {
    return velk::test::read_text(velk::test::source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
}

// Replaces the first occurrence only. If the fixture no longer holds the text, the test fails
// here, instead of going on unnoticed with an unaltered document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// Members are built in the order they are declared: the sandbox first, then the company inside it,
// then the service that works on both. Moving them would use the database before it is set up.
struct Register : ::testing::Test {
    velk::test::AppSandbox box{
        {{"FA3_XSD_PATH", (velk::test::source_dir() / "schemas" / "fa3.xsd").string()}}};
    Record company = box.add_company(kNip);
    InvoiceService service;

    // Sorted by id, so the entries come back in the order they were written.
    std::vector<Record> logs(long long invoice_id) {
        auto conn = velk::get_connection();
        return conn.query("SELECT action, status, payload FROM ksef_logs WHERE invoice_id = ? ORDER BY id",
                          {invoice_id});
    }
    // Goes round the service, so a row can have any status without an upload or a check. The
    // seller NIP is the same even for another company's rows, because company_id is what tells
    // them apart. The connection ends with the function, and the row is then visible to the
    // service.
    long long insert_row(long long company_id, const std::string& status, Record ksef_number = nullptr,
                         Record invoice_number = nullptr, Record branch = "nierozpoznany", Record upo = nullptr) {
        auto conn = velk::get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
            "upo_path) VALUES (?, ?, ?, ?, 'x.xml', ?, ?, ?)",
            {invoice_number, kNip, company_id, branch, status, ksef_number, upo});
        return conn.last_insert_id();
    }
    long long cid() const { return company["id"].get<long long>(); }
};

}  // namespace

// A refused upload is not thrown back to the caller: it still gets a row, a stored file and one
// log entry, and the reason is kept in error_message. The seller's NIP is checked before the
// schema, and also when validation is switched off.
TEST_F(Register, SaveUploadedXmlOutcomes) {
    const std::string valid = fixture_text();
    const std::string foreign = replaced(valid, "<NIP>5260250274</NIP>", "<NIP>1111111111</NIP>");
    const std::string nip_message =
        "NIP sprzedawcy w XML (1111111111) nie zgadza się z aktywną firmą (5260250274).";
    const std::string no_nip = replaced(valid, "<NIP>5260250274</NIP>", "");
    // Well formed and with the right NIP, so only the schema can refuse it.
    const std::string invalid = replaced(valid, "<P_15>123.00</P_15>", "<P_15>abc</P_15>");
    struct Case {
        std::string content;
        bool validate;
        std::string status;
        // Only the beginning is compared, because the rest of a schema or parser message is detail
        // that the test does not fix.
        std::string error_prefix;  // empty: no error
    } cases[] = {
        {valid, true, "validated", ""},
        {valid, false, "uploaded", ""},
        {foreign, true, "validation_error", nip_message},
        {foreign, false, "validation_error", nip_message},
        {replaced(foreign, "<P_15>123.00</P_15>", "<P_15>abc</P_15>"), true, "validation_error", nip_message},
        {no_nip, true, "validation_error", "NIP sprzedawcy w XML (brak) nie zgadza się"},
        {invalid, true, "validation_error", "XML niezgodny ze schematem: "},
        {"<Faktura><P_2>FV/1</Faktura>", true, "validation_error", "Niepoprawny XML: "},
    };
    for (const auto& c : cases) {
        Record inv = service.save_uploaded_xml("faktura.xml", c.content, c.validate, "Wlasny");
        EXPECT_EQ(inv["status"], c.status) << c.content.substr(0, 60);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(inv["error_message"].is_null());
        } else {
            // rfind with position 0 tries the start of the text only, so this is a test for a
            // prefix.
            EXPECT_EQ(inv["error_message"].get<std::string>().rfind(c.error_prefix, 0), 0u) << inv["error_message"];
        }
        auto rows = logs(inv["id"].get<long long>());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["action"], "upload_xml");
        EXPECT_EQ(rows[0]["status"], c.status);
        // The log repeats the error text of the row, and both are null after a good upload.
        EXPECT_EQ(rows[0]["payload"], inv["error_message"]);
        // The stored copy has to equal the upload byte for byte, for refused documents too.
        EXPECT_EQ(velk::test::read_text(inv["xml_path"].get<std::string>()), c.content);
    }

    // Called without the last two arguments, so this also fixes their defaults: the document is
    // validated, and the branch comes from its number.
    Record ok = service.save_uploaded_xml("faktura.xml", valid);
    EXPECT_EQ(ok["invoice_number"], "FV/12/2026");
    EXPECT_EQ(ok["seller_nip"], kNip);
    EXPECT_EQ(ok["branch"], "fv");  // the number's prefix names no branch: the prefix itself
    EXPECT_EQ(ok["issue_date"], "2026-02-02");
    EXPECT_EQ(ok["xml_generated_at"], "2026-02-02T09:15:00Z");
    EXPECT_EQ(ok["send_environment"], "test");
    EXPECT_EQ(ok["company_id"], company["id"]);
    EXPECT_FALSE(ok["first_seen_at"].is_null());

    // Nothing is taken from a document that does not parse, even though a number can be seen in
    // it, so the branch falls back to the one given by the caller.
    Record broken = service.save_uploaded_xml("zla.xml", "<Faktura><P_2>FV/1</Faktura>", true, "Wlasny");
    EXPECT_TRUE(broken["invoice_number"].is_null());
    EXPECT_TRUE(broken["seller_nip"].is_null());
    EXPECT_EQ(broken["branch"], "Wlasny");
}

// A missing schema is a fault of the setup, yet the upload is kept with the reason in its row. The
// path appears in the message just as it was configured.
TEST_F(Register, MissingSchemaIsAValidationErrorOfTheRow) {
    box.reload_settings({{"FA3_XSD_PATH", "schemas/brak.xsd"}});
    Record inv = service.save_uploaded_xml("f.xml", fixture_text());
    EXPECT_EQ(inv["status"], "validation_error");
    EXPECT_EQ(inv["error_message"],
              "Brak pliku XSD: schemas/brak.xsd. Dodaj schemat FA(3) do katalogu schemas/ albo zmień FA3_XSD_PATH.");
}

TEST_F(Register, StoredCopyUsesOnlyTheLastNameInAFreshFolder) {
    // Both kinds of slash are mixed, and everything up to the last one is dropped, which leaves
    // f.xml.
    Record a = service.save_uploaded_xml("..\\..\\x/../../evil\\f.xml", fixture_text(), false);
    Record b = service.save_uploaded_xml("f.xml", fixture_text(), false);
    stdfs::path pa = a["xml_path"].get<std::string>(), pb = b["xml_path"].get<std::string>();
    EXPECT_EQ(pa.filename(), "f.xml");
    // Two uploads of the same name get different folders under the same parent, so neither
    // overwrites the other.
    EXPECT_NE(pa.parent_path(), pb.parent_path());
    EXPECT_EQ(pa.parent_path().parent_path(), pb.parent_path().parent_path());
    EXPECT_EQ(pa.parent_path().parent_path(), stdfs::path(velk::company_paths(company)["invoices"].get<std::string>()));
    EXPECT_TRUE(std::regex_match(pa.parent_path().filename().string(), std::regex("[0-9a-f]{32}")));
    // No file name is left here to store the copy under, so this is an error and not an upload
    // with a made up name.
    EXPECT_THROW(service.save_uploaded_xml("..", fixture_text()), velk::ValueError);
}

// The branch is the part of the number before the first slash or dash, in lower case: KRK/1/2026
// gives krk and WAW-7 gives waw, although no branch WAW was saved. The caller's branch is used
// only when that part is empty, as in /7.
TEST_F(Register, BranchRule) {
    velk::SaveBranchOptions branch;
    branch.company_id = cid();
    branch.code = "KRK";
    branch.name = "Kraków";
    branch.talveron_dir = (box / "erp" / "krk").string();
    velk::save_company_branch(branch);
    auto with_number = [&](const std::string& number) {
        return replaced(fixture_text(), "<P_2>FV/12/2026</P_2>", "<P_2>" + number + "</P_2>");
    };
    EXPECT_EQ(service.save_uploaded_xml("a.xml", with_number("KRK/1/2026"), false, "Inny")["branch"], "krk");
    EXPECT_EQ(service.save_uploaded_xml("b.xml", with_number("WAW-7"), false, "Inny")["branch"], "waw");
    EXPECT_EQ(service.save_uploaded_xml("c.xml", with_number("/7"), false, "Inny")["branch"], "Inny");
}

TEST_F(Register, UpdateInvoiceWritesOnlyAllowedColumnsOfTheActiveCompany) {
    long long id = insert_row(cid(), "validated");
    {
        // An old time is set by hand, so that any later write to updated_at shows. Two writes
        // within one second could otherwise look the same.
        auto conn = velk::get_connection();
        conn.execute("UPDATE invoices SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", {id});
    }
    // Neither key may be written, so the call changes nothing, and the time of change stays as it
    // was.
    Record same = service.update_invoice(id, Record{{"xml_path", "/etc/passwd"}, {"company_id", 99}});
    EXPECT_EQ(same["xml_path"], "x.xml");
    EXPECT_EQ(same["updated_at"], "2000-01-01 00:00:00");

    // A forbidden key does not spoil the call: id is passed over and the other two are written.
    Record changed = service.update_invoice(id, Record{{"status", "error"}, {"error_message", "Błąd"}, {"id", 5}});
    EXPECT_EQ(changed["status"], "error");
    EXPECT_EQ(changed["error_message"], "Błąd");
    EXPECT_NE(changed["updated_at"], "2000-01-01 00:00:00");
    // A null clears the column, whereas a key that is left out keeps its value.
    changed = service.update_invoice(id, Record{{"error_message", nullptr}});
    EXPECT_TRUE(changed["error_message"].is_null());

    // Another company's invoice: refused before anything is written.
    Record other = box.add_company("7010002137", {.make_active = false});
    long long foreign = insert_row(other["id"].get<long long>(), "validated");
    EXPECT_THROW(service.update_invoice(foreign, Record{{"status", "error"}}), velk::ValueError);
    auto conn = velk::get_connection();
    // Read with SQL, because the service refuses to show an invoice of a company that is not
    // active.
    EXPECT_EQ(conn.query_one("SELECT status FROM invoices WHERE id = ?", {foreign})->at("status"), "validated");
    EXPECT_THROW(service.update_invoice(987654, Record{{"status", "error"}}), velk::ValueError);
}

// The row has a session and a logged answer with an invoicing date, but no submission time of its
// own. Reading it for the wrong company must fail before that date is copied into the row.
TEST_F(Register, GetInvoiceOfAnotherCompanyFailsAndKeepsNoReconciliation) {
    Record other = box.add_company("7010002137", {.make_active = false});
    long long foreign = insert_row(other["id"].get<long long>(), "accepted", "KSEF-1");
    {
        auto conn = velk::get_connection();
        conn.execute("UPDATE invoices SET ksef_session_reference = 'S1' WHERE id = ?", {foreign});
        conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'invoice_status', '200', ?)",
                     {foreign, R"({"ksefNumber": "KSEF-1", "invoicingDate": "2025-03-14T10:00:00+01:00"})"});
    }
    // Caught by hand because the exact message matters: it says that the invoice was not found and
    // does not tell that it belongs to another company.
    try {
        service.get_invoice(foreign);
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Nie znaleziono faktury");
    }
    auto conn = velk::get_connection();
    EXPECT_TRUE(conn.query_one("SELECT ksef_submitted_at FROM invoices WHERE id = ?", {foreign})->at("ksef_submitted_at").is_null());
}

// A record is stored as JSON text with its Polish letters unescaped, a string goes in as it is,
// and parts left out become null. Invoice 7 does not exist here, so a log entry needs no matching
// row.
TEST_F(Register, LogPayloadForms) {
    service.log(std::nullopt, "automation_control", "automatic_resume", Record{{"kto", "Łucja"}, {"n", 1}});
    service.log(7, "customer_email", "sent", "tekst {nie json}");
    service.log(7, "x");
    auto conn = velk::get_connection();
    auto rows = conn.query("SELECT invoice_id, status, payload FROM ksef_logs ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0]["invoice_id"].is_null());
    EXPECT_EQ(rows[0]["payload"], R"({"kto": "Łucja", "n": 1})");
    EXPECT_EQ(rows[1]["payload"], "tekst {nie json}");
    EXPECT_TRUE(rows[2]["payload"].is_null());
    EXPECT_TRUE(rows[2]["status"].is_null());
}

TEST_F(Register, ListsOfTheActiveCompany) {
    Record other = box.add_company("7010002137", {.make_active = false});
    insert_row(other["id"].get<long long>(), "validated", "K-OTHER");
    long long a = insert_row(cid(), "validated");
    long long b = insert_row(cid(), "validation_error");
    long long c = insert_row(cid(), "accepted", "K-1", nullptr, "KRK");
    long long d = insert_row(cid(), "upo_downloaded", "K-2", nullptr, "waw");
    long long e = insert_row(cid(), "upo_downloaded", "K-3", nullptr, "krk");
    // Only an ok entry counts as a write to the register. The warning logged for the next invoice
    // leaves it in the list of missing ones.
    service.log(d, "qs_dbf_queue", "ok");
    service.log(e, "qs_dbf_queue", "warning");

    auto ids = [](const std::vector<Record>& rows) {
        std::vector<long long> out;
        for (const auto& r : rows) out.push_back(r["id"].get<long long>());
        return out;
    };
    // The general list has the newest row first, while the two work lists below start with the
    // oldest, so that waiting invoices are taken in turn.
    EXPECT_EQ(ids(service.list_invoices()), (std::vector<long long>{e, d, c, b, a}));
    // An accepted invoice is still work to do, but one with a downloaded UPO or a validation error
    // is not. The inactive company's row is in none of the lists.
    EXPECT_EQ(ids(service.list_processable_invoices()), (std::vector<long long>{a, c}));
    EXPECT_EQ(ids(service.list_invoices_missing_qs()), (std::vector<long long>{c, e}));
    // The branch is compared without regard to case, so krk also finds the row saved as KRK.
    EXPECT_EQ(ids(service.list_invoices_missing_qs("krk")), (std::vector<long long>{c, e}));
    // A limit of 0 is raised to 1 and does not mean an empty or an unlimited list.
    EXPECT_EQ(ids(service.list_invoices_missing_qs("", 0)), (std::vector<long long>{c}));
    // Limits may come as text. One that reads as a number is used, any other throws.
    EXPECT_EQ(ids(service.list_invoices_missing_qs("", "500")).size(), 2u);
    EXPECT_THROW(service.list_invoices_missing_qs("", "dużo"), velk::ValueError);
}

// Nine rows of the active company serve all the filters. The total counts rows, while the summary
// counts documents, which may join several attempts. Changing a row here shifts most of the
// numbers below.
TEST_F(Register, PageFiltersClampsAndSummary) {
    long long first = insert_row(cid(), "validation_error", nullptr, "FV/1", "KRK");
    {
        auto conn = velk::get_connection();
        // The time is the last second of the day, so the filter for 1 March to 1 March proves that
        // the end date covers its whole day.
        conn.execute("UPDATE invoices SET error_message = 'Zły NIP', created_at = '2025-03-01 23:59:59' WHERE id = ?",
                     {first});
    }
    insert_row(cid(), "sent", nullptr, "FV/1", "krk");                      // same document as the first
    insert_row(cid(), "sent", nullptr, "FV/1", "waw");                      // other branch: other document
    insert_row(cid(), "accepted", " k-9 ", "FV/2", "waw", "upo.xml");       // three rows, one KSeF document
    insert_row(cid(), "upo_downloaded", "K-9", "FV/2", "waw");
    insert_row(cid(), "accepted", "k-9", "FV/2", nullptr);
    insert_row(cid(), "accepted", "", "FV_3", nullptr);                     // empty KSeF number
    insert_row(cid(), "error", nullptr, nullptr, nullptr);                  // one document per id
    long long last = insert_row(cid(), "rejected", nullptr, nullptr, nullptr);
    service.log(last, "qs_dbf_queue", "ok");
    // An ok entry comes first and the failed one after it, with its action in mixed case. The row
    // must still be found by the qs_errors filter.
    service.log(last, "QS_dbf_queue_retry", "error");
    Record other = box.add_company("7010002137", {.make_active = false});
    insert_row(other["id"].get<long long>(), "sent", nullptr, "FV/1", "krk");

    auto page = [&](InvoiceService::PageQuery q) { return service.list_invoice_page(q); };
    Record all = page({});
    EXPECT_EQ(all["total"], 9);
    EXPECT_EQ(all["items"].size(), 9u);
    EXPECT_EQ(all["items"][0]["id"], last);
    // The rows join as follows: two FV/1 in krk, FV/1 in waw, three with K-9, FV_3, and the two
    // rows without any number, which makes 6 documents. The first four of these have a row that
    // was sent or accepted, and only K-9 has a UPO.
    EXPECT_EQ(all["summary"], (Record{{"documents", 6}, {"sent", 4}, {"upo", 1}}));
    EXPECT_EQ(all["limit"], 200);
    EXPECT_EQ(all["offset"], 0);

    // The accepted filter also takes in upo_downloaded, errors takes in rejected and
    // validation_error, and an unknown or empty status filters nothing. A null branch is found
    // under nierozpoznany. The last case names the inactive company outright and gets its row.
    struct Case {
        InvoiceService::PageQuery q;
        int total;
    } cases[] = {
        {{.branch = "krk"}, 2},
        {{.branch = "NIERozpoznany"}, 4},
        {{.search = "  "}, 9},
        {{.search = "fv_"}, 7},  // "_" is a wildcard: FV/1 and FV/2 three times each, FV_3
        {{.search = "fv_3"}, 1},
        {{.search = "zły"}, 1},
        {{.status_filter = "accepted"}, 4},
        {{.status_filter = "in_progress"}, 2},
        {{.status_filter = "errors"}, 3},
        {{.status_filter = "qs_errors"}, 1},
        {{.status_filter = "rejected"}, 1},
        {{.status_filter = "without_upo"}, 3},
        {{.status_filter = "nieznany"}, 9},
        {{.status_filter = ""}, 9},
        {{.date_from = "2025-03-01", .date_to = "2025-03-01"}, 1},
        {{.date_to = "2025-02-28"}, 0},
        {{.company_id = other["id"].get<long long>()}, 1},
    };
    for (const auto& c : cases) {
        // No limit is given, so the default is large enough for all the rows, and totals are
        // compared without paging.
        Record r = page(c.q);
        EXPECT_EQ(r["total"], c.total) << c.q.status_filter << "|" << c.q.search << "|" << c.q.branch.value_or("");
    }
    Record none = page({.date_to = "2025-02-28"});
    EXPECT_EQ(none["summary"], (Record{{"documents", 0}, {"sent", 0}, {"upo", 0}}));
    EXPECT_TRUE(none["items"].empty());

    // Values out of range are moved to the nearest bound instead of refused: the limit stays
    // between 20 and 5000 and the offset never falls below 0.
    Record small = page({.limit = 5, .offset = -3});
    EXPECT_EQ(small["limit"], 20);
    EXPECT_EQ(small["offset"], 0);
    EXPECT_EQ(page({.limit = 10000})["limit"], 5000);
    // Nine rows with the first eight skipped leave one.
    EXPECT_EQ(page({.offset = 8})["items"].size(), 1u);
    // Unlike a number out of range, a text that is no number, or a date that is not in ISO form,
    // is an error.
    EXPECT_THROW(page({.limit = "dwadzieścia"}), velk::ValueError);
    EXPECT_THROW(page({.date_from = "01.03.2025"}), velk::ValueError);
}

TEST_F(Register, SearchFindsExactlyWhatLikeFinds) {
    // The search is served from a trigram index; its rows, their order and the counts must stay
    // those of the four LIKE conditions over the register, whatever the letters, case and bytes.
    using namespace std::string_literals;
    // The mix covers null and empty, ASCII and Polish letters in both cases, the LIKE wildcards,
    // line breaks and zero bytes. The s suffix is needed on the texts with a zero byte, since a
    // plain literal would end there.
    const std::vector<Record> values = {
        nullptr, "", "FV/12/2026", "fv/12/2026", "Fv/123/2026", "FV_3", "FV%4", "Zażółć gęślą jaźń",
        "ZAŻÓŁĆ GĘŚLĄ JAŹŃ", "zAżÓłĆ", "5260250274-20260101-0123456789AB-CD", "20260101-EE-1A2B3C4D5E-FF",
        "KSeF API error 400: \"Błąd\" walidacji", "abc\0xyz"s, "xyz\0abc"s, "FVabc", "ab", "Łódź", "łÓDŹ",
        "\xC4\x84\xC4\x98\xC5\x81", "fv/1\nfv/2", "100%_done",
    };
    Record other = box.add_company("7010002137", {.make_active = false});
    // The list is turned by a different amount for each column, so every value appears in all four
    // of them. With shift 0, the first row takes the values at positions 0, 3, 7 and 11. Every
    // third row gets the status error, the others sent.
    auto insert_all = [&](long long company_id, std::size_t shift) {
        auto conn = velk::get_connection();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::size_t n = values.size();
            conn.execute(
                "INSERT INTO invoices (invoice_number, ksef_number, ksef_reference, error_message, company_id, branch, "
                "xml_path, status) VALUES (?, ?, ?, ?, ?, 'krk', 'x.xml', ?)",
                {values[(i + shift) % n], values[(i + shift + 3) % n], values[(i + shift + 7) % n],
                 values[(i + shift + 11) % n], company_id, i % 3 ? "sent" : "error"});
        }
    };
    insert_all(cid(), 0);
    insert_all(other["id"].get<long long>(), 5);
    // Rows written before the index existed: the index is made again from the register, as for a
    // database of an older program.
    {
        auto conn = velk::get_connection();
        // With the triggers gone, the rows inserted next cannot reach the index, and with the
        // table gone, the earlier ones are lost from it as well.
        conn.execute_script(
            "DROP TRIGGER invoice_search_ai_v1; DROP TRIGGER invoice_search_ad_v1; DROP TRIGGER invoice_search_au_v1; "
            "DROP TABLE invoice_search_v1");
    }
    insert_all(cid(), 2);
    // Builds the index again from all three batches. It has to run before the first search.
    velk::init_db();
    // Rows changed and removed after the index was made.
    const long long changed = insert_row(cid(), "sent", nullptr, "FV/99", "krk");
    // This change goes through the service, the two below are plain SQL. In each case the index
    // must follow, or a search would find old texts or removed rows.
    service.update_invoice(changed, Record{{"invoice_number", "Żółw/77"}, {"error_message", "FVabc odrzucona"}});
    const long long removed = insert_row(cid(), "sent", nullptr, "Łódź-usunięta", "krk");
    {
        auto conn = velk::get_connection();
        conn.execute("DELETE FROM invoices WHERE id = ?", {removed});
        conn.execute("UPDATE invoices SET ksef_reference = 'REF-łódź' WHERE id = ?", {changed});
    }

    // Terms under three characters are too short for a trigram, and a wildcard breaks a term into
    // pieces, so these are the ones where an index and LIKE could most easily differ. One term has
    // blanks around it, which are to be trimmed.
    const std::vector<std::string> terms = {
        "fv/12", "FV/12/2026", "Fv/123", "fv_3", "fv%4", "FV_", "zażółć", "ZAŻÓŁĆ", "Zażółć gęślą", "gęśl",
        "łódź", "ŁÓDŹ", "Łódź", "żółw", "Żółw/7", "\xC4\x84\xC4\x98\xC5\x81", "\xC4\x85\xC4\x99\xC5\x82",
        "0123456789ab", "ee-1a2b", "\"błąd\"", "\"Błąd\"", "error 400", "abc", "xyz", "abc\0xyz"s, "xyz\0"s,
        "bc\0abc"s, "ab", "ż", "%", "_", "__", "a%b", "fv/1\nfv", "100%", "%_d", "2026%EE", "20260101-%-FF",
        "fvabc", "nic takiego", "  fv/12  ", "ref-Ł", "ref-ł",
    };
    for (long long company_id : {cid(), other["id"].get<long long>()}) {
        for (const auto& term : terms) {
            // The size is part of the trace because zero bytes and outer blanks cannot be seen in
            // the printed term.
            SCOPED_TRACE("term \"" + term + "\" (" + std::to_string(term.size()) + " bytes), company " +
                         std::to_string(company_id));
            // The expected rows come from the plain conditions run over the table itself, without
            // the index. Wildcards in the term are left to work as wildcards, as the service does
            // too.
            const std::string like = "%" + velk::unicode::trim(term) + "%";
            std::vector<Record> expected_ids;
            for (const auto& row : velk::get_connection().query(
                     "SELECT id FROM invoices WHERE company_id = ? AND (COALESCE(invoice_number, '') LIKE ? OR "
                     "COALESCE(ksef_number, '') LIKE ? OR COALESCE(ksef_reference, '') LIKE ? OR "
                     "COALESCE(error_message, '') LIKE ?) ORDER BY id DESC",
                     {company_id, like, like, like, like}))
                expected_ids.push_back(row["id"]);
            // The largest limit is given, so no page boundary can hide a row. The test creates
            // fewer than 70 rows, and the ids are then compared in order, newest first.
            Record page = service.list_invoice_page({.search = term, .limit = 5000, .company_id = company_id});
            std::vector<Record> ids;
            for (const auto& item : page["items"]) ids.push_back(item["id"]);
            EXPECT_EQ(ids, expected_ids);
            EXPECT_EQ(page["total"], static_cast<long long>(expected_ids.size()));
            // The branch filter on top narrows the same rows.
            Record in_branch =
                service.list_invoice_page({.branch = "KRK", .search = term, .limit = 5000, .company_id = company_id});
            // Every row here has the branch krk, so the filter must change neither the total nor
            // the summary, even when written in capitals.
            EXPECT_EQ(in_branch["total"], page["total"]);
            EXPECT_EQ(in_branch["summary"], page["summary"]);
        }
    }
    // The table above is not empty-handed: letters beyond ASCII match in their own case only.
    EXPECT_GT(service.list_invoice_page({.search = "Łódź"})["total"].get<long long>(), 0);
    // Without this, an error that emptied both sides of the comparison above would go unseen. LIKE
    // in SQLite ignores case for ASCII letters only.
    EXPECT_EQ(service.list_invoice_page({.search = "ŁÓDŹ"})["total"], 0);
    EXPECT_GT(service.list_invoice_page({.search = "fv_3"})["total"].get<long long>(), 0);
}

TEST_F(Register, HugeLimitsFromOutsideAreHeldInRange) {
    // Sizes beyond the machine's whole numbers (a float from a JSON body, a long digit text)
    // are still whole numbers: they are held at the bounds, never wrapped round.
    auto page = [&](InvoiceService::PageQuery q) { return service.list_invoice_page(q); };
    // The limit and the offset are records, so they can carry a float, a text or a whole number,
    // as they would arrive from outside. The blanks around 42 are ignored, and 3.9 is cut to 3,
    // not rounded.
    struct Case {
        Record limit, offset;
        long long expected_limit, expected_offset;
    } cases[] = {
        {1e300, -1e300, 5000, 0},
        {"99999999999999999999", "-99999999999999999999", 5000, 0},
        {-1e300, 1e300, 20, std::numeric_limits<long long>::max()},
        {" 42 ", 3.9, 42, 3},
    };
    for (const auto& c : cases) {
        Record r = page({.limit = c.limit, .offset = c.offset});
        EXPECT_EQ(r["limit"], c.expected_limit) << c.limit.dump();
        EXPECT_EQ(r["offset"], c.expected_offset) << c.offset.dump();
    }
    // Infinity is not a large whole number but no number to hold at a bound, so it is refused.
    EXPECT_THROW(page({.limit = std::numeric_limits<double>::infinity()}), velk::ValueError);
    insert_row(cid(), "accepted", "K-1", "FV/1", nullptr);
    // The other list holds its limit in range in the same way, and still returns the one row.
    EXPECT_EQ(service.list_invoices_missing_qs("", 1e30).size(), 1u);
}

TEST_F(Register, DocumentSummaryReadsTheKeyFromTheIndexWithoutSorting) {
    // The summary must be served by the document index; a key that drifted from the index
    // expression would fall back to sorting every matching row.
    auto conn = velk::get_connection();
    conn.execute("ANALYZE");
    // The key comes from the service itself, so a change to its expression is tested against the
    // index without touching this query.
    const std::string sql = "EXPLAIN QUERY PLAN SELECT COUNT(*) AS n FROM invoices WHERE (company_id = ?) GROUP BY " +
                            InvoiceService::document_key_sql();
    std::string plan;
    for (const auto& row : conn.query(sql, {cid()})) plan += row["detail"].get<std::string>() + "\n";
    // A covering index holds all that the query needs, so SQLite does not read the table rows. The
    // second check looks for the temporary tree that SQLite reports when it has to sort for GROUP
    // BY.
    EXPECT_NE(plan.find("COVERING INDEX idx_invoices_document"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Two rows are one document if their KSeF numbers agree after trimming and without regard to ASCII
// case. Only rows without such a number are compared by invoice number and branch, and a row with
// neither stands alone. In the first case three rows with different invoice numbers become one
// document through AB-1.
TEST_F(Register, DocumentSummaryKeyNormalisation) {
    struct Row {
        const char* status;
        Record ksef;
        Record number;
        Record branch;
        // Null unless a case sets it; a case with an empty text shows that this counts as no UPO
        // either.
        Record upo = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        // A document counts as sent or as having a UPO as soon as one of its rows does, so neither
        // number can exceed the number of documents.
        Record summary;  // documents, sent, upo
    } cases[] = {
        {"KSeF number: case and every kind of surrounding blank",
         {{"accepted", "ab-1", "X"}, {"error", " \tAB-1\n\r\v\f", "Y"}, {"validated", "Ab-1", nullptr, "waw"}},
         Record{{"documents", 1}, {"sent", 1}, {"upo", 0}}},
        {"inner blanks and other characters still tell numbers apart",
         {{"accepted", "AB 1", "X"}, {"accepted", "AB  1", "X"}, {"accepted", "\xC4\x85-1", "X"},
          {"accepted", "\xC4\x84-1", "X"}},
         Record{{"documents", 4}, {"sent", 4}, {"upo", 0}}},
        {"null and empty KSeF number alike; branch null and empty alike, case of branch ignored",
         {{"validated", nullptr, " fv/1 ", nullptr}, {"validated", "", "FV/1", ""}, {"sent", nullptr, "Fv/1", "KRK"},
          {"error", "", "fv/1\t", "krk"}},
         Record{{"documents", 2}, {"sent", 1}, {"upo", 0}}},
        {"a KSeF number separates a row from the attempts without one",
         {{"validated", nullptr, "FV/2", "waw"}, {"upo_downloaded", "K-2", "FV/2", "waw", "u.xml"}},
         Record{{"documents", 2}, {"sent", 1}, {"upo", 1}}},
        {"neither number: one document per row, empty texts as null",
         {{"error", nullptr, nullptr, nullptr}, {"error", "", "", nullptr}, {"sent", "", " ", nullptr, ""}},
         Record{{"documents", 3}, {"sent", 1}, {"upo", 0}}},
        {"empty UPO path counts no UPO; one UPO row marks the whole document",
         {{"accepted", "K-3", "A", nullptr, ""}, {"accepted", "k-3", "B", nullptr, "p.xml"}, {"accepted", "K-4", "C", nullptr, ""}},
         Record{{"documents", 2}, {"sent", 2}, {"upo", 1}}},
    };
    long long n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No company with such an id is created. The page takes the id it is given, and the
        // separate ids keep the rows of one case out of the sums of the next.
        long long company_id = 1000 + n++;  // a company of its own for every case
        for (const auto& r : c.rows) insert_row(company_id, r.status, r.ksef, r.number, r.branch, r.upo);
        Record page = service.list_invoice_page({.company_id = company_id});
        EXPECT_EQ(page["summary"], c.summary);
        // The total still counts every row, however many of them were joined in the summary.
        EXPECT_EQ(page["total"], static_cast<long long>(c.rows.size()));
    }
}

// The document a row belongs to is not fixed when it is inserted: each change of number, branch or
// status must show in the next summary. The steps build on one another, so their order matters.
TEST_F(Register, DocumentSummaryFollowsRowsChangedAfterInsert) {
    long long a = insert_row(cid(), "validated", nullptr, "FV/7", "krk");
    long long b = insert_row(cid(), "validated", nullptr, "FV/8", "krk");
    long long c = insert_row(cid(), "error", nullptr, nullptr, nullptr);
    auto summary = [&] { return service.list_invoice_page()["summary"]; };
    EXPECT_EQ(summary(), (Record{{"documents", 3}, {"sent", 0}, {"upo", 0}}));

    service.update_invoice(b, Record{{"status", "sent"}});
    EXPECT_EQ(summary(), (Record{{"documents", 3}, {"sent", 1}, {"upo", 0}}));
    service.update_invoice(a, Record{{"ksef_number", "k-78"}});
    service.update_invoice(b, Record{{"ksef_number", " K-78 "}, {"upo_path", "u.xml"}});
    // The two rows differ in case and outer blanks only and become one document, and the row
    // without numbers is the second. The sent status and the UPO of b now count for both.
    EXPECT_EQ(summary(), (Record{{"documents", 2}, {"sent", 1}, {"upo", 1}}));
    service.update_invoice(a, Record{{"ksef_number", ""}, {"branch", "KRK"}});  // back to its number in its branch
    EXPECT_EQ(summary(), (Record{{"documents", 3}, {"sent", 1}, {"upo", 1}}));
    {
        auto conn = velk::get_connection();
        conn.execute("UPDATE invoices SET invoice_number = 'fv/7' WHERE id = ?", {c});
        // Both columns have to match before c joins: its number fv/7 agrees with FV/7, but a row
        // without a branch would still be a document of its own.
        conn.execute("UPDATE invoices SET branch = 'Krk' WHERE id = ?", {c});
    }
    EXPECT_EQ(summary(), (Record{{"documents", 2}, {"sent", 1}, {"upo", 1}}));  // c joins a's document
    {
        auto conn = velk::get_connection();
        conn.execute("DELETE FROM invoices WHERE id = ?", {a});
    }
    // The deleted row was not the last of its document, as c still holds it, so the summary stays
    // the same while the rows go from three to two.
    EXPECT_EQ(summary(), (Record{{"documents", 2}, {"sent", 1}, {"upo", 1}}));
    EXPECT_EQ(service.list_invoice_page()["total"], 2);
}

// An attempt may be discarded only while it is certain that KSeF does not hold it. The test goes
// through the states in turn: sent, never sent, in doubt, and found not to have been sent.
TEST_F(Register, SendingFactsMarkSentAndDiscardUnsent) {
    Record other = box.add_company("7010002137", {.make_active = false});
    const long long mine = insert_row(cid(), "session_opened", nullptr, "FV/1");
    const long long theirs = insert_row(other["id"].get<long long>(), "session_opened", nullptr, "FV/2");
    service.log(mine, "auth_status", "200", nullptr);
    service.log(theirs, "auth_status", "200", nullptr);

    // Another company's row is neither marked nor removed.
    EXPECT_THROW(service.mark_sent(cid(), theirs, "R-2"), velk::ValueError);
    // Marking another company's row throws, whereas discarding it only answers false. Its log
    // entry must still be there as well.
    EXPECT_FALSE(service.discard_unsent_attempt(cid(), theirs));
    EXPECT_EQ(logs(theirs).size(), 1u);

    // One call sets the status, the reference and the time of sending, and there must be no error
    // text afterwards.
    service.mark_sent(cid(), mine, "R-1");
    Record row = service.get_invoice(mine);
    EXPECT_EQ(row["status"], "sent");
    EXPECT_EQ(row["ksef_reference"], "R-1");
    EXPECT_TRUE(row["error_message"].is_null());
    EXPECT_FALSE(velk::text_of(row, "sent_at").empty());
    // KSeF holds it now: never discarded.
    EXPECT_FALSE(service.discard_unsent_attempt(cid(), mine));
    EXPECT_EQ(service.get_invoice(mine)["id"], mine);

    const long long unsent = insert_row(cid(), "auth_ok", nullptr, "FV/3");
    service.log(unsent, "auth_status", "200", nullptr);
    // The log entries go together with the row, so none are left pointing to an invoice that no
    // longer exists.
    EXPECT_TRUE(service.discard_unsent_attempt(cid(), unsent));
    EXPECT_THROW(service.get_invoice(unsent), velk::ValueError);
    EXPECT_TRUE(logs(unsent).empty());

    // Being sent when its send stopped (whatever status the failure left): KSeF may hold it, so
    // it is kept and listed for finishing until its session has been asked.
    const long long sending = insert_row(cid(), "error", nullptr, "FV/4");
    // The status error by itself raises no doubt. It is the sending entry in the log, written
    // next, that does.
    EXPECT_FALSE(service.send_in_doubt(cid(), sending));
    service.log(sending, "send_invoice", "sending", Record{{"sessionReferenceNumber", "S-4"}, {"invoiceHash", "H4"}});
    // The answer is the payload of that entry, so the session and the hash are at hand for asking
    // KSeF about it.
    EXPECT_EQ(service.send_in_doubt(cid(), sending).value()["invoiceHash"], "H4");
    EXPECT_FALSE(service.send_in_doubt(other["id"].get<long long>(), sending));
    EXPECT_FALSE(service.discard_unsent_attempt(cid(), sending));
    auto listed = [&] {
        for (const Record& r : service.list_processable_invoices())
            if (r["id"] == sending) return true;
        return false;
    };
    EXPECT_TRUE(listed());
    // This entry settles the doubt: the invoice leaves the work list and may now be discarded.
    service.log(sending, "send_invoice", "not_sent", Record{{"sessionReferenceNumber", "S-4"}});
    EXPECT_FALSE(service.send_in_doubt(cid(), sending));
    EXPECT_FALSE(listed());
    EXPECT_TRUE(service.discard_unsent_attempt(cid(), sending));

    // Only the first time is kept, so a later answer cannot move the moment from which the
    // deadline is judged.
    service.record_invoicing_date(mine, "2026-01-02T10:00:00+00:00");
    service.record_invoicing_date(mine, "2026-05-05T10:00:00+00:00");  // kept time stays
    EXPECT_EQ(service.get_invoice(mine)["ksef_submitted_at"], "2026-01-02T10:00:00+00:00");
}

TEST_F(Register, SendingFactsOneQueryEach) {
    // Without register write: the list and the recovery read one fact; the recovery also leaves
    // out invoices marked as never writable.
    const long long written = insert_row(cid(), "accepted", "K1", "FV/1", "waw");
    const long long waiting = insert_row(cid(), "accepted", "K2", "FV/2", "WAW");
    const long long never = insert_row(cid(), "accepted", "K3", "FV/3", "krk");
    insert_row(cid(), "sent", nullptr, "FV/4", "waw");
    // A successful retry counts as a write just like the first attempt.
    service.log(written, "qs_dbf_queue_retry", "ok", nullptr);
    // This mark affects the recovery list only. The invoice stays in the list of missing writes,
    // where a person can still see it.
    service.log(never, "qs_queue_recovered", "unrecoverable", "x");
    auto ids = [](const std::vector<Record>& rows) {
        std::vector<long long> out;
        for (const auto& r : rows) out.push_back(r["id"].get<long long>());
        return out;
    };
    EXPECT_EQ(ids(service.list_invoices_missing_qs()), (std::vector<long long>{waiting, never}));
    EXPECT_EQ(ids(service.list_invoices_missing_qs("WAW")), (std::vector<long long>{waiting}));
    EXPECT_EQ(ids(service.list_without_register_write(cid(), "", 500)), (std::vector<long long>{waiting}));
    // The only krk invoice is the one marked as unrecoverable, so nothing is left to recover.
    EXPECT_EQ(ids(service.list_without_register_write(cid(), "krk", 500)), (std::vector<long long>{}));

    // Sent without final answer, and with a duplicate answer: an invoice is in one of them only.
    auto conn = velk::get_connection();
    // Every row made here has a reference and a session. The rows above have neither, and that is
    // why they do not appear in the lists of sent invoices below.
    auto sent_row = [&](const char* status, Record number, Record upo) {
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
            "upo_path, ksef_reference, ksef_session_reference) VALUES ('S', ?, ?, 'waw', 'x.xml', ?, ?, ?, 'R', 'S')",
            {kNip, cid(), status, number, upo});
        return conn.last_insert_id();
    };
    const long long plain = sent_row("sent", nullptr, nullptr);
    const long long duplicate = sent_row("error", nullptr, nullptr);
    const long long no_upo = sent_row("accepted", "K9", nullptr);
    // This connection stays open, so its rows must be committed by hand. Otherwise the service,
    // which works through other connections, would not see them.
    conn.commit();
    // Two duplicate answers are logged for one invoice, and the list must carry the payload of the
    // newer one.
    service.log(duplicate, "invoice_status", "440", Record{{"first", 1}});
    service.log(duplicate, "invoice_status", "440", Record{{"latest", 1}});
    service.log(plain, "sent_status_recovery", "warning", "x");
    // With true, the list also takes an accepted invoice that has no UPO yet; with false, only the
    // one still waiting for its answer.
    EXPECT_EQ(ids(service.list_sent_without_final_answer(cid(), "", true, 20)), (std::vector<long long>{no_upo, plain}));
    EXPECT_EQ(ids(service.list_sent_without_final_answer(cid(), "waw", false, 20)), (std::vector<long long>{plain}));
    auto dup = service.list_with_duplicate_answer(cid(), "", 20);
    ASSERT_EQ(ids(dup), (std::vector<long long>{duplicate}));
    EXPECT_EQ(velk::parse_json(dup[0]["duplicate_payload"].get<std::string>()), (Record{{"latest", 1}}));
    // Seven rows exist by now, so the result shows the limit at work.
    EXPECT_EQ(service.list_recent_files(cid(), 2).size(), 2u);
}
