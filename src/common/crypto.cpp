/*
 * Provides the program's hashing, Base64, random bytes, Fernet tokens and Ed25519 verification on
 * top of OpenSSL. Both Base64 alphabets share one encoder and one strict decoder, and the Fernet
 * functions use the URL-safe pair for keys and tokens. Encryption builds the token bytes, signs
 * them with HMAC-SHA256 and encodes the whole; decryption goes the other way and checks the
 * signature before it runs AES. Most failures are thrown as exceptions, while signature
 * verification answers with false. The streaming hash lets a file be digested block by block
 * without loading it whole.
 */
#include "common/crypto.hpp"
#include "platform/system_error.hpp"

#include "platform/error.hpp"
#include "common/text.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

namespace velk::crypto {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes three bytes as 24 bits and writes them as four 6-bit characters. The output is padded with
// '=' to a multiple of four, in the URL-safe alphabet too.
std::string encode(const std::uint8_t* p, std::size_t n, const char* alphabet) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte is left: 0x4D gives the indexes 19 and 16, so the output is "TQ==".
    if (i + 1 == n) {
        std::uint32_t v = p[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == n) {
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict inverse of encode: white space, missing padding and characters of the other alphabet all
// raise ValueError. Empty text gives empty bytes.
Bytes decode(std::string_view text, const char* alphabet) {
    int table[256];
    // -1 marks bytes outside the alphabet; it must be refused before the values are shifted
    // together below.
    for (int& t : table) t = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    if (text.size() % 4 != 0) throw ValueError("Niepoprawny tekst Base64.");
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != text.size() || k < 2) throw ValueError("Niepoprawny tekst Base64.");
                v[k] = 0;
                ++pad;
            } else {
                // A normal character after '=' within the group, as in "TQ=A", is refused.
                if (pad) throw ValueError("Niepoprawny tekst Base64.");
                v[k] = table[static_cast<unsigned char>(c)];
                if (v[k] < 0) throw ValueError("Niepoprawny tekst Base64.");
            }
        }
        std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // Each '=' removes one output byte: "TWE=" yields the two bytes "Ma" and "TQ==" only "M".
        out.push_back(static_cast<std::uint8_t>(w >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
    }
    return out;
}

}  // namespace

// Both conversions copy bytes one to one, without any character conversion, and zero bytes are
// kept.
Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    // A count of zero returns an empty result without asking OpenSSL. On failure the function
    // throws, so callers never receive the zero-filled buffer as random data.
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw Error("Nie udało się pobrać losowych bajtów.");
    return out;
}

Bytes sha256(std::string_view data) {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throw Error("Błąd obliczania SHA-256.");
    return out;
}

Bytes sha256(const Bytes& data) {
    return sha256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) {
    const Bytes digest = sha256(data);
    return text::to_hex(digest.data(), digest.size());
}

std::string base64_encode(std::string_view d) {
    return encode(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), kStd);
}
std::string base64_encode(const Bytes& d) { return encode(d.data(), d.size(), kStd); }
std::string base64url_encode(std::string_view d) {
    return encode(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), kUrl);
}
std::string base64url_encode(const Bytes& d) { return encode(d.data(), d.size(), kUrl); }
Bytes base64_decode(std::string_view text) { return decode(text, kStd); }
Bytes base64url_decode(std::string_view text) { return decode(text, kUrl); }

// Different lengths return at once. For equal lengths the comparison time does not depend on where
// the bytes differ, which is why the MAC check uses this instead of ==.
bool equal_constant_time(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

struct FernetKey {
    Bytes signing;
    Bytes encryption;
};

// Splits the 32 decoded bytes: the first 16 sign, the last 16 encrypt. Swapping the halves would
// make existing tokens unreadable. Bad Base64 and a wrong length raise the same FernetKeyError, so
// callers can tell a bad key from a bad token.
FernetKey fernet_key(std::string_view key) {
    std::string k(key);
    Bytes raw;
    try {
        raw = base64url_decode(k);
    } catch (const ValueError&) {
        throw FernetKeyError("Klucz Fernet musi być 32 bajtami zapisanymi w Base64 URL-safe.");
    }
    if (raw.size() != 32) throw FernetKeyError("Klucz Fernet musi być 32 bajtami zapisanymi w Base64 URL-safe.");
    return {Bytes(raw.begin(), raw.begin() + 16), Bytes(raw.begin() + 16, raw.end())};
}

Bytes hmac_sha256(const Bytes& key, const std::uint8_t* data, std::size_t n) {
    Bytes out(32);
    unsigned int len = 32;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &len))
        throw Error("Błąd obliczania HMAC-SHA256.");
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// The 32 bytes become 44 characters including one '=', which fernet_key needs because the decoder
// insists on padding.
std::string fernet_generate_key() { return base64url_encode(random_bytes(32)); }

// Supplies the current time in whole seconds and a fresh random IV, then leaves the work to
// fernet_encrypt_at.
std::string fernet_encrypt(std::string_view key, std::string_view plaintext) {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fernet_encrypt_at(key, plaintext, now, random_bytes(16));
}

// The output depends only on the arguments: the same key, text, time and IV give the same token.
// Callers that pass their own IV must supply exactly 16 bytes.
std::string fernet_encrypt_at(std::string_view key, std::string_view plaintext, long long unix_time, const Bytes& iv) {
    FernetKey k = fernet_key(key);
    if (iv.size() != 16) throw ValueError("Wektor IV Fernet musi mieć 16 bajtów.");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // CBC padding adds 1 to 16 bytes, so one extra block is always enough: 5 bytes encrypt to 16,
    // and 16 bytes encrypt to 32.
    Bytes cipher(plaintext.size() + 16);
    int len1 = 0, len2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.encryption.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher.data(), &len1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher.data() + len1, &len2) != 1)
        throw Error("Błąd szyfrowania AES.");
    cipher.resize(static_cast<std::size_t>(len1 + len2));
    Bytes token;
    token.reserve(1 + 8 + 16 + cipher.size() + 32);
    // Token layout: version byte 0x80, 8 bytes of time with the highest byte first, 16 bytes of
    // IV, the ciphertext, then 32 bytes of MAC. For a 5-byte plaintext that is 1 + 8 + 16 + 16 +
    // 32 = 73 bytes.
    token.push_back(0x80);
    auto t = static_cast<unsigned long long>(unix_time);
    for (int i = 7; i >= 0; --i) token.push_back(static_cast<std::uint8_t>(t >> (i * 8)));
    token.insert(token.end(), iv.begin(), iv.end());
    token.insert(token.end(), cipher.begin(), cipher.end());
    // The MAC covers everything before it, including version, time and IV, so it has to be
    // computed after the ciphertext has been appended.
    Bytes mac = hmac_sha256(k.signing, token.data(), token.size());
    token.insert(token.end(), mac.begin(), mac.end());
    return base64url_encode(token);
}

// Checks the format, then the age if a limit is given, then the MAC, and only then decrypts. Each
// rejection of a token throws the same exception with the same text, so the caller does not learn
// which step failed. Without ttl_seconds the token's time is not checked and now is ignored.
std::string fernet_decrypt(std::string_view key, std::string_view token, std::optional<long long> ttl_seconds,
                           std::optional<long long> now) {
    FernetKey k = fernet_key(key);
    Bytes raw;
    try {
        raw = base64url_decode(token);
    } catch (const ValueError&) {
        throw FernetInvalidToken("Niepoprawny token Fernet.");
    }
    // The fixed parts take 57 bytes, and padding makes the ciphertext at least one 16-byte block,
    // so 73 is the shortest length. The rest must be whole blocks.
    if (raw.size() < 1 + 8 + 16 + 16 + 32 || raw[0] != 0x80 || (raw.size() - 57) % 16 != 0)
        throw FernetInvalidToken("Niepoprawny token Fernet.");
    unsigned long long ts = 0;
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | raw[static_cast<std::size_t>(i)];
    if (ttl_seconds) {
        long long current = now ? *now
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        // Exact arithmetic: the token's time (unsigned 64-bit), the limit and the clock may each be
        // anything, and a sum of two of them must not overflow.
        __extension__ typedef __int128 Wide;
        const Wide stamp = ts;
        // With a token time of 1000 and a limit of 60, a clock at 1060 still accepts and 1061
        // refuses. A token may also lie up to 60 seconds ahead of the clock: 940 accepts it, 939
        // does not.
        if (stamp + *ttl_seconds < current || Wide{current} + 60 < stamp)
            throw FernetInvalidToken("Niepoprawny token Fernet.");
    }
    // The last 32 bytes are the stored MAC, compared with one computed over all the bytes before
    // them. This must pass before decryption, so AES only runs on authenticated data.
    Bytes mac(raw.end() - 32, raw.end());
    Bytes expected = hmac_sha256(k.signing, raw.data(), raw.size() - 32);
    if (!equal_constant_time(mac, expected)) throw FernetInvalidToken("Niepoprawny token Fernet.");
    // The IV starts after the version byte and the 8 time bytes (1 + 8 = 9), and the ciphertext 16
    // bytes later at 25.
    const std::uint8_t* iv = raw.data() + 9;
    const std::uint8_t* body = raw.data() + 25;
    int body_len = static_cast<int>(raw.size() - 57);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The extra block gives OpenSSL room to work; the resize below cuts the buffer to the true
    // length once the padding is gone.
    std::string plain(static_cast<std::size_t>(body_len) + 16, '\0');
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.encryption.data(), iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len1, body, body_len) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        throw FernetInvalidToken("Niepoprawny token Fernet.");
    plain.resize(static_cast<std::size_t>(len1 + len2));
    return plain;
}

// Returns true only for a valid signature. Wrong sizes, an unusable key and OpenSSL failures all
// come back as false.
bool ed25519_verify(const Bytes& public_key, std::string_view message, const Bytes& signature) noexcept {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    if (!key) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing. The message must therefore
    // be passed whole in a single call, not in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    if (rc != 1) ERR_clear_error();  // a refused signature is an answer, not an error to report later
    return rc == 1;
}

// ---- Streaming SHA-256

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // The destructor does not run when a constructor throws, so the context is freed here by hand.
    // Freeing a null context does nothing.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw Error("Błąd obliczania SHA-256.");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
    // An empty block is skipped, so data may be null when size is zero.
    if (size && EVP_DigestUpdate(ctx_, data, size) != 1) throw Error("Błąd obliczania SHA-256.");
}

// Starts a new digest after taking the result, so the same object can hash another message
// straight away.
Bytes Sha256::finish() {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw Error("Błąd obliczania SHA-256.");
    return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

std::string hex_lower(const Bytes& bytes) { return text::to_hex(bytes.data(), bytes.size()); }

// Hashes the file in blocks of kFileBlock bytes. An empty file gives the digest of empty input,
// and open or read failures throw a system error naming the path.
std::string sha256_file_hex(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) platform::throw_system_error("Nie można odczytać pliku", path, errno);
    Sha256 hash;
    std::vector<char> block(kFileBlock);
    while (true) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            // Saved before close(), which may itself change errno.
            int err = errno;
            ::close(fd);
            platform::throw_system_error("Nie można odczytać pliku", path, err);
        }
        if (n == 0) break;
        hash.update(block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return hash.finish_hex();
}

// The count is in random bytes, not in characters of the result.
std::string random_hex(std::size_t count) {
    const Bytes bytes = random_bytes(count);
    return text::to_hex(bytes.data(), bytes.size());
}

}  // namespace velk::crypto
