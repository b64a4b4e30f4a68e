#pragma once
// Ciphers over OpenSSL 3 EVP: RSA-OAEP (SHA-256, MGF1-SHA-256, empty label), AES-256-CBC with
// PKCS#7 padding, and the PEM/X.509 helpers around them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "platform/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace velk::crypto {

// A cipher or key failure (bad key, bad padding, unreadable PEM).
class CryptoError : public Error {
public:
    using Error::Error;
};

// An owned OpenSSL key (public or private).
class Key {
public:
    Key() = default;
    explicit Key(EVP_PKEY* raw);  // takes ownership
    EVP_PKEY* get() const { return key_.get(); }
    explicit operator bool() const { return static_cast<bool>(key_); }
    // Modulus size in bytes for RSA keys (the length of every RSA-OAEP ciphertext).
    std::size_t size_bytes() const;
    bool is_rsa() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// A "PUBLIC KEY" PEM block; nullopt when the text is not one.
std::optional<Key> read_pem_public_key(std::string_view pem);
// The public key of a "CERTIFICATE" PEM block; nullopt when the text is not one.
std::optional<Key> read_pem_certificate_public_key(std::string_view pem);
// A private key in PEM (PKCS#8 or traditional); throws CryptoError.
Key read_pem_private_key(std::string_view pem);
// PEM text of a public key ("-----BEGIN PUBLIC KEY-----").
std::string public_key_pem(const Key& key);

// DER bytes of the first certificate in a PEM text; throws CryptoError.
Bytes certificate_der_from_pem(std::string_view pem);
// PEM text of a DER certificate; throws CryptoError when the bytes are no certificate.
std::string certificate_pem_from_der(const Bytes& der);
// How many X.509 certificates a PEM text holds, read one after another up to the first block
// that is not one (a CA bundle's trusted roots; 0 for an empty or unreadable text).
std::size_t count_pem_certificates(std::string_view pem);

// RSA-OAEP, hash SHA-256, MGF1 with SHA-256, empty label. The padding is random.
Bytes rsa_oaep_sha256_encrypt(const Key& public_key, const Bytes& data);
Bytes rsa_oaep_sha256_decrypt(const Key& private_key, const Bytes& data);
// The most bytes rsa_oaep_sha256_encrypt takes under an RSA key: its size less twice the
// SHA-256 length and two (0 for a key too small to carry anything).
std::size_t rsa_oaep_sha256_capacity(const Key& public_key);

// AES-256-CBC with PKCS#7 padding (1..16 bytes always added). Key 32 bytes, IV 16 bytes, else CryptoError.
// The result is the ciphertext alone, without the IV.
Bytes aes256_cbc_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv);
// Reverses aes256_cbc_encrypt; wrong key, IV or padding: CryptoError.
Bytes aes256_cbc_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv);

}  // namespace velk::crypto
