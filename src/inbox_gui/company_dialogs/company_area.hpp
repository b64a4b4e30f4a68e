#pragma once
// The company area of the desktop: the company windows (any number open at once) with the
// profile form, the production lock controls, the QS settings exchange, the notification settings
// and the branches dialogs they open. The main window owns one CompanyArea, hands it the window's
// shared context and links it to the header's refreshes; nothing of a company window is kept on
// the main window.
#include "inbox_gui/window/company_switch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::gui {

class CompanyWindow;

// What the area asks of other areas of the main window, wired by the main window.
struct CompanyAreaLinks {
    // The company selector with its information line, banner and inbox path; it reads the
    // window's company (WindowContext::active_company) anew.
    std::function<void()> refresh_company_selector;
    std::function<void()> refresh_header_title;
    // After a removal: the branch filter back to "Wszystkie" with the active company's branches.
    std::function<void()> reset_branch_filter;
    // A switch whose outcome is unknown (the database was busy for it and for the reading after
    // it) is followed by the header: see HeaderArea::follow_switch.
    std::function<bool(const Record& chosen, const CompanySwitch& change, const std::string& over,
                       std::function<void()> after)>
        follow_switch;
    // True while the window waits to learn which company the database holds active (a follow
    // waits for its turn or is under way, or a switch waits for a busy database): see
    // HeaderArea::waiting_for_database.
    std::function<bool()> waiting_for_database;
};

class CompanyArea {
public:
    CompanyArea(WindowContext& window, CompanyAreaLinks links);
    ~CompanyArea();
    CompanyArea(const CompanyArea&) = delete;
    CompanyArea& operator=(const CompanyArea&) = delete;

    // Opens a new company window ("Skonfiguruj firmę / katalogi"); every call opens another one.
    CompanyWindow& manage_companies();
    // The windows opened so far whose objects are still kept (closed ones go at the next opening).
    const std::vector<std::unique_ptr<CompanyWindow>>& windows() const { return windows_; }

    // What the windows of the area use of the main window.
    tk::Interp& interp() { return window_.interp; }
    tk::Dialogs& dialogs() { return window_.dialogs; }
    tk::PostQueue& queue() { return window_.queue; }
    tk::Fonts& fonts() { return window_.fonts; }
    static constexpr const char* owner = ".";
    void log(const std::string& message) { window_.log_pane._log(message); }
    bool worker_alive() const { return window_.worker_thread_alive.load(); }
    void refresh_company_selector() { links_.refresh_company_selector(); }
    void refresh_header_title() { links_.refresh_header_title(); }
    void reset_branch_filter() { links_.reset_branch_filter(); }
    // The window's company changed: the areas that show company data follow it.
    void company_switched() { window_.company_switched(); }
    // The user made `company` the active one, by the switch the database stored as `order`: it
    // becomes the window's company (the selector refresh then reads it anew) and the status line
    // names it. Stored just now under the company work lock, no switch the window shows is later.
    void choose_window_company(const Record& company, long long order) {
        window_.take_switch(order);
        window_.active_company = company;
        name_window_company();
    }
    // Every open company window rebuilds its table; run on every switch of the window's company.
    void reload_tables();
    // The status line names the window's company, or says there is none.
    void name_window_company() {
        if (!window_.status_var) return;
        window_.status_var->set(window_.active_company ? active_company_status(*window_.active_company)
                                                       : std::string(kNoActiveCompanyStatus));
    }
    // The window's own company record (the one its header names), if any.
    const std::optional<Record>& window_company() const { return window_.active_company; }
    const CompanySwitchSteps& switch_steps() const { return window_.switch_steps; }
    // Hands a switch whose outcome is unknown to the header; `over` is the company window asking,
    // whose table is read again once the window has followed. False when it cannot be followed
    // (another follow waits).
    bool follow_switch(const Record& chosen, const CompanySwitch& change, const std::string& over);
    bool waiting_for_database() const { return links_.waiting_for_database && links_.waiting_for_database(); }

private:
    WindowContext& window_;
    CompanyAreaLinks links_;
    std::vector<std::unique_ptr<CompanyWindow>> windows_;
    int opened_ = 0;
};

}  // namespace velk::gui
