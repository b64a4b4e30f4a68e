// The programs as `cmake --install` lays them out, run with nothing added beside them and no
// setting pointing anywhere else: only the KSeF TEST address and its CA file lead to the fake
// KSeF. The build folder holds the same files, so what runs here runs there too. (The desktop
// program's first hour runs from such an install folder in tests/gui/first_hour_test.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/config.hpp"
#include "app/updates/update_client.hpp"
#include "common/crypto.hpp"
#include "common/crypto_cipher.hpp"
#include "common/zip.hpp"
#include "fakes/fake_service_server.hpp"
#include "platform/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/test_keys.hpp"
#include "common/canonical_json.hpp"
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
                               "app/warsaw.tzif", "exe_release.json", "certs/velk_ca_bundle.pem"})
        EXPECT_TRUE(listed.count(needed)) << needed << " is not installed";
    // The release inventory names the running version and exactly the files installed.
    const Record inventory = parse_json(read_text(root / "exe_release.json"));
    EXPECT_EQ(inventory["version"], std::string(APP_VERSION));
    std::set<std::string> named, files;
    for (const Record& name : inventory["files"]) named.insert(name.get<std::string>());
    for (const stdfs::path& file : installed) files.insert(file.generic_string());
    EXPECT_EQ(named, files);
    EXPECT_EQ(read_text(binary_dir() / "exe_release.json"), read_text(root / "exe_release.json"));
    // The CA bundle: trusted root certificates (by default the system's).
    EXPECT_GT(crypto::count_pem_certificates(read_text(root / "certs" / "velk_ca_bundle.pem")), 0u);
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

// An update offered to a folder made by `cmake --install`: checked against the maker's feed,
// downloaded, its package checked, the installed program (as its inventory lists it) copied into
// the job's helper copy and that copy started with the job file: the hand-over. The helper is
// stopped there (it is the program with the maker's key table, which would refuse the test's
// release). The only change to the install is the feed host's CA added to its CA bundle, as a
// maker ships the CA of the update host in the bundle given at configure time.
TEST(InstallFolder, AnUpdateStartedThereGetsAsFarAsTheHandOver) {
    TempDir scratch;
    const stdfs::path root = scratch / "velk";
    install_programs(root);
    if (!stdfs::exists(root / platform::program_file_name())) GTEST_SKIP() << "built without the desktop program";
    FakeServiceServer host;
    write_text(root / "certs" / "velk_ca_bundle.pem", read_text(root / "certs" / "velk_ca_bundle.pem") + host.ca_pem());

    // The next release: its package holds the program and its own inventory.
    auto next = update_policy::parse_version(APP_VERSION);
    const std::string version =
        std::to_string(next[0]) + "." + std::to_string(next[1]) + "." + std::to_string(next[2] + 1);
    const stdfs::path package = scratch / "package.zip";
    {
        zip::Writer zip(package);
        zip.add_bytes(platform::program_file_name(), "#!/bin/sh\nexit 0\n");
        zip.add_bytes("exe_release.json", "{\"version\": \"" + version + "\", \"files\": [\"" +
                                              platform::program_file_name() + "\", \"exe_release.json\"]}");
        zip.close();
    }
    host.serve("/velk.zip", read_text(package), "application/zip");
    host.serve("/stable.json", json::compact_text(sign_envelope(Record{
                                   {"product", "VELK_KSeF"},
                                   {"format", "standalone-zip-v1"},
                                   {"platform", platform::update_platform_tag()},
                                   {"version", version},
                                   {"url", host.base_url() + "/velk.zip"},
                                   {"sha256", crypto::sha256_file_hex(package)},
                                   {"size", static_cast<long long>(stdfs::file_size(package))}})));
    stdfs::create_directories(scratch / "tmp");
    ScopedEnv feed("VELK_EXE_UPDATE_URL", host.base_url() + "/stable.json");
    ScopedEnv temp("TMPDIR", (scratch / "tmp").string());
    set_app_root(root);
    struct Unset {
        ~Unset() { set_app_root({}); }
    } unset;

    const Record offer = check_for_update();
    ASSERT_FALSE(offer.contains("error")) << offer.dump();
    ASSERT_EQ(offer["update_available"], true);
    const exe_updates::StartedUpdate started = start_update(offer, root);
    ASSERT_GT(started.pid, 0);
    ::kill(static_cast<pid_t>(started.pid), SIGKILL);

    // The helper copy holds every file of the install's inventory, byte for byte, and the job
    // file names the install folder, this process and the signed release.
    const Record inventory = parse_json(read_text(root / "exe_release.json"));
    for (const Record& name : inventory["files"]) {
        const stdfs::path file = started.job / "helper" / name.get<std::string>();
        ASSERT_TRUE(stdfs::is_regular_file(file)) << file;
        EXPECT_EQ(crypto::sha256_file_hex(file), crypto::sha256_file_hex(root / name.get<std::string>())) << file;
    }
    const Record job = parse_json(read_text(started.job / "job.json"));
    EXPECT_EQ(job["root"], stdfs::canonical(root).string());
    EXPECT_EQ(job["pid"], static_cast<long long>(::getpid()));
    EXPECT_EQ(job["envelope"], offer["_signed_exe_manifest"]);
    EXPECT_EQ(crypto::sha256_file_hex(started.job / "package.zip"), crypto::sha256_file_hex(package));
}

}  // namespace
}  // namespace velk::test
