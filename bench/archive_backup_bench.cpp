// One verified backup (snapshot, documents, ZIP, full check) of a register of 100 000 invoices
// whose rows name 10 000 document files, and the same with one 512 MiB document added: the peak
// memory of the run must not follow the size of the data.
#include "app/archive/archive_tools.hpp"
#include "app/settings/config.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// Builds a sandboxed installation with its database and document files, then times backups of it
// and records peak memory and archive size. Installation writes the rows straight through SQLite
// in one transaction, and BM_Backup resets the kernel's peak counter just before each backup and
// reads it just after. The two registered arguments differ only in the one big file, so their
// peaks can be compared directly.
constexpr long long kInvoices = 100000;
constexpr long long kDocumentInvoices = 5000;  // two files each: 10 000 document files

// A step that succeeds returns SQLITE_DONE or SQLITE_ROW, not SQLITE_OK, so all three pass. The
// message belongs to the connection's latest call, so check each result before making another.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset through clear_refs).
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
// The temporary stream is closed at the end of the statement, which flushes the "5" to the kernel
// before the function returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Installation {
    velk::test::AppSandbox box;
    explicit Installation(std::size_t big_file_mib) {
        // Padding that makes each document a little over 4 KiB, about 41 MB for the 10 000 files.
        std::string document(4096, 'x');
        sqlite3* db = nullptr;
        std::string file = (box.root() / velk::settings().text("database_path")).string();
        check(sqlite3_open(file.c_str(), &db), db);
        // Without one transaction around the loop, each of the 100 000 inserts would commit on its
        // own.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, "
                                 "ksef_number, upo_path, issue_date) VALUES (?, '5260250274', 1, 'waw', ?, "
                                 "'upo_downloaded', ?, ?, '2025-03-14')",
                                 -1, &st, nullptr),
              db);
        for (long long i = 1; i <= kInvoices; ++i) {
            std::string number = "FV/" + std::to_string(i) + "/2025";
            std::string ksef = "5260250274-20250314-" + std::to_string(100000000 + i);
            // These stay empty above kDocumentInvoices, so the later rows hold empty text, not
            // NULL, as their paths.
            std::string xml, upo;
            if (i <= kDocumentInvoices) {
                // Integer division spreads the files over folders of at most 100 invoices: number
                // 250 goes to docs/2, number 5000 to docs/50.
                xml = (box.root() / "docs" / std::to_string(i / 100) / (std::to_string(i) + ".xml")).string();
                upo = (box.root() / "docs" / std::to_string(i / 100) / (std::to_string(i) + "-upo.xml")).string();
                velk::test::write_text(xml, "<Faktura>" + number + "</Faktura>" + document);
                velk::test::write_text(upo, "<UPO>" + ksef + "</UPO>" + document);
            }
            sqlite3_bind_text(st, 1, number.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, xml.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, ksef.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, upo.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(st), db);
            // Makes the statement ready to run again. Old bindings survive a reset, but all four
            // are bound anew in each pass.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        if (big_file_mib > 0) {
            std::string big = (box.root() / "docs" / "duzy.xml").string();
            std::ofstream out(big, std::ios::binary);
            std::string block(1 << 20, 'y');
            for (std::size_t i = 0; i < big_file_mib; ++i) {
                // One byte changes per MiB and earlier changes stay: block 27 sets byte 27 to 'b',
                // since 27 % 26 = 1.
                block[i % block.size()] = static_cast<char>('a' + i % 26);
                out << block;
            }
            // Uses a row above kDocumentInvoices, whose path was empty, so no small document loses
            // its row.
            check(sqlite3_exec(db, ("UPDATE invoices SET xml_path = '" + big + "' WHERE id = " + std::to_string(kInvoices)).c_str(),
                               nullptr, nullptr, nullptr),
                  db);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
};

void BM_Backup(benchmark::State& state) {
    Installation installation(static_cast<std::size_t>(state.range(0)));
    double peak = 0;
    double zip_mib = 0;
    for (auto _ : state) {
        // A new target for each run, so no archive of an earlier run is in the way; the ZIP size
        // must be read before it is removed.
        velk::test::TempDir target;
        reset_peak_rss();
        auto zip = velk::archive_tools::backup(target.path());
        peak = std::max(peak, peak_rss_mib());
        zip_mib = static_cast<double>(std::filesystem::file_size(zip)) / (1 << 20);
    }
    state.counters["peak_rss_MiB"] = peak;
    state.counters["zip_MiB"] = zip_mib;
    state.counters["invoices"] = kInvoices;
    // 10 000 files for argument 0, 10 001 for argument 512.
    state.counters["document_files"] = 2 * kDocumentInvoices + (state.range(0) > 0 ? 1 : 0);
}

}  // namespace

BENCHMARK(BM_Backup)->Arg(0)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
