// The downloads area of the real main window under Xvfb, against the fake KSeF over HTTPS: a
// manual download runs for the window's company under the company-work lock (the fake's log
// shows whose token logged in), the checks before anything starts, and the downloaded-invoices
// window over thousands of rows (every one listed, one per KSeF number, qualification by number,
// errors in boxes over the window, raised only when something new arrived). While the window
// opens on 100 000 downloaded invoices the event loop keeps answering.
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/documents/reporting.hpp"
#include "fakes/fake_ksef.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "support/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

constexpr char kNipA[] = "5265877635";
constexpr char kNipB[] = "5260250274";
const std::string kTokenA = "20250101-EC-0123456789-ABCDEF0123-45|nip-5265877635|secret";
const std::string kTokenB = "20250101-EC-0123456789-ABCDEF0123-46|nip-5260250274|secret";

class DownloadsWindow : public ::testing::Test {
protected:
    test::FakeKsef fake{test::FakeKsefOptions{.accepted_tokens = {kTokenA, kTokenB}}};
    // Put back as they were when the test ends, before the fake and its CA file go.
    test::ScopedEnv api_url{"VELK_KSEF_API_URL_TEST", fake.base_url()};
    test::ScopedEnv ca_file{"SSL_CERT_FILE", fake.ca_file().string()};
    AppSandbox sandbox;
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    std::unique_ptr<InboxGui> window;
    Record alfa, beta;

    void SetUp() override {
        beta = sandbox.add_company(kNipB, {.name = "Beta", .token = kTokenB, .make_active = false});
        alfa = sandbox.add_company(kNipA, {.name = "Alfa", .token = kTokenA});
    }
    void TearDown() override {
        if (window)
            pump_until(interp, [&] { return area().downloads_running() == 0 && !area().loading(); }, std::chrono::seconds(60));
        window.reset();
    }
    void open() {
        WindowOptions options = test::quiet_window_options(dialogs);
        options.invoice_list.first_refresh_ms = 600000;
        options.invoice_list.refresh_idle_ms = 600000;
        window = std::make_unique<InboxGui>(interp, options);
        interp.call({"wm", "geometry", ".", "1024x768+0+0"});
        interp.update();
    }
    DownloadsArea& area() { return window->downloads(); }
    void press(const std::string& text) {
        for (const auto& [label, path] : window->buttons)
            if (label == text) {
                interp.call({path, "invoke"});
                return;
            }
        FAIL() << text;
    }
    std::string status() { return window->context().status_var->get(); }
    std::string pane() {
        window->context().log_pane._drain_log_queue();
        return interp.call({window->context().log_pane.log, "get", "1.0", "end"});
    }
    bool loaded() { return !area().downloaded_window().empty() && !area().loading(); }
    std::vector<std::string> items() {
        // One line per item id (the ids here are plain numbers), split once.
        const std::string lines = interp.call({"join", interp.call({area().downloaded_tree()->path(), "children", ""}), "\n"});
        std::vector<std::string> out;
        for (std::size_t start = 0; start < lines.size();) {
            const std::size_t end = std::min(lines.find('\n', start), lines.size());
            out.push_back(lines.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    std::string cell(const std::string& item, const std::string& column) {
        return interp.call({area().downloaded_tree()->path(), "set", item, column});
    }
    void select(const std::string& item) {
        interp.call({area().downloaded_tree()->path(), "selection", "set", item});
        interp.update();
    }
    void window_button(const std::string& text) {
        const std::string frame = area().downloaded_window() + ".frame.buttons";
        const std::string list = interp.call({"winfo", "children", frame});
        for (int i = 0, n = std::stoi(interp.call({"llength", list})); i < n; ++i) {
            const std::string child = interp.call({"lindex", list, i});
            if (interp.call({"winfo", "class", child}) == "TButton" && interp.call({child, "cget", "-text"}) == text) {
                interp.call({child, "invoke"});
                return;
            }
        }
        FAIL() << text;
    }
    // Rows straight into the store: `count` rows over `numbers` KSeF numbers (newest last).
    void seed_rows(int count, int numbers) {
        auto conn = get_connection();
        conn.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO downloaded_invoices (direction, branch, ksef_number, invoice_number, seller_name, buyer_name, "
            "gross_amount, currency, raw_path, status, send_environment) "
            "SELECT 'incoming', 'do_przypisania', printf('KSEF-%06d', i % ?), printf('FV/%d/2026', i), "
            "'Sprzedawca ' || i, 'Alfa', '123.00', 'PLN', '/brak/' || i || '.bin', 'downloaded_raw', 'test' FROM n",
            {count, numbers});
    }
    void screenshot(const std::string& name) { test::screenshot(interp, name); }
};

}  // namespace

TEST_F(DownloadsWindow, ManualDownloadRunsAsTheWindowsCompanyUnderTheCompanyLock) {
    velk::test::Fa3Invoice invoice;
    invoice.seller_nip = "7010002137";
    invoice.buyer_nip = kNipA;
    invoice.number = "FV/77/2026";
    const std::string number = fake.add_invoice(velk::test::fa3_xml(invoice));
    open();

    // A cycle holds the lock with Beta active while the button is pressed, and leaves Beta
    // active: the download waits for the lock, then logs in as Alfa, the window's company.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread cycle([&] {
        std::lock_guard work(company_work_lock());
        set_active_company(beta["id"].get<long long>(), false);
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    std::string lower = number;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dialogs.text_answers = {"  " + lower + " "};
    press("Pobierz fakturę po KSeF");
    EXPECT_EQ(area().downloads_running(), 1);
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(status(), "Pobieranie faktury z KSeF...");
    EXPECT_TRUE(fake.requests_to("POST", "/auth/ksef-token").empty());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    cycle.join();

    ASSERT_TRUE(pump_until(interp, [&] { return area().downloads_running() == 0; }, std::chrono::seconds(60))) << pane();
    const auto logins = fake.requests_to("POST", "/auth/ksef-token");
    ASSERT_EQ(logins.size(), 1u) << pane();
    EXPECT_EQ(logins[0].json()["contextIdentifier"]["value"], kNipA);
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta["id"].get<long long>());  // what was active before
    EXPECT_EQ(status(), "Pobrano fakturę z KSeF.");
    EXPECT_NE(pane().find("Pobrano fakturę z KSeF: {\"downloaded\": {"), std::string::npos);
    EXPECT_EQ(dialogs.calls.size(), 1u);  // the prompt only: nothing of a download in a box

    // The window opened by itself with the new row; the row knows its KSeF environment, and its
    // PDF's KOD I points at that environment's verification service.
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(30)));
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(cell(items()[0], "ksef"), number);
    EXPECT_EQ(cell(items()[0], "qualification"), "DO DECYZJI");
    EXPECT_EQ(cell(items()[0], "invoice"), "FV/77/2026");
    select(items()[0]);
    dialogs.calls.clear();
    dialogs.yes_no_answers = {false};
    window_button("Eksport PDF");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    // The question stands over the downloaded-invoices window, not behind it.
    EXPECT_EQ(dialogs.calls[0].parent, area().downloaded_window());
    const std::string text = dialogs.calls[0].text;
    ASSERT_EQ(text.rfind("Wygenerowano PDF:\n", 0), 0u) << text;
    const std::string pdf = text.substr(18, text.find("\n\n") - 18);
    const auto codes = velk::test::pdf_qr_codes(pdf);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0].rfind(reporting::qr_base_for_environment("test") + "/invoice/7010002137/", 0), 0u) << codes[0];
}

TEST_F(DownloadsWindow, NumbersAndLimitsAreCheckedBeforeAnythingStarts) {
    open();
    std::string wrong = test::FakeKsef::make_ksef_number(kNipA);
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    dialogs.text_answers = {wrong, std::string("   ")};
    press("Pobierz fakturę po KSeF");
    press("Pobierz fakturę po KSeF");
    ASSERT_EQ(dialogs.calls.size(), 4u);
    EXPECT_EQ(dialogs.calls[1].kind, "error");
    EXPECT_EQ(dialogs.calls[1].text.rfind("Nieprawidłowy numer KSeF: \"" + wrong + "\".", 0), 0u);
    EXPECT_EQ(dialogs.calls[3].kind, "error");
    for (const std::string limit : {"0", "10001", "-3"}) {
        dialogs.calls.clear();
        dialogs.text_answers = {std::string("2026-01-01"), std::string("2026-01-31"), std::nullopt, std::nullopt, limit};
        press("Pobierz wszystkie z okresu");
        ASSERT_EQ(dialogs.calls.size(), 6u) << limit;
        EXPECT_EQ(dialogs.calls[5].title, "Limit");
        EXPECT_EQ(dialogs.calls[5].kind, "error");
    }
    // Cancelling the first date asks nothing more.
    dialogs.calls.clear();
    dialogs.text_answers = {std::nullopt};
    press("Pobierz wszystkie z okresu");
    EXPECT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(area().downloads_running(), 0);
    EXPECT_TRUE(fake.requests().empty());

    // A number KSeF does not know: the error in the log and the status line, no window.
    dialogs.text_answers = {test::FakeKsef::make_ksef_number(kNipB)};
    press("Pobierz fakturę po KSeF");
    ASSERT_TRUE(pump_until(interp, [&] { return area().downloads_running() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(status(), "Błąd pobierania. Szczegóły w okienku.");
    EXPECT_NE(pane().find("BŁĄD POBIERANIA: "), std::string::npos);
    EXPECT_TRUE(area().downloaded_window().empty());

    // A period with an unreadable limit (500): the seeded invoices of the period arrive.
    fake.seed_purchase_invoices(kNipA, 6, 2025, 20);
    dialogs.text_answers = {std::string("2025-01-01"), std::string(" 2025-01-31 "), std::string(""), std::nullopt,
                            std::string("dużo")};
    press("Pobierz wszystkie z okresu");
    ASSERT_TRUE(pump_until(interp, [&] { return area().downloads_running() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(status().rfind("Pobrano: ", 0), 0u) << status() << pane();
    EXPECT_NE(pane().find("Pobieranie zbiorcze zakończone: {"), std::string::npos);
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(items().empty());
}

TEST_F(DownloadsWindow, ThousandsOfRowsOnePerNumberQualifiedByNumber) {
    seed_rows(3000, 2500);
    open();
    press("Pobrane z KSeF");
    const std::string w = area().downloaded_window();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(interp.call({"wm", "title", w}), "Faktury pobrane z KSeF");
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(60)));
    auto shown = items();
    ASSERT_EQ(shown.size(), 2500u);
    EXPECT_EQ(shown.front(), "3000");
    EXPECT_EQ(cell("3000", "ksef"), "KSEF-000500");
    EXPECT_EQ(cell("3000", "branch"), "Nierozpoznany");
    EXPECT_EQ(cell("3000", "gross"), "123.00 PLN");
    screenshot("downloaded_window");

    // "Kosztowa" on the newest row of a number downloaded twice: both rows, one reload, nothing selected.
    dialogs.calls.clear();
    select("3000");
    dialogs.text_answers = {std::string(" Ewa "), std::string("")};
    window_button("Kosztowa");
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].title, "Osoba kwalifikująca");
    EXPECT_EQ(dialogs.calls[0].parent, w);
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(60)));
    EXPECT_EQ(cell("3000", "qualification"), "KOSZTOWA");
    EXPECT_EQ(interp.call({area().downloaded_tree()->path(), "selection"}), "");
    EXPECT_EQ(get_connection().query_one("SELECT COUNT(*) AS n FROM downloaded_invoices WHERE qualification = 'kosztowa'")->value("n", 0LL), 2);
    EXPECT_NE(pane().find("Pobrana faktura FV/3000/2026: kwalifikacja = kosztowa, osoba = Ewa"), std::string::npos);
    // Cancel at the note stores nothing.
    select("2999");
    dialogs.text_answers = {std::string("Ewa"), std::nullopt};
    window_button("Towarowa");
    EXPECT_EQ(get_connection().query_one("SELECT COUNT(*) AS n FROM downloaded_invoices WHERE qualification = 'towarowa'")->value("n", 0LL), 0);

    // A technical answer: the preview says so, the export finds no XML, the file is gone. Every
    // box of the window's actions stands over the window.
    dialogs.calls.clear();
    select("2999");
    window_button("Eksport PDF");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "Nie znaleziono XML faktury:\n");
    window_button("Podgląd");
    EXPECT_EQ(dialogs.calls.back().text, "Nie znaleziono pliku:\n/brak/2999.bin");
    window_button("Otwórz XML/plik");
    EXPECT_EQ(dialogs.calls.back().text, "Nie znaleziono pliku:\n/brak/2999.bin");
    interp.call({area().downloaded_tree()->path(), "selection", "set", tk::Arg(std::vector<std::string>{})});
    window_button("Podgląd");
    EXPECT_EQ(dialogs.calls.back().text, "Zaznacz pobraną fakturę.");
    ASSERT_EQ(dialogs.calls.size(), 4u);
    for (const auto& call : dialogs.calls) EXPECT_EQ(call.parent, w) << call.text;

    // Errors of the selection, the refresh and the folder look-up reach the user in a box.
    get_connection().execute("DELETE FROM downloaded_invoices WHERE id = 2000");
    select("2000");
    window_button("Podgląd");
    EXPECT_EQ(dialogs.calls.back().text, "Nie udało się odczytać pobranej faktury: Nie znaleziono pobranej faktury");
    get_connection().execute("ALTER TABLE downloaded_invoices RENAME TO downloaded_elsewhere");
    dialogs.calls.clear();
    window_button("Odśwież");
    ASSERT_TRUE(pump_until(interp, [&] { return !area().loading(); }, std::chrono::seconds(30)));
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text.rfind("Nie udało się wczytać pobranych faktur: ", 0), 0u) << dialogs.calls[0].text;
    get_connection().execute("ALTER TABLE downloaded_elsewhere RENAME TO downloaded_invoices");
    window->context().active_company.reset();
    window_button("Otwórz folder pobranych");
    EXPECT_EQ(dialogs.calls.back().text,
              "Nie udało się otworzyć folderu pobranych: Brak profilu firmy. Dodaj firmę i token KSeF.");
    for (const auto& call : dialogs.calls) EXPECT_EQ(call.parent, w) << call.text;

    // Minimised, then a monitor check ends: back in front with the list loaded again.
    interp.call({"wm", "iconify", w});
    interp.update();
    area().show_downloaded_window();
    EXPECT_EQ(interp.call({"wm", "state", w}), "normal");
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(60)));
    EXPECT_EQ(items().size(), 2499u);
    // Closed by the title bar: the next press builds a new window.
    interp.call({interp.call({"wm", "protocol", w, "WM_DELETE_WINDOW"})});
    EXPECT_TRUE(area().downloaded_window().empty());
    EXPECT_EQ(interp.call({"winfo", "exists", w}), "0");
    press("Pobrane z KSeF");
    EXPECT_NE(area().downloaded_window(), w);
}

// 100 000 downloaded invoices: rows read on a worker and added in slices, so a 10 ms Tk timer
// keeps firing while the window opens.
TEST_F(DownloadsWindow, OpeningOnAHundredThousandRowsKeepsTheEventLoopAnswering) {
    seed_rows(100000, 100000);
    open();
    test::Pulse pulse(interp);
    press("Pobrane z KSeF");
    // The press only opens the window and starts the reading: no row is in the list yet.
    ASSERT_FALSE(area().downloaded_window().empty());
    EXPECT_TRUE(area().loading());
    EXPECT_TRUE(items().empty());
    // The rows are read on a worker while the timer keeps beating; then they fill the list in slices.
    const std::string tree = area().downloaded_tree()->path();
    ASSERT_TRUE(pump_until(interp, [&] { return !interp.call({tree, "children", ""}).empty() || loaded(); },
                           std::chrono::seconds(300)));
    EXPECT_GE(pulse.beats(), 3);
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(300)));
    EXPECT_LT(pulse.longest(), std::chrono::seconds(1));
    // Counted inside Tcl: the bridge cuts a text result this long.
    EXPECT_EQ(interp.call({"eval", "llength [" + tree + " children {}]"}), "100000");
}

// More rows than any one screenful or old cap (20 000): the window lists every one of them, read
// on a worker and added in slices. The stall of the event loop this costs is measured in bench/.
TEST_F(DownloadsWindow, EveryDownloadedInvoiceIsListedWithNoLimit) {
    seed_rows(20500, 20500);
    open();
    press("Pobrane z KSeF");
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(300)));
    const auto shown = items();
    ASSERT_EQ(shown.size(), 20500u);
    EXPECT_EQ(shown.front(), "20500");
    EXPECT_EQ(shown.back(), "1");
    EXPECT_EQ(interp.call({area().note_label(), "cget", "-text"}), "");
}

// An impossible or reversed period is refused before anything more is asked or sent: in the log
// pane and the status line, naming the field, with no box.
TEST_F(DownloadsWindow, ImpossiblePeriodIsRefusedBeforeAnythingIsSent) {
    open();
    const struct {
        const char* from;
        const char* to;
        const char* status;
    } cases[] = {
        {"2026-13-01", "2026-12-31",
         "Nieprawidłowa data w polu „Data od”: \"2026-13-01\". Podaj istniejącą datę w postaci RRRR-MM-DD."},
        {"2026-01-01", " 2026-02-30 ",
         "Nieprawidłowa data w polu „Data do”: \"2026-02-30\". Podaj istniejącą datę w postaci RRRR-MM-DD."},
        {"01.02.2026", "2026-02-28",
         "Nieprawidłowa data w polu „Data od”: \"01.02.2026\". Podaj istniejącą datę w postaci RRRR-MM-DD."},
        {"2026-02-01", "2026-01-31",
         "„Data od” (2026-02-01) jest późniejsza niż „Data do” (2026-01-31). Popraw okres pobierania."},
    };
    for (const auto& c : cases) {
        dialogs.calls.clear();
        dialogs.text_answers = {std::string(c.from), std::string(c.to), std::nullopt, std::nullopt, std::string("5")};
        press("Pobierz wszystkie z okresu");
        EXPECT_EQ(dialogs.calls.size(), 2u) << c.from;  // the two date prompts, no box
        EXPECT_EQ(status(), c.status);
        EXPECT_NE(pane().find(std::string("BŁĄD POBIERANIA ZBIORCZEGO: ") + c.status), std::string::npos) << pane();
        EXPECT_EQ(area().downloads_running(), 0);
    }
    EXPECT_TRUE(fake.requests().empty());

    // One day, and a time of day kept as typed, still go.
    fake.seed_purchase_invoices(kNipA, 2, 2025, 20);
    dialogs.text_answers = {std::string("2025-01-20"), std::string("2025-01-20T23:00:00"), std::nullopt, std::nullopt,
                            std::string("5")};
    press("Pobierz wszystkie z okresu");
    EXPECT_EQ(area().downloads_running(), 1);
    ASSERT_TRUE(pump_until(interp, [&] { return area().downloads_running() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(status().rfind("Pobrano: ", 0), 0u) << status() << pane();
}

// "Otwórz folder pobranych" with an opener that finds no program for folders (xdg-open's exit
// 3): once it has ended, a box over the downloaded-invoices window says so and where the folder is.
TEST_F(DownloadsWindow, AnOpenerWithNoProgramIsToldOverTheWindowWithWhereTheFolderIs) {
    const auto bin = sandbox / "bin";
    velk::test::write_text(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    velk::test::ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : ""));
    open();
    press("Pobrane z KSeF");
    const std::string w = area().downloaded_window();
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(60)));
    dialogs.calls.clear();
    window_button("Otwórz folder pobranych");
    ASSERT_TRUE(pump_until(interp, [&] { return !dialogs.calls.empty(); }));
    const auto folder = sandbox.root() / "erp" / kNipA / "KSEF" / "downloads" / "incoming";
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "error");
    EXPECT_EQ(dialogs.calls[0].parent, w);
    EXPECT_EQ(dialogs.calls[0].text, "Nie udało się otworzyć folderu: brak programu do otwierania folderów. Folder znajduje się w: " +
                                         folder.lexically_normal().string());
}

// "Eksport PDF" writes the PDF and answers yes, and only the opening fails: whether the opener
// cannot start at all (none on PATH, or not executable) or ends with an error, the box over the
// window says that the PDF was written, where it is and why it could not be opened; the PDF stays.
TEST_F(DownloadsWindow, AnExportWhoseOpeningFailsSaysThePdfIsWrittenAndWhere) {
    velk::test::Fa3Invoice invoice;
    invoice.seller_nip = "7010002137";
    invoice.buyer_nip = kNipA;
    invoice.number = "FV/5/2026";
    const auto xml = velk::test::write_fa3(sandbox / "downloaded" / "FV_5_2026.xml", invoice);
    get_connection().execute(
        "INSERT INTO downloaded_invoices (ksef_number, invoice_number, xml_path, status, send_environment) "
        "VALUES ('7010002137-20260202-0200A0D6723E-C2', 'FV/5/2026', ?, 'downloaded', 'test')",
        {xml.string()});
    const auto bin = sandbox / "bin";
    const auto opener = bin / "xdg-open";
    std::filesystem::create_directories(bin);
    // Only the test's own folder on PATH, so the system's xdg-open is never found instead.
    velk::test::ScopedEnv on_path("PATH", bin.string());
    open();
    press("Pobrane z KSeF");
    ASSERT_TRUE(pump_until(interp, [&] { return loaded(); }, std::chrono::seconds(60)));
    const std::string w = area().downloaded_window();
    ASSERT_EQ(items().size(), 1u);

    const std::string no_opener = "Nie udało się go otworzyć: Nie znaleziono programu xdg-open do otwierania plików.";
    const struct {
        const char* name;
        const char* script;  // nullptr: no opener at all
        std::filesystem::perms perms;
        std::string why;  // what follows the path of the PDF
    } cases[] = {
        {"no opener on PATH", nullptr, {}, no_opener},
        {"an opener that is not executable", "#!/bin/sh\nexit 0\n",
         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, no_opener},
        {"an opener that finds no program", "#!/bin/sh\nexit 3\n", std::filesystem::perms::owner_all,
         "Nie udało się otworzyć pliku: brak programu do otwierania tego rodzaju plików. Plik znajduje się w: "},
        {"an opener that ends with an error", "#!/bin/sh\nexit 1\n", std::filesystem::perms::owner_all,
         "Nie udało się otworzyć pliku: program otwierający zakończył się błędem (kod 1). Plik znajduje się w: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(opener);
        if (c.script) {
            velk::test::write_text(opener, c.script);
            std::filesystem::permissions(opener, c.perms);
        }
        select(items()[0]);
        dialogs.calls.clear();
        dialogs.yes_no_answers = {true};
        window_button("Eksport PDF");
        ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() == 2; }));
        const std::string question = dialogs.calls[0].text;
        ASSERT_EQ(question.rfind("Wygenerowano PDF:\n", 0), 0u) << question;
        const std::string pdf = question.substr(18, question.find("\n\n") - 18);
        EXPECT_EQ(velk::test::qpdf_problems(pdf), "");
        const bool started = c.why != no_opener;
        const std::string where = started ? std::filesystem::canonical(pdf).string() : std::string();
        EXPECT_EQ(dialogs.calls[1].kind, "error");
        EXPECT_EQ(dialogs.calls[1].parent, w);
        EXPECT_EQ(dialogs.calls[1].text, "Zapisano PDF:\n" + pdf + "\n\n" + c.why + where);
    }
}
