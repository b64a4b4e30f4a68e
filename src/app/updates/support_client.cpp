#include "app/updates/support_client.hpp"

#include "app/settings/installation_id.hpp"
#include "app/updates/service_config_client.hpp"
#include "common/canonical_json.hpp"
#include "common/http.hpp"
#include "common/unicode.hpp"
#include "platform/socket.hpp"
#include "platform/platform.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <functional>
#include <memory>
#include <vector>

namespace velk {
namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

constexpr const char* kHidden = "[UKRYTO]";
constexpr const char* kHiddenAddress = "[UKRYTO_ADRES]";

// A secret's value after its key word and separator, however it begins: a double-quoted value
// (group 2), a single-quoted one (3), an unterminated quote running to the line end (4), or a bare
// value with its optional opening quote (5): a bracketed or braced value (a JSON array or object
// too) up to its closing bracket or brace, one level of nesting inside it included, or to the line
// end when it does not close there; or a run up to white space, a comma, a closing bracket or brace
// or a quote. A value already hidden (or a Bearer credential hidden before) is left as it is, so
// every mark is written once and the text keeps its own punctuation. Quoted and bracketed values
// are written with possessive or unrolled loops of plain sets, which ICU runs without a
// backtracking frame per character.
constexpr const char* kValue =
    R"((?!["']?\[UKRYTO\]|(?:bearer|basic|digest|negotiate|ntlm|token)\s+\[UKRYTO\]))"
    R"((?:(")[^"\\\r\n]*(?:\\.[^"\\\r\n]*)*"|(')[^'\\\r\n]*(?:\\.[^'\\\r\n]*)*'|(["'])[^\r\n]*|)"
    R"((["']?)(?:\[(?:[^\[\]\r\n]++|\[[^\[\]\r\n]*+\]?+)*+\]?+|\{(?:[^{}\r\n]++|\{[^{}\r\n]*+\}?+)*+\}?+|)"
    R"([^\s,}\]"'{\[][^\s,}\]"']*)))";

// An HTTP authentication scheme word (a token of letters, digits and the few marks it may hold).
constexpr const char* kScheme = R"([A-Za-z][A-Za-z0-9!#$%&*+.^_|~-]*)";

std::unique_ptr<RegexPattern> compile(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<RegexPattern> p(RegexPattern::compile(UnicodeString::fromUTF8(pattern), 0, parse_error, status));
    if (U_FAILURE(status)) throw std::logic_error("bad masking pattern: " + pattern);
    return p;
}

// The patterns, compiled once and shared read-only (ICU patterns are safe to share between threads;
// each call makes its own matchers). ICU keeps its backtracking state on the heap, so long input
// cannot overflow the stack.
struct Patterns {
    std::unique_ptr<RegexPattern> pem = compile(
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))");
    // The credential of an Authorization header (or a JSON member of that name) after its scheme
    // word, whatever the scheme (Bearer, Basic, ApiKey, DPoP, ...); name, separator, quotes, scheme
    // word and spacing stay as written.
    std::unique_ptr<RegexPattern> auth_bearer =
        compile(std::string(R"((?i)(authorization["']?\s*:\s*["']?)()") + kScheme + R"(\s+)[^\s,}\]"']+)");
    // An assignment of a secret: key word (also inside a longer name, such as client_secret or
    // accessToken, with optional quotes around it), separator and white space as written (1);
    // then the value (kValue).
    std::unique_ptr<RegexPattern> assignment = compile(
        std::string(R"((?i)(["']?(?:token|secret|api[_ -]?key|password|haslo|totp)["']?\s*[:=]\s*))") + kValue);
    // The same for the key words that come after: an Authorization header or assignment without
    // a Bearer credential, and the Polish word for password with its own letter. What the pass
    // above has hidden already is left as it is.
    std::unique_ptr<RegexPattern> secret_line = compile(
        std::string(R"((?i)((?:authorization(?!["']?\s*:\s*["']?)") + kScheme +
                    R"re(\s+\[UKRYTO\])["']?|token|secret|api[_ -]?key|password|has(?:l|ł)o|totp)\s*[:=]\s*))re" + kValue);
    std::unique_ptr<RegexPattern> bearer = compile(R"((?i)bearer\s+[A-Za-z0-9._~+/=-]+)");
    std::unique_ptr<RegexPattern> url = compile(R"((?i)https?://[^\s"']+)");
    std::unique_ptr<RegexPattern> jwt = compile(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
    std::unique_ptr<RegexPattern> fernet = compile(R"(gAAAAA[A-Za-z0-9_-]{20,}={0,2})");
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

UnicodeString group(RegexMatcher& m, int n) {
    UErrorCode status = U_ZERO_ERROR;
    if (m.start(n, status) < 0) return {};
    return m.group(n, status);
}

bool matched(RegexMatcher& m, int n) {
    UErrorCode status = U_ZERO_ERROR;
    return m.start(n, status) >= 0;
}

// Replaces every non-overlapping match, left to right, by what `replace` gives for it. Returns
// false when the engine gave up (its own limits), so the caller can hide the whole text.
bool replace_each(UnicodeString& text, const RegexPattern& pattern,
                  const std::function<UnicodeString(RegexMatcher&)>& replace) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> m(pattern.matcher(text, status));
    if (U_FAILURE(status)) return false;
    UnicodeString out;
    int32_t last = 0;
    while (m->find(status)) {
        const int32_t start = m->start(status), end = m->end(status);
        out.append(text, last, start - last);
        out.append(replace(*m));
        last = end;
    }
    if (U_FAILURE(status)) return false;
    out.append(text, last, text.length() - last);
    text = out;
    return true;
}

UnicodeString u(const char* s) { return UnicodeString::fromUTF8(s); }

// A web address without its query (hidden), fragment (dropped) and user information (hidden);
// one whose host part cannot be taken apart is hidden whole.
UnicodeString mask_address(const UnicodeString& address) {
    std::string a;
    address.toUTF8String(a);
    const auto scheme_end = a.find("://");
    const std::string scheme = a.substr(0, scheme_end + 3);
    std::string rest = a.substr(scheme_end + 3);
    std::string fragmentless = rest.substr(0, rest.find('#'));
    const auto netloc_end = fragmentless.find_first_of("/?");
    std::string netloc = fragmentless.substr(0, netloc_end);
    std::string after = netloc_end == std::string::npos ? std::string() : fragmentless.substr(netloc_end);
    const bool open_bracket = netloc.find('[') != std::string::npos, close_bracket = netloc.find(']') != std::string::npos;
    if (open_bracket != close_bracket) return u(kHiddenAddress);
    if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = std::string(kHidden) + netloc.substr(at);
    std::string path = after, query;
    if (auto q = after.find('?'); q != std::string::npos) {
        path = after.substr(0, q);
        query = after.substr(q + 1);
    }
    std::string out = scheme + netloc + path;
    if (!query.empty()) out += std::string("?") + kHidden;
    return u(out.c_str());
}

std::string value_text(const Record& value) {
    if (value.is_null() || !truthy(value)) return {};
    if (value.is_string()) return value.get<std::string>();
    return to_text_form(value);
}

std::string mask_text(std::string_view input, std::size_t limit) {
    if (input.empty()) return {};
    const Patterns& p = patterns();
    UnicodeString text = UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    const UnicodeString hidden = u(kHidden);
    bool ok = replace_each(text, *p.pem, [&](RegexMatcher&) { return hidden; });
    ok = ok && replace_each(text, *p.auth_bearer, [&](RegexMatcher& m) { return group(m, 1) + group(m, 2) + hidden; });
    const auto hide_value = [&](RegexMatcher& m) {
        if (matched(m, 2)) return group(m, 1) + u("\"") + hidden + u("\"");
        if (matched(m, 3)) return group(m, 1) + u("'") + hidden + u("'");
        if (matched(m, 4)) return group(m, 1) + group(m, 4) + hidden;
        return group(m, 1) + group(m, 5) + hidden;
    };
    ok = ok && replace_each(text, *p.assignment, hide_value);
    ok = ok && replace_each(text, *p.secret_line, hide_value);
    ok = ok && replace_each(text, *p.bearer, [&](RegexMatcher&) { return u("Bearer ") + hidden; });
    ok = ok && replace_each(text, *p.url, [&](RegexMatcher& m) {
        UErrorCode status = U_ZERO_ERROR;
        return mask_address(m.group(status));
    });
    ok = ok && replace_each(text, *p.jwt, [&](RegexMatcher&) { return hidden; });
    ok = ok && replace_each(text, *p.fernet, [&](RegexMatcher&) { return hidden; });
    // A text the engine could not finish is not sent at all.
    if (!ok) return unicode::slice(kHidden, 0, limit);
    std::string out;
    text.toUTF8String(out);
    return unicode::slice(out, 0, limit);
}

}  // namespace

std::string sanitize_diagnostic_text(const Record& value, std::size_t limit) { return mask_text(value_text(value), limit); }

Record send_support_report(const Record& payload, const std::string& api_key) {
    Record report = payload.is_object() ? payload : Record::object();
    report.erase("xml");
    report.erase("xml_content");
    auto member = [&](const char* key) { return report.contains(key) ? report[key] : Record(); };
    report["log_text"] = sanitize_diagnostic_text(member("log_text"), SUPPORT_LOG_LIMIT);
    report["error_message"] = sanitize_diagnostic_text(member("error_message"), SUPPORT_ERROR_LIMIT);
    // The user's own note may quote a token or a password as well.
    if (report.contains("user_note")) report["user_note"] = sanitize_diagnostic_text(report["user_note"], SUPPORT_LOG_LIMIT);
    report["installation_id"] = installation_id();
    report["computer_name"] = platform::host_name();

    http::Request request = service_server::request("POST", SUPPORT_REPORTS_PATH, api_key);
    request.body = report.dump(-1, ' ', false, Record::error_handler_t::replace);
    request.content_type = "application/json";
    http::Response response;
    try {
        response = http::send(request);
    } catch (const http::HttpBodyTooLargeError&) {
        throw SupportReportError("Serwer zgłoszeń: zbyt duża odpowiedź.");
    }
    if (response.status < 200 || response.status > 299)
        throw SupportReportError("Serwer zgłoszeń: " + service_server::refusal_detail(response));
    return json::parse_exact(json::decode_json_bytes(response.body));
}

}  // namespace velk
