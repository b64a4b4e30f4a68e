#pragma once
// Unicode text services over ICU. Every text is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::unicode {

// Full Unicode case mapping, independent of the user's locale ("straße" -> "STRASSE").
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// Compatibility decomposition (NFKD) with every non-ASCII character dropped afterwards:
// "Kraków" -> "Krakow", "Łódź" -> "odz" (Ł has no decomposition and disappears).
std::string nfkd_ascii(std::string_view text);

// Canonical composition (NFC): a letter typed as a base and combining marks ("A" + U+0328) is
// the one precomposed letter ("Ą"), so texts that look alike compare alike.
std::string nfc(std::string_view text);

// White space removed at both ends, Unicode white space included (no-break space, ideographic space).
std::string trim(std::string_view text);

// Character classes of one code point.
bool is_letter(char32_t cp);
bool is_digit(char32_t cp);  // decimal digits of any script
bool is_alnum(char32_t cp);
bool is_space(char32_t cp);

// One step through UTF-8 text. A well-formed character gives its code point and length (1 to 4
// bytes); anything else (a stray continuation byte, a cut-off, overlong or surrogate sequence, a
// value past U+10FFFF) gives U+FFFD with length 1 and `valid` false, so the walk resumes at the
// next byte.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
DecodedChar next_code_point(std::string_view text, std::size_t pos);
// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Code points of a UTF-8 text (malformed bytes count as one U+FFFD each).
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view cps);
std::size_t length(std::string_view text);
// Code-point slice [start, start + count) (count npos = to the end).
std::string slice(std::string_view text, std::size_t start, std::size_t count = std::string::npos);

// The first `count` code points of the text, its bytes kept as written (a malformed byte counts
// as one character).
std::string prefix(std::string_view text, std::size_t count);
// Decodes legacy single-byte code pages into UTF-8 ("windows-1250", "cp437", "cp852", ...).
// Throws velk::ValueError for an unknown code page.
std::string decode_codepage(std::string_view bytes, const std::string& codepage);

}  // namespace velk::unicode
