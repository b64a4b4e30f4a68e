// Company event notices against a real SMTP server and the sandboxed database.
#include "app/companies/company_notifications.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/database/db.hpp"
#include "app/mail/emailer.hpp"
#include "common/crypto.hpp"
#include "support/app_sandbox.hpp"
#include "support/smtp_server.hpp"

using velk::CompanyNotice;
using velk::NotificationSettingsUpdate;
using velk::Record;
using velk::test::AppSandbox;
using velk::test::SmtpServer;

namespace {

// Settings that lead the mailer to the test server. The port is read from the running server, so
// the server must exist before this is called; a test can pass the same map to reload_settings to
// bring mailing back.
std::map<std::string, std::string> smtp_env(const SmtpServer& server) {
    return {{"SMTP_HOST", "127.0.0.1"},
            {"SMTP_PORT", std::to_string(server.port())},
            {"SMTP_FROM", "KSeF VELK <ksef@velk.test>"},
            {"SMTP_USE_TLS", "false"}};
}

// Reads the stored events in the order of their ids, so the last row belongs to the notice
// recorded last. The tests use it to tell a notice that was recorded from one that was turned away
// earlier.
std::vector<Record> event_rows() {
    auto conn = velk::get_connection();
    return conn.query("SELECT * FROM company_notification_events ORDER BY id");
}

// The four switches go in by position, so their order must match NotificationSettingsUpdate; two
// swapped flags would still compile. The default arguments equal the settings of a company that
// has saved none: both error notices on, success and KSeF events off.
Record save(long long company_id, const std::string& email_to, bool validation = true, bool send_error = true,
            bool success = false, bool ksef = false) {
    return velk::save_notification_settings(NotificationSettingsUpdate{company_id, email_to, validation, send_error,
                                                                       success, ksef});
}

// Fills the two texts and leaves the rest at its defaults. Without a company in the notice, the
// active one is used.
CompanyNotice notice(const std::string& subject, const std::string& message) {
    CompanyNotice n;
    n.subject = subject;
    n.message = message;
    return n;
}

// A company with a recipient, all switches on, mailing through the test server.
struct NoticeFixture : ::testing::Test {
    // The order of these members matters: the sandbox's settings need the server's port, and the
    // company needs the sandbox's database. Destruction runs the other way, so the server outlives
    // the sandbox.
    SmtpServer server;
    AppSandbox sandbox{smtp_env(server)};
    Record company = sandbox.add_company("5260250274", {.name = "Biuro Rachunkowe Żuraw sp. z o.o.",
                                                        .environment = "prod"});
    long long company_id = company["id"].get<long long>();
    // The address is saved with blanks around it, and the tests expect it trimmed in answers, in
    // rows and in the mail's recipient list.
    void SetUp() override { save(company_id, "  ksiegowa@velk.test  ", true, true, true, true); }
};

}  // namespace

TEST(CompanyNotificationSettings, DefaultsSaveAndValidation) {
    AppSandbox sandbox;
    const long long id = sandbox.add_company("5260250274")["id"].get<long long>();

    // Nothing has been saved for this company yet, so these are defaults. Comparing the text also
    // pins the key order and the switches as 1 and 0 instead of true and false.
    const Record defaults = velk::get_notification_settings(id);
    EXPECT_EQ(velk::to_compact(defaults),
              R"({"company_id": )" + std::to_string(id) +
                  R"(, "email_to": "", "notify_validation_error": 1, "notify_send_error": 1, "notify_success": 0, "notify_ksef_events": 0})");
    // validation_error is on by default, so it is the missing address that stops this notice. Such
    // a notice leaves no event row, which the check two statements below confirms.
    EXPECT_EQ(velk::send_company_notification("validation_error", notice("s", "m")),
              Record::parse(R"({"sent": false, "reason": "Brak adresu e-mail"})"));
    EXPECT_EQ(velk::send_test_notification(id), Record::parse(R"({"sent": false, "reason": "Brak adresu e-mail"})"));
    EXPECT_TRUE(event_rows().empty());

    try {
        // Text without an @ is refused before anything is stored. The absence of updated_at
        // afterwards is the proof, because a successful save returns that field.
        save(id, " biuro ");
        ADD_FAILURE() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Podaj poprawny adres e-mail odbiorcy.");
    }
    EXPECT_FALSE(velk::get_notification_settings(id).contains("updated_at"));

    // Two recipients may share the field, separated by a comma; the outer blanks go and the text
    // between stays. The flags differ from the defaults in two places, so a save that ignored them
    // would show.
    const Record stored = save(id, " a@velk.test, b@velk.test ", false, true, true, false);
    EXPECT_EQ(stored["email_to"], "a@velk.test, b@velk.test");
    EXPECT_EQ(stored["notify_validation_error"], 0);
    EXPECT_EQ(stored["notify_send_error"], 1);
    EXPECT_EQ(stored["notify_success"], 1);
    EXPECT_EQ(stored["notify_ksef_events"], 0);
    EXPECT_TRUE(stored["updated_at"].is_string());
    // A blank address is accepted, unlike a wrong one: it leaves the company without a recipient.
    EXPECT_EQ(save(id, "   ")["email_to"], "");

    try {
        // No company has this id. The test notice raises an error for it, whereas a missing
        // address is reported in the returned record.
        velk::send_test_notification(id + 100);
        ADD_FAILURE() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Nie znaleziono firmy");
    }
}

TEST(CompanyNotificationSettings, EventKeyAndSwitches) {
    using velk::notifications_detail::event_enabled;
    using velk::notifications_detail::event_key;
    // The key is a hash of the event type, invoice id, invoice number, KSeF number and message,
    // joined by bars. An empty part keeps its place, so values cannot slide into a neighbour's
    // position.
    EXPECT_EQ(event_key("success", 12, "FV/1/2025", "", "M"), velk::crypto::sha256_hex("success|12|FV/1/2025||M"));
    // An invoice id of 0 means none and is written as empty text, not as "0".
    EXPECT_EQ(event_key("success", 0, "", "", "M"), velk::crypto::sha256_hex("success||||M"));
    // A key given by the caller replaces all the other parts, but is hashed as well.
    EXPECT_EQ(event_key("send_error", 3, "A", "K", "M", "moj-klucz"), velk::crypto::sha256_hex("moj-klucz"));
    EXPECT_NE(event_key("send_error", 12, "FV/1/2025", "", "M"), event_key("success", 12, "FV/1/2025", "", "M"));

    const Record settings = Record::parse(
        R"({"notify_validation_error": 1, "notify_send_error": 0, "notify_success": 1})");
    EXPECT_TRUE(event_enabled(settings, "validation_error"));
    EXPECT_FALSE(event_enabled(settings, "send_error"));
    EXPECT_TRUE(event_enabled(settings, "success"));
    EXPECT_FALSE(event_enabled(settings, "ksef_event"));  // absent counts as off
    // An event type that has no switch counts as switched off instead of raising an error.
    EXPECT_FALSE(event_enabled(settings, "cokolwiek"));
}

// Follows one accepted notice through its answer, the mail and the stored row, with a second
// identical call in between that must add neither mail nor row.
TEST_F(NoticeFixture, NoticeIsMailedOnceWithItsBodyAndRecord) {
    CompanyNotice n = notice("KSeF — faktura przyjęta FV/7/2025", "Faktura przyjęta przez KSeF.\nDruga linia.");
    n.invoice_id = 7;
    n.invoice_number = "FV/7/2025";
    n.ksef_number = "5260250274-20250101-ABCDEF-12";
    // The keys are not in alphabetical order on purpose of the check below: mail and payload must
    // show them in the order given here.
    n.extra = Record::parse(R"({"status": 200, "opis": "Przyjęto", "lista": [1, 2]})");

    const Record first = velk::send_company_notification("success", n);
    EXPECT_EQ(velk::to_compact(first),
              R"({"sent": true, "reason": "OK", "to": "ksiegowa@velk.test", "event_type": "success"})");
    // The key of the first notice is already stored as sent, so the second call stops before
    // mailing.
    EXPECT_EQ(velk::send_company_notification("success", n),
              Record::parse(R"({"sent": false, "reason": "Duplikat powiadomienia"})"));

    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].header("Subject"), "KSeF — faktura przyjęta FV/7/2025");
    EXPECT_EQ(mails[0].info["rcpt_tos"], Record::parse(R"(["ksiegowa@velk.test"])"));
    // The company lines come first, with the environment in capitals, then the invoice lines.
    // After a blank line follows the message, and the details end the mail as JSON indented by two
    // spaces.
    EXPECT_EQ(mails[0].body(),
              "Firma: Biuro Rachunkowe Żuraw sp. z o.o.\n"
              "NIP: 5260250274\n"
              "Środowisko: PROD\n"
              "Faktura: FV/7/2025\n"
              "Numer KSeF: 5260250274-20250101-ABCDEF-12\n"
              "\n"
              "Faktura przyjęta przez KSeF.\nDruga linia.\n"
              "\n"
              "Szczegóły:\n"
              "{\n  \"status\": 200,\n  \"opis\": \"Przyjęto\",\n  \"lista\": [\n    1,\n    2\n  ]\n}");

    const auto rows = event_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["company_id"], company_id);
    // The 7 is the invoice id, not the company's; the company is kept in a column of its own.
    EXPECT_EQ(rows[0]["event_key"], velk::notifications_detail::event_key("success", 7, "FV/7/2025",
                                                                          "5260250274-20250101-ABCDEF-12",
                                                                          n.message));
    EXPECT_EQ(rows[0]["event_type"], "success");
    EXPECT_EQ(rows[0]["invoice_id"], 7);
    EXPECT_EQ(rows[0]["status"], "sent");
    EXPECT_EQ(rows[0]["recipient"], "ksiegowa@velk.test");
    // The payload holds the notice in compact JSON, with the outcome of the sending added at the
    // end as send_reason.
    EXPECT_EQ(rows[0]["payload"],
              R"({"subject": "KSeF — faktura przyjęta FV/7/2025", "message": "Faktura przyjęta przez KSeF.\nDruga linia.", )"
              R"("invoice_number": "FV/7/2025", "ksef_number": "5260250274-20250101-ABCDEF-12", )"
              R"("extra": {"status": 200, "opis": "Przyjęto", "lista": [1, 2]}, "send_reason": "OK"})");
}

// Goes through the reasons to send or hold back a notice. Four mails go out in all, and the
// indexes at the end rely on that order.
TEST_F(NoticeFixture, SwitchesAndKeysDecideWhatGoesOut) {
    save(company_id, "ksiegowa@velk.test", true, true, false, false);
    EXPECT_EQ(velk::send_company_notification("success", notice("s", "m"))["reason"], "Powiadomienie wyłączone");
    // An unknown event type gets the same answer as one switched off, and neither leaves a row. A
    // notice held back here can therefore still go out once its switch is on.
    EXPECT_EQ(velk::send_company_notification("nieznany", notice("s", "m"))["reason"], "Powiadomienie wyłączone");
    EXPECT_TRUE(event_rows().empty());

    // Same invoice and message under two event types: two notices.
    CompanyNotice same = notice("Błąd", "Odrzucona");
    same.invoice_id = 5;
    save(company_id, "ksiegowa@velk.test", true, true, true, false);
    EXPECT_TRUE(velk::send_company_notification("send_error", same)["sent"].get<bool>());
    EXPECT_TRUE(velk::send_company_notification("success", same)["sent"].get<bool>());

    // An explicit key makes differing events one.
    CompanyNotice keyed = notice("Pierwszy", "A");
    keyed.event_key = "partia-2025-01";
    EXPECT_TRUE(velk::send_company_notification("validation_error", keyed)["sent"].get<bool>());
    keyed.message = "B";
    // Type and message both differ from the notice just sent, yet the shared explicit key makes
    // this a duplicate.
    EXPECT_EQ(velk::send_company_notification("send_error", keyed)["reason"], "Duplikat powiadomienia");

    // The same event for another company is its own notice; extra given empty adds no details.
    Record other = sandbox.add_company("1234567890", {.make_active = false});
    // The name is cleared in this copy only, not in the database. The "-" in the mail therefore
    // shows that the body is built from the record handed over.
    other["name"] = "";  // a record without a name shows "-"
    save(other["id"].get<long long>(), "inna@velk.test, druga@velk.test");
    CompanyNotice for_other = notice("Pierwszy", "A");
    // The key was already used for the first company. It must not block this notice, so duplicates
    // are looked for within one company.
    for_other.event_key = "partia-2025-01";
    for_other.company = other;
    for_other.extra = Record::object();
    const Record r = velk::send_company_notification("validation_error", for_other);
    EXPECT_EQ(r["to"], "inna@velk.test, druga@velk.test");
    EXPECT_TRUE(r["sent"].get<bool>());

    const auto mails = server.messages();
    // Sent so far: send_error, success and the first keyed notice for one company, then the one
    // for the other company at index 3.
    ASSERT_EQ(mails.size(), 4u);
    EXPECT_EQ(mails[3].info["rcpt_tos"], Record::parse(R"(["inna@velk.test", "druga@velk.test"])"));
    EXPECT_EQ(mails[3].body().find("Szczegóły"), std::string::npos);
    // rfind with position 0 checks that the body starts with this text. The invoice lines are left
    // out entirely when the notice has no numbers.
    EXPECT_EQ(mails[3].body().rfind("Firma: -\nNIP: 1234567890\nŚrodowisko: TEST\n\nA", 0), 0u) << mails[3].body();
    const auto rows = event_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3]["recipient"], "inna@velk.test, druga@velk.test");
    // The payload keeps the empty object even though the mail shows no details section.
    EXPECT_NE(rows[3]["payload"].get<std::string>().find(R"("extra": {})"), std::string::npos);
}

// A failed notice must not block its own retry: only a row with the status sent makes the next
// call a duplicate.
TEST_F(NoticeFixture, FailedNoticeIsRecordedAndTriedAgain) {
    sandbox.reload_settings({});  // SMTP not configured
    CompanyNotice n = notice("Błąd walidacji", "Plik nie przeszedł kontroli FA(3).");
    n.invoice_number = "FV/9/2025";

    const Record failed = velk::send_company_notification("validation_error", n);
    // The recipient is named in the answer although nothing was mailed.
    EXPECT_EQ(velk::to_compact(failed),
              std::string(R"({"sent": false, "reason": ")") + velk::EMAIL_NOT_CONFIGURED_MESSAGE +
                  R"(", "to": "ksiegowa@velk.test", "event_type": "validation_error"})");
    auto rows = event_rows();
    ASSERT_EQ(rows.size(), 1u);
    // Here send_error is the outcome of the mailing, not the event type, which is
    // validation_error.
    EXPECT_EQ(rows[0]["status"], "send_error");
    EXPECT_NE(rows[0]["payload"].get<std::string>().find(std::string(R"("send_reason": ")") +
                                                         velk::EMAIL_NOT_CONFIGURED_MESSAGE),
              std::string::npos);

    // Still failing: tried again, still one row.
    EXPECT_EQ(velk::send_company_notification("validation_error", n)["reason"], velk::EMAIL_NOT_CONFIGURED_MESSAGE);
    // The retry has the same key and reuses the row, so repeated failures do not pile up.
    EXPECT_EQ(event_rows().size(), 1u);

    sandbox.reload_settings(smtp_env(server));
    // With mailing back, the same notice goes through and its row turns from send_error to sent.
    // From then on it counts as a duplicate, and the server has seen one mail in total.
    EXPECT_TRUE(velk::send_company_notification("validation_error", n)["sent"].get<bool>());
    rows = event_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "sent");
    EXPECT_NE(rows[0]["payload"].get<std::string>().find(R"("send_reason": "OK")"), std::string::npos);
    EXPECT_EQ(velk::send_company_notification("validation_error", n)["reason"], "Duplikat powiadomienia");
    EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(NoticeFixture, TestNoticeIsForcedAndNeverStored) {
    // With every switch off an ordinary notice would be held back. The test notice goes out
    // regardless.
    save(company_id, "ksiegowa@velk.test", false, false, false, false);
    // Sent twice with identical content: as no event row is kept, the second one is not taken for
    // a duplicate.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(velk::to_compact(velk::send_test_notification(company_id)),
                  R"({"sent": true, "reason": "OK", "to": "ksiegowa@velk.test", "event_type": "ksef_event"})");
    }
    EXPECT_TRUE(event_rows().empty());
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].header("Subject"), "KSeF VELK — wiadomość testowa");
    EXPECT_EQ(mails[0].body(),
              "Firma: Biuro Rachunkowe Żuraw sp. z o.o.\nNIP: 5260250274\nŚrodowisko: PROD\n\n"
              "Konfiguracja powiadomień e-mail działa. Ta wiadomość została wysłana z panelu KSeF VELK.");
    // The envelope carries the bare address taken out of SMTP_FROM, without the display name.
    EXPECT_EQ(mails[0].info["mail_from"], "ksef@velk.test");
}

// Without a company there are no settings to look up, so this is raised as an error and not
// returned as a reason.
TEST(CompanyNotices, NoCompanyAtAllIsRaised) {
    AppSandbox sandbox;
    try {
        velk::send_company_notification("success", notice("s", "m"));
        ADD_FAILURE() << "no error";
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Brak profilu firmy. Dodaj firmę i token KSeF.");
    }
}
