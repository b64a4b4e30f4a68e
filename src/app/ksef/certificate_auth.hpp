#pragma once
// Qualified certificates for KSeF login: reading the certificate and its private key from
// PKCS#12, PEM or DER files, describing a certificate for the company dialog, and building and
// signing the AuthTokenRequest document as an enveloped XAdES signature.
//
// Nothing is cached and nothing is written: every call reads the files anew, and the private
// key lives in memory only for the length of the call.
#include "platform/error.hpp"
#include "common/json_text.hpp"
#include "common/xades.hpp"

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velk {

// The module's one error: a fixed Polish sentence, shown to the user unchanged.
class CertificateAuthError : public Error {
public:
    using Error::Error;
};

// Certificate, private key and the additional certificates of a PKCS#12 file (in file order;
// empty for PEM and DER files).
struct LoadedCredentials {
    struct CertificateFree {
        void operator()(X509* cert) const noexcept;
    };
    struct PrivateKeyFree {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    using Certificate = std::unique_ptr<X509, CertificateFree>;
    using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

    Certificate certificate;
    PrivateKey private_key;
    std::vector<Certificate> additional_certificates;
};

// Reads the certificate and its key. Files named *.pfx / *.p12 (any case) are PKCS#12 and carry
// both; any other certificate file is PEM or DER and needs the separate key file. An empty
// password means no password. The key must belong to the certificate. Throws CertificateAuthError
// with one of seven fixed messages; on
// the PEM/DER road a file that exists but cannot be read gives the platform's error (OSError).
LoadedCredentials load_certificate_and_key(const std::string& certificate_path,
                                           const std::string& private_key_path = "",
                                           const std::string& password = "");

// Eleven keys, in this order: subject, issuer, serial_number, fingerprint_sha256, valid_from,
// valid_to, valid_now, days_left, has_private_key, chain_count, key_type.
Record certificate_info(const std::string& certificate_path, const std::string& private_key_path = "",
                        const std::string& password = "");

// The description of loaded credentials at the given moment (certificate_info reads the clock
// once, after loading, and calls this).
Record describe_certificate(const LoadedCredentials& credentials, std::chrono::system_clock::time_point now);

// "RSA", "ECDSA", or the short name of another key type ("ED25519", "DSA", ...).
std::string key_type_name(const EVP_PKEY* key);

// True when notBefore <= now <= notAfter.
bool certificate_valid_at(const X509* certificate, std::chrono::system_clock::time_point now);

// KSeF's namespace of the API 2.0 authentication request.
inline constexpr const char* kAuthTokenRequestNamespace = "http://ksef.mf.gov.pl/auth/token/2.0";

// The unsigned AuthTokenRequest document: Challenge, ContextIdentifier/Nip (digits only) and
// SubjectIdentifierType "certificateSubject", all in KSeF's default namespace, no whitespace.
xades::Document build_auth_token_request(const std::string& challenge, const std::string& nip);

// Loads the credentials, checks the certificate's validity now, and returns the AuthTokenRequest
// signed as enveloped XAdES (RSA-SHA256 or ECDSA-SHA256, SHA-256 digests, Canonical XML 1.1),
// serialised as bytes beginning with the XML declaration.
std::string sign_auth_request_xades(const std::string& challenge, const std::string& nip,
                                    const std::string& certificate_path, const std::string& private_key_path = "",
                                    const std::string& password = "");

}  // namespace velk
