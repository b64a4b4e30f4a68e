// Readers of KSeF answers, the status decision, retry classification and file-name rules.
#include <gtest/gtest.h>

#include "app/ksef/ksef_client.hpp"
#include "app/sending/automation_types.hpp"
#include "app/settings/engine_errors.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "fakes/fake_ksef.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

#include <functional>

using namespace velk;
using namespace velk::automation;

namespace {

// Builds the "status" envelope that the readers below take apart. The code is a Record, not an
// int, so a case can pass a number, null or text. The "extensions" key is left out altogether when
// none is given, so "440 without extensions" tests a missing key rather than a null one.
Record status_answer(Record code, std::string description = "", Record extensions = nullptr) {
    Record st = Record::object();
    st["code"] = std::move(code);
    st["description"] = std::move(description);
    if (!extensions.is_null()) st["extensions"] = std::move(extensions);
    Record a = Record::object();
    a["status"] = std::move(st);
    return a;
}

// Stores both values as given, spaces included, so that the trimming seen in the results is the
// reader's work and not the helper's.
Record ext440(std::string session, std::string number) {
    Record e = Record::object();
    e["originalSessionReferenceNumber"] = std::move(session);
    e["originalKsefNumber"] = std::move(number);
    return e;
}

}  // namespace

TEST(AutomationReaders, StatusCodeAndDescription) {
    // A code counts only when it is a JSON number. Text, a missing status, a status that is no
    // object and a null record all read as "no code" without an exception.
    EXPECT_EQ(status_code(parse_json(R"({"status":{"code":"200"}})")), std::nullopt);
    EXPECT_EQ(status_code(parse_json("{}")), std::nullopt);
    EXPECT_EQ(status_code(parse_json(R"({"status":"ok"})")), std::nullopt);
    EXPECT_EQ(status_code(Record()), std::nullopt);
    EXPECT_EQ(status_code(status_answer(440)), 440);
    EXPECT_EQ(status_description(status_answer(200, "Sukces")), "Sukces");
    // A missing description reads as an empty string here, while friendly_status prints the same
    // gap as "None".
    EXPECT_EQ(status_description(parse_json(R"({"status":{"code":1}})")), "");
    EXPECT_EQ(code_text(std::nullopt), "None");
    EXPECT_EQ(code_text(415), "415");
}

// The polling decision over one status answer: (answer, accepted, rejected, duplicate).
TEST(AutomationReaders, PollingDecisionTable) {
    // The flags are checked separately because they can combine: a complete 440 is accepted and a
    // duplicate at once, and an answer still in progress sets none of the three.
    struct Case {
        const char* name;
        Record answer;
        bool accepted, rejected, duplicate;
    };
    // The rows pin which of code and words wins. A 200 is accepted despite an error word, and 400
    // or more is rejected despite words of success. A 100 stays open although its text holds
    // "przyjęta". Words settle the matter for a null code with "PRZYJĘTO" and for a 300 with
    // "Odrzucono".
    const std::vector<Case> cases = {
        {"200", status_answer(200, "Sukces"), true, false, false},
        {"200 with an error word counts as accepted", status_answer(200, "Błąd?"), true, false, false},
        {"100 in progress, described as taken for processing",
         status_answer(100, "Faktura przyjęta do dalszego przetwarzania"), false, false, false},
        {"150 in progress", status_answer(150, "Trwa przetwarzanie"), false, false, false},
        {"440 complete", status_answer(440, "Duplikat", ext440(" S-1 ", " K-1 ")), true, false, true},
        {"440 without the original number", status_answer(440, "Duplikat", [] {
             // Built by hand because ext440 sets both fields. With only the session known there is
             // nothing to recover the invoice by, so the 440 turns into a rejection.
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
        // Only the presence of the duplicate data is compared here; its trimmed contents are
        // checked after the loop.
        EXPECT_EQ(d.duplicate.has_value(), c.duplicate) << c.name;
    }
    auto d = decide_invoice_status(status_answer(440, "Duplikat", ext440(" S-1 ", " K-1 ")));
    ASSERT_TRUE(d.duplicate);
    EXPECT_EQ(d.duplicate->session_reference, "S-1");
    EXPECT_EQ(d.duplicate->ksef_number, "K-1");
    EXPECT_FALSE(looks_rejected(std::nullopt, "Błąd przetwarzania"));
    EXPECT_TRUE(looks_rejected(404, ""));
    EXPECT_TRUE(looks_rejected(200, "Odrzucono"));
    // A 440 is not accepted by its code or words. The complete 440 in the table is accepted
    // because its extensions name the original invoice.
    EXPECT_FALSE(looks_accepted(440, "Duplikat"));
}

// An answer without a code means Failed here, unlike the invoice decision above, where an empty
// answer leaves every flag false.
TEST(AutomationReaders, AuthProgress) {
    EXPECT_EQ(auth_progress(status_answer(100, "Uwierzytelnianie w toku")), AuthProgress::Pending);
    EXPECT_EQ(auth_progress(status_answer(200, "")), AuthProgress::Done);
    EXPECT_EQ(auth_progress(status_answer(415, "")), AuthProgress::Failed);
    EXPECT_EQ(auth_progress(Record::object()), AuthProgress::Failed);
}

TEST(AutomationReaders, FriendlyStatusTokensAndRequired) {
    // The expected texts follow Python's notation: None for a missing value, True for a boolean,
    // single quotes around strings. An empty record gets a sentence of its own, and a record
    // without a status is printed whole.
    EXPECT_EQ(friendly_status(status_answer(200, "Sukces")), "Status KSeF 200: Sukces. Szczegóły: None");
    EXPECT_EQ(friendly_status(Record::object()), "Brak statusu faktury.");
    EXPECT_EQ(friendly_status(parse_json(R"({"status":{"code":440,"details":["x"]}})")),
              "Status KSeF 440: None. Szczegóły: ['x']");
    EXPECT_EQ(friendly_status(parse_json(R"({"a":true})")), "{'a': True}");

    // The token may sit in a nested object or directly in the field. An empty token string is
    // returned as it is; a token that is not text raises the error checked below.
    EXPECT_EQ(extract_token(parse_json(R"({"accessToken":{"token":""}})"), "accessToken"), "");
    EXPECT_EQ(extract_token(parse_json(R"({"accessToken":"abc"})"), "accessToken"), "abc");
    try {
        extract_token(parse_json(R"({"accessToken":{"token":5}})"), "accessToken");
        FAIL();
    } catch (const AutomationError& e) {
        EXPECT_STREQ(e.what(), "Brak tokenu w polu accessToken");
    }
    // The check for blank text does not alter the value: " ab " comes back with its spaces, while
    // three spaces or a number throw.
    EXPECT_EQ(required(parse_json(R"({"referenceNumber":" ab "})"), "referenceNumber", "m"), " ab ");
    EXPECT_THROW(required(parse_json(R"({"referenceNumber":"   "})"), "referenceNumber", "m"), AutomationError);
    EXPECT_THROW(required(parse_json(R"({"referenceNumber":7})"), "referenceNumber", "m"), AutomationError);
}

TEST(AutomationReaders, KsefNumberSearchAndDuplicateInfo) {
    // The search goes down through objects and arrays and knows several spellings of the key. Here
    // the number nested under "status" is taken, trimmed, ahead of the top-level "456" that
    // follows it.
    EXPECT_EQ(extract_ksef_number(parse_json(R"({"status":{"x":[{"KSeF-Number":" 123 "}]},"ksefNumber":"456"})")),
              "123");
    // An empty value under a known key does not end the search; it goes on into "inner".
    EXPECT_EQ(extract_ksef_number(parse_json(R"({"ksefNumber":"","inner":{"numerKsef":"789"}})")), "789");
    EXPECT_EQ(extract_ksef_number(parse_json(R"([{"a":1},{"ksef_number":"9"}])")), "9");
    EXPECT_EQ(extract_ksef_number(Record(5)), "");

    // Recovery needs both original references and a numeric 440. Here the number is missing, and
    // in the next case the code is text.
    EXPECT_FALSE(duplicate_recovery_info(parse_json(
        R"({"status":{"code":440,"extensions":{"originalSessionReferenceNumber":"S"}}})")));
    EXPECT_FALSE(duplicate_recovery_info(parse_json(
        R"({"status":{"code":"440","extensions":{"originalSessionReferenceNumber":"S","originalKsefNumber":"K"}}})")));
    auto o = duplicate_recovery_info(parse_json(
        R"({"status":{"code":440,"extensions":{"originalSessionReferenceNumber":" S ","originalKsefNumber":" K "}}})"));
    ASSERT_TRUE(o);
    // Comparing the dumped text pins the key names and their order as well as the trimmed values.
    EXPECT_EQ(o->to_json().dump(), R"({"session_reference":"S","ksef_number":"K"})");
}

TEST(AutomationReaders, RetryClassificationTable) {
    struct Case {
        std::string message;
        // Tells whether the failure was of a connection type. It decides only when the words say
        // nothing: an empty message gives WAITING_CONNECTION with the flag and WAITING_RETRY
        // without it.
        bool connection_kind;
        const char* expected;
    };
    // Rows that match several word groups fix their order: configuration comes before local
    // network, and local network before internet. So "Permission denied; connection refused" waits
    // for the local network, not for the internet.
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
    // The same text as in the table, now through the exception overload: a ValueError is not a
    // connection type, so it ends as a plain retry.
    EXPECT_EQ(operational_error_kind(ValueError("Nie znaleziono faktury")), "WAITING_RETRY");
    // A token that cannot be a KSeF token waits for the company's set-up by its type; its text
    // holds no configuration word.
    EXPECT_EQ(operational_error_kind(KsefConfigurationError(
                  "Token KSeF jest za długi (240 znaków), by mógł być tokenem KSeF — sprawdź, czy nie został "
                  "wklejony dwa razy.")),
              "WAITING_CONFIGURATION");
    // A busy device maps to the connection state, whereas the missing file below maps to the local
    // network.
    EXPECT_EQ(operational_error_kind(std::filesystem::filesystem_error(
                  "rename", std::make_error_code(std::errc::device_or_resource_busy))),
              "WAITING_CONNECTION");
    // A system code or a transport kind decides before any word: a number in a file name or a
    // port is no configuration fault.
    EXPECT_EQ(operational_error_kind(std::filesystem::filesystem_error(
                  "open", "/inbox/FV_4012.xml", std::make_error_code(std::errc::no_such_file_or_directory))),
              "WAITING_LOCAL_NETWORK");
    // The port 40123 contains "401", so by words alone this would be WAITING_CONFIGURATION. The
    // refused transport kind is looked at first.
    EXPECT_EQ(operational_error_kind(http::HttpError("Brak połączenia z serwerem https://10.0.0.1:40123/v2", http::Transport::refused)),
              "WAITING_INTERNET");
    // The message "x" holds no known word, so the timeout type alone gives the state.
    EXPECT_EQ(operational_error_kind(http::HttpTimeoutError("x")), "WAITING_INTERNET");
    EXPECT_EQ(operational_error_kind_of_text("Serwer https://ksef nie odpowiedział w czasie (30 s)", false), "WAITING_INTERNET");
    // Here the words win over the connection flag: a lack of rights points to the local network.
    EXPECT_EQ(operational_error_kind_of_text("Nie można utworzyć folderu X: brak uprawnień", true), "WAITING_LOCAL_NETWORK");
}

// Transport and file-system failures produced for real keep the retry state they had while our
// building blocks spoke English (nothing moves from waiting for the internet to a plain retry),
// and the user reads a Polish sentence saying what failed.
TEST(AutomationReaders, RealFailuresKeepTheirRetryStateAndSayWhatFailedInPolish) {
    namespace stdfs = std::filesystem;
    using namespace std::chrono_literals;
    // The servers and the folder must outlive the loop at the end, because the lambdas in the
    // table hold references and run only there.
    test::FakeKsef fake;
    test::LoopbackSocket silent(/*listen=*/true);
    test::HangingUpServer hanging_up;
    test::TempDir dir;
    // A plain file, used below as if it were a folder to provoke the "not a folder" error.
    test::write_text(dir / "plik", "x");
    auto request = [](const std::string& url, std::chrono::milliseconds timeout = 5s) {
        http::Request r;
        r.url = url;
        r.timeout = timeout;
        // The fake server's certificate is not vouched for by this system bundle, which is what
        // produces the untrusted certificate case.
        r.ca_file = "/etc/ssl/certs/ca-certificates.crt";
        return r;
    };
    // Nothing listens on this port, so the connection is refused at once instead of timing out.
    const std::string refused = "https://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/v2/auth/challenge";
    const std::string quiet = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v2/auth/challenge";
    const std::string untrusted = fake.base_url() + "/auth/challenge";
    // Plain http, so the hang-up shows as a broken connection and not as a failed TLS handshake.
    const std::string hangs_up = "http://127.0.0.1:" + std::to_string(hanging_up.port()) + "/v2/auth/challenge";
    // Where the words of a message decide, a port that holds "401" or "403" reads as configuration.
    auto by_words = [](const std::string& url, const char* state) {
        // Ports differ from run to run, and one such as 54031 contains "403". Without this the two
        // cases decided by words would fail now and then. The refused and silent servers need no
        // such care, since their transport kind decides first.
        return url.find("401") != std::string::npos || url.find("403") != std::string::npos ? "WAITING_CONFIGURATION" : state;
    };
    struct Case {
        const char* what;
        std::function<void()> fail;
        // The start of the expected message. The http cases stop at " (" because the detail in
        // brackets is not pinned.
        std::string says;
        std::string state;
    };
    // Raw std::filesystem calls go through at_engine_edge, which turns their exceptions into the
    // Error type the loop catches, with a Polish text. Times appear in seconds with a decimal
    // comma: 300 ms reads "0,3 s" and 200 ms reads "0,2 s".
    const std::vector<Case> cases = {
        {"closed port", [&] { http::send(request(refused)); }, "Brak połączenia z serwerem " + refused + " (",
         "WAITING_INTERNET"},
        {"server that never answers", [&] { http::send(request(quiet, 300ms)); },
         "Serwer " + quiet + " nie odpowiedział w czasie (0,3 s) (", "WAITING_INTERNET"},
        {"untrusted certificate", [&] { http::send(request(untrusted)); },
         "Błąd połączenia szyfrowanego (TLS) z " + untrusted + " (", by_words(untrusted, "WAITING_RETRY")},
        {"server that hangs up", [&] { http::send(request(hangs_up)); }, "Przerwane połączenie z " + hangs_up + " (",
         by_words(hangs_up, "WAITING_RETRY")},
        {"missing file", [&] { velk::fs::read_file(dir / "FV_12.xml"); },
         "Nie można odczytać pliku " + (dir / "FV_12.xml").string() + ": nie ma takiego pliku ani folderu",
         "WAITING_LOCAL_NETWORK"},
        {"missing folder", [&] { at_engine_edge([&] { stdfs::rename(dir / "brak" / "a.xml", dir / "b.xml"); }); },
         "Operacja na pliku lub folderze " + (dir / "brak" / "a.xml").string() + " → " + (dir / "b.xml").string() +
             " nie powiodła się: nie ma takiego pliku ani folderu",
         "WAITING_LOCAL_NETWORK"},
        {"file in place of a folder", [&] { at_engine_edge([&] { stdfs::create_directories(dir / "plik" / "inbox"); }); },
         "Operacja na pliku lub folderze " + (dir / "plik" / "inbox").string() + " nie powiodła się: część ścieżki nie jest folderem",
         "WAITING_CONNECTION"},
        {"refused access", [&] {
             at_engine_edge([&] {
                 // Thrown by hand, because a real refusal would not occur when the tests run as
                 // root.
                 throw stdfs::filesystem_error("create_directories", dir / "inbox", std::make_error_code(std::errc::permission_denied));
             });
         },
         "Operacja na pliku lub folderze " + (dir / "inbox").string() + " nie powiodła się: brak uprawnień",
         "WAITING_LOCAL_NETWORK"},
        {"helper past its time", [&] { platform::run_process({"/bin/sleep", "5"}, {}, 200ms); },
         "Program /bin/sleep nie odpowiedział w czasie (0,2 s)", "WAITING_INTERNET"},
    };
    for (const auto& c : cases) {
        try {
            c.fail();
            // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would
            // leave the test.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            const std::string message = e.what();
            EXPECT_EQ(operational_error_kind(e), c.state) << c.what << ": " << message;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(message.rfind(c.says, 0), 0u) << c.what << ": " << message;
        }
    }
}

// Only an answer that turns down the invoice itself, such as 400 or 422, is a refusal. Login,
// time-out, rate-limit and server errors (401, 403, 408, 429, 500) are not, nor is a message
// without an API code.
TEST(AutomationReaders, KsefRefusalAtSend) {
    EXPECT_TRUE(is_ksef_refusal("KSeF API error 400: {\"exception\":1}"));
    EXPECT_TRUE(is_ksef_refusal("KSeF API error 422: x"));
    for (const char* m : {"KSeF API error 401: x", "KSeF API error 403: x", "KSeF API error 408: x",
                          "KSeF API error 429: x", "KSeF API error 500: x", "connection refused", ""})
        EXPECT_FALSE(is_ksef_refusal(m)) << m;
}

TEST(AutomationFileNames, FreeNamesAndInboxNames) {
    test::TempDir dir;
    // A free name is returned unchanged. Each file written below takes the name just offered, so
    // the order of these steps matters.
    EXPECT_EQ(unique_path(dir / "FV_12.xml"), dir / "FV_12.xml");
    test::write_text(dir / "FV_12.xml", "a");
    EXPECT_EQ(unique_path(dir / "FV_12.xml"), dir / "FV_12_1.xml");
    test::write_text(dir / "FV_12_1.xml", "a");
    EXPECT_EQ(unique_path(dir / "FV_12.xml"), dir / "FV_12_2.xml");

    // Back into the inbox: the transaction key after the last underscore stays "12".
    EXPECT_EQ(unique_inbox_path(dir / "FV_12.xml"), dir / "FV_1_12.xml");
    test::write_text(dir / "FV_1_12.xml", "a");
    // The counter goes before the key: with FV_1_12 taken the next name is FV_2_12, and the key
    // stays "12".
    EXPECT_EQ(unique_inbox_path(dir / "FV_12.xml"), dir / "FV_2_12.xml");
    // A name without a key gets no key either.
    test::write_text(dir / "FV.xml", "a");
    // The counter is joined with a hyphen, because in "FV_1.xml" the 1 after the underscore would
    // read as a transaction key.
    EXPECT_EQ(unique_inbox_path(dir / "FV.xml"), dir / "FV-1.xml");

    EXPECT_EQ(inbox_name("FV_12.xml.processing"), "FV_12.xml");
    // The marker is removed inside the name too, not just at its end.
    EXPECT_EQ(inbox_name("a.processing.xml.processing"), "a.xml");
}

TEST(AutomationModes, WriteModeTable) {
    struct Case {
        std::string mode;
        // Matters only in "legacy" mode, where it switches writing on or off. "dbf" and "sql"
        // write even when it is false, and "disabled" does not write even when it is true.
        bool dbf_update;
        bool enabled;
        bool helper_always;
        std::string protocol;
    };
    // The misspelt modes have dbf_update set to true on purpose: if "DBF" or " dbf" were treated
    // as "legacy", writing would come out enabled and the row would fail.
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
