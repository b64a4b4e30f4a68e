// The main window's widgets, built once, top to bottom: the header area (title, environment
// banner, version row, company frame), automation frame, button row, current-work banner, status
// and summary lines, the paned window with the invoice list area above the log pane, and the
// legend.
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
    tk::Interp& tcl = ctx_.interp;
    const std::string root = ".r";
    tcl.call({"ttk::frame", root, "-padding", 10});
    tcl.call({"pack", root, "-fill", "both", "-expand", 1});

    header_.build(root);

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
        {"ttk::entry", "inbox", "-textvariable", ctx_.inbox_var->name(), "we", 54},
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
    const std::string save_inbox_interval = ctx_.command(
        "save_inbox_interval", [this] { _save_interval("inbox_seconds", *interval_var, ui_preferences::kInboxMin); });
    const std::string save_monitor_interval = ctx_.command("save_monitor_interval", [this] {
        _save_interval("monitor_seconds", *monitor_interval_var, ui_preferences::kMonitorMin);
    });
    for (const char* event : {"<Return>", "<FocusOut>"}) {
        tcl.call({"bind", automation + ".interval", event, save_inbox_interval});
        tcl.call({"bind", automation + ".monitor_interval", event, save_monitor_interval});
    }

    // Button row: twelve from the left, "Wyczyść okienko" at the right edge. The row wraps onto
    // as many lines as the window's width needs; a further action is one more line of the table.
    const std::string row = root + ".buttons";
    action_row_ = std::make_unique<tk::FlowRow>(tcl, row, 4, 2);
    tcl.call({"pack", row, "-fill", "x", "-pady", 4});
    start_btn = row + ".start";
    tcl.call({"button", start_btn, "-text", "AUTOMAT: STOP", "-background", "#C62828", "-foreground", "white",
              "-activebackground", "#B71C1C", "-activeforeground", "white", "-disabledforeground", "white", "-relief",
              "raised", "-borderwidth", 2, "-padx", 10, "-font", ctx_.fonts.ui(9, true), "-command",
              ctx_.command("start_worker", [this] { ctx_.not_available("AUTOMAT: STOP"); })});
    action_row_->add(start_btn);
    buttons.emplace_back("AUTOMAT: STOP", start_btn);
    // Each button's action belongs to the area that owns it; none: not offered yet.
    struct Button {
        std::string name, text;
        bool enabled;
        std::function<void()> action;
    };
    const std::vector<Button> row_buttons{
        {"stop", "Stop", false, {}},
        {"run_once", "Przetwórz teraz raz", true, {}},
        {"refresh", "Odśwież zestawienie", true, [this] { invoice_list_.refresh_report(); }},
        {"open_inbox", "Otwórz folder inbox", true, {}},
        {"open_upo", "Otwórz UPO", true, {}},
        {"download_one", "Pobierz fakturę po KSeF", true, [this] { downloads_.download_by_ksef_number_clicked(); }},
        {"download_period", "Pobierz wszystkie z okresu", true, [this] { downloads_.download_all_from_period_clicked(); }},
        {"downloaded", "Pobrane z KSeF", true, [this] { downloads_.show_downloaded_window(); }},
        {"monitor_start", "Start monitor KSeF + mail", true, {}},
        {"monitor_stop", "Stop monitor", false, {}},
        {"check_ksef", "Sprawdź KSeF teraz", true, {}},
    };
    for (const auto& b : row_buttons) {
        std::string path = row + "." + b.name;
        std::string text = b.text;
        std::function<void()> action = b.action;
        if (!action) action = [this, text] { ctx_.not_available(text); };
        tcl.call({"ttk::button", path, "-text", text, "-state", b.enabled ? "normal" : "disabled", "-command",
                  ctx_.command(b.name, std::move(action))});
        action_row_->add(path);
        buttons.emplace_back(text, path);
    }
    stop_btn = row + ".stop";
    monitor_start_btn = row + ".monitor_start";
    monitor_stop_btn = row + ".monitor_stop";
    clear_log_btn = row + ".clear_log";

    // Current-work banner, status and summary lines.
    current_work_label = root + ".current_work";
    tcl.call({"label", current_work_label, "-textvariable", current_work_var->name(), "-background", "#DDEBF7",
              "-foreground", "#174A73", "-anchor", "w", "-padx", 8, "-pady", 5, "-font", ctx_.fonts.ui(10, true)});
    tcl.call({"ttk::label", root + ".status", "-textvariable", ctx_.status_var->name()});
    tcl.call({"ttk::label", root + ".summary", "-textvariable", invoice_list_.summary_var->name(), "-font",
              ctx_.fonts.ui(10, true)});

    // Paned window: the invoice list (3) above the log pane (2).
    const std::string paned = root + ".paned";
    tcl.call({"ttk::panedwindow", paned, "-orient", "vertical"});
    invoice_list_.build(paned + ".invoices");
    tcl.call({paned, "add", invoice_list_.invoice_frame, "-weight", 3});
    const std::string log_frame = paned + ".log";
    tcl.call({"ttk::labelframe", log_frame, "-text", "Okienko wykonywanych czynności"});
    ctx_.log_pane.build(log_frame, ctx_.fonts);
    tcl.call({ctx_.log_pane.log, "configure", "-height", kLogLines});
    tcl.call({paned, "add", log_frame, "-weight", 2});
    // The list gets most of the height: the log pane keeps the lines it asks for and the list the
    // rest, until the user moves the sash (the panes then share any change 3 to 2).
    tcl.call({"bind", paned, "<ButtonRelease-1>", ctx_.command("sash_moved", [this] { sash_moved_ = true; })});
    const std::string place_sash =
        ctx_.command_args("place_sash", [this, paned, log_frame](const tk::CommandArgs& args) {
            if (sash_moved_ || args.empty()) return;
            const int height = std::stoi(args[0]);
            if (height <= 1) return;
            const int log_height = std::stoi(ctx_.interp.call({"winfo", "reqheight", log_frame}));
            ctx_.interp.call({paned, "sashpos", 0, std::max(0, height - log_height)});
        });
    tcl.call({"bind", paned, "<Configure>", tk::Arg(std::vector<std::string>{place_sash, "%h"})});

    tcl.call({"ttk::button", clear_log_btn, "-text", "Wyczyść okienko", "-command",
              ctx_.command("clear_log", [this] { ctx_.log_pane.clear(); })});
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
    tcl.call({"bind", legend, "<Configure>", tk::Arg(std::vector<std::string>{legend, "configure", "-wraplength", "%w"})});
    tcl.call({"pack", paned, "-fill", "both", "-expand", 1});
}

}  // namespace velk::gui
