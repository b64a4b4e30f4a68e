// The verified backup, its check and the restore into a preview copy: real SQLite snapshots,
// libzip, unzip as an outside check, and hostile archives made with Debian's python3 zipfile.
#include "app/archive/archive_tools.hpp"
#include "app/database/db.hpp"
#include "common/crypto.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace at = velk::archive_tools;
namespace stdfs = std::filesystem;
using velk::Record;
using velk::test::message_of;
using velk::test::shell;
using velk::test::read_text;
using velk::test::write_text;

namespace {


// Rebuilds a backup ZIP with one fault: python3 zipfile, as an outside writer would.
const char* const kHostile = R"PY(
import hashlib, json, sys, zipfile
src, dst, mode = sys.argv[1], sys.argv[2], sys.argv[3]
arg = sys.argv[4] if len(sys.argv) > 4 else ""
zin = zipfile.ZipFile(src)
members = [(i, zin.read(i.filename)) for i in zin.infolist() if i.filename != "manifest.json"]
manifest = json.loads(zin.read("manifest.json"))
extra = []
def listed(name, data, attr=None):
    info = zipfile.ZipInfo(name)
    if attr is not None:
        info.create_system = 3
        info.external_attr = attr << 16
    extra.append((info, data))
    manifest["hashes"][name] = hashlib.sha256(data).hexdigest()
if mode == "duplicate":
    extra.append((zipfile.ZipInfo("database.sqlite3"), members[0][1]))
elif mode == "name":
    listed(arg, b"zly plik")
elif mode == "symlink":
    listed("documents/link", b"/etc/passwd", 0o120777)
elif mode == "flip":
    members = [(i, bytes([d[0] ^ 1]) + d[1:] if i.filename == arg else d) for i, d in members]
elif mode == "field":
    manifest["files"][0]["table"] = "company_branches"
elif mode == "format":
    manifest["format"] = 2
elif mode == "unlisted":
    extra.append((zipfile.ZipInfo("documents/"), b""))
elif mode == "database":
    members = [(i, open(arg, "rb").read() if i.filename == "database.sqlite3" else d) for i, d in members]
    manifest["hashes"]["database.sqlite3"] = hashlib.sha256(members[0][1]).hexdigest()
with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as out:
    for info, data in members + extra:
        out.writestr(info, data)
    out.writestr("manifest.json", json.dumps(manifest, indent=2, ensure_ascii=False))
)PY";

// The sandbox has to be declared first: members are initialised in declaration order, and the
// three paths below are built from it. googletest constructs a new fixture for each test, so the
// constructor's two files are written again every time.
struct Backups : ::testing::Test {
    velk::test::AppSandbox box;
    // The fixture does not create this folder. listing() reports a missing folder as empty, so a
    // test that expects no output passes whether or not a failed run got as far as making it.
    stdfs::path target = box / "kopie";
    stdfs::path key = box / "data" / "company_profiles.key";
    stdfs::path prefs = box / "data" / "ui_preferences.json";

    // These two files are the entries of config() that the fixture itself supplies. Both have to
    // exist before a backup that is expected to hold configuration/2_ui_preferences.json and
    // configuration/3_.env.
    Backups() {
        write_text(box / ".env", "SMTP_PASSWORD=tajne\n");
        write_text(prefs, "{}");
    }

    // Writes two documents and a row that points at them, and returns the row's id. The KSeF
    // number is part of both texts, so a test can tell from the bytes alone which document a
    // backup member came from. xml_name changes just the XML's file name: invoice("K-2",
    // "wspólny.xml") still writes <Faktura>K-2</Faktura>.
    long long invoice(const std::string& ksef, const std::string& xml_name = "") {
        stdfs::path xml = box / ("docs/" + (xml_name.empty() ? ksef + ".xml" : xml_name));
        stdfs::path upo = box / ("docs/" + ksef + "-upo.xml");
        write_text(xml, "<Faktura>" + ksef + "</Faktura>");
        write_text(upo, "<UPO>" + ksef + "</UPO>");
        auto db = velk::get_connection();
        db.execute(
            "INSERT INTO invoices (seller_nip, company_id, xml_path, status, ksef_number, upo_path, issue_date) "
            "VALUES ('5260250274', 1, ?, 'accepted', ?, ?, '2025-03-14')",
            {xml.string(), ksef, upo.string()});
        // SQLite keeps the last inserted rowid per connection, so the id is read through the same
        // object that ran the INSERT.
        return db.last_insert_id();
    }
    // brak.cfg is never created, which tests that a missing configuration file is passed over. The
    // position in this list becomes the member's prefix, so the backup has 0_, 2_ and 3_ with a
    // gap at 1.
    std::vector<stdfs::path> config() const { return {key, box / "brak.cfg", prefs, box / ".env"}; }
    // directory_iterator gives entries in no specified order. Callers therefore compare the result
    // as it is only when at most one name is expected, and sort it otherwise.
    std::vector<std::string> listing(const stdfs::path& folder) {
        std::vector<std::string> names;
        if (stdfs::exists(folder))
            for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    }
    // Runs the Python script over a good backup and returns the path of the altered copy. The
    // output name depends on the mode alone, so the five "name" cases write the same file in turn;
    // the script opens it with "w", which replaces the earlier one. Arguments stand in single
    // quotes, so the shell passes a\b unchanged, but an argument must not contain a single quote
    // itself.
    stdfs::path hostile(const stdfs::path& good, const std::string& mode, const std::string& arg = "") {
        write_text(box / "hostile.py", kHostile);
        stdfs::path out = box / ("zle_" + mode + ".zip");
        int status = 0;
        std::string text = shell("/usr/bin/python3 '" + (box / "hostile.py").string() + "' '" + good.string() + "' '" +
                                 out.string() + "' " + mode + " '" + arg + "'", &status);
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be
        // used in a function that returns a path.
        EXPECT_EQ(status, 0) << text;
        return out;
    }
};

}  // namespace

TEST_F(Backups, BackupCheckAndRestoreIntoAPreviewCopy) {
    box.add_company("5260250274", {.token = "token-ksef"});
    long long first = invoice("K-1");
    // The file name holds a non-ASCII letter, yet the expected member is
    // documents/invoices/2/xml_path.xml: member names are made of table, id and column, and take
    // just the extension from the original.
    invoice("K-2", "wspólny.xml");
    {
        auto db = velk::get_connection();
        // The same document named twice is stored twice; a document with an odd name keeps a safe extension.
        db.execute("UPDATE invoices SET upo_path = xml_path WHERE ksef_number = 'K-2'");
        // The extension here is ".x y!z". The blank and the exclamation mark are dropped, which
        // gives the member xml_path.xyz checked below.
        write_text(box / "pobrane/a.x y!z", "<Pobrana/>");
        db.execute("INSERT INTO downloaded_invoices (status, xml_path, raw_path) VALUES ('ok', ?, '')",
                   {(box / "pobrane/a.x y!z").string()});
        // The row below names this file by a relative path. The manifest must keep that text as
        // "original", while the preview must get an absolute path inside the restored folder. The
        // flag prod_send_confirmed is set to 1 so that its reset to 0 in the preview can be seen.
        write_text(box / "certs/firma.pem", "PRIVATE");
        db.execute("UPDATE companies SET private_key_path = 'certs/firma.pem', prod_send_confirmed = 1");
    }
    stdfs::path archives = box / "archiwum";
    Record inv = *velk::get_connection().query_one("SELECT * FROM invoices WHERE id = ?", {first});
    at::archive_invoice(inv, archives);
    // A second register row names the same bundle with "/./" at the end. Archiving again returns
    // the existing folder, so both rows mean one directory and the backup must store it once, as
    // archives/0, without an archives/1.
    velk::get_connection().execute("INSERT INTO document_archives VALUES (99, ?, 'x')",
                                   {at::archive_invoice(inv, archives).string() + "/./"});

    stdfs::path zip = at::backup(target, config());
    EXPECT_EQ(zip.parent_path(), target);
    EXPECT_EQ(zip.filename().string().rfind("VELK_BACKUP_", 0), 0u);
    // One name in the folder also shows that no temporary file was left beside the finished ZIP.
    EXPECT_EQ(listing(target), std::vector<std::string>{zip.filename().string()});
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    // st_mode carries the file type as well, so the mask keeps the permission bits alone. The
    // archive contains a private key and the .env file, hence access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int status = 0;
    std::string tested = shell("unzip -t '" + zip.string() + "'", &status);
    EXPECT_EQ(status, 0) << tested;

    Record manifest = at::check_backup(zip);
    EXPECT_EQ(manifest["format"], 1);
    std::vector<std::string> members;
    // The names are collected in the manifest's own order, which is not alphabetical: database,
    // documents, archives, configuration. The comparison below therefore fixes the order as well
    // as the set.
    for (auto it = manifest["hashes"].begin(); it != manifest["hashes"].end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{
                           "database.sqlite3", "documents/invoices/1/xml_path.xml", "documents/invoices/1/upo_path.xml",
                           "documents/invoices/2/xml_path.xml", "documents/invoices/2/upo_path.xml",
                           "documents/downloaded_invoices/1/xml_path.xyz", "documents/companies/1/private_key_path.pem",
                           "archives/0/faktura.xml", "archives/0/historia.json", "archives/0/metryka.json",
                           "archives/0/upo.xml", "archives/0/sha256.json", "configuration/0_company_profiles.key",
                           "configuration/2_ui_preferences.json", "configuration/3_.env"}));
    // Eight entries: two documents for each of the two invoices, one downloaded invoice, one
    // company key and two register rows. The empty raw_path and certificate_path add none.
    ASSERT_EQ(manifest["files"].size(), 8u);
    // Entries 6 and 7 come from different register rows but share a member, so a restore can
    // repoint both rows to the one stored folder.
    EXPECT_EQ(manifest["files"][6]["member"], "archives/0");
    EXPECT_EQ(manifest["files"][7]["member"], "archives/0");
    EXPECT_EQ(manifest["files"][5]["original"], "certs/firma.pem");
    // upo_path of K-2 was set to its XML, so the member stored under the UPO's name must hold the
    // invoice text.
    EXPECT_EQ(shell("unzip -p '" + zip.string() + "' documents/invoices/2/upo_path.xml"), "<Faktura>K-2</Faktura>");

    stdfs::path restored = box / "odtworzone" / "ODTWORZONO_1";
    EXPECT_EQ(at::restore_copy(zip, restored), restored);
    // Only the backup's members, the preview and its note: no "-wal"/"-shm" of the snapshot's check.
    std::vector<std::string> restored_names = listing(restored);
    std::sort(restored_names.begin(), restored_names.end());
    EXPECT_EQ(restored_names, (std::vector<std::string>{"ODTWARZANIE.txt", "archives", "configuration", "database.sqlite3",
                                                        "database_preview.sqlite3", "documents", "manifest.json"}));
    // The snapshot has to come out byte for byte as it was stored. Changed paths and cleared
    // switches belong to database_preview.sqlite3 alone.
    EXPECT_EQ(read_text(restored / "database.sqlite3"), shell("unzip -p '" + zip.string() + "' database.sqlite3"));
    EXPECT_EQ(read_text(restored / "configuration/0_company_profiles.key"), read_text(key));
    ASSERT_EQ(::stat((restored / "configuration/3_.env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first sentence pair with its line break is 62 ASCII bytes long, so the comparison covers
    // exactly that line and leaves the rest of the note free.
    EXPECT_EQ(read_text(restored / "ODTWARZANIE.txt").substr(0, 62),
              "Kopia zweryfikowana. database.sqlite3 to oryginalny snapshot.\n");

    // Opened only after the folder was listed, since opening a SQLite database in WAL mode can
    // itself create "-wal" and "-shm" files.
    velk::Connection preview(restored / "database_preview.sqlite3");
    // The check below compares text, so symbolic links in the folder's own path are resolved
    // first. The slash added to the prefix keeps a sibling such as ODTWORZONO_10 from passing as
    // ODTWORZONO_1.
    stdfs::path inside = stdfs::canonical(restored);
    // The ASSERT inside leaves just this lambda, not the test, so the remaining rows are still
    // checked after a failure.
    auto expect_inside = [&](const Record& value) {
        ASSERT_TRUE(value.is_string());
        stdfs::path p = value.get<std::string>();
        EXPECT_EQ(p.string().rfind(inside.string() + "/", 0), 0u) << p;
        EXPECT_TRUE(stdfs::exists(p)) << p;
    };
    for (const auto& row : preview.query("SELECT xml_path, upo_path FROM invoices")) {
        expect_inside(row["xml_path"]);
        expect_inside(row["upo_path"]);
    }
    for (const auto& row : preview.query("SELECT path FROM document_archives")) expect_inside(row["path"]);
    for (const auto& row : preview.query("SELECT * FROM companies")) {
        expect_inside(row["private_key_path"]);
        // An empty path has no file behind it and must stay empty instead of being turned into a
        // path inside the folder.
        EXPECT_EQ(row["certificate_path"], "");
        EXPECT_EQ(row["automation_enabled"], 0);
        EXPECT_EQ(row["prod_send_confirmed"], 0);
    }
    // The live database is untouched.
    EXPECT_EQ(velk::get_connection().query_one("SELECT prod_send_confirmed FROM companies")->at("prod_send_confirmed"), 1);
}

TEST_F(Backups, RunsThatCannotBeCompleteLeaveNothing) {
    box.add_company("5260250274", {.token = "token-ksef"});
    // The company has a token, and no configuration files are passed, so the key needed to read
    // that token would be absent from the copy. The run has to stop before it leaves a ZIP.
    EXPECT_EQ(message_of([&] { at::backup(target); }),
              "Brak klucza company_profiles.key — nie można utworzyć odtwarzalnej kopii profili");
    EXPECT_TRUE(listing(target).empty());

    invoice("K-1");
    // The row still names the UPO, so the run must fail and name the absent file instead of
    // leaving it out.
    stdfs::remove(box / "docs/K-1-upo.xml");
    EXPECT_EQ(message_of([&] { at::backup(target, config()); }),
              "Brak pliku " + (box / "docs/K-1-upo.xml").string() + "; backup niekompletny");
    EXPECT_TRUE(listing(target).empty());

    write_text(box / "docs/K-1-upo.xml", "<UPO>K-1</UPO>");
    stdfs::path folder = at::archive_invoice(*velk::get_connection().query_one("SELECT * FROM invoices"), box / "arch");
    // The invoice's own documents are whole again at this point. Only the bundle differs from its
    // sha256.json, so the error shows that registered bundles are verified before they are copied.
    write_text(folder / "faktura.xml", "zmiana");
    EXPECT_EQ(message_of([&] { at::backup(target, config()); }), "Brak lub uszkodzenie pliku: faktura.xml");
    EXPECT_TRUE(listing(target).empty());

    // Without secrets no key is needed; two runs give two files.
    velk::get_connection().execute("UPDATE companies SET token_ciphertext = ''");
    // The damaged bundle is still on disk. Removing its register row takes it out of the backup,
    // otherwise the next two runs would fail on it again.
    velk::get_connection().execute("DELETE FROM document_archives");
    stdfs::path one = at::backup(target);
    stdfs::path two = at::backup(target);
    EXPECT_NE(one, two);
}

TEST_F(Backups, EmptyDatabaseGivesDatabaseAndManifestOnly) {
    velk::test::TempDir other;
    // Points the program at a database path in another folder, so the rows and documents of the
    // sandbox play no part in this backup.
    box.reload_settings({{"DATABASE_PATH", (other / "pusta.sqlite3").string()}});
    stdfs::path zip = at::backup(target);
    Record manifest = at::check_backup(zip);
    // The ZIP has two members but the list has one: the manifest cannot contain its own digest, so
    // it stays out of "hashes". Empty lists are written as arrays, not as null.
    EXPECT_EQ(manifest["hashes"].size(), 1u);
    EXPECT_EQ(manifest["files"], Record::array());
    EXPECT_EQ(manifest["configuration"], Record::array());
    EXPECT_EQ(shell("zipinfo -1 '" + zip.string() + "'"), "database.sqlite3\nmanifest.json\n");
}

TEST_F(Backups, SnapshotIsConsistentWhileAWriterInsertsRows) {
    for (int i = 0; i < 20; ++i) invoice("K-" + std::to_string(i));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // Inserts without a pause until told to stop, so the backups run against a changing database.
    // A DbError, for instance from a busy database, is swallowed and the insert tried again; an
    // exception leaving a thread function would end the whole process.
    std::thread writer([&] {
        while (!stop) {
            try {
                velk::get_connection().execute("INSERT INTO ksef_logs (invoice_id, action, status) VALUES (1, 'x', 'y')");
                ++written;
            } catch (const velk::DbError&) {
            }
        }
    });
    stdfs::path zip;
    for (int run = 0; run < 3; ++run) zip = at::backup(target);
    // The writer is stopped and joined before the archive is examined, and the counter is read
    // after that, when it can no longer change.
    stop = true;
    writer.join();
    // With no successful insert the three runs would have met no writer and the test would show
    // nothing.
    EXPECT_GT(written.load(), 0);
    at::check_backup(zip);
    stdfs::path restored = box / "r";
    at::restore_copy(zip, restored);
    velk::Connection copy(restored / "database.sqlite3", true);
    EXPECT_EQ(copy.query_one("PRAGMA integrity_check")->at("integrity_check"), "ok");
}

TEST_F(Backups, HostileArchivesAreRefusedAndWriteNothing) {
    invoice("K-1");
    stdfs::path good = at::backup(target);
    struct Case {
        std::string mode, arg, message;
    };
    // Each case leaves one thing to object to. The "name" and "symlink" modes add the member's
    // correct digest to the manifest, so the name or the link type must cause the refusal, not a
    // checksum. "flip" changes one bit and keeps the old digest. "unlisted" adds a folder entry
    // that the manifest does not know.
    const std::vector<Case> cases = {
        {"duplicate", "", "Powtórzone pliki ZIP"},
        {"format", "", "Nieobsługiwany format kopii"},
        {"unlisted", "", "Niezgodna lista plików kopii"},
        {"name", "../poza.txt", "Niebezpieczna ścieżka ZIP"},
        {"name", "documents/../../poza.txt", "Niebezpieczna ścieżka ZIP"},
        {"name", "/tmp/poza.txt", "Niebezpieczna ścieżka ZIP"},
        {"name", "a:b", "Niebezpieczna ścieżka ZIP"},
        {"name", "a\\b", "Niebezpieczna ścieżka ZIP"},
        {"symlink", "", "Niebezpieczna ścieżka ZIP"},
        {"flip", "documents/invoices/1/upo_path.xml", "Błąd SHA256: documents/invoices/1/upo_path.xml"},
        {"field", "", "Nieznane pole kopii"},
    };
    for (const auto& c : cases) {
        stdfs::path bad = hostile(good, c.mode, c.arg);
        // The "name" cases share one destination. That works because a refused archive must not
        // create it, which is checked after every case.
        stdfs::path destination = box / "odtworzone" / ("ODTWORZONO_" + c.mode);
        EXPECT_EQ(message_of([&] { at::restore_copy(bad, destination); }), c.message) << c.mode << " " << c.arg;
        EXPECT_FALSE(stdfs::exists(destination)) << c.mode;
    }
    // Both "../poza.txt" and "documents/../../poza.txt", taken from odtworzone/ODTWORZONO_name,
    // lead to odtworzone/poza.txt. The sandbox root is checked too, for a climb of one more level.
    EXPECT_FALSE(stdfs::exists(box / "poza.txt"));
    EXPECT_FALSE(stdfs::exists(box / "odtworzone" / "poza.txt"));

    // A snapshot that is not a sound database: the folder made for it goes again.
    write_text(box / "zepsuta.sqlite3", std::string(4096, 'x'));
    // The script replaces the database and also its digest in the manifest, so the checksum test
    // passes and the refusal has to come from opening the file as SQLite.
    stdfs::path broken = hostile(good, "database", (box / "zepsuta.sqlite3").string());
    // Any error will do here, so the test only asks that the result is not the text message_of
    // gives when nothing was thrown.
    EXPECT_NE(message_of([&] { at::restore_copy(broken, box / "odtworzone" / "zla_baza"); }), "<no error>");
    EXPECT_FALSE(stdfs::exists(box / "odtworzone" / "zla_baza"));
    // A database whose pages are damaged fails its integrity check.
    stdfs::path damaged = box / "uszkodzona.sqlite3";
    int made = 0;
    // Builds a valid database with an indexed table of 2000 rows, then overwrites 300 bytes from
    // offset 4096 * 5 + 100 = 20580. The header at the start stays whole, so the file still opens
    // and the damage shows only when the pages are checked. The connection is closed before the
    // bytes are read, so that everything is in the file.
    std::string text = shell("/usr/bin/python3 -c \"import sqlite3,sys\n"
                             "c = sqlite3.connect(sys.argv[1]); c.execute('create table t(a text)')\n"
                             "c.execute('create index i on t(a)')\n"
                             "c.executemany('insert into t values (?)', [('x' * 50 + str(i),) for i in range(2000)])\n"
                             "c.commit(); c.close(); d = bytearray(open(sys.argv[1], 'rb').read())\n"
                             "d[4096 * 5 + 100:4096 * 5 + 400] = b'\\xab' * 300; open(sys.argv[1], 'wb').write(d)\" '" +
                                 damaged.string() + "'",
                             &made);
    ASSERT_EQ(made, 0) << text;
    stdfs::path damaged_zip = hostile(good, "database", damaged.string());
    EXPECT_EQ(message_of([&] { at::restore_copy(damaged_zip, box / "odtworzone" / "uszkodzona"); }),
              "Baza kopii jest uszkodzona");
    EXPECT_FALSE(stdfs::exists(box / "odtworzone" / "uszkodzona"));

    // An existing folder, even an empty one, is refused and left as it was.
    stdfs::create_directories(box / "istnieje");
    EXPECT_EQ(message_of([&] { at::restore_copy(good, box / "istnieje"); }),
              "Nie można utworzyć folderu " + (box / "istnieje").string() + ": plik lub folder o tej nazwie już istnieje");
    // A failed restore removes the folder it made, but it must not remove one that was there
    // before the call.
    EXPECT_TRUE(stdfs::is_directory(box / "istnieje"));
}

// Damaged and oversized files: the user reads in Polish what is wrong with the file; libzip's own
// English text only follows in parentheses.
const char* const kDamage = R"PY(
import struct, sys, zipfile
src, dst, mode = sys.argv[1], sys.argv[2], sys.argv[3]
data = bytearray(open(src, "rb").read())
if mode == "truncated":
    data = data[: len(data) // 2]
elif mode == "inconsistent":
    # The first member's name in its local header no longer matches the central directory.
    data[30] ^= 0x20
elif mode == "huge_manifest":
    # manifest.json declares 1 GiB in both its headers; its bytes stay as they were.
    zin = zipfile.ZipFile(src)
    info = zin.getinfo("manifest.json")
    struct.pack_into("<I", data, info.header_offset + 22, 1 << 30)
    at = 0
    while True:
        at = data.find(b"PK\x01\x02", at)
        if at < 0: break
        n = struct.unpack_from("<H", data, at + 28)[0]
        if bytes(data[at + 46: at + 46 + n]) == b"manifest.json":
            struct.pack_into("<I", data, at + 24, 1 << 30)
        at += 4
open(dst, "wb").write(data)
)PY";

TEST_F(Backups, DamagedOrOversizedFilesAreRefusedInPolish) {
    invoice("K-1");
    stdfs::path good = at::backup(target);
    write_text(box / "damage.py", kDamage);
    struct Case {
        std::string mode, polish;
    };
    // "truncated" loses the ZIP's end record, which stands at the end of the file. "inconsistent"
    // changes byte 30, the first letter of the name after the 30-byte fixed part of a local
    // header: 'd' becomes 'D'. "huge_manifest" declares 1 << 30 = 1073741824 bytes against a limit
    // of 8 MiB, so it must be refused on the declared size, though the real data is small.
    const std::vector<Case> cases = {
        {"truncated", "to nie jest plik ZIP albo jego koniec został ucięty ("},
        {"inconsistent", "struktura pliku ZIP jest niespójna — plik jest uszkodzony albo niepełny (Zip archive inconsistent"},
        {"huge_manifest", "Plik manifest.json w kopii jest za duży (1073741824 bajtów, dopuszczalne 8 MiB) — to nie jest "
                          "kopia VELK albo plik jest uszkodzony"},
    };
    for (const auto& c : cases) {
        stdfs::path bad = box / (c.mode + ".zip");
        int status = 0;
        std::string text = shell("/usr/bin/python3 '" + (box / "damage.py").string() + "' '" + good.string() + "' '" +
                                     bad.string() + "' " + c.mode,
                                 &status);
        ASSERT_EQ(status, 0) << text;
        stdfs::path destination = box / "odtworzone" / c.mode;
        const std::string message = message_of([&] { at::restore_copy(bad, destination); });
        // A search and not an exact comparison, because two of the messages go on with libzip's
        // own text, which can differ between its releases.
        EXPECT_NE(message.find(c.polish), std::string::npos) << c.mode << ": " << message;
        EXPECT_EQ(message.find("zadeklarowano"), std::string::npos) << message;
        EXPECT_FALSE(stdfs::exists(destination)) << c.mode;
    }
}

TEST_F(Backups, LockedDatabaseIsRetriedABoundedNumberOfTimes) {
    // The program's database runs in WAL mode, where a writer never keeps a reader out: the
    // locked source here is a database in the classic journal mode under an exclusive transaction.
    velk::test::TempDir dir;
    velk::Connection source(dir / "zrodlo.sqlite3");
    source.execute_script("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    // SQLite locks stand between connections, so the lock needs a second connection to the same
    // file.
    velk::Connection holder(dir / "zrodlo.sqlite3");
    holder.execute("BEGIN EXCLUSIVE");
    velk::Connection copy(dir / "kopia.sqlite3");
    std::vector<int> busy_tries;
    try {
        // With a limit of 3 and a wait of 1 ms the callback must see attempts 1, 2 and 3, and then
        // the busy error must reach the caller instead of another round.
        source.backup_to(copy, std::chrono::milliseconds(1), 3, [&](int attempt) { busy_tries.push_back(attempt); });
        // Reached only when the copy succeeds in spite of the lock; without this line such a run
        // would skip the catch block unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const velk::DbError& e) {
        EXPECT_EQ(e.code(), 5);  // SQLITE_BUSY
    }
    EXPECT_EQ(busy_tries, (std::vector<int>{1, 2, 3}));
    holder.rollback();
}

TEST_F(Backups, BackupWaitsForTheArchiveLockWhileVerifyDoesNot) {
    long long id = invoice("K-L");
    stdfs::path folder = at::archive_invoice(*velk::get_connection().query_one("SELECT * FROM invoices WHERE id = ?", {id}),
                                             box / "arch");
    // The test learns of the backup either held up at the lock or (wrongly) finished without it.
    std::promise<void> news;
    // Both the hook and the end of the backup report through tell(). A promise accepts one value
    // and throws on a second, so the flag lets just the first report through.
    std::once_flag told;
    auto tell = [&] { std::call_once(told, [&] { news.set_value(); }); };
    std::atomic<bool> blocked{false}, done{false};
    // The hook is set before the thread starts and runs while the backup waits. blocked is set
    // before tell(), so the main thread already sees it true once it wakes up.
    at::archive_lock_wait_hook() = [&] {
        blocked = true;
        tell();
    };
    // Taken before the thread starts, so the backup cannot get past the lock first.
    std::unique_lock held(at::archive_lock());
    std::thread run([&] {
        at::backup(target);
        done = true;
        tell();
    });
    news.get_future().wait();
    EXPECT_TRUE(blocked.load());
    EXPECT_FALSE(done.load());
    // Another thread checks the bundle meanwhile: the check takes no lock, so it ends while the
    // lock is still held (the bound only keeps a wrong wait from hanging the test).
    auto checked = std::async(std::launch::async, [&] { at::verify(folder); });
    EXPECT_EQ(checked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The lock must be released before run.join(): the backup is waiting for it, and joining first
    // would never return. checked.get() then rethrows an error from verify(), so a failed check is
    // not lost.
    held.unlock();
    checked.get();
    run.join();
    // The hook refers to local variables of this test. It is cleared only after the join, when the
    // backup thread can no longer call it, and before those variables go out of scope.
    at::archive_lock_wait_hook() = nullptr;
    EXPECT_TRUE(done.load());
}
