// GET /invoices (the whole list of the active company) over a register of 100 000 invoices,
// served by the HTTP application on a loop-back port and asked by 8 clients at once.
// Figure: requests per second (items_per_second).
#include "app/settings/config.hpp"
#include "invoice_register.hpp"
#include "support/api_server.hpp"
#include "support/app_sandbox.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr long long kInvoices = 100000;

using Register = velk::bench::InvoiceRegister;

Register& reg() {
    static Register r(kInvoices);
    return r;
}

velk::test::ApiServer& server() {
    reg();
    static velk::test::ApiServer s;
    return s;
}

void BM_Api_InvoiceList(benchmark::State& state) {
    velk::test::ApiServer& api = server();
    std::size_t bytes = 0;
    for (auto _ : state) {
        velk::http::Response r = api.get("/invoices");
        if (r.status != 200) {
            state.SkipWithError("GET /invoices did not answer 200");
            break;
        }
        bytes += r.body.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Api_InvoiceList)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
