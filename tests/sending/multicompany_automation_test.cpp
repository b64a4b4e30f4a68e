// The cycle over every company marked for automatic handling, against the fake KSeF, the fake
// TRIVORAN helper and companies and branches in a test install folder.
#include "app/sending/multicompany_automation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/sending/automation.hpp"
#include "app/companies/company_profiles.hpp"
#include "sending/automation_test_fixture.hpp"
#include "common/fs.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using test::AppSandbox;
using test::Event;
using test::write_text;

// Starts with no company, because the number, order and set-up of the companies are what each test
// varies. Tests that only need the recorded events go through run; those that must act inside an
// event make their own cycle with their own callback.
class MultiCompanyCycle : public ::testing::Test {
protected:
    test::FakeKsef fake;
    test::KsefEnv env{fake};
    AppSandbox box{{{"FA3_XSD_PATH", (test::source_dir() / "schemas" / "fa3.xsd").string()},
                    {"QS_DBF_UPDATE_ENABLED", "true"},
                    {"QS_HELPER_ENABLED", "true"},
                    {"QS_HELPER_EXECUTABLE", "helper/fake_trivoran"}}};
    std::vector<Event> events;

    void SetUp() override {
        stdfs::create_directories(box / "helper");
        stdfs::copy_file(test::binary_dir() / "fake_trivoran", box / "helper" / "fake_trivoran");
    }

    // The limit and the poll interval are overwritten, so values a caller passes for these two
    // have no effect. Events pile up over several calls unless the test clears them in between.
    Record run(MultiCompanyCycleOptions options = {}) {
        MultiCompanyAutomation cycle(
            [this](const std::string& n, const std::string& s, const Record& p) { events.push_back({n, s, p}); });
        // The cycle makes the sending automations itself, so a test can reach their waits through
        // this hook.
        cycle.prepare_automation = [](KsefAutomation& a) {
            a.sleeper = [](double) {};
            a.auth_poll_interval_seconds = 0;
        };
        options.limit_per_company = 10;
        options.poll_interval_seconds = 0;
        return cycle.process_all_companies_once(options);
    }

    // The cycle's own events (those of the sending automation left out).
    std::vector<std::string> cycle_events() const {
        // A name missing from this set is dropped without a word, so a new event of the cycle must
        // be added here before a test can see it.
        static const std::set<std::string> own = {"company_start", "company_wait",  "company_done",
                                                  "branch_start",  "branch_done",   "restore_active_company",
                                                  "automation_cycle_done"};
        std::vector<std::string> out;
        for (const auto& e : events)
            if (own.count(e.name)) {
                // Branch events carry both a code and a name, and the code wins: a branch gives
                // "branch_start:running:GDA", while a company, having no code, gives
                // "company_start:running:Sieć".
                std::string who = text_of(e.payload, "code");
                if (who.empty()) who = text_of(e.payload, "name");
                out.push_back(e.name + ":" + e.status + (e.name == "automation_cycle_done" ? "" : ":" + who));
            }
        return out;
    }

    // Read from disk at each call, so comparing it with the returned summary shows that the last
    // write of the cycle holds the final state.
    Record status_file() const { return parse_json(fs::read_file(box / STATUS_FILE)); }
};

// Three companies go through one cycle: one ready to send, one without a token and one whose
// folder is gone. The two that cannot be served must not stop the first, and each must say why it
// waits.
TEST_F(MultiCompanyCycle, MissingTalveronFolderWaitsAndIsNeverCreated) {
    Record served = box.add_company(test::kNip, {.name = "Obsługiwana", .token = "token-a", .make_active = false});
    Record no_token = box.add_company("1000000001", {.name = "Bez tokena", .make_active = false});
    // The last one is active before the cycle; its folder is gone (an unmounted share).
    const stdfs::path missing = box / "mnt" / "erp_b";
    Record unmounted = box.add_company("1000000002", {.name = "Odmontowana", .token = "token-b",
                                                      .talveron_dir = missing.string()});
    // The parent goes too, as it would with a share that is not mounted. Creating the folder with
    // its parents would bring both back, which is why both are checked at the end.
    stdfs::remove_all(box / "mnt");
    write_text(stdfs::path(text_of(company_paths(served), "inbox")) / "FV_1001.xml", test::invoice_xml("FV/1/2026"));

    Record summary = run();

    // Served: one invoice sent to KSeF.
    ASSERT_EQ(summary["companies"].size(), 3u);
    const Record& a = summary["companies"][0];
    EXPECT_EQ(a["status"], "ok") << a.dump(2);
    EXPECT_EQ(a["count"], 1);
    EXPECT_EQ(a["retry_count"], 0);
    EXPECT_EQ(a["results"][0]["ok"], true);
    EXPECT_EQ(text_of(a["paths"], "inbox"), text_of(company_paths(served), "inbox"));
    int accepted = 0;
    for (const auto& inv : fake.invoices()) accepted += !inv.ksef_number.empty();
    EXPECT_EQ(accepted, 1);
    // Its session was closed once the invoice was finished.
    int closes = 0;
    // The pattern also matches other posts under a session, so only paths ending in the six
    // characters of "/close" count. The size is compared first because size() - 6 would wrap round
    // on a shorter path.
    for (const auto& r : fake.requests_to("POST", "/sessions/online/*"))
        closes += r.path.size() > 6 && r.path.substr(r.path.size() - 6) == "/close";
    EXPECT_EQ(closes, 1);

    // Credential missing: waiting, with the folders it has.
    const Record& b = summary["companies"][1];
    EXPECT_EQ(b["auth_method"], "token");
    EXPECT_EQ(b["status"], "waiting_configuration");
    EXPECT_EQ(b["reason"], "Brak tokena KSeF");
    EXPECT_FALSE(b["paths"].empty());

    // Folder missing: waiting, and the folder is still missing afterwards, also after the
    // company was made active again at the end.
    const Record& c = summary["companies"][2];
    EXPECT_EQ(c["status"], "waiting_configuration");
    EXPECT_EQ(c["reason"], "Katalog TALVERON nie istnieje lub jest niedostępny: " + missing.string());
    // The company without a token still lists its folders, but here the object is empty, as no
    // working folder can be named under a missing root.
    EXPECT_EQ(c["paths"], Record::object());
    EXPECT_FALSE(stdfs::exists(missing));
    EXPECT_FALSE(stdfs::exists(box / "mnt"));
    // The cycle leaves the same company active as before, even though that one could not be
    // served.
    EXPECT_EQ((*get_active_company())["id"], unmounted["id"]);

    // The three outcomes add up to the total: 1 ok + 2 skipped + 0 errors = 3. Waiting for
    // configuration counts as skipped, not as an error, so the cycle itself still ends with ok.
    EXPECT_EQ(summary["companies_total"], 3);
    EXPECT_EQ(summary["companies_ok"], 1);
    EXPECT_EQ(summary["companies_skipped"], 2);
    EXPECT_EQ(summary["companies_error"], 0);
    EXPECT_EQ(summary["files_processed"], 1);
    EXPECT_EQ(summary["running"], false);
    EXPECT_EQ(status_file(), summary);
    // The list is compared whole, so order matters and nothing extra may appear. As
    // restore_active_company is one of the names cycle_events keeps, its absence here also means
    // that no such event was sent.
    EXPECT_EQ((std::vector<std::string>{
                  "company_start:running:Obsługiwana", "company_done:ok:Obsługiwana",
                  "company_start:running:Bez tokena", "company_wait:WAITING_CONFIGURATION:Bez tokena",
                  "company_start:running:Odmontowana", "company_wait:WAITING_CONFIGURATION:Odmontowana",
                  "automation_cycle_done:ok"}),
              cycle_events());
    (void)no_token;
}

// A token pasted twice cannot be a KSeF token: like a missing one it waits for the company's
// set-up to be corrected, not for a retry that would fail the same way every cycle.
TEST_F(MultiCompanyCycle, ATokenTooLongForKsefKeyWaitsForTheConfiguration) {
    // One copy has 36 + 1 + 14 + 1 + 64 = 116 characters, so the doubled token has 232, and that
    // is the number the error text must show.
    const std::string token = "20250101-EC-0123456789-ABCDEF0123-45|nip-5260250274|" + std::string(64, 'a');
    Record company = box.add_company(test::kNip, {.name = "Wklejony dwa razy", .token = token + token});
    const stdfs::path inbox = text_of(company_paths(company), "inbox");
    write_text(inbox / "FV_1101.xml", test::invoice_xml("FV/11/2026"));

    Record summary = run();

    ASSERT_EQ(summary["companies"].size(), 1u);
    const Record& c = summary["companies"][0];
    ASSERT_EQ(c["results"].size(), 1u) << c.dump(2);
    const Record& file = c["results"][0];
    // The stage stays "retry", so the file is kept for a later cycle; the status is what tells a
    // wait for new settings from an ordinary retry.
    EXPECT_EQ(file["stage"], "retry") << file.dump(2);
    EXPECT_EQ(file["status"], "WAITING_CONFIGURATION") << file.dump(2);
    // rfind with position 0 compares only the start of the message, so advice may follow the
    // length.
    EXPECT_EQ(text_of(file, "error").rfind("Token KSeF jest za długi (" + std::to_string(2 * token.size()) + " znaków)", 0),
              0u)
        << file.dump(2);
    // Exactly one event is expected: the file is tried once in the cycle, and the event carries
    // the same status as the result and the status file.
    std::vector<std::string> retries;
    for (const auto& e : events)
        if (e.name == "inbox_retry") retries.push_back(e.status);
    EXPECT_EQ(retries, std::vector<std::string>{"WAITING_CONFIGURATION"});
    EXPECT_EQ(status_file()["companies"][0]["results"][0]["status"], "WAITING_CONFIGURATION");
    // Nothing was sent, and the file waits in the inbox.
    EXPECT_TRUE(fake.requests_to("POST", "/auth/ksef-token").empty());
    EXPECT_TRUE(stdfs::exists(inbox / "FV_1101.xml"));
}

// Probes the lock from inside the cycle's callback, at the start of each company and at the very
// end, so a lock released between companies or before the last event would be noticed.
TEST_F(MultiCompanyCycle, HoldsTheCompanyWorkLockForTheWholeCycle) {
    box.add_company(test::kNip, {.token = "token-a"});
    box.add_company("1000000001", {.token = "token-b"});
    std::vector<bool> taken_elsewhere;
    MultiCompanyAutomation cycle([&](const std::string& n, const std::string&, const Record&) {
        if (n != "company_start" && n != "automation_cycle_done") return;
        // Another thread (a monitor check, a manual download) cannot get in.
        taken_elsewhere.push_back(std::async(std::launch::async, [] {
                                      // The attempt has to come from another thread. The cycle's
                                      // own thread would prove nothing: a recursive mutex lets its
                                      // owner in again, and on a plain std::mutex such a call is
                                      // undefined.
                                      bool got = company_work_lock().try_lock();
                                      // Given back at once by the thread that took it, so that a
                                      // failed expectation does not leave the lock held by a
                                      // thread that has ended.
                                      if (got) company_work_lock().unlock();
                                      return got;
                                  }).get());
    });
    cycle.prepare_automation = [](KsefAutomation& a) { a.sleeper = [](double) {}; };
    cycle.process_all_companies_once({.poll_interval_seconds = 0});
    // Two company_start events and one automation_cycle_done make three probes, and none of them
    // may get the lock.
    EXPECT_EQ(taken_elsewhere, (std::vector<bool>{false, false, false}));
    // After the cycle the same probe must succeed, which shows that the lock is given back.
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    bool got = company_work_lock().try_lock();
                    if (got) company_work_lock().unlock();
                    return got;
                }).get());
}

// Four branches cover the cases: WAR has a folder that exists, KRK has none set, GDA names one
// that does not exist, and POZ is switched off. Only WAR can send, and the second half takes the
// company's token away to see how the same branch fails.
TEST_F(MultiCompanyCycle, BranchesAreServedOneByOneInTheirOwnFolders) {
    Record company = box.add_company(test::kNip, {.name = "Sieć", .token = "token-a", .talveron_dir = ""});
    const long long id = company["id"].get<long long>();
    const stdfs::path war_dir = box / "erp" / "war";
    stdfs::create_directories(war_dir);
    const stdfs::path gone = box / "erp" / "gda";
    // The code is given with a space and in small letters, yet the events below show "WAR": saving
    // trims it and makes it upper case.
    save_company_branch({.company_id = id, .code = " war", .name = "Warszawa", .talveron_dir = war_dir.string()});
    save_company_branch({.company_id = id, .code = "krk", .name = "Kraków"});
    save_company_branch({.company_id = id, .code = "GDA", .name = "Gdańsk", .talveron_dir = gone.string()});
    // Shares WAR's folder, which would make it ready to send if it were enabled. It must not show
    // up in the events or among the three branch results.
    save_company_branch({.company_id = id, .code = "POZ", .name = "Poznań", .enabled = false,
                         .talveron_dir = war_dir.string()});
    {
        auto db = get_connection();  // a name left empty by an older version: the code stands in
        db.execute("UPDATE company_branches SET name = '' WHERE code = 'GDA'");
    }
    // Makes the branch's working folders before the cycle, so that the invoice has an inbox to lie
    // in. The same paths are compared with the branch's result later.
    const Record war_paths = ensure_company_dirs(company, "WAR");
    write_text(stdfs::path(text_of(war_paths, "inbox")) / "FV_2001.xml", test::invoice_xml("FV/2/2026"));

    std::vector<std::string> pins;
    MultiCompanyAutomation cycle([&](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        // The branch pin is read inside the callback, because it holds only while that branch is
        // being served and is empty again after the cycle.
        if (n == "inbox") pins.push_back(current_branch_code());
    });
    cycle.prepare_automation = [](KsefAutomation& a) { a.sleeper = [](double) {}; };
    Record summary = cycle.process_all_companies_once({.limit_per_company = 10, .poll_interval_seconds = 0});

    // Branches come in order of their code, GDA, KRK, WAR, not in the order they were saved. The
    // two waiting ones do not keep WAR from being served.
    EXPECT_EQ((std::vector<std::string>{"company_start:running:Sieć", "branch_start:running:GDA",
                                        "branch_done:waiting_configuration:GDA", "branch_start:running:KRK",
                                        "branch_done:waiting_configuration:KRK", "branch_start:running:WAR",
                                        "branch_done:ok:WAR", "company_done:ok:Sieć", "automation_cycle_done:ok"}),
              cycle_events());
    // The sending automation's events come inside the served branch, under its pin.
    size_t start = 0, done = 0, inbox = 0;
    // All three positions start at 0, so a missing inbox event cannot pass: start would have to be
    // less than 0.
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == "branch_start" && text_of(events[i].payload, "code") == "WAR") start = i;
        if (events[i].name == "branch_done" && text_of(events[i].payload, "code") == "WAR") done = i;
        if (events[i].name == "inbox") inbox = i;
    }
    EXPECT_LT(start, inbox);
    EXPECT_LT(inbox, done);
    EXPECT_EQ(pins, std::vector<std::string>{"WAR"});
    EXPECT_EQ(current_branch_code(), "");

    // Event 0 is the company_start and event 1 the first branch_start. Its name is "GDA" because
    // the stored name was emptied above.
    const Record& branch_start = events[1].payload;
    EXPECT_EQ(branch_start, (Record{{"company_id", id}, {"company_name", "Sieć"}, {"nip", test::kNip},
                                    {"environment", "test"}, {"code", "GDA"}, {"name", "GDA"}}));

    const Record& r = summary["companies"][0];
    // One waiting branch is enough to make the whole company's result waiting, although WAR sent
    // its invoice. That is why the company counts as skipped, companies_ok stays 0, and count and
    // files_processed are still 1.
    EXPECT_EQ(r["status"], "waiting_configuration");
    EXPECT_EQ(r["count"], 1);
    ASSERT_EQ(r["branches"].size(), 3u);
    EXPECT_EQ(r["branches"][0]["reason"], "Katalog niedostępny: " + gone.string());
    EXPECT_EQ(r["branches"][1]["reason"], "Brak głównego katalogu danych roboczych oddziału");
    const Record& war = r["branches"][2];
    EXPECT_EQ(war["status"], "ok");
    EXPECT_EQ(war["name"], "Warszawa");
    EXPECT_EQ(war["paths"], war_paths);
    EXPECT_EQ(r["results"][0]["branch"], "fv");  // the branch the register recognised stays
    EXPECT_EQ(r["results"][0]["ok"], true) << r.dump(2);
    EXPECT_FALSE(stdfs::exists(gone));
    EXPECT_EQ(summary["companies_skipped"], 1);
    EXPECT_EQ(summary["companies_ok"], 0);
    EXPECT_EQ(summary["files_processed"], 1);

    // A branch without its token fails (it does not wait), and the company with it.
    {
        auto db = get_connection();
        // The same cycle object runs again below, so the token must be read afresh from the
        // database in each cycle for this change to be seen.
        db.execute("UPDATE companies SET token_ciphertext = '' WHERE id = ?", {id});
    }
    events.clear();
    summary = cycle.process_all_companies_once({.poll_interval_seconds = 0});
    const Record& failed = summary["companies"][0];
    EXPECT_EQ(failed["status"], "error");
    // Index 2 is WAR. The reason "Brak tokena KSeF" only makes a company without branches wait,
    // but here it is an error, and it outweighs the two branches that wait.
    EXPECT_EQ(failed["branches"][2]["status"], "error");
    EXPECT_EQ(failed["branches"][2]["error"], "Brak tokena KSeF");
    EXPECT_EQ(summary["companies_error"], 1);
    // The last event belongs to the cycle, so the one before it is the company's, and both now say
    // error.
    EXPECT_EQ(cycle_events()[cycle_events().size() - 2], "company_done:error:Sieć");
    EXPECT_EQ(cycle_events().back(), "automation_cycle_done:error");
}

// A branch with a TALVERON folder of its own has one register, the one in that folder, though a
// QS document stored other paths for it: the KSeF numbers of an invoice recognised as the
// branch's by its number and of one only taken from its inbox both go there, written by the
// DAZuruze stand-in, and the paths the document named stay stored for the export.
TEST_F(MultiCompanyCycle, ABranchWithItsOwnFolderWritesEveryNumberIntoThatFoldersRegister) {
    Record company = box.add_company(test::kNip, {.name = "Sieć", .token = "token-a", .talveron_dir = ""});
    const long long id = company["id"].get<long long>();
    get_connection().execute("UPDATE companies SET qs_write_mode = 'dbf' WHERE id = ?", {id});
    const stdfs::path helper = box / "dazuruze" / "DAZuruze.exe";
    stdfs::create_directories(helper.parent_path());
    stdfs::copy_file(test::binary_dir() / "fake_dazuruze", helper);
    settings().set("qs_dbf_helper_executable", helper.string());
    // Register stand-ins: QS.DBF as TRANS_QS -> NR_KSEF, QS.CDX beside it.
    const Record unwritten{{"9001", ""}, {"9002", ""}};
    // Both registers start with the same two unwritten keys, so a number that goes to the wrong
    // folder shows up as a difference in srv_waw.
    for (const char* dir : {"erp_waw", "srv_waw"}) {
        stdfs::create_directories(box / dir);
        write_text(box / dir / "QS.DBF", unwritten.dump());
        write_text(box / dir / "QS.CDX", "");
    }
    const std::string folder = (box / "erp_waw").string();
    const std::string named_dbf = (box / "srv_waw" / "QS.DBF").string();
    const std::string named_cdx = (box / "srv_waw" / "QS.CDX").string();
    save_company_branch({.company_id = id, .code = "WAW", .name = "Warszawa", .talveron_dir = folder});
    // The document names the branch by the code it already has, so it adds its paths to the
    // existing branch and leaves the folder alone.
    apply_server_qs_config(id, Record{{"nip", test::kNip},
                                      {"branches",
                                       {{{"code", "WAW"},
                                         {"name", "Warszawa"},
                                         {"qs_dbf_path", named_dbf},
                                         {"qs_cdx_path", named_cdx}}}}});
    // Both values must be stored side by side, or there would be no conflict between folder and
    // document left to test.
    ASSERT_EQ(text_of(list_company_branches(id)[0], "talveron_dir"), folder);
    ASSERT_EQ(text_of(list_company_branches(id)[0], "qs_dbf_path"), named_dbf);
    const stdfs::path inbox = text_of(ensure_company_dirs(company, "WAW"), "inbox");
    // The number in the file name is the register key: WAW_9001.xml belongs to "9001". The invoice
    // number inside decides the recognised branch, "waw" for WAW/1/2026 and "fv" for FV/2/2026,
    // though both files lie in WAW's inbox.
    write_text(inbox / "WAW_9001.xml", test::invoice_xml("WAW/1/2026"));
    write_text(inbox / "FV_9002.xml", test::invoice_xml("FV/2/2026"));

    const Record summary = run();
    ASSERT_EQ(summary["files_processed"], 2) << summary.dump(2);
    Record numbers = Record::object();  // what the register should hold, by TRANS_QS
    for (const auto& row : get_connection().query(
             "SELECT id, invoice_number, branch, ksef_number FROM invoices ORDER BY invoice_number DESC")) {
        ASSERT_FALSE(text_of(row, "ksef_number").empty()) << row.dump();
        numbers[text_of(row, "invoice_number") == "WAW/1/2026" ? "9001" : "9002"] = row["ksef_number"];
        EXPECT_EQ(text_of(row, "branch"), text_of(row, "invoice_number") == "WAW/1/2026" ? "waw" : "fv");
        // One successful entry per invoice: none would mean that the number was not written from
        // the queue, and two that it was written twice.
        const auto written = get_connection().query(
            "SELECT id FROM ksef_logs WHERE invoice_id = ? AND action = 'qs_dbf_queue_retry' AND status = 'ok'",
            {row["id"]});
        EXPECT_EQ(written.size(), 1u) << row.dump();
    }
    // Guards the loop above, which would check nothing if the query returned no rows.
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(parse_json(fs::read_file(box / "erp_waw" / "QS.DBF")), numbers);
    EXPECT_EQ(parse_json(fs::read_file(box / "srv_waw" / "QS.DBF")), unwritten);
    // Nothing of the document is lost: the branch keeps its paths, and the export sends them back.
    const Record exported = export_qs_config(id)["branches"][0];
    EXPECT_EQ(text_of(exported, "qs_dbf_path"), named_dbf);
    EXPECT_EQ(text_of(exported, "qs_cdx_path"), named_cdx);
}

// A branch without a folder of its own works in subfolders of the company's folders, so a file
// named "war" inside processed blocks it. The error must name that path in the company's result.
TEST_F(MultiCompanyCycle, ABranchFolderThatCannotBeMadeIsSaidInPolishInResultsAndStatusFile) {
    Record company = box.add_company(test::kNip, {.name = "Firma", .token = "token-a"});
    save_company_branch({.company_id = company["id"].get<long long>(), .code = "war", .name = "Warszawa"});
    // A file stands where the branch's processed folder belongs.
    const stdfs::path blocked = stdfs::path(text_of(company_paths(company), "processed")) / "war";
    // An empty file is enough: no directory can be made where a regular file has the same name.
    write_text(blocked, "");

    Record summary = run();

    ASSERT_EQ(summary["companies"].size(), 1u);
    const Record& failed = summary["companies"][0];
    // An error and not a wait, unlike a missing folder. The cycle still finishes and writes its
    // status file.
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], "Nie można utworzyć folderu " + blocked.string() + ": część ścieżki nie jest folderem");
    EXPECT_EQ(summary["companies_error"], 1);
    EXPECT_EQ(status_file(), summary);
}

// One thread reads the status file over and over while the cycle rewrites it, and each text it
// gets must be a complete document.
TEST_F(MultiCompanyCycle, StatusFileIsAlwaysWholeWhileACycleRuns) {
    // No company at all: the file shows an empty cycle.
    Record empty = run();
    EXPECT_EQ(empty["companies_total"], 0);
    EXPECT_EQ(empty["companies"], Record::array());
    EXPECT_EQ(cycle_events(), std::vector<std::string>{"automation_cycle_done:ok"});

    // Odd numbers get a token and even ones none, so the cycle meets both waiting and ready
    // companies and has several results to write. With the company added next there are seven.
    for (int i = 0; i < 6; ++i)
        box.add_company("100000001" + std::to_string(i), {.token = i % 2 ? "t" : "", .make_active = false});
    box.add_company(test::kNip, {.token = "token-a"});
    write_text(stdfs::path(text_of(company_paths(), "inbox")) / "FV_3001.xml", test::invoice_xml("FV/3/2026"));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    // Filled by the reader thread alone and looked at only after join, so it needs no lock, unlike
    // the counters and the flag, which are atomic.
    std::vector<size_t> seen_lengths;
    std::thread reader([&] {
        while (!done) {
            std::string text;
            try {
                text = fs::read_file(box / STATUS_FILE);
            } catch (const std::exception&) {
                // A failed read is tried again and not counted: the test is about text that can be
                // read but is cut short.
                continue;
            }
            Record doc = try_parse_json(text);
            ++reads;
            if (doc.is_discarded() || !doc.is_object() || !doc.contains("companies")) {
                ++broken;
                continue;
            }
            // The file left by the empty cycle lists 0 companies, so the lengths can only grow
            // from there, up to 7. Had the first cycle served companies, the drop at the start of
            // the second would break the sorted check.
            seen_lengths.push_back(doc["companies"].size());
        }
    });
    events.clear();
    Record summary = run();
    // Must be set before join, as the reader loops until it sees the flag.
    done = true;
    reader.join();

    EXPECT_EQ(broken, 0);
    // Without a single read the check for broken documents would pass and prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(std::is_sorted(seen_lengths.begin(), seen_lengths.end()));
    EXPECT_EQ(summary["companies_total"], 7);
    EXPECT_EQ(summary["files_processed"], 1);
    EXPECT_EQ(status_file(), summary);
    // Only the status file is left in the folder: no temporary sibling stays behind.
    std::vector<std::string> names;
    // Matches on a part of the name, so a temporary file named after the status file would be
    // listed as well and make the comparison fail.
    for (const auto& e : stdfs::directory_iterator(box / "data"))
        if (e.path().filename().string().find("multicompany") != std::string::npos)
            names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"multicompany_automation_status.json"});
}

}  // namespace
}  // namespace velk
