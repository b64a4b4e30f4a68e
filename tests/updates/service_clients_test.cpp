#include "app/companies/company_profiles.hpp"
#include "app/settings/installation_id.hpp"
#include "app/updates/service_config_client.hpp"
#include "app/updates/support_client.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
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

// A company's stored secret that does not decrypt cannot be looked for: with the key file
// removed, replaced by another key or broken, the free texts go as the mark, however plainly the
// token stands in them; the rest of the report goes as given.
TEST_F(HeldSecretsReport, KeyFileMissingReplacedOrBrokenHidesTheFreeTexts) {
    const std::filesystem::path key = sandbox / key_path();
    const std::string original = fs::read_file(key);
    const std::vector<std::pair<std::string, std::function<void()>>> spoils = {
        {"removed", [&] { std::filesystem::remove(key); }},
        {"replaced", [&] { fs::write_file_atomic(key, crypto::fernet_generate_key()); }},
        {"broken", [&] { fs::write_file_atomic(key, "to nie jest klucz"); }},
    };
    for (const auto& [what, spoil] : spoils) {
        spoil();
        send_support_report(Record{{"nip", "5260250274"},
                                   {"log_text", "[2026-12-19 08:00:01] auth / error\n{\"token\": \"x\"} " + token},
                                   {"user_note", "skopiowałem token tylko do połowy " + secret_part.substr(0, 16)},
                                   {"error_message", "błąd " + certificate_password}},
                            "klucz-1");
        const Record sent = json::parse_exact(server.requests().back().body);
        EXPECT_EQ(sent["log_text"], "[UKRYTO]") << what;
        EXPECT_EQ(sent["user_note"], "[UKRYTO]") << what;
        EXPECT_EQ(sent["error_message"], "[UKRYTO]") << what;
        EXPECT_EQ(sent["nip"], "5260250274") << what;
        fs::write_file_atomic(key, original);
    }
    // With the key back, the texts go masked by value.
    send_support_report(Record{{"user_note", "token " + token + " i " + text::to_upper_ascii(secret_part)}}, "klucz-1");
    EXPECT_EQ(json::parse_exact(server.requests().back().body)["user_note"], "token [UKRYTO] i [UKRYTO]");
    send_support_report(Record{{"user_note", "wklejam " + secret_part.substr(8, 16) + " oraz " + text::to_upper_ascii(secret_part)}}, "klucz-1");
    EXPECT_EQ(json::parse_exact(server.requests().back().body)["user_note"], "wklejam [UKRYTO] oraz [UKRYTO]");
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
