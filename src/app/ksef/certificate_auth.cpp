/*
 * Loads a certificate and its private key from disk, describes them for display, and signs a KSeF
 * authentication request with them as XAdES. Both public paths go through
 * load_certificate_and_key(), which reads PKCS#12 or a separate PEM/DER pair and returns it only
 * if key and certificate match. certificate_info() then describes the pair, while
 * sign_auth_request_xades() also demands that the certificate is valid now, builds the XML and
 * passes the key to the signer as PEM text. Failures detected here become CertificateAuthError
 * with a Polish text for the user.
 */
#include "app/ksef/certificate_auth.hpp"

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

namespace velk {

void LoadedCredentials::CertificateFree::operator()(X509* cert) const noexcept { X509_free(cert); }
void LoadedCredentials::PrivateKeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

// Texts ending in a colon and a space are prefixes: the path or the key type is appended when they
// are thrown.
constexpr const char* kCertNotFound = "Nie znaleziono certyfikatu: ";
constexpr const char* kPfxOpen = "Nie udało się otworzyć PFX/P12. Sprawdź hasło.";
constexpr const char* kPfxIncomplete = "PFX/P12 musi zawierać certyfikat i klucz prywatny.";
constexpr const char* kCertUnreadable = "Nie udało się odczytać certyfikatu PEM/DER.";
constexpr const char* kKeyMissing = "Dla certyfikatu PEM/CER/CRT wskaż plik klucza prywatnego.";
constexpr const char* kKeyUnreadable = "Nie udało się odczytać klucza prywatnego. Sprawdź hasło.";
constexpr const char* kKeyMismatch = "Klucz prywatny nie pasuje do certyfikatu.";
constexpr const char* kOutsideValidity = "Certyfikat jest poza okresem ważności.";
constexpr const char* kUnsupportedKey = "Nieobsługiwany typ klucza prywatnego: ";
constexpr const char* kSignFailed = "Nie udało się podpisać żądania uwierzytelnienia XAdES.";

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string without copying it, so data must outlive the BIO and stay
// unchanged.
BioPtr memory_bio(const std::string& data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The password as the parsers take it: none when empty, else its UTF-8 bytes.
std::optional<std::string> password_bytes(const std::string& password) {
    if (password.empty()) return std::nullopt;
    return password;
}

// Passphrase callback that never prompts: it gives the password or refuses.
int passphrase_cb(char* buf, int size, int /*rwflag*/, void* user) {
    // Refusing with -1 makes the decryption fail, which the caller sees as an unreadable key. A
    // password longer than the buffer is refused too, since a truncated one would merely be wrong.
    // The result is a length, so no terminating zero is written.
    const auto* pw = static_cast<const std::optional<std::string>*>(user);
    if (!pw || !*pw || (*pw)->size() > static_cast<std::size_t>(size)) return -1;
    std::copy((*pw)->begin(), (*pw)->end(), buf);
    return static_cast<int>((*pw)->size());
}

bool is_regular_file(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    // The error_code overload reports a missing or inaccessible path as false instead of throwing.
    return stdfs::is_regular_file(stdfs::path(path), ec);
}

// Decides by the extension alone, ignoring case; the content is not looked at.
bool is_pkcs12_name(const std::string& path) {
    const std::string ext = text::to_lower_ascii(stdfs::path(path).extension().string());
    return ext == ".pfx" || ext == ".p12";
}

// Older PKCS#12 files (RC2/3DES, as Windows used to export them) need OpenSSL's legacy provider;
// it is loaded next to the default one the first time such a file fails to open.
bool load_legacy_provider() {
    static std::once_flag once;
    static OSSL_PROVIDER* default_provider = nullptr;
    static OSSL_PROVIDER* legacy_provider = nullptr;  // kept for the life of the process
    std::call_once(once, [] {
        // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
        // without this line the ordinary algorithms would be gone once the legacy provider is in.
        default_provider = OSSL_PROVIDER_load(nullptr, "default");
        legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    });
    return default_provider && legacy_provider;
}

// A key of another certificate would sign what KSeF then refuses with a message nobody can act on:
// the pair is refused here, where the user still sees which files were chosen.
void require_matching_key(const LoadedCredentials& loaded) {
    const bool matches = X509_check_private_key(loaded.certificate.get(), loaded.private_key.get()) == 1;
    // A mismatch leaves entries in OpenSSL's per-thread error queue; they are removed so that
    // later calls do not report them as their own.
    ERR_clear_error();
    if (!matches) throw CertificateAuthError(kKeyMismatch);
}

// Returns false both for bytes that are not PKCS#12 and for a wrong password, leaving out
// untouched, so the caller can simply try again. True does not mean complete: the key or the
// certificate may still be null.
bool parse_pkcs12(const std::string& bytes, const std::optional<std::string>& pw, LoadedCredentials& out) {
    auto bio = memory_bio(bytes);
    PKCS12* p12 = bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr;
    if (!p12) return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    int ok = PKCS12_parse(p12, pw ? pw->c_str() : nullptr, &key, &cert, &ca);
    PKCS12_free(p12);
    if (!ok) return false;
    // PKCS12_parse hands over ownership of the key, the certificate and the chain, so each goes
    // into an owning holder.
    out.private_key.reset(key);
    out.certificate.reset(cert);
    out.additional_certificates.clear();
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) out.additional_certificates.emplace_back(sk_X509_value(ca, i));
    // Frees only the stack itself; sk_X509_pop_free here would release the certificates a second
    // time.
    sk_X509_free(ca);  // the certificates now belong to the vector
    return true;
}

LoadedCredentials load_pkcs12(const std::string& path, const std::optional<std::string>& pw) {
    LoadedCredentials out;
    std::string bytes;
    try {
        bytes = fs::read_file(path);
    } catch (const std::exception&) {
        throw CertificateAuthError(kPfxOpen);
    }
    bool parsed = parse_pkcs12(bytes, pw, out);
    // The first failure does not tell an old cipher from a wrong password, so a wrong password
    // also leads to this second attempt.
    if (!parsed && load_legacy_provider()) parsed = parse_pkcs12(bytes, pw, out);
    // Done before the checks below, so the file's bytes are overwritten whether they throw or not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    ERR_clear_error();
    if (!parsed) throw CertificateAuthError(kPfxOpen);
    if (!out.private_key || !out.certificate) throw CertificateAuthError(kPfxIncomplete);
    require_matching_key(out);
    return out;
}

// Tries PEM first and DER second, so the file's extension does not matter. Gives an empty holder
// when neither fits.
LoadedCredentials::Certificate parse_certificate(const std::string& bytes) {
    auto bio = memory_bio(bytes);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert) {
        // d2i_X509 moves the pointer it is given, hence a separate variable.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    }
    ERR_clear_error();
    return LoadedCredentials::Certificate(cert);
}

// Tries PEM, encrypted PKCS#8 in DER and plain DER in turn, and returns an empty holder if none
// fits. Each BIO attempt opens a new one, because the previous attempt has already consumed its
// input. An unencrypted key loads even if a password was given, as the callback is then not asked.
LoadedCredentials::PrivateKey parse_private_key(const std::string& bytes, const std::optional<std::string>& pw) {
    // OpenSSL passes user data as a plain void pointer; the cast is harmless because passphrase_cb
    // only reads through it.
    auto* user = const_cast<std::optional<std::string>*>(&pw);
    EVP_PKEY* key = nullptr;
    if (auto bio = memory_bio(bytes)) key = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_cb, user);
    if (!key) {  // encrypted PKCS#8 in DER
        if (auto bio = memory_bio(bytes)) key = d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, passphrase_cb, user);
    }
    if (!key) {  // plain PKCS#8 or the traditional RSA/EC forms in DER
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
    }
    ERR_clear_error();
    return LoadedCredentials::PrivateKey(key);
}

Clock::time_point asn1_time_point(const ASN1_TIME* t) {
    using namespace std::chrono;
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    // Certificate times are UTC, so the fields are combined by calendar arithmetic; mktime would
    // apply the machine's zone. tm counts years from 1900 and months from 0: 125 and 2 mean March
    // 2025.
    sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                   std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
    return Clock::time_point(day) + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string upper_hex(const unsigned char* p, std::size_t n) { return text::to_hex(p, n, true); }

// RFC 4514 attribute type: the short names the RFC lists, else the dotted OID.
std::string rfc4514_type(const ASN1_OBJECT* obj) {
    switch (OBJ_obj2nid(obj)) {
        case NID_commonName: return "CN";
        case NID_localityName: return "L";
        case NID_stateOrProvinceName: return "ST";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_countryName: return "C";
        case NID_streetAddress: return "STREET";
        case NID_domainComponent: return "DC";
        case NID_userId: return "UID";
        default: break;
    }
    char buf[128];
    // The final 1 asks for the dotted number even where OpenSSL knows a name: serialNumber gives
    // 2.5.4.5.
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

// Converts the value to UTF-8 whatever its ASN.1 string type, then escapes the characters that
// have a meaning in a name string: Foo, Inc becomes Foo\, Inc.
std::string rfc4514_value(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) {  // not a character string: '#' and its bytes in hexadecimal
        ERR_clear_error();
        std::string out = "#";
        out += upper_hex(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
        return out;
    }
    std::string raw(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    std::string out;
    for (char c : raw) {
        switch (c) {
            case '\\': case '"': case '+': case ',': case ';': case '<': case '>':
                out += '\\';
                out += c;
                break;
            case '\0': out += "\\00"; break;
            default: out += c;
        }
    }
    // '#' and a space are special only at the start, so the loop above leaves them alone: #1
    // becomes \#1.
    if (!out.empty() && (out.front() == '#' || out.front() == ' ')) out.insert(out.begin(), '\\');
    if (out.size() > 1 && out.back() == ' ' && out[out.size() - 2] != '\\') out.insert(out.end() - 1, '\\');
    return out;
}

// RFC 4514 string: RDNs from last to first, separated by ","; values of one RDN joined by "+".
std::string rfc4514_name(const X509_NAME* name) {
    std::string out;
    int count = X509_NAME_entry_count(name);
    int current_set = -1;
    // The certificate stores the broadest part first and the string form wants it last: C=PL,
    // O=Firma, CN=Jan is written CN=Jan,O=Firma,C=PL.
    for (int i = count - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(e);
        // Entries with the same set number belong to one multi-valued RDN. The first entry written
        // gets no separator.
        if (i != count - 1) out += set == current_set ? "+" : ",";
        current_set = set;
        out += rfc4514_type(X509_NAME_ENTRY_get_object(e)) + "=" + rfc4514_value(X509_NAME_ENTRY_get_data(e));
    }
    return out;
}

// BN_bn2hex writes whole bytes, so leading zeros are stripped: 0A1B becomes A1B. Zero keeps a
// single digit, a minus sign stays in front, and a failed conversion also gives "0".
std::string serial_hex(const X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string text = hex ? hex : "0";
    OPENSSL_free(hex);
    BN_free(bn);
    bool negative = !text.empty() && text.front() == '-';
    std::string digits = negative ? text.substr(1) : text;
    std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    return (negative ? "-" : "") + digits;
}

// SHA-256 over the certificate's DER encoding, the usual certificate thumbprint: 32 bytes, so 64
// hexadecimal digits.
std::string fingerprint(const X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    return upper_hex(md, n);
}

std::string pem_of_certificate(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) throw CertificateAuthError(kSignFailed);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is released.
    return std::string(data, static_cast<std::size_t>(len));
}

// The private key as unencrypted PKCS#8 PEM, in memory only. The caller wipes it.
std::string pem_of_private_key(EVP_PKEY* key) {
    // Secure memory is preferred for the key text; ordinary memory is the fallback when such a BIO
    // cannot be created.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio) bio.reset(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        throw CertificateAuthError(kSignFailed);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(len));
    // The BIO's buffer holds a second copy of the key, wiped here because the caller can only
    // reach the returned string.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return pem;
}

// Wipes a secret text when it goes out of scope.
struct Wipe {
    // Only a reference: declare the Wipe after its string, so that it is destroyed first, and do
    // not let the string grow meanwhile, as a reallocation would leave an old copy behind.
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

LoadedCredentials load_certificate_and_key(const std::string& certificate_path, const std::string& private_key_path,
                                           const std::string& password) {
    if (!is_regular_file(certificate_path)) throw CertificateAuthError(kCertNotFound + certificate_path);
    const std::optional<std::string> pw = password_bytes(password);

    // A PKCS#12 file brings its own key, so private_key_path is ignored on this branch.
    if (is_pkcs12_name(certificate_path)) return load_pkcs12(certificate_path, pw);

    LoadedCredentials out;
    out.certificate = parse_certificate(fs::read_file(certificate_path));
    if (!out.certificate) throw CertificateAuthError(kCertUnreadable);

    if (!is_regular_file(private_key_path)) throw CertificateAuthError(kKeyMissing);
    std::string key_bytes = fs::read_file(private_key_path);
    // Set up before parsing, so the bytes are wiped on the error exits below as well.
    Wipe wipe{key_bytes};
    out.private_key = parse_private_key(key_bytes, pw);
    if (!out.private_key) throw CertificateAuthError(kKeyUnreadable);
    require_matching_key(out);
    return out;
}

// Names the algorithm rather than the key family for EC, hence "ECDSA". Other types keep OpenSSL's
// own name, for example ED25519.
std::string key_type_name(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA")) return "RSA";
    if (EVP_PKEY_is_a(key, "EC")) return "ECDSA";
    const char* name = EVP_PKEY_get0_type_name(key);
    if (name) return name;
    const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
    return sn ? sn : "UNKNOWN";
}

// Both ends of the period count as valid, the same rule that valid_now follows in
// describe_certificate().
bool certificate_valid_at(const X509* certificate, Clock::time_point now) {
    return asn1_time_point(X509_get0_notBefore(certificate)) <= now &&
           now <= asn1_time_point(X509_get0_notAfter(certificate));
}

// Needs a certificate to be present, while the private key may be absent: key_type is then empty.
// The time is a parameter, so valid_now and days_left refer to the same instant.
Record describe_certificate(const LoadedCredentials& credentials, Clock::time_point now) {
    const X509* cert = credentials.certificate.get();
    auto not_before = asn1_time_point(X509_get0_notBefore(cert));
    auto not_after = asn1_time_point(X509_get0_notAfter(cert));
    // Whole days to notAfter, rounded toward minus infinity.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(not_after - now).count();
    constexpr long long kDay = 86'400'000'000LL;
    // Plain integer division rounds toward zero and would show 0 for a certificate that has just
    // expired. One microsecond past the end gives -((1 + kDay - 1) / kDay) = -1; 36 hours before
    // it gives 1.
    long long days_left = left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);

    Record r = Record::object();
    r["subject"] = rfc4514_name(X509_get_subject_name(cert));
    r["issuer"] = rfc4514_name(X509_get_issuer_name(cert));
    r["serial_number"] = serial_hex(cert);
    r["fingerprint_sha256"] = fingerprint(cert);
    r["valid_from"] = time::utc_iso_seconds(not_before, "+00:00");
    r["valid_to"] = time::utc_iso_seconds(not_after, "+00:00");
    r["valid_now"] = not_before <= now && now <= not_after;
    r["days_left"] = days_left;
    r["has_private_key"] = static_cast<bool>(credentials.private_key);
    r["chain_count"] = static_cast<long long>(credentials.additional_certificates.size());
    r["key_type"] = credentials.private_key ? key_type_name(credentials.private_key.get()) : "";
    return r;
}

Record certificate_info(const std::string& certificate_path, const std::string& private_key_path,
                        const std::string& password) {
    // Validity is not required here, so an expired certificate is still described, with valid_now
    // false.
    LoadedCredentials credentials = load_certificate_and_key(certificate_path, private_key_path, password);
    return describe_certificate(credentials, Clock::now());
}

xades::Document build_auth_token_request(const std::string& challenge, const std::string& nip) {
    // The pointer lasts only as long as the string behind it, often a temporary of the same
    // statement; that suffices because libxml2 copies names and text.
    auto X = [](const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); };
    xades::Document doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root = doc ? xmlNewDocNode(doc.get(), nullptr, X("AuthTokenRequest"), nullptr) : nullptr;
    if (!root) throw CertificateAuthError(kSignFailed);
    xmlDocSetRootElement(doc.get(), root);
    // The null prefix makes this the default namespace. Declaring it does not put the root into
    // it, which is why xmlSetNs follows.
    xmlNs* ns = xmlNewNs(root, X(kAuthTokenRequestNamespace), nullptr);
    xmlSetNs(root, ns);

    std::string digits;
    // Drops separators and a country prefix: PL 123-456-32-18 becomes 1234563218.
    std::copy_if(nip.begin(), nip.end(), std::back_inserter(digits), [](unsigned char c) { return c >= '0' && c <= '9'; });
    // xmlNewTextChild escapes characters such as & and <, which xmlNewChild would not do for its
    // content; the latter is therefore used only for the element without text.
    xmlNewTextChild(root, ns, X("Challenge"), X(challenge));
    xmlNode* context = xmlNewChild(root, ns, X("ContextIdentifier"), nullptr);
    xmlNewTextChild(context, ns, X("Nip"), X(digits));
    xmlNewTextChild(root, ns, X("SubjectIdentifierType"), X("certificateSubject"));
    return doc;
}

std::string sign_auth_request_xades(const std::string& challenge, const std::string& nip,
                                    const std::string& certificate_path, const std::string& private_key_path,
                                    const std::string& password) {
    LoadedCredentials credentials = load_certificate_and_key(certificate_path, private_key_path, password);

    const auto now = Clock::now();
    // Checked before the key is exported, so an expired certificate stops the work without a
    // plain-text key being made. The same now is later passed to the signer.
    if (!certificate_valid_at(credentials.certificate.get(), now)) throw CertificateAuthError(kOutsideValidity);

    xades::SignatureAlgorithm algorithm;
    EVP_PKEY* key = credentials.private_key.get();
    // The signature algorithm has to follow the key type. Other keys, such as Ed25519, are refused
    // with their type named in the message.
    if (EVP_PKEY_is_a(key, "RSA"))
        algorithm = xades::SignatureAlgorithm::RsaSha256;
    else if (EVP_PKEY_is_a(key, "EC"))
        algorithm = xades::SignatureAlgorithm::EcdsaSha256;
    else
        throw CertificateAuthError(kUnsupportedKey + key_type_name(key));

    xades::Document doc = build_auth_token_request(challenge, nip);
    std::string key_pem = pem_of_private_key(key);
    // Wipes the exported key on each way out, including when the signer throws.
    Wipe wipe{key_pem};
    std::string cert_pem = pem_of_certificate(credentials.certificate.get());
    try {
        xades::sign_enveloped(doc.get(), key_pem, cert_pem, algorithm, now);
        return xades::serialize(doc.get());
    } catch (const xades::XadesError&) {
        // The signer's own error is replaced, so callers deal with one exception type and a text
        // meant for the user.
        throw CertificateAuthError(kSignFailed);
    }
}

}  // namespace velk
