#pragma once
// A company wired to the fake KSeF, a fake TRIVORAN helper and a real SMTP server, with an
// automation whose waits are zero and whose events are recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <tuple>

#include "app/sending/automation.hpp"
#include "app/companies/company_notifications.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/app_sandbox.hpp"
#include "support/smtp_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velk::test {

inline const std::string kNip = "5260250274";

struct Event {
    std::string name, status;
    Record payload;
};

// Process variables the KSeF client reads, set before the client is made and put back as they
// were when it goes (also after a test has changed them).
struct KsefEnv {
    // The fake must already be constructed, because its address and certificate file are read
    // here.
    explicit KsefEnv(const FakeKsef& fake)
        : api_url("VELK_KSEF_API_URL_TEST", fake.base_url()), ca_file("SSL_CERT_FILE", fake.ca_file().string()) {}
    ScopedEnv api_url, ca_file;
};

// Both arguments go in as raw XML text. If the fixture no longer holds the searched element, find
// gives npos and replace throws std::out_of_range, so the test stops instead of sending the wrong
// invoice.
inline std::string invoice_xml(const std::string& number, const std::string& extra_marker = "") {
    std::string xml = read_text(source_dir() / "tests" / "fixtures" / "fa3_valid.xml");
    const std::string from = "<P_2>FV/12/2026</P_2>";
    xml.replace(xml.find(from), from.size(), "<P_2>" + number + "</P_2>");
    // The marker changes the file's content while the invoice number stays the same, which gives
    // two different documents under one number.
    if (!extra_marker.empty()) {
        const std::string info = "<SystemInfo>TALVERON</SystemInfo>";
        xml.replace(xml.find(info), info.size(), "<SystemInfo>TALVERON " + extra_marker + "</SystemInfo>");
    }
    return xml;
}

// An answer that breaks off mid-way: a transport error of the client, not an answer of KSeF.
inline ScriptedResponse broken_answer(std::string method, std::string path) {
    ScriptedResponse cut;
    cut.method = std::move(method);
    cut.path = std::move(path);
    // In a chunked body the first line must be a hexadecimal size; "zz" is not one, so reading the
    // body fails after the headers have arrived.
    cut.body = "zz";
    cut.headers = {{"Transfer-Encoding", "chunked"}};
    return cut;
}

class AutomationFixture : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last, after the automation and the variables that
    // hold its address.
    FakeKsef fake;
    KsefEnv env{fake};
    SmtpServer smtp;
    AppSandbox box{{{"FA3_XSD_PATH", (source_dir() / "schemas" / "fa3.xsd").string()},
                    {"QS_DBF_UPDATE_ENABLED", "true"},
                    {"QS_HELPER_ENABLED", "true"},
                    {"QS_HELPER_EXECUTABLE", "helper/fake_trivoran"},
                    {"SMTP_HOST", "127.0.0.1"},
                    {"SMTP_PORT", std::to_string(smtp.port())},
                    {"SMTP_USE_TLS", "false"},
                    {"SMTP_USE_SSL", "false"},
                    {"SMTP_FROM", "velk@example.com"}}};
    // Runs while the fixture is still being constructed: add_company may use box, but not events
    // or automation, which are declared below.
    Record company = add_company();
    Record paths = company_paths(company);
    std::vector<Event> events;
    std::unique_ptr<KsefAutomation> automation;

    // Works once per sandbox, since copy_file without options fails when the target already
    // exists.
    Record add_company() {
        AppSandbox::CompanyOptions o;
        o.token = "token-firmy";
        Record c = box.add_company(kNip, o);
        NotificationSettingsUpdate n;
        n.company_id = c["id"].get<long long>();
        n.email_to = "biuro@example.com";
        n.notify_success = true;
        save_notification_settings(n);
        std::filesystem::create_directories(box / "helper");
        std::filesystem::copy_file(binary_dir() / "fake_trivoran", box / "helper" / "fake_trivoran");
        return c;
    }

    void SetUp() override { make_automation(); }

    // A test can call this again to go on with a new automation over the same database, folders
    // and recorded events. The zero waits belong to the object, so they are set again on each new
    // one.
    void make_automation() {
        automation = std::make_unique<KsefAutomation>(
            [this](const std::string& n, const std::string& s, const Record& p) { events.push_back({n, s, p}); });
        automation->sleeper = [](double) {};
        automation->auth_poll_interval_seconds = 0;
        automation->stale_working_file_seconds = 0;
    }

    // Register records of the fake TRIVORAN helper: TRANS_QS -> NR_KSEF ("" until written).
    void register_keys(const std::vector<std::string>& keys) {
        // Starts from an empty object, so a second call drops earlier keys and the numbers written
        // for them.
        Record reg = Record::object();
        for (const auto& k : keys) reg[k] = "";
        write_text(box / "helper" / "qs_register.json", reg.dump(2));
    }
    Record register_file() { return parse_json(read_text(box / "helper" / "qs_register.json")); }

    std::filesystem::path inbox() const { return text_of(paths, "inbox"); }
    std::filesystem::path processed() const { return text_of(paths, "processed"); }
    std::filesystem::path failed() const { return text_of(paths, "failed"); }

    void drop(const std::string& name, const std::string& xml) { write_text(inbox() / name, xml); }

    // The install folder's `.env` with this fixture's settings, for the programs a test runs in it.
    void write_dotenv() {
        // These values repeat the ones given to box; a setting changed there must be changed here
        // too.
        write_text(box / ".env", "FA3_XSD_PATH=" + (source_dir() / "schemas" / "fa3.xsd").string() +
                                     "\nQS_DBF_UPDATE_ENABLED=true\nQS_HELPER_ENABLED=true\n"
                                     "QS_HELPER_EXECUTABLE=helper/fake_trivoran\nSMTP_HOST=127.0.0.1\nSMTP_PORT=" +
                                     std::to_string(smtp.port()) +
                                     "\nSMTP_USE_TLS=false\nSMTP_USE_SSL=false\nSMTP_FROM=velk@example.com\n");
    }

    InboxCycleResult pass(SendOptions send = {}) {
        InboxOptions o;
        o.inbox_dir = inbox().string();
        o.processed_dir = processed().string();
        o.failed_dir = failed().string();
        o.send = send;
        return automation->process_inbox_once(o);
    }

    std::vector<std::string> log_actions(long long invoice_id) {
        auto conn = get_connection();
        std::vector<std::string> out;
        for (const auto& r : conn.query("SELECT action, status FROM ksef_logs WHERE invoice_id = ? ORDER BY id",
                                        {invoice_id}))
            out.push_back(text_of(r, "action") + ":" + text_of(r, "status"));
        return out;
    }
    // The filter is a prefix: "inbox" also lets "inbox_retry" through, and an empty one keeps
    // everything.
    std::vector<std::string> event_names(const std::string& prefix_filter = "") const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (prefix_filter.empty() || e.name.rfind(prefix_filter, 0) == 0) out.push_back(e.name + ":" + e.status);
        return out;
    }
    // An unknown id gives a null Record, not an exception.
    Record invoice_row(long long id) {
        auto conn = get_connection();
        return conn.query_one("SELECT * FROM invoices WHERE id = ?", {id}).value_or(Record());
    }
    // The query must name its result n, as in SELECT COUNT(*) AS n; without a row, value() throws.
    long long count_rows(const std::string& sql, const std::vector<Record>& params = {}) {
        auto conn = get_connection();
        return conn.query_one(sql, params).value()["n"].get<long long>();
    }
    int accepted_in_fake() const {
        int n = 0;
        for (const auto& inv : fake.invoices())
            if (!inv.ksef_number.empty()) ++n;
        return n;
    }
};

}  // namespace velk::test
