// The mail area of the real main window under Xvfb: the invoice e-mail dialog sending through a
// real SMTP server on a worker (one message, one recipient, "Wyślij" off while it runs), and the
// support report reaching a loopback HTTPS service server without the secrets planted in the
// invoice's action log and in the note.
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "fakes/fake_service_server.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "app/settings/config.hpp"
#include "support/documents.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/smtp_server.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

class MailWindow : public ::testing::Test {
protected:
    test::SmtpServer smtp;
    test::FakeServiceServer service;
    AppSandbox sandbox{{{"SMTP_HOST", "127.0.0.1"},
                        {"SMTP_PORT", std::to_string(smtp.port())},
                        {"SMTP_FROM", "ksef@velk.test"},
                        {"SMTP_USE_TLS", "false"},
                        {"LICENSE_SERVER_URL", service.base_url()},
                        {"LICENSE_API_KEY", "KLUCZ-API-7"},
                        {"LICENSE_TIMEOUT_SECONDS", "10"}}};
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    std::unique_ptr<InboxGui> window;
    Record company;

    // The support report trusts the HTTP client's default store: the service server's CA comes
    // through SSL_CERT_FILE, as for any server the system does not know.
    std::optional<test::ScopedEnv> trusted;

    void SetUp() override {
        test::write_text(sandbox / "service_ca.pem", service.ca_pem());
        trusted.emplace("SSL_CERT_FILE", (sandbox / "service_ca.pem").string());
        company = sandbox.add_company("5260250274", {.name = "Alfa"});
    }
    void TearDown() override {
        if (window) pump_until(interp, [&] { return !window->invoice_list()._report_busy && !window->mail().sending(); });
    }
    long long add_invoice(const std::string& number, const std::string& status, const std::string& ksef_number,
                          const std::string& email) {
        velk::test::Fa3Invoice f;
        f.number = number;
        f.buyer_email = email;
        const auto xml = velk::test::write_fa3(sandbox / ("xml/" + std::to_string(std::hash<std::string>{}(number)) + ".xml"), f);
        auto conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, ksef_number, "
            "send_environment) VALUES (?, '5260250274', ?, 'waw', ?, ?, ?, 'test')",
            {number, company["id"], xml.string(), status, ksef_number});
        return conn.query_one("SELECT last_insert_rowid() AS id")->value("id", 0LL);
    }
    void open(const std::string& selected) {
        WindowOptions options = test::quiet_window_options(dialogs);
        options.invoice_list.first_refresh_ms = 10;
        options.invoice_list.poll_ms = 10;
        options.invoice_list.refresh_idle_ms = 600000;
        window = std::make_unique<InboxGui>(interp, options);
        ASSERT_TRUE(pump_until(interp, [&] {
            return !window->invoice_list()._report_busy && interp.call({window->invoice_list().tree, "children", ""}) != "";
        }));
        interp.call({window->invoice_list().tree, "selection", "set", selected});
        interp.update();
    }
    void operation(const std::string& label) { interp.call({window->invoice_list().operations_menu, "invoke", label}); }
    void support_button() {
        for (const auto& [text, path] : window->invoice_list().invoice_buttons)
            if (text == "Zgłoszenie do VELK") interp.call({path, "invoke"});
    }
    std::string var(const std::string& widget) {
        return interp.call({"set", interp.call({widget, "cget", "-textvariable"})});
    }
    void set_var(const std::string& widget, const std::string& value) {
        interp.call({"set", interp.call({widget, "cget", "-textvariable"}), value});
    }
    std::string pane() {
        window->context().log_pane._drain_log_queue();
        return interp.call({window->context().log_pane.log, "get", "1.0", "end"});
    }
    std::vector<Record> email_log(long long id) {
        return get_connection().query("SELECT status, payload FROM ksef_logs WHERE invoice_id = ? AND action = 'customer_email' ORDER BY id",
                                      {id});
    }
    void screenshot(const std::string& name) { test::screenshot(interp, name); }
    // Presses "Zgłoszenie do VELK" (the note and the question answered by `d`), waits for the
    // report's worker and its answer box, and returns the body the service server received
    // (printed with VELK_PRINT_SUPPORT_REPORT).
    std::string send_report(tk::ScriptedDialogs& d, const std::string& ticket) {
        support_button();
        EXPECT_TRUE(pump_until(interp, [&] { return window->mail().reports_running() == 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(d.calls.size(), 3u);
        if (d.calls.size() == 3) {
            EXPECT_EQ(d.calls[2].text, "Zgłoszenie wysłano poprawnie.\nNumer: " + ticket);
        }
        const auto requests = service.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty()) return {};
        RecordProperty("support_report_body", requests[0].body);
        if (std::getenv("VELK_PRINT_SUPPORT_REPORT"))
            std::printf("support report body as received:\n%s\n", requests[0].body.c_str());
        return requests[0].body;
    }
    // As the company window's form stores it: the stored profile, with the token given.
    void store_token(const Record& c, const std::string& token) {
        SaveCompanyOptions o;
        o.company_id = c["id"].get<long long>();
        o.name = c["name"].get<std::string>();
        o.nip = c["nip"].get<std::string>();
        o.environment = c["environment"].get<std::string>();
        o.talveron_dir = c["talveron_dir"].is_string() ? c["talveron_dir"].get<std::string>() : "";
        o.token = token;
        o.ensure_dirs = false;
        save_company(o);
        ASSERT_EQ(company_token(get_company(o.company_id.value())), token);
    }
};

// Scripted boxes, but the note is typed into the real prompt window: once it stands, the note
// goes into its field, the screen is photographed, and its "OK" is pressed.
class TypedNoteDialogs : public tk::ScriptedDialogs {
public:
    TypedNoteDialogs(tk::Interp& interp, std::string note, std::string shot)
        : interp_(interp), note_(std::move(note)), shot_(std::move(shot)) {}
    std::string prompt_title, prompt_text;

    std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                          const std::string& initial) override {
        calls.push_back({"string", title, prompt});
        const std::string type = interp_.command("type_note", [this](const tk::CommandArgs&) {
            const std::string top =
                interp_.call({"lsearch", "-inline", "-glob", interp_.call({"winfo", "children", "."}), ".velk_prompt*"});
            if (top.empty()) return;
            prompt_title = interp_.call({"wm", "title", top});
            prompt_text = interp_.call({top + ".l", "cget", "-text"});
            interp_.call({top + ".e", "insert", "end", note_});
            test::screenshot(interp_, shot_);
            interp_.call({top + ".b.ok", "invoke"});
        });
        interp_.call({"after", "300", type});
        return tk::TkDialogs(interp_).ask_string(title, prompt, initial);
    }

private:
    tk::Interp& interp_;
    std::string note_, shot_;
};

}  // namespace

TEST_F(MailWindow, InvoiceEmailGoesToExactlyOneRecipientOnAWorker) {
    const long long id = add_invoice("FV/5/2026", "accepted", "5260250274-20260202-0200A0D6723E-C2", " kupiec@nabywca.pl ");
    open(std::to_string(id));
    interp.call({"wm", "geometry", ".", "1024x768+0+0"});
    operation("Wyślij do kontrahenta");
    MailArea& mail = window->mail();
    const std::string dialog = mail.email_dialog();
    ASSERT_FALSE(dialog.empty()) << (dialogs.calls.empty() ? "" : dialogs.calls[0].text);
    const auto& w = mail.email_widgets();
    EXPECT_EQ(interp.call({"wm", "title", dialog}), "Wyślij fakturę do kontrahenta — FV/5/2026");
    EXPECT_EQ(var(w.recipient), "kupiec@nabywca.pl");
    EXPECT_EQ(var(w.subject), "Faktura FV/5/2026");
    EXPECT_EQ(interp.call({w.hint, "cget", "-text"}), "Adres odczytany z Podmiot2/Email w XML. Można go zmienić przed wysłaniem.");
    EXPECT_EQ(interp.call({w.body, "get", "1.0", "end-1c"}),
              "Dzień dobry,\n\nw załączniku przesyłamy fakturę FV/5/2026.\nNumer KSeF: 5260250274-20260202-0200A0D6723E-C2.\n\nPozdrawiamy");
    EXPECT_FALSE(w.upo_hint.empty());
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(interp.call({"grab", "current"}), dialog);
    screenshot("email_dialog");

    // Two addresses (as an invoice's own Email may hold them) or a header smuggled in: refused
    // before anything is sent or logged.
    for (const std::string bad : {"kupiec@nabywca.pl, ofiara@x.pl", "kupiec@nabywca.pl\nBcc: ofiara@x.pl", "kupiec @nabywca.pl"}) {
        dialogs.calls.clear();
        set_var(w.recipient, bad);
        mail.do_send();
        ASSERT_EQ(dialogs.calls.size(), 1u) << bad;
        EXPECT_EQ(dialogs.calls[0].kind, "error");
        EXPECT_EQ(dialogs.calls[0].parent, dialog);
        EXPECT_FALSE(mail.sending());
    }
    EXPECT_TRUE(email_log(id).empty());

    // Sent: the invoice PDF and its XML; "Wyślij" off until the exchange ends, a second press
    // sends nothing.
    set_var(w.recipient, "  kupiec@nabywca.pl ");
    interp.call({"set", interp.call({w.attachments[1], "cget", "-variable"}), "1"});
    dialogs.calls.clear();
    interp.call({w.send, "invoke"});
    ASSERT_TRUE(mail.sending());
    EXPECT_EQ(interp.call({w.send, "cget", "-state"}), "disabled");
    mail.do_send();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "Poprzednia wiadomość jest jeszcze wysyłana.");
    ASSERT_TRUE(pump_until(interp, [&] { return !mail.sending(); }, std::chrono::seconds(60)));
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].text, "Wiadomość została wysłana.\n\nDo: kupiec@nabywca.pl\nZałączniki: 2");
    EXPECT_TRUE(mail.email_dialog().empty());
    EXPECT_EQ(interp.call({"winfo", "exists", dialog}), "0");

    const auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].info.at("rcpt_tos"), Record::array({"kupiec@nabywca.pl"}));
    EXPECT_EQ(messages[0].header("To"), "kupiec@nabywca.pl");
    EXPECT_EQ(messages[0].header("Subject"), "Faktura FV/5/2026");
    EXPECT_NE(messages[0].raw.find("multipart/mixed"), std::string::npos);
    std::size_t parts = 0;
    for (std::size_t at = 0; (at = messages[0].raw.find("Content-Disposition: attachment", at)) != std::string::npos; ++at) ++parts;
    EXPECT_EQ(parts, 2u);
    EXPECT_NE(messages[0].raw.find("application/pdf"), std::string::npos);
    EXPECT_NE(messages[0].raw.find("application/xml"), std::string::npos);
    const auto logged = email_log(id);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["status"], "sent");
    EXPECT_EQ(parse_json(text_of(logged[0], "payload"))["to"], "kupiec@nabywca.pl");
    EXPECT_NE(pane().find("Faktura FV/5/2026 wysłana do kontrahenta: kupiec@nabywca.pl"), std::string::npos);
}

// A dialog opened again while an earlier dialog's send still runs waits with "Wyślij" off, and
// may send once that send ends; the earlier send's outcome stands over the dialog open now.
TEST_F(MailWindow, DialogReopenedDuringAnEarlierSendCanSendWhenItEnds) {
    const long long id = add_invoice("FV/6/2026", "accepted", "5260250274-20260202-0200A0D6723E-C2", "kupiec@nabywca.pl");
    open(std::to_string(id));
    MailArea& mail = window->mail();
    // The first send talks to a server that accepts the connection and never answers.
    std::optional<test::LoopbackSocket> silent;
    silent.emplace(true);
    settings().set("smtp_port", static_cast<long long>(silent->port()));
    operation("Wyślij do kontrahenta");
    const std::string first = mail.email_dialog();
    ASSERT_FALSE(first.empty());
    interp.call({mail.email_widgets().send, "invoke"});
    ASSERT_TRUE(mail.sending());
    interp.call({mail.email_widgets().cancel, "invoke"});
    EXPECT_TRUE(mail.email_dialog().empty());

    operation("Wyślij do kontrahenta");
    const std::string second = mail.email_dialog();
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first);
    const std::string send = mail.email_widgets().send;
    EXPECT_EQ(interp.call({send, "cget", "-state"}), "disabled");

    // The silent server goes: the first send fails, and the open dialog may send.
    dialogs.calls.clear();
    silent.reset();
    ASSERT_TRUE(pump_until(interp, [&] { return !mail.sending(); }, std::chrono::seconds(60)));
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text.rfind("Nie udało się wysłać wiadomości:\n", 0), 0u) << dialogs.calls[0].text;
    EXPECT_EQ(dialogs.calls[0].parent, second);
    EXPECT_EQ(mail.email_dialog(), second);
    EXPECT_EQ(interp.call({send, "cget", "-state"}), "normal");

    settings().set("smtp_port", static_cast<long long>(smtp.port()));
    interp.call({send, "invoke"});
    ASSERT_TRUE(pump_until(interp, [&] { return !mail.sending(); }, std::chrono::seconds(60)));
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(dialogs.calls.back().text, "Wiadomość została wysłana.\n\nDo: kupiec@nabywca.pl\nZałączniki: 1");
    EXPECT_EQ(dialogs.calls.back().parent, second);
    EXPECT_TRUE(mail.email_dialog().empty());
}

TEST_F(MailWindow, UnacceptedInvoiceAsksFirstAndAFailedSendKeepsTheDialog) {
    const long long id = add_invoice("", "sent", "", "");
    open(std::to_string(id));
    operation("Wyślij do kontrahenta");
    MailArea& mail = window->mail();
    const auto& w = mail.email_widgets();
    ASSERT_FALSE(mail.email_dialog().empty());
    EXPECT_EQ(interp.call({"wm", "title", mail.email_dialog()}), "Wyślij fakturę do kontrahenta — " + std::to_string(id));
    EXPECT_EQ(var(w.recipient), "");
    EXPECT_EQ(interp.call({w.hint, "cget", "-text"}), "W XML nie znaleziono Podmiot2/Email — wpisz adres ręcznie.");

    // "No" to the question: nothing checked, nothing sent. "Yes": then the address is checked.
    dialogs.yes_no_answers = {false, true};
    mail.do_send();
    mail.do_send();
    ASSERT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(dialogs.calls[0].text, "Ta faktura nie ma jeszcze potwierdzonego przyjęcia przez KSeF.\n\nCzy mimo to wysłać ją do kontrahenta?");
    EXPECT_EQ(dialogs.calls[2].text, "Podaj poprawny adres e-mail kontrahenta.");

    // UPO PDF ticked without a UPO: the engine's refusal, an "error" entry, the dialog stays with
    // what was entered.
    set_var(w.recipient, "kupiec@nabywca.pl");
    set_var(w.subject, "Moja faktura");
    interp.call({"set", interp.call({w.attachments[2], "cget", "-variable"}), "1"});
    dialogs.calls.clear();
    dialogs.yes_no_answers = {true};
    mail.do_send();
    ASSERT_TRUE(pump_until(interp, [&] { return !mail.sending(); }, std::chrono::seconds(60)));
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].text, "Nie udało się wysłać wiadomości:\nWybrano UPO PDF, ale faktura nie ma pobranego pliku UPO.");
    EXPECT_FALSE(mail.email_dialog().empty());
    EXPECT_EQ(var(w.subject), "Moja faktura");
    EXPECT_EQ(interp.call({w.send, "cget", "-state"}), "normal");
    const auto logged = email_log(id);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["status"], "error");
    EXPECT_TRUE(smtp.messages().empty());
    interp.call({w.cancel, "invoke"});
    EXPECT_TRUE(mail.email_dialog().empty());
}

// Shapes that a chain of value patterns once let through: a credential taken for a scheme word,
// values that begin or go on with punctuation, brackets closed and followed by more, an object
// closed on a later line, and credentials after a scheme word of any kind.
const char* const kPlantedShapes[] = {
    "Authorization: SEKRET-A1\nContent-Type: application/json",
    "Authorization: SEKRET-A2\r\nHost: ksef",
    "Authorization: SEKRET-A3 odrzucony",
    "password=,SEKRET-V1",
    "haslo=Ala,SEKRET-V2",
    "password=abc\"SEKRET-V3",
    "password=[a]SEKRET-V4",
    "password={ab}}SEKRET-V5",
    "password = [x] [SEKRET-V6]",
    "password={\n\"v\": \"SEKRET-V7\"\n}",
    "Authorization=Bearer SEKRET-S1",
    "token=Bearer SEKRET-S2",
    "Authorization: ApiKey \"SEKRET-S3\"",
    "authorization: ApiKey abc,SEKRET-S4",
    "Authorization: Digest username=\"u\", response=\"SEKRET-S5\"",
};

TEST_F(MailWindow, SupportReportCarriesNoPlantedSecret) {
    const long long id = add_invoice("FV/9/2026", "error", "", "");
    // The note holds every shape, each followed by a line that must stay readable.
    std::string note = "  Nie idzie. hasło=SEKRET-NOTE-7\n";
    for (std::size_t i = 0; i < std::size(kPlantedShapes); ++i)
        note += std::string(kPlantedShapes[i]) + "\nwidoczne-" + std::to_string(i) + "\n";
    note += "koniec notatki";
    {
        auto conn = get_connection();
        conn.execute("UPDATE invoices SET error_message = ? WHERE id = ?",
                     {"KSeF odrzucił: Authorization: Bearer SEKRET-BEARER-1", id});
        std::vector<std::string> payloads = {
            R"({"referenceNumber": "20260202-SE-1", "authenticationToken": {"token": "SEKRET-TOKEN-2"}, "xml_content": "<Faktura>SEKRET-XML-3</Faktura>"})",
            R"({"certificatePem": "SEKRET-CERT-4", "details": [{"accessToken": "SEKRET-ACCESS-5", "code": 21405}]})",
            "token=SEKRET-PLAIN-6 po odpowiedzi",
            R"(password={"x": "SEKRET-JSON-8"} dalej)",
            "Authorization: ApiKey SEKRET-APIKEY-11",
            "Authorization: DPoP SEKRET-DPOP-12",
        };
        // Every shape as a log entry of its own, each with a line that must stay readable.
        for (std::size_t i = 0; i < std::size(kPlantedShapes); ++i)
            payloads.push_back(std::string(kPlantedShapes[i]) + "\nw-logu-" + std::to_string(i));
        // Values that open a bracket or brace and never close hide the rest of the log: last.
        payloads.push_back("password=[SEKRET-BRACKET-9");
        payloads.push_back(R"(haslo: {"SEKRET-BRACE-10)");
        for (const auto& payload : payloads)
            conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'invoice_send', 'error', ?)",
                         {id, payload});
    }
    service.set_report_answer({{"ticket_number", "VELK-77"}});
    open(std::to_string(id));
    dialogs.text_answers = {note};
    dialogs.yes_no_answers = {true};
    support_button();
    MailArea& mail = window->mail();
    ASSERT_TRUE(pump_until(interp, [&] { return mail.reports_running() == 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(dialogs.calls[2].text, "Zgłoszenie wysłano poprawnie.\nNumer: VELK-77");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-license-api-key"), "KLUCZ-API-7");
    // The body as the service server received it, for whoever reads the test's XML output.
    RecordProperty("support_report_body", requests[0].body);
    EXPECT_EQ(requests[0].body.find("SEKRET"), std::string::npos) << requests[0].body;
    const Record report = service.reports().at(0);
    EXPECT_EQ(report["invoice_id"], id);
    EXPECT_EQ(report["branch_code"], "waw");
    EXPECT_EQ(report["nip"], "5260250274");
    const std::string log = text_of(report, "log_text"), sent_note = text_of(report, "user_note");
    EXPECT_NE(log.find("20260202-SE-1"), std::string::npos);
    EXPECT_NE(log.find("Authorization: ApiKey [UKRYTO]"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: [UKRYTO]\nContent-Type: application/json"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: [UKRYTO]\r\nHost: ksef"), std::string::npos) << log;
    EXPECT_NE(sent_note.find("Nie idzie."), std::string::npos);
    for (std::size_t i = 0; i < std::size(kPlantedShapes); ++i) {
        EXPECT_NE(sent_note.find("\nwidoczne-" + std::to_string(i) + "\n"), std::string::npos) << i << ": " << sent_note;
        EXPECT_NE(log.find("\nw-logu-" + std::to_string(i)), std::string::npos) << i << ": " << log;
    }

    // A refusal shows the client's text; a window closed while a report is on its way ends
    // cleanly and shows nothing.
    service.script({.path = "/api/v1/support/reports", .status = 403, .body = R"({"detail": "Zły klucz"})"});
    dialogs.calls.clear();
    dialogs.text_answers = {std::string("")};
    dialogs.yes_no_answers = {true};
    support_button();
    ASSERT_TRUE(pump_until(interp, [&] { return mail.reports_running() == 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(dialogs.calls[2].text, "Nie udało się wysłać zgłoszenia:\nSerwer zgłoszeń: Zły klucz");

    service.script({.path = "/api/v1/support/reports", .delay_ms = 1500});
    dialogs.calls.clear();
    dialogs.text_answers = {std::string("")};
    dialogs.yes_no_answers = {true};
    support_button();
    EXPECT_EQ(mail.reports_running(), 1);
    window.reset();
    ASSERT_TRUE(test::eventually([&] { return service.requests().size() == 3; }, std::chrono::seconds(30)));
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_EQ(dialogs.calls.size(), 2u);  // the note and the question; no answer box after the window went
}

// The shapes a user writes in the note, each holding a planted value on its line, the next line or
// over two lines, followed by a line that must stay readable; beside them the company's real
// KSeF token (stored as the company window stores it) and the SMTP password of the settings,
// pasted with no key word around them.
const char* const kUserShapes[] = {
    "Moje hasło:\nSEKRET-U1",
    "KSEF_TOKEN=\nSEKRET-U2",
    "password=\rSEKRET-U3",
    "\"password\":\n    \"SEKRET-U4\",",
    "Authorization: Bearer\nSEKRET-U5",
    "Token KSeF: SEKRET-U6",
    "token KSeF = SEKRET-U7",
    "Hasło do poczty: SEKRET-U8",
    "hasło SMTP: SEKRET-U9",
    "klucz API: SEKRET-U10",
    "Klucz licencyjny: SEKRET-U11",
    "Authorization Basic SEKRET-U12",
    "password\uFF1ASEKRET-U13",
    "password\u00A0= SEKRET-U14",
    "password\\u003aSEKRET-U15",
    "log: {\"has\\u0142o\": \"SEKRET-U16\"}",
    "SECRETKEY=SEKRET-U17",
    "HASŁOSMTP=SEKRET-U18",
    "passwords=SEKRET-U19",
    "passwd=SEKRET-U20 pwd=SEKRET-U21",
    "passphrase=SEKRET-U22",
    "credentials=SEKRET-U23",
    "SMTP_PASSWORD=\"a b\nSEKRET-U24\"",
    "password=\"abc\nSEKRET-U25\"",
    "password: |\n  SEKRET-U26",
    "[{\"name\": \"KSEF_TOKEN\", \"value\": \"SEKRET-U27\"}]",
    "[\"password\", \"SEKRET-U28\"]",
    "{\"headers\": [[\"Authorization\", \"SEKRET-U29\"]]}",
    "serwer smtps://jan:SEKRET-U30@poczta.example:465",
    "proxy socks5://jan:SEKRET-U31@127.0.0.1:1080",
};

TEST_F(MailWindow, SupportReportHidesHeldSecretsAndTheShapesUsersWrite) {
    const std::string reference = "20261219-EC-2F1A9B7C3D-5E", secret_part = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const std::string token = reference + "|nip-5260250274|" + secret_part;
    const std::string smtp_password = "Poczta!Hasło-2026";
    store_token(company, token);
    if (HasFatalFailure()) return;
    settings().set("smtp_password", smtp_password);
    const long long id = add_invoice("FV/10/2026", "error", "", "");
    get_connection().execute(
        "INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'invoice_send', 'error', ?)",
        {id, "logowanie nieudane dla " + token + "\npoczta: " + smtp_password});
    std::string note = "Wklejam z programu " + token + " oraz " + smtp_password + " i " + secret_part + "\n";
    for (std::size_t i = 0; i < std::size(kUserShapes); ++i)
        note += std::string(kUserShapes[i]) + "\nwidoczne-" + std::to_string(i) + "\n";
    note += "koniec notatki";
    service.set_report_answer({{"ticket_number", "VELK-78"}});
    open(std::to_string(id));
    dialogs.text_answers = {note};
    dialogs.yes_no_answers = {true};
    const std::string body = send_report(dialogs, "VELK-78");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find("SEKRET"), std::string::npos) << body;
    for (const std::string& held : {token, secret_part, reference, smtp_password, std::string("Poczta!Has\\u0142o-2026")})
        EXPECT_EQ(body.find(held), std::string::npos) << held << " in " << body;
    const Record report = service.reports().at(0);
    const std::string sent_note = text_of(report, "user_note");
    EXPECT_NE(sent_note.find("Wklejam z programu [UKRYTO] oraz [UKRYTO] i [UKRYTO]\n"), std::string::npos) << sent_note;
    for (std::size_t i = 0; i < std::size(kUserShapes); ++i)
        EXPECT_NE(sent_note.find("\nwidoczne-" + std::to_string(i) + "\n"), std::string::npos) << i << ": " << sent_note;
    EXPECT_NE(text_of(report, "log_text").find("logowanie nieudane dla [UKRYTO]"), std::string::npos)
        << text_of(report, "log_text");
}

// The key file removed before the program starts: the company's token can no longer be read, so
// it cannot be looked for; pasted whole, by its first half, in upper case, beside a second
// company's token, none of it leaves, nor does the log that holds it. The note is typed into
// the real prompt of "Zgłoszenie do VELK".
TEST_F(MailWindow, SupportReportWithTheKeyFileRemovedSendsNoFreeText) {
    const std::string secret_part = "9a8b7c6d5e4f30211203f4e5d6c7b8a9";
    const std::string token = "20261219-EC-4B2C9D1E7F-3A|nip-5260250274|" + secret_part;
    const std::string other = "20261219-EC-7E6D5C4B3A-1F|nip-5260001246|0123456789abcdef0123456789abcdef";
    store_token(company, token);
    store_token(sandbox.add_company("5260001246", {.name = "Beta", .make_active = false}), other);
    if (HasFatalFailure()) return;
    const long long id = add_invoice("FV/11/2026", "error", "", "");
    get_connection().execute(
        "INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, 'auth_token', 'error', ?)",
        {id, "{\"detail\": \"Token odrzucony\", \"ksef_token\": \"" + token + "\"}"});
    std::filesystem::remove(sandbox / key_path());

    const std::string note = "Nie działa wysyłka, wklejam to co mam w programie " + token + " a tu połowa " +
                             token.substr(0, token.size() / 2) + " oraz wielkimi " + text::to_upper_ascii(token) +
                             " i token drugiej firmy " + other;
    TypedNoteDialogs typed(interp, note, "support_report_prompt");
    typed.yes_no_answers = {true};
    service.set_report_answer({{"ticket_number", "VELK-79"}});
    WindowOptions options = test::quiet_window_options(typed);
    options.invoice_list.first_refresh_ms = 10;
    options.invoice_list.poll_ms = 10;
    options.invoice_list.refresh_idle_ms = 600000;
    window = std::make_unique<InboxGui>(interp, options);
    interp.call({"wm", "geometry", ".", "1024x768+0+0"});
    ASSERT_TRUE(pump_until(interp, [&] {
        return !window->invoice_list()._report_busy && interp.call({window->invoice_list().tree, "children", ""}) != "";
    }));
    interp.call({window->invoice_list().tree, "selection", "set", std::to_string(id)});
    interp.update();
    const std::string body = send_report(typed, "VELK-79");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(typed.prompt_title, "Zgłoszenie do VELK");
    for (const std::string& part : {secret_part, text::to_upper_ascii(secret_part), token.substr(0, token.size() / 2),
                                    other.substr(other.rfind('|') + 1), std::string("4B2C9D1E7F"), std::string("7E6D5C4B3A")})
        EXPECT_EQ(body.find(part), std::string::npos) << part << " in " << body;
    const Record report = service.reports().at(0);
    EXPECT_EQ(report["log_text"], "[UKRYTO]");
    EXPECT_EQ(report["user_note"], "[UKRYTO]");
    EXPECT_EQ(report["error_message"], "[UKRYTO]");
    EXPECT_EQ(report["nip"], "5260250274");
    EXPECT_EQ(report["invoice_number"], "FV/11/2026");
}
