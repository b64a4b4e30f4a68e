// The main window over a big register, as a user meets it; run it on a display (xvfb-run -a).
// In one run, on one register: the first start after a bulk import (the list summary and search
// index are rebuilt before the window is shown: how long, and whether the progress window came
// up), the longest stall of the Tk event loop while 5 000-row pages are changed, the longest
// stall while a company switch finds the database held by another program (the sqlite3 shell in
// a write transaction), and the size of the write-ahead log after a clean exit.
//
// The event loop's stalls are measured with a Tcl heartbeat: `after 5` again and again, keeping
// the largest gap between two beats. VELK_BENCH_INVOICES sets the register's size (1 000 000).
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/config.hpp"
#include "inbox_gui/shell/database_startup.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "invoice_register.hpp"
#include "tk_heartbeat.hpp"
#include "support/write_lock.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

long long scale(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoll(v) : fallback;
}

using velk::bench::Clock;
using velk::bench::gap;
using velk::bench::reset_gap;
using velk::bench::run_until;

struct Figures {
    double first_start_s = 0;
    bool progress_seen = false;
    int page_change_stall_ms = 0;
    int idle_stall_ms = 0;  // the same heartbeat with nothing to do: what the machine itself adds
    int locked_switch_stall_ms = 0;
    long long wal_bytes = -1;
    int pages_changed = 0;
};

Figures measure(long long invoices) {
    Figures out;
    velk::bench::InvoiceRegister reg(invoices, /*prepare=*/false);
    reg.box.add_company("2222222222", {.name = "Beta", .make_active = false});
    velk::tk::Interp interp;
    velk::bench::start_heartbeat(interp, velk::gui::kPreparingTitle);
    velk::tk::ScriptedDialogs dialogs;
    velk::gui::WindowOptions options;
    options.dialogs = &dialogs;
    options.updates.check_for_update = [](double) { return velk::Record{{"update_available", false}}; };
    options.startup_update_check_ms = 3600000;

    // First start: the constructor prepares the database (the rebuild) before it builds the window.
    const auto t0 = Clock::now();
    auto window = std::make_unique<velk::gui::InboxGui>(interp, options);
    out.first_start_s = std::chrono::duration<double>(Clock::now() - t0).count();
    out.progress_seen = interp.call({"set", "::velk_progress_seen"}) == "1";
    auto& list = window->invoice_list();
    const auto tree_rows = [&] { return std::stoi(interp.call({"llength", interp.call({list.tree, "children", ""})})); };
    const auto page_shown = [&](const std::string& page) {
        return list.invoice_page_info_var->get().rfind("Strona " + page + "/", 0) == 0 && tree_rows() > 0;
    };
    run_until(interp, [&] { return page_shown("1"); }, std::chrono::seconds(300));

    // 5 000-row pages: the first one, then forward and back.
    list.invoice_page_size_var->set("5000");
    interp.call({"event", "generate", list.page_size_combo, "<<ComboboxSelected>>"});
    run_until(interp, [&] { return tree_rows() == 5000; }, std::chrono::seconds(300));
    for (const auto& change : {std::pair{list.next_page_btn, "2"}, {list.next_page_btn, "3"}, {list.prev_page_btn, "2"}}) {
        const std::string button = change.first, page = change.second;
        run_until(interp, [] { return false; }, std::chrono::seconds(1));
        reset_gap(interp);
        interp.call({button, "invoke"});
        if (!run_until(interp, [&] { return page_shown(page) && tree_rows() == 5000 && !list.rendering(); },
                       std::chrono::seconds(300)))
            throw std::runtime_error("page " + page + " never came");
        out.page_change_stall_ms = std::max(out.page_change_stall_ms, gap(interp));
        ++out.pages_changed;
    }

    // The baseline: the loop with nothing to do, as long as the page changes took.
    reset_gap(interp);
    run_until(interp, [] { return false; }, std::chrono::seconds(3));
    out.idle_stall_ms = gap(interp);

    // A company switch while the sqlite3 shell holds a write transaction.
    const std::string file = std::filesystem::absolute(velk::settings().text("database_path")).string();
    velk::test::ShellWriteLock shell(file);
    run_until(interp, [&] { return velk::test::write_locked(file); }, std::chrono::seconds(30));
    reset_gap(interp);
    window->header().company_var->set("Beta — NIP 2222222222 — TEST");
    interp.call({"event", "generate", window->header().company_combo, "<<ComboboxSelected>>"});
    run_until(interp, [&] { return !dialogs.calls.empty() && !window->header().company_switch_busy(); },
              std::chrono::seconds(60));
    out.locked_switch_stall_ms = gap(interp);
    shell.release();

    // A clean exit, as the program ends: the window closes, the queue is shut, the log emptied.
    window->on_close();
    window->close_queue();
    window.reset();
    velk::checkpoint_database();
    std::error_code ec;
    const auto wal = std::filesystem::file_size(file + "-wal", ec);
    out.wal_bytes = ec ? 0 : static_cast<long long>(wal);
    return out;
}

void BM_MainWindowOnABigRegister(benchmark::State& state) {
    const long long invoices = scale("VELK_BENCH_INVOICES", 1000000);
    Figures f;
    for (auto _ : state) f = measure(invoices);
    state.counters["invoices"] = static_cast<double>(invoices);
    state.counters["first_start_s"] = f.first_start_s;
    state.counters["progress_window"] = f.progress_seen ? 1 : 0;
    state.counters["page_change_5000_stall_ms"] = f.page_change_stall_ms;
    state.counters["locked_switch_stall_ms"] = f.locked_switch_stall_ms;
    state.counters["idle_stall_ms"] = f.idle_stall_ms;
    state.counters["wal_after_exit_bytes"] = static_cast<double>(f.wal_bytes);
    std::fprintf(stderr,
                 "%lld invoices: first start %.1f s (progress window %s); longest stall: 5 000-row page change %d ms "
                 "(%d changes), locked-database switch %d ms, idle loop %d ms; -wal after a clean exit %lld bytes\n",
                 invoices, f.first_start_s, f.progress_seen ? "shown" : "not shown", f.page_change_stall_ms,
                 f.pages_changed, f.locked_switch_stall_ms, f.idle_stall_ms, f.wal_bytes);
}
BENCHMARK(BM_MainWindowOnABigRegister)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
