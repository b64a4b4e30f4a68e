/*
 * Builds the invoice list with its filters, paging and date picker, and fills it from worker
 * threads. refresh_report reads the filters on the Tk thread and starts a worker, which leaves one
 * result in a queue under a mutex; a repeating timer takes it out, checks that it still fits the
 * window and draws it in slices. _report_busy allows one load at a time, and a refresh asked for
 * meanwhile only sets _report_dirty, which discards the running result and starts a new load.
 * build has to come before start, because drawing needs the tree that build creates.
 */
#include "inbox_gui/invoice_list/invoice_list.hpp"

#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/writeback/qs_queue.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/invoice_list/invoice_rows.hpp"
#include "inbox_gui/tk/styles.hpp"

#include <algorithm>
#include <unordered_set>

namespace velk::gui {
namespace {

constexpr const char* kRefreshFailed = "Nie udało się odświeżyć zestawienia: ";

// `width` is in pixels and is a lower bound: build opens the column wider when its heading needs
// more room.
struct ColumnSpec {
    const char* id;
    const char* heading;
    int width;
};
// Room beside a heading's text: the heading's own padding and the column separator.
constexpr int kHeadingMargin = 16;

// ttk fills cells by position, so the order here must be the order of the values in each list row;
// a column added or moved here needs the same change where the rows are made.
const ColumnSpec kColumns[] = {
    {"id", "ID", 55},
    {"branch", "Oddział", 105},
    {"document_type", "Rodzaj", 95},
    {"invoice_number", "Numer dokumentu", 180},
    {"sent_state", "Wysłana?", 100},
    {"sent_date", "Data wysłania", 105},
    {"sent_time", "Godzina", 80},
    {"status", "Status", 135},
    {"ksef_ok", "KSeF", 65},
    {"ksef_number", "Numer KSeF", 285},
    {"ksef_reference", "Ref. wysyłki (EE)", 250},
    {"upo", "UPO", 90},
    {"qs_status", "QS", 165},
    {"error", "Błąd / komunikat", 420},
};

// The text itself is what invoice_status_filter_key receives, so a reworded entry has to be
// changed there too.
const std::vector<std::string> kStatusValues{"Wszystkie", "Przyjęte", "W toku", "Błędy", "Błąd QS", "Odrzucone", "Bez UPO"};
// Suggestions only: the page size box also takes a typed number, which refresh_report brings into
// its range.
const std::vector<std::string> kPageSizes{"100", "200", "400", "1000"};
// date_preset_range is given these texts as they stand. The last one is also set by the date
// picker, so its wording must match there.
const std::vector<std::string> kPresets{"Wszystkie daty",  "Dziś",           "Wczoraj",           "Przedwczoraj",
                                        "Ostatnie 7 dni",  "Bieżący miesiąc", "Poprzedni miesiąc", "Własny zakres"};

// The date on the local clock; the UTC date stands in only if that text does not read as a date.
// The two can differ: at 00:30 on 2 July, two hours ahead of UTC, the UTC date is still 1 July.
date::year_month_day local_today() {
    const std::string text = time::local_now_text("%Y-%m-%d");
    return read_field_date(text).value_or(date::year_month_day(date::floor<date::days>(std::chrono::system_clock::now())));
}

}  // namespace

// The variables exist from here on, before any widget shows them; only date_preset_var waits for
// build. An empty date field is the starting state.
InvoiceListArea::InvoiceListArea(WindowContext& context) : ctx_(context), timers_(context.interp) {
    tk::Interp& tcl = ctx_.interp;
    summary_var.emplace(tcl, "summary", "Faktury: 0 | wysłane: 0 | niewysłane/błędy: 0 | UPO: 0");
    invoice_search_var.emplace(tcl, "invoice_search", "");
    invoice_status_filter_var.emplace(tcl, "invoice_status_filter", "Wszystkie");
    invoice_page_size_var.emplace(tcl, "invoice_page_size", "200");
    date_from_var.emplace(tcl, "date_from", "");
    date_to_var.emplace(tcl, "date_to", "");
    invoice_page_info_var.emplace(tcl, "invoice_page_info", "Strona 1/1 · 0 faktur");
}

// Creates the labelled frame and all that is in it, but does not place the frame itself: that is
// left to the caller. Inside, grid row 1 holds the filters, 2 the tree, 3 the horizontal scroll
// bar and 4 the actions with the paging.
void InvoiceListArea::build(const std::string& frame) {
    tk::Interp& tcl = ctx_.interp;
    invoice_frame = frame;
    tcl.call({"ttk::labelframe", invoice_frame, "-text", "Zestawienie faktur", "-style", tk::kCompactFrame, "-padding",
              "2 0 2 0"});
    const std::string f = invoice_frame;
    auto cmd = [this](const std::string& hint, std::function<void()> fn) { return ctx_.command(hint, std::move(fn)); };

    // Date row and filter row share one wrapping row: the dates first, then the filters. It goes
    // on to a further line when the window is narrower than the row; each label stays with its
    // box.
    const std::string filters = f + ".filters";
    filter_row_ = std::make_unique<tk::FlowRow>(tcl, filters, 2, 0);
    tcl.call({"grid", filters, "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
    // One command shared by the buttons, the Return key and the boxes that use it, so each of them
    // goes back to page 1 before loading.
    const std::string filters_changed = cmd("invoice_filters_changed", [this] { _invoice_filters_changed(); });
    const std::string dates = f + ".dates";
    tcl.call({"ttk::frame", dates});
    date_preset_var.emplace(tcl, "date_preset", "Wszystkie daty");
    date_preset_combo = dates + ".preset";
    tcl.call({"ttk::combobox", date_preset_combo, "-textvariable", date_preset_var->name(), "-state", "readonly",
              "-width", 18, "-values", tk::Arg(kPresets)});
    tcl.call({"pack", date_preset_combo, "-side", "left", "-padx", 4});
    tcl.call({"bind", date_preset_combo, "<<ComboboxSelected>>", cmd("date_preset_selected", [this] { _date_preset_selected(); })});
    tcl.call({"ttk::label", dates + ".label", "-text", "Data dodania od / do:"});
    tcl.call({"pack", dates + ".label", "-side", "left"});
    // A date field and its calendar button: `which` is "from" or "to".
    auto date_field = [&](const std::string& which, tk::StringVar& var, std::string& entry, std::string& pick) {
        // The paths go out through the references into the members. The button's command keeps a
        // reference to the StringVar, which belongs to the area and so outlives this call.
        entry = dates + "." + which;
        tcl.call({"ttk::entry", entry, "-textvariable", var.name(), "-width", 11});
        tcl.call({"pack", entry, "-side", "left", "-padx", 4});
        tcl.call({"bind", entry, "<Return>", filters_changed});
        pick = dates + "." + which + "_pick";
        tcl.call({"ttk::button", pick, "-text", "▦", "-width", 2, "-style", tk::kCompactButton, "-command",
                  cmd("choose_date_" + which, [this, &var] { _choose_date(var); })});
        tcl.call({"pack", pick, "-side", "left"});
    };
    date_field("from", *date_from_var, date_from_entry, date_from_btn);
    date_field("to", *date_to_var, date_to_entry, date_to_btn);
    // Picking a day only writes the field. This button loads the list for it at once from page 1;
    // a timed refresh would also read the field, but stays on the current page.
    apply_dates_btn = dates + ".apply";
    tcl.call({"ttk::button", apply_dates_btn, "-text", "Zastosuj daty", "-style", tk::kCompactButton, "-command",
              filters_changed});
    tcl.call({"pack", apply_dates_btn, "-side", "left"});
    // Added as one frame, so the preset, both fields and their buttons move to another line
    // together.
    filter_row_->add(dates);
    tcl.call({"ttk::label", filters + ".branch_label", "-text", "Oddział:"});
    // From here on, true is passed for a piece that is followed by another of its group and false
    // for the last: label and box, or the search label, field and both buttons.
    filter_row_->add(filters + ".branch_label", true);
    branch_combo = filters + ".branch";
    // Holds just the two fixed entries until the company's branches are put in from outside
    // through the path in branch_combo. Both texts are compared literally in refresh_report.
    tcl.call({"ttk::combobox", branch_combo, "-state", "readonly", "-width", 20, "-values",
              tk::Arg(std::vector<std::string>{"Wszystkie", "Nierozpoznany"})});
    branch_fit_ = std::make_unique<tk::FittedCombobox>(tcl, branch_combo, *ctx_.branch_filter_var);
    filter_row_->add(branch_combo, false);
    tcl.call({"bind", branch_combo, "<<ComboboxSelected>>", cmd("branch_filter_selected", [this] { _branch_filter_selected(); })});
    tcl.call({"ttk::label", filters + ".search_label", "-text", "Szukaj:"});
    filter_row_->add(filters + ".search_label", true);
    search_entry = filters + ".search";
    tcl.call({"ttk::entry", search_entry, "-textvariable", invoice_search_var->name(), "-width", 18});
    filter_row_->add(search_entry, true);
    tcl.call({"bind", search_entry, "<Return>", filters_changed});
    tcl.call({"ttk::button", filters + ".search_btn", "-text", "Szukaj", "-style", tk::kCompactButton, "-command",
              filters_changed});
    filter_row_->add(filters + ".search_btn", true);
    tcl.call({"ttk::button", filters + ".clear_btn", "-text", "Wyczyść", "-style", tk::kCompactButton, "-command",
              cmd("clear_invoice_search", [this] { _clear_invoice_search(); })});
    filter_row_->add(filters + ".clear_btn", false);
    tcl.call({"ttk::label", filters + ".status_label", "-text", "Status:"});
    filter_row_->add(filters + ".status_label", true);
    invoice_status_combo = filters + ".status";
    tcl.call({"ttk::combobox", invoice_status_combo, "-textvariable", invoice_status_filter_var->name(), "-state",
              "readonly", "-width", 12, "-values", tk::Arg(kStatusValues)});
    filter_row_->add(invoice_status_combo, false);
    tcl.call({"bind", invoice_status_combo, "<<ComboboxSelected>>", filters_changed});
    tcl.call({"ttk::label", filters + ".size_label", "-text", "Pokaż:"});
    filter_row_->add(filters + ".size_label", true);
    page_size_combo = filters + ".page_size";
    tcl.call({"ttk::combobox", page_size_combo, "-textvariable", invoice_page_size_var->name(), "-width", 6, "-values",
              tk::Arg(kPageSizes)});
    filter_row_->add(page_size_combo, false);
    tcl.call({"bind", page_size_combo, "<<ComboboxSelected>>", filters_changed});
    // Return is bound beside the choice from the list because this box, unlike the status box, is
    // not readonly and takes typed numbers.
    tcl.call({"bind", page_size_combo, "<Return>", filters_changed});

    // Tree view with its scroll bars.
    tree = f + ".tree";
    std::vector<std::string> ids;
    for (const auto& c : kColumns) ids.emplace_back(c.id);
    const std::string vbar = f + ".vbar", hbar = f + ".hbar";
    tcl.call({"ttk::treeview", tree, "-columns", tk::Arg(ids), "-show", "headings", "-height", 12, "-selectmode", "extended",
              "-style", tk::kCompactTree});
    // A column is at least as wide as its heading, so no heading is cut.
    std::string heading_font = tcl.call({"ttk::style", "lookup", "Heading", "-font"});
    // The lookup is empty when the theme sets no font for headings; measuring then uses Tk's named
    // heading font.
    if (heading_font.empty()) heading_font = "TkHeadingFont";
    for (const auto& c : kColumns) {
        tcl.call({tree, "heading", c.id, "-text", c.heading});
        // A heading that measures 70 pixels needs 86 with the margin: a column specified at 65
        // opens at 86, one specified at 285 stays at 285.
        const int heading_width = std::stoi(tcl.call({"font", "measure", heading_font, c.heading})) + kHeadingMargin;
        tcl.call({tree, "column", c.id, "-width", std::max(c.width, heading_width), "-anchor", "w", "-stretch", 1});
    }
    // Short values are centred, and these columns take no share of spare width, which goes to the
    // columns with longer texts.
    for (const char* c : {"id", "sent_state", "sent_date", "sent_time", "ksef_ok", "upo", "qs_status"})
        tcl.call({tree, "column", c, "-anchor", "center", "-stretch", 0});
    invoice_tree_ = std::make_unique<tk::Treeview>(tcl, tree);
    // A row gets its colours by carrying one of these tag names, so they must match the tags set
    // on the rows.
    invoice_tree_->tag_colors("status_ok", "#DFF2BF", "#245B22");
    invoice_tree_->tag_colors("status_error", "#FFD6D6", "#8B0000");
    invoice_tree_->tag_colors("status_pending", "#FFF2CC", "#6B5700");
    invoice_tree_->tag_colors("status_validated", "#DDEBF7", "#174A73");
    invoice_tree_->tag_colors("status_new", "#F2F2F2", "#333333");
    // Each command goes in as a Tcl list of its own, to which Tk appends the scroll position; tree
    // and bars thus drive each other.
    tcl.call({"ttk::scrollbar", vbar, "-orient", "vertical", "-command", tk::Arg(std::vector<std::string>{tree, "yview"})});
    tcl.call({"ttk::scrollbar", hbar, "-orient", "horizontal", "-command", tk::Arg(std::vector<std::string>{tree, "xview"})});
    tcl.call({tree, "configure", "-yscrollcommand", tk::Arg(std::vector<std::string>{vbar, "set"}), "-xscrollcommand",
              tk::Arg(std::vector<std::string>{hbar, "set"})});
    tcl.call({"grid", tree, "-row", 2, "-column", 0, "-sticky", "nsew"});
    tcl.call({"grid", vbar, "-row", 2, "-column", 1, "-sticky", "ns"});
    tcl.call({"grid", hbar, "-row", 3, "-column", 0, "-sticky", "ew"});
    // Only the tree's row and column have weight, so the tree takes up the extra room when the
    // window grows.
    tcl.call({"grid", "rowconfigure", f, 2, "-weight", 1});
    tcl.call({"grid", "columnconfigure", f, 0, "-weight", 1});
    // The document actions, by their label: the main window routes each to the area that owns it.
    auto later = [this](const std::string& text) {
        // The text is copied into the command, as it must last until the click. It is also the key
        // the action is routed by, so a new wording on a button or menu entry needs the same
        // change in the routing.
        return ctx_.command("document_action", [this, text] { document_action(text); });
    };
    tcl.call({"bind", tree, "<Double-1>", later("Podgląd dokumentu")});

    // Actions row, the paging at its right edge (on a line of its own when the window is narrow).
    const std::string actions = f + ".actions";
    action_row_ = std::make_unique<tk::FlowRow>(tcl, actions, 2, 0);
    tcl.call({"grid", actions, "-row", 4, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", "1 0"});
    auto action_button = [&](const std::string& name, const std::string& text) {
        const std::string path = actions + "." + name;
        tcl.call({"ttk::button", path, "-text", text, "-style", tk::kCompactButton, "-command", later(text)});
        action_row_->add(path);
        // Label and path are kept for the plain buttons only; the "Operacje" button and its menu
        // entries are not in this list.
        invoice_buttons.emplace_back(text, path);
    };
    action_button("preview", "Podgląd dokumentu");
    action_button("print", "Drukuj zaznaczone");
    const std::string ops = actions + ".operations";
    tcl.call({"ttk::menubutton", ops, "-text", "Operacje ▾", "-style", tk::kCompactMenubutton});
    action_row_->add(ops);
    // Tk wants the menu of a menubutton to be a descendant of it, hence the path below `ops`.
    operations_menu = ops + ".menu";
    tcl.call({"menu", operations_menu, "-tearoff", 0});
    for (const char* label : {"Eksport PDF", "Wyślij do kontrahenta", "Otwórz XML", "Podgląd UPO", "Eksport UPO PDF",
                              "Otwórz UPO", "Archiwum i kopie zapasowe"})
        tcl.call({operations_menu, "add", "command", "-label", label, "-command", later(label)});
    tcl.call({ops, "configure", "-menu", operations_menu});
    action_button("logs", "Logi faktury");
    action_button("support", "Zgłoszenie do VELK");

    // Paging: "Poprzednia" at the right edge, "Następna" left of it, then the page line; the
    // whole kept at the right end of the actions row.
    const std::string paging = f + ".paging";
    tcl.call({"ttk::frame", paging});
    prev_page_btn = paging + ".prev";
    tcl.call({"ttk::button", prev_page_btn, "-text", "Poprzednia", "-style", tk::kCompactButton, "-command",
              cmd("previous_page", [this] { _change_invoice_page(-1); })});
    tcl.call({"pack", prev_page_btn, "-side", "right", "-padx", 2});
    next_page_btn = paging + ".next";
    tcl.call({"ttk::button", next_page_btn, "-text", "Następna", "-style", tk::kCompactButton, "-command",
              cmd("next_page", [this] { _change_invoice_page(1); })});
    tcl.call({"pack", next_page_btn, "-side", "right", "-padx", 2});
    tcl.call({"ttk::label", paging + ".info", "-textvariable", invoice_page_info_var->name()});
    tcl.call({"pack", paging + ".info", "-side", "right", "-padx", 6});
    action_row_->add_trailing(paging);
}

void InvoiceListArea::start(const InvoiceListTimers& timers) {
    // Stored first, since the timer callbacks and the drawing read their delays from here later
    // on.
    delays_ = timers;
    timers_.after(delays_.first_refresh_ms, [this] { refresh_report(); });
    // This poll is the one place where results are drawn and _report_busy is cleared after a load;
    // without it the first load would be the last.
    timers_.every(delays_.poll_ms, [this] { _poll_report_results(); });
    arm_auto_refresh(delays_.first_auto_refresh_ms);
}

// ---------------------------------------------------------------- loading

void InvoiceListArea::refresh_report() {
    // All fields are read here, on the Tk thread; the worker gets copies and touches no widget.
    try {
        std::optional<std::string> branch;
        const std::string branch_text = ctx_.branch_filter_var->get();
        if (branch_text == "Nierozpoznany") {
            branch = "nierozpoznany";
        } else if (branch_text != "Wszystkie") {
            auto dash = branch_text.find("—");
            // "KR1 — Kraków" becomes "kr1": the request takes codes in lower case, like the fixed
            // "nierozpoznany". For "Wszystkie", or a text without a dash, no branch is set.
            if (dash != std::string::npos) branch = unicode::to_lower(unicode::trim(branch_text.substr(0, dash)));
        }
        long long page_size = 200;
        const std::string size_text = unicode::trim(invoice_page_size_var->get());
        if (auto whole = text::parse_whole(size_text)) {
            // A typed 10 loads 20 rows and 9000 loads 5000, while the box keeps what was typed.
            // Only a text that is no whole number, such as "abc", is replaced, by 200.
            page_size = std::clamp(*whole, 20LL, 5000LL);
        } else {
            invoice_page_size_var->set("200");
        }
        // No second worker starts while one runs. However many requests arrive meanwhile, they end
        // in one new load, which reads the fields as they are by then.
        if (_report_busy) {
            _report_dirty = true;
            return;
        }
        _report_dirty = false;
        _report_busy = true;
        // The list belongs to the window's own company, never to one a running cycle made active.
        if (!ctx_.active_company) throw ValueError("Brak profilu firmy. Dodaj firmę i token KSeF.");
        // A copy, moved into the worker, so that a later change of the window's company does not
        // reach a running load.
        Record company = *ctx_.active_company;
        const long long company_id = company.value("id", 0LL);
        ReportRequest request;
        request.branch = branch;
        request.search = invoice_search_var->get();
        request.status_filter = _invoice_status_filter_key();
        request.limit = page_size;
        // Page 3 at 200 rows starts at offset 400; a page number below 1 counts as page 1.
        request.offset = (std::max(1, invoice_page) - 1) * page_size;
        request.company_id = company_id;
        request.date_from = unicode::trim(date_from_var->get());
        request.date_to = unicode::trim(date_to_var->get());

        // The worker shares ownership of the queue and does not use the area, so it can still
        // deliver its result after the area has gone.
        std::shared_ptr<ReportQueue> results = _report_results;
        tk::start_daemon_thread([results, company = std::move(company), company_id, request]() mutable {
            // Exactly one result on every road, so the list never stops refreshing.
            ReportResult result;
            result.company_id = company_id;
            try {
                InvoicePage page = load_invoice_page(request, company);
                // The limit the loader reports wins over the one asked for, and is held at 1 or
                // more because the page number and page line are worked out from it.
                const long long page_size = std::max(1LL, page.page.value("limit", request.limit));
                result.summary = summary_text(page.page, page.rows);
                result.page_info = page_line(page.page.value("total", 0LL), page_size, request.offset);
                result.page_number = static_cast<int>(page_of(request.offset, page_size));
                result.rows.reserve(page.rows.size());
                for (auto& row : page.rows) result.rows.push_back(std::move(row.row));
                result.loaded = true;
            } catch (...) {
                result.error = tk::describe_current_exception().message;
                result.loaded = false;
                // The error may come after some rows were moved over; a result that failed carries
                // none.
                result.rows.clear();
            }
            // Sent back with the rows so that the poll can compare it with the filters as they are
            // then.
            result.request = request;
            std::lock_guard lock(results->mutex);
            results->results.push_back(std::move(result));
        });
    } catch (...) {
        // An error after the flag was set, such as a missing company, leaves no result in the
        // queue for the poll, so the flag has to be cleared here for later refreshes to run.
        _report_busy = false;
        ctx_.log_pane._log(kRefreshFailed + tk::describe_current_exception().message);
    }
}

void InvoiceListArea::_poll_report_results() {
    // A page still going into the tree is finished first; the next result waits in the queue.
    if (invoice_tree_ && invoice_tree_->updating()) return;
    std::optional<ReportResult> result;
    {
        // The lock covers only taking out one result; drawing happens after it is released, so a
        // worker is not held up by it.
        std::lock_guard lock(_report_results->mutex);
        if (!_report_results->results.empty()) {
            result = std::move(_report_results->results.front());
            _report_results->results.pop_front();
        }
    }
    if (!result) return;
    // Cleared before the checks, whether the result is used or not; otherwise the refresh at the
    // end would only mark the list dirty again.
    _report_busy = false;
    const long long window_company = ctx_.active_company ? ctx_.active_company->value("id", 0LL) : 0;
    // A result is dropped when the window has moved to another company, or when the search text or
    // status differs from what was asked. A new page, branch or page size chosen during the load
    // shows up as _report_dirty, because its handler called refresh_report.
    const bool current = !_report_dirty && window_company == result->company_id &&
                         result->request.search == invoice_search_var->get() &&
                         result->request.status_filter == _invoice_status_filter_key();
    if (current) {
        // Reached only for a result that is still current, so the error of an outdated load is not
        // logged.
        if (result->error) {
            ctx_.log_pane._log(kRefreshFailed + *result->error);
        } else if (result->loaded) {
            _render_report(*result);
        }
    }
    if (_report_dirty) refresh_report();
}

// A chain of single timers instead of a repeating one, because the delay is chosen anew at each
// run: one value while the worker thread is alive, another when it is idle.
void InvoiceListArea::arm_auto_refresh(int delay_ms) {
    timers_.after(delay_ms, [this] {
        // The next run is armed first, so a failing refresh does not end the timer.
        arm_auto_refresh(ctx_.worker_thread_alive ? delays_.refresh_running_ms : delays_.refresh_idle_ms);
        _auto_refresh_report();
    });
}

void InvoiceListArea::_auto_refresh_report() { refresh_report(); }

// ---------------------------------------------------------------- rendering

void InvoiceListArea::_render_report(ReportResult& result) {
    try {
        // Read before the rows change, as rows that leave the tree take their selection with them.
        const std::vector<std::string> selected = invoice_tree_->selection();
        // Taken from the result, so paging goes on from the page that was really loaded. The rows
        // and texts are moved out below, and the caller must not use them afterwards.
        invoice_page = result.page_number;
        // A page of thousands of rows goes into the tree in slices, so the window keeps
        // answering meanwhile; the page line and the counters change with its last slice.
        invoice_tree_->show_in_slices(
            std::move(result.rows), timers_, std::chrono::microseconds(delays_.render_slice_us),
            [this, selected, info = std::move(result.page_info), summary = std::move(result.summary)](std::exception_ptr error) {
                // Runs with the last slice, usually after _render_report has returned, so the
                // outer catch cannot be relied on and errors are logged here.
                try {
                    if (error) std::rethrow_exception(error);
                    invoice_page_info_var->set(info);
                    summary_var->set(summary);
                    // Rows that stayed kept their selection; only when some selected row left is it set anew.
                    std::vector<std::string> kept;
                    for (const auto& id : selected)
                        if (ctx_.interp.call({tree, "exists", id}) == "1") kept.push_back(id);
                    // With three rows selected and one gone, two are kept; the counts differ and
                    // those two are selected again. With equal counts the selection is left alone.
                    if (kept.size() != selected.size()) invoice_tree_->select(kept);
                } catch (...) {
                    ctx_.log_pane._log(kRefreshFailed + tk::describe_current_exception().message);
                }
            });
    } catch (...) {
        ctx_.log_pane._log(kRefreshFailed + tk::describe_current_exception().message);
    }
}

// The tree's item names are the invoice ids as text; an item that does not read as a whole number
// is passed over. Empty before build.
std::vector<long long> InvoiceListArea::selected_invoice_ids() {
    std::vector<long long> ids;
    if (!invoice_tree_) return ids;
    for (const auto& item : invoice_tree_->selection())
        if (auto id = text::parse_whole(unicode::trim(item))) ids.push_back(*id);
    return ids;
}

// With several rows selected, the first one the tree names counts. None without a tree, without a
// selection, or when the item is no number.
std::optional<long long> InvoiceListArea::_selected_invoice_id() {
    if (!invoice_tree_) return std::nullopt;
    auto selected = invoice_tree_->selection();
    if (selected.empty()) return std::nullopt;
    return text::parse_whole(unicode::trim(selected.front()));
}

std::optional<Record> InvoiceListArea::_selected_invoice() { return _selected_invoice(ctx_.dialogs); }

// `boxes` decides over which window the messages appear. A missing selection gets an information
// box and an error an error box, so the caller need not report those again.
std::optional<Record> InvoiceListArea::_selected_invoice(tk::Dialogs& boxes) {
    auto id = _selected_invoice_id();
    if (!id) {
        boxes.info("KSeF QEV", "Zaznacz fakturę w zestawieniu.");
        return std::nullopt;
    }
    try {
        if (!ctx_.active_company) throw ValueError("Brak profilu firmy. Dodaj firmę i token KSeF.");
        // The invoice of the window's company, whichever company is active in the engine now.
        return ctx_.service->get_invoice(*id, ctx_.active_company->value("id", 0LL));
    } catch (...) {
        boxes.error("KSeF QEV", tk::describe_current_exception().message);
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- filters and paging

std::string InvoiceListArea::_invoice_status_filter_key() { return invoice_status_filter_key(invoice_status_filter_var->get()); }

void InvoiceListArea::_invoice_filters_changed() {
    // The old page may lie past the end of the new result: page 5 at 200 rows starts at offset
    // 800, while a narrower search may find 30 invoices.
    invoice_page = 1;
    refresh_report();
}

void InvoiceListArea::_clear_invoice_search() {
    // Clears the search text only; status, branch, dates and page size stay as they are.
    invoice_search_var->set("");
    _invoice_filters_changed();
}

void InvoiceListArea::_change_invoice_page(int delta) {
    // Held at 1 from below, with no upper bound here. Clicks during a load add up: two steps from
    // page 1 drop the result for page 2 and load page 3.
    invoice_page = std::max(1, invoice_page + delta);
    refresh_report();
}

void InvoiceListArea::_date_preset_selected() {
    auto range = date_preset_range(date_preset_var->get(), local_today());
    // A preset for which no range comes back changes neither the fields nor the list.
    if (!range) return;
    date_from_var->set(range->first);
    date_to_var->set(range->second);
    _invoice_filters_changed();
}

void InvoiceListArea::_branch_filter_selected() {
    // Concerns the list alone; the inbox field and the status line follow the choice in
    // FoldersArea.
    invoice_page = 1;
    refresh_report();
}

// ---------------------------------------------------------------- date picker

std::string InvoiceListArea::_choose_date(tk::StringVar& variable) {
    tk::Interp& tcl = ctx_.interp;
    // Opens on the month of the date in the field, or on the current month when the field holds no
    // readable date.
    const date::year_month_day start = read_field_date(variable.get()).value_or(local_today());
    // The counter gives each popup a path of its own, so a second one can open while the first is
    // still there.
    const std::string top = ".date_picker" + std::to_string(++date_popups_);
    tcl.call({"toplevel", top});
    tcl.call({"wm", "title", top, "Wybierz datę"});
    tcl.call({"wm", "transient", top, "."});
    const std::string frame = top + ".f";
    tcl.call({"ttk::frame", frame, "-padding", 10});
    tcl.call({"pack", frame});

    // Shared by the command handler and the drawing function, which both outlive this call.
    // `month` is always the first day of the month shown; `target` points to the field's variable,
    // owned by the area.
    struct State {
        date::year_month_day month;
        tk::StringVar* target;
    };
    auto state = std::make_shared<State>(State{start.year() / start.month() / 1, &variable});
    // Created empty and filled in below: the handler has to call the drawing function, and the
    // drawing function needs the handler's name for its buttons.
    auto draw = std::make_shared<std::function<void()>>();
    const std::string handler = ctx_.command_args("date_picker", [this, state, draw, top](const tk::CommandArgs& args) {
        // The buttons send either "move" with -1 or 1, or "day" with the day's number; other calls
        // are ignored.
        if (args.empty()) return;
        if (args[0] == "move" && args.size() == 2) {
            state->month = shift_month(state->month, args[1] == "-1" ? -1 : 1);
            (*draw)();
        } else if (args[0] == "day" && args.size() == 2) {
            auto day = text::parse_whole(args[1]);
            if (!day) return;
            // The button sends only a day number, which is joined to the month shown. A
            // combination that does not exist, such as 31 April, is refused.
            const date::year_month_day chosen = state->month.year() / state->month.month() / date::day(unsigned(*day));
            if (!chosen.ok()) return;
            state->target->set(iso_date(chosen));
            // Setting the variable does not raise the box's selection event, so the preset's range
            // is not applied over the day just picked, and the list is not reloaded here.
            date_preset_var->set("Własny zakres");
            ctx_.interp.call({"destroy", top});
        }
    });
    *draw = [this, state, frame, handler] {
        tk::Interp& t = ctx_.interp;
        // Every redraw first destroys the old widgets, because the same paths are used again and
        // Tk refuses to create one that exists. It also removes day 31 when the next month has 30.
        const std::string children = t.call({"winfo", "children", frame});
        if (!children.empty()) {
            tk::Args words{"destroy"};
            for (int i = 0, n = std::stoi(t.call({"llength", children})); i < n; ++i)
                words.emplace_back(t.call({"lindex", children, i}));
            t.call(words);
        }
        // Handler and arguments form one Tcl list, which Tk runs as a command when the button is
        // pressed.
        t.call({"ttk::button", frame + ".prev", "-text", "‹", "-command", tk::Arg(std::vector<std::string>{handler, "move", "-1"})});
        t.call({"grid", frame + ".prev", "-row", 0, "-column", 0});
        t.call({"ttk::label", frame + ".month", "-text", date::format("%Y-%m", date::sys_days(state->month))});
        t.call({"grid", frame + ".month", "-row", 0, "-column", 1, "-columnspan", 5});
        t.call({"ttk::button", frame + ".next", "-text", "›", "-command", tk::Arg(std::vector<std::string>{handler, "move", "1"})});
        t.call({"grid", frame + ".next", "-row", 0, "-column", 6});
        const char* names[] = {"Pn", "Wt", "Śr", "Cz", "Pt", "So", "Nd"};
        for (int c = 0; c < 7; ++c) {
            const std::string w = frame + ".wd" + std::to_string(c);
            t.call({"ttk::label", w, "-text", names[c]});
            t.call({"grid", w, "-row", 1, "-column", c});
        }
        auto weeks = month_grid(state->month.year(), state->month.month());
        for (std::size_t r = 0; r < weeks.size(); ++r) {
            for (int c = 0; c < 7; ++c) {
                const int day = weeks[r][static_cast<std::size_t>(c)];
                // 0 marks a cell outside the month, which stays empty.
                if (day == 0) continue;
                const std::string w = frame + ".d" + std::to_string(day);
                t.call({"ttk::button", w, "-text", std::to_string(day), "-width", 3, "-command",
                        tk::Arg(std::vector<std::string>{handler, "day", std::to_string(day)})});
                // Grid rows 0 and 1 hold the month line and the weekday names, so the first week
                // goes to row 2.
                t.call({"grid", w, "-row", static_cast<int>(r) + 2, "-column", c});
            }
        }
    };
    (*draw)();
    // The popup is not waited for: its path is returned at once, and the date arrives in the
    // variable when a day is pressed.
    return top;
}

// ---------------------------------------------------------------- row helpers of the list

std::string InvoiceListArea::_sent_state(const Record& invoice) { return sent_state(invoice); }
std::string InvoiceListArea::_invoice_document_key(const Record& invoice, const std::string& ksef_number) {
    return invoice_document_key(invoice, ksef_number);
}
std::string InvoiceListArea::_status_row_tag(const Record& invoice) { return status_row_tag(invoice); }
std::string InvoiceListArea::_shorten(const Record& value, std::size_t length) { return shorten(value, length); }
std::string InvoiceListArea::_branch_label(const std::string& value) { return branch_label(value); }

std::pair<std::string, std::string> InvoiceListArea::_find_sent_datetime_for_invoice(const Record& invoice) {
    // The log lookup is passed as a function that opens its own connection when called. Of the
    // entries whose action or status matches, the one with the lowest id is taken; the text is
    // empty when there is none.
    return find_sent_datetime(invoice, [](long long id) {
        Connection conn = get_connection();
        auto row = conn.query_one(
            "SELECT created_at FROM ksef_logs WHERE invoice_id = ? AND (LOWER(action) LIKE '%send%' OR LOWER(action) "
            "LIKE '%invoice%' OR LOWER(COALESCE(status, '')) IN ('sent', 'accepted', 'upo_downloaded')) "
            "ORDER BY id ASC LIMIT 1",
            {id});
        return row ? text_of(*row, "created_at") : std::string();
    });
}

std::string InvoiceListArea::_qs_status_for_invoice(const Record& invoice) {
    return qs_status_text(
        invoice,
        [](long long id) { return QsUpdateQueue(settings().text("qs_queue_path")).status_for_invoice(id); },
        [](long long id) {
            Connection conn = get_connection();
            // At most ten entries of the two queue actions, newest first.
            return conn.query(
                "SELECT action, status, payload, created_at FROM ksef_logs WHERE invoice_id = ? "
                "AND action IN ('qs_dbf_queue', 'qs_dbf_queue_retry') ORDER BY id DESC LIMIT 10",
                {id});
        });
}

std::string InvoiceListArea::_find_ksef_number_for_invoice(const Record& invoice) {
    // The payloads of the invoice's 50 newest log entries, newest first; an older entry is not
    // looked at.
    return find_ksef_number(invoice, [](long long id) {
        Connection conn = get_connection();
        return conn.query("SELECT payload FROM ksef_logs WHERE invoice_id = ? ORDER BY id DESC LIMIT 50", {id});
    });
}

}  // namespace velk::gui
