#pragma once
// The company area of the desktop: the company windows (any number open at once) with the
// profile form, the production lock controls, the QS settings exchange, the notification settings
// and the branches dialogs they open. The main window owns one CompanyArea and hands it the small
// context below; nothing of a company window is kept on the main window.
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dialogs.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fonts.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::gui {

class CompanyWindow;

// What the company area needs of the main window.
struct CompanyAreaContext {
    tk::Interp* interp = nullptr;
    tk::Dialogs* dialogs = nullptr;  // the main window's; each window asks them to stand over itself
    tk::PostQueue* queue = nullptr;  // completions of background work come back through it
    tk::Fonts* fonts = nullptr;
    std::string owner = ".";  // the main window
    // The log pane (any thread).
    std::function<void(const std::string&)> log;
    // Whether the automation worker thread runs.
    std::function<bool()> worker_alive;
    // The main window's company selector with its information line, banner and inbox path.
    std::function<void()> refresh_company_selector;
    std::function<void()> refresh_header_title;
    // Reloads the invoice list of the (new) active company.
    std::function<void()> refresh_report;
    // After a removal: the branch filter back to "Wszystkie" with the active company's branches.
    std::function<void()> reset_branch_filter;
};

class CompanyArea {
public:
    explicit CompanyArea(CompanyAreaContext context);
    ~CompanyArea();
    CompanyArea(const CompanyArea&) = delete;
    CompanyArea& operator=(const CompanyArea&) = delete;

    // Opens a new company window ("Skonfiguruj firmę / katalogi"); every call opens another one.
    CompanyWindow& manage_companies();
    // The windows opened so far whose objects are still kept (closed ones go at the next opening).
    const std::vector<std::unique_ptr<CompanyWindow>>& windows() const { return windows_; }

private:
    CompanyAreaContext context_;
    std::vector<std::unique_ptr<CompanyWindow>> windows_;
    int opened_ = 0;
};

}  // namespace velk::gui
