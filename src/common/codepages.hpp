#pragma once
// Single-byte Windows and DOS code pages, decoded to UTF-8.
#include <string>
#include <string_view>

namespace velk::codepages {

// Windows-1250 (Central European) bytes to UTF-8. The five bytes the code page leaves
// undefined (0x81, 0x83, 0x88, 0x90, 0x98) become U+FFFD.
std::string decode_cp1250(std::string_view bytes);

// Text as it is when it is valid UTF-8, otherwise its bytes read as Windows-1250 (what older
// Polish Windows programs write).
std::string utf8_or_cp1250(std::string_view bytes);

// CP437 (the DOS code page) bytes to UTF-8; every byte is defined. Bytes below 0x80 are ASCII.
std::string decode_cp437(std::string_view bytes);

// UTF-8 text to Windows-1250; a character the code page cannot hold (or a broken UTF-8
// sequence) becomes "?".
std::string encode_cp1250(std::string_view utf8);

}  // namespace velk::codepages
