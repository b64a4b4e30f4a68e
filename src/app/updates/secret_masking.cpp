#include "app/updates/secret_masking.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/json_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace velk {
namespace {

constexpr const char* kHidden = "[UKRYTO]";
constexpr const char* kHiddenAddress = "[UKRYTO_ADRES]";
constexpr std::size_t npos = std::string::npos;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool token_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-'; }

// ------------------------------------------------------------------ edits
// What the masking decides is a list of edits of the text: a span and what replaces it. Edits
// are put together once at the end: one inside another goes with the outer one, two that overlap
// become one mark over both, two marks that touch become one.
struct Edit {
    std::size_t from = 0, to = 0;
    const char* with = kHidden;          // a fixed replacement, or
    std::unique_ptr<const std::string> written;  // a JSON text written anew with its own masking
    bool mark = true;                    // `with` is the plain mark

    bool rewrite() const { return written != nullptr; }
};

Edit hide_edit(std::size_t from, std::size_t to) { return Edit{from, to, kHidden, nullptr, true}; }
Edit replace_edit(std::size_t from, std::size_t to, const char* with) { return Edit{from, to, with, nullptr, false}; }

std::string apply_edits(std::string_view text, std::vector<Edit>& edits) {
    if (edits.empty()) return std::string(text);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        // The outer first; of two over the same span, a hide before a text written anew.
        if (a.from != b.from) return a.from < b.from;
        if (a.to != b.to) return a.to > b.to;
        if (a.rewrite() != b.rewrite()) return !a.rewrite();
        return a.mark > b.mark;
    });
    std::vector<Edit> merged;
    merged.reserve(edits.size());
    for (Edit& e : edits) {
        if (e.to <= e.from) continue;
        if (!merged.empty()) {
            Edit& last = merged.back();
            if (e.from < last.to) {
                if (e.to <= last.to) continue;
                last.to = e.to;
                last.with = kHidden;
                last.written.reset();
                last.mark = true;
                continue;
            }
            if (e.from == last.to && e.mark && last.mark) {
                last.to = e.to;
                continue;
            }
        }
        merged.push_back(std::move(e));
    }
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const Edit& e : merged) {
        out.append(text, last, e.from - last);
        if (e.written) out += *e.written;
        else out += e.with;
        last = e.to;
    }
    out.append(text, last, text.size() - last);
    return out;
}

// ------------------------------------------------------------------ the folded view
// The key words are read through a folded view: one byte per character of the text, the
// character after Unicode compatibility folding and case folding when that gives one ASCII
// character (full-width colon, no-break space, "Ａ"), a letter with diacritics as its base letter
// ("ś" "s", "ł" "l"), a dash as "-", kOther for any other character. A JSON escape "\uXXXX" (a
// surrogate pair too) is read as the character it stands for, an escaped control character as a
// blank. Each byte of the view remembers where its character begins in the text, so what the
// view decides is cut from the text as written.
constexpr char kOther = '\x80';

char fold_wide(UChar32 cp) {
    if (cp < 0x80) return ascii_lower(static_cast<char>(cp));
    if (cp == 0x141 || cp == 0x142) return 'l';
    if ((cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212) return '-';
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_SUCCESS(status) && nfkc) {
        const icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString(cp), status);
        if (U_SUCCESS(status) && folded.length() == 1 && folded[0] < 0x80 && folded[0] >= 0x20)
            return static_cast<char>(std::tolower(folded[0]));
    }
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_SUCCESS(status) && nfd) {
        const icu::UnicodeString parts = nfd->normalize(icu::UnicodeString(cp), status);
        bool marks_only = U_SUCCESS(status) && parts.length() > 1 && parts[0] < 0x80 &&
                          std::isalpha(static_cast<unsigned char>(parts[0]));
        for (int32_t k = 1; marks_only && k < parts.length(); ++k)
            marks_only = u_charType(parts[k]) == U_NON_SPACING_MARK;
        if (marks_only) return static_cast<char>(std::tolower(parts[0]));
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
    std::string f;                  // the folded characters
    std::vector<std::uint32_t> at;  // where each begins in the text; at[f.size()] is the text's end
    bool identity = false;          // ASCII without escapes: each character is one byte, `at` unused
    std::size_t pos(std::size_t i) const { return identity ? i : at[i]; }
};

// Plain ASCII without a backslash (or, for values, a percent sign): read byte by byte.
bool plain_ascii(std::string_view s, bool percent) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || (percent && c == '%')) return false;
    return true;
}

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

// "\uXXXX" or a surrogate pair of them at `i`: the code point and the length, or {-1, 0}.
std::pair<long, std::size_t> escaped_code_point(std::string_view s, std::size_t i) {
    long cp = escaped_unit(s, i);
    if (cp < 0) return {-1, 0};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        const long low = escaped_unit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) return {0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), 12};
    }
    return {cp, 6};
}

View folded_view(std::string_view s) {
    View v;
    if (plain_ascii(s, false)) {
        v.identity = true;
        v.f.resize(s.size());
        std::transform(s.begin(), s.end(), v.f.begin(), ascii_lower);
        return v;
    }
    v.f.reserve(s.size());
    v.at.reserve(s.size() + 1);
    std::size_t i = 0;
    while (i < s.size()) {
        v.at.push_back(static_cast<std::uint32_t>(i));
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80 && b != '\\') {
            v.f += ascii_lower(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b == '\\') {
            const auto [cp, len] = escaped_code_point(s, i);
            if (cp >= 0) {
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
struct KeyWord {
    std::size_t length = 0;
    bool authorization = false;
};

bool view_letter(char c) { return (c >= 'a' && c <= 'z') || c == kOther; }

bool starts(const std::string& f, std::size_t i, std::size_t end, std::string_view word) {
    return i + word.size() <= end && f.compare(i, word.size(), word) == 0;
}

// "<first>", one of "_", "-", ".", a blank or nothing, "<second>" at `i`: its length, or 0.
std::size_t joined_at(const std::string& f, std::size_t i, std::size_t end, std::string_view first,
                      std::string_view second) {
    if (!starts(f, i, end, first)) return 0;
    std::size_t k = i + first.size();
    if (k < end && (f[k] == '_' || f[k] == '-' || f[k] == '.' || f[k] == ' ')) ++k;
    return starts(f, k, end, second) ? k + second.size() - i : 0;
}

// The key word that begins at `i` of the view and ends before `end`, if any. The one list of
// what names a secret (the header says it in words).
KeyWord key_word_at(const std::string& f, std::size_t i, std::size_t end) {
    static constexpr std::string_view kWords[] = {"token", "secret", "sekret", "password", "passwd", "passphrase",
                                                  "pwd", "hasl", "hasel", "totp", "credential", "poswiadcz",
                                                  "klucz", "cookie"};
    const char c = f[i];
    if (c == 'a') {
        if (starts(f, i, end, "authorization")) return {13, true};
        if (const std::size_t n = joined_at(f, i, end, "api", "key")) return {n, false};
        return {};
    }
    for (std::string_view word : kWords)
        if (word[0] == c && starts(f, i, end, word)) return {word.size(), false};
    if (c == 'p') {
        if (const std::size_t n = joined_at(f, i, end, "private", "key")) return {n, false};
        // "pass" as a part of a name: no letter on either side.
        if (starts(f, i, end, "pass") && (i == 0 || !view_letter(f[i - 1])) && (i + 4 >= end || !view_letter(f[i + 4])))
            return {4, false};
    }
    return {};
}

struct Found {
    std::size_t at = npos, end = 0;
    bool authorization = false;
    explicit operator bool() const { return at != npos; }
};

Found find_key_word(const std::string& f, std::size_t from, std::size_t end, bool authorization_only = false) {
    for (std::size_t i = from; i < end; ++i) {
        const char c = f[i];
        if (c != 'a' && c != 't' && c != 's' && c != 'p' && c != 'h' && c != 'c' && c != 'k') continue;
        const KeyWord k = key_word_at(f, i, end);
        if (k.length && (!authorization_only || k.authorization)) return {i, i + k.length, k.authorization};
    }
    return {};
}

bool view_names_a_secret(const View& v) { return static_cast<bool>(find_key_word(v.f, 0, v.f.size())); }

// The member names whose text says which value stands beside it ({"name": "KSEF_TOKEN",
// "value": ...}), folded.
bool naming_member(std::string_view name) {
    if (name.size() > 12) return false;
    static constexpr std::string_view names[] = {"name", "key", "header", "field", "param", "parameter", "variable",
                                                 "label"};
    const View v = folded_view(name);
    return std::find(std::begin(names), std::end(names), v.f) != std::end(names);
}

// ------------------------------------------------------------------ the line rule
// HTTP authentication scheme words that may stay readable before a hidden credential.
constexpr std::string_view kSchemes[] = {"basic", "bearer", "digest", "dpop", "negotiate", "ntlm", "apikey",
                                         "token", "hoba", "mutual", "oauth", "hawk", "gnap", "vapid",
                                         "privatetoken", "concealed", "scram-sha-1", "scram-sha-256",
                                         "aws4-hmac-sha256"};

bool line_break(char c) { return c == '\n' || c == '\r'; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '"' || c == '\'' || c == '`'; }
// A quote before a value, or a backslash that escapes it (JSON quoted inside a string).
bool value_quote(char c) { return quote(c) || c == '\\'; }
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == kOther;
}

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
    return i < line_end ? npos : end_of_line(f, i);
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
    if (i == word || (i < line_end && !blank(f[i]))) return npos;
    const std::string_view scheme(f.data() + word, i - word);
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) return npos;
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

// A separator after a key word: where the value begins, and whether it was "(".
struct Separator {
    std::size_t value = npos;
    bool paren = false;
    explicit operator bool() const { return value != npos; }
};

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
            if (close != npos) end = std::max(end, close);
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
            if (word_end != npos) {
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

    // The first separator at or after `from` on the line: ":", "=", "=>", "->", " - ", "(", or a
    // tab (when no other separator follows the blanks after it). A quoted name followed by a
    // comma (right after the key word's name) counts as one: ["password", "..."].
    Separator separator(std::size_t key_end, std::size_t from, std::size_t end) const {
        if (from == key_end) {
            std::size_t i = key_end;
            while (i < end && name_char(f[i])) ++i;
            if (i < end && f[i] == '\\') ++i;
            if (i < end && quote(f[i])) {
                ++i;
                while (i < end && blank(f[i])) ++i;
                if (i < end && f[i] == ',') {
                    // Only where no other separator stands before the comma.
                    bool other = false;
                    for (std::size_t k = key_end; k < i && !other; ++k) other = f[k] == ':' || f[k] == '=';
                    if (!other) return {i + 1, false};
                }
            }
        }
        for (std::size_t i = from; i < end; ++i) {
            const char c = f[i];
            const char next = i + 1 < end ? f[i + 1] : '\0';
            if (c == ':') return {i + 1, false};
            if (c == '=') return {next == '>' ? i + 2 : i + 1, false};
            if (c == '-' && next == '>') return {i + 2, false};
            if (c == '(') return {i + 1, true};
            if (c == ' ' && next == '-' && i + 2 < end && blank(f[i + 2])) return {i + 3, false};
            if (c == '\t') {
                std::size_t j = i;
                while (j < end && blank(f[j])) ++j;
                if (j < end && (f[j] == ':' || f[j] == '=' || f[j] == '(' || (f[j] == '-' && j + 1 < end && f[j + 1] == '>'))) {
                    i = j - 1;
                    continue;
                }
                return {j, false};
            }
        }
        return {};
    }

    // The close of the "(" whose inside begins at `inside`, on its line; `end` when none.
    std::size_t paren_close(std::size_t inside, std::size_t end) const {
        int depth = 1;
        for (std::size_t i = inside; i < end; ++i) {
            if (f[i] == '(') ++depth;
            else if (f[i] == ')' && --depth == 0) return i;
        }
        return end;
    }

    // Whether the name that holds the key word at `at` is a long command-line option ("--name").
    bool long_option(std::size_t at, std::size_t floor) const {
        std::size_t b = at;
        while (b > floor && name_char(f[b - 1])) --b;
        return b + 2 <= at && f[b] == '-' && f[b + 1] == '-' && (b + 2 == at || f[b + 2] != '-') &&
               (b == 0 || blank(f[b - 1]) || quote(f[b - 1]));
    }

    // After authorization and the rest of its name, a separator after optional blanks and
    // quotes; without one the value begins right after the name.
    std::size_t authorization_value(const Found& k, std::size_t start, std::size_t end) {
        std::size_t i = k.end;
        while (i < end && name_char(f[i])) ++i;
        std::size_t s = i;
        while (s < end && (blank(f[s]) || value_quote(f[s]))) ++s;
        return hide_after(s < end && (f[s] == ':' || f[s] == '=') ? s + 1 : i, start, end, true);
    }

    // One line. Returns where the next line's walk begins.
    std::size_t line(std::size_t start, std::size_t end) {
        std::size_t pos = start;
        while (pos < end) {
            const Found k = find_key_word(f, pos, end);
            if (!k) return end;
            if (k.authorization) return authorization_value(k, start, end);
            std::size_t name_end = k.end;
            while (name_end < end && name_char(f[name_end])) ++name_end;
            if (long_option(k.at, pos) && (name_end == end || blank(f[name_end]))) {
                // "--password X": the next word is the value.
                std::size_t w = name_end;
                while (w < end && blank(f[w])) ++w;
                std::size_t e = w;
                while (e < end && !blank(f[e])) ++e;
                hide(w, e);
                pos = e;
                continue;
            }
            std::size_t from = k.end;
            bool parens = false;
            for (;;) {
                const Separator s = separator(k.end, from, end);
                if (!s) break;
                if (!s.paren) return hide_after(s.value, start, end, false);
                // "token (X)" hides to its close; the separators after it still count.
                const std::size_t close = paren_close(s.value, end);
                hide(s.value, close);
                parens = true;
                if (close >= end) return end;
                from = close + 1;
            }
            if (parens) {
                pos = from;
                continue;
            }
            // No separator after the key word: an authorization further on hides without one.
            const Found a = find_key_word(f, k.end, end, true);
            if (!a) return end;
            return authorization_value(a, start, end);
        }
        return end;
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

void line_rule(const View& v, std::vector<Edit>& edits) {
    LineMasker m{v.f, {}};
    m.run();
    for (const auto& [from, to] : m.hidden) edits.push_back(hide_edit(v.pos(from), v.pos(to)));
}

// ------------------------------------------------------------------ XML
bool xml_name_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == ':' ||
                                    static_cast<unsigned char>(c) >= 0x80; }

std::string_view local_name(std::string_view qname) {
    const auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool is_name_or_key(std::string_view attribute) {
    const std::string lower = text::to_lower_ascii(local_name(attribute));
    return lower == "name" || lower == "key";
}

// Elements and attributes named by a key word, and elements whose "name" or "key" attribute holds
// one, to their close; without one, to the end of the line, or of a text cut short (its close
// may stand beyond the cut). The closes "</name>" are found once, so each element finds its
// close in one look-up.
void xml_rule(std::string_view s, bool cut, std::vector<Edit>& edits) {
    if (s.find('<') == std::string_view::npos) return;
    std::vector<std::pair<std::string_view, std::size_t>> closes;  // (qname, position of "</")
    for (std::size_t p = s.find("</"); p != std::string_view::npos; p = s.find("</", p + 2)) {
        std::size_t e = p + 2;
        while (e < s.size() && xml_name_char(s[e])) ++e;
        if (e == p + 2) continue;
        std::size_t g = e;
        while (g < s.size() && ascii_space(s[g])) ++g;
        if (g < s.size() && s[g] == '>') closes.emplace_back(s.substr(p + 2, e - p - 2), p);
    }
    std::stable_sort(closes.begin(), closes.end(),
                     [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });
    auto close_after = [&](std::string_view qname, std::size_t after) -> std::size_t {
        auto it = std::lower_bound(closes.begin(), closes.end(), std::make_pair(qname, after));
        return it != closes.end() && it->first == qname ? it->second : npos;
    };
    struct Attribute {
        std::string_view name;
        std::size_t value_from, value_to;
    };
    std::vector<Attribute> attributes;
    for (std::size_t p = s.find('<'); p != std::string_view::npos;) {
        std::size_t i = p + 1;
        if (i >= s.size() || !(ascii_alpha(s[i]) || s[i] == '_' || static_cast<unsigned char>(s[i]) >= 0x80)) {
            p = s.find('<', p + 1);
            continue;
        }
        while (i < s.size() && xml_name_char(s[i])) ++i;
        const std::string_view qname = s.substr(p + 1, i - p - 1);
        attributes.clear();
        bool complete = false, empty_element = false;
        while (i < s.size()) {
            while (i < s.size() && ascii_space(s[i])) ++i;
            if (i < s.size() && s[i] == '>') {
                complete = true;
                ++i;
                break;
            }
            if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '>') {
                complete = empty_element = true;
                i += 2;
                break;
            }
            const std::size_t name_from = i;
            while (i < s.size() && xml_name_char(s[i])) ++i;
            if (i == name_from) break;
            const std::string_view name = s.substr(name_from, i - name_from);
            while (i < s.size() && ascii_space(s[i])) ++i;
            if (i >= s.size() || s[i] != '=') break;
            ++i;
            while (i < s.size() && ascii_space(s[i])) ++i;
            if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) break;
            const char q = s[i];
            const std::size_t close = s.find(q, i + 1);
            if (close == std::string_view::npos) {
                // A value that runs to the end of the text: hidden there when its name asks.
                if (names_a_secret(local_name(name))) edits.push_back(hide_edit(i + 1, s.size()));
                i = s.size();
                break;
            }
            attributes.push_back({name, i + 1, close});
            i = close + 1;
        }
        bool naming = false;
        for (const Attribute& a : attributes) {
            if (names_a_secret(local_name(a.name)) && a.value_to > a.value_from) edits.push_back(hide_edit(a.value_from, a.value_to));
            if (is_name_or_key(a.name) && names_a_secret(s.substr(a.value_from, a.value_to - a.value_from))) naming = true;
        }
        if (naming)
            for (const Attribute& a : attributes)
                if (!is_name_or_key(a.name) && a.value_to > a.value_from) edits.push_back(hide_edit(a.value_from, a.value_to));
        if (complete && !empty_element && (naming || names_a_secret(local_name(qname)))) {
            const std::size_t close = close_after(qname, i);
            std::size_t to = close;
            if (close == npos) {
                to = i;
                while (!cut && to < s.size() && !line_break(s[to])) ++to;
                if (cut) to = s.size();
            }
            if (to > i) edits.push_back(hide_edit(i, to));
        }
        p = s.find('<', std::max(i, p + 1));
    }
}

// ------------------------------------------------------------------ patterns wherever they stand
// After "-----BEGIN " or "-----END " at `label`: the end of "<A-Z0-9 >* PRIVATE KEY-----", or npos.
std::size_t private_key_label_end(std::string_view s, std::size_t label) {
    std::size_t i = label;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || ascii_digit(s[i]) || s[i] == ' ')) ++i;
    if (!s.substr(label, i - label).ends_with("PRIVATE KEY") || s.compare(i, 5, "-----") != 0) return npos;
    return i + 5;
}

// PEM private-key blocks to their end line, or to the end of the text.
void private_keys(std::string_view s, std::vector<Edit>& edits) {
    for (std::size_t from = 0, b; (b = s.find("-----BEGIN ", from)) != std::string_view::npos;) {
        const std::size_t header = private_key_label_end(s, b + 11);
        if (header == npos) {
            from = b + 1;
            continue;
        }
        std::size_t end = s.size();
        for (std::size_t e = header; (e = s.find("-----END ", e)) != std::string_view::npos; ++e) {
            const std::size_t footer = private_key_label_end(s, e + 9);
            if (footer != npos) {
                end = footer;
                break;
            }
        }
        edits.push_back(hide_edit(b, end));
        from = end;
    }
}

// "Bearer", blanks and a credential on the same line, wherever they stand. A "Bearer" at the end
// of its line leaves the line break and what follows it alone.
void bearer_credentials(std::string_view s, std::vector<Edit>& edits) {
    for (std::size_t i = 0; i + 6 <= s.size();) {
        bool word = true;
        for (std::size_t k = 0; k < 6 && word; ++k) word = ascii_lower(s[i + k]) == "bearer"[k];
        if (!word) {
            ++i;
            continue;
        }
        std::size_t j = i + 6;
        while (j < s.size() && blank(s[j])) ++j;
        std::size_t k = j;
        auto credential_char = [](char c) {
            return token_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
        };
        while (k < s.size() && credential_char(s[k])) ++k;
        if (j == i + 6 || k == j) {
            i = j > i + 6 ? j : i + 6;
            continue;
        }
        if (s.substr(i, 6) != "Bearer") edits.push_back(replace_edit(i, i + 6, "Bearer"));
        edits.push_back(hide_edit(j, k));
        i = k;
    }
}

// A web address [start, end) with the "://" at `p`: its query hidden, its fragment dropped, its
// user information hidden; one whose host part cannot be taken apart is hidden whole.
void mask_address(std::string_view s, std::size_t start, std::size_t p, std::size_t end, std::vector<Edit>& edits) {
    const std::size_t rest = p + 3;
    std::size_t hash = s.substr(0, end).find('#', rest);
    if (hash == std::string_view::npos) hash = end;
    std::size_t netloc_end = rest;
    while (netloc_end < hash && s[netloc_end] != '/' && s[netloc_end] != '?') ++netloc_end;
    const std::string_view netloc = s.substr(rest, netloc_end - rest);
    const bool open_bracket = netloc.find('[') != std::string_view::npos,
               close_bracket = netloc.find(']') != std::string_view::npos;
    if (open_bracket != close_bracket) {
        edits.push_back(replace_edit(start, end, kHiddenAddress));
        return;
    }
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos && at > 0) edits.push_back(hide_edit(rest, rest + at));
    const std::size_t q = s.substr(0, hash).find('?', netloc_end);
    if (q != std::string_view::npos && q < hash) {
        if (q + 1 < hash) edits.push_back(hide_edit(q + 1, hash));
        else edits.push_back(replace_edit(q, q + 1, ""));
    }
    if (hash < end) edits.push_back(replace_edit(hash, end, ""));
}

// Addresses of every scheme ("<letter><letters, digits, +, -, .>://..." to the first white space,
// quote or angle bracket; punctuation and unmatched closing brackets at its end are not part of
// it). The scheme is checked before the address is walked.
void addresses(std::string_view s, std::vector<Edit>& edits) {
    auto scheme_char = [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'; };
    auto stops = [](char c) { return ascii_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\0' ||
                                     c == '{' || c == '}' || c == '`'; };
    std::size_t last = 0;
    for (std::size_t p = s.find("://"); p != std::string_view::npos; p = s.find("://", p)) {
        std::size_t start = p;
        while (start > last && scheme_char(s[start - 1])) --start;
        while (start < p && !ascii_alpha(s[start])) ++start;
        if (start == p || p + 3 >= s.size() || stops(s[p + 3])) {
            p += 3;
            continue;
        }
        std::size_t end = p + 3;
        while (end < s.size() && !stops(s[end])) ++end;
        // Trailing punctuation, and closing brackets the address does not open.
        int round = 0, square = 0;
        for (std::size_t i = start; i < end; ++i) {
            round += s[i] == '(' ? 1 : s[i] == ')' ? -1 : 0;
            square += s[i] == '[' ? 1 : s[i] == ']' ? -1 : 0;
        }
        while (end > p + 3) {
            const char c = s[end - 1];
            if (c == '.' || c == ',' || c == ';' || c == ':' || c == '!') --end;
            else if (c == ')' && round < 0) --end, ++round;
            else if (c == ']' && square < 0) --end, ++square;
            else break;
        }
        mask_address(s, start, p, end, edits);
        last = p = std::max(end, p + 3);
    }
}

// Runs that begin with `prefix` and go on as `rest_matches` says (given the end of the run of
// token characters after the prefix, the match's end or npos). A run that fails is passed
// whole: every later start inside it would end at the same place and fail alike.
template <class Rest>
void hide_runs(std::string_view s, std::string_view prefix, std::vector<Edit>& edits, Rest rest_matches) {
    for (std::size_t p = s.find(prefix); p != std::string_view::npos; p = s.find(prefix, p)) {
        std::size_t run = p + prefix.size();
        while (run < s.size() && token_char(s[run])) ++run;
        const std::size_t end = rest_matches(p + prefix.size(), run);
        if (end == npos) {
            p = run > p ? run : p + 1;
            continue;
        }
        edits.push_back(hide_edit(p, end));
        p = end;
    }
}

// JWTs: "eyJ", four or more token characters, ".", four or more, ".", any number.
void jwts(std::string_view s, std::vector<Edit>& edits) {
    hide_runs(s, "eyJ", edits, [&](std::size_t begin, std::size_t run) -> std::size_t {
        if (run - begin < 4 || run >= s.size() || s[run] != '.') return npos;
        std::size_t second = run + 1;
        while (second < s.size() && token_char(s[second])) ++second;
        if (second - run - 1 < 4 || second >= s.size() || s[second] != '.') return npos;
        std::size_t third = second + 1;
        while (third < s.size() && token_char(s[third])) ++third;
        return third;
    });
}

// Fernet tokens: "gAAAAA", twenty or more token characters, up to two "=".
void fernet_tokens(std::string_view s, std::vector<Edit>& edits) {
    hide_runs(s, "gAAAAA", edits, [&](std::size_t begin, std::size_t run) -> std::size_t {
        if (run - begin < 20) return npos;
        std::size_t end = run;
        while (end < s.size() && end < run + 2 && s[end] == '=') ++end;
        return end;
    });
}

// ------------------------------------------------------------------ JSON wherever it stands
std::string mask_structure(std::string_view text, bool cut = false);

// A JSON text's content read: escapes replaced by what they stand for.
std::string json_unescape(std::string_view content) {
    if (content.find('\\') == std::string_view::npos) return std::string(content);
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\\' || i + 1 >= content.size()) {
            out += content[i];
            continue;
        }
        const char e = content[i + 1];
        if (e == 'u') {
            const auto [cp, len] = escaped_code_point(content, i);
            if (cp >= 0) {
                unicode::append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(cp));
                i += len - 1;
                continue;
            }
        }
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += e; break;
        }
        ++i;
    }
    return out;
}

// Deeper values than this are not read as one document: the walk stops there and starts again
// at the deep part, which is then read on its own.
constexpr std::size_t kMaxJsonDepth = 10000;

enum class JsonEnd { valid, broken, cut };

// One walk over a JSON object or array that begins at `begin`, with its own stack (no
// recursion): where it ends and the edits its structure asks for. Members are kept in one list
// for the open objects, so nothing is looked up by name.
class JsonWalk {
public:
    JsonWalk(std::string_view s, std::vector<Edit>& edits) : s_(s), edits_(edits) {}

    JsonEnd walk(std::size_t begin, std::size_t& end) {
        std::size_t i = begin;
        const JsonEnd how = run(i);
        end = i;
        return how;
    }

private:
    struct Member {
        std::size_t from, to;
        bool naming;       // a naming member whose text names a secret
        bool secret_name;  // its name names a secret
    };
    struct Frame {
        bool object;
        std::size_t members_from;  // its members in members_
        int state = 0;             // object: 0 name or "}", 1 ":", 2 value, 3 "," or "}", 4 name; array: 0 value or "]", 1 "," or "]", 2 value
        bool beside = false;       // a naming member names a secret
        bool name_secret = false, name_naming = false;
        std::size_t value_from = npos;
        bool after_name = false;  // array: the item before was a text that names a secret
    };

    std::string_view s_;
    std::vector<Edit>& edits_;
    std::vector<Frame> stack_;
    std::vector<Member> members_;

    void hide_value(std::size_t from, std::size_t to) { edits_.push_back(replace_edit(from, to, "\"[UKRYTO]\"")); }

    // A text [from, to) (its quotes included) as a text of its own; edited when that masks it.
    void mask_string(std::size_t from, std::size_t to) {
        const std::string_view content = s_.substr(from + 1, to - from - 2);
        if (content.empty()) return;
        const std::string plain = json_unescape(content);
        const std::string masked = mask_structure(plain);
        if (masked == plain) return;
        edits_.push_back(Edit{from, to, "", std::make_unique<const std::string>(Record(masked).dump(-1, ' ', false, Record::error_handler_t::replace)), false});
    }

    // A value [from, to) ended inside the frame on top; `text` is its content when it is a text.
    void value_done(std::size_t from, std::size_t to, const std::string_view* text) {
        if (stack_.empty()) return;
        Frame& f = stack_.back();
        if (f.object) {
            const bool naming = f.name_naming && text && names_a_secret(json_unescape(*text));
            members_.push_back({from, to, naming, f.name_secret});
            if (naming) f.beside = true;
            f.state = 3;
        } else {
            if (f.after_name) hide_value(from, to);
            f.after_name = text && names_a_secret(json_unescape(*text));
            f.state = 1;
        }
    }

    void close_frame() {
        Frame& f = stack_.back();
        if (f.object) {
            for (std::size_t m = f.members_from; m < members_.size(); ++m) {
                const Member& member = members_[m];
                if (member.secret_name || (f.beside && !member.naming)) hide_value(member.from, member.to);
            }
            members_.resize(f.members_from);
        }
    }

    // Cut off by the end of the text: every value of the objects left open is hidden (a naming
    // member beyond the cut could name any of them), as is a value after a text that names a secret.
    void close_cut() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            Frame& f = *it;
            if (f.object) {
                for (std::size_t m = f.members_from; m < members_.size(); ++m)
                    if (!members_[m].naming) hide_value(members_[m].from, members_[m].to);
                members_.resize(f.members_from);
                if (f.value_from != npos && f.state == 2) edits_.push_back(hide_edit(f.value_from, s_.size()));
            } else if (f.after_name && f.value_from != npos && f.state != 1) {
                edits_.push_back(hide_edit(f.value_from, s_.size()));
            }
        }
    }

    static bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // A text at `i` (its opening quote): one past its close.
    JsonEnd string_end(std::size_t& i) const {
        std::size_t k = i + 1;
        while (k < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[k]);
            if (c == '"') {
                i = k + 1;
                return JsonEnd::valid;
            }
            if (c < 0x20) {
                i = k;
                return JsonEnd::broken;
            }
            if (c == '\\') {
                if (k + 1 >= s_.size()) break;
                const char e = s_[k + 1];
                if (e == 'u') {
                    for (std::size_t h = k + 2; h < k + 6; ++h) {
                        if (h >= s_.size()) {
                            i = s_.size();
                            return JsonEnd::cut;
                        }
                        if (text::hex_digit_value(s_[h]) < 0) {
                            i = h;
                            return JsonEnd::broken;
                        }
                    }
                    k += 6;
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                    i = k + 1;
                    return JsonEnd::broken;
                }
                k += 2;
                continue;
            }
            ++k;
        }
        i = s_.size();
        return JsonEnd::cut;
    }

    JsonEnd number_end(std::size_t& i) const {
        std::size_t k = i;
        auto digits = [&](std::size_t& p) {
            const std::size_t from = p;
            while (p < s_.size() && ascii_digit(s_[p])) ++p;
            return p - from;
        };
        if (s_[k] == '-') ++k;
        if (k >= s_.size()) return i = k, JsonEnd::cut;
        if (s_[k] == '0') ++k;
        else if (!digits(k)) return i = k, JsonEnd::broken;
        if (k < s_.size() && s_[k] == '.') {
            ++k;
            if (k >= s_.size()) return i = k, JsonEnd::cut;
            if (!digits(k)) return i = k, JsonEnd::broken;
        }
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            ++k;
            if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
            if (k >= s_.size()) return i = k, JsonEnd::cut;
            if (!digits(k)) return i = k, JsonEnd::broken;
        }
        i = k;
        return JsonEnd::valid;
    }

    JsonEnd literal_end(std::size_t& i) const {
        for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (s_[i] != word[0]) continue;
            std::size_t k = 0;
            while (k < word.size() && i + k < s_.size() && s_[i + k] == word[k]) ++k;
            if (k == word.size()) {
                i += k;
                return JsonEnd::valid;
            }
            if (i + k >= s_.size()) {
                i = s_.size();
                return JsonEnd::cut;
            }
            i += k;
            return JsonEnd::broken;
        }
        return JsonEnd::broken;
    }

    JsonEnd open(std::size_t& i) {
        if (stack_.size() >= kMaxJsonDepth) return JsonEnd::broken;
        Frame f;
        f.object = s_[i] == '{';
        f.members_from = members_.size();
        stack_.push_back(f);
        ++i;
        return JsonEnd::valid;
    }

    JsonEnd run(std::size_t& i) {
        std::vector<std::size_t> opened;  // where each open value began
        opened.push_back(i);
        open(i);
        while (!stack_.empty()) {
            while (i < s_.size() && ws(s_[i])) ++i;
            if (i >= s_.size()) {
                close_cut();
                return JsonEnd::cut;
            }
            Frame& f = stack_.back();
            const char c = s_[i];
            const bool wants_value = f.object ? f.state == 2 : (f.state == 0 || f.state == 2);
            if (f.object && (f.state == 0 || f.state == 4)) {
                if (c == '}' && f.state == 0) {
                    // An empty object.
                } else if (c != '"') {
                    return JsonEnd::broken;
                } else {
                    const std::size_t from = i;
                    const JsonEnd e = string_end(i);
                    if (e != JsonEnd::valid) {
                        if (e == JsonEnd::cut) close_cut();
                        return e;
                    }
                    const std::string_view name = s_.substr(from + 1, i - from - 2);
                    f.name_secret = names_a_secret(name);
                    f.name_naming = naming_member(json_unescape(name));
                    mask_string(from, i);
                    f.state = 1;
                    continue;
                }
            }
            if (f.object && f.state == 1) {
                if (c != ':') return JsonEnd::broken;
                ++i;
                f.state = 2;
                f.value_from = npos;
                continue;
            }
            if (c == '}' || c == ']') {
                const bool closes = f.object ? (c == '}' && (f.state == 0 || f.state == 3))
                                             : (c == ']' && (f.state == 0 || f.state == 1));
                if (!closes) return JsonEnd::broken;
                ++i;
                close_frame();
                stack_.pop_back();
                const std::size_t from = opened.back();
                opened.pop_back();
                value_done(from, i, nullptr);
                continue;
            }
            if (c == ',') {
                if (f.object ? f.state != 3 : f.state != 1) return JsonEnd::broken;
                ++i;
                f.state = f.object ? 4 : 2;
                continue;
            }
            if (!wants_value) return JsonEnd::broken;
            f.value_from = i;
            if (c == '{' || c == '[') {
                opened.push_back(i);
                if (open(i) != JsonEnd::valid) return JsonEnd::broken;
                continue;
            }
            const std::size_t from = i;
            JsonEnd e;
            if (c == '"') e = string_end(i);
            else if (c == '-' || ascii_digit(c)) e = number_end(i);
            else e = literal_end(i);
            if (e != JsonEnd::valid) {
                if (e == JsonEnd::cut) close_cut();
                return e;
            }
            if (c == '"') {
                const std::string_view content = s_.substr(from + 1, i - from - 2);
                mask_string(from, i);
                value_done(from, i, &content);
            } else {
                value_done(from, i, nullptr);
            }
            if (i >= s_.size() && !stack_.empty()) {
                close_cut();
                return JsonEnd::cut;
            }
        }
        return JsonEnd::valid;
    }
};

struct Region {
    std::size_t from, to;
    bool cut;
};

// Every JSON object or array in the text, one after another; the edits their structure asks
// for go to `edits`. A walk that fails starts again where it failed, so the text is read once.
std::vector<Region> json_regions(std::string_view s, std::vector<Edit>& edits) {
    std::vector<Region> regions;
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t q = s.find_first_of("{[", p);
        if (q == std::string_view::npos) break;
        const std::size_t before = edits.size();
        JsonWalk walk(s, edits);
        std::size_t end = q;
        const JsonEnd how = walk.walk(q, end);
        if (how == JsonEnd::valid) {
            regions.push_back({q, end, false});
            p = end;
        } else if (how == JsonEnd::cut) {
            // Read as text too: texts are not written anew, the rules of lines apply inside.
            edits.erase(std::remove_if(edits.begin() + static_cast<std::ptrdiff_t>(before), edits.end(),
                                       [](const Edit& e) { return e.rewrite(); }),
                        edits.end());
            regions.push_back({q, s.size(), true});
            break;
        } else {
            edits.resize(before);
            p = std::max(end, q + 1);
        }
    }
    return regions;
}

// Masking by structure and rules (the held values and token shapes already hidden); `cut`: the
// text is the beginning of a longer one.
std::string mask_structure(std::string_view text, bool cut) {
    if (text.empty()) return {};
    std::vector<Edit> inside;
    const std::vector<Region> regions = json_regions(text, inside);
    // Outside the JSON values: the rules read a copy where each value's inside is blank, so they
    // see its brackets and line breaks only.
    std::string plain;
    std::string_view outside = text;
    if (!regions.empty()) {
        plain.assign(text);
        for (const Region& r : regions) {
            if (r.cut) continue;
            for (std::size_t i = r.from + 1; i + 1 < r.to; ++i)
                if (!line_break(plain[i])) plain[i] = '\0';
        }
        outside = plain;
    }
    std::vector<Edit> edits;
    line_rule(folded_view(outside), edits);
    xml_rule(outside, cut, edits);
    private_keys(outside, edits);
    bearer_credentials(outside, edits);
    addresses(outside, edits);
    jwts(outside, edits);
    fernet_tokens(outside, edits);
    // A JSON value that a rule outside reaches into is hidden whole.
    if (!regions.empty() && !edits.empty()) {
        std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
        std::vector<std::size_t> reach(edits.size());
        for (std::size_t k = 0; k < edits.size(); ++k) reach[k] = std::max(k ? reach[k - 1] : 0, edits[k].to);
        for (const Region& r : regions) {
            if (r.cut) continue;
            const auto it = std::lower_bound(edits.begin(), edits.end(), r.to,
                                             [](const Edit& e, std::size_t to) { return e.from < to; });
            const std::size_t n = static_cast<std::size_t>(it - edits.begin());
            if (n > 0 && reach[n - 1] > r.from) inside.push_back(hide_edit(r.from, r.to));
        }
    }
    edits.insert(edits.end(), std::make_move_iterator(inside.begin()), std::make_move_iterator(inside.end()));
    return apply_edits(text, edits);
}

// ------------------------------------------------------------------ held values and KSeF tokens
// Held values and token shapes are read through a second view: the text's characters as code
// points, JSON escapes and percent escapes read as what they stand for, case folded.
constexpr char32_t kByte = 0x110000;  // a byte that is no character, as itself and unlike any

char32_t fold_case(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    if (cp >= kByte) return cp;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

struct ValueView {
    std::u32string u;
    std::vector<std::uint32_t> at;
    std::string_view plain;  // when the text is plain ASCII: read byte by byte, `u` and `at` unused
    bool identity = false;
    std::size_t pos(std::size_t i) const { return identity ? i : at[i]; }
};

// The characters of a value view, whichever way it holds them.
struct Folded32 {
    const std::u32string& u;
    std::size_t size() const { return u.size(); }
    char32_t operator[](std::size_t i) const { return u[i]; }
};
struct FoldedAscii {
    std::string_view s;
    std::size_t size() const { return s.size(); }
    char32_t operator[](std::size_t i) const { return static_cast<char32_t>(ascii_lower(s[i])); }
};

ValueView value_view(std::string_view s, bool allow_identity = true) {
    ValueView v;
    if (allow_identity && plain_ascii(s, true)) {
        v.identity = true;
        v.plain = s;
        return v;
    }
    v.u.reserve(s.size());
    v.at.reserve(s.size() + 1);
    std::string bytes;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            const char e = s[i + 1];
            const auto [cp, len] = escaped_code_point(s, i);
            char32_t got = 0;
            std::size_t used = 2;
            if (cp >= 0) got = static_cast<char32_t>(cp), used = len;
            else if (e == '"' || e == '\\' || e == '/') got = static_cast<unsigned char>(e);
            else if (e == 'n') got = '\n';
            else if (e == 't') got = '\t';
            else if (e == 'r') got = '\r';
            else if (e == 'b') got = '\b';
            else if (e == 'f') got = '\f';
            else used = 0;
            if (used) {
                v.at.push_back(static_cast<std::uint32_t>(i));
                v.u += fold_case(got);
                i += used;
                continue;
            }
        }
        if (c == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 && text::hex_digit_value(s[i + 2]) >= 0) {
            // A run of percent escapes, read as UTF-8.
            std::vector<std::uint32_t> starts;
            bytes.clear();
            while (i + 2 < s.size() && s[i] == '%' && text::hex_digit_value(s[i + 1]) >= 0 &&
                   text::hex_digit_value(s[i + 2]) >= 0) {
                starts.push_back(static_cast<std::uint32_t>(i));
                bytes += static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2]));
                i += 3;
            }
            for (std::size_t k = 0; k < bytes.size();) {
                const unicode::DecodedChar ch = unicode::next_code_point(bytes, k);
                v.at.push_back(starts[k]);
                v.u += ch.valid ? fold_case(ch.code_point) : kByte + static_cast<unsigned char>(bytes[k]);
                k += ch.length;
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            v.at.push_back(static_cast<std::uint32_t>(i));
            v.u += static_cast<char32_t>(ascii_lower(c));
            ++i;
            continue;
        }
        const unicode::DecodedChar ch = unicode::next_code_point(s, i);
        v.at.push_back(static_cast<std::uint32_t>(i));
        v.u += ch.valid ? fold_case(ch.code_point) : kByte + static_cast<unsigned char>(s[i]);
        i += ch.length;
    }
    v.at.push_back(static_cast<std::uint32_t>(s.size()));
    return v;
}

bool u_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool u_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool u_hex(char32_t c) { return u_digit(c) || (c >= 'a' && c <= 'f'); }

// KSeF tokens by their shape: "YYYYMMDD-XX-<letters, digits, ->|<type>-<identifier>|<hex>" in
// the folded view, hidden whole. Each try begins where a run of digits begins and reads at most
// a fixed number of characters before the hex part, so the walk is linear.
template <class Seq>
void ksef_token_shapes(const Seq& u, std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    for (std::size_t i = 0; i + 12 < u.size(); ++i) {
        if (!u_digit(u[i]) || (i > 0 && u_digit(u[i - 1]))) continue;
        std::size_t k = i;
        while (k < i + 8 && k < u.size() && u_digit(u[k])) ++k;
        if (k != i + 8 || k + 4 > u.size() || u[k] != '-' || !u_lower(u[k + 1]) || !u_lower(u[k + 2]) || u[k + 3] != '-')
            continue;
        k += 4;
        const std::size_t tail = k;
        while (k < u.size() && k < tail + 64 && (u_digit(u[k]) || u_lower(u[k]) || u[k] == '-')) ++k;
        if (k == tail || k >= u.size() || u[k] != '|') continue;
        const std::size_t type = ++k;
        while (k < u.size() && k < type + 32 && u_lower(u[k])) ++k;
        if (k == type || k >= u.size() || u[k] != '-') continue;
        const std::size_t id = ++k;
        while (k < u.size() && k < id + 64 && (u_digit(u[k]) || u_lower(u[k]) || u[k] == '-')) ++k;
        if (k == id || k >= u.size() || u[k] != '|') continue;
        const std::size_t hex = ++k;
        while (k < u.size() && u_hex(u[k])) ++k;
        if (k == hex) continue;
        spans.emplace_back(i, k);
        i = k - 1;
    }
}

// The view's spans replaced by the mark in the text, spans that overlap or touch as one.
std::string replace_value_spans(std::string_view text, const ValueView& v,
                                std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    if (spans.empty()) return std::string(text);
    std::vector<Edit> edits;
    edits.reserve(spans.size());
    for (const auto& [from, to] : spans) edits.push_back(hide_edit(v.pos(from), v.pos(to)));
    return apply_edits(text, edits);
}

}  // namespace

// ------------------------------------------------------------------ the held values
// Held values are found by an Aho-Corasick automaton over the folded code points: each value of
// fewer than 16 characters whole, each longer one by every run of 16 of its characters (runs that
// touch become one mark, so the whole value goes as one), each as written and as the view reads
// it (a value holding an escape of its own).
constexpr std::size_t kShortestHeldSecret = 4;
constexpr std::size_t kPartLength = 16;

struct HeldSecretValues::Matcher {
    struct Node {
        std::vector<std::pair<char32_t, std::uint32_t>> next;  // sorted by character once built
        std::uint32_t fail = 0;
        std::uint32_t out = 0;  // the longest pattern that ends here
    };
    std::vector<Node> nodes{1};

    // Once built, every node's edges stand in one array, sorted by character: node n's are
    // edges[first[n]] .. edges[first[n + 1]].
    std::vector<std::pair<char32_t, std::uint32_t>> edges;
    std::vector<std::uint32_t> first, fail, out;

    std::uint32_t child(std::uint32_t s, char32_t c) const {
        const auto& next = nodes[s].next;
        auto it = std::lower_bound(next.begin(), next.end(), c, [](const auto& e, char32_t x) { return e.first < x; });
        return it != next.end() && it->first == c ? it->second : 0;
    }
    std::uint32_t built_child(std::uint32_t s, char32_t c) const {
        const auto from = edges.begin() + first[s], to = edges.begin() + first[s + 1];
        auto it = std::lower_bound(from, to, c, [](const auto& e, char32_t x) { return e.first < x; });
        return it != to && it->first == c ? it->second : 0;
    }

    void add(std::u32string_view p) {
        std::uint32_t s = 0;
        for (char32_t c : p) {
            auto& next = nodes[s].next;
            auto it = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
            if (it != next.end()) {
                s = it->second;
                continue;
            }
            const auto n = static_cast<std::uint32_t>(nodes.size());
            nodes[s].next.emplace_back(c, n);
            nodes.emplace_back();
            s = n;
        }
        nodes[s].out = std::max<std::uint32_t>(nodes[s].out, static_cast<std::uint32_t>(p.size()));
    }

    void build() {
        for (Node& n : nodes) std::sort(n.next.begin(), n.next.end());
        std::vector<std::uint32_t> queue;
        queue.reserve(nodes.size());
        for (const auto& [c, v] : nodes[0].next) queue.push_back(v);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t u = queue[q];
            for (const auto& [c, v] : nodes[u].next) {
                std::uint32_t f = nodes[u].fail;
                std::uint32_t g = child(f, c);
                while (f != 0 && g == 0) {
                    f = nodes[f].fail;
                    g = child(f, c);
                }
                nodes[v].fail = g != v ? g : 0;
                nodes[v].out = std::max(nodes[v].out, nodes[nodes[v].fail].out);
                queue.push_back(v);
            }
        }
        first.reserve(nodes.size() + 1);
        for (Node& n : nodes) {
            first.push_back(static_cast<std::uint32_t>(edges.size()));
            edges.insert(edges.end(), n.next.begin(), n.next.end());
            fail.push_back(n.fail);
            out.push_back(n.out);
        }
        first.push_back(static_cast<std::uint32_t>(edges.size()));
        nodes.clear();
        nodes.shrink_to_fit();
    }

    std::uint32_t step(std::uint32_t s, char32_t c) const {
        for (;;) {
            if (const std::uint32_t g = built_child(s, c)) return g;
            if (s == 0) return 0;
            s = fail[s];
        }
    }

    // Every place of a held value in the view, as spans that do not overlap or touch.
    template <class Seq>
    void find(const Seq& u, std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
        if (edges.empty()) return;
        std::uint32_t s = 0;
        const std::size_t earlier = spans.size();
        for (std::size_t i = 0; i < u.size(); ++i) {
            s = step(s, u[i]);
            const std::uint32_t n = out[s];
            if (!n) continue;
            std::size_t from = i + 1 - n;
            while (spans.size() > earlier && from <= spans.back().second) {
                from = std::min(from, spans.back().first);
                spans.pop_back();
            }
            spans.emplace_back(from, i + 1);
        }
    }
};

struct HeldSecretValues::Values {
    struct Held {
        std::string value;
        std::size_t keep_from = 0, keep_to = 0;  // characters whose runs alone are no secret (a token's NIP)
    };
    std::vector<Held> values;
    std::size_t longest = 0;
    mutable std::unique_ptr<Matcher> matcher;
};

HeldSecretValues::HeldSecretValues() : values_(std::make_unique<Values>()) {}
HeldSecretValues::~HeldSecretValues() = default;
HeldSecretValues::HeldSecretValues(HeldSecretValues&&) noexcept = default;
HeldSecretValues& HeldSecretValues::operator=(HeldSecretValues&&) noexcept = default;

void HeldSecretValues::add(std::string_view value) {
    const std::string v = text::trim_ascii(value);
    if (unicode::length(v) < kShortestHeldSecret) return;
    values_->longest = std::max(values_->longest, v.size());
    values_->values.push_back({v, 0, 0});
    values_->matcher.reset();
}

namespace {
bool nip_part(std::string_view part) {
    std::string digits = text::trim_ascii(part);
    if (text::to_lower_ascii(digits).rfind("nip-", 0) == 0) digits = digits.substr(4);
    return digits.size() == 10 && std::all_of(digits.begin(), digits.end(), [](char c) { return ascii_digit(c); });
}
}  // namespace

void HeldSecretValues::add_ksef_token(std::string_view token) {
    const std::string whole = text::trim_ascii(token);
    if (whole.find('|') == std::string::npos) {
        add(whole);
        return;
    }
    std::size_t keep_from = 0, keep_to = 0;
    for (std::size_t from = 0;;) {
        const std::size_t bar = whole.find('|', from);
        const std::string_view part =
            std::string_view(whole).substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        if (nip_part(part)) {
            // The NIP with the bars around it, in characters.
            keep_from = unicode::length(std::string_view(whole).substr(0, from ? from - 1 : 0));
            keep_to = keep_from + unicode::length(part) + (from ? 1 : 0) + (bar == std::string::npos ? 0 : 1);
        } else {
            add(part);
        }
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    if (unicode::length(whole) < kShortestHeldSecret) return;
    values_->longest = std::max(values_->longest, whole.size());
    values_->values.push_back({whole, keep_from, keep_to});
    values_->matcher.reset();
}

bool HeldSecretValues::empty() const { return values_->values.empty(); }
std::size_t HeldSecretValues::longest() const { return values_->longest; }

const HeldSecretValues::Matcher& HeldSecretValues::matcher() const {
    if (values_->matcher) return *values_->matcher;
    auto m = std::make_unique<Matcher>();
    auto add_form = [&](const std::u32string& form, std::size_t keep_from, std::size_t keep_to) {
        if (form.size() < kShortestHeldSecret) return;
        if (form.size() < kPartLength) {
            m->add(form);
            return;
        }
        for (std::size_t i = 0; i + kPartLength <= form.size(); ++i) {
            if (keep_to > keep_from && i >= keep_from && i + kPartLength <= keep_to) continue;
            m->add(std::u32string_view(form).substr(i, kPartLength));
        }
    };
    for (const Values::Held& h : values_->values) {
        std::u32string written = unicode::to_code_points(h.value);
        for (char32_t& c : written) c = fold_case(c);
        add_form(written, h.keep_from, h.keep_to);
        const std::u32string read = value_view(h.value, false).u;
        if (read != written) add_form(read, 0, 0);
    }
    m->build();
    values_->matcher = std::move(m);
    return *values_->matcher;
}

namespace {

// Step 1 and 2: held values (when given) and KSeF token shapes.
// Step 1 and 2 into `out`; false (and `out` untouched) when nothing is hidden.
bool hide_values_and_shapes(std::string_view text, const HeldSecretValues* held, std::string& out) {
    const ValueView v = value_view(text);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    auto walk = [&](const auto& seq) {
        if (held && !held->empty()) held->matcher().find(seq, spans);
        ksef_token_shapes(seq, spans);
    };
    if (v.identity) walk(FoldedAscii{v.plain});
    else walk(Folded32{v.u});
    if (spans.empty()) return false;
    std::sort(spans.begin(), spans.end());
    out = replace_value_spans(text, v, spans);
    return true;
}

// The first `count` characters of `s`, cut in place.
void cut_to(std::string& s, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < s.size(); ++n) at += unicode::next_code_point(s, at).length;
    s.resize(at);
}

// What is read beyond the limit: enough for the longest held value in any of its spellings
// (percent escapes of a four-byte character take twelve), a KSeF token and a line's look-ahead.
std::size_t margin(const HeldSecretValues* held) { return 4096 + (held ? 12 * held->longest() : 0); }

}  // namespace

bool names_a_secret(std::string_view name) { return view_names_a_secret(folded_view(name)); }

std::string hide_held_values(std::string_view text, const HeldSecretValues& held) {
    if (held.empty() || text.empty()) return std::string(text);
    const ValueView v = value_view(text);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (v.identity) held.matcher().find(FoldedAscii{v.plain}, spans);
    else held.matcher().find(Folded32{v.u}, spans);
    return replace_value_spans(text, v, spans);
}

std::string mask_secrets(std::string_view text, std::size_t limit, const HeldSecretValues* held) {
    try {
        const std::size_t reach = limit > npos - margin(held) ? npos : limit + margin(held);
        std::string prefix;
        std::string_view read = text;
        bool cut = false;
        if (reach < text.size()) {
            prefix = unicode::prefix(text, reach);
            cut = prefix.size() < text.size();
            read = prefix;
        }
        std::string hidden;
        if (hide_values_and_shapes(read, held, hidden)) read = hidden;
        std::string out = mask_structure(read, cut);
        cut_to(out, limit);
        return out;
    } catch (...) {
        // A text the masking could not finish is not sent.
        return unicode::prefix(kHidden, limit);
    }
}

}  // namespace velk
