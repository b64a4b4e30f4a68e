/*
 * Converts, classifies, cuts and decodes UTF-8 text. Case mapping and normal forms go through an
 * ICU UTF-16 string and back, with a shortcut for pure ASCII in all but the NFKD function.
 * Functions that count or cut characters instead walk the bytes with next_code_point, which
 * replaces malformed bytes rather than failing, and append_utf8 writes code points back. Nothing
 * here keeps state between calls.
 */
#include "common/unicode.hpp"

#include "common/codepages.hpp"
#include "platform/error.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <memory>
#include <unicode/errorcode.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace velk::unicode {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    // ICU turns ill-formed UTF-8 into U+FFFD here, so bad bytes do not make the callers throw.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Text of ASCII bytes only: its case is changed without the Unicode tables, which give exactly
// the same for it.
bool plain_ascii(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC4 would be negative there and pass
    // as less than 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string to_upper(std::string_view text) {
    if (plain_ascii(text)) return text::to_upper_ascii(text);
    icu::UnicodeString s = from_utf8(text);
    // The root locale keeps the result the same on every machine; a Turkish one would map "i" to a
    // dotted capital.
    s.toUpper(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string to_lower(std::string_view text) {
    if (plain_ascii(text)) return text::to_lower_ascii(text);
    icu::UnicodeString s = from_utf8(text);
    // The whole string is mapped at once because lower case can depend on neighbours, as with the
    // Greek sigma at the end of a word.
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string nfkd_ascii(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance is a singleton owned by ICU and must not be deleted.
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw Error("Błąd biblioteki ICU (NFKD).");
    icu::UnicodeString decomposed = nfkd->normalize(from_utf8(text), status);
    if (U_FAILURE(status)) throw Error("Błąd biblioteki ICU (NFKD).");
    std::string out;
    for (int32_t i = 0; i < decomposed.length(); ++i) {
        char16_t c = decomposed.charAt(i);
        // The loop sees UTF-16 units, not code points. Both halves of a surrogate pair are above
        // 0x80, so such a character is dropped whole. "ó" arrives as "o" and U+0301, and only the
        // "o" stays.
        if (c < 0x80) out += static_cast<char>(c);
    }
    return out;
}

std::string nfc(std::string_view text) {
    // ASCII text is already in NFC, so a plain copy is enough.
    if (plain_ascii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* composer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw Error("Błąd biblioteki ICU (NFC).");
    icu::UnicodeString composed = composer->normalize(from_utf8(text), status);
    if (U_FAILURE(status)) throw Error("Błąd biblioteki ICU (NFC).");
    return to_utf8(composed);
}

bool is_space(char32_t cp) {
    // The white space of str.strip(): category Zs and the bidi classes WS, B and S.
    if (cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F) return true;
    return u_isUWhiteSpace(static_cast<UChar32>(cp)) || u_isspace(static_cast<UChar32>(cp));
}

bool is_letter(char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)); }
bool is_digit(char32_t cp) { return u_isdigit(static_cast<UChar32>(cp)); }
bool is_alnum(char32_t cp) { return is_letter(cp) || is_digit(cp); }

// The caller must keep pos below text.size(), as the first byte is read without a check.
DecodedChar next_code_point(std::string_view text, std::size_t pos) {
    constexpr DecodedChar kBad{U'\uFFFD', 1, false};
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return {c, 1, true};
    std::size_t len;
    char32_t cp;
    // The lead byte gives the length and the top bits. For "ą", bytes C4 85, 0xC4 leaves 4, and
    // the loop below makes (4 << 6) | 5 = 0x105.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return kBad;
    }
    // Checked before the continuation bytes are read, so the loop stays inside the text.
    if (pos + len > text.size()) return kBad;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[pos + k]);
        // Length 1 is returned even if later bytes were looked at: C4 41 gives U+FFFD, then "A" on
        // the next step.
        if ((cc & 0xC0) != 0x80) return kBad;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The shortest-form test needs the finished value: C0 80 decodes to 0, which belongs in one
    // byte, and is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return kBad;
    return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const DecodedChar ch = next_code_point(text, i);
        if (!ch.valid) return false;
        i += ch.length;
    }
    return true;
}

// Expects a code point up to U+10FFFF that is not a surrogate. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    // Each step uses at least one byte, so the byte count is an upper bound for the code points.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedChar ch = next_code_point(text, i);
        out += ch.code_point;
        i += ch.length;
    }
    return out;
}

std::string from_code_points(std::u32string_view cps) {
    std::string out;
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

std::string trim(std::string_view text) {
    // Fast path for ASCII ends.
    std::u32string cps = to_code_points(text);
    size_t b = 0, e = cps.size();
    while (b < e && is_space(cps[b])) ++b;
    while (e > b && is_space(cps[e - 1])) --e;
    // With nothing to remove the original bytes are returned, malformed ones included. Otherwise
    // the text is encoded anew and each malformed byte comes out as U+FFFD.
    if (b == 0 && e == cps.size()) return std::string(text);
    return from_code_points(std::u32string_view(cps).substr(b, e - b));
}

std::size_t length(std::string_view text) { return to_code_points(text).size(); }

std::string slice(std::string_view text, std::size_t start, std::size_t count) {
    std::u32string cps = to_code_points(text);
    // Without this test substr would throw for a start past the end; a count that is too large is
    // simply cut.
    if (start >= cps.size()) return {};
    return from_code_points(std::u32string_view(cps).substr(start, count));
}

std::string decode_codepage(std::string_view bytes, const std::string& codepage) {
    // Windows-1250 and CP437 have their own tables (the ones the QS helpers' output is read
    // with); every other page goes through ICU.
    std::string key;
    // The key ignores case, hyphens, underscores and spaces, so "Windows-1250" and "windows_1250"
    // both give "windows1250". ICU still gets the name as the caller spelled it, except for cp852.
    for (char c : codepage)
        if (c != '-' && c != '_' && c != ' ') key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (key == "windows1250" || key == "cp1250") return codepages::decode_cp1250(bytes);
    if (key == "cp437" || key == "ibm437" || key == "437") return codepages::decode_cp437(bytes);
    std::string name = codepage;
    if (key == "cp852") name = "ibm-852";
    UErrorCode status = U_ZERO_ERROR;
    // The converter is closed on every way out, including the throws below.
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name.c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !conv) throw ValueError("Nieznana strona kodowa: " + codepage);
    icu::UnicodeString s(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
    if (U_FAILURE(status)) throw ValueError("Nie można zdekodować tekstu w stronie kodowej " + codepage);
    return to_utf8(s);
}

std::string prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // Adds up byte lengths only, so the cut never splits a well-formed character: two characters
    // of "Łódź" end at byte 4.
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += next_code_point(text, pos).length;
    return std::string(text.substr(0, pos));
}

}  // namespace velk::unicode
