// What the automation control decides without a display: the pause an interval field asks for,
// the current-work banner for each progress event, the progress line, the length of a timed
// stop and the audit record.
#include "common/json_text.hpp"
#include "common/time.hpp"
#include "inbox_gui/automation/automation_logic.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace velk;
using namespace velk::gui;

TEST(AutomationLogic, PauseIsReadAsAPlainDecimalNumberBetweenTheMinimumAndOneDay) {
    struct Case {
        const char* text;
        // The minimum and the fallback are whole seconds, the result is tenths of a second: "45"
        // gives 450.
        long long minimum, fallback, tenths;
    };
    // A readable number is held to the bounds, so "-10" and ".5" both rise to the minimum of 5
    // seconds, 50 tenths. A text that is no plain number takes the fallback instead, 30 seconds or
    // 300 tenths; the comma in "5,5" is enough for that. Digits beyond a tenth do not round up:
    // 7.25 seconds give 72. Surrounding blanks are ignored.
    const Case cases[] = {
        {"45", 5, 30, 450},         {"2", 5, 30, 50},           {"-10", 5, 30, 50},
        {"7.25", 5, 30, 72},        {" 60 ", 5, 30, 600},       {"\t60\n", 5, 30, 600},
        {"5,5", 5, 30, 300},        {"abc", 5, 30, 300},        {"", 5, 30, 300},
        {"   ", 5, 30, 300},        {".5", 5, 30, 50},          {"12.", 5, 30, 120},
        {"+20", 5, 30, 200},        {".", 5, 30, 300},          {"1.2.3", 5, 30, 300},
        // Nothing a general number reader would take beyond plain decimals.
        {"inf", 5, 30, 300},        {"nan", 5, 30, 300},        {"0x10", 5, 30, 300},
        {"1e3", 5, 30, 300},        {"1_000", 5, 30, 300},      {"١٢", 5, 30, 300},
        // At most one day, however long the number.
        {"86400", 5, 30, 864000},   {"86401", 5, 30, 864000},   {"99999999999999999999999999", 5, 30, 864000},
        // The monitor's own bounds.
        {"30", 60, 900, 600},       {"1200", 60, 900, 12000},   {"", 60, 900, 9000},
        {"letters", 60, 900, 9000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pause_tenths(c.text, c.minimum, c.fallback), c.tenths) << '"' << c.text << '"';
}

TEST(AutomationLogic, BannerFollowsTheStagesAndContextOfTheCycle) {
    const std::string working = "#DDEBF7", waiting = "#FFF2CC", error = "#FFD6D6", done = "#DFF2BF";
    // One banner lives through the whole test and remembers the company and branch of earlier
    // events, so the order of the calls below matters: moving one changes the context expected in
    // the texts after it.
    CurrentWork banner;
    auto show = [&](const std::string& name, const std::string& status, const Record& payload = Record::object()) {
        return banner.apply(name, status, payload);
    };
    // No company has started yet, so the stage is shown with the placeholder for a missing
    // context. The assertion guards the dereferences below, since an event without a stage returns
    // nothing.
    auto look = show("send_invoice", "started");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->text, "AKTUALNIE PRZETWARZANE: brak aktywnego kontekstu | ETAP: wysyłanie faktury do KSeF");
    EXPECT_EQ(look->background, working);
    EXPECT_EQ(look->foreground, "#174A73");

    // A company event with an empty payload still opens a context, with placeholders for the name
    // and the number; the next event replaces them.
    look = show("company_start", "started");
    EXPECT_EQ(look->text, "AKTUALNIE PRZETWARZANE: FIRMA: bez nazwy | NIP: — | ETAP: rozpoczynanie obsługi firmy");
    look = show("company_start", "started", {{"name", "Alfa"}, {"nip", "5260250274"}});
    EXPECT_EQ(look->text, "AKTUALNIE PRZETWARZANE: FIRMA: Alfa | NIP: 5260250274 | ETAP: rozpoczynanie obsługi firmy");
    // The branch code is upper-cased, and as the payload has no branch name the code stands in for
    // it, hence "B1 — B1".
    look = show("branch_start", "started", {{"company_name", "Alfa"}, {"nip", "5260250274"}, {"code", "b1"}});
    EXPECT_EQ(look->text, "AKTUALNIE PRZETWARZANE: FIRMA: Alfa | NIP: 5260250274 | ODDZIAŁ: B1 — B1 | ETAP: "
                          "sprawdzanie folderu inbox");
    look = show("branch_done", "WAITING_CONFIGURATION");
    EXPECT_NE(look->text.find("| ETAP: wymaga konfiguracji"), std::string::npos);
    EXPECT_EQ(look->background, waiting);
    // The offset comes from the text of the previous look, which is still the
    // WAITING_CONFIGURATION one. It fits the new text because both share the same company and
    // branch, so everything before the stage is equally long.
    EXPECT_EQ(show("branch_done", "error")->text.substr(look->text.find("ETAP")), "ETAP: błąd oddziału");
    EXPECT_EQ(show("branch_done", "ok")->background, working);
    look = show("inbox_retry", "WAITING_KSEF_STATUS");
    EXPECT_NE(look->text.find("ETAP: oczekiwanie na ponowienie"), std::string::npos);
    EXPECT_EQ(look->background, waiting);
    // The attempt number at the end of the event name does not matter for the stage.
    EXPECT_NE(show("invoice_status_attempt_5", "ok")->text.find("ETAP: oczekiwanie na przyjęcie przez KSeF"),
              std::string::npos);
    EXPECT_NE(show("qs_update", "ok")->text.find("ETAP: zapis numeru KSeF do QS"), std::string::npos);
    EXPECT_NE(show("download_upo", "ok")->text.find("ETAP: pobieranie UPO"), std::string::npos);
    EXPECT_NE(show("redeem_access_token", "ok")->text.find("ETAP: uwierzytelnianie i otwieranie sesji KSeF"),
              std::string::npos);
    EXPECT_NE(show("validate", "ok")->text.find("ETAP: przygotowanie i walidacja faktury"), std::string::npos);
    // The background follows the status, not the stage: the same event turns red, yellow or blue.
    // Letter case is ignored, as "Failed" shows, but "warning" must match as a whole word, so
    // "warnings" keeps the ordinary working colour.
    EXPECT_EQ(show("send_invoice", "Failed")->background, error);
    EXPECT_EQ(show("send_invoice", "warning")->background, waiting);
    EXPECT_EQ(show("send_invoice", "warnings")->background, working);
    // Outside the table: nothing changes; a list or a text payload counts as an empty one.
    EXPECT_FALSE(show("monitor_check", "error"));
    EXPECT_EQ(show("company_start", "ok", Record::array({1, 2}))->text,
              "AKTUALNIE PRZETWARZANE: FIRMA: bez nazwy | NIP: — | ETAP: rozpoczynanie obsługi firmy");
    EXPECT_EQ(show("company_start", "ok", "Alfa")->text.find("bez nazwy") != std::string::npos, true);

    // The cycle summary replaces the company and stage with a result of its own. A missing
    // files_processed counts as 0, as in the waiting case below, where the number in brackets is
    // companies_waiting.
    look = show("automation_cycle_done", "ok", {{"files_processed", 4}});
    EXPECT_EQ(look->text, "AKTUALNIE PRZETWARZANE: oczekiwanie | OSTATNI CYKL: zakończony, plików: 4");
    EXPECT_EQ(look->background, done);
    EXPECT_EQ(look->foreground, "#245B22");
    look = show("automation_cycle_done", "waiting", {{"companies_waiting", 2}});
    EXPECT_EQ(look->text, "AKTUALNIE PRZETWARZANE: oczekiwanie | OSTATNI CYKL: oczekuje na ponowienie (2), plików: 0");
    EXPECT_EQ(look->background, waiting);
    EXPECT_EQ(show("automation_cycle_done", "error")->background, error);
    // After the summary the context is gone until the next company.
    EXPECT_EQ(show("send_invoice", "ok")->text,
              "AKTUALNIE PRZETWARZANE: brak aktywnego kontekstu | ETAP: wysyłanie faktury do KSeF");
}

TEST(AutomationLogic, ProgressLineShowsThePayloadAsOneLine) {
    // A null payload adds nothing, and an empty status leaves the bare colon without a trailing
    // space.
    EXPECT_EQ(progress_message("send_invoice", "ok", nullptr), "send_invoice: ok");
    EXPECT_EQ(progress_message("send_invoice", "", nullptr), "send_invoice:");
    // Objects and lists are written as JSON on one line, with keys in the order they were given,
    // Polish letters unescaped and backslashes doubled. A plain text payload is appended without
    // quotes.
    EXPECT_EQ(progress_message("company_start", "started", {{"name", "Zażółć"}, {"n", 1}}),
              R"(company_start: started {"name": "Zażółć", "n": 1})");
    EXPECT_EQ(progress_message("inbox", "ok", {{"path", "C:\\dane\\inbox"}}),
              R"(inbox: ok {"path": "C:\\dane\\inbox"})");
    EXPECT_EQ(progress_message("inbox", "ok", "plik FV_1.xml"), "inbox: ok plik FV_1.xml");
    EXPECT_EQ(progress_message("inbox", "ok", Record::array({1, "a"})), R"(inbox: ok [1, "a"])");
}

TEST(AutomationLogic, TimedStopLengthAndItsAuditRecord) {
    // Zero means the default of 5 minutes; other values are held between 1 and 60, so -3 becomes 1
    // and 90 becomes 60.
    EXPECT_EQ(stop_pause_minutes(0), 5);
    EXPECT_EQ(stop_pause_minutes(90), 60);
    EXPECT_EQ(stop_pause_minutes(-3), 1);
    EXPECT_EQ(stop_pause_minutes(7), 7);

    // USER is set but empty, which counts the same as missing, so the search goes on to USERNAME
    // and finds "jan". The unset COMPUTERNAME leaves the computer field empty.
    test::ScopedEnv logname("LOGNAME", std::nullopt), user("USER", ""), lname("LNAME", std::nullopt),
        username("USERNAME", "jan"), computer("COMPUTERNAME", std::nullopt);
    // The same moment feeds the record and the expected texts, so a second passing during the test
    // cannot make them differ.
    const time::TimePoint now = time::now();
    const Record record = audit_record("STOP_ANULOWANY", now, 5, now + std::chrono::minutes(5));
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    // Comparing vectors checks the order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "date_time", "windows_user", "computer", "pause_minutes",
                                              "automatic_restart_at"}));
    EXPECT_EQ(record["windows_user"], "jan");
    EXPECT_EQ(record["computer"], "");
    EXPECT_EQ(record["pause_minutes"], 5);
    EXPECT_EQ(record["date_time"], time::local_text(now, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_EQ(record["automatic_restart_at"],
              time::local_text(now + std::chrono::minutes(5), "%Y-%m-%dT%H:%M:%S"));

    // None of the four variables: the account's name, never an empty text.
    test::ScopedEnv no_username("USERNAME", std::nullopt);
    // USER still holds its empty text here, so the name has to come from beyond the environment.
    const std::string name = audit_user_name();
    EXPECT_FALSE(name.empty());
}
