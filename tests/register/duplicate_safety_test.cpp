/*
 * Tests two guards against sending an invoice twice, on a sandbox database. One fills a missing
 * submission time of accepted invoices from logged status answers; the other looks for an earlier
 * accepted send of the same invoice in the same environment. The fixture writes invoices and log
 * rows directly with SQL, then calls the code under test and reads the rows back. Helpers open
 * their own connection, so they share state only through the database. The order of inserts
 * matters, as several cases depend on which row or answer comes first.
 */
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/register/duplicate_safety.hpp"
#include "support/app_sandbox.hpp"

#include <gtest/gtest.h>

using velk::Record;

namespace {

struct Duplicates : ::testing::Test {
    // Must stay above company, whose initializer already uses the sandbox; members are initialized
    // in order of declaration.
    velk::test::AppSandbox box;
    long long company = box.add_company("5260250274")["id"].get<long long>();

    // Every row is stored as accepted. A null company_id is replaced by the fixture's company, so
    // this helper cannot make a row without one.
    long long row(Record ksef_number, Record session, Record env = nullptr, Record number = "FV/1",
                  Record nip = "5260250274", Record company_id = nullptr, Record submitted = nullptr) {
        auto conn = velk::get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, xml_path, status, ksef_number, "
            "ksef_session_reference, send_environment, ksef_submitted_at) VALUES (?, ?, ?, 'x', 'accepted', ?, ?, ?, ?)",
            {number, nip, company_id.is_null() ? Record(company) : company_id, ksef_number, session, env, submitted});
        return conn.last_insert_id();
    }
    // Logs an answer for the invoice; status is the log column, kept apart from the payload.
    // Several calls for one invoice build up its history in call order.
    void answer(long long invoice_id, const std::string& payload, const std::string& status = "200") {
        auto conn = velk::get_connection();
        conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'invoice_status', ?, ?)",
                     {invoice_id, status, payload});
    }
    // Returns a snapshot that does not follow later changes. The id must exist, since the result
    // is dereferenced unchecked.
    Record invoice(long long id) {
        auto conn = velk::get_connection();
        return *conn.query_one("SELECT * FROM invoices WHERE id = ?", {id});
    }
    long long reconcile() {
        auto conn = velk::get_connection();
        return velk::reconcile(conn);
    }
};

// An empty upo leaves the key out altogether, so such an answer says nothing about its
// environment.
std::string status_answer(const std::string& number, const std::string& date, const std::string& upo = "") {
    Record r{{"ksefNumber", number}, {"invoicingDate", date}};
    if (!upo.empty()) r["upoDownloadUrl"] = upo;
    return r.dump();
}

}  // namespace

TEST_F(Duplicates, ReconcileFillsTimeFromTheFirstUsableConfirmedAnswer) {
    long long seven = row("K-1", "S1");
    // The seven fractional digits must survive: the time is stored as the text received, not
    // parsed and written again.
    answer(seven, status_answer("K-1", "2025-03-14T10:00:00.1234567+00:00"));
    long long zulu = row("K-2", "S2");
    answer(zulu, status_answer("K-2", "2025-03-14T10:00:00Z"));
    long long later = row("K-3", "S3");
    answer(later, status_answer("K-3", "2025-03-14T10:00:00"));       // no offset: passed over
    answer(later, "nie json");
    answer(later, "[1, 2]");
    answer(later, status_answer("K-OTHER", "2025-03-14T09:00:00+02:00"));  // another number
    answer(later, status_answer("K-3", "2025-02-30T10:00:00+02:00"));  // no such day
    answer(later, status_answer("K-3", "2025-03-14T10:00:00+02:00", ""), "440");  // not confirmed
    // The only usable answer of this invoice: right number, real date, an offset, and status 200.
    // The six before it each fail one of these conditions.
    answer(later, status_answer("K-3", "2025-03-14T10:00:00+02:00"));
    // A duplicate-answer row: same company, number and session as the first send's row.
    long long duplicate = row("K-1", "S1");
    // Without a session the row cannot be tied to the first send, so its time stays empty. The
    // next row already holds a value, and even one that is not a date is left alone.
    long long no_session = row("K-1", nullptr);
    long long already = row("K-1", "S1", nullptr, "FV/1", "5260250274", nullptr, "nie data");

    // The four are seven, zulu, later and duplicate. The last has no answer of its own and takes
    // its time from the row with the same number and session.
    EXPECT_EQ(reconcile(), 4);
    EXPECT_EQ(invoice(seven)["ksef_submitted_at"], "2025-03-14T10:00:00.1234567+00:00");
    EXPECT_EQ(invoice(zulu)["ksef_submitted_at"], "2025-03-14T10:00:00Z");
    EXPECT_EQ(invoice(later)["ksef_submitted_at"], "2025-03-14T10:00:00+02:00");
    EXPECT_EQ(invoice(duplicate)["ksef_submitted_at"], "2025-03-14T10:00:00.1234567+00:00");
    EXPECT_TRUE(invoice(no_session)["ksef_submitted_at"].is_null());
    EXPECT_EQ(invoice(already)["ksef_submitted_at"], "nie data");
    // A second run finds nothing left to fill, so repeating it is harmless. The single log row
    // checked below confirms that it adds no second entry either.
    EXPECT_EQ(reconcile(), 0);

    auto conn = velk::get_connection();
    auto rows = conn.query("SELECT status, payload FROM ksef_logs WHERE invoice_id = ? AND action = 'duplicate_time_recovered'",
                           {duplicate});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "ok");
    // Compared as exact text, so key order and the blanks after separators count.
    EXPECT_EQ(rows[0]["payload"],
              R"({"invoicingDate": "2025-03-14T10:00:00.1234567+00:00", "source": "confirmed_invoice_status_200"})");
}

TEST_F(Duplicates, PriorAcceptedMatchesCompanySellerNumberAndEnvironment) {
    // Reduces the found row to its id, so that a match and no match can both be compared directly.
    auto conn_query = [&](const Record& inv, const std::string& env) -> std::optional<long long> {
        auto conn = velk::get_connection();
        auto r = velk::prior_accepted(conn, inv, env);
        if (!r) return std::nullopt;
        return (*r)["id"].get<long long>();
    };
    long long me = row(nullptr, nullptr);
    Record mine = invoice(me);
    long long in_test = row("K-1", "S", "test");
    long long in_prod = row("K-2", "S", "prod");
    row("K-3", "S", "prod", "fv/1");             // letter case differs
    row("K-4", "S", "prod", " FV/1");            // blanks differ
    row("K-5", "S", "prod", "FV/1", "7010002137");  // other seller
    // Added without becoming the active company. Its row below has the right seller, number and
    // environment, so only the company sets it apart.
    Record other = box.add_company("7010002137", {.make_active = false});
    row("K-6", "S", "demo", "FV/1", "5260250274", other["id"]);  // other company
    long long by_url = row("K-7", "S", nullptr);
    answer(by_url, "nie json");
    // This row has no stored environment and its URL names an unknown host, so it must not match
    // any of the three queries below.
    answer(by_url, status_answer("K-7", "x", "https://u:p@" + std::string("elsewhere.example") + ":443/upo"));
    long long by_upo_demo = row("K-8", "S", nullptr);
    std::string demo_host = velk::ksef_api_url("demo");
    // Cutting at "/v2" keeps the scheme and host of the demo API; with a new path behind them, the
    // host alone has to identify the environment.
    answer(by_upo_demo, status_answer("K-8", "x", demo_host.substr(0, demo_host.find("/v2")) + "/v2/upo/1"));
    // The stored environment is test while the URL points to demo. The stored one decides, so this
    // row answers a test query.
    long long set_env_wins = row("K-9", "S", "test");
    answer(set_env_wins, status_answer("K-9", "x", demo_host + "/x"));

    // Two rows fit the test environment, in_test and set_env_wins; the one inserted first is
    // expected. Asked on behalf of in_test itself, the search passes over it and gives the other.
    EXPECT_EQ(conn_query(mine, "test"), in_test);
    EXPECT_EQ(conn_query(mine, "prod"), in_prod);
    EXPECT_EQ(conn_query(mine, "demo"), by_upo_demo);
    EXPECT_EQ(conn_query(invoice(in_test), "test"), set_env_wins);  // never the invoice's own row

    // An empty number or a missing seller identifies no invoice, so the search gives nothing
    // instead of matching loosely.
    Record no_number = mine;
    no_number["invoice_number"] = "";
    EXPECT_EQ(conn_query(no_number, "test"), std::nullopt);
    Record no_nip = mine;
    no_nip["seller_nip"] = nullptr;
    EXPECT_EQ(conn_query(no_nip, "test"), std::nullopt);
    Record other_number = mine;
    other_number["invoice_number"] = "FV/999";
    EXPECT_EQ(conn_query(other_number, "prod"), std::nullopt);
}

TEST(DuplicateHosts, EnvironmentOfUrl) {
    velk::test::AppSandbox box;
    // Only the host counts, in any letter case; port and path are ignored. Unknown hosts, empty
    // text and relative paths give an empty string, not an error.
    EXPECT_EQ(velk::environment_of_url("https://API.ksef.mf.gov.pl:443/v2/upo"), "prod");
    EXPECT_EQ(velk::environment_of_url("https://api-test.ksef.mf.gov.pl/x"), "test");
    EXPECT_EQ(velk::environment_of_url("https://api-demo.ksef.mf.gov.pl"), "demo");
    EXPECT_EQ(velk::environment_of_url("https://example.com/v2"), "");
    EXPECT_EQ(velk::environment_of_url(""), "");
    EXPECT_EQ(velk::environment_of_url("/relative/upo"), "");
}
