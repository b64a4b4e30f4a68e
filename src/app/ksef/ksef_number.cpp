/*
 * Checks a candidate in order of cost: length and dashes, then the characters of each section,
 * then the check digits against a checksum of what precedes them.
 */
#include "app/ksef/ksef_number.hpp"

namespace velk::ksef {
namespace {

bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool upper_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::uint8_t ksef_number_crc8(std::string_view data) {
    std::uint8_t crc = 0;
    for (char ch : data) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : static_cast<std::uint8_t>(crc << 1);
    }
    return crc;
}

bool is_ksef_number(std::string_view text) {
    // The length test comes first, so the fixed indexes and substr calls stay in range.
    if (text.size() != 35 || text[10] != '-' || text[19] != '-' || text[32] != '-') return false;
    if (!digits(text.substr(0, 10)) || !digits(text.substr(11, 8)) || !upper_hex(text.substr(20, 12)) ||
        !upper_hex(text.substr(33, 2)))
        return false;
    static const char* hex = "0123456789ABCDEF";
    const std::uint8_t crc = ksef_number_crc8(text.substr(0, 32));
    // High half first: a checksum of 0x3A must read "3A".
    return text[33] == hex[crc >> 4] && text[34] == hex[crc & 0x0F];
}

}  // namespace velk::ksef
