// What the desktop shows and decides without a display: window size, header title, labels,
// banner, information line, start-up road, update texts, text cleaning for Tk, the tree row
// diff, font choice, the error logs and the platform opener (started, and its end told).
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/shell/error_log.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fitted_text.hpp"
#include "inbox_gui/tk/fonts.hpp"
#include "inbox_gui/tk/treeview.hpp"
#include "inbox_gui/shell/window_logic.hpp"
#include "platform/opener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

using namespace velk;
using namespace velk::gui;
using velk::test::TempDir;

namespace {
// Builds the smallest record that the labels need. The extra keys are written last, so they can
// also replace a base key. Each record gets the id 1, so two of them cannot be told apart by it.
Record company(std::string name, std::string nip, std::string env, Record extra = Record::object()) {
    Record c = {{"id", 1}, {"name", name}, {"nip", nip}, {"environment", env}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}
}  // namespace

TEST(DesktopLogic, WindowSizeFollowsTheScreen) {
    struct Case {
        int sw, sh;
        WindowSize want;
    };
    // The window takes the screen less 40 in width and 90 in height, up to 1220x780. 1024x768
    // gives 984x678. 1280x720 is limited on one side only: 1240 is cut to 1220, while 720 - 90 =
    // 630 stands.
    for (const auto& c : std::vector<Case>{{1920, 1080, {1220, 780}},
                                           {1024, 768, {984, 678}},
                                           {1280, 720, {1220, 630}},
                                           {1280, 1024, {1220, 780}}}) {
        EXPECT_EQ(main_window_size(c.sw, c.sh), c.want) << c.sw << "x" << c.sh;
    }
}

TEST(DesktopLogic, HeaderTitle) {
    const std::string general = "KSEF DLA SYSTEMU TALVERON FIRMY VELK";
    // Exactly one company puts its name in the title, trimmed and in upper case, Polish letters
    // included (ż becomes Ż). It counts even with enabled set to 0.
    EXPECT_EQ(header_title_text({company("  Firma żółta ", "1", "test", {{"enabled", 0}})}),
              "KSEF DLA SYSTEMU TALVERON — FIRMA ŻÓŁTA");
    EXPECT_EQ(header_title_text({}), general);
    // With two companies no single name would be right, so the general title is used; a name made
    // of blanks is treated the same way, or the title would end after its dash.
    EXPECT_EQ(header_title_text({company("A", "1", "test"), company("B", "2", "test")}), general);
    EXPECT_EQ(header_title_text({company("   ", "1", "test")}), general);
}

TEST(DesktopLogic, CompanyLabelBannerAndInformationLine) {
    EXPECT_EQ(company_label(company("Alfa", "1234567890", "")), "Alfa — NIP 1234567890 — TEST");
    EXPECT_EQ(company_label(company("Alfa", "1234567890", "demo")), "Alfa — NIP 1234567890 — DEMO");

    struct Case {
        std::optional<Record> company;
        BannerStyle want;
    };
    // The environment is compared without regard to case, so "PROD" still gets a production
    // banner. An empty or unknown value falls back to the test banner, and production is shown as
    // unlocked only with prod_send_confirmed set.
    const std::vector<Case> cases{
        {company("A", "1", "prod", {{"prod_send_confirmed", 1}}), {"PRODUKCJA — WYSYŁKA ODBLOKOWANA", "#287d36", "white"}},
        {company("A", "1", "PROD", {{"prod_send_confirmed", 0}}),
         {"PRODUKCJA — WYSYŁKA ZABLOKOWANA DO RĘCZNEGO POTWIERDZENIA", "#7a0015", "white"}},
        {company("A", "1", "demo"), {"ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE", "#f0ad4e", "black"}},
        {company("A", "1", ""), {"ŚRODOWISKO TESTOWE — BRAK MOCY PRODUKCYJNEJ", "#cfe8ff", "black"}},
        {company("A", "1", "other"), {"ŚRODOWISKO TESTOWE — BRAK MOCY PRODUKCYJNEJ", "#cfe8ff", "black"}},
        {std::nullopt, {"BRAK PROFILU FIRMY", "#dddddd", "black"}},
    };
    for (const auto& c : cases) EXPECT_EQ(environment_banner(c.company), c.want) << c.want.text;

    // The last argument is a configuration problem. When it is empty the line ends with "TRYB
    // XML", otherwise the problem takes that place. With the certificate method the token's state
    // is replaced by a dash, whatever was passed in.
    EXPECT_EQ(company_info_text(company("Alfa", "1234567890", ""), "skonfigurowany", ""),
              "AKTYWNA FIRMA: Alfa | NIP: 1234567890 | ŚRODOWISKO: TEST | AUTH: TOKEN | TOKEN: skonfigurowany | TRYB XML");
    EXPECT_EQ(company_info_text(company("Alfa", "1234567890", "prod", {{"auth_method", "certificate"}}), "brak",
                                "Brak katalogu."),
              "AKTYWNA FIRMA: Alfa | NIP: 1234567890 | ŚRODOWISKO: PROD | AUTH: CERTIFICATE | TOKEN: — | "
              "KONFIGURACJA: Brak katalogu.");
}

TEST(DesktopLogic, StartRoad) {
    struct Case {
        std::vector<std::string> argv;
        StartRoad want;
    };
    // The update road needs exactly three arguments and the switch spelled in lower case. Anything
    // else, a missing or surplus argument included, gives the default value, which is the ordinary
    // start.
    const std::vector<Case> cases{
        {{"velk_ksef"}, {}},
        {{"velk_ksef", "--velk-update"}, {}},
        {{"velk_ksef", "--velk-update", "job.json"}, {true, "job.json"}},
        {{"velk_ksef", "--velk-update", "job.json", "more"}, {}},
        {{"velk_ksef", "--VELK-UPDATE", "job.json"}, {}},
        {{"velk_ksef", "other", "job.json"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(start_road(c.argv), c.want) << c.argv.size();
}

TEST(DesktopLogic, UpdateQuestions) {
    Record answer = {{"update_available", true}, {"version", "2.1.0"}, {"notes", "Poprawki"}, {"required", true}};
    EXPECT_EQ(update_title(answer), "Wymagana aktualizacja");
    // The second argument decides whether the notes are included; without them the question
    // follows after a single line break.
    EXPECT_EQ(update_question(answer, true), "Dostępna wersja 2.1.0.\n\nPoprawki\n\nZainstalować teraz?");
    EXPECT_EQ(update_question(answer, false), "Dostępna wersja 2.1.0.\nZainstalować teraz?");
    Record bare = {{"update_available", true}};
    EXPECT_EQ(update_title(bare), "Dostępna aktualizacja");
    // A missing version becomes a question mark. Missing notes leave their place empty, so the two
    // breaks before them and the two after them meet as four.
    EXPECT_EQ(update_question(bare, true), "Dostępna wersja ?.\n\n\n\nZainstalować teraz?");
}

TEST(DesktopLogic, UpdateDownloadProgress) {
    const std::string stop = ". Aby przerwać, kliknij „Przerwij pobieranie”.";
    // The unit follows the full size and serves both figures: 524 288 of 1 048 576 bytes reads
    // "0,5 z 1,0 MB", not 512 KB. 200 bytes are 0.195 KB, shown as 0,2. A size of 0 must give 0%
    // and not a division by zero, even when bytes have arrived.
    const struct {
        std::uint64_t received, size;
        std::string figures;
    } cases[] = {
        {0, 400, "0,0 z 0,4 KB (0%)"},
        {200, 400, "0,2 z 0,4 KB (50%)"},
        {524'288, 1'048'576, "0,5 z 1,0 MB (50%)"},
        {838'860'800, 838'860'800, "800,0 z 800,0 MB (100%)"},
        {5, 0, "0,0 z 0,0 KB (0%)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_progress_text("2.0.45", c.received, c.size), "Pobieranie aktualizacji 2.0.45: " + c.figures + stop) << c.figures;
}

TEST(DesktopLogic, TextForTkIsCleanedAndCutByCharacters) {
    EXPECT_EQ(tk::clean_text("zażółć"), "zażółć");
    // The literal is split because "\xffb" would be read as a single hex escape. The stray byte is
    // replaced by U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(tk::clean_text(std::string("a\xff" "b", 3)), "a\xEF\xBF\xBD" "b");
    // The explicit length of 3 is needed: without it the string would end at the zero byte and the
    // test would never reach the case it is about.
    EXPECT_EQ(tk::clean_text(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(tk::clean_text("\xC5\xBC\xC3\xB3\xC5\x82", 2), "żó");  // never half a character
    // The limit counts characters, not bytes: this one sign takes four bytes in UTF-8 and still
    // passes a limit of 1 whole.
    EXPECT_EQ(tk::clean_text("👍 TAK", 1), "👍");
    EXPECT_EQ(tk::clean_text("abcdef", 3), "abc");
    EXPECT_EQ(tk::clean_text("ab\xC5"), "ab\xEF\xBF\xBD");  // cut off inside its last character
    // Each bad byte gets a replacement of its own, and the valid two-byte letters next to it
    // survive.
    EXPECT_EQ(tk::clean_text("\xC5\x82\xff\xC3\xB3x\xff"), "ł\xEF\xBF\xBDóx\xEF\xBF\xBD");
}

TEST(DesktopLogic, RowDiffTouchesOnlyWhatChanged) {
    using tk::TreeRow;
    // A row is its id, its values and its tags. Rows are matched by id, so the same id with other
    // values is a change and not a removal followed by an addition.
    std::vector<TreeRow> shown{{"1", {"a"}, {}}, {"2", {"b"}, {}}, {"3", {"c"}, {"bad"}}};
    // Nothing changed: nothing to do.
    EXPECT_TRUE(tk::diff_rows(shown, shown).empty());
    // One removed, one changed, one added at the end: no reordering needed.
    auto d = tk::diff_rows(shown, {{"1", {"a"}, {}}, {"3", {"c2"}, {"bad"}}, {"4", {"d"}, {}}});
    EXPECT_EQ(d.removed, std::vector<std::string>{"2"});
    ASSERT_EQ(d.changed.size(), 1u);
    EXPECT_EQ(d.changed[0].id, "3");
    ASSERT_EQ(d.added.size(), 1u);
    EXPECT_EQ(d.added[0].id, "4");
    // Without row 2 the tree shows 1 and 3, and the new row 4 goes to the end. That is already the
    // wanted order, so no row has to be moved.
    EXPECT_TRUE(d.order.empty());
    // A new row at the top and a swap need the order.
    d = tk::diff_rows(shown, {{"0", {"z"}, {}}, {"2", {"b"}, {}}, {"1", {"a"}, {}}, {"3", {"c"}, {"bad"}}});
    // When an order is needed it lists all wanted ids, not just the moved ones. Row 0 is new, and
    // 1 and 2 only changed places, so the list of changed rows stays empty.
    EXPECT_EQ(d.order, (std::vector<std::string>{"0", "2", "1", "3"}));
    EXPECT_TRUE(d.changed.empty());
    // A tag change alone is a change; a repeated wanted id keeps its first row.
    d = tk::diff_rows(shown, {{"1", {"a"}, {"ok"}}, {"1", {"x"}, {}}, {"2", {"b"}, {}}, {"3", {"c"}, {"bad"}}});
    // Id 1 is wanted twice. The first row has the tag "ok" and the second has none, so the tag
    // checked below proves which one was kept.
    ASSERT_EQ(d.changed.size(), 1u);
    EXPECT_EQ(d.changed[0].tags, std::vector<std::string>{"ok"});
    EXPECT_TRUE(d.order.empty());
}

TEST(DesktopLogic, FontFamilyFallsBackInOrder) {
    // The family list sets the preference, not the order of the installed fonts: Segoe UI is
    // picked although DejaVu Sans is listed before it.
    EXPECT_EQ(tk::pick_family({"DejaVu Sans", "Segoe UI"}, tk::kUiFamilies), "Segoe UI");
    // Names match without regard to case, and the result has the spelling of the family list, not
    // that of the installed font.
    EXPECT_EQ(tk::pick_family({"dejavu sans", "Noto Sans"}, tk::kUiFamilies), "DejaVu Sans");
    EXPECT_EQ(tk::pick_family({"DejaVu Sans Mono"}, tk::kMonoFamilies), "DejaVu Sans Mono");
    // An empty result means that no family of the list is installed, so a caller needs a default
    // of its own.
    EXPECT_EQ(tk::pick_family({"Fixed"}, tk::kMonoFamilies), "");
}

TEST(DesktopLogic, LongNamesGiveWayBeforeWhatSaysMost) {
    // A text "fits" when it has at most `room` characters.
    auto shorten = [](const std::string& text, const tk::GiveWay& give_way, std::size_t room) {
        // give_way names the parts of the text that may shrink, and the predicate is asked whether
        // a candidate fits. The shortening itself knows nothing about fonts, so counting
        // characters can stand in for measuring pixels.
        return tk::shorten_to_fit(text, give_way(text), [room](const std::string& candidate) {
            return unicode::length(candidate) <= room;
        });
    };
    // The name has 28 characters and the rest 24. With room for 40, 16 are left for the name: 15
    // letters and the ellipsis. With 42 the cut falls after the blank, which is dropped, so only
    // 41 are used. Below 25 the text no longer fits, and the fixed part is still not touched.
    const std::string label = "Przedsiębiorstwo Łódź Spółka — NIP 5260250274 — PROD";
    const auto name = tk::before_last(" — NIP ");
    struct Case {
        std::size_t room;
        std::string shown;
    } labels[] = {
        {100, label},  // fits: whole
        {unicode::length(label), label},
        {40, "Przedsiębiorstw… — NIP 5260250274 — PROD"},
        {42, "Przedsiębiorstwo… — NIP 5260250274 — PROD"},  // the blank before "…" dropped
        {44, "Przedsiębiorstwo Łó… — NIP 5260250274 — PROD"},
        {25, "… — NIP 5260250274 — PROD"},  // nothing of the name fits: the NIP stays whole
        {5, "… — NIP 5260250274 — PROD"},
    };
    for (const auto& c : labels) EXPECT_EQ(shorten(label, name, c.room), c.shown) << c.room;

    // The banner: the company's name gives way first, then the branch's; the stage never.
    const std::string banner = "FIRMA: Alfa Beta Gamma | NIP: 1 | ODDZIAŁ: KRK — Kraków Nowa Huta | ETAP: wysyłka";
    // The order of the pairs is the order of giving way. The whole banner has 81 characters. Room
    // for 76 takes 5 from the company's name; for 58 the name shrinks to the ellipsis, which
    // leaves 67, and the branch gives the other 9. At 10 both are used up and the text stays too
    // long.
    const auto names = tk::between({{"FIRMA: ", " | NIP: "}, {"ODDZIAŁ: ", " | ETAP: "}});
    EXPECT_EQ(shorten(banner, names, 76), "FIRMA: Alfa Beta… | NIP: 1 | ODDZIAŁ: KRK — Kraków Nowa Huta | ETAP: wysyłka");
    EXPECT_EQ(shorten(banner, names, 58), "FIRMA: … | NIP: 1 | ODDZIAŁ: KRK — Kraków… | ETAP: wysyłka");
    EXPECT_EQ(shorten(banner, names, 10), "FIRMA: … | NIP: 1 | ODDZIAŁ: … | ETAP: wysyłka");
    // A text without the markers is shown whole (it wraps).
    EXPECT_EQ(shorten("AKTUALNIE PRZETWARZANE: oczekiwanie na uruchomienie cyklu", names, 10),
              "AKTUALNIE PRZETWARZANE: oczekiwanie na uruchomienie cyklu");
    EXPECT_EQ(shorten("Brak NIP w nazwie", name, 3), "Brak NIP w nazwie");
    // One span over the whole text gives way at its end; measured in bytes, never inside a character.
    EXPECT_EQ(tk::shorten_to_fit("KRK — Oddział Regionalny", {{0, 27}},
                                 [](const std::string& t) { return unicode::length(t) <= 12; }),
              "KRK — Oddzi…");
    // Spans are byte offsets, so four letters of two bytes each end at 8. The ellipsis takes three
    // bytes: one letter with it makes 5 and fits into 6, two would make 7.
    EXPECT_EQ(tk::shorten_to_fit("ŁŁŁŁ", {{0, 8}}, [](const std::string& t) { return t.size() <= 6; }), "Ł…");
}

TEST(DesktopErrorLog, RecordsAreWholeAndSerialised) {
    EXPECT_EQ(error_record("2026-01-02 03:04:05", "velk::ValueError: zły"),
              "\n" + std::string(80, '=') + "\n[2026-01-02 03:04:05] NIEOBSŁUŻONY BŁĄD\nvelk::ValueError: zły\n");

    TempDir dir;
    // The log's path is relative, so the working directory decides where the records go. It is
    // changed before the log is installed and kept for putting back at the end.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    install_global_exception_log();
    ASSERT_EQ(error_log_path(), std::filesystem::path("data/logs/ksef_velk_errors.log"));
    // Eight failing threads, every other one started by the Tk layer (whose thread error handler
    // the log installed), one record each: every record whole.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The 4000 characters make each record long, so that two threads writing at once without a
        // lock would be likely to mix their text.
        auto body = [i] { throw std::runtime_error("wątek " + std::to_string(i) + " " + std::string(4000, 'x')); };
        if (i % 2) {
            tk::start_daemon_thread(body);
        } else {
            // body is captured by copy because the original ends with this turn of the loop while
            // the thread may still be running. run_thread_body has to catch the exception: one
            // that leaves a std::thread ends the whole program.
            threads.emplace_back([body] { run_thread_body(body); });
        }
    }
    // Only the four threads started here can be joined; the four of the Tk layer have to be waited
    // for by watching the file.
    for (auto& t : threads) t.join();
    std::string text;
    // Reads the file afresh on each call and counts the record headers together with the start of
    // the message. It leaves what it read in text, which the last check then uses.
    auto records = [&] {
        text = velk::test::read_text(dir / "data/logs/ksef_velk_errors.log");
        std::size_t count = 0;
        for (std::size_t pos = 0; (pos = text.find("] NIEOBSŁUŻONY BŁĄD\nstd::runtime_error: wątek ", pos)) != std::string::npos;
             ++pos)
            ++count;
        return count;
    };
    // The detached threads write on their own time.
    for (int i = 0; i < 500 && records() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The directory may change back only after the wait, or a late thread would write its record
    // to a data folder outside the temporary one.
    std::filesystem::current_path(previous);
    EXPECT_EQ(records(), 8u);
    // A record ends with a line break and the next one starts with another, so an empty line lies
    // between the last x and the rule. An x followed by one break and the rule means that a record
    // began in the middle of another's message.
    EXPECT_EQ(text.find("x\n" + std::string(80, '=')), std::string::npos);  // a record never cut by another
}

TEST(DesktopErrorLog, StartupRecordsAreSeparatedByAnEmptyLine) {
    TempDir dir;
    // The first record comes without a closing line break and the second with one. Both must end
    // the same way in the file, with exactly one empty line after them. The data folder does not
    // exist yet and has to be made by the call.
    EXPECT_TRUE(append_startup_error(dir.path(), "velk::DbError: nie można otworzyć bazy"));
    EXPECT_TRUE(append_startup_error(dir.path(), "velk::Error: drugi\n"));
    EXPECT_EQ(velk::test::read_text(dir / "data/exe_start_error.log"),
              "velk::DbError: nie można otworzyć bazy\n\nvelk::Error: drugi\n\n");
    // A data folder that cannot be made: the record is not written, and the caller is told.
    TempDir blocked;
    // A plain file named data stands where the folder would go. The failure must come back as
    // false and not as an exception.
    velk::test::write_text(blocked / "data", "nie folder\n");
    EXPECT_FALSE(append_startup_error(blocked.path(), "velk::Error: trzeci\n"));
}

TEST(PlatformOpener, StartsTheOpenerWithoutAShell) {
    TempDir dir;
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    auto out = dir / "args.txt";
    velk::test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                                                 out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The name holds blanks, a semicolon and a command substitution. A shell would split it and
    // run the part in brackets; passed as one argument, it has to arrive unchanged.
    auto target = dir / "faktura $(touch pwned) ;x.pdf";
    velk::test::write_text(target, "%PDF");

    {
        const char* old_path = std::getenv("PATH");
        velk::test::ScopedEnv on_path("PATH", bin.string() + ":" + (old_path ? old_path : ""));
        EXPECT_EQ(platform::opener_command(target), (std::vector<std::string>{"xdg-open", target.string()}));
        platform::open_with_default_app(target);
        EXPECT_THROW(platform::open_with_default_app(dir / "brak.pdf"), velk::NotFoundError);
    }

    // The opener runs on its own, so the test waits up to 200 x 10 ms, about two seconds, for the
    // file to appear.
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One bar at the very end means exactly one argument, with its blanks, brackets and semicolon
    // intact.
    EXPECT_EQ(velk::test::read_text(out), target.string() + "|");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// The opener's end is waited for: an exit other than 0 is an OpenerFailedError whose message says
// in Polish what could not be opened, why, and where it is; its exit code is kept.
TEST(PlatformOpener, AnOpenerThatEndsWithAnErrorIsReported) {
    TempDir dir;
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    velk::test::write_text(bin / "xdg-open", "#!/bin/sh\nexit $(cat '" + (dir / "code").string() + "')\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const auto file = dir / "faktura.pdf";
    velk::test::write_text(file, "%PDF");
    const auto folder = dir / "pobrane";
    std::filesystem::create_directories(folder);
    velk::test::ScopedEnv path("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));

    // The wording depends on the target as well as on the code: code 3 has one text for a file and
    // another for a folder, while code 4 falls to the general text that names the number.
    const struct {
        const char* code;
        std::filesystem::path target;
        const char* message;  // "" when it opened
    } cases[] = {
        {"0", file, ""},
        {"3", file, "Nie udało się otworzyć pliku: brak programu do otwierania tego rodzaju plików. Plik znajduje się w: "},
        {"3", folder, "Nie udało się otworzyć folderu: brak programu do otwierania folderów. Folder znajduje się w: "},
        {"4", file, "Nie udało się otworzyć pliku: program otwierający zakończył się błędem (kod 4). Plik znajduje się w: "},
    };
    for (const auto& c : cases) {
        // The code has to be in place before the opener starts, as the script reads it while
        // running. The previous run has already been waited for, so it cannot pick up the new one.
        velk::test::write_text(dir / "code", c.code);
        // Started at once, its end told by the wait.
        const platform::OpenerRun run = platform::start_opener(c.target);
        if (std::string(c.message).empty()) {
            EXPECT_NO_THROW(platform::wait_for_opener(run)) << c.code;
            continue;
        }
        try {
            platform::wait_for_opener(run);
            // Reached only if the wait ended without an exception, which for these cases is the
            // failure.
            ADD_FAILURE() << c.code << " " << c.target;
        } catch (const platform::OpenerFailedError& e) {
            EXPECT_EQ(e.exit_code(), std::stoi(c.code));
            EXPECT_EQ(std::string(e.what()), c.message + c.target.string());
        }
    }
}
