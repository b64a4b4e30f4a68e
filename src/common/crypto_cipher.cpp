#include "common/crypto_cipher.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace velk::crypto {
namespace {

// OpenSSL's own (English) text of its latest error, as detail in parentheses after a Polish
// sentence.
std::string openssl_error() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return " (OpenSSL nie podał przyczyny)";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(" (") + buf + ")";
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
    if (!bio) throw CryptoError("Zabrakło pamięci na dane klucza lub certyfikatu");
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
        throw CryptoError("Nie można przygotować szyfrowania RSA-OAEP" + openssl_error());
}

void check_aes(const Bytes& key, const Bytes& iv) {
    if (key.size() != 32) throw CryptoError("Klucz AES-256 musi mieć 32 bajty, a ma " + std::to_string(key.size()));
    if (iv.size() != 16) throw CryptoError("Wektor IV AES-CBC musi mieć 16 bajtów, a ma " + std::to_string(iv.size()));
}

}  // namespace

std::size_t count_pem_certificates(std::string_view pem) {
    auto bio = mem_bio(pem);
    std::size_t count = 0;
    while (X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))) ++count;
    ERR_clear_error();
    return count;
}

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
    if (!k) throw CryptoError("To nie jest klucz prywatny w formacie PEM" + openssl_error());
    return Key(k);
}

std::string public_key_pem(const Key& key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        throw CryptoError("Nie można zapisać klucza publicznego w formacie PEM" + openssl_error());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Bytes certificate_der_from_pem(std::string_view pem) {
    auto cert = read_certificate(pem);
    if (!cert) throw CryptoError("To nie jest certyfikat w formacie PEM");
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    if (n <= 0) throw CryptoError("Nie można zakodować certyfikatu" + openssl_error());
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

std::string certificate_pem_from_der(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) throw CryptoError("To nie jest certyfikat w formacie DER" + openssl_error());
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        throw CryptoError("Nie można zapisać certyfikatu w formacie PEM" + openssl_error());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Bytes rsa_oaep_sha256_encrypt(const Key& public_key, const Bytes& data) {
    if (!public_key) throw CryptoError("Brak klucza do szyfrowania RSA-OAEP");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0)
        throw CryptoError("Szyfrowanie RSA-OAEP wymaga klucza publicznego RSA" + openssl_error());
    set_oaep(ctx.get());
    size_t out_len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("Szyfrowanie RSA-OAEP nie powiodło się" + openssl_error());
    Bytes out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("Szyfrowanie RSA-OAEP nie powiodło się" + openssl_error());
    out.resize(out_len);
    return out;
}

std::size_t rsa_oaep_sha256_capacity(const Key& public_key) {
    constexpr std::size_t overhead = 2 * 32 + 2;  // two SHA-256 lengths and two bytes of padding
    const std::size_t size = public_key.size_bytes();
    return size > overhead ? size - overhead : 0;
}

Bytes rsa_oaep_sha256_decrypt(const Key& private_key, const Bytes& data) {
    if (!private_key) throw CryptoError("Brak klucza do odszyfrowania RSA-OAEP");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0)
        throw CryptoError("Odszyfrowanie RSA-OAEP wymaga klucza prywatnego RSA" + openssl_error());
    set_oaep(ctx.get());
    size_t out_len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("Odszyfrowanie RSA-OAEP nie powiodło się" + openssl_error());
    Bytes out(out_len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) <= 0)
        throw CryptoError("Odszyfrowanie RSA-OAEP nie powiodło się" + openssl_error());
    out.resize(out_len);
    return out;
}

Bytes aes256_cbc_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv) {
    check_aes(key, iv);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw CryptoError("Nie można przygotować szyfrowania AES-256-CBC" + openssl_error());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw CryptoError("Szyfrowanie AES-256-CBC nie powiodło się" + openssl_error());
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes aes256_cbc_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
    check_aes(key, iv);
    if (cipher.empty() || cipher.size() % 16 != 0)
        throw CryptoError("Szyfrogram AES-256-CBC musi mieć niezerową długość podzielną przez 16 bajtów");
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw CryptoError("Nie można przygotować odszyfrowania AES-256-CBC" + openssl_error());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    Bytes out(cipher.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n1, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw CryptoError("Odszyfrowanie AES-256-CBC nie powiodło się — zły klucz, wektor IV lub dopełnienie" + openssl_error());
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace velk::crypto
