// One inbox pass of 200 invoices against the in-process fake KSeF with zero waits: the KSeF
// requests each invoice costs and the time each invoice takes through the whole road
// (registration, schema checks, authentication, session, encrypted send, status, UPO, moves).
// Per invoice it also prints the KSeF requests by route, new connections and TLS handshakes,
// SQLite connections opened, statements prepared and commits, fsync/fdatasync calls, XML
// parses and CPU time; once trusting the fake's own CA alone, once the system CA bundle (what
// production trusts) with the fake's CA added.
// BM_InboxPassMemory: the peak resident memory of one long pass (1 000 and 10 000 invoices) with
// the fake KSeF in a process of its own (the fake_ksef program), so only the program's own
// memory is measured.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <utility>

#include "app/sending/automation.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "common/http.hpp"
#include "common/xml.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

using namespace velk;

// fsync and fdatasync of the whole process (SQLite calls them through the dynamic linker, so
// these definitions see every call), passed on to the C library's own.
namespace {
std::atomic<long long> fsync_calls{0};
std::atomic<long long> fdatasync_calls{0};
}  // namespace

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    fsync_calls.fetch_add(1, std::memory_order_relaxed);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    fdatasync_calls.fetch_add(1, std::memory_order_relaxed);
    return real(fd);
}

namespace {

std::string invoice_xml(int n) {
    std::string xml = test::read_text(test::source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    const std::string from = "<P_2>FV/12/2026</P_2>";
    xml.replace(xml.find(from), from.size(), "<P_2>FV/" + std::to_string(n) + "/2026</P_2>");
    return xml;
}

// The sandbox's company (KSeF token login) with `invoices` invoice files in its inbox; its folders.
Record company_with_inbox(test::AppSandbox& box, int invoices) {
    test::AppSandbox::CompanyOptions options;
    options.token = "token-firmy";
    Record paths = company_paths(box.add_company("5260250274", options));
    for (int i = 0; i < invoices; ++i)
        test::write_text(std::filesystem::path(text_of(paths, "inbox")) / ("FV_" + std::to_string(100000 + i) + ".xml"),
                         invoice_xml(i + 1));
    return paths;
}

// A pass over the company's inbox of at most `limit` files, with no waits between status checks.
InboxOptions pass_options(const Record& paths, int limit) {
    InboxOptions o;
    o.inbox_dir = text_of(paths, "inbox");
    o.processed_dir = text_of(paths, "processed");
    o.failed_dir = text_of(paths, "failed");
    o.limit = limit;
    o.send.poll_interval_seconds = 0;
    return o;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// User and system time of the calling thread, in ms.
std::pair<double, double> thread_user_system_ms() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3, ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3};
}

double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// "/v2/sessions/online/20260101-SO-.../invoices" -> "/v2/sessions/online/{ref}/invoices"
std::string route_of(const test::LoggedRequest& r) {
    static const std::regex reference("/[0-9]{8}-[A-Z]{2}-[0-9A-F-]+");
    return r.method + " " + std::regex_replace(r.path, reference, "/{ref}");
}

// Arg 0: invoices; arg 1: 0 = the fake's CA alone, 1 = the system bundle plus the fake's CA.
void BM_InboxPass(benchmark::State& state) {
    const int invoices = static_cast<int>(state.range(0));
    const bool system_bundle = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::FakeKsef fake;
        test::TempDir bundle_dir;
        std::filesystem::path ca = fake.ca_file();
        if (system_bundle) {
            ca = bundle_dir.path() / "system_and_fake_ca.pem";
            test::write_text(ca, test::read_text("/etc/ssl/certs/ca-certificates.crt") + "\n" + test::read_text(fake.ca_file()));
        }
        ::setenv("VELK_KSEF_API_URL_TEST", fake.base_url().c_str(), 1);
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
        test::AppSandbox box{{{"FA3_XSD_PATH", (test::source_dir() / "schemas" / "fa3.xsd").string()}}};
        Record paths = company_with_inbox(box, invoices);
        KsefAutomation automation;
        // For a crash check: every event of the pass appended to this file as it happens (one
        // write each, so a killed process leaves every line it had reached), after the database's name.
        if (const char* log = std::getenv("VELK_BENCH_EVENT_LOG"); log && *log) {
            int fd = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) state.SkipWithError("cannot open the event log");
            std::string head = "database\t" + std::filesystem::absolute(settings().text("database_path")).string() + "\n";
            if (::write(fd, head.data(), head.size()) < 0) state.SkipWithError("cannot write the event log");
            automation.progress_callback = [fd](const std::string& name, const std::string& status, const Record& payload) {
                std::string line = name + "\t" + status + "\t" + to_compact(payload) + "\n";
                if (::write(fd, line.data(), line.size()) < 0) std::abort();
            };
        }
        automation.sleeper = [](double) {};
        automation.auth_poll_interval_seconds = 0;
        const InboxOptions o = pass_options(paths, invoices);
        fake.clear_requests();
        const http::TransportCounts http0 = http::transport_counts();
        const DbCounts db0 = db_counts();
        const long long parses0 = xml::parse_count();
        const long long fsync0 = fsync_calls.load(), fdatasync0 = fdatasync_calls.load();
        const double thread0 = thread_cpu_ms(), process0 = process_cpu_ms();
        const auto [user0, system0] = thread_user_system_ms();
        state.ResumeTiming();

        InboxCycleResult cycle = automation.process_inbox_once(o);

        state.PauseTiming();
        const double thread_cpu = thread_cpu_ms() - thread0, process_cpu = process_cpu_ms() - process0;
        const auto [user1, system1] = thread_user_system_ms();
        const http::TransportCounts http1 = http::transport_counts();
        const DbCounts db1 = db_counts();
        int ok = 0;
        for (const auto& r : cycle.results) ok += r.ok ? 1 : 0;
        if (ok != invoices) state.SkipWithError("not every invoice was accepted");
        const double n = invoices;
        std::map<std::string, int> routes;
        for (const auto& r : fake.requests()) ++routes[route_of(r)];
        std::printf("\n%s CA, per invoice in a pass of %d:\n", system_bundle ? "system bundle +" : "test", invoices);
        for (const auto& [route, count] : routes) std::printf("  %-60s %6.2f\n", route.c_str(), count / n);
        std::printf("  %-60s %6.2f\n", "KSeF requests (all)", static_cast<double>(fake.requests().size()) / n);
        std::printf("  %-60s %6.2f\n", "new connections", (http1.connections - http0.connections) / n);
        std::printf("  %-60s %6.2f\n", "TLS handshakes", (http1.tls_handshakes - http0.tls_handshakes) / n);
        std::printf("  %-60s %6.2f\n", "SQLite connections opened", (db1.connections_opened - db0.connections_opened) / n);
        std::printf("  %-60s %6.2f\n", "SQLite statements prepared", (db1.statements_prepared - db0.statements_prepared) / n);
        std::printf("  %-60s %6.2f\n", "SQLite commits", (db1.commits - db0.commits) / n);
        std::printf("  %-60s %6.2f\n", "fsync calls", (fsync_calls.load() - fsync0) / n);
        std::printf("  %-60s %6.2f\n", "fdatasync calls", (fdatasync_calls.load() - fdatasync0) / n);
        std::printf("  %-60s %6.2f\n", "XML parses", (xml::parse_count() - parses0) / n);
        std::printf("  %-60s %6.2f\n", "CPU ms, the program (the thread running the pass)", thread_cpu / n);
        std::printf("  %-60s %6.2f\n", "  of which in the program's own code and libraries", (user1 - user0) / n);
        std::printf("  %-60s %6.2f\n", "  of which in the kernel (files, syncs, sockets)", (system1 - system0) / n);
        std::printf("  %-60s %6.2f\n", "CPU ms, whole process (with the in-process fake)", process_cpu / n);
        std::fflush(stdout);
        state.counters["invoices"] = invoices;
        state.counters["requests_per_invoice"] = static_cast<double>(fake.requests().size()) / invoices;
        state.counters["tls_per_invoice"] = (http1.tls_handshakes - http0.tls_handshakes) / n;
        state.counters["cpu_ms_per_invoice"] = thread_cpu / n;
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
        return automation.process_inbox_once(pass_options(paths, limit));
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

// Resident memory of this process from /proc/self/status: "VmRSS" now, "VmHWM" its peak, in MB.
double status_mb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    return 0;
}

// Starts the peak ("VmHWM") again from the memory in use now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The fake_ksef program of the test build, serving until it is stopped.
class FakeKsefProcess {
public:
    FakeKsefProcess() {
        const std::string out = (dir_.path() / "out.txt").string();
        std::string cmd = (test::binary_dir() / "fake_ksef").string() + " --port 0 --data-dir " +
                          dir_.path().string() + " > " + out + " 2>&1 & echo $!";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p || std::fscanf(p, "%d", &pid_) != 1) throw std::runtime_error("fake_ksef did not start");
        ::pclose(p);
        std::string text;
        for (int i = 0; i < 600 && text.find("ca_file=") == std::string::npos; ++i) {
            ::usleep(50 * 1000);
            // The shell may answer with the pid before the program's output file is there.
            if (std::filesystem::exists(out)) text = test::read_text(out);
        }
        auto value = [&](const std::string& key) {
            auto a = text.find(key + "=");
            if (a == std::string::npos) throw std::runtime_error("fake_ksef: " + text);
            auto b = text.find('\n', a);
            return text.substr(a + key.size() + 1, b - a - key.size() - 1);
        };
        base_url_ = value("base_url");
        ca_file_ = value("ca_file");
    }
    ~FakeKsefProcess() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    FakeKsefProcess(const FakeKsefProcess&) = delete;
    FakeKsefProcess& operator=(const FakeKsefProcess&) = delete;
    const std::string& base_url() const { return base_url_; }
    const std::string& ca_file() const { return ca_file_; }

private:
    test::TempDir dir_;
    int pid_ = 0;
    std::string base_url_, ca_file_;
};

// Arg 0: invoices of the pass.
void BM_InboxPassMemory(benchmark::State& state) {
    const int invoices = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        FakeKsefProcess fake;
        ::setenv("VELK_KSEF_API_URL_TEST", fake.base_url().c_str(), 1);
        ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
        test::AppSandbox box{{{"FA3_XSD_PATH", (test::source_dir() / "schemas" / "fa3.xsd").string()}}};
        Record paths = company_with_inbox(box, invoices);
        KsefAutomation automation;
        automation.sleeper = [](double) {};
        automation.auth_poll_interval_seconds = 0;
        const InboxOptions o = pass_options(paths, invoices);
        const double before = status_mb("VmRSS");
        reset_peak();
        state.ResumeTiming();

        InboxCycleResult cycle = automation.process_inbox_once(o);

        state.PauseTiming();
        const double peak = status_mb("VmHWM");
        int ok = 0;
        for (const auto& r : cycle.results) ok += r.ok ? 1 : 0;
        if (ok != invoices) state.SkipWithError("not every invoice was accepted");
        std::printf("\npass of %d invoices, fake KSeF in its own process: RSS before %.1f MB, peak %.1f MB "
                    "(%.1f KB per invoice above the start)\n",
                    invoices, before, peak, (peak - before) * 1024.0 / invoices);
        std::fflush(stdout);
        state.counters["rss_before_mb"] = before;
        state.counters["peak_rss_mb"] = peak;
        state.counters["kb_per_invoice"] = (peak - before) * 1024.0 / invoices;
        ::unsetenv("VELK_KSEF_API_URL_TEST");
        ::unsetenv("SSL_CERT_FILE");
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_RequestsPerInvoice)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassUnderProductionLimits)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_InboxPass)
    ->ArgNames({"invoices", "system_ca"})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InboxPassMemory)
    ->ArgNames({"invoices"})
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_MAIN();
