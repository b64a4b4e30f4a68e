/*
 * Checks a signed AuthTokenRequest and returns either the values read from it or a numeric code
 * with a Polish message. The work runs as one sequence: parse the XML, refuse unwanted structure,
 * let xmlsec verify the signature, check what the signature covers, tie the certificate to the
 * signed properties, then read the request's own fields. The order matters, because the request's
 * fields are read only after the signature over them has held. The first rule that fails throws a
 * Refusal, which ends the sequence and becomes the result at the public entry point. Time and
 * trusted CAs come from the caller, so expiry and chain cases can be tested without touching the
 * system clock.
 */
#include "fakes/xades_verifier.hpp"

#include "common/crypto.hpp"
#include "common/xades.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <xmlsec/crypto.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <memory>

namespace velk::test {
namespace {

constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kXades = "http://uri.etsi.org/01903/v1.3.2#";
constexpr const char* kAuth20 = "http://ksef.mf.gov.pl/auth/token/2.0";
constexpr const char* kAuth21 = "http://ksef.mf.gov.pl/auth/token/2.1";
// Unlike kXades, this URI carries no version, so it cannot be built from that constant.
constexpr const char* kSignedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";

// Not derived from std::exception, so the handler around the base64 decoding cannot swallow it;
// the entry point is where it is caught.
struct Refusal {
    int code;
    std::string text;
};

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Null becomes "", so a missing Algorithm attribute ends up as an unknown algorithm instead of a
// crash.
std::string str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Compares the namespace URI, not the prefix, so any prefix a signer picks will do. A null node or
// an element without a namespace does not match.
bool is(const xmlNode* n, const char* ns, const char* local) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && str(n->ns->href) == ns && str(n->name) == local;
}

std::vector<xmlNode*> children(xmlNode* parent, const char* ns, const char* local) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (is(c, ns, local)) out.push_back(c);
    return out;
}

// Zero matches and two or more are refused alike, so a duplicated element can never leave a choice
// of which one counts.
xmlNode* only_child(xmlNode* parent, const char* ns, const char* local, const Refusal& refusal) {
    auto found = children(parent, ns, local);
    if (found.size() != 1) throw refusal;
    return found.front();
}

// Walks `node` and its following siblings, each with its whole subtree. Called on the root it
// therefore finds matches at any depth, not just among direct children.
void collect(xmlNode* node, const char* ns, const char* local, std::vector<xmlNode*>& out) {
    for (xmlNode* c = node; c; c = c->next) {
        if (is(c, ns, local)) out.push_back(c);
        if (c->type == XML_ELEMENT_NODE) collect(c->children, ns, local, out);
    }
}

// xmlNodeGetContent returns an allocated copy, hence the xmlFree. Whitespace around the text is
// kept.
std::string text_of(xmlNode* n) {
    xmlChar* t = xmlNodeGetContent(n);
    std::string out = str(t);
    xmlFree(t);
    return out;
}

// A node counts as inside itself, since the walk starts at `node` and not at its parent.
bool inside(const xmlNode* node, const xmlNode* ancestor) {
    for (; node; node = node->parent)
        if (node == ancestor) return true;
    return false;
}

const EVP_MD* digest_of(const std::string& uri) {
    if (uri == "http://www.w3.org/2001/04/xmlenc#sha256") return EVP_sha256();
    if (uri == "http://www.w3.org/2001/04/xmldsig-more#sha384") return EVP_sha384();
    if (uri == "http://www.w3.org/2001/04/xmlenc#sha512") return EVP_sha512();
    return nullptr;  // SHA-1 and anything unknown are refused
}

bool mentions_sha1(const std::string& uri) {
    return uri.find("sha1") != std::string::npos || uri.find("SHA1") != std::string::npos;
}

// These deleters free the libxml2 and xmlsec objects when a Refusal unwinds verify() halfway.
struct DocFree {
    void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
struct MngrFree {
    void operator()(xmlSecKeysMngr* m) const noexcept { xmlSecKeysMngrDestroy(m); }
};
struct CtxFree {
    void operator()(xmlSecDSigCtx* c) const noexcept { xmlSecDSigCtxDestroy(c); }
};

// The first i2d_X509 call only measures, the second writes. It moves the pointer it is given, so
// it gets the separate `p`. A failed measurement yields "".
std::string der_of(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (len > 0) i2d_X509(cert, &p);
    return out;
}

// One PEM string may hold several certificates; reading stops when no further one parses. The
// store keeps its own reference to each, so `ca` is freed at once. No untrusted intermediates are
// passed, so every issuer needed must be in `ca_pems`.
bool chains_to(X509* cert, const std::vector<std::string>& ca_pems, std::chrono::system_clock::time_point now) {
    X509_STORE* store = X509_STORE_new();
    for (const auto& pem : ca_pems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, ca);
            X509_free(ca);
        }
        BIO_free(bio);
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_STORE_CTX_set_time(ctx, 0, std::chrono::system_clock::to_time_t(now));
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

// Fills `out` step by step and throws Refusal at the first failed rule, so `out` may be half
// filled on a throw.
void verify(std::string_view xml, std::chrono::system_clock::time_point now, const std::vector<std::string>& trusted,
            XadesVerification& out) {
    const Refusal bad_signature{9105, "Nieprawidłowy podpis."};
    const Refusal bad_certificate{21115, "Nieprawidłowy certyfikat."};

    velk::xades::ensure_initialized();
    // No entity expansion, no DTD loading, no network.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "auth.xml", nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) throw Refusal{21001, "Nieczytelna treść."};
    // Besides entities, a DTD could declare ID attributes of its own and so influence which
    // element a "#..." reference finds.
    if (doc->intSubset || doc->extSubset) throw Refusal{9101, "Nieprawidłowy dokument: DTD nie jest dozwolone."};

    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!is(root, kAuth20, "AuthTokenRequest") && !is(root, kAuth21, "AuthTokenRequest"))
        throw Refusal{21401, "Dokument nie jest zgodny ze schemą (xsd): oczekiwano AuthTokenRequest."};
    out.namespace_uri = str(root->ns->href);
    // The children are later looked up in this same namespace, so a 2.0 root with a 2.1 Challenge
    // is refused.
    const char* ns = root->ns->href ? reinterpret_cast<const char*>(root->ns->href) : "";

    std::vector<xmlNode*> signatures;
    // Nested signatures count too: two anywhere give 9103, while a single one that is not a direct
    // child of the root gives 9101.
    collect(root, kDsig, "Signature", signatures);
    if (signatures.empty()) throw Refusal{9102, "Brak podpisu."};
    if (signatures.size() > 1) throw Refusal{9103, "Przekroczona liczba dozwolonych podpisów."};
    xmlNode* signature = signatures.front();
    if (signature->parent != root) throw Refusal{9101, "Nieprawidłowy dokument: podpis musi być otaczany."};

    // SHA-1 anywhere in the signature (methods of SignedInfo, references, certificate digest).
    for (const char* name : {"SignatureMethod", "DigestMethod"}) {
        std::vector<xmlNode*> methods;
        collect(signature, kDsig, name, methods);
        for (xmlNode* m : methods) {
            xmlChar* alg = xmlGetProp(m, X("Algorithm"));
            std::string uri = str(alg);
            xmlFree(alg);
            if (mentions_sha1(uri)) throw Refusal{9105, "Nieprawidłowy podpis: SHA-1 nie jest akceptowane."};
        }
    }

    // Without a DTD the parser does not know that "Id" is an identifier. Unless registered here,
    // "#..." references and the xmlGetID lookup below would find nothing.
    const xmlChar* ids[] = {X("Id"), nullptr};
    xmlSecAddIDs(doc.get(), root, ids);

    std::unique_ptr<xmlSecKeysMngr, MngrFree> mngr(xmlSecKeysMngrCreate());
    if (!mngr || xmlSecCryptoAppDefaultKeysMngrInit(mngr.get()) < 0) throw Refusal{9105, "xmlsec: keys manager"};
    std::unique_ptr<xmlSecDSigCtx, CtxFree> ctx(xmlSecDSigCtxCreate(mngr.get()));
    if (!ctx) throw Refusal{9105, "xmlsec: context"};
    // The key comes from the X509 certificate in KeyInfo; trust is checked separately below.
    ctx->keyInfoReadCtx.flags |= XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    // Once this list is not empty, other KeyInfo content such as a bare KeyValue can no longer
    // supply the key.
    xmlSecPtrListAdd(&ctx->keyInfoReadCtx.enabledKeyData, const_cast<void*>(static_cast<const void*>(xmlSecKeyDataX509Id)));
    // References only into this document; only the algorithms KSeF accepts without SHA-1.
    ctx->enabledReferenceUris = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
    // xmlsec treats digests as transforms, so they share this list. XPath and XSLT are left out,
    // so a reference with an empty URI cannot filter elements out before the digest.
    for (xmlSecTransformId id :
         {xmlSecTransformEnvelopedId, xmlSecTransformInclC14N11Id, xmlSecTransformInclC14N11WithCommentsId,
          xmlSecTransformInclC14NId, xmlSecTransformInclC14NWithCommentsId, xmlSecTransformExclC14NId,
          xmlSecTransformExclC14NWithCommentsId, xmlSecTransformSha256Id, xmlSecTransformSha384Id,
          xmlSecTransformSha512Id})
        xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id);
    for (xmlSecTransformId id :
         {xmlSecTransformInclC14N11Id, xmlSecTransformInclC14N11WithCommentsId, xmlSecTransformInclC14NId,
          xmlSecTransformInclC14NWithCommentsId, xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
          xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id, xmlSecTransformRsaSha512Id,
          xmlSecTransformEcdsaSha256Id, xmlSecTransformEcdsaSha384Id, xmlSecTransformEcdsaSha512Id})
        xmlSecDSigCtxEnableSignatureTransform(ctx.get(), id);

    // The return value reports processing errors only; a signature that simply does not match
    // returns 0 and shows up in `status`.
    if (xmlSecDSigCtxVerify(ctx.get(), signature) < 0 || ctx->status != xmlSecDSigStatusSucceeded)
        throw bad_signature;
    if (ctx->signMethod && ctx->signMethod->id) out.signature_method = str(ctx->signMethod->id->href);

    // Both references: the whole document and the XAdES SignedProperties of this signature.
    bool whole_document = false;
    xmlNode* signed_properties = nullptr;
    for (xmlSecSize i = 0; i < xmlSecPtrListGetSize(&ctx->signedInfoReferences); ++i) {
        auto* ref = static_cast<xmlSecDSigReferenceCtx*>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, i));
        if (!ref || ref->status != xmlSecDSigStatusSucceeded) throw bad_signature;
        std::string uri = str(ref->uri);
        if (uri.empty()) {
            whole_document = true;
        } else if (str(ref->type) == kSignedPropertiesType && uri.size() > 1 && uri[0] == '#') {
            // For "#SP1" the lookup uses "SP1". The Type attribute is only a claim, so the element
            // found must itself be SignedProperties and lie within this signature.
            xmlAttrPtr attr = xmlGetID(doc.get(), X(uri.c_str() + 1));
            xmlNode* target = attr ? attr->parent : nullptr;
            if (is(target, kXades, "SignedProperties") && inside(target, signature)) signed_properties = target;
        }
    }
    if (!whole_document) throw Refusal{9105, "Nieprawidłowy podpis: brak referencji do całego dokumentu."};
    if (!signed_properties) throw Refusal{9105, "Nieprawidłowy podpis: brak podpisanych właściwości XAdES."};

    // The certificate the signature was verified with.
    xmlSecKeyDataPtr x509 = ctx->signKey ? xmlSecKeyGetData(ctx->signKey, xmlSecOpenSSLKeyDataX509Id) : nullptr;
    // Borrowed from the key held by `ctx`, so it must not be freed here or used after `ctx` is
    // gone.
    X509* cert = x509 ? xmlSecOpenSSLKeyDataX509GetKeyCert(x509) : nullptr;
    if (!cert) throw Refusal{21115, "Nieprawidłowy certyfikat: brak certyfikatu w KeyInfo."};
    out.certificate_der = der_of(cert);

    // SigningCertificateV2 must name exactly that certificate.
    xmlNode* ssp = only_child(signed_properties, kXades, "SignedSignatureProperties", bad_signature);
    only_child(ssp, kXades, "SigningTime", Refusal{9105, "Nieprawidłowy podpis: brak SigningTime."});
    xmlNode* scv2 = only_child(ssp, kXades, "SigningCertificateV2",
                               Refusal{9105, "Nieprawidłowy podpis: brak SigningCertificateV2."});
    // One matching Cert is enough and others may differ, but the loop does not stop at the match:
    // a later malformed entry still refuses the document.
    bool matched = false;
    for (xmlNode* c : children(scv2, kXades, "Cert")) {
        xmlNode* cd = only_child(c, kXades, "CertDigest", bad_signature);
        xmlNode* dm = only_child(cd, kDsig, "DigestMethod", bad_signature);
        xmlNode* dv = only_child(cd, kDsig, "DigestValue", bad_signature);
        xmlChar* alg = xmlGetProp(dm, X("Algorithm"));
        const EVP_MD* md = digest_of(str(alg));
        xmlFree(alg);
        if (!md) throw Refusal{9105, "Nieprawidłowy podpis: nieobsługiwany skrót certyfikatu."};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(cert, md, digest, &n);
        crypto::Bytes stated;
        // A decoding error has to become a Refusal here, as the entry point catches nothing else.
        try {
            stated = crypto::base64_decode(text_of(dv));
        } catch (const std::exception&) {
            throw bad_signature;
        }
        if (stated == crypto::Bytes(digest, digest + n)) matched = true;
    }
    if (!matched)
        throw Refusal{9105, "Nieprawidłowy podpis: SigningCertificateV2 nie odpowiada certyfikatowi podpisu."};

    std::time_t at = std::chrono::system_clock::to_time_t(now);
    // X509_cmp_time returns -1 for an equal time as well. With notAfter at 12:00:00, a check at
    // 11:59:59 passes and one at 12:00:00 is refused.
    if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0 || X509_cmp_time(X509_get0_notAfter(cert), &at) < 0)
        throw Refusal{21115, "Nieprawidłowy certyfikat: poza okresem ważności."};
    // With no trusted CAs given, any issuer passes, even a self-signed certificate; the validity
    // dates have been checked regardless.
    if (!trusted.empty() && !chains_to(cert, trusted, now)) throw bad_certificate;

    // The request itself.
    xmlNode* challenge = only_child(root, ns, "Challenge", Refusal{21401, "Dokument nie jest zgodny ze schemą (xsd): Challenge."});
    xmlNode* context = only_child(root, ns, "ContextIdentifier",
                                  Refusal{21401, "Dokument nie jest zgodny ze schemą (xsd): ContextIdentifier."});
    xmlNode* subject = only_child(root, ns, "SubjectIdentifierType",
                                  Refusal{21401, "Dokument nie jest zgodny ze schemą (xsd): SubjectIdentifierType."});
    out.challenge = text_of(challenge);
    auto nips = children(context, ns, "Nip");
    // A context without a Nip is not refused; `out.nip` then keeps its initial value.
    if (!nips.empty()) out.nip = text_of(nips.front());
    out.subject_type = text_of(subject);
}

}  // namespace

XadesVerification verify_auth_token_request(std::string_view xml, std::chrono::system_clock::time_point now,
                                            const std::vector<std::string>& trusted_ca_pems) {
    XadesVerification out;
    try {
        verify(xml, now, trusted_ca_pems, out);
        out.ok = true;
    } catch (const Refusal& r) {
        // Drops whatever verify() had already written, such as the namespace or certificate, so a
        // refused document yields only a code and a text.
        out = XadesVerification{};
        out.code = r.code;
        out.error = r.text;
    }
    return out;
}

}  // namespace velk::test
