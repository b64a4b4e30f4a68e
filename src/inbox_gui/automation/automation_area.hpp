#pragma once
// The automation control of the main window: the worker that runs the multi-company cycle again
// and again, the one-off cycle, the timed stop with its audit and automatic resume, the KSeF
// monitor loop and its check-now, the current-work banner, and the progress callback that
// reports the engine's steps to the log pane and the banner.
//
// Threads. The buttons, the banner, the timers and every posted call run on the Tk thread. The
// worker, the monitor and each one-off cycle or check run on threads of their own that never
// keep the process alive, never touch a widget or a Tk variable and never wait for the Tk
// thread: the interval fields reach them through a copy that a variable trace keeps current.
// Every cycle and check holds the company-work lock for its whole length; the Tk thread never
// waits for it.
//
// The window keeps its own company: the automation starts for the company the header names and
// nothing here makes the window follow the company a running cycle serves.
#include "app/sending/automation_types.hpp"
#include "common/json_text.hpp"
#include "inbox_gui/automation/automation_logic.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

// The work behind one company cycle and one monitor check, each given the progress callback.
// They run on a worker thread that already holds the company-work lock and has prepared the
// database.
struct AutomationRunners {
    std::function<Record(const ProgressCallback&)> cycle;
    std::function<Record(const ProgressCallback&)> monitor_check;
};
// The program's own: the multi-company cycle (10 files a company, with checks, 8 status polls 5 s
// apart, with UPO) and the KSeF monitor's check with its own settings.
AutomationRunners program_automation_runners();

// What the automation asks of the rest of the window; each runs on the Tk thread, empty ones
// are skipped.
struct AutomationLinks {
    std::function<void()> refresh_report;         // reload the invoice list
    std::function<void()> refresh_branch_view;    // after each completed cycle
    std::function<void()> ensure_dirs;            // when the worker starts
    std::function<void()> show_downloaded_window;  // after each successful monitor check
};

// The widgets the layout builds for the automation.
struct AutomationWidgets {
    std::string start_btn, stop_btn, monitor_start_btn, monitor_stop_btn, current_work_label;
    tk::StringVar* interval_var = nullptr;
    tk::StringVar* monitor_interval_var = nullptr;
    tk::StringVar* current_work_var = nullptr;
};

class AutomationArea {
public:
    AutomationArea(WindowContext& ctx, AutomationRunners runners, AutomationLinks links);
    ~AutomationArea();
    AutomationArea(const AutomationArea&) = delete;
    AutomationArea& operator=(const AutomationArea&) = delete;

    // After the layout: takes the widgets and follows the two interval fields.
    void attach(const AutomationWidgets& widgets);
    // Arms the automatic start `auto_start_ms` after now (negative: none).
    void start(int auto_start_ms);

    // Button commands and timers, Tk thread.
    void start_worker();
    void _auto_start_worker();
    void run_once_clicked();
    void stop_worker();
    void start_ksef_monitor();
    void stop_ksef_monitor();
    void check_ksef_now_clicked();
    void _set_automation_button_state(const std::string& state);
    void _resume_worker_after_pause();
    void _audit_automation_control(const std::string& action, long long pause_minutes, time::TimePoint restart_at);

    // The window's progress callback: any thread, returns at once, never throws.
    ProgressCallback progress() const;
    void _progress(const std::string& name, const std::string& status, const Record& payload) const;

    // The copy of an interval field's text the threads read (the monitor's with `monitor`).
    std::string interval_text(bool monitor) const;

    // Tk thread: whether the worker's or the monitor's loop runs (until its end has reached the Tk
    // thread).
    bool worker_running() const;
    bool monitor_running() const;
    // Tk thread: the pending resume timer.
    std::optional<tk::Timers::Id> pause_resume_after_id;
    // Where the stop audit file goes (relative to the working folder by default).
    std::string audit_file = "data/logs/automation_control.log";

    struct Shared;

private:
    // Tk thread: the banner follows the progress events reported since its last update.
    struct BannerEvent {
        std::string name, status;
        Record payload;
    };
    void apply_current_work(const std::vector<BannerEvent>& events);
    void show_banner(const BannerLook& look);
    void worker_ended();
    bool start_refused(const char* what);

    WindowContext& ctx_;
    AutomationLinks links_;
    AutomationWidgets widgets_;
    tk::Timers timers_;
    CurrentWork current_work_;
    std::string trace_command_;
    std::shared_ptr<Shared> shared_;
    // Whether the worker's and the monitor's loop runs: set by its start and cleared when the
    // loop's end reaches the Tk thread, both on the Tk thread, so a start can never slip in
    // between a loop's end and its last update of the buttons.
    bool worker_on_ = false, monitor_on_ = false;
    // A resume that waits for a stopped loop to end.
    bool resume_when_stopped_ = false;
};

}  // namespace velk::gui
