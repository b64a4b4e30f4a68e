// The building blocks every module shares: hexadecimal and whole-number text, UTF-8 prefixes,
// the bounded JSON walk, file stamps, the schema version and the platform's socket facts.
#include "app/database/db.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/socket.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velk {
namespace {

TEST(BuildingBlocks, HexForms) {
    // The length is given because the first byte is zero, and a string built from the bare literal
    // would end there. Each byte gives two digits, so 0x01 is written 01.
    EXPECT_EQ(text::to_hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
    EXPECT_EQ(text::to_hex(std::string("\x00\x01\xab\xff", 4), true), "0001ABFF");
    EXPECT_EQ(text::to_hex(""), "");
}

TEST(BuildingBlocks, WholeNumbersAreSignAndDigitsOnly) {
    // No trimming, separators, prefixes or fractions are accepted, and an overflow gives nullopt,
    // not a clamped number. The smallest value comes from numeric_limits because C++ reads
    // -9223372036854775808 as a minus applied to a literal too large for long long.
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},  // beyond long long
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5a", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [written, expected] : cases) {
        SCOPED_TRACE(written);
        EXPECT_EQ(text::parse_whole(written), expected);
    }
}

TEST(BuildingBlocks, Utf8PrefixCountsCharactersAndKeepsBytes) {
    // Łódź is four characters in seven bytes; a prefix of 2 takes four bytes, so no character is
    // cut in half.
    EXPECT_EQ(unicode::prefix("Łódź", 2), "Łó");
    EXPECT_EQ(unicode::prefix("Łódź", 10), "Łódź");
    EXPECT_EQ(unicode::prefix("abc", 0), "");
    // A stray byte counts as one character and stays as written.
    EXPECT_EQ(unicode::prefix("a\xFF" "bc", 2), "a\xFF");
}

TEST(BuildingBlocks, JsonObjectKeepsTheOrderGiven) {
    EXPECT_EQ(to_compact(json_object({{"z", 1}, {"a", "x"}, {"m", nullptr}})), R"({"z": 1, "a": "x", "m": null})");
}

TEST(BuildingBlocks, JsonWalkVisitsInDocumentOrderAndStops) {
    const Record doc = parse_json(R"({"a": {"b": 1, "c": [2, {"d": 3}]}, "e": 4})");
    std::vector<std::string> seen;
    // name is null for the root and for array elements, shown here as a dash, and containers show
    // as a star. Returning false keeps the walk going; true ends it.
    walk_json(doc, [&](const Record& value, const std::string* name) {
        seen.push_back((name ? *name : std::string("-")) + "=" + (value.is_structured() ? "*" : value.dump()));
        return false;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"-=*", "a=*", "b=1", "c=*", "-=2", "-=*", "d=3", "e=4"}));

    std::vector<std::string> until_d;
    const bool stopped = walk_json(doc, [&](const Record&, const std::string* name) {
        if (name) until_d.push_back(*name);
        return name && *name == "d";
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(until_d, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(BuildingBlocks, JsonWalkStaysWithinItsDepthOnDeepDocuments) {
    // The walk keeps its own stack and stops at its bound however deep the document goes.
    // (Built in memory: outside text this deep is refused when it is read.)
    const std::size_t depth = 3000;
    Record deep = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        Record wrap = Record::array();
        wrap.push_back(std::move(deep));
        deep = std::move(wrap);
    }
    std::size_t visited = 0;
    EXPECT_FALSE(walk_json(deep, [&](const Record&, const std::string*) {
        ++visited;
        return false;
    }));
    // Each level holds one value: the root at depth 0 and one more for each depth up to the bound.
    // The document has 3001 values, so the bound is what ends the walk.
    EXPECT_EQ(visited, kJsonWalkDepth + 1);
}

TEST(BuildingBlocks, FileStampsTellSizeTimeAndFolders) {
    test::TempDir dir;
    const auto file = dir.path() / "a.txt";
    EXPECT_FALSE(platform::file_stamp(file).exists);
    EXPECT_TRUE(platform::file_stamp(file).error);
    // The temporary stream closes at the end of the statement, so the three bytes are written out
    // before the stamp is taken.
    std::ofstream(file) << "abc";
    const auto first = platform::file_stamp(file);
    EXPECT_TRUE(first.exists);
    EXPECT_FALSE(first.directory);
    EXPECT_EQ(first.size, 3);
    EXPECT_EQ(platform::file_stamp(file), first);
    // The size stays 3 and the time moves, which shows that the time takes part in the comparison.
    // Setting it explicitly avoids depending on the clock's resolution.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(platform::file_stamp(file), first);
    EXPECT_TRUE(platform::file_stamp(dir.path()).directory);
}

TEST(BuildingBlocks, NewFileIsWholeOrAbsent) {
    test::TempDir dir;
    const auto file = dir.path() / "n.txt";
    EXPECT_TRUE(platform::write_new_file(file, "one"));
    const auto again = platform::write_new_file(file, "two");
    // The outcome names the step that failed: the name was taken, so the first contents stay. A
    // missing parent folder, below, fails at the same step.
    EXPECT_EQ(again.step, platform::WriteOutcome::create);
    EXPECT_EQ(again.error, std::errc::file_exists);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
    EXPECT_EQ(platform::rename_no_replace(file, file.string() + ".x"), std::error_code());
    EXPECT_EQ(platform::write_new_file(dir.path() / "missing" / "f", "x").step, platform::WriteOutcome::create);
}

TEST(BuildingBlocks, SchemaCarriesItsVersionAndAnOldDatabaseIsBroughtUp) {
    test::AppSandbox box({}, {}, false);
    {
        auto db = get_connection();
        // SQLite reports 0 until a version is set, so a database made before versions were kept
        // also reads 0.
        EXPECT_EQ(db.query_one("PRAGMA user_version")->at("user_version"), 0);
        // This companies table lacks prod_send_confirmed, so the upgrade has to add the column to
        // an existing table.
        db.execute_script(
            "CREATE TABLE companies (id INTEGER PRIMARY KEY AUTOINCREMENT, nip TEXT NOT NULL UNIQUE,"
            " name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1);");
        upgrade_schema(db);
        EXPECT_EQ(db.query_one("PRAGMA user_version")->at("user_version"), kSchemaVersion);
        const auto cols = db.column_names("companies");
        EXPECT_NE(std::find(cols.begin(), cols.end(), "prod_send_confirmed"), cols.end());
        upgrade_schema(db);  // current: nothing to do
    }
    init_db();
    auto db = get_connection();
    EXPECT_EQ(db.query_one("PRAGMA user_version")->at("user_version"), kSchemaVersion);
    EXPECT_TRUE(db.query_one("SELECT name FROM sqlite_master WHERE name = 'idx_invoices_document'"));
}

TEST(BuildingBlocks, IpLiteralsAndLoopback) {
    // There are three answers: true for loopback, false for another address, nullopt for text that
    // is no address. localhost gets nullopt since it is a name and would need a lookup. Addresses
    // across the 127.x.x.x range count as loopback, as does an IPv4 loopback address mapped into
    // IPv6.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"127.0.0.1", true}, {"127.8.9.10", true}, {"10.0.0.1", false},          {"::1", true},
        {"::ffff:127.0.0.1", true}, {"2001:db8::1", false}, {"localhost", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(platform::ip_literal_is_loopback(text), expected);
    }
}

}  // namespace
}  // namespace velk
