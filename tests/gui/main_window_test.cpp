// The real main window under Xvfb: construction, layout, company selector and switch, update
// checks, the close request, and the program's start-up failures.
#include "app/companies/company_folders_error.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/config.hpp"
#include "app/settings/ui_preferences.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "fakes/fake_service_server.hpp"
#include "platform/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/test_keys.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/error_log.hpp"
#include "inbox_gui/company_dialogs/branches_dialog.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/company_window.hpp"
#include "inbox_gui/company_dialogs/profile_form.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "support/child_program.hpp"
#include "support/temp_dir.hpp"
#include "support/write_lock.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/wait.h>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

struct FakeFeed {
    std::vector<double> timeouts;
    Record answer = {{"update_available", false}};
    std::vector<Record> started;
    bool start_fails = false;
    UpdateFeed feed() {
        UpdateFeed f;
        f.check_for_update = [this](double t) {
            timeouts.push_back(t);
            return answer;
        };
        f.start_update = [this](const Record& m, const exe_updates::DownloadWatch&) {
            if (start_fails) throw velk::Error("Aktualizacja nie jest nowsza.");
            started.push_back(m);
        };
        f.run_job = [](const std::string&) {};
        return f;
    }
};

void add_invoice(const Record& company, const std::string& number) {
    get_connection().execute(
        "INSERT INTO invoices (invoice_number, seller_nip, company_id, xml_path, status) VALUES (?, ?, ?, '/nie/ma.xml', "
        "'validated')",
        {number, company["nip"], company["id"]});
}

class MainWindow : public ::testing::Test {
protected:
    AppSandbox sandbox;
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    FakeFeed feed;
    std::unique_ptr<InboxGui> window;

    void open(std::optional<UpdateFeed> updates = {}, const std::function<void(WindowOptions&)>& adjust = {}) {
        WindowOptions options;
        options.auto_start_worker_ms = -1;  // no cycle of its own behind the test
        options.dialogs = &dialogs;
        options.updates = updates ? *updates : feed.feed();
        options.startup_update_check_ms = 60000;  // tests call the checks themselves
        options.selector_retry_ms = 20;
        if (adjust) adjust(options);
        window = std::make_unique<InboxGui>(interp, options);
        interp.update();
    }
    HeaderArea& header() { return window->header(); }
    WindowContext& ctx() { return window->context(); }
    std::string var(const std::optional<tk::StringVar>& v) { return v->get(); }
    std::string cget(const std::string& widget, const std::string& option) {
        return interp.call({widget, "cget", option});
    }
    // Picks the company in the selector; the switch starts on its thread.
    void pick(const std::string& label) {
        header().company_var->set(label);
        interp.call({"focus", "-force", header().company_combo});
        interp.call({"event", "generate", header().company_combo, "<<ComboboxSelected>>"});
        interp.update();
    }
    void choose(const std::string& label) {
        pick(label);
        // The switch runs off the Tk thread; its outcome comes back through the event loop.
        ASSERT_TRUE(pump_until(interp, [&] { return !window->header().company_switch_busy(); }));
        interp.update();
    }
    // "Ustaw jako aktywną" on `company` in a company window opened from the header; returns the
    // window's path.
    std::string activate_in_company_window(const Record& company) {
        interp.call({header().manage_companies_btn, "invoke"});
        interp.update();
        CompanyWindow& w = *window->companies().windows().back();
        interp.call({w.tree, "selection", "set", std::to_string(company["id"].get<long long>())});
        interp.update();
        interp.call({w.button("Ustaw jako aktywną"), "invoke"});
        interp.update();
        return w.top();
    }
    // The invoice numbers the list shows after a reload.
    std::set<std::string> listed_invoices() {
        auto& list = window->invoice_list();
        list.refresh_report();
        EXPECT_TRUE(pump_until(interp, [&] { return !list._report_busy; }));
        std::set<std::string> out;
        const std::string rows = interp.call({list.tree, "children", ""});
        for (int i = 0, n = std::stoi(interp.call({"llength", rows})); i < n; ++i)
            out.insert(interp.call({list.tree, "set", interp.call({"lindex", rows, i}), "invoice_number"}));
        return out;
    }
    std::string branch_values() { return cget(window->invoice_list().branch_combo, "-values"); }
    // Alfa (active), Beta (demo) and Gamma, each with an invoice "FV/<name>" and a branch
    // "ODDZ<nip>" of its own, so that the list and the branch box show whose they are; the window
    // opens on Alfa with a list that loads at once.
    std::array<Record, 3> open_on_three_companies() {
        std::array<Record, 3> companies{
            sandbox.add_company("1111111111", {.name = "Alfa"}),
            sandbox.add_company("2222222222", {.name = "Beta", .environment = "demo", .make_active = false}),
            sandbox.add_company("3333333333", {.name = "Gamma", .make_active = false})};
        for (const Record& c : companies) {
            const std::string name = text_of(c, "name");
            add_invoice(c, "FV/" + name);
            save_company_branch({.company_id = c["id"].get<long long>(), .code = "ODDZ" + text_of(c, "nip"),
                                 .name = "Oddział " + name, .talveron_dir = (sandbox / name).string()});
        }
        open({}, [](WindowOptions& options) {
            options.invoice_list.first_refresh_ms = 10;
            options.invoice_list.poll_ms = 10;
            options.invoice_list.refresh_idle_ms = 600000;
        });
        return companies;
    }
    // Once the window's switches have ended: the database, the settings and the whole window are
    // on `held`, one of `companies`: the selector, the banner, the branch box, the list and the
    // company window `w`'s table.
    void expect_all_on(const Record& held, const std::array<Record, 3>& companies, CompanyWindow& w) {
        const long long held_id = held["id"].get<long long>();
        EXPECT_EQ(get_active_company(false)->value("id", 0LL), held_id);
        EXPECT_EQ(settings().text("ksef_nip"), text_of(held, "nip"));
        EXPECT_EQ(ctx().active_company->value("id", 0LL), held_id);
        EXPECT_EQ(var(header().company_var), HeaderArea::_company_label(held));
        EXPECT_EQ(var(header().environment_banner_var), text_of(held, "environment") == "demo"
                                                            ? "ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE"
                                                            : "ŚRODOWISKO TESTOWE — BRAK MOCY PRODUKCYJNEJ");
        for (const Record& other : companies) {
            const long long id = other["id"].get<long long>();
            EXPECT_EQ(interp.call({w.tree, "set", std::to_string(id), "active"}), id == held_id ? "TAK" : "") << id;
            EXPECT_EQ(branch_values().find("ODDZ" + text_of(other, "nip")) != std::string::npos, id == held_id)
                << branch_values();
        }
        EXPECT_EQ(listed_invoices(), std::set<std::string>{"FV/" + text_of(held, "name")});
    }
    // A company window opened from the header.
    CompanyWindow& open_company_window() {
        interp.call({header().manage_companies_btn, "invoke"});
        interp.update();
        return *window->companies().windows().back();
    }
};

}  // namespace

TEST_F(MainWindow, OpensWithTheLayoutAndTheActiveCompany) {
    sandbox.add_company("1234567890", {.name = "Alfa", .environment = "prod"});
    open();
    interp.call({"update"});
    EXPECT_EQ(interp.call({"wm", "title", "."}), "KSeF QEV - automat + zestawienie faktur");
    EXPECT_EQ(interp.call({"winfo", "width", "."}), "1220");  // 1280 × 1024 screen
    EXPECT_EQ(interp.call({"winfo", "height", "."}), "780");
    EXPECT_EQ(interp.call({"wm", "minsize", "."}), "800 500");
    EXPECT_EQ(var(header().header_title_var), "KSEF DLA SYSTEMU TALVERON — ALFA");
    EXPECT_EQ(var(header().environment_banner_var), "PRODUKCJA — WYSYŁKA ZABLOKOWANA DO RĘCZNEGO POTWIERDZENIA");
    EXPECT_EQ(cget(header().environment_banner, "-background"), "#7a0015");
    EXPECT_EQ(cget(header().environment_banner, "-foreground"), "white");
    EXPECT_EQ(interp.call({header().company_combo, "cget", "-values"}), "{Alfa — NIP 1234567890 — PROD}");
    EXPECT_EQ(var(header().company_var), "Alfa — NIP 1234567890 — PROD");
    EXPECT_EQ(var(header().company_info_var),
              "AKTYWNA FIRMA: Alfa | NIP: 1234567890 | ŚRODOWISKO: PROD | AUTH: TOKEN | TOKEN: brak | TRYB XML");
    EXPECT_EQ(var(ctx().inbox_var), text_of(company_paths(), "inbox"));
    EXPECT_TRUE(std::filesystem::is_directory(var(ctx().inbox_var)));
    EXPECT_EQ(var(window->interval_var), "30");
    EXPECT_EQ(var(window->monitor_interval_var), "900");
    EXPECT_EQ(var(header().app_version_var), "Wersja: 2.0.44");
    EXPECT_EQ(cget(window->stop_btn, "-state"), "disabled");
    EXPECT_EQ(cget(window->monitor_stop_btn, "-state"), "disabled");
    EXPECT_EQ(cget(window->start_btn, "-background"), "#C62828");
    EXPECT_EQ(window->buttons.size(), 13u);
    EXPECT_EQ(cget(ctx().log_pane.log, "-font").rfind("velk_mono_10", 0), 0u);
}

TEST_F(MainWindow, NoCompanyAndBrokenFoldersStillOpenTheWindow) {
    open();
    EXPECT_EQ(var(header().company_info_var), "AKTYWNA FIRMA: brak profilu — dodaj firmę i token KSeF");
    EXPECT_EQ(var(ctx().inbox_var), "data/companies/BRAK_PROFILU/inbox");
    EXPECT_EQ(cget(header().environment_banner, "-background"), "#dddddd");
    EXPECT_EQ(var(header().header_title_var), "KSEF DLA SYSTEMU TALVERON FIRMY VELK");
    window.reset();

    // A TALVERON folder that cannot be reached (a file stands where a folder must be created):
    // the window opens on the fallback inbox and says why; the banner still follows the record.
    velk::test::write_text(sandbox / "blocked", "plik");
    sandbox.add_company("1234567890", {.name = "Beta", .environment = "demo", .talveron_dir = ""});
    {
        auto db_company = *get_active_company(false);
        SaveCompanyOptions o;
        o.company_id = db_company["id"].get<long long>();
        o.name = "Beta";
        o.nip = "1234567890";
        o.environment = "demo";
        o.talveron_dir = (sandbox / "blocked").string();
        o.ensure_dirs = false;
        save_company(o);
    }
    open();
    EXPECT_EQ(var(ctx().inbox_var), "data/companies/KONFIGURACJA/inbox");
    EXPECT_NE(var(header().company_info_var).find("| KONFIGURACJA: "), std::string::npos) << var(header().company_info_var);
    // Said in Polish, naming the folder: no system text of its own.
    EXPECT_NE(var(header().company_info_var)
                  .find("| KONFIGURACJA: Nie można utworzyć folderu " + (sandbox / "blocked").string()),
              std::string::npos)
        << var(header().company_info_var);
    EXPECT_NE(var(header().company_info_var).find(": część ścieżki nie jest folderem"), std::string::npos)
        << var(header().company_info_var);
    EXPECT_EQ(cget(header().environment_banner, "-background"), "#f0ad4e");
}

TEST_F(MainWindow, CompanySwitchThroughTheCombobox) {
    auto alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .environment = "demo", .make_active = false});
    open();
    EXPECT_EQ(var(header().company_var), "Alfa — NIP 1111111111 — TEST");
    ctx().branch_filter_var->set("A01 — Oddział");
    choose("Beta — NIP 2222222222 — DEMO");
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta["id"].get<long long>());
    EXPECT_EQ(settings().text("ksef_nip"), "2222222222");
    EXPECT_EQ(var(ctx().status_var), "Aktywna firma: Beta (2222222222).");
    EXPECT_EQ(var(ctx().branch_filter_var), "Wszystkie");
    EXPECT_EQ(cget(header().environment_banner, "-background"), "#f0ad4e");
    EXPECT_EQ(var(header().header_title_var), "KSEF DLA SYSTEMU TALVERON FIRMY VELK");
    EXPECT_TRUE(dialogs.calls.empty());

    // While the automation worker runs the switch is refused and the selector shows Beta again.
    ctx().worker_thread_alive = true;
    choose("Alfa — NIP 1111111111 — TEST");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "Zmiana firmy");
    EXPECT_EQ(dialogs.calls[0].text, "Najpierw zatrzymaj automat.");
    EXPECT_EQ(var(header().company_var), "Beta — NIP 2222222222 — DEMO");
    ctx().worker_thread_alive = false;

    // A cycle on another thread holds the company work lock: refused without waiting.
    std::promise<void> locked, release;
    std::thread cycle([&] {
        std::lock_guard lock(company_work_lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    choose("Alfa — NIP 1111111111 — TEST");
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].title, "Zmiana firmy");
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta["id"].get<long long>());
    EXPECT_EQ(var(header().company_var), "Beta — NIP 2222222222 — DEMO");
    // The selector refresh cannot apply the settings now; it tries again after the cycle.
    settings().set("ksef_nip", std::string("0000000000"));
    header()._refresh_company_selector();
    EXPECT_EQ(settings().text("ksef_nip"), "0000000000");
    release.set_value();
    cycle.join();
    ASSERT_TRUE(pump_until(interp, [] { return settings().text("ksef_nip") == "2222222222"; }));

    // Choosing a company that was disabled meanwhile: error box, nothing changed.
    SaveCompanyOptions o;
    o.company_id = alfa["id"].get<long long>();
    o.name = "Alfa";
    o.nip = "1111111111";
    o.environment = "test";
    o.enabled = false;
    o.ensure_dirs = false;
    save_company(o);
    choose("Alfa — NIP 1111111111 — TEST");
    ASSERT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(dialogs.calls[2].kind, "error");
    EXPECT_EQ(dialogs.calls[2].text, "Nie udało się zmienić firmy:\nNie znaleziono aktywnej firmy");
    EXPECT_EQ(var(header().company_var), "Beta — NIP 2222222222 — DEMO");
    EXPECT_EQ(interp.call({header().company_combo, "cget", "-values"}), "{Beta — NIP 2222222222 — DEMO}");
}

// A cycle makes the company it serves active while the window shows another: the window's own
// refreshes (a saved profile, the production unlock, a saved branch) re-read the window's company
// and never follow the cycle's, during the cycle and after it.
TEST_F(MainWindow, TheWindowKeepsItsCompanyWhileACycleServesAnother) {
    const Record alfa = sandbox.add_company("1111111111", {.name = "Alfa", .environment = "prod", .token = "tok"});
    const Record beta = sandbox.add_company("2222222222", {.name = "Beta", .environment = "demo", .make_active = false});
    save_company_branch({.company_id = beta["id"].get<long long>(), .code = "BETA1", .name = "Oddział Beta"});
    add_invoice(alfa, "FV/ALFA");
    add_invoice(beta, "FV/BETA");
    // The cycle: Beta active for as long as the test holds it, then Alfa again.
    std::promise<void> serving, release;
    std::shared_future<void> released = release.get_future().share();
    open({}, [&](WindowOptions& options) {
        options.invoice_list.first_refresh_ms = 10;
        options.invoice_list.poll_ms = 10;
        options.invoice_list.refresh_idle_ms = 600000;
        options.automation.cycle = [&, released](const ProgressCallback&) {
            set_active_company(beta["id"].get<long long>(), false);
            serving.set_value();
            released.wait();
            set_active_company(alfa["id"].get<long long>(), false);
            return Record{{"files_processed", 0}};
        };
    });
    const std::string inbox = var(ctx().inbox_var);
    const auto shows_alfa = [&](const std::string& banner) {
        EXPECT_EQ(ctx().active_company->value("id", 0LL), alfa["id"].get<long long>());
        EXPECT_EQ(var(header().company_var), "Alfa — NIP 1111111111 — PROD");
        EXPECT_EQ(var(header().environment_banner_var), banner);
        EXPECT_EQ(var(header().company_info_var).rfind("AKTYWNA FIRMA: Alfa | NIP: 1111111111", 0), 0u);
        EXPECT_EQ(var(ctx().inbox_var), inbox);
        EXPECT_EQ(branch_values().find("BETA1"), std::string::npos) << branch_values();
        EXPECT_EQ(listed_invoices(), std::set<std::string>{"FV/ALFA"});
    };
    window->automation().run_once_clicked();
    serving.get_future().wait();
    ASSERT_EQ(get_active_company(false)->value("id", 0LL), beta["id"].get<long long>());

    interp.call({header().manage_companies_btn, "invoke"});
    interp.update();
    CompanyWindow& w = *window->companies().windows().front();
    const auto select_alfa = [&] {
        interp.call({w.tree, "selection", "set", std::to_string(alfa["id"].get<long long>())});
        interp.update();
    };
    const auto click = [&](const std::string& button) {
        interp.call({button, "invoke"});
        interp.update();
    };
    // Alfa's profile saved.
    select_alfa();
    click(w.button("Edytuj / zmień token"));
    ASSERT_NE(w.form(), nullptr);
    click(w.form()->save_button);
    ASSERT_TRUE(pump_until(interp, [&] { return w.form() == nullptr || !w.form()->exists(); }));
    interp.update();
    header()._refresh_company_selector();
    shows_alfa("PRODUKCJA — WYSYŁKA ZABLOKOWANA DO RĘCZNEGO POTWIERDZENIA");
    // Production unlocked.
    select_alfa();
    dialogs.text_answers = {std::string("PRODUKCJA"), std::string("1111111111")};
    click(w.button("Odblokuj PRODUKCJĘ"));
    EXPECT_EQ(dialogs.calls.back().title, "PRODUKCJA ODBLOKOWANA");
    shows_alfa("PRODUKCJA — WYSYŁKA ODBLOKOWANA");
    // A branch of Alfa saved.
    select_alfa();
    click(w.button("Oddziały"));
    BranchesDialog* branches = w.branches();
    ASSERT_NE(branches, nullptr);
    branches->edit_branch();
    BranchEditor* editor = branches->editor();
    editor->code_v->set("ALFA1");
    editor->name_v->set("Oddział Alfa");
    editor->folder_v->set((sandbox / "alfa1").string());
    click(editor->save_button);
    ASSERT_EQ(list_company_branches(alfa["id"].get<long long>()).size(), 1u);
    window->folders()._refresh_branch_filter_values();
    shows_alfa("PRODUKCJA — WYSYŁKA ODBLOKOWANA");
    EXPECT_NE(branch_values().find("ALFA1"), std::string::npos) << branch_values();

    // The cycle ends: its refreshes leave the window on Alfa.
    release.set_value();
    ASSERT_TRUE(pump_until(interp, [&] { return var(ctx().status_var) == "Gotowe."; }, std::chrono::seconds(30)));
    header()._refresh_company_selector();
    shows_alfa("PRODUKCJA — WYSYŁKA ODBLOKOWANA");
    EXPECT_EQ(settings().text("ksef_nip"), "1111111111");
}

// A switch whose new company's folders cannot be made: the database holds the new company as the
// active one, so the whole window follows it (header, branch box, list) and the user is told why,
// over the window the switch was asked in: the company selector or a company window.
// The new company's working folders cannot be made: the switch is stored, so the whole window
// moves and the box gives the folders' reason, also when the database was busy for the readings
// after the switch. (A database in WAL mode refuses reads only in states a test cannot make while
// the window holds its connections: the busy readings are stood in.)
TEST_F(MainWindow, ASwitchWhoseFoldersFailMovesTheWholeWindowAndSaysWhy) {
    const Record alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    save_company_branch({.company_id = alfa["id"].get<long long>(), .code = "ALFA1", .name = "Oddział Alfa",
                         .talveron_dir = (sandbox / "alfa1").string()});
    add_invoice(alfa, "FV/ALFA");
    // A file stands where Beta's folders must be made.
    velk::test::write_text(sandbox / "blocked", "plik");
    SaveCompanyOptions o;
    o.name = "Beta";
    o.nip = "2222222222";
    o.environment = "demo";
    o.talveron_dir = (sandbox / "blocked").string();
    o.ensure_dirs = false;
    const Record beta = save_company(o);
    add_invoice(beta, "FV/BETA");
    open({}, [](WindowOptions& options) {
        options.invoice_list.first_refresh_ms = 10;
        options.invoice_list.poll_ms = 10;
        options.invoice_list.refresh_idle_ms = 600000;
    });
    const std::string busy_text = db_failure_text(SQLITE_BUSY, settings().text("database_path"), "database is locked");
    std::atomic<bool> database_free{true};
    const auto busy_read_active = [&]() -> std::optional<Record> {
        if (!database_free) throw DbError(busy_text, SQLITE_BUSY);
        return get_active_company(false);
    };
    header().read_selector = [&](bool apply, std::optional<long long> window_company) {
        if (!database_free) throw DbError(busy_text, SQLITE_BUSY);
        return read_selector_state(apply, window_company);
    };

    struct Stage {
        const char* name;
        CompanySwitchSteps steps;
        bool waits;  // the database stays busy until the test frees it
    };
    const std::vector<Stage> stages{
        {"folders fail", {}, false},
        // The engine says the switch is stored; the reading of the active company after it would
        // meet the busy database.
        {"folders fail, the reading after the switch busy",
         {{}, []() -> std::optional<Record> { throw DbError("zajęta", SQLITE_BUSY); }},
         false},
        // The busy database keeps the engine from reading the company back (its folders' reason
        // is lost), and the reading after it is busy too: the outcome is known once it answers.
        {"folders fail, the engine and the reading busy",
         {[&](long long id, long long* order) -> Record {
              try {
                  return set_active_company(id, true, order);
              } catch (const CompanyFoldersError&) {
                  throw DbError(busy_text, SQLITE_BUSY);
              }
          },
          [&] { return busy_read_active(); }},
         true},
    };
    struct Way {
        const char* name;
        std::function<std::string()> switch_to_beta;  // gives the window the box should stand over
    };
    const std::vector<Way> ways{
        {"selector",
         [&] {
             pick("Beta — NIP 2222222222 — DEMO");
             return std::string();
         }},
        {"company window", [&] { return activate_in_company_window(beta); }},
    };
    for (const Stage& stage : stages) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(stage.name) + " / " + way.name);
            ASSERT_TRUE(pump_until(interp, [&] { return branch_values().find("ALFA1") != std::string::npos; }));
            dialogs.calls.clear();
            ctx().switch_steps = stage.steps;
            database_free = !stage.waits;
            const std::string over = way.switch_to_beta();
            if (stage.waits) {
                // Until the database answers, nothing is said but why the window waits.
                ASSERT_TRUE(pump_until(interp, [&] { return var(ctx().status_var).find("zajęta") != std::string::npos; }))
                    << var(ctx().status_var);
                EXPECT_TRUE(dialogs.calls.empty());
                database_free = true;
            }
            ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
            interp.update();
            ASSERT_EQ(dialogs.calls.size(), 1u);
            EXPECT_EQ(dialogs.calls[0].kind, "error");
            EXPECT_EQ(dialogs.calls[0].title, "Zmiana firmy");
            EXPECT_EQ(dialogs.calls[0].parent, over);
            EXPECT_EQ(dialogs.calls[0].text.rfind(
                          "Aktywna jest teraz firma Beta, ale nie udało się przygotować jej katalogów roboczych:\n", 0),
                      0u)
                << dialogs.calls[0].text;
            // The folders' reason names the folder; a busy database is no such reason.
            EXPECT_NE(dialogs.calls[0].text.find((sandbox / "blocked").string()), std::string::npos)
                << dialogs.calls[0].text;
            EXPECT_EQ(dialogs.calls[0].text.find(busy_text), std::string::npos) << dialogs.calls[0].text;
            EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta["id"].get<long long>());
            EXPECT_EQ(ctx().active_company->value("id", 0LL), beta["id"].get<long long>());
            EXPECT_EQ(var(header().company_var), "Beta — NIP 2222222222 — DEMO");
            EXPECT_EQ(var(header().environment_banner_var), "ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE");
            EXPECT_EQ(var(ctx().status_var), "Aktywna firma: Beta (2222222222).");
            EXPECT_EQ(branch_values().find("ALFA1"), std::string::npos) << branch_values();
            EXPECT_EQ(listed_invoices(), std::set<std::string>{"FV/BETA"});
            // Back to Alfa for the next way.
            ctx().switch_steps = {};
            choose("Alfa — NIP 1111111111 — TEST");
            ASSERT_EQ(ctx().active_company->value("id", 0LL), alfa["id"].get<long long>());
        }
    }
}

// Another program holds the database both for the switch and for the reading of which company
// is active after it: the database may hold either company. The window says it does not know
// yet, waits, and follows what the database holds once it answers (moved or not).
TEST_F(MainWindow, ASwitchWhoseOutcomeIsUnknownFollowsTheDatabaseOnceItAnswers) {
    const Record alfa = sandbox.add_company("1111111111", {.name = "Alfa"});
    const Record beta = sandbox.add_company("2222222222", {.name = "Beta", .environment = "demo", .make_active = false});
    open();
    const long long alfa_id = alfa["id"].get<long long>(), beta_id = beta["id"].get<long long>();
    const std::string busy_text = db_failure_text(SQLITE_BUSY, settings().text("database_path"), "database is locked");
    std::atomic<bool> database_free{true};
    std::atomic<int> refused{0};
    header().read_selector = [&](bool apply, std::optional<long long> window_company) {
        if (!database_free) {
            ++refused;
            throw DbError(busy_text, SQLITE_BUSY);
        }
        return read_selector_state(apply, window_company);
    };
    const std::string unknown = "Baza danych jest zajęta przez inny program — nie wiadomo jeszcze, czy aktywna jest "
                                "już firma Beta. Okno sprawdzi to i pokaże firmę zapisaną w bazie, gdy baza się zwolni.";
    struct Way {
        const char* name;
        std::function<std::string()> switch_to_beta;  // gives the window the box should stand over
    };
    const std::vector<Way> ways{
        {"selector",
         [&] {
             pick("Beta — NIP 2222222222 — DEMO");
             return std::string();
         }},
        {"company window", [&] { return activate_in_company_window(beta); }},
    };
    for (const bool stored : {true, false}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(stored ? "the database took the switch / " : "the database kept Alfa / ") +
                         way.name);
            dialogs.calls.clear();
            refused = 0;
            ctx().switch_steps.set_active = [&, stored](long long id, long long*) -> Record {
                if (stored) set_active_company(id);  // stored, then the busy database stops the switch
                throw DbError(busy_text, SQLITE_BUSY);
            };
            ctx().switch_steps.read_active = [&]() -> std::optional<Record> {
                if (!database_free) throw DbError(busy_text, SQLITE_BUSY);
                return get_active_company(false);
            };
            database_free = false;
            const std::string over = way.switch_to_beta();
            ASSERT_TRUE(pump_until(interp, [&] { return var(ctx().status_var) == unknown; })) << var(ctx().status_var);
            // The database stays busy for further readings; the window keeps waiting, says nothing
            // more and stays on Alfa.
            ASSERT_TRUE(pump_until(interp, [&] { return refused >= 3; }));
            EXPECT_TRUE(header().company_switch_busy());
            EXPECT_TRUE(dialogs.calls.empty());
            EXPECT_EQ(ctx().active_company->value("id", 0LL), alfa_id);
            {
                // Meanwhile "Ustaw jako aktywną" says that the window waits for the database, over
                // the company window asking, and changes nothing.
                interp.call({header().manage_companies_btn, "invoke"});
                interp.update();
                CompanyWindow& other = *window->companies().windows().back();
                interp.call({other.tree, "selection", "set", std::to_string(alfa_id)});
                interp.call({other.button("Ustaw jako aktywną"), "invoke"});
                ASSERT_EQ(dialogs.calls.size(), 1u);
                EXPECT_EQ(dialogs.calls[0].kind, "warning");
                EXPECT_EQ(dialogs.calls[0].title, "Zmiana firmy");
                EXPECT_EQ(dialogs.calls[0].text, kActivateWhileWaiting);
                EXPECT_EQ(dialogs.calls[0].parent, other.top());
                interp.call({other.button("Zamknij"), "invoke"});
                dialogs.calls.clear();
                EXPECT_TRUE(header().company_switch_busy());
            }

            database_free = true;
            ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
            interp.update();
            const long long held = stored ? beta_id : alfa_id;
            EXPECT_EQ(get_active_company(false)->value("id", 0LL), held);
            EXPECT_EQ(ctx().active_company->value("id", 0LL), held);
            if (stored) {
                EXPECT_TRUE(dialogs.calls.empty()) << dialogs.calls.front().text;
                EXPECT_EQ(var(header().company_var), "Beta — NIP 2222222222 — DEMO");
                EXPECT_EQ(var(header().environment_banner_var), "ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE");
                EXPECT_EQ(var(ctx().status_var), "Aktywna firma: Beta (2222222222).");
                EXPECT_EQ(settings().text("ksef_nip"), "2222222222");
            } else {
                ASSERT_EQ(dialogs.calls.size(), 1u);
                EXPECT_EQ(dialogs.calls[0].kind, "warning");
                EXPECT_EQ(dialogs.calls[0].text, kDatabaseBusy);
                EXPECT_EQ(dialogs.calls[0].parent, over);
                EXPECT_EQ(var(header().company_var), "Alfa — NIP 1111111111 — TEST");
                EXPECT_EQ(var(ctx().status_var),
                          "Firma nie została zmieniona — baza danych była zajęta przez inny program.");
                EXPECT_EQ(settings().text("ksef_nip"), "1111111111");
            }
            if (!over.empty()) {
                // The company window's table shows which company is active.
                const auto& opened = window->companies().windows();
                auto asking = std::find_if(opened.begin(), opened.end(), [&](const auto& w) { return w->top() == over; });
                ASSERT_NE(asking, opened.end());
                CompanyWindow& w = **asking;
                EXPECT_EQ(interp.call({w.tree, "set", std::to_string(held), "active"}), "TAK");
                interp.call({w.button("Zamknij"), "invoke"});
            }
            ctx().switch_steps = {};
            if (stored) choose("Alfa — NIP 1111111111 — TEST");
            ASSERT_EQ(ctx().active_company->value("id", 0LL), alfa_id);
        }
    }
}

// "Ustaw jako aktywną" whose outcome is unknown, made while the selector's switch has not ended
// yet (its thread has let go of the company work lock, the window has not shown its outcome): the
// follow starts once that switch has ended, and the window ends on the company the database holds
// after both. When another program holds the company work lock as the follow starts and makes
// another company active meanwhile, the window shows the company the follow read once it held the
// lock. While the follow waits, a further "Ustaw jako aktywną" says so.
TEST_F(MainWindow, ASwitchMadeWhileAnotherIsEndingIsFollowedOnceThatOneHasEnded) {
    const std::array<Record, 3> companies = open_on_three_companies();
    const Record &alfa = companies[0], &beta = companies[1], &gamma = companies[2];
    const long long alfa_id = alfa["id"].get<long long>(), beta_id = beta["id"].get<long long>(),
                    gamma_id = gamma["id"].get<long long>();
    const std::string busy_text = db_failure_text(SQLITE_BUSY, settings().text("database_path"), "database is locked");
    CompanyWindow& w = open_company_window();

    struct Case {
        const char* name;
        bool stored;          // the database took "Ustaw jako aktywną" (Beta) before it turned busy
        bool other_program;   // another program holds the lock as the follow starts and makes Alfa active
        const Record* ends_on;
        const char* status;
    };
    const std::vector<Case> cases{
        {"the database took Beta", true, false, &beta, "Aktywna firma: Beta (2222222222)."},
        {"the database kept Gamma", false, false, &gamma,
         "Firma nie została zmieniona — baza danych była zajęta przez inny program."},
        {"another program made Alfa active while the follow waited for the lock", true, true, &alfa,
         "Aktywna firma: Alfa (1111111111)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.calls.clear();
        interp.call({w.tree, "selection", "set", std::to_string(beta_id)});
        interp.update();

        // The selector's switch to Gamma; the mark is set on its thread, under the lock.
        std::promise<void> selector_stored;
        ctx().switch_steps = {};
        ctx().switch_steps.set_active = [&](long long id, long long* order) {
            Record r = set_active_company(id, true, order);
            selector_stored.set_value();
            return r;
        };
        // No Tk events run from here until the company window has acted.
        header().company_var->set("Gamma — NIP 3333333333 — TEST");
        interp.call({"event", "generate", header().company_combo, "<<ComboboxSelected>>"});
        ASSERT_EQ(selector_stored.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        {
            // Taken once the selector's thread has let go of it: that thread has ended.
            std::lock_guard ended(company_work_lock());
        }
        ASSERT_TRUE(header().company_switch_busy());

        ctx().switch_steps.set_active = [&, stored = c.stored](long long id, long long*) -> Record {
            if (stored) set_active_company(id);  // stored, then the busy database stops the switch
            throw DbError(busy_text, SQLITE_BUSY);
        };
        ctx().switch_steps.read_active = [&]() -> std::optional<Record> { throw DbError(busy_text, SQLITE_BUSY); };
        interp.call({w.button("Ustaw jako aktywną"), "invoke"});
        // Handed over, not refused.
        EXPECT_TRUE(dialogs.calls.empty()) << dialogs.calls.front().text;
        // A further "Ustaw jako aktywną" while the follow waits for its turn says that the window
        // waits for the database, over the company window.
        interp.call({w.button("Ustaw jako aktywną"), "invoke"});
        ASSERT_EQ(dialogs.calls.size(), 1u);
        EXPECT_EQ(dialogs.calls[0].kind, "warning");
        EXPECT_EQ(dialogs.calls[0].text, kActivateWhileWaiting);
        EXPECT_EQ(dialogs.calls[0].parent, w.top());
        dialogs.calls.clear();

        std::promise<void> other_holds, other_go;
        std::thread other;
        if (c.other_program) {
            other = std::thread([&] {
                std::lock_guard held(company_work_lock());
                other_holds.set_value();
                other_go.get_future().wait();
                set_active_company(alfa_id);
            });
            other_holds.get_future().wait();
            // The selector's outcome is shown; the follow has started and waits for the lock.
            EXPECT_TRUE(pump_until(interp, [&] { return var(ctx().status_var) == "Aktywna firma: Gamma (3333333333)."; }))
                << var(ctx().status_var);
            EXPECT_EQ(ctx().active_company->value("id", 0LL), gamma_id);
            EXPECT_TRUE(header().company_switch_busy());
            other_go.set_value();
            other.join();
        }
        ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
        interp.update();

        // The company window's table too shows which company is active.
        expect_all_on(*c.ends_on, companies, w);
        EXPECT_EQ(var(ctx().status_var), c.status);
        if (c.ends_on == &beta) {
            EXPECT_TRUE(dialogs.calls.empty()) << dialogs.calls.front().text;
        } else {
            ASSERT_EQ(dialogs.calls.size(), 1u);
            EXPECT_EQ(dialogs.calls[0].kind, "warning");
            EXPECT_EQ(dialogs.calls[0].text, kDatabaseBusy);
            EXPECT_EQ(dialogs.calls[0].parent, w.top());
        }

        ctx().switch_steps = {};
        choose("Alfa — NIP 1111111111 — TEST");
        ASSERT_EQ(ctx().active_company->value("id", 0LL), alfa_id);
    }
}

// Two switches close together, each going through: the one the database stored last decides what
// the whole window shows, whichever of them ends last. The selector's switch to Gamma and "Ustaw
// jako aktywną" on Beta in the company window: (1) the selector's thread has stored Gamma and let
// go of the company work lock, the window has not shown it yet, and Beta goes through: the
// selector's switch ends after Beta's; (2) the selector's thread has not stored Gamma yet when
// Beta goes through, and stores it after.
TEST_F(MainWindow, OfTwoSwitchesCloseTogetherTheOneStoredLastDecidesWhatTheWindowShows) {
    const std::array<Record, 3> companies = open_on_three_companies();
    const Record &alfa = companies[0], &beta = companies[1], &gamma = companies[2];
    const long long beta_id = beta["id"].get<long long>(), gamma_id = gamma["id"].get<long long>();
    CompanyWindow& w = open_company_window();

    struct Case {
        const char* name;
        bool selector_stores_first;
        const Record* ends_on;
    };
    const std::vector<Case> cases{
        {"the selector's switch stored first, ended last", true, &beta},
        {"the company window's switch stored first", false, &gamma},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.calls.clear();
        interp.call({w.tree, "selection", "set", std::to_string(beta_id)});
        interp.update();
        std::promise<void> selector_ready, selector_go;
        std::future<void> go = selector_go.get_future();
        ctx().switch_steps.set_active = [&, first = c.selector_stores_first](long long id, long long* order) {
            if (id == gamma_id) {
                if (!first) {
                    // The selector's thread lets go of the company work lock before it stores
                    // Gamma, as a thread that has not taken it yet, until Beta has gone through.
                    company_work_lock().unlock();
                    selector_ready.set_value();
                    go.wait();
                    company_work_lock().lock();
                }
                Record r = set_active_company(id, true, order);
                if (first) selector_ready.set_value();
                return r;
            }
            return set_active_company(id, true, order);
        };
        // No Tk events run from here until the company window has acted.
        header().company_var->set("Gamma — NIP 3333333333 — TEST");
        interp.call({"event", "generate", header().company_combo, "<<ComboboxSelected>>"});
        ASSERT_EQ(selector_ready.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (c.selector_stores_first) {
            // Taken once the selector's thread has let go of it: that thread has ended.
            std::lock_guard ended(company_work_lock());
        }
        ASSERT_TRUE(header().company_switch_busy());
        interp.call({w.button("Ustaw jako aktywną"), "invoke"});
        // Gone through, not refused.
        EXPECT_TRUE(dialogs.calls.empty()) << dialogs.calls.front().text;
        EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta_id);
        selector_go.set_value();
        ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
        interp.update();

        const Record& held = *c.ends_on;
        expect_all_on(held, companies, w);
        EXPECT_EQ(var(ctx().status_var), active_company_status(held));
        EXPECT_TRUE(dialogs.calls.empty()) << dialogs.calls.front().text;
        // The main window in front, for a person to look at (VELK_SCREENSHOT_DIR).
        interp.call({"raise", "."});
        velk::test::screenshot(interp, "two_switches_" + text_of(held, "name"));

        ctx().switch_steps = {};
        choose("Alfa — NIP 1111111111 — TEST");
        ASSERT_EQ(ctx().active_company->value("id", 0LL), alfa["id"].get<long long>());
    }
}

// The database took the switch, but another program holds it when the switch reads the new
// company: the switch is done, so no "busy" box; the window says it waits and follows the new
// company once the database is free. (A database in WAL mode refuses reads only in states a test
// cannot make while the window holds its connections: the selector's reading is stood in.)
TEST_F(MainWindow, ASwitchWhoseReadingMeetsABusyDatabaseFollowsOnceItIsFree) {
    sandbox.add_company("1111111111", {.name = "Alfa"});
    const Record beta = sandbox.add_company("2222222222", {.name = "Beta", .environment = "demo", .make_active = false});
    open();
    const long long beta_id = beta["id"].get<long long>();
    const std::string busy_text = db_failure_text(SQLITE_BUSY, settings().text("database_path"), "database is locked");
    std::atomic<bool> database_free{false};
    std::atomic<int> refused{0};
    header().read_selector = [&](bool apply, std::optional<long long> window_company) {
        if (window_company == beta_id && !database_free) {
            ++refused;
            throw DbError(busy_text, SQLITE_BUSY);
        }
        return read_selector_state(apply, window_company);
    };
    header().company_var->set("Beta — NIP 2222222222 — DEMO");
    interp.call({"event", "generate", header().company_combo, "<<ComboboxSelected>>"});
    const std::string waiting = "Aktywna jest już firma Beta, ale baza danych jest zajęta przez inny program — okno "
                                "przejdzie na nią, gdy baza się zwolni.";
    ASSERT_TRUE(pump_until(interp, [&] { return var(ctx().status_var) == waiting; })) << var(ctx().status_var);
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta_id);
    EXPECT_TRUE(dialogs.calls.empty());
    // The database stays busy for further readings; the switch keeps waiting.
    ASSERT_TRUE(pump_until(interp, [&] { return refused >= 3; }));
    EXPECT_TRUE(header().company_switch_busy());

    database_free = true;
    ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
    interp.update();
    EXPECT_TRUE(dialogs.calls.empty()) << dialogs.calls.front().text;
    EXPECT_EQ(ctx().active_company->value("id", 0LL), beta_id);
    EXPECT_EQ(var(header().company_var), "Beta — NIP 2222222222 — DEMO");
    EXPECT_EQ(var(header().environment_banner_var), "ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE");
    EXPECT_EQ(var(ctx().status_var), "Aktywna firma: Beta (2222222222).");
    EXPECT_EQ(settings().text("ksef_nip"), "2222222222");
}

// Closing the window while a switch waits for a busy database ends the wait at once: the switch's
// thread ends and lets go of the company work lock, though the database never answers.
TEST_F(MainWindow, ClosingWhileASwitchWaitsForTheDatabaseLetsGoOfTheLockAtOnce) {
    sandbox.add_company("1111111111", {.name = "Alfa"});
    const Record beta = sandbox.add_company("2222222222", {.name = "Beta", .make_active = false});
    open();
    const long long beta_id = beta["id"].get<long long>();
    const std::string busy_text = db_failure_text(SQLITE_BUSY, settings().text("database_path"), "database is locked");
    header().read_selector = [&](bool apply, std::optional<long long> window_company) {
        if (window_company == beta_id) throw DbError(busy_text, SQLITE_BUSY);
        return read_selector_state(apply, window_company);
    };
    pick("Beta — NIP 2222222222 — TEST");
    ASSERT_TRUE(pump_until(interp, [&] { return var(ctx().status_var).rfind("Aktywna jest już firma Beta", 0) == 0; }))
        << var(ctx().status_var);
    {
        // The waiting switch holds the company work lock.
        std::unique_lock lock(company_work_lock(), std::try_to_lock);
        EXPECT_FALSE(lock.owns_lock());
    }
    window->on_close();
    ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
    std::unique_lock lock(company_work_lock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(dialogs.calls.empty());
}

TEST_F(MainWindow, SwitchWhileAnotherProgramWritesTheDatabaseSaysSoAtOnce) {
    sandbox.add_company("1111111111", {.name = "Alfa"});
    auto beta = sandbox.add_company("2222222222", {.name = "Beta", .make_active = false});
    open();
    const std::string file = std::filesystem::absolute(settings().text("database_path")).string();
    // A second real program, the sqlite3 shell, holds a write transaction until its input ends.
    velk::test::ShellWriteLock shell(file);
    ASSERT_TRUE(pump_until(interp, [&] { return velk::test::write_locked(file); }));

    velk::test::Pulse pulse(interp);
    window->header().company_var->set("Beta — NIP 2222222222 — TEST");
    interp.call({"event", "generate", window->header().company_combo, "<<ComboboxSelected>>"});
    // The switch waits for the database on a worker: still pending when the event has been handled,
    // and the window's timers keep firing until it ends.
    ASSERT_TRUE(window->header().company_switch_busy());
    EXPECT_TRUE(dialogs.calls.empty());
    ASSERT_TRUE(pump_until(interp, [&] { return !window->header().company_switch_busy(); }));
    EXPECT_GE(pulse.beats(), 3);
    EXPECT_LT(pulse.longest(), std::chrono::seconds(1));
    interp.update();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "warning");
    EXPECT_EQ(dialogs.calls[0].title, "Zmiana firmy");
    EXPECT_EQ(dialogs.calls[0].text, "Baza danych jest zajęta przez inny program — spróbuj za chwilę.");
    EXPECT_EQ(var(window->header().company_var), "Alfa — NIP 1111111111 — TEST");
    EXPECT_EQ(cget(window->header().company_combo, "-state"), "readonly");

    shell.release();  // the shell ends; its transaction is rolled back
    choose("Beta — NIP 2222222222 — TEST");
    EXPECT_EQ(get_active_company(false)->value("id", 0LL), beta["id"].get<long long>());
    EXPECT_EQ(var(window->context().status_var), "Aktywna firma: Beta (2222222222).");
}

// Long company names: the selector shows the window's company shortened in its name, the NIP
// whole, while its variable keeps the whole label; the company chosen from the list, or by the
// mouse wheel, is the one the window switches to.
TEST_F(MainWindow, TheSelectorShortensLongNamesAndSwitchesToTheCompanyChosen) {
    const std::string name = "Przedsiębiorstwo Produkcyjno-Handlowo-Usługowe „Alfa-Beta” Spółka z o.o. Zakłady w ";
    auto alfa = sandbox.add_company("1111111111", {.name = name + "Gdańsku"});
    auto beta = sandbox.add_company("2222222222", {.name = name + "Krakowie", .environment = "demo", .make_active = false});
    open();
    const std::string combo = header().company_combo;
    auto shown = [&] { return interp.call({combo, "get"}); };
    auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(ends_with(shown(), "… — NIP 1111111111 — TEST")) << shown();
    EXPECT_EQ(var(header().company_var), name + "Gdańsku — NIP 1111111111 — TEST");
    EXPECT_EQ(interp.call({combo, "cget", "-values"}),
              interp.call({"list", name + "Gdańsku — NIP 1111111111 — TEST", name + "Krakowie — NIP 2222222222 — DEMO"}));

    // Chosen from the list as the box does it: the entry's index, then the event.
    interp.call({combo, "current", 1});
    interp.call({"event", "generate", combo, "<<ComboboxSelected>>"});
    ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
    interp.update();
    EXPECT_EQ(ctx().active_company->value("id", 0LL), beta["id"].get<long long>());
    EXPECT_EQ(var(header().company_var), name + "Krakowie — NIP 2222222222 — DEMO");
    EXPECT_TRUE(ends_with(shown(), "… — NIP 2222222222 — DEMO")) << shown();

    // The wheel moves from the window's company to the one before it, and no further.
    interp.call({"event", "generate", combo, "<ButtonPress-4>"});
    ASSERT_TRUE(pump_until(interp, [&] { return !header().company_switch_busy(); }));
    interp.update();
    EXPECT_EQ(ctx().active_company->value("id", 0LL), alfa["id"].get<long long>());
    EXPECT_TRUE(ends_with(shown(), "… — NIP 1111111111 — TEST")) << shown();
    interp.call({"event", "generate", combo, "<ButtonPress-4>"});
    interp.update();
    EXPECT_FALSE(header().company_switch_busy());
    EXPECT_EQ(ctx().active_company->value("id", 0LL), alfa["id"].get<long long>());
    EXPECT_TRUE(dialogs.calls.empty());
}

TEST_F(MainWindow, IntervalFieldsKeepWholeSecondsWithinTheirBounds) {
    open();
    struct Case {
        const char* key;
        const char* typed;
        const char* shown_after;   // the field's text afterwards
        long long stored;          // in the preferences file
        const char* warning;       // "" for none
    };
    const Case cases[] = {
        {"inbox_seconds", " 45 ", " 45 ", 45, ""},
        {"inbox_seconds", "4", "45", 45, "Podaj liczbę całkowitą od 5 do 86400 sekund."},
        {"inbox_seconds", "86401", "45", 45, "Podaj liczbę całkowitą od 5 do 86400 sekund."},
        {"inbox_seconds", "4.5", "45", 45, "Podaj liczbę całkowitą od 5 do 86400 sekund."},
        {"inbox_seconds", "", "45", 45, "Podaj liczbę całkowitą od 5 do 86400 sekund."},
        {"inbox_seconds", "86400", "86400", 86400, ""},
        {"monitor_seconds", "59", "900", 900, "Podaj liczbę całkowitą od 60 do 86400 sekund."},
        {"monitor_seconds", "60", "60", 60, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " <- '" + c.typed + "'");
        const bool inbox = std::string(c.key) == "inbox_seconds";
        auto& variable = inbox ? *window->interval_var : *window->monitor_interval_var;
        const std::string field = std::string(".r.automation.") + (inbox ? "interval" : "monitor_interval");
        variable.set(c.typed);
        dialogs.calls.clear();
        interp.call({"focus", "-force", field});
        interp.update();
        dialogs.calls.clear();
        interp.call({"event", "generate", field, "<Return>"});
        interp.update();
        EXPECT_EQ(variable.get(), c.shown_after);
        const Record stored = ui_preferences::load();
        EXPECT_EQ(stored.value(c.key, 0LL), c.stored);
        if (*c.warning) {
            ASSERT_EQ(dialogs.calls.size(), 1u);
            EXPECT_EQ(dialogs.calls[0].title, "Interwał");
            EXPECT_EQ(dialogs.calls[0].text, c.warning);
        } else {
            EXPECT_TRUE(dialogs.calls.empty());
            EXPECT_EQ(var(window->context().status_var),
                      "Zapisano interwał: " + std::to_string(c.stored) + " s (od następnego oczekiwania).");
        }
    }
}

TEST_F(MainWindow, UpdateChecksRunOffTheTkThread) {
    open();
    // On demand, the feed unreachable.
    feed.answer = {{"update_available", false}, {"error", "connection refused"}};
    interp.call({header().check_updates_btn, "invoke"});
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() == 1; }));
    EXPECT_EQ(dialogs.calls[0].kind, "warning");
    EXPECT_EQ(dialogs.calls[0].text, "Nie udało się sprawdzić aktualizacji:\nconnection refused");
    EXPECT_EQ(feed.timeouts, std::vector<double>{10.0});
    // At start the same failure says nothing.
    header()._startup_update_check();
    ASSERT_TRUE(pump_until(interp, [&] { return feed.timeouts.size() == 2; }));
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(feed.timeouts[1], 5.0);
    // Up to date.
    feed.answer = {{"update_available", false}};
    header().check_updates_now();
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() == 2; }));
    EXPECT_EQ(dialogs.calls[1].text, "Masz aktualną wersję 2.0.44.");
    // A required update declined: nothing happens.
    feed.answer = {{"update_available", true}, {"version", "2.1.0"}, {"notes", "Nowe"}, {"required", true}};
    header().check_updates_now();
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() == 3; }));
    EXPECT_EQ(dialogs.calls[2].title, "Wymagana aktualizacja");
    EXPECT_EQ(dialogs.calls[2].text, "Dostępna wersja 2.1.0.\n\nNowe\n\nZainstalować teraz?");
    EXPECT_TRUE(feed.started.empty());
    // Accepted but the start fails: error box, the window stays.
    feed.start_fails = true;
    dialogs.yes_no_answers = {true};
    header().check_updates_now();
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() == 5; }));
    EXPECT_EQ(dialogs.calls[4].kind, "error");
    EXPECT_EQ(dialogs.calls[4].text, "Aktualizacja nie jest nowsza.");
    EXPECT_TRUE(interp.has_main_window());
    // Accepted at start but the start fails: nothing more is shown, the window stays.
    dialogs.yes_no_answers = {true};
    header()._startup_update_check();
    ASSERT_TRUE(pump_until(interp, [&] { return dialogs.calls.size() == 6; }));
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(dialogs.calls.size(), 6u);
    EXPECT_TRUE(interp.has_main_window());
    // Accepted at start: the update starts and the window closes through the normal shutdown.
    feed.start_fails = false;
    dialogs.yes_no_answers = {true};
    header()._startup_update_check();
    ASSERT_TRUE(pump_until(interp, [&] { return !interp.has_main_window(); }));
    EXPECT_EQ(dialogs.calls[6].text, "Dostępna wersja 2.1.0.\nZainstalować teraz?");
    ASSERT_EQ(feed.started.size(), 1u);
    EXPECT_EQ(feed.started[0]["version"], "2.1.0");
    EXPECT_TRUE(ctx().stop_event->is_set());
    EXPECT_TRUE(ctx().monitor_stop_event->is_set());
}

// "Sprawdź aktualizacje" while the check at start still waits for the feed says so.
TEST_F(MainWindow, AnUpdateCheckAskedForWhileOneRunsSaysSo) {
    std::promise<void> asked, answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> checks{0};
    UpdateFeed slow = feed.feed();
    slow.check_for_update = [&, answered](double) {
        if (++checks == 1) asked.set_value();
        answered.wait();
        return Record{{"update_available", false}};
    };
    open(slow);
    header()._startup_update_check();
    asked.get_future().wait();
    interp.call({header().check_updates_btn, "invoke"});
    EXPECT_EQ(var(ctx().status_var), "Sprawdzanie aktualizacji już trwa.");
    answer.set_value();
    ASSERT_TRUE(pump_until(interp, [&] { return !header().update_check_busy(); }));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(dialogs.calls.empty());
}

TEST_F(MainWindow, AnUpdateDownloadShowsItsProgressCanBeStoppedAndLeavesNothingBehindWhenTheWindowCloses) {
    // The program's own updater against a host that sends the package at 20 bytes a second.
    velk::test::FakeServiceServer host;
    host.install_ca_bundle(sandbox.root());
    velk::test::TempDir tmp;
    const std::string package(400, 'x');
    const Record release{{"product", "VELK_KSeF"}, {"format", "standalone-zip-v1"},
                         {"platform", platform::update_platform_tag()}, {"version", "2.0.45"},
                         {"url", host.base_url() + "/p.zip"}, {"sha256", crypto::sha256_hex(package)},
                         {"size", static_cast<long long>(package.size())}};
    host.serve_slowly("/p.zip", package, 20);
    host.serve("/stable.json", json::compact_text(velk::test::sign_envelope(release)));
    velk::test::ScopedEnv feed_url("VELK_EXE_UPDATE_URL", host.base_url() + "/stable.json");
    velk::test::ScopedEnv temp("TMPDIR", tmp.path().string());
    const auto job_folders = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.path().filename().string().rfind("velk-exe-update-", 0) == 0;
        return n;
    };
    open(program_update_feed());
    const auto status = [&] { return var(ctx().status_var); };
    const auto downloading = [&] {
        return status().rfind("Pobieranie aktualizacji 2.0.45: ", 0) == 0 && status().find(" z 0,4 KB (") != std::string::npos;
    };

    // Accepted: the status line follows the download and the update button stops it.
    dialogs.yes_no_answers = {true};
    header().check_updates_now();
    ASSERT_TRUE(pump_until(interp, downloading, std::chrono::seconds(20))) << status();
    EXPECT_NE(status().find("Aby przerwać, kliknij „Przerwij pobieranie”."), std::string::npos) << status();
    EXPECT_EQ(cget(header().check_updates_btn, "-text"), "Przerwij pobieranie");
    EXPECT_EQ(job_folders(), 1);
    interp.call({header().check_updates_btn, "invoke"});
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Pobieranie aktualizacji przerwane."; }, std::chrono::seconds(10))) << status();
    EXPECT_EQ(cget(header().check_updates_btn, "-text"), "Sprawdź aktualizacje");
    EXPECT_EQ(job_folders(), 0);
    EXPECT_EQ(dialogs.calls.size(), 1u);  // the question alone: a stop the user asked for is no error
    EXPECT_TRUE(interp.has_main_window());

    // Accepted again, then the window is closed half-way: the partial package goes with it.
    dialogs.yes_no_answers = {true};
    header().check_updates_now();
    ASSERT_TRUE(pump_until(interp, downloading, std::chrono::seconds(20))) << status();
    EXPECT_EQ(job_folders(), 1);
    window->on_close();
    EXPECT_FALSE(interp.has_main_window());
    EXPECT_EQ(job_folders(), 0);
}

TEST_F(MainWindow, EveryActionOfTheWindowIsRoutedAndErrorsReachTheLogPane) {
    velk::test::RecordingOpener opener(sandbox / "opener");  // the folder buttons open nothing real
    open();
    const auto pane = [&] {
        ctx().log_pane._drain_log_queue();
        return interp.call({ctx().log_pane.log, "get", "1.0", "end"});
    };
    // Every control of the list and every row button whose action ends at once: each reaches the
    // area that owns it (with no invoice selected each says so), none reaches the error sink.
    static const std::set<std::string> kLongRunning{"AUTOMAT: STOP", "Przetwórz teraz raz", "Start monitor KSeF + mail",
                                                    "Sprawdź KSeF teraz"};
    for (const auto& [text, path] : window->buttons)
        if (!kLongRunning.count(text) && cget(path, "-state") != "disabled") interp.call({path, "invoke"});
    for (const auto& [text, path] : window->invoice_list().invoice_buttons) interp.call({path, "invoke"});
    const std::string menu = window->invoice_list().operations_menu;
    for (int i = 0, last = std::stoi(interp.call({menu, "index", "end"})); i <= last; ++i) interp.call({menu, "invoke", i});
    interp.update();
    EXPECT_EQ(pane().find("BŁĄD"), std::string::npos) << pane();
    EXPECT_FALSE(dialogs.calls.empty());
    // A label no area owns is a fault of the program, never a box for the user.
    dialogs.calls.clear();
    EXPECT_THROW(window->invoice_list().document_action("Nieznana czynność"), std::logic_error);
    EXPECT_TRUE(dialogs.calls.empty());
    // The company button opens the company window instead.
    dialogs.calls.clear();
    interp.call({header().manage_companies_btn, "invoke"});
    EXPECT_TRUE(dialogs.calls.empty());
    ASSERT_EQ(window->companies().windows().size(), 1u);
    EXPECT_TRUE(window->companies().windows().front()->exists());

    // An error inside a callback becomes a log line "BŁĄD: …" and an error-log record.
    velk::gui::install_global_exception_log();
    std::string failing = interp.command("failing", [](const tk::CommandArgs&) { throw velk::ValueError("zepsute"); });
    interp.call({failing});
    EXPECT_NE(pane().find("] BŁĄD: zepsute\n"), std::string::npos) << pane();
    EXPECT_NE(velk::test::read_text(sandbox / "data/logs/ksef_velk_errors.log").find("velk::ValueError: zepsute"),
              std::string::npos);
    interp.call({window->clear_log_btn, "invoke"});
    EXPECT_EQ(interp.call({ctx().log_pane.log, "get", "1.0", "end"}), "\n");
}

TEST_F(MainWindow, PreferencesFeedTheIntervalFields) {
    ui_preferences::save({{"inbox_seconds", "45"}, {"monitor_seconds", 59}});
    open();
    EXPECT_EQ(var(window->interval_var), "45");
    EXPECT_EQ(var(window->monitor_interval_var), "900");
    EXPECT_EQ(ctx().preferences["inbox_seconds"], 45);
}

TEST_F(MainWindow, CloseRequestStopsTheJobsAndEndsTheLoop) {
    open();
    window->bind_close_request();
    // The window manager's close request, as the title bar's button sends it.
    std::string handler = interp.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
    interp.call({handler});
    EXPECT_FALSE(interp.has_main_window());
    EXPECT_TRUE(ctx().stop_event->is_set());
    EXPECT_TRUE(ctx().monitor_stop_event->is_set());
}

TEST_F(MainWindow, ScreenshotShowsTheBannerColour) {
    sandbox.add_company("1234567890", {.name = "Alfa", .environment = "test"});
    open();
    interp.call({"wm", "geometry", ".", "+0+0"});
    interp.call({"raise", "."});
    interp.call({"update"});
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(300));
    auto shot = sandbox / "shot.png";
    auto r = platform::run_process({"/usr/bin/import", "-window", "root", shot.string()}, {}, std::chrono::seconds(30));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
    int x = std::stoi(interp.call({"winfo", "rootx", header().environment_banner})) + 5;
    int y = std::stoi(interp.call({"winfo", "rooty", header().environment_banner})) + 3;
    auto pixel = platform::run_process({"/usr/bin/convert", shot.string(), "-format",
                                        "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"},
                                       {}, std::chrono::seconds(30));
    EXPECT_EQ(pixel.stdout_bytes, "CFE8FF");
    auto size = platform::run_process({"/usr/bin/identify", "-format", "%w %h", shot.string()}, {}, std::chrono::seconds(30));
    EXPECT_EQ(size.stdout_bytes, "1280 1024");
    EXPECT_EQ(interp.call({"winfo", "width", "."}) + "x" + interp.call({"winfo", "height", "."}), "1220x780");
}

// An install folder whose data/ cannot be made (a file stands in its place; a folder without
// write permission would not stop a test run as root): the program says which folder and that it
// must be writable by the user who runs it, on the standard error stream without a C++ type name,
// and in its box without pointing at a log file it could not write.
TEST(Program, TellsWhichFolderItCannotMakeItsDataIn) {
    velk::test::TempDir dir;
    const auto copy = dir / "velk_ksef";
    std::filesystem::copy_file(velk::test::binary_dir() / "velk_ksef", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    velk::test::write_text(dir / "data", "nie folder\n");
    const std::string said = "Nie można utworzyć folderu danych " + (dir / "data").string() + ": ";
    const std::string writable =
        "Folder programu " + dir.path().string() + " musi być zapisywalny dla użytkownika, który uruchamia program";

    auto r = platform::run_process({"/usr/bin/env", "-u", "DISPLAY", copy.string()}, "/", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stderr_bytes.find(said), std::string::npos) << r.stderr_bytes;
    EXPECT_NE(r.stderr_bytes.find(writable), std::string::npos) << r.stderr_bytes;
    EXPECT_EQ(r.stderr_bytes.find("velk::"), std::string::npos) << r.stderr_bytes;

    // On the display: the box says the same and names no log. (Started from this thread, before
    // this process has a Tk of its own: no other thread allocates while it forks.)
    pid_t pid = velk::test::start_program({copy.string()}, dir / "on_display.out", true);
    struct Reap {
        pid_t& pid;
        ~Reap() { velk::test::stop_program(pid); }
    } reap{pid};
    tk::Interp probe(true, "velk_data_probe");
    probe.call({"wm", "withdraw", "."});
    std::string text;
    ASSERT_TRUE(velk::test::eventually([&] {
        try {
            if (probe.call({"send", "velk_ksef", "winfo exists .__tk__messagebox"}) != "1") return false;
            text = probe.call({"send", "velk_ksef", ".__tk__messagebox.msg cget -text"});
            return true;
        } catch (const tk::TclError&) {
            return false;
        }
    }));
    EXPECT_EQ(probe.call({"send", "velk_ksef", "wm title .__tk__messagebox"}), "VELK KSeF — błąd uruchomienia");
    EXPECT_EQ(text.rfind(said, 0), 0u) << text;
    EXPECT_NE(text.find(writable), std::string::npos) << text;
    EXPECT_EQ(text.find("exe_start_error.log"), std::string::npos) << text;
    probe.call({"send", "-async", "velk_ksef", ".__tk__messagebox.ok invoke"});
    probe.call({"update", "idletasks"});
    int status = 0;
    ASSERT_TRUE(velk::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(Program, StartsWithoutADisplayAsAFailure) {
    // A copy of the program in a folder of its own: the install folder is where it lies.
    velk::test::TempDir dir;
    auto copy = dir / "velk_ksef";
    std::filesystem::copy_file(velk::test::binary_dir() / "velk_ksef", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    auto r = platform::run_process({"/usr/bin/env", "-u", "DISPLAY", copy.string()}, "/", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stderr_bytes.find("VELK KSeF — błąd uruchomienia"), std::string::npos) << r.stderr_bytes;
    std::string log = velk::test::read_text(dir / "data/exe_start_error.log");
    EXPECT_NE(log.find("TclError"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");

    // The update road needs no display either: a job file that cannot be read is logged, exit 1.
    r = platform::run_process({"/usr/bin/env", "-u", "DISPLAY", copy.string(), "--velk-update", "job.json"}, "/",
                              std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(velk::test::read_text(dir / "data/exe_start_error.log").find("Nie można odczytać pliku zadania aktualizacji."),
              std::string::npos);
}
