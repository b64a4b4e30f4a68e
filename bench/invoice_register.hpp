#pragma once
// A register of many invoices of one active company, written straight into the database of a
// sandbox install folder, for the benchmarks.
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "support/app_sandbox.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace velk::bench {

inline void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

struct InvoiceRegister {
    velk::test::AppSandbox box;
    long long company_id = 0;
    // With `prepare` off the register is left as a bulk import leaves it: the list summary and
    // the search index are made by the program's next start.
    explicit InvoiceRegister(long long count, bool prepare = true) {
        company_id = box.add_company("5260250274")["id"].get<long long>();
        sqlite3* db = nullptr;
        std::string file = (box.root() / velk::settings().text("database_path")).string();
        check(sqlite3_open(file.c_str(), &db), db);
        // Filled in bulk without the row triggers of the list's summary and search index; init_db
        // below builds both from the rows in one pass, as it does for any database that lacks them.
        check(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; DROP TRIGGER IF EXISTS invoice_doc_ai_v2; "
                           "DROP TRIGGER IF EXISTS invoice_search_ai_v1; BEGIN",
                           nullptr, nullptr, nullptr),
              db);
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, "
                                 "ksef_reference, ksef_session_reference, ksef_number, upo_path, error_message, created_at, "
                                 "issue_date, ksef_submitted_at, send_environment) "
                                 "VALUES (?, '5260250274', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'test')",
                                 -1, &st, nullptr),
              db);
        const char* branches[] = {"krk", "waw", "gda", "nierozpoznany"};
        for (long long i = 1; i <= count; ++i) {
            const bool accepted = i % 10 != 0;
            const bool error = i % 50 == 0;
            std::string number = "FV/" + std::to_string(i) + "/2025";
            std::string ksef = "5260250274-20250314-" + std::to_string(100000000 + i);
            std::string day = "2025-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-1" +
                              std::to_string(i % 9) + " 10:00:00";
            sqlite3_bind_text(st, 1, number.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, company_id);
            sqlite3_bind_text(st, 3, branches[i % 4], -1, SQLITE_STATIC);
            std::string path = "/data/invoices/" + std::to_string(i) + "/f.xml";
            sqlite3_bind_text(st, 4, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 5, error ? "error" : accepted ? "upo_downloaded" : "validated", -1, SQLITE_STATIC);
            if (accepted) {
                sqlite3_bind_text(st, 6, ("REF-" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 7, "SESSION-1", -1, SQLITE_STATIC);
                sqlite3_bind_text(st, 8, ksef.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 9, "/data/upo/u.xml", -1, SQLITE_STATIC);
                sqlite3_bind_text(st, 13, "2025-03-14T10:00:00.1234567+00:00", -1, SQLITE_STATIC);
            } else {
                for (int c : {6, 7, 8, 9, 13}) sqlite3_bind_null(st, c);
            }
            if (error) sqlite3_bind_text(st, 10, "KSeF API error 400: bad", -1, SQLITE_STATIC);
            else sqlite3_bind_null(st, 10);
            sqlite3_bind_text(st, 11, day.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 12, day.substr(0, 10).c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(st), db);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
        // No statistics (ANALYZE): the program never gathers any, so its queries are planned
        // without them, and so are they here.
        if (!prepare) return;
        const auto t0 = std::chrono::steady_clock::now();
        velk::init_db();
        std::fprintf(stderr, "init_db over %lld invoices (summary and search index made): %.1f s\n", count,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
};

}  // namespace velk::bench
