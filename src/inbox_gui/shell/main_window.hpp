#pragma once
// The program's one main window, InboxGui: construction (main_window.cpp), layout (layout.cpp),
// header, company selector and update check (header.cpp).
//
// Threads: everything here runs on the Tk thread except where a comment says otherwise. Worker
// threads reach the window only through `_log`, `post` and the stop events.
#include "app/register/invoice_register.hpp"
#include "app/companies/online_config.hpp"
#include "common/json_text.hpp"
#include "inbox_gui/invoice_list/invoice_loader.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/flow_row.hpp"
#include "inbox_gui/tk/fonts.hpp"
#include "inbox_gui/tk/treeview.hpp"
#include "inbox_gui/shell/updates.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

// Invoice statuses that end an invoice's road well or badly.
inline const std::vector<std::string> FINAL_OK_STATUSES{"upo_downloaded", "sent", "accepted"};
inline const std::vector<std::string> FINAL_BAD_STATUSES{"rejected", "validation_error", "error"};

// Said by every control whose action this version does not offer yet.
inline constexpr const char* kNotAvailableYet = "Ta funkcja nie jest jeszcze dostępna w tej wersji programu.";

// Said when a write the window starts finds the database held by another program.
inline constexpr const char* kDatabaseBusy = "Baza danych jest zajęta przez inny program — spróbuj za chwilę.";

// What the company selector shows, read off the Tk thread when need be.
struct SelectorState {
    std::vector<std::pair<std::string, Record>> companies;  // label → record, in the combobox's order
    std::optional<Record> active;
    std::string token_state, inbox, config_error;
    bool applied = false;  // the active company was applied to the settings
};

struct WindowOptions {
    // Dialogs of the window; null: Tk's own (tests pass scripted ones).
    tk::Dialogs* dialogs = nullptr;
    UpdateFeed updates = program_update_feed();
    // Delays of the first runs of the window's timers, in milliseconds.
    int startup_update_check_ms = 1500;
    int log_drain_ms = 200;
    // How often a selector refresh that found the company work lock held tries again.
    int selector_retry_ms = 500;
    // The invoice list: first load, result poll, and the refresh while the worker runs / idles.
    int report_first_refresh_ms = 1000;
    int report_poll_ms = 100;
    int report_first_auto_refresh_ms = 5000;
    int report_refresh_running_ms = 5000;
    int report_refresh_idle_ms = 30000;
    // Longest piece of work one slice of a page going into the list may take, in microseconds.
    int render_slice_us = 15000;
};

class InboxGui {
public:
    // Builds the main window in the Tk main window "." of `interp`. Throws on a start-up failure
    // (a database that cannot be opened, a widget that cannot be made).
    explicit InboxGui(tk::Interp& interp, WindowOptions options = {});
    ~InboxGui();
    InboxGui(const InboxGui&) = delete;
    InboxGui& operator=(const InboxGui&) = delete;

    // Routes the window manager's close request to on_close.
    void bind_close_request();
    // Sets both stop events and destroys the window; the main loop then returns.
    void on_close();
    // After the main loop: refuse further posts and drop what is queued.
    void close_queue() { queue_.close(); }

    // Header, company selector and update check.
    std::string _header_title_text();
    void _refresh_header_title();
    static std::string _company_label(const Record& company);
    void _refresh_company_selector();
    void _company_selected();
    // True while a company switch started from the selector is under way.
    bool company_switch_busy() const { return company_switch_task_.busy(); }
    void check_updates_now();
    void _startup_update_check();

    // Log pane: `_log` may be called from any thread; lines reach the pane with the next drain.
    void _log(const std::string& message);
    void _drain_log_queue();

    // The interval fields: `text` as whole seconds from `minimum` to 86400 is kept in the
    // preferences under `key` and saved; anything else puts the stored value back and says
    // which numbers are allowed.
    void _save_interval(const std::string& key, tk::StringVar& variable, long long minimum);

    // Runs `fn` on the Tk thread (any thread may call it); false once the window is closing.
    bool post(std::function<void()> fn) { return queue_.post(std::move(fn)); }

    // ---- Invoice list (invoice_list.cpp; pure parts in invoice_rows and invoice_loader).
    void refresh_report();
    void _poll_report_results();
    void _auto_refresh_report();
    void _render_report(const InvoicePage& result, const ReportRequest& request);
    std::optional<long long> _selected_invoice_id();
    std::optional<Record> _selected_invoice();
    std::string _invoice_status_filter_key();
    void _invoice_filters_changed();
    void _clear_invoice_search();
    void _change_invoice_page(int delta);
    void _date_preset_selected();
    void _branch_filter_selected();
    // Opens the month calendar for one of the two date fields; returns the popup's path.
    std::string _choose_date(tk::StringVar& variable);
    static std::string _sent_state(const Record& invoice);
    static std::string _invoice_document_key(const Record& invoice, const std::string& ksef_number = "");
    static std::string _status_row_tag(const Record& invoice);
    static std::string _shorten(const Record& value, std::size_t length);
    static std::string _branch_label(const std::string& value);
    std::pair<std::string, std::string> _find_sent_datetime_for_invoice(const Record& invoice);
    std::string _qs_status_for_invoice(const Record& invoice);
    std::string _find_ksef_number_for_invoice(const Record& invoice);
    // Results of page loads, handed from the loader threads to the poll.
    struct ReportQueue {
        std::mutex mutex;
        std::deque<ReportResult> results;
    };
    std::shared_ptr<ReportQueue> _report_results = std::make_shared<ReportQueue>();
    bool _report_dirty = false;
    std::string tree, branch_combo, invoice_status_combo, page_size_combo, date_preset_combo, search_entry,
        date_from_entry, date_to_entry, date_from_btn, date_to_btn, apply_dates_btn, prev_page_btn, next_page_btn,
        operations_menu;
    std::vector<std::pair<std::string, std::string>> invoice_buttons;  // (text, widget path) of the actions row
    std::optional<tk::StringVar> date_preset_var;

    // Widgets and variables other parts of the window work on.
    tk::Interp& interp() { return *interp_; }
    tk::Dialogs& dialogs() { return *dialogs_; }
    tk::Timers& timers() { return timers_; }
    tk::PostQueue& queue() { return queue_; }
    tk::Fonts& fonts() { return *fonts_; }

    std::string environment_banner, company_combo, start_btn, stop_btn, monitor_start_btn, monitor_stop_btn,
        current_work_label, log, invoice_frame, clear_log_btn, check_updates_btn, manage_companies_btn;
    std::vector<std::pair<std::string, std::string>> buttons;  // (text, widget path) of the button row

    std::optional<tk::StringVar> header_title_var, environment_banner_var, app_version_var, company_var,
        company_info_var, inbox_var, interval_var, monitor_interval_var, current_work_var, status_var, summary_var,
        branch_filter_var, invoice_search_var, invoice_status_filter_var, invoice_page_size_var, date_from_var,
        date_to_var, invoice_page_info_var;

    bool _report_busy = false;
    std::shared_ptr<tk::StopEvent> stop_event = std::make_shared<tk::StopEvent>();
    std::shared_ptr<tk::StopEvent> monitor_stop_event = std::make_shared<tk::StopEvent>();
    // True while the automation worker thread runs (set by the automation control).
    std::atomic<bool> worker_thread_alive{false};
    std::unique_ptr<InvoiceService> service;
    OnlineBranchConfig online_config;
    std::optional<Record> active_company;
    std::vector<std::pair<std::string, Record>> _company_map;
    Record preferences = Record::object();
    bool _backup_running = false;
    double _backup_attempt = 0;
    bool _archive_running = false;
    std::string _current_company_text, _current_branch_text;
    int invoice_page = 1;

private:
    void _build_ui();
    void _build_invoice_list();
    void arm_auto_refresh(int delay_ms);
    std::string command(const std::string& hint, std::function<void()> fn);
    std::string command_args(const std::string& hint, tk::CommandFn fn);
    void not_available(const std::string& title);
    // One more button in the window's action row (after the others, before "Wyczyść okienko").
    void add_action(const std::string& name, const std::string& text, std::function<void()> action,
                    bool enabled = true);
    void apply_banner(const std::optional<Record>& company);
    void show_selector_state(const SelectorState& state);
    void restore_company_choice();
    void handle_update_answer(const Record& answer, bool on_demand);
    void start_update(const Record& answer, bool on_demand);
    void report_callback_error(const std::string& message, const std::string& report);

    tk::Interp* interp_;
    WindowOptions options_;
    std::unique_ptr<tk::Dialogs> own_dialogs_;
    tk::Dialogs* dialogs_;
    tk::PostQueue queue_;
    tk::Timers timers_;
    std::unique_ptr<tk::Fonts> fonts_;
    tk::BackgroundTask update_check_task_;
    tk::BackgroundTask update_start_task_;
    tk::BackgroundTask company_switch_task_;
    std::mutex log_mutex_;
    std::deque<std::string> log_queue_;
    tk::Timers::Id selector_retry_ = 0;
    std::unique_ptr<tk::Treeview> invoice_tree_;
    std::unique_ptr<tk::FlowRow> action_row_;
    int date_popups_ = 0;
    bool sash_moved_ = false;
    bool closed_ = false;

    // Declared last, so destroyed first (also when the constructor fails half-way): takes the
    // window's commands and error sink out of the interpreter before anything they use is gone.
    struct InterpHooks {
        tk::Interp* interp;
        std::vector<std::string> commands;
        ~InterpHooks();
    } hooks_{interp_, {}};
};

// The program: fixes the install folder, takes the road its arguments name, and returns the exit
// status (0 after the window closed or the update job returned, 1 after a start-up failure,
// which is written to "data/exe_start_error.log", shown in a box when a display exists, and
// printed to standard error).
int run_program(const std::vector<std::string>& argv);

}  // namespace velk::gui
