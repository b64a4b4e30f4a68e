/*
 * Runs two background loops for the main window, one that processes all companies and one that
 * checks KSeF for new invoices, along with one-off runs of either, a timed stop with automatic
 * restart, and the banner of current work. The threads hold just the Shared object, through which
 * they log and post callbacks to the Tk thread; the destructor clears its pointer to the window.
 * Cycles and checks take the company work lock, so they run one at a time. attach() must supply
 * the widgets before a loop is started. A loop counts as running until its last callback reaches
 * the Tk thread.
 */
#include "inbox_gui/automation/automation_area.hpp"
#include "platform/system_error.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/downloads/monitor.hpp"
#include "app/sending/multicompany_automation.hpp"
#include "app/settings/config.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"
#include "platform/error.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace velk::gui {
namespace {

constexpr const char* kCompanyTitle = "Konfiguracja firmy";
constexpr const char* kNoCompany = "Brak profilu firmy. Dodaj firmę i token KSeF.";
constexpr const char* kWhereToFix =
    "\n\nKliknij „Zarządzaj firmami / tokenami” → „Oddziały” i wskaż katalog roboczy oddziału.";
constexpr const char* kRunning = "Automat wielofirmowy działa. Brak Internetu/sieci nie przenosi XML do failed — "
                                 "program ponowi próbę.";
// Longest part of a monitor result written to the log pane, in characters.
constexpr std::size_t kMonitorResultChars = 4000;

// Pauses for `tenths` tenths of a second, or until `stop` is set.
void pause(const tk::StopEvent& stop, long long tenths) {
    // Waits in steps of 100 ms, so 300 tenths last about 30 seconds; zero or a negative number
    // returns at once.
    for (long long i = 0; i < tenths; ++i)
        if (stop.wait_for(std::chrono::milliseconds(100))) return;
}

// Call it from inside a catch block: it describes the exception being handled there.
std::string current_error_text() { return tk::describe_current_exception().message; }

}  // namespace

AutomationRunners program_automation_runners() {
    AutomationRunners runners;
    runners.cycle = [](const ProgressCallback& progress) {
        // Made anew for each cycle, so the object carries no state from one cycle to the next.
        MultiCompanyAutomation cycle(progress);
        MultiCompanyCycleOptions options;
        options.limit_per_company = 10;
        options.validate = true;
        options.poll_attempts = 8;
        options.poll_interval_seconds = 5.0;
        options.download_upo = true;
        return cycle.process_all_companies_once(options);
    };
    runners.monitor_check = [](const ProgressCallback& progress) {
        KsefInvoiceMonitor monitor(progress);
        return monitor.check_once();
    };
    return runners;
}

// What the worker threads share with the window. The window takes itself out when it goes, so a
// thread that outlives it logs and posts into nothing.
struct AutomationArea::Shared {
    // Set in the constructor before a thread can start and only read afterwards, so it needs no
    // lock.
    AutomationRunners runners;
    // Shared with the window context, and kept alive here for a loop that outlasts the window.
    std::shared_ptr<tk::StopEvent> stop_event, monitor_stop_event;

    // Guards `area` and the two interval texts. log() and post() hold it while they use the
    // window, which makes the destructor wait for them.
    mutable std::mutex mutex;
    AutomationArea* area = nullptr;
    // The interval fields' texts, kept current by a trace on their variables.
    std::string inbox_interval, monitor_interval;
    // Progress events the banner has not seen yet, in order.
    std::mutex banner_mutex;
    // Guarded by banner_mutex, which is released before post() takes `mutex`; keep the two from
    // nesting, so that no lock order is needed.
    std::vector<BannerEvent> banner_events;

    void log(const std::string& message) const {
        // std::mutex is not recursive: nothing called under this lock may come back to log(),
        // post() or interval().
        std::lock_guard lock(mutex);
        if (area) area->ctx_.log_pane._log(message);
    }
    // Runs `fn` on the Tk thread with the window's automation, if the window is still there then.
    void post(std::shared_ptr<Shared> self, std::function<void(AutomationArea&)> fn) const {
        std::lock_guard lock(mutex);
        if (!area) return;
        // The queued callback owns a reference to Shared, so it can still look at `area` when it
        // runs late. The pointer is read again then, because the window may have gone since the
        // call was queued.
        area->ctx_.queue.post([self = std::move(self), fn = std::move(fn)] {
            AutomationArea* target = nullptr;
            {
                std::lock_guard lock(self->mutex);
                target = self->area;
            }
            // Runs without the lock, so the callback may log, post or write an interval field.
            // This relies on the window being destroyed on the Tk thread as well, where it cannot
            // happen between the check and the call.
            if (target) fn(*target);
        });
    }
    void post_status(std::shared_ptr<Shared> self, std::string text) const {
        post(std::move(self), [text = std::move(text)](AutomationArea& a) { a.ctx_.status_var->set(text); });
    }
    // Gives a copy of the text, because worker threads may not read the Tk variable itself.
    std::string interval(bool monitor) const {
        std::lock_guard lock(mutex);
        return monitor ? monitor_interval : inbox_interval;
    }

    static ProgressCallback progress(std::shared_ptr<Shared> self) {
        return [self](const std::string& name, const std::string& status, const Record& payload) noexcept {
            // A report must never break the step that made it.
            try {
                // The log gets every report, whereas the banner may skip looks that a later event
                // has already replaced.
                self->log(progress_message(name, status, payload));
                bool first;
                {
                    std::lock_guard lock(self->banner_mutex);
                    // An empty list means that no banner update is on its way. If three events
                    // arrive before the Tk thread gets to it, the first one posts, the other two
                    // are just appended, and one pass handles all three.
                    first = self->banner_events.empty();
                    self->banner_events.push_back({name, status, payload});
                }
                // One banner update on its way at a time: a burst of events costs the Tk thread
                // one pass, and the posts never crowd out its timers and window events.
                if (first)
                    self->post(self, [](AutomationArea& a) {
                        std::vector<BannerEvent> events;
                        {
                            std::lock_guard lock(a.shared_->banner_mutex);
                            // Emptying the list under the lock makes the next event post again;
                            // the events are then applied with the lock released, so reporting
                            // threads do not wait for Tk.
                            events.swap(a.shared_->banner_events);
                        }
                        a.apply_current_work(events);
                    });
            } catch (...) {
            }
        };
    }

    // One company cycle on the calling thread; errors pass to the caller.
    static void run_cycle(const std::shared_ptr<Shared>& self) {
        // Held for the whole cycle, so a caller may wait here as long as another cycle or monitor
        // check takes.
        std::unique_lock lock(company_work_lock());
        init_db();
        const Record summary = self->runners.cycle(progress(self));
        self->log("Cykl wielofirmowy zakończony: " + to_compact(summary));
        // Reached after a successful cycle only; worker_loop() and one_off() post their own
        // refresh when an exception skips this one.
        self->post(self, [](AutomationArea& a) {
            if (a.links_.refresh_report) a.links_.refresh_report();
            if (a.links_.refresh_branch_view) a.links_.refresh_branch_view();
        });
    }

    // One monitor check on the calling thread; errors pass to the caller.
    static void run_monitor_once(const std::shared_ptr<Shared>& self) {
        std::unique_lock lock(company_work_lock());
        init_db();
        const Record result = self->runners.monitor_check(progress(self));
        // The cut affects the log line alone; the window shown next does not depend on it.
        self->log("Monitor KSeF zakończony: " + unicode::prefix(to_compact(result), kMonitorResultChars));
        self->post(self, [](AutomationArea& a) {
            if (a.links_.show_downloaded_window) a.links_.show_downloaded_window();
        });
    }

    // The texts of a one-off cycle or check.
    struct OneOff {
        // Used on another thread after the call that passed them has returned, so they must be
        // string literals or live as long.
        const char *running, *done, *error_prefix, *error_status;
        bool refresh_after_error;
    };
    // A one-off cycle or check on a short thread of its own; it waits for its turn at the lock.
    static void one_off(std::shared_ptr<Shared> shared, OneOff texts, void (*work)(const std::shared_ptr<Shared>&)) {
        // Neither sets a running flag nor looks at the stop events: a one-off run may be started
        // beside the loops, and stopping them does not end it.
        tk::start_daemon_thread([self = std::move(shared), texts, work] {
            try {
                // Posted before the work asks for the lock, so the text may already be visible
                // while the run is still waiting its turn.
                self->post_status(self, texts.running);
                work(self);
                self->post_status(self, texts.done);
            } catch (...) {
                self->log(texts.error_prefix + current_error_text());
                self->post_status(self, texts.error_status);
                if (texts.refresh_after_error)
                    self->post(self, [](AutomationArea& a) {
                        if (a.links_.refresh_report) a.links_.refresh_report();
                    });
            }
        });
    }

    static void worker_loop(const std::shared_ptr<Shared>& self) {
        self->log("START automatu wielofirmowego. Sprawdzane są wszystkie firmy z opcją: Obsługuj automatycznie.");
        // Tested between cycles, so a stop request lets the current cycle finish.
        while (!self->stop_event->is_set()) {
            try {
                run_cycle(self);
            } catch (...) {
                // An error ends this cycle but not the loop: the next attempt follows after the
                // usual pause.
                self->log("BŁĄD CYKLU: " + current_error_text());
                self->post(self, [](AutomationArea& a) {
                    if (a.links_.refresh_report) a.links_.refresh_report();
                });
            }
            // The field is read anew each round, so an edit applies from the next pause on. The
            // pause starts when the cycle ends, which makes the interval idle time and not the
            // distance between two starts.
            pause(*self->stop_event, pause_tenths(self->interval(false), 5, 30));
        }
        self->log("STOP automatu.");
        // The worker counts as running until this reaches the Tk thread.
        self->post(self, [](AutomationArea& a) { a.worker_ended(); });
    }

    static void monitor_loop(const std::shared_ptr<Shared>& self) {
        self->log("START monitora KSeF + e-mail.");
        while (!self->monitor_stop_event->is_set()) {
            try {
                run_monitor_once(self);
            } catch (...) {
                self->log("BŁĄD MONITORA KSeF: " + current_error_text());
            }
            // The monitor has its own interval and its own stop event, so stopping the automation
            // leaves it running.
            pause(*self->monitor_stop_event, pause_tenths(self->interval(true), 60, 900));
        }
        self->log("STOP monitora KSeF.");
        // The monitor counts as running until this reaches the Tk thread.
        self->post(self, [](AutomationArea& a) {
            a.monitor_on_ = false;
            // The buttons change here and not in stop_ksef_monitor(), so the start button stays
            // disabled until the old loop has really ended.
            a.ctx_.interp.call({a.widgets_.monitor_start_btn, "configure", "-state", "normal"});
            a.ctx_.interp.call({a.widgets_.monitor_stop_btn, "configure", "-state", "disabled"});
        });
    }
};

AutomationArea::AutomationArea(WindowContext& ctx, AutomationRunners runners, AutomationLinks links)
    : ctx_(ctx), links_(std::move(links)), timers_(ctx.interp), shared_(std::make_shared<Shared>()) {
    // Each runner is replaced on its own, so a caller may supply one and get the program's version
    // of the other.
    if (!runners.cycle || !runners.monitor_check) {
        AutomationRunners program = program_automation_runners();
        if (!runners.cycle) runners.cycle = program.cycle;
        if (!runners.monitor_check) runners.monitor_check = program.monitor_check;
    }
    shared_->runners = std::move(runners);
    shared_->stop_event = ctx_.stop_event;
    shared_->monitor_stop_event = ctx_.monitor_stop_event;
    shared_->area = this;
}

AutomationArea::~AutomationArea() {
    {
        std::lock_guard lock(shared_->mutex);
        // Cleared before the stop events are set, so the closing lines and callbacks of the loops
        // no longer reach the window.
        shared_->area = nullptr;
    }
    // Threads still running end after their cycle or check; nothing waits for them.
    ctx_.stop_event->set();
    ctx_.monitor_stop_event->set();
    // The traces name commands that go with the window: a later write to the variables must not
    // call them.
    for (auto* var : {widgets_.interval_var, widgets_.monitor_interval_var})
        if (var) ctx_.interp.call_quiet({"trace", "remove", "variable", var->name(), "write", trace_command_});
}

// Both interval variables must be set: they are read at once. The other area methods that change
// buttons also depend on the widgets stored here.
void AutomationArea::attach(const AutomationWidgets& widgets) {
    widgets_ = widgets;
    auto copy_intervals = [this] {
        std::lock_guard lock(shared_->mutex);
        shared_->inbox_interval = widgets_.interval_var->get();
        shared_->monitor_interval = widgets_.monitor_interval_var->get();
    };
    // The trace reports later writes only, so this first copy gives the loops the initial texts.
    copy_intervals();
    // One command serves both variables and copies both texts, whichever changed. Its name is kept
    // because the destructor needs the same name to remove the traces.
    trace_command_ = ctx_.command_args("interval_trace", [copy_intervals](const tk::CommandArgs&) { copy_intervals(); });
    for (auto* var : {widgets_.interval_var, widgets_.monitor_interval_var})
        ctx_.interp.call({"trace", "add", "variable", var->name(), "write", trace_command_});
    show_banner(starting_banner());
}

void AutomationArea::start(int auto_start_ms) {
    // A negative delay turns the automatic start off; zero starts as soon as the timer gets its
    // turn.
    if (auto_start_ms >= 0) timers_.after(auto_start_ms, [this] { _auto_start_worker(); });
}

std::string AutomationArea::interval_text(bool monitor) const { return shared_->interval(monitor); }

bool AutomationArea::worker_running() const { return worker_on_; }
bool AutomationArea::monitor_running() const { return monitor_on_; }

// The window's own company and its working folders must be known; otherwise says why and
// returns true.
bool AutomationArea::start_refused(const char* what) {
    std::string message;
    if (!ctx_.active_company) {
        message = kNoCompany;
    } else {
        try {
            // Called just for its check: a ValueError supplies the text for the warning, and other
            // exceptions pass to the caller.
            company_paths(*ctx_.active_company);
        } catch (const ValueError& e) {
            message = e.what();
        }
    }
    if (message.empty()) return false;
    ctx_.dialogs.warning(kCompanyTitle, std::string("Nie można uruchomić ") + what + ":\n\n" + message + kWhereToFix);
    return true;
}

void AutomationArea::start_worker() {
    if (worker_running()) return;
    if (start_refused("automatu")) return;
    if (links_.ensure_dirs) links_.ensure_dirs();
    // Must come before the thread starts: the event is still set after an earlier stop, and the
    // loop would end without a single cycle.
    ctx_.stop_event->clear();
    _set_automation_button_state("running");
    ctx_.interp.call({widgets_.stop_btn, "configure", "-state", "normal"});
    ctx_.status_var->set(kRunning);
    // Set here rather than by the thread, so a second call is refused at once, even before the
    // loop has begun.
    worker_on_ = true;
    ctx_.worker_thread_alive = true;
    // Captures shared_ and not `this`, so the thread may outlive the window.
    tk::start_daemon_thread([self = shared_] { Shared::worker_loop(self); });
}

void AutomationArea::_auto_start_worker() {
    if (worker_running() || !ctx_.active_company) return;
    try {
        // Checked first, so that an automatic start with missing folders leaves a log line instead
        // of opening a warning box; start_worker() then repeats the check.
        company_paths(*ctx_.active_company);
    } catch (...) {
        ctx_.log_pane._log("AUTOSTART AUTOMATU POMINIĘTY: " + current_error_text());
        return;
    }
    ctx_.log_pane._log("AUTOSTART: automatyczne uruchomienie wysyłania po starcie programu.");
    start_worker();
}

void AutomationArea::worker_ended() {
    worker_on_ = false;
    ctx_.worker_thread_alive = false;
    _set_automation_button_state("stopped");
    ctx_.interp.call({widgets_.stop_btn, "configure", "-state", "disabled"});
    ctx_.status_var->set("Automat zatrzymany.");
    // Set when the pause ran out while the last cycle was still finishing. A start was not
    // possible then, so it is made up for here.
    if (resume_when_stopped_) {
        resume_when_stopped_ = false;
        // A stop confirmed since then brings its own restart.
        if (!pause_resume_after_id) start_worker();
    }
}

void AutomationArea::run_once_clicked() {
    Shared::one_off(shared_, {"Przetwarzanie jednego cyklu...", "Gotowe.", "BŁĄD: ", "Błąd. Szczegóły w okienku.", true},
                    &Shared::run_cycle);
}

void AutomationArea::_set_automation_button_state(const std::string& state) {
    struct Look {
        const char *text, *background, *active, *state;
    };
    static const Look kRunningLook{"AUTOMAT: DZIAŁA", "#2E7D32", "#1B5E20", "disabled"};
    static const Look kStoppingLook{"AUTOMAT: ZATRZYMYWANIE...", "#EF6C00", "#E65100", "disabled"};
    static const Look kStoppedLook{"AUTOMAT: STOP", "#C62828", "#B71C1C", "normal"};
    const std::string lower = unicode::to_lower(state);
    // The comparison ignores case, and an unknown state gets the stopped look, the one whose
    // button can be pressed.
    const Look& look = lower == "running" ? kRunningLook : lower == "stopping" ? kStoppingLook : kStoppedLook;
    // The running and stopping looks disable the button, so the disabled text colour is set too;
    // otherwise Tk would draw their captions in its own disabled colour.
    ctx_.interp.call({widgets_.start_btn, "configure", "-text", look.text, "-background", look.background,
                      "-activebackground", look.active, "-foreground", "white", "-disabledforeground", "white",
                      "-state", look.state});
}

void AutomationArea::stop_worker() {
    if (!worker_running()) return;
    const long long minutes = stop_pause_minutes(settings().whole("automation_stop_max_minutes"));
    const time::TimePoint restart_at = time::now() + std::chrono::minutes(minutes);
    const std::string at = time::local_text(restart_at, "%H:%M:%S");
    const bool confirmed = ctx_.dialogs.ask_warning_yes_no(
        "Potwierdzenie zatrzymania KSeF",
        "UWAGA - ZATRZYMANIE AUTOMATYCZNEJ WYSYŁKI KSeF\n\nWyłączenie automatu może spowodować niewysłanie faktur w "
        "wymaganym terminie, brak numeru KSeF i UPO oraz konsekwencje podatkowe i organizacyjne.\n\nAutomat "
        "zostanie zatrzymany tylko na " +
            std::to_string(minutes) + " min i wznowi pracę automatycznie o " + at +
            ".\n\nCzy na pewno zatrzymać wysyłanie?");
    // The window may have been closed while the question was open; its widgets and timers must
    // then be left alone.
    if (ctx_.closed) return;
    if (!confirmed) {
        // A refused stop is recorded as well, and the loop goes on untouched.
        _audit_automation_control("STOP_ANULOWANY", minutes, restart_at);
        return;
    }
    _audit_automation_control("STOP_POTWIERDZONY", minutes, restart_at);
    // Ends a pause within its current wait, while a cycle in progress is finished first.
    ctx_.stop_event->set();
    // The loop may have ended while the question was open: its stopped look stays then.
    _set_automation_button_state(worker_running() ? "stopping" : "stopped");
    ctx_.status_var->set("Automat zatrzymywany czasowo. Automatyczne wznowienie o " + at + ".");
    // Replaces the restart of an earlier stop, so that one restart at most is pending. The delay
    // is in milliseconds, 10 minutes being 600000, and fits an int up to 35791 minutes.
    if (pause_resume_after_id) timers_.cancel(*pause_resume_after_id);
    pause_resume_after_id = timers_.after(static_cast<int>(minutes * 60000), [this] { _resume_worker_after_pause(); });
}

void AutomationArea::_audit_automation_control(const std::string& action, long long pause_minutes,
                                               time::TimePoint restart_at) {
    const Record record = audit_record(action, time::now(), pause_minutes, restart_at);
    // The service log and the audit file have separate try blocks: a failure of one is logged and
    // neither prevents the other record nor the stop itself.
    try {
        ctx_.service->log(std::nullopt, "automation_control", unicode::to_lower(action), record);
    } catch (...) {
        ctx_.log_pane._log("BŁĄD ZAPISU AUDYTU STOP: " + current_error_text());
    }
    try {
        const std::filesystem::path file(audit_file);
        // A bare file name has no parent folder, so there is nothing to create.
        if (file.has_parent_path()) platform::make_folders(file.parent_path());
        // Append mode keeps the earlier records, one JSON text per line; binary mode keeps the
        // stream from translating the line end written below.
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << to_compact(record) << fs::platform_line_end();
        // Closed before the test because buffered data may reach the disk only now, and a failure
        // to write it shows in the stream state afterwards.
        out.close();
        if (!out) throw OSError("Nie udało się dopisać do pliku " + file.string());
    } catch (...) {
        ctx_.log_pane._log("BŁĄD PLIKU AUDYTU STOP: " + current_error_text());
    }
    ctx_.log_pane._log(action + ": użytkownik=" + text_of(record, "windows_user") + ", komputer=" +
                       text_of(record, "computer") + ", wznowienie=" + time::local_text(restart_at));
}

void AutomationArea::_resume_worker_after_pause() {
    // The timer has fired, so its id is dropped first: worker_ended() takes a stored id as a sign
    // that another restart is still to come.
    pause_resume_after_id.reset();
    ctx_.log_pane._log("AUTOMATYCZNE WZNOWIENIE po czasowym zatrzymaniu.");
    try {
        ctx_.service->log(std::nullopt, "automation_control", std::string("automatic_resume"),
                          json_object({{"date_time", time::local_text(time::now(), "%Y-%m-%dT%H:%M:%S")}}));
    } catch (...) {
        ctx_.log_pane._log("BŁĄD ZAPISU AUDYTU WZNOWIENIA: " + current_error_text());
    }
    // An ended loop is started now. One still finishing its last cycle is restarted by
    // worker_ended(). One that runs with the stop event clear was started again in the meantime
    // and needs nothing.
    if (!worker_running()) start_worker();
    else if (ctx_.stop_event->is_set()) resume_when_stopped_ = true;
}

void AutomationArea::start_ksef_monitor() {
    if (monitor_running()) return;
    if (start_refused("monitora")) return;
    // Cleared before the thread starts, or the loop would see the previous stop and end
    // immediately.
    ctx_.monitor_stop_event->clear();
    ctx_.interp.call({widgets_.monitor_start_btn, "configure", "-state", "disabled"});
    ctx_.interp.call({widgets_.monitor_stop_btn, "configure", "-state", "normal"});
    ctx_.status_var->set("Monitor KSeF działa. Nowe faktury będą pobierane i zgłaszane mailem.");
    monitor_on_ = true;
    tk::start_daemon_thread([self = shared_] { Shared::monitor_loop(self); });
}

void AutomationArea::stop_ksef_monitor() {
    // The request is all that happens here; monitor_loop() notices it after the current check or
    // during its pause.
    ctx_.monitor_stop_event->set();
    ctx_.status_var->set("Zatrzymywanie monitora KSeF...");
}

void AutomationArea::check_ksef_now_clicked() {
    Shared::one_off(shared_,
                    {"Sprawdzanie nowych faktur w KSeF...", "Sprawdzanie KSeF zakończone.", "BŁĄD MONITORA KSeF: ",
                     "Błąd monitora KSeF. Szczegóły w okienku.", false},
                    &Shared::run_monitor_once);
}

// The callback shares ownership of Shared, so it may be kept and called after the window has gone;
// its reports then go nowhere.
ProgressCallback AutomationArea::progress() const { return Shared::progress(shared_); }

void AutomationArea::_progress(const std::string& name, const std::string& status, const Record& payload) const {
    progress()(name, status, payload);
}

void AutomationArea::apply_current_work(const std::vector<BannerEvent>& events) {
    // Each event moves the banner's context on; only the last look is shown.
    std::optional<BannerLook> last;
    // An event may change the context without giving a look, so the last look obtained is kept;
    // when none of them gives one, the banner stays as it is.
    for (const auto& e : events)
        if (auto look = current_work_.apply(e.name, e.status, e.payload)) last = std::move(look);
    if (last) show_banner(*last);
}

void AutomationArea::show_banner(const BannerLook& look) {
    // Without attach() there is no banner to change yet.
    if (!widgets_.current_work_var) return;
    widgets_.current_work_var->set(look.text);
    ctx_.interp.call({widgets_.current_work_label, "configure", "-background", look.background, "-foreground",
                      look.foreground});
}

}  // namespace velk::gui
