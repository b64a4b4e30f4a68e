/*
 * Checks AES-256-CBC and RSA-OAEP with SHA-256 by round trips on fresh random keys, so results are
 * judged by size and by decrypting back, not against fixed ciphertext. The RSA key passes from
 * OpenSSL through PEM text into the project's own readers before use.
 */
#include "common/crypto_cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velk::crypto {
namespace {

std::string private_pem(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied before BIO_free releases it.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

TEST(CryptoCipher, AesCbcSizesAndRoundTrip) {
    Bytes key = random_bytes(32), iv = random_bytes(16);
    // Padding adds 1 to 16 bytes to reach the next multiple of 16: 16 bytes grow to 32, and 1000
    // to 1008.
    for (auto [plain, cipher] : std::vector<std::pair<size_t, size_t>>{{0, 16}, {16, 32}, {17, 32}, {1000, 1008}, {1024, 1040}}) {
        Bytes data = random_bytes(plain);
        Bytes enc = aes256_cbc_encrypt(data, key, iv);
        EXPECT_EQ(enc.size(), cipher) << plain;
        EXPECT_EQ(aes256_cbc_decrypt(enc, key, iv), data) << plain;
    }
    EXPECT_THROW(aes256_cbc_encrypt({}, random_bytes(16), iv), CryptoError);
    EXPECT_THROW(aes256_cbc_encrypt({}, key, random_bytes(8)), CryptoError);
    Bytes enc = aes256_cbc_encrypt(to_bytes("abc"), key, iv);
    EXPECT_THROW(aes256_cbc_decrypt(enc, random_bytes(32), iv), CryptoError);
}

TEST(CryptoCipher, RsaOaepRoundTripWithPemKeys) {
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    ASSERT_NE(raw, nullptr);
    Key priv = read_pem_private_key(private_pem(raw));
    EVP_PKEY_free(raw);
    std::string pub_pem = public_key_pem(priv);
    auto pub = read_pem_public_key(pub_pem);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->size_bytes(), 256u);
    EXPECT_FALSE(read_pem_certificate_public_key(pub_pem));
    EXPECT_FALSE(read_pem_public_key("garbage"));

    Bytes secret = to_bytes("token|1752236636015");
    Bytes a = rsa_oaep_sha256_encrypt(*pub, secret);
    Bytes b = rsa_oaep_sha256_encrypt(*pub, secret);
    EXPECT_EQ(a.size(), 256u);
    EXPECT_NE(a, b);  // random padding
    EXPECT_EQ(rsa_oaep_sha256_decrypt(priv, a), secret);
    // OAEP with SHA-256 takes 2 x 32 + 2 = 66 bytes, so 256 - 66 = 190 fit and 191 do not.
    EXPECT_THROW(rsa_oaep_sha256_encrypt(*pub, random_bytes(191)), CryptoError);  // over modulus - 66
    a[10] ^= 1;
    EXPECT_THROW(rsa_oaep_sha256_decrypt(priv, a), CryptoError);
}

}  // namespace
}  // namespace velk::crypto
