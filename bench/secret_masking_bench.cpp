// The support report's masking over large texts: its time grows with the text's length, not its
// square, whatever the text holds. Each kind at 1 MB and 10 MB, masked whole (the limit set to the
// text's length), and at 10 MB once more with the report's limit (100 000 characters), where only
// what is sent is read:
//   - ordinary log text (lines of actions, statuses, addresses and JSON answers, a key word and
//     its value now and then);
//   - "://" repeated, one line;
//   - a JSON array of small objects;
//   - one JSON object of many members;
//   - ordinary log text with the held values of 200 companies looked for (their tokens, parts of
//     them, certificate passwords and service keys planted here and there);
//   - "token_" repeated on one line, and lines of key words and separators.
#include "app/updates/secret_masking.hpp"
#include "app/updates/support_client.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMegabyte = 1u << 20;

std::string ordinary_log(std::size_t size) {
    static const char* const lines[] = {
        "[2026-12-19 08:00:01] invoice_send / sent\n",
        "[2026-12-19 08:00:02] POST https://ksef-test.mf.gov.pl/api/v2/sessions/online?x=1 -> 201\n",
        R"({"referenceNumber": "20261219-SE-2F1A9B7C3D-5E", "status": {"code": 200, "description": "Sesja otwarta"}})"
        "\n",
        "Zapisano fakturę FV/12/2026 w rejestrze, oddział WAW, plik C:\\TALVERON\\KSeF\\FV_12_2026.xml\n",
        "Błąd połączenia z serwerem: przekroczono czas oczekiwania (10 s), ponowienie za 30 s\n",
        "token=tajny-token-do-ukrycia dalej\n",
        "<Odpowiedz><Status>200</Status><Haslo>x</Haslo></Odpowiedz>\n",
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

std::string json_array_of_small_objects(std::size_t size) {
    std::string out = "[";
    for (long n = 0; out.size() + 80 < size; ++n)
        out += R"({"id": )" + std::to_string(n) + R"(, "status": "ok", "nip": "5260250274", "password": "x"}, )";
    return out + R"({"id": 0}])";
}

std::string json_object_of_many_members(std::size_t size) {
    std::string out = "{";
    for (long n = 0; out.size() + 40 < size; ++n)
        out += "\"pole_" + std::to_string(n) + "\": " + (n % 7 ? "\"wartość\", " : "\"token\", ");
    return out + R"("name": "KSEF_TOKEN", "value": "x"})";
}

// Two hundred companies: a KSeF token, a certificate password and a service key each.
struct Companies {
    velk::HeldSecretValues held;
    std::vector<std::string> planted;
};

const Companies& companies() {
    static const Companies c = [] {
        Companies out;
        std::mt19937 rng(200);
        auto hex = [&](std::size_t n) {
            std::string s;
            for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
            return s;
        };
        for (int n = 0; n < 200; ++n) {
            const std::string token = "20261219-EC-" + hex(10) + "-5E|nip-" + std::to_string(5260000000 + n) + "|" + hex(32);
            out.held.add_ksef_token(token);
            out.held.add("Cert#Hasło-" + hex(8));
            out.held.add("LIC-" + hex(12));
            out.planted.push_back(token);
        }
        out.held.matcher();  // built once, as a report builds it before its texts
        return out;
    }();
    return c;
}

std::string log_with_held_values(std::size_t size) {
    std::string out = ordinary_log(size);
    const auto& planted = companies().planted;
    for (std::size_t at = 1000, n = 0; at + 100 < out.size(); at += 50000, ++n) out.replace(at, 73, planted[n % planted.size()]);
    return out;
}

void run(benchmark::State& state, const std::string& text, std::size_t limit, const velk::HeldSecretValues* held = nullptr) {
    for (auto _ : state) {
        std::string out = velk::mask_secrets(text, limit, held);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Each kind: range(0) megabytes; range(1) 1 for the report's limit, 0 for the whole text.
template <std::string (*Make)(std::size_t)>
void kind(benchmark::State& state) {
    const std::string text = Make(static_cast<std::size_t>(state.range(0)) * kMegabyte);
    run(state, text, state.range(1) ? velk::SUPPORT_LOG_LIMIT : text.size());
}

std::string scheme_runs(std::size_t size) { return repeated("://", size); }
std::string token_run(std::size_t size) { return repeated("token_", size); }
std::string key_word_lines(std::size_t size) {
    return repeated("token: password= secret:apikey=haslo: totp= authorization:\nklucz API = pwd:\n\"passwd\":\n"
                    "hasło - x\tSekret (y) --token z <Token>w</Token>\n",
                    size);
}

void BM_HeldValuesOf200Companies(benchmark::State& state) {
    const std::string text = log_with_held_values(static_cast<std::size_t>(state.range(0)) * kMegabyte);
    run(state, text, state.range(1) ? velk::SUPPORT_LOG_LIMIT : text.size(), &companies().held);
}

#define VELK_KIND(name, make)                                                                       \
    void name(benchmark::State& state) { kind<make>(state); }                                      \
    BENCHMARK(name)->Args({1, 0})->Args({4, 0})->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond)->Iterations(5)

VELK_KIND(BM_OrdinaryLog, ordinary_log);
VELK_KIND(BM_SchemeRuns, scheme_runs);
VELK_KIND(BM_JsonArrayOfSmallObjects, json_array_of_small_objects);
VELK_KIND(BM_JsonObjectOfManyMembers, json_object_of_many_members);
VELK_KIND(BM_TokenRun, token_run);
VELK_KIND(BM_KeyWordLines, key_word_lines);
BENCHMARK(BM_HeldValuesOf200Companies)->Args({1, 0})->Args({4, 0})->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond)->Iterations(5);

// Building the 200 companies' automaton, as each report does once.
void BM_HeldValuesOf200CompaniesBuild(benchmark::State& state) {
    for (auto _ : state) {
        velk::HeldSecretValues held;
        std::mt19937 rng(200);
        for (int n = 0; n < 200; ++n) {
            held.add_ksef_token("20261219-EC-" + std::to_string(rng()) + "-5E|nip-" + std::to_string(5260000000 + n) + "|" +
                                std::to_string(rng()) + std::to_string(rng()) + std::to_string(rng()));
            held.add("Cert#Hasło-" + std::to_string(rng()));
            held.add("LIC-" + std::to_string(rng()));
        }
        benchmark::DoNotOptimize(&held.matcher());
    }
}
BENCHMARK(BM_HeldValuesOf200CompaniesBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
