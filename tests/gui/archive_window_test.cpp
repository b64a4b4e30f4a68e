// The working folders, the branch view, the archive tick, the window "Archiwum i backup" and the
// backup runs of the real main window under Xvfb. Folder opening goes through a recording
// `xdg-open` first on PATH; the timing cases use a fake archive service and a fake clock, the
// rest the real archive service with real files.
#include "app/archive/archive_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/config.hpp"
#include "app/settings/ui_preferences.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;
namespace stdfs = std::filesystem;

namespace {

// A gate a fake job waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
};

class ArchiveWindow : public ::testing::Test {
protected:
    AppSandbox sandbox;
    test::RecordingOpener opener{sandbox.root()};
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    // What the fakes of a test share with it; declared before the window, so they outlive it.
    std::atomic<int> calls{0}, clock_reads{0};
    std::atomic<bool> fail{true};
    Gate gate;
    std::vector<stdfs::path> config_seen;
    double now = 1'800'000'000.0;
    std::string today = "2026-12-17";
    std::unique_ptr<InboxGui> window;
    Record company;
    WindowOptions options = test::quiet_window_options(dialogs);

    void SetUp() override {
        options.auto_start_worker_ms = -1;  // no cycle of its own behind the test
        company = sandbox.add_company("5260250274", {.name = "Alfa"});
        options.log_drain_ms = 20;
        options.branch_refresh_ms = 10;
        options.invoice_list.first_refresh_ms = 10;
        options.invoice_list.poll_ms = 10;
        options.invoice_list.refresh_idle_ms = 600000;
        options.archive.tick_ms = 600000;  // tests tick by hand unless they say otherwise
    }
    void TearDown() override {
        if (window) {
            pump_until(interp, [&] {
                return !window->invoice_list()._report_busy && !window->archive().archive_running() &&
                       !window->archive().backup_running();
            });
        }
    }
    void open() {
        window = std::make_unique<InboxGui>(interp, options);
        ASSERT_TRUE(pump_until(interp, [&] { return !window->invoice_list()._report_busy; }));
        interp.update();
    }
    WindowContext& ctx() { return window->context(); }
    std::vector<std::string> opened() { return opener.opened(); }
    std::string log_text() {
        ctx().log_pane._drain_log_queue();
        return interp.call({ctx().log_pane.log, "get", "1.0", "end"});
    }
    bool logged(const std::string& part) {
        return pump_until(interp, [&] { return log_text().find(part) != std::string::npos; });
    }
    std::vector<std::string> combo_values() {
        const std::string list = interp.call({window->invoice_list().branch_combo, "cget", "-values"});
        std::vector<std::string> out;
        for (int i = 0, n = std::stoi(interp.call({"llength", list})); i < n; ++i)
            out.push_back(interp.call({"lindex", list, i}));
        return out;
    }
    void choose_branch(const std::string& text) {
        ctx().branch_filter_var->set(text);
        interp.call({"event", "generate", window->invoice_list().branch_combo, "<<ComboboxSelected>>"});
        interp.update();
    }
    // The button of a dialog whose text is `text`.
    std::string dialog_button(const std::string& top, const std::string& text) {
        const std::string list = interp.call({"winfo", "children", top + ".f"});
        for (int i = 0, n = std::stoi(interp.call({"llength", list})); i < n; ++i) {
            std::string w = interp.call({"lindex", list, i});
            if (interp.call({"winfo", "class", w}) == "TButton" && interp.call({w, "cget", "-text"}) == text) return w;
        }
        ADD_FAILURE() << "no button " << text;
        return "";
    }
    void press(const std::string& top, const std::string& text) {
        interp.call({dialog_button(top, text), "invoke"});
        interp.update();
    }
    std::vector<std::string> dialog_texts(const std::string& top) {
        std::vector<std::string> out;
        const std::string list = interp.call({"winfo", "children", top + ".f"});
        for (int i = 0, n = std::stoi(interp.call({"llength", list})); i < n; ++i) {
            std::string w = interp.call({"lindex", list, i});
            const std::string variable = interp.call({w, "cget", "-textvariable"});
            out.push_back(variable.empty() ? interp.call({w, "cget", "-text"}) : interp.call({"set", variable}));
        }
        return out;
    }
    long long accepted_invoice(const std::string& ksef) {
        const stdfs::path xml = sandbox / ("docs/" + ksef + ".xml");
        const stdfs::path upo = sandbox / ("docs/" + ksef + "-upo.xml");
        velk::test::write_text(xml, "<Faktura>" + ksef + "</Faktura>");
        velk::test::write_text(upo, "<UPO>" + ksef + "</UPO>");
        auto db = get_connection();
        db.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, xml_path, status, ksef_number, upo_path, "
            "issue_date) VALUES (?, '5260250274', ?, ?, 'accepted', ?, ?, '2026-03-14')",
            {"FV/" + ksef, company["id"], xml.string(), ksef, upo.string()});
        return db.last_insert_id();
    }
    void select_row(long long id) {
        ASSERT_TRUE(pump_until(interp, [&] {
            return interp.call({window->invoice_list().tree, "exists", std::to_string(id)}) == "1";
        }));
        interp.call({window->invoice_list().tree, "selection", "set", std::to_string(id)});
        interp.update();
    }
    // The preferences file can no longer be written: a folder stands at its name.
    void break_preferences_file() {
        stdfs::remove(ui_preferences::path());
        stdfs::create_directories(ui_preferences::path() / "x");
    }
    void mend_preferences_file() { stdfs::remove_all(ui_preferences::path()); }
    void screenshot(const std::string& name) { velk::test::screenshot(interp, name); }
};

}  // namespace

// ---------------------------------------------------------------- working folders, branch view

TEST_F(ArchiveWindow, BranchViewFoldersAndOpeningFollowTheWindowsOwnCompany) {
    const long long id = company["id"].get<long long>();
    const stdfs::path own = sandbox / "erp_abc";
    stdfs::create_directories(own);
    save_company_branch({.company_id = id, .code = "ABC", .name = "Centrala", .talveron_dir = own.string()});
    save_company_branch({.company_id = id, .code = "xy", .name = "Oddział XY"});
    save_company_branch({.company_id = id, .code = "OFF", .name = "Wyłączony", .enabled = false});
    open();
    ASSERT_TRUE(pump_until(interp, [&] { return combo_values().size() == 4; }));
    EXPECT_EQ(combo_values(), (std::vector<std::string>{"Wszystkie", "ABC — Centrala", "XY — Oddział XY", "Nierozpoznany"}));

    // The company keeps its branches under its own ERP folder: a subfolder per branch code.
    const Record tree = company_paths(get_company(id));
    for (const char* key : {"inbox", "processed", "failed", "upo", "pdf"})
        for (const char* code : {"abc", "xy"})
            EXPECT_TRUE(stdfs::is_directory(stdfs::path(text_of(tree, key)) / code)) << key << "/" << code;
    EXPECT_FALSE(stdfs::exists(stdfs::path(text_of(tree, "inbox")) / "off"));

    // A branch with a tree of its own points the inbox there; one without, at the company's tree
    // (the status still names it); "Nierozpoznany" shows the all-branches text.
    struct Case {
        std::string choice, inbox, status;
    };
    const std::string abc_inbox = text_of(branch_data_paths(get_company(id), "ABC"), "inbox");
    const std::vector<Case> cases = {
        {"ABC — Centrala", abc_inbox, "Widok oddziału ABC. Folder inbox przełączony na wybrany oddział."},
        {"XY — Oddział XY", text_of(tree, "inbox"), "Widok oddziału XY. Folder inbox przełączony na wybrany oddział."},
        {"Nierozpoznany", text_of(tree, "inbox"),
         "Widok wszystkich oddziałów. Folder inbox wskazuje pierwszy skonfigurowany oddział."},
    };
    for (const auto& c : cases) {
        choose_branch(c.choice);
        EXPECT_EQ(ctx().inbox_var->get(), c.inbox) << c.choice;
        EXPECT_EQ(ctx().status_var->get(), c.status) << c.choice;
        EXPECT_EQ(window->invoice_list().invoice_page, 1);
    }

    // A cycle marks another company active meanwhile: the window stays with its own.
    choose_branch("ABC — Centrala");
    Record other = sandbox.add_company("7740001454", {.name = "Beta"});
    save_company_branch({.company_id = other["id"].get<long long>(), .code = "QQ", .name = "Obca"});
    ASSERT_EQ(get_active_company()->value("id", 0LL), other["id"].get<long long>());
    window->folders()._refresh_branch_filter_values();
    EXPECT_EQ(combo_values(), (std::vector<std::string>{"Wszystkie", "ABC — Centrala", "XY — Oddział XY", "Nierozpoznany"}));
    EXPECT_EQ(ctx().branch_filter_var->get(), "ABC — Centrala");
    // Each opener runs on its own: the next is started only once the first has noted its path,
    // so which of two running openers writes first cannot decide what is seen.
    window->folders().open_inbox();
    ASSERT_TRUE(pump_until(interp, [&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], abc_inbox);
    window->folders().open_selected_upo();
    ASSERT_TRUE(pump_until(interp, [&] { return opened().size() == 2; }));
    EXPECT_EQ(opened()[1], text_of(branch_data_paths(get_company(id), "ABC"), "upo"));
    EXPECT_TRUE(dialogs.calls.empty());

    // The branch is switched off: the next refresh goes back to "Wszystkie".
    save_company_branch({.company_id = id,
                         .branch_id = local_branch(id, "ABC")->value("id", 0LL),
                         .code = "ABC",
                         .name = "Centrala",
                         .enabled = false,
                         .talveron_dir = own.string()});
    window->folders()._refresh_branch_filter_values();
    EXPECT_EQ(ctx().branch_filter_var->get(), "Wszystkie");
    EXPECT_EQ(ctx().inbox_var->get(), text_of(tree, "inbox"));
}

TEST_F(ArchiveWindow, WithoutACompanyOnlyTheInboxFieldFolderIsMadeAndUpoSaysWhy) {
    get_connection().execute("UPDATE companies SET enabled = 0");
    open();
    EXPECT_TRUE(stdfs::is_directory(ctx().inbox_var->get())) << ctx().inbox_var->get();
    window->folders().open_selected_upo();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "error");
    EXPECT_EQ(dialogs.calls[0].title, "Otwórz UPO");
    EXPECT_EQ(dialogs.calls[0].text, "Brak profilu firmy. Dodaj firmę i token KSeF.");
    EXPECT_TRUE(opened().empty());
}

// ---------------------------------------------------------------- minute tick

TEST_F(ArchiveWindow, MinuteTickArchivesOneRunAtATimeAndKeepsTickingAfterAFailure) {
    ui_preferences::save({{"archive_root", (sandbox / "archiwum").string()}});
    options.archive.tick_ms = 20;
    options.archive.jobs.archive_pending = [&](const stdfs::path& root) -> Record {
        EXPECT_EQ(root, sandbox / "archiwum");
        const int n = ++calls;
        gate.pass();
        if (n == 1) throw velk::Error("Baza jest zajęta");
        if (n == 2) return {{"ok", 0}, {"errors", Record::array()}};
        if (n == 3)
            return {{"ok", 2},
                    {"errors", Record::array({"ID 7: Archiwum wymaga numeru KSeF i UPO", "ID 8: it's\tC:\\x"})}};
        return {{"ok", 0}, {"errors", Record::array()}};
    };
    open();
    EXPECT_TRUE(logged("BŁĄD ARCHIWUM: Baza jest zajęta"));
    EXPECT_TRUE(logged("ARCHIWUM: {'ok': 2, 'errors': ['ID 7: Archiwum wymaga numeru KSeF i UPO', \"ID 8: it's\\tC:\\\\x\"]}"));
    // The run that found nothing said nothing.
    EXPECT_EQ(log_text().find("{'ok': 0"), std::string::npos) << log_text();

    // A run still busy: ticks start no second one until it ends.
    gate.close();
    const int before = calls.load();
    ASSERT_TRUE(pump_until(interp, [&] { return calls.load() > before; }));  // started after the close: held
    const int busy_at = calls.load();
    EXPECT_TRUE(window->archive().archive_running());
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), busy_at);
    gate.release();
    EXPECT_TRUE(pump_until(interp, [&] { return calls.load() > busy_at; }));
}

// ---------------------------------------------------------------- backup runs

TEST_F(ArchiveWindow, DailyBackupWaitsAnHourAfterAFailureAndOneRunAtATime) {
    ui_preferences::save({{"backup_root", (sandbox / "kopie").string()}});
    options.archive.wall_clock = [&] { return now; };
    options.archive.local_date = [&] { return today; };
    options.archive.local_date_time = [&] { return today + "T00:00:01"; };
    options.archive.jobs.backup = [&](const stdfs::path& target, const std::vector<stdfs::path>& config) {
        ++calls;
        config_seen = config;
        gate.pass();
        if (fail) throw velk::ValueError("Błąd integralności bazy");
        return target / "VELK_BACKUP_1.zip";
    };
    open();
    ArchiveArea& area = window->archive();

    area._archive_tick();
    EXPECT_TRUE(logged("BŁĄD BACKUPU: Błąd integralności bazy"));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(area.backup_attempt(), now);
    EXPECT_EQ(config_seen, (std::vector<stdfs::path>{key_path(), app_root() / ".env", ui_preferences::path()}));
    EXPECT_FALSE(ctx().preferences.contains("backup_last_day"));

    now += 3600;  // exactly an hour: not yet
    area._archive_tick();
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);

    // Just over the hour: the next attempt, which is still going at midnight; the button is
    // refused silently meanwhile.
    now += 1;
    fail = false;
    gate.close();
    area._archive_tick();
    ASSERT_TRUE(pump_until(interp, [&] { return calls.load() == 2; }));
    const std::string top = area._archive_dialog();
    press(top, "Wykonaj kopię teraz");
    EXPECT_EQ(calls.load(), 2);
    today = "2026-12-18";
    gate.release();
    EXPECT_TRUE(logged("BACKUP OK: " + (sandbox / "kopie" / "VELK_BACKUP_1.zip").string()));
    EXPECT_EQ(text_of(ui_preferences::load(), "backup_last_day"), "2026-12-18");
    EXPECT_EQ(text_of(ui_preferences::load(), "backup_last_at"), "2026-12-18T00:00:01");

    // The day's backup is made: no more today, however late.
    now += 10 * 3600;
    area._archive_tick();
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 2);

    // A preferences file that cannot be written after a good run: said, then the usual line.
    break_preferences_file();
    area._start_backup((sandbox / "inne").string());
    ASSERT_TRUE(logged("BACKUP OK: " + (sandbox / "inne" / "VELK_BACKUP_1.zip").string()));
    const std::string text = log_text();
    const auto said = text.find("Backup zapisany, błąd zapisu ustawień: ");
    ASSERT_NE(said, std::string::npos) << text;
    EXPECT_LT(said, text.find("BACKUP OK: " + (sandbox / "inne").string()));
    mend_preferences_file();
}

TEST_F(ArchiveWindow, TickFailuresDoNotEndTheChain) {
    // The daily check itself fails (a backup job that cannot even be started is simulated by a
    // clock that throws): the tick logs it and arms the next one all the same.
    ui_preferences::save({{"backup_root", (sandbox / "kopie").string()}});
    options.archive.tick_ms = 20;
    options.archive.local_date = [&]() -> std::string {
        if (++clock_reads <= 2) throw velk::Error("zegar niedostępny");
        return "2026-12-17";
    };
    options.archive.jobs.backup = [](const stdfs::path& target, const std::vector<stdfs::path>&) {
        return target / "VELK_BACKUP_2.zip";
    };
    open();
    EXPECT_TRUE(logged("BŁĄD ARCHIWUM: zegar niedostępny"));
    EXPECT_TRUE(logged("BACKUP OK: "));
}

// ---------------------------------------------------------------- the dialog, real archive

TEST_F(ArchiveWindow, DialogArchivesExportsBacksUpAndRestoresWithTheRealService) {
    const long long id = accepted_invoice("5260250274-20260314-0000000000AB-CD");
    open();
    const std::string top = window->archive()._archive_dialog();
    interp.update();
    EXPECT_EQ(interp.call({"wm", "title", top}), "Archiwum i backup");
    const std::vector<std::string> texts = dialog_texts(top);
    ASSERT_EQ(texts.size(), 13u);
    EXPECT_EQ(texts[1], "Nie skonfigurowano");
    EXPECT_EQ(texts[6], "Codzienna kopia: wyłączona");
    EXPECT_EQ(texts[7], "Ostatnia udana kopia: brak");
    EXPECT_EQ(texts[12].rfind("Kopia działa tylko przy uruchomionym programie.", 0), 0u) << texts[12];
    screenshot("archive_dialog");

    // No row selected: the list says so; no archive folder: the dialog says so. Every box of the
    // dialog's actions stands over the dialog.
    press(top, "Sprawdź / archiwizuj zaznaczoną fakturę");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "Zaznacz fakturę w zestawieniu.");
    EXPECT_EQ(dialogs.calls[0].parent, top);
    select_row(id);
    dialogs.calls.clear();
    press(top, "Eksportuj zaznaczoną fakturę do ZIP");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "info");
    EXPECT_EQ(dialogs.calls[0].title, "Archiwum");
    EXPECT_EQ(dialogs.calls[0].text, "Najpierw wybierz katalog archiwum.");
    EXPECT_EQ(dialogs.calls[0].parent, top);

    // Choosing a folder when the preferences cannot be written: the user is told, the label stays.
    break_preferences_file();
    dialogs.calls.clear();
    dialogs.text_answers = {(sandbox / "archiwum").string()};
    press(top, "Wybierz katalog archiwum");
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].kind, "folder");
    EXPECT_EQ(dialogs.calls[0].parent, top);
    EXPECT_EQ(dialogs.calls[1].kind, "error");
    EXPECT_EQ(dialogs.calls[1].title, "Zapis ustawień");
    EXPECT_EQ(dialogs.calls[1].parent, top);
    EXPECT_EQ(dialog_texts(top)[1], "Nie skonfigurowano");
    mend_preferences_file();
    dialogs.text_answers = {(sandbox / "archiwum").string()};
    press(top, "Wybierz katalog archiwum");
    EXPECT_EQ(dialog_texts(top)[1], (sandbox / "archiwum").string());
    EXPECT_EQ(text_of(ui_preferences::load(), "archive_root"), (sandbox / "archiwum").string());

    // Archive, then export; an existing file is refused before anything starts.
    press(top, "Sprawdź / archiwizuj zaznaczoną fakturę");
    ASSERT_TRUE(logged("ARCHIWUM OK: " + (sandbox / "archiwum").string()));
    velk::test::write_text(sandbox / "jest.zip", "x");
    dialogs.calls.clear();
    dialogs.text_answers = {(sandbox / "jest.zip").string()};
    press(top, "Eksportuj zaznaczoną fakturę do ZIP");
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].text, "faktura_" + std::to_string(id) + ".zip");
    EXPECT_EQ(dialogs.calls[1].kind, "warning");
    EXPECT_EQ(dialogs.calls[1].text, "Wybierz nową nazwę pliku.");
    EXPECT_EQ(dialogs.calls[1].parent, top);
    dialogs.text_answers = {(sandbox / "eksport").string()};
    press(top, "Eksportuj zaznaczoną fakturę do ZIP");
    ASSERT_TRUE(logged("ARCHIWUM OK: " + (sandbox / "eksport.zip").string()));
    EXPECT_TRUE(stdfs::is_regular_file(sandbox / "eksport.zip"));

    // A backup into a folder chosen once (not stored), then its restore into a new folder that
    // holds only the backup's members, the preview and the note.
    dialogs.text_answers = {(sandbox / "raz").string()};
    press(top, "Wykonaj kopię teraz");
    ASSERT_TRUE(logged("BACKUP OK: "));
    EXPECT_FALSE(ctx().preferences.contains("backup_root"));
    EXPECT_TRUE(ctx().preferences.contains("backup_last_at"));
    stdfs::path zip;
    for (const auto& e : stdfs::directory_iterator(sandbox / "raz")) zip = e.path();
    dialogs.text_answers = {zip.string(), (sandbox / "odtw").string()};
    press(top, "Sprawdź i odtwórz kopię do nowego katalogu");
    ASSERT_TRUE(logged("ODTWORZENIE OK: " + (sandbox / "odtw").string() + "/ODTWORZONO_"));
    stdfs::path restored = *stdfs::directory_iterator(sandbox / "odtw");
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(restored)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ODTWARZANIE.txt", "archives", "configuration", "database.sqlite3",
                                               "database_preview.sqlite3", "documents", "manifest.json"}));

    // A file that is not a backup: the log says in Polish what is wrong with it.
    velk::test::write_text(sandbox / "nie_kopia.zip", "to nie jest zip");
    dialogs.text_answers = {(sandbox / "nie_kopia.zip").string(), (sandbox / "odtw").string()};
    press(top, "Sprawdź i odtwórz kopię do nowego katalogu");
    EXPECT_TRUE(logged("BŁĄD ODTWORZENIA: Niepoprawny plik ZIP " + (sandbox / "nie_kopia.zip").string() +
                       ": to nie jest plik ZIP"));

    // Daily backup on and off; cancelling a dialog does nothing.
    dialogs.text_answers = {(sandbox / "codzienna").string()};
    press(top, "Włącz codzienną kopię — wybierz katalog");
    EXPECT_EQ(dialog_texts(top)[6], (sandbox / "codzienna").string());
    EXPECT_EQ(text_of(ui_preferences::load(), "backup_root"), (sandbox / "codzienna").string());
    dialogs.calls.clear();
    press(top, "Sprawdź i odtwórz kopię do nowego katalogu");
    EXPECT_EQ(dialogs.calls.size(), 1u);
    press(top, "Wyłącz codzienną kopię");
    EXPECT_EQ(dialog_texts(top)[6], "Codzienna kopia: wyłączona");
    EXPECT_FALSE(ui_preferences::load().contains("backup_root"));
    press(top, "Wyłącz codzienną kopię");
    EXPECT_EQ(dialog_texts(top)[6], "Codzienna kopia: wyłączona");

    // The menu entry of the list opens another window.
    interp.call({window->invoice_list().operations_menu, "invoke", "Archiwum i kopie zapasowe"});
    EXPECT_EQ(interp.call({"winfo", "exists", ".archive2"}), "1");
    interp.call({"destroy", ".archive2", top});
    screenshot("main_window");
}
