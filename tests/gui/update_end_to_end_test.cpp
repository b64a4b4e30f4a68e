// The self-update end to end, as a user meets it: the real desktop program (built with the tests'
// signing key) runs from a sandbox install folder, finds a signed release on the loopback update
// host at start and asks; the user agrees; the program downloads and checks the package, hands
// over to its helper copy and closes; the helper's update job replaces the program, restarts it
// and tells the outcome in a box. The program's boxes are read and answered through Tk's send,
// as a click would answer them.
#include "app/updates/update_policy.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "fakes/fake_service_server.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <zip.h>

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::write_text;
using Clock = std::chrono::steady_clock;
using test::eventually;

const std::string kExe = platform::program_file_name();
const std::string kInventoryFiles = "[\"" + kExe + "\",\"exe_release.json\",\"" +
                                    std::string(update_policy::CA_BUNDLE_NAME) + "\"]";

std::string inventory(const std::string& version) {
    return "{\"version\":\"" + version + "\",\"files\":" + kInventoryFiles + "}";
}

// Everything of the program in an install folder, as a user could compare it: each file's bytes,
// mode and modification time, each folder's mode. The working-data folders (the database, logs,
// backups) are the running program's own and stay out.
std::map<std::string, std::string> program_tree(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string name = stdfs::relative(it->path(), root).generic_string();
        const auto& guarded = update_policy::PROTECTED;
        if (it.depth() == 0 && std::find(guarded.begin(), guarded.end(), text::to_lower_ascii(name)) != guarded.end()) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << name;
        // A folder's own time moves whenever a file in it is swapped and put back.
        std::string facts = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            facts += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                     crypto::sha256_file_hex(it->path());
        out[name] = facts;
    }
    return out;
}

struct Entry {
    std::string name;
    std::string content;
};

// The package, written with libzip in the order given (the job replaces entries in that order).
std::string build_package(const stdfs::path& file, const std::vector<Entry>& entries) {
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(z, nullptr);
    if (!z) return {};
    for (const Entry& e : entries) {
        zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(i, 0) << zip_strerror(z);
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
    }
    EXPECT_EQ(zip_close(z), 0);
    return read_text(file);
}

// The test's own Tk on the same display: it reaches the program's message boxes through send.
class Desktop {
public:
    Desktop() { interp_.call({"wm", "withdraw", "."}); }
    // The program to talk to: "velk_ksef" (the desktop) or "velk_update" (the update job's box).
    void talk_to(std::string app) { app_ = std::move(app); }

    // Title and text of the program's message box once it is on the screen.
    std::optional<std::pair<std::string, std::string>> box() {
        try {
            if (ask("winfo exists .__tk__messagebox") != "1" || ask("winfo ismapped .__tk__messagebox") != "1")
                return std::nullopt;
            return std::make_pair(ask("wm title .__tk__messagebox"), ask(".__tk__messagebox.msg cget -text"));
        } catch (const tk::TclError&) {
            return std::nullopt;  // no program of that name (yet, or any more)
        }
    }
    using Box = std::pair<std::string, std::string>;
    // The next box on the screen other than `previous` (a box just answered may linger a moment).
    std::optional<Box> wait_for_box(const std::optional<Box>& previous = std::nullopt) {
        std::optional<Box> shown;
        eventually([&] {
            shown = box();
            return shown.has_value() && shown != previous;
        });
        return shown && shown != previous ? shown : std::nullopt;
    }
    // Clicks a button of the box ("yes", "no", "ok").
    void press(const std::string& button) {
        interp_.call({"send", "-async", app_, ".__tk__messagebox." + button + " invoke"});
        flush();
    }
    // Clicks the window's button with this label.
    void click(const std::string& label) {
        interp_.call({"send", "-async", app_,
                      "proc ::velk_find {w label} {foreach c [winfo children $w] {"
                      "if {[winfo class $c] eq {TButton} && [$c cget -text] eq $label} {return $c};"
                      "set f [::velk_find $c $label]; if {$f ne {}} {return $f}}; return {}}; "
                      "[::velk_find . {" + label + "}] invoke"});
        flush();
    }
    bool program_alive() {
        try {
            ask("set tcl_version");
            return true;
        } catch (const tk::TclError&) {
            return false;
        }
    }
    // Ends whatever the program shows (after a failed check), so nothing is left on the display.
    // The window manager's close request, as the title bar's button sends it.
    void close_program() {
        try {
            interp_.call({"send", "-async", app_,
                          "set h [wm protocol . WM_DELETE_WINDOW]; if {$h ne {}} {uplevel #0 $h} else {destroy .}"});
            flush();
        } catch (const tk::TclError&) {
        }
    }

private:
    std::string app_ = "velk_ksef";
    std::string ask(const std::string& script) { return interp_.call({"send", app_, script}); }
    // An asynchronous send sits in our connection's buffer until it is flushed.
    void flush() { interp_.call({"update", "idletasks"}); }
    tk::Interp interp_{true, "velk_update_test"};
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    test::TempDir dir;
    stdfs::path root = dir / "install";
    stdfs::path tmp = dir / "tmp";
    test::FakeServiceServer host;
    Desktop desktop;
    std::string old_program;
    // The program as the user started it; its answer arrives when it has ended.
    std::future<platform::ProcessOutput> program;
    // The new release's program: a stub that tells where and with which arguments it started.
    const std::string new_program = "#!/bin/sh\necho \"$(pwd -P) $#\" > restarted.txt\n";

    void SetUp() override {
        stdfs::create_directories(root);
        stdfs::create_directories(tmp);
        stdfs::copy_file(test::binary_dir() / "velk_ksef_testkey", root / kExe);
        stdfs::permissions(root / kExe, stdfs::perms(0755));
        write_text(root / "exe_release.json", inventory("2.0.44"));
        host.install_ca_bundle(root);
        root = stdfs::canonical(root);
        old_program = crypto::sha256_file_hex(root / kExe);
    }

    // The release 2.0.45 of this package file.
    Record release_for(const stdfs::path& package, std::optional<std::string> declared_sha256 = {}) {
        return Record{{"product", "VELK_KSeF"},
                      {"format", "standalone-zip-v1"},
                      {"platform", platform::update_platform_tag()},
                      {"version", "2.0.45"},
                      {"url", host.base_url() + "/velk-2.0.45.zip"},
                      {"sha256", declared_sha256.value_or(crypto::sha256_file_hex(package))},
                      {"size", static_cast<long long>(stdfs::file_size(package))},
                      {"notes", "Poprawki wysyłki."}};
    }

    // Serves the feed of version 2.0.45 with this package; `declared_sha256` replaces the
    // package's true checksum.
    void publish(const std::vector<Entry>& entries, std::optional<std::string> declared_sha256 = {}) {
        const std::string bytes = build_package(dir / "package.zip", entries);
        const Record release = release_for(dir / "package.zip", declared_sha256);
        host.serve("/velk-2.0.45.zip", bytes, "application/zip");
        host.serve("/stable.json", to_compact(test::sign_envelope(release)));
    }

    // Starts the installed program as the user does.
    void start_program() {
        std::vector<std::string> argv{"/usr/bin/env", "VELK_EXE_UPDATE_URL=" + host.base_url() + "/stable.json",
                                      "TMPDIR=" + tmp.string(), (root / kExe).string()};
        program = std::async(std::launch::async, [argv, cwd = root] {
            return platform::run_process(argv, cwd, std::chrono::seconds(240));
        });
    }

    // The start-up check offers 2.0.45 and the user agrees; the program then ends by itself.
    void agree_to_the_update(const std::optional<Desktop::Box>& previous = std::nullopt) {
        const auto question = desktop.wait_for_box(previous);
        ASSERT_TRUE(question.has_value()) << "no update question";
        EXPECT_EQ(question->first, "Dostępna aktualizacja");
        EXPECT_EQ(question->second, "Dostępna wersja 2.0.45.\nZainstalować teraz?");
        desktop.press("yes");
        const bool ended = program.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!ended) {
            const auto left = desktop.box();
            desktop.close_program();
            std::string said;
            if (program.wait_for(std::chrono::seconds(30)) == std::future_status::ready) said = program.get().stderr_bytes;
            std::string seen;
            for (const auto& r : host.requests()) seen += r.method + " " + r.path + "\n";
            for (const auto& e : stdfs::recursive_directory_iterator(tmp)) seen += e.path().string() + "\n";
            FAIL() << "the program still runs" << (left ? ", showing " + left->first + ": " + left->second : "")
                   << "\n" << said << "\n" << seen;
        }
        const platform::ProcessOutput out = program.get();
        EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    }

    // The one job folder the hand-over made.
    stdfs::path job_folder() {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(tmp))
            if (e.path().filename().string().rfind("velk-exe-update-", 0) == 0) found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? stdfs::path() : found.front();
    }

    stdfs::path the_backup() {
        std::vector<stdfs::path> found;
        // One folder per job (beside them the job's lock file).
        for (const auto& e : stdfs::directory_iterator(root / "update_backups"))
            if (e.is_directory()) found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? stdfs::path() : found.front();
    }

    void TearDown() override {
        // Nothing may stay on the display or keep running in the sandbox.
        for (const char* app : {"velk_update", "velk_ksef"}) {
            desktop.talk_to(app);
            if (desktop.program_alive()) {
                if (desktop.box()) desktop.press("ok");
                desktop.close_program();
                eventually([&] { return !desktop.program_alive(); }, std::chrono::seconds(30));
            }
        }
    }
};

TEST_F(UpdateEndToEnd, InstallsTheReleaseKeepsABackupAndRestartsTheProgram) {
    publish({{kExe, new_program}, {"exe_release.json", inventory("2.0.45")}});
    const auto untouched = read_text(root / std::string(update_policy::CA_BUNDLE_NAME));
    start_program();
    ASSERT_NO_FATAL_FAILURE(agree_to_the_update());

    // The helper copy runs the job once the program has gone, restarts the new program first and
    // then says what it did.
    desktop.talk_to("velk_update");
    const auto outcome = desktop.wait_for_box();
    ASSERT_TRUE(outcome.has_value()) << "no outcome box";
    const stdfs::path job = job_folder();
    ASSERT_TRUE(stdfs::is_directory(root / "update_backups"));
    const stdfs::path backup = the_backup();
    EXPECT_EQ(outcome->first, "Aktualizacja VELK");
    EXPECT_EQ(outcome->second, "Zainstalowano wersję 2.0.45.\nKopia programu: " + backup.string());
    // The new program was started before the box (a shell may take a moment to write).
    EXPECT_TRUE(eventually([&] { return stdfs::exists(root / "restarted.txt"); }, std::chrono::seconds(10)));
    desktop.press("ok");
    EXPECT_TRUE(eventually([&] { return !desktop.program_alive(); }, std::chrono::seconds(30)));

    // The program file is the new one and still executable; the inventory names the new release.
    EXPECT_EQ(read_text(root / kExe), new_program);
    EXPECT_EQ(stdfs::status(root / kExe).permissions() & stdfs::perms::all, stdfs::perms(0755));
    EXPECT_EQ(read_text(root / "exe_release.json"), inventory("2.0.45"));
    EXPECT_EQ(read_text(root / std::string(update_policy::CA_BUNDLE_NAME)), untouched);
    // The backup holds exactly the replaced files, the old program byte for byte.
    EXPECT_EQ(crypto::sha256_file_hex(backup / kExe), old_program);
    EXPECT_EQ(read_text(backup / "exe_release.json"), inventory("2.0.44"));
    std::size_t backed_up = 0;
    for (auto it = stdfs::recursive_directory_iterator(backup); it != stdfs::recursive_directory_iterator(); ++it)
        backed_up += it->is_regular_file();
    EXPECT_EQ(backed_up, 2u);
    // The new program was started from the install folder, without arguments.
    EXPECT_EQ(read_text(root / "restarted.txt"), root.string() + " 0\n");
    EXPECT_FALSE(stdfs::exists(job / "error.txt"));
}

TEST_F(UpdateEndToEnd, AJobThatFailsPutsEverythingBackAndStartsTheOldProgramAgain) {
    // A working file left beside the program by an earlier attempt stops the job at the program,
    // after the inventory has already been replaced: the job puts the inventory back.
    write_text(root / (kExe + ".velk-new"), "leftover");
    publish({{"exe_release.json", inventory("2.0.45")}, {kExe, new_program}});
    const auto before = program_tree(root);
    start_program();
    ASSERT_NO_FATAL_FAILURE(agree_to_the_update());

    desktop.talk_to("velk_update");
    const auto outcome = desktop.wait_for_box();
    ASSERT_TRUE(outcome.has_value()) << "no outcome box";
    const stdfs::path job = job_folder();
    const std::string cause = "Pozostał plik roboczy: " + (root / (kExe + ".velk-new")).string();
    EXPECT_EQ(outcome->first, "Aktualizacja VELK");
    EXPECT_EQ(outcome->second, "Aktualizacja nie została ukończona.\n" + cause + "\nLog: " + (job / "error.txt").string());
    EXPECT_EQ(read_text(job / "error.txt"), cause);
    desktop.press("ok");
    EXPECT_TRUE(eventually([&] { return !desktop.program_alive(); }, std::chrono::seconds(30)));

    EXPECT_EQ(program_tree(root), before);
    EXPECT_EQ(crypto::sha256_file_hex(root / kExe), old_program);
    EXPECT_FALSE(stdfs::exists(root / "restarted.txt"));
    // The user is not left without the program: the old one is back and asks again.
    desktop.talk_to("velk_ksef");
    const auto again = desktop.wait_for_box();
    ASSERT_TRUE(again.has_value()) << "the old program did not come back";
    EXPECT_EQ(again->first, "Dostępna aktualizacja");
    desktop.press("no");
    desktop.close_program();
    EXPECT_TRUE(eventually([&] { return !desktop.program_alive(); }, std::chrono::seconds(30)));
}

TEST_F(UpdateEndToEnd, AJobFileThatCannotBeReadIsAStartUpFailure) {
    // No job file, and a folder where the job file should be: the job never starts, the user
    // sees the start-up error box, the record stays in this copy's start-up log, exit code 1.
    const stdfs::path folder = dir / "job_folder.json";
    stdfs::create_directories(folder);
    for (const stdfs::path& job : {dir / "missing.json", folder}) {
        SCOPED_TRACE(job.string());
        stdfs::remove(root / "data" / "exe_start_error.log");
        program = std::async(std::launch::async, [argv = std::vector<std::string>{(root / kExe).string(), "--velk-update", job.string()},
                                                  cwd = root] { return platform::run_process(argv, cwd, std::chrono::seconds(120)); });
        desktop.talk_to("velk_ksef");
        const auto box = desktop.wait_for_box();
        ASSERT_TRUE(box.has_value()) << "no error box";
        EXPECT_EQ(box->first, "VELK KSeF — błąd uruchomienia");
        EXPECT_EQ(box->second.rfind("Nie można odczytać pliku zadania aktualizacji.\nNie można odczytać pliku " + job.string(), 0), 0u)
            << box->second;
        EXPECT_NE(box->second.find("Szczegóły zapisano w pliku: " + (root / "data" / "exe_start_error.log").string()),
                  std::string::npos);
        desktop.press("ok");
        ASSERT_EQ(program.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(program.get().exit_code, 1);
        EXPECT_NE(read_text(root / "data" / "exe_start_error.log").find("Nie można odczytać pliku zadania aktualizacji."),
                  std::string::npos);
    }
    EXPECT_FALSE(stdfs::exists(root / "update_backups"));
}

TEST_F(UpdateEndToEnd, AStartAfterAKilledJobPutsTheOldReleaseBackSaysSoAndUpdatesAgain) {
    publish({{"exe_release.json", inventory("2.0.45")}, {kExe, new_program}});
    const auto before = program_tree(root);
    // A job killed (as by kill -9) right after it replaced the inventory: the inventory names
    // 2.0.45, the program is still 2.0.44.
    const stdfs::path job = dir / "dead_job";
    stdfs::create_directories(job);
    stdfs::copy_file(dir / "package.zip", job / "package.zip");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    write_text(job / "job.json", json::compact_ascii_text(Record{{"root", root.string()}, {"pid", static_cast<long long>(gone)},
                                                                 {"envelope", test::sign_envelope(release_for(job / "package.zip"))}}));
    const platform::ProcessOutput killed = platform::run_process(
        {"/usr/bin/env", "VELK_TEST_KILL_AT=replaced:0", (test::binary_dir() / "update_job_worker").string(), "--velk-update",
         (job / "job.json").string()},
        {}, std::chrono::seconds(60));
    ASSERT_EQ(killed.exit_code, -SIGKILL) << killed.stderr_bytes;
    ASSERT_EQ(read_text(root / "exe_release.json"), inventory("2.0.45"));

    // The next start puts the old release back before anything else and tells the user.
    start_program();
    const auto told = desktop.wait_for_box();
    ASSERT_TRUE(told.has_value()) << "no box about the repair";
    EXPECT_EQ(told->first, "Aktualizacja VELK");
    const std::string said = "Przerwana aktualizacja do wersji 2.0.45 została cofnięta: przywrócono poprzednią wersję programu z kopii " +
                             (root / "update_backups").string();
    EXPECT_EQ(told->second.rfind(said, 0), 0u) << told->second;
    EXPECT_EQ(program_tree(root), before);
    EXPECT_NE(read_text(root / "data/logs/exe_update.log").find(said), std::string::npos);
    desktop.press("ok");

    // The window then offers the release again, and this time it installs.
    ASSERT_NO_FATAL_FAILURE(agree_to_the_update(told));
    desktop.talk_to("velk_update");
    const auto outcome = desktop.wait_for_box();
    ASSERT_TRUE(outcome.has_value()) << "no outcome box";
    EXPECT_EQ(outcome->second.rfind("Zainstalowano wersję 2.0.45.", 0), 0u) << outcome->second;
    desktop.press("ok");
    EXPECT_EQ(read_text(root / kExe), new_program);
    EXPECT_TRUE(eventually([&] { return stdfs::exists(root / "restarted.txt"); }, std::chrono::seconds(10)));
}

TEST_F(UpdateEndToEnd, APackageThatDoesNotMatchItsChecksumIsNeverHandedOver) {
    // The feed promises other bytes than the host serves: the download is refused before any job.
    publish({{kExe, new_program}, {"exe_release.json", inventory("2.0.45")}}, std::string(64, 'a'));
    const auto before = program_tree(root);
    const auto downloads = [&] {
        const auto requests = host.requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/velk-2.0.45.zip"; });
    };
    start_program();
    // Agreed at start: the refusal is dropped, as every failure of the start-up check is.
    const auto question = desktop.wait_for_box();
    ASSERT_TRUE(question.has_value()) << "no update question";
    desktop.press("yes");
    ASSERT_TRUE(eventually([&] { return downloads() == 1 && stdfs::is_empty(tmp); }));
    // The user asks again from the window: this time the refusal is shown.
    desktop.click("Sprawdź aktualizacje");
    const auto again = desktop.wait_for_box(question);
    ASSERT_TRUE(again.has_value()) << "no answer to the manual check";
    EXPECT_EQ(again->first, "Dostępna aktualizacja");
    EXPECT_EQ(again->second, "Dostępna wersja 2.0.45.\n\nPoprawki wysyłki.\n\nZainstalować teraz?");
    desktop.press("yes");
    const auto refusal = desktop.wait_for_box(again);
    ASSERT_TRUE(refusal.has_value()) << "no refusal";
    EXPECT_EQ(refusal->first, "Aktualizacje");
    EXPECT_EQ(refusal->second, "Niezgodna suma SHA256 lub rozmiar paczki.");
    desktop.press("ok");
    EXPECT_EQ(downloads(), 2);
    // The program goes on; the user closes it.
    EXPECT_TRUE(desktop.program_alive());
    desktop.close_program();
    ASSERT_EQ(program.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(program.get().exit_code, 0);

    EXPECT_EQ(program_tree(root), before);
    EXPECT_TRUE(stdfs::is_empty(tmp));
    EXPECT_FALSE(stdfs::exists(root / "update_backups"));
}

// Whether a (large) file holds `text` anywhere.
bool file_holds(const stdfs::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(stdfs::file_size(file), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(in.good()) << file;
    return std::search(bytes.begin(), bytes.end(), std::boyer_moore_horspool_searcher(text.begin(), text.end())) != bytes.end();
}

TEST(UpdateKeys, OnlyTheTestBuildOfTheProgramCarriesTheTestKey) {
    // The programs a user gets hold the maker's table; the test key is in the test build alone.
    const std::string key(test::test_public_key_base64());
    for (const char* shipped : {"velk_ksef", "velk_ksef_api"}) EXPECT_FALSE(file_holds(test::binary_dir() / shipped, key)) << shipped;
    EXPECT_TRUE(file_holds(test::binary_dir() / "velk_ksef_testkey", key));
}

}  // namespace
}  // namespace velk
