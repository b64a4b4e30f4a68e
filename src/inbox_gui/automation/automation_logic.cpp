/*
 * Turns interval texts, settings and progress events into the values the automation shows, waits
 * for or records, without touching a widget. An event's name picks the stage text, its status
 * picks the colours, and the company and branch remembered from earlier events fill the middle of
 * the banner line. That memory in CurrentWork is the only state kept between calls, so events have
 * to be applied in the order they were reported. Unusable input leads to a fallback, a limit or an
 * empty result rather than an error.
 */
#include "inbox_gui/automation/automation_logic.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <vector>
#include <cstdlib>

namespace velk::gui {
namespace {

// A fixed ASCII set, so the answer doesn't change with the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Tenths of a plain decimal number, rounded towards zero and limited to `cap_tenths` either way;
// none when the text is not such a number.
std::optional<long long> read_tenths(std::string_view text, long long cap_tenths) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Digits are read by hand: "1.59" gives whole 1 and tenth 5, so 15 tenths. ".5" gives 5 and
    // "5." gives 50, while a second point fails the digit test and rejects the whole text.
    long long whole = 0;
    int tenth = 0;
    bool digits = false, point = false, first_decimal = true;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        digits = true;
        if (!point) {
            whole = std::min(whole * 10 + (c - '0'), cap_tenths);  // no overflow: capped each step
        } else if (first_decimal) {
            // Only the first decimal counts. Later ones are still checked to be digits, so "1.5x"
            // is rejected rather than read as 1.5.
            tenth = c - '0';
            first_decimal = false;
        }
    }
    // Catches an empty text, a lone sign and a lone point, which pass the loop without a digit.
    if (!digits) return std::nullopt;
    // The cap is applied again because whole still counts units here and the multiplication can
    // exceed it.
    const long long tenths = std::min(whole * 10 + tenth, cap_tenths);
    return negative ? -tenths : tenths;
}

// (field or fallback): the field's text unless it is missing, null, empty, 0 or false.
std::string field_or(const Record& payload, const char* key, const std::string& fallback) {
    // The key is tested first because a const JSON object must not be indexed with a key it lacks.
    if (!payload.contains(key) || !truthy(payload[key])) return fallback;
    return text_of(payload, key);
}

// A count from the payload, whether it came as a number or as text. Fractions are cut towards
// zero, so 2.9 gives 2; a missing key, another type or unreadable text gives 0.
long long whole_of(const Record& payload, const char* key) {
    if (!payload.contains(key)) return 0;
    const Record& v = payload[key];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) return text::parse_whole(unicode::trim(v.get<std::string>())).value_or(0);
    return 0;
}

// Colour pairs with an empty text; with_text fills in a copy, so these shared values stay
// unchanged.
const BannerLook kError{"", "#FFD6D6", "#8B0000"};
const BannerLook kWaiting{"", "#FFF2CC", "#6B5700"};
const BannerLook kWorking{"", "#DDEBF7", "#174A73"};
const BannerLook kDone{"", "#DFF2BF", "#245B22"};

BannerLook with_text(BannerLook look, std::string text) {
    look.text = std::move(text);
    return look;
}

// substr shortens to what is there, so a text shorter than the head compares unequal instead of
// reading past its end.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The stage of an event, none for events outside the banner's table.
std::optional<std::string> stage_of(const std::string& name, const std::string& status_lower) {
    struct Group {
        std::vector<std::string> names;
        const char* stage;
    };
    static const std::vector<Group> kGroups{
        {{"inbox_upload", "validate", "load_invoice", "inbox"}, "przygotowanie i walidacja faktury"},
        {{"auth_ksef_token", "open_online_session", "public_keys", "session_status", "redeem_access_token",
          "auth_status"},
         "uwierzytelnianie i otwieranie sesji KSeF"},
        {{"send_invoice"}, "wysyłanie faktury do KSeF"},
        {{"upo_downloaded", "download_upo"}, "pobieranie UPO"},
    };
    if (name == "company_start") return "rozpoczynanie obsługi firmy";
    if (name == "branch_start") return "sprawdzanie folderu inbox";
    // Expects the status already in lower case. A status not named here, even an empty one, counts
    // as a finished branch.
    if (name == "branch_done") {
        if (status_lower == "waiting") return "oczekuje na ponowienie";
        if (status_lower == "waiting_configuration") return "wymaga konfiguracji";
        if (status_lower == "error") return "błąd oddziału";
        return "oddział zakończony";
    }
    for (const auto& group : kGroups)
        for (const auto& n : group.names)
            if (name == n) return group.stage;
    // These names are matched by their beginning, so whatever follows the prefix doesn't affect
    // the stage.
    if (starts_with(name, "invoice_status_attempt")) return "oczekiwanie na przyjęcie przez KSeF";
    if (starts_with(name, "qs_")) return "zapis numeru KSeF do QS";
    if (name == "inbox_retry") return "oczekiwanie na ponowienie";
    if (name == "company_done") return "firma zakończona";
    return std::nullopt;
}

}  // namespace

// A negative number is still a number, so "-3" gives the minimum and not the fallback. The
// fallback passes through the same limits. minimum_seconds must not exceed kLongestPauseSeconds,
// because std::clamp needs ordered bounds.
long long pause_tenths(std::string_view text, long long minimum_seconds, long long fallback_seconds) {
    const long long cap = kLongestPauseSeconds * 10;
    const long long tenths = read_tenths(text, cap).value_or(fallback_seconds * 10);
    return std::clamp(tenths, minimum_seconds * 10, cap);
}

BannerLook starting_banner() {
    return with_text(kWorking, "AKTUALNIE PRZETWARZANE: oczekiwanie na uruchomienie cyklu");
}

std::optional<BannerLook> CurrentWork::apply(const std::string& name, const std::string& status,
                                             const Record& given) {
    static const Record kEmpty = Record::object();
    // A payload that is not an object is treated as an empty one, so the field lookups below find
    // nothing and use their fallbacks.
    const Record& payload = given.is_object() ? given : kEmpty;
    const std::string lower = unicode::to_lower(status);
    // Handled before the stage lookup, which doesn't know this event. The context is cleared so
    // that a later event can't show a company from the finished cycle.
    if (name == "automation_cycle_done") {
        company_.clear();
        branch_.clear();
        const long long files = whole_of(payload, "files_processed");
        const long long waiting = whole_of(payload, "companies_waiting");
        // Status "waiting" with 2 companies waiting and 7 files ends the line with "oczekuje na
        // ponowienie (2), plików: 7".
        const std::string summary =
            lower == "waiting" ? "oczekuje na ponowienie (" + std::to_string(waiting) + ")" : "zakończony";
        const BannerLook& pair = lower == "error" ? kError : lower == "waiting" ? kWaiting : kDone;
        return with_text(pair, "AKTUALNIE PRZETWARZANE: oczekiwanie | OSTATNI CYKL: " + summary +
                                   ", plików: " + std::to_string(files));
    }
    const std::optional<std::string> stage = stage_of(name, lower);
    // Leaves before the context is touched, so an event outside the table changes neither the
    // banner nor the memory.
    if (!stage) return std::nullopt;
    if (name == "company_start") {
        company_ = "FIRMA: " + field_or(payload, "name", "bez nazwy") + " | NIP: " + field_or(payload, "nip", "—");
        // Drops the previous company's branch, which would otherwise stand beside the new company
        // until the next branch_start.
        branch_.clear();
    } else if (name == "branch_start") {
        // The company is set again from the branch's own payload, under the key company_name, so
        // the line is complete even when no company_start came before.
        company_ =
            "FIRMA: " + field_or(payload, "company_name", "bez nazwy") + " | NIP: " + field_or(payload, "nip", "—");
        const std::string code = unicode::to_upper(field_or(payload, "code", "—"));
        // Without a name the code stands in for it: code "ab" alone gives "ODDZIAŁ: AB — AB".
        branch_ = "ODDZIAŁ: " + code + " — " + field_or(payload, "name", code);
    }
    std::string context = company_;
    if (!branch_.empty()) context += (context.empty() ? "" : " | ") + branch_;
    if (context.empty()) context = "brak aktywnego kontekstu";
    // The prefix test also gives "waiting_configuration" the waiting colours. The kDone colours
    // are left to the end of a whole cycle, so a finished branch or company still shows as work in
    // progress.
    const BannerLook& pair = lower == "error" || lower == "failed"                  ? kError
                             : starts_with(lower, "waiting") || lower == "warning" ? kWaiting
                                                                                    : kWorking;
    return with_text(pair, "AKTUALNIE PRZETWARZANE: " + context + " | ETAP: " + *stage);
}

// Zero is replaced before the limits apply, otherwise it would become 1. A negative setting gives
// 1 and 90 gives 60.
long long stop_pause_minutes(long long setting) {
    if (setting == 0) setting = 5;
    return std::clamp(setting, 1LL, 60LL);
}

std::string audit_user_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        // A variable that is set but empty is passed over, so it can't hide a usable name later in
        // the list.
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    std::string account = platform::account_name();
    return account.empty() ? "nieznany" : account;
}

Record audit_record(const std::string& action, time::TimePoint now, long long pause_minutes,
                    time::TimePoint restart_at) {
    // getenv returns null for an unset variable; the record then keeps the key with an empty text.
    const char* computer = std::getenv("COMPUTERNAME");
    return json_object({{"action", action},
                        {"date_time", time::local_text(now, "%Y-%m-%dT%H:%M:%S")},
                        {"windows_user", audit_user_name()},
                        {"computer", computer ? computer : ""},
                        {"pause_minutes", pause_minutes},
                        {"automatic_restart_at", time::local_text(restart_at, "%Y-%m-%dT%H:%M:%S")}});
}

// A string payload is added as it is, without JSON quotes. With a null payload the final trim
// removes the blank left after the status.
std::string progress_message(const std::string& name, const std::string& status, const Record& payload) {
    std::string message = name + ": " + status + " ";
    if (payload.is_object() || payload.is_array()) message += to_compact(payload);
    else if (payload.is_string()) message += payload.get<std::string>();
    else if (!payload.is_null()) message += to_text_form(payload);
    return unicode::trim(message);
}

}  // namespace velk::gui
