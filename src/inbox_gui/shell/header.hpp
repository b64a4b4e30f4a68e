#pragma once
// The top of the main window: header title, environment banner, version row with the update
// check, and the company frame with the company selector and its information line. It owns the
// window's company switch: it writes the window's company record, its register and the inbox
// line, and tells the other areas through WindowContext::company_switched.
#include "common/json_text.hpp"
#include "inbox_gui/shell/updates.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fitted_text.hpp"
#include "inbox_gui/window/company_switch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

// What the company selector shows, read off the Tk thread when need be.
struct SelectorState {
    std::vector<std::pair<std::string, Record>> companies;  // label → record, in the combobox's order
    std::optional<Record> active;
    std::string token_state, inbox, config_error;
    bool applied = false;  // the active company was applied to the settings
    // The window's company has gone and, while a cycle may be switching companies, no other
    // can be told yet: the window keeps what it shows.
    bool undecided = false;
};

// Reads what the company selector shows for the window's company `window_company` (see
// header.cpp). Any thread; database errors reach the caller.
SelectorState read_selector_state(bool apply, std::optional<long long> window_company);

class HeaderArea {
public:
    // `close_window` ends the window (after an update was handed over).
    HeaderArea(WindowContext& context, UpdateFeed updates, int selector_retry_ms, std::function<void()> close_window);
    // A switch still waiting for the database gives up (the window is closing).
    ~HeaderArea();
    HeaderArea(const HeaderArea&) = delete;
    HeaderArea& operator=(const HeaderArea&) = delete;

    // Builds the title, banner, version row and company frame into `root`, packed from the top.
    // Builds the header rows and packs them; the company frame (`company_frame`) is made but
    // placed by the window's layout.
    void build(const std::string& root);
    // The company's information on one line below the selector, or, `narrow` (the frame beside
    // the automation frame), on up to two.
    void arrange_company(bool narrow);
    std::string company_frame;
    // Arms the update check that runs once after start.
    void start(int startup_update_check_ms);

    std::string _header_title_text();
    void _refresh_header_title();
    static std::string _company_label(const Record& company);
    void _refresh_company_selector();
    // Switches the window's company on a thread of its own (see header.cpp).
    void _company_selected();
    // Follows a switch the company window made whose outcome is unknown (the database was busy for
    // the switch and for the reading after it): on the switch's thread, the window waits for the
    // company work lock and the database, then shows the company the database holds, and says so
    // in boxes over `over` (a Tk window path; the main window when it has gone). While another
    // switch is under way the follow waits for it and starts once that one has ended. `after`
    // runs on the Tk thread once the window has followed. False only while another follow waits.
    bool follow_switch(const Record& chosen, const CompanySwitch& change, const std::string& over,
                       std::function<void()> after);
    // True while a company switch started from the selector or followed for the company window is
    // under way, or a follow waits for its turn.
    bool company_switch_busy() const { return company_switch_task_.busy() || pending_follow_.has_value(); }
    // True while the window waits to learn which company the database holds active: a follow is
    // waiting for its turn or under way, or a switch waits for a busy database.
    bool waiting_for_database() const {
        return pending_follow_.has_value() ||
               (company_switch_task_.busy() && (switch_is_follow_ || switch_waits_for_database_));
    }
    void check_updates_now();
    void _startup_update_check();
    // True while an update check waits for the feed.
    bool update_check_busy() const { return update_check_task_.busy(); }
    // Asks a running package download to stop and, with `wait`, waits until it has removed its
    // job folder.
    void stop_update_download(bool wait);

    // How the header reads the selector's state: read_selector_state (tests stand in one that
    // stages a database another program holds). Called on the Tk thread and on the switch's.
    std::function<SelectorState(bool apply, std::optional<long long> window_company)> read_selector =
        read_selector_state;
    // The action of "Skonfiguruj firmę / katalogi" (the company area, wired by the main window).
    std::function<void()> manage_companies;

    std::optional<tk::StringVar> header_title_var, environment_banner_var, app_version_var, company_var,
        company_info_var;
    std::string environment_banner, company_combo, check_updates_btn, manage_companies_btn;
    std::vector<std::pair<std::string, Record>> _company_map;

private:
    void apply_banner(const std::optional<Record>& company);
    std::optional<long long> window_company_id() const;
    void show_selector_state(const SelectorState& state);
    void restore_company_choice();
    // What a switch's thread hands back to the Tk thread.
    struct Switch {
        SelectorState state;
        bool lock_busy = false;
        CompanySwitch change;
        bool read_busy = false;  // the selector could not be read (not switched): the database was busy
        std::string read_error;  // ... or failed otherwise
        bool have_state = false;
        bool outcome_waited = false;  // the window waited to learn whether the switch was stored
    };
    bool start_switch(const Record& chosen, std::optional<CompanySwitch> done, const std::string& over,
                      std::function<void()> after);
    void finish_switch(const Record& chosen, const std::string& over, const std::function<void()>& after,
                       const tk::Outcome<Switch>& outcome);
    void handle_update_answer(const Record& answer, bool on_demand);
    void start_update(const Record& answer, bool on_demand);

    WindowContext& ctx_;
    UpdateFeed updates_;
    int selector_retry_ms_;
    std::function<void()> close_window_;
    tk::Timers timers_;
    tk::Timers::Id selector_retry_ = 0;
    tk::BackgroundTask update_check_task_;
    tk::BackgroundTask update_start_task_;
    // The package download of an accepted update, while it runs.
    struct UpdateDownload {
        std::atomic<bool> cancel{false};
        std::atomic<bool> status_posted{false};
        std::atomic<std::uint64_t> received{0}, size{0};
        tk::StopEvent finished;  // set once the start has returned or thrown (its folder gone)
    };
    std::shared_ptr<UpdateDownload> update_download_;
    tk::BackgroundTask company_switch_task_;
    // The running switch follows one the company window made; the running switch has said it
    // waits for the database. Tk thread; cleared when the switch completes.
    bool switch_is_follow_ = false;
    bool switch_waits_for_database_ = false;
    // A follow handed over while another switch was under way; it starts when that one completes.
    struct PendingFollow {
        Record chosen;
        CompanySwitch change;
        std::string over;
        std::function<void()> after;
    };
    std::optional<PendingFollow> pending_follow_;
    void start_pending_follow();
    std::unique_ptr<tk::FittedLabel> title_fit_, info_fit_;
    std::unique_ptr<tk::FittedCombobox> company_fit_;
};

}  // namespace velk::gui
