// An automation made for a company context works for that company alone: settings changed by
// other work meanwhile reach neither its KSeF login nor its register write-back.
#include <gtest/gtest.h>

#include "sending/automation_test_fixture.hpp"

namespace velk::test {
namespace {

TEST_F(AutomationFixture, SendOfAContextIgnoresSettingsChangedMeanwhile) {
    register_keys({"9301"});
    const CompanyContext ctx = active_company_context();
    automation = std::make_unique<KsefAutomation>(
        ctx, [this](const std::string& n, const std::string& s, const Record& p) { events.push_back({n, s, p}); });
    automation->sleeper = [](double) {};
    automation->auth_poll_interval_seconds = 0;

    // Another company's work changes the process settings meanwhile.
    const std::string elsewhere = (box / "elsewhere" / "QS.DBF").string();
    settings().set("ksef_token", "");
    settings().set("ksef_nip", "");
    settings().set("qs_dbf_path", elsewhere);

    drop("FV_9301.xml", invoice_xml("FV/301/2026"));
    InboxCycleResult cycle = pass();
    ASSERT_EQ(cycle.results.size(), 1u);
    ASSERT_FALSE(cycle.results[0].send_result().is_null()) << cycle.to_json().dump();
    EXPECT_EQ(cycle.results[0].send_result()["automation_status"], "upo_downloaded") << cycle.to_json().dump();
    EXPECT_FALSE(text_of(register_file(), "9301").empty());  // the number reached the register

    auto conn = get_connection();
    auto pending = conn.query_one(
        "SELECT payload FROM ksef_logs WHERE invoice_id = ? AND action = 'qs_dbf_queue' AND status = 'pending'",
        {cycle.results[0].invoice_id});
    ASSERT_TRUE(pending);
    EXPECT_EQ(text_of(parse_json(text_of(*pending, "payload")), "dbf_path"), ctx.register_paths.dbf_path);
    // Nothing of the send went back into the settings.
    EXPECT_EQ(settings().text("ksef_token"), "");
    EXPECT_EQ(settings().text("qs_dbf_path"), elsewhere);
}

}  // namespace
}  // namespace velk::test
