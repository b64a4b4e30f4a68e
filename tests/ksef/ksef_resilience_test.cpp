// The sending road against a KSeF that behaves as the real one does under load and change: 429
// with Retry-After, statuses that ask for the invoice again, rotated public keys, and sessions
// that are closed once their invoice is finished.
#include <thread>

#include "sending/automation_test_fixture.hpp"
#include "common/fs.hpp"

using namespace velk;
using namespace velk::test;
namespace stdfs = std::filesystem;

namespace {

// Runs the automation with a sleeper that notes waits instead of sleeping, and adds helpers that
// read the inbox, the failed folder and the fake's log. Tests can therefore meet long Retry-After
// times without taking that long.
class Resilience : public AutomationFixture {
protected:
    // Seconds asked of the sleeper, in order; a test that counts them clears the list first if
    // earlier waits would disturb it.
    std::vector<double> waits;

    void SetUp() override {
        // Rate limits are kept for all clients of the process, not in one object, so a route
        // closed by one test would stay closed in the next. They are dropped before and after each
        // test.
        KsefClient::forget_rate_limits();
        AutomationFixture::SetUp();
        // Returns at once, so the code under test goes on as if the time had passed.
        automation->sleeper = [this](double s) { waits.push_back(s); };
    }
    void TearDown() override { KsefClient::forget_rate_limits(); }

    // A missing folder counts as empty, and so does one holding just subfolders, because only
    // regular files matter.
    bool failed_folder_empty() const {
        if (!stdfs::exists(failed())) return true;
        for (const auto& e : stdfs::recursive_directory_iterator(failed()))
            if (e.is_regular_file()) return false;
        return true;
    }
    // Lists the top level alone. Sorting is needed because directory iteration has no fixed order
    // and the tests compare whole lists.
    std::vector<std::string> inbox_files() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(inbox()))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<LoggedRequest> closes() const {
        std::vector<LoggedRequest> out;
        // The pattern also matches the sending of invoices, so closes are told apart by their
        // ending. The length test comes first because size() - 6 would wrap round for a shorter
        // path.
        for (const auto& r : fake.requests_to("POST", "/sessions/online/*"))
            if (r.path.size() > 6 && r.path.substr(r.path.size() - 6) == "/close") out.push_back(r);
        return out;
    }
    static std::string stored_key_id(const stdfs::path& key) {
        stdfs::path meta = key;
        // Appends to the full file name: "key.pem" leads to "key.pem.json", not "key.json".
        meta += ".json";
        return text_of(parse_json(read_text(meta)), "publicKeyId");
    }
    // Every invoice KSeF holds was accepted, and no document reached KSeF twice with a number.
    void expect_each_accepted_once(size_t count) {
        std::set<std::string> numbered;
        for (const auto& inv : fake.invoices()) {
            // A cancelled send stays in the fake without a number and is skipped. For a cancelled
            // send and its accepted repeat, two entries share one hash but just one is inserted; a
            // second number for the same hash makes insert fail.
            if (!inv.ksef_number.empty()) {
                EXPECT_TRUE(numbered.insert(inv.invoice_hash).second);
            }
        }
        EXPECT_EQ(numbered.size(), count);
    }
};

}  // namespace

// ------------------------------------------------------------------ 429 and Retry-After

TEST_F(Resilience, TooManyRequestsOnAnyRouteIsWaitedOutAndTheRequestRepeated) {
    // times is how often the route answers 429 before it lets a request through. The same number
    // of waits, 429 answers and events is expected below.
    struct Case {
        std::string method, path;
        int times;
    } cases[] = {
        {"POST", "/auth/challenge", 1},
        {"POST", "/sessions/online", 1},
        {"POST", "/sessions/online/*", 3},  // the invoice itself, three times in a row
        {"GET", "/sessions/*", 2},          // session status, invoice status, UPO
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        ++n;
        // The keys run from 1001 to 1004. A fresh key for each round keeps its invoice from being
        // taken for one already sent.
        const std::string key = std::to_string(1000 + n);
        register_keys({key});
        drop("FV_" + key + ".xml", invoice_xml("FV/" + key + "/2026"));
        ScriptedResponse limited;
        limited.method = c.method;
        limited.path = c.path;
        limited.status = 429;
        limited.times = c.times;
        limited.headers = {{"Retry-After", "2"}};
        limited.body = R"({"status":{"code":429,"description":"Too Many Requests","details":["Przekroczono limit."]}})";
        fake.script(limited);
        // Waits and logged requests are counted per round, so both start from nothing. The fake's
        // invoices stay, and are added up after the loop.
        waits.clear();
        fake.clear_requests();

        InboxCycleResult cycle = pass();
        ASSERT_EQ(cycle.results.size(), 1u);
        EXPECT_TRUE(cycle.results[0].ok);
        EXPECT_EQ(invoice_row(cycle.results[0].invoice_id)["status"], "upo_downloaded");
        // Counts waits of exactly 2 seconds, the scripted Retry-After, so that a pause of another
        // length would not change the result.
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 2.0), c.times);
        EXPECT_EQ(fake.answers_with_status(429), c.times);
        int waited_events = 0;
        // The condition is a bool and adds 0 or 1.
        for (const auto& e : events) waited_events += e.name == "ksef_rate_limit" && e.payload["retry_after_seconds"] == 2.0;
        EXPECT_EQ(waited_events, c.times);
        events.clear();
    }
    expect_each_accepted_once(4);
    // Four rounds, four invoices: the three refused sends in the third round left nothing behind
    // in the fake.
    EXPECT_EQ(fake.invoices().size(), 4u);
    EXPECT_TRUE(failed_folder_empty());
}

TEST_F(Resilience, NoRequestReachesARouteBeforeItsRetryAfter) {
    // This test compares the arrival times of requests, so unlike the default the sleeper must
    // really sleep. It still notes the wait for the final check.
    automation->sleeper = [this](double s) {
        waits.push_back(s);
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
    };
    register_keys({"2001"});
    drop("FV_2001.xml", invoice_xml("FV/21/2026"));
    // One refusal with a Retry-After of 1 second, on this route alone.
    fake.throttle(1, 1, "/sessions/online");
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok);
    auto opens = fake.requests_to("POST", "/sessions/online");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].status, 429);
    EXPECT_EQ(opens[1].status, 201);
    // Measured by the fake's own log, from the refused request to the repeated one, so it holds
    // whatever the client believes it waited.
    EXPECT_GE(opens[1].at - opens[0].at, std::chrono::seconds(1));
    EXPECT_EQ(waits, (std::vector<double>{1.0}));
}

TEST_F(Resilience, LongRetryAfterStopsThePassAndLaterPassesKeepKsefsTime) {
    register_keys({"3001", "3002", "3003"});
    for (const char* key : {"3001", "3002", "3003"})
        drop(std::string("FV_") + key + ".xml", invoice_xml(std::string("FV/") + key + "/2026"));
    // An hour is beyond what a pass will wait out, so it must stop and put its file back instead
    // of sleeping.
    fake.throttle(1, 3600, "/sessions/online");

    InboxCycleResult cycle = pass();
    // The first file goes back to the inbox unsent; the others are not taken at all.
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "retry");
    EXPECT_EQ(entry["status"], "WAITING_RETRY");
    EXPECT_EQ(inbox_files(), (std::vector<std::string>{"FV_3001.xml", "FV_3002.xml", "FV_3003.xml"}));
    // No wait at all was asked for: the pass ended on the long Retry-After and did not sleep a
    // part of it.
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(fake.requests_to("POST", "/sessions/online").size(), 1u);
    EXPECT_EQ(event_names("inbox_rate_limit"), (std::vector<std::string>{"inbox_rate_limit:waiting"}));
    EXPECT_EQ(fake.invoices().size(), 0u);

    // A later pass within KSeF's time calls no KSeF route that is closed and takes no file.
    events.clear();
    // The fake would accept the request now, as its single refusal is used up. That its log does
    // not grow shows the client itself keeps the route closed.
    InboxCycleResult waiting = pass();
    EXPECT_EQ(waiting.results.size(), 0u);
    EXPECT_EQ(fake.requests_to("POST", "/sessions/online").size(), 1u);
    EXPECT_EQ(event_names("inbox_rate_limit"), (std::vector<std::string>{"inbox_rate_limit:waiting"}));
    EXPECT_EQ(inbox_files().size(), 3u);

    // KSeF's time has passed: every invoice goes, each once.
    KsefClient::forget_rate_limits();
    InboxCycleResult later = pass();
    ASSERT_EQ(later.results.size(), 3u);
    for (const auto& r : later.results) EXPECT_TRUE(r.ok);
    expect_each_accepted_once(3);
    EXPECT_EQ(fake.invoices().size(), 3u);
    EXPECT_TRUE(inbox_files().empty());
    EXPECT_TRUE(failed_folder_empty());
}

TEST_F(Resilience, ClientRefusesAClosedRouteWithoutSendingAndAWaitCanBeCancelled) {
    KsefClient client;
    // If the client tried to wait out the 120 seconds, Cancelled would escape instead of the
    // KsefClientError expected below, so this also proves that it does not sleep.
    client.sleeper = [](double) { throw Cancelled(); };
    fake.throttle(1, 120, "/auth/challenge");
    try {
        client.get_auth_challenge();
        FAIL() << "429 expected";
    } catch (const KsefClientError& e) {
        EXPECT_EQ(e.http_status(), 429);
        EXPECT_EQ(e.retry_after_seconds(), 120);
    }
    // The remaining time is already counting down, so a lower bound is checked and not exactly
    // 120.
    EXPECT_GT(client.rate_limit_wait_seconds(), 100.0);
    // Another client of the same company and address keeps KSeF's time and sends nothing.
    KsefClient other;
    try {
        other.get_auth_challenge();
        FAIL() << "429 expected";
    } catch (const KsefClientError& e) {
        EXPECT_EQ(e.http_status(), 429);
        // Reports the time still left, not the original Retry-After, and the client makes this
        // answer up itself, as the request count below shows.
        EXPECT_GT(*e.retry_after_seconds(), 100);
        EXPECT_NE(std::string(e.what()).find("POST /auth/challenge"), std::string::npos);
    }
    EXPECT_EQ(fake.requests_to("POST", "/auth/challenge").size(), 1u);

    // A short wait goes through the sleeper, which may cancel it.
    KsefClient::forget_rate_limits();
    fake.throttle(1, 2, "/auth/challenge");
    EXPECT_THROW(client.get_auth_challenge(), Cancelled);
}

// ------------------------------------------------------------------ statuses that ask to try again

TEST_F(Resilience, CancelledByKsefIsSentAgainNotRejected) {
    struct Case {
        int code;
        const char* key;
    } cases[] = {{550, "4001"}, {405, "4002"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        register_keys({c.key});
        const std::string marker = std::string("CASE-") + c.key;
        // The last argument limits the rule to one invoice: the first send goes from 150 to the
        // cancelling code, and the repeat, with the same marker, gets the normal course.
        fake.add_invoice_status_rule(marker, {StatusStep{150}, StatusStep{c.code}}, 1);
        drop(std::string("FV_") + c.key + ".xml", invoice_xml(std::string("FV/") + c.key + "/2026", marker));
        InboxCycleResult cycle = pass();
        ASSERT_EQ(cycle.results.size(), 1u);
        EXPECT_TRUE(cycle.results[0].ok);
        const long long id = cycle.results[0].invoice_id;
        // The repeat belongs to the same invoice row, so the id from the first send leads to the
        // final status and number.
        Record row = invoice_row(id);
        EXPECT_EQ(row["status"], "upo_downloaded");
        EXPECT_EQ(register_file()[c.key], row["ksef_number"]);
        auto actions = log_actions(id);
        EXPECT_NE(std::find(actions.begin(), actions.end(), "invoice_status:" + std::to_string(c.code)), actions.end());
        EXPECT_NE(std::find(actions.begin(), actions.end(), "send_again:try_again"), actions.end());
        EXPECT_TRUE(stdfs::exists(processed() / "fv" / (std::string("FV_") + c.key + ".xml")));
    }
    // Two sends for each, one accepted; the cancelled session was closed too.
    EXPECT_EQ(fake.invoices().size(), 4u);
    expect_each_accepted_once(2);
    // Two cases with two sends make four sessions, and the cancelled ones must not be left open.
    EXPECT_EQ(closes().size(), 4u);
    EXPECT_TRUE(failed_folder_empty());
    // A cancelled send is not a rejection, so no message may have the Polish word for "rejected"
    // in its subject.
    for (const auto& m : smtp.messages()) EXPECT_EQ(m.header("Subject").find("odrzucono"), std::string::npos);
}

TEST_F(Resilience, CancelledAgainAfterTheResendWaitsForTheNextPass) {
    register_keys({"4101"});
    // Two uses cover both the first send and its repeat within one pass. The third send, in the
    // next pass, is outside the rule and is accepted, which gives the three invoices counted
    // below.
    fake.add_invoice_status_rule("CASE-4101", {StatusStep{550}}, 2);
    drop("FV_4101.xml", invoice_xml("FV/4101/2026", "CASE-4101"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    Record entry = cycle.results[0].to_json();
    EXPECT_EQ(entry["stage"], "retry");
    // The file is back in the inbox, not in the failed folder, and this is how the next pass finds
    // it.
    EXPECT_EQ(inbox_files(), (std::vector<std::string>{"FV_4101.xml"}));
    EXPECT_TRUE(failed_folder_empty());

    InboxCycleResult next = pass();
    ASSERT_EQ(next.results.size(), 1u);
    EXPECT_TRUE(next.results[0].ok);
    EXPECT_EQ(fake.invoices().size(), 3u);
    expect_each_accepted_once(1);
}

TEST_F(Resilience, ParkedInvoiceCancelledByKsefIsSentAgainByTheRecovery) {
    register_keys({"4201"});
    fake.add_invoice_status_rule("CASE-4201", {StatusStep{150}, StatusStep{550}}, 1);
    drop("FV_4201.xml", invoice_xml("FV/4201/2026", "CASE-4201"));
    SendOptions one_poll;
    // The single poll uses up the 150 step, so the row stays at "sent" and the cancelling 550 is
    // left for the next pass to meet.
    one_poll.poll_attempts = 1;  // sent, KSeF still working on it
    InboxCycleResult cycle = pass(one_poll);
    ASSERT_EQ(cycle.results.size(), 1u);
    const long long id = cycle.results[0].invoice_id;
    ASSERT_EQ(invoice_row(id)["status"], "sent");

    InboxCycleResult next = pass();
    // The result comes from the recovery of sent invoices and not from the inbox list, since no
    // new file was dropped.
    EXPECT_EQ(next.sent_recovery["count"], 1);
    EXPECT_EQ(next.sent_recovery["results"][0]["automation_status"], "upo_downloaded");
    Record row = invoice_row(id);
    EXPECT_EQ(row["status"], "upo_downloaded");
    EXPECT_EQ(register_file()["4201"], row["ksef_number"]);
    // The parked send and its repeat, of which one has a number.
    EXPECT_EQ(fake.invoices().size(), 2u);
    expect_each_accepted_once(1);
}

// ------------------------------------------------------------------ public-key rotation

TEST_F(Resilience, RotatedKeysAreDownloadedAgainAndTheRequestRepeatedOnce) {
    register_keys({"5001", "5002", "5003"});
    drop("FV_5001.xml", invoice_xml("FV/5001/2026"));
    // The first pass also puts the key files in place that the rest of the test ages and replaces.
    // at(0) throws on an empty result list, where [0] would be undefined.
    ASSERT_TRUE(pass().results.at(0).ok);
    const CompanyContext ctx = automation->context();
    const stdfs::path token_key = ctx.public_key_path, symmetric_key = ctx.symmetric_public_key_path;

    // Planned: KSeF publishes the end of the old keys; once it has passed, the stored keys are
    // replaced before they are used, and KSeF never has to refuse them.
    fake.rotate_public_keys(false);
    // Just the end of validity in the metadata is moved into the past; the key files keep their
    // content, so the date alone must trigger the download.
    for (const auto& key : {token_key, symmetric_key}) {
        stdfs::path meta = key;
        meta += ".json";
        Record m = parse_json(read_text(meta));
        m["validTo"] = "2020-01-01T00:00:00+00:00";
        write_text(meta, m.dump(2));
    }
    fake.clear_requests();
    drop("FV_5002.xml", invoice_xml("FV/5002/2026"));
    ASSERT_TRUE(pass().results.at(0).ok);
    // One download serves both the token key and the session key.
    EXPECT_EQ(fake.requests_to("GET", "/security/public-key-certificates").size(), 1u);
    // No 400 means the old keys were never tried.
    EXPECT_EQ(fake.answers_with_status(400), 0);
    EXPECT_EQ(stored_key_id(token_key), fake.token_public_key_id());
    EXPECT_EQ(stored_key_id(symmetric_key), fake.symmetric_public_key_id());

    // Emergency: the keys are withdrawn at once; the login is refused with 21470 one time, the
    // keys are downloaded again and the login repeated.
    fake.rotate_public_keys(true);
    fake.clear_requests();
    drop("FV_5003.xml", invoice_xml("FV/5003/2026"));
    ASSERT_TRUE(pass().results.at(0).ok);
    auto refused = fake.requests_to("POST", "/auth/ksef-token");
    // The first entry is the refused login and the second its repeat with the new key; a third
    // would mean the repeat is not limited to once.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].status, 400);
    EXPECT_EQ(refused[1].status, 202);
    EXPECT_EQ(fake.requests_to("GET", "/security/public-key-certificates").size(), 1u);
    EXPECT_EQ(stored_key_id(token_key), fake.token_public_key_id());
    // Written whole: no temporary file is left beside the keys.
    for (const auto& e : stdfs::directory_iterator(token_key.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    expect_each_accepted_once(3);
    EXPECT_TRUE(failed_folder_empty());
}

TEST_F(Resilience, SessionKeyWithdrawnBetweenLoginAndSessionIsReplacedOnce) {
    register_keys({"5101"});
    drop("FV_5101.xml", invoice_xml("FV/5101/2026"));
    // This takes the place of the fixture's callback, so it has to collect the events itself.
    automation->progress_callback = [this](const std::string& n, const std::string& s, const Record& p) {
        events.push_back({n, s, p});
        // By now the login has succeeded with the old token key, so the change first hurts when
        // the session key is wrapped with the old key.
        if (n == "redeem_access_token") fake.rotate_public_keys(true);
    };
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    EXPECT_TRUE(cycle.results[0].ok);
    auto opens = fake.requests_to("POST", "/sessions/online");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].status, 400);
    EXPECT_NE(opens[0].body.find("encryptedSymmetricKey"), std::string::npos);
    EXPECT_EQ(opens[1].status, 201);
    // The repeat must name the new key; sending the same body again would be refused again.
    EXPECT_EQ(opens[1].json()["encryption"]["publicKeyId"], fake.symmetric_public_key_id());
    expect_each_accepted_once(1);
}

// ------------------------------------------------------------------ closing sessions

TEST_F(Resilience, InboxPassClosesEachSessionAfterStatusAndUpo) {
    register_keys({"6001", "6002", "6003", "6004"});
    // 450 is a final rejection, unlike the cancelling codes above: the file goes to the failed
    // folder, yet its session must be closed too.
    fake.add_invoice_status_rule("CASE-REJ", {StatusStep{450, "Błąd weryfikacji semantyki dokumentu faktury"}});
    drop("FV_6001.xml", invoice_xml("FV/6001/2026"));
    drop("FV_6002.xml", invoice_xml("FV/6002/2026", "CASE-REJ"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 2u);
    auto log = fake.requests();
    auto closed = closes();
    ASSERT_EQ(closed.size(), 2u);
    for (const auto& close : closed) EXPECT_EQ(close.status, 204);
    // The accepted invoice's session is closed after its UPO.
    size_t upo_at = 0, close_at = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].method == "GET" && log[i].path.size() > 4 && log[i].path.substr(log[i].path.size() - 4) == "/upo") upo_at = i;
        if (log[i].method == "POST" && log[i].path.find("/close") != std::string::npos && close_at == 0) close_at = i;
    }
    EXPECT_GT(close_at, upo_at);
    EXPECT_TRUE(stdfs::exists(failed() / "fv" / "FV_6002.xml"));

    // A close KSeF refuses is only a warning; the invoice stays accepted.
    automation->progress_callback = [this](const std::string& n, const std::string& st, const Record& p) {
        events.push_back({n, st, p});
        // The refusal is scripted at this late step because its path pattern also matches the
        // sending of the invoice; set earlier, it would hit that request instead of the close.
        if (n != "download_upo") return;
        ScriptedResponse refused;  // the next request under the session is its close
        refused.method = "POST";
        refused.path = "/sessions/online/*";
        refused.status = 400;
        refused.body = R"({"exception":{"exceptionDetailList":[{"exceptionCode":21180}]}})";
        fake.script(refused);
    };
    drop("FV_6003.xml", invoice_xml("FV/6003/2026"));
    InboxCycleResult next = pass();
    ASSERT_EQ(next.results.size(), 1u);
    EXPECT_TRUE(next.results[0].ok);
    auto actions = log_actions(next.results[0].invoice_id);
    EXPECT_NE(std::find(actions.begin(), actions.end(), "close_session:warning"), actions.end());
    // The refused close comes after the receipt was saved, so it must not alter the status reached
    // by then.
    EXPECT_EQ(invoice_row(next.results[0].invoice_id)["status"], "upo_downloaded");

    // A single send leaves the session open unless asked.
    fake.clear_requests();
    // Goes through the service and process_invoice, not through an inbox pass, and the closing of
    // sessions tested above belongs to the pass.
    Record uploaded = automation->service.save_uploaded_xml("FV_6004.xml", invoice_xml("FV/6004/2026"), true, "fv");
    automation->process_invoice(uploaded["id"].get<long long>());
    EXPECT_EQ(closes().size(), 0u);
}
