// The invoice e-mail with its documents, against a real SMTP server (aiosmtpd) with STARTTLS.
#include "app/documents/email_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/documents/reporting.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/app_sandbox.hpp"
#include "support/documents.hpp"
#include "support/error_message.hpp"
#include "support/scoped_env.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

using velk::Record;
using velk::test::AppSandbox;
using velk::test::Fa3Invoice;
using velk::test::SmtpServer;
using velk::test::SmtpServerOptions;
using velk::test::TempDir;
using velk::test::message_of;
using velk::test::write_text;

using velk::test::TrustedCa;

namespace {

// The server certificate is issued by the CA passed in, so a client accepts it only if it trusts
// that same CA. The user and password repeat the literals in smtp_env, and the two functions have
// to change together or the login in the STARTTLS test fails.
SmtpServerOptions starttls(const velk::test::TestCa& ca) {
    SmtpServerOptions o;
    o.mode = SmtpServerOptions::Mode::StartTls;
    const auto cert = ca.issue_loopback_server();
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    o.user = "konto";
    // A Polish letter in the password makes the login carry bytes outside ASCII.
    o.password = "hasło";
    return o;
}

// The port is read from a server that already exists, so a test creates the server first and the
// sandbox that takes these settings after it.
std::map<std::string, std::string> smtp_env(const SmtpServer& server) {
    return {{"SMTP_HOST", "127.0.0.1"},       {"SMTP_PORT", std::to_string(server.port())},
            {"SMTP_FROM", "KSeF VELK <ksef@velk.test>"}, {"SMTP_USER", "konto"},
            {"SMTP_PASSWORD", "hasło"},       {"SMTP_USE_TLS", "true"}};
}

// The message as Python's e-mail parser reads it: body text and every attachment written out.
Record parse_message(const std::string& raw, const std::filesystem::path& dir) {
    // The message goes through a file because the script takes two paths as arguments: the message
    // to read and the folder for its parts.
    write_text(dir / "msg.eml", raw);
    // Each attachment is saved as part0, part1 and so on, so the name inside the e-mail never
    // becomes a path on disk; it is reported separately as filename. The hash covers the decoded
    // bytes, which makes it comparable with the file that was attached. ensure_ascii=False leaves
    // Polish letters as they are, and a message without a plain text body gives a null body.
    static const char* script = R"PY(
import email, email.policy, hashlib, json, os, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
parts = []
for i, p in enumerate(m.iter_attachments()):
    data = p.get_payload(decode=True)
    path = os.path.join(sys.argv[2], 'part%d' % i)
    open(path, 'wb').write(data)
    parts.append({'filename': p.get_filename(), 'type': p.get_content_type(),
                  'sha256': hashlib.sha256(data).hexdigest(), 'file': path})
body = m.get_body(preferencelist=('plain',))
print(json.dumps({'subject': str(m['Subject']), 'to': str(m['To']), 'date': m['Date'] is not None,
                  'message_id': m['Message-ID'] is not None, 'body': body.get_content() if body else None,
                  'parts': parts, 'defects': [type(d).__name__ for d in m.defects]}, ensure_ascii=False))
)PY";
    // With -c Python puts "-c" itself in sys.argv[0], so the message path arrives as sys.argv[1]
    // and the folder as sys.argv[2].
    return velk::parse_json(velk::test::run_tool({"/usr/bin/python3", "-c", script, (dir / "msg.eml").string(),
                                                  dir.string()}));
}

// The hex form matches what hexdigest() prints in the script of parse_message, so the two can be
// compared as strings.
std::string file_sha(const std::filesystem::path& path) { return velk::crypto::sha256_hex(velk::fs::read_file(path)); }

// The XML is really written to disk, while the record itself is built in memory. An empty upo_path
// stands for an invoice without a UPO, and tests that need one fill it in afterwards.
Record invoice_record(const std::filesystem::path& root, const std::string& number, long long id,
                      const Fa3Invoice& f) {
    // The file is named after the id and not the number, since a number such as FV/12/2026
    // contains slashes. Id 17 gives invoices/inv17.xml; two records with one id under the same
    // root would overwrite each other's XML.
    const auto xml = root / "invoices" / ("inv" + std::to_string(id) + ".xml");
    write_text(xml, velk::test::fa3_xml(f));
    return Record{{"id", id}, {"invoice_number", number}, {"xml_path", xml.string()}, {"upo_path", ""},
                  {"status", "validated"}, {"send_environment", "test"}};
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // With an error code, a missing folder gives an end iterator instead of an exception, so the
    // loop body never runs and the list stays empty.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before a test compares
    // them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// An event without an "event" key is read as an empty string and is not counted, instead of
// throwing.
std::size_t count_events(const SmtpServer& server, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : server.events())
        if (e.value("event", "") == name) ++n;
    return n;
}

}  // namespace

// One message is checked from both ends: first the result handed to the caller, then what the
// server received, read back by a separate e-mail parser and by PDF tools.
TEST(InvoiceEmail, SendsTheChosenDocumentsInOrderOverStartTls) {
    // The order of these three matters: the server certificate comes from this CA, and the sandbox
    // settings need the server's port.
    TrustedCa trust;
    SmtpServer server(starttls(trust.ca));
    AppSandbox box(smtp_env(server));
    Fa3Invoice f;
    f.buyer_email = "biuro@nabywca.pl";
    Record invoice = invoice_record(box.root(), "FV/12/2026", 17, f);
    // The space and the Polish letters in the file name check that an attachment name outside
    // ASCII survives its encoding in the header.
    const auto upo = box.root() / "upo" / "UPO żółw.json";
    // The record has no ksef_number, so the number looked for in the invoice PDF further down can
    // come only from this file.
    write_text(upo, R"({"ksefNumber": "5260250274-20260202-0102030405-AB", "status": "ok"})");
    invoice["upo_path"] = upo.string();

    velk::InvoiceEmailOptions o;
    o.body = "Dzień dobry,\nw załączeniu faktura.";
    // include_pdf is not set here, yet the invoice PDF is expected first in the list: it is on by
    // default, and these three flags add to it.
    o.include_xml = o.include_upo_pdf = o.include_upo_xml = true;
    // The spaces around the address are deliberate; both the result and the envelope recipient are
    // expected without them.
    const auto result = velk::send_invoice_email_custom(invoice, "  biuro@nabywca.pl ", o);

    EXPECT_EQ(result.sent_to, "biuro@nabywca.pl");
    // No subject was given in the options, so it is made from the invoice number.
    EXPECT_EQ(result.subject, "Faktura FV/12/2026");
    // Stored files by their paths; the PDFs, made for this message alone, by their names.
    EXPECT_EQ(result.attachments, (std::vector<std::string>{"faktura_qr_FV_12_2026.pdf",
                                                            invoice["xml_path"].get<std::string>(),
                                                            "upo_FV_12_2026.pdf", upo.string()}));

    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].info["tls"].get<bool>());
    EXPECT_EQ(messages[0].info["auth_login"], "konto");
    EXPECT_EQ(messages[0].info["rcpt_tos"], Record::array({"biuro@nabywca.pl"}));
    // This folder must outlive the PDF checks at the end of the test, because the saved parts are
    // opened again from it.
    TempDir parts;
    const Record m = parse_message(messages[0].raw, parts.path());
    EXPECT_EQ(m["subject"], "Faktura FV/12/2026");
    EXPECT_EQ(m["body"], "Dzień dobry,\nw załączeniu faktura.");
    EXPECT_TRUE(m["date"].get<bool>());
    EXPECT_TRUE(m["message_id"].get<bool>());
    EXPECT_EQ(m["defects"], Record::array());
    // Stored files travel under their bare names, although the result lists them by full path. The
    // content type fits the stored file: the UPO here is JSON and is sent as application/json,
    // even though the option that chose it is include_upo_xml.
    const std::pair<const char*, const char*> expected[] = {{"faktura_qr_FV_12_2026.pdf", "application/pdf"},
                                                            {"inv17.xml", "application/xml"},
                                                            {"upo_FV_12_2026.pdf", "application/pdf"},
                                                            {"UPO żółw.json", "application/json"}};
    // ASSERT ends the test here if a part is missing, before the loop indexes parts that do not
    // exist.
    ASSERT_EQ(m["parts"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m["parts"][i]["filename"], expected[i].first);
        EXPECT_EQ(m["parts"][i]["type"], expected[i].second);
    }
    // Entries 1 and 3 of the result are paths of stored files and can be hashed; entries 0 and 2
    // are bare names of PDFs, so those parts are checked by their content instead.
    EXPECT_EQ(m["parts"][1]["sha256"], file_sha(result.attachments[1]));
    EXPECT_EQ(m["parts"][3]["sha256"], file_sha(result.attachments[3]));
    // The attached invoice PDF carries the verification link and the KSeF number from the UPO.
    const std::string pdf_part = m["parts"][0]["file"].get<std::string>();
    const auto codes = velk::test::pdf_qr_codes(pdf_part);
    ASSERT_EQ(codes.size(), 1u);
    // The expected link is put together by hand: the test environment's host, the seller's NIP,
    // the issue date with the day first, and the digest of the XML file computed by openssl.
    EXPECT_EQ(codes[0], "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/02-02-2026/" +
                            velk::test::openssl_digest(invoice["xml_path"].get<std::string>()));
    EXPECT_NE(velk::test::pdf_text(pdf_part).find("5260250274-20260202-0102030405-AB"), std::string::npos);
    EXPECT_NE(velk::test::pdf_text(m["parts"][2]["file"].get<std::string>()).find("UPO dla faktury FV/12/2026"),
              std::string::npos);
}

// A real server runs although nothing should reach it. It records connections, so the zero count
// at the end covers all the refusals in this test together.
TEST(InvoiceEmail, RefusalsComeBeforeAnyConnection) {
    SmtpServer server;
    AppSandbox box(smtp_env(server));
    const Record invoice = invoice_record(box.root(), "FV/1", 1, Fa3Invoice{});
    // This copy points to a file that was never written, while the original record keeps its real
    // XML for the other cases.
    Record no_xml = invoice;
    no_xml["xml_path"] = (box.root() / "brak.xml").string();
    velk::InvoiceEmailOptions none;
    none.include_pdf = false;
    // include_pdf stays on in these options, so the invoice PDF is rendered before the missing UPO
    // is noticed. The file variant below turns it off and renders nothing.
    velk::InvoiceEmailOptions upo_pdf;
    upo_pdf.include_upo_pdf = true;
    velk::InvoiceEmailOptions upo_xml_only;
    upo_xml_only.include_pdf = false;
    upo_xml_only.include_upo_xml = true;
    auto with_subject = [](const std::string& s) {
        velk::InvoiceEmailOptions o;
        o.subject = s;
        return o;
    };
    struct Case {
        std::string name;
        Record invoice;
        std::string to;
        velk::InvoiceEmailOptions options;
        std::string message;
    };
    // The "XML missing" case asks for neither the XML nor the invoice PDF, and its record has no
    // UPO either, yet the missing XML is what gets reported: that check comes regardless of the
    // chosen attachments and before the UPO one. The NUL case passes a length of 9, seven letters,
    // the NUL and the X, because without it the string would end at the NUL.
    const std::vector<Case> cases = {
        {"blank recipient", invoice, "   ", {}, "Podaj poprawny adres e-mail kontrahenta."},
        {"no at sign", invoice, "nabywca", {}, "Podaj poprawny adres e-mail kontrahenta."},
        {"two recipients", invoice, "a@x.pl, b@y.pl", {}, "Podaj jeden poprawny adres e-mail kontrahenta."},
        {"LF in recipient", invoice, "a@x.pl\nBcc: ofiara@y.pl", {},
         "Niedozwolony znak (CR, LF lub NUL) w nagłówku To wiadomości e-mail."},
        {"CR in subject", invoice, "a@x.pl", with_subject("Faktura\r\nBcc: ofiara@y.pl"),
         "Niedozwolony znak (CR, LF lub NUL) w nagłówku Subject wiadomości e-mail."},
        {"NUL in subject", invoice, "a@x.pl", with_subject(std::string("Faktura\0X", 9)),
         "Niedozwolony znak (CR, LF lub NUL) w nagłówku Subject wiadomości e-mail."},
        {"XML missing", no_xml, "a@x.pl", upo_xml_only, "Nie znaleziono XML faktury: " + (box.root() / "brak.xml").string()},
        {"nothing chosen", invoice, "a@x.pl", none, "Zaznacz przynajmniej jeden załącznik."},
        {"UPO PDF without UPO", invoice, "a@x.pl", upo_pdf, "Wybrano UPO PDF, ale faktura nie ma pobranego pliku UPO."},
        {"UPO file without UPO", invoice, "a@x.pl", upo_xml_only,
         "Wybrano UPO XML, ale faktura nie ma pobranego pliku UPO."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { velk::send_invoice_email_custom(c.invoice, c.to, c.options); }), c.message)
            << c.name;
    }
    // Nothing is left in data/pdf, not even by the "UPO PDF without UPO" case, which renders the
    // invoice PDF before it finds the UPO missing.
    EXPECT_EQ(files_in(box.root() / "data" / "pdf"), std::vector<std::string>{});

    // A From header with a line break (from the settings) is refused too.
    box.reload_settings({{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(server.port())},
                         {"SMTP_FROM", "ksef@velk.test\rBcc: x@y.pl"}, {"SMTP_USE_TLS", "false"}});
    // The recipient is valid here, so the message can only be about the sender.
    EXPECT_EQ(message_of([&] { velk::send_invoice_email_custom(invoice, "a@x.pl"); }),
              "Niedozwolony znak (CR, LF lub NUL) w nagłówku From wiadomości e-mail.");
    // Each reload replaces the earlier SMTP settings: the host set just before is gone. The
    // recipient is empty too, but the missing host is reported, so the settings are checked before
    // the address.
    box.reload_settings({{"SMTP_FROM", "ksef@velk.test"}});
    EXPECT_EQ(message_of([&] { velk::send_invoice_email_custom(invoice, ""); }), "Brak SMTP_HOST w .env");
    box.reload_settings({{"SMTP_HOST", "127.0.0.1"}});
    EXPECT_EQ(message_of([&] { velk::send_invoice_email_custom(invoice, "a@x.pl"); }),
              "Brak SMTP_FROM albo SMTP_USER w .env");
    EXPECT_EQ(count_events(server, "connect"), 0u);
}

// Two invoices whose PDFs would share one file name are sent at the same time from two threads.
// The buyer's name printed in each PDF tells whose document was really attached.
TEST(InvoiceEmail, SameNamedPdfsNeverCrossBetweenSends) {
    SmtpServer server;
    AppSandbox box({{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(server.port())},
                    {"SMTP_FROM", "ksef@velk.test"}, {"SMTP_USE_TLS", "false"}});
    Fa3Invoice a, b;
    a.number = "FV/1";
    a.buyer_name = "Pierwszy Nabywca";
    b.number = "FV 1";
    b.buyer_name = "Drugi Nabywca";
    const Record ra = invoice_record(box.root(), "FV/1", 1, a);
    const Record rb = invoice_record(box.root(), "FV 1", 2, b);
    // The test proves something only if the names collide. Both numbers become FV_1, since the
    // slash and the space are each replaced by an underscore, and the id plays no part while the
    // number leaves usable characters.
    ASSERT_EQ(velk::reporting::safe_pdf_name("faktura_qr", "FV/1", 1),
              velk::reporting::safe_pdf_name("faktura_qr", "FV 1", 2));
    constexpr int kRounds = 3;
    auto send = [&](const Record& r, const std::string& to) {
        for (int i = 0; i < kRounds; ++i) velk::send_invoice_email_custom(r, to);
    };
    // std::cref passes the records without copying them; both outlive the threads, which are
    // joined below.
    std::thread ta(send, std::cref(ra), "a@x.pl");
    std::thread tb(send, std::cref(rb), "b@y.pl");
    ta.join();
    tb.join();
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u * kRounds);
    // Messages from the two threads arrive in no fixed order, so each one is matched by its
    // recipient, not by its position. Six are expected, three rounds from each thread.
    for (const auto& msg : messages) {
        TempDir parts;
        const Record m = parse_message(msg.raw, parts.path());
        ASSERT_EQ(m["parts"].size(), 1u);
        const std::string text = velk::test::pdf_text(m["parts"][0]["file"].get<std::string>());
        const bool to_a = msg.info["rcpt_tos"][0] == "a@x.pl";
        // Looking for the right buyer alone would miss a mixed document, so the other buyer's name
        // must be absent as well.
        EXPECT_NE(text.find(to_a ? "Pierwszy Nabywca" : "Drugi Nabywca"), std::string::npos);
        EXPECT_EQ(text.find(to_a ? "Drugi Nabywca" : "Pierwszy Nabywca"), std::string::npos);
    }
}

// Another running copy on this install sends its own FV/1/2026 for another company and has just
// rendered that invoice's PDFs into data/pdf under the names the customer sees, about to read
// them back. A send here renders into a folder of its own: it attaches its own company's
// documents, never touches that copy's files, and leaves nothing behind, sent or not.
TEST(InvoiceEmail, EachMessageRendersItsPdfsIntoAFolderOfItsOwnAndRemovesIt) {
    SmtpServerOptions refusing;
    // This address is turned down by the server itself, which makes a send fail after its PDFs
    // were rendered.
    refusing.refuse_recipients = {"odmowa@y.pl"};
    SmtpServer server(refusing);
    AppSandbox box({{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(server.port())},
                    {"SMTP_FROM", "ksef@velk.test"}, {"SMTP_USE_TLS", "false"}});
    TempDir parts;  // made before the temporary area below is watched
    TempDir temp;
    // Temporary files made from here on land in a folder that starts empty, so anything a send
    // leaves behind shows up when it is listed.
    velk::test::ScopedEnv tmpdir("TMPDIR", temp.path().string());

    // Both companies use the same number and the same id. A folder named after the NIP keeps their
    // XML and UPO files apart, while their PDF names stay identical.
    auto company_invoice = [&](const std::string& nip, const std::string& seller, long long id) {
        Fa3Invoice f;
        f.number = "FV/1/2026";
        f.seller_nip = nip;
        f.seller_name = seller;
        Record r = invoice_record(box.root() / nip, "FV/1/2026", id, f);
        const auto upo = box.root() / nip / "upo.json";
        // The NIP is placed between two raw strings; for 5260250274 the file holds {"ksefNumber":
        // "5260250274-20260202-0102030405-AB"}.
        write_text(upo, R"({"ksefNumber": ")" + nip + R"(-20260202-0102030405-AB"})");
        r["upo_path"] = upo.string();
        return r;
    };
    const Record ours = company_invoice("5260250274", "Pierwsza Firma Sp. z o.o.", 1);
    const Record theirs = company_invoice("7740001454", "Druga Firma S.A.", 1);
    const auto pdf_dir = box.root() / "data" / "pdf";
    const std::string their_pdf = velk::build_invoice_pdf_if_needed(theirs);
    // value() throws if no UPO PDF was made, so the test cannot go on without the second file.
    const std::string their_upo = velk::build_upo_pdf_if_possible(theirs).value();
    ASSERT_EQ(files_in(pdf_dir), (std::vector<std::string>{"faktura_qr_FV_1_2026.pdf", "upo_FV_1_2026.pdf"}));
    // The hashes are taken before any send, so a later overwrite under the same name is noticed
    // even though the folder listing would look the same.
    const std::string their_pdf_sha = file_sha(their_pdf), their_upo_sha = file_sha(their_upo);

    velk::InvoiceEmailOptions both;
    both.include_upo_pdf = true;
    const auto result = velk::send_invoice_email_custom(ours, "a@x.pl", both);
    EXPECT_EQ(result.attachments, (std::vector<std::string>{"faktura_qr_FV_1_2026.pdf", "upo_FV_1_2026.pdf"}));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    const Record m = parse_message(messages[0].raw, parts.path());
    ASSERT_EQ(m["parts"].size(), 2u);
    EXPECT_EQ(m["parts"][0]["filename"], "faktura_qr_FV_1_2026.pdf");
    EXPECT_EQ(m["parts"][1]["filename"], "upo_FV_1_2026.pdf");
    const std::string pdf = velk::test::pdf_text(m["parts"][0]["file"].get<std::string>());
    // The seller's NIP decides whose PDF this is, as number and file name are the same for both
    // companies.
    EXPECT_NE(pdf.find("NIP 5260250274"), std::string::npos) << pdf;
    EXPECT_EQ(pdf.find("7740001454"), std::string::npos) << pdf;
    const std::string upo = velk::test::pdf_text(m["parts"][1]["file"].get<std::string>());
    EXPECT_NE(upo.find("5260250274-20260202"), std::string::npos) << upo;
    EXPECT_EQ(upo.find("7740001454"), std::string::npos) << upo;

    // The other copy's files are as it wrote them, and nothing of ours is anywhere.
    auto nothing_of_ours_is_left = [&](const char* after) {
        // The listing catches an added or removed file, the hashes catch a rewritten one, and the
        // empty temporary folder shows that the send's own PDFs are gone.
        EXPECT_EQ(files_in(pdf_dir), (std::vector<std::string>{"faktura_qr_FV_1_2026.pdf", "upo_FV_1_2026.pdf"}))
            << after;
        EXPECT_EQ(file_sha(their_pdf), their_pdf_sha) << after;
        EXPECT_EQ(file_sha(their_upo), their_upo_sha) << after;
        EXPECT_EQ(files_in(temp.path()), std::vector<std::string>{}) << after;
    };
    nothing_of_ours_is_left("a sent message");

    // The server refuses the recipient: the error reaches the caller, the PDFs are gone all the same.
    EXPECT_EQ(message_of([&] { velk::send_invoice_email_custom(ours, "odmowa@y.pl", both); })
                  .rfind("Serwer SMTP odrzucił wszystkich odbiorców: odmowa@y.pl", 0),
              0u);
    // The count is still the one from the successful send, so the refused message was not
    // accepted.
    EXPECT_EQ(server.messages().size(), 1u);
    nothing_of_ours_is_left("a refused recipient");

    // A refusal after the invoice PDF was rendered (the UPO PDF chosen, no UPO file).
    Record no_upo = ours;
    no_upo["upo_path"] = "";
    // The invoice PDF is chosen by default along with the UPO PDF, so there is already a rendered
    // file to remove when this refusal comes.
    EXPECT_EQ(message_of([&] { velk::send_invoice_email_custom(no_upo, "a@x.pl", both); }),
              "Wybrano UPO PDF, ale faktura nie ma pobranego pliku UPO.");
    nothing_of_ours_is_left("a refusal after rendering");
}
