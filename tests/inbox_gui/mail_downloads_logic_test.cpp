// What the e-mail dialog, the support report and the downloads decide without a window: the
// buyer's address in the XML, the recipient check, the report's log text with secret members
// dropped, the downloaded-invoices rows and the answers of the download prompts.
#include "inbox_gui/downloads/downloads_logic.hpp"
#include "inbox_gui/mail/mail_logic.hpp"

#include "app/ksef/ksef_number.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using velk::Record;
namespace mail = velk::gui::mail;
namespace dl = velk::gui::downloads;

namespace {

TEST(MailLogic, BuyerAddressComesFromTheFirstBuyerOnly) {
    velk::test::TempDir dir;
    const std::string ns = " xmlns=\"http://crd.gov.pl/wzor/2025/06/25/13775/\"";
    struct Case {
        std::string body, expected;
    };
    const Case cases[] = {
        {"<Podmiot1><Email>s@x.pl</Email></Podmiot1><Podmiot2><Nazwa>N</Nazwa></Podmiot2><Podmiot3><Email>t@x.pl</Email></Podmiot3>", ""},
        {"<Podmiot2><DaneKontaktowe><Email>  </Email><Email>b@x.pl</Email></DaneKontaktowe></Podmiot2>", ""},
        {"<Podmiot2><DaneKontaktowe><Email></Email><Email> kupiec@x.pl </Email><Email>c@x.pl</Email></DaneKontaktowe></Podmiot2>",
         "kupiec@x.pl"},
        {"<Podmiot2><Nazwa>A</Nazwa></Podmiot2><Podmiot2><Email>late@x.pl</Email></Podmiot2>", ""},
        {"<Podmiot2><Email>a@x.pl, b@y.pl</Email></Podmiot2>", "a@x.pl, b@y.pl"},  // refused later, at send
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each body is read with the default namespace and without it, as elements must be found
        // in both. The counter keeps the ten files apart, f0.xml to f9.xml.
        for (const std::string& space : {ns, std::string()}) {
            const auto path = dir.path() / ("f" + std::to_string(n++) + ".xml");
            velk::test::write_text(path, "<Faktura" + space + ">" + c.body + "</Faktura>");
            EXPECT_EQ(mail::buyer_email_from_invoice_xml(path), c.expected) << c.body;
        }
    }
    // Broken XML gives an empty string, not the partial x@y. A missing file gives the same, so a
    // caller cannot tell either from an invoice without an address.
    velk::test::write_text(dir.path() / "bad.xml", "<Faktura><Podmiot2><Email>x@y");
    EXPECT_EQ(mail::buyer_email_from_invoice_xml(dir.path() / "bad.xml"), "");
    EXPECT_EQ(mail::buyer_email_from_invoice_xml(dir.path() / "missing.xml"), "");
}

// std::nullopt means the address can be used. A missing @, a second one, or nothing on one side of
// it share one exact message; for separators, blanks and control characters the test asks only
// that there is some message.
TEST(MailLogic, ExactlyOneRecipientWithoutSeparatorsBlanksOrControls) {
    for (const std::string good : {"kupiec@firma.pl", "a.b+c@sub.example.com"})
        EXPECT_FALSE(mail::recipient_problem(good)) << good;
    for (const std::string bad : {"", "kupiec.firma.pl", "@firma.pl", "kupiec@", "a@b@c.pl"})
        EXPECT_EQ(mail::recipient_problem(bad), "Podaj poprawny adres e-mail kontrahenta.") << bad;
    for (const std::string& two : {std::string("a@x.pl,b@y.pl"), std::string("a@x.pl;b@y.pl"), std::string("a@x.pl b@y.pl"),
                                   std::string("a@x.pl\r\nBcc: b@y.pl"), std::string("a@x.pl\0b", 8), std::string("a@x.pl\tb")})
        EXPECT_NE(mail::recipient_problem(two), std::nullopt) << two;
}

// The bare record forces the fallbacks: its id 8 takes the place of the invoice number, dashes
// that of an empty status and an absent KSeF number, and the body drops its KSeF sentence.
TEST(MailLogic, DialogTextsFollowTheInvoice) {
    const Record numbered{{"id", 7}, {"invoice_number", "FV/1"}, {"status", "sent"}, {"ksef_number", "K-1"}};
    const Record bare{{"id", 8}, {"status", ""}};
    EXPECT_EQ(mail::invoice_label(numbered), "FV/1");
    EXPECT_EQ(mail::invoice_label(bare), "8");
    EXPECT_EQ(mail::status_text(numbered), "sent | KSeF: K-1");
    EXPECT_EQ(mail::status_text(bare), "- | KSeF: -");
    EXPECT_EQ(mail::default_body(numbered), "Dzień dobry,\n\nw załączniku przesyłamy fakturę FV/1.\nNumer KSeF: K-1.\n\nPozdrawiamy");
    EXPECT_EQ(mail::default_body(bare), "Dzień dobry,\n\nw załączniku przesyłamy fakturę 8.\n\nPozdrawiamy");
    // A KSeF number settles acceptance even while the status is sent. Without one the status
    // decides: sent is not enough, upo_downloaded and accepted are.
    EXPECT_TRUE(mail::accepted_by_ksef(numbered));
    EXPECT_FALSE(mail::accepted_by_ksef(Record{{"status", "sent"}}));
    EXPECT_TRUE(mail::accepted_by_ksef(Record{{"status", "upo_downloaded"}}));
    EXPECT_TRUE(mail::accepted_by_ksef(Record{{"status", "accepted"}}));
}

// A payload that parses as JSON is filtered by member name, also inside nested arrays, and a
// dropped name takes its whole value along. So authenticationToken goes with its object, and the
// nested entry loses all three members and is left as {}. Text that is not JSON passes unchanged,
// and a null payload leaves only the heading line.
TEST(MailLogic, ReportLogTextDropsSecretAndDocumentMembersByName) {
    const std::vector<Record> rows{
        {{"action", "auth"}, {"status", "ok"}, {"created_at", "2026-01-01 10:00:00"},
         {"payload", R"({"referenceNumber":"R-1","authenticationToken":{"token":"eyJhbGc.x.y"},"api_key":"K1",)"
                     R"("nested":[{"Password":"p4ss","xml_content":"<Faktura/>","certificatePem":"C"}],"xml_path":"/a.xml"})"}},
        {{"action", "note"}, {"status", nullptr}, {"created_at", "2026-01-01 10:00:01"}, {"payload", "plain text"}},
        {{"action", "empty"}, {"status", "x"}, {"created_at", "2026-01-01 10:00:02"}, {"payload", nullptr}},
    };
    EXPECT_EQ(mail::support_log_text(rows),
              "[2026-01-01 10:00:00] auth / ok\n{\"referenceNumber\": \"R-1\", \"nested\": [{}], \"xml_path\": \"/a.xml\"}"
              "\n\n[2026-01-01 10:00:01] note / None\nplain text"
              "\n\n[2026-01-01 10:00:02] empty / x\n");
    EXPECT_EQ(mail::support_log_text({}), "");
    // A secret's name as the report's masking reads it: other key words, inside longer names,
    // full-width and escaped spellings.
    EXPECT_EQ(mail::without_secret_members(Record::parse(
                  R"({"pwd": 1, "passphrase": 2, "klucz_licencji": 3, "HASŁOSMTP": 4, "\uff34oken": 5, "has\u0142o2": 6,)"
                  R"( "Proxy-Authorization": 7, "user_credentials": 8, "nip": "5260250274"})")),
              Record({{"nip", "5260250274"}}));
    EXPECT_EQ(mail::ticket_number(Record{{"ticket_number", "T-1"}, {"ticket", "T-2"}}), "T-1");
    EXPECT_EQ(mail::ticket_number(Record{{"ticket", 42}}), "42");
    EXPECT_EQ(mail::ticket_number(Record::object()), "");
}

TEST(DownloadsLogic, RowsShowTheStoredValuesCutAndLabelled) {
    EXPECT_EQ(dl::qualification_label("kosztowa"), "KOSZTOWA");
    EXPECT_EQ(dl::qualification_label("towarowa"), "TOWAROWA");
    for (const Record& undecided : {Record("niezakwalifikowana"), Record(), Record("")})
        EXPECT_EQ(dl::qualification_label(undecided), "DO DECYZJI");
    EXPECT_EQ(dl::qualification_label("zwrot"), "ZWROT");

    const std::vector<Record> branches{{{"code", "KR"}, {"name", "Kraków"}}};
    // The values each drive a rule: kr must match code KR whatever the case, a null qualification
    // means undecided, 41 letters are one over the seller's limit, and an empty currency leaves no
    // space after the amount.
    const Record row{{"id", 12},          {"branch", "kr"},
                     {"qualification", nullptr}, {"ksef_number", "K"},
                     {"invoice_number", "FV/1"}, {"seller_name", std::string(41, 'S')},
                     {"buyer_name", "Nabywca"}, {"gross_amount", "10.00"},
                     {"currency", ""},    {"status", "downloaded"},
                     {"error_message", "a\n b" + std::string(130, 'e')}};
    const velk::tk::TreeRow shown = dl::downloaded_row(row, branches);
    EXPECT_EQ(shown.id, "12");
    ASSERT_EQ(shown.values.size(), dl::downloaded_columns().size());
    EXPECT_EQ(shown.values[1], "Kraków");
    EXPECT_EQ(shown.values[2], "DO DECYZJI");
    EXPECT_EQ(shown.values[5], std::string(40, 'S'));
    EXPECT_EQ(shown.values[7], "10.00");
    // The line break and the space become one space, which makes 3 + 130 characters; the cut keeps
    // 119 and adds the ellipsis, 120 in all. The seller's name is cut without one.
    EXPECT_EQ(shown.values[9], "a b" + std::string(116, 'e') + "…");
    Record euro = row;
    euro["currency"] = "EUR";
    euro["branch"] = "do_przypisania";
    EXPECT_EQ(dl::downloaded_row(euro, branches).values[7], "10.00 EUR");
    EXPECT_EQ(dl::downloaded_row(euro, branches).values[1], "Nierozpoznany");
}

TEST(DownloadsLogic, PromptAnswers) {
    EXPECT_EQ(dl::period_limit(std::nullopt), 500);
    EXPECT_EQ(dl::period_limit(std::string("")), 500);
    EXPECT_EQ(dl::period_limit(std::string("dużo")), 500);
    EXPECT_EQ(dl::period_limit(std::string("  120 ")), 120);
    EXPECT_EQ(dl::period_limit(std::string("-5")), -5);  // out of range: refused by the action
    // typed_ksef_number trims and upper-cases, so a number typed in small letters passes the
    // check. Changing the final 2 to 3 keeps the shape and spoils only the check digits, which
    // is_ksef_number must notice.
    const std::string number = "5265877635-20250916-0200A0D6723E-C2";
    std::string lower = number;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(dl::typed_ksef_number("  " + lower + " "), number);
    EXPECT_TRUE(velk::ksef::is_ksef_number(dl::typed_ksef_number(lower)));
    std::string wrong_check = number;
    wrong_check.back() = '3';
    EXPECT_FALSE(velk::ksef::is_ksef_number(wrong_check));
    EXPECT_EQ(dl::result_json(Record{{"a", "ł"}, {"b", 1}}), "{\"a\": \"ł\", \"b\": 1}");
    // Uncut, this would be 5009 bytes: 5000 letters and 9 of JSON around them. The limit counts
    // the whole text, so the closing quote and brace are lost.
    EXPECT_EQ(dl::result_json(Record{{"a", std::string(5000, 'x')}}, 4000).size(), 4000u);
    EXPECT_EQ(dl::period_status_text(Record{{"downloaded_ok", 3}}), "Pobrano: 3 XML, błędy: 0");
}

// A period's dates: a calendar date that exists, RRRR-MM-DD, alone or with a time of day; the
// first not after the second, as the download reads them; what is wrong names its field.
TEST(DownloadsLogic, PeriodDatesAreRealAndInOrder) {
    // The zone rows in numbers: 00:30 in Warsaw on 1 March is 23:30 UTC the day before, so it
    // precedes midnight UTC; 01:30 on 1 July is 23:30 UTC, before 23:45. A bare date is Warsaw
    // time too, so 2026-03-01 may open a period that ends at 23:30 UTC on 28 February.
    const struct {
        const char* from;
        const char* to;
        const char* names;  // the field named, "" when the period is sound
    } cases[] = {
        {"2026-01-01", "2026-01-31", ""},
        {"2026-01-31", "2026-01-31", ""},
        {"2024-02-29", "2024-03-01", ""},
        {"2026-01-31T10:00:00", "2026-01-31T23:00:00+01:00", ""},
        {"2026-13-01", "2026-12-31", "„Data od”"},
        {"2026-02-29", "2026-03-01", "„Data od”"},
        {"20260101", "2026-01-31", "„Data od”"},
        {"2026-01-01 10:00", "2026-01-31", "„Data od”"},
        {"2026-01-01", "2026-04-31", "„Data do”"},
        {"2026-01-01", "2026-01-01T25:00:00", "„Data do”"},
        {"2026-02-01", "2026-01-31", "jest późniejsza niż „Data do”"},
        {"2026-01-31T12:00:00", "2026-01-31T11:00:00", "jest późniejsza niż „Data do”"},
        // A time without an offset is Warsaw time, as the download reads it (UTC+1 in March,
        // UTC+2 in July): read as UTC each of these would be judged the other way.
        {"2026-03-01T00:30:00", "2026-03-01T00:00:00Z", ""},
        {"2026-07-01T01:30:00", "2026-06-30T23:45:00+00:00", ""},
        {"2026-03-01T00:30:00+00:00", "2026-03-01T01:00:00", "jest późniejsza niż „Data do”"},
        {"2026-03-01", "2026-02-28T23:30:00Z", ""},
        {"2026-02-28T23:30:00Z", "2026-02-28", "jest późniejsza niż „Data do”"},
    };
    for (const auto& c : cases) {
        const auto problem = dl::period_dates_problem(c.from, c.to);
        if (std::string(c.names).empty()) {
            // Dereferencing the problem is sound here because gtest evaluates the streamed message
            // only when the check fails, and then there is a value.
            EXPECT_FALSE(problem) << c.from << " " << c.to << ": " << *problem;
        } else {
            ASSERT_TRUE(problem) << c.from << " " << c.to;
            EXPECT_NE(problem->find(c.names), std::string::npos) << *problem;
        }
    }
}

}  // namespace
