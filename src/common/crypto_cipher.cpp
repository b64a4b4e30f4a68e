#include "common/crypto_cipher.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace velk::crypto {
namespace {

std::string openssl_error() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

BioPtr mem_bio(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw CryptoError("Cannot allocate a memory BIO");
    return bio;
}

X509Ptr read_certificate(std::string_view pem) {
    auto bio = mem_bio(pem);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

void set_oaep(EVP_PKEY_CTX* ctx) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0)
        throw CryptoError("RSA-OAEP setup failed: " + openssl_error());
}

void check_aes(const Bytes& key, const Bytes& iv) {
    if (key.size() != 32) throw CryptoError("AES-256 key must be 32 bytes, got " + std::to_string(key.size()));
    if (iv.size() != 16) throw CryptoError("AES-CBC IV must be 16 bytes, got " + std::to_string(iv.size()));
}

}  // namespace

Key::Key(EVP_PKEY* raw) : key_(raw, EVP_PKEY_free) {}

std::size_t Key::size_bytes() const { return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 0; }

bool Key::is_rsa() const { return key_ && EVP_PKEY_is_a(key_.get(), "RSA"); }

std::optional<Key> read_pem_public_key(std::string_view pem) {
    auto bio = mem_bio(pem);
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (!k) return std::nullopt;
    return Key(k);
}

std::optional<Key> read_pem_certificate_public_key(std::string_view pem) {
    auto cert = read_certificate(pem);
    if (!cert) return std::nullopt;
    EVP_PKEY* k = X509_get_pubkey(cert.get());
    ERR_clear_error();
    if (!k) return std::nullopt;
    return Key(k);
}

Key read_pem_private_key(std::string_view pem) {
    auto bio = mem_bio(pem);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!k) throw CryptoError("Not a PEM private key: " + openssl_error());
    return Key(k);
}

std::string public_key_pem(const Key& key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        throw CryptoError("Cannot write the public key: " + openssl_error());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Bytes certificate_der_from_pem(std::string_view pem) {
    auto cert = read_certificate(pem);
    if (!cert) throw CryptoError("Not a PEM certificate");
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    if (n <= 0) throw CryptoError("Cannot encode the certificate: " + openssl_error());
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

std::string certificate_pem_from_der(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) throw CryptoError("Not a DER certificate: " + openssl_error());
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        throw CryptoError("Cannot write the certificate: " + openssl_error());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Bytes rsa_oaep_sha256_encrypt(const Key& public_key, const Bytes& data) {
    if (!public_key) throw CryptoError("RSA-OAEP: no key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0)
        throw CryptoError("RSA-OAEP encryption needs an RSA public key: " + openssl_error());
    set_oaep(ctx.get());
    size_t out_len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("RSA-OAEP encryption failed: " + openssl_error());
    Bytes out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("RSA-OAEP encryption failed: " + openssl_error());
    out.resize(out_len);
    return out;
}

Bytes rsa_oaep_sha256_decrypt(const Key& private_key, const Bytes& data) {
    if (!private_key) throw CryptoError("RSA-OAEP: no key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0)
        throw CryptoError("RSA-OAEP decryption needs an RSA private key: " + openssl_error());
    set_oaep(ctx.get());
    size_t out_len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("RSA-OAEP decryption failed: " + openssl_error());
    Bytes out(out_len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("RSA-OAEP decryption failed: " + openssl_error());
    out.resize(out_len);
    return out;
}

Bytes aes256_cbc_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv) {
    check_aes(key, iv);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw CryptoError("AES-256-CBC setup failed: " + openssl_error());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw CryptoError("AES-256-CBC encryption failed: " + openssl_error());
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes aes256_cbc_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
    check_aes(key, iv);
    if (cipher.empty() || cipher.size() % 16 != 0)
        throw CryptoError("AES-256-CBC ciphertext length must be a positive multiple of 16");
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw CryptoError("AES-256-CBC setup failed: " + openssl_error());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    Bytes out(cipher.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n1, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw CryptoError("AES-256-CBC decryption failed (wrong key, IV or padding): " + openssl_error());
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace velk::crypto
