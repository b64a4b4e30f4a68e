#pragma once
// Rules every update must pass. For now: the program version form and its order.
#include "common/error.hpp"
#include "common/json_text.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace velk::update_policy {

// A refused update name or version; the message is shown to the user unchanged.
class UpdatePolicyError : public Error {
public:
    using Error::Error;
};

using Version = std::array<std::uint64_t, 3>;

// "2.0.58" -> {2, 0, 58}: exactly three runs of decimal digits joined by dots (leading zeros
// allowed). Anything else, a JSON number or a run too long for 64 bits included, fails with
// "Wersja musi mieć postać np. 2.0.58.".
Version version(const Record& value);
Version parse_version(std::string_view text);

}  // namespace velk::update_policy
