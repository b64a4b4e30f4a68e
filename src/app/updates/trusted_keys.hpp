#pragma once
// The public keys whose signatures the program accepts on the update feed and on the service
// server's answers. The table is compiled into the program: it is never read from a file, a
// setting or the environment. The program links the maker's table (trusted_keys.cpp); the tests
// link a table of their own whose key pair is made when they are built.
#include <span>
#include <string_view>

namespace velk {

struct TrustedPublicKey {
    // 16 lower-case hexadecimal characters.
    std::string_view key_id;
    // The 32-byte Ed25519 public key in standard Base64 with padding (44 characters).
    std::string_view public_key;
};

extern const std::span<const TrustedPublicKey> TRUSTED_PUBLIC_KEYS;

// Put in front of every signed text (24 ASCII characters and a NUL byte). Signer and verifier both
// add it; it is never sent.
inline constexpr std::string_view SIGNATURE_DOMAIN_TAG{"VELK-KSEF-SIGNED-PAYLOAD\0", 25};

}  // namespace velk
