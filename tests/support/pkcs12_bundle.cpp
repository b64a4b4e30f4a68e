#include "support/pkcs12_bundle.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <stdexcept>

namespace velk::test {
namespace {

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

}  // namespace

std::string make_pkcs12_bundle(const std::string& password, const std::string* key_pem, const std::string* cert_pem,
                               const std::vector<std::string>& extra_cert_pems) {
    EVP_PKEY* key = key_pem ? read_key(*key_pem) : nullptr;
    X509* cert = cert_pem ? read_cert(*cert_pem) : nullptr;
    STACK_OF(X509)* ca = sk_X509_new_null();
    for (const auto& pem : extra_cert_pems) sk_X509_push(ca, read_cert(pem));
    PKCS12* p12 = PKCS12_create(password.c_str(), "velk", key, cert, ca, 0, 0, 0, 0, 0);
    sk_X509_pop_free(ca, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!p12) throw std::runtime_error("pkcs12_bundle: PKCS12_create failed");
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) throw std::runtime_error("pkcs12_bundle: encoding failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace velk::test
