// The HTTP API served on a loop-back port and driven through the program's own HTTP client; the
// KSeF routes talk to the fake KSeF over HTTPS; a few tests start velk_ksef_api itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/register/invoice_register.hpp"
#include "app/settings/config.hpp"
#include "app/settings/engine_errors.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "support/api_server.hpp"
#include "support/child_program.hpp"
#include "support/child_world.hpp"
#include "support/ksef_fixture.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace velk::test {
namespace {

// Reads the valid fixture and swaps its invoice number for the given one, so that several uploads
// in a test differ. The fixture must keep exactly <P_2>FV/12/2026</P_2>: if the text is not found,
// replace gets npos and throws std::out_of_range.
std::string invoice_file(const std::string& number = "FV/1/2026") {
    std::string xml = read_text(source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    const std::string from = "<P_2>FV/12/2026</P_2>";
    xml.replace(xml.find(from), from.size(), "<P_2>" + number + "</P_2>");
    return xml;
}

// Has the form the session routes accept and 36 characters, the maxLength published for it. The
// fake KSeF has opened no such session, so it serves for requests that must be refused earlier.
const std::string kSessionRef = "20250625-SE-2D8E0C3A00-7A2D4C7E02-5B";

class ApiTest : public ::testing::Test {
protected:
    // Declared before api on purpose of order: members are built top down and destroyed bottom up,
    // so the server starts on a finished world and is gone before the world is.
    KsefWorld world;
    ApiServer api;

    // Stores one invoice without validating it and returns its id. The status is checked with
    // EXPECT because ASSERT returns without a value, which a function with a result cannot do;
    // when the upload failed, reading the id then throws and ends the test.
    long long upload(const std::string& number = "FV/1/2026") {
        auto r = api.upload("/invoices/upload?validate=false", "faktura.xml", invoice_file(number));
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["id"].get<long long>();
    }
};

// Runs one table of requests in order against one server and one database. The checks after the
// loop rely on the table leaving no invoice behind and causing no call to KSeF, so a case added
// here must do neither.
TEST_F(ApiTest, RouteTableParametersAndErrorMapping) {
    struct Case {
        std::string method, target;
        std::optional<std::string> body;
        int status;
        std::string detail;  // "" = not checked; "-" = must have no detail
    };
    // The statuses tell the stages of a request apart. A path nobody serves is 404, a known path
    // with another method is 405 and names the allowed ones, a value that does not parse or is out
    // of range is 422, and an id that parses but has no row is 404. So /invoices/abc gives 422 and
    // /invoices/999 gives 404, while GET /invoices/upload gives 422 because the word stands where
    // an id is expected.
    const std::vector<Case> cases = {
        {"GET", "/", std::nullopt, 200, ""},
        {"GET", "/no/such/path", std::nullopt, 404, "Nie ma takiej ścieżki w API (opis tras: GET /openapi.json)"},
        {"PUT", "/companies", "{}", 405, "Metoda PUT nie jest dozwolona dla tej ścieżki (dozwolone: GET, POST)"},
        {"DELETE", "/invoices/1", std::nullopt, 405, "Metoda DELETE nie jest dozwolona dla tej ścieżki (dozwolone: GET)"},
        {"POST", "/openapi.json", std::nullopt, 405, "Metoda POST nie jest dozwolona dla tej ścieżki (dozwolone: GET)"},
        {"GET", "/invoices/abc", std::nullopt, 422, ""},
        {"GET", "/invoices/upload", std::nullopt, 422, ""},
        {"GET", "/invoices/999", std::nullopt, 404, "Nie znaleziono faktury"},
        {"POST", "/companies", "{}", 400, "NIP musi mieć 10 cyfr"},
        {"POST", "/companies", "[1, 2]", 422, ""},
        {"POST", "/companies", R"({"id": 999, "name": "X", "nip": "5260250274"})", 400, "Nie znaleziono firmy"},
        {"POST", "/companies/999/activate", std::nullopt, 404, "Nie znaleziono aktywnej firmy"},
        // A second company with the same NIP is refused before anything is written.
        {"POST", "/companies", R"({"name": "Duplikat", "nip": "526-587-76-35"})", 409,
         "Firma o NIP 5265877635 już istnieje"},
        {"POST", "/ksef/auth/token/redeem", R"("token")", 422, ""},
        {"POST", "/ksef/auth/token/redeem", R"({"authentication_token": ""})", 400, "Brak authenticationToken"},
        {"GET", "/ksef/sessions/" + kSessionRef + "?access_token=", std::nullopt, 400, "Brak accessToken"},
        {"GET", "/ksef/sessions/" + kSessionRef, std::nullopt, 422, ""},
        {"GET", "/ksef/sessions/abc?access_token=x", std::nullopt, 422, ""},
        {"POST", "/ksef/send/999?access_token=x", std::nullopt, 404, "Nie znaleziono faktury"},
        {"POST", "/ksef/send/0?access_token=x", std::nullopt, 404, "Nie znaleziono faktury"},
        {"POST", "/ksef/send/-3?access_token=x", std::nullopt, 404, "Nie znaleziono faktury"},
        {"GET", "/reports/invoices/999/logs", std::nullopt, 404, "Nie znaleziono faktury"},
        {"GET", "/reports/invoices/0/logs", std::nullopt, 404, "Nie znaleziono faktury"},
        {"GET", "/reports/invoices/-1/logs", std::nullopt, 404, "Nie znaleziono faktury"},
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

    // The same list of methods that the detail text names must also be in the Allow header, where
    // HTTP clients look for it.
    auto put = api.call("PUT", "/companies", "{}");
    EXPECT_EQ(put.header("Allow").value_or(""), "GET, POST");

    // Still empty after the whole table: the one processing call that was accepted had limit=0,
    // and the refused ones stored nothing.
    EXPECT_EQ(json_of(api.get("/automation/status")), parse_json(R"({"counts": {}, "latest": []})"));
    EXPECT_EQ(json_of(api.get("/reports/invoices"))["counts"],
              parse_json(R"({"total": 0, "sent": 0, "not_sent": 0, "upo": 0})"));

    // A failure no route answers for (the register's table gone): one Polish sentence, the
    // database's own text only in the log.
    get_connection().execute("ALTER TABLE invoices RENAME TO invoices_elsewhere");
    // The table was renamed through the test's own connection, so the route's query fails in the
    // database itself, past every check of the request.
    auto failed = api.get("/automation/status");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(json_of(failed), parse_json(R"({"detail": "Wewnętrzny błąd serwera. Przyczynę zapisano w dzienniku programu."})"))
        << failed.body;
}

TEST_F(ApiTest, RequestsAboveTheSizeLimitsAre413) {
    // The letters alone fill the JSON limit; the 10 characters before them and the 2 after them
    // put the body 12 bytes above it.
    std::string big = R"({"name": ")" + std::string(api::kMaxJsonBytes, 'x') + R"("})";
    EXPECT_EQ(api.post("/companies", big).status, 413);
    // Ten bytes above the limit of a whole request, before any framing of the upload is counted.
    std::string huge(api::kMaxRequestBytes + 10, 'x');
    EXPECT_EQ(api.upload("/invoices/upload", "a.xml", huge).status, 413);
}

// Three conditions are tried one at a time: the token, the Host header and the Origin header. In
// the later steps the token is right, so a 403 can only come from the header under test.
TEST_F(ApiTest, AccessNeedsTheTokenALoopbackHostAndNoOrigin) {
    // The last argument, false, keeps the helper from adding the right token, so the server sees
    // what the headers give and nothing more.
    auto no_token = api.call("GET", "/", std::nullopt, {}, "", false);
    EXPECT_EQ(no_token.status, 401);
    EXPECT_EQ(no_token.header("WWW-Authenticate").value_or(""), "Bearer");
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Authorization", "Bearer wrong"}}, "", false).status, 401);
    // The right token under the wrong scheme does not count: the header must say Bearer.
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Authorization", std::string("Basic ") + kApiToken}}, "", false)
                  .status,
              401);
    auto foreign_host = api.call("GET", "/", std::nullopt, {{"Host", "evil.example:" + std::to_string(api.port())}});
    EXPECT_EQ(foreign_host.status, 403);
    // Without this header a browser does not let a page of another origin read the answer, so not
    // even the refusal is readable there.
    EXPECT_FALSE(foreign_host.header("Access-Control-Allow-Origin"));
    // The address is right and the port is not: both parts of Host are compared with the server's
    // own.
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Host", "127.0.0.1:1"}}).status, 403);
    EXPECT_EQ(api.call("GET", "/", std::nullopt, {{"Host", "localhost:" + std::to_string(api.port())}}).status, 200);
    // Browsers add Origin to a cross-site POST, so a request carrying a foreign one is refused
    // although its token and Host are right.
    auto origin = api.call("POST", "/companies/1/activate", std::nullopt, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(origin.status, 403);
    EXPECT_FALSE(origin.header("Access-Control-Allow-Origin"));
}

TEST_F(ApiTest, CompanyRecordsCarryNoSecretsAndAnUpdateKeepsWhatItDoesNotGive) {
    const long long id = world.company["id"].get<long long>();
    {
        auto conn = get_connection();
        // Gives columns that the request below does not mention values of their own, so that a
        // save which fell back to defaults or blanks would show up in the comparison.
        conn.execute("UPDATE companies SET auth_method = 'certificate', automation_enabled = 0, "
                     "certificate_path = 'certs/a.crt' WHERE id = ?",
                     {id});
    }
    const Record before = get_company(id);
    auto r = api.post("/companies", R"({"id": )" + std::to_string(id) + R"(, "name": "Nowa nazwa"})");
    ASSERT_EQ(r.status, 200) << r.body;
    Record saved = json_of(r);
    EXPECT_EQ(text_of(saved, "name"), "Nowa nazwa");
    // The answer is built from the company's row, which holds these columns, so they have to be
    // taken out before it is sent. The loop checks that not even an encrypted secret leaves.
    for (const char* secret : {"token_ciphertext", "certificate_password_ciphertext", "license_api_key_ciphertext"})
        EXPECT_FALSE(saved.contains(secret)) << secret;
    // Read from the database and not from the answer, which does not show everything. Only the
    // name was in the request, so the columns compared here must be as they were.
    const Record after = get_company(id);
    for (const char* key : {"nip", "environment", "talveron_dir", "qs_dbf_path", "qs_cdx_path", "auth_method",
                            "automation_enabled", "certificate_path", "enabled", "token_ciphertext"})
        EXPECT_EQ(after[key], before[key]) << key;
    // The stored token still decrypts to the one the world was set up with, so the update did not
    // encrypt it anew from an empty value.
    EXPECT_EQ(company_token(after), kWorldToken);

    auto list = json_of(api.get("/companies"));
    // One company: a request with an id changes that row and does not add another.
    ASSERT_EQ(list["companies"].size(), 1u);
    EXPECT_FALSE(list["companies"][0].contains("token_ciphertext"));
    // The client learns that a token is stored from this word, since the token itself is withheld.
    EXPECT_EQ(text_of(list["active"], "token_status"), "skonfigurowany");

    auto created = api.post("/companies", R"({"name": "Druga", "nip": "526-025-02-74"})");
    ASSERT_EQ(created.status, 200) << created.body;
    // No environment was given, so the new company starts in test and not in production.
    EXPECT_EQ(text_of(json_of(created), "environment"), "test");
    EXPECT_FALSE(json_of(created).contains("token_ciphertext"));
}

TEST_F(ApiTest, AChangeOfEnvironmentClearsTheStoredCredentialsAndLocksProductionAgain) {
    const long long id = world.company["id"].get<long long>();
    {
        auto conn = get_connection();
        // Starts from a production company with sending confirmed and certificate login, so that
        // each field expected to be blank later really holds something to clear.
        conn.execute("UPDATE companies SET environment = 'prod', prod_send_confirmed = 1, auth_method = 'certificate', "
                     "certificate_path = 'certs/a.crt', private_key_path = 'certs/a.key', "
                     "certificate_environment = 'prod', certificate_password_ciphertext = ? WHERE id = ?",
                     {encrypt_secret("haslo"), id});
    }
    // Names only the new environment. Credentials and the confirmation belong to the environment
    // they were given for, so the change from prod to demo must drop them without being asked.
    auto r = api.post("/companies", R"({"id": )" + std::to_string(id) + R"(, "environment": "demo"})");
    ASSERT_EQ(r.status, 200) << r.body;
    Record after = get_company(id);
    EXPECT_EQ(text_of(after, "environment"), "demo");
    for (const char* key : {"certificate_path", "private_key_path", "certificate_environment"})
        EXPECT_EQ(text_of(after, key), "") << key;
    // This token came from the world's setup and was never touched above, so the clearing covers
    // the token as well as the certificate.
    EXPECT_EQ(company_token(after), "");
    EXPECT_EQ(company_certificate_password(after), "");
    EXPECT_EQ(after["prod_send_confirmed"], 0);
    // The answer must show the row as it is after the clearing, not as it was read before.
    EXPECT_EQ(text_of(json_of(r), "certificate_path"), "");

    // Back in production: only what the request gives is there, and sending stays locked.
    r = api.post("/companies", R"({"id": )" + std::to_string(id) + R"(, "environment": "prod", "token": "nowy-token"})");
    ASSERT_EQ(r.status, 200) << r.body;
    after = get_company(id);
    EXPECT_EQ(company_token(after), "nowy-token");
    EXPECT_EQ(text_of(after, "certificate_path"), "");
    // The confirmation given before the switch does not come back with the environment: going from
    // prod to demo and back leaves 0.
    EXPECT_EQ(after["prod_send_confirmed"], 0);
}

// The company is stored before its working folders are made: a folder that cannot be made is
// answered as such, with the stored company, never as a bare server error.
TEST_F(ApiTest, ACompanyStoredWithoutItsFoldersIsAnsweredAsStored) {
    // Looking at any folder under this TALVERON folder fails: its KSEF is a link to itself.
    const std::filesystem::path folder = world.sandbox.root() / "erp" / "petla";
    std::filesystem::create_directories(folder);
    // The target is relative and is looked up beside the link, so the link leads to itself.
    // Following it fails with ELOOP, which system_error_text words as "za dużo dowiązań w
    // ścieżce". Unlike a folder without permissions, it stops root too.
    std::filesystem::create_directory_symlink("KSEF", folder / "KSEF");
    // Ends with a slash: the folder named in the message lies below KSEF, and which of them is
    // tried first is left open.
    const std::string reason = "Nie można utworzyć folderu " + (folder / "KSEF").string() + "/";
    // Checks what creating, updating and activating have in common: status 409, a detail that
    // begins with what was done and goes on with the folder that failed, and the stored company
    // without its token. Returns that company's id, or 0 when the answer carries none.
    auto check = [&](const http::Response& r, const std::string& starts_with) -> long long {
        EXPECT_EQ(r.status, 409) << r.body;
        const Record body = json_of(r);
        const std::string detail = text_of(body, "detail");
        EXPECT_EQ(detail.rfind(starts_with, 0), 0u) << detail;
        EXPECT_NE(detail.find(", ale nie udało się utworzyć jej folderów roboczych. " + reason), std::string::npos)
            << detail;
        EXPECT_NE(detail.find(": za dużo dowiązań w ścieżce"), std::string::npos) << detail;
        const Record company = body.value("company", Record::object());
        EXPECT_FALSE(company.contains("token_ciphertext"));
        return company.value("id", 0LL);
    };

    auto created = api.post("/companies", Record{{"name", "Pętla"}, {"nip", "5260250274"},
                                                 {"talveron_dir", folder.string()}}.dump());
    const long long id = check(created, "Firma „Pętla” (NIP 5260250274, id ");
    // The rest of the test works on this company, so it stops here when the answer named none.
    ASSERT_NE(id, 0);
    EXPECT_EQ(text_of(get_company(id), "talveron_dir"), folder.string());

    // An update, here of the environment, is stored too: the answer says so.
    const long long world_id = world.company["id"].get<long long>();
    auto updated = api.post("/companies", Record{{"id", world_id}, {"environment", "demo"},
                                                 {"talveron_dir", folder.string()}}.dump());
    EXPECT_EQ(check(updated, "Zmiany firmy „"), world_id);
    EXPECT_EQ(text_of(get_company(world_id), "environment"), "demo");
    // The change of environment was carried out in full, with the clearing of the token, although
    // the answer was 409.
    EXPECT_EQ(company_token(get_company(world_id)), "");

    auto activated = api.post("/companies/" + std::to_string(id) + "/activate");
    EXPECT_EQ(check(activated, "Firma „Pętla” (NIP 5260250274, id " + std::to_string(id) + ") jest teraz aktywna"), id);
    // The switch itself was kept: only the making of the folders failed, and that came after it.
    EXPECT_EQ((*get_active_company())["id"], id);

    // The folder mended, the company's next save is an update that makes its folders.
    std::filesystem::remove(folder / "KSEF");
    // Sends the folder that is already stored. With the link gone the save makes the folders, so a
    // repeated save is how the client recovers.
    auto mended = api.post("/companies", Record{{"id", id}, {"talveron_dir", folder.string()}}.dump());
    ASSERT_EQ(mended.status, 200) << mended.body;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "KSEF" / "inbox"));
    // The world's company and this one: the answers with 409 did not lead to a second row for
    // either.
    EXPECT_EQ(list_companies(false).size(), 2u);

    // The route description says what 409 means here.
    const Record doc = json_of(api.get("/openapi.json"));
    // Each description must contain the word for what has happened in spite of the 409: "zapisana"
    // (stored) for saving, "aktywna" (active) for activating. Without it a client could take 409
    // for a refusal and send the company again.
    for (const auto& [path, word] : {std::pair<std::string, std::string>{"/companies", "zapisana"},
                                     {"/companies/{company_id}/activate", "aktywna"}})
        EXPECT_NE(text_of(doc["paths"][path]["post"]["responses"]["409"], "description").find(word),
                  std::string::npos)
            << path;
}

TEST_F(ApiTest, UploadListsAndReports) {
    // The file's name decides, before its content is looked at. "faktura.txt" and
    // "faktura.xml.bak" are refused and "FAKTURA.XML" is taken, so the ending must be .xml at the
    // very end, in either case.
    EXPECT_EQ(text_of(json_of(api.upload("/invoices/upload", "faktura.txt", "x")), "detail"), "Prześlij plik XML");
    EXPECT_EQ(api.upload("/invoices/upload", "faktura.xml.bak", "x").status, 400);
    auto r = api.upload("/invoices/upload?validate=false", "FAKTURA.XML", invoice_file());
    ASSERT_EQ(r.status, 200) << r.body;
    const long long id = json_of(r)["id"].get<long long>();
    // The uploaded invoice must appear in the list, by its id, in its log and in the report, each
    // served by a route of its own.
    EXPECT_EQ(json_of(api.get("/invoices")).size(), 1u);
    EXPECT_EQ(json_of(api.get("/invoices/" + std::to_string(id)))["id"], id);
    auto logs = json_of(api.get("/reports/invoices/" + std::to_string(id) + "/logs"));
    EXPECT_EQ(text_of(logs["logs"][0], "action"), "upload_xml");
    auto report = json_of(api.get("/reports/invoices"));
    EXPECT_EQ(report["counts"]["total"], 1);
    // Uploading only registers the invoice; it counts as sent only after a submission.
    EXPECT_EQ(report["rows"][0]["sent"], false);
}

// The register and the company's working folders on a disk that fills up: a failure the program
// says in Polish (the disk is full) reaches the client as it is, with the status of its route.
TEST(ApiOnAFullDisk, TheClientReadsThePolishReasonInDetail) {
    // A plain TEST, not the fixture: the world is built inside the child process, on its small
    // disk. Only one string comes back, so all results travel as text: the two answers as JSON, or
    // a line such as "first upload: ..." or "world: ..." when the child did not get that far.
    TempDir dir;
    const std::filesystem::path disk = dir / "dysk";
    std::filesystem::create_directories(disk);
    const std::string report = report_from_child(small_disk(disk, 0, "2m"), [&]() -> std::string {
        try {
            KsefWorld world;
            // The order matters: the settings must name the database on the small disk before
            // init_db makes it, the company needs the finished database, and the server starts
            // last.
            world.sandbox.reload_settings({{"DATABASE_PATH", (disk / "ksef_qev.sqlite3").string()}});
            init_db();
            world.sandbox.add_company(kWorldNip,
                                      {.token = kWorldToken, .talveron_dir = (disk / "erp").string()});
            ApiServer api;
            // Done while there is still room, because the processing route below needs an invoice
            // that exists; with an unknown id it would answer 404 and never touch the disk.
            auto first = api.upload("/invoices/upload?validate=false", "faktura.xml", invoice_file("FV/1/2026"));
            if (first.status != 200) return "first upload: " + std::to_string(first.status) + " " + first.body;
            const std::string id = std::to_string(json_of(first)["id"].get<long long>());
            // From here on writes to the disk are expected to fail. The id was taken out of the
            // answer before this.
            fill_disk(disk);
            Record answers = Record::object();
            // Both requests are made while this list is built, and a braced list is evaluated from
            // left to right, so the upload runs before the processing.
            for (const auto& [name, r] :
                 {std::pair{"upload", api.upload("/invoices/upload?validate=false", "faktura.xml", invoice_file("FV/2/2026"))},
                  std::pair{"process", api.post("/automation/process/" + id + "?poll_interval_seconds=0")}})
                answers[name] = Record{{"status", r.status}, {"body", try_parse_json(r.body)}};
            return answers.dump();
        } catch (...) {
            return "world: " + current_error_text();
        }
    });
    ASSERT_EQ(report.rfind("setup: ", 0), std::string::npos) << "the test could not make its small disk: " << report;
    const Record answers = try_parse_json(report);
    // A report that is not the JSON of the two answers stops the test here and is shown as it
    // came.
    ASSERT_TRUE(answers.is_object()) << report;
    for (const char* route : {"upload", "process"}) {
        SCOPED_TRACE(route);
        const Record& answer = answers[route];
        // The status is the route's: neither answers for a database or file-system failure (500);
        // the automation's own error (one that says the disk is full) is 400 on its route.
        if (std::string(route) == "upload") EXPECT_EQ(answer["status"], 500) << answer.dump();
        else EXPECT_TRUE(answer["status"] == 500 || answer["status"] == 400) << answer.dump();
        const std::string detail = text_of(answer["body"], "detail");
        // Only this fragment is sought, so the words around it are free; "brak miejsca na dysku",
        // the reason given for ENOSPC, contains it.
        EXPECT_NE(detail.find("miejsca na dysku"), std::string::npos) << detail;
        // The user must also learn which disk is full, so a path on it has to be part of the
        // sentence.
        EXPECT_NE(detail.find(disk.string()), std::string::npos) << detail;
        // The general sentence for unforeseen failures would hide the reason, which the user can
        // do something about here.
        EXPECT_EQ(detail.find("Wewnętrzny błąd serwera"), std::string::npos) << detail;
        // Neither the library's words nor the private name a file is written under.
        for (const char* foreign : {"database or disk is full", "No space left", "SQLITE", ".tmp-"})
            EXPECT_EQ(detail.find(foreign), std::string::npos) << detail;
    }
}

// Counts the folders at every depth below dir. A dir that does not exist counts as 0, where the
// iterator alone would throw, so the counts before and after a request can be compared even when
// nothing has been made yet.
std::size_t folders_under(const std::filesystem::path& dir) {
    std::size_t n = 0;
    if (std::filesystem::exists(dir))
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
    return n;
}

TEST_F(ApiTest, ACompanyMadeThroughTheApiCanBeUsedThroughTheApi) {
    {
        auto conn = get_connection();
        // Disabling the world's only company leaves none to be active, the state a user is in
        // before adding the first one.
        conn.execute("UPDATE companies SET enabled = 0");
    }
    // No company yet: every route that needs one says so with 409, and nothing is written.
    const std::vector<std::pair<std::string, std::string>> need_company = {
        {"GET", "/invoices"},
        {"GET", "/reports/invoices"},
        {"GET", "/automation/status"},
        {"GET", "/monitor/notifications"},
        {"POST", "/ksef/auth/challenge"},
        {"POST", "/automation/process-all"},
        {"POST", "/automation/process-inbox"},
        {"POST", "/downloads/by-ksef-number"},
    };
    for (const auto& [method, target] : need_company) {
        SCOPED_TRACE(method + " " + target);
        // Each POST gets the same body with a well-formed KSeF number. Without it the download
        // route would answer 422 for the number and never come to the missing company.
        auto r = api.call(method, target,
                          method == "POST" ? std::optional<std::string>(
                                                 R"({"ksef_number": "5265877635-20250826-0100001AF629-AF"})")
                                           : std::nullopt);
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(text_of(json_of(r), "detail"),
                  "Brak profilu firmy. Dodaj firmę i token KSeF. Firmę dodaje POST /companies, a aktywną czyni "
                  "POST /companies/{company_id}/activate.");
    }
    // Processing the inbox was among the calls above; without a company it must not make an inbox
    // straight under the sandbox root.
    EXPECT_FALSE(std::filesystem::exists(world.sandbox.root() / "inbox"));
    auto upload_without = api.upload("/invoices/upload", "faktura.xml", invoice_file());
    EXPECT_EQ(upload_without.status, 409) << upload_without.body;
    // The start page answers even without a company, so a client can find out there that none is
    // configured.
    EXPECT_EQ(json_of(api.get("/"))["active_company"], parse_json(R"({"configured": false})"));

    // A company without its TALVERON folder: the routes that work in its folders name the field.
    auto created = api.post("/companies", R"({"name": "Nowa", "nip": "5260250274"})");
    // A company can be stored, and below also activated, without its folder. The lack shows only
    // on the routes that need the folder.
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = std::to_string(json_of(created)["id"].get<long long>());
    ASSERT_EQ(api.post("/companies/" + id + "/activate").status, 200);
    for (const std::string target : {"/", "/companies"}) {
        auto r = api.get(target);
        EXPECT_EQ(r.status, 409) << target << " " << r.body;
        EXPECT_NE(text_of(json_of(r), "detail").find("talveron_dir"), std::string::npos) << r.body;
    }
    auto upload_no_folder = api.upload("/invoices/upload", "faktura.xml", invoice_file());
    EXPECT_EQ(upload_no_folder.status, 409) << upload_no_folder.body;
    EXPECT_NE(text_of(json_of(upload_no_folder), "detail").find("talveron_dir"), std::string::npos);

    // The folder is checked before anything is saved.
    const auto folder = world.sandbox.root() / "erp" / "nowa";
    // Three wrong values of different kinds: a relative path, an absolute path to a folder that
    // does not exist, and a number in place of text.
    for (const Record& bad : {Record("erp/nowa"), Record((folder / "brak").string()), Record(12)}) {
        auto r = api.post("/companies", Record{{"id", std::stoll(id)}, {"talveron_dir", bad}}.dump());
        EXPECT_EQ(r.status, 422) << bad.dump() << " " << r.body;
    }
    // Still blank, so none of the three refused values was stored first and checked afterwards.
    EXPECT_EQ(text_of(get_company(std::stoll(id)), "talveron_dir"), "");

    // The folder is made only now: the company's TALVERON folder has to exist before it can be
    // saved, while the KSEF folders below it are the program's to make.
    std::filesystem::create_directories(folder);
    auto saved = api.post("/companies", Record{{"id", std::stoll(id)}, {"talveron_dir", folder.string()}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(text_of(json_of(saved), "talveron_dir"), folder.string());
    // The update named the id and the folder alone, and the name was kept.
    EXPECT_EQ(text_of(json_of(saved), "name"), "Nowa");
    auto root = api.get("/");
    ASSERT_EQ(root.status, 200) << root.body;
    // The working folders are derived from the company's own folder: for <folder> the inbox is
    // <folder>/KSEF/inbox.
    EXPECT_EQ(text_of(json_of(root)["active_company"]["paths"], "inbox"), (folder / "KSEF" / "inbox").string());
    auto uploaded = api.upload("/invoices/upload?validate=false", "faktura.xml", invoice_file());
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(text_of(json_of(uploaded), "status"), "uploaded") << uploaded.body;
    EXPECT_EQ(json_of(api.get("/invoices")).size(), 1u);

    // A new company may carry its folder from the start.
    auto third = api.post("/companies",
                          Record{{"name", "Trzecia"}, {"nip", "7740001454"}, {"talveron_dir", folder.string()}}.dump());
    ASSERT_EQ(third.status, 200) << third.body;
    // The path of QS.DBF was not in the request; it is filled in from the folder given.
    EXPECT_EQ(text_of(json_of(third), "qs_dbf_path"), (folder / "QS.DBF").string());
}

TEST_F(ApiTest, AnUploadWithAnOverlongFileNameIsRefusedAndLeavesNoFolder) {
    // Counted before the request, because the company's setup may already have made folders here;
    // only the difference says something.
    const auto invoices = std::filesystem::path(text_of(company_paths(world.company), "invoices"));
    const std::size_t before = folders_under(invoices);
    // The name has 304 bytes, more than the 255 that common Linux file systems allow for one name,
    // so a file could not be stored under it.
    auto r = api.upload("/invoices/upload", std::string(300, 'a') + ".xml", invoice_file());
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_FALSE(text_of(json_of(r), "detail").empty());
    // A folder made for the invoice before its file was refused would show as one more.
    EXPECT_EQ(folders_under(invoices), before);
    EXPECT_TRUE(json_of(api.get("/invoices")).empty());
}

TEST_F(ApiTest, KsefNumbersAndDatesAreCheckedBeforeKsefIsCalled) {
    // Each entry breaks the number in a different way: empty, characters that would change a path
    // or an address, a line break that could start a new header, a wrong check sum, lower-case
    // letters, and sheer length. The accepted number at the end of the test is the same as the
    // sixth with AF in place of AE, so there the check sum alone decides.
    const std::vector<std::string> numbers = {
        "",
        "../../../etc/passwd",
        "5265877635/x",
        "5265877635-20250826-0100001AF629-A?",
        "5265877635-20250826-0100001AF629-AF\r\nX: y",
        "5265877635-20250826-0100001AF629-AE",   // wrong check sum
        "5265877635-20250826-0100001af629-AF",   // lower case
        std::string(100000, '1'),
    };
    for (const std::string& number : numbers) {
        // Cut to 40 characters, or the number with 100000 digits would flood the test's output.
        SCOPED_TRACE(number.substr(0, 40));
        auto r = api.post("/downloads/by-ksef-number", Record{{"ksef_number", number}}.dump());
        EXPECT_EQ(r.status, 422) << r.body.substr(0, 300);
        EXPECT_FALSE(text_of(json_of(r), "detail").empty());
    }
    // In turn: no date at all, a day February does not have, an end before the start, an end one
    // second before the start on the same day, a thirteenth month, and hour 25. The fourth shows
    // that times are compared, not only days.
    const std::vector<std::pair<std::string, std::string>> periods = {
        {"yesterday", "2025-03-31"},
        {"2026-02-30", "2026-03-01"},
        {"2025-03-31", "2025-03-01"},
        {"2025-03-01T10:00:00+01:00", "2025-03-01T09:59:59+01:00"},
        {"2025-03-01", "2025-13-01"},
        {"2025-03-01T25:00:00+01:00", "2025-03-02"},
    };
    for (const auto& [from, to] : periods) {
        SCOPED_TRACE(from + " .. " + to);
        auto r = api.post("/downloads/all-from-period", Record{{"date_from", from}, {"date_to", to}}.dump());
        EXPECT_EQ(r.status, 422) << r.body;
        // In a query string a plus sign reads as a space, so periods with a time and an offset
        // such as +01:00 are tried only in the JSON body above.
        if (from.find('T') == std::string::npos) {
            auto m = api.post("/monitor/check-now?send_email=false&date_from=" + from + "&date_to=" + to);
            EXPECT_EQ(m.status, 422) << m.body;
        }
    }
    // Without an end the period ends today.
    EXPECT_EQ(api.post("/monitor/check-now?date_from=2999-01-01").status, 422);
    // The digits form a real date, but the dashes are missing, and that form is refused.
    EXPECT_EQ(api.post("/monitor/check-now?date_from=20250301").status, 422);
    EXPECT_TRUE(world.fake.requests().empty());

    // A number of the right form goes to KSeF.
    auto real = api.post("/downloads/by-ksef-number", R"({"ksef_number": "5265877635-20250826-0100001AF629-AF"})");
    // What KSeF answers does not matter here. The check must let the number through, and the next
    // line sees that a request really went out.
    EXPECT_NE(real.status, 422) << real.body;
    EXPECT_FALSE(world.fake.requests().empty());
}

TEST_F(ApiTest, TheInvoiceListIsStreamedRowByRow) {
    // Uploaded one after another, so the order of the list can be told from the numbers.
    for (int i = 1; i <= 3; ++i) upload("FV/" + std::to_string(i) + "/2026");
    auto r = api.get("/invoices");
    ASSERT_EQ(r.status, 200) << r.body;
    // The head leaves before the length of the list is known, so the body goes in chunks and not
    // with a Content-Length.
    EXPECT_EQ(r.header("Transfer-Encoding").value_or(""), "chunked");
    EXPECT_EQ(r.content_type(), "application/json");
    Record expected = Record::array();
    // The service's own list is the measure: streaming must give the same rows in the same order.
    // The newest comes first, which the large register below depends on.
    for (const Record& row : InvoiceService().list_invoices()) expected.push_back(row);
    EXPECT_EQ(json_of(r), expected);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(text_of(expected[0], "invoice_number"), "FV/3/2026");

    // A register far larger than the connection's buffers: the first rows reach the client while
    // the server is still reading the register for the last ones. Its read shows in the database:
    // while a reader is on an older snapshot, a checkpoint cannot copy a newer write back.
    const long long company = world.company["id"].get<long long>();
    // With an error text of 600 characters in each row the answer exceeds 12 million bytes, so the
    // server cannot hand it all to the network while the client is not reading.
    constexpr int kRows = 20000;
    {
        auto conn = get_connection();
        // Makes rows S-1 to S-20000 in one statement. They are newer than the three uploads, so
        // the list begins with S-20000 and ends with FV/1/2026.
        conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                     "INSERT INTO invoices (invoice_number, company_id, xml_path, status, error_message) "
                     "SELECT 'S-' || i, ?, '/x/' || i || '.xml', 'error', ? FROM n",
                     {kRows, company, std::string(600, 'e')});
    }
    // A connection of the test's own straight to the database file, so its writes and checkpoints
    // do not pass through the program's code.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(settings().text("database_path").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    const auto checkpoint_held_back = [&] {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(other, "PRAGMA wal_checkpoint(PASSIVE)", -1, &st, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const bool held = sqlite3_column_int(st, 0) != 0 || sqlite3_column_int(st, 2) < sqlite3_column_int(st, 1);
        sqlite3_finalize(st);
        return held;
    };
    const auto write_one = [&](const std::string& number) {
        const std::string sql = "INSERT INTO invoices (invoice_number, company_id, xml_path, status) VALUES ('" + number +
                                "', " + std::to_string(company) + ", '/x.xml', 'error')";
        EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    };
    // The control: with nobody reading, a fresh write is copied back completely. Without this a
    // true further down could have another cause than the request.
    write_one("przed");
    EXPECT_FALSE(checkpoint_held_back());

    // A client with a small receive window that reads the first rows, then nothing for a moment.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, since the receive window is agreed when the connection is made. A
    // small one fills soon and makes the server wait for the client.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A server that stops sending ends the read after 30 seconds and does not hang the test.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(api.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Written by hand over a bare socket, because the test must decide when to stop reading. With
    // "Connection: close" the server closes after the answer, and that is how the last loop ends.
    const std::string request = "GET /invoices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                                "\r\nAuthorization: Bearer " + kApiToken + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    char buf[4096];
    const auto read_some = [&] {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) received.append(buf, static_cast<std::size_t>(n));
        return n > 0;
    };
    // Reads only until the first row of the list has come, then stops, which leaves the server
    // stuck in the middle of its answer. The quotation marks are part of the search so that the
    // whole number has to match.
    while (received.find("\"S-" + std::to_string(kRows) + "\"") == std::string::npos && read_some()) {
    }
    ASSERT_NE(received.find("\"S-" + std::to_string(kRows) + "\""), std::string::npos) << received.substr(0, 300);
    // The last row has not come yet, so the answer really is unfinished at this point.
    EXPECT_EQ(received.find("FV/1/2026"), std::string::npos);
    // Written while the server is held up. If it still reads the register, its snapshot is older
    // than this row and the checkpoint has to stop short of it.
    write_one("w trakcie");
    EXPECT_TRUE(checkpoint_held_back()) << "the register was read whole before the first rows were sent";

    // The rest follows, to the last row; then nothing reads the register any more.
    while (read_some()) {
    }
    ::close(fd);
    EXPECT_NE(received.find("\"FV/1/2026\""), std::string::npos);
    ASSERT_GT(received.size(), 8u);
    // "]" closes the array and "0" with two line ends is the empty chunk that ends a chunked body,
    // 8 bytes together. An answer broken off midway would lack it.
    EXPECT_EQ(received.substr(received.size() - 8), "]\r\n0\r\n\r\n");
    // The row written during the answer is not in it: the whole list comes from one snapshot.
    EXPECT_EQ(received.find("w trakcie"), std::string::npos);
    // The server's read has ended with the answer. A read left open would keep the log from being
    // copied back from then on.
    EXPECT_FALSE(checkpoint_held_back());
    sqlite3_close(other);
}

TEST_F(ApiTest, TheRouteDescriptionPublishesTheBoundsTheServerEnforces) {
    const Record doc = json_of(api.get("/openapi.json"));
    // Every count and wait that the server bounds is published with its bounds, and a value just
    // past either bound is refused before anything runs.
    int checked = 0;
    // Goes through the published description and not through a list of its own, so a numeric query
    // parameter added later is checked without a change here.
    for (const auto& [path, methods] : doc["paths"].items()) {
        for (const auto& [method, op] : methods.items()) {
            for (const Record& p : op.value("parameters", Record::array())) {
                const Record& schema = p["schema"];
                const std::string type = text_of(schema, "type");
                // Numbers in the query only; ids in the path and fields of a body are passed over.
                if (text_of(p, "in") != "query" || (type != "integer" && type != "number")) continue;
                SCOPED_TRACE(method + " " + path + " " + text_of(p, "name"));
                ASSERT_TRUE(schema.contains("minimum") && schema.contains("maximum")) << schema.dump();
                std::string target = path;
                // The placeholder itself would be refused as not being a number. An id that parses
                // keeps the path from being the cause of a 422.
                for (const char* id : {"{invoice_id}", "{downloaded_id}"})
                    if (auto at = target.find(id); at != std::string::npos) target.replace(at, std::strlen(id), "999");
                const std::optional<std::string> body =
                    op.contains("requestBody") ? std::optional<std::string>("{}") : std::nullopt;
                // One step beyond each end: for a maximum of 1000, the value 1001 is tried.
                for (double outside : {schema["maximum"].get<double>() + 1, schema["minimum"].get<double>() - 1}) {
                    std::ostringstream value;
                    value << outside;
                    auto r = api.call(text::to_upper_ascii(method), target + "?" + text_of(p, "name") + "=" + value.str(), body);
                    EXPECT_EQ(r.status, 422) << value.str() << " " << r.body;
                }
                ++checked;
            }
        }
    }
    // Without this the test would pass when the description listed no such parameter and the loop
    // had checked nothing.
    EXPECT_GT(checked, 10);
    const Record& limit = doc["paths"]["/monitor/notifications"]["get"]["parameters"][0]["schema"];
    EXPECT_EQ(limit["maximum"], 1000);
    // The bound itself still counts as allowed, so the published maximum is inclusive.
    EXPECT_EQ(api.get("/monitor/notifications?limit=1000").status, 200);
    const Record& number =
        doc["paths"]["/downloads/by-ksef-number"]["post"]["requestBody"]["content"]["application/json"]["schema"]
           ["properties"]["ksef_number"];
    // Both bounds are equal because the number has a fixed length: 10, 8, 12 and 2 characters with
    // three dashes make 35.
    EXPECT_EQ(number["minLength"], 35);
    EXPECT_EQ(number["maxLength"], 35);
    EXPECT_TRUE(number.contains("pattern"));
    const Record& reference = doc["paths"]["/ksef/sessions/{session_reference_number}"]["get"]["parameters"][0];
    EXPECT_EQ(text_of(reference, "name"), "session_reference_number");
    EXPECT_EQ(reference["schema"]["maxLength"], 36);
    // Every value tried above was turned away before any work that would call KSeF.
    EXPECT_TRUE(world.fake.requests().empty());

    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        auto r = api.call(method, "/openapi.json", "{}");
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.header("Allow").value_or(""), "GET") << method;
    }
}

// First the two refusals, each with the other cause removed, then a complete send through the
// session routes, and at last a second send of the same invoice.
TEST_F(ApiTest, SendingInASessionRefusesAcceptedInvoicesAndLockedProductionAndLogsTheSend) {
    const long long id = upload();
    const long long company_id = world.company["id"].get<long long>();
    const std::string target = "/ksef/sessions/online/" + kSessionRef + "/send/" + std::to_string(id);

    {
        auto conn = get_connection();
        // A KSeF number in the row is what marks the invoice as accepted. It is written by hand,
        // so no earlier send is needed.
        conn.execute("UPDATE invoices SET ksef_number = '5265877635-20250625-0100A0B0C0D0-E1' WHERE id = ?", {id});
    }
    auto accepted = api.post(target, R"({"access_token": "x"})");
    EXPECT_EQ(accepted.status, 400);
    EXPECT_EQ(text_of(json_of(accepted), "detail"), "Faktura już przyjęta — pominięto ponowną wysyłkę");
    {
        auto conn = get_connection();
        // The number is taken away again, so that only the lock on production can refuse the next
        // request.
        conn.execute("UPDATE invoices SET ksef_number = NULL WHERE id = ?", {id});
        conn.execute("UPDATE companies SET environment = 'prod', prod_send_confirmed = 0 WHERE id = ?", {company_id});
    }
    auto locked = api.post(target, R"({"access_token": "x"})");
    EXPECT_EQ(locked.status, 400);
    // rfind with position 0 looks at the start alone, so this asks whether the text begins with
    // the words.
    EXPECT_EQ(text_of(json_of(locked), "detail").rfind("PRODUKCJA ZABLOKOWANA: ", 0), 0u) << locked.body;
    EXPECT_TRUE(world.fake.requests().empty());
    {
        auto conn = get_connection();
        // Out of production again; the lock no longer applies and the same invoice can be sent.
        conn.execute("UPDATE companies SET environment = 'test' WHERE id = ?", {company_id});
    }

    // The whole road through the session routes.
    ASSERT_EQ(api.post("/ksef/security/save-public-key").status, 200);
    // From here each answer supplies what the next request needs: the login gives a reference and
    // an authentication token, redeeming that token gives the access token, and opening a session
    // with it gives the session's reference. The steps cannot change places.
    auto login = json_of(api.post("/ksef/auth/ksef-token"));
    const std::string reference = text_of(login["auth_response"], "referenceNumber");
    const std::string auth_token = text_of(login["auth_response"]["authenticationToken"], "token");
    ASSERT_FALSE(auth_token.empty()) << login.dump();
    auto status = api.get("/ksef/auth/status/" + reference + "?authentication_token=" + auth_token);
    ASSERT_EQ(status.status, 200) << status.body;
    auto redeemed = json_of(api.post("/ksef/auth/token/redeem", Record{{"authentication_token", auth_token}}.dump()));
    const std::string access = text_of(redeemed["accessToken"], "token");
    // The session routes take the access token in the JSON body, so one body serves for opening,
    // sending and closing.
    const Record token_body = {{"access_token", access}};
    auto opened = json_of(api.post("/ksef/sessions/online/open", token_body.dump()));
    const std::string session = text_of(opened["session"], "referenceNumber");
    auto sent = api.post("/ksef/sessions/online/" + session + "/send/" + std::to_string(id), token_body.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(world.fake.invoices().size(), 1u);
    auto logs = json_of(api.get("/reports/invoices/" + std::to_string(id) + "/logs"))["logs"];
    // The upload and the one send that went through; the two refused attempts above wrote no log
    // entry.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(text_of(logs[1], "action"), "api_send_invoice");
    EXPECT_NE(text_of(logs[1], "payload").find(session), std::string::npos);
    // The row names the submission, so neither the API nor a later inbox pass sends it again.
    const Record row = json_of(api.get("/invoices/" + std::to_string(id)));
    EXPECT_EQ(text_of(row, "status"), "sent");
    EXPECT_EQ(text_of(row, "ksef_session_reference"), session);
    EXPECT_FALSE(text_of(row, "ksef_reference").empty());
    // The session is still open and the token still good, so only the state of the invoice's row
    // can be the reason for the refusal.
    auto again = api.post("/ksef/sessions/online/" + session + "/send/" + std::to_string(id), token_body.dump());
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(text_of(json_of(again), "detail").find("pominięto ponowną wysyłkę"), std::string::npos);
    // The fake KSeF still holds one invoice: the second attempt was stopped before it left the
    // program.
    EXPECT_EQ(world.fake.invoices().size(), 1u);
    EXPECT_EQ(api.post("/ksef/sessions/online/" + session + "/close", token_body.dump()).status, 200);
}

TEST_F(ApiTest, ACompanySwitchWaitsForALoginInFlight) {
    // Added but not made active, so the login below starts for the world's company and there is
    // another to switch to.
    const Record second = world.sandbox.add_company("5260250274", {.token = "inny-token", .make_active = false});
    // The switch would otherwise fall between the challenge and the token login.
    ASSERT_EQ(api.post("/ksef/security/save-public-key").status, 200);
    ScriptedResponse slow;
    slow.method = "POST";
    slow.path = "/auth/ksef-token";
    slow.status = 202;
    // An ordinary answer to the token login, held back for 800 ms. That delay keeps the login in
    // flight long enough for the switch to be asked for in the middle of it.
    slow.body = R"({"referenceNumber": "20250625-AU-2D8E0C3A00-7A2D4C7E02-5B", "authenticationToken": {"token": "t"}})";
    slow.delay_ms = 800;
    world.fake.script(slow);

    // Each thread takes the next number when its request has returned, so the one that finished
    // first has the lower: login 1 and switch 2 when the switch waited.
    std::atomic<int> order{0};
    int login_done = 0, switch_done = 0;
    http::Response login, switched;
    std::thread first([&] {
        login = api.post("/ksef/auth/ksef-token");
        login_done = ++order;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The switch may start only once the login has reached its challenge; earlier it could rightly
    // come first and the test would prove nothing. The deadline ends the wait if the login never
    // gets there.
    while (world.fake.requests_to("POST", "/auth/challenge").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread other([&] {
        switched = api.post("/companies/" + std::to_string(second["id"].get<long long>()) + "/activate");
        switch_done = ++order;
    });
    // Both threads are joined before their results are read: these are plain variables, and the
    // join is what makes the values written in the threads visible here.
    first.join();
    other.join();
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(switched.status, 200) << switched.body;
    EXPECT_LT(login_done, switch_done);
    auto token_logins = world.fake.requests_to("POST", "/auth/ksef-token");
    ASSERT_EQ(token_logins.size(), 1u);
    // The token login carried the NIP of the company that had asked for the challenge, so the
    // switch did not fall between the two.
    EXPECT_EQ(text_of(token_logins[0].json()["contextIdentifier"], "value"), kWorldNip);
    // The switch was only put off: once the login was over, the second company became active.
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
    // Counts each method of each path as one operation, so a route added to or taken from the API
    // needs this number changed as well.
    EXPECT_EQ(operations, 36u);
    EXPECT_EQ(text_of(doc["paths"]["/downloads/all-from-period"]["post"], "description"),
              "Wygodny tryb: pobiera wszystkie faktury z podanego zakresu dat i zapisuje XML-e.\n\n"
              "Domyślnie subject_type=Subject2, czyli typowo faktury zakupowe/otrzymane.");
    // The description is not public either: without the token it is refused like any other path.
    EXPECT_EQ(api.call("GET", "/openapi.json", std::nullopt, {}, "", false).status, 401);
}

// ------------------------------------------------------------------ the host program

struct HostProcess {
    // The members outlive the body of the destructor, so the program is stopped before its folder
    // is removed.
    TempDir dir;
    // A test that waits for the program's end itself must set this back to -1: the id may then
    // belong to another process, and the destructor passes on whatever stands here.
    pid_t pid = -1;
    int port = unused_loopback_port();

    explicit HostProcess(std::vector<std::string> extra_args = {}) {
        // The program is copied because it keeps its data folder beside itself. A folder of its
        // own gives each host its own token, database and log, and leaves the build folder
        // untouched.
        std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
        std::vector<std::string> args = {(dir.path() / "velk_ksef_api").string(), "--port", std::to_string(port)};
        // Added after the host's own arguments, so an option given here may repeat one already
        // set.
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        pid = start_program(args, dir.path() / "stdout.txt");
    }
    ~HostProcess() { stop_program(pid); }
    http::Response get(const std::string& target, bool with_token = true, http::Headers headers = {}) {
        http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + target;
        r.headers = std::move(headers);
        // The token is read from the file that the program writes at its start, so wait_ready must
        // have succeeded before a request with a token is made.
        if (with_token) r.headers.emplace_back("Authorization", "Bearer " + token());
        return http::send(r);
    }
    std::string token() const { return trim_token(read_text(dir.path() / "data" / "api_token")); }
    // A client that keeps its connection open between requests.
    std::unique_ptr<httplib::Client> kept_alive_client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_keep_alive(true);
        c->set_bearer_token_auth(token());
        c->set_read_timeout(std::chrono::seconds(30));
        return c;
    }
    int connect_raw() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Sends `request` as raw bytes on a new connection and reads the answer until the server
    // closes it or `timeout` passes.
    std::string raw_exchange(const std::string& request, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        int fd = connect_raw();
        if (fd < 0) return "";
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // send may take only a part of the bytes, so it is repeated from where it stopped.
        for (std::size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            // A server that refuses a large request early may close while it is still being sent.
            // The answer may have arrived all the same, so sending stops and the reading below
            // goes on.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            // One answer is enough: stop once its body is complete.
            auto head_end = answer.find("\r\n\r\n");
            auto length_at = answer.find("Content-Length: ");
            // The length counts only when it stands in the head; the same words inside a body
            // would lie after head_end.
            if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
                // The header's name with its colon and space has 16 characters, so the digits
                // begin there. With the head ending at 100 and a length of 40 the answer is
                // complete at 144 bytes, 4 of them for the blank line.
                std::size_t length = std::stoul(answer.substr(length_at + 16));
                if (answer.size() >= head_end + 4 + length) break;
            }
        }
        ::close(fd);
        return answer;
    }
    static std::string trim_token(std::string t) {
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    // Waits up to a minute for two signs in turn: the token file, then 401 to a request without
    // the token, which shows that the server listens and checks access. A refused connection
    // throws and only means not yet. Returns false when the time is over, so a test must assert
    // it.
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

// Follows one host through its life: the token file, an answer with and without the token, an
// orderly end on SIGTERM, and then what it left in its output and its log.
TEST(ApiHost, ServesLoopbackWithAnOwnerOnlyTokenNeverPrintedAndStopsOnTerm) {
    HostProcess host;
    ASSERT_TRUE(host.wait_ready());
    const auto token_path = host.dir.path() / "data" / "api_token";
    struct stat st {};
    ASSERT_EQ(::stat(token_path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and
    // write and nobody else do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string token = HostProcess::trim_token(read_text(token_path));
    EXPECT_EQ(token.size(), 64u);
    auto r = host.get("/");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_of(json_of(r), "name"), "KSeF QEV");
    // A value in the query string does not stand in for the header. The word is chosen so that it
    // can be looked for in the log at the end.
    EXPECT_EQ(host.get("/?authentication_token=secret-value", false).status, 401);

    ASSERT_EQ(::kill(host.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(host.pid, &status, 0), host.pid);
    host.pid = -1;
    // The program ended by itself with code 0. Killed by the signal, it would have no exit code
    // and WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Standard output (a service manager's system log) names the token's file, never the token.
    const std::string out = read_text(host.dir.path() / "stdout.txt");
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_NE(out.find("Utworzono token API i zapisano go w pliku " + token_path.string()), std::string::npos) << out;
    // Query strings never reach the log.
    if (std::filesystem::exists(host.dir.path() / "data" / "velk_ksef_api.log")) {
        EXPECT_EQ(read_text(host.dir.path() / "data" / "velk_ksef_api.log").find("secret-value"), std::string::npos);
    }
}

// Builds a bare GET without a token and with a Host that names no port. Such a request would fail
// the access check with 401 or 403, so another status shows that the HTTP layer answered before
// it.
std::string head_of(const std::string& target, const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Connection: close\r\n\r\n";
}

TEST(ApiHost, ErrorsOfTheHttpLayerCarryTheJsonErrorShape) {
    HostProcess host;
    ASSERT_TRUE(host.wait_ready());
    const std::string boundary = "b0undary";
    // The part is opened with the announced boundary but closed with a different one, so the end
    // of the form never comes although all bytes of the announced length are there.
    const std::string broken_multipart = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; "
                                         "filename=\"a.xml\"\r\n\r\n<a/>\r\n--nie-ta-granica--\r\n";
    struct Case {
        std::string name, request;
        int status;
    };
    // The first three differ only in the place of the long text: path, query or header. In "body
    // too big" the head announces one byte above the limit and a single character follows, so the
    // refusal has to rest on the announced length; a server that waited for the body would not
    // answer in time.
    const std::vector<Case> cases = {
        {"path too long", head_of("/" + std::string(10000, 'a')), 414},
        {"query too long", head_of("/?q=" + std::string(10000, 'a')), 414},
        {"header too long", head_of("/", "X-Long: " + std::string(10000, 'a') + "\r\n"), 400},
        {"body too big",
         "POST /companies HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(api::kMaxRequestBytes + 1) + "\r\nConnection: close\r\n\r\n{",
         413},
        {"broken multipart",
         "POST /invoices/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
             boundary + "\r\nContent-Length: " + std::to_string(broken_multipart.size()) +
             "\r\nConnection: close\r\n\r\n" + broken_multipart,
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = host.raw_exchange(c.request);
        // Compares the start of the status line, with the space after the number, and not text
        // that might occur later in the answer.
        ASSERT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer.substr(0, 200);
        const auto head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_NE(answer.substr(0, head_end).find("Content-Type: application/json"), std::string::npos) << answer;
        // Refusals of the library below the routes must have the same JSON form as those of the
        // routes, so that a client can read "detail" in every case.
        const Record body = try_parse_json(answer.substr(head_end + 4));
        EXPECT_FALSE(text_of(body, "detail").empty()) << answer;
    }
}

TEST(ApiHost, AnswersOnAKeptAliveConnectionDoNotWaitForTheDelayedAck) {
    HostProcess host;
    ASSERT_TRUE(host.wait_ready());
    auto client = host.kept_alive_client();
    std::vector<double> ms;
    // The requests share one connection, since the delay in question arises only on one that stays
    // open. Of 21 sorted times the sixth shortest is compared, index 21 / 4 = 5.
    for (int i = 0; i < 21; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = client->Get("/");
        // Taken before the answer is checked, so the checks are not part of the time measured.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    std::sort(ms.begin(), ms.end());
    // Held back by Nagle's algorithm, the body of every answer waits for the client's delayed ACK
    // of its head: at least 40 ms, each time. A busy machine slows some answers, not three in
    // four, so the lower quartile tells the two apart with room to spare.
    EXPECT_LT(ms[ms.size() / 4], 30.0);
}

TEST(ApiHost, IdleConnectionsDoNotHoldBackOtherRequests) {
    HostProcess host;
    ASSERT_TRUE(host.wait_ready());
    std::vector<int> idle;
    // These connections send nothing at all. A server that gave each of them a worker until it
    // spoke would have none left for the real request.
    for (int i = 0; i < 64; ++i) {
        int fd = host.connect_raw();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        // Paced, so that each is taken from the listen queue before the next (the queue is
        // short: an overflow would put the request below ahead of some of them).
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // A slow client: half a request, then nothing.
    int slow = host.connect_raw();
    // The blank line that ends the head is missing, so the server has to go on waiting for the
    // rest of this request.
    const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(slow, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    idle.push_back(slow);
    // Gives the server time to take up the slow connection as well, so that the request below
    // really comes after all of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // On a connection of its own, not one this thread kept open from an earlier request.
    http::drop_connections();
    auto r = host.get("/");
    EXPECT_EQ(r.status, 200);
    // Held back, it would have been answered only once the server had given up on idle
    // connections (closed them at their time-out). Answered, every one of them is still open on
    // the server's side: nothing has arrived on it, not even its end. (The answer time itself is
    // measured in bench/api_bench.)
    for (int fd : idle) {
        char c;
        // Looks without waiting and without taking anything: 0 would mean closed by the server,
        // more than 0 that it had sent something, and EAGAIN that the connection is open and
        // silent.
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "connection " << fd << " closed before the answer";
    }
    for (int fd : idle) ::close(fd);
}

TEST(ApiHost, AcceptsTheHostNamesItIsGiven) {
    // One name is given in mixed case and asked for in lower case below, so names are compared
    // without regard to case.
    HostProcess host({"--allowed-host", "velk-api.test", "--allowed-host", "KSEF.Example.PL"});
    ASSERT_TRUE(host.wait_ready());
    const std::string port = ":" + std::to_string(host.port);
    for (const std::string name : {"127.0.0.1", "localhost", "velk-api.test", "ksef.example.pl"})
        EXPECT_EQ(host.get("/", true, {{"Host", name + port}}).status, 200) << name;
    // The second name begins with an allowed one and still must be refused: the whole name has to
    // match, not its beginning.
    for (const std::string name : {"other.test", "velk-api.test.evil", "192.0.2.2"})
        EXPECT_EQ(host.get("/", true, {{"Host", name + port}}).status, 403) << name;
    // An allowed name with the wrong port is refused, just like the host's own address.
    EXPECT_EQ(host.get("/", true, {{"Host", "velk-api.test:1"}}).status, 403);

    TempDir dir;
    std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
    // An empty text, a space, a port or a slash make the value something other than a bare host
    // name. Exit code 2 stands for wrong arguments; a start that fails for other reasons ends with
    // 1.
    for (const std::string bad : {"", "a b", "host:80", "x/y"}) {
        auto out = platform::run_process({(dir.path() / "velk_ksef_api").string(), "--allowed-host", bad}, dir.path(),
                                         std::chrono::seconds(60));
        EXPECT_EQ(out.exit_code, 2) << bad;
    }
}

TEST(ApiAccess, ANonLoopbackAddressAcceptsItselfAndTheGivenNames) {
    // The rules are asked directly, without a server, so addresses and ports that would need
    // rights or a certificate can be tried here. The last argument says whether the scheme is
    // https, which decides on which port a name may stand alone.
    const api::AccessPolicy policy = api::access_policy("token", "0.0.0.0", 8443, {"velk.example.pl"});
    const api::AccessPolicy v6 = api::access_policy("token", "::", 8443, {});
    const api::AccessPolicy loop = api::access_policy("token", "127.0.0.1", 8443, {"velk.example.pl"});
    const api::AccessPolicy https = api::access_policy("token", "0.0.0.0", 443, {"velk.example.pl"}, true);
    const api::AccessPolicy http = api::access_policy("token", "127.0.0.1", 80, {});
    const api::AccessPolicy https_on_80 = api::access_policy("token", "0.0.0.0", 80, {"velk.example.pl"}, true);
    const api::AccessPolicy http_on_443 = api::access_policy("token", "127.0.0.1", 443, {});
    struct Case {
        const api::AccessPolicy* policy;
        std::string host;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {&policy, "velk.example.pl:8443", true},  {&policy, "VELK.example.pl:8443", true},
        {&policy, "0.0.0.0:8443", true},          {&policy, "192.0.2.2:8443", false},
        {&policy, "127.0.0.1:8443", false},       {&policy, "velk.example.pl:8444", false},
        {&v6, "[::]:8443", true},                 {&loop, "localhost:8443", true},
        {&loop, "velk.example.pl:8443", true},    {&loop, "other.example.pl:8443", false},
        // A name alone only on the scheme's own port: 443 for https, 80 for http.
        {&policy, "velk.example.pl", false},      {&https, "velk.example.pl", true},
        {&https, "velk.example.pl:443", true},    {&https, "VELK.example.pl", true},
        {&https, "other.example.pl", false},      {&https, "velk.example.pl:80", false},
        {&https, "velk.example.pl:", false},      {&http, "localhost", true},
        {&http, "localhost:80", true},            {&http, "127.0.0.1", true},
        {&http, "[::1]", true},                   {&https_on_80, "velk.example.pl", false},
        {&https_on_80, "velk.example.pl:80", true}, {&http_on_443, "localhost", false},
    };
    for (const Case& c : cases) EXPECT_EQ(api::host_allowed(*c.policy, c.host), c.accepted) << c.host;
}

// A client of an https server on 443 names the host without the port, as it should.
TEST(ApiHost, AHostOnTheSchemesOwnPortAnswersAClientThatOmitsThePort) {
    // A loopback address of this test's own, so the port is free whatever else runs.
    const std::string address = "127.41." + std::to_string(20 + ::getpid() % 200) + "." + std::to_string(2 + ::getpid() % 250);
    TestCa ca;
    CertSpec spec;
    spec.server = true;
    spec.subject = {{"CN", "velk-api.test"}};
    // The client checks the certificate against the name it asked for, so the name must be among
    // these.
    spec.dns_names = {"velk-api.test"};
    const IssuedCert cert = ca.issue(spec);
    TempDir keys;
    write_text(keys / "cert.pem", cert.cert_pem);
    write_text(keys / "key.pem", cert.key_pem);
    ca.write_ca_file(keys / "ca.pem");
    // These options follow the --port that HostProcess sets itself, so the test relies on the
    // later one, 443, being the one that counts. The port kept in host is not used here, and
    // neither is wait_ready, which speaks plain http to 127.0.0.1.
    HostProcess host({"--host", address, "--port", "443", "--tls-cert", (keys / "cert.pem").string(), "--tls-key",
                      (keys / "key.pem").string(), "--allowed-host", "velk-api.test"});
    httplib::SSLClient client("velk-api.test", 443);
    // Leads the name to the loopback address without asking DNS. The client connects there but
    // still sends and verifies the name.
    client.set_hostname_addr_map({{"velk-api.test", address}});
    // Only certificates of the test's own authority are accepted, so an answer also proves that
    // the host used the certificate it was given.
    client.set_ca_cert_path((keys / "ca.pem").string().c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(30));
    std::optional<httplib::Response> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(host.dir / "data" / "api_token")) {
            client.set_bearer_token_auth(host.token().c_str());
            // Until the host listens there is no result and the loop goes round again; the first
            // answer of any status ends it and is judged below.
            if (auto r = client.Get("/")) {
                answer = *r;
                break;
            }
        }
        int status = 0;
        // 443 needs the right to bind a port below 1024: without it the host ends at once.
        if (::waitpid(host.pid, &status, WNOHANG) == host.pid) {
            // waitpid has already collected the process, so the destructor must not be left with
            // its old id.
            host.pid = -1;
            if (::geteuid() != 0) GTEST_SKIP() << "binding port 443 needs root";
            FAIL() << "velk_ksef_api ended: " << read_text(host.dir / "data" / "velk_ksef_api.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(answer) << "no answer from velk_ksef_api on " << address << ":443";
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(text_of(parse_json(answer->body), "name"), "KSeF QEV");
    // With the port, too; another name, with or without the port, stays refused.
    const auto status_for = [&](const std::string& name) {
        // The Host header is given explicitly while the connection stays the same, so only the
        // name differs between the calls. No answer at all counts as -1, which matches neither
        // expected status.
        auto r = client.Get("/", {{"Host", name}});
        return r ? r->status : -1;
    };
    EXPECT_EQ(status_for("velk-api.test:443"), 200);
    for (const std::string other : {"other.test", "other.test:443", "velk-api.test:80", "velk-api.test:8443"})
        EXPECT_EQ(status_for(other), 403) << other;
}

TEST(ApiHost, ADataFolderItCannotMakeEndsTheStartWithAPolishSentence) {
    TempDir dir;
    std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
    // A plain file stands where the data folder should be made, so making it fails for every user,
    // root included.
    write_text(dir.path() / "data", "nie folder");
    auto out = platform::run_process(
        {(dir.path() / "velk_ksef_api").string(), "--port", std::to_string(unused_loopback_port())}, dir.path(),
        std::chrono::seconds(60));
    // A start that failed for a reason outside the arguments ends with 1, while wrong arguments
    // give 2.
    EXPECT_EQ(out.exit_code, 1);
    // Which folder, and that the install folder must be writable by the user who runs it; no
    // C++ type name, and no log file named (it could not be written).
    EXPECT_NE(out.stderr_bytes.find("Nie można utworzyć folderu danych " + (dir.path() / "data").string() + ": "),
              std::string::npos)
        << out.stderr_bytes;
    EXPECT_NE(out.stderr_bytes.find("Folder programu " + dir.path().string() +
                                    " musi być zapisywalny dla użytkownika, który uruchamia program"),
              std::string::npos)
        << out.stderr_bytes;
    EXPECT_EQ(out.stderr_bytes.find("filesystem error"), std::string::npos) << out.stderr_bytes;
    EXPECT_EQ(out.stderr_bytes.find("velk::"), std::string::npos) << out.stderr_bytes;
    EXPECT_EQ(out.stderr_bytes.find(".log"), std::string::npos) << out.stderr_bytes;
}

TEST(ApiHost, ASecondHostOnTheSamePortEndsWithAPolishSentenceNamingThePort) {
    HostProcess first;
    // The first host must already be listening; otherwise the second could get the port and the
    // roles would be reversed.
    ASSERT_TRUE(first.wait_ready());
    TempDir dir;
    // The second host has a folder of its own, so the port is all that the two compete for and a
    // clash over data or log cannot be the reason it ends.
    std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
    const std::string port = std::to_string(first.port);
    auto second = platform::run_process({(dir.path() / "velk_ksef_api").string(), "--port", port}, dir.path(),
                                        std::chrono::seconds(60));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.stderr_bytes.find("Nie można nasłuchiwać na 127.0.0.1:" + port + ": port " + port +
                                       " jest już zajęty przez inny program"),
              std::string::npos)
        << second.stderr_bytes;
    // The first one still serves every connection.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first.get("/").status, 200);
}

TEST(ApiHost, AnotherAddressOnlyWithTls) {
    TempDir dir;
    std::filesystem::copy_file(binary_dir() / "velk_ksef_api", dir.path() / "velk_ksef_api");
    // The address is not a loopback one and no certificate is given, which is refused as a wrong
    // combination of arguments, hence code 2.
    auto out = platform::run_process({(dir.path() / "velk_ksef_api").string(), "--host", "0.0.0.0"}, dir.path(),
                                     std::chrono::seconds(60));
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_NE(out.stderr_bytes.find("TLS"), std::string::npos);
    // The refusal comes before the program sets itself up: no token has been written by then.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "api_token"));
}

}  // namespace
}  // namespace velk::test
