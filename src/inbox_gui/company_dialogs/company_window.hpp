#pragma once
// One company window ("Firmy / NIP-y / tokeny KSeF"): the table of every company profile, the
// full paths of the selected one, and the buttons that add, edit, activate and remove profiles
// and open the dialogs of the area. Everything runs on the Tk thread.
#include "common/json_text.hpp"
#include "inbox_gui/company_dialogs/company_area.hpp"
#include "inbox_gui/company_dialogs/window_kit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

class ProfileForm;
class ProductionLock;
class QsExchange;
class NotificationDialog;
class BranchesDialog;

class CompanyWindow {
public:
    // Builds the window as `top` (a new toplevel path) and fills its table.
    CompanyWindow(CompanyArea& context, std::string top);
    ~CompanyWindow();
    CompanyWindow(const CompanyWindow&) = delete;
    CompanyWindow& operator=(const CompanyWindow&) = delete;

    const std::string& top() const { return top_; }
    bool exists() const;
    // Whether background work of this window is still running (its object must outlive it).
    bool busy() const;

    // The id of the first selected company row.
    std::optional<long long> selected();
    // Rebuilds the table from the database; the selection goes with the old rows.
    void reload_tree();
    // The full paths of the selected company under the table.
    void show_selected_paths();
    // Reloads the table, selects the company when given, and refreshes the main window's header.
    void refresh_company_views(std::optional<long long> company_id = std::nullopt);
    void activate();
    void edit();
    void remove_company();
    // The profile form for a stored company, or for a new one.
    void edit_company(std::optional<Record> existing = std::nullopt);
    void manage_notifications();
    void manage_branches();

    // The company with this id among all profiles, enabled or not.
    static std::optional<Record> find_company(long long id);

    CompanyArea& context() { return *context_; }
    tk::Interp& interp() { return context_->interp(); }
    // Message boxes and prompts standing over this window.
    tk::Dialogs& dialogs() { return *dialogs_; }
    OwnedCommands& commands() { return commands_; }

    // Widgets (tests read them).
    std::string tree;
    std::optional<tk::StringVar> selected_paths_var;
    std::vector<std::pair<std::string, std::string>> buttons;  // (text, widget path), left to right
    std::string button(const std::string& text) const;

    ProfileForm* form() { return form_.get(); }
    NotificationDialog* notifications() { return notifications_.get(); }
    BranchesDialog* branches() { return branches_.get(); }
    ProductionLock& production() { return *production_; }
    QsExchange& qs() { return *qs_; }

private:
    void build();
    // The main window after its active company may have changed.
    void refresh_main_after_removal();
    // The window's company selected with its paths line; with none, the paths line says to select.
    void show_window_company_paths();

    CompanyArea* context_;
    std::string top_;
    OwnedCommands commands_;
    std::unique_ptr<tk::Dialogs> dialogs_;
    std::unique_ptr<ProfileForm> form_;
    std::unique_ptr<NotificationDialog> notifications_;
    std::vector<std::unique_ptr<NotificationDialog>> retired_;
    std::unique_ptr<BranchesDialog> branches_;
    std::unique_ptr<ProductionLock> production_;
    std::unique_ptr<QsExchange> qs_;
    int children_ = 0;
};

}  // namespace velk::gui
