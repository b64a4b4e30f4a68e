/*
 * Pins down where a setting's value comes from, how its text is converted and how changes to it
 * are seen. Some cases read the process-wide settings() through an AppSandbox, which rebuilds them
 * from a given environment and `.env` text; others call build_settings_values or parse_env_text
 * directly and need no sandbox. The app root is process-wide as well, so the case that sets it
 * clears it again before it goes on.
 */
#include "app/settings/config.hpp"
#include "support/app_sandbox.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace velk;

// KSEF_NIP and SMTP_HOST are given in both places, so each shows the environment winning, while
// the port comes from the file alone. Names match in any letter case, as SmTp_PoRt does, and the
// quotes around a file value are taken off.
TEST(Settings, EnvironmentWinsOverDotenvWhichWinsOverDefaults) {
    test::AppSandbox box({{"KSEF_NIP", "1111111111"}, {"SMTP_HOST", ""}},
                         "ksef_nip=2222222222\nSmTp_PoRt = 2525\nsmtp_host=mail.example.com\nBRANCHES=x\n"
                         "# comment\n\nsmtp_from=\"Biuro <a@b.pl>\"\nnotify_email_to='x@y.pl'\n");
    EXPECT_EQ(settings().text("ksef_nip"), "1111111111");
    EXPECT_EQ(settings().whole("smtp_port"), 2525);
    EXPECT_EQ(settings().text("smtp_host"), "");  // an empty environment value is a value
    EXPECT_EQ(settings().text("smtp_from"), "Biuro <a@b.pl>");
    EXPECT_EQ(settings().text("notify_email_to"), "x@y.pl");
    // BRANCHES=x names no known setting: loading passes over it, while set() on the same name
    // throws.
    EXPECT_FALSE(settings().has("branches"));
    EXPECT_THROW(settings().set("branches", std::string("x")), ConfigError);
}

TEST(Settings, DefaultsWithoutAnySource) {
    test::AppSandbox box;
    EXPECT_EQ(settings().text("database_path"), "data/ksef_qev.sqlite3");
    EXPECT_EQ(settings().text("qs_write_mode"), "legacy");
    EXPECT_EQ(settings().whole("smtp_port"), 587);
    EXPECT_TRUE(settings().boolean("smtp_use_tls"));
    EXPECT_FALSE(settings().boolean("qs_dbf_update_enabled"));
    EXPECT_DOUBLE_EQ(settings().decimal("license_timeout_seconds"), 10.0);
    EXPECT_EQ(settings().text("ksef_base_url"), "https://api-test.ksef.mf.gov.pl/v2");
    // An exact count, so adding or dropping a setting means changing this number too.
    EXPECT_EQ(setting_specs().size(), 41u);
    // The default database path is relative; the file lands in the sandbox because its constructor
    // makes that folder the app root and working directory before it calls init_db.
    EXPECT_TRUE(std::filesystem::exists(box / "data/ksef_qev.sqlite3"));
}

TEST(Settings, ConversionTable) {
    struct Case {
        const char* key;
        const char* raw;
        bool ok;
        // Compared as a whole variant, so the type must match as well as the value: hence 465LL
        // and not 465. It is not read in rows where ok is false.
        SettingValue expected;
    };
    const Case cases[] = {
        {"smtp_use_tls", "YES", true, true},       {"smtp_use_tls", "off", true, false},
        {"smtp_use_tls", "0", true, false},        {"smtp_use_tls", "True", true, true},
        {"smtp_use_tls", "maybe", false, false},   {"smtp_use_tls", "", false, false},
        {"smtp_port", "465", true, 465LL},         {"smtp_port", "abc", false, 0LL},
        {"smtp_port", "", false, 0LL},             {"license_timeout_seconds", "2.5", true, 2.5},
        {"license_timeout_seconds", "x", false, 0.0}, {"smtp_host", "", true, std::string("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.raw);
        if (c.ok) {
            auto values = build_settings_values({{c.key, c.raw}}, std::nullopt);
            EXPECT_EQ(values.at(c.key), c.expected);
        } else {
            try {
                build_settings_values({{c.key, c.raw}}, std::nullopt);
                ADD_FAILURE() << "no error";
            } catch (const ConfigError& e) {
                // The error must name the setting in capitals, as the user writes it in the
                // environment: smtp_port is looked for as SMTP_PORT.
                std::string upper = c.key;
                for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                EXPECT_NE(std::string(e.what()).find(upper), std::string::npos) << e.what();
            }
        }
    }
}

TEST(Settings, DirectWriteHelperIsNotTakenForTheTrivoranHelper) {
    // The first three rows have a dazuruze.exe behind a folder, in mixed case and with either
    // separator, and give way to the default helper. Any other program is kept, and so is the bare
    // name without a folder.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Program Files\\QSWRITER\\DAZuruze.exe", "trivoran_test_v20/QS_KSEF_WRITE.exe"},
        {"dazuruze\\DAZURUZE.EXE", "trivoran_test_v20/QS_KSEF_WRITE.exe"},
        {"x/DaZuRuZe/dazuruze.exe", "trivoran_test_v20/QS_KSEF_WRITE.exe"},
        {"C:\\TRIV\\QS_KSEF_WRITE.exe", "C:\\TRIV\\QS_KSEF_WRITE.exe"},
        {"dazuruze.exe", "dazuruze.exe"},
    };
    for (auto [raw, expected] : cases) {
        auto values = build_settings_values({{"QS_HELPER_EXECUTABLE", raw}}, std::nullopt);
        EXPECT_EQ(std::get<std::string>(values.at("qs_helper_executable")), expected) << raw;
    }
}

TEST(Settings, EnvFileDialect) {
    // The byte order mark is a literal of its own because the "e" of "export" is a hex digit and
    // would be read as part of \xBF.
    auto entries = parse_env_text("\xEF\xBB\xBF" "export A=1\nB = two words # note\nC=\"x # y\"\nD='q'\n#E=5\nnoequals\n");
    // Six lines give four entries: the commented #E=5 and the line without an equals sign are
    // dropped.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("A"), std::string("1")));
    EXPECT_EQ(entries[1].second, "two words");
    EXPECT_EQ(entries[2].second, "x # y");
    EXPECT_EQ(entries[3].second, "q");
}

TEST(Settings, WritesAreSeenByOtherThreads) {
    test::AppSandbox box;
    std::thread writer([] {
        for (int i = 0; i < 200; ++i) settings().set("ksef_nip", std::string(i % 2 ? "1111111111" : "2222222222"));
    });
    for (int i = 0; i < 200; ++i) {
        std::string v = settings().text("ksef_nip");
        // Empty is accepted because the reader may get here before the writer's first set();
        // anything else would be a torn or foreign value.
        EXPECT_TRUE(v == "1111111111" || v == "2222222222" || v.empty()) << v;
    }
    writer.join();
    settings().set("ksef_nip", std::string("5555555555"));
    std::string seen;
    // Joined in the same statement, so `seen` is complete before it is read below.
    std::thread([&] { seen = settings().text("ksef_nip"); }).join();
    EXPECT_EQ(seen, "5555555555");
}

TEST(Settings, AppRootAndKsefAddressOverrides) {
    set_app_root("/opt/velk");
    EXPECT_EQ(app_root(), std::filesystem::path("/opt/velk"));
    // An empty path clears the override, after which app_root() must still find a folder by
    // itself.
    set_app_root({});
    EXPECT_FALSE(app_root().empty());
    EXPECT_EQ(ksef_api_url(" PROD "), "https://api.ksef.mf.gov.pl/v2");
    EXPECT_EQ(ksef_qr_url("demo"), "https://qr-demo.ksef.mf.gov.pl");
    // An unknown environment name falls back to the test address, never to production.
    EXPECT_EQ(ksef_api_url("preprod"), "https://api-test.ksef.mf.gov.pl/v2");
    test::ScopedEnv demo_url("VELK_KSEF_API_URL_DEMO", "https://127.0.0.1:8443/v2/");
    // The override's closing slash is dropped, so ".../v2/" comes back as ".../v2".
    EXPECT_EQ(ksef_api_url("demo"), "https://127.0.0.1:8443/v2");
}

TEST(Settings, QuotedWindowsPathsKeepTheirBackslashes) {
    // A path in double quotes keeps every backslash that starts no known escape, so the
    // database, the helper programs and the schema are looked for where the file says.
    auto entries = parse_env_text(
        "DATABASE_PATH=\"C:\\Dane\\KSeF\\ksef.sqlite3\"\n"
        "QS_HELPER_EXECUTABLE=\"\\\\serwer\\TRIVORAN\\QS_KSEF_WRITE.exe\"\n"
        "SMTP_FROM=\"a\\\"b\\tc\"\n");
    ASSERT_EQ(entries.size(), 3u);
    // \D, \K and \k start no known escape, so their backslashes stay.
    EXPECT_EQ(entries[0].second, "C:\\Dane\\KSeF\\ksef.sqlite3");
    EXPECT_EQ(entries[1].second, "\\serwer\\TRIVORAN\\QS_KSEF_WRITE.exe");
    // \" and \t are known escapes: the inner quote does not end the value, and \t becomes a tab.
    EXPECT_EQ(entries[2].second, "a\"b\tc");
}
