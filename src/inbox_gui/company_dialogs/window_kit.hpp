#pragma once
// Small pieces every window of the company area uses: Tcl commands owned by one window object,
// a toplevel that hands the input grab back when it closes, a row of buttons that wraps onto
// further rows when the window is narrow, and a scrollable body for a tall form.
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dialogs.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

// Tcl commands registered for one window object and deleted with it.
class OwnedCommands {
public:
    explicit OwnedCommands(tk::Interp& interp) : interp_(&interp) {}
    ~OwnedCommands();
    OwnedCommands(const OwnedCommands&) = delete;
    OwnedCommands& operator=(const OwnedCommands&) = delete;

    std::string add(const std::string& hint, std::function<void()> fn);
    std::string add_args(const std::string& hint, tk::CommandFn fn);

private:
    tk::Interp* interp_;
    std::vector<std::string> names_;
};

// A stem for the Tk variables of the window at `path` (".companies1.form2" gives
// "companies1_form2"), so that every window's variables have names of their own.
std::string variable_base(const std::string& path);

// Whether the Tk window exists (false once destroyed, or when Tk is gone).
bool window_exists(tk::Interp& interp, const std::string& path);
// Destroys the window when it still exists.
void destroy_window(tk::Interp& interp, const std::string& path);

// Makes `top` take the input grab; when it is destroyed, the window that held the grab before
// (if it still exists) gets it back, so a form that opened a dialog stays modal after it.
void take_grab(tk::Interp& interp, OwnedCommands& commands, const std::string& top);

// Pure: the row of each button when buttons of these widths (pixels, in order) are laid out from
// the left with `gap` pixels on each side, wrapping onto a new row when `available` is used up.
// A button wider than the row still gets a row of its own.
std::vector<int> wrap_rows(const std::vector<int>& widths, int available, int gap);

// Lays the buttons out in `frame` by wrap_rows whenever the frame changes size.
void flow_buttons(tk::Interp& interp, OwnedCommands& commands, const std::string& frame,
                  const std::vector<std::string>& buttons, int gap);

// A read-only table: a ttk::treeview showing headings only, every column anchored west.
struct TableColumn {
    std::string id;
    std::string heading;
    int width = 100;
    bool stretch = false;
    int minwidth = 0;  // 0: Tk's default
};
void make_table(tk::Interp& interp, const std::string& path, const std::vector<TableColumn>& columns, int height);
// Replaces every row: (item id, values) in order.
void fill_table(tk::Interp& interp, const std::string& path,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& rows);
// The first selected row's id read as a whole number; none when nothing (or no number) is selected.
std::optional<long long> first_selected_id(tk::Interp& interp, const std::string& path);
// Selects the row, gives it the focus and scrolls it into view; false when there is no such row.
bool select_row(tk::Interp& interp, const std::string& path, const std::string& id);

// A vertically scrollable body inside `parent`: returns the path of the inner frame to fill.
// The canvas and its scroll bar are packed to fill `parent`; the inner frame takes the canvas's
// width; the mouse wheel scrolls while the pointer is over the form.
std::string scrollable_body(tk::Interp& interp, OwnedCommands& commands, const std::string& parent);

}  // namespace velk::gui
