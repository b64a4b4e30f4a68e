// The invoice list without a display: row texts and tags, document keys, sending date and time,
// the QS column, the KSeF-number look-up, presets, the month grid, the page line; the page loader
// over a seeded register; and the document summary kept by triggers against a full count.
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/register/invoice_register.hpp"
#include "inbox_gui/invoice_list/invoice_loader.hpp"
#include "inbox_gui/invoice_list/invoice_rows.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <random>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;

namespace {

// The machine's zone for the local times below; restored afterwards.
struct WarsawZone {
    // The text is copied because the pointer from getenv may stop being valid once setenv changes
    // the environment.
    std::string previous;
    // Tells an unset TZ from one set to an empty text; the destructor must restore the first by
    // removing the variable, not by setting it.
    bool had = false;
    WarsawZone() {
        if (const char* tz = std::getenv("TZ")) {
            previous = tz;
            had = true;
        }
        // The last argument overwrites a TZ that is already set. The C library reads the variable
        // again on tzset, so without that call the conversions could go on using the earlier zone.
        setenv("TZ", "Europe/Warsaw", 1);
        tzset();
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests in the same process do
    // not inherit Warsaw time.
    ~WarsawZone() {
        if (had) setenv("TZ", previous.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

// The parts are joined without a check that such a day exists, so the tests pass real calendar
// days.
date::year_month_day ymd(int y, unsigned m, unsigned d) { return date::year(y) / date::month(m) / date::day(d); }

}  // namespace

// The two texts are worked out independently and may disagree. An upo_downloaded invoice with an
// old error message still reads TAK but carries the error tag, and a KSeF number alone turns a
// validated invoice into TAK while its tag stays status_validated. Case matters for one and not
// for the other: "ACCEPTED" gives NIE, yet status_ok.
TEST(InvoiceRows, SentStateAndRowTag) {
    struct Case {
        Record inv;
        std::string state, tag;
    } cases[] = {
        {{{"status", "accepted"}}, "👍 TAK", "status_ok"},
        {{{"status", "error"}, {"ksef_reference", "R"}}, "📤 WYSŁANA", "status_error"},
        {{{"status", "sent"}, {"error_message", "x"}}, "📤 WYSŁANA", "status_error"},
        {{{"status", "ACCEPTED"}}, "— NIE", "status_ok"},
        {{{"status", "uploaded"}}, "— NIE", "status_new"},
        {{{"status", "validated"}}, "— NIE", "status_validated"},
        {{{"status", "pending"}}, "⏳ W TOKU", "status_pending"},
        {{{"status", "rejected"}}, "👎 NIE", "status_error"},
        {{{"status", "upo_downloaded"}, {"upo_path", "u.xml"}, {"error_message", "stary"}}, "👍 TAK", "status_error"},
        {{{"status", "validated"}, {"ksef_number", "K"}}, "👍 TAK", "status_validated"},
        {Record::object(), "— NIE", "status_new"},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the dumped record is what identifies a failing one.
        EXPECT_EQ(sent_state(c.inv), c.state) << c.inv.dump();
        EXPECT_EQ(status_row_tag(c.inv), c.tag) << c.inv.dump();
    }
}

// The key is taken from the strongest identity present: the KSeF number, then seller, branch and
// invoice number together, then the row id. Rows with equal keys count as one document, so each
// part is normalised before it is joined.
TEST(InvoiceRows, DocumentKeys) {
    EXPECT_EQ(invoice_document_key({{"ksef_number", " abc-1 "}}), "ksef:ABC-1");
    Record inv = {{"seller_nip", "123-456-78-90"}, {"branch", " WAW "}, {"invoice_number", "fv/1/2025"}, {"id", 17}};
    // The NIP loses its hyphens, the branch is trimmed and lowered, and the number is raised to
    // upper case; the id plays no part while a number is there.
    EXPECT_EQ(invoice_document_key(inv), "invoice:1234567890:waw:FV/1/2025");
    // A number passed separately, such as one found in the journal, outranks the record's own
    // fields.
    EXPECT_EQ(invoice_document_key(inv, "k-1"), "ksef:K-1");
    inv.erase("seller_nip");
    // A missing NIP leaves its place empty between the colons, so the other parts keep their
    // positions.
    EXPECT_EQ(invoice_document_key(inv), "invoice::waw:FV/1/2025");
    // With nothing else to go by, the id keeps unnumbered rows apart instead of merging them into
    // one document.
    EXPECT_EQ(invoice_document_key({{"id", 17}}), "row:17");
}

TEST(InvoiceRows, ShortenAndBranchLabels) {
    // Runs of spaces, line breaks and tabs become one space, and the trailing one is dropped.
    EXPECT_EQ(shorten_text("a  b\n\tc ", 150), "a b c");
    std::string exact(150, 'x');
    EXPECT_EQ(shorten_text(exact, 150), exact);
    // The limit includes the ellipsis: 151 characters become 149 and the mark, 150 in all, while
    // exactly 150 pass unchanged.
    EXPECT_EQ(shorten_text(exact + "y", 150), std::string(149, 'x') + "…");
    // Each of these letters takes two bytes in UTF-8. The limit counts characters, so 4 keeps
    // three whole letters and the ellipsis; counting bytes could cut a letter in half.
    EXPECT_EQ(shorten_text("ąęśćżźółń", 4), "ąęś…");
    std::vector<Record> branches{{{"code", "KRK"}, {"name", "Kraków"}}, {{"code", "WAW"}, {"name", ""}}};
    // The code is matched after trimming and without regard to case.
    EXPECT_EQ(branch_label_from(branches, " krk "), "Kraków");
    // A branch saved without a name is shown by its stored code, hence "WAW" and not the "waw"
    // that was asked for.
    EXPECT_EQ(branch_label_from(branches, "waw"), "WAW");
    for (const char* v : {"", "do_przypisania", "NIEROZPOZNANY"}) EXPECT_EQ(branch_label_from(branches, v), "Nierozpoznany");
    // A code that is not among the branches is shown as it came, which keeps it distinct from an
    // unrecognised one.
    EXPECT_EQ(branch_label_from(branches, "gda"), "gda");
}

TEST(InvoiceRows, SendingDateAndTime) {
    WarsawZone zone;
    // Stored times are UTC. Warsaw is one hour ahead in January, so 10:20:30 becomes 11:20:30.
    EXPECT_EQ(local_date_time("2025-01-15 10:20:30"), std::make_pair(std::string("2025-01-15"), std::string("11:20:30")));
    // In July the offset is two hours, so 22:30 passes midnight and the date must move together
    // with the time.
    EXPECT_EQ(local_date_time("2025-07-15T22:30:00Z"), std::make_pair(std::string("2025-07-16"), std::string("00:30:00")));
    EXPECT_EQ(local_date_time("15.01.2025"), std::make_pair(std::string("15.01.2025"), std::string("—")));
    // Text that is no ISO time is cut by position: ten characters for the day, one skipped, then
    // at most eight for the time, here "o godzin". Nothing is converted.
    EXPECT_EQ(local_date_time("15.01.2025 o godzinie 10"), std::make_pair(std::string("15.01.2025"), std::string("o godzin")));
    EXPECT_EQ(local_date_time(""), std::make_pair(std::string("—"), std::string("—")));

    int lookups = 0;
    // Returns 09:00 UTC, shown as 10:00:00, a time that no other source in this test yields;
    // together with the counter it tells whether the journal was asked.
    SendingTimeLookup lookup = [&](long long) {
        ++lookups;
        return std::string("2025-01-15 09:00:00");
    };
    // The first sending row of the attached journal (smallest id) gives the time.
    Record listed = {{"id", 5}, {"status", "error"},
                     {"_logs", Record::array({{{"id", 9}, {"action", "send_invoice"}, {"created_at", "2025-01-15 12:00:00"}},
                                              {{"id", 4}, {"action", "x"}, {"status", "SENT"}, {"created_at", "2025-01-15 11:00:00"}},
                                              {{"id", 2}, {"action", "upload_xml"}, {"created_at", "2025-01-15 08:00:00"}}})}};
    // Id 2 is smaller but upload_xml is not a sending action; id 4 counts through its status
    // although its action is "x". Its 11:00 UTC is shown as 12:00:00, whereas id 9 would have
    // given 13:00:00.
    EXPECT_EQ(find_sent_datetime(listed, lookup).second, "12:00:00");
    // A list row whose journal holds no sending row is not looked up again.
    listed["_logs"] = Record::array();
    // An attached but empty journal means "already read, nothing found", which differs from no
    // journal attached at all.
    EXPECT_EQ(find_sent_datetime(listed, lookup), std::make_pair(std::string("—"), std::string("—")));
    EXPECT_EQ(lookups, 0);
    // A record read from the register asks the journal.
    EXPECT_EQ(find_sent_datetime({{"id", 5}, {"status", "error"}}, lookup).second, "10:00:00");
    EXPECT_EQ(lookups, 1);
    // Register stamp first; an accepted invoice without any falls back to its last change.
    EXPECT_EQ(find_sent_datetime({{"sent_at", "2025-01-15 07:00:00"}, {"_logs", Record::array()}}, lookup).second, "08:00:00");
    Record accepted = {{"id", 6}, {"status", "accepted"}, {"updated_at", "2025-01-15 06:00:00"}, {"_logs", Record::array()}};
    // The last change at 06:00 UTC is shown as 07:00:00. The error records above have no such
    // fallback, because a change to an invoice that was not accepted says nothing about its
    // sending.
    EXPECT_EQ(find_sent_datetime(accepted, lookup).second, "07:00:00");
    // A failed journal read is caught and shown as dashes, so a locked database does not stop the
    // caller.
    EXPECT_EQ(find_sent_datetime({{"id", 7}, {"status", "error"}},
                                 [](long long) -> std::string { throw DbError("database is locked"); }),
              std::make_pair(std::string("—"), std::string("—")));
}

TEST(InvoiceRows, QsColumn) {
    // The payload is a Record, so the same helper can build a text, an object or a null, the three
    // forms tried below.
    auto row = [](const char* action, const char* status, Record payload) {
        return Record{{"action", action}, {"status", status}, {"payload", payload}};
    };
    // Both the queue status and the journal are attached, so the answer must come from them alone
    // and the null look-ups suffice.
    auto qs = [](Record logs, Record queue = "") {
        Record inv = {{"id", 1}, {"_queue_status", queue}, {"_logs", logs}};
        return qs_status_text(inv, nullptr, nullptr);
    };
    const Record retry_error = row("qs_dbf_queue_retry", "error", "{\"success\": 0, \"failed\": 1}");
    // An empty record has neither attached state nor an id to ask with, and still gives a dash.
    EXPECT_EQ(qs_status_text(Record::object(), nullptr, nullptr), "—");
    // A finished queue entry outranks a failed run in the journal.
    EXPECT_EQ(qs(Record::array({retry_error}), "done"), "✅ ZAPISANO");
    // An error in the queue file alone is not reported; the error text needs a journal row behind
    // it.
    EXPECT_EQ(qs(Record::array(), "error"), "—");
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "ok", "{\"success\": 1}"), row("qs_dbf_queue", "warning", "x")})),
              "✅ ZAPISANO");
    // The row's status decides here, since the payload is plain text and not JSON.
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue", "waiting", "KSeF nie zwrócił jeszcze numeru KSeF.")})), "⏳ OCZEKUJE");
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "error",
                                    "{\"success\": 0, \"failed\": 1, \"waiting\": 0, \"results\": [{\"status\": \"waiting_lock\"}]}")})),
              "🔒 QS ZAJĘTY");
    // A waiting counter outranks a failed one, so a run with both is still shown as waiting.
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "error", "{\"success\": 0, \"waiting\": 1, \"failed\": 1}")})),
              "⏳ OCZEKUJE");
    // For a retry row the status is compared without regard to case, and a payload that cannot be
    // parsed does not hide the error.
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "ERROR", "nie json")})), "❌ BŁĄD QS");
    // The order of the rows does not settle this: the queued state wins over an error listed
    // before it.
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue", "error", "x"), row("qs_dbf_queue", "pending", "{}")})), "🕒 W KOLEJCE");
    // The action, unlike the status, must match in case.
    EXPECT_EQ(qs(Record::array({row("QS_DBF_QUEUE", "ok", "{}")})), "—");
    // A success counter above zero wins over the row's own waiting status, and a fraction such as
    // 2.7 is accepted as a number.
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "waiting", "{\"success\": 2.7}")})), "✅ ZAPISANO");
    // A run record kept as a value is read as it stands; none reads as an empty one.
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "error", Record{{"success", 1}})})), "✅ ZAPISANO");
    EXPECT_EQ(qs(Record::array({row("qs_dbf_queue_retry", "waiting", nullptr)})), "⏳ OCZEKUJE");
    // Ten failed qs_dbf_queue rows give no text of their own, and an ok row in eleventh place is
    // beyond the rows considered. If it were read, the cell would say ZAPISANO.
    Record eleven = Record::array();
    for (int i = 0; i < 10; ++i) eleven.push_back(row("qs_dbf_queue", "error", "x"));
    eleven.push_back(row("qs_dbf_queue", "ok", "x"));
    EXPECT_EQ(qs(eleven), "—");
    // A counter that is no number, or a result entry that is no mapping, fails the call.
    EXPECT_THROW(qs(Record::array({row("qs_dbf_queue_retry", "ok", "{\"success\": \"dużo\"}")})), ValueError);
    // The success counter is zero, so the result list is examined and its plain text entry raises
    // the error. The page loader turns such an exception into a dash for that one cell.
    EXPECT_THROW(qs(Record::array({row("qs_dbf_queue_retry", "ok", "{\"success\": 0, \"results\": [\"done\"]}")})), ValueError);
    // Without attached state: the queue and the journal are asked; a journal that fails gives "—".
    Record bare = {{"id", 3}};
    // The null journal look-up is harmless here because "done" from the queue settles the answer
    // first.
    EXPECT_EQ(qs_status_text(bare, [](long long) { return std::string("done"); }, nullptr), "✅ ZAPISANO");
    // A queue that cannot be read is passed over and the journal asked next; only after that fails
    // too does the dash remain.
    EXPECT_EQ(qs_status_text(bare, [](long long) -> std::string { throw std::runtime_error("x"); },
                             [](long long) -> std::vector<Record> { throw DbError("locked"); }),
              "—");
}

TEST(InvoiceRows, KsefNumberLookUp) {
    // Counts the journal reads, so the test can show when a number was settled without touching
    // the log.
    int reads = 0;
    // The first payload is not JSON and must be skipped without ending the search; the second
    // hides the number inside a list under a mixed-case key.
    LogsLookup logs = [&](long long) {
        ++reads;
        return std::vector<Record>{{{"payload", "nie json"}}, {{"payload", "{\"a\": [{\"numerKSeF\": \"K-LOG\"}]}"}}};
    };
    // The register's number is returned as stored, spaces included. Trimming is done where the
    // document key is built.
    EXPECT_EQ(find_ksef_number({{"ksef_number", " K-1 "}, {"id", 1}}, logs), " K-1 ");
    // A reference counts as the number only with a KSeF number's form and check digits.
    EXPECT_EQ(find_ksef_number({{"ksef_reference", "5265877635-20250826-0100001AF629-AF"}, {"id", 1}}, logs),
              "5265877635-20250826-0100001AF629-AF");
    // Without an id there is no journal to ask, so a reference of the wrong form leaves the result
    // empty; the same reference with an id reaches the log further down.
    EXPECT_EQ(find_ksef_number({{"ksef_reference", "20250314-EE-1"}}, logs), "");
    EXPECT_EQ(reads, 0);
    // In turn: no KSeF form at all, the right form with a wrong ending (AE for AF), and the right
    // number in lower case. Each must fall through to the journal.
    for (const char* not_a_number : {"K-REF", "5265877635-20250826-0100001AF629-AE", "5265877635-20250826-0100001af629-AF"})
        EXPECT_EQ(find_ksef_number({{"ksef_reference", not_a_number}, {"id", 1}}, logs), "K-LOG") << not_a_number;
    // The three failed references above each read the journal, so the counter starts afresh.
    reads = 0;
    EXPECT_EQ(find_ksef_number({{"ksef_reference", "20250314-EE-1"}, {"id", 1}}, logs), "K-LOG");
    EXPECT_EQ(reads, 1);
    Record with_logs = {{"id", 1}, {"_logs", Record::array()}};
    // The attached empty journal replaces the look-up, which is why the counter stays at one
    // afterwards.
    EXPECT_EQ(find_ksef_number(with_logs, logs), "");
    EXPECT_EQ(reads, 1);
    // An empty number under a key ends only the search of its own object.
    EXPECT_EQ(ksef_number_in_payload(parse_json(R"({"x": {"ksef_number": "", "z": {"ksefNumber": "K-2"}}, "y": {"KsefNumber": "K-3"}})")),
              "K-3");
    // Neither a numeric value under invoiceKsefNumber nor a text under an unrelated key is taken
    // for a number.
    EXPECT_EQ(ksef_number_in_payload(parse_json(R"([{"invoiceKsefNumber": 5}, {"q": "K"}])")), "");
}

TEST(InvoiceRows, FilterKeysPresetsMonthGridAndPageLine) {
    EXPECT_EQ(invoice_status_filter_key("Błąd QS"), "qs_errors");
    EXPECT_EQ(invoice_status_filter_key("Wszystkie"), "all");
    // A label that is not known falls back to the unfiltered view instead of failing.
    EXPECT_EQ(invoice_status_filter_key("coś"), "all");

    // The current day is passed in, so year ends and leap days can be tested on any date. Both
    // ends of a range are inclusive: seven days ending on 3 March start on 25 February in 2025 but
    // on 26 February in the leap year 2024. The current month ends today, not on its last day, an
    // unknown name means today, and two empty texts mean no bounds.
    struct Preset {
        const char* name;
        date::year_month_day today;
        const char* from;
        const char* to;
    } presets[] = {
        {"Poprzedni miesiąc", ymd(2025, 1, 15), "2024-12-01", "2024-12-31"},
        {"Poprzedni miesiąc", ymd(2024, 3, 10), "2024-02-01", "2024-02-29"},
        {"Bieżący miesiąc", ymd(2025, 5, 1), "2025-05-01", "2025-05-01"},
        {"Ostatnie 7 dni", ymd(2025, 3, 3), "2025-02-25", "2025-03-03"},
        {"Ostatnie 7 dni", ymd(2024, 3, 3), "2024-02-26", "2024-03-03"},
        {"Wczoraj", ymd(2025, 1, 1), "2024-12-31", "2024-12-31"},
        {"Przedwczoraj", ymd(2024, 3, 1), "2024-02-28", "2024-02-28"},
        {"Dziś", ymd(2024, 2, 29), "2024-02-29", "2024-02-29"},
        {"coś innego", ymd(2024, 2, 29), "2024-02-29", "2024-02-29"},
        {"Wszystkie daty", ymd(2024, 2, 29), "", ""},
    };
    for (const auto& p : presets) {
        auto r = date_preset_range(p.name, p.today);
        // The range is dereferenced below, so the test has to stop here when there is none.
        ASSERT_TRUE(r) << p.name;
        EXPECT_EQ(r->first, p.from) << p.name;
        EXPECT_EQ(r->second, p.to) << p.name;
    }
    // No range at all is returned here, which differs from "Wszystkie daty", where a range of two
    // empty texts is returned.
    EXPECT_FALSE(date_preset_range("Własny zakres", ymd(2024, 2, 29)));

    // Weeks start on Monday and 0 marks a cell outside the month. 1 September 2024 is a Sunday, so
    // six blanks and 30 days make 36 cells: five full weeks and one more cell, which puts the 30th
    // first in a sixth row.
    auto sept = month_grid(date::year(2024), date::September);
    ASSERT_EQ(sept.size(), 6u);
    EXPECT_EQ(sept[0][6], 1);
    EXPECT_EQ(sept[0][5], 0);
    EXPECT_EQ(sept[5][0], 30);
    // The smallest grid: 28 days starting on a Monday fill exactly four rows with no blanks.
    auto feb = month_grid(date::year(2027), date::February);
    ASSERT_EQ(feb.size(), 4u);
    EXPECT_EQ(feb[0][0], 1);
    EXPECT_EQ(feb[3][6], 28);
    // Stepping back from January and forward from December must carry the year along.
    EXPECT_EQ(iso_date(shift_month(ymd(2024, 1, 1), -1)), "2023-12-01");
    EXPECT_EQ(iso_date(shift_month(ymd(2023, 12, 1), 1)), "2024-01-01");
    EXPECT_EQ(read_field_date("2023-11-05"), ymd(2023, 11, 5));
    // February 2024 has 29 days; the 30th is refused, not rolled over into March.
    EXPECT_FALSE(read_field_date("2024-02-30"));
    // The field is read strictly: even a leading space makes the date unreadable.
    EXPECT_FALSE(read_field_date(" 2023-11-05"));

    // The arguments are total, page size and offset. 450 rows in pages of 200 need three pages,
    // offset 400 is the third, and its last row is capped at 450 instead of 600.
    EXPECT_EQ(page_line(450, 200, 400), "Strona 3/3 · 401–450 z 450");
    // A total that divides evenly must not add an empty third page.
    EXPECT_EQ(page_line(400, 200, 200), "Strona 2/2 · 201–400 z 400");
    // An empty result still counts as page one of one, and its range starts at 0 because there is
    // no first row.
    EXPECT_EQ(page_line(0, 200, 0), "Strona 1/1 · 0–0 z 0");
}

// ---------------------------------------------------------------- with a database

namespace {

struct Seeded : ::testing::Test {
    // Declared first, so the sandbox exists before the company and the service and is destroyed
    // after them.
    AppSandbox box;
    Record company;
    InvoiceService service;
    Seeded() { company = box.add_company("5260250274", {.name = "Alfa"}); }
    long long cid() const { return company["id"].get<long long>(); }
    // Defaults give a row of the fixture's company in branch krk. A null argument is stored as SQL
    // NULL, and a company_id of 0 stands for the fixture's own company.
    long long insert(const std::string& status, Record ksef = nullptr, Record number = nullptr, Record branch = "krk",
                     Record upo = nullptr, Record error = nullptr, long long company_id = 0) {
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
            "upo_path, error_message) VALUES (?, '5260250274', ?, ?, '/nie/ma/f.xml', ?, ?, ?, ?)",
            {number, company_id ? company_id : cid(), branch, status, ksef, upo, error});
        // SQLite keeps the last inserted id per connection, so it must be read from the one that
        // made the insert.
        return conn.last_insert_id();
    }
};

}  // namespace

TEST_F(Seeded, SummaryKeptByTriggersMatchesACountOfTheRows) {
    // A mixed register changed by inserts, updates and deletes: every view of the kept summary
    // equals the count taken by a pass over the rows (a date bound that keeps every row forces it).
    std::mt19937 rng(7);
    const char* statuses[] = {"validated", "sent", "accepted", "upo_downloaded", "error", "rejected", "pending", "uploaded"};
    // Spellings that differ in case, NULL, empty text and the explicit marker are mixed, so the
    // kept summary has to group branches exactly as the counting query does.
    const Record branches[] = {"krk", "KRK", "waw", nullptr, "", "nierozpoznany"};
    Record other = box.add_company("7010002137", {.make_active = false});
    std::vector<long long> ids;
    {
        auto conn = get_connection();
        for (int i = 0; i < 300; ++i) {
            // Only 40 different numbers are handed out, so many rows share a document and the
            // document counts differ from the row counts. Empty text and NULL both occur as "no
            // number".
            Record ksef = rng() % 3 == 0 ? Record("K-" + std::to_string(rng() % 40)) : rng() % 5 == 0 ? Record("") : Record();
            // Sixty possible numbers repeat in the same way, and the NULL ones leave some rows
            // with no identity but their id.
            Record number = rng() % 6 == 0 ? Record(nullptr) : Record("FV/" + std::to_string(rng() % 60));
            Record upo = rng() % 4 == 0 ? Record("u.xml") : Record(nullptr);
            Record error = rng() % 7 == 0 ? Record("błąd") : rng() % 9 == 0 ? Record("") : Record();
            const char* status = statuses[rng() % 8];
            Record branch = branches[rng() % 6];
            long long company_id = rng() % 10 == 0 ? other["id"].get<long long>() : cid();
            conn.execute(
                "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
                "upo_path, error_message) VALUES (?, '5260250274', ?, ?, 'x.xml', ?, ?, ?, ?)",
                {number, company_id, branch, status, ksef, upo, error});
            ids.push_back(conn.last_insert_id());
        }
    }
    {
        auto conn = get_connection();
        for (int i = 0; i < 120; ++i) {
            // The id may belong to a row deleted in an earlier round; the statement then changes
            // nothing, which the triggers must bear too.
            long long id = ids[rng() % ids.size()];
            switch (rng() % 5) {
                case 0: conn.execute("UPDATE invoices SET status = ? WHERE id = ?", {statuses[rng() % 8], id}); break;
                // The lower-case prefix makes "k-7" meet an inserted "K-7", so the triggers have
                // to ignore case when they join rows into documents.
                case 1: conn.execute("UPDATE invoices SET ksef_number = ? WHERE id = ?", {"k-" + std::to_string(rng() % 40), id}); break;
                // Changing the branch moves the invoice from one branch view to another, so both
                // must be adjusted.
                case 2: conn.execute("UPDATE invoices SET branch = ?, upo_path = NULL WHERE id = ?", {branches[rng() % 6], id}); break;
                // Rows of the second company move to the first here, which must lower one summary
                // and raise the other.
                case 3: conn.execute("UPDATE invoices SET error_message = NULL, company_id = ? WHERE id = ?", {cid(), id}); break;
                case 4: conn.execute("DELETE FROM invoices WHERE id = ?", {id}); break;
            }
        }
    }
    for (const char* filter : {"all", "accepted", "in_progress", "errors", "rejected", "without_upo", "qs_errors", "?"}) {
        for (std::optional<std::string> branch : {std::optional<std::string>(), std::optional<std::string>("krk"),
                                                  std::optional<std::string>("NIEROZPOZNANY")}) {
            for (long long company_id : {cid(), other["id"].get<long long>()}) {
                // The second company is checked in its unfiltered view only; it is there to show
                // that the two companies' counts do not mix.
                if (company_id != cid() && (branch || std::string(filter) != "all")) continue;
                InvoiceService::PageQuery q{.branch = branch, .status_filter = filter, .company_id = company_id};
                Record kept = service.list_invoice_page(q);
                // From here the same query is answered by counting, so the two results come from
                // different paths over the same rows.
                q.date_from = "1900-01-01";
                Record counted = service.list_invoice_page(q);
                SCOPED_TRACE(std::string(filter) + "|" + branch.value_or("-") + "|" + std::to_string(company_id));
                EXPECT_EQ(kept["summary"], counted["summary"]);
                EXPECT_EQ(kept["total"], counted["total"]);
                EXPECT_EQ(kept["items"], counted["items"]);
            }
        }
    }

    // A summary object gone missing is rebuilt by the next preparation, with the same numbers.
    Record before = service.list_invoice_page({.branch = "krk", .status_filter = "errors"});
    {
        auto conn = get_connection();
        // One trigger is removed and the totals emptied, so the preparation has to notice the loss
        // and also recount what is already stored.
        conn.execute_script("DROP TRIGGER invoice_doc_au_v2; DELETE FROM invoice_doc_totals_v1;");
    }
    init_db();
    // The whole answer is compared: items, total and summary together.
    EXPECT_EQ(service.list_invoice_page({.branch = "krk", .status_filter = "errors"}), before);
    // FV/999 lies outside the random numbers 0 to 59, so it is a new document; the total growing
    // by one shows that inserts still reach the rebuilt summary.
    insert("error", nullptr, "FV/999", "krk");
    EXPECT_EQ(service.list_invoice_page({.branch = "krk", .status_filter = "errors"})["total"],
              before["total"].get<long long>() + 1);
}

TEST_F(Seeded, SummaryTriggersFindTheirRowsByTheWholeKey) {
    // However large the register, a change of one invoice reads and writes only the rows of its
    // own document in its two views: no statement of the triggers walks a company's whole summary.
    // A register kept by triggers of an older program is moved to the current ones.
    {
        auto conn = get_connection();
        conn.execute_script("DROP TRIGGER invoice_doc_au_v2; "
                            "CREATE TRIGGER invoice_doc_au_v1 AFTER UPDATE ON invoices BEGIN SELECT 1; END;");
    }
    init_db();
    EXPECT_FALSE(get_connection().query_one("SELECT name FROM sqlite_master WHERE name = 'invoice_doc_au_v1'"));
    // The plans of the statements with their triggers' statements, read through SQLite directly.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(settings().text("database_path").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // SQLite leaves trigger programs out of EXPLAIN QUERY PLAN by default. Without this switch the
    // loop below would find no summary steps.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRIGGER_EQP, 1, nullptr);
    for (const char* sql : {"INSERT INTO invoices (company_id, branch, invoice_number, status) VALUES (1, 'krk', 'FV/1', 'sent')",
                            "UPDATE invoices SET status = 'accepted', ksef_number = 'K-1' WHERE id = 1",
                            "DELETE FROM invoices WHERE id = 1"}) {
        SCOPED_TRACE(sql);
        sqlite3_stmt* plan = nullptr;
        // EXPLAIN QUERY PLAN describes the statement without running it, so no invoice with id 1
        // is needed and no row is changed.
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &plan, nullptr), SQLITE_OK);
        int summary_steps = 0;
        while (sqlite3_step(plan) == SQLITE_ROW) {
            // Column 3 of the plan's output is the readable description of the step.
            const std::string step = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
            // Heading lines carry the trigger's name, which may itself contain "invoice_doc_", so
            // they are dropped before the table names are looked for.
            if (step.find("TRIGGER ") != std::string::npos) continue;
            // Keeps the steps that touch the summary tables by name or a table under the alias c;
            // plan steps for other tables are not judged.
            if (step.find("invoice_doc_") == std::string::npos && step.find(" c ") == std::string::npos) continue;
            ++summary_steps;
            // SEARCH means SQLite goes to the rows by key, whereas SCAN would walk the table.
            EXPECT_NE(step.find("SEARCH"), std::string::npos) << step;
            // A search by company alone would also read SEARCH; the branch in the key shows that
            // it narrows further than that.
            EXPECT_NE(step.find("branch=?"), std::string::npos) << step;
        }
        // The statement must be released before sqlite3_close, which refuses to close a connection
        // with statements still open.
        sqlite3_finalize(plan);
        // Without this check the test would pass on a plan in which no summary step was
        // recognised.
        EXPECT_GT(summary_steps, 0);
    }
    sqlite3_close(db);
}

TEST_F(Seeded, EveryViewsPageIsReadNewestFirstByAnIndexWithoutStatistics) {
    // The program gathers no query statistics: each view's page must come from an index in id
    // order, never from sorting the company's rows (which took most of a second on a large register).
    auto conn = get_connection();
    // ANALYZE stores its statistics in sqlite_stat1; its absence confirms that the plans below are
    // chosen without them.
    EXPECT_FALSE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'sqlite_stat1'"));
    // The "1" is true for every row and stands for the unfiltered view. Most of the other
    // conditions come from the program's constants, so changing one of them is tested here as
    // well.
    const std::vector<std::string> views{"1",
                                         std::string(kBranchViewKey) + " = LOWER(?)",
                                         kErrorsViewCondition,
                                         kInProgressViewCondition,
                                         kWithoutUpoViewCondition,
                                         "status = 'rejected'"};
    for (const auto& view : views) {
        SCOPED_TRACE(view);
        std::string plan;
        for (const auto& row : conn.query("EXPLAIN QUERY PLAN SELECT * FROM invoices WHERE (company_id = ?) AND (" + view +
                                          ") ORDER BY id DESC LIMIT ? OFFSET ?"))
            plan += text_of(row, "detail") + "\n";
        // SQLite reports a separate sort as a temporary B-tree; its absence means the rows already
        // come out in id order.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        EXPECT_NE(plan.find("USING INDEX idx_invoices_"), std::string::npos) << plan;
    }
}

TEST_F(Seeded, WindowReadsAnInvoiceOfItsOwnCompany) {
    Record other = box.add_company("7010002137", {.make_active = false});
    long long mine = insert("validated", nullptr, "FV/1");
    long long theirs = insert("validated", nullptr, "FV/2", "krk", nullptr, nullptr, other["id"].get<long long>());
    set_active_company(other["id"].get<long long>());  // a cycle made another company active
    EXPECT_EQ(service.get_invoice(mine, cid())["invoice_number"], "FV/1");
    // The invoice belongs to the company that is active now, yet the read is refused, because an
    // explicit company id takes precedence over the active one.
    EXPECT_THROW(service.get_invoice(theirs, cid()), ValueError);
    EXPECT_THROW(service.get_invoice(mine), ValueError);  // the active company's read stays as it was
}

TEST_F(Seeded, LoaderBuildsThePageWithJournalQueueAndRowValues) {
    WarsawZone zone;
    // Branch KRK with its queue file; 450 invoices, the newest with 80 journal rows.
    const auto root = box / "erp/krk";
    std::filesystem::create_directories(root);
    save_company_branch({.company_id = cid(), .code = "KRK", .name = "Kraków", .talveron_dir = root.string()});
    Record paths = branch_data_paths(company, "KRK");
    std::string queue = text_of(paths, "qs_queue");
    // The configured queue may be a folder or a file. A path that does not end in .csv is taken as
    // a folder, and the file used in it is pending.csv.
    if (queue.size() < 4 || queue.substr(queue.size() - 4) != ".csv") queue = (std::filesystem::path(queue) / "pending.csv").string();
    std::vector<long long> ids;
    {
        auto conn = get_connection();
        for (int i = 0; i < 450; ++i) {
            // Every third invoice goes to gda, a code with no saved branch, and every even one is
            // accepted, which makes 225. The newest, i = 449, is a validated krk invoice; the one
            // before it, 448, is accepted.
            conn.execute(
                "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status) "
                "VALUES (?, '5260250274', ?, ?, '/nie/ma/f.xml', ?)",
                {"FV/" + std::to_string(i), cid(), i % 3 ? "krk" : "gda", i % 2 ? "validated" : "accepted"});
            ids.push_back(conn.last_insert_id());
        }
        // The newest invoice: 80 journal rows, its first sending the oldest of them. The fourth: a
        // register write confirmed before 50 newer rows (out of sight), the fifth before 49 (in sight).
        conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, created_at) VALUES (?, 'send_invoice', "
                     "'sent', '2024-06-01 10:00:00')",
                     {ids.back()});
        // With the sending row above this makes 80. The oldest one ranks 80th from the top, beyond
        // the 50 newest, so its time can only come from a separate look-up.
        for (int i = 1; i < 80; ++i)
            conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, ?, 'ok', ?)",
                         {ids.back(), i % 2 ? "archive" : "invoice_status", "{\"i\": " + std::to_string(i) + "}"});
        for (int k : {4, 5}) {
            const long long id = ids[ids.size() - static_cast<std::size_t>(k)];
            conn.execute("INSERT INTO ksef_logs (invoice_id, action, status) VALUES (?, 'qs_dbf_queue', 'ok')", {id});
            // For k = 4 this adds 50 rows and the confirmation ranks 51st; for k = 5 it adds 49
            // and the confirmation ranks 50th, the last one still read.
            for (int i = 0; i < 54 - k; ++i)
                conn.execute("INSERT INTO ksef_logs (invoice_id, action, status) VALUES (?, 'archive', 'ok')", {id});
        }
    }
    const long long newest = ids.back(), second = ids[ids.size() - 2], third = ids[ids.size() - 3];
    // The reference has no KSeF number's form, so the number must be found in the payload of the
    // next row.
    service.log(second, "send_invoice", "sent", Record{{"referenceNumber", "20250314-EE-1"}});
    service.log(second, "invoice_status", "200", Record{{"ksefNumber", "K-FROM-LOG"}});
    service.log(third, "qs_dbf_queue_retry", "ok", Record{{"success", "nie liczba"}});  // malformed run record
    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET sent_at = '2025-01-15 10:20:30' WHERE id = ?", {second});
        // The journal's time would be shown as 1 January 2025 in Warsaw, so a loader that
        // preferred it to the register's stamp would give another day.
        conn.execute("UPDATE ksef_logs SET created_at = '2024-12-31 23:30:00' WHERE invoice_id = ?", {second});
    }
    std::filesystem::create_directories(std::filesystem::path(queue).parent_path());
    {
        std::ofstream f(queue, std::ios::binary);
        // The file starts with a UTF-8 byte order mark, which must not become part of the first
        // column's name. The newest invoice is listed twice, and the later line, done, is the one
        // that counts.
        f << "\xEF\xBB\xBFinvoice_id,status\n" << newest << ",pending\n" << newest << ",done\n" << second << ",error\n";
    }

    // The loader takes the request by reference and corrects the offset. With 450 rows and 200 a
    // page the last page starts at 400 and holds 50.
    ReportRequest req{.limit = 200, .offset = 800, .company_id = cid()};
    InvoicePage page = load_invoice_page(req, company);
    EXPECT_EQ(req.offset, 400);  // page 5 of 3 answered with the last page
    EXPECT_EQ(page.rows.size(), 50u);

    req = ReportRequest{.limit = 200, .company_id = cid()};
    page = load_invoice_page(req, company);
    ASSERT_EQ(page.rows.size(), 200u);
    const Record& items = page.page["items"];
    EXPECT_EQ(items[0]["id"], newest);
    EXPECT_FALSE(items[0].contains("_logs"));  // served the loader, not handed on
    EXPECT_EQ(items[0]["sent_at"], "2024-06-01 10:00:00");  // looked up beyond the 50 newest rows
    EXPECT_EQ(items[3]["_display_qs"], "—");
    EXPECT_EQ(items[4]["_display_qs"], "✅ ZAPISANO");
    EXPECT_EQ(items[0]["_queue_status"], "done");
    EXPECT_EQ(items[0]["_display_qs"], "✅ ZAPISANO");
    EXPECT_EQ(items[1]["_display_ksef"], "K-FROM-LOG");
    EXPECT_EQ(items[1]["sent_at"], "2025-01-15 10:20:30");  // the register's stamp is kept
    EXPECT_EQ(items[1]["_queue_status"], "error");
    EXPECT_EQ(items[2]["_display_qs"], "—");                // malformed record: this cell only
    const auto& v = page.rows[1].row.values;
    // The cells are read by position below, so the count is settled first.
    ASSERT_EQ(v.size(), 14u);
    EXPECT_EQ(v[0], std::to_string(second));
    EXPECT_EQ(v[1], "Kraków");
    EXPECT_EQ(v[3], "FV/448");
    // The register's 10:20:30 UTC is 11:20:30 in Warsaw, on the same day.
    EXPECT_EQ(v[5], "2025-01-15");
    EXPECT_EQ(v[6], "11:20:30");
    EXPECT_EQ(v[8], "👍");
    EXPECT_EQ(v[9], "K-FROM-LOG");
    // The register holds no KSeF number for this invoice, so the key shows that the one found in
    // the journal is used for identity as well.
    EXPECT_EQ(page.rows[1].document_key, "ksef:K-FROM-LOG");
    for (const auto& r : page.rows) {
        const std::string& branch = r.row.values[1];
        EXPECT_TRUE(branch == "Kraków" || branch == "gda") << branch;
    }
    // Counters: the summary line reads the page's own counts.
    const std::string summary = summary_text(page.page, page.rows);
    // The figures cover all 450 invoices although the page holds 200. The 225 sent are the
    // accepted ones; the newest has a sending row in its journal but its status is validated, so
    // it is not among them.
    EXPECT_EQ(summary.substr(0, summary.find('\n')), "CAŁY WYNIK: rekordów 450, faktur 450, wysłane 225, UPO 0");

    // An empty page runs no journal query and gives no rows.
    ReportRequest none{.limit = 200, .company_id = cid(), .date_to = "2000-01-01"};
    // The upper bound lies before every invoice, so the page is empty without being an error.
    EXPECT_TRUE(load_invoice_page(none, company).rows.empty());
    ReportRequest bad{.limit = 200, .company_id = cid(), .date_from = "01.01.2025"};
    // A date in another form is refused instead of being ignored, which would silently widen the
    // result.
    EXPECT_THROW(load_invoice_page(bad, company), ValueError);
}
