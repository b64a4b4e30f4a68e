// Inbox outcomes of failures: retry states, parking, refusals, working-name collisions and a
// pass that never finished.
#include "sending/automation_test_fixture.hpp"

#include "common/crypto.hpp"
#include "common/unicode.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <sqlite3.h>

using namespace velk;
using namespace velk::test;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The error body is the same whatever the status, so the tests turn on the HTTP status alone.
// `times` defaults to 1, a failure that hits one request and then gives way; the tests pass 0
// where the failure has to last over several requests or passes.
ScriptedResponse answer(std::string method, std::string path, int status, int times = 1) {
    ScriptedResponse r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.status = status;
    r.body = R"({"exception":{"exceptionDetailList":[{"exceptionCode":21405}]}})";
    r.times = times;
    return r;
}

}  // namespace

TEST_F(AutomationFixture, ErrorBeforeKsefHadTheInvoiceReturnsTheFileWithoutRows) {
    register_keys({"5001"});
    // The path has no wildcard, so it is the opening of the session that fails and the invoice
    // itself never leaves. That is why the file may go back to the inbox and be registered afresh
    // later.
    fake.script(answer("POST", "/sessions/online", 503, 0));
    drop("FV_5001.xml", invoice_xml("FV/51/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "retry");
    EXPECT_EQ(entry["retry"], true);
    EXPECT_EQ(entry["file"], "FV_5001.xml");
    EXPECT_EQ(entry["status"], "WAITING_RETRY");
    // `rfind(text, 0) == 0` is a starts-with check: the rest of the message may vary.
    EXPECT_EQ(text_of(entry, "error").rfind("KSeF API error 503", 0), 0u);
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_5001.xml"));
    // Both tables have to be empty: a row left behind would make the next pass register the same
    // file a second time, and a log left behind would point to an invoice that is gone.
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM ksef_logs"), 0);

    // The same failure on the next cycle sends no second error notice.
    ASSERT_TRUE(smtp.wait_for_events("data", 1));
    pass();
    // That no mail comes can only be shown by waiting for one and running out of time. The first
    // notice was awaited before the second pass, so a late first mail cannot be mistaken for a
    // second.
    EXPECT_FALSE(smtp.wait_for_events("data", 2, std::chrono::milliseconds(700)));
    EXPECT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0].header("Subject"), "KSeF — błąd obsługi faktury FV/51/2026");
}

TEST_F(AutomationFixture, ErrorAfterKsefHadTheInvoiceParksItAndALaterPassFinishesIt) {
    register_keys({"5002"});
    // Setting a callback replaces the fixture's own, so the event is recorded here as well. The
    // 500 is scripted only once `send_invoice` is reported, which puts the failure after KSeF has
    // the invoice; scripted earlier, it could hit another GET under /sessions.
    automation->progress_callback = [this](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        if (n == "send_invoice") fake.script(answer("GET", "/sessions/*", 500));
    };
    drop("FV_5002.xml", invoice_xml("FV/52/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "sent_waiting_retry");
    EXPECT_EQ(entry["status"], "WAITING_KSEF_STATUS");
    EXPECT_FALSE(entry.contains("retry"));
    // The file is parked among the processed ones although its row says `error`: KSeF already
    // holds the invoice, and a file back in the inbox would be sent again.
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_5002.xml"));
    const long long id = cycle.results[0].invoice_id;
    EXPECT_EQ(invoice_row(id)["status"], "error");

    // Without the callback no new 500 is scripted, so the next pass gets the real status. It works
    // from the database row, as the inbox is empty by now, and the single invoice in the fake
    // shows that it asked and did not resend.
    automation->progress_callback = nullptr;
    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1);
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(register_file()["5002"], row["ksef_number"]);
    EXPECT_EQ(fake.invoices().size(), 1u);
}

TEST_F(AutomationFixture, InvoiceRefusedBySendingGoesToTheFailedFolder) {
    register_keys({"6001"});
    // With the wildcard the session still opens and the refusal meets the requests inside it. A
    // 400 is final where the 503 of the first test was not: the row stays as a record of the
    // refusal and the file leaves the inbox for good.
    fake.script(answer("POST", "/sessions/online/*", 400, 0));
    drop("FV_6001.xml", invoice_xml("FV/61/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "ksef_refused");
    EXPECT_FALSE(entry.contains("retry"));
    EXPECT_TRUE(stdfs::exists(failed() / "fv" / "FV_6001.xml"));
    EXPECT_EQ(invoice_row(cycle.results[0].invoice_id)["status"], "error");
    // Not taken again.
    EXPECT_EQ(pass().results.size(), 0u);
}

TEST_F(AutomationFixture, WorkingNameTakenByAnotherCopyIsLeftToIt) {
    register_keys({"7001"});
    // 1e9 seconds is over 31 years, so the working file written just below cannot count as a
    // leftover. LeftoverWorkingFileOfAStoppedPassIsTakenAgain covers the opposite case with the
    // fixture's own limit.
    automation->stale_working_file_seconds = 1e9;  // the working file is another copy's, in use
    // The two files carry different invoice numbers, 71 and 72, so comparing the content
    // afterwards shows whether the working file was overwritten by the one from the inbox.
    const std::string theirs = invoice_xml("FV/71/2026");
    write_text(inbox() / "FV_7001.xml.processing", theirs);
    drop("FV_7001.xml", invoice_xml("FV/72/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "retry");
    EXPECT_EQ(entry["file"], "FV_7001.xml");
    // The other copy's working file is neither moved nor renamed back into the inbox.
    ASSERT_TRUE(stdfs::exists(inbox() / "FV_7001.xml.processing"));
    EXPECT_EQ(read_text(inbox() / "FV_7001.xml.processing"), theirs);
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_7001.xml"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_1_7001.xml"));
    EXPECT_TRUE(fake.invoices().empty());
}

TEST_F(AutomationFixture, WorkingFileStaysFreshDuringALongSend) {
    register_keys({"8101"});
    // A refresh every 50 ms against answers held back for 300 ms leaves room for about six
    // refreshes within a single slow request.
    automation->working_file_refresh_seconds = 0.05;
    fake.delay_answers("/sessions/online/*", 300);
    const stdfs::path working = inbox() / "FV_8101.xml.processing";
    // Stays empty if the `sent` event never comes, which the test checks before it reads the
    // value.
    std::optional<double> age_when_sent;
    automation->progress_callback = [&](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        // Looks a long time untouched from the moment it was registered...
        if (n == "inbox_upload") stdfs::last_write_time(working, stdfs::file_time_type::clock::now() - 1h);
        // ...yet is fresh again by the time the slow send is through.
        if (n == "send_invoice" && s == "sent")
            age_when_sent = std::chrono::duration<double>(stdfs::file_time_type::clock::now() -
                                                          stdfs::last_write_time(working))
                                .count();
    };
    drop("FV_8101.xml", invoice_xml("FV/811/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok);
    ASSERT_TRUE(age_when_sent);
    // The callback set the file's time back by 3600 seconds, so only a refresh during the send can
    // bring its age under a minute. The wide margin keeps a slow machine from failing the test.
    EXPECT_LT(*age_when_sent, 60.0);
}

TEST_F(AutomationFixture, TwoRunningCopiesOnOneInboxSendEveryInvoiceOnce) {
    const int count = 6;
    std::vector<std::string> keys;
    // For i = 1 this gives key 8201, file FV_8201.xml and invoice FV/821/2026. All six files are
    // in place before either copy starts, so both compete for the same set.
    for (int i = 1; i <= count; ++i) {
        keys.push_back("820" + std::to_string(i));
        drop("FV_820" + std::to_string(i) + ".xml", invoice_xml("FV/82" + std::to_string(i) + "/2026"));
    }
    register_keys(keys);
    write_dotenv();
    fake.delay_answers("/sessions/online/*", 150);  // each send takes a while

    const stdfs::path worker = binary_dir() / "inbox_pass_worker";
    // Sized before the threads start and not resized while they run, so each thread can write to
    // its own element by reference without a lock.
    std::vector<platform::ProcessOutput> outputs(2);
    std::vector<std::thread> copies;
    for (auto& output : outputs)
        copies.emplace_back([&] { output = platform::run_process({worker.string(), box.root().string(), "3"}, {}, 240s); });
    // Both threads are joined before the first ASSERT: a failed one returns from the test at once,
    // and destroying a thread that is still joinable would end the whole program.
    for (auto& t : copies) t.join();
    for (const auto& o : outputs) ASSERT_EQ(o.exit_code, 0) << o.stderr_bytes;

    // Counting by the number inside the XML catches both mistakes: an invoice that was lost makes
    // the map smaller than six, one sent twice gets a count of 2. The 5 skips the length of
    // `<P_2>`.
    std::map<std::string, int> submitted;  // invoice number -> times KSeF got it
    for (const auto& inv : fake.invoices()) {
        const auto from = inv.xml.find("<P_2>") + 5;
        submitted[inv.xml.substr(from, inv.xml.find("</P_2>") - from)] += 1;
    }
    ASSERT_EQ(submitted.size(), static_cast<size_t>(count));
    for (const auto& [number, times] : submitted) EXPECT_EQ(times, 1) << number;
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), count);
    // The total alone could be right with one invoice registered twice and another missing; the
    // distinct count rules that out.
    EXPECT_EQ(count_rows("SELECT COUNT(DISTINCT invoice_number) AS n FROM invoices"), count);
    for (const auto& key : keys) {
        EXPECT_TRUE(stdfs::exists(processed() / "fv" / ("FV_" + key + ".xml"))) << key;
        EXPECT_FALSE(stdfs::exists(inbox() / ("FV_" + key + ".xml"))) << key;
    }
}

TEST_F(AutomationFixture, LeftoverWorkingFileOfAStoppedPassIsTakenAgain) {
    register_keys({"7002"});
    // Only the working file exists, as if a pass had stopped after renaming it. It must end up in
    // the processed folder under its plain name, without `.processing`.
    write_text(inbox() / "FV_7002.xml.processing", invoice_xml("FV/73/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok);
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_7002.xml"));
    EXPECT_EQ(register_file()["7002"], invoice_row(cycle.results[0].invoice_id)["ksef_number"]);
}

TEST_F(AutomationFixture, ProcessKilledBetweenSendAndStatusIsFinishedByTheNextPass) {
    register_keys({"8001"});
    automation->progress_callback = [this](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        // An exception out of the callback cuts the pass short right after the send, so the row
        // stays `sent` and the file keeps its working name, the traces a killed program would
        // leave.
        if (n == "send_invoice") throw Cancelled();
    };
    drop("FV_8001.xml", invoice_xml("FV/81/2026"));
    EXPECT_THROW(pass(), Cancelled);
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_8001.xml.processing"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices WHERE status = 'sent'"), 1);

    // The program starts again.
    events.clear();
    // A new object remembers nothing of the stopped pass, so the recovery has only the database
    // and the folders to go by.
    make_automation();
    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1);
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_8001.xml"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_8001.xml.processing"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices WHERE status = 'upo_downloaded'"), 1);
    // Still one submission: the second pass took up the status of the invoice already sent. It
    // also moved the leftover working file, which must not be taken for a new invoice.
    EXPECT_EQ(fake.invoices().size(), 1u);
    EXPECT_EQ(accepted_in_fake(), 1);
    EXPECT_FALSE(text_of(register_file(), "8001").empty());
    ASSERT_TRUE(smtp.wait_for_events("data", 1));
    EXPECT_EQ(smtp.messages()[0].header("Subject"), "KSeF — wysłano fakturę FV/81/2026");
}

TEST_F(AutomationFixture, NewerFileOfTheSameNameIsNotTakenForAWorkingFileThatVanished) {
    register_keys({"8001", "8002"});
    drop("FV_8001.xml", invoice_xml("FV/81/2026"));
    const std::string newer = invoice_xml("FV/82/2026");
    automation->progress_callback = [&](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        if (n != "inbox_upload") return;
        // Someone takes the working file away and TALVERON drops a new file of the same name.
        stdfs::rename(inbox() / "FV_8001.xml.processing", box / "elsewhere.xml");
        // The new file appears while the first invoice is still being sent, so at the end of the
        // send its name matches the original one but its content does not.
        write_text(inbox() / "FV_8001.xml", newer);
    };
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    // The invoice itself gets through, as the two accepted at the end show, but its file cannot be
    // put away, so the entry is left for a later pass.
    EXPECT_EQ(cycle.results[0].to_json()["stage"], "sent_waiting_retry");
    // The newer file stays in the inbox, untouched, and the next pass sends it.
    ASSERT_TRUE(stdfs::exists(inbox() / "FV_8001.xml"));
    EXPECT_EQ(read_text(inbox() / "FV_8001.xml"), newer);
    // Had the pass gone by name alone, the newer file would lie here as if it were FV/81/2026, and
    // FV/82/2026 would never be sent.
    EXPECT_FALSE(stdfs::exists(processed() / "fv" / "FV_8001.xml"));

    // The callback must go first: on the next pass it would take away the newer file's working
    // copy too.
    automation->progress_callback = nullptr;
    InboxCycleResult next = pass();
    ASSERT_EQ(next.results.size(), 1u);
    EXPECT_TRUE(next.results[0].ok);
    EXPECT_EQ(accepted_in_fake(), 2);
}

TEST_F(AutomationFixture, SentInvoiceIsFinishedAfterALongOutage) {
    register_keys({"9001"});
    drop("FV_9001.xml", invoice_xml("FV/91/2026"));
    // With no polls the pass ends right after the send, leaving the row at `sent` for the recovery
    // to pick up.
    SendOptions no_polls;
    no_polls.poll_attempts = 0;  // sent, no final answer yet
    InboxCycleResult cycle = pass(no_polls);
    ASSERT_EQ(cycle.results.size(), 1u);
    const long long id = cycle.results[0].invoice_id;
    ASSERT_EQ(invoice_row(id)["status"], "sent");

    // KSeF could not be reached for many passes in a row.
    for (int i = 0; i < 40; ++i)
        automation->service.log(id, "sent_status_recovery", "warning", std::string("KSeF API error 503: niedostępny"));

    // The forty warnings in the log must not count as a limit: an invoice KSeF already holds has
    // to be finished however many earlier attempts failed.
    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1);
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_FALSE(text_of(row, "ksef_number").empty());
    EXPECT_EQ(register_file()["9001"], row["ksef_number"]);
}

TEST_F(AutomationFixture, FileNameInWindows1250ReachesQueueAndDatabaseReadable) {
    // No register record for the key: the write-back waits in the queue with the file's path.
    drop("FV_\xB9_8301.xml", invoice_xml("FV/831/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok) << cycle.results[0].to_json().dump();
    // The byte B9 is "ą" in Windows-1250 and not valid UTF-8 on its own. The name is converted on
    // the way, so the file on disk, the result and the stored path agree.
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_ą_8301.xml"));
    EXPECT_EQ(cycle.results[0].file, "FV_ą_8301.xml");
    const std::string xml_path = text_of(invoice_row(cycle.results[0].invoice_id), "xml_path");
    EXPECT_TRUE(unicode::is_valid_utf8(xml_path)) << xml_path;
    const stdfs::path queue = settings().text("qs_queue_path");
    ASSERT_TRUE(stdfs::exists(queue));
    const std::string queued = read_text(queue);
    EXPECT_TRUE(unicode::is_valid_utf8(queued));
    EXPECT_NE(queued.find("8301"), std::string::npos);
    // JSON text has to be valid UTF-8, so dumping each payload shows that no raw byte of the name
    // slipped into an event.
    for (const auto& e : events) EXPECT_NO_THROW((void)e.payload.dump()) << e.name;

    // Later passes keep sending.
    drop("FV_8302.xml", invoice_xml("FV/832/2026"));
    // The queue still holds the entry for key 8301, so this pass also shows that a waiting row
    // does not get in the way of new files.
    InboxCycleResult next = pass();
    ASSERT_EQ(next.results.size(), 1u);
    EXPECT_TRUE(next.results[0].ok);
    EXPECT_EQ(accepted_in_fake(), 2);
}

TEST_F(AutomationFixture, QueueRowsInAnotherEncodingOrAnUnreadableQueueNeverStopThePass) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> spoil;
        bool warned;  // the maintenance step reports its failure
    };
    const std::vector<Case> cases = {
        {"row written as Windows-1250",
         [](const stdfs::path& q) {
             // The row is pending, so the maintenance step has a reason to look at it, and the raw
             // B9 byte in its path makes the file invalid as UTF-8.
             write_text(q, "id,created_at,updated_at,status,attempts,last_error,invoice_id,invoice_number,seller_nip,"
                           "branch,dbf_path,cdx_path,xml_path,trans_qs,nr_ksef\r\n1,,,pending,0,,77,FV/1,,fv,,,"
                           "inbox/FV_\xB9_8399.xml,8399,NR-8399\r\n");
         },
         false},
        {"queue is a folder",
         [](const stdfs::path& q) {
             stdfs::remove_all(q);
             // The inner folder keeps the path from being empty, so it can be neither opened as a
             // file nor replaced by a plain rename.
             stdfs::create_directories(q / "inside");
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made absolute because a bare file name would have an empty parent path.
        const stdfs::path queue = stdfs::absolute(settings().text("qs_queue_path"));
        stdfs::create_directories(queue.parent_path());
        c.spoil(queue);
        events.clear();
        // `n` grows here and is used again for the invoice number: the first case gets key 8401
        // and FV/841/2026, the second 8402 and FV/842/2026. The cases share one database, so
        // nothing may repeat.
        const std::string key = "840" + std::to_string(++n);
        register_keys({key});
        drop("FV_" + key + ".xml", invoice_xml("FV/84" + std::to_string(n) + "/2026"));
        InboxCycleResult cycle;
        ASSERT_NO_THROW(cycle = pass());
        ASSERT_EQ(cycle.results.size(), 1u);
        EXPECT_TRUE(cycle.results[0].ok) << cycle.results[0].to_json().dump();
        EXPECT_TRUE(stdfs::exists(processed() / "fv" / ("FV_" + key + ".xml")));
        const auto names = event_names();
        // Events were cleared for this case, so the count belongs to it alone. The warning is
        // reported and the invoice is still sent.
        EXPECT_EQ(std::count(names.begin(), names.end(), "qs_recovery:warning"), c.warned ? 1 : 0);
        std::error_code ec;
        stdfs::remove_all(queue, ec);
    }
    EXPECT_EQ(accepted_in_fake(), 2);
}

TEST_F(AutomationFixture, BranchCodeStoredWithAWayOutOfTheFoldersIsNeverFollowed) {
    // Codes stored before they were checked, straight into the database.
    // Codes are folded to lower case on the way: a folder whose path has no capitals.
    const stdfs::path outside = stdfs::temp_directory_path() / ("velk-outside-" + crypto::random_hex(6));
    stdfs::create_directories(outside);
    // A destructor does the cleaning because a failed ASSERT leaves the test early and the folder
    // lies outside the test's own box.
    struct Cleanup {
        stdfs::path p;
        ~Cleanup() {
            std::error_code ec;
            stdfs::remove_all(p, ec);
        }
    } cleanup{outside};
    write_text(outside / "FV_8501.xml", invoice_xml("FV/851/2026"));
    // Two ways out of the inbox. Surplus `..` steps stop at the root, so this code leads to the
    // outside folder from any depth up to their number; the absolute path needs none, since
    // joining it to a folder with `/` discards the folder.
    const std::string climb = "../../../../../../../../../../../../.." + outside.string();
    for (const std::string& code : {climb, outside.string()})
        get_connection().execute("INSERT INTO company_branches (company_id, code, name, enabled) VALUES (?, ?, 'x', 1)",
                                 {company["id"], code});
    InboxCycleResult cycle;
    ASSERT_NO_THROW(cycle = pass());
    EXPECT_TRUE(cycle.results.empty());
    // Nothing outside was read, sent, moved or created.
    EXPECT_TRUE(stdfs::exists(outside / "FV_8501.xml"));
    // A single entry means that no working file or subfolder was made beside the invoice either.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    EXPECT_TRUE(fake.invoices().empty());
    const auto names = event_names("inbox");
    // One warning for each of the two codes: the branch is skipped but not silently.
    EXPECT_EQ(std::count(names.begin(), names.end(), "inbox:warning"), 2);
}

TEST_F(AutomationFixture, ARegistrationIsReportedOnlyOnceAnotherProgramCanReadIt) {
    // The registration of an inbox file is committed with its validation step: each event that
    // reports it (or the refusal of a bad file) comes when another connection already sees it.
    register_keys({"8101"});
    drop("FV_8101.xml", invoice_xml("FV/81/2026"));
    std::string bad = invoice_xml("FV/82/2026");
    // 19 is the length of the text replaced. If the sample invoice had another amount, `find`
    // would return npos and `replace` would throw, so the bad file cannot turn out valid
    // unnoticed.
    bad.replace(bad.find("<P_15>123.00</P_15>"), 19, "<P_15>abc</P_15>");
    drop("FV_8102.xml", bad);
    // A separate connection sees only what is committed, whereas the program's own would also see
    // rows of a transaction still open.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(settings().text("database_path").c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto stored = [&](const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        // -1 marks a query that could not run, so it cannot pass for a count of 0. Finalising the
        // statement also ends its read, and the next call sees newer commits.
        long long n = -1;
        if (sqlite3_prepare_v2(other, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    std::vector<std::string> seen;
    automation->progress_callback = [&](const std::string& n, const std::string& s, const Record& p) {
        if (n == "inbox_upload") {
            const std::string id = std::to_string(p["invoice_id"].get<long long>());
            EXPECT_EQ(stored("SELECT COUNT(*) FROM invoices WHERE id = " + id), 1) << id;
            EXPECT_EQ(stored("SELECT COUNT(*) FROM ksef_logs WHERE action = 'upload_xml' AND invoice_id = " + id), 1);
        }
        // Exact counts work because there is one good and one bad file, and each check runs inside
        // the event, before the pass moves on.
        if (n == "validate" && s == "ok")
            EXPECT_EQ(stored("SELECT COUNT(*) FROM invoices WHERE status = 'validated'"), 1);
        if (n == "inbox_validation")
            EXPECT_EQ(stored("SELECT COUNT(*) FROM invoices WHERE status = 'validation_error'"), 1);
        seen.push_back(n + ":" + s);
    };
    InboxCycleResult cycle = pass();
    // Closed before the ASSERT, which could leave the test and keep the connection open.
    sqlite3_close(other);
    ASSERT_EQ(cycle.results.size(), 2u);
    // The events keep their order: found, registered, then the send's steps.
    auto at = [&](const std::string& e) { return std::find(seen.begin(), seen.end(), e) - seen.begin(); };
    // `at` gives the first position of an event, or the length of the list if it is missing, and
    // that cannot be less than any other position.
    EXPECT_LT(at("inbox:found"), at("inbox_upload:ok"));
    EXPECT_LT(at("inbox_upload:ok"), at("load_invoice:ok"));
    EXPECT_LT(at("load_invoice:ok"), at("validate:ok"));
    EXPECT_LT(at("validate:ok"), at("inbox_validation:failed"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 2);
}

// KSeF out of reach: the file goes back to the inbox with the retry state these failures always
// had (no connection: waiting for the internet; an untrusted server: a plain retry), and the
// notice says in Polish what failed, naming the server.
TEST_F(AutomationFixture, KsefOutOfReachKeepsTheRetryStateAndSaysWhyInPolish) {
    const std::string closed = "https://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/v2";
    struct Case {
        const char* what;
        std::string api_url, ca_file, says, state;
    };
    // The error text includes the server's address, so a port such as 40112 puts "401" into it,
    // and the state is then WAITING_CONFIGURATION. The fake's port differs between runs, so the
    // expected state is chosen from its URL.
    const bool port_reads_as_configuration =
        fake.base_url().find("401") != std::string::npos || fake.base_url().find("403") != std::string::npos;
    // Each case breaks one thing only: the first keeps the fake's CA file but points to a closed
    // port, the second reaches the fake but trusts the system's certificates, which do not include
    // the fake's.
    const std::vector<Case> cases = {
        {"closed port", closed, fake.ca_file().string(), "Brak połączenia z serwerem " + closed + "/", "WAITING_INTERNET"},
        {"untrusted server", fake.base_url(), "/etc/ssl/certs/ca-certificates.crt",
         "Błąd połączenia szyfrowanego (TLS) z " + fake.base_url() + "/",
         port_reads_as_configuration ? "WAITING_CONFIGURATION" : "WAITING_RETRY"},
    };
    for (const auto& c : cases) {
        ::setenv("VELK_KSEF_API_URL_TEST", c.api_url.c_str(), 1);
        ::setenv("SSL_CERT_FILE", c.ca_file.c_str(), 1);
        // Built anew after the variables are set, so that it works with this case's address and
        // certificates.
        make_automation();
        events.clear();
        drop("FV_7001.xml", invoice_xml("FV/71/2026"));
        InboxCycleResult cycle = pass();
        ASSERT_EQ(cycle.results.size(), 1u) << c.what;
        const Record entry = cycle.results[0].to_json();
        EXPECT_EQ(entry["stage"], "retry") << c.what;
        EXPECT_EQ(entry["status"], c.state) << c.what;
        EXPECT_EQ(text_of(entry, "error").rfind(c.says, 0), 0u) << c.what << ": " << text_of(entry, "error");
        std::vector<std::string> notices;
        for (const auto& e : events)
            if (e.name == "inbox_retry") notices.push_back(e.status + " " + text_of(e.payload, "error").substr(0, c.says.size()));
        // Comparing the whole list checks that there is exactly one notice as well as its state
        // and text. The error is cut to the length of `says`, so the details after the server's
        // address do not matter.
        EXPECT_EQ(notices, std::vector<std::string>{c.state + " " + c.says}) << c.what;
        EXPECT_TRUE(stdfs::exists(inbox() / "FV_7001.xml")) << c.what;
        // The failed file is back in the inbox by design; it is removed so that the next case,
        // which uses the same name and invoice, starts from an empty one.
        stdfs::remove(inbox() / "FV_7001.xml");
    }
}
