// The programs as `cmake --install` lays them out, run with nothing added beside them and no
// setting pointing anywhere else: only the KSeF TEST address and its CA file lead to the fake
// KSeF. The build folder holds the same files, so what runs here runs there too. (The desktop
// program's first hour runs from such an install folder in tests/gui/first_hour_test.)
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/config.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/child_program.hpp"
#include "support/install.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velk::test {
namespace {

namespace stdfs = std::filesystem;

// This process's environment without any setting of the program, with `added` on top.
std::vector<std::string> environment_without_settings(const std::map<std::string, std::string>& added) {
    std::set<std::string> left_out;
    for (const auto& spec : setting_specs()) left_out.insert(text::to_upper_ascii(spec.key));
    for (const auto& [name, value] : added) left_out.insert(name);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!left_out.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : added) env.push_back(name + "=" + value);
    return env;
}

// An installed velk_ksef_api started from another folder, ended with the test.
struct InstalledApi {
    stdfs::path program;
    int port = unused_loopback_port();
    pid_t pid = -1;

    InstalledApi(stdfs::path program_path, const stdfs::path& working_dir, std::vector<std::string> env,
                 const stdfs::path& output)
        : program(std::move(program_path)) {
        pid = start_program({program.string(), "--port", std::to_string(port)}, output, true, working_dir, env);
    }
    ~InstalledApi() { stop_program(pid); }
    stdfs::path token_file() const { return program.parent_path() / "data" / "api_token"; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::minutes(3));
        if (stdfs::exists(token_file())) c.set_bearer_token_auth(text::trim_ascii(read_text(token_file())));
        return c;
    }
    bool wait_ready() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            if (stdfs::exists(token_file())) {
                httplib::Client c("127.0.0.1", port);
                if (auto r = c.Get("/"); r && r->status == 401) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

Record body_of(const httplib::Result& r) { return r ? try_parse_json(r->body) : Record(); }
std::string invoice_numbered(const std::string& number) {
    std::string xml = read_text(source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    const std::string from = "<P_2>FV/12/2026</P_2>";
    return xml.replace(xml.find(from), from.size(), "<P_2>" + number + "</P_2>");
}
std::string shown(const httplib::Result& r) {
    return r ? std::to_string(r->status) + " " + r->body : "no answer: " + httplib::to_string(r.error());
}

TEST(InstallFolder, TheInstalledApiProgramValidatesAnInvoiceSendsItToKsefAndSavesItsUpo) {
    TempDir scratch;
    const stdfs::path root = scratch / "velk";
    const std::vector<stdfs::path> installed = install_programs(root);

    // The programs with their files beside them, and the build folder laid out the same way.
    std::set<stdfs::path> listed(installed.begin(), installed.end());
    for (const char* needed : {"velk_ksef_api", "schemas/fa3.xsd", "schemas/StrukturyDanych_v10-0E.xsd",
                               "schemas/ElementarneTypyDanych_v10-0E.xsd", "schemas/KodyKrajow_v10-0E.xsd",
                               "app/warsaw.tzif"})
        EXPECT_TRUE(listed.count(needed)) << needed << " is not installed";
    for (const stdfs::path& file : installed) {
        ASSERT_TRUE(stdfs::is_regular_file(binary_dir() / file)) << file << " is installed but not in the build folder";
        if (file.has_parent_path()) {
            EXPECT_EQ(read_text(binary_dir() / file), read_text(root / file)) << file << " differs in the build folder";
        }
    }
    ASSERT_TRUE(listed.count("velk_ksef_api"));

    FakeKsef fake;
    const stdfs::path talveron = scratch / "TALVERON";
    stdfs::create_directories(talveron);
    InstalledApi api(root / "velk_ksef_api", scratch.path(),
                     environment_without_settings(
                         {{"VELK_KSEF_API_URL_TEST", fake.base_url()}, {"SSL_CERT_FILE", fake.ca_file().string()}}),
                     scratch / "velk_ksef_api.out");
    ASSERT_TRUE(api.wait_ready()) << read_text(scratch / "velk_ksef_api.out");
    auto client = api.client();

    // A company with its TALVERON folder and a KSeF token.
    auto saved = client.Post("/companies",
                             Record{{"name", "Firma z instalacji"},
                                    {"nip", "5260250274"},
                                    {"token", "20250101-EC-0123456789-ABCDEF0123-45|nip-5260250274|secret"},
                                    {"talveron_dir", talveron.string()}}
                                 .dump(),
                             "application/json");
    ASSERT_TRUE(saved && saved->status == 200) << shown(saved);
    const long long company_id = body_of(saved)["id"].get<long long>();
    auto activated = client.Post("/companies/" + std::to_string(company_id) + "/activate");
    ASSERT_TRUE(activated && activated->status == 200) << shown(activated);

    // An FA(3) invoice uploaded is checked against the schemas installed beside the program...
    httplib::MultipartFormDataItems items = {
        {"file", invoice_numbered("FV/12/2026"), "FV_12.xml", "application/xml"}};
    auto uploaded = client.Post("/invoices/upload", items);
    ASSERT_TRUE(uploaded && uploaded->status == 200) << shown(uploaded);
    const Record upload = body_of(uploaded);
    EXPECT_EQ(text_of(upload, "status"), "validated") << uploaded->body;
    const std::string id = std::to_string(upload["id"].get<long long>());

    // ... and the whole road runs: validation, login, session, send, status, UPO.
    auto sent = client.Post("/automation/process/" + id + "?poll_interval_seconds=0");
    ASSERT_TRUE(sent && sent->status == 200) << shown(sent);

    // KSeF holds it, and the register has its KSeF number and the UPO saved on disk.
    const auto in_ksef = fake.invoices();
    ASSERT_EQ(in_ksef.size(), 1u) << sent->body;
    EXPECT_NE(in_ksef[0].xml.find("<P_2>FV/12/2026</P_2>"), std::string::npos);
    auto invoice = client.Get("/invoices/" + id);
    ASSERT_TRUE(invoice && invoice->status == 200) << shown(invoice);
    const Record row = body_of(invoice);
    EXPECT_EQ(text_of(row, "status"), "upo_downloaded") << row.dump(2);
    EXPECT_EQ(text_of(row, "ksef_number"), in_ksef[0].ksef_number);
    const stdfs::path upo = text_of(row, "upo_path");
    ASSERT_FALSE(upo.empty()) << row.dump(2);
    const stdfs::path upo_file = upo.is_absolute() ? upo : root / upo;
    ASSERT_TRUE(stdfs::is_regular_file(upo_file)) << upo;
    EXPECT_NE(read_text(upo_file).find(in_ksef[0].ksef_number), std::string::npos);
}

}  // namespace
}  // namespace velk::test
