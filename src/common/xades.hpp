#pragma once
// Enveloped XAdES signatures with xmlsec1 (OpenSSL back end).
//
// The signature signs the whole document (URI "" with the enveloped-signature transform) and the
// XAdES SignedProperties (SigningTime, SigningCertificateV2), with SHA-256 digests and Canonical
// XML 1.1; RSA-SHA256 (PKCS#1 v1.5) or ECDSA-SHA256 (SignatureValue as the fixed-length R||S pair).
// KeyInfo carries the signing certificate alone.
#include "platform/error.hpp"

#include <libxml/tree.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace velk::xades {

// A signing failure inside the XML-signature library (the message names the step).
class XadesError : public Error {
public:
    using Error::Error;
};

enum class SignatureAlgorithm { RsaSha256, EcdsaSha256 };

struct DocumentFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

inline constexpr const char* kXmlDsigNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kXadesNamespace = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr const char* kSignedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";

// Initialises libxml2 and xmlsec1 with its OpenSSL back end once per process (thread-safe).
// Signers and verifiers call it before touching xmlsec.
void ensure_initialized();

// Appends a signature as the last child of the root element of `doc` and signs it.
// The private key is an unencrypted PKCS#8 PEM text and the certificate a PEM text, both read
// from memory only. Throws XadesError.
void sign_enveloped(xmlDoc* doc, std::string_view private_key_pem, std::string_view certificate_pem,
                    SignatureAlgorithm algorithm, std::chrono::system_clock::time_point signing_time);

// The document as bytes: XML declaration (version 1.0, encoding utf-8), then UTF-8 without
// indentation.
std::string serialize(xmlDoc* doc);

}  // namespace velk::xades
