// The invoice list's page loader against a reference reading of the action log: every journal
// row of each invoice ranked by a window query in SQL, on a register with tricky journal rows.
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/register/document_display.hpp"
#include "app/register/invoice_deadlines.hpp"
#include "app/register/invoice_register.hpp"
#include "inbox_gui/invoice_list/invoice_loader.hpp"
#include "inbox_gui/invoice_list/invoice_rows.hpp"
#include "support/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <tuple>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;

namespace {

// The reference page for a request: the register's page, then for each invoice on its own every
// journal row ranked by a window query in SQL (the 50 newest, of those the newest and every row
// a value can depend on), the first sending time, and the fourteen cells worked out from that.
struct ReferencePage {
    // The register's items, completed with the sending time, the journal rows and the queue status
    // from which the cells are worked out.
    Record items;
    std::vector<PageRow> rows;
};

// Takes the offset as given and does not pull it back to the last page as the loader does, so
// callers must ask for a page that exists. One or two queries per invoice keep the reading simple
// enough to serve as the measure.
ReferencePage reference_page(const ReportRequest& r, long long company_id) {
    InvoiceService::PageQuery q{.branch = r.branch, .search = r.search, .status_filter = r.status_filter,
                                .limit = r.limit, .offset = r.offset, .company_id = r.company_id,
                                .date_from = r.date_from, .date_to = r.date_to};
    ReferencePage out;
    out.items = InvoiceService().list_invoice_page(q)["items"];
    const std::vector<Record> branches = list_company_branches(company_id, true);
    auto conn = get_connection();
    // Taken by reference, so the fields added below stay in out.items and can be compared by the
    // test.
    for (Record& item : out.items) {
        Record logs = Record::array();
        bool beyond = false;
        // Rank and count are taken over the invoice's whole journal before the outer filter. The
        // newest row passes whatever it holds, so an invoice with any journal yields at least one
        // row, and that row's cnt tells whether older ones were cut off.
        conn.for_each_row(
            "SELECT * FROM (SELECT l.*, ROW_NUMBER() OVER (ORDER BY l.id DESC) AS rn, COUNT(*) OVER () AS cnt "
            "FROM ksef_logs l WHERE l.invoice_id = ?) WHERE rn <= 50 AND (rn = 1 OR LOWER(action) LIKE '%send%' "
            "OR LOWER(action) LIKE '%invoice%' OR LOWER(COALESCE(status, '')) IN ('sent', 'accepted', 'upo_downloaded') "
            "OR action IN ('qs_dbf_queue', 'qs_dbf_queue_retry') OR payload LIKE '%ksef%') ORDER BY id DESC",
            {item["id"]}, [&](const Record& row) {
                if (row["cnt"].get<long long>() > 50) beyond = true;
                logs.push_back(row);
            });
        std::optional<Record> first;  // the first sending row's stamp, as stored
        // With more than 50 rows the first sending may lie below the cut, so the whole journal is
        // asked again for its smallest matching id.
        if (beyond) {
            auto row = conn.query_one(
                "SELECT created_at FROM ksef_logs WHERE invoice_id = ? AND (LOWER(action) LIKE '%send%' OR "
                "LOWER(action) LIKE '%invoice%' OR LOWER(COALESCE(status, '')) IN ('sent', 'accepted', "
                "'upo_downloaded')) ORDER BY id LIMIT 1",
                {item["id"]});
            if (row) first = (*row)["created_at"];
        } else {
            // The rows run from newest to oldest and the loop does not stop at a match, so the
            // last assignment leaves the oldest sending row.
            for (const auto& row : logs)
                if (is_sending_row(row)) first = row["created_at"];
        }
        // A stamp in the register is kept; the journal only fills an empty one. This has to happen
        // before the day and time are worked out below.
        if (first && text_of(item, "sent_at").empty()) item["sent_at"] = *first;
        // With the journal and the queue status attached, the value functions have all they need
        // and can be given null look-ups.
        item["_logs"] = logs;
        item["_queue_status"] = "";

        const std::string ksef = find_ksef_number(item, nullptr);
        std::string qs;
        // A malformed run record raises an exception; it costs this one cell its text and not the
        // whole page.
        try {
            qs = qs_status_text(item, nullptr, nullptr);
        } catch (const std::exception&) {
            qs = "—";
        }
        // Reads the sent_at filled in above, so a first sending older than the 50 newest rows is
        // shown too.
        const auto [day, clock] = find_sent_datetime(item, nullptr);
        const std::string state = sent_state(item);
        std::string number = text_of(item, "invoice_number");
        // An invoice without a number is named after its file, here "f.xml".
        if (number.empty()) number = std::filesystem::path(text_of(item, "xml_path")).filename().string();
        const std::string message = shorten_text(text_of(item, "error_message"), 150);
        const std::string deadline = assessment(item);
        PageRow row;
        // The number found in the journal is passed along, because the item itself may hold none.
        row.document_key = invoice_document_key(item, ksef);
        // These flags are derived from the displayed texts, so a changed wording in the row
        // functions has to be followed here.
        row.sent = state == "👍 TAK" || state == "📤 WYSŁANA";
        row.upo = !text_of(item, "upo_path").empty();
        row.qs_saved = qs == "✅ ZAPISANO";
        row.row.id = text_of(item, "id");
        // The order is that of the list's columns, and the comparison is by position. An empty
        // KSeF number gives a dash in one cell and stays empty in the next, and the deadline
        // follows the error message after a bar, or stands alone when there is none.
        row.row.values = {text_of(item, "id"), branch_label_from(branches, text_of(item, "branch")),
                          text_of(document_display::from_file(text_of(item, "xml_path")), "label"), number, state, day,
                          clock, text_of(item, "status"), ksef.empty() ? "—" : "👍", ksef,
                          text_of(item, "ksef_reference"), row.upo ? "👍 TAK" : "—", qs,
                          message.empty() ? deadline : message + " | " + deadline};
        row.row.tags = {status_row_tag(item)};
        out.rows.push_back(std::move(row));
    }
    return out;
}

struct JournalPage : ::testing::Test {
    AppSandbox box;
    // Initialised from box, so the sandbox has to be declared above it.
    Record company = box.add_company("5260250274", {.name = "Alfa"});
    long long cid() const { return company["id"].get<long long>(); }
};

}  // namespace

TEST_F(JournalPage, LoaderAgreesWithAWindowQueryOverEveryJournalRow) {
    save_company_branch({.company_id = cid(), .code = "KRK", .name = "Kraków"});
    // Journal rows that test the choice of rows: mixed case, text after a NUL, non-ASCII letters,
    // numeric and null statuses, payloads naming KSeF in any case, malformed queue-run records,
    // and invoices with no rows, one row, and 49 to 70 rows (the newest 50 and beyond).
    const std::vector<Record> actions = {"send_invoice", "SEND_INVOICE", "Invoice_Status", "upload_xml", "archive",
                                         "qs_dbf_queue", "qs_dbf_queue_retry", "QS_DBF_QUEUE", "auth_ksef_token",
                                         "İNVOICE", std::string("archive\0send", 12), "email_notice"};
    // The trailing space, the number 200 and the five-byte text ending in a NUL look like known
    // statuses or codes, and both readings must treat them alike.
    const std::vector<Record> statuses = {nullptr, "ok", "SENT", "Accepted", "upo_downloaded", "UPO_DOWNLOADED ",
                                          200, "error", "pending", "waiting", "", std::string("sent\0", 5)};
    // Includes a payload that names ksefNumber but breaks off: the text search keeps the row, yet
    // no number can be parsed from it. LIKE ignores ASCII case in SQLite, so "KSEF" is kept as
    // well.
    const std::vector<Record> payloads = {nullptr, "", "nie json", "{\"ksefNumber\": \"K-A\"}", "{\"KSEF\": 1}",
                                          "{\"a\": {\"NumerKSeF\": \"K-B\"}}", "{\"success\": 1}",
                                          "{\"success\": 0, \"results\": [\"done\"]}", "{\"success\": 0, \"waiting\": 1}",
                                          "{\"ksefNumber\": ", "{\"results\": [{\"status\": \"waiting_helper\"}]}", 5};
    const char* invoice_statuses[] = {"validated", "sent", "accepted", "error", "pending", "uploaded"};
    const Record branches[] = {"krk", "KRK", "waw", nullptr};
    std::mt19937 rng(21);
    std::vector<std::pair<long long, int>> journal;  // (invoice, rows)
    {
        auto conn = get_connection();
        for (int i = 0; i < 260; ++i) {
            Record reference = rng() % 4 == 0 ? Record("20250314-EE-" + std::to_string(i)) : Record();
            Record ksef = rng() % 8 == 0 ? Record("K-" + std::to_string(i)) : Record();
            conn.execute(
                "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
                "ksef_reference, sent_at) VALUES (?, '5260250274', ?, ?, '/nie/ma/f.xml', ?, ?, ?, ?)",
                {i % 7 ? Record("FV/" + std::to_string(i)) : Record(), cid(), branches[rng() % 4],
                 invoice_statuses[rng() % 6], ksef, reference, rng() % 10 == 0 ? Record("2025-02-01 08:00:00") : Record()});
            const int sizes[] = {0, 1, 3, 6, 49, 50, 51, 70};
            // Every twentieth invoice gets a long journal, with 49, 50, 51 and 70 rows in turn: i
            // = 0 gives 49, 20 gives 50, 40 gives 51 and 60 gives 70. These lie on both sides of
            // the 50-row cut; the rest get at most 6.
            const int count = i % 20 == 0 ? sizes[4 + (i / 20) % 4] : sizes[rng() % 4];
            journal.emplace_back(conn.last_insert_id(), count);
        }
        // Rows of different invoices interleaved, so ids do not follow invoices.
        std::vector<long long> order;
        // Holds each invoice id once per journal row it is to receive, so shuffling changes the
        // order of the inserts but not the counts.
        for (const auto& [invoice, count] : journal) order.insert(order.end(), static_cast<std::size_t>(count), invoice);
        std::shuffle(order.begin(), order.end(), rng);
        for (long long invoice : order) {
            char at[32];
            // The times are random and unrelated to the order of insertion, so a reading that
            // sorted by time instead of id would pick other rows. Days stop at 28, which every
            // month has.
            std::snprintf(at, sizeof at, "2025-01-%02u %02u:%02u:00", 1 + unsigned(rng() % 28), unsigned(rng() % 24),
                          unsigned(rng() % 60));
            // About one row in nine has no time, so even the first sending row may carry a NULL
            // stamp.
            conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload, created_at) VALUES (?, ?, ?, ?, ?)",
                         {invoice, actions[rng() % actions.size()], statuses[rng() % statuses.size()],
                          payloads[rng() % payloads.size()], rng() % 9 == 0 ? Record() : Record(at)});
        }
    }

    // A limit of 1000 exceeds the 260 invoices, so those views are compared whole. The last one
    // takes a page from the middle, where the loader has to pick the journal rows of just the
    // invoices shown.
    const std::vector<ReportRequest> views = {
        {.limit = 1000, .company_id = cid()},
        {.branch = "krk", .limit = 1000, .company_id = cid()},
        {.status_filter = "errors", .limit = 1000, .company_id = cid()},
        {.status_filter = "in_progress", .limit = 1000, .company_id = cid()},
        {.search = "FV/1", .limit = 1000, .company_id = cid()},
        {.limit = 100, .offset = 100, .company_id = cid()},
    };
    for (const ReportRequest& view : views) {
        SCOPED_TRACE(view.branch.value_or("-") + "|" + view.status_filter + "|" + view.search + "|" +
                     std::to_string(view.offset));
        // The loader may change the request it is given, so it gets a copy and the reference reads
        // the original.
        ReportRequest request = view;
        const InvoicePage page = load_invoice_page(request, company);
        const ReferencePage expected = reference_page(view, cid());
        // The loop indexes both lists together, so unequal sizes must end the test first.
        ASSERT_EQ(page.rows.size(), expected.rows.size());
        // Two empty pages would agree without testing anything.
        ASSERT_FALSE(page.rows.empty());
        for (std::size_t i = 0; i < page.rows.size(); ++i) {
            const PageRow& got = page.rows[i];
            const PageRow& want = expected.rows[i];
            SCOPED_TRACE("invoice " + want.row.id);
            EXPECT_EQ(got.row.id, want.row.id);
            EXPECT_EQ(got.row.values, want.row.values);
            EXPECT_EQ(got.row.tags, want.row.tags);
            EXPECT_EQ(got.document_key, want.document_key);
            EXPECT_EQ(std::make_tuple(got.sent, got.upo, got.qs_saved), std::make_tuple(want.sent, want.upo, want.qs_saved));
            // Compared as stored, because the cells show the time only after conversion, and text
            // and NULL stamps could look alike there.
            EXPECT_EQ(page.page["items"][i]["sent_at"], expected.items[i]["sent_at"]);
        }
    }
}
