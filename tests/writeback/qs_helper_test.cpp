/*
 * Runs two helper wrappers against fake programs and checks how exit code, standard output and log
 * text turn into a result record or an error. A test links a fake into a temporary folder, may
 * write a JSON scenario beside it that steers its answer, then goes through call(), which folds
 * success and QsHelperError into one Outcome. Registers, logs and scenario files stay in that
 * folder between the calls of one test, so later steps build on earlier ones and their order
 * matters. The last tests also touch process-wide state: the working folder, the app root and the
 * lock both wrappers share.
 */
#include "app/settings/config.hpp"
#include "app/writeback/qs_helper.hpp"
#include "common/codepages.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using velk::QsDirectDbfHelper;
using velk::QsHarbourHelper;
using velk::QsHelperError;
using velk::Record;
using velk::test::TempDir;
using velk::test::read_text;
using velk::test::write_text;
namespace stdfs = std::filesystem;

namespace {

// A helper folder holding a link to one of the fake helper programs under the real program name.
struct HelperDir {
    TempDir dir;
    stdfs::path exe;
    // create_symlink does not check its target, so a fake that was not built still gives a link
    // here, and the trouble shows up only when a test calls the helper.
    HelperDir(const char* fake, const char* name) {
        exe = dir.path() / name;
        stdfs::create_symlink(velk::test::binary_dir() / fake, exe);
    }
    // The scenario stays in force for later calls until the next one replaces it. A test that
    // writes none gets the fake's own register behaviour.
    void scenario(const char* file, const Record& s) const { write_text(dir / file, s.dump()); }
};

// call() fills exactly one of the two members, so a test must assert which one is set before it
// dereferences it.
struct Outcome {
    std::optional<Record> result;
    std::optional<QsHelperError> error;
};

// Only QsHelperError is turned into data. Other exceptions, such as the time-out, pass through,
// which is why the time limit test calls update_nr_ksef directly.
template <class Helper>
Outcome call(const Helper& helper, const std::string& key, const std::string& number) {
    try {
        return {helper.update_nr_ksef(key, number), std::nullopt};
    } catch (const QsHelperError& e) {
        return {std::nullopt, e};
    }
}

// Scenario in which the fake prints the given text and ends with the given exit code, whatever key
// and number it was called with.
Record raw(const std::string& out, int exit_code) { return Record{{"raw", true}, {"stdout", out}, {"exit_code", exit_code}}; }

}  // namespace

// ------------------------------------------------------------------------------ TRIVORAN

TEST(QsHarbourHelper, ParsesResultLines) {
    // Names are trimmed and upper-cased, so " status " is found as STATUS. Blanks outside the
    // brackets go and the brackets themselves are removed, while a piece without "=" is dropped.
    auto f = QsHarbourHelper::_parse_result_line("RESULT=OK| status = [ A1 ] |BARE|TRANS_QS=[X]|nr_ksef=a=b|TRANS_QS=Y");
    EXPECT_EQ(f.at("RESULT"), "OK");
    EXPECT_EQ(f.at("STATUS"), " A1 ");  // inside brackets blanks stay
    EXPECT_EQ(f.at("TRANS_QS"), "Y");   // a later duplicate wins
    EXPECT_EQ(f.at("NR_KSEF"), "a=b");  // split at the first "="
    EXPECT_EQ(f.count("BARE"), 0u);
    // The last RESULT line is taken, so B is returned although A comes first. No match gives an
    // empty string, not an exception.
    EXPECT_EQ(QsHarbourHelper::_find_result_line("x\n  RESULT=A  \nRESULT=B\ny\n"), "RESULT=B");
    EXPECT_EQ(QsHarbourHelper::_find_result_line("nothing here"), "");
}

// Success needs exit code 0, RESULT=OK in either case and a status of WRITTEN or ALREADY_SET.
// TRANS_QS and NR_KSEF may be left out, but if present they must equal the values sent. An
// otherwise good answer with exit 1 fails and keeps its own status, WRITTEN.
TEST(QsHarbourHelper, DecisionTableOverStandardOutput) {
    struct Case {
        const char* name;
        std::string out;
        int exit_code;
        const char* code_or_status;  // result code on success, error status on failure
        bool ok;
        // An empty part matches every message, because find("") returns 0; such rows check only
        // status and exit code.
        std::string message_part;
    };
    // In the "other key" row the first line confirms K1, but only the last line, with K2, is
    // judged, so the outcome is RESULT_MISMATCH and not a fall-back to the earlier line. In the
    // "no status" row the error's status is UNKNOWN while its message says ERROR.
    const std::vector<Case> cases = {
        {"written", "Zapis\nRESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]\n", 0, "WRITTEN", true, ""},
        {"already set, lower case, no key fields", "RESULT=ok|STATUS=already_set", 0, "ALREADY_SET", true, ""},
        {"leading blanks", "   RESULT=OK|STATUS=WRITTEN|TRANS_QS=K1|NR_KSEF=N1   ", 0, "WRITTEN", true, ""},
        {"last line counts", "RESULT=ERROR|STATUS=LOCKED\nRESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]", 0,
         "WRITTEN", true, ""},
        {"written with exit 1", "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]", 1, "WRITTEN", false,
         "V20 WRITTEN (exit=1): RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]"},
        {"no status", "RESULT=OK|TRANS_QS=[K1]", 0, "UNKNOWN", false, "V20 ERROR (exit=0): RESULT=OK|TRANS_QS=[K1]"},
        {"helper failure word", "RESULT=ERROR|STATUS=not_found|TRANS_QS=[K1]", 2, "NOT_FOUND", false, "V20 NOT_FOUND (exit=2)"},
        {"busy", "RESULT=ERROR|STATUS=LOCKED", 9, "LOCKED", false, "(exit=9)"},
        {"other key on stdout", "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]\nRESULT=OK|STATUS=WRITTEN|TRANS_QS=[K2]|NR_KSEF=[N1]",
         0, "RESULT_MISMATCH", false, "V20 RESULT_MISMATCH (exit=0): RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K2]"},
        {"other number on stdout", "RESULT=OK|STATUS=ALREADY_SET|TRANS_QS=[K1]|NR_KSEF=[N9]", 0, "RESULT_MISMATCH", false, ""},
        {"bracketed blanks are another key", "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[ K1 ]", 0, "RESULT_MISMATCH", false, ""},
    };
    HelperDir h("fake_trivoran", "QS_KSEF_WRITE.exe");
    // The last argument is the time limit in seconds, as the time-out message further down shows.
    QsHarbourHelper helper(h.exe, "", "", 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.scenario("fake_trivoran.json", raw(c.out, c.exit_code));
        Outcome o = call(helper, "K1", "N1");
        // A failed ASSERT leaves the whole test, so later rows do not run. The message guards the
        // error pointer because a row may also fail by succeeding unexpectedly, and then there is
        // no error to read.
        ASSERT_EQ(o.result.has_value(), c.ok) << (o.error ? o.error->what() : "");
        if (c.ok) {
            EXPECT_EQ((*o.result)["code"], c.code_or_status);
            EXPECT_EQ((*o.result)["result_source"], "stdout");
            EXPECT_EQ((*o.result)["exit_code"], c.exit_code);
            // The record carries the key and number of the call even for the row whose output
            // names neither.
            EXPECT_EQ((*o.result)["trans_qs"], "K1");
            EXPECT_EQ((*o.result)["nr_ksef"], "N1");
            EXPECT_EQ((*o.result)["helper"], h.exe.string());
        } else {
            EXPECT_EQ(o.error->status(), c.code_or_status);
            EXPECT_EQ(o.error->exit_code(), c.exit_code);
            EXPECT_NE(std::string(o.error->what()).find(c.message_part), std::string::npos) << o.error->what();
        }
    }
}

// The log is consulted because these scenarios give no RESULT line on standard output. The steps
// share one growing log file, so they cannot be reordered.
TEST(QsHarbourHelper, ReadsOnlyWhatTheLogGainedDuringTheCall) {
    HelperDir h("fake_trivoran", "QS_KSEF_WRITE.exe");
    QsHarbourHelper helper(h.exe, "", "", 10);
    const stdfs::path log = h.dir / "QS_KSEF_WRITE.log";

    // The log did not exist: the whole new log is searched; lines for other keys are passed over.
    h.scenario("fake_trivoran.json",
               Record{{"raw", true},
                      {"exit_code", 0},
                      {"log", "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]\r\n"
                              "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K2]|NR_KSEF=[N2]\r\n"}});
    // The K2 line comes last, yet the K1 line is chosen. Standard output is judged by its last
    // line, but log lines are first filtered by key and number.
    Outcome o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.result) << o.error->what();
    EXPECT_EQ((*o.result)["result_source"], "log");
    EXPECT_EQ((*o.result)["message"], "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]|NR_KSEF=[N1]");

    // Lines that stood in the log before the call do not count while the log only grows.
    h.scenario("fake_trivoran.json", Record{{"raw", true}, {"exit_code", 0}, {"log", "noise\r\n"}});
    // The K1 line from the first step is still in the file and would match if the whole log were
    // read. The failure shows that reading starts where the log ended before the call.
    o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "INVALID_HELPER_OUTPUT");

    // A log that shrank during the call is searched from its start.
    h.scenario("fake_trivoran.json", Record{{"raw", true},
                                            {"exit_code", 0},
                                            {"log_truncate", true},
                                            {"log", "RESULT=OK|STATUS=ALREADY_SET|TRANS_QS=[K1]|NR_KSEF=[N1]\n"}});
    // By the scenario texts the log held 113 bytes (53 + 53 + 7) and now holds 56, so the old end
    // position lies beyond the file and cannot serve as a starting point.
    o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.result) << o.error->what();
    EXPECT_EQ((*o.result)["code"], "ALREADY_SET");

    // Blanks inside brackets make another key; a line without NR_KSEF never matches.
    h.scenario("fake_trivoran.json", Record{{"raw", true},
                                            {"exit_code", 0},
                                            {"log", "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[ K1 ]|NR_KSEF=[N1]\n"
                                                    "RESULT=OK|STATUS=WRITTEN|TRANS_QS=[K1]\n"}});
    // Standard output may omit NR_KSEF because it belongs to this call alone; in the log the two
    // values are what ties a line to the call.
    o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "INVALID_HELPER_OUTPUT");

    // Log lines are Windows-1250 with CRLF; the matching line's failure status still decides.
    h.scenario("fake_trivoran.json",
               Record{{"raw", true}, {"exit_code", 4}, {"log", "RESULT=ERROR|STATUS=BŁĄD|TRANS_QS=[K1]|NR_KSEF=[N1]\r\n"}});
    o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "BŁĄD");
    EXPECT_EQ(o.error->exit_code(), 4);
}

TEST(QsHarbourHelper, InvalidOutputQuotesBothStreamsDecodedFromWindows1250) {
    HelperDir h("fake_trivoran", "QS_KSEF_WRITE.exe");
    QsHarbourHelper helper(h.exe, "", "", 10);
    h.scenario("fake_trivoran.json",
               Record{{"raw", true}, {"exit_code", 7}, {"stdout", "  Błąd zapisu: zażółć\r\nit's\t \r\n"}, {"stderr", ""}});
    Outcome o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "INVALID_HELPER_OUTPUT");
    EXPECT_EQ(o.error->exit_code(), 7);
    // Outer blanks are trimmed, the inner CRLF becomes a written-out \n, and the apostrophe in
    // "it's" switches the quotes to double ones. The empty stderr still shows, as ''.
    EXPECT_STREQ(o.error->what(),
                 "Helper V20 nie zwrócił wiersza RESULT. exit=7; stdout=\"Błąd zapisu: zażółć\\nit's\"; stderr=''");

    // Bytes Windows-1250 leaves undefined become U+FFFD.
    h.scenario("fake_trivoran.json", Record{{"raw", true}, {"exit_code", 1}, {"stdout_hex", "41815a"}});
    o = call(helper, "K1", "N1");
    ASSERT_TRUE(o.error);
    // Bytes 41 81 5a give A, the replacement character as EF BF BD in UTF-8, and Z. Z is no hex
    // digit, so it ends the \xBD escape instead of being swallowed by it.
    EXPECT_NE(std::string(o.error->what()).find("stdout='A\xEF\xBF\xBDZ'"), std::string::npos) << o.error->what();
}

TEST(QsHarbourHelper, WritesTheFakeRegisterAndReportsItsStates) {
    HelperDir h("fake_trivoran", "QS_KSEF_WRITE.exe");
    // An empty value marks a key with no number yet; H3926009701 already holds X-1.
    write_text(h.dir / "qs_register.json", R"({"H3926009700": "", "H3926009701": "X-1"})");
    QsHarbourHelper helper(h.exe, "", "", 10);

    Outcome o = call(helper, "H3926009700", "5265877635-20260101-0100A0000000-0F");
    ASSERT_TRUE(o.result) << o.error->what();
    EXPECT_EQ((*o.result)["code"], "WRITTEN");
    EXPECT_NE(read_text(h.dir / "qs_register.json").find("5265877635-20260101-0100A0000000-0F"), std::string::npos);
    // Repeating the same key and number succeeds as ALREADY_SET, so a caller can retry a write
    // that went through.
    o = call(helper, "H3926009700", "5265877635-20260101-0100A0000000-0F");
    ASSERT_TRUE(o.result);
    EXPECT_EQ((*o.result)["code"], "ALREADY_SET");

    o = call(helper, "NOPE", "N");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "NOT_FOUND");

    // The command line is the program and the two values, the working folder the helper's own.
    const std::string calls = read_text(h.dir / "fake_trivoran.args.log");
    // The fake logs one JSON object per call, so the text before the first line break belongs to
    // the WRITTEN call above.
    const Record first = velk::parse_json(calls.substr(0, calls.find('\n')));
    EXPECT_EQ(first["argv"], Record::array({h.exe.string(), "H3926009700", "5265877635-20260101-0100A0000000-0F"}));
    // The process reports its working folder with links resolved, so the expected path needs
    // canonical() in case the temporary folder is reached through a link.
    EXPECT_EQ(first["cwd"], stdfs::canonical(h.dir.path()).string());

    // The three exit codes all end as LOCKED, and the original code stays readable through
    // exit_code().
    for (int code : {9, 50, 51}) {
        h.scenario("fake_trivoran.json", Record{{"busy", code}});
        o = call(helper, "H3926009701", "X-1");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->exit_code(), code);
        EXPECT_EQ(o.error->status(), "LOCKED");
    }
    h.scenario("fake_trivoran.json", Record{{"unavailable", true}});
    o = call(helper, "H3926009701", "X-1");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->exit_code(), 20);
}

TEST(QsHarbourHelper, MissingProgramAndTimeLimit) {
    TempDir dir;
    Outcome o = call(QsHarbourHelper(dir / "QS_KSEF_WRITE.exe"), "K", "N");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "HELPER_NOT_FOUND");
    // No process was started, so the exit code is empty, not 0.
    EXPECT_FALSE(o.error->exit_code());
    EXPECT_EQ(std::string(o.error->what()), "Nie znaleziono helpera V20: " + (dir / "QS_KSEF_WRITE.exe").string());
    // An empty path resolves to the working folder, which exists, so a check for mere existence
    // would let it through.
    o = call(QsHarbourHelper(""), "K", "N");  // the working folder is no file
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "HELPER_NOT_FOUND");

    HelperDir h("fake_trivoran", "QS_KSEF_WRITE.exe");
    h.scenario("fake_trivoran.json", Record{{"sleep_seconds", 30}});
    // The fake sleeps 30 s against a limit of 1 s, so the call can only end through the time
    // limit.
    QsHarbourHelper slow(h.exe, "", "", 1);
    try {
        slow.update_nr_ksef("K", "N");
        FAIL() << "no time-out";
    } catch (const velk::TimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("nie odpowiedział w czasie (1 s)"), std::string::npos) << e.what();
    }
    // The call lock was released: the next call runs (with room to start on a busy machine).
    h.scenario("fake_trivoran.json", raw("RESULT=OK|STATUS=WRITTEN", 0));
    EXPECT_TRUE(call(QsHarbourHelper(h.exe, "", "", 60), "K", "N").result);
}

// ------------------------------------------------------------------------------ DAZuruze

namespace {
// The base is built first, so dir is ready for the two paths. The register is really JSON under a
// DBF name, with two empty keys, and the index holds only placeholder text.
struct DbfDir : HelperDir {
    stdfs::path dbf, cdx;
    DbfDir() : HelperDir("fake_dazuruze", "DAZuruze.exe") {
        dbf = dir / "QS.DBF";
        cdx = dir / "QS.CDX";
        write_text(dbf, R"({"A1": "", "A2": ""})");
        write_text(cdx, "index");
    }
};
}  // namespace

// Unlike the other helper, a confirming JSON line wins over a non-zero exit code and over a later
// failing line. It needs a true "ok", a status of UPDATED or ALREADY_SET (UPDATED if absent), and
// no differing key or number.
TEST(QsDirectDbfHelper, DecisionTable) {
    struct Case {
        const char* name;
        std::string out;
        int exit_code;
        bool ok;
        const char* code_or_status;
        std::string expect;  // success: record's trans_qs; failure: part of the message
    };
    // A failure takes its status from "status", else from the upper-cased "error", else UNKNOWN.
    // The text comes from "error", then "message", then the JSON line or plain output, then "brak
    // wyniku". So "Plik zajęty" gives status PLIK ZAJĘTY, with the Polish letter raised too. A
    // differing key is RESULT_MISMATCH only with exit 0; with exit 1 the reported UPDATED stays.
    const std::vector<Case> cases = {
        {"confirming answer outweighs exit 3", R"({"ok": true, "status": "UPDATED", "trans_qs": "A1", "nr_ksef": "N1", "recno": 4})",
         3, true, "UPDATED", "A1"},
        {"bare ok", R"({"ok": true})", 0, true, "UPDATED", "A1"},
        {"lower-case already_set", R"({"ok": 1, "status": "already_set", "trans_qs": "A1"})", 0, true, "ALREADY_SET", "A1"},
        {"confirming then failing", "{\"ok\": true, \"trans_qs\": \"A1\"}\n{\"ok\": false, \"error\": \"x\"}", 5, true,
         "UPDATED", "A1"},
        {"broken line skipped", "{\"ok\": true, \"status\": \"UPDATED\"}\n{", 0, true, "UPDATED", "A1"},
        {"other key with exit 0", R"({"ok": true, "status": "UPDATED", "trans_qs": "B7", "nr_ksef": "N1"})", 0, false,
         "RESULT_MISMATCH", "DAZuruze RESULT_MISMATCH (exit=0): "},
        {"other number with exit 0", R"({"ok": true, "status": "ALREADY_SET", "trans_qs": "A1", "nr_ksef": "N2"})", 0, false,
         "RESULT_MISMATCH", ""},
        {"other key with exit 1", R"({"ok": true, "status": "UPDATED", "trans_qs": "B7"})", 1, false, "UPDATED",
         "DAZuruze UPDATED (exit=1): "},
        {"error text only", R"({"ok": false, "error": "Plik zajęty"})", 9, false, "PLIK ZAJĘTY",
         "DAZuruze ERROR (exit=9): Plik zajęty"},
        {"message when no error", R"({"ok": false, "status": "locked", "message": " QS.DBF w użyciu "})", 50, false, "LOCKED",
         "DAZuruze LOCKED (exit=50): QS.DBF w użyciu"},
        {"nothing said", R"({"ok": false})", 1, false, "UNKNOWN", "DAZuruze ERROR (exit=1): {\"ok\": false}"},
        {"no output", "", 0, false, "UNKNOWN", "DAZuruze ERROR (exit=0): brak wyniku"},
        {"no JSON line", "  coś poszło źle  \n", 2, false, "UNKNOWN", "DAZuruze ERROR (exit=2): coś poszło źle"},
        {"ok status outside the set", R"({"ok": true, "status": "SKIPPED"})", 0, false, "SKIPPED", "DAZuruze SKIPPED (exit=0)"},
    };
    DbfDir h;
    QsDirectDbfHelper helper(h.exe, h.dbf, h.cdx, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.scenario("fake_dazuruze.json", raw(c.out, c.exit_code));
        Outcome o = call(helper, "A1", "N1");
        ASSERT_EQ(o.result.has_value(), c.ok) << (o.error ? o.error->what() : "");
        if (c.ok) {
            EXPECT_EQ((*o.result)["code"], c.code_or_status);
            EXPECT_EQ((*o.result)["trans_qs"], c.expect);
            EXPECT_EQ((*o.result)["nr_ksef"], "N1");
            EXPECT_EQ((*o.result)["exit_code"], c.exit_code);
            EXPECT_EQ((*o.result)["result_source"], "stdout_json");
        } else {
            EXPECT_EQ(o.error->status(), c.code_or_status);
            EXPECT_EQ(o.error->exit_code(), c.exit_code);
            EXPECT_NE(std::string(o.error->what()).find(c.expect), std::string::npos) << o.error->what();
        }
    }
}

TEST(QsDirectDbfHelper, WritesTheRegisterFileItIsGiven) {
    DbfDir h;
    QsDirectDbfHelper helper(h.exe, h.dbf, h.cdx, 10);
    Outcome o = call(helper, "A2", "NR-2");
    ASSERT_TRUE(o.result) << o.error->what();
    const Record& r = *o.result;
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Compares the order of the keys as well as their names. The order is not alphabetical, so a
    // Record type that sorted its keys would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "code", "message", "exit_code", "trans_qs", "nr_ksef", "recno", "helper",
                                              "dbf_path", "cdx_path", "result_source"}));
    EXPECT_EQ(r["code"], "UPDATED");
    // A2 is the second entry of the register, and records count from 1.
    EXPECT_EQ(r["recno"], 2);
    EXPECT_EQ(r["dbf_path"], h.dbf.string());
    EXPECT_NE(read_text(h.dbf).find("NR-2"), std::string::npos);
    o = call(helper, "A2", "NR-2");
    ASSERT_TRUE(o.result);
    EXPECT_EQ((*o.result)["code"], "ALREADY_SET");
    // A2 now holds NR-2, so a different number is refused as CONFLICT, while the same number was
    // accepted above.
    o = call(helper, "A2", "NR-3");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->status(), "CONFLICT");

    const std::string calls = read_text(h.dir / "fake_dazuruze.args.log");
    const Record first = velk::parse_json(calls.substr(0, calls.find('\n')));
    EXPECT_EQ(first["argv"], Record::array({h.exe.string(), h.dbf.string(), h.cdx.string(), "A2", "NR-2"}));
}

TEST(QsDirectDbfHelper, ChecksFilesBeforeRunningInOrder) {
    DbfDir h;
    struct Case {
        stdfs::path exe, dbf, cdx;
        const char* status;
        std::string message;
    };
    const stdfs::path missing = h.dir / "missing";
    // In the first row both program and register are missing, and the program is reported, so it
    // is checked first. The empty register path in the second row leaves nothing after the colon
    // in the message.
    const std::vector<Case> cases = {
        {missing, missing, h.cdx, "HELPER_NOT_FOUND", "Nie znaleziono helpera DBF: " + missing.string()},
        {h.exe, "", h.cdx, "DBF_NOT_FOUND", "Nie znaleziono kartoteki QS.DBF: "},
        {h.exe, h.dbf, missing, "CDX_NOT_FOUND", "Nie znaleziono indeksu QS.CDX: " + missing.string()},
    };
    for (const auto& c : cases) {
        Outcome o = call(QsDirectDbfHelper(c.exe, c.dbf, c.cdx), "A1", "N");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->status(), c.status);
        EXPECT_FALSE(o.error->exit_code());
        EXPECT_EQ(std::string(o.error->what()), c.message);
    }
    // The fake writes this file on each run, so its absence shows that all three calls stopped at
    // the checks.
    EXPECT_FALSE(stdfs::exists(h.dir / "fake_dazuruze.args.log"));  // nothing ran
}

TEST(QsHelperText, QuotedLiteralLikeADynamicLanguage) {
    using velk::qs_helper_detail::quoted_literal;
    EXPECT_EQ(quoted_literal(""), "''");
    // Single quotes are the default. Double quotes are used only if the text has an apostrophe and
    // no double quote; with both, single quotes return and the apostrophe is escaped.
    EXPECT_EQ(quoted_literal("a'b"), "\"a'b\"");
    EXPECT_EQ(quoted_literal("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(quoted_literal("x\\y\r\n\t\x01\x7f"), "'x\\\\y\\r\\n\\t\\x01\\x7f'");
    EXPECT_EQ(quoted_literal("zażółć \xC2\xA0\xE2\x80\x8B"), "'zażółć \\xa0\\u200b'");
}

// The working folder and app root belong to the whole process and must be put back at the end. The
// checks are EXPECT, not ASSERT, so a failed one does not skip that step.
TEST(QsHarbourHelper, ResolvesProgramsAgainstTheInstallFolderFirst) {
    TempDir root, work;
    const stdfs::path previous_cwd = stdfs::current_path();
    velk::set_app_root(root.path());
    stdfs::current_path(work.path());
    const stdfs::path rel = stdfs::path("trivoran_test_v20") / "QS_KSEF_WRITE.exe";

    EXPECT_EQ(QsHarbourHelper::resolve_executable("/opt/none/QS_KSEF_WRITE.exe"), "/opt/none/QS_KSEF_WRITE.exe");
    // Nothing under the install folder: the working folder, unchecked.
    EXPECT_EQ(QsHarbourHelper::resolve_executable(rel), stdfs::current_path() / rel);
    write_text(work / rel.string(), "copy in the working folder");
    write_text(root / rel.string(), "installed copy");
    // Both copies exist now, so the installed one wins by precedence and not because the other is
    // missing.
    EXPECT_EQ(QsHarbourHelper::resolve_executable(rel), root.path() / rel);
    // The path is resolved on construction, which accepts empty register and index paths; files
    // are checked only when a call is made.
    EXPECT_EQ(QsDirectDbfHelper(rel, "", "").executable(), root.path() / rel);

    stdfs::current_path(previous_cwd);
    velk::set_app_root({});
}

TEST(QsHelperCallLock, OneHelperProcessAtATimeInAProcess) {
    HelperDir t("fake_trivoran", "QS_KSEF_WRITE.exe");
    DbfDir d;
    TempDir shared;
    // Both fakes append to one file, so its line order shows whether their runs overlapped.
    const std::string marks = (shared / "marks.log").string();
    t.scenario("fake_trivoran.json",
               Record{{"raw", true}, {"sleep_seconds", 0.4}, {"marks", marks}, {"stdout", "RESULT=OK|STATUS=WRITTEN"}});
    d.scenario("fake_dazuruze.json", Record{{"raw", true}, {"sleep_seconds", 0.4}, {"marks", marks}, {"stdout", R"({"ok": true})"}});
    // Each thread builds its own helper of a different class, so a lock per object or per class
    // would not pass. With 0.4 s of sleep in each run, unguarded calls would most likely give two
    // start lines in a row.
    std::thread a([&] { EXPECT_TRUE(call(QsHarbourHelper(t.exe), "K", "N").result); });
    std::thread b([&] { EXPECT_TRUE(call(QsDirectDbfHelper(d.exe, d.dbf, d.cdx), "A1", "N").result); });
    // Both joins must come before the marks are read and before the folders captured by reference
    // go out of scope.
    a.join();
    b.join();
    // Each run ends before the other starts: the marks come in start/end pairs of one program.
    const std::string log = read_text(shared / "marks.log");
    // Either program may get the lock first, so both orders are accepted.
    EXPECT_TRUE(log == "start fake_trivoran\nend fake_trivoran\nstart fake_dazuruze\nend fake_dazuruze\n" ||
                log == "start fake_dazuruze\nend fake_dazuruze\nstart fake_trivoran\nend fake_trivoran\n")
        << log;
}
