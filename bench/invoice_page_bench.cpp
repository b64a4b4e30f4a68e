// One page of the invoice list over a register of 1 000 000 invoices and 10 000 000 action-log
// rows: the register's page with its summary (BM_Page_*), the whole background load of a page of
// 1 000 rows with its journal rows, queue states and row values (BM_Load_*), and the Tk thread's
// share of a refresh that finds every row unchanged (BM_Render_Unchanged); an invoice's insert and
// status changes with the triggers the register keeps; and last the search page, insert and
// changes once more without the search index (BM_NoSearchIndex_*), as the register was before it.
//
// VELK_BENCH_INVOICES and VELK_BENCH_LOGS_PER_INVOICE set a smaller scale for a quick run.
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/register/invoice_register.hpp"
#include "inbox_gui/invoice_list/invoice_loader.hpp"
#include "inbox_gui/tk/treeview.hpp"
#include "invoice_register.hpp"
#include "support/app_sandbox.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

long long scale(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoll(v) : fallback;
}

using Register = velk::bench::InvoiceRegister;

// Action-log rows of every invoice: the steps of a sending, the QS write-back and its queue run.
void seed_logs(Register& r, long long invoices, long long per_invoice) {
    sqlite3* db = nullptr;
    std::string file = (r.box.root() / velk::settings().text("database_path")).string();
    velk::bench::check(sqlite3_open(file.c_str(), &db), db);
    velk::bench::check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    velk::bench::check(sqlite3_prepare_v2(db,
                                          "INSERT INTO ksef_logs (invoice_id, action, status, payload, created_at) "
                                          "VALUES (?, ?, ?, ?, '2025-03-14 10:00:00')",
                                          -1, &st, nullptr),
                       db);
    struct Step {
        const char* action;
        const char* status;
        const char* payload;
    };
    const Step steps[] = {
        {"upload_xml", "validated", nullptr},
        {"auth_ksef_token", "ok", "{\"referenceNumber\": \"20250314-AU-1\"}"},
        {"open_online_session", "ok", "{\"referenceNumber\": \"20250314-SO-1\"}"},
        {"send_invoice", "sent", "{\"referenceNumber\": \"20250314-EE-1\"}"},
        {"invoice_status", "200", "{\"status\": {\"code\": 200}, \"ksefNumber\": \"5260250274-20250314-1\"}"},
        {"download_upo", "ok", "{\"path\": \"/data/upo/u.xml\"}"},
        {"qs_dbf_queue", "pending", "{\"invoice_id\": \"1\", \"status\": \"pending\"}"},
        {"qs_dbf_queue_retry", "ok",
         "{\"success\": 1, \"waiting\": 0, \"failed\": 0, \"results\": [{\"status\": \"done\"}]}"},
        {"archive", "ok", "{\"files\": 2}"},
        {"email_notice", "ok", "{\"to\": \"biuro@example.com\"}"},
    };
    for (long long i = 1; i <= invoices; ++i) {
        for (long long k = 0; k < per_invoice; ++k) {
            const Step& s = steps[k % 10];
            sqlite3_bind_int64(st, 1, i);
            sqlite3_bind_text(st, 2, s.action, -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 3, s.status, -1, SQLITE_STATIC);
            if (s.payload) sqlite3_bind_text(st, 4, s.payload, -1, SQLITE_STATIC);
            else sqlite3_bind_null(st, 4);
            velk::bench::check(sqlite3_step(st), db);
            sqlite3_reset(st);
        }
    }
    sqlite3_finalize(st);
    velk::bench::check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

Register& reg() {
    // Destroyed when the program ends, which removes its folder (about 2 GB at full scale).
    static std::unique_ptr<Register> r = [] {
        const long long invoices = scale("VELK_BENCH_INVOICES", 1000000);
        const long long logs = scale("VELK_BENCH_LOGS_PER_INVOICE", 10);
        auto t0 = std::chrono::steady_clock::now();
        auto made = std::make_unique<Register>(invoices);
        seed_logs(*made, invoices, logs);
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "register: %lld invoices, %lld log rows, seeded in %.1f s\n", invoices, invoices * logs, secs);
        return made;
    }();
    return *r;
}

void run(benchmark::State& state, velk::InvoiceService::PageQuery q) {
    reg();
    velk::InvoiceService service;
    for (auto _ : state) {
        velk::Record page = service.list_invoice_page(q);
        benchmark::DoNotOptimize(page);
    }
}

void BM_Page_All(benchmark::State& s) { run(s, {}); }
void BM_Page_Branch(benchmark::State& s) { run(s, {.branch = "krk"}); }
void BM_Page_InProgress(benchmark::State& s) { run(s, {.status_filter = "in_progress"}); }
void BM_Page_Search(benchmark::State& s) { run(s, {.search = "FV/12345/"}); }
void BM_Page_Deep(benchmark::State& s) { run(s, {.limit = 1000, .offset = 500000}); }
BENCHMARK(BM_Page_All)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Page_Branch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Page_InProgress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Page_Search)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Page_Deep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a connection and reading one row (the schema is read by every new connection).
void BM_Connection(benchmark::State& state) {
    reg();
    for (auto _ : state) {
        velk::Connection conn = velk::get_connection();
        auto row = conn.query_one("SELECT id FROM invoices LIMIT 1");
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_Connection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The list's whole background load of one page of 1 000 rows.
void load(benchmark::State& state, velk::gui::ReportRequest request) {
    Register& r = reg();
    velk::Record company = {{"id", r.company_id}, {"nip", "5260250274"}, {"name", "Bench"}};
    request.company_id = r.company_id;
    request.limit = 1000;
    for (auto _ : state) {
        velk::gui::ReportRequest req = request;
        velk::gui::InvoicePage page = velk::gui::load_invoice_page(req, company);
        benchmark::DoNotOptimize(page);
    }
}
void BM_Load_Default(benchmark::State& s) { load(s, {}); }
void BM_Load_Branch(benchmark::State& s) { load(s, {.branch = "krk"}); }
void BM_Load_Errors(benchmark::State& s) { load(s, {.status_filter = "errors"}); }
void BM_Load_InProgress(benchmark::State& s) { load(s, {.status_filter = "in_progress"}); }
void BM_Load_Search(benchmark::State& s) { load(s, {.search = "FV/12345"}); }
// As the window does it: each refresh on a thread of its own, which opens its own connection.
void BM_Load_Default_OwnThread(benchmark::State& state) {
    Register& r = reg();
    velk::Record company = {{"id", r.company_id}, {"nip", "5260250274"}, {"name", "Bench"}};
    for (auto _ : state) {
        std::thread loader([&] {
            velk::gui::ReportRequest req{.limit = 1000, .company_id = r.company_id};
            velk::gui::InvoicePage page = velk::gui::load_invoice_page(req, company);
            benchmark::DoNotOptimize(page);
        });
        loader.join();
    }
}
BENCHMARK(BM_Load_Default)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Default_OwnThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Branch)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Errors)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_InProgress)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Search)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The Tk thread's share of a refresh where nothing changed: the row comparison and the counters
// (the widget calls that follow are none for unchanged rows, plus reading the selection).
void BM_Render_Unchanged(benchmark::State& state) {
    Register& r = reg();
    velk::Record company = {{"id", r.company_id}};
    velk::gui::ReportRequest req{.limit = 1000, .company_id = r.company_id};
    velk::gui::InvoicePage page = velk::gui::load_invoice_page(req, company);
    std::vector<velk::tk::TreeRow> shown;
    for (const auto& row : page.rows) shown.push_back(row.row);
    for (auto _ : state) {
        std::vector<velk::tk::TreeRow> wanted;
        wanted.reserve(page.rows.size());
        for (const auto& row : page.rows) wanted.push_back(row.row);
        velk::tk::RowDiff diff = velk::tk::diff_rows(shown, wanted);
        if (!diff.empty()) state.SkipWithError("rows changed");
        std::string summary = velk::gui::summary_text(page.page, page.rows);
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_Render_Unchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Letting go of a loaded page of 1 000 rows with their journal rows (after the render).
void BM_Drop_Page(benchmark::State& state) {
    Register& r = reg();
    velk::Record company = {{"id", r.company_id}};
    velk::gui::ReportRequest req{.limit = 1000, .company_id = r.company_id};
    velk::gui::InvoicePage page = velk::gui::load_invoice_page(req, company);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = std::make_unique<velk::gui::InvoicePage>(page);
        state.ResumeTiming();
        copy.reset();
    }
}
BENCHMARK(BM_Drop_Page)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One invoice's status changed and changed back (into the errors view and out of it), as the
// sending road changes it several times per invoice: the register's row with the summary its
// triggers keep (one transaction, no sync).
void BM_StatusChange(benchmark::State& state) {
    reg();
    velk::Connection conn = velk::get_connection();
    const long long id = 12345;
    for (auto _ : state) {
        conn.execute("UPDATE invoices SET status = 'error' WHERE id = ?", {id});
        conn.execute("UPDATE invoices SET status = 'upo_downloaded' WHERE id = ?", {id});
    }
    conn.rollback();
}
BENCHMARK(BM_StatusChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with the error message the sending road writes with an error (a searched column).
void BM_ErrorChange(benchmark::State& state) {
    reg();
    velk::Connection conn = velk::get_connection();
    const long long id = 12345;
    for (auto _ : state) {
        conn.execute("UPDATE invoices SET status = 'error', error_message = 'KSeF API error 400: bad' WHERE id = ?", {id});
        conn.execute("UPDATE invoices SET status = 'upo_downloaded', error_message = NULL WHERE id = ?", {id});
    }
    conn.rollback();
}
BENCHMARK(BM_ErrorChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One invoice taken in: its row as the register inserts it, with the summary and search index
// its triggers keep (one transaction, no sync).
void BM_Insert(benchmark::State& state) {
    Register& r = reg();
    velk::Connection conn = velk::get_connection();
    long long n = 0;
    for (auto _ : state) {
        ++n;
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, error_message) "
            "VALUES (?, '5260250274', ?, 'krk', ?, 'validated', NULL)",
            {"FV/N" + std::to_string(n) + "/2025", r.company_id, "/data/invoices/n" + std::to_string(n) + "/f.xml"});
    }
    conn.rollback();
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same without the search index, as the register was before it (registered last: the index
// is dropped for good).
void without_search_index() {
    reg();
    static const bool dropped = [] {
        velk::Connection conn = velk::get_connection();
        conn.execute_script(
            "DROP TRIGGER invoice_search_ai_v1; DROP TRIGGER invoice_search_ad_v1; DROP TRIGGER invoice_search_au_v1; "
            "DROP TABLE invoice_search_v1");
        return true;
    }();
    (void)dropped;
}
void BM_NoSearchIndex_Page_Search(benchmark::State& s) {
    without_search_index();
    run(s, {.search = "FV/12345/"});
}
void BM_NoSearchIndex_Insert(benchmark::State& s) {
    without_search_index();
    BM_Insert(s);
}
void BM_NoSearchIndex_ErrorChange(benchmark::State& s) {
    without_search_index();
    BM_ErrorChange(s);
}
void BM_NoSearchIndex_StatusChange(benchmark::State& s) {
    without_search_index();
    BM_StatusChange(s);
}
BENCHMARK(BM_NoSearchIndex_Page_Search)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoSearchIndex_Insert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NoSearchIndex_ErrorChange)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NoSearchIndex_StatusChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
