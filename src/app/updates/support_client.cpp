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

#include <algorithm>
#include <cctype>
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

// The key words of a secret, in any letter case and also inside a longer name (client_secret,
// accessToken, Proxy-Authorization); group 1 is the Authorization header's word.
constexpr const char* kKeyWord = R"((?:(authorization)|token|secret|api[_ -]?key|password|has(?:l|ł)o|totp))";

// HTTP authentication scheme words that may stay readable before a hidden credential.
constexpr const char* kSchemes[] = {"basic", "bearer", "digest", "dpop", "negotiate", "ntlm", "apikey", "token",
                                    "hoba", "mutual", "oauth", "hawk", "gnap", "vapid", "privatetoken",
                                    "concealed", "scram-sha-1", "scram-sha-256", "aws4-hmac-sha256"};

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
    // A key word and its separator on one line: the key word at the end of a name or followed by
    // the rest of it after "_", "-", ".", a digit or a capital letter (SECRET_KEY, secretKey, but
    // not tokens); then quotes (escaped ones too), blanks and tabs around ":" or "=", never a line
    // break. The value begins where the match ends.
    std::unique_ptr<RegexPattern> key_word =
        compile(std::string("(?i)") + kKeyWord + R"((?:(?-i:[_.0-9-]|(?<=[a-z])[A-Z])[\w.-]*)?[\\"'`\t ]*[:=][\t ]*)");
    // A member name of a JSON document that holds a key word.
    std::unique_ptr<RegexPattern> secret_name = compile(std::string("(?i)") + kKeyWord);
    std::unique_ptr<RegexPattern> bearer = compile(R"((?i)bearer\s+[A-Za-z0-9._~+/=-]+)");
    std::unique_ptr<RegexPattern> url = compile(R"((?i)https?://[^\s"']+)");
    std::unique_ptr<RegexPattern> jwt = compile(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
    std::unique_ptr<RegexPattern> fernet = compile(R"(gAAAAA[A-Za-z0-9_-]{20,}={0,2})");
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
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

bool line_break(UChar c) { return c == u'\n' || c == u'\r'; }
bool blank(UChar c) { return c == u' ' || c == u'\t'; }
bool quote(UChar c) { return c == u'"' || c == u'\''; }
// A quote before a value, or a backslash that escapes it (JSON quoted inside a string).
bool value_quote(UChar c) { return quote(c) || c == u'\\'; }

int32_t end_of_line(const UnicodeString& text, int32_t from) {
    while (from < text.length() && !line_break(text[from])) ++from;
    return from;
}

// For a bracket or brace at `open`: the end of the line that holds its matching close, or the end
// of the text when it never closes. Brackets inside quotes do not count; a quote ends at its line.
int32_t end_of_bracketed(const UnicodeString& text, int32_t open) {
    int depth = 0;
    UChar open_quote = 0;
    bool escaped = false;
    for (int32_t i = open; i < text.length(); ++i) {
        const UChar c = text[i];
        if (line_break(c)) {
            open_quote = 0;
            escaped = false;
        } else if (open_quote) {
            if (escaped) escaped = false;
            else if (c == u'\\') escaped = true;
            else if (c == open_quote) open_quote = 0;
        } else if (quote(c)) {
            open_quote = c;
        } else if (c == u'[' || c == u'{') {
            ++depth;
        } else if ((c == u']' || c == u'}') && --depth == 0) {
            return end_of_line(text, i);
        }
    }
    return text.length();
}

// After an Authorization header's separator: where its credential begins when a known scheme
// word (after optional quotes) is followed by blanks or tabs and something more on the same
// line; -1 otherwise.
int32_t credential_after_scheme(const UnicodeString& text, int32_t from, int32_t line_end) {
    int32_t i = from;
    while (i < line_end && value_quote(text[i])) ++i;
    const int32_t word = i;
    while (i < line_end && text[i] < 0x80 && (std::isalnum(text[i]) || text[i] == u'-')) ++i;
    if (i == word || i == line_end || !blank(text[i])) return -1;
    std::string scheme;
    for (int32_t k = word; k < i; ++k) scheme += static_cast<char>(std::tolower(text[k]));
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) return -1;
    while (i < line_end && blank(text[i])) ++i;
    return i < line_end ? i : -1;
}

// From each key word and its separator to the end of its line becomes one mark; a value that
// opens a bracket or brace (after optional quotes, escaped ones too) and does not close on its
// line is hidden to the end of the line of its matching close, or of the text. After
// Authorization a known scheme word may stay.
bool hide_after_key_words(UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> m(patterns().key_word->matcher(text, status));
    if (U_FAILURE(status)) return false;
    UnicodeString out;
    int32_t last = 0;
    while (last < text.length() && m->find(last, status)) {
        const int32_t value = m->end(status);
        const int32_t line_end = end_of_line(text, value);
        int32_t keep = value, hide_end = line_end;
        int32_t first = value;
        while (first < line_end && value_quote(text[first])) ++first;
        if (first < line_end && (text[first] == u'[' || text[first] == u'{')) {
            hide_end = end_of_bracketed(text, first);
        } else if (matched(*m, 1)) {
            const int32_t credential = credential_after_scheme(text, value, line_end);
            if (credential >= 0) keep = credential;
        }
        out.append(text, last, keep - last);
        if (hide_end > keep) out.append(u(kHidden));
        last = hide_end;
    }
    if (U_FAILURE(status)) return false;
    out.append(text, last, text.length() - last);
    text = out;
    return true;
}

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

// Text that is not a JSON document, line by line. False when the engine gave up.
bool mask_lines(std::string_view input, std::string& out) {
    const Patterns& p = patterns();
    UnicodeString text = UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    const UnicodeString hidden = u(kHidden);
    bool ok = replace_each(text, *p.pem, [&](RegexMatcher&) { return hidden; });
    ok = ok && hide_after_key_words(text);
    ok = ok && replace_each(text, *p.bearer, [&](RegexMatcher&) { return u("Bearer ") + hidden; });
    ok = ok && replace_each(text, *p.url, [&](RegexMatcher& m) {
        UErrorCode status = U_ZERO_ERROR;
        return mask_address(m.group(status));
    });
    ok = ok && replace_each(text, *p.jwt, [&](RegexMatcher&) { return hidden; });
    ok = ok && replace_each(text, *p.fernet, [&](RegexMatcher&) { return hidden; });
    if (!ok) return false;
    out.clear();
    text.toUTF8String(out);
    return true;
}

bool secret_name(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const UnicodeString text = UnicodeString::fromUTF8(name);
    std::unique_ptr<RegexMatcher> m(patterns().secret_name->matcher(text, status));
    // A name the engine cannot read is taken for a secret's.
    return U_FAILURE(status) || m->find(status) || U_FAILURE(status);
}

bool mask(std::string_view input, std::string& out);

// Every member whose name holds a key word gets the mark as its whole value, at any depth (the
// parser bounds the depth); the other names and every string are masked as free texts.
bool mask_members(Record& value) {
    if (value.is_object()) {
        Record masked = Record::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string name;
            if (!mask(it.key(), name)) return false;
            if (secret_name(it.key())) {
                masked[name] = kHidden;
            } else {
                if (!mask_members(it.value())) return false;
                masked[name] = std::move(it.value());
            }
        }
        value = std::move(masked);
    } else if (value.is_array()) {
        for (Record& item : value)
            if (!mask_members(item)) return false;
    } else if (value.is_string()) {
        std::string text;
        if (!mask(value.get_ref<const std::string&>(), text)) return false;
        value = std::move(text);
    }
    return true;
}

// A whole text that is a JSON object or array is masked by its structure and written back
// (indented when it came on more than one line); any other text line by line.
bool mask(std::string_view input, std::string& out) {
    if (input.empty()) {
        out.clear();
        return true;
    }
    Record document = try_parse_json(input);
    if (document.is_discarded() || !document.is_structured()) return mask_lines(input, out);
    if (!mask_members(document)) return false;
    try {
        out = input.find_first_of("\r\n") == std::string_view::npos ? to_compact(document) : to_indented(document);
    } catch (const ValueError&) {
        return false;
    }
    return true;
}

std::string mask_text(std::string_view input, std::size_t limit) {
    std::string out;
    // A text the engine could not finish is not sent at all.
    if (!mask(input, out)) return unicode::slice(kHidden, 0, limit);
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
