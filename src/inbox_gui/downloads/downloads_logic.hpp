#pragma once
// What the manual KSeF downloads and the downloaded-invoices window decide without a display:
// the qualification labels, one list row of a downloaded invoice, the answers of the download
// prompts (KSeF number, limit) and the texts of the log and status lines. Pure functions.
#include "common/json_text.hpp"
#include "inbox_gui/tk/treeview.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk::gui::downloads {

// The list's columns: (id, heading, width).
const std::vector<tk::Treeview::Column>& downloaded_columns();

// "KOSZTOWA", "TOWAROWA", "DO DECYZJI" (none, empty or "niezakwalifikowana"), else the value in
// upper case.
std::string qualification_label(const Record& stored);

// The list row of one `downloaded_invoices` row; `branches` are the window company's branches
// that name the branch column.
tk::TreeRow downloaded_row(const Record& row, const std::vector<Record>& branches);


// The KSeF number as typed: blanks at both ends dropped, letters in upper case. Whether it is
// one: ksef::is_ksef_number.
std::string typed_ksef_number(const std::string& answer);

// What is wrong with the dates of a period download, as typed and trimmed, in a Polish sentence
// naming the field ("Data od", "Data do"); none when both are sound. Each is a calendar date that
// exists, written RRRR-MM-DD, alone or followed by "T" and a time of day (used unchanged), and the
// first is not after the second, both read as the download reads them (without an offset: Warsaw
// time).
std::optional<std::string> period_dates_problem(const std::string& date_from, const std::string& date_to);

// The limit of a period download: the answer as a whole number with an optional sign and
// blanks around it; 500 when there is no answer or it does not read as one.
long long period_limit(const std::optional<std::string>& answer);
inline constexpr long long kMinPeriodLimit = 1;
inline constexpr long long kMaxPeriodLimit = 10000;

// A result as one JSON line (", " and ": ", non-ASCII kept), cut to `limit` characters when
// `limit` is not zero.
std::string result_json(const Record& result, std::size_t limit = 0);
// "Pobrano: <ok> XML, błędy: <error>" (0 for a missing count).
std::string period_status_text(const Record& result);

}  // namespace velk::gui::downloads
