/*
 * Checks the test PKI against OpenSSL's own verifier. For an RSA and an EC key it issues an
 * expired leaf, expects verification against the CA to fail for the expiry alone, and then exports
 * the leaf's key in each form that is tested here.
 */
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace {

// Returns null when the PEM cannot be read; otherwise the caller owns the certificate and frees
// it.
X509* parse(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

}  // namespace

TEST(TestPki, IssuedCertificatesChainToTheCaAndCarryTheirValidity) {
    velk::test::TestCa ca;
    for (auto kind : {velk::test::KeyKind::Rsa2048, velk::test::KeyKind::EcP256}) {
        velk::test::CertSpec spec;
        spec.key = kind;
        // With the default start of 3600 seconds ago, the validity ran for 59 minutes and ended a
        // minute ago.
        spec.not_after_offset = -60;  // already expired
        auto leaf = ca.issue(spec);
        X509* ca_cert = parse(ca.cert_pem());
        X509* cert = parse(leaf.cert_pem);
        ASSERT_TRUE(ca_cert && cert);
        X509_STORE* store = X509_STORE_new();
        // The store takes a reference of its own, so ca_cert is still freed separately below.
        X509_STORE_add_cert(store, ca_cert);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, cert, nullptr);
        EXPECT_NE(X509_verify_cert(ctx), 1);
        // An issuer that could not be found would give a different error, so this exact code also
        // shows that the leaf was matched to the CA.
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), X509_V_ERR_CERT_HAS_EXPIRED);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        X509_free(cert);
        X509_free(ca_cert);
        EXPECT_FALSE(velk::test::make_pkcs12(leaf, "hasło").empty());
        EXPECT_NE(velk::test::encrypt_key_pem(leaf.key_pem, "x").find("ENCRYPTED PRIVATE KEY"), std::string::npos);
        EXPECT_NE(velk::test::traditional_key_pem(leaf.key_pem).find(kind == velk::test::KeyKind::Rsa2048 ? "RSA PRIVATE KEY" : "EC PRIVATE KEY"),
                  std::string::npos);
    }
}
