#pragma once
// Verification of a signed AuthTokenRequest as the fake KSeF does it, independently of the
// program's signer: xmlsec1 checks both references and the signature value, then the XAdES
// SigningCertificateV2 digest is compared with the certificate in KeyInfo. SHA-1 is refused
// everywhere, references may point only into the document itself, and a DTD is refused.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velk::test {

struct XadesVerification {
    bool ok = false;
    std::string error;             // why the document was refused (empty when ok)
    int code = 0;                  // KSeF's exception code for the refusal (9105, 21115, ...)
    std::string challenge;         // AuthTokenRequest/Challenge
    std::string nip;               // AuthTokenRequest/ContextIdentifier/Nip
    std::string subject_type;      // AuthTokenRequest/SubjectIdentifierType
    std::string namespace_uri;     // the request's namespace (auth/token/2.0 or 2.1)
    std::string certificate_der;   // the signing certificate from KeyInfo
    std::string signature_method;  // Algorithm of SignatureMethod
};

// `trusted_ca_pems` not empty: the signing certificate must also chain to one of them.
XadesVerification verify_auth_token_request(std::string_view xml,
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                            const std::vector<std::string>& trusted_ca_pems = {});

}  // namespace velk::test
