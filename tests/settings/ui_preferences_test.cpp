/*
 * Checks the small JSON file of window preferences: which interval values are accepted, what a
 * missing or broken file gives, and the exact text that is saved. normalize is tested on its own,
 * and the load cases show its defaults filled into what was read. Loading turns bad content into
 * an empty object, whereas a failed save throws.
 */
#include "app/settings/ui_preferences.hpp"
#include "platform/error.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace velk;
using velk::test::TempDir;

// A value out of range falls back to its default and is not moved to the nearest limit: inbox 4
// gives 30, not 5, and monitor 86401 gives 900, not 86400. Numbers in text are accepted, spaces
// around them too, and 12.9 is cut to 12. A boolean is not taken as 1.
TEST(UiPreferences, IntervalsAreNormalised) {
    struct Case {
        Record file;
        long long inbox;
        long long monitor;
    };
    const std::vector<Case> cases{
        {{{"inbox_seconds", "45"}}, 45, 900},
        {{{"inbox_seconds", " 45 "}}, 45, 900},
        {{{"inbox_seconds", 4}, {"monitor_seconds", 59}}, 30, 900},
        {{{"inbox_seconds", 5}, {"monitor_seconds", 86400}}, 5, 86400},
        {{{"monitor_seconds", 86401}}, 30, 900},
        {{{"inbox_seconds", 12.9}}, 12, 900},
        {{{"inbox_seconds", true}}, 30, 900},
        {{{"inbox_seconds", "4.5"}}, 30, 900},
        {{{"inbox_seconds", nullptr}}, 30, 900},
        {{{"inbox_seconds", Record::array({60})}}, 30, 900},
        {{{"inbox_seconds", Record::object()}}, 30, 900},
        {{{"inbox_seconds", 1e300}}, 30, 900},
        {{{"monitor_seconds", "99999999999999999999999"}}, 30, 900},
        {{{"monitor_seconds", "-60"}}, 30, 900},
    };
    for (const auto& c : cases) {
        // Both keys must be present in the result, also when the input had only one of them.
        Record got = ui_preferences::normalize(c.file);
        EXPECT_EQ(got["inbox_seconds"], c.inbox) << c.file.dump();
        EXPECT_EQ(got["monitor_seconds"], c.monitor) << c.file.dump();
    }
}

TEST(UiPreferences, LoadNeverFailsAndKeepsOtherKeys) {
    TempDir dir;
    auto file = dir / "ui_preferences.json";
    EXPECT_EQ(ui_preferences::load(file), Record::object());  // no file
    // The last text is well-formed JSON apart from a byte that is not valid UTF-8.
    for (std::string bad : std::vector<std::string>{"", "[1, 2]", "{broken", "\"text\"", "{\"a\": \"\xff\"}"}) {
        velk::test::write_text(file, bad);
        EXPECT_EQ(ui_preferences::load(file), Record::object()) << bad;
    }
    velk::test::write_text(file, R"({"archive_root": "D:\\Archiwum żółte", "x": [1]})");
    Record prefs = ui_preferences::load(file);
    // Keys already in the file keep their order, and the missing intervals are added after them.
    EXPECT_EQ(prefs.dump(), R"({"archive_root":"D:\\Archiwum żółte","x":[1],"inbox_seconds":30,"monitor_seconds":900})");
}

TEST(UiPreferences, SaveWritesTheWholeMappingInTheInstallFolder) {
    // No database is prepared, as only the preferences file is used here.
    velk::test::AppSandbox sandbox({}, {}, false);
    EXPECT_EQ(ui_preferences::path(), sandbox.root() / "data" / "ui_preferences.json");
    Record prefs = {{"inbox_seconds", 45}, {"archive_root", "C:/Archiwum łódź"}};
    ui_preferences::save(prefs);
    std::string text = velk::test::read_text(ui_preferences::path());
    // Two-space indent, the caller's key order, Polish letters unescaped and no line break at the
    // end.
    EXPECT_EQ(text, "{\n  \"inbox_seconds\": 45,\n  \"archive_root\": \"C:/Archiwum łódź\"\n}");
    EXPECT_EQ(ui_preferences::load()["archive_root"], "C:/Archiwum łódź");
    // A file where the data folder should be: the error reaches the caller, nothing half-written.
    std::filesystem::remove_all(sandbox.root() / "data");
    velk::test::write_text(sandbox.root() / "data", "plik");
    EXPECT_THROW(ui_preferences::save(prefs), velk::Error);
}
