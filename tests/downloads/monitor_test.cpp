// The KSeF invoice monitor against the fake KSeF over HTTPS (seeded purchase invoices) and a
// real SMTP server with STARTTLS.
#include "app/downloads/monitor.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <set>

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "common/time.hpp"
#include "support/error_message.hpp"
#include "support/ksef_fixture.hpp"
#include "support/loopback.hpp"
#include "support/smtp_server.hpp"
#include "support/test_pki.hpp"

namespace velk {
namespace {

using test::KsefWorld;
using test::SmtpServer;
using test::SmtpServerOptions;

// One call of the monitor's callback, copied whole, so a test can check name, status and payload
// after the check has ended.
struct Event {
    std::string name, status;
    Record payload;
};

// Issues the mail server's certificate from the CA handed in. MonitorWorld passes the fake KSeF's
// CA, so both servers chain to one root.
SmtpServerOptions starttls_server(const test::TestCa& ca) {
    SmtpServerOptions o;
    o.mode = SmtpServerOptions::Mode::StartTls;
    const auto cert = ca.issue_loopback_server();
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    return o;
}

// The window that holds every invoice seeded for 2025 (longer than KSeF's three months).
const MonitorCheckOptions kYear2025{.date_from = "2025-01-01", .date_to = "2025-12-31"};

// A KsefWorld with a mail server and a record of the callback's calls. The base part is built
// first, which is why smtp can use fake.ca() in its initializer; the constructor body then writes
// the port the server got into the settings.
struct MonitorWorld : KsefWorld {
    SmtpServer smtp{starttls_server(fake.ca())};
    std::vector<Event> events;

    MonitorWorld() { smtp_at(smtp.port()); }

    // Points the mail settings at a port; tests call it again in mid-run to make the server vanish
    // or come back. The default recipient text holds two addresses split by a semicolon, so an
    // announcement has two envelope recipients.
    void smtp_at(int port, const std::string& notify_to = "ksiegowa@velk.test; szef@velk.test") {
        sandbox.reload_settings({{"SMTP_HOST", "localhost"},
                                 {"SMTP_PORT", std::to_string(port)},
                                 {"SMTP_USE_TLS", "true"},
                                 {"SMTP_USE_SSL", "false"},
                                 {"SMTP_FROM", "ksef@velk.test"},
                                 {"NOTIFY_EMAIL_TO", notify_to}});
    }

    // A fresh monitor for each check, as the desktop and the HTTP API make them.
    std::unique_ptr<KsefInvoiceMonitor> make() {
        // The callback keeps a pointer to this world and appends to events, so the world must
        // outlive the monitor returned here.
        auto m = std::make_unique<KsefInvoiceMonitor>(
            [this](const std::string& n, const std::string& s, const Record& p) { events.push_back({n, s, p}); });
        // Waits return at once and login polling has no pause, so a test spends no real time on
        // them.
        m->downloader.sleeper = [](double) {};
        m->downloader.auth_poll_interval_seconds = 0;
        return m;
    }
    // events is emptied first, so afterwards it describes this check alone. When check_once
    // throws, the events sent before the failure stay readable.
    Record check(const MonitorCheckOptions& options = kYear2025) {
        events.clear();
        return make()->check_once(options);
    }

    // Keeps the events whose name starts with monitor_, in order, as name:status, for example
    // monitor_new_found:3.
    std::vector<std::string> monitor_events() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.name.rfind("monitor_", 0) == 0) out.push_back(e.name + ":" + e.status);
        return out;
    }
    static long long rows(const char* table) {
        auto db = get_connection();
        return db.query_one(std::string("SELECT COUNT(*) AS n FROM ") + table)->at("n").get<long long>();
    }
    // Takes the half-open range from..to of the seeded list: numbers(seeded, 2, 4) gives the third
    // and fourth invoice. The default end is cut to the list's size.
    std::vector<std::string> numbers(const std::vector<test::FakeKsef::SeededInvoice>& seeded, size_t from = 0,
                                     size_t to = std::string::npos) {
        std::vector<std::string> out;
        for (size_t i = from; i < std::min(to, seeded.size()); ++i) out.push_back(seeded[i].ksef_number);
        return out;
    }
    static std::vector<std::string> new_numbers(const Record& result) {
        std::vector<std::string> out;
        for (const auto& item : result["new_items"]) out.push_back(item["ksef_number"].get<std::string>());
        return out;
    }
};

// Runs the same window twice over one store. The first check downloads, mails and records three
// invoices; the second must find them in the store and the register and stop after the metadata
// queries.
TEST(KsefMonitor, AnnouncesNewInvoicesOnceAndASecondCheckOnlyReadsMetadata) {
    MonitorWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 3);

    Record first = w.check();
    EXPECT_EQ(first["checked_period"], (Record{{"from", "2025-01-01"}, {"to", "2025-12-31"}}));
    EXPECT_EQ(first["direction"], "incoming");
    EXPECT_EQ(first["subject_type"], "Subject2");
    EXPECT_EQ(first["new_count"], 3);
    EXPECT_EQ(MonitorWorld::new_numbers(first), w.numbers(seeded));
    EXPECT_EQ(first["email_status"], "sent");
    EXPECT_EQ(first["download_result"]["downloaded_ok"], 3);
    EXPECT_EQ(w.monitor_events(),
              (std::vector<std::string>{"monitor_check:start", "monitor_new_found:3", "monitor_email:sent"}));
    EXPECT_EQ(w.events.front().payload, (Record{{"date_from", "2025-01-01"}, {"date_to", "2025-12-31"},
                                                {"direction", "incoming"}, {"subject_type", "Subject2"}}));
    EXPECT_EQ(w.events.back().payload,
              (Record{{"count", 3}, {"to", {"ksiegowa@velk.test", "szef@velk.test"}}}));

    // Three invoices make one message with both recipients, not one message per invoice or per
    // address.
    auto mails = w.smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].info["tls"].get<bool>());
    EXPECT_EQ(mails[0].header("Subject"), "KSeF: nowe faktury (3)");
    EXPECT_EQ(mails[0].info["rcpt_tos"], (Record{"ksiegowa@velk.test", "szef@velk.test"}));
    const std::string body = mails[0].body();
    // rfind at position 0 returning 0 means "starts with". The comparison ends at "Plik: ",
    // leaving the path out. The values follow from the seeding with n = 1: number FZ/1/2025,
    // seller name Dostawca 1, gross 100 + 1 = 101.00.
    EXPECT_EQ(body.rfind("W KSeF znaleziono nowe faktury: 3\nTyp: otrzymane/zakupowe\n\nLista:\n1. KSeF: " +
                             seeded[0].ksef_number + " | Nr faktury: FZ/1/2025 | Sprzedawca: Dostawca 1 sp. z o.o." +
                             " | Nabywca: Nabywca | Brutto: 101.00 PLN | Plik: ",
                         0),
              0u)
        << body;
    EXPECT_NE(body.find("3. KSeF: " + seeded[2].ksef_number), std::string::npos);

    auto db_rows = [] {
        auto db = get_connection();
        return db.query("SELECT ksef_number, status, payload FROM email_notifications ORDER BY id");
    }();
    // The register has a row per invoice, though a single message announced all three.
    ASSERT_EQ(db_rows.size(), 3u);
    const Record payload = parse_json(text_of(db_rows[0], "payload"));
    EXPECT_EQ(db_rows[0]["status"], "sent");
    EXPECT_EQ(payload["recipients"], (Record{"ksiegowa@velk.test", "szef@velk.test"}));
    EXPECT_EQ(payload["downloaded"]["invoice_number"], "FZ/1/2025");
    EXPECT_EQ(MonitorWorld::rows("downloaded_invoices"), 3);

    // The same window again, from a new monitor: nothing sent, downloaded or added.
    w.fake.clear_requests();
    Record second = w.check();
    EXPECT_EQ(second["new_count"], 0);
    EXPECT_EQ(second["new_items"], Record::array());
    EXPECT_EQ(second["email_status"], "skipped");
    // All three were found in the store, which is why no invoice download shows up in the requests
    // checked below.
    EXPECT_EQ(second["download_result"]["skipped"], 3);
    EXPECT_EQ(w.monitor_events(),
              (std::vector<std::string>{"monitor_check:start", "monitor_new_found:0", "monitor_email:no_new_invoices"}));
    EXPECT_EQ(w.smtp.messages().size(), 1u);
    EXPECT_EQ(MonitorWorld::rows("downloaded_invoices"), 3);
    EXPECT_EQ(MonitorWorld::rows("download_logs"), 3);
    EXPECT_EQ(MonitorWorld::rows("email_notifications"), 3);

    // KSeF saw one login and the metadata pages, nothing else.
    const auto requests = w.fake.requests();
    std::cout << "[ second check ] KSeF requests:\n";
    for (const auto& r : requests) std::cout << "  " << r.method << " " << r.path << (r.query.empty() ? "" : "?" + r.query) << " -> " << r.status << "\n";
    EXPECT_TRUE(w.fake.requests_to("GET", "/invoices/ksef/*").empty());
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/challenge").size(), 1u);
    EXPECT_EQ(w.fake.requests_to("POST", "/auth/token/redeem").size(), 1u);
    const auto pages = w.fake.requests_to("POST", "/invoices/query/metadata");
    EXPECT_EQ(static_cast<long long>(pages.size()), second["download_result"]["metadata_pages"].get<long long>());
    EXPECT_EQ(pages.size(), 4u);  // the year in windows of at most three months, one page each
    for (const auto& r : requests) {
        const std::string path = r.path.substr(3);  // after "/v2"
        // The prefix /auth/ is needed for the status poll, whose path ends in a reference number
        // that differs from run to run.
        EXPECT_TRUE(path == "/auth/challenge" || path == "/auth/ksef-token" || path.rfind("/auth/", 0) == 0 ||
                    path == "/invoices/query/metadata")
            << r.method << " " << r.path;
    }
}

// Follows the same three invoices through a failed send, a refused send and a good one. Downloads
// are kept when mailing fails, while the register stays empty, so the invoices still count as new
// later.
TEST(KsefMonitor, SmtpDownThenUpAnnouncesTheSameInvoicesOnce) {
    MonitorWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 3);
    w.smtp_at(test::unused_loopback_port());
    EXPECT_ANY_THROW(w.check());
    EXPECT_EQ(w.monitor_events(), (std::vector<std::string>{"monitor_check:start", "monitor_new_found:3"}));
    // These two counts carry the retry: no register rows means not announced yet, and three stored
    // invoices mean nothing has to be downloaded again.
    EXPECT_EQ(MonitorWorld::rows("email_notifications"), 0);
    EXPECT_EQ(MonitorWorld::rows("downloaded_invoices"), 3);

    // No recipient at all: refused before any connection, nothing recorded.
    w.smtp_at(w.smtp.port(), "");
    // The sender has to be cleared too, since _recipients falls back to it when NOTIFY_EMAIL_TO is
    // empty. The login name konto, which is no address, does not stand in for a recipient either.
    settings().set("smtp_from", std::string(""));
    settings().set("smtp_user", std::string("konto"));
    EXPECT_EQ(test::message_of([&] { w.check(); }), "Brak adresu odbiorcy. Ustaw NOTIFY_EMAIL_TO w .env.");
    EXPECT_EQ(MonitorWorld::rows("email_notifications"), 0);

    // The server is back: one e-mail with the same three, taken from the store.
    w.smtp_at(w.smtp.port());
    w.fake.clear_requests();
    Record result = w.check();
    EXPECT_EQ(result["email_status"], "sent");
    EXPECT_EQ(MonitorWorld::new_numbers(result), w.numbers(seeded));
    EXPECT_EQ(result["download_result"]["reused"], 3);
    EXPECT_EQ(result["new_items"][0]["downloaded"]["invoice_number"], "FZ/1/2025");
    EXPECT_TRUE(w.fake.requests_to("GET", "/invoices/ksef/*").empty());
    EXPECT_EQ(MonitorWorld::rows("downloaded_invoices"), 3);
    ASSERT_EQ(w.smtp.messages().size(), 1u);
    EXPECT_EQ(w.smtp.messages()[0].header("Subject"), "KSeF: nowe faktury (3)");

    EXPECT_EQ(w.check()["email_status"], "skipped");
    EXPECT_EQ(w.smtp.messages().size(), 1u);

    // The register, newest first.
    auto monitor = w.make();
    auto listed = monitor->list_notifications();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["ksef_number"], seeded[2].ksef_number);
    EXPECT_EQ(listed[0]["status"], "sent");
    // A limit of 0 means no rows, not "no limit".
    EXPECT_TRUE(monitor->list_notifications(0).empty());
    EXPECT_EQ(monitor->list_notifications(1).size(), 1u);
}

// An invoice whose download fails gets no register row, so it stays new; the two that were found
// get rows even without an e-mail.
TEST(KsefMonitor, FailedDownloadsAreReportedAndAnnouncedByALaterCheck) {
    MonitorWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 3);
    // The rule is dropped after one match, so the first download gets the 500 and the other two
    // reach the route. A single 500 is enough for the monitor to count that invoice as failed.
    w.fake.script({.method = "GET", .path = "/invoices/ksef/*", .status = 500, .body = "{}", .times = 1});

    Record first = w.check({.date_from = "2025-01-01", .date_to = "2025-12-31", .send_email = false});
    EXPECT_EQ(first["email_status"], "not_sent");
    EXPECT_EQ(MonitorWorld::new_numbers(first), w.numbers(seeded, 1));
    EXPECT_EQ(w.monitor_events(), (std::vector<std::string>{"monitor_check:start", "monitor_download_errors:warning",
                                                            "monitor_new_found:2"}));
    for (const auto& e : w.events) {
        if (e.name != "monitor_download_errors") continue;
        EXPECT_EQ(e.payload, (Record{{"count", 1}, {"ksef_numbers", {seeded[0].ksef_number}}}));
    }
    EXPECT_TRUE(w.smtp.messages().empty());
    {
        auto db = get_connection();
        auto rows = db.query("SELECT status, payload FROM email_notifications ORDER BY id");
        // The found_no_email rows mark the two invoices as handled, which keeps them out of the
        // mail sent by the second check.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["status"], "found_no_email");
        EXPECT_EQ(parse_json(text_of(rows[0], "payload"))["recipients"], Record::array());
    }

    // The next check downloads only the one that failed and mails only it.
    w.fake.clear_requests();
    Record second = w.check();
    EXPECT_EQ(MonitorWorld::new_numbers(second), w.numbers(seeded, 0, 1));
    EXPECT_EQ(w.fake.requests_to("GET", "/invoices/ksef/*").size(), 1u);
    ASSERT_EQ(w.smtp.messages().size(), 1u);
    EXPECT_EQ(w.smtp.messages()[0].header("Subject"), "KSeF: nowe faktury (1)");
    EXPECT_EQ(MonitorWorld::rows("downloaded_invoices"), 3);
}

// Five invoices are announced in steps of 2, 2 and 1. A limit applied before dropping the known
// ones would return the first two again on the second check, or nothing.
TEST(KsefMonitor, LimitCountsOnlyInvoicesNotAnnouncedYet) {
    MonitorWorld w;
    auto seeded = w.fake.seed_purchase_invoices(test::kWorldNip, 5);
    settings().set("monitor_max_invoices", 2LL);
    MonitorCheckOptions options = kYear2025;
    // Without mail the invoices are still registered, which is what moves the next check on.
    options.send_email = false;
    EXPECT_EQ(MonitorWorld::new_numbers(w.check(options)), w.numbers(seeded, 0, 2));
    options.max_invoices = 0;  // 0 falls back to the setting
    EXPECT_EQ(MonitorWorld::new_numbers(w.check(options)), w.numbers(seeded, 2, 4));
    options.max_invoices = 10;
    EXPECT_EQ(MonitorWorld::new_numbers(w.check(options)), w.numbers(seeded, 4));
    EXPECT_EQ(MonitorWorld::rows("downloaded_invoices"), 5);
}

TEST(KsefMonitor, DefaultWindowEndsTodayInWarsaw) {
    MonitorWorld w;
    w.fake.seed_purchase_invoices(test::kWorldNip, 2);  // all in 2025, outside the window
    settings().set("monitor_lookback_days", 0LL);      // 0 behaves as 7
    Record result = w.check({});
    const std::string today = time::warsaw_date(time::now());
    // Seven calendar days back, across month ends: 2025-03-05 gives 2025-02-26.
    const std::string week_ago =
        date::format("%F", *time::read_iso_date(today) - date::days(7));
    EXPECT_EQ(result["checked_period"], (Record{{"from", week_ago}, {"to", today}}));
    EXPECT_EQ(result["email_status"], "skipped");
    EXPECT_TRUE(w.smtp.messages().empty());
    const auto query = w.fake.requests_to("POST", "/invoices/query/metadata").back().json();
    // The request carries a time after the date, so only the first ten characters are compared.
    EXPECT_EQ(query["dateRange"]["from"].get<std::string>().substr(0, 10), week_ago);
}

TEST(KsefMonitor, RecipientsAndSummaryText) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Both ; and , separate, spaces around a part are cut, and empty parts vanish, so ";, ;" gives
    // no recipient. A display name with its address in angle brackets stays one part.
    const std::vector<Case> cases = {
        {"a@x.pl;b@x.pl, c@x.pl,", {"a@x.pl", "b@x.pl", "c@x.pl"}},
        {" Księgowa <k@x.pl> ; ", {"Księgowa <k@x.pl>"}},
        {";, ;", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KsefInvoiceMonitor::_split_recipients(c.text), c.expected) << c.text;

    // With only SMTP_FROM set the sender is the recipient; the recipients set a few lines later
    // take its place.
    test::AppSandbox box(test::Env{{"SMTP_FROM", "ksef@velk.test"}});
    box.add_company(test::kWorldNip);
    KsefInvoiceMonitor monitor;
    EXPECT_EQ(monitor._recipients(), std::vector<std::string>{"ksef@velk.test"});
    settings().set("notify_email_to", std::string("a@x.pl;b@x.pl"));
    EXPECT_EQ(monitor._recipients(), (std::vector<std::string>{"a@x.pl", "b@x.pl"}));

    auto [subject, body] = KsefInvoiceMonitor::_build_email(
        {Record{{"ksef_number", "K-1"},
                {"downloaded", {{"invoice_number", "FV/1"}, {"gross_amount", "10.00"}, {"currency", ""},
                                {"raw_path", "/d/K-1.json"}}}},
         Record{{"ksef_number", "K-2"}, {"downloaded", Record::object()}}},
        "outgoing");
    EXPECT_EQ(subject, "KSeF: nowe faktury (2)");
    const std::string folder = (std::filesystem::path("data") / "downloaded").make_preferred().string();
    // Missing names, numbers, amounts and paths become "-", but the currency stays empty, which
    // leaves two spaces before the bar: "Brutto: 10.00  | Plik". The paths use the platform's
    // separator.
    EXPECT_EQ(body, "W KSeF znaleziono nowe faktury: 2\n"
                    "Typ: wystawione/sprzedażowe\n"
                    "\n"
                    "Lista:\n"
                    "1. KSeF: K-1 | Nr faktury: FV/1 | Sprzedawca: - | Nabywca: - | Brutto: 10.00  | Plik: " +
                        std::filesystem::path("/d/K-1.json").make_preferred().string() +
                        "\n"
                        "2. KSeF: K-2 | Nr faktury: - | Sprzedawca: - | Nabywca: - | Brutto: -  | Plik: -\n"
                        "\n"
                        "Pliki XML zapisano lokalnie w katalogu " +
                        folder +
                        ".\n"
                        "To jest automatyczne powiadomienie z KSeF QEV.");
}

}  // namespace
}  // namespace velk
