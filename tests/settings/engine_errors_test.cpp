// Error kinds decided by type: KSeF answers by their HTTP status, helper failures by their kind,
// foreign exceptions translated to the engine's errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/sending/automation_types.hpp"
#include "app/settings/engine_errors.hpp"
#include "app/ksef/ksef_client.hpp"
#include "app/writeback/qs_helper.hpp"
#include "platform/system_error.hpp"

using namespace velk;
using namespace velk::automation;

namespace {

// Goes through from_response so the error carries the HTTP status, as one made from a real answer
// does; an error built from a text alone has no status to decide by.
KsefClientError answer_error(long status, const std::string& body) {
    http::Response r;
    r.status = status;
    r.body = body;
    return KsefClientError::from_response(r);
}

}  // namespace

// Two separate decisions are checked for each answer: the state the work waits in, and whether
// KSeF refused the document. 401 and 403 wait for configuration and the rest for a retry. Only 400
// and 422 count as refusals here; 408 and 429 are in the 4xx range too, but they say nothing
// against the document.
TEST(EngineErrorKinds, KsefAnswersDecideByTheirStatusNotTheirText) {
    struct Case {
        long status;
        std::string body;
        const char* retry_state;
        bool refusal;
    };
    const std::vector<Case> cases = {
        {401, "{}", "WAITING_CONFIGURATION", false},
        {403, "forbidden", "WAITING_CONFIGURATION", false},
        // Words in KSeF's own text never decide: a 400 naming a time-out is still a refusal.
        {400, R"({"detail":"Read timeout; connection refused; 401"})", "WAITING_RETRY", true},
        {422, "x", "WAITING_RETRY", true},
        {408, "timeout", "WAITING_RETRY", false},
        {429, "{}", "WAITING_RETRY", false},
        {500, "permission denied", "WAITING_RETRY", false},
    };
    for (const auto& c : cases) {
        KsefClientError e = answer_error(c.status, c.body);
        EXPECT_EQ(operational_error_kind(e), c.retry_state) << c.status;
        EXPECT_EQ(is_ksef_refusal(e), c.refusal) << c.status;
    }
    // An error of the client's own (no answer) that merely reads like one is no refusal.
    EXPECT_FALSE(is_ksef_refusal(KsefClientError("KSeF API error 400: x")));
    // The same words in another exception type change nothing either.
    EXPECT_FALSE(is_ksef_refusal(ValueError("KSeF API error 400: x")));
    // The text speaks of a missing access token, yet without a status the state stays a plain
    // retry and does not become WAITING_CONFIGURATION.
    EXPECT_EQ(operational_error_kind(KsefClientError("Brak accessToken")), "WAITING_RETRY");
}

// Codes 50, 51 and 20 settle the kind with an empty answer. Code 9 needs the answer's STATUS: BUSY
// gives Locked, TIMEOUT gives Unavailable. With code 1 the answer's wording is searched for a
// denied or shared file, in Polish or English and in any letter case; when nothing matches, the
// kind is Failed.
TEST(EngineErrorKinds, HelperFailureKindFromExitCodeAndAnswer) {
    using Kind = QsHelperError::Kind;
    struct Case {
        // Empty when there is no exit code to go by; with an empty answer as well, the kind is
        // Failed.
        std::optional<int> exit_code;
        const char* answer;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {9, "RESULT=ERROR|STATUS=BUSY", Kind::Locked},
        {50, "", Kind::Locked},
        {51, "", Kind::Locked},
        {20, "", Kind::Unavailable},
        {9, "RESULT=ERROR|STATUS=TIMEOUT", Kind::Unavailable},
        {1, "ODMOWA DOSTĘPU do QS.DBF", Kind::Locked},
        {1, "The file is being used by another process", Kind::Locked},
        {1, "RESULT=ERROR|STATUS=BAD", Kind::Failed},
        {std::nullopt, "", Kind::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(QsHelperError::kind_of(c.exit_code, c.answer), c.kind) << c.answer;
    // The kind is fixed when the error is made; the Polish message is not read for it.
    EXPECT_EQ(QsHelperError("Helper timeout odmowa dostępu", 1, "X").kind(), Kind::Failed);
    // BUSY comes in the third argument here and not in the answer's text, and together with code 9
    // it still gives Locked.
    EXPECT_EQ(QsHelperError("V20 BUSY", 9, "BUSY", "RESULT=ERROR").kind(), Kind::Locked);
}

TEST(EngineErrorKinds, ForeignExceptionsBecomeEngineErrorsWithTheirText) {
    // Runs the thrower inside at_engine_edge and hands back whatever got out of it, or nullptr
    // when nothing did. Each thrower passed here must throw, since kind_of rethrows the pointer
    // and a null one must not be rethrown.
    auto translated = [](auto&& thrower) -> std::exception_ptr {
        try {
            at_engine_edge(thrower);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    // Handlers are tried from the top and a base class would also catch its derived ones, so the
    // narrower types stand before OSError and Error. Moving a wide one up would change the names
    // returned.
    auto kind_of = [](std::exception_ptr p) -> std::string {
        try {
            std::rethrow_exception(p);
        } catch (const PermissionError&) {
            return "permission";
        } catch (const TimeoutError&) {
            return "timeout";
        } catch (const OSError&) {
            return "os";
        } catch (const ValueError&) {
            return "value";
        } catch (const KsefClientError&) {
            return "ksef";
        } catch (const Error&) {
            return "error";
        } catch (const Cancelled&) {
            return "cancelled";
        } catch (...) {
            return "other";
        }
    };
    namespace stdfs = std::filesystem;
    // The error code picks the type, not the text "x": permission_denied becomes PermissionError,
    // while the missing file below becomes a plain OSError.
    EXPECT_EQ(kind_of(translated([] { throw stdfs::filesystem_error("x", std::make_error_code(std::errc::permission_denied)); })),
              "permission");
    EXPECT_EQ(kind_of(translated([] { throw stdfs::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory)); })),
              "os");
    // A bare std::system_error is sorted by its code in the same way as a filesystem_error.
    EXPECT_EQ(kind_of(translated([] { throw std::system_error(std::make_error_code(std::errc::timed_out)); })), "timeout");
    // The lone brace makes the JSON library throw its parse error, which has to come out as a
    // ValueError.
    EXPECT_EQ(kind_of(translated([] { auto v = nlohmann::json::parse("{"); (void)v; })), "value");
    // A standard exception with no closer match becomes the general Error.
    EXPECT_EQ(kind_of(translated([] { throw std::out_of_range("range"); })), "error");
    // The engine's own types pass the edge unchanged, so callers can still tell a KSeF error or a
    // cancellation apart.
    EXPECT_EQ(kind_of(translated([] { throw KsefClientError("k"); })), "ksef");
    EXPECT_EQ(kind_of(translated([] { throw Cancelled(); })), "cancelled");
    // An int is no std::exception, so it comes out as none of the engine's types.
    EXPECT_EQ(kind_of(translated([] { throw 5; })), "other");
    try {
        // An exception of another type would leave this try block uncaught and fail the test.
        at_engine_edge([] { throw stdfs::filesystem_error("rename", std::make_error_code(std::errc::device_or_resource_busy)); });
    } catch (const OSError& e) {
        // Said in Polish, the system's code kept on the error.
        EXPECT_EQ(std::string(e.what()),
                  "Operacja na pliku lub folderze nie powiodła się: plik lub folder jest używany przez inny program");
        EXPECT_EQ(platform::system_code_of(e), std::make_error_code(std::errc::device_or_resource_busy));
        EXPECT_EQ(operational_error_kind(e), "WAITING_CONNECTION");
    }
    // When nothing is thrown, the callable's result is handed through.
    EXPECT_EQ(at_engine_edge([] { return 7; }), 7);
}

TEST(EngineErrorKinds, EveryExceptionReadsAsAPolishSentence) {
    namespace stdfs = std::filesystem;
    // Carries an English phrase, a path and a code. The user's text must keep the path and give
    // the code's meaning in Polish, but leave the English phrase out.
    const stdfs::filesystem_error copy_failed("cannot copy file", stdfs::path("/arch/a.xml"),
                                              std::make_error_code(std::errc::no_space_on_device));
    const std::system_error system(std::make_error_code(std::errc::permission_denied));
    const std::out_of_range library("vector::_M_range_check");
    // The engine's own message is already meant for the user, so it is shown word for word with
    // nothing added.
    const ValueError own("Nieprawidłowy NIP.");
    const Cancelled cancelled;
    EXPECT_EQ(user_error_text(own), "Nieprawidłowy NIP.");
    EXPECT_EQ(user_error_text(cancelled), "Operację anulowano.");
    const std::string fs_text = user_error_text(copy_failed);
    EXPECT_NE(fs_text.find("/arch/a.xml"), std::string::npos) << fs_text;
    EXPECT_NE(fs_text.find("brak miejsca na dysku"), std::string::npos) << fs_text;
    EXPECT_EQ(fs_text.find("cannot copy"), std::string::npos) << fs_text;
    EXPECT_EQ(user_error_text(system), "Operacja systemowa nie powiodła się: brak uprawnień");
    // A library exception has no Polish meaning to offer, so a general sentence is used with its
    // what() in brackets.
    EXPECT_EQ(user_error_text(library), "Wystąpił nieoczekiwany błąd programu (vector::_M_range_check).");
    // The window's layer reads the same text through the platform's half of it.
    EXPECT_EQ(platform::exception_text(library), user_error_text(library));
    EXPECT_EQ(platform::exception_text(copy_failed), fs_text);
    try {
        // current_error_text() takes no argument and reads the exception being handled, so it has
        // to be called inside the catch block. An int has no what(), so the brackets are left out.
        throw 5;
    } catch (...) {
        EXPECT_EQ(current_error_text(), "Wystąpił nieoczekiwany błąd programu.");
    }
    try {
        // Throwing copies the exception; the path and code survive the copy, so the text equals
        // the one made from the object itself.
        throw copy_failed;
    } catch (...) {
        EXPECT_EQ(current_error_text(), fs_text);
    }
}

// A KSeF reference or a send in doubt parks the file whatever the error was. Refused needs
// everything at once: a non-zero invoice id, no reference, the send_invoice step and an error that
// is_ksef_refusal accepts. Whatever is left goes to Retry.
TEST(EngineErrorKinds, InboxFailureClassification) {
    const KsefClientError refusal = answer_error(400, "{}");
    // 429 is an answer from KSeF but no refusal, so the same step that gives Refused for the 400
    // gives Retry for this one.
    const KsefClientError throttled = answer_error(429, "{}");
    const OSError network("connection refused");
    struct Case {
        long long invoice_id;
        std::string ksef_reference;
        std::string failed_step;
        // Points at one of the three errors above and does not own it; they outlive the table.
        const std::exception* error;
        InboxFailure expected;
        // False unless a row says otherwise; only the last row sets it, and that alone turns its
        // Retry into Parked.
        bool send_in_doubt = false;
    };
    const std::vector<Case> cases = {
        {7, "REF", "invoice_status", &network, InboxFailure::Parked},  // KSeF holds it: never back to the inbox
        {7, "REF", "send_invoice", &refusal, InboxFailure::Parked},
        {7, "", "send_invoice", &refusal, InboxFailure::Refused},
        {7, "", "send_invoice", &throttled, InboxFailure::Retry},
        {7, "", "open_online_session", &refusal, InboxFailure::Retry},  // refused session, not the invoice
        {0, "", "send_invoice", &refusal, InboxFailure::Retry},
        {7, "", "send_invoice", &network, InboxFailure::Retry},
        // The invoice was on its way when the connection broke: KSeF may hold it.
        {7, "", "send_invoice", &network, InboxFailure::Parked, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_inbox_failure(c.invoice_id, c.ksef_reference, c.failed_step, *c.error, c.send_in_doubt),
                  c.expected)
            << c.failed_step << " " << c.error->what();

    // Each factory builds its own shape.
    EXPECT_EQ(InboxFileResult::parked("a.xml", "waw", 3, "R", "e").to_json()["stage"], "sent_waiting_retry");
    EXPECT_EQ(InboxFileResult::refused("a.xml", "waw", 3, "e").to_json()["stage"], "ksef_refused");
    // A retry entry takes its status from the caller, here WAITING_INTERNET, and sets the retry
    // flag.
    Record retry = InboxFileResult::retry("a.xml", "waw", "WAITING_INTERNET", "e").to_json();
    EXPECT_EQ(retry["status"], "WAITING_INTERNET");
    EXPECT_EQ(retry["retry"], true);

    // A send entry keeps the send's result packed: its record comes back exactly as the send
    // gave it (keys in their order, numbers of every kind, Polish letters, nulls).
    InvoiceSendResult sent;
    // 18446744073709551615 is the largest unsigned 64-bit number: passing through a signed integer
    // or a double would change it. The 0.0 must not come back as 0.
    sent.invoice = Record::parse(R"({"id":7,"invoice_number":"FV/ŁÓDŹ/1","status":"upo_downloaded",
        "error_message":null,"amount":-12.5,"big":18446744073709551615,"neg":-3,"zero":0.0})");
    sent.automation_status = "upo_downloaded";
    sent.session_reference_number = "20260101-SO-1";
    sent.last_invoice_status = Record::parse(R"({"status":{"code":200,"description":"Sukces","details":[]}})");
    sent.upo = Record::parse(R"({"path":"/upo/FV 1.xml","ok":true})");
    // "z" stands before "a" so that a store which sorts its keys would be noticed.
    sent.steps.push_back(StepRecord{"auth_status", "200", Record::parse(R"({"z":1,"a":[1.25,"ż",null]})")});
    sent.steps.push_back(StepRecord{"redeem_access_token", "ok", nullptr});
    InboxFileResult entry = InboxFileResult::sent("a.xml", "waw", true, 7, sent);
    // The dumped texts are compared because 0 and 0.0 are equal as JSON values but not as text.
    EXPECT_EQ(entry.send_result().dump(), sent.to_json().dump());
    EXPECT_EQ(entry.to_json()["result"].dump(), sent.to_json().dump());
    // Only an entry made by sent() has a send result to unpack; a refused one gives null.
    EXPECT_TRUE(InboxFileResult::refused("a.xml", "waw", 3, "e").send_result().is_null());
    // A default-made result still appears in the record under its key, even with false as the
    // third argument.
    EXPECT_TRUE(InboxFileResult::sent("a.xml", "waw", false, 3, {}).to_json().contains("result"));
}
