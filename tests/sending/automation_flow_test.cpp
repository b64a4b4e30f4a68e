// One inbox pass end to end against the fake KSeF, the fake register helper and the SMTP server.
#include "sending/automation_test_fixture.hpp"

using namespace velk;
using namespace velk::test;
namespace stdfs = std::filesystem;

// The number in the file name is the register key (FV_1001.xml fills row 1001), while the invoice
// number comes from the XML. The third file fails local validation because its total is no amount,
// so it never reaches the fake KSeF, which ends with two accepted invoices.
TEST_F(AutomationFixture, InboxPassSendsValidFilesAndFailsBadOnes) {
    register_keys({"1001", "1002"});
    drop("FV_1001.xml", invoice_xml("FV/1/2026"));
    drop("FV_1002.xml", invoice_xml("FV/2/2026"));
    std::string bad = invoice_xml("FV/3/2026");
    // 19 is the length of the text being replaced. Should invoice_xml stop producing that text,
    // find gives npos and replace throws, so the test cannot go on with a valid third file.
    bad.replace(bad.find("<P_15>123.00</P_15>"), 19, "<P_15>abc</P_15>");
    drop("FV_1003.xml", bad);

    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 3u);
    Record json = cycle.to_json();
    EXPECT_EQ(json["count"], 3);

    // Files in path order: two sent, one failed validation.
    EXPECT_EQ(json["results"][0]["file"], "FV_1001.xml");
    EXPECT_EQ(json["results"][0]["ok"], true);
    EXPECT_EQ(json["results"][0]["branch"], "fv");
    EXPECT_EQ(json["results"][0]["result"]["automation_status"], "upo_downloaded");
    EXPECT_EQ(json["results"][2]["stage"], "validation");
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_1001.xml"));
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_1002.xml"));
    EXPECT_TRUE(stdfs::exists(failed() / "fv" / "FV_1003.xml"));
    EXPECT_FALSE(stdfs::exists(inbox() / "FV_1001.xml"));

    const long long id = cycle.results[0].invoice_id;
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    const std::string number = text_of(row, "ksef_number");
    EXPECT_TRUE(FakeKsef::valid_ksef_number(number)) << number;
    EXPECT_TRUE(stdfs::is_regular_file(text_of(row, "upo_path")));
    EXPECT_EQ(stdfs::path(text_of(row, "upo_path")).parent_path(), stdfs::path(text_of(paths, "upo")) / "fv");

    // The session code comes from the fake, so it is read back instead of being fixed here.
    // Counted from load_invoice as 0, session_status is step 7; a new step before it shifts this
    // index.
    const std::string session_code = text_of(cycle.results[0].send_result()["steps"][7]["payload"]["status"], "code");
    // The log belongs to one invoice and is compared whole, so order counts. send_invoice is
    // logged as sending before it is logged as sent, the register write is queued as pending
    // before it is tried, and the session is closed last.
    EXPECT_EQ(log_actions(id), (std::vector<std::string>{
                                   "upload_xml:validated", "automation_validate:validated", "auth_ksef_token:ok",
                                   "auth_status:200", "redeem_access_token:ok", "open_online_session:ok",
                                   "session_status:" + session_code, "send_invoice:sending", "send_invoice:sent",
                                   "invoice_status:200",
                                   "download_upo:ok", "qs_dbf_queue:pending", "qs_dbf_queue_retry:ok",
                                   "close_session:ok"}));

    std::vector<std::string> first_file;
    // events holds the whole pass, so the copy stops at the first inbox_process, which ends the
    // first file. What comes before inbox_upload belongs to the pass itself: queued register
    // writes are retried before the inbox files are handled.
    for (const auto& e : events) {
        first_file.push_back(e.name + ":" + e.status);
        if (e.name == "inbox_process") break;
    }
    EXPECT_EQ(first_file, (std::vector<std::string>{
                              "qs_dbf_queue_retry:ok", "inbox:found", "inbox_upload:ok", "load_invoice:ok",
                              "validate:ok", "public_keys:saved", "auth_ksef_token:ok", "auth_status:200",
                              "redeem_access_token:ok", "open_online_session:ok", "session_status:" + session_code,
                              "send_invoice:sent", "invoice_status_attempt_1:200", "download_upo:ok",
                              "qs_dbf_queue:pending", "qs_dbf_queue_retry:ok", "close_session:ok",
                              "inbox_process:upo_downloaded"}));

    // The KSeF numbers reached the register through the helper.
    Record reg = register_file();
    EXPECT_EQ(reg["1001"], number);
    EXPECT_FALSE(text_of(reg, "1002").empty());

    // Notices: two successes, one validation error.
    ASSERT_TRUE(smtp.wait_for_events("data", 3));
    // Messages are counted by subject, so their order of arrival does not matter. A success is
    // matched by the start of its subject because the two invoice numbers differ after it.
    int success = 0, validation = 0;
    for (const auto& m : smtp.messages()) {
        std::string subject = m.header("Subject");
        if (subject.rfind("KSeF — wysłano fakturę FV/", 0) == 0) ++success;
        if (subject == "KSeF — błąd XML FV/3/2026") ++validation;
    }
    EXPECT_EQ(success, 2);
    EXPECT_EQ(validation, 1);
    EXPECT_EQ(accepted_in_fake(), 2);
}

TEST_F(AutomationFixture, AuthenticationStillRunningIsAskedAgain) {
    register_keys({"1001"});
    // Two pending polls make the answers 100, 100, 200, so authentication is asked about three
    // times before the send goes on.
    fake.set_auth_pending_polls(2);
    drop("FV_1001.xml", invoice_xml("FV/1/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok);
    auto actions = log_actions(cycle.results[0].invoice_id);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "auth_status:100"), 2);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "auth_status:200"), 1);
}

// Status answers of KSeF and where the file ends.
TEST_F(AutomationFixture, StatusOutcomeTable) {
    register_keys({"2001", "2002", "2003", "2004"});
    // Each rule answers an invoice carrying its marker, the second argument of invoice_xml, with
    // the next code in its list: 100 and 150 keep the polling going, 200 accepts and 450 rejects.
    fake.add_invoice_status_rule("CASE-SLOW", {{100}, {150}, {200}});
    fake.add_invoice_status_rule("CASE-REJ", {{150}, {450, "Błąd weryfikacji semantyki dokumentu faktury"}});
    // Four answers still in progress, then the final one.
    fake.add_invoice_status_rule("CASE-WAIT", {{150}, {150}, {150}, {150}, {200}});
    drop("FV_2001.xml", invoice_xml("FV/21/2026", "CASE-SLOW"));
    drop("FV_2002.xml", invoice_xml("FV/22/2026", "CASE-REJ"));
    drop("FV_2003.xml", invoice_xml("FV/23/2026", "CASE-WAIT"));
    SendOptions send;
    // Four attempts are enough for CASE-SLOW, which needs 3, and CASE-REJ, which needs 2.
    // CASE-WAIT has four unfinished answers, so its 200 is left for the later pass.
    send.poll_attempts = 4;
    InboxCycleResult cycle = pass(send);
    ASSERT_EQ(cycle.results.size(), 3u);

    EXPECT_EQ(cycle.results[0].send_result()["automation_status"], "upo_downloaded");
    EXPECT_EQ(event_names("invoice_status_attempt_").size(), 3u + 2u + 4u);

    EXPECT_EQ(cycle.results[1].send_result()["automation_status"], "rejected");
    EXPECT_FALSE(cycle.results[1].ok);
    EXPECT_TRUE(stdfs::exists(failed() / "fv" / "FV_2002.xml"));
    EXPECT_EQ(invoice_row(cycle.results[1].invoice_id)["status"], "rejected");
    EXPECT_EQ(text_of(invoice_row(cycle.results[1].invoice_id), "error_message").rfind("Status KSeF 450: ", 0), 0u);

    // Running out of attempts is no failure: the file goes to processed and the row stays sent,
    // the state from which the next pass picks it up.
    EXPECT_EQ(cycle.results[2].send_result()["automation_status"], "sent_waiting");
    EXPECT_TRUE(cycle.results[2].ok);
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_2003.xml"));
    const long long waiting_id = cycle.results[2].invoice_id;
    EXPECT_EQ(invoice_row(waiting_id)["status"], "sent");

    // A later pass gets the final answer of the waiting invoice without sending it again.
    events.clear();
    // The inbox is empty now, so results is empty and the work shows in sent_recovery. The fake
    // still holds three invoices, one per file, so nothing was sent twice.
    InboxCycleResult next = pass(send);
    EXPECT_EQ(next.results.size(), 0u);
    EXPECT_EQ(next.sent_recovery["count"], 1);
    Record row = invoice_row(waiting_id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(register_file()["2003"], row["ksef_number"]);
    EXPECT_EQ(fake.invoices().size(), 3u);

    ASSERT_TRUE(smtp.wait_for_events("data", 3));
    bool rejection_notice = false;
    for (const auto& m : smtp.messages())
        if (m.header("Subject") == "KSeF — odrzucono fakturę FV/22/2026") rejection_notice = true;
    EXPECT_TRUE(rejection_notice);
}

// Code 440 says that KSeF already has the invoice from another session. The row therefore gets the
// session and KSeF number from the answer's extensions, not those of this send, and both the
// register and the UPO request use that number.
TEST_F(AutomationFixture, DuplicateAnswerIsAnAcceptanceOfTheFirstSubmission) {
    register_keys({"3001"});
    Record ext = Record::object();
    ext["originalSessionReferenceNumber"] = "20260202-SO-0000000001-AB";
    ext["originalKsefNumber"] = "5260250274-20260202-0000000001-01";
    fake.set_invoice_status_script({{440, "Duplikat faktury", {}, ext}});
    drop("FV_3001.xml", invoice_xml("FV/31/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    const long long id = cycle.results[0].invoice_id;
    Record row = invoice_row(id);
    EXPECT_EQ(row["ksef_number"], "5260250274-20260202-0000000001-01");
    EXPECT_EQ(row["ksef_session_reference"], "20260202-SO-0000000001-AB");
    auto actions = log_actions(id);
    EXPECT_NE(std::find(actions.begin(), actions.end(), "duplicate_440_recovery:accepted"), actions.end());
    EXPECT_EQ(register_file()["3001"], "5260250274-20260202-0000000001-01");
    // The UPO of a duplicate is asked by KSeF number in the first session.
    bool by_number = false;
    for (const auto& r : fake.requests())
        if (r.path.find("/invoices/ksef/5260250274-20260202-0000000001-01/upo") != std::string::npos) by_number = true;
    EXPECT_TRUE(by_number);
}

TEST_F(AutomationFixture, UpoFailureKeepsTheAcceptanceAndALaterPassFetchesIt) {
    register_keys({"4001"});
    drop("FV_4001.xml", invoice_xml("FV/41/2026"));
    // Once the acceptance is in, the next KSeF read (the UPO) fails.
    automation->progress_callback = [this](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        if (n == "invoice_status_attempt_1") {
            ScriptedResponse refuse;
            refuse.method = "GET";
            refuse.path = "/sessions/*";
            refuse.status = 500;
            refuse.body = R"({"exception":"upo"})";
            fake.script(refuse);
        }
    };
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    const long long id = cycle.results[0].invoice_id;
    // accepted lies between sent and upo_downloaded: KSeF has the invoice and the register already
    // has its number, but the UPO is outstanding. The failed download is logged as waiting, not as
    // an error.
    EXPECT_EQ(cycle.results[0].send_result()["automation_status"], "accepted");
    EXPECT_TRUE(cycle.results[0].ok);
    EXPECT_EQ(invoice_row(id)["status"], "accepted");
    EXPECT_FALSE(register_file()["4001"].get<std::string>().empty());
    auto actions = log_actions(id);
    EXPECT_NE(std::find(actions.begin(), actions.end(), "download_upo:waiting"), actions.end());

    // Left in place, the callback would script another 500 at the next invoice_status_attempt_1.
    automation->progress_callback = nullptr;
    InboxCycleResult next = pass();
    EXPECT_EQ(next.sent_recovery["count"], 1);
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_TRUE(stdfs::is_regular_file(text_of(row, "upo_path")));
}

TEST_F(AutomationFixture, BranchRegisterPathsLastOneInvoiceOnly) {
    register_keys({"9001"});
    SaveBranchOptions b;
    b.company_id = company["id"].get<long long>();
    b.code = "FV";
    b.name = "Oddział FV";
    b.talveron_dir = (box / "erp_fv").string();
    save_company_branch(b);
    make_automation();
    const std::string company_dbf = settings().text("qs_dbf_path");
    drop("FV_9001.xml", invoice_xml("FV/91/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    // The branch's register paths served that invoice and were put back afterwards.
    EXPECT_EQ(settings().text("qs_dbf_path"), company_dbf);
    auto conn = get_connection();
    // The pending row stays in the log after a successful retry, which adds a row of its own, so
    // the path used for this invoice can still be read here.
    auto pending = conn.query_one(
        "SELECT payload FROM ksef_logs WHERE invoice_id = ? AND action = 'qs_dbf_queue' AND status = 'pending'",
        {cycle.results[0].invoice_id});
    ASSERT_TRUE(pending);
    Record entry = parse_json(text_of(*pending, "payload"));
    EXPECT_NE(text_of(entry, "dbf_path").find("erp_fv"), std::string::npos) << entry.dump();
}

TEST_F(AutomationFixture, DuplicateRecoveryCompletesAnOlderAttemptWithoutSendingAgain) {
    register_keys({"9101", "9102"});
    drop("FV_9101.xml", invoice_xml("FV/101/2026"));
    // A complete send comes first so that the session and KSeF number quoted in the duplicate
    // answer exist in the fake; the recovery can then fetch the UPO with them.
    InboxCycleResult first = pass();
    ASSERT_EQ(first.results.size(), 1u);
    Record original = invoice_row(first.results[0].invoice_id);

    // An older attempt that ended with KSeF's duplicate answer before it was completed.
    long long attempt = 0;
    {
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_reference) "
            "VALUES ('FV/102/2026', ?, ?, 'FV', ?, 'sent', 'REF-OLD')",
            {kNip, company["id"], (box / "copy" / "FV_9102.xml").string()});
        attempt = conn.last_insert_id();
    }
    Record answer = parse_json(R"({"status":{"code":440,"description":"Duplikat faktury","extensions":{}}})");
    answer["status"]["extensions"]["originalSessionReferenceNumber"] = original["ksef_session_reference"];
    answer["status"]["extensions"]["originalKsefNumber"] = original["ksef_number"];
    InvoiceService().log(attempt, "invoice_status", "440", answer);
    // This later 440 row has no extensions, so neither the original session nor the number can be
    // read from it. Recovery goes by the newest 440 row and does not fall back to the complete one
    // before it.
    InvoiceService().log(attempt, "invoice_status", "440", parse_json(R"({"status":{"code":440}})"));

    // The newest 440 row is incomplete: the attempt is skipped without a trace.
    Record skipped = automation->recover_duplicate_invoices(" fv ");
    EXPECT_EQ(skipped["count"], 0);

    InvoiceService().log(attempt, "invoice_status", "440", answer);
    // The number of POSTs below /sessions/online/ must be the same after the recovery, which shows
    // that it completes the row without a new submission.
    const size_t sends_before = fake.requests_to("POST", "/sessions/online/*").size();
    events.clear();
    // The filter is trimmed and compared without regard to case: " fv " has to find the row stored
    // with branch FV.
    Record recovered = automation->recover_duplicate_invoices(" fv ");
    ASSERT_EQ(recovered["count"], 1);
    Record item = recovered["results"][0];
    EXPECT_EQ(item["ksef_number"], original["ksef_number"]);
    EXPECT_EQ(item["upo_warning"], "");
    Record row = invoice_row(attempt);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(row["ksef_number"], original["ksef_number"]);
    EXPECT_TRUE(stdfs::is_regular_file(text_of(row, "upo_path")));
    EXPECT_EQ(event_names("duplicate_440_recovery"), std::vector<std::string>{"duplicate_440_recovery:ok"});
    EXPECT_EQ(fake.requests_to("POST", "/sessions/online/*").size(), sends_before);
    // Completed: not selected again.
    EXPECT_EQ(automation->recover_duplicate_invoices()["count"], 0);
}

TEST_F(AutomationFixture, LostConnectionWhileClosingTheSessionKeepsTheAcceptance) {
    register_keys({"4101"});
    drop("FV_4101.xml", invoice_xml("FV/141/2026"));
    // Once the invoice is accepted and its UPO in, the answer to the session close breaks
    // off: a transport error, not an answer of KSeF.
    automation->progress_callback = [this](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        // By this event the invoice has been sent, so the next POST below /sessions/online/ is the
        // close. Armed earlier, the broken answer would hit the send instead.
        if (n != "download_upo") return;
        fake.script(broken_answer("POST", "/sessions/online/*"));
    };
    SendOptions close;
    close.close_session_after_send = true;
    InboxCycleResult cycle = pass(close);
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok) << cycle.results[0].to_json().dump();
    const long long id = cycle.results[0].invoice_id;
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(register_file()["4101"], row["ksef_number"]);
    auto actions = log_actions(id);
    // The failed close is logged as a warning, and the row, the register and the notice keep their
    // success. An automation_error entry would mean that it had counted as a failure of the whole
    // send.
    EXPECT_NE(std::find(actions.begin(), actions.end(), "close_session:warning"), actions.end());
    EXPECT_EQ(std::find(actions.begin(), actions.end(), "automation_error:error"), actions.end());
    ASSERT_TRUE(smtp.wait_for_events("data", 1));
    EXPECT_EQ(smtp.messages()[0].header("Subject"), "KSeF — wysłano fakturę FV/141/2026");
}
