// Certificate login against the fake KSeF: the whole road with RSA and EC certificates, the
// choice of login method, and the order of the checks.
#include "app/ksef/certificate_auth.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/ksef/ksef_client.hpp"
#include "common/http.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/error_message.hpp"
#include "support/ksef_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velk {
namespace {

using test::CertSpec;
using test::FakeKsef;
using test::IssuedCert;
using test::KeyKind;

using test::message_of;
// The same NIP stands in the stored company, in the certificate's subject and in the signed
// request, so a login can match all three.
constexpr const char* kNip = test::kWorldNip;

// Makes a self-signed certificate for a person, with the NIP carried in the subject's serialNumber
// after the prefix "TINPL-". The offset is in seconds counted from now: the default gives 365
// days, and a negative value gives a certificate that has already run out.
IssuedCert personal_certificate(KeyKind kind, long not_after_offset = 365L * 24 * 3600) {
    CertSpec spec;
    spec.subject = {{"GN", "Jan"}, {"SN", "Kowalski"}, {"serialNumber", std::string("TINPL-") + kNip}, {"CN", "Jan Kowalski"},
                    {"C", "PL"}};
    spec.key = kind;
    spec.not_after_offset = not_after_offset;
    return test::self_signed(spec);
}

// The shared fake KSeF world, with the company's login switchable to a certificate.
struct World : test::KsefWorld {
    using KsefWorld::KsefWorld;

    // Sets the company to certificate login with these files.
    void use_certificate(const std::string& cert_path, const std::string& key_path, const std::string& password = "") {
        // Saving needs the whole set of options, so name, environment and folder are copied from
        // the record held in company and just the login fields change. That record is then
        // replaced by what save_company returns.
        SaveCompanyOptions o;
        o.company_id = company["id"].get<long long>();
        o.name = company["name"];
        o.nip = kNip;
        o.environment = company["environment"];
        o.talveron_dir = text_of(company, "talveron_dir");
        o.auth_method = "certificate";
        o.certificate_path = cert_path;
        o.private_key_path = key_path;
        o.certificate_password = password;
        company = save_company(o);
    }
    // Writes a column of the stored company as it might be found in an older database.
    void store(const std::string& column, const std::string& value) {
        // This goes round save_company and leaves the record in company as it was, so a later
        // use_certificate writes the old value back. The column name is joined into the SQL
        // because a placeholder can bind values only.
        auto db = get_connection();
        db.execute("UPDATE companies SET " + column + " = ? WHERE id = ?", {value, company["id"]});
    }
};

}  // namespace

// Each case takes the three steps in the order they depend on each other: authenticate gives the
// reference number and the authentication token, the status is asked with both, and the token is
// then redeemed for an access token.
TEST(CertificateLogin, RsaAndEcCompaniesLogInToTheFake) {
    World w;
    const IssuedCert rsa = personal_certificate(KeyKind::Rsa2048);
    const IssuedCert ec = personal_certificate(KeyKind::EcP256);
    // The PEM case names two files. The PKCS#12 case holds certificate and key in one file, so its
    // key path stays empty, and its password has a letter outside ASCII to show that such text
    // survives saving and reading.
    struct Case {
        std::string name, cert, key, password;
    } cases[] = {
        {"RSA, PEM files", w.put("rsa.pem", rsa.cert_pem), w.put("rsa.key", rsa.key_pem), ""},
        {"EC, PKCS#12 with password", w.put("ec.pfx", test::make_pkcs12(ec, "hasło")), "", "hasło"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.use_certificate(c.cert, c.key, c.password);
        // Without this the second case would also count the first one's requests and the checks
        // for exactly one would fail.
        w.fake.clear_requests();
        KsefClient client;
        Record answer = client.authenticate();
        EXPECT_FALSE(answer.contains("auth_response")) << "the certificate road returns KSeF's answer itself";
        std::string auth_token = answer["authenticationToken"]["token"];
        Record status = client.get_auth_status(answer["referenceNumber"], auth_token);
        EXPECT_EQ(status["status"]["code"], 200);
        Record tokens = client.redeem_access_token(auth_token);
        EXPECT_FALSE(text_of(tokens["accessToken"], "token").empty());

        auto posts = w.fake.requests_to("POST", "/auth/xades-signature");
        // A failed ASSERT leaves the test here, which keeps front() from being called on an empty
        // list.
        ASSERT_EQ(posts.size(), 1u);
        const auto& post = posts.front();
        EXPECT_EQ(post.status, 202);
        EXPECT_EQ(post.query, "verifyCertificateChain=false");
        EXPECT_EQ(post.header("content-type"), "application/xml");
        EXPECT_EQ(post.header("accept"), "application/json");
        EXPECT_EQ(post.header("x-error-format"), "problem-details");
        // Login comes before there is any access token, so no bearer header may be sent.
        EXPECT_EQ(post.header("authorization"), "");
        // Searching backwards from position 0 can match only at the very start, so this asks that
        // the body begins with the XML declaration.
        EXPECT_EQ(post.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
        EXPECT_NE(post.body.find(std::string("<Nip>") + kNip + "</Nip>"), std::string::npos);
        EXPECT_EQ(w.fake.requests_to("POST", "/auth/challenge").size(), 1u);
    }
}

TEST(CertificateLogin, AuthenticateChoosesByTheCompanysMethod) {
    World w;
    KsefClient token_client;
    // The token road needs KSeF's public key on disk, so it is fetched and saved before the login.
    token_client.save_first_public_key_certificate();
    Record token_result = token_client.authenticate();
    // The wrapper "auth_response" marks the token road; the certificate road has referenceNumber
    // at the top level. Later checks tell the two roads apart by this.
    EXPECT_TRUE(token_result.contains("auth_response"));
    EXPECT_TRUE(token_result["auth_response"].contains("referenceNumber"));
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/ksef-token").size(), 1u);
    EXPECT_TRUE(w.fake.requests_to("POST", "/auth/xades-signature").empty());

    // Any method other than "certificate" means the token.
    w.store("auth_method", "cokolwiek");
    EXPECT_TRUE(KsefClient().authenticate().contains("auth_response"));
}

TEST(CertificateLogin, VerifyCertificateChainOnlyOffOnTheTestEnvironment) {
    for (std::string environment : {"demo", "test", ""}) {
        SCOPED_TRACE("environment '" + environment + "'");
        World w(environment.empty() ? "test" : environment);
        const IssuedCert cert = personal_certificate(KeyKind::EcP256);
        w.use_certificate(w.put("c.pem", cert.cert_pem), w.put("c.key", cert.key_pem));
        // The column is blanked after use_certificate on purpose: that call saves the environment
        // from the company record, which would put "test" back. The empty value must then behave
        // like the test environment.
        if (environment.empty()) w.store("environment", "");
        KsefClient().authenticate_with_certificate();
        auto posts = w.fake.requests_to("POST", "/auth/xades-signature");
        ASSERT_EQ(posts.size(), 1u);
        // The parameter travels as text, and at() throws if it was left out altogether, so a
        // missing parameter cannot pass for "false".
        EXPECT_EQ(posts.front().params.at("verifyCertificateChain"), environment == "demo" ? "true" : "false");
    }
}

// The number of challenge requests shows where a login stopped. A missing path or a foreign
// environment is found before any request (0), while unreadable files, a wrong password and
// expired dates come to light after the challenge was fetched (1).
TEST(CertificateLogin, ChecksComeInTheirOrder) {
    World w;
    const IssuedCert good = personal_certificate(KeyKind::Rsa2048);
    // An offset of -1 puts the end of validity one second in the past.
    const IssuedCert expired = personal_certificate(KeyKind::EcP256, -1);
    const std::string cert_path = w.put("c.pem", good.cert_pem);
    const std::string key_path = w.put("c.key", test::encrypt_key_pem(good.key_pem, "dobre"));
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string message;
        std::size_t challenges;  // challenge requests made before the failure
    } cases[] = {
        {"no certificate path (blanks only)", [&] { w.store("certificate_path", "   "); }, "Nie wskazano certyfikatu KSeF.", 0},
        {"certificate of another environment",
         [&] { w.store("certificate_environment", "PROD"); }, "Certyfikat przypisano do PROD, a aktywne jest TEST.", 0},
        {"wrong key password", [&] { w.use_certificate(cert_path, key_path, "złe"); },
         "Nie udało się odczytać klucza prywatnego. Sprawdź hasło.", 1},
        {"missing certificate file", [&] { w.store("certificate_path", (w.sandbox / "brak.pem").string()); },
         "Nie znaleziono certyfikatu: " + (w.sandbox / "brak.pem").string(), 1},
        {"expired certificate",
         [&] { w.use_certificate(w.put("old.pem", expired.cert_pem), w.put("old.key", expired.key_pem)); },
         "Certyfikat jest poza okresem ważności.", 1},
        {"challenge answer without challenge",
         [&] {
             // An empty challenge counts as a missing field. The scripted answer serves one
             // request: the logins after the loop get an ordinary challenge again.
             w.fake.script({.method = "POST", .path = "/auth/challenge", .body = R"({"challenge": "", "timestampMs": 1})"});
         },
         "Brak pola challenge w odpowiedzi API: {'challenge': '', 'timestampMs': 1}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from a working login and setup then spoils one thing. Saving also
        // clears what store left behind: the wrong password case would otherwise still stop at the
        // "PROD" written by the case before it.
        w.use_certificate(cert_path, key_path, "dobre");
        w.fake.clear_requests();
        c.setup();
        EXPECT_EQ(message_of([] { KsefClient().authenticate(); }), c.message);
        EXPECT_EQ(w.fake.requests_to("POST", "/auth/challenge").size(), c.challenges);
        EXPECT_TRUE(w.fake.requests_to("POST", "/auth/xades-signature").empty()) << "nothing posted";
    }
    // A certificate failure reaches the caller as the client's error, the certificate error kept as its cause.
    w.use_certificate(cert_path, key_path, "złe");
    try {
        KsefClient().authenticate();
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const KsefClientError& e) {
        try {
            // This throws only when the error carries a cause; if it returns, there was none, and
            // the next line reports that.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause kept";
        } catch (const CertificateAuthError& cause) {
            EXPECT_STREQ(cause.what(), e.what());
        }
    }
    // The stored certificate environment is compared without regard to case.
    w.use_certificate(cert_path, key_path, "dobre");
    // The blanks around the value must not matter either, as the active environment is "test".
    w.store("certificate_environment", " TEST ");
    EXPECT_TRUE(KsefClient().authenticate().contains("referenceNumber"));
}

TEST(CertificateLogin, KsefRefusalsBecomeClientErrors) {
    World w;
    const IssuedCert cert = personal_certificate(KeyKind::EcP256);
    // Same subject and same key type, so the key itself is the only thing that does not fit when
    // the two are mixed below.
    const IssuedCert other = personal_certificate(KeyKind::EcP256);
    w.use_certificate(w.put("c.pem", cert.cert_pem), w.put("c.key", cert.key_pem));

    const std::string problem = R"({"title":"Unauthorized","status":401})";
    w.fake.script({.method = "POST", .path = "/auth/xades-signature", .status = 401, .body = problem,
                   .content_type = "application/problem+json"});
    // The body is repeated in the message exactly as it came, not parsed and written anew.
    EXPECT_EQ(message_of([] { KsefClient().authenticate(); }), "KSeF API error 401: " + problem);

    // A key of another certificate is refused before anything is signed or sent.
    w.use_certificate(w.put("c.pem", cert.cert_pem), w.put("other.key", other.key_pem));
    // The refused login above has already posted once, so the count is compared with this number
    // and not with zero.
    const std::size_t sent = w.fake.requests_to("POST", "/auth/xades-signature").size();
    EXPECT_EQ(message_of([] { KsefClient().authenticate(); }), "Klucz prywatny nie pasuje do certyfikatu.");
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/xades-signature").size(), sent);
}

// Tests the fake itself: the other logins prove something only if it really checks signatures and
// challenges. The documents are posted by hand because the client offers no way to send an altered
// one.
TEST(CertificateLogin, FakeRefusesTamperedSignaturesAndReusedChallenges) {
    World w;
    const IssuedCert cert = personal_certificate(KeyKind::Rsa2048);
    const std::string cert_path = w.put("c.pem", cert.cert_pem);
    const std::string key_path = w.put("c.key", cert.key_pem);
    KsefClient client;
    auto post = [&](const std::string& body) {
        http::Request req;
        req.method = "POST";
        req.url = client.base_url() + "/auth/xades-signature";
        req.query = {{"verifyCertificateChain", "false"}};
        req.body = body;
        req.content_type = "application/xml";
        return http::send(req);
    };
    auto fresh_signed = [&] {
        std::string challenge = client.get_auth_challenge()["challenge"];
        return sign_auth_request_xades(challenge, kNip, cert_path, key_path);
    };

    std::string signed_request = fresh_signed();
    std::string flipped = signed_request;
    // The tag is 19 characters long, so adding 30 lands 11 characters into the signature's text.
    // Swapping one letter for A or B always changes it and keeps the length and the base64
    // alphabet, so the signature is wrong but still readable.
    std::size_t pos = flipped.find("<ds:SignatureValue>") + 30;
    flipped[pos] = flipped[pos] == 'A' ? 'B' : 'A';
    auto r = post(flipped);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("9105"), std::string::npos) << r.body;

    // This is the same challenge as in the flipped document, so a refused signature does not use
    // the challenge up; the accepted login does.
    EXPECT_EQ(post(signed_request).status, 202) << "the untouched document is accepted";
    auto again = post(signed_request);
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("21111"), std::string::npos) << "a challenge serves one login";

    // A challenge the fake never gave out is refused with the same code as a used one, although
    // the signature is good.
    std::string unknown = sign_auth_request_xades("20250625-CR-20F5EE4000-DA48AE4124-46", kNip, cert_path, key_path);
    EXPECT_NE(post(unknown).body.find("21111"), std::string::npos);
}

}  // namespace velk
