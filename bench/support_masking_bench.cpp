// The support report's masking over large texts: its time grows with the text's length, not its
// square, whatever the text holds.
//   - 10 MB of ordinary log text (lines of actions, statuses, addresses and JSON answers, a key
//     word and its value now and then);
//   - 10 MB of "token_" repeated, one line with no separator;
//   - 10 MB of lines of key words and separators ("token: password= secret:" and the like);
//   - 10 MB of lines with a key word and no separator, one separator at the very end;
//   - the same key-word lines at 1, 2.5, 5 and 10 MB, so the growth shows (a time per byte that
//     stays level).
// The masking of `sanitize_diagnostic_text` is timed, without the cut (the limit is the length).
#include "app/updates/support_client.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace {

constexpr std::size_t kTenMegabytes = 10u << 20;

std::string ordinary_log(std::size_t size) {
    static const char* const lines[] = {
        "[2026-12-19 08:00:01] invoice_send / sent\n",
        "[2026-12-19 08:00:02] POST https://ksef-test.mf.gov.pl/api/v2/sessions/online?x=1 -> 201\n",
        R"({"referenceNumber": "20261219-SE-2F1A9B7C3D-5E", "status": {"code": 200, "description": "Sesja otwarta"}})"
        "\n",
        "Zapisano fakturę FV/12/2026 w rejestrze, oddział WAW, plik C:\\TALVERON\\KSeF\\FV_12_2026.xml\n",
        "Błąd połączenia z serwerem: przekroczono czas oczekiwania (10 s), ponowienie za 30 s\n",
        "token=tajny-token-do-ukrycia dalej\n",
        "UPO pobrano: 20261219-EE-1234567890-AB, numer KSeF 5260250274-20261219-0102030405-6F\n",
    };
    std::mt19937 rng(20261219);
    std::string out;
    out.reserve(size + 200);
    while (out.size() < size) out += lines[rng() % std::size(lines)];
    out.resize(size);
    return out;
}

std::string repeated(const std::string& piece, std::size_t size) {
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

std::string key_word_lines(std::size_t size) {
    return repeated("token: password= secret:apikey=haslo: totp= authorization:\nklucz API = pwd:\n\"passwd\":\n", size);
}

void run(benchmark::State& state, const std::string& text) {
    const velk::Record value(text);
    for (auto _ : state) {
        std::string out = velk::sanitize_diagnostic_text(value, text.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_OrdinaryLog10MB(benchmark::State& state) {
    static const std::string text = ordinary_log(kTenMegabytes);
    run(state, text);
}
BENCHMARK(BM_OrdinaryLog10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TokenRun10MB(benchmark::State& state) {
    static const std::string text = repeated("token_", kTenMegabytes);
    run(state, text);
}
BENCHMARK(BM_TokenRun10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KeyWordLines10MB(benchmark::State& state) {
    static const std::string text = key_word_lines(kTenMegabytes);
    run(state, text);
}
BENCHMARK(BM_KeyWordLines10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lines that hold key words and no separator, one separator at the very end.
void BM_KeyWordsWithoutSeparator10MB(benchmark::State& state) {
    static const std::string text = repeated("Token KSeF wygasł\n", kTenMegabytes - 1) + ":";
    run(state, text);
}
BENCHMARK(BM_KeyWordsWithoutSeparator10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The growth: the same lines at a quarter, half and the whole of the size.
void BM_KeyWordLinesBySize(benchmark::State& state) {
    const std::string text = key_word_lines(static_cast<std::size_t>(state.range(0)) << 10);
    run(state, text);
}
BENCHMARK(BM_KeyWordLinesBySize)->Arg(1024)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TokenRunBySize(benchmark::State& state) {
    const std::string text = repeated("token_", static_cast<std::size_t>(state.range(0)) << 10);
    run(state, text);
}
BENCHMARK(BM_TokenRunBySize)->Arg(1024)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
