// A send that stops between the invoice's POST and the record of KSeF's answer (the program
// killed, the answer lost, the disk full), and batches whose accepted invoices wait only for
// their UPO.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdio>

#include "sending/automation_test_fixture.hpp"
#include "support/child_program.hpp"

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// Invoices KSeF received (POST of an invoice into a session), by the fake's request log.
size_t invoice_posts(const FakeKsef& fake) {
    size_t n = 0;
    for (const auto& r : fake.requests_to("POST", "/sessions/online/*"))
        n += r.sub_path().size() > 9 && r.sub_path().ends_with("/invoices");
    return n;
}

// Look-ups of a session's invoice list.
size_t session_list_requests(const FakeKsef& fake) {
    size_t n = 0;
    for (const auto& r : fake.requests_to("GET", "/sessions/*")) n += r.sub_path().ends_with("/invoices");
    return n;
}

int duplicates_in_fake(const FakeKsef& fake) {
    int n = 0;
    for (const auto& inv : fake.invoices()) n += inv.duplicate;
    return n;
}

}  // namespace

class InterruptedSend : public AutomationFixture {
protected:
    void SetUp() override {
        AutomationFixture::SetUp();
        fake.set_duplicate_detection(true);  // a second submission would show as KSeF's 440
    }

    long long uploaded(const std::string& file_name, const std::string& xml) {
        Record r = automation->service.save_uploaded_xml(file_name, xml);
        EXPECT_EQ(r["status"], "validated") << r.dump();
        return r["id"].get<long long>();
    }
};

// The program is killed after KSeF took the invoice and before it heard KSeF's answer: the next
// run finds the invoice in its session by its hash and finishes it; KSeF receives it once.
TEST_F(InterruptedSend, KilledBetweenThePostAndItsRecordIsNotSentAgain) {
    register_keys({"9101"});
    write_dotenv();
    drop("FV_9101.xml", invoice_xml("FV/911/2026"));
    fake.hold_answers("/sessions/online/*");  // KSeF stores the invoice; its answer waits

    pid_t worker = start_program({(binary_dir() / "inbox_pass_worker").string(), box.root().string(), "1"},
                                 box / "worker.out", true);
    const bool held = fake.wait_for_held_answers(1, 120s);
    stop_program(worker);  // SIGKILL while the answer is on its way
    fake.release_answers();
    ASSERT_TRUE(held) << read_text(box / "worker.out");
    ASSERT_EQ(fake.invoices().size(), 1u);
    ASSERT_TRUE(stdfs::exists(inbox() / "FV_9101.xml.processing"));

    // The program starts again.
    make_automation();
    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1) << next.sent_recovery.dump();

    EXPECT_EQ(invoice_posts(fake), 1u);
    EXPECT_EQ(fake.invoices().size(), 1u);
    EXPECT_EQ(duplicates_in_fake(fake), 0);
    EXPECT_EQ(session_list_requests(fake), 1u);
    ASSERT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 1);
    Record row = get_connection().query_one("SELECT * FROM invoices").value();
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(row["ksef_number"], fake.invoices()[0].ksef_number);
    EXPECT_EQ(row["ksef_reference"], fake.invoices()[0].invoice_reference);
    EXPECT_EQ(register_file()["9101"], row["ksef_number"]);
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_9101.xml"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_9101.xml.processing"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_9101.xml"));
    const auto actions = log_actions(row["id"].get<long long>());
    EXPECT_NE(std::find(actions.begin(), actions.end(), "send_invoice:sending"), actions.end());
    EXPECT_NE(std::find(actions.begin(), actions.end(), "send_invoice:found_in_session"), actions.end());
}

// The connection breaks while the invoice is on its way and KSeF never got it: the file waits in
// the processed folder, and the next pass, finding nothing in the session, sends the invoice.
TEST_F(InterruptedSend, AnInvoiceItsSessionDoesNotHoldIsSentAfterTheLookUp) {
    register_keys({"9201"});
    fake.script(broken_answer("POST", "/sessions/online/*"));
    drop("FV_9201.xml", invoice_xml("FV/921/2026"));
    InboxCycleResult first = pass();
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_EQ(first.results[0].to_json()["stage"], "sent_waiting_retry") << first.results[0].to_json().dump();
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_9201.xml"));
    EXPECT_TRUE(fake.invoices().empty());

    InboxCycleResult next = pass();
    EXPECT_EQ(session_list_requests(fake), 1u);
    EXPECT_EQ(next.sent_recovery["count"], 1) << next.sent_recovery.dump();
    EXPECT_EQ(fake.invoices().size(), 1u);
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM invoices"), 1);
    Record row = get_connection().query_one("SELECT * FROM invoices").value();
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(row["ksef_number"], fake.invoices()[0].ksef_number);
    const auto actions = log_actions(row["id"].get<long long>());
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "send_invoice:sending"), 2);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "send_invoice:not_sent"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "send_invoice:sent"), 1);
    EXPECT_EQ(pass().sent_recovery["count"], 0);
}

// The disk fills up just before the invoice would leave: the record that it is being sent
// cannot be written, so nothing is sent and the error says the disk is full. Once there is room
// again, the invoice is sent once.
TEST_F(InterruptedSend, NothingIsSentWhenItsRecordCannotBeWritten) {
    const stdfs::path disk = box / "small_disk";
    stdfs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "a small disk cannot be mounted here (needs CAP_SYS_ADMIN)";
    struct Unmount {
        stdfs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // The database moves onto the small disk.
    const stdfs::path db = settings().text("database_path");
    ASSERT_TRUE(checkpoint_database());
    stdfs::copy_file(db, disk / "ksef.sqlite3");
    settings().set("database_path", (disk / "ksef.sqlite3").string());

    const long long id = uploaded("FV_9301.xml", invoice_xml("FV/931/2026"));
    const stdfs::path filler = box / "small_disk" / "filler";
    automation->progress_callback = [&](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        if (n != "session_status") return;
        // The next write of the database needs room the disk no longer has.
        ASSERT_TRUE(checkpoint_database());
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(64 * 1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    };
    Record batch = automation->process_all(1);
    ASSERT_EQ(batch["count"], 1);
    EXPECT_EQ(batch["results"][0]["ok"], false);
    EXPECT_NE(text_of(batch["results"][0], "error").find("Brak miejsca na dysku"), std::string::npos)
        << batch.dump();
    EXPECT_EQ(invoice_posts(fake), 0u);
    EXPECT_TRUE(fake.invoices().empty());

    // Room again.
    stdfs::remove(filler);
    automation->progress_callback = nullptr;
    Record again = automation->process_all(1);
    ASSERT_EQ(again["count"], 1);
    EXPECT_EQ(again["results"][0]["ok"], true) << again.dump();
    EXPECT_EQ(invoice_posts(fake), 1u);
    EXPECT_EQ(fake.invoices().size(), 1u);
    EXPECT_EQ(invoice_row(id)["status"], "upo_downloaded");
    EXPECT_EQ(invoice_row(id)["ksef_number"], fake.invoices()[0].ksef_number);
}

// Invoices KSeF accepted whose UPO has not come do not use up a batch: each batch fetches their
// UPO and still sends, oldest first, as many new invoices as its limit allows; a UPO that fails
// to come is asked for again by the next batch.
TEST_F(InterruptedSend, InvoicesWaitingForTheirUpoDoNotHoldBackABatch) {
    const long long first = uploaded("FV_9401.xml", invoice_xml("FV/941/2026"));
    const long long second = uploaded("FV_9402.xml", invoice_xml("FV/942/2026"));
    SendOptions no_upo;
    no_upo.download_upo = false;
    ASSERT_EQ(automation->process_all(2, no_upo)["count"], 2);
    ASSERT_EQ(invoice_row(first)["status"], "accepted");
    ASSERT_EQ(invoice_row(second)["status"], "accepted");
    const long long third = uploaded("FV_9403.xml", invoice_xml("FV/943/2026"));
    const long long fourth = uploaded("FV_9404.xml", invoice_xml("FV/944/2026"));

    ScriptedResponse no_upo_yet;
    no_upo_yet.method = "GET";
    no_upo_yet.path = "/sessions/*";
    no_upo_yet.status = 404;
    no_upo_yet.content_type = "application/problem+json";
    no_upo_yet.body = R"({"title":"Not Found","status":404,"detail":"UPO dla wskazanej faktury nie jest dostępne."})";
    // Only the first UPO request of the batch gets it (the fake matches scripts before routes).
    automation->progress_callback = nullptr;
    fake.script(no_upo_yet);

    Record batch = automation->process_all(1);
    ASSERT_EQ(batch["count"], 3) << batch.dump();
    EXPECT_EQ(batch["results"][0]["invoice_id"], first);
    EXPECT_EQ(batch["results"][0]["ok"], false);
    EXPECT_EQ(batch["results"][1]["invoice_id"], second);
    EXPECT_EQ(batch["results"][1]["result"]["automation_status"], "upo_downloaded");
    EXPECT_EQ(batch["results"][2]["invoice_id"], third);
    EXPECT_EQ(batch["results"][2]["result"]["automation_status"], "upo_downloaded");
    EXPECT_EQ(invoice_row(first)["status"], "accepted");
    EXPECT_EQ(invoice_row(fourth)["status"], "validated");

    Record next = automation->process_all(1);
    ASSERT_EQ(next["count"], 2) << next.dump();
    EXPECT_EQ(next["results"][0]["invoice_id"], first);
    EXPECT_EQ(next["results"][0]["result"]["automation_status"], "upo_downloaded");
    EXPECT_EQ(next["results"][1]["invoice_id"], fourth);
    for (long long id : {first, second, third, fourth}) {
        EXPECT_EQ(invoice_row(id)["status"], "upo_downloaded") << id;
        EXPECT_TRUE(stdfs::is_regular_file(text_of(invoice_row(id), "upo_path"))) << id;
    }
    EXPECT_EQ(fake.invoices().size(), 4u);
    EXPECT_EQ(automation->process_all(1)["count"], 0);
}
