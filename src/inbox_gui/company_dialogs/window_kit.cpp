/*
 * Builds and manages the Tk parts that dialogs share: callbacks, the input grab, wrapping button
 * rows, tables and a scrolling body. Widgets are addressed by path text, and C++ handlers become
 * Tcl commands registered through OwnedCommands, whose names go into bindings. Tk then passes
 * event values such as a width or a widget path back to the handlers as text arguments. The
 * OwnedCommands object given to a helper must therefore live as long as the bindings that helper
 * makes are needed.
 */
#include "inbox_gui/company_dialogs/window_kit.hpp"

#include <algorithm>
#include <memory>

namespace velk::gui {

// Once a command is deleted here, a binding that still names it fails with a Tcl error when it
// fires.
OwnedCommands::~OwnedCommands() {
    for (const auto& name : names_) interp_->delete_command(name);
}

// Bindings must use the returned name, not the hint. The handler gets no event values; add_args is
// for those that need them.
std::string OwnedCommands::add(const std::string& hint, std::function<void()> fn) {
    std::string name = interp_->command(hint, [fn = std::move(fn)](const tk::CommandArgs&) { fn(); });
    names_.push_back(name);
    return name;
}

std::string OwnedCommands::add_args(const std::string& hint, tk::CommandFn fn) {
    std::string name = interp_->command(hint, std::move(fn));
    names_.push_back(name);
    return name;
}

// Turns a widget path into a name without dots: ".company.form" gives "company_form". The root
// path "." is too short to lose its dot, so it gives "_".
std::string variable_base(const std::string& path) {
    std::string base = path.size() > 1 && path[0] == '.' ? path.substr(1) : path;
    std::replace(base.begin(), base.end(), '.', '_');
    return base;
}

bool window_exists(tk::Interp& interp, const std::string& path) {
    // Without a main window `winfo` cannot answer, so that case and an empty path count as not
    // existing.
    if (path.empty() || !interp.has_main_window()) return false;
    try {
        return interp.call({"winfo", "exists", path}) == "1";
    } catch (const tk::TclError&) {
        return false;
    }
}

void destroy_window(tk::Interp& interp, const std::string& path) {
    if (window_exists(interp, path)) interp.call_quiet({"destroy", path});
}

void take_grab(tk::Interp& interp, OwnedCommands& commands, const std::string& top) {
    // Read before the new grab is taken, so that nested dialogs hand it back one level at a time:
    // a form opened over ".company" returns it to ".company".
    const std::string previous = interp.call({"grab", "current"});
    // The binding names only texts, so it stays safe while the owning object is being destroyed.
    tk::Interp* tcl = &interp;
    const std::string on_destroy = commands.add_args("grab_return", [tcl, top, previous](const tk::CommandArgs& args) {
        // A binding on a toplevel also receives <Destroy> from the widgets inside it; the
        // comparison with top lets only the window's own end return the grab.
        if (args.empty() || args[0] != top || previous.empty() || previous == top) return;
        // Tk refuses a grab on a window that is not viewable, so a hidden previous holder is left
        // alone.
        if (window_exists(*tcl, previous) && tcl->call({"winfo", "ismapped", previous}) == "1")
            tcl->call_quiet({"grab", previous});
    });
    // Bound before the wait because tkwait runs the event loop, in which the window may already be
    // closed. It replaces any earlier <Destroy> binding on top.
    interp.call({"bind", top, "<Destroy>", tk::Arg(std::vector<std::string>{on_destroy, "%W"})});
    // A window not yet shown cannot take the grab: wait until it is.
    try {
        interp.call({"tkwait", "visibility", top});
        interp.call({"grab", top});
    } catch (const tk::TclError&) {
        // Closed before it was shown, or another application holds a global grab: no grab then.
    }
}

// Gives the row number of each button, in order, counting the gap on both sides. Widths 100, 100,
// 100 with 220 available and gap 4 need 108 each: two make 216 and fit, the third would make 324,
// so the result is 0, 0, 1. A button wider than the space still gets a row, since a row is never
// left empty.
std::vector<int> wrap_rows(const std::vector<int>& widths, int available, int gap) {
    std::vector<int> rows;
    int row = 0;
    int used = 0;
    for (int width : widths) {
        const int need = width + 2 * gap;
        if (used > 0 && used + need > available) {
            ++row;
            used = 0;
        }
        rows.push_back(row);
        used += need;
    }
    return rows;
}

void flow_buttons(tk::Interp& interp, OwnedCommands& commands, const std::string& frame,
                  const std::vector<std::string>& buttons, int gap) {
    tk::Interp* tcl = &interp;
    // Shared, because the bound command holds its own copy of the layout and must see the rows set
    // by the first call below.
    auto last = std::make_shared<std::vector<int>>();
    // One frame per row, so that a row's buttons keep their own widths (a shared grid would give
    // every row the columns of the widest).
    auto layout = [tcl, frame, buttons, gap, last](int available) {
        std::vector<int> widths;
        for (const auto& b : buttons) widths.push_back(std::stoi(tcl->call({"winfo", "reqwidth", b})));
        std::vector<int> rows = wrap_rows(widths, available, gap);
        if (rows == *last) return;  // the same rows: leave the layout alone (no resize loop)
        *last = rows;
        const int count = rows.empty() ? 0 : rows.back() + 1;
        // Runs past the needed rows to unpack those left from a narrower width: going from three
        // rows to one hides row1 and row2 and stops at row3, which does not exist. This relies on
        // the numbering having no gaps.
        for (int r = 0;; ++r) {
            const std::string row = frame + ".row" + std::to_string(r);
            const bool exists = tcl->call({"winfo", "exists", row}) == "1";
            if (r >= count) {
                if (!exists) break;
                tcl->call({"pack", "forget", row});
                continue;
            }
            if (!exists) tcl->call({"ttk::frame", row});
            tcl->call({"pack", row, "-side", "top", "-fill", "x", "-anchor", "w"});
        }
        // All buttons are unpacked first, since packing order decides their order from left to
        // right.
        tk::Args forget{"pack", "forget"};
        for (const auto& b : buttons) forget.push_back(b);
        tcl->call(forget);
        for (std::size_t i = 0; i < buttons.size(); ++i)
            tcl->call({"pack", buttons[i], "-in", frame + ".row" + std::to_string(rows[i]), "-side", "left", "-padx",
                       gap, "-pady", 2});
        // A row frame made after the buttons would hide them: they go above it.
        for (const auto& b : buttons) tcl->call({"raise", b});
    };
    const std::string on_configure = commands.add_args("flow", [layout](const tk::CommandArgs& args) {
        if (!args.empty()) layout(std::max(1, std::stoi(args[0])));
    });
    interp.call({"bind", frame, "<Configure>", tk::Arg(std::vector<std::string>{on_configure, "%w"})});
    layout(1 << 20);  // one row until the frame has a width
}

void make_table(tk::Interp& interp, const std::string& path, const std::vector<TableColumn>& columns, int height) {
    std::vector<std::string> ids;
    for (const auto& c : columns) ids.push_back(c.id);
    // "browse" limits the selection to one row, and "headings" hides the tree column, so only the
    // given columns show.
    interp.call({"ttk::treeview", path, "-columns", tk::Arg(ids), "-show", "headings", "-height", height,
                 "-selectmode", "browse"});
    for (const auto& c : columns) {
        interp.call({path, "heading", c.id, "-text", c.heading, "-anchor", "w"});
        tk::Args words{path, "column", c.id, "-width", c.width, "-stretch", c.stretch ? 1 : 0, "-anchor", "w"};
        if (c.minwidth > 0) {
            words.push_back("-minwidth");
            words.push_back(c.minwidth);
        }
        interp.call(words);
    }
}

// Replaces all rows. Each id becomes the row's item id and must be unique: a repeated one raises a
// Tcl error after the earlier rows are already in. The old selection goes with the old rows;
// select_row can set it again.
void fill_table(tk::Interp& interp, const std::string& path,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& rows) {
    interp.call({path, "delete", interp.call({path, "children", ""})});
    for (const auto& [id, values] : rows) interp.call({path, "insert", "", "end", "-id", id, "-values", tk::Arg(values)});
}

std::optional<long long> first_selected_id(tk::Interp& interp, const std::string& path) {
    const std::string list = interp.call({path, "selection"});
    if (interp.call({"llength", list}) == "0") return std::nullopt;
    const std::string first = interp.call({"lindex", list, 0});
    try {
        std::size_t used = 0;
        long long id = std::stoll(first, &used);
        // The whole id must be a number: "12" gives 12, while "12a" stops after two of three
        // characters and counts as no selection. Text without digits or out of range ends in the
        // catch.
        if (used != first.size()) return std::nullopt;
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing row returns false and leaves the selection as it was. The id is passed as a
// one-element list, so one with spaces stays whole.
bool select_row(tk::Interp& interp, const std::string& path, const std::string& id) {
    if (interp.call({path, "exists", id}) != "1") return false;
    interp.call({path, "selection", "set", tk::Arg(std::vector<std::string>{id})});
    interp.call({path, "focus", id});
    interp.call({path, "see", id});
    return true;
}

// Returns the inner frame, where the caller puts its widgets. Sizes flow both ways: the content's
// size sets the scroll region, and the canvas width sets the content's width, while its height
// stays free to exceed the canvas.
std::string scrollable_body(tk::Interp& interp, OwnedCommands& commands, const std::string& parent) {
    const std::string canvas = parent + ".canvas";
    const std::string bar = parent + ".vscroll";
    const std::string inner = canvas + ".body";
    interp.call({"canvas", canvas, "-highlightthickness", 0, "-borderwidth", 0, "-yscrollcommand",
                 tk::Arg(std::vector<std::string>{bar, "set"})});
    interp.call({"ttk::scrollbar", bar, "-orient", "vertical", "-command",
                 tk::Arg(std::vector<std::string>{canvas, "yview"})});
    // The bar is packed before the canvas so that it keeps its place when the space gets narrow.
    interp.call({"pack", bar, "-side", "right", "-fill", "y"});
    interp.call({"pack", canvas, "-side", "left", "-fill", "both", "-expand", 1});
    interp.call({"ttk::frame", inner});
    const std::string item = interp.call({canvas, "create", "window", 0, 0, "-anchor", "nw", "-window", inner});
    tk::Interp* tcl = &interp;
    const std::string inner_changed = commands.add("body_changed", [tcl, canvas] {
        tcl->call({canvas, "configure", "-scrollregion", tcl->call({canvas, "bbox", "all"})});
    });
    const std::string canvas_changed = commands.add_args("canvas_changed", [tcl, canvas, item](const tk::CommandArgs& args) {
        if (!args.empty()) tcl->call({canvas, "itemconfigure", item, "-width", args[0]});
    });
    interp.call({"bind", inner, "<Configure>", inner_changed});
    interp.call({"bind", canvas, "<Configure>", tk::Arg(std::vector<std::string>{canvas_changed, "%w"})});
    // The wheel (X11 sends buttons 4 and 5) scrolls while the pointer is anywhere over the form.
    const std::string top = interp.call({"winfo", "toplevel", parent});
    const std::string wheel = commands.add_args("wheel", [tcl, canvas](const tk::CommandArgs& args) {
        if (args.empty()) return;
        const int button = std::stoi(args[0]);
        tcl->call({canvas, "yview", "scroll", button == 4 ? -3 : 3, "units"});
    });
    // The bindings belong to the whole toplevel and replace earlier ones, so a second scrollable
    // body in the same window would take over the wheel.
    interp.call({"bind", top, "<Button-4>", tk::Arg(std::vector<std::string>{wheel, "4"})});
    interp.call({"bind", top, "<Button-5>", tk::Arg(std::vector<std::string>{wheel, "5"})});
    return inner;
}

}  // namespace velk::gui
