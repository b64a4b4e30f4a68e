// Document bundles, batch archiving and bundle export, on real files, SQLite and libzip, with
// sha256sum and unzip as outside checks.
#include "app/archive/archive_tools.hpp"
#include "app/database/db.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "support/app_sandbox.hpp"
#include "support/error_message.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace at = velk::archive_tools;
namespace stdfs = std::filesystem;
using velk::Record;
using velk::test::message_of;
using velk::test::shell;
using velk::test::read_text;
using velk::test::write_text;

namespace {


// The root is not created here, so a test can tell from its absence that a refused call made no
// folders at all.
struct Bundles : ::testing::Test {
    velk::test::AppSandbox box;
    stdfs::path root = box / "archiwum";

    // The defaults lead to the folder 3/5260250274/ww/2025/03 under the root. With with_files
    // false the row still names both documents but nothing is on disk, which makes archiving fail
    // while copying. Date, company and branch are Records so that a test can store NULL. The
    // status is 'accepted' in every row.
    long long invoice(const std::string& ksef, Record issue_date = "2025-03-14", bool with_files = true,
                      Record company_id = 3, Record branch = "ww") {
        stdfs::path xml = box / ("docs/" + ksef + ".xml");
        stdfs::path upo = box / ("docs/" + ksef + "-upo.xml");
        if (with_files) {
            write_text(xml, "<Faktura>" + ksef + "</Faktura>");
            write_text(upo, "<UPO>" + ksef + "</UPO>");
        }
        auto db = velk::get_connection();
        db.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
            "upo_path, issue_date) VALUES ('FV/1/2025', '5260250274', ?, ?, ?, 'accepted', ?, ?, ?)",
            {company_id, branch, xml.string(), ksef, upo.string(), issue_date});
        return db.last_insert_id();
    }
    // The result is dereferenced unchecked, so the id must belong to an existing invoice.
    Record row(long long id) { return *velk::get_connection().query_one("SELECT * FROM invoices WHERE id = ?", {id}); }
    // Gives a null Record when the invoice has no register row, so tests can ask is_null() for a
    // bundle that was never registered.
    Record registered(long long id) {
        auto r = velk::get_connection().query_one("SELECT * FROM document_archives WHERE invoice_id = ?", {id});
        return r ? *r : Record();
    }
};

}  // namespace

TEST(ArchiveBasics, SafeNamesAndDigests) {
    struct Case {
        Record value;
        std::string expected;
    };
    // Null, the empty string, 0 and false count as no value. "." and ".." would be steps in a path
    // and are replaced too, while "..." is an ordinary name. Each replaced character gives one
    // underscore, not one per UTF-8 byte: in "Łódź Bałuty" the letters Ł, ó, ź, ł and the blank
    // give "__d__Ba_uty". The last case is cut from 130 characters to 120.
    const std::vector<Case> cases = {
        {nullptr, "unknown"}, {"", "unknown"}, {0, "unknown"}, {false, "unknown"}, {".", "unknown"},
        {"..", "unknown"}, {"...", "..."}, {" ", "_"}, {"FV/12/2025", "FV_12_2025"}, {17, "17"},
        {"Łódź Bałuty", "__d__Ba_uty"}, {"Kraków Płaszów", "Krak_w_P_asz_w"}, {"a\\b:c", "a_b_c"}, {std::string(130, 'x'), std::string(120, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(at::safe(c.value), c.expected) << c.value.dump();

    velk::test::TempDir dir;
    write_text(dir / "empty", "");
    // The well-known SHA-256 of no input: an empty file has a digest and is not an error.
    EXPECT_EQ(at::digest(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string block(1048576, 'a');
    block[5] = 'q';
    write_text(dir / "block", block);
    EXPECT_EQ(at::digest(dir / "block"), velk::crypto::sha256_hex(block));
    // sha256sum prints the digest, two spaces, the path as given and a line break, so the expected
    // text is put together in that form.
    EXPECT_EQ(at::digest(dir / "block") + "  " + (dir / "block").string() + "\n",
              shell("sha256sum '" + (dir / "block").string() + "'"));
    EXPECT_NE(message_of([&] { at::digest(dir / "missing"); }).find("missing"), std::string::npos);

    std::string stamp = at::archive_time_stamp();
    // The stamp must carry the UTC offset explicitly. The 'T' at index 10 follows the ten
    // characters of the date.
    EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
    EXPECT_EQ(stamp[10], 'T');
}

TEST_F(Bundles, RoundTripLayoutAndChecksums) {
    long long id = invoice("5260250274-20250314-ABCDEF-01");
    {
        auto db = velk::get_connection();
        // The payload must not reach the bundle; the search for 'tajne' in historia.json below
        // checks this. The second row has a NULL status, which has to appear as null.
        db.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'send', '200', 'tajne')", {id});
        db.execute("INSERT INTO ksef_logs (invoice_id, action, status) VALUES (?, 'upo', NULL)", {id});
    }
    stdfs::path folder = at::archive_invoice(row(id), root);
    // The levels are company, seller's NIP, branch, year, month and KSeF number; 2025 and 03 come
    // from the issue date 2025-03-14.
    EXPECT_EQ(folder, root / "3" / "5260250274" / "ww" / "2025" / "03" / "5260250274-20250314-ABCDEF-01");
    EXPECT_EQ(read_text(folder / "faktura.xml"), "<Faktura>5260250274-20250314-ABCDEF-01</Faktura>");
    EXPECT_EQ(read_text(folder / "upo.xml"), "<UPO>5260250274-20250314-ABCDEF-01</UPO>");

    // The list is sorted by name and every digest agrees with sha256sum.
    Record sums = at::verify(folder);
    std::vector<std::string> names;
    for (auto it = sums.begin(); it != sums.end(); ++it) {
        names.push_back(it.key());
        // The command runs inside the folder so that sha256sum prints the bare name, as it stands
        // in the list.
        EXPECT_EQ(shell("cd '" + folder.string() + "' && sha256sum " + it.key()),
                  it.value().get<std::string>() + "  " + it.key() + "\n");
    }
    // sha256.json is not in the list, since a file cannot hold its own digest.
    EXPECT_EQ(names, (std::vector<std::string>{"faktura.xml", "historia.json", "metryka.json", "upo.xml"}));

    Record meta = velk::parse_json(read_text(folder / "metryka.json"));
    std::vector<std::string> keys;
    for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
    // Compared as a sequence, so the order of the fields in metryka.json is fixed along with their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "company_id", "seller_nip", "branch", "invoice_number", "ksef_number",
                                              "ksef_reference", "ksef_session_reference", "issue_date", "xml_generated_at",
                                              "first_seen_at", "ksef_submitted_at", "status", "archived_at"}));
    EXPECT_EQ(meta["id"], id);
    // A column without a value is written as null and not left out.
    EXPECT_EQ(meta["ksef_reference"], nullptr);
    std::string history = read_text(folder / "historia.json");
    EXPECT_EQ(history.find("tajne"), std::string::npos);
    // The creation times are set by the database, so the expected text borrows them from the
    // history itself. What the comparison fixes is the number of entries, their order, their three
    // keys and the null status.
    EXPECT_EQ(velk::parse_json(history),
              velk::parse_json(R"([{"action": "send", "status": "200", "created_at": ")" +
                               velk::parse_json(history)[0]["created_at"].get<std::string>() +
                               R"("}, {"action": "upo", "status": null, "created_at": ")" +
                               velk::parse_json(history)[1]["created_at"].get<std::string>() + R"("}])"));
    EXPECT_EQ(history.substr(0, 6), "[\n  {\n");

    Record reg = registered(id);
    EXPECT_EQ(reg["path"], stdfs::canonical(folder).string());
    // No temporary folder stays next to the bundle.
    int entries = 0;
    // Adds 1 for each name that begins with a dot, the sign of a leftover temporary folder.
    for (const auto& e : stdfs::directory_iterator(folder.parent_path())) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0);
}

TEST_F(Bundles, ArchivingAgainKeepsTheBundleAndTheConflictRuleHolds) {
    long long id = invoice("K-1");
    stdfs::path folder = at::archive_invoice(row(id), root);
    // This holds the permission bits of upo.xml. The inode comparison below is made on
    // metryka.json.
    auto first_inode = stdfs::status(folder / "upo.xml").permissions();
    struct stat before {};
    ::stat((folder / "metryka.json").c_str(), &before);
    std::string first_at = registered(id)["archived_at"];

    // A new UPO is not taken in; the bundle stays as it was and only the register row moves on.
    write_text(box / "docs/K-1-upo.xml", "<UPO>inny</UPO>");
    EXPECT_EQ(at::archive_invoice(row(id), root), folder);
    EXPECT_EQ(read_text(folder / "upo.xml"), "<UPO>K-1</UPO>");
    struct stat after {};
    ::stat((folder / "metryka.json").c_str(), &after);
    // An equal inode shows that the file was not replaced by a newly built one, which equal
    // contents alone would not prove.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(stdfs::status(folder / "upo.xml").permissions(), first_inode);
    // Stamps in one fixed format sort by time as plain text. Equality is allowed because both
    // calls can fall on the same stamp.
    EXPECT_GE(registered(id)["archived_at"].get<std::string>(), first_at);

    // Unlike a changed UPO, a changed invoice XML under the same KSeF number is an error, and the
    // archived text must survive it.
    write_text(box / "docs/K-1.xml", "<Faktura>zmieniona</Faktura>");
    EXPECT_EQ(message_of([&] { at::archive_invoice(row(id), root); }),
              "Konflikt XML dla tego samego numeru KSeF — archiwum zachowano");
    EXPECT_EQ(read_text(folder / "faktura.xml"), "<Faktura>K-1</Faktura>");
    // With the source XML gone there is nothing to compare, and the existing bundle is returned as
    // it is.
    stdfs::remove(box / "docs/K-1.xml");
    EXPECT_EQ(at::archive_invoice(row(id), root), folder);

    // An edited bundle is never repaired: every later call fails.
    write_text(folder / "upo.xml", "<UPO>podmieniony</UPO>");
    EXPECT_EQ(message_of([&] { at::archive_invoice(row(id), root); }), "Brak lub uszkodzenie pliku: upo.xml");
}

TEST_F(Bundles, RefusalsAndDates) {
    long long no_number = invoice("", "2025-03-14");
    EXPECT_EQ(message_of([&] { at::archive_invoice(row(no_number), root); }), "Archiwum wymaga numeru KSeF i UPO");
    // The refusal has to come before any folder is made, so not even the root may exist.
    EXPECT_FALSE(stdfs::exists(root));

    long long dotted = invoice("K-DOT", "14.03.2025");
    EXPECT_EQ(message_of([&] { at::archive_invoice(row(dotted), root); }), "Brak daty do uporządkowania archiwum");

    // With no issue date the folder is taken from created_at, here 2024/11. The NULL company
    // becomes "unknown", and in "a b/ć" the blank, the slash and the ć each turn into an
    // underscore: "a_b__".
    long long no_date = invoice("K-CREATED", nullptr, true, nullptr, "a b/ć");
    velk::get_connection().execute("UPDATE invoices SET created_at = '2024-11-02 23:59:59' WHERE id = ?", {no_date});
    EXPECT_EQ(at::archive_invoice(row(no_date), root),
              root / "unknown" / "5260250274" / "a_b__" / "2024" / "11" / "K-CREATED");

    // An ISO week date in its short form: year 2025, week 11, day 5. Week 1 begins on 30 December
    // 2024, so week 11 begins on 10 March and its Friday is 14 March, month 03.
    long long week = invoice("K-WEEK", "2025W115");
    EXPECT_EQ(at::archive_invoice(row(week), root).parent_path().filename(), "03");

    // A missing invoice file fails the build and leaves no temporary folder and no register row.
    long long missing = invoice("K-MISSING", "2025-05-01", false);
    EXPECT_NE(message_of([&] { at::archive_invoice(row(missing), root); }), "<no error>");
    stdfs::path month = root / "3" / "5260250274" / "ww" / "2025" / "05";
    // The month folder itself may stay. is_empty() would throw if it did not exist, so this also
    // shows that the build had got that far before it failed.
    EXPECT_TRUE(stdfs::is_empty(month));
    EXPECT_TRUE(registered(missing).is_null());
}

TEST_F(Bundles, VerifyRefusesBadLists) {
    long long id = invoice("K-V");
    stdfs::path folder = at::archive_invoice(row(id), root);
    Record good = at::verify(folder);
    // Checks an altered list against a copy of the four files, so the real bundle stays whole for
    // the next case. It returns the error text, or "<no error>" if the list is accepted.
    auto with = [&](const Record& list) {
        velk::test::TempDir copy;
        for (const char* f : {"faktura.xml", "upo.xml", "metryka.json", "historia.json"})
            stdfs::copy_file(folder / f, copy / f);
        write_text(copy / "sha256.json", list.dump());
        return message_of([&] { at::verify(copy.path()); });
    };
    Record upper = good;
    // The digest has the same value in capitals, but the comparison is exact, so a list in upper
    // case does not pass.
    upper["faktura.xml"] = velk::text::to_upper_ascii(good["faktura.xml"].get<std::string>());
    EXPECT_EQ(with(upper), "Brak lub uszkodzenie pliku: faktura.xml");
    EXPECT_EQ(with(Record{{"../faktura.xml", good["faktura.xml"]}}), "Brak lub uszkodzenie pliku: ../faktura.xml");
    EXPECT_EQ(with(Record{{"..\\faktura.xml", good["faktura.xml"]}}), "Niebezpieczna nazwa pliku");
    EXPECT_EQ(with(Record{{"c:faktura.xml", good["faktura.xml"]}}), "Niebezpieczna nazwa pliku");
    // metryka.json must be listed, while historia.json below may be absent from the list. The file
    // itself is still in the folder in both cases, so an unlisted history is no error.
    Record partial = good;
    partial.erase("metryka.json");
    EXPECT_EQ(with(partial), "Niekompletne archiwum");
    Record three = good;
    three.erase("historia.json");
    EXPECT_EQ(with(three), "<no error>");

    // A member that is a link is refused even when its target has the listed digest.
    velk::test::TempDir linked;
    for (const char* f : {"faktura.xml", "metryka.json", "historia.json", "sha256.json"})
        stdfs::copy_file(folder / f, linked / f);
    // The link's target has the right contents, so a check by digest alone would accept it. The
    // member's own type has to be looked at.
    stdfs::create_symlink(folder / "upo.xml", linked / "upo.xml");
    EXPECT_EQ(message_of([&] { at::verify(linked.path()); }), "Brak lub uszkodzenie pliku: upo.xml");

    EXPECT_NE(message_of([&] { at::verify(box / "nic"); }).find("sha256.json"), std::string::npos);
}

TEST_F(Bundles, BatchArchivesInLimitsAndRetriesFailuresAfterAnHour) {
    std::vector<long long> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(invoice("K-" + std::to_string(i)));
    long long broken = invoice("K-BROKEN", "2025-03-14", false);
    // This row also has the status 'accepted' and a UPO path. Its empty KSeF number is what keeps
    // it out of the batches.
    long long not_accepted = invoice("", "2025-03-14");

    Record first = at::archive_pending(root, 3);
    EXPECT_EQ(first, (Record{{"ok", 3}, {"errors", Record::array()}}));
    // Archived invoices are left out before the limit: the next batch goes on with the rest.
    Record second = at::archive_pending(root.string() + "/", 10);
    EXPECT_EQ(second["ok"], 4);
    ASSERT_EQ(second["errors"].size(), 1u);
    EXPECT_EQ(second["errors"][0].get<std::string>().rfind("ID " + std::to_string(broken) + ": ", 0), 0u);

    auto attempts = [&] { return velk::get_connection().query("SELECT * FROM archive_attempts"); };
    ASSERT_EQ(attempts().size(), 1u);
    EXPECT_EQ(attempts()[0]["invoice_id"], broken);
    // The broken invoice is not even tried here: its retry_after lies in the future, so the run
    // reports neither a success nor an error.
    EXPECT_EQ(at::archive_pending(root, 10), (Record{{"ok", 0}, {"errors", Record::array()}}));

    // An hour later (moved back here) it is tried again; a success clears its row.
    write_text(box / "docs/K-BROKEN.xml", "<Faktura/>");
    write_text(box / "docs/K-BROKEN-upo.xml", "<UPO/>");
    velk::get_connection().execute("UPDATE archive_attempts SET retry_after = datetime('now', '-1 second')");
    EXPECT_EQ(at::archive_pending(root, 10)["ok"], 1);
    EXPECT_TRUE(attempts().empty());
    EXPECT_TRUE(registered(not_accepted).is_null());

    // The relative form of the root selects nothing new; a new root takes everything again.
    stdfs::current_path(box.root());
    EXPECT_EQ(at::archive_pending("archiwum/./", 10)["ok"], 0);
    // Eight are the seven good invoices and the repaired one. The invoice without a number is
    // still left out.
    EXPECT_EQ(at::archive_pending(box / "archiwum2", 100)["ok"], 8);
    EXPECT_TRUE(velk::fs::lies_inside(stdfs::canonical(box / "archiwum2"), registered(ids[0])["path"].get<std::string>()));
    // A root whose name only begins like the registered one is another root.
    EXPECT_EQ(at::archive_pending(box / "archiwum2x", 2)["ok"], 2);
}

TEST_F(Bundles, BatchSaysInPolishWhichDocumentCouldNotBeArchivedAndWhy) {
    long long no_xml = invoice("K-NOXML");
    long long no_upo = invoice("K-NOUPO");
    stdfs::remove(box / "docs/K-NOXML.xml");
    stdfs::remove(box / "docs/K-NOUPO-upo.xml");
    Record result = at::archive_pending(root, 10);
    EXPECT_EQ(result["ok"], 0);
    // The errors follow the order of the ids, and each one names the kind of document, its path
    // and the reason.
    EXPECT_EQ(result["errors"],
              (Record{"ID " + std::to_string(no_xml) + ": Nie można skopiować do archiwum pliku XML faktury " +
                          (box / "docs/K-NOXML.xml").string() + ": nie ma takiego pliku ani folderu",
                      "ID " + std::to_string(no_upo) + ": Nie można skopiować do archiwum pliku UPO " +
                          (box / "docs/K-NOUPO-upo.xml").string() + ": nie ma takiego pliku ani folderu"}));

    // An archive root that cannot hold folders (here a file stands in its place).
    velk::get_connection().execute("DELETE FROM archive_attempts");
    write_text(box / "docs/K-NOXML.xml", "<Faktura/>");
    write_text(box / "docs/K-NOUPO-upo.xml", "<UPO/>");
    write_text(box / "plik", "");
    // The limit of 1 picks the invoice with the lower id. Its documents are back on disk, so the
    // root is the only thing left that can fail.
    result = at::archive_pending(box / "plik", 1);
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0], "ID " + std::to_string(no_xml) + ": Nie można utworzyć folderu " +
                                       (box / "plik/3/5260250274/ww/2025/03").string() +
                                       ": część ścieżki nie jest folderem");
}

TEST_F(Bundles, ExportWritesATestedZipAndNeverReplaces) {
    stdfs::path folder = at::archive_invoice(row(invoice("K-E")), root);
    stdfs::path zip = box / "wyniki" / "K-E.zip";
    stdfs::create_directories(zip.parent_path());
    at::export_bundle(folder, zip);
    int status = 0;
    std::string test = shell("unzip -t '" + zip.string() + "'", &status);
    EXPECT_EQ(status, 0) << test;
    std::string listing = shell("zipinfo -1 '" + zip.string() + "'");
    // The checked files come in the order of the list, and the list itself goes in last.
    EXPECT_EQ(listing, "faktura.xml\nhistoria.json\nmetryka.json\nupo.xml\nsha256.json\n");
    EXPECT_EQ(shell("unzip -p '" + zip.string() + "' upo.xml"), "<UPO>K-E</UPO>");

    std::string before = read_text(zip);
    // The target already exists, so the second export must fail; the comparison of bytes below
    // shows that the first ZIP was not touched.
    EXPECT_NE(message_of([&] { at::export_bundle(folder, zip); }).find(": plik lub folder o tej nazwie już istnieje"),
              std::string::npos);
    EXPECT_EQ(read_text(zip), before);

    // The bundle no longer matches its list. The export has to verify it before a ZIP appears
    // under the new name.
    write_text(folder / "upo.xml", "zmiana");
    stdfs::path other = box / "wyniki" / "inny.zip";
    EXPECT_EQ(message_of([&] { at::export_bundle(folder, other); }), "Brak lub uszkodzenie pliku: upo.xml");
    EXPECT_FALSE(stdfs::exists(other));
    int files = 0;
    // Counts the regular files in the output folder. Just the first ZIP may be there, so neither
    // the refused export nor the failed one may leave a partial or temporary file.
    for (const auto& e : stdfs::directory_iterator(zip.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}
