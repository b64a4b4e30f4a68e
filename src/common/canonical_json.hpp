#pragma once
// JSON for signed documents: a reader that keeps every number exactly as its kind was written
// (integers of any size as their digits, doubles as doubles) and the canonical text over which
// signatures are made. Both bound the nesting depth, so a hostile document ends in an error,
// never in a stack overflow.
#include "platform/error.hpp"
#include "common/json_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::json {

// Deepest nesting of arrays and objects that the reader and the writers accept.
inline constexpr int kMaxDepth = 64;

// A value nests deeper than allowed, holds a number with no canonical form (NaN, an infinity)
// or a text that is not UTF-8.
class CanonicalJsonError : public ValueError {
public:
    using ValueError::ValueError;
};

// Integers beyond the 64-bit range are kept as their decimal digits inside a tagged binary value
// (nlohmann has no big-integer type); these helpers make and read them.
Record big_integer(std::string digits);
bool is_big_integer(const Record& value);
std::string big_integer_digits(const Record& value);

// Bytes of a received JSON document as UTF-8 text: a UTF-8 byte-order mark is dropped, UTF-16
// and UTF-32 (with or without their mark) are recognised and converted.
std::string decode_json_bytes(std::string_view bytes);

// Parses JSON text. Integers keep all their digits (big ones through big_integer), doubles stay
// doubles, a repeated member name keeps its last value. Throws velk::ValueError
// ("Niepoprawny JSON: ...") on bad text, on a number beyond the double range and on nesting
// deeper than `max_depth`.
Record parse_exact(std::string_view text, int max_depth = kMaxDepth);

// The canonical text: members sorted by code point at every level, no white space, minimal
// escaping, integers as digits, doubles in their shortest round-trip form. Throws
// CanonicalJsonError for a value that has none.
std::string canonical_text(const Record& value, int max_depth = kMaxDepth);

// Compact text without white space, members in their stored order, non-ASCII kept, big integers
// as their digits: the form in which such values are written back out. Throws
// CanonicalJsonError like canonical_text.
std::string compact_text(const Record& value, int max_depth = kMaxDepth);
// compact_text with every non-ASCII character written as a \u escape (a surrogate pair beyond
// U+FFFF): standard JSON in plain ASCII, every integer with all its digits.
std::string compact_ascii_text(const Record& value, int max_depth = kMaxDepth);

}  // namespace velk::json
