/*
 * Exercises the CSV-backed queue that carries KSeF numbers to the QS register through an external
 * helper process. Rows go in through enqueue, process tries them with a helper and writes status,
 * attempts and error back, and status_for_invoice reads the outcome. Other tests drive the lock
 * file, stale-lock breaking, turn taking, crash recovery and file replacement by means of hooks
 * and times in one shared tuning object, which has to be reset after each test. The last ones run
 * several processes on one queue file and then the whole path from company settings to the
 * register.
 */
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/writeback/qs_dbf.hpp"
#include "app/writeback/qs_helper.hpp"
#include "app/writeback/qs_mode.hpp"
#include "app/writeback/qs_queue.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "common/unicode.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using velk::QsUpdateQueue;
using velk::Record;
using velk::test::read_text;
using velk::test::TempDir;
using velk::test::write_text;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives each test its own temporary folder and a queue on a file in it. The members are built in
// the order they are declared, so dir has to stay before queue_path and queue, which depend on it.
class QsQueue : public ::testing::Test {
protected:
    // The tuning object outlives a test, and hooks put into it capture the test's local variables
    // by reference. Resetting it here keeps the next test from calling a hook whose variables are
    // gone.
    void TearDown() override { velk::qs_queue_tuning() = velk::QsQueueTuning{}; }

    TempDir dir;
    stdfs::path queue_path = dir / "qs_queue" / "pending.csv";
    QsUpdateQueue queue{queue_path};

    // A helper folder with a link to a fake helper under its real name.
    stdfs::path helper(const char* fake, const char* name) {
        stdfs::path exe = dir / "helper" / name;
        stdfs::create_directories(exe.parent_path());
        // A second call with the same name finds the link already there and leaves it, because
        // create_symlink would throw on an existing path.
        if (!stdfs::exists(exe)) stdfs::create_symlink(velk::test::binary_dir() / fake, exe);
        return exe;
    }
    // The scenario file lies beside the link, in the folder the helper is started from by path, so
    // two helpers in one folder need scenario files with different names.
    void scenario(const stdfs::path& exe, const char* file, const Record& s) { write_text(exe.parent_path() / file, s.dump()); }

    Record row(std::initializer_list<std::pair<const char*, const char*>> values) {
        Record r = Record::object();
        // Each queue column is set to an empty string first, so a row built here compares equal to
        // one read back from the file, where an empty field is "" and not null.
        for (const char* f : velk::QUEUE_FIELDS) r[f] = "";
        for (auto& [k, v] : values) r[k] = v;
        return r;
    }
    // The defaults tie the values together: key K1 gives invoice number FV/K1 and file
    // inbox/FV_K1.xml, so tests that reuse a key describe the same document.
    velk::QsEnqueueRequest request(const std::string& key, const std::string& number, long long invoice_id = 1) {
        return {.invoice_id = invoice_id, .invoice_number = "FV/" + key, .xml_path = "inbox/FV_" + key + ".xml",
                .trans_qs = key, .nr_ksef = number};
    }
};

// The expected first line, spelled out here instead of built from QUEUE_FIELDS, so that a change
// in the names or order of the columns shows up as a changed file format.
const char* HEADER =
    "id,created_at,updated_at,status,attempts,last_error,invoice_id,invoice_number,seller_nip,branch,dbf_path,cdx_path,"
    "xml_path,trans_qs,nr_ksef\r\n";

}  // namespace

// ------------------------------------------------------------------------------ file format

TEST_F(QsQueue, CsvRoundTripWithBomCrlfAndMinimalQuoting) {
    // Reading a queue whose file does not exist gives no rows rather than an error. Writing an
    // empty list still creates the file, with the byte-order mark and the header.
    EXPECT_TRUE(queue._read_rows().empty());
    queue._write_rows({});
    EXPECT_EQ(read_text(queue_path), std::string("\xEF\xBB\xBF") + HEADER);
    EXPECT_TRUE(queue._read_rows().empty());

    Record a = row({{"id", "1"}, {"status", "pending"}, {"last_error", "Błąd: \"x\", y\r\nz"}, {"trans_qs", "A 1"}});
    Record b = row({{"id", "2"}, {"invoice_number", "FV,2"}, {"nr_ksef", "N\n2"}});
    // A key that is no queue column is dropped on writing, which is why it has to be erased from b
    // before the comparison further down.
    b["extra"] = "not written";
    queue._write_rows({a, b});
    // Quotes appear only where a field holds a quote, a comma or a line break; the blank in "A 1"
    // needs none. Line breaks inside a field are kept as they are, so \r\n in the error and \n in
    // the number both survive the round trip.
    const std::string text = read_text(queue_path);
    EXPECT_EQ(text, std::string("\xEF\xBB\xBF") + HEADER + "1,,,pending,,\"Błąd: \"\"x\"\", y\r\nz\",,,,,,,,A 1,\r\n" +
                        "2,,,,,,,\"FV,2\",,,,,,,\"N\n2\"\r\n");
    auto rows = queue._read_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], a);
    b.erase("extra");
    EXPECT_EQ(rows[1], b);

    // Without the byte-order mark and with bare line feeds the file reads the same.
    write_text(queue_path, text.substr(3));
    // The three bytes cut off by substr(3) are the UTF-8 byte-order mark, so the reader must
    // accept the header both with and without it.
    EXPECT_EQ(queue._read_rows(), rows);
}

TEST_F(QsQueue, ForeignHeaderShortLinesAndEmptyLines) {
    // Columns are found by the names in the header, not by position. The empty line yields no row,
    // the line for 8 stops after two of four values, and the line for 9 has one value more than
    // the header has names.
    write_text(queue_path, "id,status,extra,nr_ksef\n\n7,pending,x,N7\n8,error\n9,done,y,N9,surplus\n");
    auto rows = queue._read_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["extra"], "x");
    EXPECT_TRUE(rows[1]["nr_ksef"].is_null());  // a short line leaves the column without value
    // Writing the rows back turns the foreign layout into the queue's own, so nr_ksef moves from
    // fourth to fifteenth place.
    queue._write_rows(rows);
    // Fifteen columns; a missing value is an empty field, never "None"; other columns are gone.
    EXPECT_EQ(read_text(queue_path), std::string("\xEF\xBB\xBF") + HEADER + "7,,,pending,,,,,,,,,,,N7\r\n" +
                                         "8,,,error,,,,,,,,,,,\r\n" + "9,,,done,,,,,,,,,,,N9\r\n");
}

TEST_F(QsQueue, TextThatIsNotUtf8IsReadAsWindows1250) {
    // Written by an older version from a file name in the ERP's code page: the queue stays usable.
    write_text(queue_path, std::string(HEADER) + "1,\xB3\xF3\r\n2,ok\r\n");
    // Byte B3 cannot start a UTF-8 character, so the text is not valid UTF-8 and is decoded as
    // Windows-1250, where B3 is ł and F3 is ó. Plain ASCII such as "ok" reads the same either way.
    const auto rows = queue._read_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["created_at"], "łó");
    EXPECT_EQ(rows[1]["created_at"], "ok");
    // What is queued from now on is UTF-8 whatever it was given.
    queue.enqueue(request("K\xB9", "NR-1"));
    EXPECT_TRUE(velk::unicode::is_valid_utf8(read_text(queue_path)));
    EXPECT_EQ(queue._read_rows().back()["trans_qs"], "Ką");
}

TEST_F(QsQueue, NowIsLocalIsoToWholeSeconds) {
    const std::string now = QsUpdateQueue::_now();
    // Nineteen characters are exactly YYYY-MM-DDTHH:MM:SS, which leaves no room for fractions or a
    // zone offset. Counting from zero, the T stands at index 10.
    ASSERT_EQ(now.size(), 19u) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.find_first_not_of("0123456789-:T"), std::string::npos);
}

// ------------------------------------------------------------------------------ enqueue

TEST_F(QsQueue, EnqueueNewRefreshAndConflict) {
    // An invoice id of 0 means that there is none and is stored as an empty field.
    Record first = queue.enqueue({.invoice_id = 0, .invoice_number = "FV/1", .seller_nip = "5265877635",
                                  .xml_path = "inbox/FV_K1.xml", .trans_qs = "K1", .nr_ksef = "N1", .error = "e0"});
    EXPECT_EQ(first["id"], "1");
    EXPECT_EQ(first["status"], "pending");
    EXPECT_EQ(first["attempts"], "0");
    EXPECT_EQ(first["invoice_id"], "");
    EXPECT_EQ(first["last_error"], "e0");
    EXPECT_EQ(first["created_at"], first["updated_at"]);
    // The returned record carries the columns in file order, which a caller can see by iterating
    // over it, so the order is compared and not just the set of names.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>(velk::QUEUE_FIELDS.begin(), velk::QUEUE_FIELDS.end()));
    // The lock is taken for the length of one call and must not remain after enqueue returns.
    EXPECT_FALSE(stdfs::exists(queue.lock_path()));

    // Same key and number: the row is refreshed, not added; an empty error clears the old one.
    Record again = queue.enqueue(request("K1", "N1", 5));
    EXPECT_EQ(again["id"], "1");
    // The refresh leaves the stored invoice id as it was: the request brings 5, but the row was
    // created without an id and stays so.
    EXPECT_EQ(again["invoice_id"], "");
    EXPECT_EQ(again["last_error"], "");
    EXPECT_EQ(again["created_at"], first["created_at"]);
    EXPECT_EQ(queue._read_rows().size(), 1u);

    // Another number for a queued key is refused, naming the stored number ("brak" when empty).
    try {
        queue.enqueue(request("K1", "N2"));
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Konflikt QS: TRANS_QS K1 ma już przypisany inny numer KSeF (N1).");
    }
    // An empty number is a stored value like any other. K2 is queued with none, so a later request
    // that brings N counts as a different number and is refused.
    queue.enqueue(request("K2", ""));
    try {
        queue.enqueue(request("K2", "N"));
        FAIL();
    } catch (const velk::ValueError& e) {
        EXPECT_STREQ(e.what(), "Konflikt QS: TRANS_QS K2 ma już przypisany inny numer KSeF (brak).");
    }
    // Neither refused request may leave a row behind: K1 and K2 are all there is.
    EXPECT_EQ(queue._read_rows().size(), 2u);
}

TEST_F(QsQueue, EnqueueAgainstExistingRows) {
    // Each row sets up one case for the requests below: a finished row, a failed row, a row with
    // an empty status, and two rows sharing the key M with different numbers. The ids are
    // deliberately uneven: 1, 7, 3, empty and abc.
    queue._write_rows({
        row({{"id", "1"}, {"status", "done"}, {"last_error", "old"}, {"attempts", "3"}, {"trans_qs", "D"}, {"nr_ksef", "ND"}}),
        row({{"id", "7"}, {"status", "error"}, {"last_error", "boom"}, {"attempts", "2"}, {"trans_qs", "E"}, {"nr_ksef", "NE"}}),
        row({{"id", "3"}, {"status", ""}, {"trans_qs", "U"}, {"nr_ksef", "OTHER"}}),
        row({{"id", ""}, {"status", "pending"}, {"trans_qs", "M"}, {"nr_ksef", "X"}}),
        row({{"id", "abc"}, {"status", "pending"}, {"trans_qs", "M"}, {"nr_ksef", "NM"}}),
    });
    // A finished row is returned as it is. The new error text is not taken over, so a late
    // repeated request cannot make a completed write look failed.
    Record done = queue.enqueue({.invoice_id = 1, .invoice_number = "", .xml_path = "", .trans_qs = "D", .nr_ksef = "ND", .error = "new"});
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["last_error"], "old");
    EXPECT_EQ(done["attempts"], "3");

    // A failed row keeps its status and its count of tries, and only the error text is replaced,
    // here by the empty one of the request.
    Record err = queue.enqueue(request("E", "NE"));
    EXPECT_EQ(err["status"], "error");
    EXPECT_EQ(err["last_error"], "");
    EXPECT_EQ(err["attempts"], "2");

    // A matching row wins over a conflicting one standing before it.
    EXPECT_EQ(queue.enqueue(request("M", "NM"))["id"], "abc");

    // A row whose status is none of the five neither matches nor conflicts; a malformed id
    // does not block queueing, and the new id is one past the largest whole one.
    Record fresh = queue.enqueue(request("U", "NU"));
    // The usable ids are 1, 7 and 3, so the next one is 7 + 1 = 8. The row with key U and number
    // OTHER did not stand in the way, because its status is empty.
    EXPECT_EQ(fresh["id"], "8");
    EXPECT_EQ(queue._read_rows().size(), 6u);
}

// ------------------------------------------------------------------------------ process

TEST_F(QsQueue, RunOnMissingFileAndWithZeroItems) {
    // With nothing to do the result still has every counter and an empty list, and the run leaves
    // behind a queue file holding just the header.
    Record r = queue.process({.dbf_path = std::nullopt});
    EXPECT_EQ(r, (Record{{"processed", 0}, {"success", 0}, {"failed", 0}, {"waiting", 0},
                         {"queue_path", queue_path.string()}, {"results", Record::array()}}));
    EXPECT_EQ(read_text(queue_path), std::string("\xEF\xBB\xBF") + HEADER);

    queue.enqueue(request("K1", "N1"));
    const auto before = queue._read_rows();
    // A limit of zero tries nothing and changes no row, so attempts and updated_at stay as they
    // were.
    r = queue.process({.dbf_path = "", .max_items = 0});
    EXPECT_EQ(r["processed"], 0);
    EXPECT_EQ(queue._read_rows(), before);
}

TEST_F(QsQueue, DisabledHelperFailsEveryTriedRowAndStillRecordsPaths) {
    // The rows differ in what they know of their register: the first has its DBF path, the second
    // just an index path, the third neither. No helper is enabled, so a tried row fails without a
    // process being started.
    queue._write_rows({
        row({{"id", "1"}, {"status", "pending"}, {"attempts", "0"}, {"dbf_path", "C:\\ERP\\H39\\QS.DBF"}, {"trans_qs", "A"}}),
        row({{"id", "2"}, {"status", "waiting_lock"}, {"attempts", "4"}, {"cdx_path", "own/QS.CDX"}, {"trans_qs", "B"}}),
        row({{"id", "3"}, {"status", "pending"}, {"attempts", "0"}, {"trans_qs", "C"}}),
    });
    // The limit counts rows tried, and a row in waiting_lock is as eligible as a pending one, so
    // rows 1 and 2 use up the limit and row 3 is not reached.
    Record r = queue.process({.dbf_path = std::nullopt, .max_items = 2});
    EXPECT_EQ(r["processed"], 2);
    EXPECT_EQ(r["failed"], 2);
    const std::string message =
        "Bezpośredni zapis DBF jest wyłączony. Ustaw QS_HELPER_ENABLED=true i użyj QS_KSEF_WRITE.exe V20.";
    // Retry is true although the status is error, since an error row is taken up again by a later
    // run. There is no reason field; the runs that end in waiting carry one.
    EXPECT_EQ(r["results"][0], (Record{{"id", "1"}, {"status", "error"}, {"retry", true}, {"error", message}}));
    auto rows = queue._read_rows();
    EXPECT_EQ(rows[0]["status"], "error");
    EXPECT_EQ(rows[0]["attempts"], "1");
    EXPECT_EQ(rows[0]["last_error"], message);
    EXPECT_EQ(rows[0]["dbf_path"], "C:\\ERP\\H39\\QS.DBF");
    EXPECT_EQ(rows[0]["cdx_path"], "C:\\ERP\\H39\\QS.CDX");  // beside the row's own register
    EXPECT_EQ(rows[1]["attempts"], "5");
    EXPECT_EQ(rows[1]["cdx_path"], "own/QS.CDX");
    EXPECT_EQ(rows[2]["status"], "pending");  // beyond max_items

    // A run's own register path wins, and is recorded; the row keeps its own index file.
    queue.process({.dbf_path = " run/QS.DBF ", .max_items = 2});
    // Both rows were left in error by the first run and are tried again, which brings the first
    // row to two attempts. The blanks around the run's path are trimmed before it is stored.
    rows = queue._read_rows();
    EXPECT_EQ(rows[0]["dbf_path"], "run/QS.DBF");
    EXPECT_EQ(rows[0]["cdx_path"], "C:\\ERP\\H39\\QS.CDX");
    EXPECT_EQ(rows[1]["dbf_path"], "run/QS.DBF");
    EXPECT_EQ(rows[1]["cdx_path"], "own/QS.CDX");
    EXPECT_EQ(rows[0]["attempts"], "2");
}

TEST_F(QsQueue, FallbackRunPathsNeverOverrideARowsOwnRegister) {
    // The preferred row was finished meanwhile (by another running copy), so the run takes the
    // next one: that row names its own register and must be written there.
    queue._write_rows({
        row({{"id", "1"}, {"status", "done"}, {"attempts", "1"}, {"trans_qs", "A"}}),
        row({{"id", "2"}, {"status", "pending"}, {"attempts", "0"}, {"dbf_path", "branch/QS.DBF"}, {"trans_qs", "B"}}),
        row({{"id", "3"}, {"status", "pending"}, {"attempts", "0"}, {"trans_qs", "C"}}),
    });
    // Without run_paths_as_fallback the run's paths would replace the row's register. With it they
    // fill gaps only: row 2 keeps branch/QS.DBF and gets the index beside it, not main/QS.CDX,
    // while row 3 has no paths and takes both from the run.
    queue.process({.dbf_path = "main/QS.DBF", .max_items = 2, .cdx_path = "main/QS.CDX", .preferred_id = 1LL,
                   .run_paths_as_fallback = true});
    auto rows = queue._read_rows();
    EXPECT_EQ(rows[1]["dbf_path"], "branch/QS.DBF");
    EXPECT_EQ(rows[1]["cdx_path"], "branch/QS.CDX");
    EXPECT_EQ(rows[2]["dbf_path"], "main/QS.DBF");
    EXPECT_EQ(rows[2]["cdx_path"], "main/QS.CDX");
}

TEST_F(QsQueue, PreferredIdAndSkippingDoneRows) {
    // Each part starts from the same three rows, because a run changes their status and can change
    // their order.
    auto seed = [&] {
        queue._write_rows({row({{"id", "1"}, {"status", "done"}, {"trans_qs", "A"}}),
                           row({{"id", "2"}, {"status", "pending"}, {"trans_qs", "B"}}),
                           row({{"id", "3"}, {"status", "pending"}, {"trans_qs", "C"}})});
    };
    // Joins the ids in file order, so "312" says that row 3 now stands first in the file.
    auto ids = [&] {
        std::string s;
        for (auto& r : queue._read_rows()) s += r["id"].get<std::string>();
        return s;
    };
    seed();
    Record r = queue.process({.dbf_path = "", .max_items = 1});
    EXPECT_EQ(r["results"][0]["id"], "2");
    EXPECT_EQ(ids(), "123");

    seed();
    // The preferred row is moved to the front and the file is stored in that order. The limit of 1
    // then makes it the one row tried.
    r = queue.process({.dbf_path = "", .max_items = 1, .preferred_id = 3LL});
    EXPECT_EQ(r["processed"], 1);
    EXPECT_EQ(r["results"][0]["id"], "3");
    EXPECT_EQ(ids(), "312");

    seed();
    // The id may come as text or as a number. A preferred row that is already done is not moved,
    // and the run takes the first open row instead, which is row 2.
    r = queue.process({.dbf_path = "", .max_items = 1, .preferred_id = std::string("1")});
    EXPECT_EQ(r["results"][0]["id"], "2");
    EXPECT_EQ(ids(), "123");
}

TEST_F(QsQueue, DamagedAttemptsDoNotStopTheQueue) {
    // The first count is no number at all, the second is merely empty. An empty count reads as
    // zero and leads to an ordinary try, while "x" is reported as an error of its own.
    queue._write_rows({row({{"id", "1"}, {"status", "pending"}, {"attempts", "x"}, {"trans_qs", "A"}}),
                       row({{"id", "2"}, {"status", "pending"}, {"attempts", ""}, {"trans_qs", "B"}})});
    Record r = queue.process({.dbf_path = ""});
    EXPECT_EQ(r["processed"], 2);
    EXPECT_EQ(r["failed"], 2);
    // The message quotes the damaged value, because the count is overwritten by the repair and
    // could not be looked up afterwards.
    EXPECT_NE(r["results"][0]["error"].get<std::string>().find("attempts=x"), std::string::npos);
    auto rows = queue._read_rows();
    EXPECT_EQ(rows[0]["attempts"], "1");
    EXPECT_EQ(rows[1]["attempts"], "1");
    // substr counts bytes, not letters: "Bezpośredni" has 11 letters, but ś takes two bytes in
    // UTF-8, hence 12. The usual message for a disabled helper shows that this row was not treated
    // as damaged.
    EXPECT_EQ(rows[1]["last_error"].get<std::string>().substr(0, 12), "Bezpośredni");
    // The repaired row is tried like any other on the next run.
    queue.process({.dbf_path = ""});
    EXPECT_EQ(queue._read_rows()[0]["attempts"], "2");
}

// Runs one row through process for each way a helper can end and checks the status it leads to. A
// busy register and an unavailable helper are told apart as two kinds of waiting; anything else is
// an error. Both kinds and the error stay open for another try.
TEST_F(QsQueue, ClassifiesHelperOutcomes) {
    const stdfs::path trivoran = helper("fake_trivoran", "QS_KSEF_WRITE.exe");
    const stdfs::path dazuruze = helper("fake_dazuruze", "DAZuruze.exe");
    // Each protocol has a register of its own: the first fake works on a JSON file beside itself,
    // the second on the file given as QS.DBF. Both know the key K1, so a failure comes from the
    // scenario and not from an unknown key.
    write_text(trivoran.parent_path() / "qs_register.json", R"({"K1": ""})");
    const stdfs::path dbf = dir / "erp" / "QS.DBF";
    write_text(dbf, R"({"K1": ""})");
    write_text(dir / "erp" / "QS.CDX", "");
    const stdfs::path refused = dir / "helper" / "refused.exe";
    // With mode 0644 the script has no execute bit for anyone, so the system refuses to start it
    // even for root. That access error counts as a lock wait, whereas an executable that does not
    // exist is an error.
    write_text(refused, "#!/bin/sh\n");
    ::chmod(refused.c_str(), 0644);

    // A null reason marks a case that must end in error; otherwise the text has to match the
    // reason in the result. The timeout is in seconds, and just the time-limit case lowers it, to
    // 1 against a fake that sleeps for 30.
    struct Case {
        const char* name;
        stdfs::path exe;
        const char* protocol;
        Record scenario;
        const char* status;
        const char* reason;
        int timeout = 10;
    };
    const char* lock_reason = "QS.DBF zajęty lub brak chwilowego dostępu";
    const char* helper_reason = "Helper QS jest chwilowo niedostępny lub przekroczył czas";
    // Where signs disagree the table fixes which one counts: exit code 9 alone means a busy
    // register, but with STATUS=TIMEOUT in the output it is a wait for the helper. A protocol name
    // in capitals and an upper-case Polish refusal must be recognised too.
    const std::vector<Case> cases = {
        {"busy 9", trivoran, "trivoran", Record{{"busy", 9}}, "waiting_lock", lock_reason},
        {"busy 50", dazuruze, "direct_dbf", Record{{"busy", 50}}, "waiting_lock", lock_reason},
        {"busy 51", trivoran, "trivoran", Record{{"busy", 51}}, "waiting_lock", lock_reason},
        {"unavailable 20", dazuruze, "DIRECT_DBF", Record{{"unavailable", true}}, "waiting_helper", helper_reason},
        {"other failure", trivoran, "trivoran", Record{{"raw", true}, {"stdout", "RESULT=ERROR|STATUS=BAD"}, {"exit_code", 1}},
         "error", nullptr},
        {"exit 21", trivoran, "trivoran", Record{{"raw", true}, {"stdout", "RESULT=ERROR|STATUS=X"}, {"exit_code", 21}},
         "error", nullptr},
        {"Polish access refusal in capitals", dazuruze, "direct_dbf",
         Record{{"raw", true}, {"stdout", R"({"ok": false, "error": "ODMOWA DOSTĘPU do QS.DBF"})"}, {"exit_code", 1}},
         "waiting_lock", lock_reason},
        {"time-out text with exit 9 is a helper wait", trivoran, "trivoran",
         Record{{"raw", true}, {"stdout", "RESULT=ERROR|STATUS=TIMEOUT"}, {"exit_code", 9}}, "waiting_helper", helper_reason},
        {"refused start", refused, "trivoran", Record::object(), "waiting_lock", lock_reason},
        {"missing helper", dir / "helper" / "missing.exe", "trivoran", Record::object(), "error", nullptr},
        {"time limit", trivoran, "trivoran", Record{{"sleep_seconds", 30}}, "waiting_helper", helper_reason, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both scenario files are rewritten for every case, so the helper that is started cannot
        // pick up the scenario of the case before it.
        scenario(trivoran, "fake_trivoran.json", c.scenario);
        scenario(dazuruze, "fake_dazuruze.json", c.scenario);
        // A new row with zero attempts replaces the one from the previous case; this is what lets
        // every case expect exactly one attempt.
        queue._write_rows({row({{"id", "1"}, {"status", "pending"}, {"attempts", "0"}, {"trans_qs", "K1"}, {"nr_ksef", "N1"}})});
        Record r = queue.process({.dbf_path = dbf.string(), .helper_enabled = true, .helper_executable = c.exe.string(),
                                  .helper_timeout_seconds = c.timeout, .helper_protocol = c.protocol});
        ASSERT_EQ(r["processed"], 1);
        const Record& item = r["results"][0];
        EXPECT_EQ(item["status"], c.status) << item.dump();
        EXPECT_EQ(item["retry"], true);
        // A waiting row is counted under waiting and an error under failed, so the counter tells
        // the two groups apart as well as the status does.
        if (c.reason) {
            EXPECT_EQ(item["reason"], c.reason);
            EXPECT_EQ(r["waiting"], 1);
        } else {
            EXPECT_FALSE(item.contains("reason"));
            EXPECT_EQ(r["failed"], 1);
        }
        // The file has to agree with the returned result, because a restarted program knows
        // nothing but the file.
        auto row0 = queue._read_rows()[0];
        EXPECT_EQ(row0["status"], c.status);
        EXPECT_EQ(row0["last_error"], item["error"]);
        EXPECT_EQ(row0["attempts"], "1");
    }
}

TEST_F(QsQueue, NumberReachesTheRegisterThroughEitherHelperAfterARestart) {
    struct Case {
        const char* protocol;
        const char* fake;
        const char* name;
        const char* scenario_file;
    };
    for (const Case& c : {Case{"trivoran", "fake_trivoran", "QS_KSEF_WRITE.exe", "fake_trivoran.json"},
                          Case{"direct_dbf", "fake_dazuruze", "DAZuruze.exe", "fake_dazuruze.json"}}) {
        SCOPED_TRACE(c.protocol);
        TempDir local;
        const stdfs::path exe = local / "helper" / c.name;
        stdfs::create_directories(exe.parent_path());
        stdfs::create_symlink(velk::test::binary_dir() / c.fake, exe);
        // The place where the number must finally appear depends on the protocol: a JSON file
        // beside the TRIVORAN helper, or the QS.DBF file itself for the direct one.
        const stdfs::path reg = c.protocol == std::string("trivoran") ? exe.parent_path() / "qs_register.json" : local / "erp" / "QS.DBF";
        write_text(reg, R"({"H3926009700": ""})");
        write_text(local / "erp" / "QS.CDX", "");
        // The list gives one scenario per start of the helper: the first call answers busy, the
        // second has an empty scenario and goes through. That makes the first run wait and the
        // second succeed.
        write_text(exe.parent_path() / c.scenario_file, Record{{"calls", Record::array({Record{{"busy", 9}}, Record::object()})}}.dump());
        const stdfs::path qpath = local / "KSEF" / "qs_queue" / "pending.csv";
        // Both runs share these options. The first works on a copy with the preferred id added, so
        // the second has to find the row by itself.
        const velk::QsProcessOptions options{.dbf_path = (local / "erp" / "QS.DBF").string(), .helper_enabled = true,
                                             .helper_executable = exe.string(), .helper_protocol = c.protocol};
        {
            // The inner scope destroys the first queue object before the second is created, so the
            // file is all that passes between them.
            QsUpdateQueue first(qpath);
            Record row = first.enqueue({.invoice_id = 42, .invoice_number = "H39/001/26", .xml_path = "H39_001_26_009700_H3926009700.xml",
                                        .trans_qs = "H3926009700", .nr_ksef = "5265877635-20260105-010020A6E9C4-1B"});
            auto o = options;
            o.preferred_id = row["id"].get<std::string>();
            Record r = first.process(o);
            EXPECT_EQ(r["waiting"], 1);
            EXPECT_EQ(first.status_for_invoice(42LL), "waiting_lock");
        }
        // A new program run finds the row in the file and completes it.
        QsUpdateQueue second(qpath);
        Record r = second.process(options);
        ASSERT_EQ(r["success"], 1) << r.dump();
        EXPECT_EQ(r["results"][0]["status"], "done");
        EXPECT_EQ(r["results"][0]["helper_protocol"], c.protocol);
        EXPECT_EQ(r["results"][0]["invoice_id"], "42");
        EXPECT_EQ(r["results"][0]["result"]["nr_ksef"], "5265877635-20260105-010020A6E9C4-1B");
        EXPECT_NE(read_text(reg).find("5265877635-20260105-010020A6E9C4-1B"), std::string::npos);
        // The id is given as text with blanks around it and still finds the row stored with 42.
        EXPECT_EQ(second.status_for_invoice(std::string(" 42 ")), "done");
        auto rows = second._read_rows();
        // One try ended in waiting and one in success, which makes two; the error text of the
        // first is cleared by the second.
        EXPECT_EQ(rows[0]["attempts"], "2");
        EXPECT_EQ(rows[0]["last_error"], "");
        // A third run tries nothing: done rows are never tried again.
        EXPECT_EQ(second.process(options)["processed"], 0);
    }
}

TEST_F(QsQueue, StatusForInvoice) {
    EXPECT_EQ(queue.status_for_invoice(5LL), "");
    // The stored status and invoice id carry blanks and capitals, and both have to be normalised:
    // " DONE " is reported as done and " 5 " matches 5.
    queue._write_rows({row({{"id", "1"}, {"status", "error"}, {"invoice_id", "5"}, {"trans_qs", "K"}, {"nr_ksef", "N"}}),
                       row({{"id", "2"}, {"status", " DONE "}, {"invoice_id", " 5 "}, {"trans_qs", "K2"}, {"nr_ksef", "N2"}})});
    EXPECT_EQ(queue.status_for_invoice(5LL), "done");  // the row nearer the end decides
    // Without an invoice id the look-up goes by key and number together. It finds the first row,
    // which the look-up by id passed over in favour of the later one.
    EXPECT_EQ(queue.status_for_invoice({}, "K", "N"), "error");
    EXPECT_EQ(queue.status_for_invoice({}, "K"), "");   // a key alone matches nothing
    // Zero stands for no invoice, so it must not match rows whose invoice field is empty.
    EXPECT_EQ(queue.status_for_invoice(0LL), "");
    EXPECT_EQ(queue.status_for_invoice(std::string("6")), "");
}

// ------------------------------------------------------------------------------ lock

TEST_F(QsQueue, StaleLockIsBrokenAtOnceAndALiveOneMakesTheCallerWait) {
    stdfs::create_directories(queue_path.parent_path());
    const stdfs::path lock = queue.lock_path();
    EXPECT_EQ(lock.filename(), "pending.csv.lock");
    // This is a reference to the shared tuning object, so what is set here takes effect in the
    // queue's code at once. The short poll step keeps the waits in this test brief.
    auto& tuning = velk::qs_queue_tuning();
    tuning.lock_poll_seconds = 0.02;
    int waits = 0;
    tuning.before_lock_poll = [&] { ++waits; };

    write_text(lock, "pid=1 time=0");
    // The age of the lock file is read from its modification time. 121 seconds is past the default
    // stale age and the 100 seconds used further down is not, so the limit lies between the two.
    stdfs::last_write_time(lock, stdfs::file_time_type::clock::now() - 121s);
    {
        auto held = queue._queue_lock(5.0);
        EXPECT_EQ(waits, 0);  // taken without a single wait
        const std::string content = read_text(lock);
        // Searching with rfind from position 0 is a test for the beginning of the text: the lock
        // starts with the id of the process that holds it, followed by the time.
        EXPECT_EQ(content.rfind("pid=" + std::to_string(velk::platform::current_process_id()) + " time=", 0), 0u) << content;
    }
    EXPECT_FALSE(stdfs::exists(lock));

    // A live lock: the caller looks again after each wait and takes the lock once its holder
    // has let it go (here at the third wait).
    write_text(lock, "pid=1 time=0");
    stdfs::last_write_time(lock, stdfs::file_time_type::clock::now() - 100s);
    waits = 0;
    tuning.before_lock_poll = [&] {
        // The hook plays the other holder by deleting the file just before the third wait. The
        // count then stays at 3, which shows that the lock was taken right after it became free.
        if (++waits == 3) stdfs::remove(lock);
    };
    {
        auto held = queue._queue_lock(60.0);
        EXPECT_EQ(waits, 3);
    }

    // One that stays taken: the caller gives up at its time limit and leaves the lock alone.
    write_text(lock, "pid=1 time=0");
    stdfs::last_write_time(lock, stdfs::file_time_type::clock::now() - 100s);
    waits = 0;
    tuning.before_lock_poll = [&] { ++waits; };
    try {
        // The call throws before a guard exists, so nothing is held and nothing will be released
        // here.
        queue._queue_lock(0.3);
        FAIL();
    } catch (const velk::PermissionError& e) {
        EXPECT_EQ(std::string(e.what()), "Kolejka QS jest używana przez inną instancję: " + lock.string());
    }
    EXPECT_GE(waits, 1);
    // Giving up must not touch the file: its text is still the other holder's.
    EXPECT_EQ(read_text(lock), "pid=1 time=0");
}

TEST_F(QsQueue, TwoFindingTheSameStaleLockNeverHoldItTogether) {
    // The first caller finds the lock abandoned and is held just before breaking it; the second
    // breaks it meanwhile and takes the lock. The first must then see a live lock and wait.
    stdfs::create_directories(queue_path.parent_path());
    const stdfs::path lock = queue.lock_path();
    write_text(lock, "pid=1 time=0");
    stdfs::last_write_time(lock, stdfs::file_time_type::clock::now() - 121s);
    auto& tuning = velk::qs_queue_tuning();
    tuning.lock_poll_seconds = 0.02;

    // These promises fix the order of the two threads: the first stops before its break, the
    // second takes the lock, the first goes on, and the second lets go last. No step depends on
    // sleeping long enough.
    std::promise<void> first_at_break, let_first_break, second_holds, first_moved_on, let_second_go;
    std::shared_future<void> first_may_break = let_first_break.get_future().share();
    std::shared_future<void> second_may_go = let_second_go.get_future().share();
    std::once_flag moved_on;
    // The first thread reports at every poll and again once it has the lock, but setting a promise
    // twice throws. call_once lets the earliest report through and ignores the rest.
    auto first_moves_on = [&] { std::call_once(moved_on, [&] { first_moved_on.set_value(); }); };
    std::atomic<int> breaks{0}, first_waits{0};
    std::thread::id first_id;
    // The first break to arrive is parked here; any later one passes straight on, or the second
    // caller would stop as well and the test would hang. first_id is stored before the promise is
    // set, and the second thread starts after that, so it can read the id without a race.
    tuning.before_stale_break = [&] {
        if (breaks++ != 0) return;
        first_id = std::this_thread::get_id();
        first_at_break.set_value();
        first_may_break.wait();
    };
    tuning.before_lock_poll = [&] {
        // Polls of the second thread are left out, since the test asks whether the first one had
        // to wait.
        if (std::this_thread::get_id() != first_id) return;
        ++first_waits;
        first_moves_on();
    };
    std::atomic<int> inside{0}, most{0};
    // Keeps in most the highest number of holders seen at one time. A failed compare_exchange_weak
    // loads the current value into seen, so the loop ends as soon as the stored maximum is at
    // least now.
    auto count_in = [&] {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::thread first([&] {
        auto held = queue._queue_lock(60.0);
        count_in();
        first_moves_on();
        --inside;
    });
    first_at_break.get_future().wait();
    // To the second caller the first looks gone (its waiting file is old), so the second does not
    // queue behind it: both now act on the same abandoned lock.
    for (const auto& entry : stdfs::directory_iterator(lock.parent_path()))
        if (entry.path().filename().string().rfind("pending.csv.lock.wait-", 0) == 0)
            stdfs::last_write_time(entry.path(), stdfs::file_time_type::clock::now() - 121s);
    // The second caller breaks the same lock without stopping, because breaks is already 1, and
    // then keeps the lock until the main thread lets it go.
    std::thread second([&] {
        auto held = queue._queue_lock(60.0);
        count_in();
        second_holds.set_value();
        second_may_go.wait();
        --inside;
    });
    // The second must hold the lock before the first may go on. Only then does the first act on a
    // finding that is out of date, which is the situation to be tested.
    second_holds.get_future().wait();
    let_first_break.set_value();
    first_moved_on.get_future().wait();  // the first either waits or (wrongly) takes the lock
    // The second lets go after the first has shown what it does. Released earlier, it could be
    // gone before a wrong entry by the first, and the overlap would not be counted.
    let_second_go.set_value();
    first.join();
    second.join();
    EXPECT_EQ(most.load(), 1);
    // At least one wait by the first thread proves that it looked at the lock again after the
    // pause instead of going on with its break.
    EXPECT_GE(first_waits.load(), 1);
    EXPECT_FALSE(stdfs::exists(lock));
}

TEST_F(QsQueue, HolderKeepsItsLockAliveAndReleasesOnlyItsOwn) {
    auto& tuning = velk::qs_queue_tuning();
    // With a renewal every 0.05 seconds, about eight fit into the stale age of 0.4, so a late one
    // does not make the lock look abandoned.
    tuning.stale_after_seconds = 0.4;
    tuning.lock_poll_seconds = 0.02;
    tuning.lock_refresh_seconds = 0.05;
    stdfs::create_directories(queue_path.parent_path());
    {
        auto held = queue._queue_lock();
        std::this_thread::sleep_for(150ms);
        // Even after the file had looked old, the renewal makes it fresh again.
        stdfs::last_write_time(queue.lock_path(), stdfs::file_time_type::clock::now() - 10s);
        std::this_thread::sleep_for(150ms);
        QsUpdateQueue other(queue_path);
        // The other queue waits for 0.8 seconds, twice the stale age. Without renewal the lock
        // would have aged enough to be broken within that time, so the refusal shows that the
        // renewal works.
        EXPECT_THROW(other._queue_lock(0.8), velk::PermissionError);  // longer than the stale age
    }
    EXPECT_FALSE(stdfs::exists(queue.lock_path()));

    // Without renewal a long hold is taken for abandoned.
    tuning.lock_refresh_seconds = 0;
    {
        // The refresh interval of 0 set above turns renewal off. The holder's process is this one
        // and still runs, yet after 500 ms the file is older than 0.4 seconds and the other queue
        // may take it.
        auto held = queue._queue_lock();
        std::this_thread::sleep_for(500ms);
        QsUpdateQueue other(queue_path);
        auto taken = other._queue_lock(0.5);
        const std::string theirs = read_text(queue.lock_path());
        // The first holder's release leaves the new holder's lock alone.
        held = std::move(taken);
        EXPECT_TRUE(stdfs::exists(queue.lock_path()));
        EXPECT_EQ(read_text(queue.lock_path()), theirs);
    }
    // At the end of the scope held owns the second lock and removes it; the moved-from guard has
    // nothing left to release.
    EXPECT_FALSE(stdfs::exists(queue.lock_path()));
}

TEST_F(QsQueue, LockOfAHolderThatIsGoneIsBrokenAtOnceAndALiveOneIsNot) {
    stdfs::create_directories(queue_path.parent_path());
    const stdfs::path lock = queue.lock_path();
    // A process of this machine that has ended: its id no longer names it.
    const auto ended = velk::platform::run_process({"/bin/sh", "-c", "echo $$"}, {}, 10s);
    // The shell prints its own id with echo $$ and has ended once run_process returns. stoll stops
    // at the line break after the digits.
    const long long gone_pid = std::stoll(ended.stdout_bytes);
    const std::string host = velk::platform::host_name();
    // The start value guards against reuse of the id: if the system has given the number to a new
    // process meanwhile, that process has another start token and does not pass for the holder.
    const std::string gone = "pid=" + std::to_string(gone_pid) + " start=1 host=" + host + " time=1";
    // A waiter of the same ended process, earlier in the line.
    write_text(stdfs::path(lock.string() + ".wait-00000000000000000001-1-abcd"), gone);
    write_text(lock, gone);
    // "At once" is counted, not timed: the lock is taken without a single wait.
    std::atomic<int> waits{0};
    // The lock file has just been written and is far from the stale age, so taking it without a
    // wait can come only from finding that its process is gone.
    velk::qs_queue_tuning().before_lock_poll = [&] { ++waits; };
    {
        auto held = queue._queue_lock(5.0);
        EXPECT_EQ(waits.load(), 0);
        EXPECT_NE(read_text(lock).find("pid=" + std::to_string(velk::platform::current_process_id()) + " "),
                  std::string::npos);
    }
    // Both waiting files have to be gone: the caller's own, and the one of the ended process,
    // which would otherwise keep its place ahead of later callers.
    for (auto& e : stdfs::directory_iterator(queue_path.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".wait-"), std::string::npos) << e.path();

    // A holder that still runs (this process) keeps its lock until the stale age.
    const long long me = velk::platform::current_process_id();
    // Here id, start token and host all fit this process, so the holder counts as alive and the
    // caller must run into its time limit.
    write_text(lock, "pid=" + std::to_string(me) + " start=" + velk::platform::process_start_token(me) + " host=" + host +
                         " time=1");
    waits = 0;
    EXPECT_THROW(queue._queue_lock(0.3), velk::PermissionError);
    EXPECT_GE(waits.load(), 1);
    // The same id with another start time is a later process: the holder is gone.
    write_text(lock, "pid=" + std::to_string(me) + " start=0 host=" + host + " time=1");
    // The returned guard is a temporary that releases the lock at the end of the statement, so the
    // next case starts without a lock held by this queue.
    EXPECT_NO_THROW(queue._queue_lock(0.3));
    // Another machine's holder is judged by staleness alone.
    write_text(lock, "pid=" + std::to_string(gone_pid) + " start=1 host=other-" + host + " time=1");
    // The id is known to be gone here, but it belongs to another host and cannot be checked from
    // this machine. The file is fresh, so the caller has to wait and is refused.
    EXPECT_THROW(queue._queue_lock(0.3), velk::PermissionError);
}

TEST_F(QsQueue, WaitersTakeTurnsSoNoneIsStarved) {
    // Each caller takes the lock again right after releasing it; without taking turns the
    // first caller keeps it and the last one runs out of time.
    auto& tuning = velk::qs_queue_tuning();
    stdfs::create_directories(queue_path.parent_path());
    tuning.lock_poll_seconds = 0.01;
    // Eight callers holding for 20 ms each make a round of about 160 ms, well within the 1.2
    // second limit. All 96 holds together take at least 1.9 seconds, so a caller that is passed
    // over until the end would run out of time.
    const int callers = 8, rounds = 12;
    std::atomic<int> refused{0}, inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                // The exception has to be caught inside the thread, because one that leaves a
                // thread function ends the program. The caller then goes on with its next round,
                // and refused counts every time-out.
                try {
                    auto held = queue._queue_lock(1.2);
                    int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(20ms);
                    --inside;
                } catch (const velk::PermissionError&) {
                    ++refused;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(most.load(), 1);
}

TEST_F(QsQueue, StrayTemporaryFilesOfAStoppedWriterGoOnTheNextRun) {
    stdfs::create_directories(queue_path.parent_path());
    // The two names differ in the middle part: sixteen hexadecimal digits, as the queue's own
    // temporary files have, against a plain word. Cleaning up goes by that pattern, so somebody
    // else's .tmp file in the folder is left alone.
    const stdfs::path stray = queue_path.parent_path() / "pending_0123456789abcdef.tmp";
    const stdfs::path other = queue_path.parent_path() / "pending_notes.tmp";
    write_text(stray, "id,crea");
    write_text(other, "kept");
    queue.enqueue(request("A1", "NR-1"));
    EXPECT_FALSE(stdfs::exists(stray));
    EXPECT_TRUE(stdfs::exists(other));

    // Beside a ".prev" copy the temporary file may hold the only copy of the new rows: kept.
    write_text(stray, "id,created_at");
    write_text(stdfs::path(queue_path.string() + ".prev"), "old");
    queue.enqueue(request("A2", "NR-2", 2));
    EXPECT_TRUE(stdfs::exists(stray));
}

// ------------------------------------------------------------------------------ rewriting

TEST_F(QsQueue, AQueueFileLostBesideItsPreviousCopyIsPutBackBeforeItIsRead) {
    const stdfs::path prev = queue_path.string() + ".prev";
    // The two ways in which the main file can be lost while its copy remains: still there but with
    // no content, or not there at all.
    const struct {
        const char* what;
        std::function<void()> lose;
    } cases[] = {
        {"emptied by an in-place rewrite that was stopped", [&] { write_text(queue_path, ""); }},
        {"missing", [&] { stdfs::remove(queue_path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with an empty folder, so neither the queue file nor a copy of the
        // previous case can help the recovery.
        stdfs::remove_all(queue_path.parent_path());
        stdfs::create_directories(queue_path.parent_path());
        // The copy is written as finished CSV text straight to its own name, bypassing the queue,
        // because _write_rows would create the main file as well.
        write_text(prev, velk::qs_queue_detail::format_csv({row({{"id", "1"}, {"status", "pending"}, {"trans_qs", "A1"},
                                                                 {"nr_ksef", "NR-1"}})}));
        c.lose();

        // A reader without the lock reads what the file last held.
        EXPECT_EQ(queue.status_for_invoice({}, "A1", "NR-1"), "pending");
        // A change puts the copy back first and adds to it.
        queue.enqueue(request("B2", "NR-2", 2));
        const auto rows = queue._read_rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["trans_qs"], "A1");
        EXPECT_EQ(rows[1]["trans_qs"], "B2");
        // The id 2 shows that the new row was numbered after the recovered row had been read.
        // Starting from an empty queue it would have been 1.
        EXPECT_EQ(rows[1]["id"], "2");
        // Once the copy has been put back it must disappear, or it would still lie there as an
        // outdated state for a later recovery.
        EXPECT_FALSE(stdfs::exists(prev));
    }

    // Beside a whole queue file the copy is only a copy: the file is what counts.
    write_text(prev, velk::qs_queue_detail::format_csv({row({{"id", "9"}, {"trans_qs", "Z9"}, {"nr_ksef", "NR-9"}})}));
    queue.enqueue(request("C3", "NR-3", 3));
    // The two rows left by the last case and C3 make three. The row Z9 from the copy must not be
    // mixed in.
    EXPECT_EQ(queue._read_rows().size(), 3u);
    EXPECT_EQ(queue.status_for_invoice({}, "Z9", "NR-9"), "");
}

TEST_F(QsQueue, ARewrittenQueueFileIsSyncedIntoItsFolder) {
    std::vector<std::pair<stdfs::path, std::string>> synced;
    // The observer notes what the queue file holds at the moment a folder is synced. That is how
    // the test can tell a sync made before the new file took its name from one made after it.
    velk::platform::set_folder_sync_observer([&](const stdfs::path& folder) {
        synced.emplace_back(folder, stdfs::exists(queue_path) ? read_text(queue_path) : "");
    });
    // The observer captures local variables and is set for the whole process. This guard removes
    // it however the test ends, and being declared after synced, it is destroyed before it.
    struct Reset {
        ~Reset() { velk::platform::set_folder_sync_observer({}); }
    } reset;
    queue._write_rows({row({{"id", "1"}, {"trans_qs", "A1"}})});
    const std::string written = read_text(queue_path);
    EXPECT_NE(written.find("A1"), std::string::npos);
    // The pair has to match in both parts: the queue's own folder and the complete new text. A
    // sync that came too early would have recorded an empty string, because no queue file existed
    // before.
    EXPECT_NE(std::find(synced.begin(), synced.end(), std::make_pair(queue_path.parent_path(), written)), synced.end())
        << "the queue's folder was not synced after the new file took its name";
}


TEST_F(QsQueue, BusyReplaceIsRetriedThenWrittenInPlace) {
    auto& tuning = velk::qs_queue_tuning();
    // A tiny step between the tries keeps the eight attempts from slowing the test down.
    tuning.replace_step_seconds = 0.001;
    int tries = 0;
    tuning.replace_file = [&](const stdfs::path&, const stdfs::path& to) {
        // Permission denied is treated as passing, as when another program has the file open, so
        // it is tried again. This hook refuses each time, which leads to writing in place after
        // the eighth try.
        ++tries;
        throw stdfs::filesystem_error("rename", to, std::make_error_code(std::errc::permission_denied));
    };
    queue._write_rows({row({{"id", "1"}})});
    EXPECT_EQ(tries, 8);
    ASSERT_EQ(queue._read_rows().size(), 1u);
    // Neither the temporary file nor the previous copy may stay in the folder once the rows are in
    // the queue file.
    for (auto& e : stdfs::directory_iterator(queue_path.parent_path()))
        EXPECT_EQ(e.path().filename(), "pending.csv") << "left behind: " << e.path();

    // A failing in-place write leaves the previous content whole.
    tuning.write_in_place = [](const stdfs::path& p, std::string_view) {
        write_text(p, "");
        throw stdfs::filesystem_error("write", p, std::make_error_code(std::errc::no_space_on_device));
    };
    const std::string before = read_text(queue_path);
    // The old text has to be put back before the error goes to the caller. What the caller sees is
    // a PermissionError, not the lack of space that broke off the write.
    EXPECT_THROW(queue._write_rows({row({{"id", "1"}}), row({{"id", "2"}})}), velk::PermissionError);
    EXPECT_EQ(read_text(queue_path), before);
    for (auto& e : stdfs::directory_iterator(queue_path.parent_path()))
        EXPECT_EQ(e.path().filename(), "pending.csv") << "left behind: " << e.path();
}

TEST_F(QsQueue, LastingReplaceErrorIsNotRetried) {
    auto& tuning = velk::qs_queue_tuning();
    int tries = 0;
    tuning.replace_file = [&](const stdfs::path&, const stdfs::path& to) {
        ++tries;
        // Unlike a refused permission, an I/O error is not expected to pass. There is one try, no
        // attempt to write in place, and the error is passed on as OSError.
        throw stdfs::filesystem_error("rename", to, std::make_error_code(std::errc::io_error));
    };
    EXPECT_THROW(queue._write_rows({row({{"id", "1"}})}), velk::OSError);
    EXPECT_EQ(tries, 1);
    EXPECT_FALSE(stdfs::exists(queue_path));
    // The folder has been created, but the temporary file with the new rows must be gone after the
    // failure.
    EXPECT_TRUE(stdfs::is_empty(queue_path.parent_path()));
}

// ------------------------------------------------------------------------------ several copies

TEST_F(QsQueue, TwoProcessesAndAThreadShareOneQueueWithoutLosingRows) {
    const stdfs::path exe = helper("fake_trivoran", "QS_KSEF_WRITE.exe");
    const int per_worker = 8;
    // The register has to know each key before the start: A_1 to A_8 and B_1 to B_8 for the
    // workers, T_1 to T_8 for this process.
    Record reg = Record::object();
    for (const char* p : {"A", "B", "T"})
        for (int i = 1; i <= per_worker; ++i) reg[std::string(p) + "_" + std::to_string(i)] = "";
    write_text(exe.parent_path() / "qs_register.json", reg.dump());

    const stdfs::path worker = velk::test::binary_dir() / "qs_queue_worker";
    std::vector<velk::platform::ProcessOutput> outputs(2);
    std::vector<std::thread> threads;
    // Each thread does no more than wait for its worker process and store the output in its own
    // slot. The vector has its full size beforehand, so the slots do not move and need no lock; w
    // is copied because the loop variable changes.
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            outputs[w] = velk::platform::run_process(
                {worker.string(), queue_path.string(), exe.string(), w == 0 ? "A" : "B", std::to_string(per_worker)}, {},
                120s);
        });
    // This process joins in too.
    for (int i = 1; i <= per_worker; ++i) {
        // Enqueue and process are two separate lock periods, so others can add or finish rows in
        // between. The id of the new row makes this run look for its own row first.
        auto row = queue.enqueue(request("T_" + std::to_string(i), "NR-T_" + std::to_string(i), i));
        queue.process({.dbf_path = "", .helper_enabled = true, .helper_executable = exe.string(),
                       .preferred_id = row["id"].get<std::string>()});
    }
    for (auto& t : threads) t.join();
    for (auto& o : outputs) EXPECT_EQ(o.exit_code, 0) << o.stderr_bytes;

    auto rows = queue._read_rows();
    // Three writers with eight rows each make 24. A smaller number would mean that one writer had
    // overwritten rows another had just added.
    ASSERT_EQ(rows.size(), 3u * per_worker);
    std::set<std::string> ids, keys;
    for (auto& r : rows) {
        ids.insert(r["id"].get<std::string>());
        keys.insert(r["trans_qs"].get<std::string>());
        EXPECT_EQ(r["status"], "done") << r.dump();
    }
    EXPECT_EQ(ids.size(), rows.size());
    EXPECT_EQ(keys.size(), rows.size());
    // Ids are given as the largest one plus 1. With 24 different ids and 24 among them, no id was
    // given twice.
    EXPECT_EQ(ids.count(std::to_string(3 * per_worker)), 1u);
    const Record written = velk::parse_json(read_text(exe.parent_path() / "qs_register.json"));
    // Each key must have received the number that belongs to it, so A_3 holds NR-A_3. A key left
    // empty or given another row's number fails here.
    for (auto it = written.begin(); it != written.end(); ++it) EXPECT_EQ(it.value(), "NR-" + it.key());
    EXPECT_FALSE(stdfs::exists(queue.lock_path()));
}

TEST_F(QsQueue, EightProcessesAllGetThrough) {
    const stdfs::path exe = helper("fake_trivoran", "QS_KSEF_WRITE.exe");
    const int workers = 8, per_worker = 2;
    Record reg = Record::object();
    // Each worker has its own prefix, W0 to W7, so no two of them ask for the same key and a
    // conflict over numbers cannot arise.
    for (int w = 0; w < workers; ++w)
        for (int i = 1; i <= per_worker; ++i) reg["W" + std::to_string(w) + "_" + std::to_string(i)] = "";
    write_text(exe.parent_path() / "qs_register.json", reg.dump());
    const stdfs::path worker = velk::test::binary_dir() / "qs_queue_worker";
    std::vector<velk::platform::ProcessOutput> outputs(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            outputs[w] = velk::platform::run_process(
                {worker.string(), queue_path.string(), exe.string(), "W" + std::to_string(w), std::to_string(per_worker)},
                {}, 120s);
        });
    for (auto& t : threads) t.join();
    // Every caller got the lock in time (a refusal ends the worker with an error).
    for (auto& o : outputs) EXPECT_EQ(o.exit_code, 0) << o.stderr_bytes;
    auto rows = queue._read_rows();
    // Eight workers with two rows each make 16 rows, and as many different ids are expected below.
    EXPECT_EQ(rows.size(), static_cast<size_t>(workers * per_worker));
    std::set<std::string> ids;
    for (auto& r : rows) ids.insert(r["id"].get<std::string>());
    EXPECT_EQ(ids.size(), rows.size());
}

// ------------------------------------------------------------------------------ with the settings

TEST(QsWriteBack, CompanySettingsChooseTheHelperAndTheQueue) {
    // Goes the whole way from a company's settings to the number in the register, with both
    // helpers linked at the relative paths under the sandbox folder that the settings are expected
    // to name.
    velk::test::AppSandbox app;
    for (auto [fake, rel] : {std::pair{"fake_dazuruze", "dazuruze/DAZuruze.exe"},
                             std::pair{"fake_trivoran", "trivoran_test_v20/QS_KSEF_WRITE.exe"}}) {
        stdfs::create_directories((app / rel).parent_path());
        stdfs::create_symlink(velk::test::binary_dir() / fake, app / rel);
    }
    app.add_company("5265877635");
    auto& s = velk::settings();
    const stdfs::path dbf = s.text("qs_dbf_path");
    const stdfs::path cdx = s.text("qs_cdx_path");
    // Stops here if the company has no register path, before files are written to an empty path.
    ASSERT_FALSE(dbf.empty());
    write_text(dbf, R"({"H3926009700": "", "H3926009701": ""})");
    write_text(cdx, "");
    // The TRIVORAN register knows just the second key. The first number can therefore arrive
    // through the direct helper alone, which works on the QS.DBF file.
    write_text(app / "trivoran_test_v20" / "qs_register.json", R"({"H3926009701": ""})");

    // One complete write-back: choose the helper, queue the number under the key taken from the
    // file name, and process that row first. The settings are read and the queue is opened anew on
    // each call, so the second call also shows that the finished row of the first does no harm.
    auto write_back = [&](const std::string& xml, const std::string& number) {
        // No file test is passed in, so the choice depends on which files are on the disk at the
        // time of the call.
        auto [protocol, exe] = velk::select_qs_helper({.branch_code = velk::current_branch_code(),
                                                       .dbf_path = s.text("qs_dbf_path"),
                                                       .cdx_path = s.text("qs_cdx_path"),
                                                       .direct_executable = s.text("qs_dbf_helper_executable"),
                                                       .trivoran_executable = s.text("qs_helper_executable")});
        QsUpdateQueue queue(s.text("qs_queue_path"));
        auto row = queue.enqueue({.invoice_id = 1, .invoice_number = "H39/1", .xml_path = xml,
                                  .trans_qs = velk::extract_trans_qs_from_filename(xml), .nr_ksef = number});
        // The protocol and the executable come from the same choice and have to stay together,
        // since each helper is called and answers in its own way.
        Record r = queue.process({.dbf_path = s.text("qs_dbf_path"),
                                  .helper_enabled = s.boolean("qs_helper_enabled"),
                                  .helper_executable = exe,
                                  .cdx_path = s.text("qs_cdx_path"),
                                  .helper_timeout_seconds = static_cast<int>(s.whole("qs_helper_timeout_seconds")),
                                  .helper_protocol = protocol,
                                  .preferred_id = row["id"].get<std::string>()});
        return std::pair{protocol, r};
    };

    // The file name ends in _H3926009700.xml, so the key is H3926009700, which the DBF register
    // holds with an empty number.
    auto [direct, r1] = write_back("H39_001_26_009700_H3926009700.xml", "NR-700");
    EXPECT_EQ(direct, "direct_dbf");
    EXPECT_EQ(r1["success"], 1) << r1.dump();
    EXPECT_NE(read_text(dbf).find("NR-700"), std::string::npos);
    EXPECT_EQ(stdfs::path(r1["queue_path"].get<std::string>()).filename(), "pending.csv");
    EXPECT_EQ(stdfs::path(r1["queue_path"].get<std::string>()).parent_path().filename(), "qs_queue");

    stdfs::remove(cdx);  // no register file pair: the TRIVORAN component serves the register
    auto [trivoran, r2] = write_back("H39_001_26_009701_H3926009701.xml", "NR-701");
    EXPECT_EQ(trivoran, "trivoran");
    EXPECT_EQ(r2["success"], 1) << r2.dump();
    // The number is looked for beside the TRIVORAN helper. QS.DBF still exists and knows this key
    // too, so success alone would not show which helper wrote it.
    EXPECT_NE(read_text(app / "trivoran_test_v20" / "qs_register.json").find("NR-701"), std::string::npos);
}
