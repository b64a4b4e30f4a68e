/*
 * Makes keys and X.509 certificates in memory with OpenSSL and hands them out as PEM or DER
 * strings. Certificates come from build, which creates a fresh key, fills in the fields and signs
 * with the issuer's key, or with the new key itself when no issuer is given. A TestCa keeps its
 * own certificate and key in parsed form so that issue can pass them to build. The export helpers
 * parse a PEM key again and write it in another form. Failures that go through check become
 * exceptions carrying OpenSSL's message.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace velk::test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        char buf[256];
        // ERR_get_error takes the oldest queued error, which is nearer to the cause than the
        // follow-up errors queued after it.
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        throw std::runtime_error(std::string("test_pki: ") + what + ": " + buf);
    }
}

struct BioDel { void operator()(BIO* b) const { BIO_free(b); } };
struct KeyDel { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Del { void operator()(X509* x) const { X509_free(x); } };
using BioPtr = std::unique_ptr<BIO, BioDel>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
using X509Ptr = std::unique_ptr<X509, X509Del>;

std::string bio_text(BIO* b) {
    char* data = nullptr;
    // data points into memory that the BIO owns, so the text has to be copied out before the BIO
    // is freed.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
}

KeyPtr generate(KeyKind kind) {
    EVP_PKEY* k = kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048)
                  : kind == KeyKind::EcP256 ? EVP_EC_gen("P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    check(k != nullptr, "key generation");
    return KeyPtr(k);
}

std::string private_pem(EVP_PKEY* k) {
    BioPtr b(BIO_new(BIO_s_mem()));
    // A null cipher writes the key unencrypted, which lets read_key load it again without a
    // password.
    check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
    return bio_text(b.get());
}

std::string public_pem(EVP_PKEY* k) {
    BioPtr b(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PUBKEY(b.get(), k) == 1, "pubkey pem");
    return bio_text(b.get());
}

KeyPtr read_key(const std::string& pem) {
    // The memory BIO reads straight from pem without copying it, so pem has to outlive b.
    BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
    check(k != nullptr, "read key");
    return KeyPtr(k);
}

X509Ptr read_cert(const std::string& pem) {
    BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    check(x != nullptr, "read cert");
    return X509Ptr(x);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension code looks things up in these two certificates: the subject's public key for
    // "hash", and the issuer's key identifier for "keyid:always".
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still owned here and has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer_cert and issuer_key go together: both null gives a self-signed certificate, both set
// gives one that chains to that issuer. A new key pair is generated on each call, also when the
// spec is the same.
IssuedCert build(const CertSpec& spec, X509* issuer_cert, EVP_PKEY* issuer_key, bool ca) {
    KeyPtr key = generate(spec.key);
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    long serial = spec.serial;
    if (serial == 0) {
        RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
        // Keeping 31 bits and setting the lowest one makes the serial positive and never zero:
        // random bits ending in 0x80000000 are masked to 0 and then become 1.
        serial = (serial & 0x7fffffffL) | 1;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_offset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_offset);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : spec.subject) {
        // The value's length is -1, so it is read up to its terminating null. The last two
        // arguments append the entry as a component of its own, which keeps the order of
        // spec.subject.
        check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
              "subject entry");
    }
    // The name is copied, so for a self-signed certificate the subject has to be complete by now.
    X509_set_issuer_name(cert.get(), issuer_cert ? X509_get_subject_name(issuer_cert) : name);
    X509_set_pubkey(cert.get(), key.get());
    X509* issuer_for_ext = issuer_cert ? issuer_cert : cert.get();
    // "hash" is computed from the certificate's public key, so this has to come after
    // X509_set_pubkey. A CA needs this identifier as well, because its leaves refer to it.
    add_ext(cert.get(), issuer_for_ext, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert.get(), issuer_for_ext, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer_for_ext, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), issuer_for_ext, NID_basic_constraints, "CA:FALSE");
        // "keyid:always" fails when the issuer has no subject key identifier. A self-signed leaf
        // has no separate issuer to point at and goes without.
        if (issuer_cert) add_ext(cert.get(), issuer_for_ext, NID_authority_key_identifier, "keyid:always");
        if (spec.server) {
            add_ext(cert.get(), issuer_for_ext, NID_ext_key_usage, "serverAuth");
            std::string san;
            for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
            for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
            if (!san.empty()) add_ext(cert.get(), issuer_for_ext, NID_subject_alt_name, san);
        } else {
            add_ext(cert.get(), issuer_for_ext, NID_key_usage, "critical,digitalSignature,nonRepudiation");
        }
    }
    // Signing comes after all fields and extensions are set, since the signature covers them; a
    // later change would invalidate it.
    EVP_PKEY* signer = issuer_key ? issuer_key : key.get();
    // Ed25519 signs without a separate digest.
    check(X509_sign(cert.get(), signer, EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256()) > 0, "sign");

    IssuedCert out;
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), cert.get());
    out.cert_pem = bio_text(b.get());
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, and the caller releases it with
    // OPENSSL_free once the bytes are copied.
    int n = i2d_X509(cert.get(), &der);
    check(n > 0, "der");
    out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    out.key_pem = private_pem(key.get());
    out.public_key_pem = public_pem(key.get());
    return out;
}

}  // namespace

KeyPem make_key(KeyKind kind) {
    KeyPtr k = generate(kind);
    return {private_pem(k.get()), public_pem(k.get())};
}

struct TestCa::Impl {
    IssuedCert self;
    X509Ptr cert;
    KeyPtr key;
};

TestCa::TestCa(const std::string& common_name, KeyKind kind) : impl_(std::make_unique<Impl>()) {
    CertSpec spec;
    spec.subject = {{"CN", common_name}, {"O", "VELK tests"}};
    spec.key = kind;
    spec.not_before_offset = -24 * 3600;
    spec.not_after_offset = 10L * 365 * 24 * 3600;
    impl_->self = build(spec, nullptr, nullptr, true);
    // build returns text only, so the certificate and key are parsed back once here for use in
    // every later issue call.
    impl_->cert = read_cert(impl_->self.cert_pem);
    impl_->key = read_key(impl_->self.key_pem);
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->self.cert_pem; }

IssuedCert TestCa::issue(const CertSpec& spec) const {
    return build(spec, impl_->cert.get(), impl_->key.get(), false);
}

IssuedCert TestCa::issue_loopback_server() const {
    CertSpec spec;
    spec.subject = {{"CN", "localhost"}};
    spec.server = true;
    spec.dns_names = {"localhost"};
    spec.ip_addresses = {"127.0.0.1", "::1"};
    return issue(spec);
}

std::filesystem::path TestCa::write_ca_file(const std::filesystem::path& path) const {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << impl_->self.cert_pem;
    if (!out) throw std::runtime_error("test_pki: cannot write " + path.string());
    return path;
}

IssuedCert self_signed(const CertSpec& spec) { return build(spec, nullptr, nullptr, false); }

std::string make_pkcs12(const IssuedCert& cert, const std::string& password) {
    KeyPtr key = read_key(cert.key_pem);
    X509Ptr x = read_cert(cert.cert_pem);
    // The zeros leave the encryption algorithms, iteration counts and key type at the library's
    // defaults. "velk" is the friendly name stored in the bundle.
    PKCS12* p12 = PKCS12_create(password.c_str(), "velk", key.get(), x.get(), nullptr, 0, 0, 0, 0, 0);
    check(p12 != nullptr, "pkcs12");
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    check(n > 0, "pkcs12 der");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

std::string encrypt_key_pem(const std::string& key_pem, const std::string& password) {
    KeyPtr key = read_key(key_pem);
    BioPtr b(BIO_new(BIO_s_mem()));
    // Passing a cipher is what makes this an encrypted PKCS#8 key. The password goes in with its
    // length, so the callback arguments can stay null.
    check(PEM_write_bio_PKCS8PrivateKey(b.get(), key.get(), EVP_aes_256_cbc(), password.data(),
                                        static_cast<int>(password.size()), nullptr, nullptr) == 1,
          "encrypted key");
    return bio_text(b.get());
}

std::string traditional_key_pem(const std::string& key_pem) {
    KeyPtr key = read_key(key_pem);
    // "type-specific" asks for the key type's own structure instead of PKCS#8, and that changes
    // the PEM header, for example to RSA PRIVATE KEY.
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS,
                                                          "PEM", "type-specific", nullptr);
    check(ctx != nullptr, "encoder");
    unsigned char* data = nullptr;
    size_t len = 0;
    int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
    OSSL_ENCODER_CTX_free(ctx);
    check(ok == 1, "traditional key");
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return out;
}

std::string key_der(const std::string& key_pem) {
    KeyPtr key = read_key(key_pem);
    BioPtr b(BIO_new(BIO_s_mem()));
    check(i2d_PKCS8PrivateKey_bio(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key der");
    return bio_text(b.get());
}

}  // namespace velk::test
