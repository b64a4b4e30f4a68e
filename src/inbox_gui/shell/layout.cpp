// The main window's widgets, built once, top to bottom: header (title, environment banner,
// version row), company frame, automation frame, button row, current-work banner, status and
// summary lines, the paned window with the invoice list above the log pane, and the legend.
#include "inbox_gui/shell/main_window.hpp"

#include "app/settings/ui_preferences.hpp"
#include "inbox_gui/tk/flow_row.hpp"

#include <algorithm>

namespace velk::gui {
namespace {

// Lines the log pane asks for; the list takes the rest of the paned window's height.
constexpr int kLogLines = 5;

constexpr const char* kLegend =
    "* Termin offline24 jest orientacyjny przy braku danych o awarii/niedostępności KSeF. Foldery: inbox = nowe "
    "XML, processed = wysłane/przyjęte, failed = błędne. UPO: data\\upo. Podwójny klik na fakturze pokazuje "
    "wizualizację.";

}  // namespace

void InboxGui::_build_ui() {
    tk::Interp& tcl = *interp_;
    const std::string root = ".r";
    tcl.call({"ttk::frame", root, "-padding", 10});
    tcl.call({"pack", root, "-fill", "both", "-expand", 1});

    // Header.
    header_title_var.emplace(tcl, "header_title", _header_title_text());
    tcl.call({"ttk::label", root + ".title", "-textvariable", header_title_var->name(), "-font", fonts_->ui(14, true),
              "-anchor", "center"});
    tcl.call({"pack", root + ".title", "-fill", "x"});
    environment_banner = root + ".banner";
    tcl.call({"label", environment_banner, "-textvariable", environment_banner_var->name(), "-font",
              fonts_->ui(11, true), "-pady", 5});
    tcl.call({"pack", environment_banner, "-fill", "x", "-pady", "2 5"});
    const std::string version_row = root + ".version_row";
    tcl.call({"ttk::frame", version_row});
    tcl.call({"pack", version_row, "-fill", "x", "-pady", "0 4"});
    check_updates_btn = version_row + ".check";
    tcl.call({"ttk::button", check_updates_btn, "-text", "Sprawdź aktualizacje", "-command",
              command("check_updates_now", [this] { check_updates_now(); })});
    tcl.call({"pack", check_updates_btn, "-side", "right", "-padx", "6 0"});
    tcl.call({"ttk::label", version_row + ".version", "-textvariable", app_version_var->name()});
    tcl.call({"pack", version_row + ".version", "-side", "right", "-padx", "6 8"});

    // Company frame.
    const std::string company = root + ".company";
    tcl.call({"ttk::labelframe", company, "-text", "Firma i uwierzytelnienie KSeF"});
    tcl.call({"pack", company, "-fill", "x", "-pady", "0 6"});
    company_combo = company + ".combo";
    tcl.call({"ttk::combobox", company_combo, "-textvariable", company_var->name(), "-state", "readonly", "-width", 42});
    tcl.call({"grid", company_combo, "-row", 0, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", "6 3"});
    tcl.call({"bind", company_combo, "<<ComboboxSelected>>",
              command("company_selected", [this] { _company_selected(); })});
    manage_companies_btn = company + ".manage";
    tcl.call({"ttk::button", manage_companies_btn, "-text", "Skonfiguruj firmę / katalogi", "-command",
              command("manage_companies", [this] { not_available("Skonfiguruj firmę / katalogi"); })});
    tcl.call({"grid", manage_companies_btn, "-row", 0, "-column", 1, "-sticky", "w", "-padx", 4, "-pady", "6 3"});
    tcl.call({"ttk::label", company + ".info", "-textvariable", company_info_var->name(), "-font", fonts_->ui(9, true),
              "-wraplength", 1500, "-justify", "left"});
    tcl.call({"grid", company + ".info", "-row", 1, "-column", 0, "-columnspan", 4, "-sticky", "ew", "-padx", 8, "-pady",
              "2 6"});
    tcl.call({"grid", "columnconfigure", company, 2, "-weight", 1});

    // Automation frame.
    const std::string automation = root + ".automation";
    tcl.call({"ttk::labelframe", automation, "-text", "Automat: wrzuć XML do folderu i zapomnij"});
    tcl.call({"pack", automation, "-fill", "x"});
    struct Cell {
        std::string kind, name, option, value, sticky;
        int width;
    };
    const std::vector<Cell> cells{
        {"ttk::label", "inbox_label", "-text", "Folder inbox:", "w", 0},
        {"ttk::entry", "inbox", "-textvariable", inbox_var->name(), "we", 54},
        {"ttk::label", "interval_label", "-text", "Sprawdzaj inbox co [s]:", "w", 0},
        {"ttk::entry", "interval", "-textvariable", interval_var->name(), "w", 8},
        {"ttk::label", "monitor_interval_label", "-text", "Sprawdzaj KSeF co [s]:", "w", 0},
        {"ttk::entry", "monitor_interval", "-textvariable", monitor_interval_var->name(), "w", 8},
    };
    int column = 0;
    for (const auto& cell : cells) {
        std::string path = automation + "." + cell.name;
        tk::Args words{cell.kind, path, cell.option, cell.value};
        if (cell.width > 0) {
            words.push_back("-width");
            words.push_back(cell.width);
        }
        tcl.call(words);
        tcl.call({"grid", path, "-row", 0, "-column", column++, "-sticky", cell.sticky, "-padx", 6, "-pady", 6});
    }
    tcl.call({"grid", "columnconfigure", automation, 1, "-weight", 1});
    // Each of the two events saves on its own: Return and then leaving the field saves twice.
    const std::string save_inbox_interval =
        command("save_inbox_interval", [this] { _save_interval("inbox_seconds", *interval_var, ui_preferences::kInboxMin); });
    const std::string save_monitor_interval = command("save_monitor_interval", [this] {
        _save_interval("monitor_seconds", *monitor_interval_var, ui_preferences::kMonitorMin);
    });
    for (const char* event : {"<Return>", "<FocusOut>"}) {
        tcl.call({"bind", automation + ".interval", event, save_inbox_interval});
        tcl.call({"bind", automation + ".monitor_interval", event, save_monitor_interval});
    }

    // Button row: twelve from the left, "Wyczyść okienko" at the right edge. The row wraps onto
    // as many lines as the window's width needs; a further action is one add_action line.
    const std::string row = root + ".buttons";
    action_row_ = std::make_unique<tk::FlowRow>(tcl, row, 4, 2);
    tcl.call({"pack", row, "-fill", "x", "-pady", 4});
    start_btn = row + ".start";
    tcl.call({"button", start_btn, "-text", "AUTOMAT: STOP", "-background", "#C62828", "-foreground", "white",
              "-activebackground", "#B71C1C", "-activeforeground", "white", "-disabledforeground", "white", "-relief",
              "raised", "-borderwidth", 2, "-padx", 10, "-font", fonts_->ui(9, true), "-command",
              command("start_worker", [this] { not_available("AUTOMAT: STOP"); })});
    action_row_->add(start_btn);
    buttons.emplace_back("AUTOMAT: STOP", start_btn);
    add_action("stop", "Stop", [this] { not_available("Stop"); }, false);
    add_action("run_once", "Przetwórz teraz raz", [this] { not_available("Przetwórz teraz raz"); });
    add_action("refresh", "Odśwież zestawienie", [this] { refresh_report(); });
    add_action("open_inbox", "Otwórz folder inbox", [this] { not_available("Otwórz folder inbox"); });
    add_action("open_upo", "Otwórz UPO", [this] { not_available("Otwórz UPO"); });
    add_action("download_one", "Pobierz fakturę po KSeF", [this] { not_available("Pobierz fakturę po KSeF"); });
    add_action("download_period", "Pobierz wszystkie z okresu", [this] { not_available("Pobierz wszystkie z okresu"); });
    add_action("downloaded", "Pobrane z KSeF", [this] { not_available("Pobrane z KSeF"); });
    add_action("monitor_start", "Start monitor KSeF + mail", [this] { not_available("Start monitor KSeF + mail"); });
    add_action("monitor_stop", "Stop monitor", [this] { not_available("Stop monitor"); }, false);
    add_action("check_ksef", "Sprawdź KSeF teraz", [this] { not_available("Sprawdź KSeF teraz"); });
    stop_btn = row + ".stop";
    monitor_start_btn = row + ".monitor_start";
    monitor_stop_btn = row + ".monitor_stop";
    clear_log_btn = row + ".clear_log";

    // Current-work banner, status and summary lines.
    current_work_label = root + ".current_work";
    tcl.call({"label", current_work_label, "-textvariable", current_work_var->name(), "-background", "#DDEBF7",
              "-foreground", "#174A73", "-anchor", "w", "-padx", 8, "-pady", 5, "-font", fonts_->ui(10, true)});
    tcl.call({"ttk::label", root + ".status", "-textvariable", status_var->name()});
    tcl.call({"ttk::label", root + ".summary", "-textvariable", summary_var->name(), "-font", fonts_->ui(10, true)});

    // Paned window: the invoice list (3) above the log pane (2).
    const std::string paned = root + ".paned";
    tcl.call({"ttk::panedwindow", paned, "-orient", "vertical"});
    invoice_frame = paned + ".invoices";
    tcl.call({"ttk::labelframe", invoice_frame, "-text", "Zestawienie faktur"});
    _build_invoice_list();
    tcl.call({paned, "add", invoice_frame, "-weight", 3});
    const std::string log_frame = paned + ".log";
    tcl.call({"ttk::labelframe", log_frame, "-text", "Okienko wykonywanych czynności"});
    log = log_frame + ".text";
    const std::string scroll = log_frame + ".scroll";
    tcl.call({"text", log, "-wrap", "word", "-font", fonts_->mono(10), "-height", kLogLines, "-yscrollcommand",
              tk::Arg(std::vector<std::string>{scroll, "set"})});
    tcl.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", tk::Arg(std::vector<std::string>{log, "yview"})});
    tcl.call({"grid", log, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
    tcl.call({"grid", "rowconfigure", log_frame, 0, "-weight", 1});
    tcl.call({"grid", "columnconfigure", log_frame, 0, "-weight", 1});
    tcl.call({paned, "add", log_frame, "-weight", 2});
    // The list gets most of the height: the log pane keeps the lines it asks for and the list the
    // rest, until the user moves the sash (then the panes keep the user's share, 3 to 2 of any
    // change).
    tcl.call({"bind", paned, "<ButtonRelease-1>", command("sash_moved", [this] { sash_moved_ = true; })});
    tcl.call({"bind", paned, "<Configure>", tk::Arg(std::vector<std::string>{command_args("place_sash", [this, paned, log_frame](const tk::CommandArgs& args) {
                  if (sash_moved_ || args.empty()) return;
                  const int height = std::stoi(args[0]);
                  const int log_height = std::stoi(interp_->call({"winfo", "reqheight", log_frame}));
                  if (height <= 1) return;
                  interp_->call({paned, "sashpos", 0, std::max(0, height - log_height)});
              }), "%h"})});

    tcl.call({"ttk::button", clear_log_btn, "-text", "Wyczyść okienko", "-command",
              command("clear_log", [this] { interp_->call({log, "delete", "1.0", "end"}); })});
    action_row_->add_trailing(clear_log_btn);
    buttons.emplace_back("Wyczyść okienko", clear_log_btn);

    tcl.call({"pack", current_work_label, "-fill", "x", "-pady", "0 4"});
    tcl.call({"pack", root + ".status", "-fill", "x", "-pady", "0 2"});
    tcl.call({"pack", root + ".summary", "-fill", "x", "-pady", "0 4"});
    // The legend is packed before the expanding paned window, at the bottom edge: the paned
    // window gives up height before the legend does, so the legend is never dropped. It wraps
    // to the window's width.
    const std::string legend = root + ".legend";
    tcl.call({"ttk::label", legend, "-text", kLegend, "-justify", "left"});
    tcl.call({"pack", legend, "-side", "bottom", "-fill", "x", "-pady", "4 0"});
    tcl.call({"bind", legend, "<Configure>",
              tk::Arg(std::vector<std::string>{legend, "configure", "-wraplength", "%w"})});
    tcl.call({"pack", paned, "-fill", "both", "-expand", 1});
}

void InboxGui::add_action(const std::string& name, const std::string& text, std::function<void()> action, bool enabled) {
    const std::string path = action_row_->path() + "." + name;
    interp_->call({"ttk::button", path, "-text", text, "-state", enabled ? "normal" : "disabled", "-command",
                   command(name, std::move(action))});
    action_row_->add(path);
    buttons.emplace_back(text, path);
}

}  // namespace velk::gui
