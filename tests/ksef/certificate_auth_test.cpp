/*
 * Checks how a certificate and its private key are read from files, which message each refusal
 * carries, and how the pair is described. Each test makes its own Files, which creates
 * certificates and writes them to a temporary folder in the encoding under test; the paths then go
 * to load_certificate_and_key or certificate_info. The loaded credentials can also go to
 * describe_certificate with a chosen moment, so the date rules are tested without waiting.
 * certificate_info does the loading and the describing in one call, and refusals from either entry
 * point arrive as CertificateAuthError.
 */
#include "app/ksef/certificate_auth.hpp"
#include "common/crypto.hpp"
#include "support/pkcs12_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>

using velk::CertificateAuthError;
using velk::test::CertSpec;
using velk::test::IssuedCert;
using velk::test::KeyKind;
using velk::test::TempDir;
using velk::test::write_text;

namespace {

using Clock = std::chrono::system_clock;

// This is a prefix: the path follows it as it was given, so an empty path leaves the prefix alone.
// The other messages are compared whole.
const char* kNotFound = "Nie znaleziono certyfikatu: ";
const char* kPfxOpen = "Nie udało się otworzyć PFX/P12. Sprawdź hasło.";
const char* kPfxIncomplete = "PFX/P12 musi zawierać certyfikat i klucz prywatny.";
const char* kCertUnreadable = "Nie udało się odczytać certyfikatu PEM/DER.";
const char* kKeyMissing = "Dla certyfikatu PEM/CER/CRT wskaż plik klucza prywatnego.";
const char* kKeyUnreadable = "Nie udało się odczytać klucza prywatnego. Sprawdź hasło.";
const char* kKeyMismatch = "Klucz prywatny nie pasuje do certyfikatu.";

// The DER bytes inside a PEM text.
std::string pem_body(const std::string& pem) {
    std::string b64;
    // The body begins after the line break that ends the BEGIN line, and its own line breaks are
    // removed before decoding. This suits only a PEM block without header lines, so a key
    // encrypted in the traditional form could not be passed here.
    std::size_t start = pem.find('\n', pem.find("-----BEGIN")) + 1;
    std::size_t end = pem.find("-----END");
    for (std::size_t i = start; i < end; ++i)
        if (pem[i] != '\n' && pem[i] != '\r') b64 += pem[i];
    return velk::crypto::to_string(velk::crypto::base64_decode(b64));
}

// Only CertificateAuthError becomes text; an exception of another type escapes and fails the test.
// The answer for a call that does not throw equals none of the expected messages, so a missing
// refusal shows up as a difference.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CertificateAuthError& e) {
        return e.what();
    }
    return "(no error)";
}

struct Files {
    TempDir dir;
    IssuedCert rsa = velk::test::self_signed(CertSpec{});
    IssuedCert ec = velk::test::self_signed(CertSpec{{{"CN", "EC"}}, KeyKind::EcP256});

    // The case tables write all their files before the first is loaded, so a name must not be used
    // twice within one test.
    std::string put(const std::string& name, const std::string& content) {
        write_text(dir / name, content);
        return (dir / name).string();
    }
};

}  // namespace

TEST(CertificateLoading, ReadsEveryFormatAndPassword) {
    Files f;
    const std::string pem_cert = f.put("rsa.pem", f.rsa.cert_pem);
    const std::string ec_cert = f.put("ec.crt", f.ec.cert_pem);
    // The extension chooses the road: .pfx and .p12, in either letter case, are opened as PKCS#12
    // and the key path is ignored even if it names no file; other names are read as PEM or DER.
    // Only the last extension counts, hence the d.pfx.bak row. A password given for a plain key is
    // ignored, not refused.
    struct Case {
        std::string name, cert, key, password, key_type;
    } cases[] = {
        {"PEM + plain PKCS#8", pem_cert, f.put("k1.pem", f.rsa.key_pem), "", "RSA"},
        {"PEM + encrypted PKCS#8", pem_cert, f.put("k2.pem", velk::test::encrypt_key_pem(f.rsa.key_pem, "tajne hasło")),
         "tajne hasło", "RSA"},
        {"traditional RSA", pem_cert, f.put("k3.key", velk::test::traditional_key_pem(f.rsa.key_pem)), "", "RSA"},
        {"traditional EC", ec_cert, f.put("k4.key", velk::test::traditional_key_pem(f.ec.key_pem)), "", "ECDSA"},
        {"EC encrypted", ec_cert, f.put("k5.pem", velk::test::encrypt_key_pem(f.ec.key_pem, "x")), "x", "ECDSA"},
        {"plain key, password ignored", pem_cert, f.put("k6.pem", f.rsa.key_pem), "zbędne", "RSA"},
        {"DER certificate + DER key", f.put("rsa.cer", f.rsa.cert_der), f.put("k7.der", velk::test::key_der(f.rsa.key_pem)),
         "", "RSA"},
        {"DER encrypted PKCS#8", f.put("ec.cer", f.ec.cert_der),
         f.put("k8.der", pem_body(velk::test::encrypt_key_pem(f.ec.key_pem, "pw"))), "pw", "ECDSA"},
        {"DER traditional EC", f.put("ec2.cer", f.ec.cert_der),
         f.put("k9.der", pem_body(velk::test::traditional_key_pem(f.ec.key_pem))), "", "ECDSA"},
        {"PKCS#12 with password", f.put("a.pfx", velk::test::make_pkcs12(f.rsa, "hasło")), "", "hasło", "RSA"},
        {"PKCS#12 upper-case name, key path ignored", f.put("B.P12", velk::test::make_pkcs12(f.ec, "p")),
         (f.dir / "nie-ma.key").string(), "p", "ECDSA"},
        {"PKCS#12 without password", f.put("c.p12", velk::test::make_pkcs12(f.rsa, "")), "", "", "RSA"},
        {"PKCS#12 in the older RC2/3DES form", f.put("old.pfx", velk::test::make_legacy_pkcs12("stare", f.rsa.key_pem, f.rsa.cert_pem)),
         "", "stare", "RSA"},
        {".pfx.bak takes the PEM road", f.put("d.pfx.bak", f.rsa.cert_pem), f.put("k10.pem", f.rsa.key_pem), "", "RSA"},
        {"no extension takes the PEM road", f.put("certyfikat", f.ec.cert_pem), f.put("k11", f.ec.key_pem), "", "ECDSA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = velk::load_certificate_and_key(c.cert, c.key, c.password);
        ASSERT_TRUE(loaded.certificate);
        ASSERT_TRUE(loaded.private_key);
        EXPECT_EQ(velk::key_type_name(loaded.private_key.get()), c.key_type);
        EXPECT_TRUE(loaded.additional_certificates.empty());
    }
}

TEST(CertificateLoading, RefusesWithItsFixedMessages) {
    Files f;
    const std::string pem_cert = f.put("rsa.pem", f.rsa.cert_pem);
    const std::string enc_key = f.put("enc.pem", velk::test::encrypt_key_pem(f.rsa.key_pem, "dobre"));
    std::filesystem::create_directories(f.dir / "folder");
    const std::string folder = (f.dir / "folder").string();
    const std::string missing = (f.dir / "brak.pem").string();
    const std::string pfx = f.put("a.pfx", velk::test::make_pkcs12(f.rsa, "dobre"));
    // These two bundles open with the right password but lack one half: a null pointer leaves out
    // the key here and the certificate on the next line.
    const std::string certs_only = f.put("certs.pfx", velk::test::make_pkcs12_bundle("p", nullptr, &f.rsa.cert_pem, {f.ec.cert_pem}));
    const std::string key_only = f.put("key.p12", velk::test::make_pkcs12_bundle("p", &f.rsa.key_pem, nullptr, {}));
    // A second RSA pair, so that the mismatch cannot be told from the key type and the keys
    // themselves have to be compared.
    const IssuedCert other = velk::test::self_signed(CertSpec{{{"CN", "inny"}}});
    // The rows also fix which complaint comes first: the certificate is read before the key path
    // is looked at, so a damaged one without a key reports the certificate. For PKCS#12 a wrong
    // password and a damaged file give one message, since opening fails in both.
    struct Case {
        std::string name, cert, key, password, message;
    } cases[] = {
        {"missing certificate", missing, "", "", kNotFound + missing},
        {"certificate path is a folder", folder, "", "", kNotFound + folder},
        {"empty certificate path", "", "", "", kNotFound},
        {"PKCS#12 wrong password", pfx, "", "złe", kPfxOpen},
        {"PKCS#12 password missing", pfx, "", "", kPfxOpen},
        {"PKCS#12 damaged", f.put("bad.p12", "to nie jest PKCS#12"), "", "", kPfxOpen},
        {"PKCS#12 with certificates only", certs_only, "", "p", kPfxIncomplete},
        {"PKCS#12 with a key only", key_only, "", "p", kPfxIncomplete},
        {"damaged certificate, no key", f.put("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n"), "", "", kCertUnreadable},
        {"PEM certificate, empty key path", pem_cert, "", "", kKeyMissing},
        {"PEM certificate, key path is a folder", pem_cert, folder, "", kKeyMissing},
        {"PEM certificate, missing key file", pem_cert, missing, "", kKeyMissing},
        {"encrypted key, empty password", pem_cert, enc_key, "", kKeyUnreadable},
        {"encrypted key, wrong password", pem_cert, enc_key, "złe", kKeyUnreadable},
        {"key file holds a certificate", pem_cert, pem_cert, "", kKeyUnreadable},
        // A readable key that belongs to another certificate.
        {"PEM certificate, key of another RSA certificate", pem_cert, f.put("other.pem", other.key_pem), "", kKeyMismatch},
        {"PEM certificate, EC key of another certificate", pem_cert, f.put("ec.key", f.ec.key_pem), "", kKeyMismatch},
        // OpenSSL pairs a PKCS#12 key only with its own certificate: the file holds no credential.
        {"PKCS#12 holding a key of another certificate", f.put("mixed.pfx", velk::test::make_unchecked_pkcs12("p", other.key_pem, f.rsa.cert_pem)),
         "", "p", kPfxIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { velk::load_certificate_and_key(c.cert, c.key, c.password); }), c.message);
        // certificate_info must refuse with the same text as the loader, not with one of its own.
        EXPECT_EQ(error_of([&] { velk::certificate_info(c.cert, c.key, c.password); }), c.message);
    }
}

TEST(CertificateInfo, DescribesTheCertificateInElevenKeys) {
    Files f;
    velk::test::TestCa ca("Centrum Testowe");
    CertSpec spec;
    // The subject is printed in reverse order, CN first; the comma and the quotes inside the O
    // value get a backslash, and serialNumber appears as its identifier 2.5.4.5.
    spec.subject = {{"C", "PL"}, {"O", "Firma, Spółka \"A\""}, {"serialNumber", "TINPL-5265877635"}, {"CN", "Jan Nowak"}};
    // The byte AB has its top bit set, so DER stores this serial with a leading 00; the text must
    // show ABCDEF alone.
    spec.serial = 0x0ABCDEF;
    auto leaf = ca.issue(spec);
    auto info = velk::certificate_info(f.put("leaf.pem", leaf.cert_pem), f.put("leaf.key", leaf.key_pem));

    // Comparing the lists fixes the order of the keys as well as their names.
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"subject", "issuer", "serial_number", "fingerprint_sha256", "valid_from",
                                              "valid_to", "valid_now", "days_left", "has_private_key", "chain_count",
                                              "key_type"}));
    EXPECT_EQ(info["subject"], "CN=Jan Nowak,2.5.4.5=TINPL-5265877635,O=Firma\\, Spółka \\\"A\\\",C=PL");
    EXPECT_EQ(info["issuer"], "O=VELK tests,CN=Centrum Testowe");
    EXPECT_EQ(info["serial_number"], "ABCDEF");
    std::string fp = velk::crypto::sha256_hex(leaf.cert_der);
    for (auto& ch : fp) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(info["fingerprint_sha256"], fp);
    EXPECT_EQ(info["valid_from"].get<std::string>().size(), 25u);
    EXPECT_EQ(info["valid_to"].get<std::string>().substr(19), "+00:00");
    EXPECT_EQ(info["valid_now"], true);
    EXPECT_EQ(info["days_left"], 364);  // a year minus the moments since issue
    EXPECT_EQ(info["has_private_key"], true);
    EXPECT_EQ(info["chain_count"], 0);
    EXPECT_EQ(info["key_type"], "RSA");

    // A PKCS#12 file with two intermediate certificates counts them.
    velk::test::TestCa other("Pośredni 2");
    // The file's own certificate is left out of the count, which takes in only the two beside it.
    const std::string pfx =
        f.put("chain.pfx", velk::test::make_pkcs12_bundle("p", &leaf.key_pem, &leaf.cert_pem, {ca.cert_pem(), other.cert_pem()}));
    EXPECT_EQ(velk::certificate_info(pfx, "", "p")["chain_count"], 2);
}

TEST(CertificateInfo, DatesNeverFailAndDaysLeftRoundsDown) {
    Files f;
    CertSpec spec;
    spec.not_after_offset = 3 * 24 * 3600;
    auto cert = velk::test::self_signed(spec);
    auto creds = velk::load_certificate_and_key(f.put("c.pem", cert.cert_pem), f.put("c.key", cert.key_pem));
    auto info_now = velk::describe_certificate(creds, Clock::now());
    ASSERT_EQ(info_now["days_left"], 2);  // 3 days minus a few moments

    // notAfter as the certificate states it, read back through valid_to.
    std::tm tm{};
    std::string to = info_now["valid_to"];
    // Certificate times have whole seconds, so this restores notAfter exactly. strptime leaves the
    // trailing +00:00 unread, which is harmless because timegm takes the fields as UTC.
    strptime(to.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const auto not_after = Clock::from_time_t(timegm(&tm));
    using namespace std::chrono_literals;
    // The offset is subtracted from notAfter, so a negative one lies after it. Days are rounded
    // down, not towards zero: an hour past the end gives -1, a day and a second gives -2, and 71
    // hours before gives 2. The moment of notAfter itself still counts as valid. The last row lies
    // 74 hours before the end of a certificate that lasts about 72, so it is not valid yet
    // although 3 days are left.
    struct Case {
        std::string name;
        Clock::duration before_not_after;
        bool valid;
        long long days;
    } cases[] = {
        {"exactly at notAfter", 0s, true, 0},
        {"one hour after", -1h, false, -1},
        {"a day and a second after", -(24h + 1s), false, -2},
        {"within the last day", 23h, true, 0},
        {"2 days 23 hours before", 71h, true, 2},
        {"before notBefore", 3 * 24h + 2h, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = velk::describe_certificate(creds, not_after - c.before_not_after);
        EXPECT_EQ(info["valid_now"], c.valid);
        EXPECT_EQ(info["days_left"], c.days);
    }

    // certificate_info itself describes expired and future certificates without failing.
    CertSpec expired;
    // Valid from ten days ago until an hour ago, which rounds down to -1 day.
    expired.not_before_offset = -10 * 24 * 3600;
    expired.not_after_offset = -3600;
    auto old = velk::test::self_signed(expired);
    auto info = velk::certificate_info(f.put("old.pem", old.cert_pem), f.put("old.key", old.key_pem));
    EXPECT_EQ(info["valid_now"], false);
    EXPECT_EQ(info["days_left"], -1);
    CertSpec future;
    // A certificate that starts tomorrow is not valid now, yet days_left still counts to notAfter
    // and stays positive.
    future.not_before_offset = 24 * 3600;
    auto later = velk::test::self_signed(future);
    info = velk::certificate_info(f.put("later.pem", later.cert_pem), f.put("later.key", later.key_pem));
    EXPECT_EQ(info["valid_now"], false);
    EXPECT_GT(info["days_left"].get<long long>(), 0);
}

// The Ed25519 key also has to pass the check that it belongs to its certificate, since a mismatch
// would throw before any name is given.
TEST(CertificateInfo, OtherKeyTypesLoadAndAreNamed) {
    Files f;
    const IssuedCert ed = velk::test::self_signed(CertSpec{{{"CN", "ED"}}, KeyKind::Ed25519});
    auto info = velk::certificate_info(f.put("c.pem", ed.cert_pem), f.put("ed.pem", ed.key_pem));
    EXPECT_EQ(info["key_type"], "ED25519");
}
