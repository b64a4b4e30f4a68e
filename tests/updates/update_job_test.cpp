// Installing an update: the name policy, the package checks (packages built with libzip here),
// the update job against a sandbox install folder with a restart stub, and the hand-over from a
// download served by the fake update host.
#include "app/updates/exe_updates.hpp"
#include "app/updates/update_client.hpp"
#include "app/updates/update_policy.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "fakes/fake_service_server.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/update_process.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using test::message_of;
using test::read_text;
using test::write_text;

// One entry of a test package, content included. The defaults describe an ordinary file packed on
// Unix, and a test overrides just the field it is about.
struct Item {
    std::string name;
    std::string content;
    std::uint32_t mode = 0100644;  // Unix mode in the external attributes; 0: made elsewhere
    bool cp437 = false;            // name stored without the UTF-8 flag
};

// Writes a package with libzip exactly as listed (entries stored, names as given).
void build_zip(const stdfs::path& file, const std::vector<Item>& items) {
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // A fatal assertion in a helper returns from the helper alone; the calling test is marked as
    // failed but goes on.
    ASSERT_NE(z, nullptr);
    for (const Item& item : items) {
        // With a last argument of 0 libzip does not take over the buffer. It reads the content
        // when the archive is closed, so items must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, item.content.data(), item.content.size(), 0);
        const zip_int64_t i = zip_file_add(z, item.name.c_str(), src, item.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
        ASSERT_GE(i, 0) << zip_strerror(z);
        // Entries are stored uncompressed so that their content appears literally in the archive,
        // where other tests search for it and change single bytes.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        // The Unix mode belongs in the upper 16 bits of the external attributes, hence the shift.
        // A mode of 0120777, for example, makes the entry a symbolic link.
        if (item.mode) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, item.mode << 16);
        else zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_DOS, 0);
    }
    // The archive is written here, so a bad source shows up as a failed close, not as a failed
    // add.
    ASSERT_EQ(zip_close(z), 0);
}

// Makes the stored entry `name` declare `size` bytes (local header and central directory alike).
void declare_size(const stdfs::path& file, const std::string& name, std::uint32_t size) {
    std::string raw = read_text(file);
    // The name occurs in the local header, again in the central directory and possibly inside some
    // entry's content, so each hit is judged by the signature that stands before it.
    for (std::size_t at = raw.find(name); at != std::string::npos; at = raw.find(name, at + 1)) {
        std::size_t field = std::string::npos;
        // A local header has 30 fixed bytes before the name, with the uncompressed size at offset
        // 22.
        if (at >= 30 && raw.compare(at - 30, 4, "PK\x03\x04") == 0) field = at - 30 + 22;
        // A central directory record has 46 fixed bytes before the name, with the uncompressed
        // size at offset 24. Both places are patched so that they agree with each other.
        if (at >= 46 && raw.compare(at - 46, 4, "PK\x01\x02") == 0) field = at - 46 + 24;
        if (field == std::string::npos) continue;
        // ZIP numbers are little-endian: 0x40000000 is written as 00 00 00 40. The compressed size
        // is left as it was.
        for (int b = 0; b < 4; ++b) raw[field + b] = static_cast<char>((size >> (8 * b)) & 0xff);
    }
    write_text(file, raw);
}

// Describes the package as it lies on disk at the time of the call, since the digest and size are
// taken from the file. After any change to the file the description must be made again, unless the
// mismatch is what the test wants.
Record release_of(const stdfs::path& package, const std::string& version = "2.0.45",
                  const std::string& url = "https://aktualizacje.example/velk.zip") {
    return Record{{"product", "VELK_KSeF"},
                  {"format", "standalone-zip-v1"},
                  {"platform", platform::update_platform_tag()},
                  {"version", version},
                  {"url", url},
                  {"sha256", crypto::sha256_file_hex(package)},
                  {"size", static_cast<long long>(stdfs::file_size(package))},
                  {"notes", ""},
                  {"required", false}};
}

const std::string kExe = platform::program_file_name();
// The file list names the program and lib/a.so whatever the package really holds; tests that need
// another list write their own inventory.
Item inventory_item(const std::string& version = "2.0.45") {
    return {"exe_release.json", "{\"version\":\"" + version + "\",\"files\":[\"" + kExe + "\",\"lib/a.so\"]}"};
}

TEST(UpdatePackage, NamePolicy) {
    const std::string path = "Niebezpieczna ścieżka w paczce: ";
    const std::string data = "Paczka zawiera dane, konfigurację lub źródła: ";
    const std::string device = "Zastrzeżona nazwa Windows.";
    const std::string bad = "Niebezpieczna nazwa w paczce.";
    // An empty message means that the name comes back unchanged. Device names are compared without
    // regard to case and up to the first dot, so aux.tar.gz is refused, while COM10.dll and
    // CONFIG.txt merely begin like one. A .pem file passes as certs/velk_ca_bundle.pem but not as
    // other/ca.pem, and Processed is refused even below lib.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"velk_ksef.exe", ""}, {"lib/base.dll", ""}, {"exe_release.json", ""}, {"certs/velk_ca_bundle.pem", ""},
        {"COM10.dll", ""}, {"CONFIG.txt", ""}, {"console.exe", ""}, {"zażółć #1 & 2.txt", ""},
        {"lib\\base.dll", bad}, {"C:/x.exe", bad}, {"", bad},
        {"/x.exe", path + "/x.exe"}, {"a/../b.dll", path + "a/../b.dll"}, {".hidden", path + ".hidden"},
        {"dir/", path + "dir/"}, {"name.", path + "name."}, {"a//b", path + "a//b"}, {"dir./a", path + "dir./a"},
        {"a /b", path + "a /b"},
        {"data/x.dll", data + "data/x.dll"}, {"Logs/readme.txt", data + "Logs/readme.txt"},
        {"lib/Processed", data + "lib/Processed"}, {"TRVAPP.INI", data + "TRVAPP.INI"}, {"Main.CPP", data + "Main.CPP"},
        {"schema.db", data + "schema.db"}, {"settings.ini", data + "settings.ini"}, {"other/ca.pem", data + "other/ca.pem"},
        {"update_backups/x.exe", data + "update_backups/x.exe"},
        {"CON", device}, {"con.txt", device}, {"lib/LPT9.dll", device}, {"aux.tar.gz", device}, {"Nul", device},
    };
    for (const auto& c : cases) {
        const std::string& name = c.first;
        if (c.second.empty()) EXPECT_EQ(update_policy::safe_name(name), name);
        else EXPECT_EQ(message_of([&] { update_policy::safe_name(name); }), c.second) << name;
    }
    // A name taken from JSON may be of another type; a number gets the same message as a malformed
    // text.
    EXPECT_EQ(message_of([] { update_policy::safe_name(Record(5)); }), bad);
}

TEST(UpdatePackage, ArchiveChecks) {
    test::TempDir dir;
    const Item exe{kExe, "#!/bin/sh\n", 0100755};
    struct Case {
        std::string what;
        std::vector<Item> items;
        std::string message;  // "<no error>" passes
    };
    std::vector<Item> many{exe, inventory_item()};
    // Two entries are there already, and the loop fills the list up to 20,001, one above the
    // accepted count.
    for (int i = 0; many.size() < 20'001; ++i) many.push_back({"f/" + std::to_string(i), ""});
    const std::string kPass = "<no error>";
    const std::string content = "Nieprawidłowa zawartość paczki.";
    const std::string entry = "Niedozwolony lub powtórzony wpis ZIP.";
    // Expectations worth knowing: a backslash is turned into a slash before the name policy runs,
    // which is why Data\x.txt is reported as Data/x.txt. Two names differing only in case collide,
    // as they would on a file system that ignores case. The inventory's version is compared as
    // text, so 2.0.045 does not match 2.0.45 although the numbers are equal.
    std::vector<Case> cases = {
        {"sound", {exe, {"lib\\base.so", "x"}, {"n\x81j.txt", "cp437 ü", 0100644, true}, inventory_item()}, kPass},
        {"made on another system", {{kExe, "x", 0}, inventory_item()}, kPass},
        {"case duplicate", {exe, {"LIB.so", "a"}, {"lib.so", "b"}, inventory_item()}, entry},
        {"link", {exe, {"harmless.txt", "/etc/passwd", 0120777}, inventory_item()}, entry},
        {"refused name", {exe, {"data/x.db", ""}, inventory_item()}, "Paczka zawiera dane, konfigurację lub źródła: data/x.db"},
        {"backslash into the data", {exe, {"Data\\x.txt", ""}, inventory_item()}, "Paczka zawiera dane, konfigurację lub źródła: Data/x.txt"},
        {"folder entry", {exe, {"lib/", ""}, inventory_item()}, "Niebezpieczna ścieżka w paczce: lib/"},
        {"another platform's program", {{"VELK_KSeF.exe", "x"}, inventory_item()}, content},
        {"program in other case", {{kExe == "velk_ksef" ? "VELK_KSEF" : "velk_ksef", "x"}, inventory_item()}, content},
        {"no inventory", {exe}, content},
        {"inventory version differs", {exe, inventory_item("2.0.045")}, "Wersja EXE nie zgadza się z opisem aktualizacji."},
        {"20,001 entries", many, content},
    };
    // The case above holds its own copy of the list, so dropping one entry here makes the largest
    // accepted package without touching it.
    many.pop_back();
    cases.push_back({"20,000 entries", many, kPass});
    for (const Case& c : cases) {
        const stdfs::path file = dir / "p.zip";
        stdfs::remove(file);
        build_zip(file, c.items);
        const std::string message = message_of([&] {
            // The description is made after the package is built, so size and digest match and the
            // refusal comes from the content under test.
            auto reader = exe_updates::archive(file, release_of(file));
            EXPECT_NE(reader, nullptr);
        });
        EXPECT_EQ(message, c.message) << c.what;
    }

    // Declared sizes are summed without unpacking: up to 2 GiB passes, one byte more does not.
    const stdfs::path file = dir / "big.zip";
    build_zip(file, {exe, inventory_item(), {"big1.bin", ""}, {"big2.bin", ""}});
    // What the other two entries declare: 10 bytes for the program stub plus the inventory. With 1
    // GiB for big1.bin and 1 GiB less this rest for big2.bin, the sum is exactly 2 GiB.
    const std::uint64_t rest = 10 + inventory_item().content.size();
    declare_size(file, "big1.bin", 0x40000000u);
    declare_size(file, "big2.bin", static_cast<std::uint32_t>(0x40000000u - rest));
    // release_of runs again after each patch, because changing a header changes the digest, which
    // would otherwise be what fails.
    EXPECT_EQ(message_of([&] { exe_updates::archive(file, release_of(file)); }), kPass);
    declare_size(file, "big2.bin", static_cast<std::uint32_t>(0x40000000u - rest + 1));
    EXPECT_EQ(message_of([&] { exe_updates::archive(file, release_of(file)); }), content);
    // ...but an entry that yields more than it declares stops the read.
    declare_size(file, "big2.bin", 0);
    stdfs::remove(dir / "small.zip");
    build_zip(dir / "small.zip", {exe, inventory_item(), {"lib/x.so", "0123456789"}});
    // The entry holds ten bytes but now claims four.
    declare_size(dir / "small.zip", "lib/x.so", 4);
    auto reader = exe_updates::archive(dir / "small.zip", release_of(dir / "small.zip"));
    // Opening succeeds because it looks at declared sizes; the difference comes to light when the
    // entry is read. The wording of that error is left open, so any message will do.
    EXPECT_NE(message_of([&] { reader->read_all(*reader->find("lib/x.so"), 100); }), "");

    // Size first (a wrong size is never hashed), then the digest.
    build_zip(dir / "ok.zip", {exe, inventory_item()});
    Record p = release_of(dir / "ok.zip");
    p["size"] = p["size"].get<long long>() + 1;
    EXPECT_EQ(message_of([&] { exe_updates::archive(dir / "ok.zip", p); }), "Niezgodna suma SHA256 lub rozmiar paczki.");
    p = release_of(dir / "ok.zip");
    p["sha256"] = std::string(64, '0');
    EXPECT_EQ(message_of([&] { exe_updates::archive(dir / "ok.zip", p); }), "Niezgodna suma SHA256 lub rozmiar paczki.");
    // The job's own digest and the one in the description must have the same form, or every
    // comparison between them would fail.
    EXPECT_EQ(exe_updates::digest(dir / "ok.zip"), release_of(dir / "ok.zip")["sha256"]);
}

// Every file of a tree (links as links), without the backups the job leaves.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), root).string();
        if (rel.rfind("update_backups", 0) == 0) continue;
        // lstat describes a link itself; stat would report the file it points to and hide that a
        // link had been replaced by a file.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // A folder's own time moves whenever a file in it is swapped and put back; its content
        // is what must stay.
        std::string facts = std::to_string(st.st_mode) + " " + (S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_mtim.tv_sec)) + " ";
        // Links are tested first because is_regular_file follows them and would read the target's
        // content instead.
        if (it->is_symlink()) facts += stdfs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) facts += read_text(it->path());
        out[rel] = facts;
    }
    return out;
}

// A process that has ended but was not reaped yet: a zombie is not a running program.
pid_t zombie() {
    // The child exits at once and is left unreaped, so its number stays taken and cannot pass to
    // an unrelated process while the job checks it. The caller has to reap it, which the fixture
    // does through its children list.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::usleep(20'000);
    return pid;
}

bool wait_for_file(const stdfs::path& file) {
    // Gives a program started in the background up to 500 times 20 ms, ten seconds in all, and
    // returns as soon as the file is there.
    for (int i = 0; i < 500 && !stdfs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return stdfs::exists(file);
}

// Sets up an installation of 2.0.44 and, in a job folder beside it, a package for 2.0.45. A test
// writes the job file with write_job and then runs the job in its own process, so the results can
// be read straight from the two folders. The temporary folder is declared first because the other
// two paths are built from it.
class UpdateJob : public ::testing::Test {
public:
    test::TempDir dir;
    stdfs::path install = dir / "install";
    stdfs::path job = dir / "job";
    // The old program leaves a marker beside the install folder when it is started again.
    const std::string old_exe = "#!/bin/sh\necho old > ../old_started.txt\n";
    // The new program is a restart stub: started in the install folder, it leaves a marker.
    const std::string new_exe = "#!/bin/sh\necho restarted > restarted.txt\n";
    // Processes started by a test; TearDown kills and reaps them even when an assertion ends the
    // test early.
    std::vector<pid_t> children;

    void SetUp() override {
        stdfs::create_directories(install / "lib");
        stdfs::create_directories(job);
        write_text(install / kExe, old_exe);
        stdfs::permissions(install / kExe, stdfs::perms(0755));
        write_text(install / "lib/a.so", "old library");
        write_text(install / "keep.txt", "not in the package");
        write_text(install / "exe_release.json", inventory_item("2.0.44").content);
        // The order matters, because the job replaces files in the order of the package: inventory
        // and library come before the program, so a job that stops at the program has something to
        // undo. The modes are unsuitable on purpose: the program is packed without its execute
        // bit, and b.so with the set-id bits and write access for everyone.
        build_zip(job / "package.zip", {inventory_item(), {"lib/a.so", "new library"}, {kExe, new_exe, 0100644},
                                        {"lib/new/b.so", "added", 0106777}});
    }
    void TearDown() override {
        // Killing a child that has already ended does no harm as long as it has not been reaped,
        // since its number is still its own.
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // pid 0: an old program that has already ended.
    void write_job(Record envelope, long long pid) {
        // The zombie's number takes the place of 0, so the job gets the number of a real process
        // that has finished and goes on without waiting.
        if (pid == 0) children.push_back(static_cast<pid_t>(pid = zombie()));
        write_text(job / "job.json", to_compact_ascii(Record{{"root", install.string()}, {"pid", pid}, {"envelope", envelope}}));
    }
    // Signs the package as it is at the moment of the call. A test that wants a mismatch changes
    // the package afterwards.
    Record envelope() { return test::sign_envelope(release_of(job / "package.zip")); }
};

TEST_F(UpdateJob, ReplacesBacksUpAndRestarts) {
    // Earlier jobs' backups named by every second of the next two minutes: this job, in one of
    // those seconds, keeps its backup in a folder of its own beside theirs.
    std::set<std::string> taken;
    // The range starts before the job does, so whichever second the job picks is already taken,
    // provided it gets there within two minutes.
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < 120; ++s) {
        const std::time_t at = now + s;
        std::tm tm{};
        ::localtime_r(&at, &tm);
        char stamp[32];
        // Builds the same local-time stamp as the job's backup folders, such as 20260101_000000.
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        taken.insert(stamp);
        stdfs::create_directories(install / "update_backups" / stamp);
    }
    write_job(envelope(), 0);
    const std::string done = exe_updates::run_job(job / "job.json");
    EXPECT_EQ(done.rfind("Zainstalowano wersję 2.0.45.\nKopia programu: " + (install / "update_backups").string(), 0), 0u) << done;
    // The path runs from after the 16 characters of the label to the end of the text.
    const stdfs::path backup = done.substr(done.find("Kopia programu: ") + 16);
    const std::string name = backup.filename().string();
    // Stops here if the name is too short, since the subtraction below would wrap around.
    ASSERT_GT(name.size(), 2u);
    // A taken stamp gets a suffix: with 20260101_000000 present, the backup goes to
    // 20260101_000000_2.
    EXPECT_EQ(name.substr(name.size() - 2), "_2") << name;
    EXPECT_EQ(taken.count(name.substr(0, name.size() - 2)), 1u) << name;
    for (const std::string& earlier : taken) EXPECT_TRUE(stdfs::is_empty(install / "update_backups" / earlier)) << earlier;

    EXPECT_EQ(read_text(install / kExe), new_exe);
    // The package had the program as 0644; without the execute bit the new release could not be
    // started.
    EXPECT_EQ(stdfs::status(install / kExe).permissions() & stdfs::perms::all, stdfs::perms(0755));
    EXPECT_EQ(read_text(install / "lib/a.so"), "new library");
    EXPECT_EQ(read_text(install / "lib/new/b.so"), "added");
    // Compared under the full mask, so the set-id bits count as well: 06777 in the package must
    // end up as 0755.
    EXPECT_EQ(stdfs::status(install / "lib/new/b.so").permissions() & stdfs::perms::mask, stdfs::perms(0755));
    EXPECT_EQ(read_text(install / "keep.txt"), "not in the package");
    EXPECT_EQ(read_text(backup / kExe), old_exe);
    EXPECT_EQ(read_text(backup / "lib/a.so"), "old library");
    // An added file had no earlier version. Its absence from the backup is right, and undoing it
    // means deleting it.
    EXPECT_FALSE(stdfs::exists(backup / "lib/new/b.so"));
    // The new program runs as a separate process and may write its marker after run_job has
    // returned.
    EXPECT_TRUE(wait_for_file(install / "restarted.txt"));
    EXPECT_FALSE(stdfs::exists(job / "error.txt"));
}

TEST_F(UpdateJob, EveryFailureLeavesTheInstallationAsItWas) {
    // One way for a job to fail. arrange spoils the freshly made folders and writes the job file;
    // message is the bare reason, without the frame that run_job puts around it.
    struct Case {
        std::string what;
        std::function<void(UpdateJob&)> arrange;
        std::string message;
        bool old_restarted = true;  // the program is never left closed once it has ended
    };
    const std::vector<Case> cases = {
        {"forged envelope", [](UpdateJob& t) {
             // The address is changed after signing, so the signature no longer covers the
             // payload.
             Record e = t.envelope();
             e["payload"]["url"] = "https://elsewhere.example/x.zip";
             t.write_job(e, 0);
         }, "Nieprawidłowy podpis aktualizacji Ed25519."},
        {"not newer than installed", [](UpdateJob& t) {
             write_text(t.install / "exe_release.json", inventory_item("2.0.45").content);
             t.write_job(t.envelope(), 0);
         }, "Aktualizacja nie jest nowsza."},
        {"old program still running", [](UpdateJob& t) {
             // A real process that outlives the 300 ms which this test lets the job wait.
             const pid_t pid = ::fork();
             if (pid == 0) {
                 ::execl("/bin/sleep", "sleep", "30", nullptr);
                 ::_exit(127);
             }
             // Recorded at once, so that the sleeping child is killed after the case instead of
             // running out its 30 seconds.
             t.children.push_back(pid);
             t.write_job(t.envelope(), pid);
         }, "Program nadal działa. Zamknij wszystkie instancje i ponów aktualizację.", false},
        {"package changed after signing", [](UpdateJob& t) {
             t.write_job(t.envelope(), 0);
             std::string raw = read_text(t.job / "package.zip");
             // The job was signed a line earlier. One letter of the stored content changes and the
             // size does not, so it takes the digest to notice.
             raw[raw.find("new library")] = 'N';
             write_text(t.job / "package.zip", raw);
         }, "Niezgodna suma SHA256 lub rozmiar paczki."},
        {"linked folder on the way", [](UpdateJob& t) {
             stdfs::create_directories(t.dir / "elsewhere");
             write_text(t.dir / "elsewhere/a.so", "outside");
             stdfs::remove_all(t.install / "lib");
             // Writing lib/a.so through this link would change a file outside the installation, so
             // the job must refuse before it follows the link.
             stdfs::create_directory_symlink(t.dir / "elsewhere", t.install / "lib");
             t.write_job(t.envelope(), 0);
         }, "Dowiązanie w katalogu instalacji."},
        {"working file left behind", [](UpdateJob& t) {
             // The inventory and the library stand before the program in the package and have been
             // replaced by the time the leftover is met. The equal snapshots therefore also show
             // that those two were put back.
             write_text(t.install / (kExe + ".velk-new"), "leftover");
             t.write_job(t.envelope(), 0);
         }, "Pozostał plik roboczy: " + (install / (kExe + ".velk-new")).string()},
        // Unrecorded, the folder would still name the program that started the job, and the
        // program's next start would remove it under the running job.
        {"job folder's owner record cannot be written", [](UpdateJob& t) {
             // A folder with something in it cannot be replaced by a file, which makes writing the
             // owner record fail even for a privileged user.
             stdfs::create_directories(t.job / "owner.json" / "in the way");
             t.write_job(t.envelope(), 0);
         }, "Nie można oznaczyć folderu zadania aktualizacji jako używanego.\nNie można zastąpić pliku " +
                (job / "owner.json").string() + ": to jest folder, nie plik"},
    };
    for (const Case& c : cases) {
        // The framework runs SetUp before the first case; calling it again merely rewrites the
        // same files. For the later cases it rebuilds what the end of the loop removed.
        SetUp();
        c.arrange(*this);
        // Taken after arrange, so the damage done on purpose belongs to the state that must be
        // preserved.
        const auto before = snapshot(install);
        const std::string message = message_of([&] { exe_updates::run_job(job / "job.json", std::chrono::milliseconds(300)); });
        // The user gets the reason framed by a heading and the path of the log, while the log
        // itself holds the reason alone.
        EXPECT_EQ(message, "Aktualizacja nie została ukończona.\n" + c.message + "\nLog: " + (job / "error.txt").string()) << c.what;
        EXPECT_EQ(stdfs::exists(job / "error.txt") ? read_text(job / "error.txt") : "<no log>", c.message) << c.what;
        EXPECT_EQ(snapshot(install), before) << c.what;
        EXPECT_FALSE(stdfs::exists(install / "restarted.txt")) << c.what;
        if (c.old_restarted) {
            EXPECT_TRUE(wait_for_file(dir / "old_started.txt")) << c.what;
        } else {
            EXPECT_FALSE(stdfs::exists(dir / "old_started.txt")) << c.what;
        }
        TearDown();
        // The processes are reaped by now, and their numbers may be given to others. Forgetting
        // them keeps a later TearDown from killing a stranger.
        children.clear();
        stdfs::remove(dir / "old_started.txt");
        stdfs::remove_all(install);
        stdfs::remove_all(job);
        stdfs::remove_all(dir / "elsewhere");
    }
}

TEST_F(UpdateJob, IncompleteUndoNamesTheBackupAndEveryFailedRestore) {
    // The job stops at the program (a working file is left), and the library cannot be put back
    // (its restore sibling is blocked); the inventory is still restored.
    write_text(install / (kExe + ".velk-new"), "leftover");
    // The restore needs this name for its temporary copy; a folder with content there cannot be
    // overwritten or simply removed.
    write_text(install / "lib/a.so.velk-restore/blocker", "x");
    write_job(envelope(), 0);
    const std::string message = message_of([&] { exe_updates::run_job(job / "job.json"); });
    const std::string log = read_text(job / "error.txt");
    const std::string prefix = "Niepełne cofnięcie zmian. Kopia: " + (install / "update_backups").string();
    // The log names the backup first, because after a failed undo that is where the old files have
    // to be fetched from by hand; the list of failed restores follows in brackets.
    EXPECT_EQ(log.rfind(prefix, 0), 0u) << log;
    EXPECT_NE(log.find("; ['Nie można utworzyć pliku " + (install / "lib/a.so.velk-restore").string()), std::string::npos) << log;
    EXPECT_EQ(log.back(), ']');
    EXPECT_NE(message.find(log), std::string::npos);
    // One restore that fails must not stop the others: the inventory is back although the library
    // is not.
    EXPECT_EQ(read_text(install / "exe_release.json"), inventory_item("2.0.44").content);
    EXPECT_EQ(read_text(install / "lib/a.so"), "new library");
    // The job stopped before it swapped the program, so the old one is still in place.
    EXPECT_EQ(read_text(install / kExe), old_exe);
    EXPECT_FALSE(stdfs::exists(install / "restarted.txt"));
}

// Whatever refuses the update, the user reads the reason in Polish: the update job's box, the
// repair at start and the hand-over of the desktop alike.
TEST_F(UpdateJob, EveryFileSystemReasonIsSaidInPolish) {
    test::AppSandbox sandbox;  // the update road's start-up log
    // Runs the job the way the program does, with a callback in place of the message box, and
    // returns the text that would be shown. A refused update has to end with exit code 1.
    const auto job_box = [&] {
        std::string shown;
        EXPECT_EQ(exe_updates::run_update_job(job / "job.json", [&](bool, const std::string& text) { shown = text; }), 1);
        return shown;
    };
    const stdfs::path missing = dir / "missing";
    struct Case {
        std::string what;
        std::function<std::string()> text;  // what the user reads
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"backups folder cannot be made", [&] {
             // A plain file where the job needs a folder makes creating the backup folder fail.
             write_text(install / "update_backups", "a file");
             write_job(envelope(), 0);
             return job_box();
         }, "Nie można utworzyć folderu " + (install / "update_backups").string() + ": część ścieżki nie jest folderem"},
        {"folder of a new file cannot be made", [&] {
             write_text(install / "lib/new", "a file");
             write_job(envelope(), 0);
             return job_box();
         }, "Nie można utworzyć folderu " + (install / "lib/new").string() + ": część ścieżki nie jest folderem"},
        {"package gone", [&] {
             write_job(envelope(), 0);
             // The job file has to be written first, since signing reads the package for its size
             // and digest.
             stdfs::remove(job / "package.zip");
             return job_box();
         }, "Nie można otworzyć pliku " + (job / "package.zip").string() + ": nie ma takiego pliku ani folderu"},
        {"job's install folder gone", [&] {
             // Written directly instead of through write_job, because the root must be the missing
             // folder; the process number stays 0 here.
             write_text(job / "job.json", to_compact_ascii(Record{{"root", missing.string()}, {"pid", 0}, {"envelope", envelope()}}));
             return job_box();
         }, "Nie można odnaleźć folderu instalacji " + missing.string() + ": nie ma takiego pliku ani folderu"},
        {"hand-over's install folder gone", [&] {
             return message_of([&] { start_update(Record{{"_signed_exe_manifest", envelope()}}, missing); });
         }, "Nie można odnaleźć folderu instalacji " + missing.string() + ": nie ma takiego pliku ani folderu"},
        {"repair at start cannot remove an added file", [&] {
             // A dead job had added lib/added.bin (now a folder with content) and was about to
             // replace lib/a.so.
             const stdfs::path backup = install / "update_backups/20260101_000000";
             // Lays out by hand what a job that died leaves: a backup folder and a journal of the
             // files it meant to change.
             stdfs::create_directories(backup);
             stdfs::create_directories(install / "lib/added.bin/inside");
             const Record header{{"version", "2.0.45"},
                                 {"backup", backup.string()},
                                 {"entries", Record::array({Record{{"name", "lib/added.bin"}, {"existed", false}},
                                                            Record{{"name", "lib/a.so"}, {"existed", true}}})}};
             // The first journal line lists the entries and whether each existed before; the next
             // says that entry 0 was replaced. Undoing an added file means removing it, which
             // fails here because a folder with content stands at its name.
             write_text(install / "update_backups/update_journal.jsonl", json::compact_text(header) + "\n{\"replaced\":0}\n");
             const exe_updates::Recovery repaired = exe_updates::recover(install);
             EXPECT_EQ(repaired.outcome, exe_updates::Recovery::Outcome::failed);
             return repaired.text;
         }, "Nie można usunąć pliku " + (install / "lib/added.bin").string() + ": folder nie jest pusty"},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::string text = c.text();
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        // Fragments of the system's own messages; finding one would mean that the raw error text
        // had reached the user.
        for (const char* english : {"filesystem error", "cannot", "No such file", "Not a directory", "not empty"})
            EXPECT_EQ(text.find(english), std::string::npos) << c.what << ": " << text;
        TearDown();
        children.clear();
        stdfs::remove(dir / "old_started.txt");
        stdfs::remove_all(install);
        stdfs::remove_all(job);
    }
}

TEST(UpdateProcess, WaitsForARealChild) {
    // The child runs until the test lets it go (it reads the end of a pipe), however slow the machine.
    int gate[2];
    // Closing the parent's write end is what releases the child, so the test decides when it ends
    // and needs no sleeps.
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(gate[1]);
        char c;
        // The read returns 0 once no write end is open, which is why the child closes its own copy
        // first. An interrupted call is repeated, so a signal does not end the child early.
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    EXPECT_EQ(platform::wait_for_process_end(pid, std::chrono::milliseconds(10)), platform::ProcessWait::still_running);
    EXPECT_EQ(platform::wait_for_process_end(pid, std::chrono::milliseconds(300)), platform::ProcessWait::still_running);
    ::close(gate[1]);
    // The child has exited but is not reaped yet at this point; that already has to count as
    // ended.
    EXPECT_EQ(platform::wait_for_process_end(pid, std::chrono::seconds(20)), platform::ProcessWait::ended);
    ::waitpid(pid, nullptr, 0);
    // Gone altogether.
    EXPECT_EQ(platform::wait_for_process_end(pid, std::chrono::milliseconds(10)), platform::ProcessWait::ended);
    test::TempDir dir;
    const stdfs::path folder = platform::make_private_temp_dir("velk-exe-update-");
    // Mode 0700 keeps other users of the machine out of a folder from which a program will be
    // started.
    EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms(0700));
    stdfs::remove_all(folder);
}


// The hand-over: the package comes from the fake update host into a private job folder, the
// installed program is copied beside it and started with the job.
TEST(UpdateStart, DownloadsChecksAndHandsOver) {
    test::AppSandbox sandbox;
    test::FakeServiceServer host;
    // Puts the certificate authority of the fake host into the installation, so the HTTPS download
    // is verified as usual instead of being let through.
    host.install_ca_bundle(sandbox.root());
    test::TempDir tmp;
    // Sends job folders to a temporary folder of this test, where they can be counted without
    // meeting those of other runs.
    test::ScopedEnv temp("TMPDIR", tmp.path().string());
    const stdfs::path root = sandbox.root();
    // Stands in for the installed program: it records its arguments instead of running the job, so
    // the hand-over can be examined while nothing gets installed.
    write_text(root / kExe, "#!/bin/sh\necho \"$@\" > started.txt\n");
    stdfs::permissions(root / kExe, stdfs::perms(0755));
    stdfs::create_directories(root / "lib");
    write_text(root / "lib/a.so", "library");
    const auto set_inventory = [&](const std::string& files) {
        write_text(root / "exe_release.json", "{\"version\":\"2.0.44\",\"files\":[" + files + "]}");
    };
    set_inventory("\"" + kExe + "\",\"lib/a.so\"");
    build_zip(tmp / "built.zip", {{kExe, "new", 0100755}, inventory_item()});
    const std::string bytes = read_text(tmp / "built.zip");
    // The package is kept in memory only; the copy written next serves to take its size and digest
    // and is then removed as well.
    stdfs::remove(tmp / "built.zip");
    write_text(sandbox.root() / "p.zip", bytes);
    const Record p = release_of(sandbox.root() / "p.zip", "2.0.45", host.base_url() + "/p.zip");
    stdfs::remove(sandbox.root() / "p.zip");
    const auto info = [](const Record& release) { return Record{{"_signed_exe_manifest", test::sign_envelope(release)}}; };
    const auto job_folders = [&] {
        int n = 0;
        // The comparison yields 0 or 1, so the sum counts the entries whose name starts with the
        // job folder prefix.
        for (const auto& e : stdfs::directory_iterator(tmp.path())) n += e.path().filename().string().rfind("velk-exe-update-", 0) == 0;
        return n;
    };

    struct Case {
        std::string what;
        std::function<Record()> arrange;
        std::string message;
    };
    // The cases share one host and one installation, and what one serves or writes stays for those
    // after it, so each sets what it depends on. The first runs before any package is served,
    // which shows that an old version is refused without a download.
    const std::vector<Case> refused = {
        {"not newer", [&] { Record q = p; q["version"] = "2.0.44"; return info(q); }, "Aktualizacja nie jest nowsza."},
        {"one byte more", [&] { host.serve("/p.zip", bytes + "x", "application/zip"); return info(p); }, "Pobrano zbyt dużą paczkę."},
        {"one byte less", [&] { host.serve("/p.zip", bytes.substr(1), "application/zip"); return info(p); },
         "Niezgodna suma SHA256 lub rozmiar paczki."},
        {"redirect to http", [&] {
             // The redirect must be refused by its scheme, before any connection to the plain
             // address is tried.
             host.redirect("/r.zip", "http://127.0.0.1:1/p.zip");
             Record q = p;
             q["url"] = host.base_url() + "/r.zip";
             return info(q);
         }, "Przekierowanie poza HTTPS."},
        {"inventory names a folder", [&] {
             host.serve("/p.zip", bytes, "application/zip");
             // The name exists but is a folder, and the list may name files only.
             set_inventory("\"lib\"");
             return info(p);
         }, "Brak pliku bieżącego programu: lib"},
        {"inventory through a linked folder", [&] {
             stdfs::create_directories(root / "real");
             write_text(root / "real/a.so", "x");
             // The file can be reached through the link, yet it is reported as missing: the helper
             // copy must not be filled from beyond a linked folder.
             stdfs::create_directory_symlink(root / "real", root / "linked");
             set_inventory("\"linked/a.so\"");
             return info(p);
         }, "Brak pliku bieżącego programu: linked/a.so"},
        {"inventory name refused", [&] { set_inventory("\"data/x.db\""); return info(p); },
         "Paczka zawiera dane, konfigurację lub źródła: data/x.db"},
    };
    for (const Case& c : refused) {
        const Record manifest = c.arrange();
        EXPECT_EQ(message_of([&] { start_update(manifest); }), c.message) << c.what;
        // A refusal may come after the package has arrived, so the cleanup is checked after each
        // case.
        EXPECT_EQ(job_folders(), 0) << c.what;
    }

    // Puts back the inventory and the package that the refused cases altered.
    set_inventory("\"" + kExe + "\",\"lib/a.so\"");
    host.serve("/p.zip", bytes, "application/zip");
    const exe_updates::StartedUpdate started = start_update(info(p));
    EXPECT_GT(started.pid, 0);
    EXPECT_EQ(stdfs::status(started.job).permissions() & stdfs::perms::all, stdfs::perms(0700));
    EXPECT_EQ(read_text(started.job / "package.zip"), bytes);
    // The helper folder gets the files named in the inventory, so the copied program finds its
    // libraries beside it while the originals are being replaced.
    EXPECT_EQ(read_text(started.job / "helper/lib/a.so"), "library");
    const Record job = parse_json(read_text(started.job / "job.json"));
    // The root is stored in canonical form, so the job does not depend on links in the path it was
    // started with.
    EXPECT_EQ(job["root"], stdfs::canonical(root).string());
    // The calling process is the one whose end the job has to wait for before it touches the
    // program files.
    EXPECT_EQ(job["pid"], static_cast<long long>(::getpid()));
    // Comparing with a freshly signed envelope works because Ed25519 gives the same signature for
    // the same key and message.
    EXPECT_EQ(job["envelope"], info(p)["_signed_exe_manifest"]);
    ASSERT_TRUE(wait_for_file(started.job / "helper/started.txt"));
    EXPECT_EQ(read_text(started.job / "helper/started.txt"), "--velk-update " + (started.job / "job.json").string() + "\n");
    stdfs::remove_all(started.job);
}


// ---- The job as a real process: killed half-way, and the hand-over with integers of any size.

const stdfs::path kWorker = test::binary_dir() / "update_job_worker";

// The program files of an install folder as a user compares them: bytes and mode of each file
// (the backups, the working data and the restart markers left out); with `times`, also the
// modification time.
std::map<std::string, std::string> program_files(const stdfs::path& root, bool times) {
    // Differs from snapshot in leaving out folders, links, logs and markers, so a tree that was
    // repaired can be compared with one that was never interrupted.
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), root).generic_string();
        if (rel == "update_backups" || rel == "data") {
            // Skipping the entry alone would still descend into the folder and list its files.
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || rel == "restarted.txt") continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Nanoseconds are included because a restored file must carry its former time exactly.
        // Against a new release the times are left out, since two installations of it are made at
        // different moments.
        out[rel] = std::to_string(st.st_mode) + " " + (times ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) : "") +
                   " " + read_text(it->path());
    }
    return out;
}

// Starts the worker through env, which sets the given NAME=value pairs for that one process and
// leaves the test's own environment alone.
platform::ProcessOutput run_worker(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(kWorker.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_process(argv, {}, std::chrono::seconds(60));
}

// Runs the job as a separate process, so that it can be killed with SIGKILL at a chosen step
// without taking the test along. It builds on the folders of UpdateJob and swaps in a package with
// more files, which gives more places to stop at.
class InterruptedJob : public UpdateJob {
public:
    // Has to equal the number of entries in the package: 1 inventory, 1 program, 5 replaced
    // libraries and 1 added, numbered 0 to 7. The loop over the kill points and the test for the
    // last one rely on it.
    static constexpr int kFiles = 8;
    void SetUp() override {
        UpdateJob::SetUp();
        // Eight entries: the inventory, the program, five libraries that replace installed ones
        // and one the release adds.
        std::vector<Item> items{inventory_item(), {kExe, new_exe, 0100755}};
        for (int i = 1; i <= 5; ++i) {
            write_text(install / ("lib/blob" + std::to_string(i) + ".bin"), "old blob " + std::to_string(i));
            items.push_back({"lib/blob" + std::to_string(i) + ".bin", "new blob " + std::to_string(i)});
        }
        items.push_back({"lib/added.bin", "added"});
        // The base class has already put its own package there.
        stdfs::remove(job / "package.zip");
        build_zip(job / "package.zip", items);
    }
    // Runs the job as its own process; `kill_at` ("written:3") ends it there with SIGKILL.
    platform::ProcessOutput run(const std::string& kill_at = "") {
        // A new job file for each run, so the envelope fits the package as it is now and the
        // process number belongs to a program that has just ended.
        write_job(envelope(), 0);
        return run_worker({"--velk-update", (job / "job.json").string()},
                          kill_at.empty() ? std::vector<std::string>{} : std::vector<std::string>{"VELK_TEST_KILL_AT=" + kill_at});
    }
    // Working files of the job anywhere in the install folder.
    int working_files() {
        int n = 0;
        for (const auto& e : stdfs::recursive_directory_iterator(install)) {
            const std::string name = e.path().string();
            // A name must be longer than the suffix, which also keeps the subtraction from
            // wrapping.
            for (const char* suffix : {".velk-new", ".velk-restore", ".velk-partial"})
                n += name.size() > std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
        }
        return n;
    }
};

TEST_F(InterruptedJob, EveryStepEndsInTheOldOrTheNewReleaseAndTheNextUpdateInstalls) {
    // The new tree, from an uninterrupted job.
    ASSERT_EQ(run().exit_code, 0);
    // Times are left out, because later runs install the same files at other moments.
    const auto new_tree = program_files(install, false);
    ASSERT_EQ(read_text(install / "lib/blob3.bin"), "new blob 3");

    for (int i = 0; i < kFiles; ++i) {
        // For each file the job can die after the working file is written or after it has taken
        // the place of the old one: 8 files and 2 steps give 16 points.
        for (const std::string step : {"written", "replaced"}) {
            const std::string at = step + ":" + std::to_string(i);
            // The fixture is reset by hand, because all 16 points run inside one test and each
            // needs an untouched 2.0.44.
            TearDown();
            children.clear();
            stdfs::remove_all(install);
            stdfs::remove_all(job);
            SetUp();
            const auto old_tree = program_files(install, true);
            // Killed there: the installation is mixed, the journal and (before a swap) a
            // working file are left.
            const platform::ProcessOutput killed = run(at);
            // A negative exit code is the signal that ended the process. It shows that the kill
            // point was reached; a job that ran through would return 0.
            ASSERT_EQ(killed.exit_code, -SIGKILL) << at << "\n" << killed.stderr_bytes;
            ASSERT_TRUE(stdfs::exists(install / "update_backups/update_journal.jsonl")) << at;
            if (step == "written") {
                // Before the swap the new content still lies beside its target under a working
                // name.
                EXPECT_EQ(working_files(), 1) << at;
            }

            // The next start of the program puts it right and says how.
            const platform::ProcessOutput started = run_worker({"recover", install.string()});
            ASSERT_EQ(started.exit_code, 0) << at << "\n" << started.stderr_bytes;
            // Only after replaced:7 is the whole release in place, and then going forward is
            // right. At written:7 the last file is still the old one, so even that job is rolled
            // back.
            const bool finished = step == "replaced" && i == kFiles - 1;
            if (finished) {
                EXPECT_EQ(program_files(install, false), new_tree) << at;
                EXPECT_EQ(started.stdout_bytes,
                          "Przerwana aktualizacja do wersji 2.0.45 zdążyła zastąpić wszystkie pliki: dokończono ją, "
                          "program jest w wersji 2.0.45.\n") << at;
            } else {
                // Compared with times: the repair must put back the old files as they were, not
                // merely their content.
                EXPECT_EQ(program_files(install, true), old_tree) << at;
                EXPECT_EQ(started.stdout_bytes.rfind("Przerwana aktualizacja do wersji 2.0.45 została cofnięta: przywrócono "
                                                     "poprzednią wersję programu z kopii " + (install / "update_backups").string(), 0),
                          0u) << at << ": " << started.stdout_bytes;
            }
            EXPECT_EQ(working_files(), 0) << at;
            EXPECT_FALSE(stdfs::exists(install / "update_backups/update_journal.jsonl")) << at;
            // The first 40 bytes of the message are enough to recognise it in the log.
            EXPECT_NE(read_text(install / "data/logs/exe_update.log").find(started.stdout_bytes.substr(0, 40)), std::string::npos) << at;
            // A second start finds nothing left to do.
            if (i == 0) {
                // With the journal gone there is nothing to report, and the worker prints an empty
                // line.
                EXPECT_EQ(run_worker({"recover", install.string()}).stdout_bytes, "\n") << at;
            }

            // And a new update installs (a finished one is not newer any more).
            if (!finished) {
                // After a rollback the installation is at 2.0.44 again, so the same package counts
                // as newer and must install without obstacles.
                const platform::ProcessOutput again = run();
                EXPECT_EQ(again.exit_code, 0) << at << "\n" << again.stderr_bytes;
                EXPECT_EQ(program_files(install, false), new_tree) << at;
            }
        }
    }
}

TEST_F(InterruptedJob, TheNextJobRepairsWhatADeadOneLeftBeforeItInstalls) {
    // Three of eight files replaced and the fourth's working file written.
    ASSERT_EQ(run("written:3").exit_code, -SIGKILL);
    // Entry 3 is lib/blob2.bin, after the inventory, the program and lib/blob1.bin, so blob1 is
    // new while blob2 is still waiting under its working name.
    ASSERT_TRUE(stdfs::exists(install / "lib/blob2.bin.velk-new"));
    ASSERT_EQ(read_text(install / "lib/blob1.bin"), "new blob 1");
    stdfs::path first;
    // One backup folder exists so far; the journal beside it is a file and is passed over. Its
    // path is kept to tell it from the second job's backup.
    for (const auto& e : stdfs::directory_iterator(install / "update_backups"))
        if (e.is_directory()) first = e.path();
    // No repair is run in between, so the job itself has to put the old release back first.
    const platform::ProcessOutput again = run();
    EXPECT_EQ(again.exit_code, 0) << again.stderr_bytes;
    EXPECT_EQ(read_text(install / "lib/blob2.bin"), "new blob 2");
    EXPECT_EQ(read_text(install / "lib/added.bin"), "added");
    EXPECT_EQ(working_files(), 0);
    EXPECT_NE(read_text(install / "data/logs/exe_update.log").find("została cofnięta"), std::string::npos);
    // The second job's backup holds the old files, not the half-new ones.
    std::string backups;
    for (const auto& e : stdfs::directory_iterator(install / "update_backups"))
        if (e.path() != first && e.is_directory()) backups = read_text(e.path() / "lib/blob1.bin");
    // A backup made before the repair would have saved the new blob1 as the old version, and a
    // later undo would restore a mixture.
    EXPECT_EQ(backups, "old blob 1");
}

// An install folder and a temporary folder of their own, the fake update host trusted by the former.
struct HandOverFolders {
    test::TempDir dir;
    const stdfs::path root = dir / "install";
    const stdfs::path tmp = dir / "tmp";
    test::FakeServiceServer host;
    HandOverFolders() {
        stdfs::create_directories(root);
        stdfs::create_directories(tmp);
        host.install_ca_bundle(root);
    }
};

TEST(UpdateStart, IntegersBeyond64BitsInTheSignedReleaseReachTheJobWhole) {
    // The installed program is the worker itself: its helper copy runs the job for real.
    HandOverFolders folders;
    const test::TempDir& dir = folders.dir;
    const stdfs::path& root = folders.root;
    const stdfs::path& tmp = folders.tmp;
    test::FakeServiceServer& host = folders.host;
    // A working program, unlike the shell stubs of other tests: its copy in the helper folder
    // understands the job arguments and carries the job out.
    stdfs::copy_file(kWorker, root / kExe);
    stdfs::permissions(root / kExe, stdfs::perms(0755));
    write_text(root / "exe_release.json", "{\"version\":\"2.0.44\",\"files\":[\"" + kExe + "\",\"exe_release.json\"]}");
    const std::string new_exe = "#!/bin/sh\necho restarted > restarted.txt\n";
    build_zip(dir / "p.zip", {{kExe, new_exe, 0100755}, {"exe_release.json", "{\"version\":\"2.0.45\",\"files\":[\"" + kExe + "\"]}"}});
    host.serve("/p.zip", read_text(dir / "p.zip"), "application/zip");
    Record p = release_of(dir / "p.zip", "2.0.45", host.base_url() + "/p.zip");
    p["build"] = json::big_integer("123456789012345678901234567890");
    p["floor"] = json::big_integer("-98765432109876543210987654321");
    // The nearest values outside the 64-bit types: 2 to the power of 64 is one above the unsigned
    // maximum, and the other is one below the signed minimum.
    p["limits"] = Record::array({json::big_integer("18446744073709551616"), json::big_integer("-9223372036854775809")});
    const Record check{{"update_available", true}, {"_signed_exe_manifest", test::sign_envelope(p)}};
    // The worker is a separate process, so the check result travels as a file and has to keep
    // every digit on the way.
    write_text(dir / "check.json", json::compact_text(check));

    const platform::ProcessOutput out = run_worker({"start", root.string(), (dir / "check.json").string()}, {"TMPDIR=" + tmp.string()});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_bytes;
    // The worker prints the path of the job folder on its first line.
    const stdfs::path job = stdfs::path(out.stdout_bytes.substr(0, out.stdout_bytes.find('\n')));
    // The job file carries the envelope as received, every digit of every integer.
    const std::string written = read_text(job / "job.json");
    for (const char* digits : {"123456789012345678901234567890", "-98765432109876543210987654321",
                               "[18446744073709551616,-9223372036854775809]"})
        EXPECT_NE(written.find(digits), std::string::npos) << digits << " in " << written;
    EXPECT_EQ(written.find("bytes"), std::string::npos) << written;
    // Searching for digits shows that they are there; comparing the parsed envelopes shows that
    // nothing else changed, which the signature depends on.
    EXPECT_EQ(json::parse_exact(written)["envelope"], check["_signed_exe_manifest"]);

    // The helper copy installs the release and starts the new program.
    ASSERT_TRUE(wait_for_file(root / "restarted.txt")) << (stdfs::exists(job / "error.txt") ? read_text(job / "error.txt") : "");
    EXPECT_EQ(read_text(root / kExe), new_exe);
    EXPECT_FALSE(stdfs::exists(job / "error.txt"));
}

TEST(UpdateStart, ADownloadEndsByItsDeadlineOrWhenCancelledAndLeavesNoJobFolder) {
    // 1 MB at the slowest rate accepted, plus two minutes for the rest.
    EXPECT_EQ(exe_updates::download_deadline(1'000'000), std::chrono::milliseconds(1000 * (120 + 31)));
    EXPECT_EQ(exe_updates::download_deadline(exe_updates::MAX_PACKAGE), std::chrono::milliseconds(1000LL * (120 + 25'600)));

    test::AppSandbox sandbox;
    test::FakeServiceServer host;
    host.install_ca_bundle(sandbox.root());
    test::TempDir tmp;
    test::ScopedEnv temp("TMPDIR", tmp.path().string());
    // The inventory is enough here, because each download below ends before the installed program
    // files are needed.
    write_text(sandbox.root() / "exe_release.json", inventory_item("2.0.44").content);
    build_zip(tmp / "built.zip", {{kExe, "new", 0100755}, inventory_item()});
    const std::string bytes = read_text(tmp / "built.zip");
    const Record p = release_of(tmp / "built.zip", "2.0.45", host.base_url() + "/slow.zip");
    stdfs::remove(tmp / "built.zip");
    // A line that carries two bytes a second.
    host.serve_slowly("/slow.zip", bytes, 2);
    const Record info{{"_signed_exe_manifest", test::sign_envelope(p)}};
    const auto job_folders = [&] {
        int n = 0;
        for (const auto& e : stdfs::directory_iterator(tmp.path())) n += e.path().filename().string().rfind("velk-exe-update-", 0) == 0;
        return n;
    };

    // Given 2 seconds in all, the download stops then, however the bytes still trickle in.
    exe_updates::DownloadWatch watch;
    // The limit is this allowance plus the time for the size at the minimum rate. A package this
    // small at 1 MiB a second rounds up to one second, which is how the message comes to say 3 s.
    watch.allowance = std::chrono::seconds(2);
    watch.min_rate = 1024 * 1024;
    std::uint64_t seen = 0, declared = 0;
    int reports = 0;
    watch.progress = [&](std::uint64_t received, std::uint64_t size) {
        seen = received;
        declared = size;
        ++reports;
        // The partial package lies in a job folder while the download runs, so the zero checked
        // afterwards means that the folder was removed, not that it was never made.
        EXPECT_EQ(job_folders(), 1);
    };
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(test::message_of([&] { start_update(info, {}, watch); }),
              "Pobieranie aktualizacji trwało zbyt długo: paczka nie dotarła w ciągu 3 s (wymagane co najmniej 1024 KB/s).");
    // A wide margin for a slow machine, yet much less than the whole transfer would need.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_GT(reports, 1);
    // Together with the next check this shows that the download was cut off in the middle, neither
    // before it began nor after it was complete.
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, bytes.size());
    EXPECT_EQ(declared, bytes.size());
    EXPECT_EQ(job_folders(), 0);

    // A server that takes the connection and then says nothing: the wait for data ends in the
    // update's own words, not the transport's.
    test::LoopbackSocket silent(/*listen=*/true);
    Record quiet = p;
    quiet["url"] = "https://127.0.0.1:" + std::to_string(silent.port()) + "/p.zip";
    // Clears the allowance, rate and callback of the part before, so that the wait for data is the
    // limit that ends this download.
    watch = {};
    watch.stall = std::chrono::seconds(1);
    EXPECT_EQ(test::message_of([&] { start_update(Record{{"_signed_exe_manifest", test::sign_envelope(quiet)}}, {}, watch); }),
              "Pobieranie aktualizacji trwało zbyt długo: serwer aktualizacji nie przysłał danych przez 1 s.");
    EXPECT_EQ(job_folders(), 0);

    // Cancelled once the first bytes are in: it stops within a moment, the folder gone.
    watch = {};
    std::atomic<bool> cancel{false};
    // Cancels from within the progress report, which makes sure that some bytes have arrived and
    // the job folder exists.
    watch.progress = [&](std::uint64_t received, std::uint64_t) {
        if (received > 0) cancel = true;
    };
    watch.cancelled = [&] { return cancel.load(); };
    began = std::chrono::steady_clock::now();
    // A type of its own lets callers tell the user's cancellation from a failure that needs a
    // message.
    EXPECT_THROW(start_update(info, {}, watch), Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(job_folders(), 0);
}

// A program killed with -9 during the download leaves its job folder with the partial package;
// the next start of the program removes it, and nothing of a job that still runs or of another
// installation.
TEST(UpdateStart, TheNextStartRemovesTheJobFolderOfADownloadKilledHalfWay) {
    HandOverFolders folders;
    const test::TempDir& dir = folders.dir;
    const stdfs::path& root = folders.root;
    const stdfs::path& tmp = folders.tmp;
    test::FakeServiceServer& host = folders.host;
    write_text(root / "exe_release.json", inventory_item("2.0.44").content);
    build_zip(dir / "p.zip", {{kExe, "new", 0100755}, inventory_item()});
    const std::string bytes = read_text(dir / "p.zip");
    // Slow enough that the worker is still downloading when it is found and killed.
    host.serve_slowly("/p.zip", bytes, 2);
    const Record check{{"update_available", true},
                       {"_signed_exe_manifest", test::sign_envelope(release_of(dir / "p.zip", "2.0.45", host.base_url() + "/p.zip"))}};
    write_text(dir / "check.json", json::compact_text(check));
    const auto job_folders = [&] {
        // Returns the paths rather than a count, since the test has to look into the folder.
        std::vector<stdfs::path> out;
        for (const auto& e : stdfs::directory_iterator(tmp))
            if (e.path().filename().string().rfind("velk-exe-update-", 0) == 0) out.push_back(e.path());
        return out;
    };

    // The desktop's hand-over as a real process, killed once part of the package is in.
    const std::string tmpdir = "TMPDIR=" + tmp.string();
    // Started with fork and not through run_worker, which would wait for the process to finish
    // instead of letting the test kill it half-way.
    std::vector<std::string> args = {"/usr/bin/env", tmpdir, kWorker.string(), "start", root.string(), (dir / "check.json").string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change before the child has
    // called execv. The list ends with a null pointer, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t worker = ::fork();
    if (worker == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(worker, 0);
    stdfs::path partial;
    // Polls for up to 3000 times 20 ms, one minute, until some of the package is on disk.
    for (int i = 0; i < 3000 && partial.empty(); ++i) {
        for (const stdfs::path& f : job_folders()) {
            std::error_code ec;
            // The file may not exist yet. file_size then returns the largest possible number,
            // which is above zero, so the error code has to be checked too.
            if (stdfs::file_size(f / "package.zip", ec) > 0 && !ec) partial = f;
        }
        if (partial.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(worker, SIGKILL);
    int status = 0;
    ::waitpid(worker, &status, 0);
    ASSERT_FALSE(partial.empty()) << "the download never began";
    // The worker must have died from the signal; had it failed by itself, it could have cleaned up
    // and the test would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The package is incomplete, so this folder is of no use to anyone.
    ASSERT_LT(stdfs::file_size(partial / "package.zip"), bytes.size());

    // Beside it: the folder of a job that still runs (this very process), one of another
    // installation, and one that records no owner.
    const auto other_folder = [&](const std::string& name, const std::optional<Record>& owner) {
        stdfs::create_directories(tmp / name);
        // Without an owner the folder is left with no record, which the cleanup must not take for
        // a dead owner.
        if (owner) write_text(tmp / name / "owner.json", json::compact_text(*owner));
        return tmp / name;
    };
    // Same installation as the killed download, but its process is alive, and that alone must save
    // it.
    const stdfs::path running = other_folder("velk-exe-update-running", Record{{"root", stdfs::canonical(root).string()}, {"pid", static_cast<long long>(::getpid())}});
    // The process number is above what Linux hands out, so no such process runs; what protects
    // this folder is the other root.
    const stdfs::path elsewhere = other_folder("velk-exe-update-elsewhere", Record{{"root", (dir / "other").string()}, {"pid", 1LL << 30}});
    const stdfs::path unowned = other_folder("velk-exe-update-unowned", std::nullopt);

    // The worker got its TMPDIR through env. The cleanup runs in this process and needs the same
    // setting to look in the same place.
    test::ScopedEnv temp("TMPDIR", tmp.string());
    EXPECT_EQ(exe_updates::remove_stale_job_folders(root), 1u);
    EXPECT_FALSE(stdfs::exists(partial));
    for (const stdfs::path& kept : {running, elsewhere, unowned}) EXPECT_TRUE(stdfs::exists(kept)) << kept;
    // A second pass finds nothing more to remove, so the three kept folders do not wear away with
    // repeated starts.
    EXPECT_EQ(exe_updates::remove_stale_job_folders(root), 0u);
}

}  // namespace
}  // namespace velk
