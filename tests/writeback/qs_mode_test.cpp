/*
 * Checks how the write-back helper is picked and how a register key is cut out of an XML file
 * name. The selection tests compare the returned protocol and executable, first with an injected
 * file test that records the paths it is asked about, then with real files in a temporary folder.
 * The key tests run a table of names, where a null key stands for an expected error.
 */
#include "app/writeback/qs_dbf.hpp"
#include "app/writeback/qs_mode.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

using velk::QsHelperChoice;
using velk::select_qs_helper;

TEST(SelectQsHelper, DecisionTable) {
    struct Case {
        const char* name;
        std::optional<std::string> branch, dbf, cdx;
        std::set<std::string> files;  // what the test says exists
        const char* protocol;
        std::vector<std::string> tested;
    };
    const std::vector<Case> cases = {
        {"branch code with no paths", "H39", std::nullopt, std::nullopt, {}, "direct_dbf", {}},
        {"branch of blanks goes by the files", "   ", "C:/T/QS.DBF", "C:/T/QS.CDX", {"C:/T/QS.DBF", "C:/T/QS.CDX"},
         "direct_dbf", {"C:/T/QS.DBF", "C:/T/QS.CDX"}},
        {"both files present", std::nullopt, "a/QS.DBF", "a/QS.CDX", {"a/QS.DBF", "a/QS.CDX"}, "direct_dbf",
         {"a/QS.DBF", "a/QS.CDX"}},
        {"index missing", "", "a/QS.DBF", "a/QS.CDX", {"a/QS.DBF"}, "trivoran", {"a/QS.DBF", "a/QS.CDX"}},
        {"register missing: index never tested", "", "a/QS.DBF", "a/QS.CDX", {"a/QS.CDX"}, "trivoran", {"a/QS.DBF"}},
        {"blank register path: nothing tested", "", "  ", "a/QS.CDX", {"a/QS.CDX"}, "trivoran", {}},
        {"paths trimmed before the test", "", " a/QS.DBF ", "\ta/QS.CDX\n", {"a/QS.DBF", "a/QS.CDX"}, "direct_dbf",
         {"a/QS.DBF", "a/QS.CDX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> tested;
        auto [protocol, exe] = select_qs_helper({.branch_code = c.branch,
                                                 .dbf_path = c.dbf,
                                                 .cdx_path = c.cdx,
                                                 .direct_executable = " dazuruze/DAZuruze.exe",
                                                 .trivoran_executable = "trivoran_test_v20/QS_KSEF_WRITE.exe ",
                                                 .is_file = [&](const std::filesystem::path& p) {
                                                     // Recording before answering keeps the order of the
                                                     // look-ups, so the table can also show that one did
                                                     // not happen: with the register missing, tested
                                                     // holds the DBF path alone.
                                                     tested.push_back(p.string());
                                                     return c.files.count(p.string()) > 0;
                                                 }});
        EXPECT_EQ(protocol, c.protocol);
        // The executable comes back as given, outer blank included, although the DBF and CDX paths
        // are trimmed.
        EXPECT_EQ(exe, protocol == "direct_dbf" ? " dazuruze/DAZuruze.exe" : "trivoran_test_v20/QS_KSEF_WRITE.exe ");
        EXPECT_EQ(tested, c.tested);
    }
}

TEST(SelectQsHelper, DefaultTestLooksAtTheDisk) {
    velk::test::TempDir dir;
    velk::test::write_text(dir / "QS.DBF", "x");
    QsHelperChoice choice{.dbf_path = (dir / "QS.DBF").string(), .cdx_path = (dir / "QS.CDX").string(),
                          .direct_executable = "d", .trivoran_executable = "t"};
    // QS.CDX does not exist yet, and one file of the pair is not enough.
    EXPECT_EQ(select_qs_helper(choice).first, "trivoran");
    velk::test::write_text(dir / "QS.CDX", "x");
    EXPECT_EQ(select_qs_helper(choice), std::make_pair(std::string("direct_dbf"), std::string("d")));
    std::filesystem::create_directory(dir / "folder.cdx");  // a folder is no file
    choice.cdx_path = (dir / "folder.cdx").string();
    EXPECT_EQ(select_qs_helper(choice).first, "trivoran");
}

TEST(ExtractTransQs, Table) {
    struct Case {
        const char* path;
        const char* key;  // null: QsDbfError
    };
    // The key runs from the last underscore to the last dot, then loses its outer blanks:
    // A_B.tar.gz gives B.tar. A dot at the very end starts no extension, so it stays in the key.
    const std::vector<Case> cases = {
        {"H39_001_26_009700_H3926009700.xml", "H3926009700"},
        {"C:\\TALVERON\\KSEF\\inbox\\FV_1_h3926.XML", "h3926"},
        {"/srv/inbox/FV_ 12 34 .xml", "12 34"},
        {"A_B.tar.gz", "B.tar"},
        {"FV_KEY.json", "KEY"},
        {"FV_KEY", "KEY"},
        {"in_box/FV.xml", nullptr},
        {"ABC123.xml", nullptr},
        {"FV_.xml", nullptr},
        {"FV_   .xml", nullptr},
        {"", nullptr},
        {".hidden_x", "x"},
        {"FV_KEY.", "KEY."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.key) {
            EXPECT_EQ(velk::extract_trans_qs_from_filename(std::string_view(c.path)), c.key);
        } else {
            try {
                velk::extract_trans_qs_from_filename(std::string_view(c.path));
                // ADD_FAILURE records the failure without throwing or returning, so the remaining
                // names are still tried.
                ADD_FAILURE() << "no error";
            } catch (const velk::QsDbfError& e) {
                EXPECT_STREQ(e.what(), "Nazwa XML nie zawiera TRANS_QS po ostatnim znaku podkreślenia.");
            }
        }
    }
    // For a path, the underscore in the folder a_b plays no part; the file name alone is searched.
    EXPECT_EQ(velk::extract_trans_qs_from_filename(std::filesystem::path("/a_b/F_K.xml")), "K");
}
