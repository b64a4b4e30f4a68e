// The HTTP application on a loop-back port, as its clients meet it:
//   - GET /automation/status of a small company on one kept-alive connection: answer time (p50);
//   - the same from 8 clients at once, each on its own kept-alive connection: requests per second;
//   - one request while 64 other connections are open and idle: its answer time;
//   - GET /invoices (the whole list) over a register of 100 000 invoices: time to the first byte,
//     the whole answer, and how much the process's peak memory grew while it was served;
//   - GET /invoices asked by 8 clients at once (requests per second).
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/config.hpp"
#include "invoice_register.hpp"
#include "support/api_server.hpp"
#include "support/app_sandbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Drives the application's HTTP port with real client requests and reports latency, throughput and
// the memory growth of this process. The first call of world() builds the fixture that the
// benchmarks share: a big register, a small company and the server. Before its loop a benchmark
// picks the company whose data will be asked for, through world().activate, and opens its own
// client. The active company is shared state, so in the threaded runs one thread sets it for all.
constexpr long long kInvoices = 100000;
constexpr int kSmallCompanyInvoices = 20;

using Clock = std::chrono::steady_clock;

// Members are built in the order they are declared and destroyed in reverse, so the register is
// there before the server starts and goes only after the server has gone. Keep big above api.
struct World {
    velk::bench::InvoiceRegister big{kInvoices};
    long long small_company = 0;
    velk::test::ApiServer api;

    World() {
        small_company =
            big.box.add_company("5265877635", {.name = "Mała", .make_active = false})["id"].get<long long>();
        auto conn = velk::get_connection();
        // Every third invoice is an error: of the 20, numbers 3, 6, 9, 12, 15 and 18 get "error"
        // and the other 14 "accepted".
        for (int i = 1; i <= kSmallCompanyInvoices; ++i)
            conn.execute(
                "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status) "
                "VALUES (?, '5265877635', ?, 'nierozpoznany', ?, ?)",
                {"FV/" + std::to_string(i) + "/2026", small_company, "/data/" + std::to_string(i) + ".xml",
                 i % 3 ? "accepted" : "error"});
    }
    void activate(long long company_id) { velk::set_active_company(company_id); }
};

World& world() {
    // A function-local static is built once even when eight threads arrive together; the others
    // wait for the first. Filling the register is therefore paid by the first caller, before its
    // timed loop.
    static World w;
    return w;
}

// Each caller gets its own connection, which httplib opens with the first request, so the first
// sample of a client also contains the TCP connect.
std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", world().api.port());
    c->set_keep_alive(true);
    c->set_bearer_token_auth(velk::test::kApiToken);
    c->set_read_timeout(std::chrono::seconds(120));
    return c;
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is cut down, not
// interpolated: for 10 values and p = 0.9, 0.9 * 9 = 8.1 gives index 8, the ninth smallest. p must
// lie in 0..1; no samples give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The colon is part of the match, so a key cannot match a longer field name. stoll skips the
// padding and stops before the unit: "VmRSS:   2048 kB" gives 2048. A missing field gives 0.
long long status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
    return 0;
}

void BM_Api_Status_KeptAlive(benchmark::State& state) {
    world().activate(world().small_company);
    auto c = client();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = c->Get("/automation/status");
        // The sample is taken before the status check, so the checking is not in it; Get has
        // returned by then, with the whole body read.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r || r->status != 200) {
            state.SkipWithError("GET /automation/status did not answer 200");
            break;
        }
    }
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.SetItemsProcessed(state.iterations());
}
// Much of the work is waiting for the server, which CPU time of this thread would miss; hence real
// time.
BENCHMARK(BM_Api_Status_KeptAlive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Api_Status_8Clients(benchmark::State& state) {
    // The threads meet at a barrier where the loop begins, so the company is set before any of
    // them sends a timed request.
    if (state.thread_index() == 0) world().activate(world().small_company);
    auto c = client();
    for (auto _ : state) {
        auto r = c->Get("/automation/status");
        if (!r || r->status != 200) {
            state.SkipWithError("GET /automation/status did not answer 200");
            break;
        }
    }
    // Each thread reports its own iterations and the library adds them up, so the rate is that of
    // all eight clients together.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Api_Status_8Clients)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// 64 connections that connect and say nothing, then one real request on a new connection.
void BM_Api_Status_Beside64IdleConnections(benchmark::State& state) {
    world().activate(world().small_company);
    std::vector<double> ms;
    for (auto _ : state) {
        std::vector<int> idle;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(world().api.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // Only descriptors that connected are kept, and they stay open until the answer has
            // been timed.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
            else ::close(fd);
        }
        // Created after the idle connections, so its request has to get through while they are
        // already there. The connect is part of the time.
        auto c = client();
        const auto start = Clock::now();
        auto r = c->Get("/automation/status");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Closed before the status check, so leaving the loop on an error leaks no descriptors.
        for (int fd : idle) ::close(fd);
        if (!r || r->status != 200) {
            state.SkipWithError("GET /automation/status did not answer 200");
            break;
        }
    }
    // With three iterations p = 1.0 picks index 2, the slowest; one stalled request is enough to
    // show.
    state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_Api_Status_Beside64IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Peak memory is measured from a reset high-water mark (Linux clear_refs "5"), so each request
// shows only its own growth; the answer is read and dropped piece by piece.
void BM_Api_InvoiceList_100k_Memory(benchmark::State& state) {
    world().activate(world().big.company_id);
    auto c = client();
    std::vector<double> first_byte_ms, growth_mib;
    std::size_t bytes = 0;
    for (auto _ : state) {
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // Read after the reset, when the high-water mark has just dropped to the memory in use, so
        // both figures start from the same level.
        const long long rss_before = status_kib("VmRSS");
        const auto start = Clock::now();
        bool first = true;
        std::size_t got = 0;
        // The receiver gets the body in pieces and keeps only their length, so the client does not
        // add a copy of the list to the measured memory. Returning false would cancel the request.
        auto r = c->Get("/invoices", [&](const char*, std::size_t n) {
            if (first) {
                first_byte_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                first = false;
            }
            got += n;
            return true;
        });
        if (!r || r->status != 200) {
            state.SkipWithError("GET /invoices did not answer 200");
            break;
        }
        bytes += got;
        // Both values are in KiB: a mark of 307200 over a start of 204800 is a growth of 100 MiB.
        growth_mib.push_back(static_cast<double>(status_kib("VmHWM") - rss_before) / 1024.0);
    }
    state.counters["first_byte_ms"] = percentile(first_byte_ms, 0.5);
    state.counters["peak_growth_MiB"] = percentile(growth_mib, 1.0);
    // The average size of one answer in decimal megabytes (1e6 bytes), unlike the memory counter,
    // which is in MiB.
    state.counters["answer_MB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1e6;
}
BENCHMARK(BM_Api_InvoiceList_100k_Memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Api_InvoiceList_100k_8Clients(benchmark::State& state) {
    // As in the status run, one thread chooses the company for all before the loop's barrier lets
    // them go.
    if (state.thread_index() == 0) world().activate(world().big.company_id);
    auto c = client();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t got = 0;
        auto r = c->Get("/invoices", [&](const char*, std::size_t n) {
            got += n;
            return true;
        });
        if (!r || r->status != 200) {
            state.SkipWithError("GET /invoices did not answer 200");
            break;
        }
        bytes += got;
    }
    state.SetItemsProcessed(state.iterations());
    // Summed over the threads like the items, which gives the total bytes per second next to the
    // requests per second.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Api_InvoiceList_100k_8Clients)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
