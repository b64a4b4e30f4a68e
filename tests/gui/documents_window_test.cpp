// The documents area of the real main window under Xvfb: export → yes/no → opener, the text
// windows of the invoice, UPO and action-log previews, and printing the selected invoices on a
// worker behind a progress dialog (with the longest stall of the event loop reported).
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "support/documents.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

class DocumentsWindow : public ::testing::Test {
protected:
    AppSandbox sandbox;
    test::RecordingOpener opener{sandbox.root()};
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    std::unique_ptr<InboxGui> window;
    Record company;

    void SetUp() override { company = sandbox.add_company("5260250274", {.name = "Alfa"}); }
    void TearDown() override {
        if (window) pump_until(interp, [&] { return !list()._report_busy && !window->documents().printing(); });
    }
    long long add_invoice(const std::string& number, const std::string& upo = {}) {
        return add_invoice_of(company, number, upo);
    }
    // An invoice of `seller` (its NIP on the invoice) in its branch "waw".
    long long add_invoice_of(const Record& seller, const std::string& number, const std::string& upo = {}) {
        velk::test::Fa3Invoice f;
        f.number = number;
        f.seller_nip = text_of(seller, "nip");
        const auto xml = sandbox / ("xml/" + f.seller_nip + "_" + std::to_string(std::hash<std::string>{}(number)) + ".xml");
        std::filesystem::create_directories(xml.parent_path());
        velk::test::write_text(xml, velk::test::fa3_xml(f));
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, upo_path, "
            "send_environment) VALUES (?, ?, ?, 'waw', ?, 'accepted', ?, 'test')",
            {number, f.seller_nip, seller["id"], xml.string(), upo});
        return conn.query_one("SELECT last_insert_rowid() AS id")->value("id", 0LL);
    }
    // The PDF working folder of a company with its own TALVERON folder (the sandbox's erp/<NIP>).
    std::filesystem::path company_pdfs(const std::string& nip) { return sandbox / "erp" / nip / "KSEF" / "pdf"; }
    void open() {
        WindowOptions options = test::quiet_window_options(dialogs);
        options.auto_start_worker_ms = -1;  // no cycle of its own behind the test
        options.invoice_list.first_refresh_ms = 10;
        options.invoice_list.poll_ms = 10;
        options.invoice_list.refresh_idle_ms = 600000;
        window = std::make_unique<InboxGui>(interp, options);
        ASSERT_TRUE(pump_until(interp, [&] { return !list()._report_busy && interp.call({list().tree, "children", ""}) != ""; }));
    }
    InvoiceListArea& list() { return window->invoice_list(); }
    void select(const std::vector<std::string>& ids) {
        interp.call({list().tree, "selection", "set", tk::Arg(ids)});
        interp.update();
    }
    std::vector<std::string> opened() { return opener.opened(); }
    std::string text_of_window(const std::string& w) { return interp.call({w + ".frame.text", "get", "1.0", "end-1c"}); }
    std::vector<std::string> toplevels() {
        std::vector<std::string> out;
        const std::string list = interp.call({"winfo", "children", "."});
        for (int i = 0, n = std::stoi(interp.call({"llength", list})); i < n; ++i) {
            std::string w = interp.call({"lindex", list, i});
            if (w.rfind(".document_text", 0) == 0) out.push_back(w);
        }
        return out;
    }
    void screenshot(const std::string& name) { velk::test::screenshot(interp, name); }
};

}  // namespace

TEST_F(DocumentsWindow, ExportAsksAndOpensThroughTheDesktopOpener) {
    const long long id = add_invoice("FV/1/2026");
    open();
    select({std::to_string(id)});
    dialogs.yes_no_answers = {true};
    interp.call({list().operations_menu, "invoke", "Eksport PDF"});
    const auto pdf = company_pdfs("5260250274") / "waw" / "FV_1_2026_faktura.pdf";
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "yes_no");
    EXPECT_EQ(dialogs.calls[0].text, "Wygenerowano PDF:\n" + pdf.string() + "\n\nOtworzyć plik?");
    EXPECT_EQ(velk::test::qpdf_problems(pdf), "");
    ASSERT_TRUE(pump_until(interp, [&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], std::filesystem::canonical(pdf).string());
    window->context().log_pane._drain_log_queue();
    EXPECT_NE(interp.call({window->context().log_pane.log, "get", "1.0", "end"}).find("Eksport PDF faktury: " + pdf.string()), std::string::npos);

    // No: the PDF is written again, nothing opened. An opener that cannot be found: the PDF is
    // saved, only the opening failed.
    dialogs.calls.clear();
    dialogs.yes_no_answers = {false};
    interp.call({list().operations_menu, "invoke", "Eksport PDF"});
    EXPECT_EQ(dialogs.calls.size(), 1u);
    ::setenv("PATH", "/nonexistent", 1);
    dialogs.calls.clear();
    dialogs.yes_no_answers = {true};
    interp.call({list().operations_menu, "invoke", "Eksport PDF"});
    opener.first_on_path();
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].kind, "error");
    EXPECT_EQ(dialogs.calls[1].text.rfind("Zapisano PDF:\n" + pdf.string() + "\n\nNie udało się go otworzyć: ", 0), 0u)
        << dialogs.calls[1].text;
    EXPECT_EQ(opened().size(), 1u);

    // UPO: not yet downloaded; "Otwórz UPO" and "Eksport UPO PDF" say so in their own words.
    dialogs.calls.clear();
    interp.call({list().operations_menu, "invoke", "Otwórz UPO"});
    interp.call({list().operations_menu, "invoke", "Eksport UPO PDF"});
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].text, "Brak pliku do otwarcia.");
    EXPECT_EQ(dialogs.calls[1].text, "Ta faktura nie ma jeszcze pobranego UPO.");
}

// Two companies, each with an invoice of the same number in a branch of the same code: each
// window's "Eksport PDF" writes into its own company's PDF folder, so neither replaces the other's
// file; a company without working folders gets a folder of its own, named by its id.
TEST_F(DocumentsWindow, ExportedPdfsOfTwoCompaniesNeverShareAFile) {
    const Record beta = sandbox.add_company("5265877635", {.name = "Beta", .make_active = false});
    const Record gamma = sandbox.add_company("7777777777", {.name = "Gamma", .talveron_dir = "", .make_active = false});
    const struct {
        Record company;
        std::filesystem::path pdf;
    } cases[] = {
        {company, company_pdfs("5260250274") / "waw" / "FV_7_2026_faktura.pdf"},
        {beta, company_pdfs("5265877635") / "waw" / "FV_7_2026_faktura.pdf"},
        {gamma, std::filesystem::path("data/pdf") / ("firma_" + text_of(gamma, "id")) / "waw" / "FV_7_2026_faktura.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.company, "name"));
        const long long id = add_invoice_of(c.company, "FV/7/2026");
        if (window) pump_until(interp, [&] { return !list()._report_busy; });
        window.reset();
        set_active_company(c.company.value("id", 0LL), false);
        open();
        select({std::to_string(id)});
        dialogs.calls.clear();
        dialogs.yes_no_answers = {false};
        interp.call({list().operations_menu, "invoke", "Eksport PDF"});
        ASSERT_EQ(dialogs.calls.size(), 1u);
        EXPECT_EQ(dialogs.calls[0].text, "Wygenerowano PDF:\n" + c.pdf.string() + "\n\nOtworzyć plik?");
    }
    // Every file is there, each with its own seller's NIP; nothing went to the shared folder.
    for (const auto& c : cases) {
        ASSERT_TRUE(std::filesystem::exists(c.pdf)) << c.pdf;
        EXPECT_NE(velk::test::pdf_text(c.pdf).find("NIP: " + text_of(c.company, "nip")), std::string::npos) << c.pdf;
    }
    EXPECT_FALSE(std::filesystem::exists("data/pdf/waw"));
}

// An opener that finds no program for the file (xdg-open's exit 3) ends after the action has
// returned: the event loop runs on while it is waited for, and then a box says in Polish that
// the file could not be opened and where it is.
TEST_F(DocumentsWindow, AnOpenerWithNoProgramIsToldWithWhereTheFileIs) {
    const long long id = add_invoice("FV/3/2026");
    open();
    select({std::to_string(id)});
    // The opener notes its path, then stays until the test lets it go, and ends with 3.
    const auto latch = sandbox / "let_opener_go";
    velk::test::write_text(sandbox.root() / "bin" / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (sandbox.root() / "opened.txt").string() +
                               "'\ni=0\nwhile [ ! -e '" + latch.string() + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nexit 3\n");
    std::filesystem::permissions(sandbox.root() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    dialogs.calls.clear();
    interp.call({list().operations_menu, "invoke", "Otwórz XML"});
    // The action has returned with the opener still running; the Tk thread goes on meanwhile.
    ASSERT_TRUE(pump_until(interp, [&] { return opened().size() == 1; }));
    interp.update();
    EXPECT_TRUE(dialogs.calls.empty());
    velk::test::write_text(latch, "");
    ASSERT_TRUE(pump_until(interp, [&] { return !dialogs.calls.empty(); }));
    const std::string xml = std::filesystem::canonical(get_connection()
                                                           .query_one("SELECT xml_path FROM invoices WHERE id = ?", {id})
                                                           ->at("xml_path")
                                                           .get<std::string>())
                                .string();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "error");
    EXPECT_EQ(dialogs.calls[0].parent, "");
    EXPECT_EQ(dialogs.calls[0].text,
              "Nie udało się otworzyć pliku: brak programu do otwierania tego rodzaju plików. Plik znajduje się w: " + xml);
}

TEST_F(DocumentsWindow, PreviewWindowsShowTheInvoiceItsUpoAndItsLog) {
    const long long id = add_invoice("FV/2/2026", (velk::test::source_dir() / "tests/fixtures/upo_sample.xml").string());
    {
        auto conn = get_connection();
        conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'invoice_status', 'accepted', ?)",
                     {id, "{\"ksefNumber\": \"5265877635-20250916-0200A0D6723E-C2\"}"});
    }
    open();
    interp.call({"wm", "geometry", ".", "1024x768+0+0"});
    select({std::to_string(id)});
    interp.call({list().tree, "focus", std::to_string(id)});
    interp.call({interp.call({"bind", list().tree, "<Double-1>"})});
    interp.update();
    auto wins = toplevels();
    ASSERT_EQ(wins.size(), 1u) << (dialogs.calls.empty() ? "" : dialogs.calls[0].text);
    EXPECT_EQ(interp.call({"wm", "title", wins[0]}), "Faktura FV/2/2026");
    EXPECT_EQ(interp.call({"winfo", "width", wins[0]}) + "x" + interp.call({"winfo", "height", wins[0]}), "980x720");
    const std::string text = text_of_window(wins[0]);
    EXPECT_EQ(text.rfind("FAKTURA\n" + std::string(80, '=') + "\nNumer dokumentu: FV/2/2026\n", 0), 0u) << text;
    EXPECT_NE(text.find("Wysłana: 👍 TAK"), std::string::npos);
    EXPECT_EQ(interp.call({wins[0] + ".frame.text", "cget", "-state"}), "disabled");
    EXPECT_EQ(interp.call({wins[0] + ".frame.text", "cget", "-wrap"}), "none");
    screenshot("invoice_preview");

    interp.call({list().operations_menu, "invoke", "Podgląd UPO"});
    for (const auto& [text_, path] : list().invoice_buttons)
        if (text_ == "Logi faktury") interp.call({path, "invoke"});
    interp.update();
    wins = toplevels();
    ASSERT_EQ(wins.size(), 3u);
    EXPECT_EQ(interp.call({"wm", "title", wins[1]}), "UPO FV/2/2026");
    EXPECT_NE(text_of_window(wins[1]).find("NumerKSeFDokumentu>5265877635-20250916-0200A0D6723E-C2<"), std::string::npos);
    EXPECT_EQ(interp.call({"wm", "title", wins[2]}), "Logi faktury " + std::to_string(id));
    EXPECT_NE(text_of_window(wins[2]).find("] invoice_status / accepted\n{\n  \"ksefNumber\": \"5265877635-20250916-0200A0D6723E-C2\"\n}"),
              std::string::npos)
        << text_of_window(wins[2]);
    screenshot("upo_and_log_preview");
    interp.call({wins[0] + ".frame.close", "invoke"});
    EXPECT_EQ(toplevels().size(), 2u);

    // The UPO PDF of the same invoice.
    dialogs.yes_no_answers = {false};
    interp.call({list().operations_menu, "invoke", "Eksport UPO PDF"});
    EXPECT_EQ(velk::test::qpdf_problems(company_pdfs("5260250274") / "waw" / "FV_2_2026_upo.pdf"), "");
}

// 100 selected invoices render on a worker: a 10 ms timer keeps firing meanwhile, the progress
// dialog follows, and the file comes out whole, in list order, one invoice per page start.
TEST_F(DocumentsWindow, PrintingManyInvoicesRendersOffTheTkThread) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 100; ++i) ids.push_back(std::to_string(add_invoice("FV/" + std::to_string(i) + "/2026")));
    open();
    // Nothing selected: told, no dialog.
    select({});
    dialogs.calls.clear();
    window->documents().document_action("Drukuj zaznaczone");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "Zaznacz dokumenty przez Ctrl lub Shift.");

    // Cancelled save dialog: nothing happens.
    select(ids);
    dialogs.calls.clear();
    dialogs.text_answers = {std::nullopt};
    window->documents().document_action("Drukuj zaznaczone");
    EXPECT_FALSE(window->documents().printing());

    const auto target = sandbox / "wydruk.pdf";
    velk::test::write_text(target, "stary plik");
    dialogs.calls.clear();
    dialogs.text_answers = {target.string()};
    velk::test::Pulse pulse(interp);
    window->documents().document_action("Drukuj zaznaczone");
    // The action only starts the rendering: it is still under way, with its progress dialog.
    ASSERT_TRUE(window->documents().printing());
    EXPECT_EQ(interp.call({"winfo", "exists", window->documents().print_dialog()}), "1");
    EXPECT_EQ(interp.call({"wm", "title", window->documents().print_dialog()}), "Wydruk dokumentów");
    EXPECT_EQ(dialogs.calls.size(), 1u);  // the file name asked; no word of the end yet
    ASSERT_TRUE(pump_until(interp, [&] { return !window->documents().printing(); }, std::chrono::seconds(600)));
    EXPECT_GE(pulse.beats(), 3);
    EXPECT_LT(pulse.longest(), std::chrono::seconds(1));

    ASSERT_EQ(dialogs.calls.size(), 2u) << dialogs.calls.back().text;
    EXPECT_EQ(dialogs.calls[1].text, "Przygotowano 100 dokumentów.\nW otwartym PDF wybierz Drukuj (Ctrl+P).");
    EXPECT_EQ(window->documents().print_dialog(), "");
    EXPECT_EQ(velk::test::qpdf_problems(target), "");
    ASSERT_TRUE(pump_until(interp, [&] { return !opened().empty(); }));
    EXPECT_EQ(opened().back(), std::filesystem::canonical(target).string());
    // List order: newest first, so FV/100 on the first page and FV/1 on the last.
    const int pages = velk::test::pdf_pages(target);
    EXPECT_EQ(pages, 100);
    EXPECT_NE(velk::test::pdf_text(target, 1).find("FAKTURA FV/100/2026"), std::string::npos);
    EXPECT_NE(velk::test::pdf_text(target, pages).find("FAKTURA FV/1/2026"), std::string::npos);

    // One invoice whose XML is gone: no file at all, the old one stays, the invoice is named.
    velk::test::write_text(target, "stary plik");
    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET xml_path = '/nie/ma/fv.xml' WHERE invoice_number = 'FV/50/2026'");
    }
    dialogs.calls.clear();
    dialogs.text_answers = {target.string()};
    window->documents().document_action("Drukuj zaznaczone");
    ASSERT_TRUE(pump_until(interp, [&] { return !window->documents().printing(); }, std::chrono::seconds(600)));
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].kind, "error");
    EXPECT_EQ(dialogs.calls[1].text.rfind("Nie przygotowano pełnego wydruku:\nDokument FV/50/2026: ", 0), 0u) << dialogs.calls[1].text;
    EXPECT_EQ(velk::test::read_text(target), "stary plik");

    // Cancel from the progress dialog: no file, the old one stays, no temporary left behind.
    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET xml_path = (SELECT xml_path FROM invoices WHERE invoice_number = 'FV/49/2026') "
                     "WHERE invoice_number = 'FV/50/2026'");
    }
    dialogs.calls.clear();
    dialogs.text_answers = {target.string()};
    window->documents().document_action("Drukuj zaznaczone");
    interp.call({window->documents().print_dialog() + ".frame.cancel", "invoke"});
    ASSERT_TRUE(pump_until(interp, [&] { return !window->documents().printing(); }, std::chrono::seconds(600)));
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].text, "Anulowano drukowanie.");
    EXPECT_EQ(velk::test::read_text(target), "stary plik");
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path()))
        if (e.path().extension() == ".pdf" || e.path().filename().string().find(".tmp-") != std::string::npos) ++files;
    EXPECT_EQ(files, 1);
}

// "Anuluj" pressed while the combined file is being laid out (every invoice already rendered):
// no file is written, nothing is opened, and the user is told the printing was cancelled.
TEST_F(DocumentsWindow, CancelWhileTheFileIsLaidOutWritesAndOpensNothing) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 3; ++i) ids.push_back(std::to_string(add_invoice("FV/" + std::to_string(i) + "/2026")));
    open();
    select(ids);
    const auto target = sandbox / "wydruk.pdf";
    velk::test::write_text(target, "stary plik");
    // The worker stops at its first step of the layout until the test has pressed "Anuluj".
    std::atomic<bool> reached{false}, go{false};
    window->documents().print_layout_step = [&] {
        if (reached.exchange(true)) return;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    dialogs.calls.clear();
    dialogs.text_answers = {target.string()};
    window->documents().document_action("Drukuj zaznaczone");
    const bool held = pump_until(interp, [&] { return reached.load(); }, std::chrono::seconds(120));
    if (held) interp.call({window->documents().print_dialog() + ".frame.cancel", "invoke"});
    go = true;
    ASSERT_TRUE(held);
    ASSERT_TRUE(pump_until(interp, [&] { return !window->documents().printing(); }, std::chrono::seconds(120)));
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].kind, "info");
    EXPECT_EQ(dialogs.calls[1].text, "Anulowano drukowanie.");
    EXPECT_EQ(velk::test::read_text(target), "stary plik");
    EXPECT_TRUE(opened().empty());
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}
