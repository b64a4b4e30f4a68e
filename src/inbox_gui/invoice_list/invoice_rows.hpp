#pragma once
// What one row of the invoice list shows about an invoice, and the list's other texts that can be
// worked out without a display: sent state, document key, row colour tag, sending date and time,
// shortened messages, branch labels, the QS write state, the KSeF number found in the action log,
// the status filter keys, date presets, the month grid of the date picker and the page line.
// Pure functions (the few that may read the database take that read as an argument).
#include "common/json_text.hpp"

#include <date/date.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::gui {

// Invoice statuses that end an invoice's road well or badly.
inline const std::vector<std::string> FINAL_OK_STATUSES{"upo_downloaded", "sent", "accepted"};
inline const std::vector<std::string> FINAL_BAD_STATUSES{"rejected", "validation_error", "error"};

// "👍 TAK", "📤 WYSŁANA", "⏳ W TOKU", "👎 NIE" or "— NIE".
std::string sent_state(const Record& invoice);
// "ksef:<NUMBER>", "invoice:<nip>:<branch>:<NUMBER>" or "row:<id>".
std::string invoice_document_key(const Record& invoice, const std::string& ksef_number = "");
// status_error, status_ok, status_pending, status_validated or status_new.
std::string status_row_tag(const Record& invoice);

// A journal row that tells of a sending: action containing "send" or "invoice", or status
// "sent", "accepted" or "upo_downloaded" (all lower-cased).
bool is_sending_row(const Record& log_row);
// The local (date, time) of a stored time stamp; ("—", "—") for an empty one; a stamp that
// reads as no date and time is cut into its date and time parts as they stand.
std::pair<std::string, std::string> local_date_time(const std::string& stamp);
// Date and time of sending. `first_sending_time` reads the journal when the record carries no
// `_logs` (records read straight from the register); it may throw, which counts as nothing found.
using SendingTimeLookup = std::function<std::string(long long invoice_id)>;
std::pair<std::string, std::string> find_sent_datetime(const Record& invoice, const SendingTimeLookup& first_sending_time);

// White space collapsed; longer than `length` characters: its first length − 1 and "…".
std::string shorten(const Record& value, std::size_t length);
std::string shorten_text(std::string_view value, std::size_t length);

// The label of a branch value among `branches` (branch records of one company): the branch's
// name (its code when the name is empty), "Nierozpoznany", or the value as it stands.
std::string branch_label_from(const std::vector<Record>& branches, std::string_view value);

// The QS column. Reads `_queue_status` and `_logs` when the record has them; otherwise asks
// `queue_status` (errors ignored) and `qs_logs` (newest first, at most 10 rows; an error gives "—").
using QueueStatusLookup = std::function<std::string(long long invoice_id)>;
using LogsLookup = std::function<std::vector<Record>(long long invoice_id)>;
std::string qs_status_text(const Record& invoice, const QueueStatusLookup& queue_status, const LogsLookup& qs_logs);

// The KSeF number of an invoice: its own, a reference that has a KSeF number's form, else one found in the
// JSON payloads of its journal rows (`_logs`, else `payload_logs`: its 50 newest); "" when none.
std::string find_ksef_number(const Record& invoice, const LogsLookup& payload_logs);
// The first KSeF number under a KSeF-number key of a parsed payload, depth first; "" when none.
std::string ksef_number_in_payload(const Record& payload);

// Status box label → page query key.
std::string invoice_status_filter_key(const std::string& label);

// The range of a date preset chosen on `today`: none for "Własny zakres" (nothing changes);
// ("", "") for "Wszystkie daty"; otherwise ISO dates. Unknown presets count as "Dziś".
std::optional<std::pair<std::string, std::string>> date_preset_range(const std::string& preset, date::year_month_day today);
std::string iso_date(date::year_month_day day);
// The field text as a date (exact ISO "YYYY-MM-DD", no blanks), else none.
std::optional<date::year_month_day> read_field_date(const std::string& text);
// The first day of the month `step` months from `month`'s.
date::year_month_day shift_month(date::year_month_day month, int step);
// Weeks of a month, Monday first; 0 marks a cell outside the month.
std::vector<std::array<int, 7>> month_grid(date::year year, date::month month);

// Page of an offset (1-based), page count, and "Strona p/n · first–last z total".
long long page_of(long long offset, long long page_size);
std::string page_line(long long total, long long page_size, long long offset);

}  // namespace velk::gui
