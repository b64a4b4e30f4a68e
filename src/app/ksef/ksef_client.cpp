/*
 * Talks to the KSeF API for one company: logs in with a token or a certificate, opens encrypted
 * invoice sessions, sends invoices, and fetches statuses, UPO documents and metadata. Requests
 * pass through send_limited, which shares a process-wide table of routes closed by a 429 answer.
 * Login and session opening encrypt with KSeF's public keys, kept as PEM files with a JSON sibling
 * describing them, and repeat once with fresh keys when KSeF refuses the old ones. A session has
 * to be opened before an invoice is sent, because opening it stores the AES key and IV that
 * sending reads back.
 */
#include "app/ksef/ksef_client.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <curl/curl.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <exception>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/ksef/certificate_auth.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "platform/fs.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;

// Shown when no key path was passed and the context has none either; _load_public_key does not
// fall back to the default paths below.
const char kNoPublicKeyPath[] =
    "Brak KSEF_PUBLIC_KEY_PATH w .env. Ustaw np. certs/ksef_public_key.pem albo użyj endpointu "
    "/ksef/security/save-public-key.";
// The two default paths serve save_public_keys_from when the context names no file. The
// compatibility path receives an extra copy of the token key.
const char kDefaultTokenKeyPath[] = "certs/ksef_token_public_key.pem";
const char kDefaultSymmetricKeyPath[] = "certs/ksef_symmetric_public_key.pem";
const char kCompatKeyPath[] = "certs/ksef_public_key.pem";

using text::to_lower_ascii;
using text::to_upper_ascii;

std::string strip_trailing_slashes(std::string_view s) { return text::strip_trailing(s, "/"); }

bool blank(std::string_view s) { return text::is_blank_ascii(s); }

// The first `count` characters (code points) of UTF-8 text.
std::string utf8_prefix(const std::string& text, size_t count) { return unicode::prefix(text, count); }

// Relative paths of the settings are relative to the install folder.
stdfs::path resolve(const std::string& path_text) {
    // Without this a relative path would be looked up in the process's working directory, which
    // depends on how the program was started.
    stdfs::path p(path_text);
    if (p.is_relative()) return app_root() / p;
    return p;
}

// Microseconds since the epoch of an ISO 8601 date or date-time (common/time's grammar, plus a
// final "Z"); a text without an offset counts as UTC.
std::optional<long long> parse_iso_micros(const std::string& raw) {
    // Just a final Z is rewritten here, so "2025-01-01T10:00:00Z" is read as
    // "2025-01-01T10:00:00+00:00". Text that cannot be read gives no value, and the callers decide
    // what that means.
    std::string t = raw;
    if (!t.empty() && t.back() == 'Z') t.replace(t.size() - 1, 1, "+00:00");
    const auto written = time::read_iso_datetime(t);
    if (!written) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00 with +02:00 becomes 10:00.
    const auto utc = written->local.time_since_epoch() - written->offset.value_or(std::chrono::microseconds{0});
    return std::chrono::duration_cast<std::chrono::microseconds>(utc).count();
}

// One message for a missing session file and for one whose key or IV cannot be used, since the
// user's remedy is the same: open a session in this installation.
std::string session_key_missing(const std::string& reference) {
    return "Brak lokalnych danych szyfrowania dla sesji " + reference +
           ". Otwórz sesję przez /ksef/sessions/online/open w tej samej instalacji.";
}

// Lets optional fields be copied without a check at each place: a missing field, or an obj that is
// no object, becomes JSON null.
Record null_if_absent(const Record& obj, const char* key) {
    if (obj.is_object() && obj.contains(key)) return obj.at(key);
    return nullptr;
}

// Drops all whitespace from the Base64 text first, so that line breaks already in it cannot upset
// the wrapping. The text is then cut into PEM lines of 64 characters: 100 characters give one line
// of 64 and one of 36. The Base64 itself is not checked here; a bad one shows up when the file is
// loaded as a key.
std::string pem_from_der_b64(const std::string& b64) {
    std::string clean;
    for (unsigned char c : b64)
        if (!std::isspace(c)) clean += static_cast<char>(c);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    if (clean.empty()) out += "\n";
    for (size_t i = 0; i < clean.size(); i += 64) out += clean.substr(i, 64) + "\n";
    out += "-----END CERTIFICATE-----\n";
    return out;
}

// KSeF's usage may be a single text or a list of texts; in a list one exact match is enough, and
// entries that are not text are passed over.
bool usage_matches(const Record& usage, const std::string& wanted) {
    if (usage.is_string()) return usage.get<std::string>() == wanted;
    if (usage.is_array())
        for (const auto& u : usage)
            if (u.is_string() && u.get<std::string>() == wanted) return true;
    return false;
}

// Collects certificate entries at whatever depth they stand, so the shape of the answer around
// them does not matter. The pointers lead into node, which must outlive them and stay unchanged
// while they are used.
void walk(const Record& node, const std::string& usage, std::vector<const Record*>& out) {
    walk_json(node, [&](const Record& v, const std::string*) {
        if (v.is_object() && v.contains("usage") && usage_matches(v["usage"], usage) && v.contains("certificate") &&
            v["certificate"].is_string())
            out.push_back(&v);
        return false;
    });
}

// Null, blank and unreadable dates all give no value. For certificates the callers then treat that
// end of the validity period as open.
std::optional<long long> parse_dt(const Record& value) {
    if (!value.is_string()) return std::nullopt;
    std::string s = value.get<std::string>();
    if (blank(s)) return std::nullopt;
    return parse_iso_micros(s);
}

// Keeps letters, digits, "-" and "_" of a file-name part; "" stays "".
std::string body_text(const http::Response& r) { return r.text(); }

}  // namespace

// Turns an ISO date-time into whole milliseconds since the epoch and throws ValueError when it
// cannot be read. The text in the error is the one passed in, not the rewritten copy.
long long iso_datetime_to_ms(const std::string& text) {
    std::string t;
    for (char c : text) {
        if (c == 'Z') t += "+00:00";
        else t += c;
    }
    auto micros = parse_iso_micros(t);
    if (!micros) throw ValueError("Invalid isoformat string: '" + text + "'");
    double secs = static_cast<double>(*micros) / 1000000.0;
    // The fraction is cut, not rounded: 1234567 microseconds give 1234 ms. Before 1970 the cut
    // goes towards zero.
    return static_cast<long long>(std::trunc(secs * 1000.0));
}

// Makes text from outside usable as part of a file name: "AB/../c_1" becomes "ABc_1". Separators
// and dots do not survive, so the result cannot climb out of a folder. It may be empty, and
// callers that need a name must handle that.
std::string keep_name_characters(const std::string& text) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto len = static_cast<int32_t>(text.size());
    int32_t pos = 0;
    while (pos < len) {
        int32_t start = pos;
        UChar32 c;
        U8_NEXT(s, pos, len, c);
        // U8_NEXT gives a negative value for a malformed byte sequence and still moves pos
        // forward, so bad bytes are dropped and the loop always ends.
        if (c < 0) continue;
        // Letters are judged by Unicode, so Polish ones stay. The numeric type covers more than
        // the digits 0 to 9, superscripts for example.
        bool keep = c == '-' || c == '_' || u_isalpha(c) ||
                    u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        // The original bytes from start to pos are copied, so a character of several bytes stays
        // whole and needs no re-encoding.
        if (keep) out.append(text, static_cast<size_t>(start), static_cast<size_t>(pos - start));
    }
    return out;
}

// ==================================================================== errors

namespace {

// Only numbers stored as integers count: the text "21470" and the fraction 21470.0 both give no
// value.
std::optional<long long> whole_number(const Record& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
    }
    return std::nullopt;
}

// Looks for KSeF's own error code in three places, from the most detailed to the plainest: the
// exception detail list, the errors list, then a top-level code. A place that is absent or holds
// no whole number passes the search on to the next. A body that is not JSON gives no value.
std::optional<long long> ksef_code_of(const Record& body) {
    if (!body.is_object()) return std::nullopt;
    // The first entry with a usable code wins; entries without one are passed over rather than
    // ending the search.
    auto first_code = [](const Record& list, const char* key) -> std::optional<long long> {
        if (!list.is_array()) return std::nullopt;
        for (const auto& item : list)
            if (item.is_object() && item.contains(key))
                if (auto code = whole_number(item.at(key))) return code;
        return std::nullopt;
    };
    if (body.contains("exception") && body.at("exception").is_object()) {
        const Record& exception = body.at("exception");
        if (exception.contains("exceptionDetailList"))
            if (auto code = first_code(exception.at("exceptionDetailList"), "exceptionCode")) return code;
    }
    if (body.contains("errors"))
        if (auto code = first_code(body.at("errors"), "code")) return code;
    if (body.contains("code"))
        if (auto code = whole_number(body.at("code"))) return code;
    return std::nullopt;
}

// Retry-After as delay-seconds or as an HTTP date; anything else is no value.
std::optional<long long> retry_after_of(const http::Response& response) {
    auto value = response.header("Retry-After");
    if (!value) return std::nullopt;
    const std::string written = text::trim_ascii(*value, " \t");
    if (written.empty()) return std::nullopt;
    if (std::all_of(written.begin(), written.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Ten digits or more are capped instead of parsed, which keeps the number within range.
        // The capped wait is still about 31 years, so it acts as a refusal under an ordinary
        // waiting limit.
        if (written.size() > 9) return 999999999LL;
        return text::parse_whole(written);
    }
    // curl_getdate reports an unreadable date as -1. A readable one is compared with the local
    // clock, so a date 30 seconds ahead gives 30.
    time_t when = curl_getdate(written.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    long long delta = static_cast<long long>(when) - static_cast<long long>(std::time(nullptr));
    // A date already past means no wait, not a negative one.
    return delta > 0 ? delta : 0;
}

}  // namespace

// Built without any answer from KSeF, when a route is known to be closed and the wait is too long.
// It carries status 429 and the seconds, so callers can handle it like a 429 that KSeF really
// sent.
KsefClientError KsefClientError::rate_limited(const std::string& route, long long seconds) {
    KsefClientError error("KSeF API error 429: KSeF ograniczył liczbę zapytań — kolejne zapytanie " + route +
                          " będzie możliwe za " + std::to_string(seconds) + " s.");
    error.http_status_ = 429;
    error.retry_after_ = seconds;
    return error;
}

// Keeps the whole answer text in the message and lifts out the status, KSeF's code and the wait.
// refused_key relies on that code, so errors made elsewhere from a plain message do not trigger a
// key replacement.
KsefClientError KsefClientError::from_response(const http::Response& response) {
    KsefClientError error("KSeF API error " + std::to_string(response.status) + ": " + response.text());
    error.http_status_ = response.status;
    error.ksef_code_ = ksef_code_of(try_parse_json(response.body));
    error.retry_after_ = retry_after_of(response);
    return error;
}

// ==================================================================== construction

namespace {

void real_sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Routes KSeF closed with 429, until when: by scope (address and company) and route.
struct RouteGates {
    // Guards closed_until; each method takes it for its own short step and none holds it while a
    // thread sleeps.
    std::mutex mu;
    // Deadlines use the steady clock, so a change of the system time neither shortens nor
    // stretches a wait.
    std::map<std::string, std::chrono::steady_clock::time_point> closed_until;

    // One table for the whole process: a 429 met by one client also holds back other clients with
    // the same address and company.
    static RouteGates& instance() {
        static RouteGates gates;
        return gates;
    }
    // Seconds left until the route opens, 0 when it is open. An entry whose time has passed is
    // removed on the way, so the table does not keep it.
    double remaining(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = closed_until.find(key);
        if (it == closed_until.end()) return 0;
        double left = std::chrono::duration<double>(it->second - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            closed_until.erase(it);
            return 0;
        }
        return left;
    }
    void close(const std::string& key, double seconds) {
        std::lock_guard lock(mu);
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        auto& slot = closed_until[key];
        // A deadline only moves later. If a route is closed for 60 s and another thread's 429 asks
        // for 10 s, the 60 s stand.
        if (slot < until) slot = until;
    }
    // Takes a snapshot of the deadline before a wait, to be handed to open() afterwards.
    std::optional<std::chrono::steady_clock::time_point> until(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = closed_until.find(key);
        if (it == closed_until.end()) return std::nullopt;
        return it->second;
    }
    // Opens the route after its wait was waited out, unless KSeF closed it again meanwhile.
    void open(const std::string& key, std::optional<std::chrono::steady_clock::time_point> waited_for) {
        std::lock_guard lock(mu);
        auto it = closed_until.find(key);
        // A deadline later than the one waited for means another thread met a new 429 during the
        // wait, so that entry stays. Without a snapshot the entry is removed whatever its
        // deadline.
        if (it != closed_until.end() && (!waited_for || it->second <= *waited_for)) closed_until.erase(it);
    }
    // The longest wait among the keys that begin with prefix. Expired entries give negative
    // numbers and lose against the starting 0; they are not removed here.
    double longest(const std::string& prefix) {
        std::lock_guard lock(mu);
        const auto now = std::chrono::steady_clock::now();
        double out = 0;
        for (const auto& [key, until] : closed_until)
            if (key.compare(0, prefix.size(), prefix) == 0)
                out = std::max(out, std::chrono::duration<double>(until - now).count());
        return out;
    }
    void clear() {
        std::lock_guard lock(mu);
        closed_until.clear();
    }
};

// The route of a path for its limit: the path with its identifiers (every segment that is not
// one of KSeF's words) replaced by "{}".
std::string route_of(const std::string& method, const std::string& path) {
    // A new endpoint's fixed words belong in this list. A word missing from it turns into "{}",
    // and two different endpoints could then share one limit.
    static const char* const words[] = {"auth",     "challenge", "ksef-token", "xades-signature", "token",
                                        "redeem",   "refresh",   "security",   "public-key-certificates",
                                        "sessions", "online",    "invoices",   "close", "ksef", "upo",
                                        "query",    "metadata",  "exports",    "batch"};
    // Method and path together make the route: GET on "/sessions/ABC/invoices/X1/upo" becomes "GET
    // /sessions/{}/invoices/{}/upo". Calls for different invoices thus share one entry, while GET
    // and POST on the same path have separate ones.
    std::string out = method + " ";
    size_t pos = 0;
    while (pos < path.size()) {
        // pos stands on a slash at each turn, so the path is expected to begin with one; the
        // search starts after it to find the end of the segment.
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        std::string segment = path.substr(pos + 1, next - pos - 1);
        bool word = false;
        for (const char* w : words) word = word || segment == w;
        out += "/" + (word || segment.empty() ? segment : std::string("{}"));
        pos = next;
    }
    return out;
}

}  // namespace

// Opens the routes for every client in the process, not just for one company.
void KsefClient::forget_rate_limits() { RouteGates::instance().clear(); }

// Begins every key this client uses in the gate table. The closing line break ends the company's
// number, so the prefix search for "123" cannot also match the keys of "1234".
std::string KsefClient::rate_scope() const {
    std::string nip = fixed_context_ ? fixed_context_->nip : (company_.is_object() ? text_of(company_, "nip") : "");
    return base_url_ + "|" + nip + "\n";
}

// Looks at all routes of this address and company, so the result may come from a different route
// than the one the caller asks for next.
double KsefClient::rate_limit_wait_seconds() const { return RouteGates::instance().longest(rate_scope()); }

void KsefClient::wait_for_route(const std::string& key, const std::string& route, double seconds) const {
    // Read before the callback and the sleep, so that a deadline set meanwhile by another thread
    // can be told from the one being waited out.
    auto waited_for = RouteGates::instance().until(key);
    if (on_rate_limit_wait) on_rate_limit_wait(route, seconds);
    // The wait is replaceable. The route is opened afterwards whether or not real time has passed,
    // so a sleeper that returns at once does not leave it closed.
    if (sleeper)
        sleeper(seconds);
    else
        real_sleep(seconds);
    RouteGates::instance().open(key, waited_for);
}

// Sends one request and handles 429. A closed route is waited out before sending, or refused with
// an exception when the wait is over the limit. Other statuses, errors included, go back unchanged
// for the caller to judge. With rate_limit_retries at 2 a request is sent three times at most.
http::Response KsefClient::send_limited(const http::Request& request, const std::string& method,
                                        const std::string& path) const {
    const std::string route = route_of(method, path);
    const std::string key = rate_scope() + route;
    RouteGates& gates = RouteGates::instance();
    bool just_waited = false;
    for (int retries = 0;; ++retries) {
        // After the first turn the loop comes back only from a wait, so the gate is not asked
        // again; otherwise a new closing by another thread could add a second wait to the same
        // attempt.
        if (!just_waited) {
            const double remaining = gates.remaining(key);
            if (remaining > max_rate_limit_wait_seconds)
                throw KsefClientError::rate_limited(route, static_cast<long long>(std::ceil(remaining)));
            if (remaining > 0) wait_for_route(key, route, remaining);
        }
        http::Response response = http::send(request);
        if (response.status != 429) return response;
        const auto given = retry_after_of(response);
        // Used when Retry-After is missing or unreadable.
        const double wait = given ? static_cast<double>(*given) : default_retry_after_seconds;
        // The gate is closed before deciding whether to retry. Even when this 429 goes back to the
        // caller, the next call on the route knows about it without asking KSeF.
        gates.close(key, wait);
        // The 429 is returned as an ordinary answer; the caller's status check turns it into a
        // KsefClientError.
        if (retries >= rate_limit_retries || wait > max_rate_limit_wait_seconds) return response;
        wait_for_route(key, route, wait);
        just_waited = true;
    }
}

// Client for the active company. No context is fixed here, so context() later returns the pinned
// one or builds one from the settings. A base_url that is absent or empty means the address from
// the settings.
KsefClient::KsefClient(std::optional<std::string> base_url) : sleeper(real_sleep) {
    company_ = apply_company_to_settings();
    std::string url = base_url && !base_url->empty() ? *base_url : settings().text("ksef_base_url");
    // Paths are appended with their own leading slash, so a trailing one here would double it. The
    // address is also part of the limit keys and of the key metadata.
    base_url_ = strip_trailing_slashes(url);
    Record paths = company_paths(company_);
    sessions_dir_ = stdfs::path(paths.at("ksef_sessions").get<std::string>());
    stdfs::create_directories(sessions_dir_);
}

// Client tied to one context, independent of later changes in the settings. Members are
// initialised in the order the class declares them, so company_ must be declared before
// fixed_context_; otherwise it would be copied from a context already moved away.
KsefClient::KsefClient(CompanyContext context, std::optional<std::string> base_url)
    : sleeper(real_sleep), company_(context.company), fixed_context_(std::move(context)) {
    std::string url = base_url && !base_url->empty() ? *base_url : fixed_context_->base_url;
    base_url_ = strip_trailing_slashes(url);
    sessions_dir_ = fixed_context_->sessions_dir;
    // The context's own folder wins; without one it is derived from the company and the branch
    // code.
    if (sessions_dir_.empty())
        sessions_dir_ = company_paths(company_, fixed_context_->branch_code).at("ksef_sessions").get<std::string>();
    stdfs::create_directories(sessions_dir_);
}

// The fixed context comes first, then the pinned one, then one built from the settings at this
// moment. In the last case two calls may give different answers, so a method that needs consistent
// values takes one copy and keeps it.
CompanyContext KsefClient::context() const {
    if (fixed_context_) return *fixed_context_;
    if (pinned_context_) return *pinned_context_;
    return company_context_from_settings();
}

// ==================================================================== building blocks

http::Headers KsefClient::_bearer(const std::string& token, const std::string& label) {
    // Refuses an empty token before a request is built; label only names the missing token in the
    // message. Methods build these headers first, so a missing token costs no network call.
    if (token.empty()) throw KsefClientError("Brak " + label);
    return {{"Authorization", "Bearer " + token}, {"X-Error-Format", "problem-details"}};
}

// The common end of most calls: status 400 and above becomes an error, anything lower must be
// JSON. Calls whose answer may be XML or empty check the status themselves.
Record KsefClient::_json_or_raise(const http::Response& response) {
    if (response.status >= 400) throw KsefClientError::from_response(response);
    Record value = try_parse_json(response.body);
    // Cut to 500 characters by code points, not bytes, so the cut cannot fall inside a Polish
    // letter.
    if (value.is_discarded())
        throw KsefClientError("KSeF zwrócił odpowiedź inną niż JSON: " + utf8_prefix(body_text(response), 500));
    return value;
}

Record KsefClient::_json_or_raise_any(const http::Response& response) { return _json_or_raise(response); }

Record KsefClient::_get_required(const Record& data, const std::string& key) {
    Record value = data.is_object() && data.contains(key) ? data.at(key) : Record(nullptr);
    // Absent, null and empty text all count as missing. Zero, false and a text of spaces pass.
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
        throw KsefClientError("Brak pola " + key + " w odpowiedzi API: " + to_text_form(data));
    return value;
}

namespace {

// A JSON number as a whole millisecond count (fraction truncated); a number a 64-bit count cannot
// hold is refused rather than cast out of range or wrapped.
long long whole_millis(const Record& v) {
    // The unsigned case goes first because the JSON library also calls such a number an integer;
    // read directly as signed, a value above the signed maximum would wrap.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            throw ValueError("Znacznik czasu poza zakresem: " + v.dump());
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    double d = std::trunc(v.get<double>());
    // Written as a negation so that NaN, for which every comparison is false, is refused too. The
    // upper bound is excluded because 2^63 itself does not fit in a signed 64-bit number.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw ValueError("Znacznik czasu poza zakresem: " + v.dump());
    return static_cast<long long>(d);
}

}  // namespace

// The challenge time goes into the encrypted token, so it is never guessed. timestampMs decides
// whenever it is present: an unusable value there is an error and does not fall back to timestamp.
long long KsefClient::_extract_timestamp_ms(const Record& challenge_response) {
    if (challenge_response.is_object() && challenge_response.contains("timestampMs")) {
        const Record& v = challenge_response["timestampMs"];
        // true counts as 1 and false as 0.
        if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
        if (v.is_number()) return whole_millis(v);
        if (v.is_string()) {
            std::string s = v.get<std::string>();
            std::string core = text::trim_ascii(s);
            // Allows one leading sign, and at least one digit must follow: "+15" passes, while
            // "+", "1.5" and "" do not.
            size_t k = (!core.empty() && (core[0] == '+' || core[0] == '-')) ? 1 : 0;
            bool ok = core.size() > k;
            for (size_t i = k; ok && i < core.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(core[i]));
            if (!ok) throw ValueError("invalid literal for int() with base 10: '" + s + "'");
            // All characters are digits by now, so a failure here means the number is too large,
            // which gets its own message.
            if (auto whole = text::parse_whole(core)) return *whole;
            throw ValueError("Znacznik czasu poza zakresem: '" + s + "'");
        }
        throw ValueError("timestampMs is not a number: " + to_text_form(v));
    }
    if (challenge_response.is_object() && challenge_response.contains("timestamp")) {
        const Record& v = challenge_response["timestamp"];
        // A number is taken as milliseconds already; a text goes through the ISO reader, so
        // "1970-01-01T00:00:01.500Z" gives 1500. Other types fall through to the error below.
        if (v.is_number()) return whole_millis(v);
        if (v.is_string()) return iso_datetime_to_ms(v.get<std::string>());
    }
    throw KsefClientError("Nie umiem odczytać timestampu z /auth/challenge: " + to_text_form(challenge_response));
}

std::string KsefClient::_sha256_b64(const crypto::Bytes& data) { return crypto::base64_encode(crypto::sha256(data)); }

crypto::Bytes KsefClient::_encrypt_invoice_bytes(const crypto::Bytes& xml_bytes, const crypto::Bytes& key,
                                                 const crypto::Bytes& iv) {
    return crypto::aes256_cbc_encrypt(xml_bytes, key, iv);
}

Record KsefClient::_extract_certificate_info_for_usage(const Record& data, const std::string& usage) {
    return _extract_certificate_info_for_usage(data, usage, std::chrono::system_clock::now());
}

// Picks the certificate to encrypt with among those of the wanted usage. With one valid since
// January and one since March, April gets the March one. No match at all and no currently valid
// match give different messages. The moment is a parameter, so one comparison time applies to all
// candidates.
Record KsefClient::_extract_certificate_info_for_usage(const Record& data, const std::string& usage,
                                                       std::chrono::system_clock::time_point now_tp) {
    std::vector<const Record*> candidates;
    walk(data, usage, candidates);
    if (candidates.empty())
        throw KsefClientError("Nie znalazłem certyfikatu KSeF z usage=" + usage +
                              " w odpowiedzi /security/public-key-certificates.");
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(now_tp.time_since_epoch()).count();
    // Stand for a missing or unreadable date: without validFrom a certificate has always been
    // valid, without validTo it never expires.
    const long long earliest = std::numeric_limits<long long>::min();
    const long long latest = std::numeric_limits<long long>::max();
    // An expired or not yet valid key is never used; among the valid ones the latest wins.
    const Record* best = nullptr;
    long long best_from = earliest;
    for (const Record* c : candidates) {
        long long from = parse_dt(null_if_absent(*c, "validFrom")).value_or(earliest);
        long long to = parse_dt(null_if_absent(*c, "validTo")).value_or(latest);
        // Both ends belong to the validity period.
        if (from > now || now > to) continue;
        // The test for no best yet is needed, because a certificate without validFrom equals the
        // starting value and is not greater than it. On equal dates the earlier one in the listing
        // stays.
        if (!best || from > best_from) {
            best = c;
            best_from = from;
        }
    }
    if (!best)
        throw KsefClientError("Brak ważnego certyfikatu KSeF z usage=" + usage +
                              " w odpowiedzi /security/public-key-certificates (wszystkie wygasły lub nie są jeszcze ważne).");
    const Record& chosen = *best;
    Record pkid = null_if_absent(chosen, "publicKeyId");
    // The chosen certificate must have an id, since later requests name the key by it. No other
    // candidate is tried when it is missing.
    if (!pkid.is_string() || blank(pkid.get<std::string>()))
        throw KsefClientError("Certyfikat usage=" + usage + " nie ma publicKeyId: " + to_text_form(chosen));
    Record info;
    info["pem"] = pem_from_der_b64(chosen["certificate"].get<std::string>());
    info["publicKeyId"] = pkid;
    info["certificateId"] = null_if_absent(chosen, "certificateId");
    info["usage"] = null_if_absent(chosen, "usage");
    info["validFrom"] = null_if_absent(chosen, "validFrom");
    info["validTo"] = null_if_absent(chosen, "validTo");
    return info;
}

crypto::Key KsefClient::_load_public_key(const std::optional<std::string>& key_path) const {
    // An absent or empty path means the token key of the context, not the symmetric one; callers
    // that need the symmetric key must pass its path.
    std::string path = key_path && !key_path->empty() ? *key_path : context().public_key_path;
    if (path.empty()) throw KsefClientError(kNoPublicKeyPath);
    stdfs::path file = resolve(path);
    if (!stdfs::exists(file)) throw KsefClientError("Brak pliku klucza publicznego/certyfikatu: " + path);
    // Read and parsed once while the file keeps its size and modification time; a rewritten
    // file (rotated keys) is read again.
    struct CachedKey {
        platform::FileStamp stamp;
        crypto::Key key;
    };
    // Shared by all clients in the process, hence the mutex. It covers lookups and stores but not
    // reading, so two threads may parse the same file at once, and the later store simply replaces
    // the earlier.
    static std::mutex cache_mutex;
    static std::map<std::string, CachedKey> cache;
    // Taken before the file is read. If the file changes afterwards, its stamp differs at the next
    // call and it is read again.
    const platform::FileStamp stamp = platform::file_stamp(file);
    const bool stamped = stamp.exists && !stamp.error;
    // Different spellings of one path, such as "certs/../certs/a.pem" and "certs/a.pem", share one
    // cache entry.
    const std::string name = stdfs::absolute(file).lexically_normal().string();
    if (stamped) {
        std::lock_guard lock(cache_mutex);
        auto it = cache.find(name);
        if (it != cache.end() && it->second.stamp == stamp) return it->second.key;
    }
    std::string bytes = fs::read_file(file);
    // Both forms are accepted: a bare public key, tried first, or a certificate, which is what
    // save_public_keys_from writes.
    std::optional<crypto::Key> key = crypto::read_pem_public_key(bytes);
    if (!key) key = crypto::read_pem_certificate_public_key(bytes);
    if (!key) throw KsefClientError("Plik KSEF_PUBLIC_KEY_PATH nie jest poprawnym PEM PUBLIC KEY ani PEM CERTIFICATE.");
    // Kept only when the file read is the one stamped (its size matches what was read).
    if (stamped && static_cast<long long>(bytes.size()) == stamp.size) {
        std::lock_guard lock(cache_mutex);
        cache[name] = CachedKey{stamp, *key};
    }
    return *key;
}

crypto::Bytes KsefClient::_encrypt_bytes_with_ksef_public_key(const crypto::Bytes& data,
                                                              const std::optional<std::string>& key_path) const {
    return crypto::rsa_oaep_sha256_encrypt(_load_public_key(key_path), data);
}

std::string KsefClient::encrypt_ksef_token(const std::string& ksef_token, long long timestamp_ms) const {
    const crypto::Key key = _load_public_key(context().public_key_path);
    // The plaintext is the token, a bar and the challenge time, such as "abc|1700000000000". With
    // a 2048-bit key OAEP with SHA-256 holds 256 - 2*32 - 2 = 190 bytes. A 13-digit time and the
    // bar take 14 of them, which leaves 176 for the token. The check counts bytes, while the
    // message reports characters.
    const crypto::Bytes text = crypto::to_bytes(ksef_token + "|" + std::to_string(timestamp_ms));
    // A token with its time stamp must fit in one RSA-OAEP block of KSeF's key; a longer one
    // (pasted twice, or with other text around it) cannot be a KSeF token at all.
    if (key.is_rsa() && text.size() > crypto::rsa_oaep_sha256_capacity(key))
        throw KsefConfigurationError("Token KSeF jest za długi (" + std::to_string(unicode::length(ksef_token)) +
                                     " znaków), by mógł być tokenem KSeF — sprawdź, czy nie został wklejony dwa razy.");
    return crypto::base64_encode(crypto::rsa_oaep_sha256_encrypt(key, text));
}

// Reads the id of a stored key from the JSON file beside it. Missing or unreadable metadata gives
// no id, and the request then goes out without one. Metadata that names another environment or
// address is an error, which stops the request before a foreign key is used.
std::optional<std::string> KsefClient::_get_public_key_id_from_meta(const std::optional<std::string>& key_path) const {
    const CompanyContext ctx = context();
    std::string path = key_path && !key_path->empty() ? *key_path : ctx.public_key_path;
    if (path.empty()) return std::nullopt;
    stdfs::path meta_path = resolve(path);
    // The ending is appended, not replaced: "certs/a.pem" has its metadata in "certs/a.pem.json".
    // Writing and reading must keep to the same rule.
    meta_path += ".json";
    std::error_code ec;
    if (!stdfs::is_regular_file(meta_path, ec)) return std::nullopt;
    Record meta;
    try {
        meta = try_parse_json(fs::read_file(meta_path));
    } catch (const Error&) {
        return std::nullopt;
    }
    if (meta.is_discarded() || !meta.is_object()) return std::nullopt;

    // An absent, null or empty field reads as "", and the checks below skip it, so metadata
    // without an environment or address is accepted.
    auto stored_text = [&](const char* key) -> std::string {
        if (!meta.contains(key) || !truthy(meta[key])) return "";
        return meta[key].is_string() ? meta[key].get<std::string>() : to_text_form(meta[key]);
    };
    const std::string& expected_env = ctx.environment;
    std::string stored_env = to_lower_ascii(stored_text("environment"));
    if (!stored_env.empty() && stored_env != expected_env)
        throw KsefClientError("Klucz publiczny pochodzi ze środowiska " + to_upper_ascii(stored_env) + ", a aktywne jest " +
                              to_upper_ascii(expected_env) + ".");
    std::string stored_url = strip_trailing_slashes(stored_text("baseUrl"));
    if (!stored_url.empty() && stored_url != strip_trailing_slashes(base_url_))
        throw KsefClientError("Klucz publiczny KSeF pochodzi z innego adresu API niż aktywne środowisko.");
    if (meta.contains("publicKeyId") && meta["publicKeyId"].is_string() && !blank(meta["publicKeyId"].get<std::string>()))
        return meta["publicKeyId"].get<std::string>();
    return std::nullopt;
}

// True only when the metadata proves that the key is expired or not yet valid. Every doubt gives
// false: no path, a missing key or metadata file, unreadable JSON, missing dates. The stored key
// is then used as it is, and a refusal by KSeF is the second line of defence.
bool KsefClient::stored_key_out_of_validity(const std::string& key_path) const {
    if (key_path.empty()) return false;
    stdfs::path meta_path = resolve(key_path);
    meta_path += ".json";
    std::error_code ec;
    if (!stdfs::is_regular_file(resolve(key_path), ec) || !stdfs::is_regular_file(meta_path, ec)) return false;
    Record meta;
    try {
        meta = try_parse_json(fs::read_file(meta_path));
    } catch (const Error&) {
        return false;
    }
    if (meta.is_discarded() || !meta.is_object()) return false;
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto from = parse_dt(null_if_absent(meta, "validFrom"));
    auto to = parse_dt(null_if_absent(meta, "validTo"));
    // The limits themselves are still valid, as in the choice of the certificate. A date that
    // could not be read does not count.
    return (from && now < *from) || (to && now > *to);
}

// Downloads and rewrites both stored keys, not just the one at key_path. An error in the download
// reaches the caller.
void KsefClient::refresh_key_if_out_of_validity(const std::string& key_path) const {
    if (stored_key_out_of_validity(key_path)) save_first_public_key_certificate();
}

// Saving and loading both take the name from here, so the same reference always leads to the same
// file.
stdfs::path KsefClient::_session_crypto_path(const std::string& reference_number) const {
    return sessions_dir_ / (keep_name_characters(reference_number) + ".json");
}

// Stores what is needed to encrypt further invoices in the session, also after a restart. Key and
// IV are Base64 text put through encrypt_secret, and _load_session_crypto undoes the two steps in
// reverse order.
void KsefClient::_save_session_crypto(const std::string& reference_number, const crypto::Bytes& key,
                                      const crypto::Bytes& iv, const std::optional<std::string>& public_key_id) const {
    Record doc;
    doc["referenceNumber"] = reference_number;
    doc["keyB64"] = encrypt_secret(crypto::base64_encode(key));
    doc["ivB64"] = encrypt_secret(crypto::base64_encode(iv));
    doc["publicKeyId"] = public_key_id ? Record(*public_key_id) : Record(nullptr);
    // The dump escapes everything outside ASCII, so the file does not depend on a text encoding.
    std::string text = fs::with_platform_line_ends(doc.dump(2, ' ', true));
    // Written whole: a cut write must never leave a half key file behind.
    fs::write_file_atomic(_session_crypto_path(reference_number), text);
}

// Gives back the key and IV of a session opened in this installation. A missing file, bad Base64
// or wrong lengths end in the message about opening the session again; a missing or non-text field
// is a ValueError naming the file.
KsefClient::SessionCrypto KsefClient::_load_session_crypto(const std::string& reference_number) const {
    stdfs::path path = _session_crypto_path(reference_number);
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) throw KsefClientError(session_key_missing(reference_number));
    Record doc = parse_json(fs::read_file(path));
    auto member = [&](const char* key) -> std::string {
        if (!doc.is_object() || !doc.contains(key)) throw ValueError(std::string("Brak klucza ") + key + " w pliku " + path.string());
        const Record& v = doc[key];
        if (!v.is_string()) throw ValueError(std::string("Klucz ") + key + " nie jest tekstem w pliku " + path.string());
        std::string stored = v.get<std::string>();
        std::string plain = decrypt_secret(stored);
        // An empty result of the decryption means that the stored text is taken as it stands, so a
        // file holding plain Base64 also works.
        return plain.empty() ? stored : plain;
    };
    std::string key_b64 = member("keyB64");
    std::string iv_b64 = member("ivB64");
    SessionCrypto out;
    try {
        out.key = crypto::base64_decode(key_b64);
        out.iv = crypto::base64_decode(iv_b64);
    } catch (const Error&) {
        throw KsefClientError(session_key_missing(reference_number));
    }
    // AES-256 needs a key of 32 bytes and CBC an IV of 16. The check also catches text that
    // decodes as Base64 but is something else.
    if (out.key.size() != 32 || out.iv.size() != 16) throw KsefClientError(session_key_missing(reference_number));
    return out;
}

// Common way out for JSON requests. The path begins with a slash and has its identifiers encoded
// already. The status is not judged here.
http::Response KsefClient::call(const std::string& method, const std::string& path, const http::Headers& headers,
                                const std::optional<Record>& json_body, std::chrono::seconds timeout,
                                const http::QueryParams& query) const {
    http::Request req;
    req.method = method;
    req.url = base_url_ + path;
    req.headers = headers;
    req.query = query;
    req.timeout = timeout;
    if (json_body) {
        // Invalid UTF-8 in a value is replaced instead of making the dump throw.
        req.body = json_body->dump(-1, ' ', false, Record::error_handler_t::replace);
        req.content_type = "application/json";
    }
    // The path goes along without address and query, so the page or sort order of a query does not
    // split its limit into several.
    return send_limited(req, method, path);
}

namespace {
// Identifiers pass through this before joining a path; a slash inside one would otherwise change
// both the address and the route used for the limit.
std::string seg(const std::string& value) { return http::encode_path_segment(value); }
}  // namespace

// ==================================================================== authentication

Record KsefClient::get_auth_challenge() const {
    return _json_or_raise(call("POST", "/auth/challenge", {}, std::nullopt, kTimeout));
}

namespace {

// KSeF refuses a key it no longer publishes (rotated or withdrawn) with this code.
constexpr long long kUnknownPublicKey = 21470;

// An error without a KSeF code never matches, so network failures and local errors do not lead to
// new keys.
bool refused_key(const KsefClientError& e) { return e.ksef_code() == kUnknownPublicKey; }

}  // namespace

// Returns true only when new keys were written and another attempt makes sense. On false the
// caller rethrows the original refusal. An error during the download goes out instead of that
// refusal.
bool KsefClient::replace_refused_keys(const std::string& key_path, const std::string& usage) const {
    const CompanyContext ctx = context();
    auto norm = [](const std::string& p) { return stdfs::absolute(resolve(p)).lexically_normal().string(); };
    // One file for both keys is a setting no download can mend.
    if (!ctx.public_key_path.empty() && norm(ctx.public_key_path) == norm(ctx.symmetric_public_key_path)) return false;
    // One listing serves both the comparison and the saving, so the keys written are the ones that
    // were compared.
    Record listing = get_public_key_certificates();
    Record current = _extract_certificate_info_for_usage(listing, usage);
    auto stored = _get_public_key_id_from_meta(key_path);
    // KSeF still publishes the very key it refused, so downloading it again would change nothing.
    // A stored key without an id cannot be compared and is replaced.
    if (stored && current["publicKeyId"].is_string() && *stored == current["publicKeyId"].get<std::string>()) return false;
    save_public_keys_from(listing);
    return true;
}

// A key past its validity is replaced before it is used; a key KSeF refuses (21470) is replaced
// once, when KSeF publishes another, and the login asked again with a new challenge.
Record KsefClient::authenticate_with_ksef_token() const {
    const std::string key_path = context().public_key_path;
    refresh_key_if_out_of_validity(key_path);
    try {
        return authenticate_with_ksef_token_once();
    } catch (const KsefClientError& e) {
        if (!refused_key(e) || !replace_refused_keys(key_path, "KsefTokenEncryption")) throw;
    }
    // Outside the try block, so a second refusal goes straight to the caller and the login cannot
    // loop.
    return authenticate_with_ksef_token_once();
}

// One login attempt. Token and company number are checked before the network is used. The
// challenge comes next because its time is part of the encrypted text, so an encrypted token
// cannot be prepared ahead or reused with another challenge.
Record KsefClient::authenticate_with_ksef_token_once() const {
    const CompanyContext ctx = context();
    const std::string& token = ctx.ksef_token;
    const std::string& nip = ctx.nip;
    if (token.empty()) throw KsefClientError("Brak KSEF_TOKEN w .env");
    if (nip.empty()) throw KsefClientError("Brak KSEF_NIP w .env");

    Record challenge = get_auth_challenge();
    Record challenge_text = _get_required(challenge, "challenge");
    long long ts = _extract_timestamp_ms(challenge);
    std::string encrypted = encrypt_ksef_token(token, ts);

    std::string context_type = ctx.context_type;
    if (context_type.empty()) context_type = "Nip";
    Record context{{"type", context_type}, {"value", nip}};
    Record body;
    body["challenge"] = challenge_text;
    body["contextIdentifier"] = context;
    body["encryptedToken"] = encrypted;
    // Read for the same key file that encrypted the token, so the id sent describes the key really
    // used. Without metadata the field is left out.
    auto pkid = _get_public_key_id_from_meta(ctx.public_key_path);
    if (pkid) body["publicKeyId"] = *pkid;
    const std::string& policy = ctx.authorization_policy_json;
    if (!policy.empty()) {
        Record parsed;
        try {
            // The policy is configured as text but has to travel as JSON, so it is parsed here;
            // sent as it is, it would arrive as one quoted string.
            parsed = Record::parse(policy);
        } catch (const std::exception& e) {
            throw KsefClientError(std::string("Niepoprawny JSON w KSEF_AUTHORIZATION_POLICY_JSON: ") + e.what());
        }
        body["authorizationPolicy"] = parsed;
    }
    Record answer = _json_or_raise(call("POST", "/auth/ksef-token", {}, body, kTimeout));

    Record result;
    result["challenge"] = challenge;
    // A summary for display: it holds the length of the encrypted token, not the token, and
    // whether a key id and a policy were sent.
    result["auth_request_preview"] = Record{{"contextIdentifier", context},
                                            {"encryptedTokenLength", encrypted.size()},
                                            {"publicKeyIdUsed", pkid.has_value()},
                                            {"authorizationPolicyUsed", body.contains("authorizationPolicy")}};
    result["auth_response"] = answer;
    return result;
}

Record KsefClient::get_auth_status(const std::string& reference_number, const std::string& authentication_token) const {
    auto headers = _bearer(authentication_token, "authenticationToken");
    return _json_or_raise(call("GET", "/auth/" + seg(reference_number), headers, std::nullopt, kTimeout));
}

// Takes the token of the login, not an access token. The token travels in the header and the
// request has no body.
Record KsefClient::redeem_access_token(const std::string& authentication_token) const {
    auto headers = _bearer(authentication_token, "authenticationToken");
    return _json_or_raise(call("POST", "/auth/token/redeem", headers, std::nullopt, kTimeout));
}

// Here the refresh token itself goes into the Authorization header, in place of the access token
// used elsewhere.
Record KsefClient::refresh_access_token(const std::string& refresh_token) const {
    auto headers = _bearer(refresh_token, "refreshToken");
    return _json_or_raise(call("POST", "/auth/token/refresh", headers, std::nullopt, kTimeout));
}

// ==================================================================== public keys

Record KsefClient::get_public_key_certificates() const {
    return _json_or_raise_any(call("GET", "/security/public-key-certificates", {}, std::nullopt, kTimeout));
}

Record KsefClient::save_first_public_key_certificate() const { return save_public_keys_from(get_public_key_certificates()); }

// Writes the current token key and symmetric key with their metadata. Both certificates are picked
// before the first write, so a listing that lacks either one leaves the stored files untouched.
Record KsefClient::save_public_keys_from(const Record& data) const {
    Record token_info = _extract_certificate_info_for_usage(data, "KsefTokenEncryption");
    Record symmetric_info = _extract_certificate_info_for_usage(data, "SymmetricKeyEncryption");

    const CompanyContext ctx = context();
    std::string token_path = ctx.public_key_path;
    if (token_path.empty()) token_path = kDefaultTokenKeyPath;
    std::string symmetric_path = ctx.symmetric_public_key_path;
    if (symmetric_path.empty()) symmetric_path = kDefaultSymmetricKeyPath;
    const std::string env = ctx.environment;

    // The fields that the later checks read back: the id for requests, the dates for the expiry
    // check, environment and address for the check against foreign keys.
    auto metadata_of = [&](const Record& info) {
        return Record{{"publicKeyId", info["publicKeyId"]}, {"certificateId", info["certificateId"]},
                      {"usage", info["usage"]},             {"validFrom", info["validFrom"]},
                      {"validTo", info["validTo"]},         {"environment", env},
                      {"baseUrl", base_url_}};
    };
    // Each file is written whole (temporary sibling + replace), so a cut write never leaves a
    // truncated key that would be taken for a stored one.
    auto write_pair = [&](const std::string& pem_path_text, const Record& info) {
        stdfs::path pem_path = resolve(pem_path_text);
        stdfs::path meta_path = pem_path;
        meta_path += ".json";
        // The key folder may not exist yet on a new installation.
        stdfs::create_directories(pem_path.parent_path());
        fs::write_file_atomic(pem_path, info["pem"].get<std::string>());
        fs::write_file_atomic(meta_path, to_indented(metadata_of(info)));
        return meta_path;
    };

    // Reports the paths as configured, not resolved. The token key is written first, so if both
    // settings name one file, the symmetric key is what remains in it.
    Record saved = Record::array();
    for (auto& [path_text, info] : {std::pair<std::string, const Record*>{token_path, &token_info},
                                    std::pair<std::string, const Record*>{symmetric_path, &symmetric_info}}) {
        stdfs::path meta_path = write_pair(path_text, *info);
        stdfs::path meta_text(path_text);
        meta_text += ".json";
        saved.push_back(Record{{"usage", (info == &token_info) ? "KsefTokenEncryption" : "SymmetricKeyEncryption"},
                               {"saved_to", path_text},
                               {"metadata_saved_to", meta_text.string()},
                               {"publicKeyId", (*info)["publicKeyId"]},
                               {"certificateId", (*info)["certificateId"]},
                               {"validFrom", (*info)["validFrom"]},
                               {"validTo", (*info)["validTo"]}});
        (void)meta_path;
    }
    auto norm = [](const std::string& p) { return stdfs::absolute(resolve(p)).lexically_normal().string(); };
    std::string compat = norm(kCompatKeyPath);
    // The compatibility file gets a copy of the token key unless it is already one of the two
    // configured files; without the check it could overwrite the symmetric key just written. Full
    // normalised paths are compared, so spelling does not matter.
    if (compat != norm(token_path) && compat != norm(symmetric_path)) write_pair(kCompatKeyPath, token_info);

    return Record{{"saved", saved},
                  {"important",
                   "Do /auth/ksef-token używamy KsefTokenEncryption, a do /sessions/online używamy "
                   "SymmetricKeyEncryption."}};
}

// ==================================================================== sessions

Record KsefClient::open_online_session(const std::string& access_token) const {
    // The headers are thrown away; the call is there to refuse an empty token before any key is
    // downloaded.
    _bearer(access_token, "accessToken");
    const std::string key_path = context().symmetric_public_key_path;
    refresh_key_if_out_of_validity(key_path);
    try {
        return open_online_session_once(access_token);
    } catch (const KsefClientError& e) {
        // The same pattern as the token login: replace the keys, repeat once, otherwise pass on
        // the original error. The second attempt makes a new AES key and IV.
        if (!refused_key(e) || !replace_refused_keys(key_path, "SymmetricKeyEncryption")) throw;
    }
    return open_online_session_once(access_token);
}

Record KsefClient::open_online_session_once(const std::string& access_token) const {
    auto headers = _bearer(access_token, "accessToken");
    // 32 bytes for AES-256 and 16 for the CBC IV, fresh for each attempt. The key is sent
    // encrypted with KSeF's public key, the IV as plain Base64.
    crypto::Bytes key = crypto::random_bytes(32);
    crypto::Bytes iv = crypto::random_bytes(16);
    const std::string symmetric_path = context().symmetric_public_key_path;
    // Asked before the key is wrapped, so a public key from another environment stops the attempt
    // before it is used.
    auto pkid = _get_public_key_id_from_meta(symmetric_path);
    crypto::Bytes wrapped = _encrypt_bytes_with_ksef_public_key(key, symmetric_path);

    Record encryption;
    encryption["encryptedSymmetricKey"] = crypto::base64_encode(wrapped);
    encryption["initializationVector"] = crypto::base64_encode(iv);
    if (pkid) encryption["publicKeyId"] = *pkid;
    Record body;
    body["formCode"] = Record{{"systemCode", "FA (3)"}, {"schemaVersion", "1-0E"}, {"value", "FA"}};
    body["encryption"] = encryption;

    Record session = _json_or_raise(call("POST", "/sessions/online", headers, body, kTimeout));
    Record reference = _get_required(session, "referenceNumber");
    std::string ref = reference.is_string() ? reference.get<std::string>() : to_text_form(reference);
    // Possible only now, because the file is named after the reference KSeF has just given.
    // Without this file send_invoice_xml cannot encrypt for the session.
    _save_session_crypto(ref, key, iv, pkid);
    return Record{{"session", session},
                  {"crypto_saved", _session_crypto_path(ref).string()},
                  {"publicKeyIdUsed", pkid.has_value()},
                  {"note",
                   "Klucz AES i IV zapisano lokalnie tylko do testów. W produkcji przechowuj je bezpiecznie albo w "
                   "pamięci procesu."}};
}

// Sends one invoice file in a session opened earlier. The body carries hash and size both of the
// original and of the encrypted bytes, so the two pairs must come from exactly the bytes used
// here.
Record KsefClient::send_invoice_xml(const std::string& access_token, const std::string& session_reference_number,
                                    const std::string& xml_path, bool offline_mode,
                                    const std::function<void(const std::string& invoice_hash)>& before_post) const {
    auto headers = _bearer(access_token, "accessToken");
    SessionCrypto sc = _load_session_crypto(session_reference_number);
    // The file is taken byte for byte; a change of line ends or encoding would give a different
    // hash.
    crypto::Bytes plain = crypto::to_bytes(fs::read_file(xml_path));
    crypto::Bytes cipher = _encrypt_invoice_bytes(plain, sc.key, sc.iv);
    Record body;
    body["invoiceHash"] = _sha256_b64(plain);
    body["invoiceSize"] = plain.size();
    body["encryptedInvoiceHash"] = _sha256_b64(cipher);
    body["encryptedInvoiceSize"] = cipher.size();
    body["encryptedInvoiceContent"] = crypto::base64_encode(cipher);
    body["offlineMode"] = offline_mode;
    // Called when everything is prepared and nothing has been sent; an exception from it prevents
    // the sending. A caller that stores the hash here can look for the invoice with
    // find_session_invoice if the answer gets lost.
    if (before_post) before_post(body["invoiceHash"].get<std::string>());
    Record answer = _json_or_raise(call("POST", "/sessions/online/" + seg(session_reference_number) + "/invoices",
                                        headers, body, kLongTimeout));
    return Record{{"send_response", answer},
                  {"invoice_file", xml_path},
                  {"invoiceSize", plain.size()},
                  {"encryptedInvoiceSize", cipher.size()},
                  {"sessionReferenceNumber", session_reference_number}};
}

Record KsefClient::close_online_session(const std::string& access_token,
                                        const std::string& session_reference_number) const {
    auto headers = _bearer(access_token, "accessToken");
    http::Response r =
        call("POST", "/sessions/online/" + seg(session_reference_number) + "/close", headers, std::nullopt, kTimeout);
    // A 204 answer has no body, which the JSON check would reject, so a result is made up here.
    // Any other status takes the usual way.
    if (r.status == 204) return Record{{"status", "closed"}, {"sessionReferenceNumber", session_reference_number}};
    return _json_or_raise(r);
}

Record KsefClient::get_session_status(const std::string& access_token,
                                      const std::string& session_reference_number) const {
    auto headers = _bearer(access_token, "accessToken");
    return _json_or_raise(call("GET", "/sessions/" + seg(session_reference_number), headers, std::nullopt, kTimeout));
}

Record KsefClient::get_invoice_status(const std::string& access_token, const std::string& session_reference_number,
                                      const std::string& invoice_reference_number) const {
    auto headers = _bearer(access_token, "accessToken");
    return _json_or_raise(call("GET",
                               "/sessions/" + seg(session_reference_number) + "/invoices/" +
                                   seg(invoice_reference_number),
                               headers, std::nullopt, kTimeout));
}

Record KsefClient::list_session_invoices(const std::string& access_token, const std::string& session_reference_number,
                                         const std::string& continuation_token, int page_size) const {
    auto headers = _bearer(access_token, "accessToken");
    // The token of the previous page goes into a header; without it the request asks for the first
    // page.
    if (!continuation_token.empty()) headers.emplace_back("x-continuation-token", continuation_token);
    // The page size is brought into 10 to 1000 without an error: 5 becomes 10 and 5000 becomes
    // 1000.
    http::QueryParams query{{"pageSize", std::to_string(std::clamp(page_size, 10, 1000))}};
    return _json_or_raise(call("GET", "/sessions/" + seg(session_reference_number) + "/invoices", headers,
                               std::nullopt, kTimeout, query));
}

// Searches the session page by page for an invoice with the given hash, the invoiceHash that
// send_invoice_xml sent. No value means that the list was read to its end without a match. An
// empty hash matches nothing.
std::optional<Record> KsefClient::find_session_invoice(const std::string& access_token,
                                                       const std::string& session_reference_number,
                                                       const std::string& invoice_hash) const {
    std::string token;
    for (int page = 0; page < kMaxSessionInvoicePages; ++page) {
        Record answer = list_session_invoices(access_token, session_reference_number, token, 1000);
        if (answer.is_object() && answer.contains("invoices") && answer["invoices"].is_array())
            for (const Record& entry : answer["invoices"])
                if (entry.is_object() && !invoice_hash.empty() && text_of(entry, "invoiceHash") == invoice_hash)
                    return entry;
        // Followed even when the page had no usable invoice list; just an empty token marks the
        // end.
        token = text_of(answer, "continuationToken");
        if (token.empty()) return std::nullopt;
    }
    // Reaching the page limit is an error and not "not found": the rest of the list is unread, and
    // a caller could otherwise send the same invoice twice.
    throw KsefClientError("Lista faktur sesji " + session_reference_number + " w KSeF nie kończy się po " +
                          std::to_string(kMaxSessionInvoicePages) + " stronach — nie można sprawdzić, czy KSeF ma fakturę.");
}

// ==================================================================== UPO, download, query

Record KsefClient::fetch_upo(const std::string& access_token, const std::string& path,
                             const std::string& session_reference, const std::string& second_id,
                             const std::string& branch) const {
    // The answer may be XML, so the shared JSON check does not fit and the status is judged step
    // by step below.
    auto headers = _bearer(access_token, "accessToken");
    http::Response r = call("GET", path, headers, std::nullopt, kTimeout);
    if (r.status >= 400) throw KsefClientError::from_response(r);
    // A redirect or an empty answer is no UPO: nothing is filed for it.
    if (r.status >= 300)
        throw KsefClientError("KSeF zwrócił przekierowanie (HTTP " + std::to_string(r.status) +
                              ") zamiast UPO; nic nie zapisano.");
    if (r.body.empty())
        throw KsefClientError("KSeF zwrócił pustą odpowiedź (HTTP " + std::to_string(r.status) +
                              ") zamiast UPO; nic nie zapisano.");

    const CompanyContext ctx = context();
    stdfs::path folder = ctx.upo_dir;
    // The context's folder wins. Otherwise it is derived from the context's company, or from the
    // active company when the context has none.
    if (folder.empty()) {
        // No working folders in the context: the same error as asking for them now.
        Record paths = company_paths(ctx.company.is_null() ? *get_active_company(true) : ctx.company, ctx.branch_code);
        folder = paths.at("upo").get<std::string>();
    }
    if (ctx.branch_code.empty()) {
        // The branch value names a sub-folder: only name characters, so it cannot leave the UPO folder.
        std::string sub = keep_name_characters(branch);
        // A branch that is empty or has no usable characters, such as "../..", goes into the
        // folder for unrecognised branches. A context with its own branch code gets no further
        // sub-folder.
        folder /= sub.empty() ? kUnrecognisedBranch : sub;
    }
    stdfs::create_directories(folder);
    std::string content_type = r.header("Content-Type").value_or("");
    // A missing Content-Type counts as XML.
    std::string suffix = content_type.find("json") != std::string::npos ? ".json" : ".xml";
    // The name depends only on the session and the second id, so fetching the same UPO again
    // replaces the file instead of adding one.
    stdfs::path file = folder / ("upo_" + keep_name_characters(session_reference) + "_" +
                                 keep_name_characters(second_id) + suffix);
    fs::write_file_atomic(file, r.body);

    Record upo;
    Record parsed = try_parse_json(r.body);
    // A JSON answer is returned parsed; anything else as its first 2000 characters, while the file
    // on disk holds the full bytes.
    if (!parsed.is_discarded() && !parsed.is_null()) upo = parsed;
    else upo = utf8_prefix(r.text(), 2000);
    return Record{{"saved_to", file.string()}, {"content_type", content_type}, {"size", r.body.size()}, {"upo", upo}};
}

Record KsefClient::get_invoice_upo(const std::string& access_token, const std::string& session_reference_number,
                                   const std::string& invoice_reference_number, const std::string& branch) const {
    return fetch_upo(access_token,
                     "/sessions/" + seg(session_reference_number) + "/invoices/" + seg(invoice_reference_number) + "/upo",
                     session_reference_number, invoice_reference_number, branch);
}

// The file is named after the KSeF number here and after the invoice reference in get_invoice_upo,
// so fetching one UPO both ways leaves two files.
Record KsefClient::get_invoice_upo_by_ksef_number(const std::string& access_token,
                                                  const std::string& session_reference_number,
                                                  const std::string& ksef_number, const std::string& branch) const {
    return fetch_upo(access_token,
                     "/sessions/" + seg(session_reference_number) + "/invoices/ksef/" + seg(ksef_number) + "/upo",
                     session_reference_number, ksef_number, branch);
}

Record KsefClient::download_invoice_by_ksef_number(const std::string& access_token, const std::string& ksef_number) const {
    auto headers = _bearer(access_token, "accessToken");
    http::Response r = call("GET", "/invoices/ksef/" + seg(ksef_number), headers, std::nullopt, kLongTimeout);
    if (r.status >= 400) throw KsefClientError::from_response(r);
    if (r.status >= 300)
        throw KsefClientError("KSeF zwrócił przekierowanie (HTTP " + std::to_string(r.status) +
                              ") zamiast faktury " + ksef_number + ".");
    if (r.body.empty())
        throw KsefClientError("KSeF zwrócił pustą odpowiedź (HTTP " + std::to_string(r.status) +
                              ") zamiast faktury " + ksef_number + ".");
    // The content is returned as binary, so the invoice keeps its exact bytes and no text
    // conversion touches it. Nothing is written to disk.
    return Record{{"ksef_number", ksef_number},
                  {"content", Record::binary(std::vector<std::uint8_t>(r.body.begin(), r.body.end()))},
                  {"content_type", r.header("Content-Type").value_or("")},
                  {"size", r.body.size()}};
}

Record KsefClient::query_invoice_metadata(const std::string& access_token, const Record& payload,
                                          const MetadataPaging& paging) const {
    auto headers = _bearer(access_token, "accessToken");
    http::QueryParams query;
    // Options that are not set are left out of the address, which leaves their defaults to KSeF.
    if (paging.page_offset) query.emplace_back("pageOffset", std::to_string(*paging.page_offset));
    if (paging.page_size) query.emplace_back("pageSize", std::to_string(*paging.page_size));
    if (paging.sort_order) query.emplace_back("sortOrder", *paging.sort_order);
    return _json_or_raise(call("POST", "/invoices/query/metadata", headers, payload, kLongTimeout, query));
}

// ==================================================================== certificate login

Record KsefClient::authenticate_with_certificate() const {
    const CompanyContext ctx = context();
    // A context without a company falls back to the active one.
    const Record company = ctx.company.is_null() ? *get_active_company(true) : ctx.company;
    const std::string certificate_path = unicode::trim(text_of(company, "certificate_path"));
    const std::string private_key_path = unicode::trim(text_of(company, "private_key_path"));
    const std::string certificate_environment = to_lower_ascii(unicode::trim(text_of(company, "certificate_environment")));
    std::string environment = to_lower_ascii(unicode::trim(text_of(company, "environment")));
    // An empty environment counts as test. This also switches off the chain check requested
    // further down.
    if (environment.empty()) environment = "test";

    // Checked before anything is asked of KSeF.
    if (certificate_path.empty()) throw KsefClientError("Nie wskazano certyfikatu KSeF.");
    // A certificate with no environment assigned is accepted everywhere; an assigned one must
    // match, ignoring case.
    if (!certificate_environment.empty() && certificate_environment != environment)
        throw KsefClientError("Certyfikat przypisano do " + to_upper_ascii(certificate_environment) + ", a aktywne jest " +
                              to_upper_ascii(environment) + ".");

    Record challenge = _get_required(get_auth_challenge(), "challenge");
    std::string signed_request;
    try {
        // A challenge that is not text is passed on in its JSON form. The certificate and key
        // files are read during this call, so problems with them appear only after KSeF has been
        // asked for a challenge.
        signed_request = sign_auth_request_xades(challenge.is_string() ? challenge.get<std::string>() : challenge.dump(),
                                                 ctx.nip, certificate_path, private_key_path,
                                                 company_certificate_password(company));
    } catch (const CertificateAuthError& e) {
        std::throw_with_nested(KsefClientError(e.what()));  // same sentence, the certificate error as its cause
    }

    // Self-made certificates are accepted on the test environment only; elsewhere KSeF checks
    // the chain and the certificate's status.
    http::Request req;
    // Built by hand because call() sends JSON, while this body is XML. It still goes through
    // send_limited, so it shares the limits and waits of the other routes.
    req.method = "POST";
    req.url = base_url_ + "/auth/xades-signature";
    req.query = {{"verifyCertificateChain", environment == "test" ? "false" : "true"}};
    req.headers = {{"Content-Type", "application/xml"},
                   {"Accept", "application/json"},
                   {"X-Error-Format", "problem-details"}};
    req.body = std::move(signed_request);
    req.timeout = kLongTimeout;
    // After a 429 the same signed document is sent again with the same challenge; it is not signed
    // anew.
    return _json_or_raise(send_limited(req, "POST", "/auth/xades-signature"));
}

// Picks the login by the context's method, or by the company setting when that is empty. Anything
// but "certificate" means the token login. The results differ in shape: the token login wraps
// KSeF's answer in auth_response, the certificate login returns it directly.
Record KsefClient::authenticate() const {
    const std::string method = context().auth_method;
    if ((method.empty() ? company_auth_method() : method) == "certificate") return authenticate_with_certificate();
    return authenticate_with_ksef_token();
}

}  // namespace velk
