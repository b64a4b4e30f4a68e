#pragma once
// The invoice list of the main window: its frame (filters, tree, actions, dates, paging), the
// background page loading with the result poll and the periodic refresh, the rendering of a page
// in place, the selected invoice, the filters, date presets and paging, and the month calendar
// of the date fields. The pure parts live in invoice_rows and invoice_loader.
//
// The list always shows the invoices of the window's own company (WindowContext::active_company)
// and reloads from the first page when the window switches company.
#include "common/json_text.hpp"
#include "inbox_gui/invoice_list/invoice_loader.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fitted_text.hpp"
#include "inbox_gui/tk/flow_row.hpp"
#include "inbox_gui/tk/treeview.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

// Delays of the list's timers, in milliseconds: first load, result poll, and the refresh while
// the automation worker runs / idles.
struct InvoiceListTimers {
    int first_refresh_ms = 1000;
    int poll_ms = 100;
    int first_auto_refresh_ms = 5000;
    int refresh_running_ms = 5000;
    int refresh_idle_ms = 30000;
    // Longest piece of work one slice of a page going into the tree may take, in microseconds.
    int render_slice_us = 15000;
};

class InvoiceListArea {
public:
    explicit InvoiceListArea(WindowContext& context);

    // Builds the list's labelled frame at the path `frame`; the caller places it.
    void build(const std::string& frame);
    // Arms the first load, the result poll and the periodic refresh.
    void start(const InvoiceListTimers& timers);

    void refresh_report();
    // A page is still being drawn into the tree (in slices, between other events).
    bool rendering() const { return invoice_tree_ && invoice_tree_->updating(); }
    void _poll_report_results();
    void _auto_refresh_report();
    void _render_report(ReportResult& result);
    std::optional<long long> _selected_invoice_id();
    // The ids of every selected row, in the order the rows stand in the list.
    std::vector<long long> selected_invoice_ids();
    std::optional<Record> _selected_invoice();
    // The same for an action of another window: why there is none is told in `boxes`, over it.
    std::optional<Record> _selected_invoice(tk::Dialogs& boxes);
    std::string _invoice_status_filter_key();
    void _invoice_filters_changed();
    void _clear_invoice_search();
    void _change_invoice_page(int delta);
    void _date_preset_selected();
    void _branch_filter_selected();
    // Opens the month calendar for one of the two date fields; returns the popup's path.
    std::string _choose_date(tk::StringVar& variable);
    static std::string _sent_state(const Record& invoice);
    static std::string _invoice_document_key(const Record& invoice, const std::string& ksef_number = "");
    static std::string _status_row_tag(const Record& invoice);
    static std::string _shorten(const Record& value, std::size_t length);
    static std::string _branch_label(const std::string& value);
    std::pair<std::string, std::string> _find_sent_datetime_for_invoice(const Record& invoice);
    std::string _qs_status_for_invoice(const Record& invoice);
    // Reads only the register (its own connection): any thread may call it.
    static std::string _find_ksef_number_for_invoice(const Record& invoice);

    // Results of page loads, handed from the loader threads to the poll.
    struct ReportQueue {
        std::mutex mutex;
        std::deque<ReportResult> results;
    };
    std::shared_ptr<ReportQueue> _report_results = std::make_shared<ReportQueue>();
    bool _report_busy = false;
    bool _report_dirty = false;
    // The 1-based page shown.
    int invoice_page = 1;

    std::string invoice_frame, tree, branch_combo, invoice_status_combo, page_size_combo, date_preset_combo,
        search_entry, date_from_entry, date_to_entry, date_from_btn, date_to_btn, apply_dates_btn, prev_page_btn,
        next_page_btn, operations_menu;
    std::vector<std::pair<std::string, std::string>> invoice_buttons;  // (text, widget path) of the actions row
    // Runs the document action of a button, menu entry or double click by its label (set by the
    // main window, which routes every label of the list).
    std::function<void(const std::string& label)> document_action;
    // The counters line under the status line (the main window places its label).
    std::optional<tk::StringVar> summary_var, invoice_search_var, invoice_status_filter_var, invoice_page_size_var,
        date_from_var, date_to_var, invoice_page_info_var, date_preset_var;

private:
    void arm_auto_refresh(int delay_ms);

    WindowContext& ctx_;
    InvoiceListTimers delays_;
    tk::Timers timers_;
    std::unique_ptr<tk::Treeview> invoice_tree_;
    std::unique_ptr<tk::FlowRow> filter_row_;
    std::unique_ptr<tk::FittedCombobox> branch_fit_;  // a long branch name shortened in the box
    std::unique_ptr<tk::FlowRow> action_row_;
    int date_popups_ = 0;
};

}  // namespace velk::gui
