// What the archive area and the branch view decide without a display: the log form of a minute
// run's record, when the daily backup is due, and which branch a text of the branch box selects.
#include "inbox_gui/archive_backup/archive_area.hpp"
#include "inbox_gui/folders/folders_area.hpp"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::gui;

TEST(ArchiveLogic, MinuteRunRecordIsWrittenTheWayTheLogShowsIt) {
    struct Case {
        Record errors;
        std::string text;
    };
    // Single quotes surround a text unless it holds an apostrophe and no double quote, when double
    // quotes take over. With both inside, single quotes stay and the apostrophe gets a backslash.
    // Control characters and backslashes are escaped; Polish letters stay as they are.
    const std::vector<Case> cases = {
        {Record::array(), "{'ok': 3, 'errors': []}"},
        {Record::array({"ID 1: a", "ID 2: b"}), "{'ok': 3, 'errors': ['ID 1: a', 'ID 2: b']}"},
        {Record::array({"it's"}), "{'ok': 3, 'errors': [\"it's\"]}"},
        {Record::array({"it's \"x\""}), "{'ok': 3, 'errors': ['it\\'s \"x\"']}"},
        {Record::array({"C:\\dane\nłódź\r\t"}), "{'ok': 3, 'errors': ['C:\\\\dane\\nłódź\\r\\t']}"},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_result_text({{"ok", 3}, {"errors", c.errors}}), c.text);
}

TEST(ArchiveLogic, DailyBackupIsDueOncePerDayAndAnHourAfterAnAttempt) {
    // The last two arguments are the present moment and the last attempt in seconds, so 0 means an
    // attempt long past. A gap of exactly 3600 is still too short, 3600.5 is enough.
    const Record on = {{"backup_root", "/kopie"}, {"backup_last_day", "2026-12-17"}};
    EXPECT_FALSE(daily_backup_due(Record::object(), "2026-12-18", 1e9, 0));
    EXPECT_FALSE(daily_backup_due({{"backup_root", ""}}, "2026-12-18", 1e9, 0));
    EXPECT_FALSE(daily_backup_due(on, "2026-12-17", 1e9, 0));
    EXPECT_TRUE(daily_backup_due(on, "2026-12-18", 1e9, 0));
    EXPECT_FALSE(daily_backup_due(on, "2026-12-18", 1e9, 1e9 - 3600));
    EXPECT_TRUE(daily_backup_due(on, "2026-12-18", 1e9, 1e9 - 3600.5));
    EXPECT_TRUE(daily_backup_due({{"backup_root", "/kopie"}}, "2026-12-18", 1e9, 0));
}

TEST(ArchiveLogic, BranchBoxTextSelectsTheCodeBeforeTheDash) {
    // The first dash ends the code, and later ones belong to the name. The code is trimmed and
    // upper-cased; a text without a dash yields an empty code.
    EXPECT_EQ(branch_code_of_choice("abc — Centrala — stara"), "ABC");
    EXPECT_EQ(branch_code_of_choice("  xy \xE2\x80\x94 Oddział"), "XY");
    EXPECT_EQ(branch_code_of_choice("Wszystkie"), "");
    EXPECT_EQ(branch_code_of_choice("Nierozpoznany"), "");
    EXPECT_EQ(branch_code_of_choice(""), "");
}
