// One page of the invoice list over a register of 1 000 000 invoices.
#include "app/config.hpp"
#include "app/services.hpp"
#include "invoice_register.hpp"
#include "support/app_sandbox.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace {

constexpr long long kInvoices = 1000000;

using Register = velk::bench::InvoiceRegister;

Register& reg() {
    static Register r(kInvoices);
    return r;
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

}  // namespace

BENCHMARK_MAIN();
