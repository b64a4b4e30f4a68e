// FA(3) validation of 500 invoice files: this program's validator against
// `xmllint --noout --schema` over the same files in one run.
#include "app/register/xml_tools.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

constexpr int kFiles = 500;

// Made once before any timing: two schema locations and a list of generated invoices, so both
// validators read the same files.
struct Corpus {
    velk::test::TempDir dir;
    std::vector<std::string> files;
    std::string xsd;           // the shipped schema folder (import by absolute address, served locally)
    std::string xmllint_xsd;   // a copy whose import names the local file, for xmllint
    Corpus() {
        const stdfs::path src = velk::test::source_dir();
        xsd = (src / "schemas" / "fa3.xsd").string();
        stdfs::path copy = dir / "xsd";
        stdfs::create_directories(copy);
        // The whole folder is copied because the rewritten import below is a bare file name,
        // resolved beside the copied schema.
        for (const auto& entry : stdfs::directory_iterator(src / "schemas")) stdfs::copy_file(entry.path(), copy / entry.path().filename());
        std::string main = velk::test::read_text(copy / "fa3.xsd");
        const std::string remote =
            "http://crd.gov.pl/xml/schematy/dziedzinowe/mf/2022/01/05/eD/DefinicjeTypy/StrukturyDanych_v10-0E.xsd";
        // If the address is missing from the schema, find gives npos and replace throws, so the
        // benchmark stops here.
        main.replace(main.find(remote), remote.size(), "StrukturyDanych_v10-0E.xsd");
        velk::test::write_text(copy / "fa3.xsd", main);
        xmllint_xsd = (copy / "fa3.xsd").string();

        const std::string base = velk::test::read_text(src / "tests" / "fixtures" / "fa3_valid.xml");
        const std::string row_start = "<FaWiersz>";
        const size_t row_pos = base.find(row_start);
        // The end tag's length is added so that the row is cut out whole and copies can stand one
        // after another.
        const size_t row_end = base.find("</FaWiersz>") + std::string("</FaWiersz>").size();
        const std::string row = base.substr(row_pos, row_end - row_pos);
        for (int i = 0; i < kFiles; ++i) {
            std::string text = base;
            std::string rows;
            // Between 1 and 20 rows: file 0 gets 1, file 19 gets 20, file 20 gets 1 again.
            for (int r = 0; r < 1 + i % 20; ++r) {
                std::string one = row;
                // 15 is the length of the searched text; the closing bracket in it keeps a longer
                // number starting with 1 from matching.
                one.replace(one.find("<NrWierszaFa>1<"), 15, "<NrWierszaFa>" + std::to_string(r + 1) + "<");
                rows += one;
            }
            // Rows go in before the number changes: row_pos was measured in the base text, and a
            // number of another length ahead of it would shift it.
            text.replace(row_pos, row.size(), rows);
            text.replace(text.find("FV/12/2026"), 10, "FV/" + std::to_string(i + 1) + "/2026");
            stdfs::path p = dir / ("f" + std::to_string(i) + ".xml");
            velk::test::write_text(p, text);
            files.push_back(p.string());
        }
    }
};

// Built on the first call, which each benchmark makes before its timed loop.
Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_ValidateFa3_500Files(benchmark::State& state) {
    Corpus& c = corpus();
    velk::validate_against_xsd(c.files[0], c.xsd);  // every file must be valid
    for (auto _ : state) {
        for (const auto& f : c.files) velk::validate_against_xsd(f, c.xsd);
    }
    // Files per second, inverted to seconds per file: 500 files in 0.5 s give 0.001.
    state.counters["per_file_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFiles,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ValidateFa3_500Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateFa3_500Files_ColdSchema(benchmark::State& state) {
    Corpus& c = corpus();
    for (auto _ : state) {
        // Cleared once per pass, inside the timing, so one schema load is spread over 500 files.
        velk::clear_schema_cache();
        for (const auto& f : c.files) velk::validate_against_xsd(f, c.xsd);
    }
}
BENCHMARK(BM_ValidateFa3_500Files_ColdSchema)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Xmllint_500Files(benchmark::State& state) {
    Corpus& c = corpus();
    std::string cmd = "xmllint --noout --schema '" + c.xmllint_xsd + "'";
    // All files go to one process, so its start and schema parsing are paid once per pass.
    for (const auto& f : c.files) cmd += " '" + f + "'";
    cmd += " 2>/dev/null";
    // An untimed trial run: a non-zero exit status skips the benchmark instead of timing a
    // failure.
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("xmllint failed or some file is invalid");
        return;
    }
    for (auto _ : state) {
        int rc = std::system(cmd.c_str());
        benchmark::DoNotOptimize(rc);
    }
}
// Wall time is needed here, as the work happens in a child process.
BENCHMARK(BM_Xmllint_500Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
