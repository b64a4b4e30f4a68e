#pragma once
// The form of a KSeF number: "NIP-YYYYMMDD-XXXXXXXXXXXX-CC", 35 characters, the technical part and
// the check digits in upper-case hexadecimal, CC the CRC-8 (polynomial 0x07, start 0x00) of the
// first 32 characters.
#include <cstdint>
#include <string_view>

namespace velk::ksef {

std::uint8_t ksef_number_crc8(std::string_view data);
// True when `text` has the form and the check digits of a KSeF number.
bool is_ksef_number(std::string_view text);

}  // namespace velk::ksef
