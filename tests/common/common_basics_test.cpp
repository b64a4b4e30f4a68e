/*
 * Pins the exact text the JSON writers produce, what the JSON reader refuses, the base64 and
 * digest helpers, and what the file writers leave on disk after success, a lost race, an
 * interruption or a full disk. JSON depth is bounded on both sides: parse_json refuses deep text,
 * and the writers refuse deep values built in memory. The file tests work in temporary folders and
 * judge by what those folders hold. Two of them run over kWholeFileWriters, so both writers are
 * held to the same rules on leftovers and folder syncs.
 */
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using velk::Record;

TEST(JsonText, FormsKeepOrderAndSeparators) {
    Record r = Record::object();
    r["z"] = 1;
    r["a"] = "zażółć";
    r["f"] = 1.5;
    r["n"] = nullptr;
    r["b"] = true;
    r["l"] = Record::array({1, "x"});
    EXPECT_EQ(velk::to_compact(r), R"({"z": 1, "a": "zażółć", "f": 1.5, "n": null, "b": true, "l": [1, "x"]})");
    EXPECT_EQ(velk::to_compact_ascii(r),
              R"({"z": 1, "a": "za\u017c\u00f3\u0142\u0107", "f": 1.5, "n": null, "b": true, "l": [1, "x"]})");
    // This form follows Python's notation: None, True and single quotes, switching to double
    // quotes when the text holds an apostrophe.
    EXPECT_EQ(velk::to_text_form(r), "{'z': 1, 'a': 'zażółć', 'f': 1.5, 'n': None, 'b': True, 'l': [1, 'x']}");
    EXPECT_EQ(velk::to_indented(Record{{"a", 1}}), "{\n  \"a\": 1\n}");
    // A character above U+FFFF needs a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, whose top
    // ten bits 0x3D give d83d and whose low ten bits 0x200 give de00.
    EXPECT_EQ(velk::to_compact_ascii(Record("😀")), "\"\\ud83d\\ude00\"");
    EXPECT_EQ(velk::to_text_form(Record("it's")), "\"it's\"");
    // Broken UTF-8 never fails a file write; it is replaced.
    EXPECT_EQ(velk::to_indented(Record{{"f", std::string("a\xff.xml")}}), "{\n  \"f\": \"a\uFFFD.xml\"\n}");
}

TEST(JsonText, OutsideTextNestsOnlySoDeep) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Deep enough for anything real: read and written back unchanged.
    const std::string ok = nested(velk::kMaxJsonDepth);
    EXPECT_EQ(velk::to_compact(velk::parse_json(ok)), ok);
    EXPECT_FALSE(velk::try_parse_json(ok).is_discarded());
    // Deeper text is refused before any writer or walk can recurse into it.
    for (int depth : {velk::kMaxJsonDepth + 2, 100000}) {
        EXPECT_THROW(velk::parse_json(nested(depth)), velk::ValueError) << depth;
        EXPECT_TRUE(velk::try_parse_json(nested(depth)).is_discarded()) << depth;
    }
    std::string deep_objects;
    // Objects count towards the limit as arrays do: 600 levels around a single 1 are refused.
    for (int i = 0; i < 600; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(600, '}');
    EXPECT_THROW(velk::parse_json(deep_objects), velk::ValueError);
}

TEST(JsonText, WritersRefuseValuesBuiltTooDeepAndTextOfNeverThrowsOnBrokenText) {
    Record deep = 1;
    // Built by wrapping, since parse_json would refuse such text. Each writer must answer with
    // ValueError; recursing through 100000 levels could exhaust the stack.
    for (int i = 0; i < 100000; ++i) {
        Record wrap = Record::array();
        wrap.push_back(std::move(deep));
        deep = std::move(wrap);
    }
    EXPECT_THROW(velk::to_compact(deep), velk::ValueError);
    EXPECT_THROW(velk::to_compact_ascii(deep), velk::ValueError);
    EXPECT_THROW(velk::to_text_form(deep), velk::ValueError);
    EXPECT_THROW(velk::to_indented(deep), velk::ValueError);

    // A nested value holding bytes that are not UTF-8 reads as text with U+FFFD in their place.
    Record answer = Record::object();
    answer["detail"] = Record{{"file", std::string("FV_\xB9.xml")}};
    answer["name"] = std::string("FV_\xB9.xml");
    std::string detail;
    ASSERT_NO_THROW(detail = velk::text_of(answer, "detail"));
    // A nested value is written out as JSON, without spaces here, and its broken bytes are
    // replaced; a plain string, as in the next check, comes back byte for byte.
    EXPECT_EQ(detail, "{\"file\":\"FV_\uFFFD.xml\"}");
    EXPECT_EQ(velk::text_of(answer, "name"), "FV_\xB9.xml");
}

TEST(JsonText, ParsingKeepsIntegersAndFloatsApartAndTruthiness) {
    Record r = velk::parse_json(R"({"i": 3, "f": 3.0, "s": ""})");
    EXPECT_TRUE(r["i"].is_number_integer());
    EXPECT_TRUE(r["f"].is_number_float());
    // 7E771 and -1e400 are well-formed numbers too large for a double; they are refused and do not
    // turn into infinity, even inside an array.
    for (const char* bad : {"{", "7E771", "[-1e400]"}) {
        EXPECT_THROW(velk::parse_json(bad), velk::ValueError) << bad;
        EXPECT_TRUE(velk::try_parse_json(bad).is_discarded()) << bad;
    }
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(velk::truthy(velk::parse_json(falsy))) << falsy;
    // A non-empty string or container is true whatever it holds, so the text "0", an array holding
    // 0 and an object holding null all pass.
    for (const char* t : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"})
        EXPECT_TRUE(velk::truthy(velk::parse_json(t))) << t;
}

TEST(Crypto, Base64AndDigests) {
    using namespace velk::crypto;
    EXPECT_EQ(base64_encode(std::string_view("")), "");
    EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
    // The bytes fb ff split into the six-bit groups 62, 63 and 60. Standard base64 writes +/8= and
    // the URL alphabet -_8=, with the padding kept.
    EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8=");
    EXPECT_EQ(to_string(base64_decode("Zm9vYg==")), "foob");
    // Decoding is strict: a length that is no multiple of four, padding in the wrong place, a
    // trailing newline and the URL alphabet are each refused.
    for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v\n", "-_8="}) EXPECT_THROW(base64_decode(bad), velk::ValueError) << bad;
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(random_bytes(32).size(), 32u);
    EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Fs, AtomicWriteExclusiveCreateAndNoReplaceRename) {
    velk::test::TempDir dir;
    auto p = dir / "sub/a.json";
    velk::fs::write_file_atomic(p, "one");
    velk::fs::write_file_atomic(p, "two");
    EXPECT_EQ(velk::fs::read_file(p), "two");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.parent_path()), {}), 1) << "no temporary left";

    auto k = dir / "key";
    EXPECT_TRUE(velk::fs::create_exclusive(k, "first", true));
    EXPECT_FALSE(velk::fs::create_exclusive(k, "second", true));
    EXPECT_EQ(velk::fs::read_file(k), "first");
    EXPECT_EQ(std::filesystem::status(k).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto b = dir / "b.xml";
    velk::test::write_text(b, "B");
    EXPECT_FALSE(velk::fs::rename_no_replace(k, b));
    EXPECT_EQ(velk::fs::read_file(b), "B");
    EXPECT_TRUE(velk::fs::rename_no_replace(k, dir / "c.xml"));
    // b.xml is taken, so the counter goes before the extension; d.xml is free and comes back
    // unchanged.
    EXPECT_EQ(velk::fs::unique_free_name(dir.path(), "b.xml"), dir / "b_1.xml");
    EXPECT_EQ(velk::fs::unique_free_name(dir.path(), "d.xml"), dir / "d.xml");
}

// Each writer of a whole file, by the name it writes under first.
struct WholeFileWriter {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::string&)> write;
};
// The lambdas give both functions one signature: the result of create_exclusive is dropped and its
// third argument left at the default.
const std::vector<WholeFileWriter> kWholeFileWriters = {
    {"write_file_atomic", [](const std::filesystem::path& p, const std::string& c) { velk::fs::write_file_atomic(p, c); }},
    {"create_exclusive", [](const std::filesystem::path& p, const std::string& c) { velk::fs::create_exclusive(p, c); }},
};

TEST(Fs, TemporaryFilesAStoppedWriterLeftGoWhenTheFileIsNextWritten) {
    using namespace std::chrono_literals;
    namespace stdfs = std::filesystem;
    for (const auto& writer : kWholeFileWriters) {
        SCOPED_TRACE(writer.name);
        velk::test::TempDir dir;
        const stdfs::path target = dir / "upo_20250625-SE-1.xml";
        const std::string name = target.filename().string();
        // A leftover is recognised by the target's full name, the mark .tmp- or .new-, and exactly
        // twelve lowercase hex digits. Either writer clears both marks.
        const std::vector<std::string> stale = {name + ".tmp-0123456789ab", name + ".new-ba9876543210"};
        const std::vector<std::string> kept = {
            name + ".tmp-0123456789abc",   // one hex digit too many
            name + ".tmp-0123456789AB",    // not this program's hex
            name + ".tmp-notes-by-hand",   // not hex
            name + ".old-0123456789ab",    // another mark
            "x" + name + ".tmp-0123456789ab",  // another file's
            "upo_20250625-SE-2.xml.tmp-0123456789ab",
        };
        for (const auto& n : stale) velk::test::write_text(dir / n, "urwany zapis");
        for (const auto& n : kept) velk::test::write_text(dir / n, "cudzy plik");
        for (const auto& n : stale) stdfs::last_write_time(dir / n, stdfs::file_time_type::clock::now() - 1h);
        // These are aged like the stale ones, so that their names alone save them.
        for (const auto& n : kept) stdfs::last_write_time(dir / n, stdfs::file_time_type::clock::now() - 1h);
        // A writer of the same file may be at work right now: its fresh temporary file stays.
        const std::string busy = name + ".tmp-aaaaaaaaaaaa";
        // This name fits the pattern, and its age alone protects it.
        velk::test::write_text(dir / busy, "w trakcie");

        writer.write(target, "<UPO/>");
        EXPECT_EQ(velk::fs::read_file(target), "<UPO/>");
        for (const auto& n : stale) EXPECT_FALSE(stdfs::exists(dir / n)) << n;
        for (const auto& n : kept) EXPECT_TRUE(stdfs::exists(dir / n)) << n;
        EXPECT_TRUE(stdfs::exists(dir / busy));
    }
}

TEST(Fs, TheFolderIsSyncedAfterTheFileTakesItsName) {
    namespace stdfs = std::filesystem;
    velk::test::TempDir dir;
    // What the file held at each folder sync: the sync must come after the rename or link.
    std::mutex mutex;
    std::vector<std::pair<stdfs::path, std::string>> synced;
    const stdfs::path target = dir / "upo" / "upo.xml";
    velk::platform::set_folder_sync_observer([&](const stdfs::path& folder) {
        std::lock_guard lock(mutex);
        std::error_code ec;
        // An empty text means the target had no name yet, so a sync done too early shows up in the
        // comparison below.
        synced.emplace_back(folder, stdfs::exists(target, ec) ? velk::fs::read_file(target) : "");
    });
    // Clears the observer on an early return by ASSERT as well. Declared last, it is destroyed
    // first, while the mutex and the list the observer refers to still exist.
    struct Reset {
        ~Reset() { velk::platform::set_folder_sync_observer({}); }
    } reset;
    for (const auto& writer : kWholeFileWriters) {
        SCOPED_TRACE(writer.name);
        // create_exclusive would refuse a target left by the previous writer. On the first round
        // there is nothing to remove, which is no error.
        stdfs::remove(target);
        synced.clear();
        writer.write(target, std::string("by ") + writer.name);
        // Locked after the write has returned: the observer takes the same mutex, and holding it
        // during the write could deadlock.
        std::lock_guard lock(mutex);
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0].first, target.parent_path());
        EXPECT_EQ(synced[0].second, std::string("by ") + writer.name);
    }
}

TEST(Fs, ConcurrentExclusiveCreateHasOneWinner) {
    velk::test::TempDir dir;
    // Each thread adds its bool result as 0 or 1, so the sum is the number of creates that
    // succeeded.
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { winners += velk::fs::create_exclusive(dir / "k", std::to_string(i)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(Fs, FailedWriteLeavesNoPartialFileBehind) {
    // A full disk, imitated by a file-size limit: the write fails and neither the target nor a
    // partly written temporary file may remain in the folder.
    velk::test::TempDir dir;
    auto target = dir / "out" / "status.json";
    auto key = dir / "out" / "company_profiles.key";
    std::filesystem::create_directories(target.parent_path());
    // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignored, it
    // lets the write fail with an error the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, to 16 bytes; an unprivileged process could not raise the
    // hard limit again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(4096, 'x');
    EXPECT_THROW(velk::fs::write_file_atomic(target, big), velk::OSError);
    EXPECT_THROW(velk::fs::create_exclusive(key, big, true), velk::OSError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 0)
        << "a partly written file was left behind";
}
