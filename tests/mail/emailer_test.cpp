// E-mail sender against a real SMTP server (aiosmtpd) in plain, STARTTLS and implicit TLS modes.
#include "app/mail/emailer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "support/app_sandbox.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/loopback.hpp"

using velk::EmailConfigError;
using velk::EmailSender;
using velk::SmtpConfig;
using velk::test::SmtpServer;
using velk::test::SmtpServerOptions;
using Mode = velk::test::SmtpServerOptions::Mode;

using velk::test::TrustedCa;

namespace {

// A test CA trusted through SSL_CERT_FILE, as the program finds its CA bundle.
SmtpServerOptions tls_server(const velk::test::TestCa& ca, Mode mode, const velk::test::IssuedCert* cert = nullptr) {
    SmtpServerOptions options;
    options.mode = mode;
    // Without a given certificate, ca issues a fresh loopback one. With one, ca is not used here,
    // so a test can hand in a certificate signed by somebody else.
    const auto issued = cert ? *cert : ca.issue_loopback_server();
    options.cert_pem = issued.cert_pem;
    options.key_pem = issued.key_pem;
    return options;
}

// The server has to be running already, since its port is read here. No user is set, so the
// session has no login until a caller adds one. Callers that need a certificate name other than
// the loopback address replace host afterwards.
SmtpConfig config_for(const SmtpServer& server, bool use_tls, bool use_ssl) {
    SmtpConfig c;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.from = "ksef@velk.test";
    c.use_tls = use_tls;
    c.use_ssl = use_ssl;
    return c;
}

// An event without an "event" key compares as an empty string, so it is skipped instead of raising
// an error.
std::size_t count_events(const SmtpServer& server, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : server.events())
        if (e.value("event", "") == name) ++n;
    return n;
}

// An action that throws nothing gives an empty string. Callers look for a fragment of the message
// or its full text, so a missing error fails those checks too.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Settings, recipients and headers are all checked inside send before a socket is opened. One
// server serves the whole table, and its event list is read once after the loop.
TEST(EmailSender, ConfigErrorsComeInOrderBeforeAnyConnection) {
    SmtpServer server;  // any connection attempt would show in its events
    // Each case starts from a fresh, complete configuration, so its change function introduces the
    // only fault in the settings and nothing carries over from the case before.
    const auto base = [&] {
        SmtpConfig c;
        c.host = "127.0.0.1";
        c.port = server.port();
        c.from = "ksef@velk.test";
        c.use_tls = false;
        return c;
    };
    struct Case {
        const char* name;
        std::function<void(SmtpConfig&)> change;
        std::vector<std::string> to;
        std::string subject;
        std::string expected;
        // Tells which handler below must run: true for EmailConfigError, false for another
        // velk::Error, as used for bad headers and addresses.
        bool config_error;
    };
    // Two cases break two rules at once to pin the order of the checks. With no host and no
    // recipients the expected message is the one about configuration; with a blank recipient and a
    // line break in the subject it is the one about recipients.
    const std::vector<Case> cases = {
        {"no host, no recipients", [](SmtpConfig& c) { c.host = ""; }, {}, "s", velk::EMAIL_NOT_CONFIGURED_MESSAGE, true},
        {"no sender nor user", [](SmtpConfig& c) { c.from = ""; c.user = ""; }, {"a@b.pl"}, "s",
         velk::EMAIL_NOT_CONFIGURED_MESSAGE, true},
        {"blank recipient list", [](SmtpConfig&) {}, {"", "   ", "\t"}, "s", velk::EMAIL_NO_RECIPIENT_MESSAGE, true},
        {"recipients before header check", [](SmtpConfig&) {}, {" "}, "a\nb", velk::EMAIL_NO_RECIPIENT_MESSAGE, true},
        {"line break in subject", [](SmtpConfig&) {}, {"a@b.pl"}, "Faktura\r\nBcc: x@y.pl",
         "Niedozwolony znak końca linii w nagłówku Subject wiadomości e-mail.", false},
        {"line break in recipient", [](SmtpConfig&) {}, {"a@b.pl\nBcc: x@y.pl"}, "s",
         "Niedozwolony znak końca linii w nagłówku To wiadomości e-mail.", false},
        {"line break in sender", [](SmtpConfig& c) { c.from = "a@b.pl\r\nX: y"; }, {"a@b.pl"}, "s",
         "Niedozwolony znak końca linii w nagłówku From wiadomości e-mail.", false},
        {"blank inside an address", [](SmtpConfig&) {}, {"jan kowalski@velk.test"}, "s",
         "Niepoprawny adres e-mail odbiorcy: jan kowalski@velk.test", false},
        {"login without encryption to a remote host",
         [](SmtpConfig& c) {
             // The .invalid domain is reserved and does not resolve. Were the login check made
             // after connecting, a name lookup error would appear here in place of the expected
             // message.
             c.host = "smtp.velk.invalid";
             c.user = std::string("konto");
             c.password = std::string("haslo");
         },
         {"a@b.pl"}, "s",
         velk::EMAIL_PLAIN_LOGIN_MESSAGE, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SmtpConfig c = base();
        tc.change(c);
        // Construction stands outside the try block, so a sender must accept even a faulty
        // configuration and report it only from send.
        EmailSender sender(c);
        try {
            sender.send(tc.to, tc.subject, "body");
            ADD_FAILURE() << "no error";
        } catch (const EmailConfigError& e) {
            // An EmailConfigError ends up in this handler, so the next one sees only the other
            // velk errors. Each handler checks the flag as well as the text, because callers can
            // tell the two kinds apart by type.
            EXPECT_TRUE(tc.config_error);
            EXPECT_EQ(e.what(), tc.expected);
        } catch (const velk::Error& e) {
            EXPECT_FALSE(tc.config_error);
            EXPECT_EQ(e.what(), tc.expected);
        }
    }
    EXPECT_TRUE(server.events().empty());
}

// Port 0 stands for the default 587, and the user name serves as the sender when from is not set.
// A sender counts as configured only with both a host and a sender.
TEST(EmailSender, FieldsFollowTheConfiguration) {
    SmtpConfig c;
    c.host = "smtp.velk.test";
    c.port = 0;
    c.user = "konto@velk.test";
    EmailSender sender(c);
    EXPECT_EQ(sender.port, 587);
    EXPECT_EQ(sender.sender, "konto@velk.test");
    EXPECT_TRUE(sender.configured());
    // The changes to c add up. Here the host is still set but neither user nor from gives a
    // sender; further down from gives one, which leaves the empty host as the only reason for the
    // refusal.
    c.user = "";
    EXPECT_FALSE(EmailSender(c).configured());
    c.host = "";
    c.from = "a@b.pl";
    EXPECT_FALSE(EmailSender(c).configured());
}

TEST(EmailSender, PlainSessionDeliversPolishTextAndEveryRecipient) {
    SmtpServer server;
    SmtpConfig c = config_for(server, false, false);
    c.from = "Biuro Rachunkowe Łódź <biuro@velk.test>";
    // A password without a user must not start a login; the null auth_login and the zero count of
    // auth events below check this.
    c.password = "ignored-without-user";
    EmailSender sender(c);
    // This subject is non-ASCII and too long for one encoded header line, so it has to be encoded
    // and folded. The comparison below shows that the pieces join again without a lost or added
    // blank.
    const std::string subject =
        "Zażółć gęślą jaźń — błąd wysyłki faktury FV/12/2025 do KSeF, środowisko produkcyjne, bardzo długi temat";
    // A line holding a single dot ends the message in SMTP, and a leading dot is doubled on the
    // wire. The two dotted lines show that the sender escapes them: without that, the body would
    // be cut off at the first or lose a dot from the second.
    const std::string body = "Dzień dobry,\nfaktura została odrzucona.\n.\n..kropka na początku\nŁĄCZNIE: 123,45 zł";
    // Three entries become three recipients: the first is trimmed, the empty one is dropped, and
    // the last splits at its comma into two. The comma inside the quoted name does not split.
    sender.send({" pierwszy@velk.test", "", "drugi@velk.test, \"Kowalski, Jan\" <jan@velk.test> "}, subject, body);

    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    const auto& m = mails[0];
    EXPECT_EQ(m.header("Subject"), subject);
    EXPECT_EQ(m.body(), body);
    EXPECT_EQ(m.header("From"), "Biuro Rachunkowe Łódź <biuro@velk.test>");
    // The envelope carries bare addresses, while the From and To headers keep the display names.
    EXPECT_EQ(m.info["mail_from"], "biuro@velk.test");
    EXPECT_EQ(m.info["rcpt_tos"],
              velk::Record::parse(R"(["pierwszy@velk.test","drugi@velk.test","jan@velk.test"])"));
    EXPECT_EQ(m.info["charset"], "utf-8");
    EXPECT_EQ(m.info["content_type"], "text/plain");
    EXPECT_FALSE(m.info["tls"].get<bool>());
    EXPECT_TRUE(m.info["auth_login"].is_null());
    EXPECT_TRUE(m.info["defects"].empty());
    EXPECT_NE(m.header("Date"), "");
    EXPECT_NE(m.header("Message-ID"), "");
    EXPECT_EQ(m.info["header_names"].front(), "From");
    EXPECT_EQ(m.info["header_names"][1], "To");
    EXPECT_EQ(m.info["header_names"][2], "Subject");
    EXPECT_EQ(m.header("To"), "pierwszy@velk.test, drugi@velk.test, \"Kowalski, Jan\" <jan@velk.test>");
    EXPECT_EQ(count_events(server, "auth"), 0u);
    // QUIT is waited for, not counted at once, because the server handles it on its own side and
    // may record it after send has returned.
    EXPECT_TRUE(server.wait_for_events("quit", 1));
}

TEST(EmailSender, TlsModesEncryptAndLogIn) {
    TrustedCa trust;
    struct Case {
        const char* name;
        Mode mode;
        bool use_tls;
        bool use_ssl;
        std::size_t starttls_events;
    };
    // The last column is the number of STARTTLS commands expected. With both flags set use_ssl
    // wins: the connection is encrypted from the first byte, so no upgrade may follow.
    const std::vector<Case> cases = {
        {"STARTTLS", Mode::StartTls, true, false, 1},
        {"implicit TLS, STARTTLS flag ignored", Mode::ImplicitTls, true, true, 0},
        {"implicit TLS alone", Mode::ImplicitTls, false, true, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto options = tls_server(trust.ca, tc.mode);
        options.user = "ksef-konto";
        options.password = "tajne-hasło";
        SmtpServer server(options);
        SmtpConfig c = config_for(server, tc.use_tls, tc.use_ssl);
        // The client compares this name with the certificate, so it has to be one that the
        // loopback certificate covers.
        c.host = "localhost";
        c.user = "ksef-konto";
        c.password = "tajne-hasło";
        // An empty from makes the user name the envelope sender, even though it holds no domain;
        // mail_from is compared with it below.
        c.from = "";
        EmailSender(c).send(std::string("odbiorca@velk.test"), "Test TLS", "Treść");
        const auto mails = server.messages();
        // ASSERT leaves the whole test function, so a failure here also skips the remaining modes.
        // It guards the indexing of mails[0].
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_TRUE(mails[0].info["tls"].get<bool>());
        EXPECT_EQ(mails[0].info["auth_login"], "ksef-konto");
        EXPECT_EQ(mails[0].info["mail_from"], "ksef-konto");
        EXPECT_EQ(count_events(server, "starttls"), tc.starttls_events);
        for (const auto& e : server.events())
            if (e["event"] == "auth") {
                // In STARTTLS mode the session begins in the clear, so this catches a login sent
                // before the upgrade.
                EXPECT_TRUE(e["tls"].get<bool>());
            }
        EXPECT_TRUE(server.wait_for_events("quit", 1));
    }
}

// Each certificate has one fault only. The misnamed one comes from the trusted CA but names
// another host; the untrusted one fits the loopback host but comes from a CA that is not trusted.
// A refusal therefore points to one particular check.
TEST(EmailSender, UntrustedOrMisnamedCertificateIsRefused) {
    TrustedCa trust;
    velk::test::CertSpec wrong_name;
    wrong_name.server = true;
    wrong_name.subject = {{"CN", "mail.velk.invalid"}};
    wrong_name.dns_names = {"mail.velk.invalid"};
    const auto misnamed = trust.ca.issue(wrong_name);
    velk::test::TestCa stranger("Obce CA");
    const auto untrusted = stranger.issue_loopback_server();

    struct Case {
        const char* name;
        Mode mode;
        // Points to the certificates above, which outlive the table and the loop.
        const velk::test::IssuedCert* cert;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"implicit TLS, wrong name", Mode::ImplicitTls, &misnamed, "localhost"},
        {"STARTTLS, wrong name", Mode::StartTls, &misnamed, "127.0.0.1"},
        {"implicit TLS, unknown CA", Mode::ImplicitTls, &untrusted, "localhost"},
        {"STARTTLS, unknown CA", Mode::StartTls, &untrusted, "localhost"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SmtpServer server(tls_server(trust.ca, tc.mode, tc.cert));
        SmtpConfig c = config_for(server, true, tc.mode == Mode::ImplicitTls);
        c.host = tc.host;
        const std::string error = error_of([&] { EmailSender(c).send(std::string("a@velk.test"), "s", "b"); });
        // This is OpenSSL's own wording, expected for a wrong name as well as for an unknown CA.
        // An empty error, meaning that the mail went out, fails here too.
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
        EXPECT_TRUE(server.messages().empty());
        EXPECT_EQ(count_events(server, "auth"), 0u);
    }
}

// Once a connection is up, a failed send must still close the session politely, whichever step
// failed: login, encryption or recipients.
TEST(EmailSender, FailuresAfterConnectingStillEndWithQuit) {
    TrustedCa trust;
    {
        SCOPED_TRACE("wrong password");
        auto options = tls_server(trust.ca, Mode::StartTls);
        options.user = "ksef";
        options.password = "dobre";
        SmtpServer server(options);
        SmtpConfig c = config_for(server, true, false);
        c.host = "localhost";
        c.user = "ksef";
        c.password = "złe";
        const std::string error = error_of([&] { EmailSender(c).send(std::string("a@velk.test"), "s", "b"); });
        EXPECT_NE(error.find("odrzucił logowanie"), std::string::npos) << error;
        EXPECT_TRUE(server.wait_for_events("quit", 1));
        EXPECT_TRUE(server.messages().empty());
    }
    {
        SCOPED_TRACE("STARTTLS not offered");
        // A default server offers no STARTTLS. With use_tls set the sender must give up and not go
        // on in plain text, so no MAIL command may reach the server.
        SmtpServer server;
        const std::string error = error_of(
            [&] { EmailSender(config_for(server, true, false)).send(std::string("a@velk.test"), "s", "b"); });
        EXPECT_EQ(error, "Serwer SMTP nie obsługuje STARTTLS.");
        EXPECT_TRUE(server.wait_for_events("quit", 1));
        EXPECT_EQ(count_events(server, "mail"), 0u);
    }
    {
        SCOPED_TRACE("every recipient refused");
        SmtpServerOptions options;
        // Refusing both addresses leaves nobody to deliver to, which is an error. The next test
        // refuses one of two, and there send succeeds.
        options.refuse_recipients = {"zly@velk.test", "gorszy@velk.test"};
        SmtpServer server(options);
        const std::string error = error_of([&] {
            EmailSender(config_for(server, false, false))
                .send({"zly@velk.test", "gorszy@velk.test"}, "s", "b");
        });
        EXPECT_NE(error.find("odrzucił wszystkich odbiorców"), std::string::npos) << error;
        EXPECT_TRUE(server.wait_for_events("quit", 1));
        EXPECT_TRUE(server.messages().empty());
    }
}

TEST(EmailSender, SomeRecipientsRefusedStillDelivers) {
    SmtpServerOptions options;
    options.refuse_recipients = {"zly@velk.test"};
    SmtpServer server(options);
    // A partial refusal is not reported: an exception from send would fail this test. The envelope
    // keeps only the accepted address.
    EmailSender(config_for(server, false, false)).send({"zly@velk.test", "dobry@velk.test"}, "s", "b");
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].info["rcpt_tos"], velk::Record::parse(R"(["dobry@velk.test"])"));
}

// The exception to the rule in the first test: a login without encryption is refused for a remote
// host but allowed to the loopback address.
TEST(EmailSender, LoginOverPlainLoopbackIsAllowed) {
    SmtpServerOptions options;
    options.user = "lokalny";
    options.password = "";
    SmtpServer server(options);
    SmtpConfig c = config_for(server, false, false);
    c.user = "lokalny";  // empty password is still a login
    EmailSender(c).send(std::string("a@velk.test"), "s", "b");
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].info["auth_login"], "lokalny");
}

TEST(EmailSender, SilentServerTimesOut) {
    velk::test::LoopbackSocket silent(/*listen=*/true);  // connections complete, no greeting ever comes

    SmtpConfig c;
    c.host = "127.0.0.1";
    c.port = silent.port();
    c.from = "a@velk.test";
    c.use_tls = false;
    EmailSender sender(c);
    // The short limit keeps the test quick. The five-second bound below leaves room for a slow
    // machine and still shows that the limit took effect.
    sender.timeout_seconds = 0.3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(sender.send(std::string("b@velk.test"), "s", "b"), velk::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(EmailSender, NothingListeningIsAConnectionError) {
    SmtpConfig c;
    c.host = "127.0.0.1";
    // Port 1 is normally unused, so the connection is refused at once. The system error must
    // surface as OSError, not as a configuration error.
    c.port = 1;
    c.from = "a@velk.test";
    c.use_tls = false;
    EXPECT_THROW(EmailSender(c).send(std::string("b@velk.test"), "s", "b"), velk::OSError);
}

TEST(EmailSender, ReadsTheSmtpSettingsWhenMade) {
    // The sandbox comes first because a default-made sender takes its settings at construction. No
    // sender address is given, so the user name fills that role, and port 0 again becomes 587.
    velk::test::AppSandbox sandbox({{"SMTP_HOST", "smtp.velk.test"},
                                    {"SMTP_PORT", "0"},
                                    {"SMTP_USER", "konto@velk.test"},
                                    {"SMTP_PASSWORD", "hasło"},
                                    {"SMTP_USE_SSL", "true"},
                                    {"SMTP_USE_TLS", "false"}});
    EmailSender sender;
    EXPECT_EQ(sender.host, "smtp.velk.test");
    EXPECT_EQ(sender.port, 587);
    EXPECT_EQ(sender.user, "konto@velk.test");
    EXPECT_EQ(sender.password, "hasło");
    EXPECT_EQ(sender.sender, "konto@velk.test");
    EXPECT_TRUE(sender.use_ssl);
    EXPECT_FALSE(sender.use_tls);
    // The reload leaves only the host set. The second sender therefore shows the defaults:
    // STARTTLS on, implicit TLS off, and not configured for want of a sender, although it has a
    // host.
    sandbox.reload_settings({{"SMTP_HOST", "inny"}});
    EXPECT_EQ(sender.host, "smtp.velk.test");  // a sender keeps what it read
    EmailSender defaults;
    EXPECT_EQ(defaults.port, 587);
    EXPECT_TRUE(defaults.use_tls);
    EXPECT_FALSE(defaults.use_ssl);
    EXPECT_FALSE(defaults.configured());
}
