#include "app/updates/support_client.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/settings/installation_id.hpp"
#include "app/updates/service_config_client.hpp"
#include "common/canonical_json.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/socket.hpp"
#include "platform/platform.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace velk {
namespace {

constexpr const char* kHidden = "[UKRYTO]";
constexpr const char* kHiddenAddress = "[UKRYTO_ADRES]";

// ------------------------------------------------------------------ the folded view
// The masking reads a text through a folded view: one byte per character of the text, the
// character after Unicode compatibility folding and case folding when that gives one ASCII
// character (full-width colon ":", no-break space " ", "Ａ" "a"), "l" for "ł" and "Ł", kOther
// for any other character. A JSON escape "\uXXXX" (a surrogate pair too) is read as the
// character it stands for, an escaped control character as a blank. Each byte of the view
// remembers where its character begins in the text, so what the view decides is cut from the
// text as written.
constexpr char kOther = '\x80';

char fold_wide(UChar32 cp) {
    if (cp < 0x80) return static_cast<char>(std::tolower(static_cast<unsigned char>(cp)));
    if (cp == 0x141 || cp == 0x142) return 'l';
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_SUCCESS(status) && nfkc) {
        const icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString(cp), status);
        if (U_SUCCESS(status) && folded.length() == 1 && folded[0] < 0x80 && folded[0] >= 0x20)
            return static_cast<char>(std::tolower(folded[0]));
    }
    if (u_isUWhiteSpace(cp)) return ' ';
    return kOther;
}

char fold(UChar32 cp) {
    // The common letters of Polish and other European text once, looked up afterwards.
    static const std::array<char, 0x800> low = [] {
        std::array<char, 0x800> table{};
        for (UChar32 c = 0; c < 0x800; ++c) table[static_cast<std::size_t>(c)] = fold_wide(c);
        return table;
    }();
    if (cp >= 0 && cp < 0x800) return low[static_cast<std::size_t>(cp)];
    return fold_wide(cp);
}

struct View {
    std::string f;                // the folded characters
    std::vector<std::uint32_t> at;  // where each begins in the text; at[f.size()] is the text's end
};

// The code point of "\uXXXX" at `i`, or -1.
long escaped_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = text::hex_digit_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

View folded_view(std::string_view s) {
    View v;
    v.f.reserve(s.size());
    v.at.reserve(s.size() + 1);
    std::size_t i = 0;
    while (i < s.size()) {
        v.at.push_back(static_cast<std::uint32_t>(i));
        if (s[i] == '\\') {
            long cp = escaped_unit(s, i);
            if (cp >= 0) {
                std::size_t len = 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const long low = escaped_unit(s, i + 6);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        len = 12;
                    }
                }
                v.f += cp < 0x20 ? ' ' : (cp >= 0xD800 && cp <= 0xDFFF) ? kOther : fold(static_cast<UChar32>(cp));
                i += len;
                continue;
            }
        }
        const unicode::DecodedChar ch = unicode::next_code_point(s, i);
        v.f += ch.valid ? fold(static_cast<UChar32>(ch.code_point)) : kOther;
        i += ch.length;
    }
    v.at.push_back(static_cast<std::uint32_t>(s.size()));
    return v;
}

// ------------------------------------------------------------------ the names of secrets
// The one list of what names a secret, compared in the folded view and found inside longer
// names alike (client_secret, accessToken, Proxy-Authorization, SECRETKEY, passwords).
struct KeyWord {
    std::size_t length = 0;
    bool authorization = false;
};

constexpr const char* kKeyWords[] = {"authorization", "token",  "secret",     "password", "passwd", "passphrase",
                                     "pwd",           "haslo",  "totp",       "credential", "klucz"};

// The key word that begins at `i` of the view and ends before `end`, if any. The API key word
// is "api" and "key" with "_", "-", a blank or nothing between them.
KeyWord key_word_at(const std::string& f, std::size_t i, std::size_t end) {
    const char c = f[i];
    if (c == 'a' && i + 6 <= end && f.compare(i, 3, "api") == 0) {
        std::size_t k = i + 3;
        if (f[k] == '_' || f[k] == '-' || f[k] == ' ') ++k;
        if (k + 3 <= end && f.compare(k, 3, "key") == 0) return {k + 3 - i, false};
    }
    for (const char* word : kKeyWords) {
        if (word[0] != c) continue;
        const std::size_t len = std::char_traits<char>::length(word);
        if (i + len <= end && f.compare(i, len, word) == 0) return {len, word[0] == 'a'};
    }
    return {};
}

struct Found {
    std::size_t at = std::string::npos, end = 0;
    bool authorization = false;
    explicit operator bool() const { return at != std::string::npos; }
};

Found find_key_word(const std::string& f, std::size_t from, std::size_t end, bool authorization_only = false) {
    for (std::size_t i = from; i < end; ++i) {
        const KeyWord k = key_word_at(f, i, end);
        if (k.length && (!authorization_only || k.authorization)) return {i, i + k.length, k.authorization};
    }
    return {};
}

// ------------------------------------------------------------------ the line rule
// HTTP authentication scheme words that may stay readable before a hidden credential.
constexpr const char* kSchemes[] = {"basic", "bearer", "digest", "dpop", "negotiate", "ntlm", "apikey", "token",
                                    "hoba", "mutual", "oauth", "hawk", "gnap", "vapid", "privatetoken",
                                    "concealed", "scram-sha-1", "scram-sha-256", "aws4-hmac-sha256"};

bool line_break(char c) { return c == '\n' || c == '\r'; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '"' || c == '\'' || c == '`'; }
// A quote before a value, or a backslash that escapes it (JSON quoted inside a string).
bool value_quote(char c) { return quote(c) || c == '\\'; }
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == kOther;
}

// Finds line ends in one forward walk, so that asking again for a later position costs nothing
// that was paid before.
std::size_t end_of_line(const std::string& f, std::size_t from) {
    while (from < f.size() && !line_break(f[from])) ++from;
    return from;
}

// The start of the line after the one that ends at `line_end`.
std::size_t next_line(const std::string& f, std::size_t line_end) { return line_end < f.size() ? line_end + 1 : line_end; }

// For a bracket or brace at `open`: the end of the line that holds its matching close, or the end
// of the text when it never closes. Brackets inside quotes do not count; a quote ends at its line.
std::size_t end_of_bracketed(const std::string& f, std::size_t open) {
    int depth = 0;
    char open_quote = 0;
    bool escaped = false;
    for (std::size_t i = open; i < f.size(); ++i) {
        const char c = f[i];
        if (line_break(c)) {
            open_quote = 0;
            escaped = false;
        } else if (open_quote) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == open_quote) open_quote = 0;
        } else if (c == '"' || c == '\'') {
            open_quote = c;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return end_of_line(f, i);
        }
    }
    return f.size();
}

// For a value that opens a quote at `open` (a backslash before it: an escaped quote): the end
// of the line that holds its close, or the end of the text; npos when it closes on its own line.
std::size_t end_of_open_quote(const std::string& f, std::size_t open, std::size_t line_end) {
    const bool escaped = f[open] == '\\';
    const char q = escaped ? f[open + 1] : f[open];
    std::size_t i = open + (escaped ? 2 : 1);
    for (; i < f.size(); ++i) {
        const bool closes = escaped ? (f[i] == '\\' && i + 1 < f.size() && f[i + 1] == q)
                                    : (f[i] == q && f[i - 1] != '\\');
        if (closes) break;
    }
    if (i >= f.size()) return f.size();
    return i < line_end ? std::string::npos : end_of_line(f, i);
}

bool opens_quote(const std::string& f, std::size_t i, std::size_t line_end) {
    return i < line_end && (quote(f[i]) || (f[i] == '\\' && i + 1 < line_end && quote(f[i + 1])));
}

// After an Authorization header's separator: the end of a known scheme word (after optional
// quotes) that stands first, or npos.
std::size_t scheme_word_end(const std::string& f, std::size_t from, std::size_t line_end) {
    std::size_t i = from;
    while (i < line_end && value_quote(f[i])) ++i;
    const std::size_t word = i;
    while (i < line_end && ((f[i] >= 'a' && f[i] <= 'z') || (f[i] >= '0' && f[i] <= '9') || f[i] == '-')) ++i;
    if (i == word || (i < line_end && !blank(f[i]))) return std::string::npos;
    const std::string scheme = f.substr(word, i - word);
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) return std::string::npos;
    return i;
}

// A YAML block scalar's header ("|", ">", "|-", ">+2", ...) alone on the rest of the line.
bool block_scalar(const std::string& f, std::size_t from, std::size_t line_end) {
    if (from >= line_end || (f[from] != '|' && f[from] != '>')) return false;
    std::size_t i = from + 1;
    while (i < line_end && (f[i] == '-' || f[i] == '+' || (f[i] >= '0' && f[i] <= '9'))) ++i;
    while (i < line_end && blank(f[i])) ++i;
    return i == line_end;
}

std::size_t indentation(const std::string& f, std::size_t line_start, std::size_t line_end) {
    std::size_t i = line_start;
    while (i < line_end && blank(f[i])) ++i;
    return i - line_start;
}

struct LineMasker {
    const std::string& f;
    std::vector<std::pair<std::size_t, std::size_t>> hidden;  // spans of the view, in order

    void hide(std::size_t from, std::size_t to) {
        if (to > from) hidden.emplace_back(from, to);
    }

    // A value that begins at `value` (blanks already passed) on a line that ends at `line_end`:
    // hidden to the end of the line, or further when it opens a bracket, brace or quote that does
    // not close on its line. Returns where the hidden part ends.
    std::size_t hide_value(std::size_t value, std::size_t line_end) {
        std::size_t first = value;
        while (first < line_end && value_quote(f[first])) ++first;
        std::size_t end = line_end;
        if (first < line_end && (f[first] == '[' || f[first] == '{')) end = end_of_bracketed(f, first);
        if (opens_quote(f, value, line_end)) {
            const std::size_t close = end_of_open_quote(f, value, line_end);
            if (close != std::string::npos) end = std::max(end, close);
        }
        hide(value, end);
        return end;
    }

    // The next line that holds something after the line that ends at `line_end`: its value is
    // hidden as a value of its own (its indentation stays). Returns where the hidden part ends.
    std::size_t hide_next_line(std::size_t line_end) {
        std::size_t i = next_line(f, line_end);
        while (i < f.size()) {
            const std::size_t end = end_of_line(f, i);
            std::size_t first = i;
            while (first < end && blank(f[first])) ++first;
            if (first < end) return hide_value(first, end);
            i = next_line(f, end);
            if (end == f.size()) break;
        }
        return line_end;
    }

    // The lines of a block scalar after its header line: every following line more indented than
    // the line of the key, blank lines among them, and at least the next line that holds something.
    std::size_t hide_block(std::size_t key_indent, std::size_t line_end) {
        std::size_t end = hide_next_line(line_end);
        std::size_t i = next_line(f, end);
        while (i < f.size() && end < f.size()) {
            const std::size_t e = end_of_line(f, i);
            const std::size_t indent = indentation(f, i, e);
            if (indent < e - i && indent <= key_indent) break;
            hide(i + indent, e);
            end = e;
            i = next_line(f, e);
        }
        return end;
    }

    // The value after a key word's separator (or, after authorization, after the word).
    std::size_t hide_after(std::size_t value, std::size_t line_start, std::size_t line_end, bool authorization) {
        while (value < line_end && blank(f[value])) ++value;
        std::size_t rest = value;
        while (rest < line_end && (blank(f[rest]) || value_quote(f[rest]))) ++rest;
        if (rest == line_end && !opens_quote(f, value, line_end)) {
            // The line ends at its separator: the value stands on the next line that holds something.
            hide(value, line_end);
            return hide_next_line(line_end);
        }
        if (block_scalar(f, value, line_end)) {
            hide(value, line_end);
            return hide_block(indentation(f, line_start, line_end), line_end);
        }
        if (authorization) {
            const std::size_t word_end = scheme_word_end(f, value, line_end);
            if (word_end != std::string::npos) {
                std::size_t credential = word_end;
                while (credential < line_end && blank(f[credential])) ++credential;
                if (credential == line_end) {
                    // A scheme word alone: its credential stands on the next line.
                    hide(value, line_end);
                    return hide_next_line(line_end);
                }
                value = credential;
            }
        }
        return hide_value(value, line_end);
    }

    // One line: from the first separator after its first key word to the end of the line is
    // hidden (a comma right after a quoted name counts as one: ["password", "..."]); after authorization the rest of the line with or without a separator. Returns
    // where the next line's walk begins.
    std::size_t line(std::size_t start, std::size_t end) {
        Found k = find_key_word(f, start, end);
        if (!k) return end;
        if (!k.authorization) {
            std::size_t separator = k.end;
            while (separator < end && f[separator] != ':' && f[separator] != '=') ++separator;
            // A quoted name followed by a comma: a name and its value as an array writes them.
            std::size_t i = k.end;
            while (i < end && name_char(f[i])) ++i;
            if (i < end && f[i] == '\\') ++i;
            if (i < end && quote(f[i])) {
                ++i;
                while (i < end && blank(f[i])) ++i;
                if (i < end && f[i] == ',' && i < separator) separator = i;
            }
            if (separator < end) return hide_after(separator + 1, start, end, false);
            k = find_key_word(f, k.end, end, true);
            if (!k) return end;
        }
        // After authorization and the rest of its name, a separator after optional blanks and
        // quotes; without one the value begins right after the name.
        std::size_t i = k.end;
        while (i < end && name_char(f[i])) ++i;
        std::size_t s = i;
        while (s < end && (blank(f[s]) || value_quote(f[s]))) ++s;
        return hide_after(s < end && (f[s] == ':' || f[s] == '=') ? s + 1 : i, start, end, true);
    }

    void run() {
        std::size_t i = 0;
        while (i < f.size()) {
            const std::size_t end = end_of_line(f, i);
            const std::size_t resume = line(i, end);
            i = resume < f.size() ? resume + 1 : resume;
        }
    }
};

// The text with the view's spans replaced by the mark, one mark for spans that touch.
std::string replace_spans(std::string_view text, const View& v,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const auto& [from, to] : spans) {
        const std::size_t a = v.at[from], b = v.at[to];
        if (a < last) continue;
        out.append(text, last, a - last);
        if (!(out.size() >= 8 && a == last && out.compare(out.size() - 8, 8, kHidden) == 0)) out += kHidden;
        last = b;
    }
    out.append(text, last, text.size() - last);
    return out;
}

std::string hide_after_key_words(std::string_view text) {
    const View v = folded_view(text);
    LineMasker m{v.f, {}};
    m.run();
    if (m.hidden.empty()) return std::string(text);
    return replace_spans(text, v, m.hidden);
}

// ------------------------------------------------------------------ patterns wherever they stand
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool token_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-'; }

// After "-----BEGIN " or "-----END " at `label`: the end of "<A-Z0-9 >* PRIVATE KEY-----", or npos.
std::size_t private_key_label_end(std::string_view s, std::size_t label) {
    std::size_t i = label;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || ascii_digit(s[i]) || s[i] == ' ')) ++i;
    if (!s.substr(label, i - label).ends_with("PRIVATE KEY") || s.compare(i, 5, "-----") != 0) return std::string::npos;
    return i + 5;
}

// PEM private-key blocks to their end line, or to the end of the text.
std::string hide_private_keys(std::string_view s) {
    std::string out;
    std::size_t last = 0, from = 0;
    for (std::size_t b; (b = s.find("-----BEGIN ", from)) != std::string_view::npos;) {
        const std::size_t header = private_key_label_end(s, b + 11);
        if (header == std::string_view::npos) {
            from = b + 1;
            continue;
        }
        std::size_t end = s.size();
        for (std::size_t e = header; (e = s.find("-----END ", e)) != std::string_view::npos; ++e) {
            const std::size_t footer = private_key_label_end(s, e + 9);
            if (footer != std::string_view::npos) {
                end = footer;
                break;
            }
        }
        out.append(s, last, b - last);
        out += kHidden;
        last = from = end;
    }
    out.append(s, last, s.size() - last);
    return out;
}

// "Bearer", white space and a credential, wherever they stand.
std::string hide_bearer_credentials(std::string_view s) {
    std::string out;
    std::size_t last = 0;
    for (std::size_t i = 0; i + 6 <= s.size();) {
        if ((s[i] != 'b' && s[i] != 'B') || text::to_lower_ascii(s.substr(i, 6)) != "bearer") {
            ++i;
            continue;
        }
        std::size_t j = i + 6;
        while (j < s.size() && ascii_space(s[j])) ++j;
        std::size_t k = j;
        auto credential_char = [](char c) {
            return token_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
        };
        while (k < s.size() && credential_char(s[k])) ++k;
        if (j == i + 6 || k == j) {
            i = j > i + 6 ? j : i + 6;
            continue;
        }
        out.append(s, last, i - last);
        out += "Bearer ";
        out += kHidden;
        last = i = k;
    }
    out.append(s, last, s.size() - last);
    return out;
}

// A web address without its query (hidden), fragment (dropped) and user information (hidden);
// one whose host part cannot be taken apart is hidden whole.
std::string mask_address(const std::string& a) {
    const auto scheme_end = a.find("://");
    const std::string scheme = a.substr(0, scheme_end + 3);
    std::string rest = a.substr(scheme_end + 3);
    std::string fragmentless = rest.substr(0, rest.find('#'));
    const auto netloc_end = fragmentless.find_first_of("/?");
    std::string netloc = fragmentless.substr(0, netloc_end);
    std::string after = netloc_end == std::string::npos ? std::string() : fragmentless.substr(netloc_end);
    const bool open_bracket = netloc.find('[') != std::string::npos, close_bracket = netloc.find(']') != std::string::npos;
    if (open_bracket != close_bracket) return kHiddenAddress;
    if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = std::string(kHidden) + netloc.substr(at);
    std::string path = after, query;
    if (auto q = after.find('?'); q != std::string::npos) {
        path = after.substr(0, q);
        query = after.substr(q + 1);
    }
    std::string out = scheme + netloc + path;
    if (!query.empty()) out += std::string("?") + kHidden;
    return out;
}

// Addresses of every scheme ("<letter><letters, digits, +, -, .>://..." to the first white space
// or quote).
std::string mask_addresses(std::string_view s) {
    auto scheme_char = [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'; };
    std::string out;
    std::size_t last = 0;
    for (std::size_t p = s.find("://"); p != std::string_view::npos; p = s.find("://", p)) {
        std::size_t start = p;
        while (start > last && scheme_char(s[start - 1])) --start;
        while (start < p && !ascii_alpha(s[start])) ++start;
        std::size_t end = p + 3;
        while (end < s.size() && !ascii_space(s[end]) && s[end] != '"' && s[end] != '\'') ++end;
        if (start == p || end == p + 3) {
            p += 3;
            continue;
        }
        out.append(s, last, start - last);
        out += mask_address(std::string(s.substr(start, end - start)));
        last = p = end;
    }
    out.append(s, last, s.size() - last);
    return out;
}

// Runs that begin with `prefix` and go on as `rest_matches` says (given the end of the run of
// token characters after the prefix, the match's end or npos). A run that fails is passed
// whole: every later start inside it would end at the same place and fail alike.
template <class Rest>
std::string hide_runs(std::string_view s, std::string_view prefix, Rest rest_matches) {
    std::string out;
    std::size_t last = 0;
    for (std::size_t p = s.find(prefix); p != std::string_view::npos; p = s.find(prefix, p)) {
        std::size_t run = p + prefix.size();
        while (run < s.size() && token_char(s[run])) ++run;
        const std::size_t end = rest_matches(p + prefix.size(), run);
        if (end == std::string_view::npos) {
            p = run > p ? run : p + 1;
            continue;
        }
        out.append(s, last, p - last);
        out += kHidden;
        last = p = end;
    }
    out.append(s, last, s.size() - last);
    return out;
}

// JWTs: "eyJ", four or more token characters, ".", four or more, ".", any number.
std::string hide_jwts(std::string_view s) {
    return hide_runs(s, "eyJ", [&](std::size_t begin, std::size_t run) -> std::size_t {
        if (run - begin < 4 || run >= s.size() || s[run] != '.') return std::string_view::npos;
        std::size_t second = run + 1;
        while (second < s.size() && token_char(s[second])) ++second;
        if (second - run - 1 < 4 || second >= s.size() || s[second] != '.') return std::string_view::npos;
        std::size_t third = second + 1;
        while (third < s.size() && token_char(s[third])) ++third;
        return third;
    });
}

// Fernet tokens: "gAAAAA", twenty or more token characters, up to two "=".
std::string hide_fernet_tokens(std::string_view s) {
    return hide_runs(s, "gAAAAA", [&](std::size_t begin, std::size_t run) -> std::size_t {
        if (run - begin < 20) return std::string_view::npos;
        std::size_t end = run;
        while (end < s.size() && end < run + 2 && s[end] == '=') ++end;
        return end;
    });
}

// ------------------------------------------------------------------ texts and documents
std::string value_text(const Record& value) {
    if (value.is_null() || !truthy(value)) return {};
    if (value.is_string()) return value.get<std::string>();
    return to_text_form(value);
}

// Text that is not a JSON document: private keys, then the key words line by line, then bearer
// credentials, addresses, JWTs and Fernet tokens. Each step is one walk over the text.
std::string mask_lines(std::string_view input) {
    std::string text = hide_private_keys(input);
    text = hide_after_key_words(text);
    text = hide_bearer_credentials(text);
    text = mask_addresses(text);
    text = hide_jwts(text);
    return hide_fernet_tokens(text);
}

bool mask(std::string_view input, std::string& out);

// The member names whose text value says which value stands beside it ({"name": "KSEF_TOKEN",
// "value": ...}), folded.
bool naming_member(const std::string& name) {
    static const char* const names[] = {"name", "key", "header", "field", "param", "parameter", "variable", "label"};
    const View v = folded_view(name);
    return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return v.f == n; }) != std::end(names);
}

bool names_secret(const Record& value) { return value.is_string() && names_a_secret(value.get_ref<const std::string&>()); }

// Every member whose name holds a key word gets the mark as its whole value, at any depth (the
// parser bounds the depth); so does every member beside a naming member whose text names a
// secret, and every item after a text item that names one ([name, value]). The other names and
// every string are masked as free texts.
bool mask_members(Record& value) {
    if (value.is_object()) {
        bool names_a_secret_beside = false;
        for (auto it = value.begin(); it != value.end(); ++it)
            if (naming_member(it.key()) && names_secret(it.value())) names_a_secret_beside = true;
        Record masked = Record::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string name;
            if (!mask(it.key(), name)) return false;
            const bool naming = naming_member(it.key()) && names_secret(it.value());
            if (names_a_secret(it.key()) || (names_a_secret_beside && !naming)) {
                masked[name] = kHidden;
            } else {
                if (!mask_members(it.value())) return false;
                masked[name] = std::move(it.value());
            }
        }
        value = std::move(masked);
    } else if (value.is_array()) {
        bool after_name = false;
        for (Record& item : value) {
            const bool names = names_secret(item);
            if (after_name) item = kHidden;
            else if (!mask_members(item)) return false;
            after_name = names;
        }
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
    if (document.is_discarded() || !document.is_structured()) {
        out = mask_lines(input);
        return true;
    }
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
    // A text the masking could not finish is not sent at all.
    try {
        if (!mask(input, out)) return unicode::slice(kHidden, 0, limit);
    } catch (const std::exception&) {
        return unicode::slice(kHidden, 0, limit);
    }
    return unicode::slice(out, 0, limit);
}

// ------------------------------------------------------------------ secrets the program holds
// Values shorter than this many characters are not hidden by value: they would take ordinary
// words and numbers out of the text.
constexpr std::size_t kShortestHeldSecret = 4;

struct HeldSecrets {
    std::vector<std::string> values;
    bool complete = true;  // false when a source that holds secrets could not be read
};

void add_secret(HeldSecrets& held, const std::string& value) {
    const std::string v = text::trim_ascii(value);
    if (unicode::length(v) < kShortestHeldSecret) return;
    held.values.push_back(v);
    // As a JSON text writes it, with and without its non-ASCII characters escaped.
    for (bool ascii : {false, true}) {
        std::string quoted = Record(v).dump(-1, ' ', ascii, Record::error_handler_t::replace);
        quoted = quoted.substr(1, quoted.size() - 2);
        if (quoted != v) held.values.push_back(quoted);
    }
}

bool nip_part(const std::string& part) {
    std::string digits = part;
    if (text::to_lower_ascii(digits).rfind("nip-", 0) == 0) digits = digits.substr(4);
    return digits.size() == 10 && std::all_of(digits.begin(), digits.end(), [](char c) { return ascii_digit(c); });
}

// A KSeF token ("<reference>|nip-<NIP>|<secret>"): the whole token and each of its parts but the NIP.
void add_ksef_token(HeldSecrets& held, const std::string& token) {
    add_secret(held, token);
    if (token.find('|') == std::string::npos) return;
    for (std::size_t from = 0;;) {
        const std::size_t bar = token.find('|', from);
        const std::string part = token.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        if (!nip_part(text::trim_ascii(part))) add_secret(held, part);
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
}

// The credentials of the proxies the HTTP client takes from the environment.
void add_proxy_credentials(HeldSecrets& held) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* raw = std::getenv(name);
        if (!raw) continue;
        std::string address = raw;
        if (auto scheme = address.find("://"); scheme != std::string::npos) address = address.substr(scheme + 3);
        address = address.substr(0, address.find('/'));
        const auto at = address.rfind('@');
        if (at == std::string::npos) continue;
        const std::string user_info = address.substr(0, at);
        add_secret(held, user_info);
        if (auto colon = user_info.find(':'); colon != std::string::npos) {
            add_secret(held, user_info.substr(colon + 1));
            add_secret(held, text::percent_decode(user_info.substr(colon + 1)));
        }
    }
}

// Every secret the program holds: each company's KSeF token, certificate password and service
// key (decrypted), the settings' KSeF token, service key and SMTP password, the proxies'
// credentials and the HTTP API's token. A source that exists but cannot be read leaves the
// gathering incomplete.
HeldSecrets held_secrets() {
    HeldSecrets held;
    add_proxy_credentials(held);
    try {
        const Settings& s = settings();
        add_ksef_token(held, s.text("ksef_token"));
        add_secret(held, s.text("license_api_key"));
        add_secret(held, s.text("smtp_password"));
    } catch (const std::exception&) {
        held.complete = false;
    }
    try {
        for (const Record& company : list_companies(false)) {
            add_ksef_token(held, company_token(company));
            add_secret(held, company_certificate_password(company));
            add_secret(held, decrypt_secret(company.contains("license_api_key_ciphertext")
                                                ? company.at("license_api_key_ciphertext")
                                                : Record()));
        }
    } catch (const std::exception&) {
        held.complete = false;
    }
    try {
        const std::filesystem::path token = app_root() / "data" / "api_token";
        std::error_code ec;
        if (std::filesystem::exists(token, ec)) add_secret(held, fs::read_file(token));
        else if (ec) held.complete = false;
    } catch (const std::exception&) {
        held.complete = false;
    }
    // The longest first, so that a whole token goes before its parts.
    std::sort(held.values.begin(), held.values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    held.values.erase(std::unique(held.values.begin(), held.values.end()), held.values.end());
    return held;
}

// Every place of `needle` in `text` (Knuth-Morris-Pratt: one walk over the text), as spans.
void find_all(std::string_view text, std::string_view needle, std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    std::vector<std::size_t> border(needle.size() + 1, 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = border[k];
        if (needle[i] == needle[k]) ++k;
        border[i + 1] = k;
    }
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k]) k = border[k];
        if (text[i] == needle[k]) ++k;
        if (k == needle.size()) {
            spans.emplace_back(i + 1 - k, i + 1);
            k = border[k];
        }
    }
}

// The text with every held secret replaced by the mark wherever it stands.
std::string hide_held_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const std::string& s : secrets) find_all(text, s, spans);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    std::size_t last = 0;
    for (const auto& [from, to] : spans) {
        if (to <= last) continue;
        if (from >= last) {
            out.append(text, last, from - last);
            out += kHidden;
        }
        last = to;
    }
    out.append(text, last, text.size() - last);
    return out;
}

// Every text of a value, at any depth, without the held secrets.
void hide_held_secrets(Record& value, const std::vector<std::string>& secrets) {
    if (value.is_string()) {
        value = hide_held_secrets(value.get_ref<const std::string&>(), secrets);
    } else if (value.is_structured()) {
        for (Record& item : value) hide_held_secrets(item, secrets);
    }
}

}  // namespace

bool names_a_secret(std::string_view name) {
    const View v = folded_view(name);
    return static_cast<bool>(find_key_word(v.f, 0, v.f.size()));
}

std::string sanitize_diagnostic_text(const Record& value, std::size_t limit) { return mask_text(value_text(value), limit); }

Record send_support_report(const Record& payload, const std::string& api_key) {
    Record report = payload.is_object() ? payload : Record::object();
    report.erase("xml");
    report.erase("xml_content");
    // The secrets the program holds go first, by value, from every text of the report.
    const HeldSecrets held = held_secrets();
    auto member = [&](const char* key) {
        Record text = report.contains(key) ? Record(value_text(report[key])) : Record("");
        hide_held_secrets(text, held.values);
        return text;
    };
    const Record log_text = member("log_text"), error_message = member("error_message");
    const bool note = report.contains("user_note");
    const Record user_note = note ? member("user_note") : Record();
    hide_held_secrets(report, held.values);
    // A secret that could not be read cannot be looked for: the free texts, where one could
    // stand, do not leave.
    report["log_text"] = held.complete ? sanitize_diagnostic_text(log_text, SUPPORT_LOG_LIMIT) : kHidden;
    report["error_message"] = held.complete ? sanitize_diagnostic_text(error_message, SUPPORT_ERROR_LIMIT) : kHidden;
    // The user's own note may quote a token or a password as well.
    if (note) report["user_note"] = held.complete ? sanitize_diagnostic_text(user_note, SUPPORT_LOG_LIMIT) : kHidden;
    report["installation_id"] = installation_id();
    report["computer_name"] = platform::host_name();

    // Trusted as the HTTP client trusts by default (SSL_CERT_FILE, else the system's store).
    http::Request request =
        service_server::request("POST", SUPPORT_REPORTS_PATH, api_key, service_server::Trust::default_store);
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
