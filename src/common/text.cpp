/*
 * Works on text byte by byte, building new strings and leaving the input as it was. The two
 * readers of digits report unfit input through their result, -1 or an empty optional. Percent
 * decoding leans on that -1 to tell an escape from a plain percent sign. No state is kept between
 * calls.
 */
#include "common/text.hpp"

#include <charconv>

namespace velk::text {

std::string trim_ascii(std::string_view s, std::string_view blanks) {
    const auto b = s.find_first_not_of(blanks);
    // Blank or empty input has to leave here, because there is no first and last character to cut
    // between.
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

bool is_blank_ascii(std::string_view s, std::string_view blanks) {
    return s.find_first_not_of(blanks) == std::string_view::npos;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string strip_trailing(std::string_view s, std::string_view chars) {
    const auto last = s.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

std::string to_hex(const unsigned char* data, std::size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string to_hex(std::string_view bytes, bool upper) {
    // The bytes are viewed as unsigned because a plain char may be negative, which would break the
    // table lookup by high and low half.
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), upper);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound guarantees two characters after the percent sign. Decoding is a single pass,
        // so "%2541" gives "%41" and is not decoded again.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::optional<long long> parse_whole(std::string_view text) {
    std::size_t start = 0;
    if (!text.empty() && text[0] == '+') start = 1;  // from_chars reads '-' but not '+'
    // Catches both the empty text and a lone "+", so the index below is valid.
    if (start == text.size()) return std::nullopt;
    if (text[start] == '-' && start == 1) return std::nullopt;  // "+-5"
    long long value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    // An overflowing number sets ec, while "12a" parses as 12 but stops before the end; both are
    // refused.
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace velk::text
