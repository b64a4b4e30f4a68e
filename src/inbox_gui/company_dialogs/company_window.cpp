#include "inbox_gui/company_dialogs/company_window.hpp"

#include "app/companies/company_notifications.hpp"
#include "app/companies/company_profiles.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/company_dialogs/branches_dialog.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/notification_dialog.hpp"
#include "inbox_gui/company_dialogs/production_lock.hpp"
#include "inbox_gui/company_dialogs/profile_form.hpp"
#include "inbox_gui/company_dialogs/qs_exchange.hpp"

#include <algorithm>
#include <mutex>

namespace velk::gui {
namespace {

const std::vector<TableColumn> kColumns{
    {"name", "Firma", 190, true},
    {"nip", "NIP", 105, false},
    {"env", "Środowisko", 90, false},
    {"auth", "Uwierzytelnianie", 115, false},
    {"prod", "PROD", 95, false},
    {"talveron", "Katalogi robocze oddziałów", 240, true},
    {"qsdbf", "QS.DBF", 245, true},
    {"inbox", "KSEF\\inbox", 275, true},
    {"branches", "Oddziały", 70, false},
    {"auto", "Automat", 70, false},
    {"active", "Aktywna", 70, false},
};

}  // namespace

// ---------------------------------------------------------------- the area

CompanyArea::CompanyArea(WindowContext& window, CompanyAreaLinks links) : window_(window), links_(std::move(links)) {
    // Whichever switch moved the window, the open company windows' tables show which company is
    // active.
    window_.on_company_switched([this] { reload_tables(); });
}

CompanyArea::~CompanyArea() = default;

bool CompanyArea::follow_switch(const Record& chosen, const CompanySwitch& change, const std::string& over) {
    if (!links_.follow_switch) return false;
    return links_.follow_switch(chosen, change, over, [this, over] {
        for (const auto& w : windows_)
            if (w->top() == over && w->exists()) w->reload_tree();
    });
}

void CompanyArea::reload_tables() {
    for (const auto& w : windows_)
        if (w->exists()) w->reload_tree();
}

CompanyWindow& CompanyArea::manage_companies() {
    // Windows closed since the last opening go now, unless their background work still runs.
    std::erase_if(windows_, [](const auto& w) { return !w->exists() && !w->busy(); });
    windows_.push_back(std::make_unique<CompanyWindow>(*this, ".companies" + std::to_string(++opened_)));
    return *windows_.back();
}

// ---------------------------------------------------------------- the window

CompanyWindow::CompanyWindow(CompanyArea& context, std::string top)
    : context_(&context), top_(std::move(top)), commands_(context.interp()) {
    dialogs_ = context.dialogs().over(top_);
    production_ = std::make_unique<ProductionLock>(*this);
    qs_ = std::make_unique<QsExchange>(*this, context.queue());
    build();
    reload_tree();
}

CompanyWindow::~CompanyWindow() {
    // Children first: their windows live inside this one.
    form_.reset();
    notifications_.reset();
    branches_.reset();
    destroy_window(interp(), top_);
}

bool CompanyWindow::exists() const { return window_exists(context_->interp(), top_); }

bool CompanyWindow::busy() const {
    if (qs_->busy() || (notifications_ && notifications_->busy())) return true;
    return std::any_of(retired_.begin(), retired_.end(), [](const auto& d) { return d->busy(); });
}

std::string CompanyWindow::button(const std::string& text) const {
    for (const auto& [label, path] : buttons)
        if (label == text) return path;
    return {};
}

void CompanyWindow::build() {
    tk::Interp& tcl = interp();
    tcl.call({"toplevel", top_});
    tcl.call({"wm", "title", top_, "Firmy / NIP-y / tokeny KSeF"});
    tcl.call({"wm", "transient", top_, CompanyArea::owner});
    const int sw = std::stoi(tcl.call({"winfo", "screenwidth", top_}));
    const int sh = std::stoi(tcl.call({"winfo", "screenheight", top_}));
    tcl.call({"wm", "geometry", top_,
              std::to_string(std::min(1380, sw - 40)) + "x" + std::to_string(std::min(640, sh - 90))});
    tcl.call({"wm", "minsize", top_, 800, 500});

    const std::string content = top_ + ".c";
    tcl.call({"ttk::frame", content, "-padding", 10});
    tcl.call({"pack", content, "-fill", "both", "-expand", 1});

    // Bottom up, so the buttons and the paths keep their place when the window is short.
    const std::string bar = content + ".bar";
    tcl.call({"ttk::frame", bar});
    tcl.call({"pack", bar, "-side", "bottom", "-fill", "x", "-pady", 8});
    selected_paths_var.emplace(tcl, variable_base(top_) + "_paths", kNoSelectionPaths);
    const std::string paths = content + ".paths";
    tcl.call({"ttk::label", paths, "-textvariable", selected_paths_var->name(), "-foreground", "#333333", "-anchor",
              "w", "-justify", "left"});
    tcl.call({"pack", paths, "-side", "bottom", "-fill", "x", "-pady", "6 2"});
    // Long paths wrap within the window instead of running off its edge.
    const std::string wrap = commands_.add_args("paths_wrap", [&tcl, paths](const tk::CommandArgs& args) {
        if (!args.empty()) tcl.call({paths, "configure", "-wraplength", std::max(200, std::stoi(args[0]) - 4)});
    });
    tcl.call({"bind", paths, "<Configure>", tk::Arg(std::vector<std::string>{wrap, "%w"})});

    const std::string table = content + ".table";
    tcl.call({"ttk::frame", table});
    tcl.call({"pack", table, "-side", "top", "-fill", "both", "-expand", 1});
    tree = table + ".tree";
    make_table(tcl, tree, kColumns, 10);
    const std::string vs = table + ".vs", hs = table + ".hs";
    tcl.call({"ttk::scrollbar", vs, "-orient", "vertical", "-command", tk::Arg(std::vector<std::string>{tree, "yview"})});
    tcl.call({"ttk::scrollbar", hs, "-orient", "horizontal", "-command", tk::Arg(std::vector<std::string>{tree, "xview"})});
    tcl.call({tree, "configure", "-yscrollcommand", tk::Arg(std::vector<std::string>{vs, "set"}), "-xscrollcommand",
              tk::Arg(std::vector<std::string>{hs, "set"})});
    tcl.call({"grid", tree, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", vs, "-row", 0, "-column", 1, "-sticky", "ns"});
    tcl.call({"grid", hs, "-row", 1, "-column", 0, "-sticky", "ew"});
    tcl.call({"grid", "rowconfigure", table, 0, "-weight", 1});
    tcl.call({"grid", "columnconfigure", table, 0, "-weight", 1});
    tcl.call({"bind", tree, "<<TreeviewSelect>>", commands_.add("show_selected_paths", [this] { show_selected_paths(); })});

    // The buttons wrap onto further rows in a narrow window; "Zamknij" stays alone at the right.
    const std::string flow = bar + ".flow";
    tcl.call({"ttk::frame", flow});
    const std::vector<std::pair<std::string, std::function<void()>>> actions{
        {"Dodaj firmę", [this] { edit_company(); }},
        {"Edytuj / zmień token", [this] { edit(); }},
        {"Powiadomienia", [this] { manage_notifications(); }},
        {"Oddziały", [this] { manage_branches(); }},
        {"Usuń firmę", [this] { remove_company(); }},
        {"Ustaw jako aktywną", [this] { activate(); }},
        {"Odblokuj PRODUKCJĘ", [this] { production_->unlock_production(); }},
        {"Zablokuj PROD", [this] { production_->lock_production(); }},
        {"Pobierz QS z serwera", [this] { qs_->download_qs_from_server(); }},
        {"Zapisz QS na serwerze", [this] { qs_->upload_qs_to_server(); }},
    };
    std::vector<std::string> flowing;
    int i = 0;
    for (const auto& [text, action] : actions) {
        const std::string path = flow + ".b" + std::to_string(i++);
        tcl.call({"ttk::button", path, "-text", text, "-command", commands_.add("company_button", action)});
        buttons.emplace_back(text, path);
        flowing.push_back(path);
    }
    const std::string close = bar + ".close";
    tcl.call({"ttk::button", close, "-text", "Zamknij", "-command",
              commands_.add("close", [this] { destroy_window(interp(), top_); })});
    buttons.emplace_back("Zamknij", close);
    tcl.call({"pack", close, "-side", "right", "-padx", 4, "-anchor", "n"});
    tcl.call({"pack", flow, "-side", "left", "-fill", "x", "-expand", 1});
    flow_buttons(tcl, commands_, flow, flowing, 4);
}

std::optional<long long> CompanyWindow::selected() { return first_selected_id(interp(), tree); }

std::optional<Record> CompanyWindow::find_company(long long id) {
    for (auto& c : list_companies(false))
        if (c.value("id", 0LL) == id) return c;
    return std::nullopt;
}

void CompanyWindow::reload_tree() {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    for (const auto& company : list_companies(false)) {
        const long long id = company.value("id", 0LL);
        rows.emplace_back(std::to_string(id), company_row_values(company, list_company_branches(id, false)));
    }
    fill_table(interp(), tree, rows);
}

void CompanyWindow::show_selected_paths() {
    auto id = selected();
    if (!id) return;
    auto company = find_company(*id);
    if (!company) return;
    selected_paths_var->set(selected_paths_text(*company, list_company_branches(*id, false)));
}

void CompanyWindow::refresh_company_views(std::optional<long long> company_id) {
    reload_tree();
    if (company_id && select_row(interp(), tree, std::to_string(*company_id))) show_selected_paths();
    context_->refresh_company_selector();
    context_->refresh_header_title();
}

void CompanyWindow::activate() {
    auto id = selected();
    if (!id) return;
    if (context_->worker_alive()) {
        dialogs_->warning("Zmiana firmy", "Najpierw zatrzymaj automat.");
        return;
    }
    // The window waits for the database to tell which company a switch left active; another
    // switch now would be followed by nothing.
    if (context_->waiting_for_database()) {
        dialogs_->warning("Zmiana firmy", kActivateWhileWaiting);
        return;
    }
    // A one-off cycle or a KSeF check works on the active company under the company work lock.
    std::unique_lock lock(company_work_lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        dialogs_->warning("Zmiana firmy", kBusyActivate);
        return;
    }
    // A failure after the database took the switch (the company's folders) leaves the chosen
    // company active: the whole window follows it and the user is told what failed.
    const CompanySwitch change = switch_active_company(*id, context_->switch_steps());
    if (change.outcome_unknown) {
        // The database may hold either company; the header reads it once it answers (after the
        // switch it may be running), and the window follows. The table's row names the company
        // meanwhile (the database cannot).
        lock.unlock();
        const std::string row = std::to_string(*id);
        const Record chosen{{"id", *id},
                            {"name", interp().call({tree, "set", row, "name"})},
                            {"nip", interp().call({tree, "set", row, "nip"})}};
        if (!context_->follow_switch(chosen, change, top_)) dialogs_->warning("Zmiana firmy", kDatabaseBusy);
        return;
    }
    if (!change.switched) {
        if (change.refused) return;  // a disabled company cannot be made active; nothing changed
        if (change.database_busy) dialogs_->warning("Zmiana firmy", kDatabaseBusy);
        else dialogs_->error("Zmiana firmy", "Nie udało się zmienić firmy:\n" + change.error);
        return;
    }
    context_->choose_window_company(*change.company, change.order);
    lock.unlock();
    context_->refresh_company_selector();
    // The main window follows, and every open company window's table (this one's too) shows
    // which company is active.
    context_->company_switched();
    if (!change.error.empty())
        dialogs_->error("Zmiana firmy", switched_without_folders_text(*change.company, change.error));
}

void CompanyWindow::edit() {
    auto id = selected();
    if (!id) return;
    auto company = find_company(*id);
    if (!company) return;
    edit_company(*company);
}

void CompanyWindow::edit_company(std::optional<Record> existing) {
    form_.reset();
    form_ = std::make_unique<ProfileForm>(*this, top_ + ".form" + std::to_string(++children_), std::move(existing));
}

void CompanyWindow::remove_company() {
    auto id = selected();
    if (!id) {
        dialogs_->warning("Usuń firmę", "Najpierw zaznacz firmę na liście.");
        return;
    }
    const auto companies = list_companies(false);
    auto found = std::find_if(companies.begin(), companies.end(), [&](const Record& c) { return c.value("id", 0LL) == *id; });
    if (found == companies.end()) {
        dialogs_->error("Usuń firmę", "Nie znaleziono firmy.");
        return;
    }
    const Record company = *found;
    if (!dialogs_->ask_yes_no("Usuń lokalny profil firmy", removal_question(company, companies.size()))) return;
    const std::string typed =
        dialogs_->ask_string("Potwierdzenie usunięcia", "Wpisz NIP " + text_of(company, "nip") + " i kliknij OK:")
            .value_or("");
    if (unicode::trim(typed) != unicode::trim(text_of(company, "nip"))) {
        dialogs_->warning("Usuń firmę", "NIP nie jest zgodny. Firma nie została usunięta.");
        return;
    }
    // Removing the company a cycle or a check works on would pull it from under that work.
    std::unique_lock lock(company_work_lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        dialogs_->warning("Usuń firmę", kBusyRemove);
        return;
    }
    try {
        delete_company(*id);
    } catch (...) {
        dialogs_->error("Usuń firmę", tk::describe_current_exception().message);
        return;
    }
    // The profile is gone: that is what the user is told, whatever the refresh below meets.
    std::string refresh_error;
    try {
        refresh_main_after_removal();
    } catch (...) {
        refresh_error = tk::describe_current_exception().message;
    }
    // The paths line described the removed company: it now shows the window's company.
    try {
        show_window_company_paths();
    } catch (...) {
        selected_paths_var->set(kNoSelectionPaths);
    }
    lock.unlock();
    dialogs_->info("Usuń firmę", kRemovalDone);
    if (!refresh_error.empty())
        dialogs_->warning("Usuń firmę", "Profil usunięto, ale nie udało się odświeżyć widoku:\n" + refresh_error);
}

void CompanyWindow::show_window_company_paths() {
    const std::optional<Record>& company = context_->window_company();
    if (company && select_row(interp(), tree, std::to_string(company->value("id", 0LL)))) {
        show_selected_paths();
        return;
    }
    selected_paths_var->set(kNoSelectionPaths);
}

void CompanyWindow::refresh_main_after_removal() {
    reload_tree();
    const auto id_of = [](const std::optional<Record>& company) {
        return company ? std::optional<long long>(company->value("id", 0LL)) : std::nullopt;
    };
    const std::optional<long long> before = id_of(context_->window_company());
    context_->refresh_company_selector();
    // The removed company was the window's: the status line names the one active now.
    if (id_of(context_->window_company()) != before) context_->name_window_company();
    context_->refresh_header_title();
    context_->reset_branch_filter();
    try {
        context_->company_switched();
    } catch (...) {
        // The list refreshes itself on its timer.
    }
}

void CompanyWindow::manage_notifications() {
    auto id = selected();
    if (!id) {
        dialogs_->warning("Powiadomienia e-mail", "Najpierw zaznacz firmę.");
        return;
    }
    auto company = find_company(*id);
    if (!company) return;
    const Record settings = get_notification_settings(*id);
    // A dialog whose test e-mail is still on its way is kept until that ends.
    std::erase_if(retired_, [](const auto& d) { return !d->busy(); });
    if (notifications_ && notifications_->busy()) retired_.push_back(std::move(notifications_));
    notifications_.reset();
    notifications_ = std::make_unique<NotificationDialog>(*this, top_ + ".notify" + std::to_string(++children_), *id,
                                                          *company, settings);
}

void CompanyWindow::manage_branches() {
    auto id = selected();
    if (!id) {
        dialogs_->warning("Oddziały", "Najpierw zaznacz firmę.");
        return;
    }
    auto company = find_company(*id);
    if (!company) return;
    branches_.reset();
    branches_ = std::make_unique<BranchesDialog>(*this, top_ + ".branches" + std::to_string(++children_), *id,
                                                 std::move(*company));
}

}  // namespace velk::gui
