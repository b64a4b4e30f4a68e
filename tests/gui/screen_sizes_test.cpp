// The real main window on the screens it is made for: 1024×768, 1366×768 and 1920×1080. Each
// size runs in an X server of its own (xvfb-run starts this test program again for one size):
// every control of the window lies inside it, uncut by the frames it lies in, and shows its whole
// text, every label (the status line, the summary, the header's company name among them, with
// long texts in them) wraps or fits inside the window, the legend is there, the invoice list shows rows (a dozen at 1366×768) and the log pane
// four lines; a screenshot per size stays in the build folder.
#include "app/database/db.hpp"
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

}  // namespace

// Run by ScreenSizes below, once per size, in its own X server (VELK_LAYOUT_SHOT names the
// screenshot to keep).
TEST(AtScreen, EveryControlFitsTheWindow) {
    const char* shot = std::getenv("VELK_LAYOUT_SHOT");
    if (!shot) GTEST_SKIP() << "run by ScreenSizes.TheWindowFitsEachScreen";
    AppSandbox sandbox;
    auto company = sandbox.add_company("5260250274", {.name = "Alfa Sp. z o.o.", .environment = "prod"});
    {
        auto conn = get_connection();
        for (int i = 1; i <= 60; ++i)
            conn.execute("INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status) "
                         "VALUES (?, '5260250274', ?, 'krk', '/nie/ma/f.xml', 'validated')",
                         {"FV/" + std::to_string(i), company["id"]});
    }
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
    const auto check_controls = [&] {
        controls = 0;
        each_widget(interp, ".", [&](const std::string& w) {
            const std::string cls = interp.call({"winfo", "class", w});
            const bool control = cls == "Button" || cls == "TButton" || cls == "TEntry" || cls == "TCombobox" ||
                                 cls == "TMenubutton" || cls == "TLabel" || cls == "Label";
            if (!control) return;
            ++controls;
            EXPECT_EQ(interp.call({"winfo", "ismapped", w}), "1") << w << " is not shown";
            const Box b = geometry(interp, w);
            EXPECT_TRUE(inside(b, win))
                << w << " lies outside the window: " << b.x << "," << b.y << " " << b.w << "x" << b.h;
            // Nor is it cut by a frame it lies in (a pane smaller than its contents clips them).
            for (std::string up = interp.call({"winfo", "parent", w}); up != ".";
                 up = interp.call({"winfo", "parent", up})) {
                const Box f = geometry(interp, up);
                EXPECT_TRUE(inside(b, f)) << w << " is cut by " << up << ": " << b.x << "," << b.y << " " << b.w << "x"
                                          << b.h << " in " << f.x << "," << f.y << " " << f.w << "x" << f.h;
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
    };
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
    int rows = 0;
    const int tree_h = std::stoi(interp.call({"winfo", "height", tree}));
    const std::string items = interp.call({tree, "children", ""});
    for (int i = 0, n = std::stoi(interp.call({"llength", items})); i < n; ++i) {
        const std::string bbox = interp.call({tree, "bbox", interp.call({"lindex", items, i})});
        if (bbox.empty()) continue;
        const int y = std::stoi(interp.call({"lindex", bbox, 1})), h = std::stoi(interp.call({"lindex", bbox, 3}));
        if (y + h <= tree_h) ++rows;
    }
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
    std::string long_shot = shot;
    long_shot.insert(long_shot.size() - 4, "_long_texts");
    r = platform::run_process({"/usr/bin/import", "-window", "root", long_shot}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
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
                                        "--gtest_filter=AtScreen.EveryControlFitsTheWindow"},
                                       {}, std::chrono::seconds(240));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_bytes << r.stderr_bytes;
        EXPECT_NE(r.stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_bytes;
        const auto line = r.stdout_bytes.find("screen ");
        if (line != std::string::npos) std::printf("%s", r.stdout_bytes.substr(line, r.stdout_bytes.find('\n', line) - line + 1).c_str());
        EXPECT_TRUE(std::filesystem::exists(shot));
    }
}
