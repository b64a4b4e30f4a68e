#include "app/ksef/certificate_auth.hpp"
#include "common/crypto.hpp"
#include "common/xades.hpp"
#include "fakes/xades_verifier.hpp"
#include "support/pkcs12_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <regex>

using velk::test::CertSpec;
using velk::test::IssuedCert;
using velk::test::KeyKind;
using velk::test::TempDir;
using velk::test::write_text;

namespace {

const char* kChallenge = "20250625-CR-20F5EE4000-DA48AE4124-46";

struct Signer {
    TempDir dir;
    IssuedCert cert;
    std::string cert_path, key_path;

    explicit Signer(KeyKind kind, CertSpec spec = {}) {
        spec.key = kind;
        cert = velk::test::self_signed(spec);
        cert_path = (dir / "cert.pem").string();
        key_path = (dir / "key.pem").string();
        write_text(cert_path, cert.cert_pem);
        write_text(key_path, cert.key_pem);
    }
    std::string sign(const std::string& nip = "5265877635") const {
        return velk::sign_auth_request_xades(kChallenge, nip, cert_path, key_path);
    }
};

std::string between(const std::string& text, const std::string& open, const std::string& close) {
    auto a = text.find(open);
    if (a == std::string::npos) return {};
    a += open.size();
    return text.substr(a, text.find(close, a) - a);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Signs a hand-written signature template with xmlsec directly, so the verifier can be shown
// documents that this program's signer would never make.
std::string sign_template(const std::string& xml, const IssuedCert& cert) {
    velk::xades::ensure_initialized();
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr);
    const xmlChar* ids[] = {BAD_CAST "Id", nullptr};
    xmlSecAddIDs(doc, xmlDocGetRootElement(doc), ids);
    xmlNode* sig = xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs);
    xmlSecDSigCtx* ctx = xmlSecDSigCtxCreate(nullptr);
    ctx->signKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(cert.key_pem.data()),
                                                static_cast<xmlSecSize>(cert.key_pem.size()), xmlSecKeyDataFormatPem,
                                                nullptr, nullptr, nullptr);
    xmlSecCryptoAppKeyCertLoadMemory(ctx->signKey, reinterpret_cast<const xmlSecByte*>(cert.cert_pem.data()),
                                     static_cast<xmlSecSize>(cert.cert_pem.size()), xmlSecKeyDataFormatPem);
    EXPECT_EQ(xmlSecDSigCtxSign(ctx, sig), 0);
    xmlSecDSigCtxDestroy(ctx);
    std::string out = velk::xades::serialize(doc);
    xmlFreeDoc(doc);
    return out;
}

std::string cert_digest_b64(const IssuedCert& cert) { return velk::crypto::base64_encode(velk::crypto::sha256(cert.cert_der)); }

// A template in the shape KSeF expects, with the parts a test wants to change.
std::string signature_template(const std::string& digest_uri, const std::string& cert_digest,
                               bool whole_document = true, const std::string& sign_uri =
                                   "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256") {
    std::string whole = whole_document
                            ? "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/"
                              "xmldsig#enveloped-signature\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" +
                                  digest_uri + "\"/><ds:DigestValue/></ds:Reference>"
                            : "";
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
           "<AuthTokenRequest xmlns=\"http://ksef.mf.gov.pl/auth/token/2.0\"><Challenge>" + kChallenge +
           "</Challenge><ContextIdentifier><Nip>5265877635</Nip></ContextIdentifier>"
           "<SubjectIdentifierType>certificateSubject</SubjectIdentifierType>"
           "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"S1\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2006/12/xml-c14n11\"/>"
           "<ds:SignatureMethod Algorithm=\"" + sign_uri + "\"/>" + whole +
           "<ds:Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#SP1\"><ds:DigestMethod Algorithm=\"" +
           digest_uri + "\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>"
           "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo><ds:Object>"
           "<xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" Target=\"#S1\">"
           "<xades:SignedProperties Id=\"SP1\"><xades:SignedSignatureProperties>"
           "<xades:SigningTime>2025-06-25T10:00:00Z</xades:SigningTime><xades:SigningCertificateV2><xades:Cert>"
           "<xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue>" +
           cert_digest + "</ds:DigestValue></xades:CertDigest></xades:Cert></xades:SigningCertificateV2>"
           "</xades:SignedSignatureProperties></xades:SignedProperties></xades:QualifyingProperties></ds:Object>"
           "</ds:Signature></AuthTokenRequest>";
}

constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";

}  // namespace

TEST(AuthTokenRequest, IsBuiltInKsefNamespaceWithDigitsOfTheNip) {
    auto doc = velk::build_auth_token_request(kChallenge, "526-58-77 635");
    EXPECT_EQ(velk::xades::serialize(doc.get()),
              std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
                  "<AuthTokenRequest xmlns=\"http://ksef.mf.gov.pl/auth/token/2.0\"><Challenge>" + kChallenge +
                  "</Challenge><ContextIdentifier><Nip>5265877635</Nip></ContextIdentifier>"
                  "<SubjectIdentifierType>certificateSubject</SubjectIdentifierType></AuthTokenRequest>");
    auto empty = velk::build_auth_token_request(kChallenge, "");
    EXPECT_NE(velk::xades::serialize(empty.get()).find("<Nip></Nip>"), std::string::npos);
}

TEST(XadesSignature, RsaAndEcSignaturesVerifyIndependently) {
    for (auto kind : {KeyKind::Rsa2048, KeyKind::EcP256}) {
        SCOPED_TRACE(kind == KeyKind::Rsa2048 ? "RSA" : "EC");
        Signer s(kind);
        const std::string xml = s.sign("526-587-76-35");
        EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
        EXPECT_EQ(xml.find('\n', 40), std::string::npos) << "no line breaks after the declaration";

        auto v = velk::test::verify_auth_token_request(xml);
        ASSERT_TRUE(v.ok) << v.error;
        EXPECT_EQ(v.challenge, kChallenge);
        EXPECT_EQ(v.nip, "5265877635");
        EXPECT_EQ(v.subject_type, "certificateSubject");
        EXPECT_EQ(v.namespace_uri, "http://ksef.mf.gov.pl/auth/token/2.0");
        EXPECT_EQ(v.certificate_der, s.cert.cert_der);

        // The algorithms KSeF is promised.
        EXPECT_EQ(v.signature_method, kind == KeyKind::Rsa2048 ? "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
                                                              : "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256");
        EXPECT_EQ(count(xml, "Algorithm=\"http://www.w3.org/2006/12/xml-c14n11\""), 3);
        EXPECT_EQ(count(xml, "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\""), 3);
        EXPECT_EQ(count(xml, "Type=\"http://uri.etsi.org/01903#SignedProperties\""), 1);
        EXPECT_EQ(count(xml, "sha1"), 0);
        EXPECT_NE(xml.find("</ds:Signature></AuthTokenRequest>"), std::string::npos) << "signature is the last child";
        EXPECT_TRUE(std::regex_search(xml, std::regex("<xades:SigningTime>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ<")));
        EXPECT_EQ(between(xml, "<xades:CertDigest>", "</xades:CertDigest>").find(cert_digest_b64(s.cert)) !=
                      std::string::npos,
                  true);
        auto value = velk::crypto::base64_decode(between(xml, "<ds:SignatureValue>", "</ds:SignatureValue>"));
        EXPECT_EQ(value.size(), kind == KeyKind::Rsa2048 ? 256u : 64u) << "ECDSA as the fixed-length R||S pair";
    }
}

TEST(XadesSignature, KeyInfoCarriesOnlyTheSigningCertificate) {
    velk::test::TestCa ca("Wystawca");
    velk::test::TestCa other("Inny");
    auto leaf = ca.issue(CertSpec{});
    TempDir dir;
    // A PKCS#12 file with two further certificates.
    write_text(dir / "a.pfx",
               velk::test::make_pkcs12_bundle("x", &leaf.key_pem, &leaf.cert_pem, {ca.cert_pem(), other.cert_pem()}));
    auto xml = velk::sign_auth_request_xades(kChallenge, "5265877635", (dir / "a.pfx").string(), "", "x");
    EXPECT_EQ(count(xml, "<ds:X509Certificate>"), 1);
    EXPECT_EQ(between(xml, "<ds:X509Certificate>", "</ds:X509Certificate>"), velk::crypto::base64_encode(leaf.cert_der));
    EXPECT_TRUE(velk::test::verify_auth_token_request(xml).ok);
    // Chain checking in the verifier: trusted CA accepts, another CA refuses.
    EXPECT_TRUE(velk::test::verify_auth_token_request(xml, std::chrono::system_clock::now(), {ca.cert_pem()}).ok);
    EXPECT_EQ(velk::test::verify_auth_token_request(xml, std::chrono::system_clock::now(), {other.cert_pem()}).code,
              21115);
}

TEST(XadesSignature, SigningRefusesCertificatesOutOfValidityAndOtherKeys) {
    CertSpec expired;
    expired.not_before_offset = -10 * 24 * 3600;
    expired.not_after_offset = -1;
    CertSpec future;
    future.not_before_offset = 3600;
    for (const auto& spec : {expired, future}) {
        Signer s(KeyKind::EcP256, spec);
        try {
            s.sign();
            ADD_FAILURE() << "signed outside the validity";
        } catch (const velk::CertificateAuthError& e) {
            EXPECT_STREQ(e.what(), "Certyfikat jest poza okresem ważności.");
        }
    }
    // A certificate of a key type the signature cannot use; a key of another certificate.
    Signer s(KeyKind::Ed25519);
    try {
        s.sign();
        ADD_FAILURE() << "signed with an Ed25519 key";
    } catch (const velk::CertificateAuthError& e) {
        EXPECT_STREQ(e.what(), "Nieobsługiwany typ klucza prywatnego: ED25519");
    }
    Signer ec(KeyKind::EcP256);
    write_text(ec.key_path, velk::test::self_signed({{{"CN", "inny"}}, KeyKind::EcP256}).key_pem);
    try {
        ec.sign();
        ADD_FAILURE() << "signed with a key of another certificate";
    } catch (const velk::CertificateAuthError& e) {
        EXPECT_STREQ(e.what(), "Klucz prywatny nie pasuje do certyfikatu.");
    }
}

TEST(XadesVerifier, RefusesTamperedDocuments) {
    Signer s(KeyKind::Rsa2048);
    const std::string xml = s.sign();
    auto flip = [&](std::size_t pos) {
        std::string t = xml;
        t[pos] = t[pos] == 'A' ? 'B' : 'A';
        return t;
    };
    struct Case {
        std::string name, xml;
        int code;
    } cases[] = {
        {"challenge byte flipped", flip(xml.find("</Challenge>") - 1), 9105},
        {"NIP changed", std::regex_replace(xml, std::regex("<Nip>5265877635</Nip>"), "<Nip>5265877636</Nip>"), 9105},
        {"signature value byte flipped", flip(xml.find("<ds:SignatureValue>") + 25), 9105},
        {"signing time changed",
         std::regex_replace(xml, std::regex("<xades:SigningTime>\\d{4}"), "<xades:SigningTime>1999"), 9105},
        {"no signature", velk::xades::serialize(velk::build_auth_token_request(kChallenge, "1").get()), 9102},
        {"not XML", "<AuthTokenRequest", 21001},
        {"DTD", std::regex_replace(xml, std::regex("\\?>"), "?><!DOCTYPE AuthTokenRequest []>"), 9101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = velk::test::verify_auth_token_request(c.xml);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.code, c.code) << v.error;
        EXPECT_TRUE(v.challenge.empty());
    }
    EXPECT_TRUE(velk::test::verify_auth_token_request(xml).ok);
}

TEST(XadesVerifier, ChecksSigningCertificateAndRefusesSha1AndPartialSignatures) {
    Signer s(KeyKind::Rsa2048);
    Signer other(KeyKind::Rsa2048);
    ASSERT_TRUE(velk::test::verify_auth_token_request(sign_template(signature_template(kSha256, cert_digest_b64(s.cert)), s.cert)).ok)
        << "the hand-made template itself is acceptable";
    struct Case {
        std::string name, xml;
        std::string error_part;
    } cases[] = {
        {"SigningCertificateV2 names another certificate",
         sign_template(signature_template(kSha256, cert_digest_b64(other.cert)), s.cert), "SigningCertificateV2"},
        {"SHA-1 digests", sign_template(signature_template("http://www.w3.org/2000/09/xmldsig#sha1", cert_digest_b64(s.cert)), s.cert),
         "SHA-1"},
        {"RSA-SHA1 signature",
         sign_template(signature_template(kSha256, cert_digest_b64(s.cert), true, "http://www.w3.org/2000/09/xmldsig#rsa-sha1"),
                       s.cert),
         "SHA-1"},
        {"only the signed properties are signed",
         sign_template(signature_template(kSha256, cert_digest_b64(s.cert), false), s.cert), "całego dokumentu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = velk::test::verify_auth_token_request(c.xml);
        EXPECT_FALSE(v.ok);
        EXPECT_NE(v.error.find(c.error_part), std::string::npos) << v.error;
    }
    // An expired signing certificate is refused by the verifier's clock.
    auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 400);
    EXPECT_EQ(velk::test::verify_auth_token_request(s.sign(), later).code, 21115);
}
