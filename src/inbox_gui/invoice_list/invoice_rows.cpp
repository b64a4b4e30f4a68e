/*
 * Turns stored invoice records into the text and tags a list row shows, mostly by testing evidence
 * in a fixed order and returning at the first match, so the order of the tests is part of the
 * result. Functions that need journal rows read `_logs` when the record carries that key and call
 * the lookup passed in only when the key is absent, so preloaded rows cost no journal read per
 * invoice. find_sent_datetime picks a stamp and hands it to local_date_time, which also copes with
 * stamps that do not parse. The date and paging helpers at the end work on plain values, and no
 * mutable state is kept between calls.
 */
#include "inbox_gui/invoice_list/invoice_rows.hpp"

#include "app/ksef/ksef_number.hpp"
#include "app/register/invoice_register.hpp"
#include "platform/error.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <cctype>

namespace velk::gui {
namespace {

bool one_of(const std::string& value, std::initializer_list<const char*> set) {
    for (const char* s : set)
        if (value == s) return true;
    return false;
}

std::string lower(const Record& inv, const char* key) { return unicode::to_lower(text_of(inv, key)); }

// A record's value as text, absent and null as "".
std::string value_text(const Record& inv, const char* key) { return text_of(inv, key); }

// An id of null, 0 or "" counts as no id, so such a record never reaches a lookup.
bool has_id(const Record& inv) {
    auto it = inv.find("id");
    return it != inv.end() && truthy(*it);
}

// Callers check has_id first, because at() throws when the key is absent. An id not stored as an
// integer goes through whole_number.
long long id_of(const Record& inv) {
    const Record& v = inv.at("id");
    if (v.is_number_integer()) return v.get<long long>();
    return whole_number(v, "id");
}

// Counters of a queue run as int() reads them: missing, none, false, 0 and "" are 0.
long long counter(const Record& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !truthy(*it)) return 0;
    return whole_number(*it, key);
}

// The empty string is refused, which fits_layouts relies on to turn down a stamp ending in a bare
// dot.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%Y-%m-%d[ T]%H:%M:%S[.%f]" exactly (four-digit year; up to six fraction digits).
bool fits_layouts(std::string_view s) {
    // Must come first: the fixed positions read below, up to s[18], exist only from 19 characters
    // on.
    if (s.size() < 19) return false;
    auto d = [&](std::size_t at, std::size_t n) { return digits(s.substr(at, n)); };
    // Checks the shape only, not the ranges: "2024-99-99 10:11:12" passes here and is left for the
    // parser to judge.
    if (!(d(0, 4) && s[4] == '-' && d(5, 2) && s[7] == '-' && d(8, 2) && (s[10] == ' ' || s[10] == 'T') && d(11, 2) &&
          s[13] == ':' && d(14, 2) && s[16] == ':' && d(17, 2)))
        return false;
    if (s.size() == 19) return true;
    // 19 characters of date and time, the dot and at most six digits make 26. With nothing after
    // the dot the digit test gets an empty text and fails.
    return s[19] == '.' && s.size() <= 26 && d(20, s.size() - 20);
}

// Whether "ksef" occurs in the text, ASCII letters compared without case.
bool holds_ksef(std::string_view text) {
    // Written as i + 4 <= size, since size − 4 would wrap round to a huge number for texts under
    // four characters. Setting bit 0x20 turns an ASCII capital into its small letter.
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        if ((text[i] | 0x20) == 'k' && (text[i + 1] | 0x20) == 's' && (text[i + 2] | 0x20) == 'e' &&
            (text[i + 3] | 0x20) == 'f')
            return true;
    }
    return false;
}

}  // namespace

// Evidence kept in the record outranks the status: an invoice with a KSeF number shows "👍 TAK"
// even when its status is "error", and one with only a reference shows "📤 WYSŁANA" even when it is
// "rejected".
std::string sent_state(const Record& inv) {
    const std::string status = value_text(inv, "status");
    if (!value_text(inv, "ksef_number").empty() || one_of(status, {"upo_downloaded", "accepted"})) return "👍 TAK";
    if (!value_text(inv, "ksef_reference").empty() || status == "sent") return "📤 WYSŁANA";
    if (one_of(status, {"session_opened", "auth_ok", "processing", "pending"})) return "⏳ W TOKU";
    if (one_of(status, {"rejected", "validation_error", "error"})) return "👎 NIE";
    return "— NIE";
}

// A number passed in wins over the record's own, so a number found elsewhere can decide the key.
// Without any, seller "123-45 67", branch " Main" and number "fv/1" give
// "invoice:1234567:main:FV/1". Normalising case and blanks lets differently typed copies of one
// document share a key; without an invoice number the key falls back to the row id, so unnumbered
// invoices are not merged.
std::string invoice_document_key(const Record& inv, const std::string& ksef_number) {
    std::string ksef = ksef_number.empty() ? value_text(inv, "ksef_number") : ksef_number;
    ksef = unicode::to_upper(unicode::trim(ksef));
    if (!ksef.empty()) return "ksef:" + ksef;
    std::string nip;
    for (char c : value_text(inv, "seller_nip"))
        if (c != '-' && c != ' ') nip += c;
    const std::string branch = unicode::to_lower(unicode::trim(value_text(inv, "branch")));
    const std::string number = unicode::to_upper(unicode::trim(value_text(inv, "invoice_number")));
    if (!number.empty()) return "invoice:" + nip + ":" + branch + ":" + number;
    return "row:" + value_text(inv, "id");
}

// Errors are tested first here, unlike in sent_state: a non-empty error_message colours the row as
// an error even if a UPO path is kept or the status is "accepted".
std::string status_row_tag(const Record& inv) {
    const std::string status = lower(inv, "status");
    if (one_of(status, {"rejected", "validation_error", "error"}) || !value_text(inv, "error_message").empty())
        return "status_error";
    if (!value_text(inv, "upo_path").empty() || one_of(status, {"upo_downloaded", "accepted"})) return "status_ok";
    if (!value_text(inv, "ksef_reference").empty() ||
        one_of(status, {"auth_ok", "processing", "session_opened", "pending", "sent"}))
        return "status_pending";
    if (status == "validated") return "status_validated";
    return "status_new";
}

bool is_sending_row(const Record& row) {
    const std::string action = lower(row, "action");
    const std::string status = lower(row, "status");
    return action.find("send") != std::string::npos || action.find("invoice") != std::string::npos ||
           one_of(status, {"sent", "accepted", "upo_downloaded"});
}

std::pair<std::string, std::string> local_date_time(const std::string& stamp) {
    if (stamp.empty()) return {"—", "—"};
    std::optional<time::TimePoint> at;
    // A parse failure is not an error for the list; `at` stays empty and the next attempt follows.
    try {
        at = time::parse_iso8601(unicode::trim(stamp));
    } catch (const std::exception&) {
    }
    if (!at) {
        // Second attempt on the first 26 characters, the longest form fits_layouts accepts. This
        // drops a tail such as the extra digits in "2024-01-05 10:11:12.123456789".
        std::string head = unicode::slice(stamp, 0, 26);
        if (fits_layouts(head)) {
            try {
                at = time::parse_iso8601(head);
            } catch (const std::exception&) {
            }
        }
    }
    if (at) return {time::local_text(*at, "%Y-%m-%d"), time::local_text(*at, "%H:%M:%S")};
    // Last resort, with no conversion to local time: characters 0–9 are the day, and 11–18 the
    // clock if the stamp is long enough. An unparsable "2024-13-45" thus gives ("2024-13-45",
    // "—").
    std::string day = unicode::slice(stamp, 0, 10);
    std::string clock = unicode::length(stamp) >= 19 ? unicode::slice(stamp, 11, 8) : std::string();
    return {day.empty() ? "—" : day, clock.empty() ? "—" : clock};
}

// Sources are tried from the most direct to the weakest: an explicit sending field, the first
// sending row of the journal, then the record's own change time. Each later step runs only while
// `stamp` is still empty.
std::pair<std::string, std::string> find_sent_datetime(const Record& inv, const SendingTimeLookup& first_sending_time) {
    std::string stamp;
    for (const char* key : {"sent_at", "ksef_sent_at", "submitted_at"}) {
        stamp = value_text(inv, key);
        if (!stamp.empty()) break;
    }
    // The key must be known to exist before inv["_logs"] is read, since operator[] on a const JSON
    // object has no defined result for an absent key.
    const bool has_logs = inv.contains("_logs");
    if (stamp.empty() && has_logs && inv["_logs"].is_array()) {
        // Keeps the sending row with the lowest id, so the result does not depend on whether the
        // rows come newest or oldest first.
        const Record* first = nullptr;
        long long first_id = 0;
        for (const auto& row : inv["_logs"]) {
            if (!row.is_object() || !is_sending_row(row)) continue;
            long long id = row.value("id", Record(0)).is_number_integer() ? row["id"].get<long long>() : 0;
            if (!first || id < first_id) {
                first = &row;
                first_id = id;
            }
        }
        if (first) stamp = value_text(*first, "created_at");
    }
    // The presence of `_logs` alone rules out the lookup, even if the list is empty or has no
    // sending row.
    if (stamp.empty() && !has_logs && has_id(inv) && first_sending_time) {
        try {
            stamp = first_sending_time(id_of(inv));
        } catch (const std::exception&) {
            stamp.clear();
        }
    }
    // The change time stands in only when a reference or the status shows that the invoice went
    // out; a new or merely validated invoice keeps an empty stamp and shows dashes.
    if (stamp.empty() &&
        (!value_text(inv, "ksef_reference").empty() ||
         one_of(value_text(inv, "status"), {"upo_downloaded", "sent", "accepted"}))) {
        stamp = value_text(inv, "updated_at");
        if (stamp.empty()) stamp = value_text(inv, "created_at");
    }
    return local_date_time(stamp);
}

std::string shorten_text(std::string_view value, std::size_t length) {
    std::string collapsed;
    bool space = false;
    // Read as unsigned char because std::isspace is undefined for negative values, which the bytes
    // of Polish letters would have where char is signed.
    for (unsigned char c : value) {
        if (std::isspace(c)) {
            space = true;
            continue;
        }
        // The blank is written only when a further visible character follows, so leading and
        // trailing white space vanish: "  a \n b  " becomes "a b".
        if (space && !collapsed.empty()) collapsed += ' ';
        space = false;
        collapsed += static_cast<char>(c);
    }
    // Keeps length − 1 below from wrapping round at 0. The limit counts characters, not bytes, and
    // includes the ellipsis: "abcdefg" at 5 becomes "abcd…".
    if (length < 1) length = 1;
    if (unicode::length(collapsed) <= length) return collapsed;
    return unicode::slice(collapsed, 0, length - 1) + "…";
}

// Null reads as empty text, and any other value that is not a string is shown as its JSON.
std::string shorten(const Record& value, std::size_t length) {
    return shorten_text(value.is_string() ? value.get<std::string>() : value.is_null() ? std::string() : value.dump(),
                        length);
}

std::string branch_label_from(const std::vector<Record>& branches, std::string_view value) {
    const std::string key = unicode::to_lower(unicode::trim(value));
    // Branches are searched before the reserved words, so a branch whose code is "nierozpoznany"
    // shows its own name.
    for (const auto& b : branches) {
        const std::string code = text_of(b, "code");
        if (unicode::to_lower(code) == key) {
            const std::string name = text_of(b, "name");
            return name.empty() ? code : name;
        }
    }
    if (key.empty() || key == "do_przypisania" || key == "nierozpoznany") return "Nierozpoznany";
    return std::string(value);
}

// The queue's "done" settles the cell at once; any other queue state is ignored and the journal
// decides. Rows are read in the order given, newest first, and the first one that yields a verdict
// wins; a row without one passes the question on to the next.
std::string qs_status_text(const Record& inv, const QueueStatusLookup& queue_status, const LogsLookup& qs_logs) {
    if (!has_id(inv)) return "—";
    const long long id = id_of(inv);
    std::string state;
    // A preloaded state is used even when empty; the lookup is asked only if the key is missing.
    if (inv.contains("_queue_status")) {
        state = text_of(inv, "_queue_status");
    } else if (queue_status) {
        try {
            state = queue_status(id);
        } catch (const std::exception&) {
            state.clear();
        }
    }
    if (state == "done") return "✅ ZAPISANO";

    // `rows` holds pointers into the record or into `fetched`, so `fetched` must not change once
    // the pointers are taken.
    std::vector<Record> fetched;
    std::vector<const Record*> rows;
    if (inv.contains("_logs")) {
        if (inv["_logs"].is_array()) {
            for (const auto& row : inv["_logs"]) {
                if (!row.is_object()) continue;
                auto action = row.find("action");
                if (action != row.end() && action->is_string()) {
                    const std::string& name = action->get_ref<const std::string&>();
                    if (name == "qs_dbf_queue" || name == "qs_dbf_queue_retry") rows.push_back(&row);
                }
                // Caps preloaded rows at the ten that the lookup also gives, so both routes weigh
                // the same depth of journal.
                if (rows.size() == 10) break;
            }
        }
    } else {
        if (!qs_logs) return "—";
        try {
            fetched = qs_logs(id);
        } catch (const std::exception&) {
            return "—";
        }
        for (const auto& row : fetched) rows.push_back(&row);
    }
    for (const Record* each : rows) {
        const Record& row = *each;
        const std::string action = text_of(row, "action");
        const std::string status = lower(row, "status");
        if (action == "qs_dbf_queue_retry") {
            // A payload kept as text is parsed (none or unreadable text reads as an empty object);
            // one kept as a value is taken as it stands.
            Record payload;
            auto stored = row.find("payload");
            if (stored != row.end() && !stored->is_null() && !stored->is_string()) {
                payload = *stored;
            } else {
                std::string_view text;
                if (stored != row.end() && stored->is_string()) text = stored->get_ref<const std::string&>();
                payload = try_parse_json(text);
                if (payload.is_discarded()) payload = Record::object();
            }
            // The payload's details come before the row's own status, which is used only if they
            // give no verdict. A payload that is an array or a plain value goes straight to that
            // status.
            if (payload.is_object()) {
                // One success is enough, whatever the other counters say.
                if (counter(payload, "success") > 0) return "✅ ZAPISANO";
                auto results = payload.find("results");
                if (results != payload.end() && results->is_array()) {
                    for (const auto& entry : *results) {
                        if (!truthy(entry)) continue;
                        // Unlike a failing lookup, this leaves the function, so the caller has to
                        // catch it.
                        if (!entry.is_object()) throw ValueError("Nieprawidłowy wpis wyniku kolejki QS");
                        const std::string s = unicode::to_lower(text_of(entry, "status"));
                        if (s == "done") return "✅ ZAPISANO";
                        if (s == "waiting_helper") return "⏳ HELPER";
                        if (s == "waiting_lock") return "🔒 QS ZAJĘTY";
                        if (s == "error") return "❌ BŁĄD QS";
                    }
                }
                // Waiting outranks failed: with no verdict from the results, {"waiting": 2,
                // "failed": 1} shows "⏳ OCZEKUJE".
                if (counter(payload, "waiting") > 0) return "⏳ OCZEKUJE";
                if (counter(payload, "failed") > 0) return "❌ BŁĄD QS";
            }
            if (status == "ok") return "✅ ZAPISANO";
            if (status == "waiting") return "⏳ OCZEKUJE";
            if (status == "error") return "❌ BŁĄD QS";
        } else if (action == "qs_dbf_queue") {
            if (status == "ok") return "✅ ZAPISANO";
            if (status == "pending") return "🕒 W KOLEJCE";
            if (status == "waiting") return "⏳ OCZEKUJE";
            if (status == "warning") return "⚠ BŁĄD KOLEJKI";
        }
    }
    return "—";
}

// Key names are compared in lower case, so "ksefNumber" and "KsefNumber" both match. A matching
// key that holds an object or array is not taken as the number but searched in turn; plain values
// end the descent with "".
std::string ksef_number_in_payload(const Record& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string name = unicode::to_lower(it.key());
            if ((name == "ksef_number" || name == "ksefnumber" || name == "numerksef" || name == "invoiceksefnumber") &&
                it->is_string())
                return it->get<std::string>();
            std::string found = ksef_number_in_payload(*it);
            if (!found.empty()) return found;
        }
        return {};
    }
    if (value.is_array()) {
        for (const auto& element : value) {
            std::string found = ksef_number_in_payload(element);
            if (!found.empty()) return found;
        }
    }
    return {};
}

std::string find_ksef_number(const Record& inv, const LogsLookup& payload_logs) {
    if (auto it = inv.find("ksef_number"); it != inv.end() && truthy(*it)) return text_of(inv, "ksef_number");
    // A reference is the KSeF number only when it has a KSeF number's form and check digits
    // (a session or send reference, or any other text, is not shown as one).
    const std::string reference = value_text(inv, "ksef_reference");
    if (ksef::is_ksef_number(reference)) return reference;
    if (!has_id(inv)) return {};
    std::vector<Record> fetched;
    const Record* rows = nullptr;
    // Owns the fetched rows while `rows` points at them, so it must be declared outside the branch
    // that fills it.
    Record holder;
    if (inv.contains("_logs")) {
        rows = &inv["_logs"];
    } else {
        if (!payload_logs) return {};
        // An exception from this lookup is not caught here and reaches the caller, unlike in
        // qs_status_text.
        holder = Record(payload_logs(id_of(inv)));
        rows = &holder;
    }
    if (!rows->is_array()) return {};
    for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto payload = row.find("payload");
        std::string_view text;
        // A missing or empty payload becomes "{}", which does not contain "ksef" and is therefore
        // skipped without being parsed.
        if (payload == row.end() || payload->is_null()) {
            text = "{}";
        } else if (payload->is_string()) {
            text = payload->get_ref<const std::string&>();
            if (text.empty()) text = "{}";
        } else {
            continue;
        }
        // Only a payload that names KSeF somewhere can hold a KSeF-number key (every key holds "ksef").
        if (!holds_ksef(text)) continue;
        Record parsed = try_parse_json(text);
        if (parsed.is_discarded()) continue;
        std::string found = ksef_number_in_payload(parsed);
        if (!found.empty()) return found;
    }
    return {};
}

// Labels must match exactly; an unknown one removes the filter rather than failing.
std::string invoice_status_filter_key(const std::string& label) {
    static const std::pair<const char*, const char*> table[] = {
        {"Wszystkie", "all"}, {"Przyjęte", "accepted"}, {"W toku", "in_progress"}, {"Błędy", "errors"},
        {"Błąd QS", "qs_errors"}, {"Odrzucone", "rejected"}, {"Bez UPO", "without_upo"}};
    for (const auto& [l, k] : table)
        if (label == l) return k;
    return "all";
}

std::string iso_date(date::year_month_day day) { return date::format("%Y-%m-%d", date::sys_days(day)); }

std::optional<date::year_month_day> read_field_date(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Also keeps std::stoi from throwing, as it only ever sees two or four digits.
    if (!digits(text.substr(0, 4)) || !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) return std::nullopt;
    date::year_month_day d{date::year(std::stoi(text.substr(0, 4))), date::month(unsigned(std::stoi(text.substr(5, 2)))),
                           date::day(unsigned(std::stoi(text.substr(8, 2))))};
    // Refuses days the calendar lacks, such as "2023-02-29", and the year 0000.
    if (!d.ok() || int(d.year()) < 1) return std::nullopt;
    return d;
}

std::optional<std::pair<std::string, std::string>> date_preset_range(const std::string& preset,
                                                                     date::year_month_day today) {
    using date::days;
    using date::sys_days;
    if (preset == "Własny zakres") return std::nullopt;
    if (preset == "Wszystkie daty") return std::make_pair(std::string(), std::string());
    // Both ends are included. Today's date is the starting value, which is what "Dziś" and unknown
    // presets return.
    date::year_month_day from = today, to = today;
    if (preset == "Wczoraj" || preset == "Przedwczoraj") {
        // Subtracting through sys_days counts real days, so going back from the 1st lands in the
        // previous month.
        from = to = date::year_month_day(sys_days(today) - days(preset == "Wczoraj" ? 1 : 2));
    } else if (preset == "Ostatnie 7 dni") {
        // Six days back plus today makes seven: 10 May gives 4 May to 10 May.
        from = date::year_month_day(sys_days(today) - days(6));
    } else if (preset == "Bieżący miesiąc") {
        from = today.year() / today.month() / 1;
    } else if (preset == "Poprzedni miesiąc") {
        // The day before the 1st of this month is the last of the previous one, whatever its
        // length: 15 March 2024 gives 29 February, hence the range 1–29 February.
        to = date::year_month_day(sys_days(today.year() / today.month() / 1) - days(1));
        from = to.year() / to.month() / 1;
    }
    return std::make_pair(iso_date(from), iso_date(to));
}

date::year_month_day shift_month(date::year_month_day month, int step) {
    // Months are counted from 0 across years, so the step may cross any number of them. January
    // 2024 with step −1 gives 2024 · 12 + 0 − 1 = 24287, which is year 2023, remainder 11:
    // December 2023.
    long long count = static_cast<long long>(int(month.year())) * 12 + (unsigned(month.month()) - 1) + step;
    long long year = count / 12, rem = count % 12;
    // Division truncates toward zero, so a negative count needs its remainder brought back to 0–11
    // and the year lowered by one.
    if (rem < 0) {
        rem += 12;
        year -= 1;
    }
    return date::year(static_cast<int>(year)) / date::month(static_cast<unsigned>(rem + 1)) / 1;
}

std::vector<std::array<int, 7>> month_grid(date::year year, date::month month) {
    std::vector<std::array<int, 7>> weeks;
    const date::sys_days first = year / month / 1;
    const unsigned last = unsigned((year / month / date::last).day());
    // ISO numbers Monday 1 to Sunday 7, so subtracting 1 gives the index. May 2024 starts on a
    // Wednesday, column 2, and its first week is 0, 0, 1, 2, 3, 4, 5.
    int column = static_cast<int>(date::weekday(first).iso_encoding()) - 1;  // Monday 0
    std::array<int, 7> week{};
    for (unsigned d = 1; d <= last; ++d) {
        week[static_cast<std::size_t>(column)] = static_cast<int>(d);
        if (++column == 7) {
            weeks.push_back(week);
            week = {};
            column = 0;
        }
    }
    // Adds the last, partly filled week. A month ending on a Sunday was already stored in the loop
    // and gets no empty row.
    if (column != 0) weeks.push_back(week);
    return weeks;
}

// The offset is rounded down to its page: with 200 per page, offset 399 is page 2 and 400 is page
// 3. A size of 0 or less gives page 1 instead of dividing by zero.
long long page_of(long long offset, long long page_size) { return page_size > 0 ? offset / page_size + 1 : 1; }

std::string page_line(long long total, long long page_size, long long offset) {
    if (page_size <= 0) page_size = 1;
    // Rounds up, with at least one page for an empty list. For total 450, size 200 and offset 400
    // this is 649 / 200 = 3, and the line reads "Strona 3/3 · 401–450 z 450"; for total 0 at
    // offset 0 it reads "Strona 1/1 · 0–0 z 0".
    const long long pages = std::max(1LL, (total + page_size - 1) / page_size);
    const long long first = total > 0 ? offset + 1 : 0;
    const long long last = std::min(offset + page_size, total);
    return "Strona " + std::to_string(page_of(offset, page_size)) + "/" + std::to_string(pages) + " · " +
           std::to_string(first) + "–" + std::to_string(last) + " z " + std::to_string(total);
}

}  // namespace velk::gui
