#include "app/companies/company_profiles.hpp"
#include "app/settings/installation_id.hpp"
#include "app/updates/service_config_client.hpp"
#include "app/updates/support_client.hpp"
#include "common/canonical_json.hpp"
#include "fakes/fake_service_server.hpp"
#include "platform/socket.hpp"
#include "platform/platform.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/loopback.hpp"
#include "support/test_keys.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

class ServiceServer : public ::testing::Test {
protected:
    test::FakeServiceServer server;
    test::AppSandbox sandbox{{{"LICENSE_SERVER_URL", server.base_url() + "//"}, {"LICENSE_TIMEOUT_SECONDS", "5"}}};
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
        // Only the secret is hidden, once: the key word, the separator, the white space around it
        // and every bracket of the text stay as written.
        {"password: abc123", "password: [UKRYTO]"},
        {"token=abc123 reszta", "token=[UKRYTO] reszta"},
        {"token = abc123, dalej", "token = [UKRYTO], dalej"},
        {"api key=abc", "api key=[UKRYTO]"},
        {"API-KEY: abc", "API-KEY: [UKRYTO]"},
        {"apikey=abc", "apikey=[UKRYTO]"},
        {"haslo=tajne totp=123456", "haslo=[UKRYTO] totp=[UKRYTO]"},
        {"Hasło: tajne HASŁO=x", "Hasło: [UKRYTO] HASŁO=[UKRYTO]"},
        {"authorization=abc", "authorization=[UKRYTO]"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [UKRYTO]"},
        {"Authorization: Basic amFuOnRham5l", "Authorization: Basic [UKRYTO]"},
        {"authorization:basic amFuOnRham5l, x", "authorization:basic [UKRYTO], x"},
        {"[token=abc] {secret: x}", "[token=[UKRYTO]] {secret: [UKRYTO]}"},
        {"{token=abc}", "{token=[UKRYTO]}"},
        {"token=[abc def]", "token=[UKRYTO]"},
        {"secret={abc}", "secret=[UKRYTO]"},
        {R"(token: "abc)", R"(token: "[UKRYTO])"},
        {"token = 'abc'", "token = '[UKRYTO]'"},
        {"password: [UKRYTO]", "password: [UKRYTO]"},
        {R"({"token": "abc", "x": 1})", R"({"token": "[UKRYTO]", "x": 1})"},
        {R"({"token":"abc"})", R"({"token":"[UKRYTO]"})"},
        // A quoted value is hidden up to its closing quote, spaces included.
        {R"({"password": "moje tajne haslo", "x": 1})", R"({"password": "[UKRYTO]", "x": 1})"},
        {R"('secret': 'a b\'c d')", R"('secret': '[UKRYTO]')"},
        // Whatever follows a key word and its separator is hidden to the end of its value, however
        // it begins: a JSON object or array whole (one level of nesting inside it too), and a
        // bracket or brace that does not close on its line up to the line end.
        {R"({"accessToken": {"token": "x"}})", R"({"accessToken": [UKRYTO]})"},
        {R"(password={"x": 1})", "password=[UKRYTO]"},
        {R"(secret={"a": {"b": 1}, "c": 2} koniec)", "secret=[UKRYTO] koniec"},
        {"token=[a, [b], c] dalej", "token=[UKRYTO] dalej"},
        {"password=[Sekret1", "password=[UKRYTO]"},
        {"password={Sekret1\nkoniec", "password=[UKRYTO]\nkoniec"},
        {R"(haslo: {"abc)", "haslo: [UKRYTO]"},
        // After "Authorization:" the credential is hidden whatever the scheme, in a header line
        // and in a JSON member alike.
        {"Authorization: ApiKey x", "Authorization: ApiKey [UKRYTO]"},
        {"authorization: DPoP eyJ0eXAiOiJkcG9w", "authorization: DPoP [UKRYTO]"},
        {R"({"Authorization": "ApiKey abc", "x": 1})", R"({"Authorization": "ApiKey [UKRYTO]", "x": 1})"},
        {R"({"Authorization": "abc"})", R"({"Authorization": "[UKRYTO]"})"},
        {"client_secret=xyz", "client_secret=[UKRYTO]"},
        {"tokens: abc", "tokens: abc"},
        {"wysłano BEARER abc.DEF_1~+/= dalej", "wysłano Bearer [UKRYTO] dalej"},
        {"GET https://ksef.example/v2/x?nip=1&a=2#frag koniec", "GET https://ksef.example/v2/x?[UKRYTO] koniec"},
        {"https://ksef.example/v2/x#frag", "https://ksef.example/v2/x"},
        {"https://ksef.example/v2/x?", "https://ksef.example/v2/x"},
        // Scheme in any case, user information hidden.
        {"HTTPS://ksef.example/a?q=1", "HTTPS://ksef.example/a?[UKRYTO]"},
        {"https://jan:tajne@host.example:8443/p", "https://[UKRYTO]@host.example:8443/p"},
        {"https://[::1/x", "[UKRYTO_ADRES]"},
        // Private keys, JWTs and Fernet tokens wherever they stand.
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

TEST(SupportMasking, LongInputDoesNotExhaustTheStack) {
    const std::string value(2'000'000, 'x');
    const std::string quotes(100'000, '"');
    EXPECT_TRUE(sanitize_diagnostic_text(quotes + R"({"password": ")" + value + "\"}", 10'000'000) ==
                quotes + R"({"password": "[UKRYTO]"})");
    EXPECT_TRUE(sanitize_diagnostic_text("https://host.example/a?" + value, 10'000'000) == "https://host.example/a?[UKRYTO]");
}

TEST_F(ServiceServer, SupportReportCarriesNoSecrets) {
    const std::vector<std::string> secrets = {"tajnyToken123", "Sup3rHaslo", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
                                              "MIIEvQIBADANBg", "zapytanie=tajne", "gAAAAABlZ2V0X3Rva2VuX3dpdGhfZW5vdWdo"};
    Record report{{"nip", "5260001246"},
                  {"invoice_id", 7},
                  {"installation_id", "podrobiony"},
                  {"xml", "<Faktura/>"},
                  {"xml_content", "<Faktura/>"},
                  {"error_message", std::string("token=tajnyToken123 ") + std::string(5000, 'e')},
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
