#include "inbox_gui/tk/styles.hpp"

#include <string>

namespace velk::tk {

void configure_compact_styles(Interp& interp, Fonts& fonts) {
    interp.call({"ttk::style", "configure", kCompactButton, "-padding", "4 0", "-width", 0});
    interp.call({"ttk::style", "configure", kCompactMenubutton, "-padding", "4 0"});
    interp.call({"ttk::style", "configure", std::string(kCompactFrame) + ".Label", "-font", fonts.ui(8)});
    const std::string row_font = fonts.ui(9);
    const int linespace = std::stoi(interp.call({"font", "metrics", row_font, "-linespace"}));
    interp.call({"ttk::style", "configure", kCompactTree, "-font", row_font, "-rowheight", linespace + 2});
}

void wrap_to_width(Interp& interp, const std::string& label) {
    // The lines are a little narrower than the label: its border and padding take a few pixels.
    interp.call({"bind", label, "<Configure>", label + " configure -wraplength [expr {max(1, %w - 6)}]"});
}

}  // namespace velk::tk
