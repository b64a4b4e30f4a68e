#pragma once
// Exact decimal numbers for amounts: parsing the plain decimal syntax, addition and rounding,
// without binary floating point on the way.
#include <optional>
#include <string>
#include <string_view>

namespace velk::decimal {

// value = (negative ? -1 : 1) * digits * 10^exponent; `digits` has no leading zeros ("0" for zero).
struct Decimal {
    bool negative = false;
    std::string digits = "0";
    int exponent = 0;

    bool is_zero() const { return digits == "0"; }
};

// Reads an optional sign, digits with an optional fractional part (".5" and "5." included) and
// an optional exponent, with ASCII white space allowed around the number. Refuses everything
// else: "inf", "nan", hexadecimal forms, grouping characters, an exponent beyond +-4000.
std::optional<Decimal> parse(std::string_view text);

Decimal add(const Decimal& a, const Decimal& b);

// Rounded to `places` decimal places, an exact half going to the even neighbour. The sign of a
// value that rounds to zero is kept ("-0.001" -> "-0.00").
Decimal round_half_even(const Decimal& value, int places);

// Plain notation with exactly `places` decimals and "." as the decimal mark, e.g. "-1234.50".
std::string to_fixed(const Decimal& value, int places);

}  // namespace velk::decimal
