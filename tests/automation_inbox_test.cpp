// Inbox outcomes of failures: retry states, parking, refusals, working-name collisions and a
// pass that never finished.
#include "automation_test_fixture.hpp"

using namespace velk;
using namespace velk::test;
namespace stdfs = std::filesystem;

namespace {

// The body carries the same exception code whatever the status, so the tests tell outcomes apart
// by method, path and status. Tests whose failure must outlast one request pass 0 for times; the
// default of 1 scripts a single answer.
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
    // Opening a session is what gets refused, so no invoice can have reached KSeF and putting the
    // file back cannot lead to a second copy there.
    fake.script(answer("POST", "/sessions/online", 503, 0));
    drop("FV_5001.xml", invoice_xml("FV/51/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "retry");
    EXPECT_EQ(entry["retry"], true);
    EXPECT_EQ(entry["file"], "FV_5001.xml");
    EXPECT_EQ(entry["status"], "WAITING_RETRY");
    EXPECT_EQ(text_of(entry, "error").rfind("KSeF API error 503", 0), 0u);
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_5001.xml"));
    // Without rows the file in the inbox is the sole record of the attempt, and the next pass
    // starts it from the beginning.
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM ksef_logs"), 0);

    // The same failure on the next cycle sends no second error notice.
    ASSERT_TRUE(smtp.wait_for_events("data", 1));
    pass();
    // Absence cannot be waited for, so the check spends 700 ms and expects the second message to
    // be still missing.
    EXPECT_FALSE(smtp.wait_for_events("data", 2, std::chrono::milliseconds(700)));
    EXPECT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0].header("Subject"), "KSeF — błąd obsługi faktury FV/51/2026");
}

TEST_F(AutomationFixture, ErrorAfterKsefHadTheInvoiceParksItAndALaterPassFinishesIt) {
    register_keys({"5002"});
    automation->progress_callback = [this](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        // The 500 is scripted once sending is reported, so the upload goes through and a later
        // status query is what fails. Scripting it before the pass could hit an earlier GET under
        // /sessions/.
        if (n == "send_invoice") fake.script(answer("GET", "/sessions/*", 500));
    };
    drop("FV_5002.xml", invoice_xml("FV/52/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "sent_waiting_retry");
    EXPECT_EQ(entry["status"], "WAITING_KSEF_STATUS");
    EXPECT_FALSE(entry.contains("retry"));
    // The invoice is already with KSeF, so the file leaves the inbox; left there it would be
    // picked up and sent a second time. What remains to be done hangs on the database row.
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_5002.xml"));
    const long long id = cycle.results[0].invoice_id;
    EXPECT_EQ(invoice_row(id)["status"], "error");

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
    // The pattern covers paths below /sessions/online, so the 400 meets a request made inside a
    // session, not its opening. Unlike the 503 above, which ends in a retry, it is final for the
    // file.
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

TEST_F(AutomationFixture, TakenWorkingNameReturnsTheOldFileUnderAFreeNameKeepingItsKey) {
    register_keys({"7001"});
    // 1e9 seconds is about 31 years, so a file written a moment ago stays far below the age at
    // which it counts as abandoned.
    automation->stale_working_file_seconds = 1e9;  // the leftover looks like another program's file
    write_text(inbox() / "FV_7001.xml.processing", invoice_xml("FV/71/2026"));
    drop("FV_7001.xml", invoice_xml("FV/72/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "retry");
    // The counter goes in front of the key: FV_7001.xml becomes FV_1_7001.xml and still ends in
    // 7001. A counter at the end would make the last part 1 and the key would be lost.
    EXPECT_EQ(entry["file"], "FV_1_7001.xml");
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_7001.xml"));
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_1_7001.xml"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_7001.xml.processing"));
}

TEST_F(AutomationFixture, LeftoverWorkingFileOfAStoppedPassIsTakenAgain) {
    register_keys({"7002"});
    // The age limit keeps the fixture's value here, and the leftover is taken up under its own
    // name once .processing is dropped.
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
        // Throwing from the callback leaves the pass just after the invoice is sent, before its
        // file is moved, much as a killed process would.
        if (n == "send_invoice") throw Cancelled();
    };
    drop("FV_8001.xml", invoice_xml("FV/81/2026"));
    EXPECT_THROW(pass(), Cancelled);
    EXPECT_TRUE(stdfs::exists(inbox() / "FV_8001.xml.processing"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices WHERE status = 'sent'"), 1);

    // The program starts again.
    events.clear();
    make_automation();
    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1);
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_8001.xml"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_8001.xml.processing"));
    // One row and one invoice: the leftover working file is matched to the invoice already sent
    // and not treated as a new one.
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices WHERE status = 'upo_downloaded'"), 1);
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
        // At inbox_upload the file already bears its .processing name, so the rename below finds
        // it and the plain name is free for the newer file.
        if (n != "inbox_upload") return;
        // Someone takes the working file away and TALVERON drops a new file of the same name.
        stdfs::rename(inbox() / "FV_8001.xml.processing", box / "elsewhere.xml");
        write_text(inbox() / "FV_8001.xml", newer);
    };
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_EQ(cycle.results[0].to_json()["stage"], "sent_waiting_retry");
    // The newer file stays in the inbox, untouched, and the next pass sends it.
    ASSERT_TRUE(stdfs::exists(inbox() / "FV_8001.xml"));
    // The contents are compared because the name alone proves nothing: both files were dropped as
    // FV_8001.xml.
    EXPECT_EQ(read_text(inbox() / "FV_8001.xml"), newer);
    EXPECT_FALSE(stdfs::exists(processed() / "fv" / "FV_8001.xml"));

    automation->progress_callback = nullptr;
    InboxCycleResult next = pass();
    ASSERT_EQ(next.results.size(), 1u);
    EXPECT_TRUE(next.results[0].ok);
    EXPECT_EQ(accepted_in_fake(), 2);
}

TEST_F(AutomationFixture, SentInvoiceIsFinishedAfterALongOutage) {
    register_keys({"9001"});
    drop("FV_9001.xml", invoice_xml("FV/91/2026"));
    SendOptions no_polls;
    no_polls.poll_attempts = 0;  // sent, no final answer yet
    InboxCycleResult cycle = pass(no_polls);
    ASSERT_EQ(cycle.results.size(), 1u);
    const long long id = cycle.results[0].invoice_id;
    ASSERT_EQ(invoice_row(id)["status"], "sent");

    // KSeF could not be reached for many passes in a row.
    for (int i = 0; i < 40; ++i)
        automation->service.log(id, "sent_status_recovery", "warning", std::string("KSeF API error 503: niedostępny"));

    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1);
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_FALSE(text_of(row, "ksef_number").empty());
    EXPECT_EQ(register_file()["9001"], row["ksef_number"]);
}
