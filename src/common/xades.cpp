/*
 * Adds an enveloped XAdES signature to an XML document in memory, using xmlsec on top of libxml2,
 * and writes the document out as a string. Signing first builds an empty signature template under
 * the root element, then fills in the properties that describe the certificate and signing time,
 * and last lets xmlsec compute the digests and the signature. Everything a digest covers must be
 * in the tree before that last step. Failures that are detected are thrown as XadesError.
 */
#include "common/xades.hpp"

#include "common/crypto.hpp"
#include "common/time.hpp"

#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velk::xades {
namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
// The pointer is valid only while the string lives. A temporary lasts to the end of the full
// expression, long enough for libxml2 calls that copy their text.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

std::string random_id(const char* prefix) {
    // An XML ID may not start with a digit, so the random part needs a prefix that begins with a
    // letter.
    return prefix + crypto::random_hex(8);
}

// DER: tag, definite length, content.
std::string der_wrap(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    std::size_t n = content.size();
    // Lengths below 128 fit in one byte. Longer ones get a byte with the top bit set and the
    // number of length bytes, then the length itself, highest byte first: 300 is written as 82 01
    // 2C.
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

struct Certificate {
    // The exact certificate bytes, which are hashed for CertDigest.
    std::string der;
    std::string issuer_serial_der;  // IssuerSerial of RFC 5035: GeneralNames{directoryName}, serial
};

Certificate read_certificate(std::string_view pem) {
    // The BIO reads straight from pem without copying it, so pem must live until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw XadesError("XAdES: brak pamięci na certyfikat.");
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) throw XadesError("XAdES: certyfikat nie jest poprawnym PEM.");
    Certificate out;
    // Encodes in two passes: the first call, with a null target, returns the length, and the
    // second writes. i2d moves the pointer it is given, hence the separate p.
    auto der_of = [](auto* obj, auto i2d) {
        int len = i2d(obj, nullptr);
        if (len <= 0) throw XadesError("XAdES: nie udało się zakodować certyfikatu.");
        std::string buf(static_cast<std::size_t>(len), '\0');
        auto* p = reinterpret_cast<unsigned char*>(buf.data());
        i2d(obj, &p);
        return buf;
    };
    try {
        out.der = der_of(cert, i2d_X509);
        // The issuer and serial are pointers into cert and are not freed on their own; they must
        // be encoded before X509_free.
        std::string issuer = der_of(X509_get_issuer_name(cert), i2d_X509_NAME);
        std::string serial = der_of(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
        // 0xA4 is the tag of directoryName, choice 4 of GeneralName, and 0x30 is a SEQUENCE around
        // the list of names.
        std::string general_names = der_wrap(0x30, der_wrap(0xA4, issuer));
        out.issuer_serial_der = der_wrap(0x30, general_names + serial);
    } catch (...) {
        // OpenSSL objects do not free themselves, so the certificate is released here before the
        // error goes on.
        X509_free(cert);
        throw;
    }
    X509_free(cert);
    return out;
}

struct KeyFree {
    void operator()(xmlSecKey* k) const noexcept { xmlSecKeyDestroy(k); }
};
struct DsigCtxFree {
    void operator()(xmlSecDSigCtx* c) const noexcept { xmlSecDSigCtxDestroy(c); }
};

xmlNode* add_child(xmlNode* parent, xmlNs* ns, const char* name, const std::string* text = nullptr) {
    // xmlNewTextChild escapes characters such as "&" in the text, which xmlNewChild would read as
    // markup.
    xmlNode* node = text ? xmlNewTextChild(parent, ns, X(name), X(*text)) : xmlNewChild(parent, ns, X(name), nullptr);
    if (!node) throw XadesError("XAdES: nie udało się zbudować elementu " + std::string(name) + ".");
    return node;
}

// XAdES QualifyingProperties with SignedProperties (SigningTime, SigningCertificateV2).
void add_qualifying_properties(xmlDoc* doc, xmlNode* object, xmlNode* signature, const std::string& signature_id,
                               const std::string& properties_id, const Certificate& cert,
                               std::chrono::system_clock::time_point signing_time) {
    // Reuses the namespace declared on the signature, so that the digest elements below share its
    // prefix.
    xmlNs* ds = xmlSearchNsByHref(doc, signature, X(kXmlDsigNamespace));
    xmlNode* qp = xmlNewDocNode(doc, nullptr, X("QualifyingProperties"), nullptr);
    if (!qp || !ds) throw XadesError("XAdES: nie udało się zbudować QualifyingProperties.");
    // From here the document owns the node, and a later throw does not leak it.
    xmlAddChild(object, qp);
    // The namespace is declared on the element itself, so the node has to exist before it can be
    // given its namespace.
    xmlNs* xa = xmlNewNs(qp, X(kXadesNamespace), X("xades"));
    xmlSetNs(qp, xa);
    // Ties the properties to this signature by its Id.
    xmlNewProp(qp, X("Target"), X("#" + signature_id));

    xmlNode* sp = add_child(qp, xa, "SignedProperties");
    // Must equal the Id named in the second reference of the signature, or xmlsec cannot find what
    // to digest.
    xmlNewProp(sp, X("Id"), X(properties_id));
    xmlNode* ssp = add_child(sp, xa, "SignedSignatureProperties");
    std::string when = time::utc_iso_seconds(signing_time);
    add_child(ssp, xa, "SigningTime", &when);
    xmlNode* scv2 = add_child(ssp, xa, "SigningCertificateV2");
    xmlNode* c = add_child(scv2, xa, "Cert");
    xmlNode* digest = add_child(c, xa, "CertDigest");
    xmlNode* method = add_child(digest, ds, "DigestMethod");
    xmlNewProp(method, X("Algorithm"), xmlSecTransformSha256Id->href);
    // The hash is taken over the DER bytes and not the PEM text, and must stay in step with the
    // algorithm named just above.
    std::string digest_b64 = crypto::base64_encode(crypto::sha256(cert.der));
    add_child(digest, ds, "DigestValue", &digest_b64);
    std::string issuer_serial_b64 = crypto::base64_encode(cert.issuer_serial_der);
    add_child(c, xa, "IssuerSerialV2", &issuer_serial_b64);
}

}  // namespace

void ensure_initialized() {
    static std::once_flag once;
    static bool ok = false;
    // Runs once per process. The outcome is kept in ok, so after a failed start every later call
    // throws as well without trying again.
    std::call_once(once, [] {
        xmlInitParser();
        // No line feeds between the template's elements or inside base64 values: the document
        // stays one line, as KSeF receives it.
        xmlSecSetDefaultLineFeed(X(""));
        xmlSecBase64SetDefaultLineSize(1 << 24);  // effectively one line
        xmlSecErrorsDefaultCallbackEnableOutput(getenv("VELK_XMLSEC_DEBUG") != nullptr);
        // The order counts: the core library comes first, then its version check, then the crypto
        // parts. The chain stops at the first failure.
        ok = xmlSecInit() == 0 && xmlSecCheckVersion() == 1 && xmlSecCryptoAppInit(nullptr) == 0 &&
             xmlSecCryptoInit() == 0;
    });
    if (!ok) throw XadesError("XAdES: nie udało się uruchomić biblioteki xmlsec.");
}

void sign_enveloped(xmlDoc* doc, std::string_view private_key_pem, std::string_view certificate_pem,
                    SignatureAlgorithm algorithm, std::chrono::system_clock::time_point signing_time) {
    // Must come first, since the transform ids and template calls below rely on a running xmlsec.
    ensure_initialized();
    xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) throw XadesError("XAdES: dokument nie ma elementu głównego.");
    Certificate cert = read_certificate(certificate_pem);

    // Any value other than RsaSha256 selects ECDSA, and the private key has to be of the matching
    // kind.
    xmlSecTransformId sign_method =
        algorithm == SignatureAlgorithm::RsaSha256 ? xmlSecTransformRsaSha256Id : xmlSecTransformEcdsaSha256Id;
    const std::string signature_id = random_id("Signature-");
    const std::string properties_id = random_id("SignedProperties-");

    xmlNode* signature =
        xmlSecTmplSignatureCreateNsPref(doc, xmlSecTransformInclC14N11Id, sign_method, X(signature_id), X("ds"));
    if (!signature) throw XadesError("XAdES: nie udało się utworzyć szablonu podpisu.");
    // The document now owns the signature; if a later step throws, the partly built element stays
    // in it.
    xmlAddChild(root, signature);

    // An empty URI means the whole document that holds the signature.
    xmlNode* whole = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr, X(""), nullptr);
    xmlNode* props = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr,
                                                     X("#" + properties_id), X(kSignedPropertiesType));
    xmlNode* key_info = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
    xmlNode* x509 = key_info ? xmlSecTmplKeyInfoAddX509Data(key_info) : nullptr;
    xmlNode* object = xmlSecTmplSignatureAddObject(signature, nullptr, nullptr, nullptr);
    // The enveloped transform takes the signature out of the digested document; without it the
    // digest would have to cover its own value. Canonicalization follows, so that the digest does
    // not depend on how the XML happens to be written.
    if (!whole || !props || !x509 || !object ||
        !xmlSecTmplReferenceAddTransform(whole, xmlSecTransformEnvelopedId) ||
        !xmlSecTmplReferenceAddTransform(whole, xmlSecTransformInclC14N11Id) ||
        !xmlSecTmplReferenceAddTransform(props, xmlSecTransformInclC14N11Id) || !xmlSecTmplX509DataAddCertificate(x509))
        throw XadesError("XAdES: nie udało się zbudować szablonu podpisu.");
    add_qualifying_properties(doc, object, signature, signature_id, properties_id, cert, signing_time);

    // The SignedProperties reference is found by its Id attribute.
    const xmlChar* ids[] = {X("Id"), nullptr};
    // Without a DTD libxml2 does not know that "Id" attributes are identifiers. They are
    // registered after the properties are added, so that the new ones are included.
    xmlSecAddIDs(doc, root, ids);

    std::unique_ptr<xmlSecKey, KeyFree> key(xmlSecCryptoAppKeyLoadMemory(
        reinterpret_cast<const xmlSecByte*>(private_key_pem.data()), static_cast<xmlSecSize>(private_key_pem.size()),
        xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr));
    if (!key) throw XadesError("XAdES: nie udało się wczytać klucza prywatnego.");
    // The certificate travels with the key, and xmlsec copies it from there into the empty
    // X509Certificate element.
    if (xmlSecCryptoAppKeyCertLoadMemory(key.get(), reinterpret_cast<const xmlSecByte*>(certificate_pem.data()),
                                         static_cast<xmlSecSize>(certificate_pem.size()), xmlSecKeyDataFormatPem) < 0)
        throw XadesError("XAdES: nie udało się dołączyć certyfikatu do klucza.");

    std::unique_ptr<xmlSecDSigCtx, DsigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
    if (!ctx) throw XadesError("XAdES: nie udało się utworzyć kontekstu podpisu.");
    // The context destroys its signKey, so ownership is handed over only once the context exists.
    ctx->signKey = key.release();
    // Fills in both digests, the signature value and the certificate in place.
    if (xmlSecDSigCtxSign(ctx.get(), signature) < 0) throw XadesError("XAdES: złożenie podpisu nie powiodło się.");
}

std::string serialize(xmlDoc* doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    // The final 0 turns indentation off: extra white space inside the root would change the signed
    // content and break the signature.
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "utf-8", 0);
    if (!mem) throw XadesError("XAdES: nie udało się zapisać dokumentu.");
    // Copied by size before the libxml2 buffer is freed. The line feed that libxml2 puts at the
    // end is then removed.
    std::string out(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size));
    xmlFree(mem);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace velk::xades
