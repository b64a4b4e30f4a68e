// The invoice list of the real main window under Xvfb: the frame, the first load, paging,
// filters, the page-size box, date presets and the date picker, the selection surviving a
// refresh, and the selected invoice of the window's own company.
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "common/time.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "support/app_sandbox.hpp"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

class InvoiceList : public ::testing::Test {
protected:
    AppSandbox sandbox;
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    std::unique_ptr<InboxGui> window;
    Record company;

    void SetUp() override {
        company = sandbox.add_company("5260250274", {.name = "Alfa"});
        auto conn = get_connection();
        for (int i = 1; i <= 450; ++i) {
            conn.execute(
                "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, error_message) "
                "VALUES (?, '5260250274', ?, 'krk', '/nie/ma/f.xml', ?, ?)",
                {"FV/" + std::to_string(i), company["id"], i % 10 == 0 ? "error" : "validated",
                 i % 10 == 0 ? Record("KSeF API error 400") : Record()});
        }
    }
    // No load may outlive the sandbox it reads.
    void TearDown() override {
        if (window) settle();
    }
    void open() {
        WindowOptions options = test::quiet_window_options(dialogs);
        options.auto_start_worker_ms = -1;  // no cycle of its own behind the test
        options.invoice_list.first_refresh_ms = 10;
        options.invoice_list.poll_ms = 10;
        options.invoice_list.refresh_idle_ms = 600000;
        window = std::make_unique<InboxGui>(interp, options);
        interp.update();
    }
    InvoiceListArea& list() { return window->invoice_list(); }
    LogPane& log_pane() { return window->context().log_pane; }
    std::string page_info() { return list().invoice_page_info_var->get(); }
    bool wait_page(const std::string& line) {
        return pump_until(interp, [&] { return page_info() == line && !list()._report_busy; });
    }
    // Waits until a load started now has been taken by the poll.
    void settle() {
        pump_until(interp, [&] { return !list()._report_busy; });
    }
    std::vector<std::string> rows() {
        std::string children = interp.call({list().tree, "children", ""});
        std::vector<std::string> out;
        for (int i = 0, n = std::stoi(interp.call({"llength", children})); i < n; ++i)
            out.push_back(interp.call({"lindex", children, i}));
        return out;
    }
    void pick(const std::string& combo, std::optional<tk::StringVar>& var, const std::string& value) {
        var->set(value);
        interp.call({"focus", "-force", combo});
        interp.call({"event", "generate", combo, "<<ComboboxSelected>>"});
        interp.update();
    }
    void press_return(const std::string& widget) {
        interp.call({"focus", "-force", widget});
        interp.call({"event", "generate", widget, "<Return>"});
        interp.update();
    }
};

}  // namespace

TEST_F(InvoiceList, FrameLoadsPagesAndKeepsTheSelection) {
    open();
    EXPECT_EQ(interp.call({list().invoice_frame, "cget", "-text"}), "Zestawienie faktur");
    EXPECT_EQ(interp.call({list().tree, "heading", "qs_status", "-text"}), "QS");
    EXPECT_EQ(interp.call({list().tree, "column", "upo", "-anchor"}), "center");
    EXPECT_EQ(interp.call({list().tree, "tag", "configure", "status_error", "-background"}), "#FFD6D6");
    EXPECT_EQ(interp.call({"grid", "info", list().tree}).find("-row 2") != std::string::npos, true);

    ASSERT_TRUE(wait_page("Strona 1/3 · 1–200 z 450")) << page_info();
    auto shown = rows();
    ASSERT_EQ(shown.size(), 200u);
    EXPECT_EQ(shown.front(), "450");
    EXPECT_EQ(interp.call({list().tree, "set", "450", "sent_state"}), "👎 NIE");
    EXPECT_EQ(interp.call({list().tree, "item", "450", "-tags"}), "status_error");
    EXPECT_NE(list().summary_var->get().find("CAŁY WYNIK: rekordów 450, faktur 450, wysłane 0, UPO 0\nNa stronie: 200"),
              std::string::npos)
        << list().summary_var->get();

    // The selection and the scroll position survive a refresh that finds nothing new.
    interp.call({list().tree, "selection", "set", tk::Arg(std::vector<std::string>{"447", "445"})});
    interp.call({list().tree, "yview", "moveto", "0.5"});
    interp.update();
    const std::string view = interp.call({list().tree, "yview"});
    list().refresh_report();
    settle();
    interp.update();
    EXPECT_EQ(interp.call({list().tree, "selection"}), "447 445");
    EXPECT_EQ(interp.call({list().tree, "yview"}), view);
    auto selected = list()._selected_invoice();
    ASSERT_TRUE(selected);
    EXPECT_EQ((*selected)["invoice_number"], "FV/447");

    // A row that changed is rewritten in place and keeps its place in the selection.
    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET status = 'accepted', ksef_number = 'K-447' WHERE id = 447");
    }
    list().refresh_report();
    settle();
    EXPECT_EQ(interp.call({list().tree, "set", "447", "ksef_number"}), "K-447");
    EXPECT_EQ(interp.call({list().tree, "item", "447", "-tags"}), "status_ok");
    EXPECT_EQ(interp.call({list().tree, "selection"}), "447 445");

    // Paging: beyond the last page the last page is shown and the page number follows it.
    interp.call({list().next_page_btn, "invoke"});
    ASSERT_TRUE(wait_page("Strona 2/3 · 201–400 z 450")) << page_info();
    EXPECT_EQ(interp.call({list().tree, "selection"}), "");  // the selected rows left the page
    list().invoice_page = 5;
    list().refresh_report();
    ASSERT_TRUE(wait_page("Strona 3/3 · 401–450 z 450")) << page_info();
    EXPECT_EQ(list().invoice_page, 3);
    EXPECT_EQ(rows().size(), 50u);
    EXPECT_EQ(rows().front(), "50");
    interp.call({list().prev_page_btn, "invoke"});
    ASSERT_TRUE(wait_page("Strona 2/3 · 201–400 z 450"));
    list().invoice_page = 1;
    interp.call({list().prev_page_btn, "invoke"});
    ASSERT_TRUE(wait_page("Strona 1/3 · 1–200 z 450"));

    dialogs.calls.clear();
    interp.call({list().tree, "selection", "set", tk::Arg(std::vector<std::string>{})});
    EXPECT_FALSE(list()._selected_invoice());
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "KSeF QEV");
    EXPECT_EQ(dialogs.calls[0].text, "Zaznacz fakturę w zestawieniu.");
}

TEST_F(InvoiceList, FiltersSearchPageSizeAndDates) {
    open();
    ASSERT_TRUE(wait_page("Strona 1/3 · 1–200 z 450"));
    list().invoice_page = 2;
    pick(list().invoice_status_combo, list().invoice_status_filter_var, "Błędy");
    ASSERT_TRUE(wait_page("Strona 1/1 · 1–45 z 45")) << page_info();
    EXPECT_EQ(rows().front(), "450");

    list().invoice_search_var->set("FV/44");
    press_return(list().search_entry);
    ASSERT_TRUE(wait_page("Strona 1/1 · 1–1 z 1")) << page_info();  // of FV/44 and FV/440–449 only FV/440 failed
    interp.call({list().invoice_frame + ".filters.clear_btn", "invoke"});
    ASSERT_TRUE(wait_page("Strona 1/1 · 1–45 z 45"));
    EXPECT_EQ(list().invoice_search_var->get(), "");

    pick(list().invoice_status_combo, list().invoice_status_filter_var, "Wszystkie");
    ASSERT_TRUE(wait_page("Strona 1/3 · 1–200 z 450"));
    list().invoice_page_size_var->set("dużo");
    press_return(list().page_size_combo);
    EXPECT_EQ(list().invoice_page_size_var->get(), "200");
    settle();
    list().invoice_page_size_var->set("10");
    press_return(list().page_size_combo);
    ASSERT_TRUE(wait_page("Strona 1/23 · 1–20 z 450")) << page_info();
    EXPECT_EQ(list().invoice_page_size_var->get(), "10");
    pick(list().page_size_combo, list().invoice_page_size_var, "1000");
    ASSERT_TRUE(wait_page("Strona 1/1 · 1–450 z 450"));

    // Dates: a bound before every row empties the list; a bad date is logged and the rows stay.
    list().date_to_var->set("2000-01-01");
    press_return(list().date_to_entry);
    ASSERT_TRUE(wait_page("Strona 1/1 · 0–0 z 0"));
    EXPECT_TRUE(rows().empty());
    pick(list().date_preset_combo, list().date_preset_var, "Wszystkie daty");
    ASSERT_TRUE(wait_page("Strona 1/1 · 1–450 z 450"));
    EXPECT_EQ(list().date_to_var->get(), "");
    pick(list().date_preset_combo, list().date_preset_var, "Dziś");
    settle();
    EXPECT_EQ(list().date_from_var->get(), list().date_to_var->get());
    EXPECT_EQ(list().date_from_var->get().size(), 10u);
    ASSERT_TRUE(wait_page("Strona 1/1 · 1–450 z 450"));  // every row was added today
    list().date_from_var->set("31.12.2024");
    interp.call({list().apply_dates_btn, "invoke"});
    settle();
    log_pane()._drain_log_queue();
    EXPECT_NE(interp.call({log_pane().log, "get", "1.0", "end"}).find("Nie udało się odświeżyć zestawienia: "), std::string::npos);
    EXPECT_EQ(rows().size(), 450u);
}

TEST_F(InvoiceList, DatePickerWritesTheFieldAndTheCustomPreset) {
    open();
    ASSERT_TRUE(wait_page("Strona 1/3 · 1–200 z 450"));
    list().date_from_var->set("2023-11-05");
    std::string popup = list()._choose_date(*list().date_from_var);
    interp.update();
    EXPECT_EQ(interp.call({"wm", "title", popup}), "Wybierz datę");
    EXPECT_EQ(interp.call({popup + ".f.month", "cget", "-text"}), "2023-11");
    EXPECT_NE(interp.call({"grid", "info", popup + ".f.d1"}).find("-column 2"), std::string::npos);  // a Wednesday
    interp.call({popup + ".f.next", "invoke"});
    interp.call({popup + ".f.next", "invoke"});
    EXPECT_EQ(interp.call({popup + ".f.month", "cget", "-text"}), "2024-01");
    interp.call({popup + ".f.prev", "invoke"});
    EXPECT_EQ(interp.call({popup + ".f.month", "cget", "-text"}), "2023-12");
    int loads_before = list().invoice_page;
    interp.call({popup + ".f.d7", "invoke"});
    interp.update();
    EXPECT_EQ(list().date_from_var->get(), "2023-12-07");
    EXPECT_EQ(list().date_preset_var->get(), "Własny zakres");
    EXPECT_EQ(interp.call({"winfo", "exists", popup}), "0");
    EXPECT_EQ(list().invoice_page, loads_before);
    EXPECT_FALSE(list()._report_busy);  // choosing a day does not reload

    // A popup closed by the window manager writes nothing; an invalid date opens on today.
    list().date_to_var->set("2024-02-30");
    popup = list()._choose_date(*list().date_to_var);
    interp.update();
    EXPECT_EQ(interp.call({popup + ".f.month", "cget", "-text"}), time::local_now_text("%Y-%m"));
    interp.call({"destroy", popup});
    EXPECT_EQ(list().date_to_var->get(), "2024-02-30");
    EXPECT_EQ(list().date_preset_var->get(), "Własny zakres");
}

TEST_F(InvoiceList, ListStaysWithTheWindowsCompany) {
    open();
    ASSERT_TRUE(wait_page("Strona 1/3 · 1–200 z 450"));
    Record other = sandbox.add_company("7010002137", {.name = "Beta", .make_active = false});
    set_active_company(other["id"].get<long long>());  // what a running cycle does for a while
    list().refresh_report();
    settle();
    EXPECT_EQ(page_info(), "Strona 1/3 · 1–200 z 450");
    EXPECT_EQ(rows().size(), 200u);
    interp.call({list().tree, "selection", "set", "450"});
    auto selected = list()._selected_invoice();
    ASSERT_TRUE(selected);
    EXPECT_EQ((*selected)["id"], 450);
}
