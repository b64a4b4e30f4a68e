// The main window's widgets, built once, top to bottom: the header area (title with the version
// row, environment banner, company frame), automation frame (beside the company frame when the
// window is wide enough), button row, current-work banner with the status line beside it, the
// summary, the paned window with the invoice list area above
// the log pane, and the legend. Paddings are small and the rows compact, so that on a 1366×768
// screen the list shows a dozen rows and the log pane four lines; long company and branch names
// are shortened where they would take more lines, so that on a 1024×768 screen the list keeps
// eight rows.
#include "inbox_gui/shell/main_window.hpp"

#include "app/settings/ui_preferences.hpp"
#include "inbox_gui/tk/flow_row.hpp"
#include "inbox_gui/tk/styles.hpp"

#include <algorithm>

namespace velk::gui {
namespace {

// Lines the log pane asks for; the list takes the rest of the paned window's height.
constexpr int kLogLines = 4;
// The paned window's sash, in pixels, between the list and the log pane.
constexpr int kSashThickness = 5;

constexpr const char* kLegend =
    "* Termin offline24 jest orientacyjny przy braku danych o awarii/niedostępności KSeF. Foldery: inbox = nowe "
    "XML, processed = wysłane/przyjęte, failed = błędne. UPO: data\\upo. Podwójny klik na fakturze pokazuje "
    "wizualizację.";

}  // namespace

void InboxGui::_build_ui() {
    tk::Interp& tcl = ctx_.interp;
    const std::string root = ".r";
    tk::configure_compact_styles(tcl, ctx_.fonts);
    tcl.call({"ttk::frame", root, "-padding", "8 0 8 1"});
    tcl.call({"pack", root, "-fill", "both", "-expand", 1});

    header_.build(root);

    // Automation frame. It stands beside the company frame when the window is wide enough for
    // both (each then on two lines), else below it (each on one line): see _arrange_setup.
    const std::string setup = root + ".setup";
    tcl.call({"ttk::frame", setup});
    tcl.call({"pack", setup, "-fill", "x"});
    const std::string automation = root + ".automation";
    tcl.call({"ttk::labelframe", automation, "-text", "Automat: wrzuć XML do folderu i zapomnij", "-style",
              tk::kCompactFrame, "-padding", "4 0 4 1"});
    // Made before the frame they are placed in, they would lie beneath it.
    tcl.call({"raise", header_.company_frame});
    tcl.call({"raise", automation});
    struct Cell {
        std::string kind, name, option, value;
        int width;
    };
    const std::vector<Cell> cells{
        {"ttk::label", "inbox_label", "-text", "Folder inbox:", 0},
        {"ttk::entry", "inbox", "-textvariable", ctx_.inbox_var->name(), 30},
        {"ttk::label", "interval_label", "-text", "Sprawdzaj inbox co [s]:", 0},
        {"ttk::entry", "interval", "-textvariable", interval_var->name(), 8},
        {"ttk::label", "monitor_interval_label", "-text", "Sprawdzaj KSeF co [s]:", 0},
        {"ttk::entry", "monitor_interval", "-textvariable", monitor_interval_var->name(), 8},
    };
    for (const auto& cell : cells) {
        std::string path = automation + "." + cell.name;
        tk::Args words{cell.kind, path, cell.option, cell.value};
        if (cell.width > 0) {
            words.push_back("-width");
            words.push_back(cell.width);
        }
        tcl.call(words);
    }
    tcl.call({"grid", "columnconfigure", automation, 1, "-weight", 1});
    tcl.call({"bind", setup, "<Configure>",
              tk::Arg(std::vector<std::string>{ctx_.command_args("arrange_setup",
                                                                 [this](const tk::CommandArgs& args) {
                                                                     if (!args.empty()) _arrange_setup(std::stoi(args[0]));
                                                                 }),
                                               "%w"})});
    _arrange_setup(0);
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
    action_row_ = std::make_unique<tk::FlowRow>(tcl, row, 2, 0);
    tcl.call({"pack", row, "-fill", "x", "-pady", "1 0"});
    start_btn = row + ".start";
    tcl.call({"button", start_btn, "-text", "AUTOMAT: STOP", "-background", "#C62828", "-foreground", "white",
              "-activebackground", "#B71C1C", "-activeforeground", "white", "-disabledforeground", "white", "-relief",
              "raised", "-borderwidth", 2, "-padx", 10, "-pady", 0, "-font", ctx_.fonts.ui(9, true), "-command",
              ctx_.command("start_worker", [this] { automation_.start_worker(); })});
    action_row_->add(start_btn);
    buttons.emplace_back("AUTOMAT: STOP", start_btn);
    // Each button's action belongs to the area that owns it.
    struct Button {
        std::string name, text;
        bool enabled;
        std::function<void()> action;
    };
    const std::vector<Button> row_buttons{
        {"stop", "Stop", false, [this] { automation_.stop_worker(); }},
        {"run_once", "Przetwórz teraz raz", true, [this] { automation_.run_once_clicked(); }},
        {"refresh", "Odśwież zestawienie", true, [this] { invoice_list_.refresh_report(); }},
        {"open_inbox", "Otwórz folder inbox", true, [this] { folders_.open_inbox(); }},
        {"open_upo", "Otwórz UPO", true, [this] { folders_.open_selected_upo(); }},
        {"download_one", "Pobierz fakturę po KSeF", true, [this] { downloads_.download_by_ksef_number_clicked(); }},
        {"download_period", "Pobierz wszystkie z okresu", true, [this] { downloads_.download_all_from_period_clicked(); }},
        {"downloaded", "Pobrane z KSeF", true, [this] { downloads_.show_downloaded_window(); }},
        {"monitor_start", "Start monitor KSeF + mail", true, [this] { automation_.start_ksef_monitor(); }},
        {"monitor_stop", "Stop monitor", false, [this] { automation_.stop_ksef_monitor(); }},
        {"check_ksef", "Sprawdź KSeF teraz", true, [this] { automation_.check_ksef_now_clicked(); }},
    };
    for (const auto& b : row_buttons) {
        std::string path = row + "." + b.name;
        std::string text = b.text;
        tcl.call({"ttk::button", path, "-text", text, "-style", tk::kCompactButton, "-state",
                  b.enabled ? "normal" : "disabled", "-command", ctx_.command(b.name, b.action)});
        action_row_->add(path);
        buttons.emplace_back(text, path);
    }
    stop_btn = row + ".stop";
    monitor_start_btn = row + ".monitor_start";
    monitor_stop_btn = row + ".monitor_stop";
    clear_log_btn = row + ".clear_log";

    // The current-work banner with the status line beside it, then the summary.
    current_work_label = root + ".current_work";
    tcl.call({"label", current_work_label, "-background", "#DDEBF7", "-foreground", "#174A73", "-anchor", "w", "-padx", 8,
              "-pady", 0, "-font", ctx_.fonts.ui(10, true), "-justify", "left"});
    current_work_fit_ = std::make_unique<tk::FittedLabel>(
        tcl, current_work_label, *current_work_var, 2, tk::between({{"FIRMA: ", " | NIP: "}, {"ODDZIAŁ: ", " | ETAP: "}}));
    const std::string status_row = root + ".status_row";
    tcl.call({"ttk::frame", status_row});
    tcl.call({"ttk::label", root + ".status", "-textvariable", ctx_.status_var->name()});
    tcl.call({"ttk::label", root + ".summary", "-textvariable", invoice_list_.summary_var->name(), "-font",
              ctx_.fonts.ui(10, true)});

    // Paned window: the invoice list (3) above the log pane (2).
    const std::string paned = root + ".paned";
    tcl.call({"ttk::panedwindow", paned, "-orient", "vertical"});
    invoice_list_.build(paned + ".invoices");
    tcl.call({paned, "add", invoice_list_.invoice_frame, "-weight", 3});
    const std::string log_frame = paned + ".log";
    tcl.call({"ttk::labelframe", log_frame, "-text", "Okienko wykonywanych czynności", "-style", tk::kCompactFrame,
              "-padding", "2 0 2 1"});
    ctx_.log_pane.build(log_frame, ctx_.fonts);
    tcl.call({ctx_.log_pane.log, "configure", "-height", kLogLines, "-highlightthickness", 0, "-pady", 0});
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
            ctx_.interp.call({paned, "sashpos", 0, std::max(0, height - log_height - kSashThickness)});
        });
    tcl.call({"bind", paned, "<Configure>", tk::Arg(std::vector<std::string>{place_sash, "%h"})});

    tcl.call({"ttk::button", clear_log_btn, "-text", "Wyczyść okienko", "-style", tk::kCompactButton, "-command",
              ctx_.command("clear_log", [this] { ctx_.log_pane.clear(); })});
    action_row_->add_trailing(clear_log_btn);
    buttons.emplace_back("Wyczyść okienko", clear_log_btn);

    tcl.call({"pack", status_row, "-fill", "x", "-pady", "1 0"});
    tcl.call({"pack", current_work_label, "-in", status_row, "-side", "left", "-fill", "y"});
    tcl.call({"raise", current_work_label});
    tcl.call({"pack", root + ".status", "-in", status_row, "-side", "left", "-fill", "x", "-expand", 1, "-padx", "8 0"});
    tcl.call({"pack", root + ".summary", "-fill", "x"});
    // Long texts take more lines, never run past the window's edge: the banner wraps at three
    // fifths of the row, so the status line always keeps room beside it, and the status line and
    // the summary wrap at their own widths. The banner keeps to two lines while the company's and
    // the branch's names in it can give way.
    tcl.call({"bind", status_row, "<Configure>",
              tk::Arg(std::vector<std::string>{ctx_.command_args("status_row_width",
                                                                 [this](const tk::CommandArgs& args) {
                                                                     if (args.empty()) return;
                                                                     current_work_fit_->set_room(std::stoi(args[0]) * 3 / 5);
                                                                 }),
                                               "%w"})});
    tk::wrap_to_width(tcl, root + ".status");
    tk::wrap_to_width(tcl, root + ".summary");
    // The legend is packed before the expanding paned window, at the bottom edge: the paned
    // window gives up height before the legend does, so the legend is never dropped. It wraps
    // to the window's width.
    const std::string legend = root + ".legend";
    tcl.call({"ttk::label", legend, "-text", kLegend, "-justify", "left", "-font", ctx_.fonts.ui(8)});
    tcl.call({"pack", legend, "-side", "bottom", "-fill", "x"});
    tk::wrap_to_width(tcl, legend);
    tcl.call({"pack", paned, "-fill", "both", "-expand", 1});
}

void InboxGui::_arrange_setup(int width) {
    tk::Interp& tcl = ctx_.interp;
    const std::string setup = ".r.setup", automation = ".r.automation", company = header_.company_frame;
    auto req = [&](const std::string& w) { return std::stoi(tcl.call({"winfo", "reqwidth", w})); };
    // Side by side: the company frame needs its selector and button, the automation frame its
    // two interval fields; each cell has 8 pixels of padding, each frame about 12 of border.
    const int company_needs = req(header_.company_combo) + req(header_.manage_companies_btn) + 16 + 12;
    int automation_needs = 12;
    for (const char* cell : {".interval_label", ".interval", ".monitor_interval_label", ".monitor_interval"})
        automation_needs += req(automation + cell) + 8;
    const int side_by_side = width >= company_needs + automation_needs + 4 ? 1 : 0;
    if (side_by_side == setup_side_by_side_) return;
    setup_side_by_side_ = side_by_side;
    header_.arrange_company(side_by_side == 1);
    auto cell = [&](const char* name, int row, int column, int span, const char* sticky) {
        tcl.call({"grid", automation + "." + name, "-row", row, "-column", column, "-columnspan", span, "-sticky", sticky,
                  "-padx", 4});
    };
    if (side_by_side) {
        tcl.call({"grid", company, "-in", setup, "-row", 0, "-column", 0, "-columnspan", 1, "-sticky", "nsew"});
        tcl.call({"grid", automation, "-in", setup, "-row", 0, "-column", 1, "-columnspan", 1, "-sticky", "nsew", "-padx",
                  "4 0"});
        cell("inbox_label", 0, 0, 1, "w");
        cell("inbox", 0, 1, 3, "we");
        cell("interval_label", 1, 0, 1, "w");
        cell("interval", 1, 1, 1, "w");
        cell("monitor_interval_label", 1, 2, 1, "w");
        cell("monitor_interval", 1, 3, 1, "w");
    } else {
        tcl.call({"grid", company, "-in", setup, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
        tcl.call({"grid", automation, "-in", setup, "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-padx", 0});
        const char* names[] = {"inbox_label", "inbox", "interval_label", "interval", "monitor_interval_label", "monitor_interval"};
        for (int i = 0; i < 6; ++i) cell(names[i], 0, i, 1, i == 1 ? "we" : "w");
    }
    tcl.call({"grid", "columnconfigure", setup, 0, "-weight", 1});
}

}  // namespace velk::gui
