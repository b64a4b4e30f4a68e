#pragma once
// One page of the invoice list, loaded off the Tk thread: the register's page with its summary,
// each invoice's newest journal rows and first sending time (two queries per 200 invoices), its
// state in its branch's QS queue file (each file read once), and every value its row shows, so
// that the Tk thread only compares and draws.
#include "common/json_text.hpp"
#include "inbox_gui/tk/treeview.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

// What the list asked for; passed to the register's page query.
struct ReportRequest {
    std::optional<std::string> branch;  // none: all branches
    std::string search;
    std::string status_filter = "all";
    long long limit = 200;
    long long offset = 0;
    long long company_id = 0;
    std::string date_from;
    std::string date_to;
};

// One row of the page as the list shows and counts it.
struct PageRow {
    tk::TreeRow row;            // item id = invoice id in decimal; fourteen values; one tag
    std::string document_key;   // the list's document key (with the KSeF number it shows)
    bool sent = false;          // "Wysłana?" shows "👍 TAK" or "📤 WYSŁANA"
    bool upo = false;           // a UPO path is kept
    bool qs_saved = false;      // the QS column shows "✅ ZAPISANO"
};

struct InvoicePage {
    Record page;                // summary, items (with the loader's keys but `_logs`), total, limit, offset
    std::vector<PageRow> rows;  // in the order of the items
};

// Exactly one per load: the page, or the error's text. The page comes ready to be shown (its
// rows, page line and summary made on the loading thread), so the Tk thread only puts it in place.
struct ReportResult {
    long long company_id = 0;
    ReportRequest request;  // with the offset finally used
    bool loaded = false;
    std::vector<tk::TreeRow> rows;
    std::string page_info, summary;
    int page_number = 1;
    std::optional<std::string> error;
};

// Journal rows per run of ids, and the newest rows kept per invoice.
inline constexpr std::size_t kLogBatch = 200;
inline constexpr int kLogsPerInvoice = 50;

// Loads the page for `company` (the window's own company record). A page past the end is
// answered with the last page, and `request.offset` is lowered to it. Throws on a failure of
// the register or the database; a malformed journal payload or an unreadable queue file only
// blanks that row's QS cell.
InvoicePage load_invoice_page(ReportRequest& request, const Record& company);

// The two-line summary over the page's counters and the register's whole-result summary.
std::string summary_text(const Record& page, const std::vector<PageRow>& rows);

// The fourteen column identifiers, in display order.
const std::vector<std::string>& invoice_columns();

}  // namespace velk::gui
