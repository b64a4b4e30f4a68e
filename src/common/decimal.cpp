#include "common/decimal.hpp"

#include <algorithm>
#include <cctype>

namespace velk::decimal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string strip_leading_zeros(std::string digits) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    return digits.substr(first);
}

// Compares two non-negative digit strings without leading zeros.
int compare_digits(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string add_digits(const std::string& a, const std::string& b) {
    std::string out;
    int carry = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
        int sum = carry;
        if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
        if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
        out += static_cast<char>('0' + sum % 10);
        carry = sum / 10;
    }
    std::reverse(out.begin(), out.end());
    return strip_leading_zeros(out);
}

// a - b for a >= b.
std::string subtract_digits(const std::string& a, const std::string& b) {
    std::string out;
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int d = (a[a.size() - 1 - i] - '0') - borrow;
        if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
        borrow = d < 0 ? 1 : 0;
        if (d < 0) d += 10;
        out += static_cast<char>('0' + d);
    }
    std::reverse(out.begin(), out.end());
    return strip_leading_zeros(out);
}

// Digits scaled to the smaller exponent.
std::string scaled(const Decimal& d, int exponent) {
    if (d.is_zero()) return "0";
    return d.digits + std::string(static_cast<std::size_t>(d.exponent - exponent), '0');
}

}  // namespace

std::optional<Decimal> parse(std::string_view text) {
    std::size_t pos = 0, end = text.size();
    while (pos < end && is_blank(text[pos])) ++pos;
    while (end > pos && is_blank(text[end - 1])) --end;
    if (pos == end) return std::nullopt;
    Decimal d;
    if (text[pos] == '+' || text[pos] == '-') {
        d.negative = text[pos] == '-';
        ++pos;
    }
    std::string digits;
    int fraction = 0;
    bool any = false;
    while (pos < end && is_digit(text[pos])) {
        digits += text[pos++];
        any = true;
    }
    if (pos < end && text[pos] == '.') {
        ++pos;
        while (pos < end && is_digit(text[pos])) {
            digits += text[pos++];
            ++fraction;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    long exponent = 0;
    if (pos < end && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool negative_exponent = false;
        if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
            negative_exponent = text[pos] == '-';
            ++pos;
        }
        if (pos == end || !is_digit(text[pos])) return std::nullopt;
        while (pos < end && is_digit(text[pos])) {
            exponent = exponent * 10 + (text[pos++] - '0');
            if (exponent > 4000) return std::nullopt;
        }
        if (negative_exponent) exponent = -exponent;
    }
    if (pos != end) return std::nullopt;
    if (digits.size() > 4000) return std::nullopt;
    d.digits = strip_leading_zeros(digits);
    d.exponent = static_cast<int>(exponent) - fraction;
    return d;
}

Decimal add(const Decimal& a, const Decimal& b) {
    const int exponent = std::min(a.exponent, b.exponent);
    const std::string x = strip_leading_zeros(scaled(a, exponent));
    const std::string y = strip_leading_zeros(scaled(b, exponent));
    Decimal r;
    r.exponent = exponent;
    if (a.negative == b.negative) {
        r.digits = add_digits(x, y);
        r.negative = a.negative;
    } else {
        const int cmp = compare_digits(x, y);
        if (cmp >= 0) {
            r.digits = subtract_digits(x, y);
            r.negative = a.negative;
        } else {
            r.digits = subtract_digits(y, x);
            r.negative = b.negative;
        }
    }
    if (r.is_zero()) r.negative = a.negative && b.negative;
    return r;
}

Decimal round_half_even(const Decimal& value, int places) {
    Decimal r;
    r.negative = value.negative;
    r.exponent = -places;
    if (value.exponent >= -places) {
        r.digits = value.is_zero() ? "0" : scaled(value, -places);
        return r;
    }
    // Cut `cut` digits off the right.
    const std::size_t cut = static_cast<std::size_t>(-places - value.exponent);
    std::string kept, dropped;
    if (cut >= value.digits.size()) {
        kept = "0";
        dropped = std::string(cut - value.digits.size(), '0') + value.digits;
    } else {
        kept = value.digits.substr(0, value.digits.size() - cut);
        dropped = value.digits.substr(value.digits.size() - cut);
    }
    bool round_up = false;
    const char first = dropped[0];
    const bool rest_zero = dropped.find_first_not_of('0', 1) == std::string::npos;
    if (first > '5') round_up = true;
    else if (first == '5' && !rest_zero) round_up = true;
    else if (first == '5' && rest_zero) round_up = ((kept.back() - '0') % 2) == 1;
    r.digits = strip_leading_zeros(round_up ? add_digits(kept, "1") : kept);
    return r;
}

std::string to_fixed(const Decimal& value, int places) {
    const Decimal r = round_half_even(value, places);
    std::string digits = r.digits;
    if (digits.size() <= static_cast<std::size_t>(places))
        digits = std::string(static_cast<std::size_t>(places) + 1 - digits.size(), '0') + digits;
    std::string out = r.negative ? "-" : "";
    out += digits.substr(0, digits.size() - static_cast<std::size_t>(places));
    if (places > 0) {
        out += '.';
        out.append(digits, digits.size() - static_cast<std::size_t>(places), std::string::npos);
    }
    return out;
}

}  // namespace velk::decimal
