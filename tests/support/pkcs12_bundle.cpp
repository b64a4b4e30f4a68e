/*
 * Turns PEM keys and certificates into PKCS#12 bytes with OpenSSL in three ways: through
 * PKCS12_create, bag by bag, and with old ciphers in a library context of its own. All three parse
 * their input with read_cert and read_key, and free their OpenSSL objects before they throw.
 */
#include "support/pkcs12_bundle.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <stdexcept>

namespace velk::test {
namespace {

// Null when the text holds no readable certificate; the caller owns the result. The BIO reads
// straight from `pem`, so it must not outlive it.
X509* read_cert(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

EVP_PKEY* read_key(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

// The file's DER bytes; frees the object.
std::string der_of(PKCS12* p12) {
    // A null `der` makes i2d_PKCS12 allocate the buffer, which is why OPENSSL_free releases it.
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) throw std::runtime_error("pkcs12_bundle: encoding failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::string make_pkcs12_bundle(const std::string& password, const std::string* key_pem, const std::string* cert_pem,
                               const std::vector<std::string>& extra_cert_pems) {
    EVP_PKEY* key = key_pem ? read_key(*key_pem) : nullptr;
    X509* cert = cert_pem ? read_cert(*cert_pem) : nullptr;
    STACK_OF(X509)* ca = sk_X509_new_null();
    // The stack takes over each certificate, and sk_X509_pop_free later frees them together with
    // it.
    for (const auto& pem : extra_cert_pems) sk_X509_push(ca, read_cert(pem));
    // The zeros choose OpenSSL's default ciphers and iteration counts. Given both a key and a
    // certificate, this call fails when they do not match.
    PKCS12* p12 = PKCS12_create(password.c_str(), "velk", key, cert, ca, 0, 0, 0, 0, 0);
    sk_X509_pop_free(ca, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!p12) throw std::runtime_error("pkcs12_bundle: PKCS12_create failed");
    return der_of(p12);
}

std::string make_unchecked_pkcs12(const std::string& password, const std::string& key_pem, const std::string& cert_pem) {
    EVP_PKEY* key = read_key(key_pem);
    X509* cert = read_cert(cert_pem);
    // Both bags carry the same local key id, so a reader pairs them as one credential.
    unsigned char id[] = {0x76, 0x65, 0x6c, 0x6b};
    STACK_OF(PKCS7)* safes = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_SAFEBAG* cert_bag = PKCS12_add_cert(&bags, cert);
    // The -1 stores the bags unencrypted. The bag pointer belongs to `bags`, so the key id is set
    // before the stack is freed.
    bool ok = cert_bag && PKCS12_add_localkeyid(cert_bag, id, sizeof id) && PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    // Back to null, so that PKCS12_add_key starts a new stack instead of using the freed one.
    bags = nullptr;
    PKCS12_SAFEBAG* key_bag = ok ? PKCS12_add_key(&bags, key, 0, 0, -1, nullptr) : nullptr;
    ok = key_bag && PKCS12_add_localkeyid(key_bag, id, sizeof id) && PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    // The password is used just for this MAC, which covers the contents and so comes after the
    // safes are in place.
    if (p12 && !PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr)) {
        PKCS12_free(p12);
        p12 = nullptr;
    }
    if (!p12) throw std::runtime_error("pkcs12_bundle: unchecked PKCS#12 failed");
    return der_of(p12);
}

std::string make_legacy_pkcs12(const std::string& password, const std::string& key_pem, const std::string& cert_pem) {
    // A separate context keeps the legacy provider out of the process's default one, so other code
    // in the test does not gain the old ciphers.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    // Loading a provider explicitly turns off the automatic default one, so both are loaded by
    // name.
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    EVP_PKEY* key = read_key(key_pem);
    X509* cert = read_cert(cert_pem);
    PKCS12* p12 = legacy ? PKCS12_create_ex(password.c_str(), "velk", key, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                            NID_pbe_WithSHA1And40BitRC2_CBC, 0, 0, 0, ctx, nullptr)
                         : nullptr;
    X509_free(cert);
    EVP_PKEY_free(key);
    std::string out;
    unsigned char* der = nullptr;
    // Encoded here and not in der_of, whose exception would skip the unloading below.
    int n = p12 ? i2d_PKCS12(p12, &der) : 0;
    if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (def) OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);
    if (out.empty()) throw std::runtime_error("pkcs12_bundle: legacy PKCS#12 not available");
    return out;
}

}  // namespace velk::test
