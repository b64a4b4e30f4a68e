#pragma once
// Cryptographic building blocks over OpenSSL 3.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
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

// ---- Fernet tokens (the published format: 0x80, 64-bit big-endian time, 16-byte IV,
// AES-128-CBC with PKCS#7, HMAC-SHA256 over all before it; URL-safe Base64 with padding).
// The key is 32 bytes in URL-safe Base64: signing key first, encryption key last.

// The key text is not a valid Fernet key.
class FernetKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The token is damaged, not made under this key, or (with a time limit) too old or from the future.
class FernetInvalidToken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string fernet_generate_key();
std::string fernet_encrypt(std::string_view key, std::string_view plaintext);
// Deterministic form for known-answer tests.
std::string fernet_encrypt_at(std::string_view key, std::string_view plaintext, long long unix_time, const Bytes& iv);
// Verifies and decrypts. With `ttl_seconds`, a token older than that or more than 60 s in the
// future (against `now`, default the clock) is refused too.
std::string fernet_decrypt(std::string_view key, std::string_view token,
                           std::optional<long long> ttl_seconds = std::nullopt,
                           std::optional<long long> now = std::nullopt);

// `count` random bytes in lower-case hexadecimal (2 * count characters).
std::string random_hex(std::size_t count);

}  // namespace velk::crypto
