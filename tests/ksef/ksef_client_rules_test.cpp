// Rules of the KSeF client that need no server: answer evaluation, time stamps, the choice of
// KSeF's public-key certificate, the key metadata checks, and what happens before any request.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/settings/config.hpp"
#include "app/ksef/ksef_client.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/temp_dir.hpp"
#include "support/loopback.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;

using test::message_of;

// An empty content type leaves the header out. With the default, even the HTML body below is
// labelled as JSON, so it is the body that decides whether an answer is readable.
http::Response response(long status, std::string body, std::string content_type = "application/json") {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
    return r;
}

// Status 400 is where errors begin: 302 and 399 still give their JSON. An empty body is an error
// even with status 200 or 204.
TEST(KsefClientRules, JsonOrRaiseBoundaries) {
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += (i % 2) ? "ż" : "a";  // 1000 characters, 1500 bytes
    // A body that is not JSON is cut to 500 characters, not bytes. Of "<html>" and the long text
    // that leaves 6 characters and 494 more, which are 247 pairs of 3 bytes, 747 bytes in all, and
    // no letter is split. The body of an error status is not cut.
    struct Case {
        long status;
        std::string body;
        std::string expect;  // message, or "=" + compact JSON of the result
    } cases[] = {
        {399, "{\"a\": 1}", "={\"a\": 1}"},
        {302, "{\"a\": 1}", "={\"a\": 1}"},
        {400, "{\"a\": 1}", "KSeF API error 400: {\"a\": 1}"},
        {503, "", "KSeF API error 503: "},
        {500, long_text, "KSeF API error 500: " + long_text},
        {200, "", "KSeF zwrócił odpowiedź inną niż JSON: "},
        {204, "", "KSeF zwrócił odpowiedź inną niż JSON: "},
        {200, "<html>" + long_text, "KSeF zwrócił odpowiedź inną niż JSON: " + ("<html>" + long_text).substr(0, 6 + 494 / 2 * 3)},
        {200, "[1, 2]", "=[1, 2]"},
        {200, "\"text\"", "=\"text\""},
    };
    for (const auto& c : cases) {
        // Both readers must agree on every case, arrays and bare texts included.
        for (auto fn : {&KsefClient::_json_or_raise, &KsefClient::_json_or_raise_any}) {
            std::string got;
            try {
                // The equals sign keeps a returned value apart from an error message, so one
                // string can hold either outcome.
                got = "=" + to_compact(fn(response(c.status, c.body)));
            } catch (const KsefClientError& e) {
                got = e.what();
            }
            EXPECT_EQ(got, c.expect) << c.status << " " << c.body.substr(0, 20);
        }
    }
}

// The waiting time is read from Retry-After as seconds or as a date. Blanks are trimmed, other
// words give no value, a date already past gives 0 and not a negative number, and a number too
// large to hold is capped at 999999999. The code is found in either of two body shapes, and a body
// without one, or one that is not JSON, leaves it empty.
TEST(KsefClientRules, ApiErrorCarriesStatusCodeAndRetryAfter) {
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> retry_after;
        std::optional<long long> code;
        std::optional<long long> wait;
    } cases[] = {
        {429, "{\"status\": 429, \"title\": \"Too Many Requests\"}", "30", std::nullopt, 30},
        {429, "", " 5 ", std::nullopt, 5},
        {429, "", "soon", std::nullopt, std::nullopt},
        {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, 0},
        {429, "", "99999999999999999999", std::nullopt, 999999999},
        {400, "{\"exception\": {\"exceptionDetailList\": [{\"exceptionCode\": 21470}]}}", std::nullopt, 21470, std::nullopt},
        {400, "{\"errors\": [{\"code\": 21405, \"description\": \"x\"}]}", std::nullopt, 21405, std::nullopt},
        {500, "not json", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Response r = response(c.status, c.body);
        // The header is added only when the case has one, so an absent header is tested as well as
        // an unreadable one.
        if (c.retry_after) r.headers.emplace_back("Retry-After", *c.retry_after);
        try {
            KsefClient::_json_or_raise(r);
            ADD_FAILURE() << "no error for " << c.status;
        } catch (const KsefClientError& e) {
            EXPECT_EQ(std::string(e.what()), "KSeF API error " + std::to_string(c.status) + ": " + c.body);
            EXPECT_EQ(e.http_status(), c.status);
            EXPECT_EQ(e.ksef_code(), c.code) << c.body;
            EXPECT_EQ(e.retry_after_seconds(), c.wait) << c.retry_after.value_or("-");
        }
    }
    // An error made from a text alone, with no answer behind it, reports status 0.
    EXPECT_EQ(KsefClientError("x").http_status(), 0);
}

TEST(KsefClientRules, BearerAndRequiredFields) {
    // The second argument is used only to name the missing token in the error; it does not appear
    // in the headers.
    auto h = KsefClient::_bearer("abc", "accessToken");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Authorization", "Bearer abc"}));
    EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Error-Format", "problem-details"}));
    EXPECT_EQ(message_of([] { KsefClient::_bearer("", "refreshToken"); }), "Brak refreshToken");

    // Only an absent field or an empty text counts as missing. Zero and false are real values and
    // must come back unchanged, so a plain truth test would be wrong here.
    Record data{{"referenceNumber", ""}, {"challenge", 0}, {"flag", false}};
    EXPECT_EQ(KsefClient::_get_required(data, "challenge"), 0);
    EXPECT_EQ(KsefClient::_get_required(data, "flag"), false);
    // The record is printed with single quotes and a capital False, and the tests compare that
    // form letter by letter.
    EXPECT_EQ(message_of([&] { KsefClient::_get_required(data, "referenceNumber"); }),
              "Brak pola referenceNumber w odpowiedzi API: {'referenceNumber': '', 'challenge': 0, 'flag': False}");
    EXPECT_EQ(message_of([&] { KsefClient::_get_required(data, "missing"); }).rfind("Brak pola missing w odpowiedzi API: {", 0), 0u);
}

// timestampMs wins over timestamp when both are there. Numbers are taken as milliseconds under
// either name, and a date without a zone is read as UTC. Fractions are cut, never rounded:
// 14:23:56.0154309 at +02:00 is 12:23:56.015 UTC, and 56.9999999 stays at 56.999 and does not
// become the next second.
TEST(KsefClientRules, ExtractTimestampMs) {
    // Midnight UTC on 1 January 2025, which three spellings of the same moment below must all
    // give.
    const long long midnight_2025 = 1735689600000LL;
    struct Case {
        std::string json;
        long long expect;
    } cases[] = {
        {R"({"timestampMs": 1752236636015, "timestamp": "2000-01-01T00:00:00Z"})", 1752236636015LL},
        {R"({"timestampMs": " 1752236636015 "})", 1752236636015LL},
        {R"({"timestampMs": 1752236636015.9})", 1752236636015LL},
        {R"({"timestamp": "2025-01-01T00:00:00Z"})", midnight_2025},
        {R"({"timestamp": "2025-01-01T01:00:00+01:00"})", midnight_2025},
        {R"({"timestamp": "2025-01-01T00:00:00"})", midnight_2025},
        {R"({"timestamp": "2025-07-11T12:23:56.0154302+00:00"})", 1752236636015LL},
        {R"({"timestamp": "2025-07-11T14:23:56.0154309+02:00"})", 1752236636015LL},
        {R"({"timestamp": "2025-07-11T12:23:56.9999999Z"})", 1752236636999LL},
        {R"({"timestamp": 1752236636015})", 1752236636015LL},
        {R"({"timestamp": 1752236636015.7})", 1752236636015LL},
    };
    for (const auto& c : cases) EXPECT_EQ(KsefClient::_extract_timestamp_ms(parse_json(c.json)), c.expect) << c.json;

    // A missing time stamp and a null one are both the client's error, since the answer holds
    // nothing to read.
    EXPECT_EQ(message_of([] { KsefClient::_extract_timestamp_ms(parse_json(R"({"challenge": "x"})")); }),
              "Nie umiem odczytać timestampu z /auth/challenge: {'challenge': 'x'}");
    EXPECT_EQ(message_of([] { KsefClient::_extract_timestamp_ms(parse_json(R"({"timestamp": null})")); }),
              "Nie umiem odczytać timestampu z /auth/challenge: {'timestamp': None}");
    // A text that is no date fails with the date reader's own error, not the client's.
    EXPECT_THROW(KsefClient::_extract_timestamp_ms(parse_json(R"({"timestamp": "wczoraj"})")), ValueError);
    // EXPECT_THROW would also accept a class derived from ValueError, so the client's error is
    // caught first and reported by itself.
    try {
        KsefClient::_extract_timestamp_ms(parse_json(R"({"timestamp": "wczoraj"})"));
    } catch (const KsefClientError&) {
        ADD_FAILURE() << "must not be a KsefClientError";
    } catch (const ValueError&) {
    }
}

// A time stamp beyond a 64-bit millisecond count (a broken or hostile answer) is refused with a value
// error, never cast out of range or wrapped into another number.
TEST(KsefClientRules, ExtractTimestampMsRefusesNumbersOutOfRange) {
    // The largest 64-bit signed value is 9223372036854775807. The last number here is one above it
    // and would wrap to the smallest negative value; 18446744073709551615 would wrap to -1. The
    // others are far outside the range, as floating-point numbers or as text.
    for (const char* json : {R"({"timestampMs": 1e300})", R"({"timestampMs": -1e300})", R"({"timestamp": 1e19})",
                             R"({"timestampMs": "99999999999999999999"})",
                             R"({"timestampMs": 18446744073709551615})", R"({"timestamp": 9223372036854775808})"}) {
        // The order of the handlers matters: the general one stands last, so that it catches only
        // what is neither of the two named errors, such as a range error from the standard
        // library.
        try {
            long long ms = KsefClient::_extract_timestamp_ms(parse_json(json));
            ADD_FAILURE() << json << " gave " << ms;
        } catch (const KsefClientError&) {
            ADD_FAILURE() << json << " must not be a KsefClientError";
        } catch (const ValueError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << json << " threw " << e.what();
        }
    }
}

// Builds one entry of KSeF's list of keys. A null date leaves the field out altogether, and the
// usage may be a text or an array, as both forms are accepted. The id runs through all the values,
// so a result shows which entry it came from.
Record cert(const std::string& id, Record usage, Record from, Record to, bool with_key_id = true) {
    Record c{{"certificate", "QUJD" + id}, {"certificateId", "C" + id}, {"usage", usage}};
    if (with_key_id) c["publicKeyId"] = "K" + id;
    if (!from.is_null()) c["validFrom"] = from;
    if (!to.is_null()) c["validTo"] = to;
    return c;
}

// Entries not valid at the given moment are dropped, and among the rest the latest validFrom wins.
// In the first case both are valid and 2025 beats 2024, so K2 is chosen. A missing validFrom
// counts as the earliest, a missing validTo sets no end, and equal entries leave the first one
// chosen.
TEST(KsefClientRules, CertificateChoice) {
    const std::string T = "KsefTokenEncryption";
    // The moment is fixed and handed in, so the result does not change with the day the tests are
    // run.
    auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1752236636015LL));  // 2025-07-11T12:23:56.015Z
    Record token = Record::array({T});
    struct Case {
        std::string name;
        Record answer;
        std::string chosen;
    } cases[] = {
        {"later validFrom among current", Record::array({cert("1", token, "2024-01-01T00:00:00Z", "2030-01-01T00:00:00Z"),
                                                         cert("2", token, "2025-01-01T00:00:00+00:00", "2030-01-01T00:00:00Z")}),
         "K2"},
        {"current beats not yet valid", Record::array({cert("1", token, "2024-01-01T00:00:00Z", "2030-01-01T00:00:00Z"),
                                                       cert("2", token, "2026-01-01T00:00:00Z", "2030-01-01T00:00:00Z")}),
         "K1"},
        {"expired and not yet valid are passed over", Record::array({cert("1", token, "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z"),
                                                                     cert("2", token, "2024-01-01T00:00:00Z", nullptr),
                                                                     cert("3", token, "2026-01-01T00:00:00Z", "2030-01-01T00:00:00Z")}),
         "K2"},
        {"validTo equal to now is current", Record::array({cert("1", token, "2024-01-01T00:00:00Z", "2025-07-11T12:23:56.015Z"),
                                                           cert("2", token, "2026-01-01T00:00:00Z", nullptr)}),
         "K1"},
        {"equal rank: first found", Record::array({cert("1", token, "2024-01-01T00:00:00Z", nullptr),
                                                   cert("2", token, "2024-01-01T00:00:00Z", nullptr)}),
         "K1"},
        {"missing validFrom ranks earliest", Record::array({cert("1", token, nullptr, nullptr),
                                                            cert("2", token, "2024-01-01T00:00:00Z", nullptr)}),
         "K2"},
        {"text usage, nested object, case counts",
         Record{{"data", {{"items", Record::array({cert("1", "ksefTokenEncryption", nullptr, nullptr),
                                                   cert("2", T, nullptr, nullptr)})}}}},
         "K2"},
        {"non-text certificate skipped, nested still searched",
         Record::array({Record{{"certificate", 5}, {"usage", token}, {"publicKeyId", "K0"},
                               {"inner", cert("3", token, nullptr, nullptr)}}}),
         "K3"},
    };
    for (const auto& c : cases) {
        Record info = KsefClient::_extract_certificate_info_for_usage(c.answer, T, now);
        EXPECT_EQ(info["publicKeyId"], c.chosen) << c.name;
    }

    // An entry with several usages is found under any of them, not only under the first.
    Record both = cert("9", Record::array({T, "SymmetricKeyEncryption"}), nullptr, nullptr);
    EXPECT_EQ(KsefClient::_extract_certificate_info_for_usage(Record::array({both}), "SymmetricKeyEncryption", now)["publicKeyId"], "K9");

    // No key valid now: none is used.
    Record none_current = Record::array({cert("1", token, "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z"),
                                         cert("2", token, "2026-01-01T00:00:00Z", "2030-01-01T00:00:00Z")});
    // The two failures have different texts: keys for this usage exist but none is valid now, or
    // there is no such key at all.
    EXPECT_EQ(message_of([&] { KsefClient::_extract_certificate_info_for_usage(none_current, T, now); }),
              "Brak ważnego certyfikatu KSeF z usage=KsefTokenEncryption w odpowiedzi /security/public-key-certificates "
              "(wszystkie wygasły lub nie są jeszcze ważne).");
    EXPECT_EQ(message_of([&] { KsefClient::_extract_certificate_info_for_usage(Record::array(), T, now); }),
              "Nie znalazłem certyfikatu KSeF z usage=KsefTokenEncryption w odpowiedzi /security/public-key-certificates.");
    // The entry without publicKeyId has the later validFrom, so it is chosen first and then
    // refused. The choice does not fall back to the second entry, although that one is complete.
    Record no_key = Record::array({cert("1", token, "2025-01-01T00:00:00Z", nullptr, false),
                                   cert("2", token, "2024-01-01T00:00:00Z", nullptr)});
    EXPECT_EQ(message_of([&] { KsefClient::_extract_certificate_info_for_usage(no_key, T, now); })
                  .rfind("Certyfikat usage=KsefTokenEncryption nie ma publicKeyId: {'certificate': 'QUJD1'", 0),
              0u);

    // PEM text: 64-character lines, white space removed.
    std::string b64(100, 'A');
    // A line break and a blank are put after the first 30 characters. Once they are gone the 100
    // characters make one line of 64 and one of 36.
    Record spaced = Record::array({Record{{"certificate", b64.substr(0, 30) + "\n " + b64.substr(30)}, {"usage", T}, {"publicKeyId", "K"}}});
    EXPECT_EQ(KsefClient::_extract_certificate_info_for_usage(spaced, T, now)["pem"],
              "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" + std::string(36, 'A') +
                  "\n-----END CERTIFICATE-----\n");
    // Dates missing from the answer are still present in the result as null, so a reader can ask
    // for them without checking first. The order of the fields is fixed too.
    Record info = KsefClient::_extract_certificate_info_for_usage(spaced, T, now);
    EXPECT_TRUE(info["validFrom"].is_null());
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pem", "publicKeyId", "certificateId", "usage", "validFrom", "validTo"}));
}

// A sandbox with one company that has a token. Tests make it before the client, so that settings
// and files belong to the sandbox.
struct ClientWorld {
    test::AppSandbox sandbox;
    ClientWorld() { sandbox.add_company("5265877635", {.token = "tok"}); }
};

TEST(KsefClientRules, PublicKeyMetadataChecks) {
    ClientWorld w;
    // Both trailing slashes are dropped, so paths can be appended to the base address without
    // doubling them. Making the client also creates its sessions folder.
    KsefClient client("https://ksef.example/v2//");
    EXPECT_EQ(client.base_url(), "https://ksef.example/v2");
    EXPECT_TRUE(stdfs::is_directory(client.sessions_dir()));
    std::string pem = settings().text("ksef_public_key_path");
    // The metadata lies beside the key, under the key's full file name with ".json" added.
    stdfs::path meta = pem + ".json";
    // Metadata that is absent, broken or not an object means no id and is no error. An id is
    // returned with its blanks as stored, but one of blanks alone counts as none. Environment and
    // address are compared only when given, without regard to case or to a trailing slash, and a
    // mismatch is an error because the key would belong elsewhere.
    struct Case {
        std::string meta;  // "" = no file
        std::string expect;  // "id:<value>", "none", or an error message
    } cases[] = {
        {"", "none"},
        {R"({"publicKeyId": "abc"})", "id:abc"},
        {R"({"publicKeyId": " abc ", "environment": "TEST", "baseUrl": "https://ksef.example/v2/"})", "id: abc "},
        {R"({"publicKeyId": "   "})", "none"},
        {R"([1, 2])", "none"},
        {R"({broken)", "none"},
        {R"({"publicKeyId": "abc", "environment": "demo"})",
         "Klucz publiczny pochodzi ze środowiska DEMO, a aktywne jest TEST."},
        {R"({"publicKeyId": "abc", "baseUrl": "https://other.example/v2"})",
         "Klucz publiczny KSeF pochodzi z innego adresu API niż aktywne środowisko."},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The file of the case before must go, or an entry with empty text would read old metadata
        // and not a missing file.
        stdfs::remove(meta, ec);
        if (!c.meta.empty()) test::write_text(meta, c.meta);
        std::string got;
        try {
            auto id = client._get_public_key_id_from_meta();
            got = id ? "id:" + *id : "none";
        } catch (const KsefClientError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect) << c.meta;
    }
}

// Each expected text names a local cause. Had the client tried to connect first, the message would
// be about the connection, so the text alone proves the order of the checks.
TEST(KsefClientRules, LocalFailuresComeBeforeAnyConnection) {
    ClientWorld w;
    // Nothing listens on this port: any request would fail for want of a connection.
    std::string base = "https://127.0.0.1:" + std::to_string(velk::test::unused_loopback_port()) + "/v2";
    KsefClient client(base);

    EXPECT_EQ(message_of([&] { client.open_online_session(""); }), "Brak accessToken");
    EXPECT_EQ(message_of([&] { client.get_invoice_status("", "S", "I"); }), "Brak accessToken");
    EXPECT_EQ(message_of([&] { client.get_auth_status("R", ""); }), "Brak authenticationToken");
    EXPECT_EQ(message_of([&] { client.redeem_access_token(""); }), "Brak authenticationToken");
    EXPECT_EQ(message_of([&] { client.refresh_access_token(""); }), "Brak refreshToken");
    EXPECT_EQ(message_of([&] { client.query_invoice_metadata("", Record::object()); }), "Brak accessToken");
    // The access token is present this time, so the next check is reached: the session's
    // encryption data. It comes before the invoice file is opened, as the path does not exist
    // either and is not what the message complains of.
    EXPECT_EQ(message_of([&] { client.send_invoice_xml("t", "20250625-SO-X", "/nope.xml"); }),
              "Brak lokalnych danych szyfrowania dla sesji 20250625-SO-X. Otwórz sesję przez "
              "/ksef/sessions/online/open w tej samej instalacji.");
    // No symmetric key file yet.
    EXPECT_EQ(message_of([&] { client.open_online_session("t"); }),
              "Brak pliku klucza publicznego/certyfikatu: " + settings().text("ksef_symmetric_public_key_path"));
    // The token is checked before the NIP. It is put back before the NIP is emptied, otherwise the
    // second check would never be reached.
    settings().set("ksef_token", std::string());
    EXPECT_EQ(message_of([&] { client.authenticate_with_ksef_token(); }), "Brak KSEF_TOKEN w .env");
    settings().set("ksef_token", std::string("tok"));
    settings().set("ksef_nip", std::string());
    EXPECT_EQ(message_of([&] { client.authenticate_with_ksef_token(); }), "Brak KSEF_NIP w .env");

    // A transport failure reaches the caller unconverted.
    std::string msg = message_of([&] { client.get_auth_challenge(); });
    // Only the beginning is compared, because the reason in brackets depends on the system.
    EXPECT_EQ(msg.rfind("Brak połączenia z serwerem " + base + "/auth/challenge (", 0), 0u) << msg;
    // The type stays the one of the HTTP layer, so callers that catch only KsefClientError will
    // not see a lost connection.
    EXPECT_THROW(client.get_auth_challenge(), http::HttpError);
}

TEST(KsefClientRules, PublicKeyLoading) {
    ClientWorld w;
    KsefClient client("https://ksef.example/v2");
    test::TempDir dir;
    // With the setting empty and no path given there is nothing to look for, and the message tells
    // how to get a key.
    settings().set("ksef_public_key_path", std::string());
    EXPECT_EQ(message_of([&] { client._load_public_key(); }),
              "Brak KSEF_PUBLIC_KEY_PATH w .env. Ustaw np. certs/ksef_public_key.pem albo użyj endpointu "
              "/ksef/security/save-public-key.");
    std::string missing = (dir / "missing.pem").string();
    // A path given as an argument is used even though the setting is empty, so the next two
    // failures concern the file itself.
    EXPECT_EQ(message_of([&] { client._load_public_key(missing); }), "Brak pliku klucza publicznego/certyfikatu: " + missing);
    test::write_text(dir / "junk.pem", "not a pem");
    EXPECT_EQ(message_of([&] { client._load_public_key((dir / "junk.pem").string()); }),
              "Plik KSEF_PUBLIC_KEY_PATH nie jest poprawnym PEM PUBLIC KEY ani PEM CERTIFICATE.");
}

TEST(FakeKsefProgram, RunsStandalone) {
    test::TempDir dir;
    // Port 0 lets the system pick a free port, which the program then has to print. The shell
    // starts it in the background and echo $! passes back its process number, needed to stop it
    // later; its own output goes to a file so that the two do not mix.
    std::string cmd = (test::binary_dir() / "fake_ksef").string() + " --port 0 --data-dir " + dir.path().string() +
                      " > " + (dir / "out.txt").string() + " 2>&1 & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
    ::pclose(p);
    std::string out;
    // Waits up to 300 times 50 ms, 15 seconds, and stops as soon as ca_file= appears. The base
    // address is read from the same text, so the program must print it no later than that line.
    for (int i = 0; i < 300 && out.find("ca_file=") == std::string::npos; ++i) {
        ::usleep(50 * 1000);
        out = test::read_text(dir / "out.txt");
    }
    // Takes what stands between "key=" and the end of the line. A key that was not printed gives
    // an empty text, and a last line without a line break is read to its end, since substr stops
    // there by itself.
    auto value = [&](const std::string& key) {
        auto a = out.find(key + "=");
        auto b = out.find('\n', a);
        return a == std::string::npos ? std::string() : out.substr(a + key.size() + 1, b - a - key.size() - 1);
    };
    http::Request r;
    r.url = value("base_url") + "/security/public-key-certificates";
    // The fake's certificate is not known to the system, so this request has to name the authority
    // to check it against.
    r.ca_file = value("ca_file");
    http::Response res = http::send(r);
    ::kill(pid, SIGTERM);
    // The process has been stopped by now, so a failed check does not leave it running, and its
    // output is shown with the failure.
    EXPECT_EQ(res.status, 200) << out;
    EXPECT_EQ(parse_json(res.body).size(), 3u);
}

}  // namespace
}  // namespace velk
