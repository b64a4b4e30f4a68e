#pragma once
// Cryptographic building blocks over OpenSSL 3.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::crypto {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);
std::string to_string(const Bytes& bytes);

// Cryptographically secure random bytes.
Bytes random_bytes(std::size_t count);

// SHA-256 digest (32 bytes) and its lower-case hex form.
Bytes sha256(std::string_view data);
Bytes sha256(const Bytes& data);
std::string sha256_hex(std::string_view data);

// Standard Base64 with padding, and the URL-safe alphabet with padding.
std::string base64_encode(std::string_view data);
std::string base64_encode(const Bytes& data);
std::string base64url_encode(std::string_view data);
std::string base64url_encode(const Bytes& data);
// Strict decoding: whitespace is not allowed, padding required. Throws velk::ValueError.
Bytes base64_decode(std::string_view text);
Bytes base64url_decode(std::string_view text);

// Constant-time comparison.
bool equal_constant_time(const Bytes& a, const Bytes& b);

}  // namespace velk::crypto
