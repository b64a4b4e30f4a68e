/*
 * Tests the update check from version numbers up to the program's update command line. Most
 * payloads start from release(), are signed with the test key and are either passed straight to
 * exe_updates::payload or served by a fake HTTPS server that check_for_update reads through an
 * environment variable. Results come back as a Record: update_available tells whether the feed is
 * newer, and a refusal adds an error text instead of throwing. The fixture gives each feed test
 * its own sandbox, server and CA bundle, so request counts and logs start fresh.
 */
#include "app/updates/exe_updates.hpp"
#include "app/updates/signed_envelope.hpp"
#include "app/updates/update_client.hpp"
#include "app/updates/update_policy.hpp"
#include "common/canonical_json.hpp"
#include "fakes/fake_service_server.hpp"
#include "platform/platform.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_keys.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace velk {
namespace {

// 64 lower-case hex digits. The rule cases derive their bad values from it: upper-cased, or cut to
// 63 digits by dropping the first one.
const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A description that passes every rule, so a test that changes one field knows which field caused
// the refusal. The platform tag is that of the running build; a fixed one would fail elsewhere.
Record release(std::string version = "2.0.45") {
    return Record{{"product", "VELK_KSeF"},
                  {"format", "standalone-zip-v1"},
                  {"platform", platform::update_platform_tag()},
                  {"version", version},
                  {"url", "https://aktualizacje.example/velk-2.0.45.zip"},
                  {"sha256", kSha},
                  {"size", 123456},
                  {"notes", "Poprawki."},
                  {"required", false}};
}

using test::ScopedEnv;

TEST(UpdatePolicy, VersionForm) {
    EXPECT_EQ(update_policy::version("2.0.58"), (update_policy::Version{2, 0, 58}));
    EXPECT_EQ(update_policy::version("02.0.044"), (update_policy::Version{2, 0, 44}));
    // Parts compare as numbers. As text, "2.0.10" would sort before "2.0.9" and the newer release
    // would be missed.
    EXPECT_LT(update_policy::version("2.0.9"), update_policy::version("2.0.10"));
    // Covers too few and too many parts, stray characters including a trailing newline, an empty
    // part, a number too large to hold and values that are not text. All of them have to end in
    // the same message.
    for (const Record& bad : {Record("2.0"), Record("2.0.58.1"), Record(""), Record("v2.0.1"), Record("2.0.1 "),
                              Record("2.0.1\n"), Record("2..1"), Record("99999999999999999999.0.0"), Record(2), Record(nullptr)})
        EXPECT_EQ(test::message_of([&] { update_policy::version(bad); }), "Wersja musi mieć postać np. 2.0.58.") << bad.dump();
    // The program's own version has to parse too, since the feed's version is compared with it.
    EXPECT_NO_THROW(update_policy::parse_version(APP_VERSION));
}

TEST(UpdateFeed, ReleaseDescriptionRules) {
    struct Case {
        const char* what;
        std::function<void(Record&)> change;
        std::string message;  // "" = accepted
    };
    // One message covers product, format and platform, so a package for another platform is
    // refused just like a foreign product.
    const std::string product = "Paczka nie jest aktualizacją VELK KSeF EXE x64.";
    const std::string size = "Nieprawidłowa wielkość paczki.";
    // Each case changes one field of a valid description. The size has to be a true integer from 1
    // to MAX_PACKAGE: the limit itself passes and one more fails, while true, 1000.0 and "1000"
    // are refused for their type.
    const std::vector<Case> cases = {
        {"complete", [](Record&) {}, ""},
        {"largest size", [](Record& p) { p["size"] = exe_updates::MAX_PACKAGE; }, ""},
        {"product other case", [](Record& p) { p["product"] = "velk_ksef"; }, product},
        {"format other", [](Record& p) { p["format"] = "zip"; }, product},
        {"platform missing", [](Record& p) { p.erase("platform"); }, product},
        {"package for another platform", [](Record& p) { p["platform"] = "windows-arm64"; }, product},
        {"version missing", [](Record& p) { p.erase("version"); }, "Brak pola 'version' w opisie aktualizacji."},
        {"version malformed", [](Record& p) { p["version"] = "2.0"; }, "Wersja musi mieć postać np. 2.0.58."},
        {"url upper-case scheme", [](Record& p) { p["url"] = "HTTPS://x/p.zip"; }, "Aktualizacja wymaga HTTPS."},
        {"url plain http", [](Record& p) { p["url"] = "http://x/p.zip"; }, "Aktualizacja wymaga HTTPS."},
        {"url missing", [](Record& p) { p.erase("url"); }, "Aktualizacja wymaga HTTPS."},
        {"sha256 upper case", [](Record& p) { std::string s = kSha; for (auto& c : s) c = static_cast<char>(std::toupper(c)); p["sha256"] = s; }, "Brak SHA256 aktualizacji."},
        {"sha256 of 63", [](Record& p) { p["sha256"] = std::string(kSha).substr(1); }, "Brak SHA256 aktualizacji."},
        {"size above limit", [](Record& p) { p["size"] = exe_updates::MAX_PACKAGE + 1; }, size},
        {"size zero", [](Record& p) { p["size"] = 0; }, size},
        {"size negative", [](Record& p) { p["size"] = -5; }, size},
        {"size true", [](Record& p) { p["size"] = true; }, size},
        {"size double", [](Record& p) { p["size"] = 1000.0; }, size},
        {"size text", [](Record& p) { p["size"] = "1000"; }, size},
        {"size huge integer", [](Record& p) { p["size"] = json::big_integer("123456789012345678901234567890"); }, size},
        {"size missing", [](Record& p) { p.erase("size"); }, size},
    };
    for (const auto& c : cases) {
        Record p = release();
        c.change(p);
        // The envelope is signed after the change, so the signature is valid and a refusal can
        // come only from the rule on the changed field.
        const Record envelope = test::sign_envelope(p);
        if (c.message.empty()) {
            EXPECT_EQ(exe_updates::payload(envelope), p) << c.what;
        } else {
            EXPECT_EQ(test::message_of([&] { exe_updates::payload(envelope); }), c.message) << c.what;
        }
    }
    Record forged = test::sign_envelope(release());
    // The new address is a valid HTTPS one, so only the signature, made over the old address, can
    // give the change away.
    forged["payload"]["url"] = "https://elsewhere.example/evil.zip";
    EXPECT_EQ(test::message_of([&] { exe_updates::payload(forged); }), "Nieprawidłowy podpis aktualizacji Ed25519.");
    EXPECT_EQ(test::message_of([&] { exe_updates::payload(Record::array()); }), "Nieprawidłowy podpis aktualizacji Ed25519.");
}

class UpdateFeedCheck : public ::testing::Test {
protected:
    test::AppSandbox sandbox;
    test::FakeServiceServer feed;
    // Held in an optional so that a test can switch addresses: emplace destroys the old ScopedEnv,
    // which restores the variable, before the next one sets it.
    std::optional<ScopedEnv> url;

    // The check trusts the bundle inside the sandbox, so the fake server's CA has to be there
    // before the first request.
    void SetUp() override { feed.install_ca_bundle(sandbox.root()); }
    void point_at(const std::string& path) { url.emplace(exe_updates::UPDATE_URL_VARIABLE, feed.base_url() + path); }
    // Signs the payload as given, serves it and points the program at it. Publishing again on the
    // same path replaces the earlier release.
    void publish(const Record& payload, const std::string& path = "/stable.json") {
        feed.serve(path, json::compact_text(test::sign_envelope(payload)));
        point_at(path);
    }
    size_t feed_requests() const { return feed.requests().size(); }
};

TEST_F(UpdateFeedCheck, NewerEqualAndOwnKeys) {
    Record p = release("2.0.45");
    // The feed sends a key that the check also sets itself; the boolean expected below shows that
    // the computed answer wins over the feed's text.
    p["update_available"] = "from the feed";
    // This integer does not fit in 64 bits. Rounding it to a double while parsing would change the
    // signed text and break the signature.
    p["extra"] = Record{{"big", json::big_integer("123456789012345678901234567890")}};
    publish(p);
    Record r = check_for_update();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["update_available"], true);
    EXPECT_EQ(r["version"], "2.0.45");
    EXPECT_EQ(r["notes"], "Poprawki.");
    // The result carries the whole signed envelope, so a later step can verify the signature again
    // instead of relying on the copied fields.
    EXPECT_TRUE(verify_envelope(r["_signed_exe_manifest"]));
    EXPECT_EQ(exe_updates::payload(r["_signed_exe_manifest"])["extra"]["big"], p["extra"]["big"]);
    // The request carries nothing of the program's own.
    const auto req = feed.requests().back();
    EXPECT_EQ(req.header("X-License-Api-Key"), "");
    EXPECT_EQ(req.header("Authorization"), "");

    // The same version is not an update, but the description still comes back, as the sha256
    // shows.
    publish(release(std::string(APP_VERSION)));
    r = check_for_update(5);
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["update_available"], false);
    EXPECT_EQ(r["sha256"], kSha);

    publish(release("2.0.10"));
    // The own version is passed in here, so 2.0.10 against 2.0.9 tests the numeric order through
    // the whole check. A malformed own version comes back as an error, not as an exception.
    EXPECT_EQ(exe_updates::check("2.0.9", 5)["update_available"], true);
    EXPECT_EQ(exe_updates::check("2.0", 5)["error"], "Wersja musi mieć postać np. 2.0.58.");
}

TEST_F(UpdateFeedCheck, RefusalsComeBackAsErrors) {
    // A refusal has exactly two keys, update_available and error, so no part of a rejected
    // description can reach the caller.
    auto error_of = [](const Record& r) {
        EXPECT_EQ(r["update_available"], false);
        EXPECT_EQ(r.size(), 2u);
        return r.value("error", std::string("<none>"));
    };
    // Not HTTPS, or set but empty: nothing is asked.
    for (const char* address : {"http://127.0.0.1:1/stable.json", ""}) {
        ScopedEnv env(exe_updates::UPDATE_URL_VARIABLE, std::string(address));
        EXPECT_EQ(error_of(check_for_update()), "Adres aktualizacji musi używać HTTPS.");
    }
    // The count covers the whole test, so this has to stay ahead of the cases below that do
    // contact the feed.
    EXPECT_EQ(feed_requests(), 0u);

    feed.serve("/text.json", "to nie jest JSON");
    point_at("/text.json");
    // rfind with position 0 matches only at the start, so the parser's details may follow the
    // fixed prefix.
    EXPECT_EQ(error_of(check_for_update()).rfind("Niepoprawny JSON", 0), 0u);

    // Valid JSON that is not an envelope passes the parser and is refused at the signature step.
    feed.serve("/array.json", "[1, 2]");
    point_at("/array.json");
    EXPECT_EQ(error_of(check_for_update()), "Nieprawidłowy podpis aktualizacji Ed25519.");

    // 200000 nested arrays are well-formed JSON, but a parser that recurses without a limit would
    // run out of stack. The check has to return an ordinary JSON error.
    feed.serve("/deep.json", std::string(200000, '[') + std::string(200000, ']'));
    point_at("/deep.json");
    EXPECT_EQ(error_of(check_for_update()).rfind("Niepoprawny JSON", 0), 0u);

    point_at("/nothing-here.json");
    EXPECT_NE(error_of(check_for_update()).find("404"), std::string::npos);
}

TEST_F(UpdateFeedCheck, FeedSizeLimit) {
    std::string body = json::compact_text(test::sign_envelope(release()));
    // JSON allows trailing spaces, so the padded body is still a valid envelope of exactly
    // MAX_FEED_BYTES. The subtraction relies on the envelope being shorter than the limit.
    body.append(exe_updates::MAX_FEED_BYTES - body.size(), ' ');
    feed.serve("/full.json", body);
    point_at("/full.json");
    EXPECT_FALSE(check_for_update().contains("error"));
    // One byte more is refused, and the message names the size, so the body is not merely reported
    // as bad JSON.
    feed.serve("/over.json", body + " ");
    point_at("/over.json");
    EXPECT_EQ(check_for_update()["error"], "Zbyt duży opis aktualizacji.");
}

TEST_F(UpdateFeedCheck, FeedInUtf16) {
    // Polish letters take two bytes in UTF-8 and one unit in UTF-16: a decoder that drops or
    // misreads a byte changes the notes (and the signature no longer holds).
    const std::string notes = "Zażółć gęślą jaźń — poprawki";
    Record p = release();
    p["notes"] = notes;
    const std::string text = json::compact_text(test::sign_envelope(p));
    // FF FE is the byte order mark of little-endian UTF-16, so each unit below is written low byte
    // first.
    std::string utf16 = "\xFF\xFE";
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. Four-byte sequences are not handled, so the
        // text has to stay within characters that fit one UTF-16 unit.
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        char16_t unit = n == 1 ? b : n == 2 ? (b & 0x1F) : (b & 0x0F);
        // Each continuation byte adds six bits. For "ż", bytes C5 BC, the unit starts as 5 and
        // becomes 5 * 64 + 0x3C = 0x17C, written as 7C 01. The dash E2 80 94 becomes 0x2014 in the
        // same way.
        for (int k = 1; k < n; ++k) unit = static_cast<char16_t>((unit << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F));
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
        i += static_cast<std::size_t>(n);
    }
    // Pure ASCII would give exactly two bytes per input byte plus the mark. Equality would mean
    // that the JSON writer had escaped the letters, and the test would then prove nothing about
    // decoding them.
    ASSERT_NE(utf16.size(), 2 * text.size() + 2);  // the letters are there
    feed.serve("/utf16.json", utf16);
    point_at("/utf16.json");
    const Record r = check_for_update();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["notes"], notes);
}

TEST_F(UpdateFeedCheck, RedirectsStayOnHttps) {
    feed.serve("/real.json", json::compact_text(test::sign_envelope(release())));
    // A redirect from HTTPS to HTTPS is followed, and the envelope behind it is accepted as if
    // fetched directly.
    feed.redirect("/moved.json", feed.base_url() + "/real.json", 301);
    point_at("/moved.json");
    EXPECT_FALSE(check_for_update().contains("error"));

    test::FakeServiceServer plain(/*tls=*/false);
    // The plain server offers a correctly signed release, so the refusal can only be due to
    // leaving HTTPS.
    plain.serve("/real.json", json::compact_text(test::sign_envelope(release())));
    feed.redirect("/downgrade.json", plain.base_url() + "/real.json");
    point_at("/downgrade.json");
    EXPECT_EQ(check_for_update()["error"], "Przekierowanie poza HTTPS.");
    // The redirect has to be refused before the plain server is contacted, not after its answer
    // has arrived.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdateFeedCheck, TrustsOnlyTheProgramsCaBundle) {
    publish(release());
    // The fake's CA offered through the environment is not enough without the program's bundle.
    test::TempDir other;
    test::write_text(other / "ca.pem", feed.ca_pem());
    ScopedEnv cert("SSL_CERT_FILE", (other / "ca.pem").string());
    const std::filesystem::path bundle = sandbox.root() / std::string(exe_updates::CA_BUNDLE_PATH);
    // SetUp installed this bundle. Without it the check has to fail, even though SSL_CERT_FILE
    // names a CA that would match the server.
    std::filesystem::remove(bundle);
    const std::string missing = check_for_update()["error"];
    EXPECT_EQ(missing.rfind("Brak pliku certyfikatów CA programu: " + bundle.string() + ". ", 0), 0u) << missing;
    // An empty bundle, or one without a certificate, is said as such, naming the file.
    for (const std::string& content : {std::string(), std::string("to nie jest certyfikat\n"), feed.ca_pem().substr(0, 200)}) {
        // Tries an empty file, text that is no certificate and a PEM block cut off after 200
        // characters. The file exists each time, so the message differs from the one for a missing
        // bundle.
        test::write_text(bundle, content);
        const std::string empty = check_for_update()["error"];
        EXPECT_EQ(empty.rfind("Plik certyfikatów CA programu nie zawiera żadnego certyfikatu: " + bundle.string() + ". ", 0),
                  0u)
            << empty;
    }
    // The check at start shows nothing; the update log keeps why.
    const std::string log = test::read_text(sandbox.root() / "data" / "logs" / "exe_update.log");
    // The first failure is looked up after several later ones, so the log has to keep earlier
    // entries.
    EXPECT_NE(log.find("Sprawdzenie aktualizacji nie powiodło się: " + missing), std::string::npos) << log;
    // None of the failures so far may have sent a request: the bundle is checked before the feed
    // is asked.
    EXPECT_EQ(feed_requests(), 0u);
    // A bundle of another CA: the server is not trusted.
    test::TestCa stranger;
    // This bundle holds a readable certificate, so the check gets past the file tests and fails in
    // the TLS handshake instead.
    test::write_text(sandbox.root() / std::string(exe_updates::CA_BUNDLE_PATH), stranger.cert_pem());
    EXPECT_NE(check_for_update()["error"].get<std::string>().find("Błąd połączenia szyfrowanego (TLS)"), std::string::npos);
}

TEST_F(UpdateFeedCheck, SilentServerTimesOut) {
    // The test never answers on this socket, so the check can end only through its own time limit,
    // here 0.3 seconds.
    test::LoopbackSocket silent(/*listen=*/true);
    ScopedEnv env(exe_updates::UPDATE_URL_VARIABLE, "https://127.0.0.1:" + std::to_string(silent.port()) + "/stable.json");
    const Record r = check_for_update(0.3);
    EXPECT_NE(r["error"].get<std::string>().find("nie odpowiedział w czasie"), std::string::npos) << r.dump();
}

TEST(UpdateEntry, UpdateRoadLogsAFailedJob) {
    test::AppSandbox sandbox;
    // Not a signed envelope: nothing to install.
    EXPECT_EQ(test::message_of([] { start_update(Record{{"update_available", true}}); }),
              "Nieprawidłowy podpis aktualizacji Ed25519.");
    // The program's update road ends with code 1 and a log line; other command lines go on. A
    // job file that cannot be read is a start-up failure, not an outcome of the job.
    std::string prog = "velk_ksef", flag = "--velk-update", job = (sandbox.root() / "job.json").string();
    // argv needs writable char pointers, so it points into the named strings above, which have to
    // live as long as it is used.
    char* argv[] = {prog.data(), flag.data(), job.data()};
    // The case without a job file has to stay first, because the later ones write the file and
    // nothing removes it.
    const struct {
        const char* content;  // nullptr: no job file
        const char* logged;
    } cases[] = {
        {nullptr, "Nie można odczytać pliku zadania aktualizacji.\nNie można odczytać pliku "},
        {"{nie json", "jest uszkodzony"},
        {"{}", "Aktualizacja nie została ukończona.\nBrak pola 'root'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Clearing the log first makes sure that the text found below was written by this case and
        // not by the one before.
        std::filesystem::remove(sandbox.root() / "data" / "exe_start_error.log");
        if (c.content) test::write_text(job, c.content);
        EXPECT_EQ(exe_updates::run_update_road(3, argv), 1);
        EXPECT_NE(test::read_text(sandbox.root() / "data" / "exe_start_error.log").find(c.logged), std::string::npos);
        // run_update_road turns the failure into exit code 1, while run_update_job throws a type
        // of its own for an unreadable job file, so callers can tell it from a job that failed.
        if (!c.content) EXPECT_THROW(exe_updates::run_update_job(job), exe_updates::JobFileError);
    }
    EXPECT_EQ(exe_updates::run_update_road(1, argv), std::nullopt);
    // With two arguments the flag is there but the job path is not; the result is empty and the
    // program starts normally.
    EXPECT_EQ(exe_updates::run_update_road(2, argv), std::nullopt);
}

}  // namespace
}  // namespace velk
