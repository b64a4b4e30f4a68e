#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <thread>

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
    EXPECT_EQ(velk::to_text_form(r), "{'z': 1, 'a': 'zażółć', 'f': 1.5, 'n': None, 'b': True, 'l': [1, 'x']}");
    EXPECT_EQ(velk::to_indented(Record{{"a", 1}}), "{\n  \"a\": 1\n}");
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
    for (int i = 0; i < 600; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(600, '}');
    EXPECT_THROW(velk::parse_json(deep_objects), velk::ValueError);
}

TEST(JsonText, WritersRefuseValuesBuiltTooDeepAndTextOfNeverThrowsOnBrokenText) {
    Record deep = 1;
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
    EXPECT_EQ(detail, "{\"file\":\"FV_\uFFFD.xml\"}");
    EXPECT_EQ(velk::text_of(answer, "name"), "FV_\xB9.xml");
}

TEST(JsonText, ParsingKeepsIntegersAndFloatsApartAndTruthiness) {
    Record r = velk::parse_json(R"({"i": 3, "f": 3.0, "s": ""})");
    EXPECT_TRUE(r["i"].is_number_integer());
    EXPECT_TRUE(r["f"].is_number_float());
    for (const char* bad : {"{", "7E771", "[-1e400]"}) {
        EXPECT_THROW(velk::parse_json(bad), velk::ValueError) << bad;
        EXPECT_TRUE(velk::try_parse_json(bad).is_discarded()) << bad;
    }
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(velk::truthy(velk::parse_json(falsy))) << falsy;
    for (const char* t : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"})
        EXPECT_TRUE(velk::truthy(velk::parse_json(t))) << t;
}

TEST(Crypto, Base64AndDigests) {
    using namespace velk::crypto;
    EXPECT_EQ(base64_encode(std::string_view("")), "");
    EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
    EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8=");
    EXPECT_EQ(to_string(base64_decode("Zm9vYg==")), "foob");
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
    EXPECT_EQ(velk::fs::unique_free_name(dir.path(), "b.xml"), dir / "b_1.xml");
    EXPECT_EQ(velk::fs::unique_free_name(dir.path(), "d.xml"), dir / "d.xml");
}

TEST(Fs, ConcurrentExclusiveCreateHasOneWinner) {
    velk::test::TempDir dir;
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
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(4096, 'x');
    EXPECT_THROW(velk::fs::write_file_atomic(target, big), velk::OSError);
    EXPECT_THROW(velk::fs::create_exclusive(key, big, true), velk::OSError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 0)
        << "a partly written file was left behind";
}
