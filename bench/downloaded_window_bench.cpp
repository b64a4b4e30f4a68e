// The downloaded-invoices window over a big store of downloads, as a user meets it; run it on a
// display (xvfb-run -a). The window lists every row: they are read on a worker and added to the
// list in slices. Measured: the longest stall of the Tk event loop while the window opens and its
// list fills, the same while the full list is loaded again ("Odśwież"), and how long each took.
// The stalls come from a Tcl heartbeat (`after 5` again and again, the largest gap between two
// beats). VELK_BENCH_DOWNLOADS sets the number of downloaded invoices (200 000).
#include "app/database/db.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "support/app_sandbox.hpp"
#include "tk_heartbeat.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using velk::bench::Clock;

long long scale(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoll(v) : fallback;
}

struct Figures {
    int open_stall_ms = 0, reload_stall_ms = 0, idle_stall_ms = 0;
    double open_s = 0, reload_s = 0;
    long long rows_shown = 0;
};

Figures measure(long long downloads) {
    Figures out;
    velk::test::AppSandbox box;
    box.add_company("5260250274", {.name = "Alfa"});
    // One row per KSeF number, every one a separate invoice of the list.
    velk::get_connection().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO downloaded_invoices (direction, branch, ksef_number, invoice_number, seller_name, buyer_name, "
        "gross_amount, currency, xml_path, status, send_environment) "
        "SELECT 'incoming', 'do_przypisania', printf('5260250274-20260115-%012d-00', i), printf('FV/%d/2026', i), "
        "'Sprzedawca numer ' || i || ' spółka z ograniczoną odpowiedzialnością', 'Alfa', '1230.00', 'PLN', "
        "'/dane/pobrane/' || i || '.xml', 'downloaded', 'test' FROM n",
        {downloads});

    velk::tk::Interp interp;
    velk::bench::start_heartbeat(interp);
    velk::tk::ScriptedDialogs dialogs;
    velk::gui::WindowOptions options;
    options.dialogs = &dialogs;
    options.updates.check_for_update = [](double) { return velk::Record{{"update_available", false}}; };
    options.startup_update_check_ms = 3600000;
    options.auto_start_worker_ms = -1;
    options.invoice_list.first_refresh_ms = 3600000;
    options.invoice_list.refresh_idle_ms = 3600000;
    auto window = std::make_unique<velk::gui::InboxGui>(interp, options);
    auto& area = window->downloads();
    const auto loaded = [&] { return !area.downloaded_window().empty() && !area.loading(); };

    // The loop with nothing to do: what the machine itself adds.
    velk::bench::run_until(interp, [] { return false; }, std::chrono::seconds(2));
    velk::bench::reset_gap(interp);
    velk::bench::run_until(interp, [] { return false; }, std::chrono::seconds(2));
    out.idle_stall_ms = velk::bench::gap(interp);

    // "Pobrane z KSeF": the window opens and fills.
    velk::bench::reset_gap(interp);
    auto t0 = Clock::now();
    area.show_downloaded_window();
    if (!velk::bench::run_until(interp, loaded, std::chrono::seconds(1200))) throw std::runtime_error("the list never filled");
    out.open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    out.open_stall_ms = velk::bench::gap(interp);
    // Counted inside Tcl: the list of 200 000 item ids is longer than a text the bridge hands back.
    out.rows_shown = std::stoll(interp.call({"eval", "llength [" + area.downloaded_tree()->path() + " children {}]"}));
    if (!dialogs.calls.empty()) throw std::runtime_error("a box came up: " + dialogs.calls.front().text);

    // "Odśwież" on the full list: every row read again, the old rows taken out and the new put in.
    velk::bench::reset_gap(interp);
    t0 = Clock::now();
    area.refresh();
    if (!velk::bench::run_until(interp, loaded, std::chrono::seconds(1200))) throw std::runtime_error("the reload never ended");
    out.reload_s = std::chrono::duration<double>(Clock::now() - t0).count();
    out.reload_stall_ms = velk::bench::gap(interp);

    window->on_close();
    window->close_queue();
    window.reset();
    return out;
}

void BM_DownloadedWindowOnABigStore(benchmark::State& state) {
    const long long downloads = scale("VELK_BENCH_DOWNLOADS", 200000);
    Figures f;
    for (auto _ : state) f = measure(downloads);
    state.counters["downloads"] = static_cast<double>(downloads);
    state.counters["rows_shown"] = static_cast<double>(f.rows_shown);
    state.counters["open_stall_ms"] = f.open_stall_ms;
    state.counters["open_s"] = f.open_s;
    state.counters["reload_stall_ms"] = f.reload_stall_ms;
    state.counters["reload_s"] = f.reload_s;
    state.counters["idle_stall_ms"] = f.idle_stall_ms;
    std::fprintf(stderr,
                 "%lld downloaded invoices, %lld rows listed: opening the window %.1f s, longest stall %d ms; "
                 "reloading the full list %.1f s, longest stall %d ms; idle loop %d ms\n",
                 downloads, f.rows_shown, f.open_s, f.open_stall_ms, f.reload_s, f.reload_stall_ms, f.idle_stall_ms);
}
BENCHMARK(BM_DownloadedWindowOnABigStore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
