#include "app/companies/company_profiles.hpp"
#include "app/settings/installation_id.hpp"
#include "app/updates/service_config_client.hpp"
#include "app/updates/support_client.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "fakes/fake_service_server.hpp"
#include "platform/socket.hpp"
#include "platform/platform.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_keys.hpp"
#include "support/test_pki.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace velk {
namespace {

class ServiceServer : public ::testing::Test {
protected:
    test::FakeServiceServer server;
    test::AppSandbox sandbox{{{"LICENSE_SERVER_URL", server.base_url() + "//"}, {"LICENSE_TIMEOUT_SECONDS", "5"}}};
    // The server's CA in the HTTP client's default store as well, which the support report trusts.
    test::ScopedEnv default_store{"SSL_CERT_FILE", [this] {
        test::write_text(sandbox / "default_store.pem", server.ca_pem());
        return (sandbox / "default_store.pem").string();
    }()};
    ServiceConfigClient client;

    void SetUp() override { server.install_ca_bundle(sandbox.root()); }

    static Record document(const std::string& nip) {
        return Record{{"nip", nip},
                      {"talveron_dir", "C:\\TALVERON"},
                      {"qs_dbf_path", "C:\\TALVERON\\QS.DBF"},
                      {"qs_cdx_path", "C:\\TALVERON\\QS.CDX"},
                      {"branches", Record::array({Record{{"code", "WAW"}, {"name", "Warszawa"}, {"active", true},
                                                         {"talveron_dir", ""}, {"qs_dbf_path", ""}, {"qs_cdx_path", ""}}})}};
    }
};

TEST_F(ServiceServer, GetVerifiesAndReturnsTheDocument) {
    server.set_qs_config("5260001246", document("5260001246"));
    EXPECT_EQ(client.get_qs_config("5260001246", "klucz-1"), document("5260001246"));
    const auto req = server.requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/v1/config/qs");  // trailing "/" of the base address dropped
    EXPECT_EQ(req.params.at("nip"), "5260001246");
    EXPECT_EQ(req.header("X-License-Api-Key"), "klucz-1");
}

TEST_F(ServiceServer, PutSendsCopyWithInstallationAndAppliesTheServersAnswer) {
    Record doc = document("5260001246");
    doc["installation_id"] = "podany";
    doc["computer_name"] = "podany";
    doc["branches"][0]["name"] = "Łódź";
    const Record before = doc;
    // The server adds a branch: that is what comes back.
    server.set_payload_transform([](Record d) {
        d["branches"].push_back(Record{{"code", "KRK"}, {"name", "Kraków"}, {"active", false}});
        return d;
    });
    const Record stored = client.put_qs_config(doc, "klucz-1");
    EXPECT_EQ(doc, before);
    EXPECT_EQ(stored["branches"].size(), 2u);
    const auto req = server.requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    const Record sent = json::parse_exact(req.body);
    EXPECT_EQ(sent["installation_id"], installation_id());
    EXPECT_EQ(sent["installation_id"], installation_id()) << "stable between calls";
    EXPECT_EQ(sent["computer_name"], platform::host_name());
    EXPECT_EQ(req.body.find(": "), std::string::npos) << "compact body";
    EXPECT_NE(req.body.find("\"Łódź\""), std::string::npos) << "non-ASCII written as itself";
}

TEST_F(ServiceServer, RoundTripThroughCompanyTables) {
    Record company = sandbox.add_company("5260001246");
    const long long id = company["id"].get<long long>();
    server.set_qs_config("5260001246", document("5260001246"));
    const Record received = client.get_qs_config(company["nip"].get<std::string>(), "klucz-1");
    apply_server_qs_config(id, received);
    const Record exported = export_qs_config(id);
    EXPECT_EQ(exported["talveron_dir"], "C:\\TALVERON");
    ASSERT_EQ(exported["branches"].size(), 1u);
    EXPECT_EQ(exported["branches"][0]["code"], "WAW");
    EXPECT_EQ(client.put_qs_config(exported, "klucz-1")["nip"], "5260001246");
}

TEST_F(ServiceServer, RefusalsAndForgeries) {
    auto get = [&] { client.get_qs_config("5260001246", "klucz-1"); };
    // Status refusals: detail, else the body, else the status code.
    server.script({.path = "/api/v1/config/qs", .status = 403, .body = R"({"detail": "Brak licencji."})"});
    EXPECT_EQ(test::message_of(get), "Serwer konfiguracji QS: Brak licencji.");
    server.script({.path = "/api/v1/config/qs", .status = 400, .body = R"({"detail": ""})"});
    EXPECT_EQ(test::message_of(get), R"(Serwer konfiguracji QS: {"detail": ""})");
    server.script({.path = "/api/v1/config/qs", .status = 502, .body = ""});
    EXPECT_EQ(test::message_of(get), "Serwer konfiguracji QS: 502");
    server.script({.path = "/api/v1/config/qs", .status = 302, .body = "",
                   .headers = {{"Location", server.base_url() + "/elsewhere"}}});
    EXPECT_EQ(test::message_of(get), "Serwer konfiguracji QS: 302");

    server.set_qs_config("5260001246", document("5260001246"));
    const std::string forged = "Nieprawidłowy podpis konfiguracji serwera";
    server.set_envelope_transform([](Record e) {
        e["payload"]["talveron_dir"] = "D:\\INNY";
        return e;
    });
    EXPECT_EQ(test::message_of(get), forged);
    server.set_envelope_transform([](Record e) {
        e["public_signature"]["key_id"] = "0123456789abcdef";
        return e;
    });
    EXPECT_EQ(test::message_of(get), forged);
    server.set_envelope_transform({});

    // A correctly signed document of another company, or of none, is refused.
    const std::string other = "Serwer konfiguracji QS zwrócił konfigurację innego NIP.";
    server.set_payload_transform([](Record d) {
        d["nip"] = "1111111111";
        return d;
    });
    EXPECT_EQ(test::message_of(get), other);
    server.set_payload_transform([](Record d) {
        d.erase("nip");
        return d;
    });
    EXPECT_EQ(test::message_of(get), other);
    server.set_payload_transform({});

    // Not JSON, too large, too deep.
    server.script({.path = "/api/v1/config/qs", .body = "<html>"});
    EXPECT_EQ(test::message_of(get).rfind("Niepoprawny JSON", 0), 0u);
    server.script({.path = "/api/v1/config/qs", .body = std::string(SERVICE_ANSWER_MAX_BYTES + 10, ' ')});
    EXPECT_EQ(test::message_of(get), "Serwer konfiguracji QS: zbyt duża odpowiedź.");
    server.script({.path = "/api/v1/config/qs", .body = R"({"payload":)" + std::string(5000, '[') + std::string(5000, ']') + "}"});
    EXPECT_EQ(test::message_of(get).rfind("Niepoprawny JSON", 0), 0u);
    EXPECT_EQ(client.get_qs_config("5260001246", "klucz-1")["nip"], "5260001246");
}

TEST_F(ServiceServer, PlainHttpAddressIsRefusedBeforeSending) {
    test::FakeServiceServer plain(/*tls=*/false);
    plain.set_qs_config("5260001246", document("5260001246"));
    sandbox.reload_settings({{"LICENSE_SERVER_URL", plain.base_url()}});
    const std::string message = test::message_of([&] { client.get_qs_config("5260001246", "klucz-1"); });
    EXPECT_NE(message.find("HTTPS"), std::string::npos) << message;
    EXPECT_NE(test::message_of([&] { send_support_report(Record{{"nip", "1"}}, "klucz-1"); }).find("HTTPS"), std::string::npos);
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ServiceServer, NoConnectionAndTimeOutPassThrough) {
    test::LoopbackSocket silent(/*listen=*/true);
    sandbox.reload_settings({{"LICENSE_SERVER_URL", "https://127.0.0.1:" + std::to_string(silent.port())},
                             {"LICENSE_TIMEOUT_SECONDS", "0.3"}});
    EXPECT_NE(test::message_of([&] { client.get_qs_config("5260001246", "k"); }).find("nie odpowiedział w czasie"), std::string::npos);
    sandbox.reload_settings({{"LICENSE_SERVER_URL", "https://127.0.0.1:" + std::to_string(test::unused_loopback_port())}});
    EXPECT_NE(test::message_of([&] { client.get_qs_config("5260001246", "k"); }).find("Brak połączenia z serwerem"), std::string::npos);
}

// ---------------------------------------------------------------- masking

TEST(SupportMasking, Cases) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        // From a key word and its separator to the end of that line is hidden; what stands before
        // the key word, the separator with its blanks and the lines after it stay as written.
        {"password: abc123", "password: [UKRYTO]"},
        {"token=abc123 reszta\nkolejna linia", "token=[UKRYTO]\nkolejna linia"},
        {"wynik: token = abc123, dalej", "wynik: token = [UKRYTO]"},
        {"api key=abc", "api key=[UKRYTO]"},
        {"API-KEY: abc", "API-KEY: [UKRYTO]"},
        {"apikey=abc", "apikey=[UKRYTO]"},
        {"haslo=tajne totp=123456", "haslo=[UKRYTO]"},
        {"Hasło: tajne\nHASŁO=x", "Hasło: [UKRYTO]\nHASŁO=[UKRYTO]"},
        {"totp\t=\t123456", "totp\t=\t[UKRYTO]"},
        {"[token=abc] {secret: x}", "[token=[UKRYTO]"},
        {"{token=abc}", "{token=[UKRYTO]"},
        {R"(token: "abc)", "token: [UKRYTO]"},
        {"token = 'abc'", "token = [UKRYTO]"},
        {R"(\"password\":\"abc\"})", R"(\"password\":[UKRYTO])"},
        {"password: [UKRYTO]", "password: [UKRYTO]"},
        {"password:", "password:"},
        {"client_secret=xyz", "client_secret=[UKRYTO]"},
        // Key words inside longer names alike, in a line as in a JSON document.
        {"tokens: abc", "tokens: [UKRYTO]"},
        {"SECRETKEY=X\nHASŁOSMTP=X\npasswords=X", "SECRETKEY=[UKRYTO]\nHASŁOSMTP=[UKRYTO]\npasswords=[UKRYTO]"},
        {"passwd=X\npwd=X\npassphrase=X\ncredentials=X\nklucz=X",
         "passwd=[UKRYTO]\npwd=[UKRYTO]\npassphrase=[UKRYTO]\ncredentials=[UKRYTO]\nklucz=[UKRYTO]"},
        // Words between the key word and its separator, as a user writes.
        {"Token KSeF: X\ntoken KSeF = X\nHasło do poczty: X", "Token KSeF: [UKRYTO]\ntoken KSeF = [UKRYTO]\nHasło do poczty: [UKRYTO]"},
        {"hasło SMTP: X\nklucz API: X\nKlucz licencyjny: X", "hasło SMTP: [UKRYTO]\nklucz API: [UKRYTO]\nKlucz licencyjny: [UKRYTO]"},
        {"Authorization Basic X\ndalej", "Authorization Basic [UKRYTO]\ndalej"},
        {R"(log: ["password", "X"] i ["KSEF_TOKEN" , "X"])", R"(log: ["password", [UKRYTO])"},
        {R"(log: [\"Authorization\", \"X\"])", R"(log: [\"Authorization[UKRYTO])"},
        {"Authorization X dalej", "Authorization [UKRYTO]"},
        // Other spellings: compatibility folding and JSON escapes.
        {"password\uFF1AX", "password\uFF1A[UKRYTO]"},
        {"password\u00A0= X", "password\u00A0= [UKRYTO]"},
        {"password\\u003aX", "password\\u003a[UKRYTO]"},
        {R"(log: {"has\u0142o": "X"})", R"(log: {"has\u0142o": [UKRYTO])"},
        {"ＰＡＳＳＷＯＲＤ=X", "ＰＡＳＳＷＯＲＤ=[UKRYTO]"},
        // A line that ends at its separator: the next line that holds something is hidden too.
        {"Moje hasło:\nAla123\ndalej", "Moje hasło:\n[UKRYTO]\ndalej"},
        {"KSEF_TOKEN=\nX", "KSEF_TOKEN=\n[UKRYTO]"},
        {"password=\rX\rdalej", "password=\r[UKRYTO]\rdalej"},
        {"\"password\":\n    \"X\",\n\"a\": 1", "\"password\":\n    [UKRYTO]\n\"a\": 1"},
        {"password: \n\n  \t\n  X y\ndalej", "password: \n\n  \t\n  [UKRYTO]\ndalej"},
        {"password=\n[X,\nY]\ndalej", "password=\n[UKRYTO]\ndalej"},
        // Values over two lines: an open quote is hidden to its close, a YAML block to its end.
        {"SMTP_PASSWORD=\"a b\nX\"\ndalej", "SMTP_PASSWORD=[UKRYTO]\ndalej"},
        {"password=\"abc\nX\"", "password=[UKRYTO]"},
        {"password='abc\nX' koniec\ndalej", "password=[UKRYTO]\ndalej"},
        {"password: |\n  X\n\n  Y\ndalej: 1", "password: [UKRYTO]\n  [UKRYTO]\n\n  [UKRYTO]\ndalej: 1"},
        {"  password: >-\n    X\n  dalej: 1", "  password: [UKRYTO]\n    [UKRYTO]\n  dalej: 1"},
        {"SECRET_KEY=abc\nDB_PASSWORD_2 = abc\nsecretKey: abc",
         "SECRET_KEY=[UKRYTO]\nDB_PASSWORD_2 = [UKRYTO]\nsecretKey: [UKRYTO]"},
        // JSON inside a line that is not a whole document follows the line rule.
        {R"(odpowiedź {"password": "x", "a": 1})", R"(odpowiedź {"password": [UKRYTO])"},
        // A whole JSON document is masked by its member names at any depth and written back: the
        // whole value of a member whose name holds a key word becomes the mark, every other member
        // stays readable, its strings masked as texts of their own.
        {R"({"token": "abc", "x": 1})", R"({"token": "[UKRYTO]", "x": 1})"},
        {R"({"token":"abc"})", R"({"token": "[UKRYTO]"})"},
        {R"({"password": "moje tajne haslo", "x": 1})", R"({"password": "[UKRYTO]", "x": 1})"},
        {R"({"accessToken": {"token": "x"}, "n": [1, {"api_key": [1, 2], "ok": "tak"}]})",
         R"({"accessToken": "[UKRYTO]", "n": [1, {"api_key": "[UKRYTO]", "ok": "tak"}]})"},
        {R"({"Authorization": "ApiKey abc", "x": 1})", R"({"Authorization": "[UKRYTO]", "x": 1})"},
        {R"({"Authorization": "abc"})", R"({"Authorization": "[UKRYTO]"})"},
        {R"([{"totp": 123456}, {"url": "https://ksef.example/a?nip=1", "log": "Bearer abc", "p": null}])",
         R"([{"totp": "[UKRYTO]"}, {"url": "https://ksef.example/a?[UKRYTO]", "log": "Bearer [UKRYTO]", "p": null}])"},
        {R"({"log": "password=abc\nkoniec"})", R"({"log": "password=[UKRYTO]\nkoniec"})"},
        // The value beside a name that names a secret, and names written with escapes.
        {R"([{"name": "KSEF_TOKEN", "value": "X"}, {"name": "NIP", "value": "5260250274"}])",
         R"([{"name": "KSEF_TOKEN", "value": "[UKRYTO]"}, {"name": "NIP", "value": "5260250274"}])"},
        {R"(["password", "X", "dalej"])", R"(["password", "[UKRYTO]", "dalej"])"},
        {R"({"headers": [["Authorization", "X"], ["Accept", "*/*"]]})",
         R"({"headers": [["Authorization", "[UKRYTO]"], ["Accept", "*/*"]]})"},
        {R"({"headers": [{"key": "X-Api-Key", "val": {"v": "X"}}]})", R"({"headers": [{"key": "X-Api-Key", "val": "[UKRYTO]"}]})"},
        {R"({"has\u0142o": "X", "\uff50wd": "X", "a": 1})", R"({"hasło": "[UKRYTO]", "ｐwd": "[UKRYTO]", "a": 1})"},
        {"{\n  \"password\": \"x\",\n  \"a\": 1\n}", "{\n  \"password\": \"[UKRYTO]\",\n  \"a\": 1\n}"},
        // A value that opens a bracket or brace is hidden to the end of the line of its matching
        // close (brackets inside quotes do not count), or to the end of the text.
        {"token=[abc def]", "token=[UKRYTO]"},
        {"secret={abc}\ndalej", "secret=[UKRYTO]\ndalej"},
        {R"(password={"x": 1})", "password=[UKRYTO]"},
        {R"(secret={"a": {"b": 1}, "c": 2} koniec)", "secret=[UKRYTO]"},
        {"token=[a, [b], c] dalej", "token=[UKRYTO]"},
        {"password=[Sekret1", "password=[UKRYTO]"},
        {"password={Sekret1\nkoniec", "password=[UKRYTO]"},
        {R"(haslo: {"abc)", "haslo: [UKRYTO]"},
        {"secret={\n\"a\": \"}\",\n\"b\": [1,\n2]\n} koniec\ndalej", "secret=[UKRYTO]\ndalej"},
        {"password={\n\"v\": \"SEKRET1\"\n}\nkoniec", "password=[UKRYTO]\nkoniec"},
        {"log: \\\"accessToken\\\":\\\"{\n\\\"v\\\": \\\"SEKRET1\\\"\n}\\\"\nkoniec",
         "log: \\\"accessToken\\\":[UKRYTO]\nkoniec"},
        // Values after a key word, however they begin or go on.
        {"password=,SEKRET1", "password=[UKRYTO]"},
        {"haslo=Ala,SEKRET1", "haslo=[UKRYTO]"},
        {R"(password=abc"SEKRET1)", "password=[UKRYTO]"},
        {"password=[a]SEKRET1", "password=[UKRYTO]"},
        {"password={ab}}SEKRET1", "password=[UKRYTO]"},
        {"password = [x] [SEKRET1]", "password = [UKRYTO]"},
        {"token=Bearer SEKRET1", "token=[UKRYTO]"},
        // After authorization the rest of the line is hidden; a known scheme word stays only where
        // blanks or tabs and a credential follow it on the same line.
        {"authorization=abc", "authorization=[UKRYTO]"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [UKRYTO]"},
        {"Authorization: Basic amFuOnRham5l", "Authorization: Basic [UKRYTO]"},
        {"authorization:basic amFuOnRham5l, x", "authorization:basic [UKRYTO]"},
        {"Authorization: ApiKey x", "Authorization: ApiKey [UKRYTO]"},
        {"authorization: DPoP eyJ0eXAiOiJkcG9w", "authorization: DPoP [UKRYTO]"},
        {"Proxy-Authorization: Negotiate YIIG\r\nHost: ksef", "Proxy-Authorization: Negotiate [UKRYTO]\r\nHost: ksef"},
        {"Authorization: SEKRET1\nContent-Type: application/json",
         "Authorization: [UKRYTO]\nContent-Type: application/json"},
        {"Authorization: SEKRET1\r\nHost: ksef", "Authorization: [UKRYTO]\r\nHost: ksef"},
        {"Authorization: SEKRET1 odrzucony", "Authorization: [UKRYTO]"},
        // A scheme word alone: its credential is on the next line.
        {"Authorization: Bearer\nX\nContent-Type: application/json",
         "Authorization: [UKRYTO]\n[UKRYTO]\nContent-Type: application/json"},
        {"Authorization=Bearer SEKRET1", "Authorization=Bearer [UKRYTO]"},
        {R"(Authorization: ApiKey "SEKRET1")", "Authorization: ApiKey [UKRYTO]"},
        {"authorization: ApiKey abc,SEKRET1", "authorization: ApiKey [UKRYTO]"},
        {R"(Authorization: Digest username="u", response="SEKRET1")", "Authorization: Digest [UKRYTO]"},
        // Bearer credentials, addresses, private keys, JWTs and Fernet tokens wherever they stand.
        {"wysłano BEARER abc.DEF_1~+/= dalej", "wysłano Bearer [UKRYTO] dalej"},
        {"GET https://ksef.example/v2/x?nip=1&a=2#frag koniec", "GET https://ksef.example/v2/x?[UKRYTO] koniec"},
        {"https://ksef.example/v2/x#frag", "https://ksef.example/v2/x"},
        {"https://ksef.example/v2/x?", "https://ksef.example/v2/x"},
        {"GET https://ksef.example/a?token=abc&b=1 dalej", "GET https://ksef.example/a?[UKRYTO]"},
        // Scheme in any case, user information hidden.
        {"HTTPS://ksef.example/a?q=1", "HTTPS://ksef.example/a?[UKRYTO]"},
        {"https://jan:tajne@host.example:8443/p", "https://[UKRYTO]@host.example:8443/p"},
        // Addresses of every scheme lose their user information.
        {"serwer smtps://jan:X@poczta.example:465 odrzucił", "serwer smtps://[UKRYTO]@poczta.example:465 odrzucił"},
        {"proxy socks5://jan:X@127.0.0.1:1080", "proxy socks5://[UKRYTO]@127.0.0.1:1080"},
        {"(ftp://jan:X@host.example/a)", "(ftp://[UKRYTO]@host.example/a)"},
        {"https://[::1/x", "[UKRYTO_ADRES]"},
        {"klucz:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\nkoniec",
         "klucz:\n[UKRYTO]\nkoniec"},
        {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI", "[UKRYTO]"},
        {"odpowiedź eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl koniec", "odpowiedź [UKRYTO] koniec"},
        {"sekret gAAAAABlZ2V0X3Rva2VuX3dpdGhfZW5vdWdoX2xlbmd0aA== koniec", "sekret [UKRYTO] koniec"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_text(c.input), c.expected) << c.input;
    EXPECT_EQ(sanitize_diagnostic_text(Record()), "");
    EXPECT_EQ(sanitize_diagnostic_text(Record(false)), "");
    EXPECT_EQ(sanitize_diagnostic_text(Record("")), "");
    // The cut counts characters and comes after the masking.
    EXPECT_EQ(sanitize_diagnostic_text(std::string(100001, 'a')).size(), 100000u);
    EXPECT_EQ(sanitize_diagnostic_text(std::string("ż") + std::string(10, 'a'), 3), "żaa");
    const std::string tail = std::string(99990, 'a') + " password=abcdefghijklmnop";
    EXPECT_EQ(sanitize_diagnostic_text(tail).find("abcdefghij"), std::string::npos);
}

// Generated texts: every key word in the separator forms of headers, JSON and .env lines, with
// values of letters, digits, blanks, brackets, braces, quotes, commas and other punctuation that
// hold a planted secret somewhere, followed by nothing, by another line or by another header line.
// The secret never comes out; the next line stays readable unless the value opened a bracket.
class MaskingGenerator {
public:
    static constexpr std::uint32_t kSeed = 20260202;
    static constexpr const char* kSecret = "SEKRET";

    std::mt19937 rng{kSeed};
    std::size_t cases = 0, failed = 0, leaked_secrets = 0;
    std::vector<std::string> first_failures;

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    std::string noise(std::size_t max_length, const std::string& alphabet) {
        std::string out;
        for (std::size_t n = pick(max_length + 1); n > 0; --n) out += alphabet[pick(alphabet.size())];
        return out;
    }
    // One line: noise, the secret, noise.
    std::string value() {
        static const std::string alphabet = "abcXYZ0189 \t [] {} \"' ,,;:.=-_/\\()!?#&*+<>@~|%$^`";
        return noise(10, alphabet) + kSecret + std::to_string(pick(1000)) + noise(10, alphabet);
    }
    // Several lines of a bracketed value that closes on its last line, the secret on one of them,
    // brackets and braces inside quotes among the rest.
    std::string multi_line_value() {
        static const std::string alphabet = "abcXYZ0189 ,;:.=-_/()!?#&*+<>@~|[]{}";
        const char* open = pick(2) ? "{" : "[";
        const char* close = *open == '{' ? "}" : "]";
        std::string out = open;
        const std::size_t lines = 1 + pick(4), secret_line = pick(lines);
        for (std::size_t i = 0; i < lines; ++i) {
            const std::string secret = i == secret_line ? kSecret : "";
            const std::string inner = noise(8, alphabet) + secret + noise(8, alphabet);
            out += "\n";
            switch (pick(3)) {
                case 0: out += "\"v" + std::to_string(i) + "\": \"" + inner + "\","; break;
                case 1: out += "'" + inner + "',"; break;
                default: out += "[\"" + inner + "\",\n\"x\"],"; break;
            }
        }
        return out + "\n" + close;
    }
    // A value over two lines, the secret on either, in its own quotes or (`quoted` false) in
    // the quotes of its form.
    std::string two_line_quoted(bool quoted) {
        static const std::string alphabet = "abcXYZ0189 ,;:.=-_/()!?#&*+<>@~|";
        const std::string q = !quoted ? "" : pick(2) ? "\"" : "'";
        const bool first = pick(2);
        return q + noise(8, alphabet) + (first ? kSecret : "") + noise(8, alphabet) + "\n" + noise(8, alphabet) +
               (first ? "" : kSecret) + noise(8, alphabet) + q;
    }

    std::string check(const std::string& input, bool follower_stays, const std::string& follower) {
        ++cases;
        std::string out = sanitize_diagnostic_text(input);
        const bool leaked = out.find(kSecret) != std::string::npos;
        const bool lost = follower_stays && !follower.empty() && out.find(follower) == std::string::npos;
        if (!leaked && !lost) return out;
        leaked_secrets += leaked;
        if (++failed <= 10)
            first_failures.push_back(std::string(leaked ? "leaked: " : "next line lost: ") +
                                     testing::PrintToString(input) + " -> " + testing::PrintToString(out));
        return out;
    }
    void report() const {
        std::string first;
        for (const auto& f : first_failures) first += "\n  " + f;
        EXPECT_EQ(failed, 0u) << failed << " of " << cases << " cases failed, " << leaked_secrets
                             << " of them leaking the secret (seed " << kSeed << "); the first:" << first;
    }
};

// Whether the masking may read the value as one that goes on past its line: after blanks (and
// line breaks, for a value on the next line), a quote (an escaped one too) or quotes and "[" or
// "{".
bool opens_bracket(const std::string& value) {
    std::size_t i = value.find_first_not_of(" \t\r\n");
    if (i < value.size() && (value[i] == '"' || value[i] == '\'' || value[i] == '`' || value[i] == '\\')) return true;
    return i < value.size() && (value[i] == '[' || value[i] == '{');
}

TEST(SupportMasking, GeneratedKeyWordLines) {
    MaskingGenerator g;
    const std::vector<std::string> names = {
        "token", "Token", "accessToken", "refresh_token", "X-Auth-Token", "secret", "client_secret", "SECRET_KEY",
        "api key", "api_key", "api-key", "apikey", "X-Api-Key", "password", "DB_PASSWORD", "haslo", "hasło", "HASŁO",
        "totp", "totp_code", "authorization", "Authorization", "Proxy-Authorization",
        // Key words of other spellings, inside longer names, and words before the separator.
        "passwd", "pwd", "passphrase", "credentials", "klucz", "SECRETKEY", "HASŁOSMTP", "passwords", "KSEF_TOKEN",
        "has\\u0142o", "ＴＯＫＥＮ", "api\u00A0key", "Token KSeF", "token KSeF ", "Hasło do poczty", "klucz API",
        "Klucz licencyjny", "hasło SMTP"};
    // How a name, its separator and the value's quotes stand in a header, a JSON member, a .env
    // line; the value on the name's line or on the next one.
    struct Form {
        std::string before_name, after_name, after_value;
    };
    const std::vector<Form> forms = {
        {"", ": ", ""},          {"", ":", ""},           {"", "=", ""},           {"", " = ", ""},
        {"", "\t:\t", ""},       {"\"", "\": \"", "\""},   {"\"", "\":", ""},      {"'", "': '", "'"},
        {"export ", "=\"", "\""}, {"\\\"", "\\\":\\\"", "\\\""}, {"{\"a\": 1, \"", "\": \"", "\"}"},
        {"", "\uFF1A", ""},       {"", "\u00A0= ", ""},     {"", "\\u003a", ""},    {"\"", "\"\\u003a \"", "\""},
        {"", ":\n", ""},          {"", "=\r\n  ", ""},     {"", "=\r", ""},        {"\"", "\":\n    \"", "\","},
        {"", ": \n\n\t", ""}};
    // What follows the separator of a form: the value's quotes and line breaks.
    auto after_separator = [](const std::string& after_name) {
        for (const char* spelled : {"\\u003a", "\uFF1A"})
            if (auto at = after_name.find(spelled); at != std::string::npos)
                return after_name.substr(at + std::char_traits<char>::length(spelled));
        return after_name.substr(after_name.find_first_of(":=") + 1);
    };
    const std::vector<std::string> before = {"", "odpowiedź KSeF: ", "[x] "};
    const std::vector<std::string> followers = {"", "\nnastępna linia", "\r\nHost: ksef.example"};
    for (const auto& name : names)
        for (const auto& form : forms)
            for (const auto& follower : followers)
                for (int n = 0; n < 6; ++n) {
                    // One line, several lines in brackets, or a quoted value over two lines.
                    const std::string value = n == 4   ? g.multi_line_value()
                                              : n == 5 ? g.two_line_quoted(!opens_bracket(after_separator(form.after_name)))
                                                       : g.value();
                    const std::string framed = form.after_name + value;
                    const bool bracketed = opens_bracket(after_separator(form.after_name) + value);
                    const std::string& lead = before[g.pick(before.size())];
                    g.check(lead + form.before_name + name + framed + form.after_value + follower, n >= 4 || !bracketed,
                            follower);
                }
    g.report();
}

TEST(SupportMasking, GeneratedAuthorizationHeaders) {
    MaskingGenerator g;
    const std::vector<std::string> names = {"Authorization", "authorization", "AUTHORIZATION", "Proxy-Authorization",
                                            "ＡＵＴＨＯＲＩＺＡＴＩＯＮ", "Authori\\u007aation"};
    // No separator at all, a full-width colon, an escaped one.
    const std::vector<std::string> separators = {": ", ":", "=", " : ", ":\t", " = ", " ", "\t", "\uFF1A", "\\u003a "};
    const std::vector<std::string> schemes = {"", "Bearer ", "bearer\t", "Basic ", "ApiKey ", "Digest ", "DPoP ",
                                              "Negotiate ", "Token ", "Foo ", "Bearer  "};
    const std::vector<std::string> quotes = {"", "\""};
    const std::vector<std::string> followers = {"", "\nContent-Type: application/json", "\r\nHost: ksef.example"};
    for (const auto& name : names)
        for (const auto& separator : separators)
            for (const auto& scheme : schemes)
                for (const auto& quote : quotes)
                    for (const auto& follower : followers)
                        for (int n = 0; n < 5; ++n) {
                            // The credential alone, a credential and more words, Digest's
                            // parameters, any value, or the credential on the next line.
                            // A word that is no known scheme is the credential itself.
                            if (n == 4 && scheme == "Foo ") continue;
                            const std::string secret = MaskingGenerator::kSecret;
                            const std::string value = n == 0   ? secret + "1"
                                                      : n == 1 ? secret + "2 odrzucony"
                                                      : n == 2 ? "username=\"u\", response=\"" + secret + "3\""
                                                      : n == 3 ? g.value()
                                                               : "\n" + secret + "4";
                            const std::string framed =
                                n == 4 ? quote + text::trim_ascii(scheme) + value + quote : quote + scheme + value + quote;
                            const bool bracketed = opens_bracket(framed) || opens_bracket(value);
                            g.check(name + separator + framed + follower, !bracketed, follower);
                        }
    g.report();
}

// Generated JSON documents: members named with a key word at any depth, whatever their values,
// among members whose values must stay readable.
TEST(SupportMasking, GeneratedJsonDocuments) {
    MaskingGenerator g;
    const std::vector<std::string> secret_names = {"token", "accessToken", "client_secret", "apiKey", "api_key",
                                                   "Password", "hasło", "totp", "Authorization", "refreshTokens",
                                                   "passwd", "pwd", "passphrase", "credentials", "klucz", "SECRETKEY",
                                                   "HASŁOSMTP", "ＡＰＩ_ＫＥＹ"};
    const std::vector<std::string> plain_names = {"opis", "kwota", "pozycje", "nip", "referenceNumber", "status"};
    std::vector<std::string> readable;
    std::function<Record(int)> secret_value = [&](int depth) -> Record {
        switch (g.pick(depth > 3 ? 3 : 5)) {
            case 0: return g.value();
            case 1: return "linia\n" + g.value() + "\n}";
            case 2: return Record::array({1, g.value()});
            case 3: return Record{{"v", g.value()}, {"w", Record::array({secret_value(depth + 1)})}};
            default: return Record::array({Record{{"x", secret_value(depth + 1)}}});
        }
    };
    std::function<Record(int)> document = [&](int depth) -> Record {
        Record out = Record::object();
        for (std::size_t i = 0, n = 1 + g.pick(4); i < n; ++i) {
            if (g.pick(2)) {
                out[secret_names[g.pick(secret_names.size())] + std::to_string(i)] = secret_value(depth);
            } else if (g.pick(4) == 0) {
                // A secret's name as a text beside its value: {"name": ..., "value": ...}, or
                // [name, value] as headers are written.
                const std::string name = secret_names[g.pick(secret_names.size())];
                const Record pair = g.pick(2) ? Record{{g.pick(2) ? "name" : "Key", name}, {"value", secret_value(depth)}}
                                              : Record::array({name, secret_value(depth)});
                out[plain_names[g.pick(plain_names.size())] + std::to_string(i)] =
                    g.pick(2) ? pair : Record::array({pair});
            } else if (depth < 6 && g.pick(2)) {
                Record inner = document(depth + 1);
                out[plain_names[g.pick(plain_names.size())] + std::to_string(i)] =
                    g.pick(2) ? inner : Record::array({inner, "pozycja"});
            } else {
                readable.push_back("widoczne-" + std::to_string(readable.size()));
                out[plain_names[g.pick(plain_names.size())] + std::to_string(i)] = readable.back();
            }
        }
        return out;
    };
    for (int n = 0; n < 200; ++n) {
        readable.clear();
        const Record doc = g.pick(4) ? document(0) : Record::array({document(0), 7, document(0)});
        // Written as it is, indented, or with every non-ASCII character escaped.
        const std::size_t how = g.pick(3);
        const std::string text = how == 0 ? doc.dump() : how == 1 ? doc.dump(2) : doc.dump(-1, ' ', true);
        const std::string out = g.check(text, false, "");
        const std::string seed = " (seed " + std::to_string(MaskingGenerator::kSeed) + ")";
        for (const auto& r : readable) EXPECT_NE(out.find(r), std::string::npos) << r << " in " << out << seed;
        EXPECT_FALSE(try_parse_json(out).is_discarded()) << out << seed;
    }
    g.report();
}

TEST(SupportMasking, LongInputDoesNotExhaustTheStack) {
    const std::string value(2'000'000, 'x');
    const std::string quotes(100'000, '"');
    EXPECT_TRUE(sanitize_diagnostic_text(quotes + R"({"password": ")" + value + "\"}", 10'000'000) ==
                quotes + R"({"password": [UKRYTO])");
    EXPECT_TRUE(sanitize_diagnostic_text(R"({"password": ")" + value + "\"}", 10'000'000) ==
                R"({"password": "[UKRYTO]"})");
    EXPECT_TRUE(sanitize_diagnostic_text("password={" + value, 10'000'000) == "password=[UKRYTO]");
    EXPECT_TRUE(sanitize_diagnostic_text("https://host.example/a?" + value, 10'000'000) == "https://host.example/a?[UKRYTO]");
    const std::string deep = std::string(500, '[') + R"({"token": 1})" + std::string(500, ']');
    EXPECT_EQ(sanitize_diagnostic_text(deep, 10'000'000),
              std::string(500, '[') + R"({"token": "[UKRYTO]"})" + std::string(500, ']'));
}

TEST_F(ServiceServer, SupportReportCarriesNoSecrets) {
    const std::vector<std::string> secrets = {"tajnyToken123", "Sup3rHaslo", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
                                              "MIIEvQIBADANBg", "zapytanie=tajne", "gAAAAABlZ2V0X3Rva2VuX3dpdGhfZW5vdWdo"};
    Record report{{"nip", "5260001246"},
                  {"invoice_id", 7},
                  {"installation_id", "podrobiony"},
                  {"xml", "<Faktura/>"},
                  {"xml_content", "<Faktura/>"},
                  {"error_message", std::string("token=tajnyToken123\n") + std::string(5000, 'e')},
                  {"user_note", "moje hasło: password=\"Sup3rHaslo\""},
                  {"log_text", "Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln\n"
                               "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n"
                               "GET https://ksef.example/v2/x?zapytanie=tajne\n"
                               "klucz gAAAAABlZ2V0X3Rva2VuX3dpdGhfZW5vdWdo"}};
    const Record before = report;
    const Record answer = send_support_report(report, "klucz-1");
    EXPECT_EQ(report, before);
    EXPECT_EQ(answer["ticket_number"], "VELK-100001");

    const auto req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/support/reports");
    EXPECT_EQ(req.header("X-License-Api-Key"), "klucz-1");
    for (const auto& s : secrets) EXPECT_EQ(req.body.find(s), std::string::npos) << s;
    const Record sent = json::parse_exact(req.body);
    EXPECT_FALSE(sent.contains("xml"));
    EXPECT_FALSE(sent.contains("xml_content"));
    EXPECT_EQ(sent["installation_id"], installation_id());
    EXPECT_EQ(sent["computer_name"], platform::host_name());
    EXPECT_EQ(sent["error_message"].get<std::string>().size(), SUPPORT_ERROR_LIMIT);
    EXPECT_EQ(sent["invoice_id"], 7);

    // Missing texts are sent as empty ones.
    send_support_report(Record{{"nip", "5260001246"}}, "klucz-1");
    const Record minimal = json::parse_exact(server.requests().back().body);
    EXPECT_EQ(minimal["log_text"], "");
    EXPECT_EQ(minimal["error_message"], "");
}

// The secrets the program holds, planted in generated text with no key word around them: a
// company's KSeF token stored through the company profiles (whole and by its parts), its
// certificate password and service key, the SMTP password of the settings and the HTTP API's
// token, as written and JSON-escaped. None of them reaches the service server; the NIP part of
// the token stays.
class HeldSecretsReport : public ServiceServer {
protected:
    static constexpr std::uint32_t kSeed = 20261219;
    const std::string reference = "20261219-EC-2F1A9B7C3D-5E", nip = "nip-5260250274",
                      secret_part = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    const std::string token = reference + "|" + nip + "|" + secret_part;
    const std::string certificate_password = "Cert#Hasło-2026", service_key = "LIC-7Q2W9E-firma",
                      smtp_password = "smtp!Pa55-ł", api_token = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";

    void SetUp() override {
        ServiceServer::SetUp();
        SaveCompanyOptions o;
        o.name = "Alfa";
        o.nip = "5260250274";
        o.environment = "test";
        o.token = token;
        o.license_api_key = service_key;
        o.certificate_password = certificate_password;
        o.ensure_dirs = false;
        save_company(o);
        settings().set("smtp_password", smtp_password);
        std::filesystem::create_directories(sandbox / "data");
        std::ofstream(sandbox / "data/api_token") << api_token << "\n";
    }
    std::vector<std::string> planted() const {
        return {token, secret_part, reference, certificate_password, service_key, smtp_password, api_token};
    }
};

TEST_F(HeldSecretsReport, NoHeldSecretReachesTheServer) {
    std::mt19937 rng{kSeed};
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // No letter t, p, k or h: no key word can stand in the text, so only the values themselves
    // can hide what is planted.
    static const std::string alphabet = "abcdefgijlmnoqrsuvwxyz ABCDEFGIJLMNOQRSUVWXYZ 0123456789 \n\t:=,;.-_/\"'[]{}()";
    static const std::vector<std::string> polish = {"ą", "ę", "ł", "ó", "ś", "ż", " źle ", " błąd: "};
    const std::vector<std::string> secrets = planted();
    auto text = [&] {
        std::string out;
        for (std::size_t pieces = 1 + pick(12); pieces > 0; --pieces) {
            for (std::size_t n = pick(30); n > 0; --n)
                out += pick(8) ? std::string(1, alphabet[pick(alphabet.size())]) : polish[pick(polish.size())];
            std::string secret = secrets[pick(secrets.size())];
            if (pick(4) == 0) {
                secret = Record(secret).dump(-1, ' ', true);
                secret = secret.substr(1, secret.size() - 2);
            }
            out += pick(5) == 0 ? nip : secret;
        }
        return out;
    };
    std::size_t leaks = 0, nips = 0, kept_nips = 0;
    std::string first;
    for (int n = 0; n < 40; ++n) {
        const Record report{{"nip", "5260250274"},
                            {"log_text", text()},
                            {"error_message", text()},
                            {"user_note", text()},
                            {"error_type", text()}};
        auto count = [](const std::string& text, const std::string& what) {
            std::size_t n = 0;
            for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        // The NIPs planted alone, not those inside a whole token.
        for (const char* key : {"log_text", "user_note"})
            nips += count(report[key].get<std::string>(), nip) - count(report[key].get<std::string>(), token);
        send_support_report(report, "klucz-1");
        const Record sent = json::parse_exact(server.requests().back().body);
        for (const char* key : {"log_text", "error_message", "user_note", "error_type"}) {
            const std::string got = sent[key].get<std::string>();
            for (const std::string& secret : secrets) {
                std::string escaped = Record(secret).dump(-1, ' ', true);
                escaped = escaped.substr(1, escaped.size() - 2);
                if (got.find(secret) == std::string::npos && got.find(escaped) == std::string::npos) continue;
                if (++leaks == 1) first = std::string(key) + ": " + secret + " in " + testing::PrintToString(got);
            }
        }
        for (const char* key : {"log_text", "user_note"}) kept_nips += count(sent[key].get<std::string>(), nip);
    }
    EXPECT_EQ(leaks, 0u) << "seed " << kSeed << "; the first: " << first;
    // The NIP part of the token is no secret and stays readable.
    EXPECT_GT(nips, 0u);
    EXPECT_EQ(kept_nips, nips);
}

TEST_F(HeldSecretsReport, ShortValuesStayAndUnreadableDatabaseHidesTheFreeTexts) {
    // A value of fewer than four characters is not hidden by value.
    settings().set("smtp_password", "abc");
    send_support_report(Record{{"user_note", "abc abd"}}, "klucz-1");
    EXPECT_EQ(json::parse_exact(server.requests().back().body)["user_note"], "abc abd");
    // A database that cannot be read: its secrets cannot be looked for, so the free texts,
    // where one could stand, go as the mark; the rest of the report goes as given.
    std::ofstream(sandbox / "zepsuta.sqlite3") << std::string(8192, 'x');
    settings().set("database_path", (sandbox / "zepsuta.sqlite3").string());
    send_support_report(Record{{"nip", "5260250274"}, {"log_text", "x " + secret_part}, {"user_note", "notatka"},
                               {"error_message", "błąd"}},
                        "klucz-1");
    const Record sent = json::parse_exact(server.requests().back().body);
    EXPECT_EQ(sent["log_text"], "[UKRYTO]");
    EXPECT_EQ(sent["user_note"], "[UKRYTO]");
    EXPECT_EQ(sent["error_message"], "[UKRYTO]");
    EXPECT_EQ(sent["nip"], "5260250274");
}

TEST_F(ServiceServer, SupportReportTrustsTheDefaultStoreAndTheQsExchangeTheProgramsBundle) {
    const std::filesystem::path bundle = sandbox / "certs" / "velk_ca_bundle.pem";
    server.set_qs_config("5260001246", document("5260001246"));
    // Without the program's bundle: the report goes (SSL_CERT_FILE trusts the server), the QS
    // exchange says which file it lacks.
    std::filesystem::remove(bundle);
    EXPECT_EQ(send_support_report(Record{{"nip", "5260001246"}}, "klucz-1")["ticket_number"], "VELK-100001");
    EXPECT_EQ(test::message_of([&] { client.get_qs_config("5260001246", "klucz-1"); })
                  .rfind("Brak pliku certyfikatów CA programu: " + bundle.string(), 0),
              0u);
    // The server's CA in the program's bundle alone: the QS exchange goes, the report does not.
    server.install_ca_bundle(sandbox.root());
    test::TestCa stranger;
    test::ScopedEnv other_store("SSL_CERT_FILE", stranger.write_ca_file(sandbox / "other_store.pem").string());
    EXPECT_EQ(client.get_qs_config("5260001246", "klucz-1"), document("5260001246"));
    const std::string refused = test::message_of([] { send_support_report(Record{{"nip", "5260001246"}}, "klucz-1"); });
    EXPECT_NE(refused.find("Błąd połączenia szyfrowanego (TLS)"), std::string::npos) << refused;
}

TEST_F(ServiceServer, SupportReportRefusals) {
    auto send = [&] { send_support_report(Record{{"nip", "5260001246"}}, "klucz-1"); };
    server.script({.path = "/api/v1/support/reports", .status = 500, .body = ""});
    EXPECT_EQ(test::message_of(send), "Serwer zgłoszeń: 500");
    server.script({.path = "/api/v1/support/reports", .status = 422, .body = R"({"detail": "Brak NIP."})"});
    EXPECT_EQ(test::message_of(send), "Serwer zgłoszeń: Brak NIP.");
    server.script({.path = "/api/v1/support/reports", .status = 401, .body = "odmowa"});
    EXPECT_EQ(test::message_of(send), "Serwer zgłoszeń: odmowa");
    server.script({.path = "/api/v1/support/reports", .status = 301, .headers = {{"Location", "http://127.0.0.1:1/"}}});
    EXPECT_EQ(test::message_of(send), "Serwer zgłoszeń: 301");
    server.script({.path = "/api/v1/support/reports", .body = std::string(SERVICE_ANSWER_MAX_BYTES + 1, ' ')});
    EXPECT_EQ(test::message_of(send), "Serwer zgłoszeń: zbyt duża odpowiedź.");
    server.script({.path = "/api/v1/support/reports", .body = "nie JSON"});
    EXPECT_EQ(test::message_of(send).rfind("Niepoprawny JSON", 0), 0u);
}

}  // namespace
}  // namespace velk
