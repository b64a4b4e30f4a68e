// Build-time generator of the tests' signing key: makes a fresh Ed25519 pair and writes a C++
// source holding the trusted-key table for the tests (the public half) and the signing key the
// test fakes sign with (the private half). Output lives in the build folder only.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string base64(const unsigned char* data, std::size_t n) {
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(out.data(), data, static_cast<int>(n));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_keys <output.cpp>\n");
        return 2;
    }
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return 1;
    unsigned char pub[32], priv[32];
    std::size_t pub_len = sizeof pub, priv_len = sizeof priv;
    if (EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1 || EVP_PKEY_get_raw_private_key(key, priv, &priv_len) != 1)
        return 1;
    EVP_PKEY_free(key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(pub, pub_len, digest);
    std::string key_id;
    for (int i = 0; i < 8; ++i) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        key_id += buf;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Generated at build time by make_test_keys; never committed.\n"
        << "#include \"app/updates/trusted_keys.hpp\"\n"
        << "#include \"support/test_keys.hpp\"\n\n"
        << "namespace velk {\nnamespace {\n"
        << "constexpr TrustedPublicKey kTestKeys[] = {{\"" << key_id << "\", \"" << base64(pub, pub_len) << "\"}};\n"
        << "}  // namespace\n"
        << "extern const std::span<const TrustedPublicKey> TRUSTED_PUBLIC_KEYS{kTestKeys};\n"
        << "}  // namespace velk\n\n"
        << "namespace velk::test {\n"
        << "std::string_view test_key_id() { return \"" << key_id << "\"; }\n"
        << "std::string_view test_public_key_base64() { return \"" << base64(pub, pub_len) << "\"; }\n"
        << "std::string_view test_private_key_base64() { return \"" << base64(priv, priv_len) << "\"; }\n"
        << "}  // namespace velk::test\n";
    out.close();
    return out ? 0 : 1;
}
