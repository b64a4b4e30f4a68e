// The automation control on the real window: the start button and the worker loop, the timed
// stop with its question, audit and automatic resume, the one-off cycle, the KSeF monitor and its
// check-now, the banner and the log pane. Timing cases run a scripted cycle and check; one case
// sends real invoices to the fake KSeF over HTTPS from the start button.
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/downloads/monitor.hpp"
#include "app/sending/automation.hpp"
#include "app/sending/multicompany_automation.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "sending/automation_test_fixture.hpp"
#include "support/app_sandbox.hpp"
#include "support/ksef_fixture.hpp"
#include "support/smtp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;
using namespace std::chrono_literals;

namespace {

// A window's options for these tests: scripted boxes, no update check, no automatic start.
WindowOptions quiet_options(tk::Dialogs& dialogs) {
    WindowOptions options = test::quiet_window_options(dialogs);
    options.auto_start_worker_ms = -1;
    options.log_drain_ms = 20;
    return options;
}

std::string cget_text(tk::Interp& interp, const std::string& w, const std::string& option) {
    return interp.call({w, "cget", option});
}

// A cycle and a check that do what the test tells them and count what they did.
struct ScriptedWork {
    std::mutex mutex;
    std::condition_variable cv;
    int cycles = 0, checks = 0, running = 0, most_at_once = 0;
    bool hold = false;  // cycles wait until released
    std::string fail;   // cycles and checks throw this when set
    Record check_result = {{"new_count", 0}};

    Record work(bool check, const ProgressCallback& progress) {
        {
            std::unique_lock lock(mutex);
            ++running;
            most_at_once = std::max(most_at_once, running);
            (check ? checks : cycles)++;
            cv.notify_all();
            cv.wait(lock, [&] { return !hold || check; });
        }
        struct Done {
            ScriptedWork* w;
            ~Done() {
                std::lock_guard lock(w->mutex);
                --w->running;
                w->cv.notify_all();
            }
        } done{this};
        std::string failure;
        {
            std::lock_guard lock(mutex);
            failure = fail;
        }
        if (!failure.empty()) throw velk::Error(failure);
        if (check) return check_result;
        progress("company_start", "started", {{"name", "Alfa"}, {"nip", "5260250274"}});
        progress("send_invoice", "ok", nullptr);
        progress("automation_cycle_done", "ok", {{"files_processed", 3}});
        return {{"running", false}, {"files_processed", 3}};
    }
    AutomationRunners runners() {
        return {[this](const ProgressCallback& p) { return work(false, p); },
                [this](const ProgressCallback& p) { return work(true, p); }};
    }
    int count(bool check) {
        std::lock_guard lock(mutex);
        return check ? checks : cycles;
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        cv.notify_all();
    }
};

class Automation : public ::testing::Test {
protected:
    AppSandbox sandbox;
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    ScriptedWork work;
    std::unique_ptr<InboxGui> window;

    void open(tk::Dialogs* use_dialogs = nullptr, std::optional<AutomationRunners> runners = {}) {
        WindowOptions options = quiet_options(use_dialogs ? *use_dialogs : dialogs);
        options.automation = runners ? *runners : work.runners();
        window = std::make_unique<InboxGui>(interp, options);
        window->automation().audit_file = (sandbox / "data" / "logs" / "automation_control.log").string();
        interp.update();
    }
    void TearDown() override {
        if (!window) return;
        // No thread of the test's may outlive its folder.
        work.release();
        window->context().stop_event->set();
        window->context().monitor_stop_event->set();
        pump_until(interp, [&] { return !automation().worker_running() && !automation().monitor_running(); }, 10s);
        window.reset();
    }
    AutomationArea& automation() { return window->automation(); }
    WindowContext& ctx() { return window->context(); }
    std::string cget(const std::string& w, const std::string& option) { return interp.call({w, "cget", option}); }
    std::string log_text() { return interp.call({ctx().log_pane.log, "get", "1.0", "end"}); }
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
    bool wait_logged(const std::string& text, std::chrono::milliseconds deadline = 10s) {
        return pump_until(interp, [&] { return logged(text); }, deadline);
    }
    std::string status() { return ctx().status_var->get(); }
    void press(const std::string& button) { interp.call({button, "invoke"}); }
    std::string button(const std::string& text) {
        for (const auto& [label, path] : window->buttons)
            if (label == text) return path;
        ADD_FAILURE() << text;
        return {};
    }
    bool stopped_look() {
        return cget(window->start_btn, "-text") == "AUTOMAT: STOP" && cget(window->start_btn, "-state") == "normal" &&
               cget(window->start_btn, "-background") == "#C62828";
    }
    std::vector<std::string> audit_lines() {
        std::vector<std::string> out;
        const auto file = sandbox / "data" / "logs" / "automation_control.log";
        if (!std::filesystem::exists(file)) return out;
        std::string text = fs::read_file(file), line;
        for (char c : text) {
            if (c == '\n') out.push_back(std::exchange(line, {}));
            else line += c;
        }
        return out;
    }
    std::vector<std::string> journal_statuses() {
        std::vector<std::string> out;
        auto conn = get_connection();
        for (const auto& row : conn.query("SELECT status FROM ksef_logs WHERE action = 'automation_control' ORDER BY id"))
            out.push_back(text_of(row, "status"));
        return out;
    }
};

}  // namespace

TEST_F(Automation, StartRunsCyclesAndAStopDuringThePauseEndsTheLoopAtOnce) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    open();
    press(window->start_btn);
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: DZIAŁA");
    EXPECT_EQ(cget(window->start_btn, "-background"), "#2E7D32");
    EXPECT_EQ(cget(window->start_btn, "-state"), "disabled");
    EXPECT_EQ(cget(window->stop_btn, "-state"), "normal");
    EXPECT_EQ(status(), "Automat wielofirmowy działa. Brak Internetu/sieci nie przenosi XML do failed — program ponowi "
                        "próbę.");
    EXPECT_TRUE(ctx().worker_thread_alive.load());
    // A second start while it runs makes no second worker.
    automation().start_worker();

    ASSERT_TRUE(wait_logged(R"(Cykl wielofirmowy zakończony: {"running": false, "files_processed": 3})"));
    EXPECT_TRUE(logged("START automatu wielofirmowego. Sprawdzane są wszystkie firmy z opcją: Obsługuj automatycznie."));
    EXPECT_TRUE(logged(R"(company_start: started {"name": "Alfa", "nip": "5260250274"})"));
    EXPECT_TRUE(logged("send_invoice: ok\n"));
    ASSERT_TRUE(pump_until(interp, [&] { return window->current_work_var->get().find("OSTATNI CYKL") != std::string::npos; }));
    EXPECT_EQ(window->current_work_var->get(), "AKTUALNIE PRZETWARZANE: oczekiwanie | OSTATNI CYKL: zakończony, plików: 3");
    EXPECT_EQ(cget(window->current_work_label, "-background"), "#DFF2BF");
    EXPECT_EQ(work.count(false), 1);

    // The stop, confirmed while the worker pauses (5 s): the loop ends at once.
    dialogs.yes_no_answers = {true};
    press(window->stop_btn);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "Potwierdzenie zatrzymania KSeF");
    EXPECT_NE(dialogs.calls[0].text.find("Automat zostanie zatrzymany tylko na 5 min i wznowi pracę automatycznie o "),
              std::string::npos);
    EXPECT_NE(status().find("Automat zatrzymywany czasowo. Automatyczne wznowienie o "), std::string::npos);
    ASSERT_TRUE(automation().pause_resume_after_id.has_value());
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Automat zatrzymany."; }, 1500ms)) << status();
    EXPECT_TRUE(stopped_look());
    EXPECT_EQ(cget(window->stop_btn, "-state"), "disabled");
    EXPECT_FALSE(ctx().worker_thread_alive.load());
    EXPECT_TRUE(wait_logged("STOP automatu."));
    EXPECT_EQ(work.count(false), 1);
    // Stop while nothing runs: no question.
    press(window->stop_btn);
    EXPECT_EQ(dialogs.calls.size(), 1u);

    // Audited in the journal, the file and the log pane.
    EXPECT_EQ(journal_statuses(), std::vector<std::string>{"stop_potwierdzony"});
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    const Record record = parse_json(lines[0]);
    EXPECT_EQ(record["action"], "STOP_POTWIERDZONY");
    EXPECT_EQ(record["pause_minutes"], 5);
    EXPECT_FALSE(text_of(record, "windows_user").empty());
    EXPECT_TRUE(wait_logged("STOP_POTWIERDZONY: użytkownik="));

    // The pause ends: logged, journaled, and the worker runs again.
    automation()._resume_worker_after_pause();
    EXPECT_FALSE(automation().pause_resume_after_id.has_value());
    EXPECT_TRUE(automation().worker_running());
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: DZIAŁA");
    EXPECT_TRUE(wait_logged("AUTOMATYCZNE WZNOWIENIE po czasowym zatrzymaniu."));
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"stop_potwierdzony", "automatic_resume"}));
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 2; }));

    // Declined: audited as such, the worker goes on, no timer.
    dialogs.yes_no_answers = {false};
    press(window->stop_btn);
    EXPECT_FALSE(automation().pause_resume_after_id.has_value());
    EXPECT_TRUE(automation().worker_running());
    EXPECT_EQ(journal_statuses().back(), "stop_anulowany");
    EXPECT_EQ(text_of(parse_json(audit_lines().back()), "action"), "STOP_ANULOWANY");
    EXPECT_TRUE(wait_logged("STOP_ANULOWANY: użytkownik="));
}

TEST_F(Automation, AFailingCycleIsLoggedAndTheWorkerPausesBeforeTheNext) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    work.fail = "KSeF nie odpowiada";
    open();
    press(window->start_btn);
    ASSERT_TRUE(wait_logged("BŁĄD CYKLU: KSeF nie odpowiada"));
    // The pause of 5 s follows: no second cycle a second later.
    pump_until(interp, [] { return false; }, 1s);
    EXPECT_EQ(work.count(false), 1);
    EXPECT_TRUE(automation().worker_running());
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: DZIAŁA");
}

TEST_F(Automation, IntervalsReachTheWorkerWithoutTheTkThread) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    open();
    window->interval_var->set(" 7.25 ");
    window->monitor_interval_var->set("0x10");
    EXPECT_EQ(automation().interval_text(false), " 7.25 ");
    EXPECT_EQ(automation().interval_text(true), "0x10");
    // The cycle runs to its end and logs while the Tk thread does nothing at all.
    press(window->start_btn);
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(work.mutex);
            return work.cycles == 1 && work.running == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(wait_logged("Cykl wielofirmowy zakończony"));
}

namespace {

// Lets the worker's loop end while the stop question is open, then confirms.
struct SlowAnswer : tk::ScriptedDialogs {
    std::function<void()> meanwhile;
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        if (meanwhile) meanwhile();
        return tk::ScriptedDialogs::ask_yes_no(title, text);
    }
};

}  // namespace

TEST_F(Automation, TheButtonShowsTheStoppedLookWhenTheLoopEndsDuringTheQuestion) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    SlowAnswer slow;
    open(&slow);
    work.hold = true;
    press(window->start_btn);
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 1; }));
    // First stop: the cycle in progress is never cut; the button says it is stopping.
    slow.yes_no_answers = {true, true};
    press(window->stop_btn);
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: ZATRZYMYWANIE...");
    EXPECT_EQ(cget(window->start_btn, "-background"), "#EF6C00");
    EXPECT_EQ(cget(window->stop_btn, "-state"), "normal");
    const auto first_timer = automation().pause_resume_after_id;
    // Second stop: while its question is open, the cycle ends and with it the loop.
    slow.meanwhile = [&] {
        work.release();
        pump_until(interp, [&] { return status() == "Automat zatrzymany."; }, 10s);
    };
    press(window->stop_btn);
    EXPECT_EQ(status().rfind("Automat zatrzymywany czasowo.", 0), 0u) << status();
    EXPECT_TRUE(stopped_look()) << cget(window->start_btn, "-text");
    EXPECT_FALSE(automation().worker_running());
    // One restart only, counted from the second stop.
    ASSERT_TRUE(automation().pause_resume_after_id.has_value());
    EXPECT_NE(automation().pause_resume_after_id, first_timer);
}

TEST_F(Automation, AResumeWhileTheStoppedLoopStillWorksRestartsItWhenItEnds) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    open();
    work.hold = true;
    press(window->start_btn);
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 1; }));
    dialogs.yes_no_answers = {true};
    press(window->stop_btn);
    automation()._resume_worker_after_pause();
    EXPECT_TRUE(wait_logged("AUTOMATYCZNE WZNOWIENIE po czasowym zatrzymaniu."));
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: ZATRZYMYWANIE...");
    work.release();
    // The loop ends (stopped look, "Automat zatrzymany.") and the worker starts again.
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 2; }));
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: DZIAŁA");
    EXPECT_TRUE(automation().worker_running());
    EXPECT_EQ(status().rfind("Automat wielofirmowy działa.", 0), 0u);
}

// The loop has ended and its last update is still on its way to the Tk thread when the timed
// stop's resume comes: the window must show a worker that runs, and "Stop" must stop it.
TEST_F(Automation, AResumeBeforeTheLoopsEndReachesTheWindowLeavesStopUsable) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    open();
    press(window->start_btn);
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 1; }));
    dialogs.yes_no_answers = {true};
    press(window->stop_btn);
    // Without a Tk event: the loop sees the stop in its pause, ends and posts its end.
    ASSERT_TRUE(tk::wait_for_daemon_threads(30s));
    work.hold = true;
    automation()._resume_worker_after_pause();
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 2; }));
    interp.update();
    EXPECT_TRUE(automation().worker_running());
    EXPECT_TRUE(ctx().worker_thread_alive.load());
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: DZIAŁA");
    EXPECT_EQ(cget(window->stop_btn, "-state"), "normal");
    EXPECT_EQ(status().rfind("Automat wielofirmowy działa.", 0), 0u) << status();
    const std::size_t asked = dialogs.calls.size();
    dialogs.yes_no_answers = {true};
    press(window->stop_btn);
    EXPECT_EQ(dialogs.calls.size(), asked + 1);
    EXPECT_EQ(cget(window->start_btn, "-text"), "AUTOMAT: ZATRZYMYWANIE...");
}

// Every check that ends well, of the loop and of "Sprawdź KSeF teraz", brings the downloaded
// invoices forward, also when it found nothing new; a failed one does not.
TEST_F(Automation, EverySuccessfulCheckShowsTheDownloadedInvoices) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    open();
    DownloadsArea& downloads = window->downloads();
    press(button("Sprawdź KSeF teraz"));
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Sprawdzanie KSeF zakończone."; }));
    const std::string shown = downloads.downloaded_window();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(interp.call({"wm", "title", shown}), "Faktury pobrane z KSeF");
    interp.call({interp.call({"wm", "protocol", shown, "WM_DELETE_WINDOW"})});
    ASSERT_TRUE(downloads.downloaded_window().empty());

    work.fail = "Brak połączenia";
    press(button("Sprawdź KSeF teraz"));
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Błąd monitora KSeF. Szczegóły w okienku."; }));
    EXPECT_TRUE(downloads.downloaded_window().empty());

    work.fail.clear();
    press(window->monitor_start_btn);
    ASSERT_TRUE(pump_until(interp, [&] { return !downloads.downloaded_window().empty(); }));
    EXPECT_EQ(work.count(true), 3);
    press(window->monitor_stop_btn);
}

TEST_F(Automation, StartWithoutACompanyOrItsFoldersSaysWhy) {
    open();
    press(window->start_btn);
    press(window->monitor_start_btn);
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].kind, "warning");
    EXPECT_EQ(dialogs.calls[0].title, "Konfiguracja firmy");
    EXPECT_EQ(dialogs.calls[0].text,
              "Nie można uruchomić automatu:\n\nBrak profilu firmy. Dodaj firmę i token KSeF.\n\nKliknij „Zarządzaj "
              "firmami / tokenami” → „Oddziały” i wskaż katalog roboczy oddziału.");
    EXPECT_EQ(dialogs.calls[1].text.rfind("Nie można uruchomić monitora:\n\nBrak profilu firmy.", 0), 0u);
    EXPECT_FALSE(automation().worker_running());
    EXPECT_FALSE(automation().monitor_running());
    EXPECT_TRUE(stopped_look());
    // The automatic start without a company: nothing at all.
    automation()._auto_start_worker();
    EXPECT_EQ(dialogs.calls.size(), 2u);
    EXPECT_FALSE(automation().worker_running());
}

TEST_F(Automation, RunOnceWaitsForTheWorkersCycleAndCyclesNeverOverlap) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    open();
    work.hold = true;
    press(window->start_btn);
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 1; }));
    press(button("Przetwórz teraz raz"));
    press(button("Przetwórz teraz raz"));
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Przetwarzanie jednego cyklu..."; }));
    // Check-now waits for its turn too.
    press(button("Sprawdź KSeF teraz"));
    pump_until(interp, [] { return false; }, 300ms);
    EXPECT_EQ(work.count(false), 1);
    EXPECT_EQ(work.count(true), 0);
    work.release();
    ASSERT_TRUE(pump_until(interp, [&] { return work.count(false) == 3 && work.count(true) == 1; }));
    ASSERT_TRUE(pump_until(interp, [&] {
        return status() == "Gotowe." || status() == "Sprawdzanie KSeF zakończone.";
    }));
    EXPECT_EQ(work.most_at_once, 1);
}

TEST_F(Automation, MonitorLoopChecksStopsAtOnceAndCutsItsLogLineAtCharacters) {
    sandbox.add_company("5260250274", {.name = "Alfa"});
    // A result whose JSON text is far longer than the log keeps: Polish letters are two bytes.
    work.check_result = {{"new_items", std::string(5000, 'x')}, {"note", std::string("żółć")}};
    work.check_result["new_items"] = std::string("ą") + std::string(4990, 'x');
    open();
    press(window->monitor_start_btn);
    EXPECT_EQ(cget(window->monitor_start_btn, "-state"), "disabled");
    EXPECT_EQ(cget(window->monitor_stop_btn, "-state"), "normal");
    EXPECT_EQ(status(), "Monitor KSeF działa. Nowe faktury będą pobierane i zgłaszane mailem.");
    ASSERT_TRUE(wait_logged("Monitor KSeF zakończony: "));
    EXPECT_TRUE(logged("START monitora KSeF + e-mail."));
    const std::string text = log_text();
    const auto start = text.find("Monitor KSeF zakończony: ") + std::string("Monitor KSeF zakończony: ").size();
    const std::string shown = text.substr(start, text.find('\n', start) - start);
    const std::string json = to_compact(work.check_result);
    EXPECT_EQ(unicode::length(shown), 4000u);
    EXPECT_EQ(shown, unicode::prefix(json, 4000));
    // A second start while it runs: nothing.
    automation().start_ksef_monitor();

    // Stop during the pause (at least 60 s): at once.
    press(window->monitor_stop_btn);
    EXPECT_EQ(status(), "Zatrzymywanie monitora KSeF...");
    ASSERT_TRUE(pump_until(interp, [&] { return cget(window->monitor_start_btn, "-state") == "normal"; }, 1500ms));
    EXPECT_EQ(cget(window->monitor_stop_btn, "-state"), "disabled");
    EXPECT_TRUE(wait_logged("STOP monitora KSeF."));
    EXPECT_EQ(status(), "Zatrzymywanie monitora KSeF...");
    EXPECT_EQ(work.count(true), 1);

    // Check now, failing: the log line and the status.
    work.fail = "Brak konfiguracji e-mail";
    press(button("Sprawdź KSeF teraz"));
    ASSERT_TRUE(wait_logged("BŁĄD MONITORA KSeF: Brak konfiguracji e-mail"));
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Błąd monitora KSeF. Szczegóły w okienku."; }));
}

TEST_F(Automation, AProgressReportNeverBreaksTheStepThatMadeIt) {
    open();
    const ProgressCallback progress = automation().progress();
    // Text that JSON cannot carry, and a payload of every kind.
    EXPECT_NO_THROW(progress("company_start", "ok", {{"name", "\xff\xfe"}}));
    EXPECT_NO_THROW(progress("inbox", "ok", "\xc3"));
    EXPECT_NO_THROW(progress("", "", nullptr));
    window.reset();
    // A report after the window has gone goes nowhere.
    EXPECT_NO_THROW(progress("send_invoice", "ok", nullptr));
}

TEST_F(Automation, LogPaneKeepsItsLastLinesAndItsDrainOutlivesAFailedRun) {
    open();
    for (int i = 1; i <= 2500; ++i) ctx().log_pane._log("linia " + std::to_string(i));
    ASSERT_TRUE(pump_until(interp, [&] { return logged("linia 2500\n"); }));
    const std::string text = log_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);  // the text widget's own last line
    EXPECT_FALSE(logged("] linia 500\n"));
    EXPECT_TRUE(logged("] linia 501\n"));
    // A very long line (a whole cycle summary, here longer than any one text Tk is handed, with
    // two-byte letters across every piece boundary) goes in whole, on one display line, and the
    // next line starts a line of its own. Only its start is laid out on screen.
    std::string summary = "Cykl wielofirmowy zakończony: ";
    for (int i = 0; i < 60000; ++i) summary += "łódź ąę ";  // 720 000 bytes
    ctx().log_pane._log(summary);
    ctx().log_pane._log("po podsumowaniu");
    ASSERT_TRUE(pump_until(interp, [&] { return logged("] po podsumowaniu\n"); }));
    EXPECT_TRUE(logged("] " + summary + "\n["));
    const std::string pane = ctx().log_pane.log;
    EXPECT_EQ(interp.call({pane, "tag", "cget", "long_line", "-wrap"}), "none");
    EXPECT_EQ(interp.call({pane, "tag", "cget", "long_line_rest", "-elide"}), "1");
    const std::string long_line = interp.call({pane, "search", "-exact", "--", "Cykl wielofirmowy", "1.0"});
    const std::string row = long_line.substr(0, long_line.find('.'));
    const std::string shown = interp.call({pane, "get", "-displaychars", row + ".0", row + ".end"});
    EXPECT_GT(shown.size(), 1000u);
    EXPECT_LE(shown.size(), 2000u);
    EXPECT_TRUE(summary.find(shown.substr(shown.find("] ") + 2)) == 0);
    // The clear button in the middle of such a line drops the rest of it too.
    ctx().log_pane._log(summary);
    ctx().log_pane._drain_log_queue();
    ctx().log_pane.clear();
    ctx().log_pane._log("po wyczyszczeniu");
    ASSERT_TRUE(pump_until(interp, [&] { return logged("] po wyczyszczeniu\n"); }));
    EXPECT_EQ(log_text().substr(0, 1), "[");
    EXPECT_LT(log_text().size(), 100u);
    // A run that fails (its pane is briefly unreachable) does not end the drain.
    ctx().log_pane.log = ".nie_ma_takiego_okna";
    ctx().log_pane._log("po awarii");
    pump_until(interp, [] { return false; }, 200ms);
    ctx().log_pane.log = pane;
    ctx().log_pane._log("dalej");
    EXPECT_TRUE(wait_logged("] dalej\n", 3s));
}

namespace {

// Invoices the real cycle sends; VELK_GUI_CYCLE_INVOICES asks for more (200 for the stall
// figure of the report).
int cycle_invoices() {
    const char* asked = std::getenv("VELK_GUI_CYCLE_INVOICES");
    return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 5;
}

}  // namespace

// A whole road from the window: files dropped into the inbox, the start button pressed, the cycle
// sends them to the fake KSeF over HTTPS (no waits), the files end in processed, the banner shows
// the cycle's summary and the list the invoices with their KSeF numbers. The cycle runs on a
// worker: it starts only once a 10 ms Tk timer has beaten a few times after the press, which it
// could not do were the cycle holding the Tk thread.
TEST(AutomationRealCycle, StartButtonSendsTheInboxToKsefWhileTheWindowStaysResponsive) {
    test::FakeKsef fake;
    test::KsefEnv env{fake};
    AppSandbox sandbox{{{"FA3_XSD_PATH", (test::source_dir() / "schemas" / "fa3.xsd").string()}}};
    const Record company = sandbox.add_company(test::kNip, {.name = "Alfa", .token = "token-a"});
    const std::filesystem::path inbox = text_of(company_paths(company), "inbox");
    const std::filesystem::path processed = text_of(company_paths(company), "processed");
    const int invoices = cycle_invoices();
    for (int i = 0; i < invoices; ++i)
        test::write_text(inbox / ("FV_" + std::to_string(1000 + i) + ".xml"),
                         test::invoice_xml("FV/" + std::to_string(i + 1) + "/2026"));

    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    WindowOptions options = quiet_options(dialogs);
    options.log_drain_ms = 200;  // the program's own pace
    // The cycle waits first for a few beats of the event loop's pulse, set going at the press.
    std::unique_ptr<test::Pulse> pulse;
    std::atomic<bool> cycle_saw_beats{false};
    AutomationRunners runners = program_automation_runners();
    runners.cycle = [invoices, &pulse, &cycle_saw_beats](const ProgressCallback& progress) {
        for (int i = 0; i < 6000 && pulse->beats() < 3; ++i) std::this_thread::sleep_for(10ms);  // 60 s at most
        cycle_saw_beats = pulse->beats() >= 3;
        MultiCompanyAutomation cycle(progress);
        cycle.prepare_automation = [](KsefAutomation& a) {
            a.sleeper = [](double) {};
            a.auth_poll_interval_seconds = 0;
        };
        MultiCompanyCycleOptions o;
        o.limit_per_company = invoices;
        o.poll_interval_seconds = 0;
        return cycle.process_all_companies_once(o);
    };
    options.automation = runners;
    auto window = std::make_unique<InboxGui>(interp, options);
    interp.update();

    using Clock = std::chrono::steady_clock;
    auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds deadline) {
        const auto end = Clock::now() + deadline;
        while (!done()) {
            if (Clock::now() > end) return false;
            interp.update();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };

    pulse = std::make_unique<test::Pulse>(interp);
    interp.call({window->start_btn, "invoke"});
    // The press only starts the worker; the cycle is still ahead.
    EXPECT_TRUE(window->automation().worker_running());
    EXPECT_EQ(fake.invoices().size(), 0u);
    const std::string summary =
        "AKTUALNIE PRZETWARZANE: oczekiwanie | OSTATNI CYKL: zakończony, plików: " + std::to_string(invoices);
    ASSERT_TRUE(pump([&] { return window->current_work_var->get() == summary; }, std::chrono::minutes(20)))
        << window->current_work_var->get();
    EXPECT_TRUE(cycle_saw_beats.load());
    EXPECT_LT(pulse->longest(), 1s);
    EXPECT_EQ(cget_text(interp, window->current_work_label, "-background"), "#DFF2BF");
    ASSERT_EQ(fake.invoices().size(), static_cast<std::size_t>(invoices));
    EXPECT_TRUE(std::filesystem::is_empty(inbox));
    long long moved = 0;  // processed keeps a folder per branch
    for (const auto& entry : std::filesystem::recursive_directory_iterator(processed))
        moved += entry.is_regular_file() && entry.path().extension() == ".xml";
    EXPECT_EQ(moved, invoices);

    // The list shows them with their KSeF numbers.
    std::set<std::string> numbers;
    for (const auto& sent : fake.invoices()) numbers.insert(sent.ksef_number);
    InvoiceListArea& list = window->invoice_list();
    std::string first_row;
    ASSERT_TRUE(pump(
        [&] {
            const std::string children = interp.call({list.tree, "children", ""});
            if (children.empty()) return false;
            first_row = interp.call({list.tree, "item", interp.call({"lindex", children, "0"}), "-values"});
            for (const auto& n : numbers)
                if (first_row.find(n) != std::string::npos) return true;
            return false;
        },
        30s))
        << first_row;
    // The log pane never holds more than its 2000 lines.
    pump([] { return false; }, 300ms);
    test::screenshot(interp, "automation_after_cycle");
    const std::string text = interp.call({window->context().log_pane.log, "get", "1.0", "end"});
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2001);


    window->context().stop_event->set();
    ASSERT_TRUE(pump([&] { return !window->automation().worker_running(); }, 30s));
    window.reset();
}

TEST_F(Automation, TheWindowKeepsItsOwnCompanyWhileTheCycleServesAnother) {
    const Record beta = sandbox.add_company("1000000001", {.name = "Beta", .make_active = false});
    const Record alfa = sandbox.add_company("5260250274", {.name = "Alfa"});
    // The cycle makes the company it serves active (and, here, leaves it so).
    AutomationRunners runners = work.runners();
    runners.cycle = [&](const ProgressCallback& progress) {
        set_active_company(beta["id"].get<long long>());
        progress("company_start", "started", {{"name", "Beta"}, {"nip", "1000000001"}});
        return Record{{"files_processed", 0}};
    };
    open(nullptr, runners);
    const std::string inbox = ctx().inbox_var->get();
    const std::string info = window->header().company_info_var->get();
    press(window->start_btn);
    ASSERT_TRUE(wait_logged("Cykl wielofirmowy zakończony"));
    pump_until(interp, [] { return false; }, 500ms);
    ASSERT_TRUE(ctx().active_company.has_value());
    EXPECT_EQ((*ctx().active_company)["id"], alfa["id"]);
    EXPECT_EQ(ctx().inbox_var->get(), inbox);
    EXPECT_EQ(window->header().company_info_var->get(), info);
    EXPECT_EQ(ctx().branch_filter_var->get(), "Wszystkie");
}

// "Sprawdź KSeF teraz" runs the real monitor check against the fake KSeF and mails the new
// purchase invoices through a real SMTP server.
TEST(AutomationMonitor, CheckNowDownloadsAndMailsTheNewInvoices) {
    test::KsefWorld world;
    test::SmtpServer smtp;
    world.sandbox.reload_settings({{"SMTP_HOST", "127.0.0.1"},
                                   {"SMTP_PORT", std::to_string(smtp.port())},
                                   {"SMTP_USE_TLS", "false"},
                                   {"SMTP_USE_SSL", "false"},
                                   {"SMTP_FROM", "ksef@velk.test"},
                                   {"NOTIFY_EMAIL_TO", "ksiegowa@velk.test"}});
    const auto seeded = world.fake.seed_purchase_invoices(test::kWorldNip, 2);

    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    WindowOptions options = quiet_options(dialogs);
    options.automation.monitor_check = [](const ProgressCallback& progress) {
        KsefInvoiceMonitor monitor(progress);
        monitor.downloader.sleeper = [](double) {};
        monitor.downloader.auth_poll_interval_seconds = 0;
        return monitor.check_once({.date_from = "2025-01-01", .date_to = "2025-12-31"});
    };
    auto window = std::make_unique<InboxGui>(interp, options);
    interp.update();
    std::string check_now;
    for (const auto& [label, path] : window->buttons)
        if (label == "Sprawdź KSeF teraz") check_now = path;
    interp.call({check_now, "invoke"});
    auto status = [&] { return window->context().status_var->get(); };
    ASSERT_TRUE(pump_until(interp, [&] { return status() == "Sprawdzanie KSeF zakończone."; }, 60s)) << status();
    ASSERT_TRUE(smtp.wait_for_events("data", 1));
    const auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].header("Subject"), "KSeF: nowe faktury (2)");
    EXPECT_NE(mails[0].body().find(seeded[0].ksef_number), std::string::npos);
    const auto log = [&] { return interp.call({window->context().log_pane.log, "get", "1.0", "end"}); };
    ASSERT_TRUE(pump_until(interp, [&] { return log().find("Monitor KSeF zakończony: ") != std::string::npos; }));
    EXPECT_NE(log().find(R"("email_status": "sent")"), std::string::npos);
    EXPECT_NE(log().find("monitor_email: sent"), std::string::npos);
    window.reset();
}
