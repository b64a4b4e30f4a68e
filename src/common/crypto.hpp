#pragma once
// Cryptographic building blocks over OpenSSL 3.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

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

// ---- Ed25519 (RFC 8032, pure: no pre-hashing, no context)

// True when `signature` (64 bytes) is a valid signature of `message` under the raw 32-byte public
// key. A key or signature of another length, a key that is no curve point or a signature that does
// not verify gives false; it never throws.
bool ed25519_verify(const Bytes& public_key, std::string_view message, const Bytes& signature) noexcept;
// ---- Streaming SHA-256, for data that does not fit in memory at once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest (32 bytes) of everything fed so far; the object then starts afresh.
    Bytes finish();
    std::string finish_hex();

private:
    ::evp_md_ctx_st* ctx_ = nullptr;
};

// Lower-case hexadecimal form of bytes.
std::string hex_lower(const Bytes& bytes);

// SHA-256 of a file's bytes, read in blocks of `kFileBlock` bytes, as lower-case hex.
// Throws velk::OSError naming the path when the file cannot be opened or read.
inline constexpr std::size_t kFileBlock = 1048576;
std::string sha256_file_hex(const std::filesystem::path& path);
// `count` random bytes in lower-case hexadecimal (2 * count characters).
std::string random_hex(std::size_t count);

}  // namespace velk::crypto
