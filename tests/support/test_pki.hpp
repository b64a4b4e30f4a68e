#pragma once
// Certificates and keys made at test time: a test CA, server certificates for loopback TLS,
// leaf certificates with RSA or EC keys and a chosen validity, PKCS#12 export.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velk::test {

enum class KeyKind { Rsa2048, EcP256, Ed25519 };

struct CertSpec {
    // Subject entries by their short OpenSSL names: "CN", "O", "C", "serialNumber",
    // "organizationIdentifier", "GN", "SN", ... (in order).
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "VELK test"}};
    KeyKind key = KeyKind::Rsa2048;
    // Validity relative to now, in seconds (negative = in the past).
    long not_before_offset = -3600;
    long not_after_offset = 365L * 24 * 3600;
    // Server certificate: serverAuth usage and these subjectAltNames.
    bool server = false;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    long serial = 0;  // 0: random
};

struct IssuedCert {
    std::string cert_pem;
    std::string key_pem;           // unencrypted PKCS#8
    std::string cert_der;          // DER bytes
    std::string public_key_pem;    // SubjectPublicKeyInfo PEM
};

// A private key alone (PKCS#8 PEM) and its public key (SPKI PEM).
struct KeyPem {
    std::string private_pem;
    std::string public_pem;
};
KeyPem make_key(KeyKind kind);

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "VELK Test CA", KeyKind kind = KeyKind::Rsa2048);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& cert_pem() const;
    IssuedCert issue(const CertSpec& spec) const;
    // A server certificate for 127.0.0.1, ::1 and localhost.
    IssuedCert issue_loopback_server() const;
    // Writes the CA certificate to a file (for SSL_CERT_FILE / CA bundles) and returns its path.
    std::filesystem::path write_ca_file(const std::filesystem::path& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A self-signed certificate made as the CertSpec says.
IssuedCert self_signed(const CertSpec& spec);

// PKCS#12 bundle (key + certificate) protected by the password (empty password allowed).
std::string make_pkcs12(const IssuedCert& cert, const std::string& password);
// The key as encrypted PKCS#8 PEM (AES-256-CBC) under the password.
std::string encrypt_key_pem(const std::string& key_pem, const std::string& password);
// The key in the traditional form (BEGIN RSA PRIVATE KEY / BEGIN EC PRIVATE KEY).
std::string traditional_key_pem(const std::string& key_pem);
// The key as DER (PKCS#8, unencrypted).
std::string key_der(const std::string& key_pem);

// A test CA that the process trusts (through SSL_CERT_FILE) while the object lives; the variable
// is put back as it was when it goes.
struct TrustedCa {
    TempDir dir;
    TestCa ca;
    ScopedEnv trusted{"SSL_CERT_FILE", ca.write_ca_file(dir / "ca.pem").string()};
    TrustedCa() = default;
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
};

}  // namespace velk::test
