/*
 * Turns a version text, plain or held in a JSON string, into three numbers. Every rejection throws
 * UpdatePolicyError with the same message.
 */
#include "app/update_policy.hpp"

#include <charconv>

namespace velk::update_policy {

namespace {
constexpr const char* kVersionMessage = "Wersja musi mieć postać np. 2.0.58.";
}  // namespace

// "2.0.58" gives 2, 0 and 58; "2.0" fails at the missing second dot, and "2.0.58b" at the final
// length check.
Version parse_version(std::string_view text) {
    Version out{};
    std::size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) throw UpdatePolicyError(kVersionMessage);
        // Only digits reach this call, so it fails just when the number overflows its element.
        auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, out[part]);
        if (ec != std::errc() || end != text.data() + pos) throw UpdatePolicyError(kVersionMessage);
        if (part < 2) {
            if (pos >= text.size() || text[pos] != '.') throw UpdatePolicyError(kVersionMessage);
            ++pos;
        }
    }
    if (pos != text.size()) throw UpdatePolicyError(kVersionMessage);
    return out;
}

Version version(const Record& value) {
    if (!value.is_string()) throw UpdatePolicyError(kVersionMessage);
    return parse_version(value.get_ref<const std::string&>());
}

}  // namespace velk::update_policy
