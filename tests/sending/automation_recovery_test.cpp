// Batch sending after an inbox pass, the register-queue retry through the DAZuruze helper, the
// re-creation of lost queue entries, and a whole send for a company that logs in by certificate.
#include "app/writeback/qs_queue.hpp"
#include "sending/automation_test_fixture.hpp"
#include "support/test_pki.hpp"

using namespace velk;
using namespace velk::test;
namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> keys_of(const Record& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

}  // namespace

class AutomationRecovery : public AutomationFixture {
protected:
    // An invoice row as an earlier run left it: accepted with this KSeF number and its UPO.
    long long accepted_row(const std::string& number, const std::string& file_name, const std::string& ksef_number) {
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
            "ksef_reference, ksef_session_reference, upo_path) "
            "VALUES (?, ?, ?, 'fv', ?, 'upo_downloaded', ?, ?, 'SES-OLD', ?)",
            {number, kNip, company["id"], (box / "copies" / file_name).string(), ksef_number, "REF-" + number,
             (box / "upo" / (file_name + ".upo.xml")).string()});
        return conn.last_insert_id();
    }

    // An invoice registered through the upload road, ready to be sent.
    long long uploaded(const std::string& file_name, const std::string& xml) {
        Record r = automation->service.save_uploaded_xml(file_name, xml);
        EXPECT_EQ(r["status"], "validated") << r.dump();
        return r["id"].get<long long>();
    }

    // Switches the company to the "dbf" write mode with the DAZuruze stand-in; returns the helper.
    stdfs::path use_dbf_mode() {
        {
            auto conn = get_connection();
            conn.execute("UPDATE companies SET qs_write_mode = 'dbf' WHERE id = ?", {company["id"]});
        }
        make_automation();
        const stdfs::path exe = box / "dazuruze" / "DAZuruze.exe";
        stdfs::create_directories(exe.parent_path());
        stdfs::copy_file(binary_dir() / "fake_dazuruze", exe);
        settings().set("qs_dbf_helper_executable", exe.string());
        return exe;
    }

    // A register stand-in (QS.DBF as JSON, QS.CDX beside it) holding these keys unwritten.
    stdfs::path make_register(const stdfs::path& dbf, const std::vector<std::string>& keys) {
        Record reg = Record::object();
        for (const auto& k : keys) reg[k] = "";
        stdfs::create_directories(dbf.parent_path());
        write_text(dbf, reg.dump(2));
        write_text(dbf.parent_path() / "QS.CDX", "");
        return dbf;
    }
    static Record register_at(const stdfs::path& dbf) { return parse_json(read_text(dbf)); }

    QsUpdateQueue queue() const { return QsUpdateQueue(settings().text("qs_queue_path")); }
};

// The batch send takes the still-open invoices oldest first: one the inbox pass left without a
// final answer is finished without a second submission, one that fails to send becomes an item
// with its error, and the limit keeps the rest for later.
TEST_F(AutomationRecovery, ProcessAllAfterAnInboxPass) {
    register_keys({"5001", "5002", "5004"});
    fake.add_invoice_status_rule("CASE-LATE", {{150}, {200}});
    drop("FV_5001.xml", invoice_xml("FV/51/2026", "CASE-LATE"));
    SendOptions send;
    send.poll_attempts = 1;
    InboxCycleResult cycle = pass(send);
    ASSERT_EQ(cycle.results.size(), 1u);
    ASSERT_EQ(cycle.results[0].send_result()["automation_status"], "sent_waiting");
    const long long waiting = cycle.results[0].invoice_id;
    ASSERT_EQ(invoice_row(waiting)["status"], "sent");
    ASSERT_EQ(fake.invoices().size(), 1u);

    // Three more registered through the upload road; the third's stored copy is gone.
    const long long good = uploaded("FV_5002.xml", invoice_xml("FV/52/2026"));
    const long long broken = uploaded("FV_5003.xml", invoice_xml("FV/53/2026"));
    const long long later = uploaded("FV_5004.xml", invoice_xml("FV/54/2026"));
    const std::string broken_path = text_of(invoice_row(broken), "xml_path");
    stdfs::remove(broken_path);

    EXPECT_EQ(automation->process_all(0)["count"], 0);

    Record batch = automation->process_all(3);
    EXPECT_EQ(keys_of(batch), (std::vector<std::string>{"count", "results"}));
    ASSERT_EQ(batch["count"], 3);
    const Record& items = batch["results"];
    EXPECT_EQ(items[0]["invoice_id"], waiting);
    EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"invoice_id", "ok", "result"}));
    EXPECT_EQ(items[0]["ok"], true);
    EXPECT_EQ(items[0]["result"]["automation_status"], "upo_downloaded");
    EXPECT_EQ(items[1]["invoice_id"], good);
    EXPECT_EQ(items[1]["result"]["automation_status"], "upo_downloaded");
    EXPECT_EQ(items[2]["invoice_id"], broken);
    EXPECT_EQ(keys_of(items[2]), (std::vector<std::string>{"invoice_id", "ok", "error"}));
    EXPECT_EQ(items[2]["ok"], false);
    EXPECT_EQ(items[2]["error"], "Brak pliku XML faktury: " + broken_path);

    // The waiting invoice was not submitted again: KSeF holds it once, under one number.
    EXPECT_EQ(fake.invoices().size(), 2u);
    Record finished = invoice_row(waiting);
    EXPECT_EQ(finished["status"], "upo_downloaded");
    const auto actions = log_actions(waiting);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "send_invoice:sent"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "send_invoice:already_sent"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "open_online_session:ok"), 1);
    EXPECT_EQ(finished["ksef_number"], fake.invoices()[0].ksef_number);
    EXPECT_TRUE(stdfs::is_regular_file(text_of(finished, "upo_path")));
    EXPECT_EQ(register_file()["5001"], finished["ksef_number"]);
    EXPECT_EQ(invoice_row(broken)["status"], "error");
    EXPECT_EQ(invoice_row(later)["status"], "validated");

    // The next batch picks up only what is left to send.
    Record rest = automation->process_all();
    ASSERT_EQ(rest["count"], 1);
    EXPECT_EQ(rest["results"][0]["invoice_id"], later);
    EXPECT_EQ(fake.invoices().size(), 3u);
    EXPECT_EQ(automation->process_all()["count"], 0);

    // A sent invoice whose session is unknown cannot be asked about; it is still not sent again.
    long long orphan = 0;
    {
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_reference) "
            "VALUES ('FV/55/2026', ?, ?, 'fv', ?, 'sent', 'REF-55')",
            {kNip, company["id"], broken_path});
        orphan = conn.last_insert_id();
    }
    Record refused = automation->process_all();
    ASSERT_EQ(refused["count"], 1);
    EXPECT_EQ(refused["results"][0]["invoice_id"], orphan);
    EXPECT_EQ(refused["results"][0]["error"],
              "Faktura została już wysłana do KSeF (numer referencyjny REF-55), ale brak numeru sesji — nie można "
              "sprawdzić jej statusu.");
    EXPECT_EQ(invoice_row(orphan)["ksef_reference"], "REF-55");
    EXPECT_EQ(fake.invoices().size(), 3u);
}

// Each waiting entry goes to the register its own paths name, whatever the settings' paths are at
// the time; an entry of a busy register stays waiting and the next inbox pass finishes it.
TEST_F(AutomationRecovery, QueueRetryWritesEachEntryToItsOwnRegister) {
    const stdfs::path exe = use_dbf_mode();
    const stdfs::path own = make_register(box / "erp_oddzial" / "QS.DBF", {"7001", "7002", "7003"});
    const stdfs::path current = make_register(settings().text("qs_dbf_path"), {"7001", "7002", "7003"});
    // Second helper call: the register is locked by TALVERON; every later call writes.
    write_text(exe.parent_path() / "fake_dazuruze.json",
               R"({"calls": [{}, {"busy": 50}, {}]})");

    const long long a = accepted_row("FV/71/2026", "FV_7001.xml", "5260250274-20260301-0000000071-01");
    const long long b = accepted_row("FV/72/2026", "FV_7002.xml", "5260250274-20260301-0000000072-01");
    const long long c = accepted_row("FV/73/2026", "FV_7003.xml", "5260250274-20260301-0000000073-01");
    QsUpdateQueue q = queue();
    auto add = [&](long long id, const std::string& key, const std::string& number, const stdfs::path& dbf) {
        QsEnqueueRequest r;
        r.invoice_id = id;
        r.trans_qs = key;
        r.nr_ksef = number;
        r.xml_path = "FV_" + key + ".xml";
        r.dbf_path = dbf.empty() ? "" : dbf.string();
        q.enqueue(r);
    };
    add(a, "7001", "5260250274-20260301-0000000071-01", own);
    add(b, "7002", "5260250274-20260301-0000000072-01", own);
    add(c, "7003", "5260250274-20260301-0000000073-01", {});  // no paths of its own

    Record run = automation->retry_qs_queue();
    EXPECT_EQ(run["processed"], 3);
    EXPECT_EQ(run["success"], 2);
    EXPECT_EQ(run["waiting"], 1);
    EXPECT_EQ(run["failed"], 0);
    EXPECT_EQ(event_names("qs_dbf_queue_retry"), std::vector<std::string>{"qs_dbf_queue_retry:waiting"});
    Record own_reg = register_at(own), current_reg = register_at(current);
    EXPECT_EQ(own_reg["7001"], "5260250274-20260301-0000000071-01");
    EXPECT_EQ(own_reg["7002"], "");
    EXPECT_EQ(current_reg["7003"], "5260250274-20260301-0000000073-01");
    EXPECT_EQ(current_reg["7001"], "") << "an entry with its own register went to the settings' one";
    EXPECT_EQ(own_reg["7003"], "");
    EXPECT_EQ(q.status_for_invoice(b), "waiting_lock");
    EXPECT_EQ(log_actions(a), std::vector<std::string>{"qs_dbf_queue_retry:ok"});
    EXPECT_TRUE(log_actions(b).empty());
    EXPECT_EQ(log_actions(c), std::vector<std::string>{"qs_dbf_queue_retry:ok"});
    const Record one = parse_json(text_of(
        *get_connection().query_one("SELECT payload FROM ksef_logs WHERE invoice_id = ?", {a}), "payload"));
    EXPECT_EQ(one["processed"], 1);
    EXPECT_EQ(one["results"].size(), 1u);
    EXPECT_EQ(one["results"][0]["trans_qs"], "7001");
    EXPECT_EQ(one["results"][0]["helper_protocol"], "direct_dbf");

    // The next inbox pass retries the waiting entry first.
    events.clear();
    InboxCycleResult next = pass();
    EXPECT_EQ(next.results.size(), 0u);
    EXPECT_EQ(event_names("qs_dbf_queue_retry"), std::vector<std::string>{"qs_dbf_queue_retry:ok"});
    EXPECT_EQ(register_at(own)["7002"], "5260250274-20260301-0000000072-01");
    EXPECT_EQ(register_at(current)["7002"], "");
    EXPECT_EQ(q.status_for_invoice(b), "done");
    EXPECT_EQ(log_actions(b), std::vector<std::string>{"qs_dbf_queue_retry:ok"});
    // Every entry is done: the recovery of lost entries found nothing to do.
    EXPECT_EQ(next.qs_recovery["processed"], 0);

    // Written entries are not run again.
    const std::string calls = read_text(exe.parent_path() / "fake_dazuruze.calls");
    automation->retry_qs_queue();
    EXPECT_EQ(read_text(exe.parent_path() / "fake_dazuruze.calls"), calls);
}

// An accepted invoice whose queue entry never reached the queue file gets one again; an invoice
// whose stored file name holds no transaction key is reported once, marked, and then left out,
// so it never keeps newer invoices out of the pass.
TEST_F(AutomationRecovery, LostQueueEntriesAreCreatedAgainAndHopelessOnesGiveWay) {
    register_keys({"8003", "8004"});
    const long long hopeless1 = accepted_row("FV/81/2026", "faktura.xml", "5260250274-20260301-0000000081-01");
    const long long hopeless2 = accepted_row("FV/82/2026", "FV_.xml", "5260250274-20260301-0000000082-01");
    const long long first = accepted_row("FV/83/2026", "FV_8003.xml", "5260250274-20260301-0000000083-01");
    const long long second = accepted_row("FV/84/2026", "FV_8004.xml", "5260250274-20260301-0000000084-01");

    Record r = automation->recover_missing_qs_entries("", 1);
    EXPECT_EQ(r["recovered"], 1);
    ASSERT_EQ(r["warnings"].size(), 2u);
    EXPECT_EQ(r["warnings"][0]["invoice_id"], hopeless1);
    EXPECT_EQ(r["warnings"][0]["error"], "Nazwa XML nie zawiera TRANS_QS po ostatnim znaku podkreślenia.");
    EXPECT_EQ(r["warnings"][1]["invoice_id"], hopeless2);
    EXPECT_EQ(event_names("qs_queue_recovered"),
              (std::vector<std::string>{"qs_queue_recovered:warning", "qs_queue_recovered:warning",
                                        "qs_queue_recovered:warning"}));
    EXPECT_EQ(log_actions(first), (std::vector<std::string>{"qs_dbf_queue:pending", "qs_dbf_queue_retry:ok",
                                                            "qs_queue_recovered:ok"}));
    EXPECT_EQ(register_file()["8003"], "5260250274-20260301-0000000083-01");
    EXPECT_EQ(queue().status_for_invoice(first), "done");
    EXPECT_EQ(queue().status_for_invoice(second), "");
    {
        auto conn = get_connection();
        auto row = conn.query_one(
            "SELECT payload FROM ksef_logs WHERE invoice_id = ? AND action = 'qs_queue_recovered'", {first});
        Record payload = parse_json(text_of(*row, "payload"));
        EXPECT_EQ(payload["reason"], "missing_queue_entry");
        EXPECT_EQ(payload["trans_qs"], "8003");
        EXPECT_EQ(payload["queue_status"], "done");
    }
    const auto hopeless_rows = log_actions(hopeless1);
    EXPECT_EQ(std::count(hopeless_rows.begin(), hopeless_rows.end(), "qs_queue_recovered:unrecoverable"), 1);

    // The next pass has its one place for the newer invoice and no warning.
    events.clear();
    r = automation->recover_missing_qs_entries("", 1);
    EXPECT_EQ(r["processed"], 1);
    EXPECT_EQ(r["recovered"], 1);
    EXPECT_TRUE(r["warnings"].empty());
    EXPECT_EQ(register_file()["8004"], "5260250274-20260301-0000000084-01");
    EXPECT_EQ(event_names("qs_queue_recovered"), std::vector<std::string>{"qs_queue_recovered:ok"});

    // Nothing left: no event, and the hopeless invoices were marked once only.
    events.clear();
    r = automation->recover_missing_qs_entries("", 1);
    EXPECT_EQ(r["processed"], 0);
    EXPECT_EQ(r["recovered"], 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log_actions(hopeless2), std::vector<std::string>{"qs_queue_recovered:unrecoverable"});
}

// A company that logs in with its own certificate: the invoice goes the whole road and its UPO is
// saved, without the KSeF token ever being used.
TEST_F(AutomationRecovery, CertificateCompanySendsAndSavesTheUpo) {
    register_keys({"6001"});
    CertSpec spec;
    spec.subject = {{"GN", "Jan"}, {"SN", "Kowalski"}, {"serialNumber", "TINPL-" + kNip}, {"CN", "Jan Kowalski"},
                    {"C", "PL"}};
    spec.key = KeyKind::Rsa2048;
    const IssuedCert cert = self_signed(spec);
    write_text(box / "cert" / "jan.pem", cert.cert_pem);
    write_text(box / "cert" / "jan.key", encrypt_key_pem(cert.key_pem, "hasło"));
    SaveCompanyOptions o;
    o.company_id = company["id"].get<long long>();
    o.name = text_of(company, "name");
    o.nip = kNip;
    o.environment = "test";
    o.talveron_dir = text_of(company, "talveron_dir");
    o.auth_method = "certificate";
    o.certificate_path = (box / "cert" / "jan.pem").string();
    o.private_key_path = (box / "cert" / "jan.key").string();
    o.certificate_password = "hasło";
    save_company(o);
    make_automation();

    drop("FV_6001.xml", invoice_xml("FV/61/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    ASSERT_FALSE(cycle.results[0].send_result().is_null()) << cycle.to_json().dump();
    EXPECT_TRUE(cycle.results[0].ok);
    EXPECT_EQ(cycle.results[0].send_result()["automation_status"], "upo_downloaded");
    Record row = invoice_row(cycle.results[0].invoice_id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_TRUE(FakeKsef::valid_ksef_number(text_of(row, "ksef_number")));
    const stdfs::path upo = text_of(row, "upo_path");
    ASSERT_TRUE(stdfs::is_regular_file(upo));
    EXPECT_NE(read_text(upo).find(text_of(row, "ksef_number")), std::string::npos);
    EXPECT_TRUE(stdfs::exists(processed() / "fv" / "FV_6001.xml"));
    EXPECT_EQ(register_file()["6001"], row["ksef_number"]);

    auto xades = fake.requests_to("POST", "/auth/xades-signature");
    ASSERT_EQ(xades.size(), 1u);
    EXPECT_EQ(xades[0].status, 202);
    EXPECT_TRUE(fake.requests_to("POST", "/auth/ksef-token").empty());
}
