/*
 * Checks Fernet encryption against published vectors and time limits at the ends of their range,
 * then the company secrets built on it. Secrets are encrypted under a key file in the sandbox's
 * data folder, which the first non-empty secret creates and later calls share. Reading is lenient
 * and gives an empty string when a token or the key is unusable, while writing throws. The sandbox
 * in each secrets test supplies its own data folder and settings, so a test must build it before
 * calling the application.
 */
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "support/app_sandbox.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <thread>

using namespace velk;

namespace {
// The published Fernet vectors, kept with the tests so the check runs wherever they build.
Record load(const char* name) { return parse_json(fs::read_file(test::source_dir() / "tests/fixtures/fernet" / name)); }
}  // namespace

TEST(Fernet, PublishedVectors) {
    for (const auto& v : load("generate.json")) {
        // Encryption normally draws a random IV. Passing the vector's own IV and time makes the
        // token reproducible, so it can be compared whole.
        crypto::Bytes iv;
        for (const auto& b : v["iv"]) iv.push_back(b.get<std::uint8_t>());
        long long t = time::unix_seconds(time::parse_iso8601(v["now"].get<std::string>()));
        EXPECT_EQ(crypto::fernet_encrypt_at(v["secret"].get<std::string>(), v["src"].get<std::string>(), t, iv), v["token"]);
    }
    for (const auto& v : load("verify.json")) {
        long long now = time::unix_seconds(time::parse_iso8601(v["now"].get<std::string>()));
        EXPECT_EQ(crypto::fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>(),
                                         v["ttl_sec"].get<long long>(), now),
                  v["src"]);
    }
    for (const auto& v : load("invalid.json")) {
        long long now = time::unix_seconds(time::parse_iso8601(v["now"].get<std::string>()));
        EXPECT_THROW(crypto::fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>(),
                                            v["ttl_sec"].get<long long>(), now),
                     crypto::FernetInvalidToken)
            << v["desc"];
    }
    // An unusable key raises its own exception type, distinct from the one for a bad token.
    EXPECT_THROW(crypto::fernet_encrypt("short", "x"), crypto::FernetKeyError);
}

// The token's time, the limit and the clock may each be at the ends of their range (a token's
// time is unsigned): the check decides as exact arithmetic would, with no overflow.
TEST(Fernet, TimeLimitAtTheEndsOfTheRange) {
    const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    // In the third row made_at + ttl exceeds the largest long long, and the token is 10 seconds
    // ahead of the clock, yet it passes. In the last row the age is 30 seconds against a limit of
    // 60.
    struct Case {
        long long made_at, ttl, now;
        bool accepted;
    } cases[] = {
        {5, kMax, 1700000000, true},                // a limit beyond any clock
        {1700000000, kMin, 1700000000, false},      // a limit below any time
        {kMax, 60, kMax - 10, true},                // the clock at its end
        {kMax, 60, 1700000000, false},              // from the far future
        {-1, 60, kMax, false},                      // time 2^64-1: beyond every clock
        {0, 60, kMin, false},                       // a clock before the epoch: the token is ahead
        {1700000000, 60, 1700000030, true},
    };
    for (const auto& c : cases) {
        std::string token = crypto::fernet_encrypt_at(key, "x", c.made_at, crypto::Bytes(16, 0));
        if (c.accepted)
            EXPECT_EQ(crypto::fernet_decrypt(key, token, c.ttl, c.now), "x") << c.made_at << " " << c.ttl << " " << c.now;
        else
            EXPECT_THROW(crypto::fernet_decrypt(key, token, c.ttl, c.now), crypto::FernetInvalidToken)
                << c.made_at << " " << c.ttl << " " << c.now;
    }
}

TEST(Secrets, KeyFileCreatedOnceOwnerOnlyAndRoundTrip) {
    test::AppSandbox box;
    // An empty secret stays empty both ways and leaves no key file behind, so a company without
    // secrets needs no key.
    EXPECT_EQ(encrypt_secret(""), "");
    EXPECT_EQ(decrypt_secret(""), "");
    EXPECT_FALSE(std::filesystem::exists(box / "data/company_profiles.key"));
    std::string a = encrypt_secret("hasło łżą ż");
    std::string b = encrypt_secret("hasło łżą ż");
    // Each encryption uses a fresh IV, so equal secrets give different tokens and stored values
    // can't be compared to find equal secrets.
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_secret(a), "hasło łżą ż");
    EXPECT_EQ(decrypt_secret(b), "hasło łżą ż");
    std::string key = test::read_text(box / "data/company_profiles.key");
    // A Fernet key is 32 bytes, which base64 writes as 11 groups of 4 characters, 44 with padding.
    EXPECT_EQ(key.size(), 44u);
    struct stat st {};
    ASSERT_EQ(::stat((box / "data/company_profiles.key").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // A trailing newline is tolerated; damaged, foreign or non-ASCII tokens read as empty.
    test::write_text(box / "data/company_profiles.key", key + "\n");
    EXPECT_EQ(decrypt_secret(a), "hasło łżą ż");
    // Eight characters are two whole base64 groups, so the length stays valid and what is lost is
    // the end of the signature.
    EXPECT_EQ(decrypt_secret(a.substr(0, a.size() - 8)), "");
    EXPECT_EQ(decrypt_secret(crypto::fernet_encrypt(crypto::fernet_generate_key(), "x")), "");
    EXPECT_EQ(decrypt_secret("gAAAAĄ"), "");
    // An empty key file: reads give empty, writes fail.
    test::write_text(box / "data/company_profiles.key", "");
    EXPECT_EQ(decrypt_secret(a), "");
    EXPECT_THROW(encrypt_secret("x"), ValueError);
}

TEST(Secrets, ConcurrentFirstUseAgreesOnOneKey) {
    test::AppSandbox box;
    // Sized before the threads start: each writes its own element, so nothing reallocates and no
    // lock is needed.
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { tokens[i] = encrypt_secret("s" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    // If two threads had each kept a key of their own, tokens made under the one that lost would
    // read as empty here.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(decrypt_secret(tokens[i]), "s" + std::to_string(i));
}

TEST(Secrets, MissingKeyIsNotReplacedWhileSecretsExist) {
    test::AppSandbox box;
    Record c = box.add_company("1234567890", {.token = "tok-1"});
    EXPECT_EQ(company_token(), "tok-1");
    EXPECT_EQ(token_status(c), "skonfigurowany");
    std::filesystem::remove(box / "data/company_profiles.key");
    EXPECT_EQ(company_token(c), "");
    EXPECT_EQ(token_status(c), "brak");
    // A new key could not open the token already stored, so encryption refuses to create one while
    // the company still has it.
    EXPECT_THROW(encrypt_secret("new"), ValueError);
    EXPECT_FALSE(std::filesystem::exists(box / "data/company_profiles.key"));
}

TEST(Secrets, LicenseKeyFallsBackToTheSetting) {
    test::AppSandbox box(test::Env{{"LICENSE_API_KEY", "global"}});
    Record c = box.add_company("1234567890");
    EXPECT_EQ(company_license_api_key(c), "global");
    // The id makes this an update of the existing company, not a second one with the same NIP.
    SaveCompanyOptions o{.company_id = c["id"].get<long long>(), .name = "F", .nip = "1234567890", .environment = "test"};
    o.license_api_key = " own ";
    c = save_company(o);
    // The company's own key wins over the setting, and the spaces around it are trimmed on the way
    // in.
    EXPECT_EQ(company_license_api_key(c), "own");
}

TEST(Secrets, ReadersWithoutCompanyNeedOne) {
    test::AppSandbox box;
    // Caught by hand because the exact message matters; FAIL ends the test if nothing is thrown.
    try {
        company_token();
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Brak profilu firmy. Dodaj firmę i token KSeF.");
    }
}
