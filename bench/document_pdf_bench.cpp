// Rendering the documents sent to customers: the invoice PDF of 300 lines with its KSeF QR code,
// and the UPO PDF.
#include "app/documents/reporting.hpp"
#include "support/documents.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

namespace {

// Times the two PDF exports from XML on disk to a PDF on disk. Each benchmark prepares its input
// once, before the loop, and then writes to the same output path again and again, so file reading
// and writing count but the preparation does not.
void BM_InvoicePdf300Lines(benchmark::State& state) {
    velk::test::TempDir dir;
    velk::test::Fa3Invoice f;
    // Drops whatever lines the sample invoice starts with, so exactly the 300 added below remain.
    f.lines.clear();
    for (int i = 1; i <= 300; ++i) {
        velk::test::Fa3Line l;
        l.name = "Pozycja faktury numer " + std::to_string(i) + " — usługa księgowa";
        l.net = std::to_string(i) + ".00";
        f.lines.push_back(l);
    }
    const auto xml = dir / "invoice.xml";
    velk::test::write_text(xml, velk::test::fa3_xml(f));
    const velk::Record metadata = {{"send_environment", "test"}, {"ksef_number", "5260250274-20260202-0102030405-AB"}};
    for (auto _ : state) velk::reporting::export_invoice_pdf(xml, dir / "invoice.pdf", metadata);
}
BENCHMARK(BM_InvoicePdf300Lines)->Unit(benchmark::kMillisecond);

// The input is a fixture from the source tree; only the output goes to the temporary folder.
void BM_UpoPdf(benchmark::State& state) {
    velk::test::TempDir dir;
    const auto upo = velk::test::source_dir() / "tests/fixtures/upo_sample.xml";
    const velk::Record invoice = {{"invoice_number", "FV/12/2026"}, {"status", "upo_downloaded"}};
    for (auto _ : state) velk::reporting::export_upo_pdf(upo, dir / "upo.pdf", invoice);
}
BENCHMARK(BM_UpoPdf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
