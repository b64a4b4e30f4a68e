#pragma once
// Byte-wise ASCII text helpers: trimming, case mapping and trailing-character stripping.
// Bytes outside ASCII pass through untouched; for Unicode-aware forms see common/unicode.hpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::text {

// The ASCII white space of the C locale's isspace: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiBlanks = " \t\n\r\f\v";

// `s` without the given blank characters at either end.
std::string trim_ascii(std::string_view s, std::string_view blanks = kAsciiBlanks);
// True when `s` holds nothing but the given blanks (or nothing at all).
bool is_blank_ascii(std::string_view s, std::string_view blanks = kAsciiBlanks);

// A-Z <-> a-z only.
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// `s` without any of `chars` at its end ("https://x/v2//" -> "https://x/v2" for "/").
std::string strip_trailing(std::string_view s, std::string_view chars);

// Hexadecimal form of bytes, two digits a byte: "\x01\xab" -> "01ab" ("01AB" with `upper`).
std::string to_hex(const unsigned char* data, std::size_t size, bool upper = false);
std::string to_hex(std::string_view bytes, bool upper = false);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// "%XX" escapes (two hexadecimal digits) replaced by their bytes; a "%" not followed by two
// digits stays as it is.
std::string percent_decode(std::string_view s);

// A whole number written as an optional '+' or '-' and decimal digits, nothing else (no blanks,
// no separators); none for any other text and for a value beyond the range of long long.
std::optional<long long> parse_whole(std::string_view text);

}  // namespace velk::text
