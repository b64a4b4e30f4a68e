// Readers of KSeF answers, the status decision, retry classification and file-name rules.
#include <gtest/gtest.h>

#include "app/sending/automation_types.hpp"
#include "support/temp_dir.hpp"

using namespace velk;
using namespace velk::automation;

namespace {

Record status_answer(Record code, std::string description = "", Record extensions = nullptr) {
    Record st = Record::object();
    st["code"] = std::move(code);
    st["description"] = std::move(description);
    if (!extensions.is_null()) st["extensions"] = std::move(extensions);
    Record a = Record::object();
    a["status"] = std::move(st);
    return a;
}

Record ext440(std::string session, std::string number) {
    Record e = Record::object();
    e["originalSessionReferenceNumber"] = std::move(session);
    e["originalKsefNumber"] = std::move(number);
    return e;
}

}  // namespace

TEST(AutomationReaders, StatusCodeAndDescription) {
    EXPECT_EQ(status_code(parse_json(R"({"status":{"code":"200"}})")), std::nullopt);
    EXPECT_EQ(status_code(parse_json("{}")), std::nullopt);
    EXPECT_EQ(status_code(parse_json(R"({"status":"ok"})")), std::nullopt);
    EXPECT_EQ(status_code(Record()), std::nullopt);
    EXPECT_EQ(status_code(status_answer(440)), 440);
    EXPECT_EQ(status_description(status_answer(200, "Sukces")), "Sukces");
    EXPECT_EQ(status_description(parse_json(R"({"status":{"code":1}})")), "");
    EXPECT_EQ(code_text(std::nullopt), "None");
    EXPECT_EQ(code_text(415), "415");
}

// The polling decision over one status answer: (answer, accepted, rejected, duplicate).
TEST(AutomationReaders, PollingDecisionTable) {
    struct Case {
        const char* name;
        Record answer;
        bool accepted, rejected, duplicate;
    };
    const std::vector<Case> cases = {
        {"200", status_answer(200, "Sukces"), true, false, false},
        {"200 with an error word counts as accepted", status_answer(200, "Błąd?"), true, false, false},
        {"100 in progress, described as taken for processing",
         status_answer(100, "Faktura przyjęta do dalszego przetwarzania"), false, false, false},
        {"150 in progress", status_answer(150, "Trwa przetwarzanie"), false, false, false},
        {"440 complete", status_answer(440, "Duplikat", ext440(" S-1 ", " K-1 ")), true, false, true},
        {"440 without the original number", status_answer(440, "Duplikat", [] {
             Record e = Record::object();
             e["originalSessionReferenceNumber"] = "S-1";
             return e;
         }()),
         false, true, false},
        {"440 without extensions", status_answer(440, "Duplikat"), false, true, false},
        {"400 or more never accepted, whatever the words", status_answer(450, "Przyjęto, sukces"), false, true,
         false},
        {"exactly 400", status_answer(400, ""), false, true, false},
        {"no code, acceptance word (Unicode lower-casing)", status_answer(nullptr, "PRZYJĘTO"), true, false,
         false},
        {"no code, error word is no rejection", status_answer(nullptr, "Błąd przetwarzania"), false, false, false},
        {"code as text is no code", status_answer("200", "ok"), false, false, false},
        {"code below 400 with a rejection word", status_answer(300, "Odrzucono"), false, true, false},
        {"empty answer", Record::object(), false, false, false},
    };
    for (const auto& c : cases) {
        auto d = decide_invoice_status(c.answer);
        EXPECT_EQ(d.accepted, c.accepted) << c.name;
        EXPECT_EQ(d.rejected, c.rejected) << c.name;
        EXPECT_EQ(d.duplicate.has_value(), c.duplicate) << c.name;
    }
    auto d = decide_invoice_status(status_answer(440, "Duplikat", ext440(" S-1 ", " K-1 ")));
    ASSERT_TRUE(d.duplicate);
    EXPECT_EQ(d.duplicate->session_reference, "S-1");
    EXPECT_EQ(d.duplicate->ksef_number, "K-1");
    EXPECT_FALSE(looks_rejected(std::nullopt, "Błąd przetwarzania"));
    EXPECT_TRUE(looks_rejected(404, ""));
    EXPECT_TRUE(looks_rejected(200, "Odrzucono"));
    EXPECT_FALSE(looks_accepted(440, "Duplikat"));
}

TEST(AutomationReaders, AuthProgress) {
    EXPECT_EQ(auth_progress(status_answer(100, "Uwierzytelnianie w toku")), AuthProgress::Pending);
    EXPECT_EQ(auth_progress(status_answer(200, "")), AuthProgress::Done);
    EXPECT_EQ(auth_progress(status_answer(415, "")), AuthProgress::Failed);
    EXPECT_EQ(auth_progress(Record::object()), AuthProgress::Failed);
}

TEST(AutomationReaders, FriendlyStatusTokensAndRequired) {
    EXPECT_EQ(friendly_status(status_answer(200, "Sukces")), "Status KSeF 200: Sukces. Szczegóły: None");
    EXPECT_EQ(friendly_status(Record::object()), "Brak statusu faktury.");
    EXPECT_EQ(friendly_status(parse_json(R"({"status":{"code":440,"details":["x"]}})")),
              "Status KSeF 440: None. Szczegóły: ['x']");
    EXPECT_EQ(friendly_status(parse_json(R"({"a":true})")), "{'a': True}");

    EXPECT_EQ(extract_token(parse_json(R"({"accessToken":{"token":""}})"), "accessToken"), "");
    EXPECT_EQ(extract_token(parse_json(R"({"accessToken":"abc"})"), "accessToken"), "abc");
    try {
        extract_token(parse_json(R"({"accessToken":{"token":5}})"), "accessToken");
        FAIL();
    } catch (const AutomationError& e) {
        EXPECT_STREQ(e.what(), "Brak tokenu w polu accessToken");
    }
    EXPECT_EQ(required(parse_json(R"({"referenceNumber":" ab "})"), "referenceNumber", "m"), " ab ");
    EXPECT_THROW(required(parse_json(R"({"referenceNumber":"   "})"), "referenceNumber", "m"), AutomationError);
    EXPECT_THROW(required(parse_json(R"({"referenceNumber":7})"), "referenceNumber", "m"), AutomationError);
}

TEST(AutomationReaders, KsefNumberSearchAndDuplicateInfo) {
    EXPECT_EQ(extract_ksef_number(parse_json(R"({"status":{"x":[{"KSeF-Number":" 123 "}]},"ksefNumber":"456"})")),
              "123");
    EXPECT_EQ(extract_ksef_number(parse_json(R"({"ksefNumber":"","inner":{"numerKsef":"789"}})")), "789");
    EXPECT_EQ(extract_ksef_number(parse_json(R"([{"a":1},{"ksef_number":"9"}])")), "9");
    EXPECT_EQ(extract_ksef_number(Record(5)), "");

    EXPECT_FALSE(duplicate_recovery_info(parse_json(
        R"({"status":{"code":440,"extensions":{"originalSessionReferenceNumber":"S"}}})")));
    EXPECT_FALSE(duplicate_recovery_info(parse_json(
        R"({"status":{"code":"440","extensions":{"originalSessionReferenceNumber":"S","originalKsefNumber":"K"}}})")));
    auto o = duplicate_recovery_info(parse_json(
        R"({"status":{"code":440,"extensions":{"originalSessionReferenceNumber":" S ","originalKsefNumber":" K "}}})"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->to_json().dump(), R"({"session_reference":"S","ksef_number":"K"})");
}

TEST(AutomationReaders, RetryClassificationTable) {
    struct Case {
        std::string message;
        bool connection_kind;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"KSeF API error 401: {}", false, "WAITING_CONFIGURATION"},
        {"KSeF API error 403: forbidden", false, "WAITING_CONFIGURATION"},
        {"PRODUKCJA ZABLOKOWANA: przed pierwszą wysyłką", false, "WAITING_CONFIGURATION"},
        {"Brak KSEF_TOKEN w .env", false, "WAITING_CONFIGURATION"},
        {"invoice 14012 connection refused", false, "WAITING_CONFIGURATION"},  // "401" inside a number
        {"Permission denied; connection refused", false, "WAITING_LOCAL_NETWORK"},
        {"Nie można odnaleźć określonej ścieżki", false, "WAITING_LOCAL_NETWORK"},
        {"ODMOWA DOSTĘPU", false, "WAITING_LOCAL_NETWORK"},
        {"Read timeout", false, "WAITING_INTERNET"},
        {"Could not connect: Connection refused", false, "WAITING_INTERNET"},
        {"Brak połączenia z serwerem", false, "WAITING_INTERNET"},
        {"file held by another program", true, "WAITING_CONNECTION"},
        {"", true, "WAITING_CONNECTION"},
        {"", false, "WAITING_RETRY"},
        {"Nie znaleziono faktury", false, "WAITING_RETRY"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(operational_error_kind_of_text(c.message, c.connection_kind), c.expected) << c.message;

    EXPECT_EQ(operational_error_kind(OSError("plik zajęty")), "WAITING_CONNECTION");
    EXPECT_EQ(operational_error_kind(TimeoutError("")), "WAITING_CONNECTION");  // no words: the kind decides
    EXPECT_EQ(operational_error_kind(ValueError("Nie znaleziono faktury")), "WAITING_RETRY");
    EXPECT_EQ(operational_error_kind(std::filesystem::filesystem_error(
                  "rename", std::make_error_code(std::errc::device_or_resource_busy))),
              "WAITING_CONNECTION");
}

TEST(AutomationReaders, KsefRefusalAtSend) {
    EXPECT_TRUE(is_ksef_refusal("KSeF API error 400: {\"exception\":1}"));
    EXPECT_TRUE(is_ksef_refusal("KSeF API error 422: x"));
    for (const char* m : {"KSeF API error 401: x", "KSeF API error 403: x", "KSeF API error 408: x",
                          "KSeF API error 429: x", "KSeF API error 500: x", "connection refused", ""})
        EXPECT_FALSE(is_ksef_refusal(m)) << m;
}

TEST(AutomationFileNames, FreeNamesAndInboxNames) {
    test::TempDir dir;
    EXPECT_EQ(unique_path(dir / "FV_12.xml"), dir / "FV_12.xml");
    test::write_text(dir / "FV_12.xml", "a");
    EXPECT_EQ(unique_path(dir / "FV_12.xml"), dir / "FV_12_1.xml");
    test::write_text(dir / "FV_12_1.xml", "a");
    EXPECT_EQ(unique_path(dir / "FV_12.xml"), dir / "FV_12_2.xml");

    // Back into the inbox: the transaction key after the last underscore stays "12".
    EXPECT_EQ(unique_inbox_path(dir / "FV_12.xml"), dir / "FV_1_12.xml");
    test::write_text(dir / "FV_1_12.xml", "a");
    EXPECT_EQ(unique_inbox_path(dir / "FV_12.xml"), dir / "FV_2_12.xml");
    // A name without a key gets no key either.
    test::write_text(dir / "FV.xml", "a");
    EXPECT_EQ(unique_inbox_path(dir / "FV.xml"), dir / "FV-1.xml");

    EXPECT_EQ(inbox_name("FV_12.xml.processing"), "FV_12.xml");
    EXPECT_EQ(inbox_name("a.processing.xml.processing"), "a.xml");
}

TEST(AutomationModes, WriteModeTable) {
    struct Case {
        std::string mode;
        bool dbf_update;
        bool enabled;
        bool helper_always;
        std::string protocol;
    };
    const std::vector<Case> cases = {
        {"dbf", false, true, true, "direct_dbf"},     {"sql", false, true, true, "trivoran"},
        {"legacy", true, true, false, ""},            {"legacy", false, false, false, ""},
        {"disabled", true, false, false, ""},         {"DBF", true, false, false, ""},  // exact text only
        {" dbf", true, false, false, ""},
    };
    for (const auto& c : cases) {
        auto r = qs_mode_rule(c.mode, c.dbf_update);
        EXPECT_EQ(r.write_enabled, c.enabled) << c.mode;
        EXPECT_EQ(r.helper_always_allowed, c.helper_always) << c.mode;
        EXPECT_EQ(r.protocol, c.protocol) << c.mode;
    }
}
