// One inbox pass of 200 invoices against the in-process fake KSeF with zero waits: the KSeF
// requests each invoice costs and the time each invoice takes through the whole road
// (registration, schema checks, authentication, session, encrypted send, status, UPO, moves).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "app/automation.hpp"
#include "app/company_profiles.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

using namespace velk;

namespace {

std::string invoice_xml(int n) {
    std::string xml = test::read_text(test::source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    const std::string from = "<P_2>FV/12/2026</P_2>";
    xml.replace(xml.find(from), from.size(), "<P_2>FV/" + std::to_string(n) + "/2026</P_2>");
    return xml;
}

void BM_InboxPass200(benchmark::State& state) {
    const int invoices = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::FakeKsef fake;
        ::setenv("VELK_KSEF_API_URL_TEST", fake.base_url().c_str(), 1);
        ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
        test::AppSandbox box{{{"FA3_XSD_PATH", (test::source_dir() / "schemas" / "fa3.xsd").string()}}};
        test::AppSandbox::CompanyOptions options;
        options.token = "token-firmy";
        Record company = box.add_company("5260250274", options);
        Record paths = company_paths(company);
        for (int i = 0; i < invoices; ++i)
            test::write_text(std::filesystem::path(text_of(paths, "inbox")) / ("FV_" + std::to_string(10000 + i) + ".xml"),
                             invoice_xml(i + 1));
        KsefAutomation automation;
        automation.sleeper = [](double) {};
        automation.auth_poll_interval_seconds = 0;
        InboxOptions o;
        o.inbox_dir = text_of(paths, "inbox");
        o.processed_dir = text_of(paths, "processed");
        o.failed_dir = text_of(paths, "failed");
        o.limit = invoices;
        o.send.poll_interval_seconds = 0;
        fake.clear_requests();
        state.ResumeTiming();

        InboxCycleResult cycle = automation.process_inbox_once(o);

        state.PauseTiming();
        int ok = 0;
        for (const auto& r : cycle.results) ok += r.ok ? 1 : 0;
        if (ok != invoices) state.SkipWithError("not every invoice was accepted");
        state.counters["invoices"] = invoices;
        state.counters["requests_per_invoice"] = static_cast<double>(fake.requests().size()) / invoices;
        state.counters["per_invoice"] = benchmark::Counter(invoices, benchmark::Counter::kIsRate |
                                                                         benchmark::Counter::kInvert);
        ::unsetenv("VELK_KSEF_API_URL_TEST");
        ::unsetenv("SSL_CERT_FILE");
        state.ResumeTiming();
    }
}

// Invoices of one pass, with the KSeF requests counted after a first pass that stored the keys.
struct PassWorld {
    test::FakeKsef fake;
    std::unique_ptr<test::AppSandbox> box;
    Record paths;

    PassWorld() {
        ::setenv("VELK_KSEF_API_URL_TEST", fake.base_url().c_str(), 1);
        ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
        box = std::make_unique<test::AppSandbox>(
            std::map<std::string, std::string>{{"FA3_XSD_PATH", (test::source_dir() / "schemas" / "fa3.xsd").string()}});
        test::AppSandbox::CompanyOptions options;
        options.token = "token-firmy";
        paths = company_paths(box->add_company("5260250274", options));
    }
    ~PassWorld() {
        ::unsetenv("VELK_KSEF_API_URL_TEST");
        ::unsetenv("SSL_CERT_FILE");
    }
    void drop(int first, int count) {
        for (int i = first; i < first + count; ++i)
            test::write_text(std::filesystem::path(text_of(paths, "inbox")) / ("FV_" + std::to_string(10000 + i) + ".xml"),
                             invoice_xml(i + 1));
    }
    InboxCycleResult pass(KsefAutomation& automation, int limit) {
        InboxOptions o;
        o.inbox_dir = text_of(paths, "inbox");
        o.processed_dir = text_of(paths, "processed");
        o.failed_dir = text_of(paths, "failed");
        o.limit = limit;
        o.send.poll_interval_seconds = 0;
        return automation.process_inbox_once(o);
    }
};

// KSeF requests each invoice of a 10-invoice pass costs (keys already stored).
void BM_RequestsPerInvoice(benchmark::State& state) {
    const int invoices = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        PassWorld w;
        KsefAutomation automation;
        automation.sleeper = [](double) {};
        automation.auth_poll_interval_seconds = 0;
        w.drop(0, 1);
        w.pass(automation, 1);
        w.drop(1, invoices);
        w.fake.clear_requests();
        state.ResumeTiming();
        InboxCycleResult cycle = w.pass(automation, invoices);
        state.PauseTiming();
        int ok = 0;
        for (const auto& r : cycle.results) ok += r.ok ? 1 : 0;
        if (ok != invoices) state.SkipWithError("not every invoice was accepted");
        state.counters["requests_per_invoice"] = static_cast<double>(w.fake.requests().size()) / invoices;
        state.ResumeTiming();
    }
}

// One pass of 40 invoices against KSeF's production request limits (x-rate-limits), with real
// waits: how many 429 answers it provokes, and how many invoices it finished.
void BM_PassUnderProductionLimits(benchmark::State& state) {
    const int invoices = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        PassWorld w;
        KsefAutomation automation;
        automation.sleeper = [](double seconds) {
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        automation.auth_poll_interval_seconds = 0;
        w.drop(0, invoices);
        w.fake.set_production_rate_limits(true);
        state.ResumeTiming();
        InboxCycleResult cycle = w.pass(automation, invoices);
        state.PauseTiming();
        int accepted = 0;
        for (const auto& inv : w.fake.invoices()) accepted += inv.ksef_number.empty() ? 0 : 1;
        state.counters["answers_429"] = w.fake.answers_with_status(429);
        state.counters["accepted"] = accepted;
        state.counters["requests"] = static_cast<double>(w.fake.requests().size());
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_RequestsPerInvoice)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassUnderProductionLimits)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_InboxPass200)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
