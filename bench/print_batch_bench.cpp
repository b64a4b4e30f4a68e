// Printing selected invoices: 100 invoices (1 to 3 pages each) gathered into one PDF, against
// 100 PDFs written one by one. The batch should cost no more than the single PDFs plus 10 %.
// (The window's side, the event loop staying free while the batch renders on its worker, is
// measured by the desktop test PrintingManyInvoicesRendersOffTheTkThread.)
#include "inbox_gui/documents/document_pdfs.hpp"
#include "support/documents.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace docs = velk::gui::documents;

struct Invoices {
    velk::test::TempDir dir;
    std::vector<std::filesystem::path> files;
    Invoices() {
        for (int i = 0; i < 100; ++i) {
            velk::test::Fa3Invoice f;
            f.number = "FV/" + std::to_string(i + 1) + "/2026";
            f.lines.clear();
            // 1 to 3 pages: 5, 40 or 75 lines.
            for (int n = 0; n < 5 + 35 * (i % 3); ++n) {
                velk::test::Fa3Line l;
                l.name = "Pozycja " + std::to_string(n + 1) + " — usługa księgowa";
                f.lines.push_back(l);
            }
            files.push_back(dir / ("f" + std::to_string(i) + ".xml"));
            velk::test::write_text(files.back(), velk::test::fa3_xml(f));
        }
    }
};

Invoices& invoices() {
    static Invoices all;
    return all;
}

velk::Record record(int i) { return {{"id", i + 1}, {"send_environment", "test"}, {"branch", "waw"}}; }
std::string no_number(const velk::Record&) { return {}; }

void BM_Print100_OneByOne(benchmark::State& state) {
    auto& all = invoices();
    for (auto _ : state)
        for (int i = 0; i < 100; ++i) docs::export_invoice_pdf_file(all.files[i], record(i), no_number, nullptr, all.dir / "pdf");
}
BENCHMARK(BM_Print100_OneByOne)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Print100_Batch(benchmark::State& state) {
    auto& all = invoices();
    for (auto _ : state) {
        std::vector<velk::pdf::Block> story;
        for (int i = 0; i < 100; ++i) docs::export_invoice_pdf_file(all.files[i], record(i), no_number, &story, all.dir / "pdf");
        velk::pdf::Document doc;
        doc.page = docs::invoice_page();
        doc.blocks = std::move(story);
        velk::pdf::render(doc, all.dir / "wydruk.pdf");
    }
}
BENCHMARK(BM_Print100_Batch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
