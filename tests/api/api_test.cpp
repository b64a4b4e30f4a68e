// The HTTP API served on a loop-back port and driven through the program's own HTTP client; the
// KSeF routes talk to the fake KSeF over HTTPS; a few tests start velk_ksef_api itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/register/invoice_register.hpp"
#include "platform/process.hpp"
#include "support/api_server.hpp"
#include "support/ksef_fixture.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace velk::test {
namespace {

std::string invoice_file(const std::string& number = "FV/1/2026") {
    std::string xml = read_text(source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    const std::string from = "<P_2>FV/12/2026</P_2>";
    xml.replace(xml.find(from), from.size(), "<P_2>" + number + "</P_2>");
    return xml;
}

const std::string kSessionRef = "20250625-SE-2D8E0C3A00-7A2D4C7E02-5B";

class ApiTest : public ::testing::Test {
protected:
    KsefWorld world;
    ApiServer api;

    long long upload(const std::string& number = "FV/1/2026") {
        auto r = api.upload("/invoices/upload?validate=false", "faktura.xml", invoice_file(number));
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["id"].get<long long>();
    }
};

TEST_F(ApiTest, RouteTableParametersAndErrorMapping) {
    struct Case {
        std::string method, target;
        std::optional<std::string> body;
        int status;
        std::string detail;  // "" = not checked; "-" = must have no detail
    };
    const std::vector<Case> cases = {
        {"GET", "/", std::nullopt, 200, ""},
        {"GET", "/no/such/path", std::nullopt, 404, ""},
        {"PUT", "/companies", "{}", 405, ""},
        {"DELETE", "/invoices/1", std::nullopt, 405, ""},
        {"GET", "/invoices/abc", std::nullopt, 422, ""},
        {"GET", "/invoices/upload", std::nullopt, 422, ""},
        {"GET", "/invoices/999", std::nullopt, 404, "Nie znaleziono faktury"},
        {"POST", "/companies", "{}", 400, "NIP musi mieć 10 cyfr"},
        {"POST", "/companies", "[1, 2]", 422, ""},
        {"POST", "/companies", R"({"id": 999, "name": "X", "nip": "5260250274"})", 400, "Nie znaleziono firmy"},
        {"POST", "/companies/999/activate", std::nullopt, 404, "Nie znaleziono aktywnej firmy"},
        // A second company with the same NIP fails in the database: no internal text in the answer.
        {"POST", "/companies", R"({"name": "Duplikat", "nip": "5265877635"})", 500, "-"},
        {"POST", "/ksef/auth/token/redeem", R"("token")", 422, ""},
        {"POST", "/ksef/auth/token/redeem", R"({"authentication_token": ""})", 400, "Brak authenticationToken"},
        {"GET", "/ksef/sessions/" + kSessionRef + "?access_token=", std::nullopt, 400, "Brak accessToken"},
        {"GET", "/ksef/sessions/" + kSessionRef, std::nullopt, 422, ""},
        {"GET", "/ksef/sessions/abc?access_token=x", std::nullopt, 422, ""},
        {"POST", "/ksef/send/999?access_token=x", std::nullopt, 500, "-"},
        {"POST", "/automation/process/999", std::nullopt, 404, "Nie znaleziono faktury"},
        {"POST", "/automation/process/1?poll_interval_seconds=nan", std::nullopt, 422, ""},
        {"POST", "/automation/process/1?poll_interval_seconds=-1", std::nullopt, 422, ""},
        {"POST", "/automation/process/1?poll_attempts=100000000", std::nullopt, 422, ""},
        {"POST", "/automation/process-all?limit=-5", std::nullopt, 422, ""},
        {"POST", "/automation/process-all?limit=0", std::nullopt, 200, ""},
        {"POST", "/downloads/all-from-period", R"({"date_from": "2025-03-01"})", 422, ""},
        {"POST", "/downloads/all-from-period", R"({"date_from": "2025-03-01", "date_to": "2025-03-31",
            "max_invoices": -1})", 422, ""},
        {"GET", "/downloads/999", std::nullopt, 404, "Nie znaleziono pobranej faktury"},
        {"GET", "/downloads", std::nullopt, 200, ""},
        {"POST", "/monitor/check-now?max_invoices=abc", std::nullopt, 422, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = api.call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        Record body = json_of(r);
        if (c.detail == "-") {
            EXPECT_FALSE(body.contains("detail")) << r.body;
        } else if (!c.detail.empty()) {
            EXPECT_EQ(text_of(body, "detail"), c.detail);
        }
    }
    // Nothing reached KSeF for the refused requests above.
    EXPECT_TRUE(world.fake.requests().empty());

    auto put = api.call("PUT", "/companies", "{}");
    EXPECT_EQ(put.header("Allow").value_or(""), "GET, POST");

    EXPECT_EQ(json_of(api.get("/automation/status")), parse_json(R"({"counts": {}, "latest": []})"));
    EXPECT_EQ(json_of(api.get("/reports/invoices"))["counts"],
              parse_json(R"({"total": 0, "sent": 0, "not_sent": 0, "upo": 0})"));
}

TEST_F(ApiTest, RequestsAboveTheSizeLimitsAre413) {
    std::string big = R"({"name": ")" + std::string(api::kMaxJsonBytes, 'x') + R"("})";
    EXPECT_EQ(api.post("/companies", big).status, 413);
    std::string huge(api::kMaxRequestBytes + 10, 'x');
    EXPECT_EQ(api.upload("/invoices/upload", "a.xml", huge).status, 413);
}

TEST_F(ApiTest, AccessNeedsTheTokenALoopbackHostAndNoOrigin) {
    auto no_token = api.call("GET", "/", std::nullopt, {}, "", false);
    EXPECT_EQ(no_token.status, 401);
    EXPECT_EQ(no_token.header("WWW-Authenticate").value_or(""), "Bearer");
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Authorization", "Bearer wrong"}}, "", false).status, 401);
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Authorization", std::string("Basic ") + kApiToken}}, "", false)
                  .status,
              401);
    auto foreign_host = api.call("GET", "/", std::nullopt, {{"Host", "evil.example:" + std::to_string(api.port())}});
    EXPECT_EQ(foreign_host.status, 403);
    EXPECT_FALSE(foreign_host.header("Access-Control-Allow-Origin"));
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Host", "127.0.0.1:1"}}).status, 403);
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Host", "localhost:" + std::to_string(api.port())}}).status, 200);
    auto origin = api.call("POST", "/companies/1/activate", std::nullopt, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(origin.status, 403);
    EXPECT_FALSE(origin.header("Access-Control-Allow-Origin"));
}

TEST_F(ApiTest, CompanyRecordsCarryNoSecretsAndAnUpdateKeepsWhatItDoesNotGive) {
    const long long id = world.company["id"].get<long long>();
    {
        auto conn = get_connection();
        conn.execute("UPDATE companies SET auth_method = 'certificate', automation_enabled = 0, "
                     "certificate_path = 'certs/a.crt' WHERE id = ?",
                     {id});
    }
    const Record before = get_company(id);
    auto r = api.post("/companies", R"({"id": )" + std::to_string(id) + R"(, "name": "Nowa nazwa"})");
    ASSERT_EQ(r.status, 200) << r.body;
    Record saved = json_of(r);
    EXPECT_EQ(text_of(saved, "name"), "Nowa nazwa");
    for (const char* secret : {"token_ciphertext", "certificate_password_ciphertext", "license_api_key_ciphertext"})
        EXPECT_FALSE(saved.contains(secret)) << secret;
    const Record after = get_company(id);
    for (const char* key : {"nip", "environment", "talveron_dir", "qs_dbf_path", "qs_cdx_path", "auth_method",
                            "automation_enabled", "certificate_path", "enabled", "token_ciphertext"})
        EXPECT_EQ(after[key], before[key]) << key;
    EXPECT_EQ(company_token(after), kWorldToken);

    auto list = json_of(api.get("/companies"));
    ASSERT_EQ(list["companies"].size(), 1u);
    EXPECT_FALSE(list["companies"][0].contains("token_ciphertext"));
    EXPECT_EQ(text_of(list["active"], "token_status"), "skonfigurowany");

    auto created = api.post("/companies", R"({"name": "Druga", "nip": "526-025-02-74"})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(text_of(json_of(created), "environment"), "test");
    EXPECT_FALSE(json_of(created).contains("token_ciphertext"));
}

TEST_F(ApiTest, UploadListsAndReports) {
    EXPECT_EQ(text_of(json_of(api.upload("/invoices/upload", "faktura.txt", "x")), "detail"), "Prześlij plik XML");
    EXPECT_EQ(api.upload("/invoices/upload", "faktura.xml.bak", "x").status, 400);
    auto r = api.upload("/invoices/upload?validate=false", "FAKTURA.XML", invoice_file());
    ASSERT_EQ(r.status, 200) << r.body;
    const long long id = json_of(r)["id"].get<long long>();
    EXPECT_EQ(json_of(api.get("/invoices")).size(), 1u);
    EXPECT_EQ(json_of(api.get("/invoices/" + std::to_string(id)))["id"], id);
    auto logs = json_of(api.get("/reports/invoices/" + std::to_string(id) + "/logs"));
    EXPECT_EQ(text_of(logs["logs"][0], "action"), "upload_xml");
    auto report = json_of(api.get("/reports/invoices"));
    EXPECT_EQ(report["counts"]["total"], 1);
    EXPECT_EQ(report["rows"][0]["sent"], false);
}

TEST_F(ApiTest, SendingInASessionRefusesAcceptedInvoicesAndLockedProductionAndLogsTheSend) {
    const long long id = upload();
    const long long company_id = world.company["id"].get<long long>();
    const std::string target = "/ksef/sessions/online/" + kSessionRef + "/send/" + std::to_string(id);

    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET ksef_number = '5265877635-20250625-0100A0B0C0D0-E1' WHERE id = ?", {id});
    }
    auto accepted = api.post(target, R"({"access_token": "x"})");
    EXPECT_EQ(accepted.status, 400);
    EXPECT_EQ(text_of(json_of(accepted), "detail"), "Faktura już przyjęta — pominięto ponowną wysyłkę");
    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET ksef_number = NULL WHERE id = ?", {id});
        conn.execute("UPDATE companies SET environment = 'prod', prod_send_confirmed = 0 WHERE id = ?", {company_id});
    }
    auto locked = api.post(target, R"({"access_token": "x"})");
    EXPECT_EQ(locked.status, 400);
    EXPECT_EQ(text_of(json_of(locked), "detail").rfind("PRODUKCJA ZABLOKOWANA: ", 0), 0u) << locked.body;
    EXPECT_TRUE(world.fake.requests().empty());
    {
        auto conn = get_connection();
        conn.execute("UPDATE companies SET environment = 'test' WHERE id = ?", {company_id});
    }

    // The whole road through the session routes.
    ASSERT_EQ(api.post("/ksef/security/save-public-key").status, 200);
    auto login = json_of(api.post("/ksef/auth/ksef-token"));
    const std::string reference = text_of(login["auth_response"], "referenceNumber");
    const std::string auth_token = text_of(login["auth_response"]["authenticationToken"], "token");
    ASSERT_FALSE(auth_token.empty()) << login.dump();
    auto status = api.get("/ksef/auth/status/" + reference + "?authentication_token=" + auth_token);
    ASSERT_EQ(status.status, 200) << status.body;
    auto redeemed = json_of(api.post("/ksef/auth/token/redeem", Record{{"authentication_token", auth_token}}.dump()));
    const std::string access = text_of(redeemed["accessToken"], "token");
    const Record token_body = {{"access_token", access}};
    auto opened = json_of(api.post("/ksef/sessions/online/open", token_body.dump()));
    const std::string session = text_of(opened["session"], "referenceNumber");
    auto sent = api.post("/ksef/sessions/online/" + session + "/send/" + std::to_string(id), token_body.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(world.fake.invoices().size(), 1u);
    auto logs = json_of(api.get("/reports/invoices/" + std::to_string(id) + "/logs"))["logs"];
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(text_of(logs[1], "action"), "api_send_invoice");
    EXPECT_NE(text_of(logs[1], "payload").find(session), std::string::npos);
    // The row names the submission, so neither the API nor a later inbox pass sends it again.
    const Record row = json_of(api.get("/invoices/" + std::to_string(id)));
    EXPECT_EQ(text_of(row, "status"), "sent");
    EXPECT_EQ(text_of(row, "ksef_session_reference"), session);
    EXPECT_FALSE(text_of(row, "ksef_reference").empty());
    auto again = api.post("/ksef/sessions/online/" + session + "/send/" + std::to_string(id), token_body.dump());
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(text_of(json_of(again), "detail").find("pominięto ponowną wysyłkę"), std::string::npos);
    EXPECT_EQ(world.fake.invoices().size(), 1u);
    EXPECT_EQ(api.post("/ksef/sessions/online/" + session + "/close", token_body.dump()).status, 200);
}

TEST_F(ApiTest, ACompanySwitchWaitsForALoginInFlight) {
    const Record second = world.sandbox.add_company("5260250274", {.token = "inny-token", .make_active = false});
    // The switch would otherwise fall between the challenge and the token login.
    ASSERT_EQ(api.post("/ksef/security/save-public-key").status, 200);
    ScriptedResponse slow;
    slow.method = "POST";
    slow.path = "/auth/ksef-token";
    slow.status = 202;
    slow.body = R"({"referenceNumber": "20250625-AU-2D8E0C3A00-7A2D4C7E02-5B", "authenticationToken": {"token": "t"}})";
    slow.delay_ms = 800;
    world.fake.script(slow);

    std::atomic<int> order{0};
    int login_done = 0, switch_done = 0;
    http::Response login, switched;
    std::thread first([&] {
        login = api.post("/ksef/auth/ksef-token");
        login_done = ++order;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (world.fake.requests_to("POST", "/auth/challenge").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread other([&] {
        switched = api.post("/companies/" + std::to_string(second["id"].get<long long>()) + "/activate");
        switch_done = ++order;
    });
    first.join();
    other.join();
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(switched.status, 200) << switched.body;
    EXPECT_LT(login_done, switch_done);
    auto token_logins = world.fake.requests_to("POST", "/auth/ksef-token");
    ASSERT_EQ(token_logins.size(), 1u);
    EXPECT_EQ(text_of(token_logins[0].json()["contextIdentifier"], "value"), kWorldNip);
    EXPECT_EQ(text_of(json_of(api.get("/"))["active_company"], "nip"), "5260250274");
}

TEST_F(ApiTest, PublishesTheRouteDescription) {
    auto r = api.get("/openapi.json");
    ASSERT_EQ(r.status, 200);
    Record doc = json_of(r);
    EXPECT_EQ(text_of(doc["info"], "title"), "KSeF QEV");
    EXPECT_EQ(text_of(doc["info"], "version"), "0.2.0");
    std::size_t operations = 0;
    for (const auto& [path, methods] : doc["paths"].items()) operations += methods.size();
    EXPECT_EQ(operations, 36u);
    EXPECT_EQ(text_of(doc["paths"]["/downloads/all-from-period"]["post"], "description"),
              "Wygodny tryb: pobiera wszystkie faktury z podanego zakresu dat i zapisuje XML-e.\n\n"
              "Domyślnie subject_type=Subject2, czyli typowo faktury zakupowe/otrzymane.");
    EXPECT_EQ(api.call("GET", "/openapi.json", std::nullopt, {}, "", false).status, 401);
}

// ------------------------------------------------------------------ the host program

struct HostProcess {
    TempDir dir;
    pid_t pid = -1;
    int port = unused_loopback_port();

    HostProcess() {
        std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
        const std::string program = (dir.path() / "velk_ksef_api").string();
        const std::string port_text = std::to_string(port);
        const std::string out = (dir.path() / "stdout.txt").string();
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HostProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    http::Response get(const std::string& target, bool with_token = true) {
        http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + target;
        if (with_token)
            r.headers.emplace_back("Authorization", "Bearer " + trim_token(read_text(dir.path() / "data" / "api_token")));
        return http::send(r);
    }
    static std::string trim_token(std::string t) {
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    bool wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(dir.path() / "data" / "api_token")) {
                try {
                    if (get("/", false).status == 401) return true;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST(ApiHost, ServesLoopbackWithAnOwnerOnlyTokenPrintedOnceAndStopsOnTerm) {
    HostProcess host;
    ASSERT_TRUE(host.wait_ready());
    const auto token_path = host.dir.path() / "data" / "api_token";
    struct stat st {};
    ASSERT_EQ(::stat(token_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string token = HostProcess::trim_token(read_text(token_path));
    EXPECT_EQ(token.size(), 64u);
    auto r = host.get("/");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_of(json_of(r), "name"), "KSeF QEV");
    EXPECT_EQ(host.get("/?authentication_token=secret-value", false).status, 401);

    ASSERT_EQ(::kill(host.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(host.pid, &status, 0), host.pid);
    host.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = read_text(host.dir.path() / "stdout.txt");
    EXPECT_NE(out.find(token), std::string::npos);
    // Query strings never reach the log.
    if (std::filesystem::exists(host.dir.path() / "data" / "velk_ksef_api.log")) {
        EXPECT_EQ(read_text(host.dir.path() / "data" / "velk_ksef_api.log").find("secret-value"), std::string::npos);
    }
}

TEST(ApiHost, AnotherAddressOnlyWithTls) {
    TempDir dir;
    std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
    auto out = platform::run_process({(dir.path() / "velk_ksef_api").string(), "--host", "0.0.0.0"}, dir.path(),
                                     std::chrono::seconds(60));
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_NE(out.stderr_bytes.find("TLS"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "api_token"));
}

}  // namespace
}  // namespace velk::test
