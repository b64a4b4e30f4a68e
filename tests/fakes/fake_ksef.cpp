#include "fakes/fake_ksef.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>

#include "common/crypto_cipher.hpp"
#include "common/http.hpp"
#include "common/time.hpp"
#include <date/tz.h>
#include "fakes/xades_verifier.hpp"
#include "support/test_pki.hpp"

namespace velk::test {
namespace {

// Header names are compared in lower case: wrap stores them so and LoggedRequest::header looks
// them up so. The parameter is unsigned char because tolower is undefined for negative char
// values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string hex_upper(const crypto::Bytes& bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// CRC-8 with polynomial 0x07, start value 0 and the top bit first; the mask keeps it in one byte,
// so it prints as two hex digits. The single byte 0x01 is shifted up to 0x80 in seven rounds, and
// the eighth gives 0x07. make_reference, make_ksef_number and valid_ksef_number must agree on it.
unsigned crc8(std::string_view data) {
    unsigned crc = 0;
    for (unsigned char b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    return crc;
}

std::string utc_stamp(std::chrono::system_clock::time_point tp, const char* fmt) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// "2025-07-11T12:23:56.0154302+00:00": KSeF's own form with seven fraction digits.
std::string ksef_time(std::chrono::system_clock::time_point tp) {
    // Takes the nanoseconds within the second and divides by 100, which leaves seven digits:
    // 15430200 ns become 154302, padded to "0154302". Where the clock ticks more coarsely, the
    // last digits are zeros. Expects a time after 1970, as an earlier one would give a negative
    // remainder.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count() % 1000000000LL / 100;
    char frac[16];
    std::snprintf(frac, sizeof frac, "%07lld", ticks);
    return utc_stamp(tp, "%Y-%m-%dT%H:%M:%S") + "." + frac + "+00:00";
}

std::string today() { return utc_stamp(std::chrono::system_clock::now(), "%Y%m%d"); }

// A reference number shaped like KSeF's: 20250625-SO-2C3E6C8000-B675CF5D68-07.
std::string make_reference(const std::string& kind) {
    // Five random bytes give ten hex digits. The checksum covers the text up to, but without, the
    // last dash. route_xades_signature checks challenges against this shape, so a change here must
    // be made in its pattern too.
    std::string a = hex_upper(crypto::random_bytes(5));
    std::string b = hex_upper(crypto::random_bytes(5));
    std::string body = today() + "-" + kind + "-" + a + "-" + b;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", crc8(body));
    return body + "-" + cs;
}

// 24 bytes make exactly 32 base64url characters, so no padding arises. Callers put acc-, ref- or
// auth- in front, which keeps the three kinds of token apart.
std::string random_token() { return crypto::base64url_encode(crypto::random_bytes(24)); }

std::string default_description(int code) {
    switch (code) {
        case 100: return "Faktura przyjęta do dalszego przetwarzania";
        case 150: return "Trwa przetwarzanie";
        case 200: return "Sukces";
        case 405: return "Przetwarzanie anulowane z powodu błędu sesji";
        case 410: return "Nieprawidłowy zakres uprawnień";
        case 430: return "Błąd weryfikacji pliku faktury";
        case 435: return "Błąd odszyfrowania pliku";
        case 440: return "Duplikat faktury";
        case 450: return "Błąd weryfikacji semantyki dokumentu faktury";
        case 550: return "Operacja została anulowana przez system";
        default: return "Nieznany błąd (" + std::to_string(code) + ")";
    }
}

Record problem(int status, const std::string& title, const std::string& detail, const std::string& instance,
               std::vector<std::pair<int, std::string>> errors = {}) {
    Record r;
    r["title"] = title;
    r["status"] = status;
    r["instance"] = instance;
    r["detail"] = detail;
    if (status == 400) {
        r["errors"] = Record::array();
        for (auto& [code, text] : errors) r["errors"].push_back({{"code", code}, {"description", text}, {"details", Record::array()}});
    }
    r["timestamp"] = ksef_time(std::chrono::system_clock::now());
    r["traceId"] = hex_upper(crypto::random_bytes(16));
    return r;
}

// A star counts as a wildcard only at the end, where it also runs across slashes: /sessions/
// followed by a star matches /sessions/A/invoices. Any other pattern must equal the path. Callers
// pass the path without /v2.
bool path_matches(const std::string& pattern, const std::string& path) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return path == pattern;
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Text of the first element with that local name (no namespaces resolved; good enough for FA(3)).
std::string xml_field(const std::string& xml, const std::string& name) {
    // The name must be followed by > or white space, so P_1 does not hit P_13_1, and the text must
    // run straight into a closing tag, so an element with children is passed over. Since the first
    // hit wins, NIP gives the seller's as long as Podmiot1 comes before Podmiot2. The name goes
    // into the pattern as it is and must have no special characters. Entities are not decoded.
    std::regex re("<(?:[A-Za-z0-9_]+:)?" + name + "(?:\\s[^>]*)?>([^<]*)</");
    std::smatch m;
    if (std::regex_search(xml, m, re)) return m[1];
    return "";
}

// A key pair as the server publishes it: the private half stays here for unwrapping, entry is the
// JSON that clients get. entry is built once, so changing a date in it does not change the
// certificate.
struct PublishedKey {
    IssuedCert cert;
    crypto::Key private_key;
    std::string public_key_id;
    std::string certificate_id;
    Record entry;
};

// One login in progress. The outcome is fixed in final_code at the start but shown only after
// auth_pending_polls status queries; polls counts those queries and redeemed lets the tokens be
// fetched once.
struct AuthOperation {
    std::string reference;
    std::string authentication_token;
    std::string method;
    Record context;
    int final_code = 200;
    std::string description;
    std::vector<std::string> details;
    int polls = 0;
    bool redeemed = false;
    std::string start;
};

// key and iv come from the opening request and decrypt the invoices sent in the session. nip is
// that of the login which opened it and steps in where an invoice has no usable seller NIP.
struct Session {
    std::string reference;
    crypto::Bytes key, iv;
    std::string nip;
    bool closed = false;
    int invoice_count = 0;
    std::string created;
};

// An invoice and its place in its status sequence. steps must hold at least one entry, because the
// status query takes steps.size() - 1 without a check; the places that fill it see to that.
struct InvoiceState {
    FakeInvoice data;
    std::vector<StatusStep> steps;
    // How many steps the status query has given out: 0 before the first query, steps.size() once
    // the last step was reached, where it stays.
    size_t step = 0;
    bool started = false;
    int ordinal = 0;
    std::string invoicing_date;
    std::string acquisition_date;
};

}  // namespace

std::string LoggedRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
}

Record LoggedRequest::json() const { return try_parse_json(body); }

std::string LoggedRequest::sub_path() const { return path.rfind("/v2", 0) == 0 ? path.substr(3) : path; }

namespace {

// KSeF's production limits of the routes the fake serves (open-api.json, x-rate-limits).
struct RateLimit {
    const char* method;
    const char* pattern;  // regular expression over the path after "/v2"
    int per_second, per_minute, per_hour;  // 0 = none
};

// Patterns are matched against the whole path and [^/]+ stops at a slash, so /sessions/A/invoices
// is not taken for /sessions/[^/]+. Requests that fit one row share one counter, whatever the
// reference in their path.
const RateLimit kProductionLimits[] = {
    {"POST", "/auth/challenge", 60, 0, 0},
    {"POST", "/auth/ksef-token", 60, 0, 0},
    {"POST", "/auth/xades-signature", 60, 0, 0},
    {"POST", "/auth/token/redeem", 60, 0, 0},
    {"POST", "/auth/token/refresh", 60, 0, 0},
    {"GET", "/auth/[^/]+", 60, 0, 0},
    {"GET", "/security/public-key-certificates", 60, 0, 0},
    {"POST", "/sessions/online", 10, 30, 120},
    {"POST", "/sessions/online/[^/]+/invoices", 10, 30, 180},
    {"POST", "/sessions/online/[^/]+/close", 10, 30, 120},
    {"GET", "/sessions/[^/]+", 10, 120, 1200},
    {"GET", "/sessions/[^/]+/invoices", 10, 20, 200},
    {"GET", "/sessions/[^/]+/invoices/ksef/[^/]+/upo", 10, 120, 1200},
    {"GET", "/sessions/[^/]+/invoices/[^/]+/upo", 10, 120, 1200},
    {"GET", "/sessions/[^/]+/invoices/[^/]+", 30, 120, 1200},
    {"GET", "/invoices/ksef/[^/]+", 8, 16, 64},
    {"POST", "/invoices/query/metadata", 8, 16, 20},
};
// Used for paths without a row. Here the counter's name holds the full path, so each such path has
// its own allowance.
const RateLimit kOtherRoutesLimit{"*", "", 10, 30, 120};

// The limit entry of a request and its counter's name.
std::pair<const RateLimit*, std::string> rate_limit_of(const std::string& method, const std::string& sub) {
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> out;
        for (const auto& l : kProductionLimits) out.emplace_back(l.pattern);
        return out;
    }();
    for (size_t i = 0; i < patterns.size(); ++i)
        if (method == kProductionLimits[i].method && std::regex_match(sub, patterns[i]))
            return {&kProductionLimits[i], std::string(method) + " " + kProductionLimits[i].pattern};
    return {&kOtherRoutesLimit, method + " " + sub};
}

}  // namespace

// The server's whole state. wrap holds mu while a route runs, so routes and the helpers they call
// must not lock it again, nor call FakeKsef's locking methods: mu is not recursive and the thread
// would block itself.
struct FakeKsef::Impl {
    FakeKsefOptions options;
    std::filesystem::path data_dir;
    bool own_data_dir = false;
    std::unique_ptr<TestCa> ca;
    std::filesystem::path ca_file;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    // How many coming answers still get Connection: close. Atomic because the post-routing handler
    // runs after wrap has let go of mu.
    std::atomic<int> closing_answers{0};

    // token_key unwraps login tokens and symmetric_key unwraps session keys. expired_key is only
    // published: no route decrypts with it.
    PublishedKey token_key, symmetric_key, expired_key;

    mutable std::mutex mu;
    // Shared by three waits: sleeps cut short at shutdown, answers held back, and tests waiting
    // for held answers. So wake-ups use notify_all, and each wait has its own condition.
    std::condition_variable stop_cv;
    bool stopping = false;
    std::optional<Record> certificates_answer;
    std::map<std::string, FakeKsef::Challenge> challenges;
    std::map<std::string, AuthOperation> auth_ops;              // by reference
    std::map<std::string, std::string> auth_token_to_ref;        // authentication token -> reference
    std::map<std::string, std::string> access_tokens;            // access token -> auth reference
    std::map<std::string, std::string> refresh_tokens;           // refresh token -> auth reference
    std::map<std::string, Session> sessions;
    // push_back may move the elements, so an InvoiceState pointer is good only until the next
    // invoice is stored.
    std::vector<InvoiceState> invoices;                          // in arrival order
    // Gives its steps to invoices whose decrypted XML contains marker. times_left counts down to 1
    // and then jumps to -1, as 0 already stands for no limit.
    struct StatusRule {
        std::string marker;
        std::vector<StatusStep> steps;
        int times_left = 0;  // 0 = every send
    };
    std::vector<StatusRule> status_rules;
    bool production_limits = false;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> counted;  // by limit counter
    std::vector<std::string> retired_key_ids;
    std::vector<StatusStep> default_steps{StatusStep{}};
    std::vector<ScriptedResponse> scripted;
    std::vector<std::pair<std::string, int>> answer_delays;  // path pattern, milliseconds
    std::vector<std::string> held_paths;  // answers handled but held back (path patterns)
    int held_now = 0;                     // answers waiting to be released
    bool detect_duplicates = false;
    std::vector<LoggedRequest> log;
    int auth_pending_polls = 0;
    std::string upo_content_type = "application/xml";
    FakeKsef* owner = nullptr;

    // from and to are seconds relative to now, negative for the past, and go both into the
    // certificate and into the published dates. The certificate id is a hash of the DER bytes, the
    // key id a hash of the public key's PEM text; the routes compare the latter as plain text. ca
    // must exist already.
    PublishedKey make_key(const std::string& usage_name, Record usage, long from, long to) {
        CertSpec spec;
        spec.subject = {{"CN", "KSeF fake " + usage_name}, {"O", "Ministerstwo Finansow (fake)"}, {"C", "PL"}};
        spec.not_before_offset = from;
        spec.not_after_offset = to;
        PublishedKey k;
        k.cert = ca->issue(spec);
        k.private_key = crypto::read_pem_private_key(k.cert.key_pem);
        crypto::Bytes der(k.cert.cert_der.begin(), k.cert.cert_der.end());
        k.certificate_id = crypto::base64_encode(crypto::sha256(der));
        k.public_key_id = crypto::base64_encode(crypto::sha256(k.cert.public_key_pem));
        auto now = std::chrono::system_clock::now();
        k.entry = Record{{"certificate", crypto::base64_encode(der)},
                         {"certificateId", k.certificate_id},
                         {"publicKeyId", k.public_key_id},
                         {"validFrom", ksef_time(now + std::chrono::seconds(from))},
                         {"validTo", ksef_time(now + std::chrono::seconds(to))},
                         {"usage", usage}};
        return k;
    }

    // The expired entry stands first and lists both usages. A client that takes the first entry
    // with a fitting usage, without looking at its dates, ends up with a key that no route can
    // unwrap for.
    Record own_certificates() const {
        return Record::array({expired_key.entry, token_key.entry, symmetric_key.entry});
    }

    // ---------------------------------------------------------------- plumbing
    void answer_json(httplib::Response& res, int status, const Record& body) {
        res.status = status;
        res.set_content(to_compact(body), "application/json");
    }

    void answer_problem(httplib::Response& res, const httplib::Request& req, int status, const std::string& title,
                        const std::string& detail, std::vector<std::pair<int, std::string>> errors = {}) {
        res.status = status;
        res.set_content(to_compact(problem(status, title, detail, req.path, std::move(errors))),
                        "application/problem+json");
    }

    void bad_request(httplib::Response& res, const httplib::Request& req, int code, const std::string& text) {
        answer_problem(res, req, 400, "Bad Request", "Żądanie jest nieprawidłowe.", {{code, text}});
    }

    // Gives an empty text when the header is missing or has another scheme. Since no stored token
    // is empty, the lookups then fail and the route answers 401.
    static std::string bearer(const httplib::Request& req) {
        std::string h = req.get_header_value("Authorization");
        if (h.rfind("Bearer ", 0) != 0) return "";
        return h.substr(7);
    }

    // The auth operation behind an access token, or an answered 401.
    std::optional<std::string> require_access(const httplib::Request& req, httplib::Response& res) {
        // When this returns nullopt the 401 is already written, so the caller just returns.
        // validUntil is not looked at: an access token works until expire_access_tokens() drops
        // it.
        auto it = access_tokens.find(bearer(req));
        if (it == access_tokens.end()) {
            answer_problem(res, req, 401, "Unauthorized", "Brak lub nieprawidłowy token dostępu.");
            return std::nullopt;
        }
        return it->second;
    }

    // The value of the login's context, whatever its type. Ten zeros stand in when it is absent or
    // empty, so the numbers built from it keep their length.
    std::string nip_of(const std::string& auth_ref) {
        auto it = auth_ops.find(auth_ref);
        if (it == auth_ops.end()) return "0000000000";
        std::string v = text_of(it->second.context, "value");
        return v.empty() ? "0000000000" : v;
    }

    // Must be called without mu, which it takes itself; the wait lets go of it, so other requests
    // go on. Shutdown ends the sleep early, while a notification for held answers does not,
    // because the condition is checked again.
    void sleep_interruptibly(int ms) {
        std::unique_lock<std::mutex> lock(mu);
        stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }

    using RouteFn = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Every route goes through here: log, scripted answers and throttling, then the route itself.
    httplib::Server::Handler wrap(RouteFn fn) {
        // Routes run one at a time under mu, but the delays before them do not hold it. The log
        // entry is added at the end, when the status is known: the log is in order of completion,
        // and a held answer is not in it before its release.
        return [this, fn](const httplib::Request& req, httplib::Response& res) {
            LoggedRequest entry;
            entry.at = std::chrono::steady_clock::now();
            entry.method = req.method;
            entry.path = req.path;
            auto q = req.target.find('?');
            entry.query = q == std::string::npos ? "" : req.target.substr(q + 1);
            for (const auto& [k, v] : req.params) entry.params.emplace(k, v);
            for (const auto& [k, v] : req.headers) entry.headers.emplace(lower(k), v);
            entry.body = req.body;
            std::string sub = req.path.rfind("/v2", 0) == 0 ? req.path.substr(3) : req.path;

            std::optional<ScriptedResponse> scripted_answer;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The oldest rule that fits wins, not the most specific. It is copied before the
                // count goes down, because the erase destroys it and invalidates the iterator; for
                // the same reason the break must follow. A rule with times 0 is not counted down
                // and stays.
                for (auto it = scripted.begin(); it != scripted.end(); ++it) {
                    if ((it->method == "*" || it->method == req.method) && path_matches(it->path, sub)) {
                        scripted_answer = *it;
                        if (it->times > 0 && --it->times == 0) scripted.erase(it);
                        break;
                    }
                }
            }
            if (!scripted_answer) {
                std::lock_guard<std::mutex> lock(mu);
                if (auto wait = over_rate_limit(req.method, sub, entry.at)) {
                    ScriptedResponse r = too_many_requests(*wait);
                    scripted_answer = r;
                }
            }
            // The route does not run in this branch: a scripted 500 for a sent invoice leaves
            // nothing stored, and a scripted login answer creates no token.
            if (scripted_answer) {
                if (scripted_answer->delay_ms > 0) sleep_interruptibly(scripted_answer->delay_ms);
                res.status = scripted_answer->status;
                for (auto& [k, v] : scripted_answer->headers) res.set_header(k, v);
                // set_content would add a Content-Type header, so here the body is set directly.
                if (scripted_answer->omit_content_type) {
                    res.body = scripted_answer->body;
                } else {
                    res.set_content(scripted_answer->body, scripted_answer->content_type.c_str());
                }
            } else {
                // Of several matching delays the longest counts; they are not added up. The sleep
                // is done before the lock, so a slow path does not stop the others.
                int delay_ms = 0;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    for (const auto& [pattern, ms] : answer_delays)
                        if (path_matches(pattern, sub)) delay_ms = std::max(delay_ms, ms);
                }
                if (delay_ms > 0) sleep_interruptibly(delay_ms);
                std::unique_lock<std::mutex> lock(mu);
                try {
                    fn(req, res);
                } catch (const std::exception& e) {
                    answer_problem(res, req, 500, "Internal Server Error", std::string("fake KSeF: ") + e.what());
                }
                // Handled (an invoice is stored), but the answer waits until the test lets it go.
                bool hold = false;
                for (const auto& pattern : held_paths) hold = hold || path_matches(pattern, sub);
                if (hold) {
                    // The count goes up before the notification, since wait_for_held_answers
                    // checks it when woken. The wait releases mu, so the test and other requests
                    // can work while this answer is held; shutdown also ends it.
                    ++held_now;
                    stop_cv.notify_all();
                    stop_cv.wait(lock, [&] { return stopping || held_paths.empty(); });
                    --held_now;
                }
            }
            entry.status = res.status;
            // The lock of the branch above has ended with its block; otherwise this one would
            // block the thread for good.
            std::lock_guard<std::mutex> lock(mu);
            log.push_back(std::move(entry));
        };
    }

    // Seconds to wait when the request goes over a production limit (it is then not counted);
    // nullopt when it is within them (it is counted).
    std::optional<int> over_rate_limit(const std::string& method, const std::string& sub,
                                       std::chrono::steady_clock::time_point now) {
        // Called with mu held. Counts a request against sliding windows that end now, not against
        // fixed clock minutes. Old times stay in the list; the window test leaves them out, and
        // set_production_rate_limits clears them.
        if (!production_limits) return std::nullopt;
        auto [limit, counter] = rate_limit_of(method, sub);
        auto& times = counted[counter];
        using std::chrono::seconds;
        const std::pair<int, seconds> windows[] = {{limit->per_second, seconds(1)},
                                                   {limit->per_minute, seconds(60)},
                                                   {limit->per_hour, seconds(3600)}};
        std::optional<int> wait;
        for (const auto& [allowed, span] : windows) {
            if (allowed <= 0) continue;
            std::vector<std::chrono::steady_clock::time_point> inside;
            for (auto t : times)
                if (now - t < span) inside.push_back(t);
            if (static_cast<int>(inside.size()) < allowed) continue;
            // Room again when the oldest request that fills the window leaves it.
            auto frees = inside[inside.size() - static_cast<size_t>(allowed)] + span;
            // With 20 an hour allowed, 20 requests inside and the oldest made 600 s ago, the index
            // is 20 - 20 = 0, and that request leaves the window in 3000 s, which becomes the
            // wait.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(frees - now).count();
            // Rounded up to whole seconds and at least 1, as Retry-After has no fractions: 1 ms
            // gives 1, 1001 ms give 2. Rounding down would send the client back too early.
            int secs = static_cast<int>((ms + 999) / 1000);
            wait = std::max(wait.value_or(0), std::max(1, secs));
        }
        if (!wait) times.push_back(now);
        return wait;
    }

    static ScriptedResponse too_many_requests(int retry_after_seconds) {
        ScriptedResponse r;
        r.status = 429;
        r.headers = {{"Retry-After", std::to_string(retry_after_seconds)}};
        r.content_type = "application/problem+json";
        r.body = to_compact(Record{{"title", "Too Many Requests"},
                                   {"status", 429},
                                   {"detail", "Przekroczono limit żądań. Spróbuj ponownie po " +
                                                  std::to_string(retry_after_seconds) + " sekundach."}});
        return r;
    }

    // ---------------------------------------------------------------- authentication
    void route_challenge(const httplib::Request&, httplib::Response& res) {
        auto now = std::chrono::system_clock::now();
        FakeKsef::Challenge c;
        c.challenge = make_reference("CR");
        // Kept in whole milliseconds because the client must send this number back, encrypted
        // behind the token, and route_ksef_token compares it as text. The timestamp field is made
        // from the same value, so both fields name one instant.
        c.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        challenges[c.challenge] = c;
        answer_json(res, 200,
                    Record{{"challenge", c.challenge},
                           {"timestamp", ksef_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.timestamp_ms)))},
                           {"timestampMs", c.timestamp_ms},
                           {"clientIp", "127.0.0.1"}});
    }

    // Call with mu held. The challenge is marked used whatever becomes of the login, so after a
    // rejected token the client must ask for a new one. An unknown challenge and a used one give
    // the same nullopt.
    std::optional<FakeKsef::Challenge> consume_challenge_locked(const std::string& challenge) {
        auto it = challenges.find(challenge);
        if (it == challenges.end() || it->second.used) return std::nullopt;
        it->second.used = true;
        return it->second;
    }

    // Call with mu held. The answer looks the same for a good and a bad login; final_code and
    // details come out later, in route_auth_status. Both the token map and the answer are filled
    // before op is moved into auth_ops, as the move may empty its strings.
    Record start_auth_locked(const std::string& method, const Record& context, int final_code, std::string description,
                             std::vector<std::string> details) {
        AuthOperation op;
        op.reference = make_reference("AU");
        op.authentication_token = "auth-" + random_token();
        op.method = method;
        op.context = context;
        op.final_code = final_code;
        op.description = description.empty()
                             ? (final_code == 200 ? "Uwierzytelnianie zakończone sukcesem"
                                                  : "Uwierzytelnianie zakończone niepowodzeniem")
                             : description;
        op.details = std::move(details);
        op.start = ksef_time(std::chrono::system_clock::now());
        auth_token_to_ref[op.authentication_token] = op.reference;
        Record answer{{"referenceNumber", op.reference},
                      {"authenticationToken",
                       {{"token", op.authentication_token},
                        {"validUntil", ksef_time(std::chrono::system_clock::now() + std::chrono::hours(1))}}}};
        auth_ops[op.reference] = std::move(op);
        return answer;
    }

    // Token road: the challenge must be ours and unused; the token must decrypt with the
    // KsefTokenEncryption key to "token|timestampMs" of that challenge.
    void route_ksef_token(const httplib::Request& req, httplib::Response& res) {
        // Malformed requests get a 400, but a wrong token does not: the answer is a 202 and the
        // failure, code 450, shows up when the client polls the status.
        Record body = try_parse_json(req.body);
        if (body.is_discarded() || !body.is_object() || !body.contains("challenge") || !body.contains("encryptedToken") ||
            !body.contains("contextIdentifier") || !body["contextIdentifier"].is_object()) {
            return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        }
        // The key id is optional. If it is sent, it must name the current token key, so after a
        // rotation the old id is refused even before decryption.
        if (body.contains("publicKeyId") && text_of(body, "publicKeyId") != token_key.public_key_id) {
            return bad_request(res, req, 21470,
                               "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.");
        }
        auto challenge = consume_challenge_locked(text_of(body, "challenge"));
        if (!challenge) return bad_request(res, req, 21111, "Nieprawidłowe wyzwanie autoryzacyjne.");

        int code = 200;
        std::vector<std::string> details;
        try {
            crypto::Bytes plain = crypto::rsa_oaep_sha256_decrypt(token_key.private_key,
                                                                  crypto::base64_decode(text_of(body, "encryptedToken")));
            std::string text = crypto::to_string(plain);
            // Splits at the last bar, as the token may contain bars itself: "a|b|1700000000000"
            // gives the token "a|b" and the stamp "1700000000000". Without a bar both stay empty
            // and the token is refused.
            auto bar = text.rfind('|');
            std::string token = bar == std::string::npos ? "" : text.substr(0, bar);
            std::string stamp = bar == std::string::npos ? "" : text.substr(bar + 1);
            // An empty accepted_tokens list admits any token that is not empty.
            bool token_ok = !token.empty() &&
                            (options.accepted_tokens.empty() ||
                             std::find(options.accepted_tokens.begin(), options.accepted_tokens.end(), token) !=
                                 options.accepted_tokens.end());
            if (!token_ok) {
                code = 450;
                details.push_back("Nieprawidłowy token");
            } else if (stamp != std::to_string(challenge->timestamp_ms)) {
                code = 450;
                details.push_back("Nieprawidłowy czas tokena");
            }
        } catch (const std::exception&) {
            code = 450;
            details.push_back("Nieprawidłowy token");
        }
        answer_json(res, 202,
                    start_auth_locked("Token", body["contextIdentifier"], code,
                                      code == 200 ? "" : "Uwierzytelnianie zakończone niepowodzeniem z powodu błędnego tokenu",
                                      details));
    }

    // XAdES road: the signed AuthTokenRequest is verified independently of the program's signer
    // (both references, the signature, SigningCertificateV2, no SHA-1); then the request must
    // follow KSeF's schema and carry a challenge the fake issued and nobody used yet.
    void route_xades_signature(const httplib::Request& req, httplib::Response& res) {
        // The signature is checked first and the challenge used up last, so a document refused for
        // its signature or form leaves its challenge usable.
        XadesVerification v = verify_auth_token_request(req.body);
        if (!v.ok) return bad_request(res, req, v.code, v.error);
        static const std::regex challenge_form(R"(\d{8}-CR-[A-F0-9]{10}-[A-F0-9]{10}-[A-F0-9]{2})");
        // Ten digits: the first is not 0 and the second and third are not both 0, so 1010000000
        // fits and 1000000000 does not.
        static const std::regex nip_form(R"([1-9]((\d[1-9])|([1-9]\d))\d{7})");
        if (!std::regex_match(v.challenge, challenge_form) || !std::regex_match(v.nip, nip_form) ||
            (v.subject_type != "certificateSubject" && v.subject_type != "certificateFingerprint"))
            return bad_request(res, req, 21401, "Dokument nie jest zgodny ze schemą (xsd).");
        if (!consume_challenge_locked(v.challenge))
            return bad_request(res, req, 21111, "Nieprawidłowe wyzwanie autoryzacyjne.");
        // The signature has passed by now, so this operation ends in 200, unlike a token login,
        // which may still fail.
        answer_json(res, 202, start_auth_locked("QualifiedSignature", Record{{"type", "Nip"}, {"value", v.nip}}, 200, "", {}));
    }

    // Expects the authentication token of a login, not an access token. The pointer goes into a
    // std::map, whose entries keep their place when others are added.
    AuthOperation* auth_by_token(const httplib::Request& req) {
        auto it = auth_token_to_ref.find(bearer(req));
        if (it == auth_token_to_ref.end()) return nullptr;
        return &auth_ops[it->second];
    }

    void route_auth_status(const httplib::Request& req, httplib::Response& res) {
        AuthOperation* op = auth_by_token(req);
        if (!op) return answer_problem(res, req, 401, "Unauthorized", "Nieprawidłowy token uwierzytelniający.");
        if (op->reference != std::string(req.matches[1]))
            return answer_problem(res, req, 403, "Forbidden", "Token nie dotyczy tej operacji uwierzytelnienia.");
        Record status;
        // Compared before polls goes up: with auth_pending_polls = 2 the first two queries answer
        // 100 and the third gives the final code.
        if (op->polls < auth_pending_polls) {
            status = {{"code", 100}, {"description", "Uwierzytelnianie w toku"}};
        } else {
            status = {{"code", op->final_code}, {"description", op->description}};
            if (!op->details.empty()) status["details"] = op->details;
        }
        ++op->polls;
        answer_json(res, 200,
                    Record{{"startDate", op->start},
                           {"authenticationMethod", op->method},
                           {"authenticationMethodInfo",
                            {{"category", op->method == "Token" ? "Token" : "XadesSignature"},
                             {"code", op->method == "Token" ? "token.ksef" : "xades.qualified"},
                             {"displayName", op->method}}},
                           {"status", status}});
    }

    // Puts both tokens in the maps under the login's reference, which is how later requests find
    // their NIP. The validity times are only told to the client; no route compares them with the
    // clock.
    Record issue_access(const std::string& auth_ref) {
        std::string access = "acc-" + random_token();
        std::string refresh = "ref-" + random_token();
        access_tokens[access] = auth_ref;
        refresh_tokens[refresh] = auth_ref;
        auto now = std::chrono::system_clock::now();
        return Record{{"accessToken", {{"token", access}, {"validUntil", ksef_time(now + std::chrono::minutes(15))}}},
                      {"refreshToken", {{"token", refresh}, {"validUntil", ksef_time(now + std::chrono::hours(24 * 7))}}}};
    }

    void route_redeem(const httplib::Request& req, httplib::Response& res) {
        AuthOperation* op = auth_by_token(req);
        if (!op) return answer_problem(res, req, 401, "Unauthorized", "Nieprawidłowy token uwierzytelniający.");
        // The final status must have been fetched at least once. With 2 pending polls the final
        // answer is query 3, which lifts polls to 3; at 2 or less the login still counts as
        // unfinished. Even with no pending polls one status query is needed.
        if (op->polls <= auth_pending_polls || op->final_code != 200)
            return bad_request(res, req, 21301, "Brak autoryzacji. Uwierzytelnianie nie zostało zakończone.");
        if (op->redeemed) return bad_request(res, req, 21301, "Token został już pobrany.");
        op->redeemed = true;
        answer_json(res, 200, issue_access(op->reference));
    }

    void route_refresh(const httplib::Request& req, httplib::Response& res) {
        auto it = refresh_tokens.find(bearer(req));
        if (it == refresh_tokens.end()) return answer_problem(res, req, 401, "Unauthorized", "Nieprawidłowy refresh token.");
        Record fresh = issue_access(it->second);
        answer_json(res, 200, Record{{"accessToken", fresh["accessToken"]}});
    }

    void route_public_keys(const httplib::Request&, httplib::Response& res) {
        answer_json(res, 200, certificates_answer ? *certificates_answer : own_certificates());
    }

    // ---------------------------------------------------------------- sessions
    void route_open_session(const httplib::Request& req, httplib::Response& res) {
        auto auth = require_access(req, res);
        if (!auth) return;
        Record body = try_parse_json(req.body);
        if (body.is_discarded() || !body.is_object() || !body.contains("formCode") || !body.contains("encryption"))
            return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        const Record& form = body["formCode"];
        if (text_of(form, "systemCode") != "FA (3)" || text_of(form, "schemaVersion") != "1-0E" || text_of(form, "value") != "FA")
            return bad_request(res, req, 21405, "Wskazany kod formularza nie jest wspierany.");
        const Record& enc = body["encryption"];
        if (enc.contains("publicKeyId") && text_of(enc, "publicKeyId") != symmetric_key.public_key_id)
            return bad_request(res, req, 21470,
                               "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.");
        Session s;
        try {
            s.key = crypto::rsa_oaep_sha256_decrypt(symmetric_key.private_key,
                                                    crypto::base64_decode(text_of(enc, "encryptedSymmetricKey")));
            s.iv = crypto::base64_decode(text_of(enc, "initializationVector"));
        } catch (const std::exception&) {
            // A key wrapped with another certificate (e.g. the token one) does not unwrap.
            return bad_request(res, req, 21470,
                               "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.");
        }
        // 32 bytes for AES-256 and 16 for the CBC block. Checked when the session opens, so a
        // later decryption failure points to the content and not to these sizes.
        if (s.key.size() != 32 || s.iv.size() != 16)
            return bad_request(res, req, 21405, "Nieprawidłowa długość klucza symetrycznego lub wektora inicjalizującego.");
        s.reference = make_reference("SO");
        s.nip = nip_of(*auth);
        s.created = ksef_time(std::chrono::system_clock::now());
        std::string ref = s.reference;
        sessions[ref] = std::move(s);
        answer_json(res, 201,
                    Record{{"referenceNumber", ref},
                           {"validUntil", ksef_time(std::chrono::system_clock::now() + std::chrono::hours(12))}});
    }

    // Reads the first captured path segment. On nullptr the 400 has been written and the caller
    // only returns.
    Session* find_session(const httplib::Request& req, httplib::Response& res) {
        auto it = sessions.find(req.matches[1]);
        if (it == sessions.end()) {
            bad_request(res, req, 21173, "Brak sesji o wskazanym numerze referencyjnym.");
            return nullptr;
        }
        return &it->second;
    }

    // The first rule added that fits and is not used up wins; without one the default sequence
    // applies. With times_left 2 the first call leaves 1, the second sets -1. A call can use up a
    // rule, so there must be just one for a sent invoice.
    std::vector<StatusStep> steps_for(const std::string& xml) {
        for (auto& rule : status_rules) {
            if (xml.find(rule.marker) == std::string::npos || rule.times_left < 0) continue;
            if (rule.times_left > 0 && --rule.times_left == 0) rule.times_left = -1;  // used up
            return rule.steps;
        }
        return default_steps;
    }

    // Checks go from the outside in: fields, size and hash of the encrypted bytes, then
    // decryption, then size and hash of the plain XML. Content that does not decrypt is accepted
    // with a 202 and fails later with status 435.
    void route_send_invoice(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        Session* s = find_session(req, res);
        if (!s) return;
        if (s->closed) return bad_request(res, req, 21180, "Status sesji nie pozwala na wykonanie operacji.");
        Record body = try_parse_json(req.body);
        static const char* required[] = {"invoiceHash", "invoiceSize", "encryptedInvoiceHash", "encryptedInvoiceSize",
                                         "encryptedInvoiceContent"};
        if (body.is_discarded() || !body.is_object())
            return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        for (auto* k : required)
            if (!body.contains(k)) return bad_request(res, req, 21405, std::string("Brak pola ") + k + ".");
        crypto::Bytes cipher;
        try {
            cipher = crypto::base64_decode(text_of(body, "encryptedInvoiceContent"));
        } catch (const std::exception&) {
            return bad_request(res, req, 21405, "Treść faktury nie jest poprawnym Base64.");
        }
        // The type is tested first, since get would throw on a text or null and the client would
        // see a 500 instead of a 400.
        if (!body["encryptedInvoiceSize"].is_number_integer() ||
            body["encryptedInvoiceSize"].get<long long>() != static_cast<long long>(cipher.size()))
            return bad_request(res, req, 21402, "Nieprawidłowy rozmiar pliku.");
        if (text_of(body, "encryptedInvoiceHash") != crypto::base64_encode(crypto::sha256(cipher)))
            return bad_request(res, req, 21403, "Nieprawidłowy skrót pliku.");

        InvoiceState inv;
        inv.data.session_reference = s->reference;
        inv.data.invoice_reference = make_reference("EE");
        inv.data.offline_mode = body.value("offlineMode", false);
        inv.ordinal = ++s->invoice_count;
        inv.invoicing_date = ksef_time(std::chrono::system_clock::now());
        try {
            crypto::Bytes plain = crypto::aes256_cbc_decrypt(cipher, s->key, s->iv);
            inv.data.xml = crypto::to_string(plain);
            inv.data.decrypted = true;
        } catch (const std::exception&) {
            inv.data.decrypted = false;
        }
        if (inv.data.decrypted) {
            if (!body["invoiceSize"].is_number_integer() ||
                body["invoiceSize"].get<long long>() != static_cast<long long>(inv.data.xml.size()))
                return bad_request(res, req, 21402, "Nieprawidłowy rozmiar pliku.");
            inv.data.invoice_hash = crypto::base64_encode(crypto::sha256(inv.data.xml));
            if (text_of(body, "invoiceHash") != inv.data.invoice_hash)
                return bad_request(res, req, 21403, "Nieprawidłowy skrót pliku.");
            inv.steps = steps_for(inv.data.xml);
            if (detect_duplicates)
                if (InvoiceState* first = accepted_original(inv.data.xml)) {
                    // The duplicate's answer quotes the original's number, so the original gets it
                    // now even if its own status query has not come to 200 yet.
                    accept(*first, s->nip);
                    StatusStep duplicate{440};
                    duplicate.extensions = Record{{"originalSessionReferenceNumber", first->data.session_reference},
                                                  {"originalKsefNumber", first->data.ksef_number}};
                    // Replaces what steps_for chose, so a scripted sequence has no effect on a
                    // duplicate. As it ends in 440, a third copy refers to the first invoice and
                    // not to this one.
                    inv.steps = {duplicate};
                    inv.data.duplicate = true;
                }
        } else {
            inv.data.invoice_hash = text_of(body, "invoiceHash");
            inv.steps = {StatusStep{435}};
        }
        std::string ref = inv.data.invoice_reference;
        invoices.push_back(std::move(inv));
        answer_json(res, 202, Record{{"referenceNumber", ref}});
    }

    // KSeF's duplicate rule: an earlier invoice with the same seller NIP, RodzajFaktury and P_2
    // that KSeF accepted (or will accept: its status sequence ends in 200).
    InvoiceState* accepted_original(const std::string& xml) {
        // Joins the three fields with bars, such as 1000001111||FZ/1/2025 for a seeded invoice,
        // which has no RodzajFaktury. An absent field counts as empty and matches another absent
        // one.
        auto key = [](const std::string& x) {
            return xml_field(x, "NIP") + "|" + xml_field(x, "RodzajFaktury") + "|" + xml_field(x, "P_2");
        };
        const std::string wanted = key(xml);
        for (auto& earlier : invoices)
            if (earlier.data.decrypted && !earlier.steps.empty() && earlier.steps.back().code == 200 &&
                key(earlier.data.xml) == wanted)
                return &earlier;
        return nullptr;
    }

    void route_close_session(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        Session* s = find_session(req, res);
        if (!s) return;
        // Closing twice gives 204 both times. Sending is refused from now on, while status, UPO
        // and listing still answer for the session.
        s->closed = true;
        res.status = 204;
    }

    void route_session_status(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        Session* s = find_session(req, res);
        if (!s) return;
        int ok = 0, failed = 0;
        for (auto& inv : invoices) {
            if (inv.data.session_reference != s->reference || !inv.started) continue;
            int code = inv.steps[std::min(inv.step, inv.steps.size()) - 1].code;
            // A step still in progress, such as 100 or 150, counts neither as good nor as failed,
            // so the two sums can stay below invoiceCount.
            if (code == 200) ++ok;
            else if (code >= 400) ++failed;
        }
        Record status = s->closed ? Record{{"code", 170}, {"description", "Sesja interaktywna zamknięta"}}
                                  : Record{{"code", 100}, {"description", "Sesja interaktywna otwarta"}};
        answer_json(res, 200,
                    Record{{"status", status},
                           {"dateCreated", s->created},
                           {"dateUpdated", ksef_time(std::chrono::system_clock::now())},
                           {"invoiceCount", s->invoice_count},
                           {"successfulInvoiceCount", ok},
                           {"failedInvoiceCount", failed}});
    }

    InvoiceState* find_invoice(const std::string& session_ref, const std::string& invoice_ref) {
        for (auto& inv : invoices)
            if (inv.data.session_reference == session_ref && inv.data.invoice_reference == invoice_ref) return &inv;
        return nullptr;
    }

    // Invoices without a number hold an empty text; the guard stops an empty query from hitting
    // one of them.
    InvoiceState* find_by_ksef_number(const std::string& number) {
        for (auto& inv : invoices)
            if (!number.empty() && inv.data.ksef_number == number) return &inv;
        return nullptr;
    }

    // Does its work once: a second call returns at the number check, so repeated status queries
    // show the same number, date and metadata. The metadata comes last, as it copies the number
    // and the acquisition date.
    void accept(InvoiceState& inv, const std::string& nip) {
        if (!inv.data.ksef_number.empty()) return;
        std::string seller = xml_field(inv.data.xml, "NIP");
        if (seller.size() != 10) seller = nip;
        inv.data.ksef_number = FakeKsef::make_ksef_number(seller);
        inv.acquisition_date = ksef_time(std::chrono::system_clock::now());
        inv.data.metadata = metadata_for(inv, seller);
    }

    // Reads amounts and names out of the XML; the first Nazwa is taken as the seller's. The buyer
    // is filled with zeros, and a Subject2 query under the strict rules compares that field, so
    // seed_purchase_invoices and add_invoice's metadata argument put the buyer in afterwards.
    Record metadata_for(const InvoiceState& inv, const std::string& seller) {
        // Turns "101.00" into 101.0; an absent field or text that is no number gives 0.0 instead
        // of failing the whole request.
        auto number_or = [](const std::string& s) -> Record {
            if (s.empty()) return 0.0;
            try {
                return std::stod(s);
            } catch (...) {
                return 0.0;
            }
        };
        return Record{{"ksefNumber", inv.data.ksef_number},
                      {"invoiceNumber", xml_field(inv.data.xml, "P_2")},
                      {"issueDate", xml_field(inv.data.xml, "P_1")},
                      {"invoicingDate", inv.invoicing_date},
                      {"acquisitionDate", inv.acquisition_date},
                      {"permanentStorageDate", inv.acquisition_date},
                      {"seller", {{"nip", seller}, {"name", xml_field(inv.data.xml, "Nazwa")}}},
                      {"buyer", {{"identifier", {{"type", "Nip"}, {"value", "0000000000"}}}, {"name", ""}}},
                      {"netAmount", number_or(xml_field(inv.data.xml, "P_13_1"))},
                      {"grossAmount", number_or(xml_field(inv.data.xml, "P_15"))},
                      {"vatAmount", number_or(xml_field(inv.data.xml, "P_14_1"))},
                      {"currency", xml_field(inv.data.xml, "KodWaluty").empty() ? "PLN" : xml_field(inv.data.xml, "KodWaluty")},
                      {"invoicingMode", inv.data.offline_mode ? "Offline" : "Online"},
                      {"invoiceType", "Vat"},
                      {"formCode", {{"systemCode", "FA (3)"}, {"schemaVersion", "1-0E"}, {"value", "FA"}}},
                      {"isSelfInvoicing", false},
                      {"hasAttachment", false},
                      {"invoiceHash", inv.data.invoice_hash}};
    }

    void route_invoice_status(const httplib::Request& req, httplib::Response& res) {
        auto auth = require_access(req, res);
        if (!auth) return;
        Session* s = find_session(req, res);
        if (!s) return;
        InvoiceState* inv = find_invoice(s->reference, req.matches[2]);
        if (!inv) return bad_request(res, req, 21178, "Nie znaleziono faktury o podanym numerze referencyjnym.");
        inv->started = true;
        // The step is chosen before the count moves on and sticks at the last one: for steps 100,
        // 150, 200 four queries answer 100, 150, 200, 200.
        size_t idx = std::min(inv->step, inv->steps.size() - 1);
        if (inv->step < inv->steps.size()) ++inv->step;
        answer_json(res, 200, invoice_status_answer(*inv, *s, idx));
    }

    // The session's invoices in arrival order, each as its status query would answer now (the
    // status sequence is not moved on); pageSize 10..1000 (10 by default), further pages through
    // the continuation token the previous page gave, as the x-continuation-token header.
    void route_session_invoices(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        Session* s = find_session(req, res);
        if (!s) return;
        long long size = 10;
        try {
            if (req.has_param("pageSize")) size = std::stoll(req.get_param_value("pageSize"));
        } catch (const std::exception&) {
            return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        }
        if (size < 10 || size > 1000) return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        size_t from = 0;
        const std::string token = req.get_header_value("x-continuation-token");
        if (!token.empty()) {
            // The token names its session, so one taken from another session's list is refused.
            // What follows the prefix is the index of the next invoice.
            const std::string prefix = "page-" + s->reference + "-";
            if (token.rfind(prefix, 0) != 0) return bad_request(res, req, 21418, "Przekazany token kontynuacji ma nieprawidłowy format.");
            try {
                from = std::stoull(token.substr(prefix.size()));
            } catch (const std::exception&) {
                return bad_request(res, req, 21418, "Przekazany token kontynuacji ma nieprawidłowy format.");
            }
        }
        std::vector<InvoiceState*> own;
        for (auto& inv : invoices)
            if (inv.data.session_reference == s->reference) own.push_back(&inv);
        Record page = Record::array();
        size_t i = from;
        for (; i < own.size() && i < from + static_cast<size_t>(size); ++i) {
            InvoiceState& inv = *own[i];
            inv.started = true;
            // An invoice not queried yet shows its first step; otherwise the step last given out,
            // so after one query the index is 1 - 1 = 0. step itself stays as it is.
            page.push_back(invoice_status_answer(inv, *s, inv.step == 0 ? 0 : std::min(inv.step, inv.steps.size()) - 1));
        }
        Record body{{"invoices", page}};
        // With 25 invoices and pages of 10 the tokens end in 10 and 20, and the third page has
        // none, which ends the client's loop.
        if (i < own.size()) body["continuationToken"] = "page-" + s->reference + "-" + std::to_string(i);
        answer_json(res, 200, body);
    }

    // idx must be below steps.size(). Shared by the single status route and the list, so both
    // describe an invoice alike. Producing a 200 has a side effect: accept() gives the invoice its
    // number at that moment, unless it has one.
    Record invoice_status_answer(InvoiceState& inv_ref, const Session& session, size_t idx) {
        InvoiceState* inv = &inv_ref;
        const Session* s = &session;
        const StatusStep& st = inv->steps[idx];
        Record status{{"code", st.code}, {"description", st.description.empty() ? default_description(st.code) : st.description}};
        Record answer{{"ordinalNumber", inv->ordinal},
                      {"referenceNumber", inv->data.invoice_reference},
                      {"invoiceHash", inv->data.invoice_hash},
                      {"invoicingDate", inv->invoicing_date}};
        std::string invoice_number = xml_field(inv->data.xml, "P_2");
        if (!invoice_number.empty()) answer["invoiceNumber"] = invoice_number;
        if (st.code == 200) {
            accept(*inv, s->nip);
            answer["ksefNumber"] = inv->data.ksef_number;
            answer["acquisitionDate"] = inv->acquisition_date;
            answer["upoDownloadUrl"] = "https://127.0.0.1:" + std::to_string(port) + "/storage/upo/" +
                                       inv->data.invoice_reference + ".xml";
        }
        if (!st.details.empty()) status["details"] = st.details;
        // With duplicate detection the step brings the original's references along. A scripted 440
        // without them gets made-up ones, drawn anew at each query, so a test must not expect two
        // answers to agree.
        if (st.code == 440) {
            Record ext = st.extensions;
            if (!ext.is_object() || ext.empty()) {
                std::string seller = xml_field(inv->data.xml, "NIP");
                ext = Record{{"originalSessionReferenceNumber", make_reference("SO")},
                             {"originalKsefNumber", FakeKsef::make_ksef_number(seller.size() == 10 ? seller : s->nip)}};
            }
            if (st.details.empty())
                status["details"] = Record::array(
                    {"Duplikat faktury. Faktura o numerze KSeF: " + text_of(ext, "originalKsefNumber") +
                     " została już prawidłowo przesłana do systemu w sesji: " + text_of(ext, "originalSessionReferenceNumber")});
            status["extensions"] = ext;
        } else if (st.extensions.is_object() && !st.extensions.empty()) {
            status["extensions"] = st.extensions;
        }
        answer["status"] = status;
        return answer;
    }

    std::string upo_xml(const InvoiceState& inv, const std::string& nip) {
        std::string seller = xml_field(inv.data.xml, "NIP");
        if (seller.size() != 10) seller = nip;
        std::string issue = xml_field(inv.data.xml, "P_1");
        return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
               "<Potwierdzenie xmlns=\"http://upo.schematy.mf.gov.pl/KSeF/v4-3\">\n"
               "\t<NazwaPodmiotuPrzyjmujacego>Ministerstwo Finansów - środowisko testowe (TE)</NazwaPodmiotuPrzyjmujacego>\n"
               "\t<NumerReferencyjnySesji>" + inv.data.session_reference + "</NumerReferencyjnySesji>\n"
               "\t<Uwierzytelnienie>\n\t\t<IdKontekstu>\n\t\t\t<Nip>" + nip + "</Nip>\n\t\t</IdKontekstu>\n"
               "\t\t<SkrotDokumentuUwierzytelniajacego>" + crypto::base64_encode(crypto::sha256(inv.data.session_reference)) +
               "</SkrotDokumentuUwierzytelniajacego>\n\t</Uwierzytelnienie>\n"
               "\t<NazwaStrukturyLogicznej>Schemat_FA(3)_v1-0E.xsd</NazwaStrukturyLogicznej>\n"
               "\t<KodFormularza>FA (3)</KodFormularza>\n"
               "\t<Dokument>\n"
               "\t\t<NipSprzedawcy>" + xml_escape(seller) + "</NipSprzedawcy>\n"
               "\t\t<NumerKSeFDokumentu>" + inv.data.ksef_number + "</NumerKSeFDokumentu>\n"
               "\t\t<NumerFaktury>" + xml_escape(xml_field(inv.data.xml, "P_2")) + "</NumerFaktury>\n"
               "\t\t<DataWystawieniaFaktury>" + xml_escape(issue) + "</DataWystawieniaFaktury>\n"
               "\t\t<DataPrzeslaniaDokumentu>" + inv.invoicing_date + "</DataPrzeslaniaDokumentu>\n"
               "\t\t<DataNadaniaNumeruKSeF>" + inv.acquisition_date + "</DataNadaniaNumeruKSeF>\n"
               "\t\t<SkrotDokumentu>" + inv.data.invoice_hash + "</SkrotDokumentu>\n"
               "\t\t<TrybWysylki>" + (inv.data.offline_mode ? "Offline" : "Online") + "</TrybWysylki>\n"
               "\t</Dokument>\n"
               "</Potwierdzenie>\n";
    }

    // A nullptr and an invoice without a number get the same 404, so a client that asks before the
    // status has reached 200 can simply try again.
    void answer_upo(const httplib::Request& req, httplib::Response& res, InvoiceState* inv, const Session& s) {
        if (!inv || inv->data.ksef_number.empty())
            return answer_problem(res, req, 404, "Not Found", "UPO dla wskazanej faktury nie jest dostępne.");
        std::string xml = upo_xml(*inv, s.nip);
        res.status = 200;
        res.set_header("x-ms-meta-hash", crypto::base64_encode(crypto::sha256(xml)));
        res.set_content(xml, upo_content_type.c_str());
    }

    void route_upo(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        Session* s = find_session(req, res);
        if (!s) return;
        answer_upo(req, res, find_invoice(s->reference, req.matches[2]), *s);
    }

    void route_upo_by_ksef(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        Session* s = find_session(req, res);
        if (!s) return;
        InvoiceState* inv = find_by_ksef_number(req.matches[2]);
        if (inv && inv->data.session_reference != s->reference) inv = nullptr;
        answer_upo(req, res, inv, *s);
    }

    // ---------------------------------------------------------------- repository
    void route_download(const httplib::Request& req, httplib::Response& res) {
        if (!require_access(req, res)) return;
        InvoiceState* inv = find_by_ksef_number(req.matches[1]);
        if (!inv) return bad_request(res, req, 21164, "Faktura o podanym identyfikatorze nie istnieje.");
        res.status = 200;
        res.set_header("x-ms-meta-hash", inv->data.invoice_hash);
        res.set_content(inv->data.xml, "application/xml");
    }

    // pageOffset (from 0) and pageSize (10..250) of a metadata query; false after a 400 answer.
    bool read_paging(const httplib::Request& req, httplib::Response& res, long long& offset, long long& size) {
        // offset and size keep the caller's defaults when a parameter is missing, so they must be
        // set before the call. A text that is no number ends as a 400.
        try {
            if (req.has_param("pageOffset")) offset = std::stoll(req.get_param_value("pageOffset"));
            if (req.has_param("pageSize")) size = std::stoll(req.get_param_value("pageSize"));
        } catch (const std::exception&) {
            bad_request(res, req, 21405, "Nieprawidłowe parametry stronicowania.");
            return false;
        }
        if (offset < 0 || size < 10 || size > 250) {
            bad_request(res, req, 21405, "Nieprawidłowe parametry stronicowania.");
            return false;
        }
        return true;
    }

    void route_metadata(const httplib::Request& req, httplib::Response& res) {
        // The strict rules take over once purchase invoices were seeded or a test switched them
        // on. What follows is the lenient form: it looks only at paging and order and ignores the
        // filters in the body.
        if (real_metadata_rules) return route_metadata_real(req, res);
        if (!require_access(req, res)) return;
        Record body = try_parse_json(req.body);
        if (body.is_discarded() || !body.is_object()) return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        long long offset = 0, size = 10;
        if (!read_paging(req, res, offset, size)) return;
        std::string order = req.has_param("sortOrder") ? req.get_param_value("sortOrder") : "Asc";
        std::vector<Record> all;
        for (auto& inv : invoices)
            if (!inv.data.ksef_number.empty()) all.push_back(inv.data.metadata);
        if (order == "Desc") std::reverse(all.begin(), all.end());
        Record page = Record::array();
        // pageOffset counts pages, not invoices: offset 2 with size 10 starts at index 20. A page
        // past the end comes back empty.
        size_t begin = static_cast<size_t>(offset * size);
        for (size_t i = begin; i < all.size() && i < begin + static_cast<size_t>(size); ++i) page.push_back(all[i]);
        bool more = begin + static_cast<size_t>(size) < all.size();
        answer_json(res, 200, Record{{"hasMore", more}, {"isTruncated", false}, {"permanentStorageHwmDate", ksef_time(std::chrono::system_clock::now())}, {"invoices", page}});
    }

    void route_unknown(const httplib::Request& req, httplib::Response& res) {
        answer_problem(res, req, 404, "Not Found", "Nieznany zasób fałszywego KSeF: " + req.path);
    }

    void install_routes() {
        auto& s = *server;
        auto bind = [this](void (Impl::*fn)(const httplib::Request&, httplib::Response&)) {
            return wrap([this, fn](const httplib::Request& q, httplib::Response& r) { (this->*fn)(q, r); });
        };
        const std::string seg = "([^/]+)";
        s.Post("/v2/auth/challenge", bind(&Impl::route_challenge));
        s.Post("/v2/auth/ksef-token", bind(&Impl::route_ksef_token));
        s.Post("/v2/auth/xades-signature", bind(&Impl::route_xades_signature));
        s.Post("/v2/auth/token/redeem", bind(&Impl::route_redeem));
        s.Post("/v2/auth/token/refresh", bind(&Impl::route_refresh));
        s.Get("/v2/auth/" + seg, bind(&Impl::route_auth_status));
        s.Get("/v2/security/public-key-certificates", bind(&Impl::route_public_keys));
        s.Post("/v2/sessions/online", bind(&Impl::route_open_session));
        s.Post("/v2/sessions/online/" + seg + "/invoices", bind(&Impl::route_send_invoice));
        s.Post("/v2/sessions/online/" + seg + "/close", bind(&Impl::route_close_session));
        s.Get("/v2/sessions/" + seg, bind(&Impl::route_session_status));
        s.Get("/v2/sessions/" + seg + "/invoices", bind(&Impl::route_session_invoices));
        s.Get("/v2/sessions/" + seg + "/invoices/ksef/" + seg + "/upo", bind(&Impl::route_upo_by_ksef));
        s.Get("/v2/sessions/" + seg + "/invoices/" + seg + "/upo", bind(&Impl::route_upo));
        s.Get("/v2/sessions/" + seg + "/invoices/" + seg, bind(&Impl::route_invoice_status));
        s.Get("/v2/invoices/ksef/" + seg, bind(&Impl::route_download));
        s.Post("/v2/invoices/query/metadata", bind(&Impl::route_metadata));
        // httplib takes the first registered pattern that fits, so these must come last or they
        // would swallow the routes above. Unknown paths go through wrap too, so they are logged
        // and can be scripted.
        s.Get(".*", bind(&Impl::route_unknown));
        s.Post(".*", bind(&Impl::route_unknown));
        s.Put(".*", bind(&Impl::route_unknown));
        s.Delete(".*", bind(&Impl::route_unknown));
    }

    // ---------------------------------------------------------------- purchase-invoice downloads
    bool real_metadata_rules = false;
    // 0 means no cap. Otherwise queries show at most this many of the matching records and report
    // isTruncated.
    int metadata_record_cap = 0;

    static const date::time_zone* warsaw() { return date::locate_zone("Europe/Warsaw"); }

    // A KSeF date-time: "Z", an explicit offset, or none (Europe/Warsaw wall time); a bare date
    // is its Warsaw midnight.
    static std::optional<std::chrono::sys_seconds> read_ksef_instant(std::string text) {
        if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text = text.substr(0, text.size() - 1) + "+00:00";
        auto dt = velk::time::read_iso_datetime(text);
        if (!dt) return std::nullopt;
        auto local = std::chrono::floor<std::chrono::seconds>(dt->local);
        if (dt->offset)
            return std::chrono::sys_seconds((local - std::chrono::floor<std::chrono::seconds>(*dt->offset)).time_since_epoch());
        // In October 02:30 happens twice; the earliest reading, summer time, is taken. Without a
        // choice make_zoned would throw for such a time and for one skipped in March.
        return date::make_zoned(warsaw(), local, date::choose::earliest).get_sys_time();
    }

    // Adds calendar months and cuts the day to the length of the target month: 30 November 2024
    // plus 3 months is 28 February 2025. The time of day is added back at the end.
    static std::chrono::sys_seconds add_months_utc(std::chrono::sys_seconds t, int months) {
        auto days = date::floor<date::days>(t);
        date::year_month_day ymd(days);
        auto ym = date::year_month(ymd.year(), ymd.month()) + date::months(months);
        auto last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month())).day();
        return date::sys_days(date::year_month_day(ym.year(), ym.month(), std::min(ymd.day(), last))) + (t - days);
    }

    // The same by the Warsaw clock: midnight stays midnight even if the offset changes in between,
    // so the result can lie an hour away from that of add_months_utc. An ambiguous hour is read as
    // the later one.
    static std::chrono::sys_seconds add_months_warsaw(std::chrono::sys_seconds t, int months) {
        auto local = date::make_zoned(warsaw(), t).get_local_time();
        auto days = date::floor<date::days>(local);
        date::year_month_day ymd(days);
        auto ym = date::year_month(ymd.year(), ymd.month()) + date::months(months);
        auto last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month())).day();
        date::local_seconds later = date::local_days(date::year_month_day(ym.year(), ym.month(), std::min(ymd.day(), last))) + (local - days);
        return date::make_zoned(warsaw(), later, date::choose::latest).get_sys_time();
    }

    void route_metadata_real(const httplib::Request& req, httplib::Response& res) {
        auto ref = require_access(req, res);
        if (!ref) return;
        Record body = try_parse_json(req.body);
        if (body.is_discarded() || !body.is_object()) return bad_request(res, req, 21405, "Błąd walidacji danych wejściowych.");
        const std::string subject = text_of(body, "subjectType");
        // Subject3 and SubjectAuthorized are valid requests, but nothing below matches them, so
        // they get an empty list.
        if (subject != "Subject1" && subject != "Subject2" && subject != "Subject3" && subject != "SubjectAuthorized")
            return bad_request(res, req, 21405, "Nieprawidłowy lub brakujący subjectType.");
        const Record range = body.value("dateRange", Record());
        if (!range.is_object()) return bad_request(res, req, 21405, "Brak dateRange.");
        const std::string date_type = text_of(range, "dateType");
        const char* field = date_type == "Issue" ? "issueDate"
                            : date_type == "Invoicing" ? "invoicingDate"
                            : date_type == "PermanentStorage" ? "permanentStorageDate" : nullptr;
        if (!field) return bad_request(res, req, 21405, "Nieprawidłowy dateType.");
        if (!range.contains("from") || !range["from"].is_string()) return bad_request(res, req, 21405, "Brak dateRange.from.");
        auto from = read_ksef_instant(range["from"].get<std::string>());
        // A missing or null end means now. A bare date as the end means the midnight at its start.
        std::optional<std::chrono::sys_seconds> to =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        if (range.contains("to") && !range["to"].is_null()) {
            if (!range["to"].is_string()) return bad_request(res, req, 21405, "Nieprawidłowe dateRange.to.");
            to = read_ksef_instant(range["to"].get<std::string>());
        }
        if (!from || !to) return bad_request(res, req, 21405, "Nieprawidłowy format daty w dateRange.");
        if (*to < *from) return bad_request(res, req, 21405, "Data końcowa jest wcześniejsza niż początkowa.");
        // Refused only if the range is too long by both calendars. From 1 January 2025, 00:00 in
        // Warsaw (23:00 UTC the day before), UTC months end on 31 March at 23:00 UTC and Warsaw
        // months at 22:00 UTC; an end between the two still passes.
        if (*to > add_months_utc(*from, 3) && *to > add_months_warsaw(*from, 3))
            return bad_request(res, req, 21405, "Zakres dat przekracza 3 miesiące.");
        long long offset = 0, size = 10;
        if (!read_paging(req, res, offset, size)) return;
        const std::string nip = nip_of(*ref);
        std::vector<std::pair<std::chrono::sys_seconds, Record>> matched;
        for (auto& inv : invoices) {
            if (inv.data.ksef_number.empty()) continue;
            const Record& m = inv.data.metadata;
            bool mine = false;
            if (subject == "Subject1") mine = text_of(m.value("seller", Record::object()), "nip") == nip;
            if (subject == "Subject2")
                mine = text_of(m.value("buyer", Record::object()).value("identifier", Record::object()), "value") == nip;
            if (!mine) continue;
            auto at = read_ksef_instant(text_of(m, field));
            // Both ends are included, so an invoice exactly on the border of two adjoining windows
            // comes back in both.
            if (!at || *at < *from || *at > *to) continue;
            matched.emplace_back(*at, m);
        }
        // Stable, so invoices with equal times keep their arrival order and pages do not shift
        // between queries. Desc then reverses the full order, ties as well.
        std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string order = req.has_param("sortOrder") ? req.get_param_value("sortOrder") : "Asc";
        if (order == "Desc") std::reverse(matched.begin(), matched.end());
        size_t visible = matched.size();
        if (metadata_record_cap > 0) visible = std::min(visible, static_cast<size_t>(metadata_record_cap));
        size_t begin = static_cast<size_t>(offset * size), end = begin + static_cast<size_t>(size);
        Record page = Record::array();
        for (size_t i = begin; i < visible && i < end; ++i) page.push_back(matched[i].second);
        // Truncation is told on the page that reaches the cap. With 30 matches, a cap of 25 and
        // size 10, pages 0 and 1 are plain, and page 2 brings 5 records with isTruncated and
        // hasMore both true.
        bool truncated = visible < matched.size() && end >= visible;
        answer_json(res, 200, Record{{"hasMore", end < matched.size() || truncated}, {"isTruncated", truncated},
                                     {"permanentStorageHwmDate", nullptr}, {"invoices", page}});
    }
};

// Order matters: the CA comes before the keys and the server certificate it issues, the routes and
// the port before the thread that listens. Failure to set up TLS or to bind throws, so a test does
// not go on without a server.
FakeKsef::FakeKsef(FakeKsefOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.owner = this;
    m.options = std::move(options);
    if (m.options.data_dir.empty()) {
        // mkdtemp replaces the six X in place and creates the folder, so servers in parallel test
        // runs get folders of their own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "fake_ksef_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("fake KSeF: cannot create its data folder");
        m.data_dir = tmpl;
        m.own_data_dir = true;
    } else {
        m.data_dir = m.options.data_dir;
        std::filesystem::create_directories(m.data_dir);
    }
    m.ca = std::make_unique<TestCa>("VELK fake KSeF CA", KeyKind::EcP256);
    m.ca_file = m.ca->write_ca_file(m.data_dir / "fake_ksef_ca.pem");

    const long year = 365L * 24 * 3600;
    m.token_key = m.make_key("KsefTokenEncryption", Record::array({"KsefTokenEncryption"}), -30L * 24 * 3600, 2 * year);
    m.symmetric_key = m.make_key("SymmetricKeyEncryption", Record::array({"SymmetricKeyEncryption"}), -30L * 24 * 3600, 2 * year);
    // Ran from three years ago to one year ago, so it is out of date whenever the test runs.
    m.expired_key = m.make_key("expired", Record::array({"KsefTokenEncryption", "SymmetricKeyEncryption"}), -3 * year, -year);

    CertSpec server_spec;
    server_spec.subject = {{"CN", "127.0.0.1"}};
    server_spec.key = KeyKind::EcP256;
    server_spec.server = true;
    server_spec.dns_names = {"localhost"};
    server_spec.ip_addresses = {"127.0.0.1", "::1"};
    IssuedCert server_cert = m.ca->issue(server_spec);

    BIO* cb = BIO_new_mem_buf(server_cert.cert_pem.data(), static_cast<int>(server_cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(server_cert.key_pem.data(), static_cast<int>(server_cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!x || !k) throw std::runtime_error("fake KSeF: cannot read its server certificate");
    m.server = std::make_unique<httplib::SSLServer>(x, k);
    // The TLS context holds its own references to both, so these can be released here.
    X509_free(x);
    EVP_PKEY_free(k);
    if (!m.server->is_valid()) throw std::runtime_error("fake KSeF: TLS server setup failed");
    m.server->set_read_timeout(5, 0);
    m.server->set_write_timeout(5, 0);
    m.server->set_keep_alive_max_count(100000);
    m.server->set_keep_alive_timeout(m.options.keep_alive_seconds);
    // Answers leave at once on a kept connection (headers and body are separate writes).
    m.server->set_tcp_nodelay(true);
    m.server->set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        // Takes one from the counter without a lock. A failed exchange reloads left and tries
        // again; the loop ends with left above 0 if this answer took one, or at 0 if none remain,
        // so two answers cannot share one count.
        int left = impl_->closing_answers.load();
        while (left > 0 && !impl_->closing_answers.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) res.set_header("Connection", "close");
    });
    m.install_routes();

    // Bound here and not in the thread, so port and base_url() are known, and a taken port throws,
    // before the constructor ends.
    if (m.options.port > 0) {
        if (!m.server->bind_to_port("127.0.0.1", m.options.port))
            throw std::runtime_error("fake KSeF: cannot listen on port " + std::to_string(m.options.port));
        m.port = m.options.port;
    } else {
        m.port = m.server->bind_to_any_port("127.0.0.1");
        if (m.port <= 0) throw std::runtime_error("fake KSeF: cannot listen on a free port");
    }
    // The thread reaches the server through this, so the object must stay at its address until the
    // destructor has joined it.
    m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // Waits at most one second, 500 times 2 ms, for the server to report that it runs, so the
    // first request of a test does not depend on thread start-up.
    for (int i = 0; i < 500 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeKsef::~FakeKsef() {
    {
        // Set under the mutex, so a waiting route cannot miss it between checking its condition
        // and going to sleep. Held and delayed answers must be let go before the server stops,
        // because the join waits for them.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    // This thread's kept connections to us end now, so no server worker waits out its keep-alive.
    http::drop_connections();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->own_data_dir) {
        // With an error code remove_all does not throw on a file error, which in a destructor
        // would end the program.
        std::error_code ec;
        std::filesystem::remove_all(impl_->data_dir, ec);
    }
}

std::string FakeKsef::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/v2"; }
int FakeKsef::port() const { return impl_->port; }
std::filesystem::path FakeKsef::ca_file() const { return impl_->ca_file; }
const TestCa& FakeKsef::ca() const { return *impl_->ca; }

std::string FakeKsef::token_cert_pem() const { return impl_->token_key.cert.cert_pem; }
std::string FakeKsef::symmetric_cert_pem() const { return impl_->symmetric_key.cert.cert_pem; }
std::string FakeKsef::token_public_key_id() const { return impl_->token_key.public_key_id; }
std::string FakeKsef::symmetric_public_key_id() const { return impl_->symmetric_key.public_key_id; }

Record FakeKsef::public_key_certificates() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->certificates_answer ? *impl_->certificates_answer : impl_->own_certificates();
}

void FakeKsef::set_public_key_certificates_answer(std::optional<Record> answer) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->certificates_answer = std::move(answer);
}

void FakeKsef::set_auth_pending_polls(int count) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->auth_pending_polls = std::max(0, count);
}

void FakeKsef::set_invoice_status_script(std::vector<StatusStep> steps) {
    // An empty list becomes one default step, as the status routes need at least one. Invoices
    // already sent keep their own copy.
    if (steps.empty()) steps.push_back(StatusStep{});
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->default_steps = std::move(steps);
}

void FakeKsef::add_invoice_status_rule(std::string marker, std::vector<StatusStep> steps, int times) {
    if (steps.empty()) steps.push_back(StatusStep{});
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Negative counts become 0, no limit, because a negative times_left marks a used-up rule.
    impl_->status_rules.push_back({std::move(marker), std::move(steps), std::max(0, times)});
}

void FakeKsef::close_connections(int answers) { impl_->closing_answers.store(answers); }

void FakeKsef::throttle(int count, int retry_after_seconds, std::string path) {
    ScriptedResponse r = Impl::too_many_requests(retry_after_seconds);
    r.path = std::move(path);
    r.times = count;
    script(std::move(r));
}

void FakeKsef::set_production_rate_limits(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->production_limits = on;
    impl_->counted.clear();
}

void FakeKsef::rotate_public_keys(bool emergency) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl& m = *impl_;
    const long year = 365L * 24 * 3600;
    // Copied before the new keys take their place. From then on the routes no longer have the old
    // private halves, so text encrypted for an old key does not unwrap.
    PublishedKey old_token = m.token_key, old_symmetric = m.symmetric_key;
    m.retired_key_ids.push_back(old_token.public_key_id);
    m.retired_key_ids.push_back(old_symmetric.public_key_id);
    m.token_key = m.make_key("KsefTokenEncryption", Record::array({"KsefTokenEncryption"}), -60, 2 * year);
    m.symmetric_key = m.make_key("SymmetricKeyEncryption", Record::array({"SymmetricKeyEncryption"}), -60, 2 * year);
    Record list = Record::array({m.expired_key.entry});
    // Without emergency the old entries stay listed with an end one second ago; with it they
    // vanish. Only the JSON dates change, the old certificates still carry their first dates, so a
    // client has to go by validTo.
    if (!emergency) {
        const std::string ended = ksef_time(std::chrono::system_clock::now() - std::chrono::seconds(1));
        old_token.entry["validTo"] = ended;
        old_symmetric.entry["validTo"] = ended;
        list.push_back(old_token.entry);
        list.push_back(old_symmetric.entry);
    }
    list.push_back(m.token_key.entry);
    list.push_back(m.symmetric_key.entry);
    m.certificates_answer = list;
}

void FakeKsef::script(ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Goes to the end of the list, and wrap takes the first that fits, so an earlier lasting rule
    // hides this one.
    impl_->scripted.push_back(std::move(response));
}

void FakeKsef::delay_answers(std::string path, int delay_ms) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->answer_delays.emplace_back(std::move(path), delay_ms);
}

void FakeKsef::hold_answers(std::string path) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->held_paths.push_back(std::move(path));
}

// True once at least count answers are held at the same moment, false when the time runs out
// first. An answer counts only after its route has run, so its effects are in place by then.
bool FakeKsef::wait_for_held_answers(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->stop_cv.wait_for(lock, timeout, [&] { return impl_->held_now >= count; });
}

void FakeKsef::release_answers() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // Clears the patterns all at once; waiting answers leave when the list is empty, so one
        // path cannot be let go alone.
        impl_->held_paths.clear();
    }
    impl_->stop_cv.notify_all();
}

void FakeKsef::set_duplicate_detection(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->detect_duplicates = on;
}

void FakeKsef::set_upo_content_type(std::string content_type) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->upo_content_type = std::move(content_type);
}

// Stores an invoice as already accepted, without a session, so it is found by number and in
// metadata queries but not through the session routes. Returns the KSeF number.
std::string FakeKsef::add_invoice(const std::string& xml, Record metadata, std::string seller_nip) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    InvoiceState inv;
    inv.data.xml = xml;
    inv.data.decrypted = true;
    inv.data.invoice_hash = crypto::base64_encode(crypto::sha256(xml));
    inv.invoicing_date = ksef_time(std::chrono::system_clock::now());
    inv.steps = {StatusStep{}};
    // accept() prefers a ten-character NIP in the XML; seller_nip counts only when the XML has
    // none, and ten zeros when neither fits.
    if (seller_nip.empty()) seller_nip = xml_field(xml, "NIP");
    if (seller_nip.size() != 10) seller_nip = "0000000000";
    impl_->accept(inv, seller_nip);
    // Must follow accept(), which writes the metadata. Keys are replaced whole: a given buyer
    // object takes the place of the built one and is not merged into it.
    if (metadata.is_object())
        for (auto& [k, v] : metadata.items()) inv.data.metadata[k] = v;
    std::string number = inv.data.ksef_number;
    impl_->invoices.push_back(std::move(inv));
    return number;
}

std::vector<LoggedRequest> FakeKsef::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

int FakeKsef::answers_with_status(int status) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                          [&](const LoggedRequest& r) { return r.status == status; }));
}

std::vector<LoggedRequest> FakeKsef::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log) {
        std::string sub = r.path.rfind("/v2", 0) == 0 ? r.path.substr(3) : r.path;
        if ((method == "*" || r.method == method) && path_matches(path, sub)) out.push_back(r);
    }
    return out;
}

void FakeKsef::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log.clear();
}

std::vector<FakeInvoice> FakeKsef::invoices() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<FakeInvoice> out;
    for (const auto& inv : impl_->invoices) out.push_back(inv.data);
    return out;
}

std::optional<std::pair<crypto::Bytes, crypto::Bytes>> FakeKsef::session_key(const std::string& session_reference) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->sessions.find(session_reference);
    if (it == impl_->sessions.end()) return std::nullopt;
    return std::make_pair(it->second.key, it->second.iv);
}

// Takes the mutex and hands over to the _locked form. Routes call that form directly, since wrap
// already holds mu.
std::optional<FakeKsef::Challenge> FakeKsef::consume_challenge(const std::string& challenge) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->consume_challenge_locked(challenge);
}

Record FakeKsef::start_auth_operation(const std::string& method, const Record& context_identifier, int final_code,
                                      std::string description, std::vector<std::string> details) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->start_auth_locked(method, context_identifier, final_code, std::move(description), std::move(details));
}

std::string FakeKsef::make_ksef_number(const std::string& nip) {
    // 10 + 8 + 12 characters and two dashes make 32, then a dash and two checksum digits: 35 in
    // all. valid_ksef_number relies on these positions. The day is today's, also for seeded
    // invoices with older dates.
    std::string body = nip + "-" + today() + "-" + hex_upper(crypto::random_bytes(6));
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", crc8(body));
    return body + "-" + cs;
}

bool FakeKsef::valid_ksef_number(const std::string& number) {
    static const std::regex shape("^[0-9]{10}-[0-9]{8}-[0-9A-F]{12}-[0-9A-F]{2}$");
    if (number.size() != 35 || !std::regex_match(number, shape)) return false;
    char cs[4];
    // The checksum covers characters 0 to 31; 32 is the dash, and 33 and 34 hold the digits. The
    // date part is checked for digits only, not as a day of the calendar.
    std::snprintf(cs, sizeof cs, "%02X", crc8(std::string_view(number).substr(0, 32)));
    return number.substr(33) == cs;
}

// ---------------------------------------------------------------- purchase-invoice downloads

std::vector<FakeKsef::SeededInvoice> FakeKsef::seed_purchase_invoices(const std::string& buyer_nip, int count, int year,
                                                                   int span_days) {
    using namespace std::chrono;
    using date::sys_days;
    const date::year y{year};
    // Instants that catch a wrong Warsaw offset: the last hour of 31 January (winter), the first
    // hour of 1 July and the last of 31 July (summer), and both sides of both switches.
    std::vector<sys_seconds> at = {
        sys_days(y / date::January / 1) - hours(1) + minutes(30),       // 1 Jan 00:30 CET
        sys_days(y / date::January / 31) + hours(22) + minutes(30),     // 31 Jan 23:30 CET
        sys_days(y / date::March / date::Sunday[date::last]) + minutes(30),               // 01:30 CET
        sys_days(y / date::March / date::Sunday[date::last]) + hours(1) + minutes(30),    // 03:30 CEST
        sys_days(y / date::June / 30) + hours(22) + minutes(30),        // 1 Jul 00:30 CEST
        sys_days(y / date::July / 31) + hours(21) + minutes(30),        // 31 Jul 23:30 CEST
        sys_days(y / date::October / date::Sunday[date::last]) + minutes(30),             // 02:30 CEST
        sys_days(y / date::October / date::Sunday[date::last]) + hours(1) + minutes(30),  // 02:30 CET
    };
    // A small count keeps the first instants: 3 gives 1 January, 31 January and the last Sunday of
    // March at 01:30. A negative count gives none.
    if (static_cast<int>(at.size()) > count) at.resize(static_cast<size_t>(std::max(0, count)));
    const int rest = count - static_cast<int>(at.size());
    const auto start = sys_days(y / date::January / 1) + hours(9);
    // Spreads the rest evenly over span_days from 1 January, 09:00 UTC: 100 invoices over 300 days
    // are 259200 s, three days, apart. The extra 37 s for each moves the time of day, so they do
    // not all fall on one clock time.
    for (int i = 0; i < rest; ++i) at.push_back(start + seconds((span_days * 86400LL / std::max(1, rest)) * i + 37 * i));
    std::sort(at.begin(), at.end());

    std::lock_guard<std::mutex> lock(impl_->mu);
    // Stays on after seeding and changes the metadata route for all invoices, until
    // set_real_metadata_rules(false).
    impl_->real_metadata_rules = true;
    std::vector<SeededInvoice> out;
    int n = 0;
    for (auto t : at) {
        ++n;
        char seller[16];
        // Seven sellers in turn: n = 1 gives 1000001111 and n = 7 gives 1000000000.
        std::snprintf(seller, sizeof seller, "%010d", 1000000000 + (n % 7) * 1111);
        std::string number = "FZ/" + std::to_string(n) + "/" + std::to_string(year);
        std::string stamp = ksef_time(system_clock::time_point(duration_cast<system_clock::duration>(t.time_since_epoch())));
        // Podmiot1 stands before Podmiot2, since xml_field takes the first NIP and Nazwa, which
        // must be the seller's. P_1 is the Warsaw day: 22:30 UTC on 30 June becomes 1 July. The
        // gross amount P_15 is 100 + n.
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<Faktura xmlns=\"http://crd.gov.pl/wzor/2025/06/25/13775/\">"
                          "<Podmiot1><DaneIdentyfikacyjne><NIP>" + std::string(seller) + "</NIP><Nazwa>Dostawca " +
                          std::to_string(n % 7) + " sp. z o.o.</Nazwa></DaneIdentyfikacyjne></Podmiot1>"
                          "<Podmiot2><DaneIdentyfikacyjne><NIP>" + buyer_nip + "</NIP><Nazwa>Nabywca</Nazwa>"
                          "</DaneIdentyfikacyjne></Podmiot2><Fa><KodWaluty>PLN</KodWaluty><P_1>" +
                          velk::time::warsaw_date(t) + "</P_1><P_2>" + number + "</P_2><P_15>" +
                          std::to_string(100 + n) + ".00</P_15></Fa></Faktura>";
        InvoiceState inv;
        inv.data.xml = xml;
        inv.data.decrypted = true;
        inv.data.invoice_hash = crypto::base64_encode(crypto::sha256(xml));
        // Set here and not through accept(), which would stamp the current time as the acquisition
        // date.
        inv.data.ksef_number = make_ksef_number(seller);
        inv.invoicing_date = stamp;
        inv.acquisition_date = stamp;
        inv.steps = {StatusStep{}};
        // After the number and the dates, which it copies. The buyer set below is what a Subject2
        // query compares with the login's NIP.
        inv.data.metadata = impl_->metadata_for(inv, seller);
        inv.data.metadata["issueDate"] = velk::time::warsaw_date(t);
        inv.data.metadata["buyer"] = Record{{"identifier", {{"type", "Nip"}, {"value", buyer_nip}}}, {"name", "Nabywca"}};
        out.push_back(SeededInvoice{inv.data.ksef_number, number, t});
        impl_->invoices.push_back(std::move(inv));
    }
    return out;
}

void FakeKsef::set_real_metadata_rules(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->real_metadata_rules = on;
}

void FakeKsef::set_metadata_record_cap(int cap) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->metadata_record_cap = std::max(0, cap);
}

void FakeKsef::expire_access_tokens() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Refresh tokens stay, so a client that meets a 401 can still get a new access token without a
    // new login.
    impl_->access_tokens.clear();
}

}  // namespace velk::test
