#include "inbox_gui/tk/styles.hpp"

#include <string>
#include <vector>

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
    interp.call({"bind", label, "<Configure>", Arg(std::vector<std::string>{label, "configure", "-wraplength", "%w"})});
}

}  // namespace velk::tk
