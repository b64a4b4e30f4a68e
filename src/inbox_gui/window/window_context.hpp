#pragma once
// What the areas of the main window share, handed to each area when the main window composes
// them: the Tk bridge (interpreter, dialogs, post queue, fonts), the window's own company record
// and its invoice register, the window preferences, the lines and variables several areas write,
// the log pane, the stop events of the background jobs, and the window's Tcl commands.
//
// Each area (header and company selector, invoice list, documents, mail, downloads, …) owns its
// own widgets, Tk variables, timers and state; anything two areas need goes through here. The
// areas never include each other: the main window wires them together.
//
// Threads: everything here is for the Tk thread except `log_pane._log`, `queue.post`, the stop
// events and `worker_thread_alive`.
#include "app/register/invoice_register.hpp"
#include "common/json_text.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fonts.hpp"
#include "inbox_gui/window/company_switch.hpp"
#include "inbox_gui/window/log_pane.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

class WindowContext {
    std::unique_ptr<tk::Dialogs> own_dialogs_;  // before `dialogs`, which may refer to it

public:
    // `dialogs` null: Tk's own.
    WindowContext(tk::Interp& interp, tk::Dialogs* dialogs);
    ~WindowContext();
    WindowContext(const WindowContext&) = delete;
    WindowContext& operator=(const WindowContext&) = delete;

    tk::Interp& interp;
    tk::Dialogs& dialogs;
    tk::PostQueue queue;
    tk::Fonts fonts;

    // Set when the window starts closing; from then on nothing more is shown.
    bool closed = false;
    LogPane log_pane{interp, closed};

    // The window's own company (the one its header names) and its invoice register. Every read
    // of the window passes this company's id; it never follows the company a running cycle made
    // active.
    std::optional<Record> active_company;
    std::unique_ptr<InvoiceService> service;
    // Two of the window's switches may end in either order (the selector's ends on the Tk thread
    // after its thread stored it; "Ustaw jako aktywną" may go through meanwhile): the one the
    // database stored last decides what the window shows. A switch's end asks `take_switch` with
    // its place in the database's order of switches (CompanySwitch::order): true, and the window
    // moves to its company, unless the window shows a switch the database stored after it; false
    // then, and the window stays on the later one. An order not known (0) is taken.
    bool take_switch(long long order) {
        if (order != 0 && order < shown_switch_) return false;
        shown_switch_ = std::max(shown_switch_, order);
        return true;
    }
    // The window preferences ("ui_preferences.json").
    Record preferences = Record::object();

    // Lines and variables more than one area writes: the status line, the inbox folder of the
    // automation frame, and the branch box of the invoice list.
    std::optional<tk::StringVar> status_var, inbox_var, branch_filter_var;

    std::shared_ptr<tk::StopEvent> stop_event = std::make_shared<tk::StopEvent>();
    std::shared_ptr<tk::StopEvent> monitor_stop_event = std::make_shared<tk::StopEvent>();
    // Set once the window closes: work that waits for something else (a busy database) stops
    // waiting and lets go of what it holds.
    std::shared_ptr<tk::StopEvent> closing = std::make_shared<tk::StopEvent>();
    // True while the automation worker thread runs.
    std::atomic<bool> worker_thread_alive{false};

    // How the window's company switches reach the database (the selector's and the company
    // window's alike); tests stand in steps that stage a busy database.
    CompanySwitchSteps switch_steps;

    // A Tcl command of the window: it goes when the window goes (remove_commands).
    std::string command(const std::string& hint, std::function<void()> fn);
    std::string command_args(const std::string& hint, tk::CommandFn fn);
    // Takes every command of the window out of the interpreter.
    void remove_commands();

    // The window's company was switched: every area that shows company data follows it, in the
    // order they were added.
    void on_company_switched(std::function<void()> fn) { company_switched_.push_back(std::move(fn)); }
    void company_switched();

private:
    long long shown_switch_ = 0;  // the order of the switch whose company the window shows
    std::vector<std::string> commands_;
    std::vector<std::function<void()>> company_switched_;
};

}  // namespace velk::gui
