#pragma once
// The main window's compact look, so that its many rows leave the invoice list most of the
// height: buttons with little inner padding and no minimum width, labelled frames with a small
// title, list rows as tall as their font needs.
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/fonts.hpp"

#include <string>

namespace velk::tk {

inline constexpr const char* kCompactButton = "Compact.TButton";
inline constexpr const char* kCompactFrame = "Compact.TLabelframe";
inline constexpr const char* kCompactTree = "Compact.Treeview";
inline constexpr const char* kCompactMenubutton = "Compact.TMenubutton";

// Defines the styles in this interpreter (again: the same). Call before the widgets that
// use them are made.
void configure_compact_styles(Interp& interp, Fonts& fonts);

// Makes `label` wrap its text at its own width, whatever width the window gives it: a long text
// takes more lines instead of running past the window's edge.
void wrap_to_width(Interp& interp, const std::string& label);

}  // namespace velk::tk
