// Fernet tokens (the stored secrets): any token text, with and without a time limit.
// Input: 8 bytes of time limit, 8 bytes of a token time (both big-endian, signed), the token text.
#include "common/crypto.hpp"
#include "fuzz_support.hpp"

using namespace velk;

namespace {
const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

void decrypt(std::string_view token, std::optional<long long> ttl, std::optional<long long> now) {
    try {
        (void)crypto::fernet_decrypt(kKey, token, ttl, now);
    } catch (const crypto::FernetInvalidToken&) {
    }
}

long long take_number(const uint8_t*& data, size_t& size) {
    unsigned long long bits = 0;
    for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) bits = (bits << 8) | *data;
    return static_cast<long long>(bits);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long long ttl = take_number(data, size);
    long long made_at = take_number(data, size);
    auto token = fuzz::as_text(data, size);
    decrypt(token, std::nullopt, std::nullopt);
    decrypt(token, ttl, std::nullopt);
    decrypt(token, ttl, 1700000000LL);
    // A genuine token of any time, checked against any limit and clock.
    std::string timed = crypto::fernet_encrypt_at(kKey, "x", made_at, crypto::Bytes(16, 0));
    decrypt(timed, ttl, std::nullopt);
    decrypt(timed, ttl, made_at ^ ttl);
    // A token made here from the input reads back to it.
    std::string made = crypto::fernet_encrypt(kKey, token);
    if (crypto::fernet_decrypt(kKey, made, 60) != token) __builtin_trap();
    return 0;
}
