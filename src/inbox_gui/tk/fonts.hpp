#pragma once
// Named Tk fonts of the window. The window's texts ask for "Segoe UI" and its text panes for
// "Consolas"; where those are missing (Linux) the first installed family of a fallback list is
// taken (DejaVu Sans / DejaVu Sans Mono here).
#include "inbox_gui/tk/bridge.hpp"

#include <string>
#include <vector>

namespace velk::tk {

inline const std::vector<std::string> kUiFamilies{"Segoe UI", "DejaVu Sans", "Noto Sans", "Liberation Sans"};
inline const std::vector<std::string> kMonoFamilies{"Consolas", "DejaVu Sans Mono", "Noto Sans Mono",
                                                    "Liberation Mono"};

// Pure: the first of `preferred` found in `available` (case-insensitive), else "" (Tk's default).
std::string pick_family(const std::vector<std::string>& available, const std::vector<std::string>& preferred);

class Fonts {
public:
    explicit Fonts(Interp& interp);
    // A named font for the UI family (`mono`: the text-pane family), created on first use;
    // returns its name for a widget's -font option.
    std::string ui(int size, bool bold = false);
    std::string mono(int size, bool bold = false);
    const std::string& ui_family() const { return ui_family_; }
    const std::string& mono_family() const { return mono_family_; }

private:
    std::string named(const std::string& prefix, const std::string& family, int size, bool bold);
    Interp* interp_;
    std::string ui_family_;
    std::string mono_family_;
};

}  // namespace velk::tk
