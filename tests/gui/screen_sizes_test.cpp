// The real main window on the screens it is made for: 1024×768, 1366×768 and 1920×1080. Each
// size runs in an X server of its own (xvfb-run starts this test program again for one size):
// every control of the window lies inside it, uncut by the frames it lies in, and shows its whole
// text, every label (the status line, the summary, the header's company name among them, with
// long texts in them) wraps or fits inside the window, the legend is there, the invoice list
// shows rows (a dozen at 1366×768, eight with long company and branch names) and the log pane
// four lines; screenshots per size stay in the build folder.
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "common/unicode.hpp"
#include "gui/gui_support.hpp"
#include "inbox_gui/shell/main_window.hpp"
#include "platform/process.hpp"
#include "support/app_sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace velk;
using namespace velk::gui;
using velk::test::AppSandbox;
using velk::test::pump_until;

namespace {

struct Box {
    int x, y, w, h;
};

Box geometry(tk::Interp& interp, const std::string& w) {
    return {std::stoi(interp.call({"winfo", "rootx", w})), std::stoi(interp.call({"winfo", "rooty", w})),
            std::stoi(interp.call({"winfo", "width", w})), std::stoi(interp.call({"winfo", "height", w}))};
}

bool inside(const Box& b, const Box& in) {
    return b.x >= in.x && b.y >= in.y && b.x + b.w <= in.x + in.w && b.y + b.h <= in.y + in.h;
}

void each_widget(tk::Interp& interp, const std::string& parent, const std::function<void(const std::string&)>& fn) {
    const std::string children = interp.call({"winfo", "children", parent});
    for (int i = 0, n = std::stoi(interp.call({"llength", children})); i < n; ++i) {
        const std::string child = interp.call({"lindex", children, i});
        if (interp.call({"winfo", "toplevel", child}) != ".") continue;
        fn(child);
        each_widget(interp, child, fn);
    }
}

// Every control of the window (buttons, entries, boxes, labels) is shown, lies inside the window
// and inside every frame it lies in, and shows its whole text. Returns how many it checked.
int check_controls(tk::Interp& interp) {
    const Box win = geometry(interp, ".");
    int controls = 0;
    each_widget(interp, ".", [&](const std::string& w) {
        const std::string cls = interp.call({"winfo", "class", w});
        const bool control = cls == "Button" || cls == "TButton" || cls == "TEntry" || cls == "TCombobox" ||
                             cls == "TMenubutton" || cls == "TLabel" || cls == "Label";
        if (!control) return;
        ++controls;
        EXPECT_EQ(interp.call({"winfo", "ismapped", w}), "1") << w << " is not shown";
        const Box b = geometry(interp, w);
        EXPECT_TRUE(inside(b, win)) << w << " lies outside the window: " << b.x << "," << b.y << " " << b.w << "x" << b.h;
        // Nor is it cut by a frame it lies in (a pane smaller than its contents clips them).
        for (std::string up = interp.call({"winfo", "parent", w}); up != "."; up = interp.call({"winfo", "parent", up})) {
            const Box f = geometry(interp, up);
            EXPECT_TRUE(inside(b, f)) << w << " is cut by " << up << ": " << b.x << "," << b.y << " " << b.w << "x" << b.h
                                      << " in " << f.x << "," << f.y << " " << f.w << "x" << f.h;
        }
        // Buttons, boxes and labels show their whole text: a label whose text is longer than the
        // room it has wraps onto more lines, and gets the height they take. Entries scroll their
        // text and only need room to type in.
        if (cls == "TEntry") {
            EXPECT_GE(b.w, 60) << w << " is too narrow";
        } else {
            EXPECT_GE(b.w, std::stoi(interp.call({"winfo", "reqwidth", w}))) << w << " is cut at its right edge";
            if (cls == "TLabel" || cls == "Label") {
                EXPECT_GE(b.h, std::stoi(interp.call({"winfo", "reqheight", w}))) << w << " is cut at its bottom";
            }
        }
    });
    EXPECT_GT(controls, 40);
    return controls;
}

// Rows of the invoice list a user sees whole.
int visible_rows(tk::Interp& interp, const std::string& tree) {
    int rows = 0;
    const int tree_h = std::stoi(interp.call({"winfo", "height", tree}));
    const std::string items = interp.call({tree, "children", ""});
    for (int i = 0, n = std::stoi(interp.call({"llength", items})); i < n; ++i) {
        const std::string bbox = interp.call({tree, "bbox", interp.call({"lindex", items, i})});
        if (bbox.empty()) continue;
        const int y = std::stoi(interp.call({"lindex", bbox, 1})), h = std::stoi(interp.call({"lindex", bbox, 3}));
        if (y + h <= tree_h) ++rows;
    }
    return rows;
}

// The text a read-only box shows fits inside it, beside its arrow.
void expect_box_text_fits(tk::Interp& interp, const std::string& combo) {
    std::string font = interp.call({combo, "cget", "-font"});
    if (font.empty()) font = "TkTextFont";
    const std::string shown = interp.call({combo, "get"});
    const int needed = std::stoi(interp.call({"font", "measure", font, shown}));
    // The arrow button takes the box's height in width; the field's border and padding a few pixels.
    const int room = std::stoi(interp.call({"winfo", "width", combo})) -
                     std::stoi(interp.call({"winfo", "height", combo})) - 4;
    EXPECT_LE(needed, room) << combo << " cuts its text \"" << shown << "\"";
}

// Sixty invoices of the company's KRK branch, enough to fill the list at any size.
void add_listed_invoices(const Record& company) {
    auto conn = get_connection();
    for (int i = 1; i <= 60; ++i)
        conn.execute("INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status) "
                     "VALUES (?, '5260250274', ?, 'krk', '/nie/ma/f.xml', 'validated')",
                     {"FV/" + std::to_string(i), company["id"]});
}

std::string with_suffix(std::string shot, const std::string& suffix) {
    shot.insert(shot.size() - 4, suffix);
    return shot;
}

}  // namespace

// Run by ScreenSizes below, once per size, in its own X server (VELK_LAYOUT_SHOT names the
// screenshot to keep).
TEST(AtScreen, EveryControlFitsTheWindow) {
    const char* shot = std::getenv("VELK_LAYOUT_SHOT");
    if (!shot) GTEST_SKIP() << "run by ScreenSizes.TheWindowFitsEachScreen";
    AppSandbox sandbox;
    auto company = sandbox.add_company("5260250274", {.name = "Alfa Sp. z o.o.", .environment = "prod"});
    add_listed_invoices(company);
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    WindowOptions options = test::quiet_window_options(dialogs);
    options.auto_start_worker_ms = -1;  // no cycle of its own behind the test
    options.invoice_list.first_refresh_ms = 10;
    options.invoice_list.poll_ms = 10;
    InboxGui window(interp, options);
    interp.call({"wm", "geometry", ".", "+0+0"});
    auto& list = window.invoice_list();
    ASSERT_TRUE(pump_until(interp, [&] { return list.invoice_page_info_var->get().find(" z 60") != std::string::npos; },
                           std::chrono::seconds(30)));
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(500));
    interp.call({"update"});

    const Box win = geometry(interp, ".");
    const int screen_w = std::stoi(interp.call({"winfo", "screenwidth", "."}));
    const int screen_h = std::stoi(interp.call({"winfo", "screenheight", "."}));
    EXPECT_EQ(win.w, std::min(1220, screen_w - 40));
    EXPECT_EQ(win.h, std::min(780, screen_h - 90));
    int controls = 0;
    const auto check_controls = [&] { controls = ::check_controls(interp); };
    check_controls();

    // Column headings fit their columns.
    const std::string tree = list.tree;
    const std::string heading_font = interp.call({"ttk::style", "lookup", "Heading", "-font"});
    const std::string columns = interp.call({tree, "cget", "-columns"});
    for (int i = 0, n = std::stoi(interp.call({"llength", columns})); i < n; ++i) {
        const std::string column = interp.call({"lindex", columns, i});
        const std::string text = interp.call({tree, "heading", column, "-text"});
        const int needed = std::stoi(interp.call({"font", "measure", heading_font.empty() ? "TkHeadingFont" : heading_font, text}));
        EXPECT_GE(std::stoi(interp.call({tree, "column", column, "-width"})), needed + 8) << text;
    }

    // Rows of the list and lines of the log pane a user sees.
    const int rows = visible_rows(interp, tree);
    const std::string log = window.context().log_pane.log;
    const int log_lines = std::stoi(interp.call({"winfo", "height", log})) /
                          std::stoi(interp.call({"font", "metrics", interp.call({log, "cget", "-font"}), "-linespace"}));
    std::printf("screen %dx%d: window %dx%d, %d list rows, %d log lines, %d controls inside\n", screen_w, screen_h,
                win.w, win.h, rows, log_lines, controls);
    RecordProperty("visible_rows", rows);
    RecordProperty("log_lines", log_lines);
    EXPECT_GE(log_lines, 4);
    // On the common laptop screen the list shows a dozen rows.
    if (screen_w == 1366 && screen_h == 768) {
        EXPECT_GE(rows, 12);
    }
    EXPECT_GE(rows, 1);

    auto r = platform::run_process({"/usr/bin/import", "-window", "root", shot}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;

    // The longest texts these lines carry: a long company name in the header and its line, the
    // banner while a branch's invoice waits for KSeF, the status line while the automation runs.
    // They take more lines; none is cut.
    window.context().status_var->set(
        "Automat wielofirmowy działa. Brak Internetu/sieci nie przenosi XML do failed — program ponowi próbę.");
    get_connection().execute("UPDATE companies SET name = ? WHERE id = ?",
                             {"Przedsiębiorstwo Produkcyjno-Handlowe Alfa Spółka z ograniczoną odpowiedzialnością",
                              company["id"]});
    window.header()._refresh_company_selector();
    window.current_work_var->set("AKTUALNIE PRZETWARZANE: FIRMA: Przedsiębiorstwo Produkcyjno-Handlowe Alfa Spółka z "
                                 "ograniczoną odpowiedzialnością | NIP: 5260250274 | ODDZIAŁ: KRK — Kraków | ETAP: "
                                 "oczekiwanie na przyjęcie przez KSeF");
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(500));
    interp.call({"update"});
    {
        SCOPED_TRACE("long texts");
        check_controls();
    }
    r = platform::run_process({"/usr/bin/import", "-window", "root", with_suffix(shot, "_long_texts")}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
    window.on_close();
}

// A company with a long name (90 characters) and a branch with a long one (40), as the window
// opens on them: the header keeps to its lines, so the list keeps at least 8 rows; the company
// selector shows the NIP whole and the branch box the branch's code, each text inside its box;
// nothing is cut. Run by ScreenSizes below, once per size.
TEST(AtScreen, LongNamesLeaveTheListItsRows) {
    const char* shot = std::getenv("VELK_LAYOUT_SHOT");
    if (!shot) GTEST_SKIP() << "run by ScreenSizes.TheWindowFitsEachScreen";
    const std::string name = "Przedsiębiorstwo Produkcyjno-Handlowo-Usługowe „Alfa-Beta” Spółka z o.o. Zakłady w Gdańsku";
    const std::string branch_name = "Oddział Regionalny w Krakowie, Nowa Huta";
    ASSERT_EQ(unicode::length(name), 90u);
    ASSERT_EQ(unicode::length(branch_name), 40u);
    AppSandbox sandbox;
    auto company = sandbox.add_company("5260250274", {.name = name, .environment = "prod"});
    save_company_branch({.company_id = company["id"].get<long long>(), .code = "KRK", .name = branch_name});
    add_listed_invoices(company);
    tk::Interp interp;
    tk::ScriptedDialogs dialogs;
    WindowOptions options = test::quiet_window_options(dialogs);
    options.auto_start_worker_ms = -1;
    options.invoice_list.first_refresh_ms = 10;
    options.invoice_list.poll_ms = 10;
    InboxGui window(interp, options);
    interp.call({"wm", "geometry", ".", "+0+0"});
    auto& list = window.invoice_list();
    // The branch chosen in its box as a user chooses it: from the box's list.
    const std::string branch_text = "KRK — " + branch_name;
    const std::string branch_combo = list.branch_combo;
    ASSERT_TRUE(pump_until(interp, [&] {
        return interp.call({"lsearch", "-exact", interp.call({branch_combo, "cget", "-values"}), branch_text}) == "1";
    }));
    interp.call({branch_combo, "current", 1});
    interp.call({"event", "generate", branch_combo, "<<ComboboxSelected>>"});
    ASSERT_TRUE(pump_until(interp, [&] { return list.invoice_page_info_var->get().find(" z 60") != std::string::npos; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(window.context().branch_filter_var->get(), branch_text);
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(500));
    interp.call({"update"});

    const int screen_w = std::stoi(interp.call({"winfo", "screenwidth", "."}));
    const int screen_h = std::stoi(interp.call({"winfo", "screenheight", "."}));
    const int controls = check_controls(interp);
    const int rows = visible_rows(interp, list.tree);
    std::printf("screen %dx%d with long names: window %sx%s, %d list rows, %d controls inside\n", screen_w, screen_h,
                interp.call({"winfo", "width", "."}).c_str(), interp.call({"winfo", "height", "."}).c_str(), rows,
                controls);
    EXPECT_GE(rows, 8);
    // The selector shows the window's company with its NIP and environment whole.
    const std::string combo = window.header().company_combo;
    const std::string shown = interp.call({combo, "get"});
    EXPECT_NE(shown.find(" — NIP 5260250274 — PROD"), std::string::npos) << shown;
    EXPECT_EQ(shown.rfind("Przedsiębiorstwo", 0), 0u) << shown;
    expect_box_text_fits(interp, combo);
    EXPECT_EQ(window.header().company_var->get(), name + " — NIP 5260250274 — PROD");
    // The branch box shows the branch's code.
    EXPECT_EQ(interp.call({branch_combo, "get"}).rfind("KRK — Oddział", 0), 0u) << interp.call({branch_combo, "get"});
    expect_box_text_fits(interp, branch_combo);

    auto r = platform::run_process({"/usr/bin/import", "-window", "root", with_suffix(shot, "_long_names")}, {},
                                   std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;

    // While a cycle sends the branch's invoice the banner names both; it keeps to two lines, the
    // names giving way, the NIP and the stage whole.
    const std::string stage = " | NIP: 5260250274 | ODDZIAŁ: KRK — ";
    window.current_work_var->set("AKTUALNIE PRZETWARZANE: FIRMA: " + name + stage + branch_name +
                                 " | ETAP: oczekiwanie na przyjęcie przez KSeF");
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(300));
    interp.call({"update"});
    {
        SCOPED_TRACE("banner");
        check_controls(interp);
        const int cycle_rows = visible_rows(interp, list.tree);
        std::printf("screen %dx%d with long names in the banner: %d list rows\n", screen_w, screen_h, cycle_rows);
        EXPECT_GE(cycle_rows, 8);
        const std::string banner = interp.call({window.current_work_label, "cget", "-text"});
        EXPECT_NE(banner.find(" | NIP: 5260250274 | ODDZIAŁ: KRK"), std::string::npos) << banner;
        EXPECT_NE(banner.find(" | ETAP: oczekiwanie na przyjęcie przez KSeF"), std::string::npos) << banner;
    }
    r = platform::run_process({"/usr/bin/import", "-window", "root", with_suffix(shot, "_long_names_cycle")}, {},
                              std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;

    // The selector's list shows the whole label, the window's company marked.
    interp.call({"ttk::combobox::Post", combo});
    interp.call({"update"});
    const std::string popdown = interp.call({"ttk::combobox::PopdownWindow", combo});
    const std::string listbox = popdown + ".f.l";
    const int label_width = std::stoi(interp.call({"font", "measure", interp.call({listbox, "cget", "-font"}),
                                                   window.header().company_var->get()}));
    EXPECT_GE(std::stoi(interp.call({"winfo", "width", listbox})), label_width);
    EXPECT_LE(std::stoi(interp.call({"winfo", "rootx", popdown})) + std::stoi(interp.call({"winfo", "width", popdown})),
              screen_w);
    EXPECT_EQ(interp.call({listbox, "curselection"}), "0");
    r = platform::run_process({"/usr/bin/import", "-window", "root", with_suffix(shot, "_long_names_list")}, {},
                              std::chrono::seconds(60));
    interp.call({"ttk::combobox::Unpost", combo});
    window.on_close();
}

TEST(ScreenSizes, TheWindowFitsEachScreen) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    for (const char* size : {"1024x768", "1366x768", "1920x1080"}) {
        SCOPED_TRACE(size);
        const std::filesystem::path shot = velk::test::binary_dir() / (std::string("main_window_") + size + ".png");
        std::filesystem::remove(shot);
        auto r = platform::run_process({"/usr/bin/env", "VELK_LAYOUT_SHOT=" + shot.string(), "/usr/bin/xvfb-run", "-a",
                                        "-s", std::string("-screen 0 ") + size + "x24", self.string(),
                                        "--gtest_filter=AtScreen.*"},
                                       {}, std::chrono::seconds(240));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_bytes << r.stderr_bytes;
        EXPECT_NE(r.stdout_bytes.find("[  PASSED  ] 2 tests"), std::string::npos) << r.stdout_bytes;
        for (auto line = r.stdout_bytes.find("screen "); line != std::string::npos;
             line = r.stdout_bytes.find("screen ", line + 1))
            std::printf("%s", r.stdout_bytes.substr(line, r.stdout_bytes.find('\n', line) - line + 1).c_str());
        EXPECT_TRUE(std::filesystem::exists(shot));
    }
}
