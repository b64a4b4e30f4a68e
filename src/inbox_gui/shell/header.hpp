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
    // database, then shows the company it holds, and says so in boxes over `over` (a Tk window
    // path; the main window when it has gone). `after` runs on the Tk thread once the window has
    // followed. False while another switch is under way.
    bool follow_switch(const Record& chosen, const CompanySwitch& change, const std::string& over,
                       std::function<void()> after);
    // True while a company switch started from the selector or followed for the company window is
    // under way.
    bool company_switch_busy() const { return company_switch_task_.busy(); }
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
    bool start_switch(const Record& chosen, std::optional<CompanySwitch> done, const std::string& over,
                      std::function<void()> after);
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
    std::unique_ptr<tk::FittedLabel> title_fit_, info_fit_;
    std::unique_ptr<tk::FittedCombobox> company_fit_;
};

}  // namespace velk::gui
